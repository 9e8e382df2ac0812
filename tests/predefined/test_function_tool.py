"""FunctionTool and the derivation of its input schema from a function."""

import asyncio
import dataclasses
import datetime
import decimal
import enum
import gc
import inspect
import sys
import threading
import weakref
from typing import Annotated, Any, Optional, Union
from unittest import mock

import postponed
import pytest
from pydantic import AfterValidator, BaseModel, BeforeValidator, ConfigDict, Field, Json, ValidationError

from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool
from vorel_connectors_tools.predefined import FunctionTool
from vorel_connectors_tools.predefined.function_tool import _create_schema_from_function, _get_type_annotation
from vorel_connectors_tools.tools import _schema


def inline_defs(schema: dict) -> dict:
    """Resolve "#/$defs/..." references, as a schema must be for a google-genai declaration."""
    definitions = schema.pop("$defs", {})

    def resolve(value):
        if isinstance(value, dict):
            ref = value.get("$ref", "")
            if ref.startswith("#/$defs/"):
                return resolve(definitions[ref[len("#/$defs/") :]])
            return {key: resolve(item) for key, item in value.items()}
        if isinstance(value, list):
            return [resolve(item) for item in value]
        return value

    return resolve(schema)


def with_doc(doc: str):
    def f(x, y=1):
        return x, y

    f.__doc__ = doc
    return f


def described(model: type[BaseModel]) -> dict[str, str | None]:
    return {name: field.description for name, field in model.model_fields.items()}


# ---------------------------------------------------------------------------
# Schema derivation


@pytest.mark.parametrize(
    ("doc", "x", "y"),
    [
        ("Do it.\n\nArgs:\n    x: The x.\n    y: The y.\n", "The x.", "The y."),
        ("Args:\n    x (int): The value.\n    y (list[str], optional): Items.", "The value.", "Items."),
        ("Args:\n    x: First part\n        second part.\n\n        third.", "First part second part. third.", ""),
        ("ARGS:\n    x: upper", "upper", ""),
        ("args: see below\n    x: lower", "lower", ""),
        ("Arguments:\n    x: no", None, ""),
        ("Args :\n    x: no", None, ""),
        ("Args:\n    x: a\nReturns:\n    y: b", "a", ""),
        ("Args:\n    x: a\nRaises:\n    y: b", "a", ""),
        ("Args:\n    x: a\nExamples:\n    y: b", "a", ""),
        ("Args:\n    x: a\nNote:\ny: b", "a", "b"),
        ("Args:\n    x: a\n    x: again", "again", ""),
        ("Args:\n    x:", None, ""),
        ("Args:\n    x:\n        More.", " More.", ""),
        ("Args:\n    x: Count.\n        Defaults to: 5", "Count. Defaults to: 5", ""),
        ("Args:\n    x: Count.\n        Note: at most 12\n    y: b", "Count. Note: at most 12", "b"),
        ("Args:\n    x: a\n        Returns: more of x\n    y: b", "a Returns: more of x", "b"),
        ("Args:\n  x: a\n  Defaults to: 5", "a", ""),
        ("Args:\n    : orphan\n        lost\n    y: kept", None, "kept"),
        ("\tArgs:\n\t\tx:\tTabbed.", "Tabbed.", ""),
        ("", None, ""),
    ],
    ids=[
        "plain",
        "typed",
        "continuation",
        "upper-heading",
        "heading-with-text",
        "arguments-not-a-heading",
        "space-before-colon",
        "returns-closes",
        "raises-closes",
        "examples-does-not-close-and-holds-what-is-indented-under-it",
        "note-does-not-close",
        "later-wins",
        "empty-description",
        "empty-then-continuation",
        "colon-in-continuation",
        "colon-in-continuation-then-next-entry",
        "heading-word-in-continuation",
        "colon-line-at-entry-depth-is-an-entry",
        "empty-key",
        "tabs",
        "empty-doc",
    ],
)
def test_argument_descriptions_come_from_the_args_section(doc, x, y):
    model = _create_schema_from_function(with_doc(doc))
    assert described(model) == {"x": x, "y": y}


def test_typed_docstring_keys_also_describe_the_bare_parameter():
    def f(x: int, y: str = "a"):
        """Args:
        x (int): The value.
        y (str): The label.
        """

    schema = _create_schema_from_function(f).model_json_schema()
    assert schema["properties"]["x"]["description"] == "The value."
    assert schema["properties"]["y"]["description"] == "The label."


def test_a_description_given_by_an_annotated_field_is_kept_unless_the_docstring_gives_one():
    def f(
        a: Annotated[int, Field(description="How many", ge=1)],
        b: Annotated[int, Field(description="How often")] = 1,
        c: Annotated[int, Field(description="Unused")] = 2,
        d: Annotated[int, Field(ge=0)] = 3,
    ):
        """Args:
        c: From the docstring.
        """

    properties = _create_schema_from_function(f).model_json_schema()["properties"]
    assert {name: prop["description"] for name, prop in properties.items()} == {
        "a": "How many",
        "b": "How often",
        "c": "From the docstring.",
        "d": "",
    }
    assert (properties["a"]["minimum"], properties["d"]["minimum"]) == (1, 0)


def test_fields_follow_the_signature():
    def f(x: int, y: str = "a", z=None, w: Optional[int] = None, self=1, cls=2, tool_context=3):
        """Args:
        x: The x.
        y: The y.
        """

    model = _create_schema_from_function(f)
    assert model.__name__ == "FInput"
    assert list(model.model_fields) == ["x", "y", "z", "w"]
    fields = model.model_fields
    assert (fields["x"].annotation, fields["x"].is_required(), fields["x"].description) == (int, True, "The x.")
    assert (fields["y"].annotation, fields["y"].default, fields["y"].description) == (str, "a", "The y.")
    assert (fields["z"].annotation, fields["z"].default, fields["z"].description) == (Any, None, "")
    assert fields["w"].annotation == Optional[int]
    assert model.model_json_schema()["required"] == ["x"]


def test_each_call_builds_a_new_model():
    def f(x: int):
        pass

    assert _create_schema_from_function(f) is not _create_schema_from_function(f)


class Unnamed:
    def __call__(self, x):
        return x


@pytest.mark.parametrize(
    ("func", "expected"),
    [
        (lambda: None, "<Lambda>Input"),
        (Unnamed(), "FunctionInput"),
    ],
    ids=["lambda", "callable-object"],
)
def test_model_name_of_nameless_callables(func, expected):
    assert _create_schema_from_function(func).__name__ == expected


