"""Round trips: a tool handed to one framework, taken back, and handed to another keeps its name, description and schema."""

import asyncio
import dataclasses
import datetime
import enum
import functools
import gc
import inspect
import json
import uuid
import warnings
from typing import Annotated, Optional

import jsonref
import postponed
import pytest
from google.genai import types
from helpers import ends_within
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import StructuredTool
from pydantic import AfterValidator, BaseModel, ConfigDict, Field, ValidationError
from servers.rest import rest_server
from shared_schemas import LEVELS, X_VALUE, definitions_doubling, mappings_doubling, resolved_doubling

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import (
    from_adk_function,
    from_halvo_tool,
    from_langchain_tool,
    to_adk_function,
    to_halvo_tool,
    to_langchain_tool,
)
from vorel_connectors_tools.predefined import FunctionTool, RestApiTool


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


# ---------------------------------------------------------------- a user module with postponed annotations


async def test_postponed_annotation_tool_through_langchain_a_chat_model_and_google_genai(tool_calling_model):
    tool = FunctionTool(postponed.register)
    lc_tool = to_langchain_tool(tool)
    args = {
        "contact": {"name": "Ann", "address": {"street": "Main 1", "city": "Oslo"}},
        "mode": "slow",
        "home": {"street": "Home 2"},
        "others": [{"name": "Bob"}],
    }
    expected = {
        "contact": "Contact",
        "city": "Oslo",
        "mode": "slow",
        "home": "Address",
        "billing": "NoneType",
        "others": ["Contact"],
        "note": None,
    }
    assert lc_tool.invoke(args) == expected
    assert await lc_tool.ainvoke(args) == expected

    call = {"name": "register", "args": args, "id": "call-1", "type": "tool_call"}
    bound = tool_calling_model(AIMessage(content="", tool_calls=[call])).bind_tools([lc_tool])
    rendered = bound.kwargs["tools"][0]["function"]
    assert rendered["parameters"]["properties"]["mode"]["enum"] == ["fast", "slow"]
    reply = bound.invoke("Register Ann, slowly")
    answer = lc_tool.invoke(reply.tool_calls[0])
    assert isinstance(answer, ToolMessage) and answer.tool_call_id == "call-1"
    assert json.loads(answer.content) == expected

    declaration, func = to_adk_function(tool)
    config = types.GenerateContentConfig(tools=[types.Tool(function_declarations=[declaration])])
    sent = config.tools[0].function_declarations[0].parameters
    assert sent.properties["home"].any_of[0].properties["street"].type == "STRING"
    assert sent.properties["others"].items.properties["address"].any_of[1].type == "NULL"
    assert func(**args) == expected  # google-adk hands the JSON arguments over as they are


# ---------------------------------------------------------------- round trips forward exactly the caller's arguments

SEARCH_SCHEMA = {
    "type": "object",
    "properties": {
        "q": {"type": "string", "description": "Query"},
        "limit": {"type": "integer", "default": 10},
        "page": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
        "cursor": {"type": "string"},
        "_p": {"type": "integer", "default": 1},
        "model_config": {"type": "string"},
    },
    "required": ["q"],
}


def recording_langchain_tool(received):
    def search(**kwargs):
        received.append(kwargs)
        return "ok"

    return StructuredTool.from_function(func=search, name="search", description="Search", args_schema=SEARCH_SCHEMA)


