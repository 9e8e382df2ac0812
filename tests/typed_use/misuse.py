"""Mistakes that `mypy --strict` and pyright must report against the installed stubs, each on its marked line.

tests/test_typing.py compares the reported errors with the error codes these comments name (mypy's,
then pyright's), so a check that quietly sees nothing (stubs not found, everything `Any`) fails there.
"""

from pathlib import Path

from pydantic import BaseModel

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import to_langchain_tool
from vorel_connectors_tools.predefined import FunctionTool, TimeTool
from vorel_connectors_tools.predefined.rest_api_tool import ApiParameter, RestApiEndpoint
from vorel_connectors_tools.shared.email.send_email import SendEmailTool
from vorel_connectors_tools.skills import SkillFactory, SkillRequest, SkillResult
from vorel_connectors_tools.skills.sources import GitHubSource


class Input(BaseModel):
    text: str


class Tool(BaseTool):
    name = "tool"
    description = "A tool"
    input_schema = Input

    def get_input_schema(self) -> int:  # error: mypy [override], pyright [reportIncompatibleMethodOverride]
        return 0


def misuse() -> None:
    count: int = TimeTool().run(timezone="UTC")  # error: mypy [assignment], pyright [reportAssignmentType]
    schema: str = Tool().validate_input(text="x")  # error: mypy [assignment], pyright [reportAssignmentType]
    FunctionTool(len, name=1)  # error: mypy [arg-type], pyright [reportArgumentType]
    RestApiEndpoint(path="/users")  # error: mypy [call-arg], pyright [reportCallIssue]
    ApiParameter(name="user_id", py_name="user_id")  # error: mypy [call-arg], pyright [reportCallIssue]
    SendEmailTool("http://x", "t", "Gmail")  # error: mypy [arg-type], pyright [reportArgumentType]
    print(count, schema)


def word_count(text: str) -> int:
    return len(text.split())


def skill_misuse(result: SkillResult) -> None:
    SkillFactory.from_github("org/skills", "/path/to/skills")  # error: mypy [arg-type], pyright [reportArgumentType]
    SkillFactory.from_clawhub("pdf-tools", Path("/skills"))  # error: mypy [arg-type], pyright [reportArgumentType]
    SkillFactory.from_github("org/skills", {"/a", "/b"})  # error: mypy [arg-type], pyright [reportArgumentType]
    SkillRequest(GitHubSource, "org/skills", Path("/skills"))  # error: mypy [arg-type], pyright [reportArgumentType]
    installed: int = len(result.paths)  # error: mypy [arg-type], pyright [reportArgumentType]
    to_langchain_tool(word_count)  # error: mypy [arg-type], pyright [reportArgumentType]
    print(installed)