@pytest.mark.parametrize(
    ("name", "expected"),
    [("get_weather", "GetWeatherInput"), ("getWeather", "GetweatherInput"), ("v2_api", "V2ApiInput")],
)
def test_model_name_is_the_title_cased_function_name(name, expected):
    def f():
        pass

    f.__name__ = name
    assert _create_schema_from_function(f).__name__ == expected


def test_variadic_parameters_are_optional_containers():
    def f(a: int, *values: int, **options: str):
        pass

    schema = _create_schema_from_function(f).model_json_schema()
    assert schema["required"] == ["a"]
    assert schema["properties"]["values"]["anyOf"][0] == {"items": {"type": "integer"}, "type": "array"}
    assert schema["properties"]["options"]["anyOf"][0] == {"additionalProperties": {"type": "string"}, "type": "object"}


def test_underscore_parameters_keep_their_name_in_the_schema():
    def f(_secret: int, param_secret: int = 0, _flag: bool = False):
        pass

    model = _create_schema_from_function(f)
    schema = model.model_json_schema()
    assert list(schema["properties"]) == ["_secret", "param_secret", "_flag"]
    assert schema["required"] == ["_secret"]
    assert model.model_validate({"_secret": 1, "_flag": True}).model_dump(by_alias=True) == {
        "_secret": 1,
        "param_secret": 0,
        "_flag": True,
    }


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        (Optional[int], int),
        (Union[None, int], int),
        (int | None, int),
        (None | str, str),
        (Union[int, str, None], Union[int, str, None]),
        (Union[int, str], Union[int, str]),
        (list[int], list[int]),
        ("Model", "Model"),
    ],
    ids=[
        "optional",
        "none-first",
        "operator-form",
        "operator-form-none-first",
        "three-members",
        "two-members",
        "generic",
        "text",
    ],
)
def test_get_type_annotation(annotation, expected):
    assert _get_type_annotation(annotation) == expected


# ---------------------------------------------------------------------------
# Construction


def greet(name: str, greeting: str = "Hello") -> str:
    """Greet someone.

    Args:
        name: The person to greet.
        greeting: The greeting to use.
    """
    return f"{greeting}, {name}!"


def undocumented(x):
    return x


class Documented:
    """Adds one."""

    def __call__(self, x: int) -> int:
        """Call doc."""
        return x + 1


class CallDocumented:
    def __call__(self, x: int) -> int:
        """Adds two."""
        return x + 2


class Silent:
    def __call__(self, x: int) -> int:
        return x


@pytest.mark.parametrize(
    ("func", "kwargs", "name", "description"),
    [
        (
            greet,
            {},
            "greet",
            "Greet someone.\n\nArgs:\n    name: The person to greet.\n    greeting: The greeting to use.",
        ),
        (greet, {"name": "", "description": ""}, "greet", inspect.cleandoc(greet.__doc__)),
        (greet, {"name": "hello", "description": "\n   Says hi.\n"}, "hello", "\n   Says hi.\n"),
        (undocumented, {}, "undocumented", "Executes the undocumented function."),
        (lambda x: x, {}, "<lambda>", "Executes the <lambda> function."),
        (Documented(), {}, "Documented", "Adds one."),
        (CallDocumented(), {}, "CallDocumented", "Adds two."),
        (Silent(), {}, "Silent", "Executes the Silent function."),
        (Silent, {}, "Silent", "Executes the Silent function."),
    ],
    ids=[
        "documented",
        "empty-overrides",
        "given-uncleaned",
        "undocumented-function",
        "lambda",
        "class-doc",
        "call-doc",
        "undocumented-object",
        "undocumented-class",
    ],
)
def test_name_and_description(func, kwargs, name, description):
    tool = FunctionTool(func, **kwargs)
    assert (tool.name, tool.description) == (name, description)


def test_construction_surface():
    tool = FunctionTool(greet)
    assert tool.get_input_schema() is tool.input_schema
    assert tool.input_schema.__name__ == "GreetInput"
    assert tool._get_mandatory_args() == ["name"]
    assert vars(tool).keys() == {"name", "description", "_func", "input_schema"}
    with pytest.raises(TypeError):
        FunctionTool(greet, "second")
    with pytest.raises(TypeError):
        FunctionTool(42)


# ---------------------------------------------------------------------------
# Calls


def record(*args, **kwargs):
    return args, kwargs


def positional_only(a, b, /, c, d=4):
    return a, b, c, d


def spread(a, b=10, *rest, c=0, **extra):
    return a, b, rest, c, extra


def only_variadic(*args, **kwargs):
    return args, kwargs


@pytest.mark.parametrize(
    ("func", "kwargs", "expected"),
    [
        (positional_only, {"a": 1, "b": 2, "c": 3}, (1, 2, 3, 4)),
        (positional_only, {"c": 3, "b": 2, "a": 1, "d": 5}, (1, 2, 3, 5)),
        (spread, {"a": 1}, (1, 10, (), 0, {})),
        (spread, {"a": 1, "rest": [5, 6], "c": 2}, (1, 10, (5, 6), 2, {})),
        (spread, {"a": 1, "b": 3, "rest": [5]}, (1, 3, (5,), 0, {})),
        (spread, {"a": 1, "rest": None, "extra": None}, (1, 10, (), 0, {})),
        (spread, {"a": 1, "extra": {"z": 1, "c": 9}, "c": 2}, (1, 10, (), 2, {"z": 1})),
        (spread, {"a": 1, "extra": {"z": 1}, "unknown": 5}, (1, 10, (), 0, {"z": 1})),
        (only_variadic, {"args": [1, 2], "kwargs": {"k": "v"}}, ((1, 2), {"k": "v"})),
        (only_variadic, {"args": ("one",)}, (("one",), {})),
        (only_variadic, {}, ((), {})),
    ],
    ids=[
        "positional-only",
        "positional-only-any-order",
        "variadic-absent",
        "spread-args",
        "spread-after-given",
        "variadic-none",
        "merge-kwargs-explicit-wins",
        "undeclared-dropped",
        "only-variadic",
        "tuple-args",
        "no-arguments",
    ],
)
def test_arguments_reach_the_function(func, kwargs, expected):
    assert FunctionTool(func).run(**kwargs) == expected


async def test_async_calls_bind_arguments_the_same_way():
    async def afunc(a, /, *rest, **extra):
        return a, rest, extra

    assert await FunctionTool(afunc).arun(a=1, rest=[2], extra={"k": 3}) == (1, (2,), {"k": 3})