@pytest.mark.parametrize(
    ("given", "forwarded"),
    [
        ({"q": "x"}, {"q": "x", "limit": 10, "_p": 1}),
        ({"q": "x", "page": 2}, {"q": "x", "limit": 10, "page": 2, "_p": 1}),
        ({"q": "x", "page": None, "limit": 3}, {"q": "x", "limit": 3, "page": None, "_p": 1}),
        (
            {"q": "x", "_p": 5, "model_config": "m", "cursor": "c"},
            {"q": "x", "limit": 10, "_p": 5, "model_config": "m", "cursor": "c"},
        ),
    ],
    ids=["defaults", "optional-integer", "explicit-null-of-an-optional", "aliased-and-underscore"],
)
async def test_langchain_to_kit_to_langchain_forwards_the_callers_arguments(given, forwarded):
    received = []
    back = to_langchain_tool(from_langchain_tool(recording_langchain_tool(received)))
    assert back.invoke(given) == "ok"
    assert await back.ainvoke(given) == "ok"
    assert received == [forwarded, forwarded]
    schema = back.args_schema.model_json_schema()
    assert list(schema["properties"]) == list(SEARCH_SCHEMA["properties"])
    assert "default" not in schema["properties"]["page"] and schema["properties"]["limit"]["default"] == 10


def attach(
    to: str,
    _p: int = 1,
    model_config: str = "standard",
    attachments: list[str] = [],  # noqa: B006 (never mutated)
    cc: str | None = None,
    priority: Optional[int] = None,
) -> dict:
    """Attach files.

    Args:
        to: Recipient.
        _p: Internal page.
        model_config: Which configuration.
        attachments: Files.
    """
    return {
        "to": to,
        "_p": _p,
        "model_config": model_config,
        "attachments": attachments,
        "cc": cc,
        "priority": priority,
    }


FULL_DEFAULTS = {"_p": 1, "model_config": "standard", "attachments": [], "cc": None, "priority": None}


@pytest.mark.parametrize(
    ("given", "received"),
    [
        ({"to": "a"}, {"to": "a", **FULL_DEFAULTS}),
        ({"to": "a", "_p": 3, "model_config": "fast"}, {"to": "a", **FULL_DEFAULTS, "_p": 3, "model_config": "fast"}),
        ({"to": "a", "attachments": ["f"], "cc": "b"}, {"to": "a", **FULL_DEFAULTS, "attachments": ["f"], "cc": "b"}),
    ],
    ids=["defaults", "aliased-and-underscore", "given-values"],
)
async def test_kit_to_adk_to_kit_keeps_defaults_and_aliased_names(given, received):
    back = from_adk_function(*to_adk_function(FunctionTool(attach)))
    fields = back.get_input_schema().model_fields
    assert fields["attachments"].default == [] and fields["param_model_config"].alias == "model_config"
    assert back.run(**given) == received
    lc_tool = to_langchain_tool(back)
    assert lc_tool.invoke(given) == received
    assert await lc_tool.ainvoke(given) == received


def test_native_declaration_over_named_parameters_uses_the_callables_signature():
    def weather(city: str = "Oslo", days: int = 3, _unit: str = "C") -> tuple:
        return city, days, _unit

    declaration = types.FunctionDeclaration(
        name="weather",
        description="Forecast",
        parameters=types.Schema(
            type="OBJECT",
            properties={"city": types.Schema(type="STRING"), "days": types.Schema(type="INTEGER")},
        ),
    )
    lc_tool = to_langchain_tool(from_adk_function(declaration, weather))
    assert lc_tool.invoke({}) == ("Oslo", 3, "C")
    assert lc_tool.invoke({"days": "5", "_unit": "F"}) == ("Oslo", 5, "F")


@pytest.mark.parametrize(
    "make",
    [
        lambda received: FunctionTool(attach),
        lambda received: from_adk_function(*to_adk_function(FunctionTool(attach))),
        lambda received: from_langchain_tool(recording_langchain_tool(received)),
    ],
    ids=["function-tool", "kit-adk-kit", "langchain-json-schema"],
)
def test_a_language_model_calls_aliased_parameters_by_the_names_it_was_shown(make, tool_calling_model):
    received = []
    lc_tool = to_langchain_tool(make(received))
    shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]["properties"]
    call = {"name": lc_tool.name, "id": "call-1", "type": "tool_call"}
    args = {"to" if "to" in shown else "q": "a"}
    for name, value in {"_p": 4, "model_config": "m"}.items():
        args[next(key for key in shown if key in (name, "param" + name, "param_" + name))] = value
    reply = tool_calling_model(AIMessage(content="", tool_calls=[{**call, "args": args}])).invoke("go")
    answer = lc_tool.invoke(reply.tool_calls[0])
    assert isinstance(answer, ToolMessage) and answer.status == "success"
    result = received[-1] if received else json.loads(answer.content)
    assert (result["_p"], result["model_config"]) == (4, "m")


