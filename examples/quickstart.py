"""A tour of the kit, offline: define a tool, validate its input, run it."""

import asyncio

from pydantic import BaseModel, Field

from vorel_connectors_tools import BaseTool


class GreetInput(BaseModel):
    name: str = Field(description="Name to greet")


class GreetTool(BaseTool):
    name = "greet"
    description = "Greets a person by name"
    input_schema = GreetInput

    def run(self, name: str) -> str:
        return f"Hello, {name}!"


def main() -> None:
    tool = GreetTool()
    arguments = tool.validate_input(name="Ada").model_dump()
    print("schema:", tool.get_input_schema().model_json_schema())
    print("run:", tool.run(**arguments))
    print("arun:", asyncio.run(tool.arun(**arguments)))


if __name__ == "__main__":
    main()