def test_positional_gap_without_default_is_refused():
    class Lenient(FunctionTool):
        _ignore_params = ["handle"]

    def f(handle, /, *rest):
        return rest

    with pytest.raises(TypeError, match="handle"):
        Lenient(f).run(rest=[1])


def test_variadic_tool_through_langchain():
    from langchain_core.tools import StructuredTool

    tool = FunctionTool(spread)
    lc_tool = StructuredTool(name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run)
    assert lc_tool.invoke({"a": 1, "rest": [7, 8], "extra": {"k": "v"}}) == (1, 10, (7, 8), 0, {"k": "v"})
    assert lc_tool.invoke({"a": 1}) == (1, 10, (), 0, {})


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"name": "Ann", "misspelt": "x"}, "Hello, Ann!"),
        ({"nmae": "Ann"}, {"error": "Invoking `greet()` failed. Missing mandatory parameters: name"}),
        ({}, {"error": "Invoking `greet()` failed. Missing mandatory parameters: name"}),
    ],
    ids=["extra-dropped", "misspelt", "missing"],
)
def test_run_checks_mandatory_parameters(kwargs, expected):
    assert FunctionTool(greet).run(**kwargs) == expected


def test_missing_parameters_are_listed_in_order_and_the_function_is_not_called():
    calls = []

    def f(first, second, third=3, *, fourth):
        calls.append(1)

    tool = FunctionTool(f)
    assert tool.run(third=1) == {"error": "Invoking `f()` failed. Missing mandatory parameters: first, second, fourth"}
    tool.name = "renamed"
    assert tool.run(first=1) == {"error": "Invoking `renamed()` failed. Missing mandatory parameters: second, fourth"}
    assert asyncio.run(tool.arun()) == {
        "error": "Invoking `renamed()` failed. Missing mandatory parameters: first, second, fourth"
    }
    assert calls == []


def test_ignored_and_unbound_parameters():
    def with_context(query, tool_context):
        return query, tool_context

    def unbound(self, x):
        return x

    tool = FunctionTool(with_context)
    assert "tool_context" not in tool.input_schema.model_fields
    assert tool.run(query="q", tool_context="ctx") == ("q", "ctx")
    assert FunctionTool(unbound).run(x=1) == {
        "error": "Invoking `unbound()` failed. Missing mandatory parameters: self"
    }


def test_parameters_named_like_model_members_are_kept_without_warnings(recwarn):
    from langchain_core.tools import StructuredTool

    def f(model_config: str, json: int = 0, model_dump: bool = False, schema: str = "s", param_json: int = 9):
        return model_config, json, model_dump, schema, param_json

    tool = FunctionTool(f)  # "model_config" and "model_dump" used to make pydantic refuse the model
    assert list(tool.input_schema.model_json_schema()["properties"]) == [
        "model_config",
        "json",
        "model_dump",
        "schema",
        "param_json",
    ]
    assert tool.run(model_config="c", json=1) == ("c", 1, False, "s", 9)
    lc_tool = StructuredTool(name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run)
    assert lc_tool.invoke({"model_config": "d", "schema": "t", "param_json": 2}) == ("d", 0, False, "t", 2)
    assert [str(w.message) for w in recwarn] == []


def test_underscore_parameters_are_reachable_by_name_and_through_langchain():
    from langchain_core.tools import StructuredTool

    def f(_secret: int, other: int = 0):
        return _secret, other

    tool = FunctionTool(f)
    assert tool.run(_secret=1) == (1, 0)
    lc_tool = StructuredTool(name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run)
    assert lc_tool.invoke({"_secret": 5, "other": 2}) == (5, 2)
    assert tool.validate_input(_secret=3).model_dump(by_alias=True) == {"_secret": 3, "other": 0}


class Point(BaseModel):
    x: int
    y: int


def test_model_arguments_are_built_from_mappings():
    seen = {}

    def f(p: Point, q: Optional[Point] = None, r: Point | None = None, s: list[Point] | None = None, t: "Point" = None):
        seen.update(p=p, q=q, r=r, s=s, t=t)

    tool = FunctionTool(f)
    given = Point(x=1, y=2)
    raw = {"p": given, "q": {"x": 3, "y": 4}, "r": {"x": 5, "y": 6}, "s": [{"x": 7, "y": 8}], "t": {"x": 0, "y": 0}}
    tool.run(**raw)
    assert seen["p"] is given
    assert seen["q"] == Point(x=3, y=4)
    assert seen["r"] == Point(x=5, y=6)
    assert seen["s"] == [Point(x=7, y=8)]
    assert seen["t"] == Point(x=0, y=0)  # a text annotation is read where the function was defined
    assert raw["q"] == {"x": 3, "y": 4}


@pytest.mark.parametrize(
    ("value", "expected"),
    [({"x": 1, "y": 2}, Point(x=1, y=2)), ({"x": "no"}, {"x": "no"}), (None, None)],
    ids=["mapping", "rejected-mapping", "none"],
)
def test_preprocess_args(value, expected):
    def f(p: Point):
        pass

    args = {"p": value, "other": 1}
    assert FunctionTool(f)._preprocess_args(args) == {"p": expected, "other": 1}
    assert args == {"p": value, "other": 1}


class Circle(BaseModel):
    r: int


@pytest.mark.parametrize(
    ("annotation", "value", "expected"),
    [
        (list[Point], [{"x": 1, "y": 2}], [Point(x=1, y=2)]),
        (Optional[list[Point]], [{"x": 1, "y": 2}], [Point(x=1, y=2)]),
        (dict[str, Point], {"a": {"x": 1, "y": 2}}, {"a": Point(x=1, y=2)}),
        (Annotated[Point, Field(description="Where")], {"x": 1, "y": 2}, Point(x=1, y=2)),
        (Optional[Annotated[Point, Field(description="Where")]], {"x": 1, "y": 2}, Point(x=1, y=2)),
        (Point | Circle, {"r": 3}, Circle(r=3)),
        (Annotated[list[Point], {"unhashable": "metadata"}], [{"x": 1, "y": 2}], [Point(x=1, y=2)]),
        (list[Point], [{"x": "no"}], ValidationError),
        (list[Point], None, ValidationError),
        (Optional[list[Point]], None, None),
        (list[int], ["1"], [1]),
        (dict[str, int], {"a": "1"}, {"a": 1}),
    ],
    ids=[
        "list",
        "optional-list",
        "mapping",
        "annotated",
        "optional-annotated",
        "union-of-models",
        "unhashable-annotated",
        "rejected-list",
        "none",
        "optional-none",
        "list-without-models",
        "mapping-without-models",
    ],
)
def test_values_holding_models_are_validated_against_their_type(annotation, value, expected):
    def f(p):
        return p

    f.__annotations__ = {"p": annotation}
    tool = FunctionTool(f)
    _, paired = to_adk_function(tool)  # google-adk calls the pair with the model's JSON arguments
    if expected is ValidationError:
        for road in (tool.run, paired):
            with pytest.raises(ValidationError):
                road(p=value)
    else:
        assert tool.run(p=value) == expected
        assert paired(p=value) == expected