# Names an OpenAPI document or a JSON schema may give that no Python parameter can have: keywords, OData's "$top",
# JSON:API's "filter[status]". pydantic leaves such fields out of a model's signature, which LangChain reads to
# show the model a tool's arguments.
UNUSUAL_NAMES = {"class": "c1", "from": "2024-01-01", "$top": 5, "filter[status]": "open"}
UNUSUAL_SCHEMA = {
    "type": "object",
    "properties": {
        "class": {"type": "string"},
        "from": {"type": "string"},
        "$top": {"type": "integer"},
        "filter[status]": {"type": "string"},
    },
    "required": ["class"],
}


def unusual_rest_tool(url, received):
    parameters = [
        {"name": "class", "in": "path", "required": True, "schema": UNUSUAL_SCHEMA["properties"]["class"]},
        *(
            {"name": name, "in": "query", "schema": schema}
            for name, schema in UNUSUAL_SCHEMA["properties"].items()
            if name != "class"
        ),
    ]
    operation = {"operationId": "listThings", "parameters": parameters}
    return RestApiTool.from_openapi_operation(operation, {"base_url": url, "path": "/json/things/{class}"})


def unusual_json_schema_tool(url, received):
    def record(**kwargs):
        received.append(kwargs)
        return "ok"

    return from_langchain_tool(
        StructuredTool.from_function(func=record, name="list_things", description="List", args_schema=UNUSUAL_SCHEMA)
    )


def what_arrived(answer, received):
    """The arguments as the tool's own side got them: the REST server's echo, or the recorded call."""
    if received:
        return received[-1]
    echo = answer if isinstance(answer, dict) else json.loads(answer)
    assert echo["path"] == "/json/things/c1"
    return {"class": "c1", **{name: json.loads(value) if name == "$top" else value for name, value in echo["query"]}}


@pytest.mark.parametrize("make", [unusual_rest_tool, unusual_json_schema_tool], ids=["openapi", "json-schema"])
async def test_every_field_named_unlike_a_python_parameter_is_shown_and_sent_on_every_road(make, tool_calling_model):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    received = []
    with rest_server() as server:
        tool = make(server.url, received)

        # LangChain: the model is shown every field and calls the tool by the names it was shown.
        lc_tool = to_langchain_tool(tool)
        shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]
        assert len(shown["properties"]) == len(UNUSUAL_NAMES) and len(shown["required"]) == 1
        args = dict(zip(shown["properties"], UNUSUAL_NAMES.values(), strict=True))  # in the fields' order
        call = {"name": lc_tool.name, "id": "call-1", "type": "tool_call"}
        reply = tool_calling_model(AIMessage(content="", tool_calls=[{**call, "args": args}])).invoke("go")
        answer = lc_tool.invoke(reply.tool_calls[0])
        assert isinstance(answer, ToolMessage) and answer.status == "success", answer.content
        assert what_arrived(answer.content, received) == UNUSUAL_NAMES

        # google-adk's own FunctionTool over the ADK callable: declared and run by the names it declares.
        received.clear()
        adk_tool = AdkFunctionTool(to_adk_function(tool)[1])
        declared = adk_tool._get_declaration().parameters_json_schema
        assert len(declared["properties"]) == len(UNUSUAL_NAMES) and declared["required"] == [
            name for name in declared["properties"] if name.endswith("class")
        ]
        adk_args = dict(zip(declared["properties"], UNUSUAL_NAMES.values(), strict=True))
        result = await adk_tool.run_async(args=adk_args, tool_context=None)
        assert what_arrived(result, received) == UNUSUAL_NAMES


