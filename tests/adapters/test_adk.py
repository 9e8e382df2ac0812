"""Google ADK adapter: definition inlining, schema-to-model building, and both conversions with real google-genai."""

import copy
import functools
import inspect
import json
from types import SimpleNamespace
from typing import Any, Literal

import jsonref
import pytest
from google.adk.tools import ToolContext
from google.genai.types import FunctionCall, FunctionDeclaration, GenerateContentConfig, Schema, Tool
from helpers import declared, ends_within, function_responses
from pydantic import BaseModel, Field, ValidationError
from shared_schemas import LEVELS, definitions_doubling, mappings_doubling

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import from_adk_function, to_adk_function, to_langchain_tool
from vorel_connectors_tools.adapters.adk import (
    _build_input_schema,
    _dereference_defs,
    _json_schema_type_to_python,
)
from vorel_connectors_tools.tools._schema import OMITTED

# ---------------------------------------------------------------- definition inlining


def test_schema_without_defs_comes_back_as_an_equal_new_mapping():
    schema = {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}
    before = copy.deepcopy(schema)
    result = _dereference_defs(schema)
    assert result == before and schema == before
    assert result is not schema and result["properties"] is not schema["properties"]
    assert result["required"] is not schema["required"]


def test_defs_are_taken_out_of_the_argument_itself():
    schema = {"$defs": {"A": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/A"}}}
    result = _dereference_defs(schema)
    assert result == {"properties": {"a": {"type": "string"}}}
    assert schema == {"properties": {"a": {"$ref": "#/$defs/A"}}}


def test_reference_siblings_merge_over_the_definition_in_its_key_order():
    schema = {
        "$defs": {"A": {"type": "string", "description": "from def", "title": "A"}},
        "properties": {"a": {"$ref": "#/$defs/A", "description": "from ref", "default": "x"}},
    }
    prop = _dereference_defs(schema)["properties"]["a"]
    assert list(prop.items()) == [("type", "string"), ("description", "from ref"), ("title", "A"), ("default", "x")]


def test_foreign_reference_is_kept_as_the_same_object_untouched():
    ref = {"$ref": "other.json#/x", "items": {"$ref": "#/$defs/A"}}
    schema = {"$defs": {"A": {"type": "string"}}, "properties": {"a": ref}}
    assert _dereference_defs(schema)["properties"]["a"] is ref
    assert ref["items"] == {"$ref": "#/$defs/A"}


def test_nested_and_repeated_definitions_are_inlined_as_separate_copies():
    schema = {
        "$defs": {
            "Inner": {"type": "integer"},
            "Outer": {"type": "object", "properties": {"n": {"$ref": "#/$defs/Inner"}}},
        },
        "properties": {"a": {"$ref": "#/$defs/Outer"}, "b": {"$ref": "#/$defs/Outer"}},
    }
    props = _dereference_defs(schema)["properties"]
    expected = {"type": "object", "properties": {"n": {"type": "integer"}}}
    assert props["a"] == props["b"] == expected
    assert props["a"] is not props["b"]
    assert props["a"]["properties"] is not props["b"]["properties"]


def test_lists_are_entered_and_tuples_are_not():
    ref = {"$ref": "#/$defs/A"}
    schema = {"$defs": {"A": {"type": "string"}}, "anyOf": [ref, {"type": "null"}], "other": (ref,)}
    result = _dereference_defs(schema)
    assert result["anyOf"] == [{"type": "string"}, {"type": "null"}]
    assert result["other"][0] is ref


def test_defs_below_the_top_level_are_ordinary_keys():
    schema = {"$defs": {"A": {"type": "string"}}, "x": {"$defs": {"B": {"$ref": "#/$defs/A"}}}}
    assert _dereference_defs(schema) == {"x": {"$defs": {"B": {"type": "string"}}}}


def resolved_tree():
    """A tree's schema as `jsonref` resolves it: the node mapping holds itself as its children's items."""
    node = {"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/$defs/Node"}}}}
    return jsonref.replace_refs(
        {"$defs": {"Node": node}, "properties": {"root": {"$ref": "#/$defs/Node"}}}, proxies=False
    )