def fresh_two():
    def two(a, b=1):
        return a, b

    return two


def fresh_keyword_default():
    def keyword_default(a, *, k=1):
        return a, k

    return keyword_default


def fresh_unannotated():
    def unannotated(p):
        return p

    return unannotated


def fresh_method():
    class Holder:
        def method(self, a, b=1):
            return a, b

    return Holder().method


def missing(name: str, *names: str) -> dict:
    return {"error": f"Invoking `{name}()` failed. Missing mandatory parameters: {', '.join(names)}"}


def set_signature(func, tool):
    func.__signature__ = inspect.Signature([inspect.Parameter("z", inspect.Parameter.KEYWORD_ONLY)])


def annotate(func, tool):
    func.__annotations__["p"] = Point


@pytest.mark.parametrize(
    ("make", "change", "kwargs", "expected"),
    [
        (fresh_two, lambda f, t: setattr(f, "__defaults__", None), {"a": 1}, missing("two", "b")),
        (fresh_keyword_default, lambda f, t: f.__kwdefaults__.pop("k"), {"a": 1}, missing("keyword_default", "k")),
        (
            fresh_two,
            lambda f, t: setattr(f, "__code__", (lambda a, *, c: None).__code__),
            {"a": 1},
            missing("two", "c"),
        ),
        (fresh_two, set_signature, {"a": 1}, missing("two", "z")),
        (fresh_two, lambda f, t: (set_signature(f, t), delattr(f, "__signature__")), {"a": 1}, (1, 1)),
        (fresh_two, lambda f, t: setattr(f, "__wrapped__", lambda a, b: None), {"a": 1}, missing("two", "b")),
        (fresh_keyword_default, lambda f, t: setattr(f, "__kwdefaults__", {"k": 5}), {"a": 1}, (1, 5)),
        (fresh_unannotated, annotate, {"p": {"x": 1, "y": 2}}, Point(x=1, y=2)),
        (
            fresh_unannotated,
            lambda f, t: setattr(f, "__annotations__", {"p": Point}),
            {"p": {"x": 1, "y": 2}},
            Point(x=1, y=2),
        ),
        (fresh_method, lambda f, t: setattr(f.__func__, "__defaults__", None), {"a": 1}, missing("method", "b")),
        (fresh_two, lambda f, t: setattr(t, "_func", fresh_keyword_default()), {"a": 1}, (1, 1)),
    ],
    ids=[
        "defaults-replaced",
        "keyword-default-removed",
        "code-replaced",
        "signature-set",
        "signature-set-and-removed",
        "wrapped-set",
        "keyword-defaults-replaced",
        "annotation-added",
        "annotations-replaced",
        "method-defaults-replaced",
        "func-reassigned",
    ],
)
def test_each_call_follows_the_signature_at_the_time_of_the_call(make, change, kwargs, expected):
    func = make()
    tool = FunctionTool(func)
    tool.run(**kwargs)
    change(func, tool)
    assert tool.run(**kwargs) == expected


def pair(a: int, b: int = 2):
    return a, b


class Bounded(BaseModel):
    a: int = Field(ge=10)
    b: int = 2


def replace_preprocessing(tool):
    tool._preprocess_args = lambda args: {**args, "a": args["a"] * 100}


def replace_mandatory(tool):
    tool._get_mandatory_args = lambda: ["a", "b"]


def ignore_a(tool):
    tool._ignore_params = ["a"]


@pytest.mark.parametrize(
    ("change", "kwargs", "by_run", "validated"),
    [
        (replace_preprocessing, {"a": 3}, (300, 2), (300, 2)),
        (replace_mandatory, {"a": 3}, missing("pair", "b"), missing("pair", "b")),
        (ignore_a, {"b": 5}, TypeError, TypeError),
        (lambda tool: setattr(tool, "input_schema", Bounded), {"a": 3}, ValidationError, (3, 2)),
        (lambda tool: setattr(type(tool), "_ignore_params", []), {"b": 5}, missing("pair", "a"), missing("pair", "a")),
        (lambda tool: setattr(tool, "_func", lambda a, b=7: (a, b)), {"a": 3}, (3, 7), (3, 7)),
    ],
    ids=[
        "preprocessing-replaced",
        "mandatory-replaced",
        "ignored-on-the-instance",
        "schema-replaced",
        "class-list",
        "function-replaced",
    ],
)
@pytest.mark.parametrize("base", ["hashable", "dataclass"])
def test_a_step_replaced_after_the_first_call_takes_effect(change, kwargs, by_run, validated, base):
    # The first call of a plain function learns what its calls need; a step replaced later still counts, on `run`
    # and on what LangChain calls with the arguments it validated (which are not checked again). A tool that can't
    # be hashed (a dataclass) keeps what it learns elsewhere, and the same holds.
    tool = type("PairTool", ({"hashable": FunctionTool, "dataclass": LabelledTool}[base],), {})(pair)
    assert tool.run(a=1) == tool._run_validated(a=1) == (1, 2)
    change(tool)
    for call, expected in ((tool.run, by_run), (tool._run_validated, validated)):
        if isinstance(expected, type):
            with pytest.raises(expected):
                call(**kwargs)
        else:
            assert call(**kwargs) == expected


async def test_async_and_sync_callables():
    async def add(a: int, b: int) -> int:
        await asyncio.sleep(0)
        return a + b

    class AsyncCallable:
        async def __call__(self, a: int) -> int:
            return a * 10

    async def later():
        return "done"

    def returns_awaitable():
        return pending

    pending = later()
    assert await FunctionTool(add).arun(a=1, b=2) == 3
    assert await FunctionTool(AsyncCallable()).arun(a=4) == 40
    assert await FunctionTool(greet).arun(name="Bo") == "Hello, Bo!"
    assert await FunctionTool(returns_awaitable).arun() == "done"  # whatever awaitable the call returns is awaited
    assert inspect.getcoroutinestate(pending) == inspect.CORO_CLOSED
    coroutine = FunctionTool(add).run(a=1, b=2)
    assert inspect.iscoroutine(coroutine)
    assert await coroutine == 3


def test_exceptions_of_the_function_propagate():
    def boom(x):
        raise LookupError(x)

    with pytest.raises(LookupError, match="bad"):
        FunctionTool(boom).run(x="bad")