ORDER_SCHEMA = {
    "type": "object",
    "properties": {
        "to": {
            "type": "object",
            "properties": {"street": {"type": "string"}, "ref": {"type": "string", "pattern": "^[a-z]+$"}},
            "required": ["street"],
        },
        "items": {"type": "array", "items": {"$ref": "#/$defs/Item"}, "minItems": 1},
        "speed": {"type": "string", "enum": ["slow", "fast"], "default": "slow"},
        "note": {"anyOf": [{"type": "string", "maxLength": 20}, {"type": "null"}], "description": "Free text"},
    },
    "required": ["to", "items"],
    "$defs": {"Item": {"type": "object", "properties": {"sku": {"type": "string"}, "qty": {"type": "integer"}}}},
}
ORDER_SHOWN = {
    "to": ORDER_SCHEMA["properties"]["to"],
    "items": {**ORDER_SCHEMA["properties"]["items"], "items": ORDER_SCHEMA["$defs"]["Item"]},
    "speed": ORDER_SCHEMA["properties"]["speed"],
    "note": ORDER_SCHEMA["properties"]["note"],
}


@pytest.mark.parametrize("through_adk", [False, True], ids=["langchain-kit-langchain", "and-adk-and-kit"])
def test_a_language_model_is_shown_the_json_schema_of_a_converted_tool(through_adk, tool_calling_model):
    received = []

    def order(**kwargs):
        received.append(kwargs)
        return "ok"

    original = StructuredTool.from_function(func=order, name="order", description="Order", args_schema=ORDER_SCHEMA)
    kit = from_langchain_tool(original)
    if through_adk:
        kit = from_adk_function(*to_adk_function(kit))
    lc_tool = to_langchain_tool(kit)
    shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]
    assert shown["required"] == ["to", "items"]
    assert shown["properties"] == ORDER_SHOWN
    args = {"to": {"street": "Main 1"}, "items": [{"sku": "a", "qty": 2}], "note": None}
    assert lc_tool.invoke(args) == "ok"
    assert received == [{**args, "speed": "slow"}]


# ---------------------------------------------------------------- one call, the same values on every road


class Colour(enum.Enum):
    RED = "red"
    GREEN = "green"


@dataclasses.dataclass
class Crate:
    width: int
    height: int = 1


def make_booking(received):
    def book(
        count: int,
        colour: Colour,
        day: datetime.date,
        key: uuid.UUID,
        size: tuple[int, int],
        crate: Crate,
        seats: Annotated[int, Field(ge=1, le=10)] = 1,
    ) -> str:
        """Book something."""
        received.append({"count": count, "colour": colour, "day": day, "key": key, "size": size, "crate": crate})
        received[-1]["seats"] = seats
        return "booked"

    return book


KEY = "12345678-1234-5678-1234-567812345678"
# Gemini's function-call arguments, as google-genai parses them: every number a float.
GEMINI_CALL = (
    '{"name": "book", "args": {"count": 3.0, "colour": "red", "day": "2026-01-02", "key": "' + KEY + '",'
    ' "size": [2.0, 3.0], "crate": {"width": 4.0}, "seats": 2.0}}'
)
DECLARED = {
    "count": 3,
    "colour": Colour.RED,
    "day": datetime.date(2026, 1, 2),
    "key": uuid.UUID(KEY),
    "size": (2, 3),
    "crate": Crate(width=4),
    "seats": 2,
}


async def every_road(tool, args):
    """Call `tool` with `args` through run, arun, the ADK callable and LangChain, and list the results."""
    _, adk_callable = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    return [
        tool.run(**args),
        await tool.arun(**args),
        adk_callable(**args),
        lc_tool.invoke(args),
        await lc_tool.ainvoke(args),
    ]


