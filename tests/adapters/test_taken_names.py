"""Arguments named as a framework's own keywords reach the tool, and the wire, on every road.

LangChain takes "self", "config", "run_manager" and "callbacks" for itself when it calls a tool's function;
google-adk's FunctionTool takes "tool_context" and "input_stream". A tool's field may have any of these names: each
road shows it under a substitute name where it must, and the tool receives it under its own.
"""

import inspect
import json

import pytest
from google.adk.tools import FunctionTool as AdkFunctionTool
from google.genai import types
from helpers import declared, function_responses
from langchain_core.tools import BaseTool as LangChainBaseTool
from pydantic import BaseModel, ValidationError, create_model, field_validator, model_validator
from servers.rest import rest_server

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import from_adk_function, from_langchain_tool, to_adk_function, to_langchain_tool
from vorel_connectors_tools.predefined import FunctionTool, RestApiTool

LANGCHAIN_NAMES = ["self", "config", "run_manager", "callbacks"]
ADK_NAMES = ["tool_context", "input_stream"]
NAMES = LANGCHAIN_NAMES + ADK_NAMES


@pytest.fixture(scope="module")
def rest():
    with rest_server() as server:
        yield server


# Each maker takes the taken name and the REST server's URL and gives a tool with two arguments: an integer under
# the taken name and a text "note"; and a reader that turns the tool's result into {name: value} as the tool's own
# side got it (the REST server's echo of the request, or the keywords the code received).


def schema_of(name):
    return {
        "type": "object",
        "properties": {name: {"type": "integer"}, "note": {"type": "string"}},
        "required": [name, "note"],
    }


def openapi_query(name, url):
    operation = {
        "operationId": "probe",
        "parameters": [{"name": name, "in": "query", "required": True, "schema": {"type": "integer"}}],
        "requestBody": {
            "content": {
                "application/json": {
                    "schema": {"type": "object", "properties": {"note": {"type": "string"}}, "required": ["note"]}
                }
            }
        },
    }
    tool = RestApiTool.from_openapi_operation(operation, {"base_url": url, "path": "/json/probe", "method": "POST"})
    return tool, lambda echo: {**dict(echo["query"]), **echo["json"]}


def openapi_body(name, url):
    operation = {
        "operationId": "probe",
        "parameters": [{"name": "note", "in": "query", "required": True, "schema": {"type": "string"}}],
        "requestBody": {
            "content": {
                "application/json": {
                    "schema": {"type": "object", "properties": {name: {"type": "integer"}}, "required": [name]}
                }
            }
        },
    }
    tool = RestApiTool.from_openapi_operation(operation, {"base_url": url, "path": "/json/probe", "method": "POST"})
    return tool, lambda echo: {**dict(echo["query"]), **echo["json"]}


def base_tool(name, url):
    model = create_model("ProbeInput", **{name: (int, ...)}, note=(str, ...))

    class Probe(BaseTool):
        name = "probe"
        description = "Probe"
        input_schema = model

        def run(self, /, **kwargs):
            return kwargs

    return Probe(), lambda received: received


def function_tool(name, url):
    namespace = {}
    exec(f"def probe({name}: int, note: str) -> dict:\n    return {{{name!r}: {name}, 'note': note}}", namespace)
    return FunctionTool(namespace["probe"]), lambda received: received


def from_declared_json_schema(name, url):
    declaration = types.FunctionDeclaration(name="probe", description="Probe", parameters_json_schema=schema_of(name))
    return from_adk_function(declaration, lambda **kwargs: kwargs), lambda received: received


def from_declared_schema_object(name, url):
    parameters = types.Schema.model_validate(schema_of(name) | {"type": "OBJECT"})
    declaration = types.FunctionDeclaration(name="probe", description="Probe", parameters=parameters)
    return from_adk_function(declaration, lambda **kwargs: kwargs), lambda received: received


class RecordingLangChainTool(LangChainBaseTool):
    """A LangChain tool with a JSON-schema args_schema that takes any keyword, "self" included."""

    def _run(self, /, **kwargs):
        return kwargs

    async def _arun(self, /, **kwargs):
        return kwargs