# ---------------------------------------------------------------------------
# Frameworks


class Address(BaseModel):
    street: str
    city: str


def register(name: str, address: Address, tags: list[str] | None = None, age: int = 0) -> str:
    """Register a person.

    Args:
        name: Full name.
        address (Address): Where the person lives.
        tags: Labels for the person.
        age: Age in years.
    """
    return f"{name} lives in {address.city}"


def test_schema_is_accepted_by_langchain():
    from langchain_core.tools import StructuredTool
    from langchain_core.utils.function_calling import convert_to_openai_tool

    tool = FunctionTool(register)
    lc_tool = StructuredTool(
        name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run, coroutine=tool.arun
    )
    function = convert_to_openai_tool(lc_tool)["function"]
    assert function["name"] == "register"
    assert function["parameters"]["required"] == ["name", "address"]
    assert function["parameters"]["properties"]["address"]["description"] == "Where the person lives."
    args = {"name": "Ann", "address": {"street": "Main 1", "city": "Oslo"}}
    assert lc_tool.invoke(args) == "Ann lives in Oslo"
    assert asyncio.run(lc_tool.ainvoke(args)) == "Ann lives in Oslo"


@pytest.mark.parametrize("func", [register, spread, greet], ids=["nested-model", "variadic", "plain"])
def test_schema_is_accepted_by_google_genai(func):
    from google.genai.types import FunctionDeclaration

    tool = FunctionTool(func)
    schema = inline_defs(tool.input_schema.model_json_schema())
    declaration = FunctionDeclaration(name=tool.name, description=tool.description, parameters=schema)
    assert declaration.name == tool.name
    assert list(declaration.parameters.properties) == list(schema["properties"])


# ---------------------------------------------------------------------------
# Functions from a module that postpones annotations (every annotation is text)


def test_postponed_annotations_give_a_fully_defined_schema():
    tool = FunctionTool(postponed.register)
    schema = tool.input_schema.model_json_schema()
    props = schema["properties"]
    assert schema["required"] == ["contact"]
    assert props["contact"]["$ref"] == "#/$defs/Contact"
    assert props["mode"]["enum"] == ["fast", "slow"]
    assert props["home"]["anyOf"] == [{"$ref": "#/$defs/Address"}, {"type": "null"}]
    assert props["billing"]["anyOf"] == [{"$ref": "#/$defs/Address"}, {"type": "null"}]
    assert props["others"]["items"] == {"$ref": "#/$defs/Contact"}
    assert set(schema["$defs"]) == {"Address", "Contact"}
    assert props["mode"]["description"] == "How thoroughly. Note: the slow mode checks every address."
    assert tool.input_schema.model_validate({"contact": {"name": "a"}, "others": [{"name": "b"}]}).others[0].name == "b"


def test_postponed_annotations_convert_arguments_like_written_ones():
    tool = FunctionTool(postponed.register)
    result = tool.run(
        contact={"name": "Ann", "address": {"street": "Main 1", "city": "Oslo"}},
        home={"street": "Home 2"},
        billing={"street": "Bill 3"},
    )
    assert result == {
        "contact": "Contact",
        "city": "Oslo",
        "mode": "fast",
        "home": "Address",
        "billing": "Address",
        "others": [],
        "note": None,
    }


def unresolved_reference(orders: list["Missing"]):  # noqa: F821
    return orders


@pytest.mark.parametrize(
    ("func", "parameter", "annotation"),
    [
        (postponed.price, "amount", "'Decimal'"),
        (postponed.local_model_function(), "order", "'Order'"),
        (unresolved_reference, "orders", "Missing"),
    ],
    ids=["imported-for-type-checkers", "model-defined-in-a-function", "reference-inside-an-annotation"],
)
def test_an_annotation_that_cannot_be_resolved_fails_when_the_tool_is_made(func, parameter, annotation):
    with pytest.raises(NameError, match=f"annotation .*{annotation}.* of parameter '{parameter}'"):
        FunctionTool(func)


def test_references_inside_annotations_are_read_where_the_function_was_defined():
    def f(points: list["Point"], tool_context: "NotDefinedAnywhere" = None):  # noqa: F821
        return points, tool_context

    tool = FunctionTool(f)  # a parameter kept out of the schema may name what it likes
    assert tool.run(points=[{"x": 1, "y": 2}]) == ([Point(x=1, y=2)], None)


async def test_postponed_coroutine_function():
    tool = FunctionTool(postponed.lookup)
    props = tool.input_schema.model_json_schema()["properties"]
    assert props["city"]["anyOf"] == [{"type": "string"}, {"type": "null"}]
    assert await tool.arun(street="Main 1") == [postponed.Address(street="Main 1", city="Paris")]


def test_text_annotations_are_read_in_the_namespace_of_a_wrapped_function():
    import functools

    @functools.wraps(postponed.register)
    def wrapper(*args, **kwargs):
        return postponed.register(*args, **kwargs)

    props = FunctionTool(wrapper).input_schema.model_json_schema()["properties"]
    assert props["contact"]["$ref"] == "#/$defs/Contact"
    bound = functools.partial(postponed.register, mode="slow")
    assert FunctionTool(bound).input_schema.model_fields["home"].annotation == postponed.Address | None


class _AsyncCall:
    async def __call__(self, x: int = 0) -> int:
        return x


class _SyncRunOverAsync(FunctionTool):
    def run(self, **kwargs):
        return "sync"


async def _coroutine_function(x: int = 0) -> int:
    return x


@pytest.mark.parametrize(
    ("tool", "expected"),
    [
        (FunctionTool(_coroutine_function), True),
        (FunctionTool(_AsyncCall()), True),
        (FunctionTool(greet), False),
        (_SyncRunOverAsync(_coroutine_function), False),
    ],
    ids=["coroutine-function", "async-call-method", "plain-function", "subclass-with-its-own-run"],
)
def test_runs_only_asynchronously_over_an_asynchronous_callable(tool, expected):
    assert tool._runs_only_asynchronously() is expected


# ---------------------------------------------------------------------------
# A tool_context parameter, which the schema doesn't show


def context_required(query: str, tool_context):
    return query, tool_context


def context_with_default(query: str, tool_context="fallback"):
    return query, tool_context


def context_keyword_only(query: str, *, tool_context=None):
    return query, tool_context