async def test_a_function_gets_its_declared_types_from_gemini_json_on_every_road():
    received = []
    args = types.FunctionCall.model_validate_json(GEMINI_CALL).args
    assert (args["count"], args["seats"]) == (3.0, 2.0) and type(args["count"]) is float
    assert await every_road(FunctionTool(make_booking(received)), args) == ["booked"] * 5
    assert received == [DECLARED] * 5
    for values in received:
        assert {name: type(value) for name, value in values.items()} == {
            name: type(value) for name, value in DECLARED.items()
        }


@pytest.mark.parametrize(
    ("change", "loc"),
    [({"seats": 11.0}, ("seats",)), ({"colour": "blue"}, ("colour",)), ({"count": 2.5}, ("count",))],
    ids=["out-of-range", "unknown-member", "fraction-for-int"],
)
async def test_a_refused_argument_is_the_same_validation_error_on_every_road_and_the_function_never_runs(change, loc):
    received = []
    tool = FunctionTool(make_booking(received))
    args = {**types.FunctionCall.model_validate_json(GEMINI_CALL).args, **change}
    _, adk_callable = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    roads = {
        "run": lambda: tool.run(**args),
        "adk": lambda: adk_callable(**args),
        "langchain": lambda: lc_tool.invoke(args),
    }
    errors = {}
    for road, call in roads.items():
        with pytest.raises(ValidationError) as refused:
            call()
        errors[road] = [(error["type"], error["loc"]) for error in refused.value.errors()]
    for road, call in {"arun": lambda: tool.arun(**args), "ainvoke": lambda: lc_tool.ainvoke(args)}.items():
        with pytest.raises(ValidationError) as refused:
            await call()
        errors[road] = [(error["type"], error["loc"]) for error in refused.value.errors()]
    assert [found[0][1] for found in errors.values()] == [loc] * 5
    assert len({tuple(found) for found in errors.values()}) == 1
    assert received == []


async def test_a_tools_own_run_gets_converted_arguments_through_the_adk_callable_as_through_langchain():
    received = []

    class Shipping(BaseModel):
        crate: Crate
        colour: Colour
        count: Annotated[int, Field(ge=1)] = 1

    class Ship(BaseTool):
        name = "ship"
        description = "Ships a crate"
        input_schema = Shipping

        def run(self, **kwargs):
            received.append(kwargs)
            return "shipped"

    _, adk_callable = to_adk_function(Ship())
    assert adk_callable(crate={"width": 2.0}, colour="green", count=2.0) == "shipped"
    assert to_langchain_tool(Ship()).invoke({"crate": {"width": 2.0}, "colour": "green", "count": 2.0}) == "shipped"
    assert received[0] == received[1] == {"crate": Crate(width=2), "colour": Colour.GREEN, "count": 2}
    with pytest.raises(ValidationError):
        adk_callable(crate={"width": 2}, colour="green", count=0)
    assert len(received) == 2


class StrictShipping(BaseModel):
    model_config = ConfigDict(extra="forbid")

    crate: Crate


def test_a_model_that_forbids_extra_keys_refuses_them_through_the_adk_callable_as_through_langchain():
    received = []

    class StrictShip(BaseTool):
        name = "ship"
        description = "Ships a crate"
        input_schema = StrictShipping

        def run(self, **kwargs):
            received.append(kwargs)
            return "shipped"

    _, adk_callable = to_adk_function(StrictShip())
    lc_tool = to_langchain_tool(StrictShip())
    given = {"crate": {"width": 2.0}, "colour": "green"}
    for road in (lambda: adk_callable(**given), lambda: lc_tool.invoke(given)):
        with pytest.raises(ValidationError) as refused:
            road()
        assert [(error["type"], error["loc"]) for error in refused.value.errors()] == [("extra_forbidden", ("colour",))]
    assert received == []
    assert adk_callable(crate={"width": 2.0}) == "shipped" and received == [{"crate": Crate(width=2)}]