def references_in_a_row(length):
    """Definitions each nothing but a reference to the next one: inlined, a chain of `length` references followed."""
    defs = {f"A{i}": {"$ref": f"#/$defs/A{i + 1}"} for i in range(length)}
    return {"$defs": {**defs, f"A{length}": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/A0"}}}


def definitions_chain(length):
    """Definitions none of which refers to itself, each holding the next: inlined, they nest `length` objects deep."""
    defs = {f"A{i}": {"type": "object", "properties": {"n": {"$ref": f"#/$defs/A{i + 1}"}}} for i in range(length)}
    return {"$defs": {**defs, f"A{length}": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/A0"}}}


@pytest.mark.parametrize(
    ("schema", "error", "text"),
    [
        ({"properties": {"a": {"$ref": "#/$defs/Missing"}}}, KeyError, "Missing"),
        ({"$defs": {"A": ["not", "a", "mapping"]}, "p": {"$ref": "#/$defs/A"}}, TypeError, "not a mapping"),
        ({"p": {"$ref": 7}}, AttributeError, "startswith"),
        (
            resolved_tree(),
            ValueError,
            "JSON schema holds itself at #/properties/root/properties/children/items, which is #/properties/root$",
        ),
        (definitions_chain(5000), ValueError, "nests more than 128 levels deep .* at #/properties/a/properties/n/"),
        (references_in_a_row(5000), ValueError, r"nests more than 128 levels deep .* at #/\$defs/A128$"),
        (
            definitions_doubling(),
            ValueError,
            rf"^JSON schema would make {3 * 2**LEVELS} mappings and lists with its definitions inlined, more than",
        ),
        (
            mappings_doubling(),
            ValueError,
            rf"^JSON schema would make {3 * 2**LEVELS} mappings and lists with its definitions inlined, more than",
        ),
    ],
    ids=[
        "unknown-name",
        "definition-not-mapping",
        "ref-not-string",
        "mapping-holding-itself",
        "chain-5000-deep",
        "references-in-a-row-5000",
        "definitions-shared-at-every-level",
        "mappings-shared-at-every-level",
    ],
)
def test_broken_references_raise(schema, error, text):
    with ends_within(), pytest.raises(error, match=text):
        _dereference_defs(schema)


@pytest.mark.parametrize(
    ("defs", "name", "chain"),
    [
        ({"Node": {"properties": {"next": {"$ref": "#/$defs/Node"}}}}, "Node", "Node -> Node"),
        (
            {
                "A": {"properties": {"b": {"$ref": "#/$defs/B"}}},
                "B": {"items": [{"$ref": "#/$defs/A"}]},
            },
            "A",
            "A -> B -> A",
        ),
        ({"Self": {"$ref": "#/$defs/Self"}}, "Self", "Self -> Self"),
    ],
    ids=["direct", "through-another", "bare-self-alias"],
)
def test_recursive_definitions_end_with_a_value_error_naming_them(defs, name, chain):
    schema = {"$defs": defs, "properties": {"root": {"$ref": f"#/$defs/{name}"}}}
    with pytest.raises(ValueError, match=f"Definition '{name}' is recursive.*{chain}"):
        _dereference_defs(schema)


def test_a_definition_used_twice_side_by_side_is_not_mistaken_for_recursion():
    schema = {
        "$defs": {
            "Leaf": {"type": "string"},
            "Pair": {"properties": {"l": {"$ref": "#/$defs/Leaf"}, "r": {"$ref": "#/$defs/Leaf"}}},
        },
        "$ref": "#/$defs/Pair",
    }
    assert _dereference_defs(schema) == {"properties": {"l": {"type": "string"}, "r": {"type": "string"}}}


# ---------------------------------------------------------------- type mapping and model building


@pytest.mark.parametrize(
    ("json_type", "expected"),
    [
        ("string", str),
        ("number", float),
        ("integer", int),
        ("boolean", bool),
        ("array", list),
        ("object", dict),
        ("INTEGER", int),
        ("Integer", int),
        ("null", Any),
        ("", Any),
        ("date", Any),
        (["string", "null"], str),
        (["null", "Integer"], int),
        (["NULL", "boolean", "string"], bool),
        (["null"], Any),
        ([], Any),
    ],
    ids=repr,
)
def test_json_schema_type_to_python(json_type, expected):
    assert _json_schema_type_to_python(json_type) is expected


def fields_of(model):
    return {
        name: (f.annotation, "required" if f.is_required() else f.get_default(call_default_factory=True))
        for name, f in model.model_fields.items()
    }


def unused(**kwargs):
    raise AssertionError("the signature must not be read")


def test_json_schema_path_maps_properties_required_and_types():
    schema = {
        "type": "object",
        "properties": {
            "count": {"type": "integer", "description": "ignored"},
            "label": {"description": "no type at all"},
            "maybe": {"type": ["number", "null"]},
            "nested": {"type": "object", "properties": {"deep": {"type": "integer"}}},
        },
        "required": ["count", "not-a-property"],
    }
    model = _build_input_schema(schema, "probe", unused)
    assert model.__name__ == "probe_input"
    assert issubclass(model, BaseModel)
    assert fields_of(model) == {
        "count": (int, "required"),
        "label": (str, OMITTED),
        "maybe": (float | None, OMITTED),
        "nested": (dict, OMITTED),
    }
    assert list(model.model_fields) == ["count", "label", "maybe", "nested"]


def test_non_empty_schema_without_properties_gives_a_model_without_fields():
    assert _build_input_schema({"type": "object"}, "probe", unused).model_fields == {}


def sample(a: int, b=3, *rest, **extra):
    return a


@pytest.mark.parametrize("params_schema", [None, {}, Schema()], ids=["none", "empty-mapping", "empty-schema-object"])
def test_signature_path_when_there_is_no_usable_json_schema(params_schema):
    model = _build_input_schema(params_schema, "probe", sample)
    assert fields_of(model) == {
        "a": (int, "required"),
        "b": (Any, 3),
        "rest": (Any, "required"),
        "extra": (Any, "required"),
    }


def test_schema_object_is_read_through_its_json_form():
    schema = Schema(
        type="OBJECT",
        properties={"q": Schema(type="STRING"), "n": Schema(type="INTEGER"), "any": Schema(description="untyped")},
        required=["q"],
    )
    model = _build_input_schema(schema, "probe", unused)
    assert fields_of(model) == {"q": (str, "required"), "n": (int, OMITTED), "any": (str, OMITTED)}
    assert _build_input_schema(Schema(type="OBJECT"), "probe", unused).model_fields == {}


def test_signature_of_a_bound_method_leaves_out_the_instance():
    class Holder:
        def go(self, q: str): ...

    assert list(_build_input_schema(None, "probe", Holder().go).model_fields) == ["q"]


# ---------------------------------------------------------------- from ADK


class Decl:
    def __init__(self, name="probe", description="Probe", parameters_json_schema=None, parameters=None):
        self.name = name
        self.description = description
        self.parameters_json_schema = parameters_json_schema
        self.parameters = parameters


def test_from_adk_function_with_a_real_declaration():
    declaration = FunctionDeclaration(
        name="add",
        description="Adds",
        parameters_json_schema={
            "type": "object",
            "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
            "required": ["a"],
        },
    )
    tool = from_adk_function(declaration, lambda a, b=0: a + b)
    assert (tool.name, tool.description) == ("add", "Adds")
    assert tool.input_schema.__name__ == "add_input"
    assert tool.validate_input(a="2").a == 2
    with pytest.raises(ValidationError):
        tool.validate_input(b=1)
    assert tool.run(a=2, b=3) == 5


@pytest.mark.parametrize(
    ("given", "forwarded"),
    [({"q": "x"}, {"q": "x"}), ({"q": "x", "page": None}, {"q": "x", "page": None}), ({"q": "x", "page": 2}, None)],
    ids=["omitted", "explicit-null", "value"],
)
async def test_converted_tool_forwards_an_explicit_null_and_leaves_out_an_omission(given, forwarded):
    declaration = FunctionDeclaration(
        name="search",
        parameters_json_schema={
            "type": "object",
            "properties": {"q": {"type": "string"}, "page": {"anyOf": [{"type": "integer"}, {"type": "null"}]}},
            "required": ["q"],
        },
    )
    tool = from_adk_function(declaration, lambda **kwargs: kwargs)
    forwarded = given if forwarded is None else forwarded
    assert tool.run(**given) == forwarded
    assert await tool.arun(**given) == forwarded
    assert to_langchain_tool(tool).invoke(given) == forwarded


def test_parameters_are_read_only_when_the_json_schema_is_falsy():
    class Watch(Decl):
        reads = 0

        @property
        def parameters(self):
            Watch.reads += 1
            return {"properties": {"p": {"type": "boolean"}}}

        @parameters.setter
        def parameters(self, value):
            pass

    tool = from_adk_function(Watch(parameters_json_schema={"properties": {"j": {"type": "string"}}}), unused)
    assert list(tool.input_schema.model_fields) == ["j"] and Watch.reads == 0
    tool = from_adk_function(Watch(parameters_json_schema={}), unused)
    assert list(tool.input_schema.model_fields) == ["p"] and Watch.reads == 1


def test_missing_name_and_description_get_defaults():
    tool = from_adk_function(Decl(name=None, description=None), sample)
    assert (tool.name, tool.description) == ("unnamed_tool", "")
    assert tool.input_schema.__name__ == "unnamed_tool_input"


def test_declaration_without_an_attribute_fails_at_conversion():
    class NoSchema:
        name = "n"
        description = "d"

    with pytest.raises(AttributeError, match="parameters_json_schema"):
        from_adk_function(NoSchema(), sample)


def plain(**kwargs):
    return ("plain", kwargs)


async def coro(**kwargs):
    return ("coro", kwargs)


async def test_run_and_arun_over_sync_and_coroutine_functions():
    sync_tool = from_adk_function(Decl(), plain)
    assert sync_tool.run(x=1) == ("plain", {"x": 1})
    assert await sync_tool.arun(x=1) == ("plain", {"x": 1})
    async_tool = from_adk_function(Decl(), coro)
    assert await async_tool.arun(x=2) == ("coro", {"x": 2})
    pending = async_tool.run(x=2)
    assert inspect.iscoroutine(pending)
    assert await pending == ("coro", {"x": 2})  # handed back un-awaited


def returns_a_coroutine():
    def call(**kwargs):
        return coro(**kwargs)

    return call


@pytest.mark.parametrize(
    ("func", "asynchronous"),
    [
        (plain, False),
        (coro, True),
        (functools.wraps(coro)(returns_a_coroutine()), True),
        (returns_a_coroutine(), False),
    ],
    ids=["plain", "coroutine-function", "sync-decorator-over-one", "undecorated-wrapper"],
)
async def test_converted_arun_awaits_what_the_callable_returns_and_frameworks_get_it_when_asynchronous(
    func, asynchronous
):
    schema = {"type": "object", "properties": {"x": {"type": "integer"}}}
    tool = from_adk_function(Decl(parameters_json_schema=schema), func)
    expected = ("coro" if func is not plain else "plain", {"x": 3})
    assert await tool.arun(x=3) == expected
    assert tool._runs_only_asynchronously() is asynchronous
    _, paired = to_adk_function(tool)
    assert inspect.iscoroutinefunction(paired) is asynchronous
    if asynchronous:
        assert await paired(x=3) == expected
        assert await to_langchain_tool(tool).ainvoke({"x": 3}) == expected


def test_converted_tool_calls_the_callable_it_holds():
    tool = from_adk_function(Decl(), plain)
    assert tool._func is plain
    tool._func = lambda **kw: "swapped"
    assert tool.run() == "swapped"


# ---------------------------------------------------------------- to ADK


class Attachment(BaseModel):
    filename: str = Field(description="File name shown to the recipient")
    content_type: str = "application/octet-stream"
    data: str = Field(description="Base64 content")


class Recipient(BaseModel):
    address: str
    display_name: str | None = None


class MailInput(BaseModel):
    to: list[Recipient]
    subject: str
    attachments: list[Attachment] = []
    reply_to: Recipient | None = None


class Mail(BaseTool):
    name = "send_mail"
    description = "Sends a message"
    input_schema = MailInput

    def run(self, **kwargs):
        attachments = kwargs.get("attachments", [])
        assert all(isinstance(attachment, Attachment) for attachment in attachments)
        return {"sent": kwargs["subject"], "attachments": len(attachments)}


def test_to_adk_function_gives_a_real_self_contained_declaration():
    declaration, func = to_adk_function(Mail())
    assert isinstance(declaration, FunctionDeclaration)
    assert (declaration.name, declaration.description) == ("send_mail", "Sends a message")
    dumped = json.dumps(declaration.model_dump(mode="json", exclude_none=True))
    assert "$ref" not in dumped and "$defs" not in dumped and '"ref"' not in dumped and '"defs"' not in dumped
    attachment = declaration.parameters.properties["attachments"].items
    assert attachment.properties["filename"].description == "File name shown to the recipient"
    assert attachment.required == ["filename", "data"]
    reply_to = declaration.parameters.properties["reply_to"].any_of
    assert reply_to[0].properties["address"].type == "STRING"
    assert func(to=[], subject="hi", attachments=[{"filename": "a", "data": ""}]) == {"sent": "hi", "attachments": 1}
    with pytest.raises(ValidationError, match="attachments.0.data"):
        func(to=[], subject="hi", attachments=[{"filename": "a"}])


def test_to_adk_function_leaves_the_model_unchanged():
    before = MailInput.model_json_schema()
    to_adk_function(Mail())
    assert MailInput.model_json_schema() == before


class Node(BaseModel):
    value: int
    children: list["Node"] = []


class TreeInput(BaseModel):
    root: Node


class TreeTool(BaseTool):
    name = "tree"
    description = "Walks a tree"
    input_schema = TreeInput

    def run(self, **kwargs):
        return kwargs


def test_recursive_model_gives_a_declaration_with_a_reference_into_its_root_definitions():
    declaration, _ = to_adk_function(TreeTool())
    GenerateContentConfig(tools=[Tool(function_declarations=[declaration])])
    assert declaration.parameters.properties["root"].ref == "#/defs/Node"
    assert declaration.parameters.defs["Node"].properties["children"].items.ref == "#/defs/Node"


class Everyday(BaseModel):
    """Ordinary pydantic fields whose JSON schema holds keys google-genai's Schema refuses."""

    kind: Literal["x"]
    tags: set[str] = set()
    size: tuple[int, int] = (1, 2)
    count: int = Field(default=1, gt=0)
    step: int = Field(default=2, multiple_of=2)
    name: str = Field(default="n", examples=["Ann"])


class EverydayTool(BaseTool):
    name = "everyday"
    description = "Takes everyday fields"
    input_schema = Everyday

    def run(self, **kwargs):
        return kwargs


def test_everyday_pydantic_fields_give_a_declaration_google_genai_accepts():
    declaration, func = to_adk_function(EverydayTool())
    GenerateContentConfig(tools=[Tool(function_declarations=[declaration])])
    props = declaration.parameters.properties
    assert props["kind"].enum == ["x"]
    assert (props["tags"].type, props["tags"].items.type) == ("ARRAY", "STRING")
    assert (props["size"].items.type, props["size"].min_items, props["size"].max_items) == ("INTEGER", 2, 2)
    assert props["count"].minimum == 0
    assert props["name"].example == "Ann"
    assert func(kind="x") == {"kind": "x"}


def test_tool_without_schema_fails_after_reading_name_and_description():
    class Bare(BaseTool):
        name = "bare"
        description = "d"

    with pytest.raises(ValueError, match="Tool 'bare' must define either 'input_schema' or 'args_schema'"):
        to_adk_function(Bare())


class Schema1(BaseModel):
    x: int = 0


async def _arun_impl(self, **kwargs):
    return ("async", kwargs)


def _sync_impl(self, **kwargs):
    return ("sync", kwargs)


# (members the tool defines, which bound method to_adk_function pairs it with)
PAIRING = [
    ({"run": _sync_impl}, "run"),
    ({"_run": _sync_impl}, "run"),
    ({"run": _sync_impl, "arun": _arun_impl}, "run"),
    ({"_run": _sync_impl, "_arun": _arun_impl}, "run"),
    ({"arun": _arun_impl}, "arun"),
    ({"_arun": _arun_impl}, "arun"),
]


@pytest.mark.parametrize(("members", "paired"), PAIRING, ids=lambda v: "+".join(v) if isinstance(v, dict) else v)
async def test_callable_is_run_unless_the_tool_runs_only_asynchronously(members, paired):
    tool = type("Probe", (BaseTool,), {"name": "probe", "description": "d", "input_schema": Schema1, **members})()
    _, func = to_adk_function(tool)
    assert func.__wrapped__ == getattr(tool, paired)  # run or arun, behind the argument check
    assert inspect.iscoroutinefunction(func) is (paired == "arun")
    result = func(x=1.0)  # Gemini sends every number as a float
    if paired == "arun":
        result = await result
    assert result[1] == {"x": 1} and type(result[1]["x"]) is int


async def _fetch(x: int = 0) -> int:
    """Fetch a number."""
    return x + 1


class _AsyncCall:
    async def __call__(self, x: int = 0) -> int:
        return x + 2


@pytest.mark.parametrize(
    ("func", "expected"), [(_fetch, 2), (_AsyncCall(), 3)], ids=["coroutine-function", "async-call"]
)
async def test_function_tool_over_an_asynchronous_callable_is_paired_with_arun(func, expected):
    from vorel_connectors_tools.predefined import FunctionTool

    tool = FunctionTool(func)
    _, paired = to_adk_function(tool)
    assert paired.__wrapped__ == tool.arun  # its run would hand ADK an un-awaited coroutine
    assert inspect.iscoroutinefunction(paired)
    assert await paired(x=1) == expected


def test_function_tool_over_a_plain_function_keeps_run():
    from vorel_connectors_tools.predefined import FunctionTool

    tool = FunctionTool(_sync_impl.__get__(object()))
    _, paired = to_adk_function(tool)
    assert paired.__wrapped__ == tool.run and not inspect.iscoroutinefunction(paired)


# ---------------------------------------------------------------- through google-adk's own tool machinery


def declared_tool_class():
    adk_tools = pytest.importorskip("google.adk.tools")

    class DeclaredTool(adk_tools.BaseTool):
        """An ADK tool served from a (declaration, callable) pair."""

        def __init__(self, declaration, func):
            super().__init__(name=declaration.name, description=declaration.description)
            self.declaration, self.func = declaration, func

        def _get_declaration(self):
            return self.declaration

        async def run_async(self, *, args, tool_context):
            result = self.func(**args)
            return await result if inspect.isawaitable(result) else result

    return DeclaredTool


async def test_pair_runs_through_google_adk():
    from google.adk.models.llm_request import LlmRequest

    declaration, func = to_adk_function(Mail())
    adk_tool = declared_tool_class()(declaration, func)
    request = LlmRequest()
    request.append_tools([adk_tool])
    sent = request.config.tools[0].function_declarations[0]
    assert sent.name == "send_mail"
    assert "ref" not in json.dumps(sent.parameters.model_dump(mode="json", exclude_none=True))
    attachments = [{"filename": "a", "data": ""}, {"filename": "b", "data": ""}]
    result = await adk_tool.run_async(args={"to": [], "subject": "s", "attachments": attachments}, tool_context=None)
    assert result == {"sent": "s", "attachments": 2}


async def test_function_tools_from_user_code_run_through_google_adk():
    import postponed
    from google.adk.models.llm_request import LlmRequest

    from vorel_connectors_tools.predefined import FunctionTool

    declared = declared_tool_class()
    tools = [declared(*to_adk_function(FunctionTool(f))) for f in (postponed.register, postponed.lookup)]
    tools.append(declared(*to_adk_function(EverydayTool())))
    request = LlmRequest()
    request.append_tools(tools)
    sent = {d.name: d for d in request.config.tools[0].function_declarations}
    assert sent["register"].parameters.properties["mode"].enum == ["fast", "slow"]
    assert sent["everyday"].parameters.properties["kind"].enum == ["x"]
    registered = await tools[0].run_async(args={"contact": {"name": "Ann"}, "home": {"street": "s"}}, tool_context=None)
    assert (registered["contact"], registered["home"]) == ("Contact", "Address")
    assert await tools[1].run_async(args={"street": "Main 1"}, tool_context=None) == [
        postponed.Address(street="Main 1", city="Paris")
    ]


async def test_declaration_from_google_adk_over_user_code_gives_the_callable_models():
    import postponed

    adk_tools = pytest.importorskip("google.adk.tools")
    declaration = adk_tools.FunctionTool(postponed.register)._get_declaration()
    tool = from_adk_function(declaration, postponed.register)
    args = {"contact": {"name": "Ann"}, "home": {"street": "s"}, "others": [{"name": "Bob"}]}
    expected = {"contact": "Contact", "home": "Address", "others": ["Contact"], "billing": "NoneType"}

    def shown(result):
        return {key: result[key] for key in expected}

    assert shown(tool.run(**args)) == expected
    assert shown(await tool.arun(**args)) == expected
    assert shown(to_langchain_tool(tool).invoke(args)) == expected
    assert shown(await to_langchain_tool(tool).ainvoke(args)) == expected


async def test_gemini_arguments_reach_a_function_through_google_adk_with_their_declared_types():
    import datetime
    import enum
    from typing import Annotated

    from vorel_connectors_tools.predefined import FunctionTool

    class Shade(enum.Enum):
        DARK = "dark"

    received = []

    def plan(day: datetime.date, shade: Shade, nights: Annotated[int, Field(ge=1, le=30)], rooms: tuple[int, ...]):
        """Plan a stay."""
        received.append((day, shade, nights, rooms))
        return "planned"

    adk_tool = declared_tool_class()(*to_adk_function(FunctionTool(plan)))
    call = FunctionCall.model_validate_json(
        '{"name": "plan", "args": {"day": "2026-01-02", "shade": "dark", "nights": 3.0, "rooms": [1.0, 2.0]}}'
    )
    assert await adk_tool.run_async(args=call.args, tool_context=None) == "planned"
    assert received == [(datetime.date(2026, 1, 2), Shade.DARK, 3, (1, 2))]
    assert type(received[0][2]) is int
    with pytest.raises(ValidationError, match="nights"):
        await adk_tool.run_async(args={**call.args, "nights": 31.0}, tool_context=None)
    assert len(received) == 1


# ---------------------------------------------------------------- google-adk's own FunctionTool over the callable


@pytest.fixture(scope="module")
def rest():
    from servers.rest import rest_server

    with rest_server() as server:
        yield server


def user_update_tool(base_url):
    from vorel_connectors_tools.predefined import RestApiTool
    from vorel_connectors_tools.predefined.rest_api_tool import ApiParameter

    def param(name, location, param_type, required=False):
        return ApiParameter(
            name=name, py_name=name.replace("-", "_"), location=location, param_type=param_type, required=required
        )

    return RestApiTool(
        "update_user",
        "Update a user",
        {"base_url": base_url, "path": "/json/users/{user_id}", "method": "POST"},
        [
            param("user_id", "path", "integer", required=True),
            param("limit", "query", "integer"),
            param("dry-run", "query", "boolean"),
            param("note", "body", "string", required=True),
        ],
    )


class AsyncOnly(BaseTool):
    name = "count_async"
    description = "Counts asynchronously"
    input_schema = Schema1

    async def _arun(self, **kwargs):
        return {"x": kwargs["x"], "type": type(kwargs["x"]).__name__}


def from_declared_json_schema():
    declaration = FunctionDeclaration(
        name="pick",
        description="Picks a colour",
        parameters_json_schema={
            "type": "object",
            "properties": {
                "colour": {"type": "string", "enum": ["red", "blue"]},
                "count": {"type": "integer", "minimum": 1},
                "user-id": {"type": "string"},
            },
            "required": ["colour"],
        },
    )
    return from_adk_function(declaration, lambda **kwargs: kwargs)


def function_tool_over(func):
    from vorel_connectors_tools.predefined import FunctionTool

    return FunctionTool(func)


def postponed_register():
    import postponed

    return postponed.register


def postponed_lookup():
    import postponed

    return postponed.lookup


# (tool made from the REST server's URL, the arguments as Gemini sends them, the part of the result compared, it,
#  the parameters google-adk declares: name -> JSON type, and the required ones)
THROUGH_ADK = {
    "base-tool-with-nested-models": (
        lambda base_url: Mail(),
        '{"to": [{"address": "a@example.com"}], "subject": "Hi", "attachments": [{"filename": "a", "data": ""}]}',
        lambda result: result,
        {"sent": "Hi", "attachments": 1},
        {"to": "array", "subject": "string", "attachments": "array", "reply_to": "Recipient|null"},
        {"to", "subject"},
    ),
    "base-tool-running-only-asynchronously": (
        lambda base_url: AsyncOnly(),
        '{"x": 4.0}',
        lambda result: result,
        {"x": 4, "type": "int"},
        {"x": "integer"},
        set(),
    ),
    "function-tool": (
        lambda base_url: function_tool_over(postponed_register()),
        '{"contact": {"name": "Ann"}, "home": {"street": "Main 1"}, "mode": "slow"}',
        lambda result: {key: result[key] for key in ("contact", "home", "mode", "billing")},
        {"contact": "Contact", "home": "Address", "mode": "slow", "billing": "NoneType"},
        {
            "contact": "Contact",
            "mode": "string",
            "home": "Address|null",
            "billing": "Address|null",
            "others": "array",
            "note": "null|string",
        },
        {"contact"},
    ),
    "function-tool-over-a-coroutine-function": (
        lambda base_url: function_tool_over(postponed_lookup()),
        '{"street": "Main 1", "limit": 1.0}',
        lambda result: [address.model_dump() for address in result],
        [{"street": "Main 1", "city": "Paris"}],
        {"street": "string", "city": "null|string", "limit": "integer"},
        {"street"},
    ),
    "rest-api-tool": (
        user_update_tool,
        '{"user_id": 7.0, "limit": 3.0, "dry_run": true, "note": "hi"}',
        lambda result: (result["method"], result["path"], result["query"], result["json"]),
        ("POST", "/json/users/7", [["limit", "3"], ["dry-run", "true"]], {"note": "hi"}),
        {"user_id": "integer", "limit": "integer|null", "dry_run": "boolean|null", "note": "string"},
        {"user_id", "note"},
    ),
    "converted-from-a-json-schema-declaration": (
        lambda base_url: from_declared_json_schema(),
        '{"colour": "blue", "count": 2.0, "param_user_id": "u7"}',
        lambda result: result,
        {"colour": "blue", "count": 2, "user-id": "u7"},
        {"colour": "string", "count": "integer", "param_user_id": "string"},
        {"colour"},
    ),
}


@pytest.mark.parametrize(
    ("make", "call", "shown", "expected", "parameters", "required"),
    THROUGH_ADK.values(),
    ids=THROUGH_ADK.keys(),
)
async def test_google_adk_function_tool_declares_and_runs_the_callable(
    rest, make, call, shown, expected, parameters, required
):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    tool = make(rest.url)
    _, func = to_adk_function(tool)
    adk_tool = AdkFunctionTool(func)
    declaration = adk_tool._get_declaration()
    assert (adk_tool.name, declaration.name, declaration.description) == (tool.name, tool.name, tool.description)
    declared_types = declared(declaration)
    assert declared_types == (parameters, required)
    GenerateContentConfig(tools=[Tool(function_declarations=[declaration])])  # google-genai takes it for a request
    arguments = FunctionCall.model_validate_json(f'{{"name": "{tool.name}", "args": {call}}}').args
    assert shown(await adk_tool.run_async(args=arguments, tool_context=None)) == expected


def planner():
    import datetime
    import enum
    from typing import Annotated

    from vorel_connectors_tools.predefined import FunctionTool

    class Shade(enum.Enum):
        DARK = "dark"

    def plan(day: datetime.date, shade: Shade, nights: Annotated[int, Field(ge=1, le=30)]) -> str:
        """Plan a stay."""
        raise AssertionError("refused arguments never reach the function")

    return FunctionTool(plan)


class Untouchable(Mail):
    def run(self, **kwargs):
        raise AssertionError("refused arguments never reach the tool")


@pytest.mark.parametrize(
    ("make", "call", "refused"),
    [
        (
            lambda base_url: Untouchable(),
            '{"to": [], "subject": "s", "attachments": [{"filename": "a"}]}',
            "attachments.0.data",
        ),
        (lambda base_url: planner(), '{"day": "2026-01-02", "shade": "dark", "nights": 31.0}', "nights"),
        (lambda base_url: planner(), '{"day": "soon", "shade": "dark", "nights": 2.0}', "day"),
        (user_update_tool, '{"user_id": "seven", "note": "hi"}', "user_id"),
    ],
    ids=["base-tool", "function-tool-bound", "function-tool-date", "rest-api-tool"],
)
async def test_google_adk_function_tool_gets_the_input_schemas_refusal_before_the_tool_runs(rest, make, call, refused):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    rest.state.requests.clear()
    adk_tool = AdkFunctionTool(to_adk_function(make(rest.url))[1])
    with pytest.raises(ValidationError, match=refused):
        await adk_tool.run_async(args=json.loads(call), tool_context=None)
    assert rest.state.requests == []


async def test_google_adk_function_tool_reports_a_missing_required_parameter_without_running_the_tool():
    from google.adk.tools import FunctionTool as AdkFunctionTool

    adk_tool = AdkFunctionTool(to_adk_function(Untouchable())[1])
    result = await adk_tool.run_async(args={"to": []}, tool_context=None)
    assert "mandatory input parameters are not present" in result["error"] and "subject" in result["error"]


def test_the_callable_shows_the_input_schema_as_its_signature_and_is_named_after_the_tool():
    _, func = to_adk_function(Mail())
    assert (func.__name__, func.__qualname__, func.__doc__) == ("send_mail", "send_mail", "Sends a message")
    params = inspect.signature(func).parameters
    assert list(params) == ["to", "subject", "attachments", "reply_to"]
    assert {param.kind for param in params.values()} == {inspect.Parameter.KEYWORD_ONLY}
    assert [params[name].default for name in ("attachments", "reply_to")] == [[], None]
    assert params["to"].default is params["subject"].default is inspect.Parameter.empty
    assert (params["to"].annotation, params["reply_to"].annotation) == (list[Recipient], Recipient | None)
    assert func.__annotations__ == {name: param.annotation for name, param in params.items()}
    # Called directly it still takes what it took before: keywords the signature doesn't name pass on unchecked.
    assert func(to=[], subject="s", tool_context="ctx") == {"sent": "s", "attachments": 0}


async def test_an_adk_agent_takes_the_callable_among_its_tools_and_runs_it_for_the_model(agent_run):
    call = (
        '{"name": "send_mail", "args": {"to": [{"address": "a@example.com"}], "subject": "Hi",'
        ' "attachments": [{"filename": "a", "data": ""}, {"filename": "b", "data": ""}]}}'
    )
    _, func = to_adk_function(Mail())
    events, requests, _ = await agent_run([func], call)
    assert function_responses(events) == [("send_mail", {"sent": "Hi", "attachments": 2})]
    assert events[-1].content.parts[0].text == '{"sent": "Hi", "attachments": 2}'
    sent = requests[0].config.tools[0].function_declarations
    assert [declaration.name for declaration in sent] == ["send_mail"]
    assert declared(sent[0]) == (THROUGH_ADK["base-tool-with-nested-models"][4], {"to", "subject"})


# ---------------------------------------------------------------- tools that take google-adk's ToolContext


def greeting(name, tool_context):
    """What every tool below returns: the greeting, read from the session state, and the context it was given."""
    return {"greeting": f"{name} from {tool_context.state['user']}", "context": tool_context}


def greet(name: str, tool_context: ToolContext) -> dict:
    """Greet someone on behalf of the session's user."""
    return greeting(name, tool_context)


async def greet_async(name: str, tool_context=None) -> dict:
    """Greet someone on behalf of the session's user."""
    return greeting(name, tool_context)


class NameInput(BaseModel):
    name: str


class StrictNameInput(BaseModel):
    model_config = {"extra": "forbid"}

    name: str


class GreetRun(BaseTool):
    name = "greet"
    description = "Greets"
    input_schema = NameInput

    def run(self, name, tool_context=None):
        return greeting(name, tool_context)


class GreetStrictRun(GreetRun):
    input_schema = StrictNameInput


class GreetUnderscoreRun(BaseTool):
    name = "greet"
    description = "Greets"
    input_schema = NameInput

    def _run(self, *, name, tool_context):
        return greeting(name, tool_context)


class GreetAsyncOnly(BaseTool):
    name = "greet"
    description = "Greets"
    input_schema = NameInput

    async def _arun(self, name, tool_context):
        return greeting(name, tool_context)


class GreetAsyncRun(BaseTool):
    name = "greet"
    description = "Greets"
    input_schema = NameInput

    async def run(self, name, tool_context=None):  # reached through the base's arun
        return greeting(name, tool_context)


def from_adk_declared(func):
    """The tool converted from `func` and the declaration google-adk's own FunctionTool makes of it."""
    from google.adk.tools import FunctionTool as AdkFunctionTool

    return from_adk_function(AdkFunctionTool(func)._get_declaration(), func)


# tool -> it, made anew for each test
CONTEXT_TOOLS = {
    "function-tool-sync": lambda: function_tool_over(greet),
    "function-tool-async": lambda: function_tool_over(greet_async),
    "base-tool-run": GreetRun,
    "base-tool-run-model-forbids-extra-keys": GreetStrictRun,
    "base-tool-underscore-run": GreetUnderscoreRun,
    "base-tool-async-only": GreetAsyncOnly,
    "base-tool-coroutine-run": GreetAsyncRun,
    "converted-from-an-adk-declaration": lambda: from_adk_declared(greet),
}


@pytest.mark.parametrize("make", CONTEXT_TOOLS.values(), ids=CONTEXT_TOOLS.keys())
async def test_google_adk_function_tool_hands_its_tool_context_to_a_tool_that_takes_one(make, tool_context):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    _, func = to_adk_function(make())
    params = inspect.signature(func).parameters
    assert list(params) == ["name", "tool_context"]
    assert (params["tool_context"].kind, params["tool_context"].default) == (inspect.Parameter.KEYWORD_ONLY, None)
    adk_tool = AdkFunctionTool(func)
    assert declared(adk_tool._get_declaration()) == ({"name": "string"}, {"name"})
    result = await adk_tool.run_async(args={"name": "Bo"}, tool_context=tool_context)
    assert result["greeting"] == "Bo from Ann"
    assert result["context"] is tool_context


async def outcome(result):
    """What a call of a converted callable gives, awaited when it is a coroutine function's."""
    return await result if inspect.isawaitable(result) else result


@pytest.mark.parametrize("make", CONTEXT_TOOLS.values(), ids=CONTEXT_TOOLS.keys())
async def test_a_tool_context_given_directly_is_passed_on_unchecked(make):
    context = SimpleNamespace(state={"user": "Cy"})
    _, func = to_adk_function(make())
    result = await outcome(func(name="Bo", tool_context=context))
    assert (result["greeting"], result["context"]) == ("Bo from Cy", context)
    with pytest.raises(ValidationError, match="name"):  # the tool's own arguments are still checked
        await outcome(func(name=["Bo"], tool_context=context))


def own_default(name: str, tool_context="own") -> tuple:
    """Reports the context it got."""
    return (name, tool_context)


def required_context(name: str, tool_context) -> tuple:
    """Reports the context it got."""
    return (name, tool_context)


class OwnDefaultRun(BaseTool):
    name = "probe"
    description = "Reports the context it got"
    input_schema = NameInput

    def run(self, name, tool_context="own"):
        return (name, tool_context)


class RequiredContextRun(OwnDefaultRun):
    def run(self, name, tool_context):
        return (name, tool_context)


@pytest.mark.parametrize(
    ("make", "received"),
    [
        (lambda: function_tool_over(own_default), "own"),
        (lambda: function_tool_over(required_context), None),
        (OwnDefaultRun, "own"),
        (RequiredContextRun, None),
        (lambda: from_adk_declared(own_default), "own"),
        (lambda: from_adk_declared(required_context), None),
    ],
    ids=[
        "function-tool-default",
        "function-tool-no-default",
        "base-tool-default",
        "base-tool-no-default",
        "converted-default",
        "converted-no-default",
    ],
)
def test_a_tool_context_left_out_gives_the_tools_own_default_else_none(make, received):
    _, func = to_adk_function(make())
    assert func(name="Bo") == ("Bo", received)


def no_context(name: str) -> str:
    """Takes no context."""
    return name


class KeywordsRun(BaseTool):
    name = "keywords"
    description = "Takes any keywords"
    input_schema = NameInput

    def run(self, **kwargs):
        return kwargs


class PositionalOnlyContext(BaseTool):
    name = "positional"
    description = "Names tool_context, but no keyword can fill it"
    input_schema = NameInput

    def run(self, tool_context=None, /, **kwargs):
        return kwargs


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda: function_tool_over(no_context), "Bo"),
        (KeywordsRun, {"name": "Bo"}),
        (PositionalOnlyContext, {"name": "Bo"}),
    ],
    ids=["function-tool", "run-with-keywords-only", "positional-only-tool-context"],
)
async def test_a_tool_that_takes_no_tool_context_shows_none_and_gets_none(make, expected, tool_context):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    tool = make()
    _, func = to_adk_function(tool)
    assert list(inspect.signature(func).parameters) == list(tool.get_input_schema().model_fields)
    assert await AdkFunctionTool(func).run_async(args={"name": "Bo"}, tool_context=tool_context) == expected


def remember(note: str, tool_context: ToolContext) -> dict:
    """Remember a note for the session's user.

    Args:
        note: What to remember.
    """
    notes = [*tool_context.state.get("notes", []), note]
    tool_context.state["notes"] = notes
    return {"user": tool_context.state["user"], "notes": len(notes)}


async def test_an_adk_agent_runs_a_tool_that_keeps_state_through_its_tool_context(agent_run):
    _, func = to_adk_function(function_tool_over(remember))
    call = '{"name": "remember", "args": {"note": "buy milk"}}'
    events, requests, state = await agent_run([func], call, state={"user": "Ann", "notes": ["call Bo"]})
    assert function_responses(events) == [("remember", {"user": "Ann", "notes": 2})]
    assert state["notes"] == ["call Bo", "buy milk"]
    sent = requests[0].config.tools[0].function_declarations
    assert declared(sent[0]) == ({"note": "string"}, {"note"})


# ---------------------------------------------------------------- array items keep their declared type

ARRAYS = {
    "type": "object",
    "properties": {
        "n": {"type": "array", "items": {"type": "integer", "format": "int64"}},
        "grid": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
        "ratios": {"type": "array", "items": {"type": "number", "format": "float"}},
        # No type, but values of one: integers as well.
        "levels": {"type": "array", "items": {"enum": [1, 2, 3]}},
        "level": {"enum": [1, 2, 3]},
    },
    "required": ["n"],
}
# What Gemini sends for them, as google-genai parses it: every number a float.
GEMINI_ARRAYS = (
    '{"n": [7002.0, 7003.0], "grid": [[1.0, 2.0], [3.0]], "ratios": [0.5, 2.0], "levels": [1.0, 3.0], "level": 2.0}'
)
# What the tool's side gets: integers where the items are integers, at any depth, and numbers as numbers.
DECLARED_ARRAYS = '{"n": [7002, 7003], "grid": [[1, 2], [3]], "ratios": [0.5, 2.0], "levels": [1, 3], "level": 2}'


def arrays_over_openapi(base_url):
    from vorel_connectors_tools.predefined import RestApiTool

    operation = {
        "operationId": "arrays",
        "parameters": [{"name": "n", "in": "query", "required": True, "schema": ARRAYS["properties"]["n"]}],
        "requestBody": {
            "content": {
                "application/json": {
                    "schema": {
                        "type": "object",
                        "properties": {
                            name: ARRAYS["properties"][name] for name in ("grid", "ratios", "levels", "level")
                        },
                    }
                }
            }
        },
    }
    tool = RestApiTool.from_openapi_operation(operation, {"base_url": base_url, "path": "/json/a", "method": "POST"})

    def read(echo):
        assert echo["query"] == [["n", "7002"], ["n", "7003"]]  # never n=7002.0
        return {"n": [int(value) for _, value in echo["query"]], **echo["json"]}

    return tool, read


def arrays_over_a_declaration(base_url):
    declaration = FunctionDeclaration(name="arrays", description="Arrays", parameters_json_schema=ARRAYS)
    return from_adk_function(declaration, lambda **kwargs: kwargs), lambda received: received


def arrays_over_a_langchain_json_schema(base_url):
    from langchain_core.tools import StructuredTool

    from vorel_connectors_tools.adapters import from_langchain_tool

    lc_tool = StructuredTool.from_function(
        func=lambda **kwargs: kwargs, name="arrays", description="Arrays", args_schema=ARRAYS
    )
    return from_langchain_tool(lc_tool), lambda received: received


ARRAY_TOOLS = {
    "openapi": arrays_over_openapi,
    "json-schema-declaration": arrays_over_a_declaration,
    "langchain-json-schema": arrays_over_a_langchain_json_schema,
}


@pytest.mark.parametrize("make", ARRAY_TOOLS.values(), ids=ARRAY_TOOLS.keys())
async def test_array_items_keep_their_declared_type_on_every_road(rest, make, tool_context, agent_run):
    from google.adk.tools import FunctionTool as AdkFunctionTool

    tool, read = make(rest.url)
    args = FunctionCall.model_validate_json(f'{{"name": "arrays", "args": {GEMINI_ARRAYS}}}').args
    _, func = to_adk_function(tool)
    adk_tool = AdkFunctionTool(func)
    assert adk_tool._get_declaration().parameters_json_schema["properties"]["n"]["items"]["type"] == "integer"
    lc_tool = to_langchain_tool(tool)
    events, _, _ = await agent_run([func], f'{{"name": "arrays", "args": {GEMINI_ARRAYS}}}')
    (response,) = function_responses(events)
    results = [
        func(**args),
        await adk_tool.run_async(args=args, tool_context=tool_context),
        response[1],
        lc_tool.invoke(args),
        await lc_tool.ainvoke(args),
    ]
    assert [json.dumps(read(result)) for result in results] == [DECLARED_ARRAYS] * len(results)