@pytest.mark.parametrize(
    ("func", "left_out"),
    [(context_required, None), (context_with_default, "fallback"), (context_keyword_only, None)],
    ids=["no-default", "default", "keyword-only"],
)
async def test_tool_context_is_the_callers_value_else_its_default_else_none(func, left_out):
    tool = FunctionTool(func)
    assert list(tool.input_schema.model_fields) == ["query"]
    assert tool.run(query="q", tool_context="ctx") == ("q", "ctx")
    assert await tool.arun(query="q", tool_context="ctx") == ("q", "ctx")
    _, paired = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    for result in (tool.run(query="q"), await tool.arun(query="q"), paired(query="q"), lc_tool.invoke({"query": "q"})):
        assert result == ("q", left_out)


# ---------------------------------------------------------------------------
# Arguments LangChain has validated reach the function as they reach it through run


class Shade(enum.Enum):
    DARK = "dark"
    LIGHT = "light"


def unchanged_by_a_second_check(
    when: datetime.date,
    shade: Shade,
    where: Point,
    pair: tuple[int, int],
    count: int = None,  # noqa: RUF013 (a default the type refuses, which LangChain fills in)
    _p: int = 1,
    model_config: str = "standard",
    span: Annotated[int, Field(ge=1)] = 1,
):
    return {
        "when": when,
        "shade": shade,
        "where": where,
        "pair": pair,
        "count": count,
        "_p": _p,
        "model_config": model_config,
        "span": span,
    }


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        (
            {"when": "2026-01-02", "shade": "dark", "where": {"x": 1, "y": 2}, "pair": [1, 2]},
            {"count": None, "_p": 1, "model_config": "standard", "span": 1},
        ),
        (
            {"when": "2026-01-02", "shade": "light", "where": {"x": 1, "y": 2}, "pair": [1, 2], "_p": "3", "span": 4.0},
            {"count": None, "_p": 3, "model_config": "standard", "span": 4},
        ),
        (
            {"when": "2026-01-02", "shade": "dark", "where": {"x": 1, "y": 2}, "pair": [1, 2], "model_config": "m"},
            {"count": None, "_p": 1, "model_config": "m", "span": 1},
        ),
    ],
    ids=["defaults-filled-in", "underscore-name-and-bound", "member-name"],
)
async def test_arguments_through_langchain_match_those_through_run(given, expected):
    tool = FunctionTool(unchanged_by_a_second_check)
    lc_tool = to_langchain_tool(tool)
    through_langchain = lc_tool.invoke(given)
    assert through_langchain == await lc_tool.ainvoke(given)
    assert through_langchain == {
        "when": datetime.date(2026, 1, 2),
        "shade": Shade(given["shade"]),
        "where": Point(x=1, y=2),
        "pair": (1, 2),
        **expected,
    }
    assert tool.run(**given) == through_langchain
    assert to_adk_function(tool)[1](**given) == through_langchain


def plain(a: int, b: float = 1.5, *, c: str = "x"):
    return a, b, c


@pytest.mark.parametrize(
    ("given", "expected"),
    [({"a": "3"}, (3, 1.5, "x")), ({"a": 3.0, "b": 2, "c": "y"}, (3, 2.0, "y")), ({"a": 1, "extra": 0}, (1, 1.5, "x"))],
    ids=["coerced-defaults-left-to-the-function", "all-given", "extra-key-dropped"],
)
async def test_a_plain_function_receives_the_same_values_on_every_road(given, expected):
    # Keyword parameters of plain types: the short road, where LangChain's validation is the only one.
    tool = FunctionTool(plain)
    lc_tool = to_langchain_tool(tool)
    received = [tool.run(**given), await tool.arun(**given), lc_tool.invoke(given), await lc_tool.ainvoke(given)]
    received.append(to_adk_function(tool)[1](**given))
    assert received == [expected] * 5
    assert [type(value) for value in received[2]] == [int, float, str]


def doubled(n: Annotated[int, AfterValidator(lambda n: 2 * n)]):
    return n


def split(tags: Annotated[list[str], BeforeValidator(lambda text: text.split(","))]):
    return tags


def parsed(payload: Json[dict[str, int]]):
    return payload


@pytest.mark.parametrize(
    ("func", "given", "expected"),
    [
        (doubled, {"n": 3}, 6),
        (split, {"tags": "a,b"}, ["a", "b"]),
        (parsed, {"payload": '{"a": 1}'}, {"a": 1}),
    ],
    ids=["after-validator", "before-validator", "json-text"],
)
async def test_validators_run_once_on_every_road(func, given, expected):
    # A validator whose output it would not take again (a list is no text to split) runs once, LangChain's road too.
    tool = FunctionTool(func)
    lc_tool = to_langchain_tool(tool)
    _, paired = to_adk_function(tool)
    assert tool.run(**given) == await tool.arun(**given) == paired(**given) == expected
    assert lc_tool.invoke(given) == await lc_tool.ainvoke(given) == expected


# ---------------------------------------------------------------------------
# Refused arguments: the function never runs


@pytest.mark.parametrize(
    ("kwargs", "loc"),
    [
        ({"name": None}, ("name",)),
        ({"name": ["Ann"]}, ("name",)),
        ({"name": "Ann", "greeting": 5}, ("greeting",)),
    ],
    ids=["null", "list", "wrong-type-optional"],
)
async def test_a_refused_argument_raises_before_the_function_runs(kwargs, loc):
    calls = []

    def hello(name: str, greeting: str = "Hello"):
        calls.append(name)

    tool = FunctionTool(hello)
    with pytest.raises(ValidationError) as refused:
        tool.run(**kwargs)
    assert [error["loc"] for error in refused.value.errors()] == [loc]
    with pytest.raises(ValidationError) as refused:
        await tool.arun(**kwargs)
    assert [error["loc"] for error in refused.value.errors()] == [loc]
    assert calls == []


# ---------------------------------------------------------------------------
# Defaults given as pydantic Field(...), as pydantic's validate_call takes them


def seats_and_tags(
    seats: int = Field(2, ge=1, le=10, description="How many seats"),
    tags: list[str] = Field(default_factory=list, max_length=2),  # noqa: B008 (a Field is declarative)
    floor: int = Field(ge=0),
):
    """Book seats.

    Args:
        seats: Overridden by the Field's own description.
        floor: Which floor.
    """
    return seats, tags, floor