def test_a_langchain_tool_through_the_adk_callable_is_validated_once_as_by_langchain():
    received = []

    def double(n: Annotated[int, AfterValidator(lambda n: 2 * n), Field(le=10)]) -> int:
        received.append(n)
        return n

    lc_tool = StructuredTool.from_function(double, description="Doubles")
    _, adk_callable = to_adk_function(from_langchain_tool(lc_tool))
    assert adk_callable(n=3.0) == lc_tool.invoke({"n": 3}) == 6
    with pytest.raises(ValidationError):
        adk_callable(n=11)
    assert received == [6, 6]


# ---------------------------------------------------------------- an async function behind a synchronous decorator


def traced(func):
    """A tracing decorator written the usual way: synchronous, with functools.wraps."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


@traced
async def forecast(city: str, days: int = 1) -> str:
    """Forecast the weather."""
    await asyncio.sleep(0)
    return f"{city}: sunny for {days} days"


@pytest.mark.filterwarnings("error")
async def test_an_async_function_behind_a_synchronous_decorator_runs_to_completion_on_every_road():
    tool = FunctionTool(forecast)
    _, adk_callable = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert await tool.arun(city="Oslo", days=2.0) == "Oslo: sunny for 2 days"
        assert inspect.iscoroutinefunction(adk_callable)
        assert await adk_callable(city="Oslo", days=2.0) == "Oslo: sunny for 2 days"
        assert await lc_tool.ainvoke({"city": "Oslo", "days": 2}) == "Oslo: sunny for 2 days"
        call = {"name": "forecast", "args": {"city": "Oslo"}, "id": "call-1", "type": "tool_call"}
        message = await lc_tool.ainvoke(call)
        assert isinstance(message, ToolMessage) and message.content == "Oslo: sunny for 1 days"
        with pytest.raises(NotImplementedError):
            lc_tool.invoke({"city": "Oslo"})  # no synchronous entry point, rather than a coroutine as the result
        assert to_halvo_tool(tool).is_async is True
        gc.collect()
    assert [str(warning.message) for warning in caught] == []


class AsyncRunTool(BaseTool):
    """A tool whose run is written as a coroutine function."""

    name = "open_ticket"
    description = "Opens a ticket"
    input_schema = TicketInput

    async def run(self, **kwargs):
        await asyncio.sleep(0)
        return {"opened": kwargs["title"], "priority": kwargs.get("priority", 3)}


@pytest.mark.filterwarnings("error")
async def test_a_run_written_as_a_coroutine_function_gives_its_result_on_every_road():
    tool = AsyncRunTool()
    _, adk_callable = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    expected = {"opened": "disk", "priority": 2}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert await tool.arun(title="disk", priority=2) == expected
        assert await adk_callable(title="disk", priority=2.0) == expected
        assert await lc_tool.ainvoke({"title": "disk", "priority": 2}) == expected
        with pytest.raises(NotImplementedError):
            lc_tool.invoke({"title": "disk"})  # no synchronous entry point, rather than a coroutine as the result
        assert to_halvo_tool(tool).is_async is True
        gc.collect()
    assert [str(warning.message) for warning in caught] == []


# ---------------------------------------------------------------- schemas that refer to themselves, or go very deep

BOUND = 128  # how many levels of mappings and lists a JSON schema may nest, references followed


def family_document():
    """A tool's JSON schema whose "tree" is a person whose children are persons."""
    return {
        "type": "object",
        "$defs": {
            "Person": {
                "type": "object",
                "properties": {
                    "name": {"type": "string"},
                    "children": {"type": "array", "items": {"$ref": "#/$defs/Person"}},
                },
                "required": ["name"],
            }
        },
        "properties": {"tree": {"$ref": "#/$defs/Person", "description": "The family"}},
        "required": ["tree"],
    }


