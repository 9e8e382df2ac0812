"""Mistakes that `mypy --strict` must report against the installed stubs, each on the line its comment names.

tests/test_typing.py compares the reported errors with the error codes these comments name, so a
check that quietly sees nothing (stubs not found, everything `Any`) fails there.
"""

from pydantic import BaseModel

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.predefined import FunctionTool, TimeTool
from vorel_connectors_tools.predefined.rest_api_tool import ApiParameter, RestApiEndpoint


class Input(BaseModel):
    text: str


class Tool(BaseTool):
    name = "tool"
    description = "A tool"
    input_schema = Input

    def get_input_schema(self) -> int:  # error: [override]
        return 0


def misuse() -> None:
    count: int = TimeTool().run(timezone="UTC")  # error: [assignment]
    schema: str = Tool().validate_input(text="x")  # error: [assignment]
    FunctionTool(len, name=1)  # error: [arg-type]
    RestApiEndpoint(path="/users")  # error: [call-arg]
    ApiParameter(name="user_id", py_name="user_id")  # error: [call-arg]
    print(count, schema)