def test_a_field_default_gives_its_bounds_description_and_value_on_every_road():
    tool = FunctionTool(seats_and_tags)
    props = tool.input_schema.model_json_schema()["properties"]
    assert props["seats"] == {
        "default": 2,
        "description": "How many seats",
        "maximum": 10,
        "minimum": 1,
        "title": "Seats",
        "type": "integer",
    }
    assert props["tags"]["maxItems"] == 2 and "default" not in props["tags"]
    assert props["floor"]["minimum"] == 0 and props["floor"]["description"] == "Which floor."
    assert tool.input_schema.model_json_schema()["required"] == ["floor"]
    assert tool._get_mandatory_args() == ["floor"]
    assert tool.run() == {"error": "Invoking `seats_and_tags()` failed. Missing mandatory parameters: floor"}
    _, paired = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    for road in (tool.run, paired, lambda **kwargs: lc_tool.invoke(kwargs)):
        assert road(floor=1.0) == (2, [], 1)  # the values the Fields hold, never the Field objects
        assert road(floor=0, seats=10.0, tags=("a",)) == (10, ["a"], 0)
        for refused in ({"floor": -1}, {"floor": 0, "seats": 11}, {"floor": 0, "tags": ["a", "b", "c"]}):
            with pytest.raises(ValidationError):
                road(**refused)


# ---------------------------------------------------------------------------
# Every road a call of a function tool can take


ROADS = ["run", "arun", "langchain-invoke", "langchain-ainvoke", "adk-callable", "google-adk"]


async def call_on(road: str, tool: FunctionTool, kwargs: dict[str, Any]) -> Any:
    """Call `tool` with `kwargs` on one road: its own operations, LangChain's, the kit's ADK callable or google-adk's."""
    if road == "run":
        return tool.run(**kwargs)
    if road == "arun":
        return await tool.arun(**kwargs)
    if road.startswith("langchain"):
        lc_tool = to_langchain_tool(tool)
        return lc_tool.invoke(kwargs) if road == "langchain-invoke" else await lc_tool.ainvoke(kwargs)
    _, paired = to_adk_function(tool)
    if road == "adk-callable":
        return paired(**kwargs)
    from google.adk.tools import FunctionTool as AdkFunctionTool

    return await AdkFunctionTool(paired).run_async(args=kwargs, tool_context=None)


def typed(value: Any) -> tuple[Any, type]:
    """A value with its type: 1 == 1.0, but a function declaring float must get the float."""
    return value, type(value)


# ---------------------------------------------------------------------------
# Tools that can't be hashed: a dataclass subclass, an unhashable callable object


@dataclasses.dataclass
class LabelledTool(FunctionTool):
    """A dataclass subclass: its generated __eq__ leaves it without __hash__."""

    func: Any
    label: str = "plain"

    def __post_init__(self) -> None:
        FunctionTool.__init__(self, self.func)


class UnhashableScale:
    """A callable object whose class defines __eq__ and no __hash__."""

    def __eq__(self, other: object) -> bool:
        return isinstance(other, UnhashableScale)

    def __call__(self, a: int, b: float = 1) -> tuple:
        return typed(a), typed(b)


def scale(a: int, b: float = 1) -> tuple:
    return typed(a), typed(b)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "make",
    [
        lambda: LabelledTool(scale),
        lambda: FunctionTool(UnhashableScale()),
        lambda: LabelledTool(UnhashableScale()),
        lambda: LabelledTool(register),
    ],
    ids=["dataclass-tool", "unhashable-callable", "both", "dataclass-tool-full-road"],
)
async def test_a_tool_that_cannot_be_hashed_answers_on_every_road(make, road):
    tool = make()
    with pytest.raises(TypeError):
        hash(tool if isinstance(tool, LabelledTool) else tool._func)
    if tool._func is register:  # a model parameter: the road that converts it
        kwargs = {"name": "Ann", "address": {"street": "Main 1", "city": "Oslo"}}
        expected: Any = "Ann lives in Oslo"
    else:
        kwargs, expected = {"a": "2", "b": 3}, (typed(2), typed(3.0))
    for _ in range(2):  # the first call makes the plan, the second uses it
        assert await call_on(road, tool, kwargs) == expected


def test_a_tools_plan_ends_with_the_tool():
    from vorel_connectors_tools.predefined import function_tool

    tool = LabelledTool(scale)
    assert tool.run(a=1) == (typed(1), typed(1))
    key, ended = id(tool), weakref.ref(tool)
    assert key in function_tool._plans
    del tool
    gc.collect()
    assert ended() is None
    assert key not in function_tool._plans


# ---------------------------------------------------------------------------
# A value that is the default object itself: the function still receives the type it declares


def as_float(x: float = 1) -> tuple:
    return typed(x)


def as_decimal(d: decimal.Decimal = 0) -> tuple:
    return typed(d)


def as_text_or_none(label: str = None) -> tuple:  # noqa: RUF013 (a default the type refuses)
    return typed(label)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    ("func", "kwargs", "expected"),
    [
        (as_float, {"x": 1}, typed(1.0)),
        (as_float, {"x": 2}, typed(2.0)),
        (as_decimal, {"d": 0}, typed(decimal.Decimal(0))),
        (as_decimal, {"d": "0.5"}, typed(decimal.Decimal("0.5"))),
        (as_text_or_none, {"label": "x"}, typed("x")),
    ],
    ids=["float-given-its-default", "float-given-another", "decimal-given-its-default", "decimal-text", "text"],
)
async def test_the_function_receives_the_declared_type_whatever_the_value(func, kwargs, expected, road):
    assert await call_on(road, FunctionTool(func), kwargs) == expected


class OwnRun(FunctionTool):
    """A subclass whose own run hands LangChain's validated arguments to FunctionTool's."""

    def run(self, **kwargs: Any) -> Any:
        return super().run(**kwargs)


@pytest.mark.parametrize(
    ("func", "expected"),
    [(as_float, typed(1.0)), (as_text_or_none, typed(None))],
    ids=["default-the-type-takes", "default-the-type-refuses"],
)
async def test_defaults_langchain_fills_in_reach_a_subclass_run(func, expected):
    # LangChain hands every default it filled in, unvalidated: one the type refuses still passes, as the default.
    lc_tool = to_langchain_tool(OwnRun(func))
    assert lc_tool.invoke({}) == await lc_tool.ainvoke({}) == expected


# ---------------------------------------------------------------------------
# A replaced input model that forbids extra keys: the same refusal on every road


class Strict(BaseModel):
    model_config = ConfigDict(extra="forbid")
    q: str
    n: float = 1.5


def strict_target(q: str, n: float = 1.5, tool_context=None) -> tuple:
    return q, typed(n), tool_context