def from_langchain_json_schema(name, url):
    foreign = RecordingLangChainTool(name="probe", description="Probe", args_schema=schema_of(name))
    return from_langchain_tool(foreign), lambda received: received


MAKERS = {
    "openapi-query": openapi_query,
    "openapi-body": openapi_body,
    "base-tool": base_tool,
    "function-tool": function_tool,
    "from-adk-json-schema": from_declared_json_schema,
    "from-adk-schema-object": from_declared_schema_object,
    "from-langchain-json-schema": from_langchain_json_schema,
}
CASES = [
    pytest.param(maker, name, id=f"{maker_id}-{name}")
    for maker_id, maker in MAKERS.items()
    for name in NAMES
    # A function's own tool_context is google-adk's context, and its self or cls the instance of a method: never
    # arguments (see test_adk and test_function_tool).
    if not (maker is function_tool and name in ("tool_context", "self"))
]


def typed(values):
    """Values with their types: 7 and 7.0 are equal, but only one is what a tool declaring an integer receives."""
    return {key: (value, type(value)) for key, value in values.items()}


def expected(maker, name):
    """What the tool's own side gets for {name: 7, "note": "hi"}: a query parameter goes out as text."""
    return typed({name: "7" if maker is openapi_query else 7, "note": "hi"})


def shown_name(name, taken):
    return "param_" + name if name in taken else name


@pytest.mark.parametrize(("maker", "name"), CASES)
async def test_run_and_arun_take_the_name(rest, maker, name):
    tool, read = maker(name, rest.url)
    args = {name: 7, "note": "hi"}
    assert typed(read(tool.run(**args))) == expected(maker, name)
    assert typed(read(await tool.arun(**args))) == expected(maker, name)


@pytest.mark.parametrize(("maker", "name"), CASES)
async def test_langchain_shows_a_substitute_for_its_own_names_and_the_tool_gets_the_name(
    rest, maker, name, tool_calling_model
):
    tool, read = maker(name, rest.url)
    lc_tool = to_langchain_tool(tool)
    shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]
    field = shown_name(name, LANGCHAIN_NAMES)
    assert sorted(shown["properties"]) == sorted([field, "note"])
    assert shown["properties"][field]["type"] == "integer"
    args = {field: 7, "note": "hi"}
    assert typed(read(lc_tool.invoke(args))) == expected(maker, name)
    assert typed(read(await lc_tool.ainvoke(args))) == expected(maker, name)


@pytest.mark.parametrize(("maker", "name"), CASES)
async def test_the_adk_callable_takes_the_name_and_the_name_it_shows(rest, maker, name):
    tool, read = maker(name, rest.url)
    _, func = to_adk_function(tool)
    parameter = shown_name(name, ADK_NAMES)
    assert set(inspect.signature(func).parameters) == {parameter, "note"}
    for key in {name, parameter}:
        result = func(**{key: 7.0, "note": "hi"})  # as Gemini gives a number
        assert typed(read(await result if inspect.isawaitable(result) else result)) == expected(maker, name)


def gemini_call(name, args):
    """A function call as google-genai parses Gemini's JSON: every number a float."""
    return types.FunctionCall.model_validate_json(json.dumps({"name": name, "args": args}))


@pytest.mark.parametrize(("maker", "name"), CASES)
async def test_google_adk_declares_a_substitute_for_its_own_names_and_the_tool_gets_the_name(
    rest, maker, name, tool_context
):
    tool, read = maker(name, rest.url)
    adk_tool = AdkFunctionTool(to_adk_function(tool)[1])
    parameter = shown_name(name, ADK_NAMES)
    assert declared(adk_tool._get_declaration()) == ({parameter: "integer", "note": "string"}, {parameter, "note"})
    call = gemini_call("probe", {parameter: 7, "note": "hi"})
    assert typed(read(await adk_tool.run_async(args=call.args, tool_context=tool_context))) == expected(maker, name)