def person_holding_itself():
    """The same, built as a mapping that holds itself, with no "$defs" at all."""
    person = {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}
    person["properties"]["children"] = {"type": "array", "items": person}
    return {"type": "object", "properties": {"tree": person}, "required": ["tree"]}


def nested_arrays(levels):
    """A tool's JSON schema whose "tree" is an array of arrays nesting `levels` levels in all, and such a value."""
    schema, value = {"type": "string"}, "leaf"
    for _ in range(levels - 3):
        schema, value = {"type": "array", "items": schema}, [value]
    return {"type": "object", "properties": {"tree": schema}, "required": ["tree"]}, value


FAMILY = {"name": "Ann", "children": [{"name": "Bo", "children": [{"name": "Cy"}]}]}

# (the JSON schema, a value for "tree", whether the schema refers to itself)
SELF_REFERRING = {
    "definitions": (family_document, FAMILY, True),
    "jsonref-resolved": (lambda: jsonref.replace_refs(family_document(), proxies=False), FAMILY, True),
    "jsonref-proxies": (lambda: jsonref.replace_refs(family_document()), FAMILY, True),
    "holding-itself": (person_holding_itself, FAMILY, True),
    "at-the-depth-bound": (lambda: nested_arrays(BOUND)[0], nested_arrays(BOUND)[1], False),
}


@dataclasses.dataclass
class EveryRoad:
    """What a JSON schema became on every road: the results of one call each, what the function received, the
    declarations made, and the structured tool handed back to LangChain."""

    results: list
    received: list
    declarations: list
    lc_tool: StructuredTool


async def through_every_road(document, property_name, value):
    """Convert a LangChain tool over `document` and call it with `value` for `property_name` on every road."""
    from google.adk.tools import FunctionTool as AdkFunctionTool

    received = []

    def plant(**kwargs):
        received.append(kwargs)
        return "planted"

    async def aplant(**kwargs):
        return plant(**kwargs)

    schema = document()
    structured = StructuredTool.from_function(
        func=plant, coroutine=aplant, name="plant", description="Plants a family tree", args_schema=schema
    )
    tool = from_langchain_tool(structured)
    lc_tool = to_langchain_tool(tool)
    declaration, adk_callable = to_adk_function(tool)
    adk_tool = AdkFunctionTool(adk_callable)
    from_declaration = from_adk_function(
        types.FunctionDeclaration(name="plant", description="Plants", parameters_json_schema=schema), plant
    )
    through_schema_object = from_adk_function(declaration, tool.run)  # the declaration's Schema gives the model
    halvo_tool = from_halvo_tool(to_halvo_tool(tool))
    arguments = {property_name: value}
    gemini_args = types.FunctionCall.model_validate_json(json.dumps({"name": "plant", "args": arguments})).args

    results = [
        tool.run(**arguments),
        await tool.arun(**arguments),
        lc_tool.invoke(arguments),
        await lc_tool.ainvoke(arguments),
        adk_callable(**arguments),
        await adk_tool.run_async(args=gemini_args, tool_context=None),
        from_declaration.run(**arguments),
        await through_schema_object.arun(**arguments),
        await halvo_tool.arun(**arguments),
    ]
    declarations = [
        declaration,
        adk_tool._get_declaration(),
        to_adk_function(from_declaration)[0],
        to_adk_function(through_schema_object)[0],
    ]
    types.GenerateContentConfig(tools=[types.Tool(function_declarations=declarations)])
    return EveryRoad(results, received, declarations, lc_tool)


