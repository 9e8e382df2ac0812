"""Round trips: a tool handed to one framework, taken back, and handed to another keeps its name, description and schema."""

from langchain_core.tools import StructuredTool
from pydantic import BaseModel, Field

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import (
    from_adk_function,
    from_halvo_tool,
    from_langchain_tool,
    to_adk_function,
    to_halvo_tool,
    to_langchain_tool,
)


class TicketInput(BaseModel):
    title: str = Field(description="Short summary")
    priority: int = 3
    urgent: bool = False


class OpenTicket(BaseTool):
    name = "open_ticket"
    description = "Opens a support ticket"
    input_schema = TicketInput

    def run(self, **kwargs):
        return {"opened": kwargs["title"], "priority": kwargs.get("priority", 3)}


def shape(model):
    """Field names, their types and whether they are required: what survives a trip through JSON schema."""
    return {name: (field.annotation, field.is_required()) for name, field in model.model_fields.items()}


def top_level(schema):
    return {name: (prop.get("type"), name in schema.get("required", [])) for name, prop in schema["properties"].items()}


EXPECTED_SHAPE = {"title": (str, True), "priority": (int, False), "urgent": (bool, False)}


async def test_langchain_then_adk():
    back = from_langchain_tool(to_langchain_tool(OpenTicket()))
    assert (back.name, back.description, back.get_input_schema()) == (
        "open_ticket",
        "Opens a support ticket",
        TicketInput,
    )
    declaration, func = to_adk_function(back)
    assert (declaration.name, declaration.description) == ("open_ticket", "Opens a support ticket")
    assert declaration.parameters.required == ["title"]
    assert set(declaration.parameters.properties) == {"title", "priority", "urgent"}
    assert func(title="printer") == {"opened": "printer", "priority": 3}


async def test_adk_then_langchain():
    back = from_adk_function(*to_adk_function(OpenTicket()))
    assert (back.name, back.description) == ("open_ticket", "Opens a support ticket")
    assert shape(back.get_input_schema()) == {
        "title": (str, True),
        "priority": (int, False),
        "urgent": (bool, False),
    }
    lc_tool = to_langchain_tool(back)
    assert isinstance(lc_tool, StructuredTool)
    assert lc_tool.invoke({"title": "vpn", "priority": "1"}) == {"opened": "vpn", "priority": 1}
    assert await lc_tool.ainvoke({"title": "mail", "priority": 2}) == {"opened": "mail", "priority": 2}
    assert top_level(lc_tool.args_schema.model_json_schema()) == {
        "title": ("string", True),
        "priority": ("integer", False),
        "urgent": ("boolean", False),
    }


async def test_halvo_then_adk_then_halvo():
    back = from_halvo_tool(to_halvo_tool(OpenTicket()))
    assert back.get_input_schema() is TicketInput
    again = from_adk_function(*to_adk_function(back))
    halvo_tool = to_halvo_tool(again)
    assert (halvo_tool.name, halvo_tool.description) == ("open_ticket", "Opens a support ticket")
    assert shape(halvo_tool.input_schema) == EXPECTED_SHAPE
    assert halvo_tool.is_async is True  # converted tools define their own coroutine arun
    assert await halvo_tool.func(title="disk") == {"opened": "disk", "priority": 3}


async def test_langchain_then_halvo_keeps_the_async_path():
    class AsyncTicket(OpenTicket):
        async def arun(self, **kwargs):
            return {"async": kwargs["title"]}

    back = from_langchain_tool(to_langchain_tool(AsyncTicket()))
    halvo_tool = to_halvo_tool(back)
    assert halvo_tool.is_async is True
    assert await halvo_tool.func(title="x") == {"async": "x"}


class AsyncOnlyTicket(BaseTool):
    """Implemented only asynchronously, LangChain style."""

    name = "async_ticket"
    description = "Opens a ticket without blocking"
    args_schema = TicketInput

    async def _arun(self, **kwargs):
        return {"queued": kwargs["title"]}


async def test_async_only_tool_survives_adk_and_halvo_trips():
    through_adk = from_adk_function(*to_adk_function(AsyncOnlyTicket()))
    assert shape(through_adk.get_input_schema()) == EXPECTED_SHAPE
    assert await through_adk.arun(title="t") == {"queued": "t"}
    through_halvo = from_halvo_tool(to_halvo_tool(through_adk))
    assert await through_halvo.arun(title="u") == {"queued": "u"}
    lc_tool = to_langchain_tool(through_halvo)
    assert await lc_tool.ainvoke({"title": "v", "priority": 1, "urgent": True}) == {"queued": "v"}
