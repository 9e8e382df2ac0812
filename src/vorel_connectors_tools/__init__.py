"""Vorel Connectors Tools: a framework-agnostic tool development kit.

One tool definition serves several agent frameworks (Halvo Core, LangChain,
ADK) without tying the tool to any of them.

Basic use::

    from pydantic import BaseModel, Field

    from vorel_connectors_tools import BaseTool
    from vorel_connectors_tools.adapters import to_halvo_tool, to_langchain_tool


    class GreetInput(BaseModel):
        name: str = Field(description="Name to greet")


    class GreetTool(BaseTool):
        name = "greet"
        description = "Greets a person by name"
        input_schema = GreetInput

        def run(self, name: str) -> str:
            return f"Hello, {name}!"


    tool = GreetTool()
    # Halvo Core is a platform package, not on the public registry: without it
    # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
    # names the package to install from the platform (see the README).
    halvo_tool = to_halvo_tool(tool)
    langchain_tool = to_langchain_tool(tool)
"""

from vorel_connectors_tools.tools import BaseTool

__all__ = ["BaseTool"]
__version__ = "0.1.0"