def strict_tool() -> FunctionTool:
    tool = FunctionTool(strict_target)
    tool.input_schema = Strict
    return tool


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "kwargs",
    [{"q": "a", "extra": 1}, {"q": "a", "n": "many", "extra": 1}, {"q": "a", "n": 2, "extra": 1}],
    ids=["extra-key", "extra-key-and-a-refused-value", "extra-key-beside-a-value"],
)
async def test_an_extra_key_that_the_model_forbids_is_refused_alike_on_every_road(kwargs, road):
    if road == "google-adk":
        # google-adk passes only the parameters the callable declares: the extra key never reaches the tool.
        kwargs = {key: value for key, value in kwargs.items() if key != "extra"}
    try:
        accepted = Strict.model_validate(kwargs)
    except ValidationError as refused_by_the_model:
        with pytest.raises(ValidationError) as refused:
            await call_on(road, strict_tool(), kwargs)
        assert refused.value.title == "Strict"
        assert refused.value.errors(include_url=False) == refused_by_the_model.errors(include_url=False)
    else:
        assert await call_on(road, strict_tool(), kwargs) == ("a", typed(accepted.n), None)


@pytest.mark.parametrize("road", ["run", "arun", "adk-callable", "google-adk"])
async def test_the_functions_own_tool_context_is_no_extra_key(road):
    # The input model leaves tool_context out on purpose; google-adk passes its context there on every call.
    kwargs = {"q": "a"} if road == "google-adk" else {"q": "a", "tool_context": "ctx"}
    expected = ("a", typed(1.5), None if road == "google-adk" else "ctx")
    assert await call_on(road, strict_tool(), kwargs) == expected


# ---------------------------------------------------------------------------
# Signatures read while another thread changes the function and changes it back


class Box(BaseModel):
    w: int


def fresh_lookup():
    def lookup(a: int, s: str = "x", *, k: int = 1) -> tuple:
        return a, s, k

    return lookup


def fresh_pack():
    def pack(b: Box) -> tuple:
        return typed(b)

    return pack


def swap(func, name, value):
    """Set one attribute of `func`; return what puts the old value back."""
    old = getattr(func, name)
    setattr(func, name, value)
    return lambda: setattr(func, name, old)


def swap_annotation(func, name, value):
    old = func.__annotations__[name]
    func.__annotations__[name] = value  # in place, as a decorator or a test double might
    return lambda: func.__annotations__.__setitem__(name, old)


def set_signature_without_defaults(func):
    func.__signature__ = inspect.signature(func).replace(
        parameters=[
            param.replace(default=inspect.Parameter.empty) for param in inspect.signature(func).parameters.values()
        ]
    )
    return lambda: delattr(func, "__signature__")


def reader_racing_a_change(func, change):
    """Return a stand-in for `inspect.signature` whose first read of `func` happens while another thread has changed it.

    The other thread makes `change` just before that read and undoes it just after, so the function is the same
    before and after the read, and only the read itself sees the change.
    """
    original = inspect.signature
    raced = threading.Event()

    def reader(obj, *args, **kwargs):
        if obj is not func or raced.is_set():
            return original(obj, *args, **kwargs)
        raced.set()
        changed, read = threading.Event(), threading.Event()

        def other_thread():
            undo = change(func)
            changed.set()
            read.wait(5)
            undo()

        thread = threading.Thread(target=other_thread)
        thread.start()
        changed.wait(5)
        try:
            return original(obj, *args, **kwargs)
        finally:
            read.set()
            thread.join(5)

    return reader


@pytest.mark.parametrize(
    ("make", "change", "kwargs", "expected"),
    [
        (fresh_lookup, lambda f: swap(f, "__defaults__", None), {"a": 1}, (1, "x", 1)),
        (fresh_lookup, lambda f: swap(f, "__kwdefaults__", None), {"a": 1}, (1, "x", 1)),
        (fresh_lookup, set_signature_without_defaults, {"a": 1}, (1, "x", 1)),
        (
            fresh_lookup,
            lambda f: swap(f, "__code__", (lambda a, t, *, k: None).__code__),
            {"a": 1, "s": "y"},
            (1, "y", 1),
        ),
        (fresh_pack, lambda f: swap_annotation(f, "b", dict), {"b": {"w": 1}}, typed(Box(w=1))),
    ],
    ids=["defaults", "keyword-defaults", "signature", "code", "annotation"],
)
async def test_a_signature_read_during_a_change_and_change_back_is_not_kept(make, change, kwargs, expected):
    func = make()
    tool = FunctionTool(func)
    with mock.patch.object(inspect, "signature", reader_racing_a_change(func, change)):
        tool.run(**kwargs)  # reads the signature while the other thread has changed the function: either answer
        assert _schema.signature(func) == inspect.signature(func)
        for made in (tool, FunctionTool(func)):  # a tool made afterwards builds its schema from the signature
            for road in ROADS:
                assert await call_on(road, made, kwargs) == expected, road


# ---------------------------------------------------------------------------
# Many threads calling at once


def keyed_a(a: int, b: int = 1) -> tuple:
    return "a", a, b


def keyed_b(a: int, c: str = "c") -> tuple:
    return "b", a, c


@pytest.fixture
def short_switches():
    """Let threads take turns every few microseconds, so that calls interleave inside each other."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


def in_threads(count: int, work) -> list[BaseException]:
    """Run `work()` in `count` threads started together; the exceptions they raised."""
    start = threading.Barrier(count)
    failures: list[BaseException] = []

    def run():
        start.wait()
        try:
            work()
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    return failures


def test_many_threads_calling_the_same_tools_at_once(short_switches):
    cases = [
        (LabelledTool(scale), {"a": "2", "b": 3}, (typed(2), typed(3.0))),
        (FunctionTool(UnhashableScale()), {"a": 2, "b": 1}, (typed(2), typed(1.0))),
        (LabelledTool(register), {"name": "Ann", "address": {"street": "Main 1", "city": "Oslo"}}, "Ann lives in Oslo"),
    ]

    def work():
        for _ in range(200):
            for tool, kwargs, expected in cases:
                assert tool.run(**kwargs) == expected

    assert in_threads(8, work) == []


class ReplacedMidCall(FunctionTool):
    """A tool whose function another thread replaces while a call is under way (when the call reads its list)."""

    @property
    def _ignore_params(self) -> list[str]:
        replacer = threading.Thread(target=setattr, args=(self, "_func", keyed_b))
        replacer.start()
        replacer.join(5)
        return ["tool_context"]


def test_a_call_goes_to_the_function_whose_signature_it_read():
    # The arguments were picked for keyed_a; keyed_b, which took its place meanwhile, takes no "b".
    tool = ReplacedMidCall(keyed_a)
    assert tool.run(a=1, b=2) == ("a", 1, 2)
    assert tool.run(a=1, b=2) == ("b", 1, "c")