@pytest.mark.parametrize(("maker", "name"), CASES)
async def test_an_adk_agent_calls_the_tool_by_the_declared_name_and_the_tool_gets_the_name(
    rest, maker, name, agent_run
):
    tool, read = maker(name, rest.url)
    _, func = to_adk_function(tool)
    parameter = shown_name(name, ADK_NAMES)
    call = json.dumps({"name": "probe", "args": {parameter: 7, "note": "hi"}})
    events, requests, _ = await agent_run([func], call)
    (response,) = function_responses(events)
    assert response[0] == "probe"
    assert typed(read(response[1])) == expected(maker, name)
    sent = requests[0].config.tools[0].function_declarations
    assert set(declared(sent[0])[0]) == {parameter, "note"}


class Settings(BaseModel):
    config: list[str]
    limit: int = 10

    @field_validator("config", mode="before")
    @classmethod
    def split(cls, value):
        return value.split(",") if isinstance(value, str) else value

    @model_validator(mode="after")
    def bounded(self):
        if len(self.config) > self.limit:
            raise ValueError("more settings than the limit")
        return self


class ShowSettings(BaseTool):
    name = "show_settings"
    description = "Shows settings"
    input_schema = Settings

    def run(self, /, **kwargs):
        return kwargs


async def test_langchain_validates_a_renamed_field_by_the_tools_own_model_validators_and_all(tool_calling_model):
    lc_tool = to_langchain_tool(ShowSettings())
    shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]
    assert shown["properties"]["param_config"] == {"type": "array", "items": {"type": "string"}}
    assert shown["required"] == ["param_config"]
    for given in ("param_config", "config"):  # the name shown, or the tool's own
        assert lc_tool.invoke({given: "a,b", "limit": 2.0}) == {"config": ["a", "b"], "limit": 2}
        assert await lc_tool.ainvoke({given: ["a"]}) == {"config": ["a"], "limit": 10}
    with pytest.raises(ValidationError, match="more settings than the limit"):
        lc_tool.invoke({"param_config": "a,b,c", "limit": 2})
    with pytest.raises(ValidationError, match="config"):
        lc_tool.invoke({"limit": 2})
    assert ShowSettings.input_schema is Settings and list(Settings.model_fields) == ["config", "limit"]


# A field named as the substitute that another field's taken name would get: each keeps a name of its own on every
# road, in either order, and each value reaches only its own place.
BESIDE_SUBSTITUTES = [
    pytest.param(["tool_context", "param_tool_context"], id="tool_context-first"),
    pytest.param(["param_tool_context", "tool_context"], id="substitute-first"),
    pytest.param(["input_stream", "param_input_stream"], id="input_stream"),
    pytest.param(["self", "param_self", "config", "param_config"], id="langchain-names"),
]


def query_probe(names, url):
    operation = {
        "operationId": "probe",
        "parameters": [{"name": name, "in": "query", "required": True, "schema": {"type": "string"}} for name in names],
    }
    return RestApiTool.from_openapi_operation(operation, {"base_url": url, "path": "/json/probe", "method": "GET"})


@pytest.mark.parametrize("names", BESIDE_SUBSTITUTES)
async def test_a_field_named_as_a_substitute_keeps_its_own_value_on_every_road(rest, names, agent_run, tool_context):
    tool = query_probe(names, rest.url)
    wanted = {name: f"v{i}" for i, name in enumerate(names)}

    def sent(echo):
        return dict(echo["query"])

    lc_tool = to_langchain_tool(tool)
    lc_names = list(lc_tool.tool_call_schema.model_json_schema()["properties"])
    assert len(set(lc_names)) == len(names)
    assert sent(lc_tool.invoke(dict(zip(lc_names, wanted.values(), strict=True)))) == wanted

    _, func = to_adk_function(tool)
    shown = list(inspect.signature(func).parameters)
    assert len(set(shown)) == len(names) and not set(shown) & set(ADK_NAMES)
    for name in names:  # a name that no framework takes is shown as it is
        if name not in ADK_NAMES:
            assert name in shown
    args = dict(zip(shown, wanted.values(), strict=True))
    assert sent(func(**args)) == wanted
    adk_tool = AdkFunctionTool(func)
    assert set(declared(adk_tool._get_declaration())[0]) == set(shown)
    assert sent(await adk_tool.run_async(args=args, tool_context=tool_context)) == wanted
    events, _, _ = await agent_run([func], json.dumps({"name": "probe", "args": args}))
    ((_, response),) = function_responses(events)
    assert sent(response) == wanted