@pytest.mark.parametrize(("document", "value", "recursive"), SELF_REFERRING.values(), ids=SELF_REFERRING.keys())
async def test_a_schema_that_refers_to_itself_or_reaches_the_depth_bound_works_on_every_road(
    document, value, recursive
):
    from langchain_core.utils.function_calling import convert_to_openai_tool

    road = await through_every_road(document, "tree", value)
    assert road.results == ["planted"] * len(road.results)
    assert road.received == [{"tree": value}] * len(road.results)

    assert convert_to_openai_tool(road.lc_tool)["function"]["parameters"]["properties"]["tree"]
    for made in (road.declarations[0], *road.declarations[2:]):
        defs = made.parameters.defs or {}
        # The recursive shape stays a definition that refers to itself; nothing collapses to a bare title.
        assert bool(defs) is recursive
        assert all(json.dumps(body.model_dump(mode="json")).count('"#/defs/') for body in defs.values())
        assert made.parameters.properties["tree"].model_dump(exclude_none=True).keys() - {"title", "description"}


SHARING = {
    "definitions": definitions_doubling,
    "mappings": mappings_doubling,
    "resolved-document": resolved_doubling,
}


@pytest.mark.parametrize("document", SHARING.values(), ids=SHARING.keys())
async def test_a_schema_that_shares_its_parts_at_every_level_works_on_every_road_at_once(document):
    with ends_within():
        road = await through_every_road(document, "x", X_VALUE)
    assert road.results == ["planted"] * len(road.results)
    assert road.received == [{"x": X_VALUE}] * len(road.results)
    # Each shared level stays one definition (the first level, held once, is written out where it stands): in the
    # schema LangChain is given, in the declarations, and in the one google-adk builds from the callable's signature.
    assert len(road.lc_tool.args_schema.model_json_schema()["$defs"]) == LEVELS
    for made in (road.declarations[0], *road.declarations[2:]):
        assert len(made.parameters.defs) == LEVELS
        assert len(made.model_dump_json(exclude_none=True)) < 20_000
    assert len(road.declarations[1].parameters_json_schema["$defs"]) == LEVELS


def list_holding_itself():
    members = []
    members.append(members)
    return {"type": "object", "properties": {"tree": {"anyOf": members}}}


def definitions_in_a_ring(length):
    """Definitions A0 .. A<length-1>, each an object whose "next" is the following one, the last one's A0."""
    defs = {f"A{i}": {"type": "object", "properties": {"next": {"$ref": f"#/$defs/A{i + 1}"}}} for i in range(length)}
    defs[f"A{length - 1}"]["properties"]["next"]["$ref"] = "#/$defs/A0"
    return {"$defs": defs, "properties": {"tree": {"$ref": "#/$defs/A0"}}}


def mappings_in_a_ring(length):
    """The same ring as mappings that hold the next one, as a resolver leaves it (jsonref can't resolve 5,000)."""
    ring = [{"type": "object", "properties": {}} for _ in range(length)]
    for mapping, following in zip(ring, ring[1:] + ring[:1], strict=True):
        mapping["properties"]["next"] = following
    return {"properties": {"tree": ring[0]}}


TOO_DEEP = {
    "nested-5000": lambda: nested_arrays(5000)[0],
    "one-level-past-the-bound": lambda: nested_arrays(BOUND + 1)[0],
    "mappings-ring-5000": lambda: mappings_in_a_ring(5000),
    "definitions-ring-5000": lambda: definitions_in_a_ring(5000),
    "list-holding-itself": list_holding_itself,
}

CONVERSIONS = {
    "from_langchain_tool": lambda schema: from_langchain_tool(
        StructuredTool.from_function(func=lambda **kwargs: None, name="plant", description="d", args_schema=schema)
    ),
    "from_adk_function": lambda schema: from_adk_function(
        types.FunctionDeclaration(name="plant", description="d", parameters_json_schema=schema), lambda **kwargs: None
    ),
}


@pytest.mark.parametrize("document", TOO_DEEP.values(), ids=TOO_DEEP.keys())
@pytest.mark.parametrize("convert", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_a_schema_deeper_than_the_bound_is_refused_by_name_on_every_conversion(convert, document):
    with pytest.raises(ValueError, match=rf"^JSON schema nests more than {BOUND} levels deep .* at #/\S+$"):
        convert(document())
