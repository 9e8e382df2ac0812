"""The one schema builder: models from signatures and JSON schemas, declaration schemas from models."""

import dataclasses
import datetime
import decimal
import enum
import functools
import inspect
import json
import pathlib
import pickle
import uuid
import warnings
from typing import Annotated, Any, Literal, Optional, Union

import jsonref
import postponed
import pytest
import yaml
from google.genai import types
from helpers import ends_within
from openapi_documents import OPENAPI_FIXTURES
from pydantic import AliasChoices, AnyUrl, BaseModel, Field, ValidationError, create_model
from shared_schemas import (
    LEVELS,
    X_VALUE,
    definitions_doubling,
    doubling_through_a_recursive_definition,
    mappings_doubling,
    resolved_doubling,
    value_doubling,
)

from vorel_connectors_tools.tools import _schema


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Part(BaseModel):
    code: str
    count: int = 1


class Node(BaseModel):
    value: int
    children: list["Node"] = []


def accepted(parameters: dict) -> types.FunctionDeclaration:
    """Hand `parameters` to real google-genai, as a model request would, with its warnings made errors."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        declaration = types.FunctionDeclaration(name="probe", description="Probe", parameters=parameters)
        types.GenerateContentConfig(tools=[types.Tool(function_declarations=[declaration])])
    return declaration


# ---------------------------------------------------------------- declaration schemas google-genai accepts

# (field type, what the field's declaration property holds: a subset of its keys, or keys it must not have)
DECLARED = [
    ("const", Literal["x"], {"type": "string", "enum": ["x"]}),
    ("literal-strings", Literal["a", "b"], {"type": "string", "enum": ["a", "b"]}),
    ("literal-ints", Literal[1, 2], {"type": "integer", "enum": None}),
    ("literal-bool-const", Literal[True], {"type": "boolean", "enum": None}),
    ("literal-mixed", Literal["a", 1], {"enum": None}),
    ("str-enum", Color, {"type": "string", "enum": ["red", "blue"]}),
    ("int-enum", Level, {"type": "integer", "enum": None}),
    ("set", set[str], {"type": "array", "items": {"type": "string"}, "uniqueItems": None}),
    ("frozenset", frozenset[int], {"type": "array", "items": {"type": "integer"}}),
    ("tuple-pair", tuple[int, int], {"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 2}),
    ("tuple-mixed", tuple[int, str], {"type": "array", "items": {"anyOf": [{"type": "integer"}, {"type": "string"}]}}),
    ("tuple-open", tuple[int, ...], {"type": "array", "items": {"type": "integer"}}),
    ("gt", Annotated[int, Field(gt=0)], {"minimum": 0, "exclusiveMinimum": None}),
    ("lt", Annotated[float, Field(lt=1.5)], {"maximum": 1.5, "exclusiveMaximum": None}),
    ("ge-and-gt", Annotated[int, Field(ge=2, gt=0)], {"minimum": 2}),
    ("multiple-of", Annotated[int, Field(multiple_of=3)], {"type": "integer", "multipleOf": None}),
    ("examples", Annotated[str, Field(examples=["a", "b"])], {"example": "a", "examples": None}),
    ("extension-key", Annotated[int, Field(json_schema_extra={"x-unit": "cm"})], {"x-unit": None}),
    ("deprecated", Annotated[int, Field(deprecated=True)], {"deprecated": None}),
    (
        "bounded-text",
        Annotated[str, Field(min_length=2, max_length=5, pattern="^a")],
        {"minLength": 2, "pattern": "^a"},
    ),
    ("bounded-list", Annotated[list[int], Field(min_length=1, max_length=3)], {"minItems": 1, "maxItems": 3}),
    ("optional", Optional[int], {"anyOf": [{"type": "integer"}, {"type": "null"}]}),
    ("union", Union[int, str], {"anyOf": [{"type": "integer"}, {"type": "string"}]}),
    ("nested-model", Part, {"type": "object", "required": ["code"]}),
    ("optional-model", Part | None, {"anyOf": [{"type": "object"}, {"type": "null"}]}),
    ("list-of-models", list[Part], {"type": "array"}),
    ("mapping-of-models", dict[str, Part], {"type": "object"}),
    ("mapping", dict[str, int], {"additionalProperties": {"type": "integer"}}),
    ("any", Any, {}),
    ("datetime", datetime.datetime, {"type": "string", "format": "date-time"}),
    ("decimal", decimal.Decimal, {}),
    ("uuid", uuid.UUID, {"format": "uuid"}),
    ("bytes", bytes, {"type": "string"}),
    ("url", AnyUrl, {"format": "uri"}),
    ("timedelta", datetime.timedelta, {"type": "string"}),
]


def subset_of(expected: dict, actual: dict) -> bool:
    for key, value in expected.items():
        if value is None:
            if key in actual:
                return False
        elif key == "anyOf" and "anyOf" in actual:
            if len(actual["anyOf"]) != len(value) or not all(
                subset_of(e, a) for e, a in zip(value, actual["anyOf"], strict=True)
            ):
                return False
        elif actual.get(key) != value:
            return False
    return True


@pytest.mark.parametrize(("annotation", "expected"), [c[1:] for c in DECLARED], ids=[c[0] for c in DECLARED])
def test_every_field_type_gives_a_declaration_google_genai_accepts(annotation, expected):
    model = create_model("ProbeInput", value=(annotation, ...), label=(str, "x"))
    parameters = _schema.declaration_schema(model.model_json_schema())
    declaration = accepted(parameters)
    prop = parameters["properties"]["value"]
    assert subset_of(expected, prop), prop
    assert declaration.parameters.required == ["value"]
    assert declaration.parameters.properties["label"].default == "x"


def test_declaration_schema_leaves_the_model_schema_unchanged():
    model = create_model("ProbeInput", part=(Part, ...), level=(Literal[1], 1))
    schema = model.model_json_schema()
    before = repr(schema)
    _schema.declaration_schema(schema)
    assert repr(schema) == before


def test_type_lists_become_one_type_with_nullable():
    node = _schema.declarations.declaration_node(
        {"properties": {"a": {"type": ["string", "null"]}, "b": {"type": ["integer", "string"]}}}
    )
    assert node["properties"] == {
        "a": {"nullable": True, "type": "string"},
        "b": {"anyOf": [{"type": "integer"}, {"type": "string"}]},
    }
    accepted(node)


def test_one_of_and_single_all_of_are_mapped():
    node = _schema.declarations.declaration_node(
        {
            "properties": {
                "a": {"oneOf": [{"type": "integer"}, {"type": "string"}], "discriminator": {"propertyName": "k"}},
                "b": {"allOf": [{"type": "integer", "minimum": 1}], "description": "B"},
                "c": True,
            }
        }
    )
    assert node["properties"] == {
        "a": {"anyOf": [{"type": "integer"}, {"type": "string"}]},
        "b": {"type": "integer", "minimum": 1, "description": "B"},
        "c": {},
    }
    accepted(node)


class TreeInput(BaseModel):
    root: Node
    spare: Node | None = None
    part: Part


def test_recursive_models_keep_references_into_root_definitions():
    parameters = _schema.declaration_schema(TreeInput.model_json_schema())
    declaration = accepted(parameters)
    assert parameters["properties"]["root"] == {"ref": "#/defs/Node"}
    assert parameters["properties"]["part"]["properties"]["code"]["type"] == "string"  # others are inlined
    assert list(parameters["defs"]) == ["Node"]
    assert declaration.parameters.defs["Node"].properties["children"].items.ref == "#/defs/Node"


# ---------------------------------------------------------------- models from JSON schemas

NO_DEFAULT = "no default"

# (property schema, required, field annotation, field default: "required", a value, or NO_DEFAULT)
FROM_JSON = [
    ("integer", {"type": "integer"}, True, int, "required"),
    ("typed-default", {"type": "integer", "default": 10}, False, int, 10),
    ("typed-no-default", {"type": "integer"}, False, int, NO_DEFAULT),
    ("upper-case-type", {"type": "INTEGER"}, False, int, NO_DEFAULT),
    ("any-of-null", {"anyOf": [{"type": "integer"}, {"type": "null"}]}, False, int | None, NO_DEFAULT),
    ("one-of-null-first", {"oneOf": [{"type": "null"}, {"type": "string"}], "default": None}, False, str | None, None),
    ("any-of-several", {"anyOf": [{"type": "integer"}, {"type": "string"}]}, False, Any, NO_DEFAULT),
    (
        "any-of-several-and-null",
        {"anyOf": [{"type": "integer"}, {"type": "string"}, {"type": "null"}]},
        True,
        Any,
        "required",
    ),
    ("type-list-with-null", {"type": ["number", "null"], "default": 1.5}, False, float | None, 1.5),
    # A value of any of several types the schema admits, as the OpenAPI import reads them too.
    ("type-list-of-several", {"type": ["integer", "string"]}, True, int | str, "required"),
    ("enum-of-several-types", {"enum": [1, "one"]}, True, int | str, "required"),
    ("object-without-type", {"properties": {"city": {"type": "string"}}}, True, dict, "required"),
    ("any-of-null-as-an-enum", {"anyOf": [{"type": "integer"}, {"enum": [None]}]}, False, int | None, NO_DEFAULT),
    ("nullable-flag", {"type": "STRING", "nullable": True}, False, str | None, NO_DEFAULT),
    ("no-type", {"description": "free"}, False, str, NO_DEFAULT),
    ("array-default", {"type": "array", "default": []}, False, list, []),
    # Array items keep their type, nested arrays too: a whole float Gemini gives for an integer item becomes one.
    (
        "array-of-integers",
        {"type": "array", "items": {"type": "integer", "format": "int64"}},
        True,
        list[int],
        "required",
    ),
    (
        "array-of-arrays",
        {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
        True,
        list[list[int]],
        "required",
    ),
    (
        "array-of-nullable-items",
        {"type": "array", "items": {"type": ["number", "null"]}},
        True,
        list[float | None],
        "required",
    ),
    ("array-of-untyped-items", {"type": "array", "items": {"minLength": 1}}, True, list, "required"),
    (
        "array-of-merged-items",
        {"type": "array", "items": {"allOf": [{"type": "integer"}, {"minimum": 1}]}},
        True,
        list,
        "required",
    ),
    ("object", {"type": "object"}, True, dict, "required"),
    ("single-all-of", {"allOf": [{"type": "boolean"}], "default": False}, False, bool, False),
    ("unresolvable-reference", {"$ref": "other.json#/X"}, True, Any, "required"),
]


@pytest.mark.parametrize(
    ("prop", "required", "annotation", "default"), [c[1:] for c in FROM_JSON], ids=[c[0] for c in FROM_JSON]
)
def test_json_schema_properties_become_fields(prop, required, annotation, default):
    schema = {"type": "object", "properties": {"value": prop}, "required": ["value"] if required else []}
    model = _schema.model_from_json_schema(schema, "probe_input")
    field = model.model_fields["value"]
    assert field.annotation == annotation
    if default == "required":
        assert field.is_required()
    elif default == NO_DEFAULT:
        assert field.get_default(call_default_factory=True) is _schema.OMITTED
        assert "default" not in model.model_json_schema()["properties"]["value"]
        assert _schema.call_arguments(model, {"value": _schema.OMITTED}) == {}
    else:
        assert field.default == default and not field.is_required()
        assert _schema.call_arguments(model, {"value": default}) == {"value": default}


def _array_of_itself(through):
    """An array schema whose items are itself, as a resolver that replaces references by their targets makes one."""
    array: dict = {"type": "array"}
    array["items"] = {"items": array, "anyOf": {"anyOf": [array, {"type": "null"}]}, "allOf": {"allOf": [array]}}[
        through
    ]
    return array


@pytest.mark.parametrize(
    ("through", "annotation"),
    [("items", list[list]), ("anyOf", list[list | None]), ("allOf", list[list])],
    ids=["items", "through-any-of", "through-all-of"],
)
def test_arrays_that_hold_themselves_are_read_to_an_end(through, annotation):
    assert _schema.list_type(_array_of_itself(through)["items"]) == annotation


def test_deeply_nested_arrays_are_read_to_a_bound():
    deep: dict = {"type": "integer"}
    for _ in range(3000):
        deep = {"type": "array", "items": deep}
    annotation = _schema.list_type(deep)
    depth = 0
    while annotation is not list:
        annotation = annotation.__args__[0]
        depth += 1
    assert 1 < depth < 100


def test_json_schema_model_keeps_descriptions_order_and_follows_definitions():
    schema = {
        "$defs": {"Part": {"type": "object", "properties": {"code": {"type": "string"}}}},
        "properties": {
            "b": {"type": "string", "description": "Second"},
            "a": {"$ref": "#/$defs/Part"},
            "c": {"anyOf": [{"$ref": "#/$defs/Part"}, {"type": "null"}], "default": None},
        },
        "required": ["b", "a", "not-a-property"],
    }
    model = _schema.model_from_json_schema(schema, "probe_input")
    assert model.__name__ == "probe_input"
    assert list(model.model_fields) == ["b", "a", "c"]
    assert model.model_fields["b"].description == "Second"
    assert (model.model_fields["a"].annotation, model.model_fields["c"].annotation) == (dict, dict | None)
    assert "$defs" in schema  # the caller's schema is left as it was


def test_call_arguments_leave_out_only_the_gap_of_an_omitted_optional():
    schema = {
        "properties": {
            "q": {"type": "string"},
            "page": {"type": "integer"},
            "limit": {"type": "integer", "default": 5},
            "cursor": {"anyOf": [{"type": "string"}, {"type": "null"}]},
        }
    }
    model = _schema.model_from_json_schema(schema, "probe_input")
    validated = model.model_validate({"q": "x"})
    assert dict(validated) == {"q": "x", "page": _schema.OMITTED, "limit": 5, "cursor": _schema.OMITTED}
    assert validated.model_dump() == {"q": "x", "page": None, "limit": 5, "cursor": None}
    assert validated.model_dump_json() == '{"q":"x","page":null,"limit":5,"cursor":null}'
    assert _schema.call_arguments(model, dict(validated)) == {"q": "x", "limit": 5}
    assert _schema.call_arguments(model, {"q": "x", "page": 2}) == {"q": "x", "page": 2}
    explicit_null = dict(model.model_validate({"q": "x", "cursor": None}))
    assert _schema.call_arguments(model, explicit_null) == {"q": "x", "limit": 5, "cursor": None}
    with pytest.raises(ValidationError):
        model.model_validate({"page": None})  # an explicit null is not an integer
    assert pickle.loads(pickle.dumps(_schema.OMITTED)) is _schema.OMITTED


# ---------------------------------------------------------------- schemas that refer to themselves, and the depth bound

MAX_DEPTH = _schema.references.MAX_DEPTH


def tree_document():
    """A tool's JSON schema whose "root" is a tree: a definition whose children are itself."""
    return {
        "type": "object",
        "$defs": {
            "Node": {
                "type": "object",
                "properties": {
                    "value": {"type": "integer"},
                    "children": {"type": "array", "items": {"$ref": "#/$defs/Node"}},
                },
                "required": ["value"],
            }
        },
        "properties": {"root": {"$ref": "#/$defs/Node"}, "label": {"type": "string"}},
        "required": ["root"],
    }


def holding_itself_as_a_property():
    schema: dict = {"type": "object", "properties": {}}
    schema["properties"]["parent"] = schema
    return schema


def titled_array_of_itself():
    node: dict = {"title": "Tree", "type": "array"}
    node["items"] = node
    return {"properties": {"t": node}}


def held_again_through_a_list():
    first: dict = {"type": "object", "properties": {}}
    first["properties"]["next"] = {"anyOf": [first, {"type": "null"}]}
    return {"properties": {"first": first}}


def named_as_a_listed_definition():
    node: dict = {"title": "Node", "type": "object", "properties": {}}
    node["properties"]["up"] = node
    return {"$defs": {"Node": {"type": "string"}}, "properties": {"n": node}}


# (the schema, the copy in which each mapping that holds itself is a definition)
HOLDING_ITSELF = {
    "resolved-document": (lambda: jsonref.replace_refs(tree_document(), proxies=False), tree_document()),
    "top-level-as-its-own-property": (
        holding_itself_as_a_property,
        {
            "type": "object",
            "properties": {"parent": {"$ref": "#/$defs/Schema"}},
            "$defs": {"Schema": {"type": "object", "properties": {"parent": {"$ref": "#/$defs/Schema"}}}},
        },
    ),
    "titled-array-of-itself": (
        titled_array_of_itself,
        {
            "properties": {"t": {"$ref": "#/$defs/Tree"}},
            "$defs": {"Tree": {"title": "Tree", "type": "array", "items": {"$ref": "#/$defs/Tree"}}},
        },
    ),
    "through-a-list": (
        held_again_through_a_list,
        {
            "properties": {"first": {"$ref": "#/$defs/first"}},
            "$defs": {
                "first": {
                    "type": "object",
                    "properties": {"next": {"anyOf": [{"$ref": "#/$defs/first"}, {"type": "null"}]}},
                }
            },
        },
    ),
    "title-already-a-definition": (
        named_as_a_listed_definition,
        {
            "$defs": {
                "Node": {"type": "string"},
                "Node2": {"title": "Node", "type": "object", "properties": {"up": {"$ref": "#/$defs/Node2"}}},
            },
            "properties": {"n": {"$ref": "#/$defs/Node2"}},
        },
    ),
}


@pytest.mark.parametrize(("build", "expected"), HOLDING_ITSELF.values(), ids=HOLDING_ITSELF.keys())
def test_mappings_that_hold_themselves_become_definitions(build, expected):
    assert _schema.references.acyclic_schema(build()) == expected


def array_levels(levels):
    """A schema nesting exactly `levels` mappings: arrays of arrays down to an integer."""
    schema: dict = {"type": "integer"}
    for _ in range(levels - 1):
        schema = {"type": "array", "items": schema}
    return schema


def tool_schema(prop):
    """A tool's JSON schema whose one property is `prop`: two levels above it."""
    return {"type": "object", "properties": {"top": prop}, "required": ["top"]}


def definition_chain(length, back_to_start=False):
    """Definitions A0 .. A<length-1>, each an object whose "n" is the next one; the last one an integer, or A0."""
    defs = {f"A{i}": {"type": "object", "properties": {"n": {"$ref": f"#/$defs/A{i + 1}"}}} for i in range(length - 1)}
    defs[f"A{length - 1}"] = {"$ref": "#/$defs/A0"} if back_to_start else {"type": "integer"}
    return {"$defs": defs, "properties": {"a": {"$ref": "#/$defs/A0"}}}


def list_holding_itself():
    members: list = []
    members.append(members)
    return {"properties": {"x": {"anyOf": members}}}


def shared_deeper_the_second_time():
    """A property's schema that fits where it is first met, and appears again lower down."""
    shared = array_levels(MAX_DEPTH - 2)
    return {"properties": {"a": shared, "b": {"type": "array", "items": shared}}}


def definition_deeper_the_second_time():
    return {
        "$defs": {"Deep": array_levels(MAX_DEPTH - 2)},
        "properties": {"a": {"$ref": "#/$defs/Deep"}, "b": {"type": "array", "items": {"$ref": "#/$defs/Deep"}}},
    }


def recursion_reached_again_lower_down():
    """B, measured first within A's recursion where the path ends at A, then reached lower down where it doesn't.

    The definitions come last, so that B is first met through A.
    """
    wrapper: dict = {"$ref": "#/$defs/B"}
    for _ in range(20):
        wrapper = {"type": "array", "items": wrapper}
    return {
        "properties": {"first": {"$ref": "#/$defs/A"}, "second": wrapper},
        "$defs": {
            "A": {"properties": {"b": {"$ref": "#/$defs/B"}, "big": array_levels(MAX_DEPTH - 12)}},
            "B": {"properties": {"a": {"$ref": "#/$defs/A"}}},
        },
    }


def references_in_a_row(length):
    """Definitions A0 .. A<length-1>, each nothing but a reference to the next one, the last an integer.

    Followed, they add no level, but every walk that follows them recurses.
    """
    defs = {f"A{i}": {"$ref": f"#/$defs/A{i + 1}"} for i in range(length - 1)}
    defs[f"A{length - 1}"] = {"type": "integer"}
    return {"$defs": defs, "properties": {"a": {"$ref": "#/$defs/A0"}}}


# (the schema, the start of the JSON pointer the refusal gives: the place where the schema crosses the bound)
TOO_DEEP = {
    "one-level-too-many": (lambda: tool_schema(array_levels(MAX_DEPTH - 1)), "#/properties/top/items/items/"),
    "nested-objects-5000": (
        lambda: functools.reduce(lambda inner, _: tool_schema(inner), range(2500), {"type": "string"}),
        "#/properties/top/properties/top/",
    ),
    "definitions-chain-5000": (lambda: definition_chain(5000), "#/$defs/A62/properties/n"),
    "definitions-cycle-5000": (lambda: definition_chain(5000, back_to_start=True), "#/$defs/A62/properties/n"),
    "list-holding-itself": (list_holding_itself, "#/properties/x/anyOf/0/0/0/"),
    "shared-deeper-the-second-time": (shared_deeper_the_second_time, "#/properties/b/items"),
    "definition-deeper-the-second-time": (definition_deeper_the_second_time, "#/$defs/Deep"),
    "recursion-reached-again-lower-down": (recursion_reached_again_lower_down, "#/$defs/A"),
    "references-in-a-row-5000": (lambda: references_in_a_row(5000), f"#/$defs/A{MAX_DEPTH + 1}"),
}


@pytest.mark.parametrize(("build", "place"), TOO_DEEP.values(), ids=TOO_DEEP.keys())
def test_schemas_deeper_than_the_bound_are_refused_with_the_place(build, place):
    schema = build()
    for convert in (_schema.references.acyclic_schema, lambda s: _schema.model_from_json_schema(s, "probe_input")):
        with pytest.raises(ValueError, match=f"nests more than {MAX_DEPTH} levels deep") as refused:
            convert(schema)
        assert refused.value.args[0].split(" at ", 1)[1].startswith(place)


@pytest.mark.parametrize(
    "schema",
    [
        tool_schema(array_levels(MAX_DEPTH - 2)),
        definition_chain(MAX_DEPTH // 2 - 1),
        {"$defs": {"Deep": array_levels(MAX_DEPTH - 2)}, "properties": {"a": {"$ref": "#/$defs/Deep"}}},
    ],
    ids=["nested", "definitions-chain", "definition"],
)
def test_schemas_at_the_bound_are_kept(schema):
    assert _schema.references.acyclic_schema(schema) == schema
    _schema.declaration_schema(_schema.model_from_json_schema(schema, "probe_input").model_json_schema())


def tree_model_schema(**root):
    """What the model built from `tree_document` shows, its root property holding `root` beside its reference."""
    return {
        "$defs": {
            "Node": {
                "properties": {
                    "value": {"type": "integer"},
                    "children": {"items": {"$ref": "#/$defs/Node"}, "type": "array"},
                },
                "required": ["value"],
                "type": "object",
            }
        },
        "properties": {
            "root": {"$ref": "#/$defs/Node", **root, "title": "Root"},
            "label": {"title": "Label", "type": "string"},
        },
        "required": ["root"],
        "title": "probe_input",
        "type": "object",
    }


def tree_with_described_root():
    document = tree_document()
    document["properties"]["root"]["description"] = "The tree"
    return document


def tree_as_a_declaration_schema():
    """The tree as google-genai holds it in a declaration's `Schema`: "defs" and "ref", upper-case type names."""
    return types.Schema.model_validate(_schema.declaration_schema(tree_with_described_root()))


@pytest.mark.parametrize(
    ("build", "root"),
    [
        (tree_with_described_root, {"description": "The tree"}),
        (lambda: jsonref.replace_refs(tree_document(), proxies=False), {}),
        (tree_as_a_declaration_schema, {"description": "The tree"}),
    ],
    ids=["definitions", "resolved-document", "declaration-schema"],
)
def test_a_model_from_a_schema_that_refers_to_itself_shows_its_definition(build, root):
    model = _schema.model_from_json_schema(_schema.json_form(build()), "probe_input")
    assert model.model_json_schema() == tree_model_schema(**root)
    value = {"value": 1, "children": [{"value": 2, "children": []}]}
    assert _schema.call_arguments(model, dict(model.model_validate({"root": value}))) == {"root": value}
    declaration = accepted(_schema.declaration_schema(model.model_json_schema()))
    assert declaration.parameters.properties["root"].ref == "#/defs/Node"
    assert declaration.parameters.defs["Node"].properties["children"].items.ref == "#/defs/Node"


def test_definitions_of_one_name_from_two_schemas_stay_apart():
    """Two trees whose node definitions share a name, in one model: each field refers to its own."""
    numbers = _schema.model_from_json_schema(tree_document(), "numbers_input")
    words = tree_document()
    words["$defs"]["Node"]["properties"]["value"] = {"type": "string"}
    both = create_model(
        "Both", numbers=(numbers, ...), words=(_schema.model_from_json_schema(words, "words_input"), ...)
    )
    schema = both.model_json_schema()

    def value_type(model_name):
        ref = schema["$defs"][model_name]["properties"]["root"]["$ref"]
        node = schema["$defs"][ref.removeprefix("#/$defs/")]
        assert node["properties"]["children"]["items"]["$ref"] == ref
        return node["properties"]["value"]["type"]

    assert (value_type("numbers_input"), value_type("words_input")) == ("integer", "string")


# ---------------------------------------------------------------- schemas that share their parts, and the size bound

MAX_NODES = _schema.references.MAX_NODES


def schema_objects_doubling(levels=LEVELS):
    """The chain of `shared_schemas` as google-genai `Schema` objects, each held twice by the one above it."""
    node = types.Schema(type="INTEGER")
    for _ in range(levels):
        node = types.Schema(type="OBJECT", properties={"a": node, "b": node})
    return types.Schema(type="OBJECT", properties={"x": node})


def references_resolve(schema, defs_key):
    """Tell whether every reference in a schema names one of its root definitions (under `defs_key`)."""
    text = json.dumps(schema)
    prefix = "#/$defs/" if defs_key == "$defs" else "#/defs/"
    names = {part.split('"', 1)[0] for part in text.split(prefix)[1:]}
    return names <= set(schema[defs_key])


# (the schema, how many definitions the model built from it keeps): each level but the first is referred to twice.
SHARING = {
    "definitions": (definitions_doubling, LEVELS),
    "mappings": (mappings_doubling, LEVELS),
    "resolved-document": (resolved_doubling, LEVELS),
    "declaration-schema-objects": (schema_objects_doubling, LEVELS),
    "through-a-recursive-definition": (doubling_through_a_recursive_definition, LEVELS + 2),
}


@pytest.mark.parametrize(("build", "kept"), SHARING.values(), ids=SHARING.keys())
def test_a_schema_that_shares_its_parts_keeps_them_as_definitions(build, kept):
    with ends_within():
        model = _schema.model_from_json_schema(_schema.json_form(build()), "probe_input")
        shown = model.model_json_schema()
        declaration = _schema.declaration_schema(shown)
        accepted(declaration)
    assert len(shown["$defs"]) == len(declaration["defs"]) == kept
    assert references_resolve(shown, "$defs") and references_resolve(declaration, "defs")
    # Each part written once: written out at every place, the schema would make some 3 * 2**40 mappings.
    assert len(json.dumps(shown)) < 20_000 and len(json.dumps(declaration)) < 20_000
    assert _schema.call_arguments(model, dict(model.model_validate({"x": X_VALUE}))) == {"x": X_VALUE}


@pytest.mark.parametrize("build", [definitions_doubling, mappings_doubling], ids=["definitions", "mappings"])
@pytest.mark.parametrize(("below", "kept"), [(0, 0), (1, 4)], ids=["at-the-bound", "one-past-the-bound"])
def test_shared_parts_are_written_out_up_to_the_bound(monkeypatch, build, below, kept):
    schema = build(4)
    written_out = _schema.references.expansion_size(
        {key: value for key, value in schema.items() if key != "$defs"}, schema.get("$defs")
    )
    monkeypatch.setattr(_schema.references, "MAX_NODES", written_out - below)
    shown = _schema.model_from_json_schema(schema, "probe_input").model_json_schema()
    declaration = _schema.declaration_schema(shown)
    assert len(shown.get("$defs", {})) == len(declaration.get("defs", {})) == kept
    assert '"$ref"' not in json.dumps(shown) if not kept else references_resolve(shown, "$defs")


# (the schema, the conversion): values (defaults, examples) can't be definitions, written out they are refused.
SHARED_VALUES = {
    "acyclic-copy": _schema.references.acyclic_schema,
    "model": lambda schema: _schema.model_from_json_schema(schema, "probe_input"),
    "declaration": _schema.declaration_schema,
}


@pytest.mark.parametrize("convert", SHARED_VALUES.values(), ids=SHARED_VALUES.keys())
def test_values_that_share_their_parts_past_the_bound_are_refused_saying_so(convert):
    with ends_within(), pytest.raises(ValueError) as refused:
        convert(value_doubling())
    assert refused.value.args[0] == (
        f"JSON schema would make {2 ** (LEVELS + 1) + 2} mappings and lists written out, each shared schema made a "
        f"definition, more than the {MAX_NODES} allowed"
    )
    # Within the bound, a shared value is written out where it stands, as before.
    model = _schema.model_from_json_schema(value_doubling(4), "probe_input")
    assert model.model_fields["x"].default == value_doubling(4)["properties"]["x"]["default"]


def below_a_deep_path(part, depth=110):
    """`part` at the end of lists `depth` deep: a walk that meets it there first finds its last levels past the
    depth bound, where they count as one each."""
    for _ in range(depth):
        part = [part]
    return part


def value_met_deep_first():
    """`value_doubling`'s shared list held at the end of a deep path, then near the top."""
    shared = value_doubling()["properties"]["x"]["default"]
    return {"deep": below_a_deep_path(shared), "near": shared}, None


def definition_met_deep_first():
    """`definitions_doubling`'s first definition referred to at the end of a deep path, then near the top."""
    schema = definitions_doubling()
    schema["properties"]["x"]["deep"] = below_a_deep_path({"$ref": "#/$defs/d0"})
    return {key: value for key, value in schema.items() if key != "$defs"}, schema["$defs"]


@pytest.mark.parametrize(
    "build", [value_met_deep_first, definition_met_deep_first], ids=["shared-value", "shared-definition"]
)
def test_a_shared_part_met_first_past_the_depth_bound_counts_whole_where_it_stands_near_the_top(build):
    """Near the top, the shared part is written out whole (some 2**41 mappings and lists): what was counted of it
    below the deep path, cut short by the bound, does not stand for it there."""
    schema, defs = build()
    with ends_within():
        assert _schema.references.expansion_size(schema, defs) > 2 ** (LEVELS + 1)


def test_definitions_shared_past_the_bound_are_refused_before_inlining_wherever_met_first():
    schema, defs = definition_met_deep_first()
    with ends_within(), pytest.raises(ValueError, match=r"with its definitions inlined, more than the 100000 allowed"):
        _schema.dereference_defs({**schema, "$defs": defs})


def tangled_definitions(layers):
    """Two definitions per layer, each referring to both of the next layer, the last layer's to the first.

    Every definition is recursive, and a path can arrive at a layer through 2**layer different sets of them.
    """
    defs = {}
    for layer in range(layers):
        following = (layer + 1) % layers
        for side in "lr":
            defs[f"{side}{layer}"] = {
                "type": "object",
                "properties": {"l": {"$ref": f"#/$defs/l{following}"}, "r": {"$ref": f"#/$defs/r{following}"}},
            }
    return {"$defs": defs, "properties": {"x": {"$ref": "#/$defs/l0"}}}


def test_definitions_too_tangled_to_measure_are_refused_saying_so():
    with ends_within(), pytest.raises(ValueError, match=r"refer to one another in too many ways to measure how deep"):
        _schema.model_from_json_schema(tangled_definitions(30), "probe_input")
    # A few layers are measured as any recursive definitions are.
    assert len(_schema.model_from_json_schema(tangled_definitions(4), "probe_input").model_json_schema()["$defs"]) == 8


@pytest.mark.parametrize("document", sorted(path.name for path in OPENAPI_FIXTURES.glob("*.*") if path.suffix != ".md"))
def test_the_schemas_of_public_api_documents_are_written_out_within_the_bound(document):
    """Each component schema, as a tool's schema with the others as its definitions, is inlined as before."""
    text = (OPENAPI_FIXTURES / document).read_text(encoding="utf-8").replace("#/components/schemas/", "#/$defs/")
    defs = (json.loads(text) if document.endswith(".json") else yaml.safe_load(text))["components"]["schemas"]
    recursive = _schema.references.recursive_definitions(defs)
    largest = max(_schema.references.expansion_size(schema, defs, recursive) for schema in defs.values())
    assert largest <= MAX_NODES


# ---------------------------------------------------------------- names that need aliases, both ways

ALIASED = ["_p", "model_config", "json", "__dunder"]


def signature_with(names):
    namespace = {}
    exec(f"def f({', '.join(f'{n}: int = {i}' for i, n in enumerate(names))}): return locals()", namespace)
    return namespace["f"]


@pytest.mark.parametrize(
    "build",
    [
        lambda: _schema.model_from_json_schema(
            {"properties": {n: {"type": "integer", "default": i} for i, n in enumerate(ALIASED)}}, "probe_input"
        ),
        lambda: _schema.model_from_signature(signature_with(ALIASED), "probe_input"),
        lambda: _schema.build_model("ProbeInput", [_schema.Param(n, int, i) for i, n in enumerate(ALIASED)]),
    ],
    ids=["json-schema", "signature", "parameters"],
)
def test_names_pydantic_refuses_are_kept_under_aliases(build, recwarn):
    model = build()
    assert not [w for w in recwarn if "shadows" in str(w.message) or "field name" in str(w.message)]
    assert list(model.model_json_schema()["properties"]) == ALIASED
    instance = model.model_validate({"_p": 7, "model_config": 8})
    assert instance.model_dump(by_alias=True) == {"_p": 7, "model_config": 8, "json": 2, "__dunder": 3}
    by_field = dict(instance)
    assert _schema.call_arguments(model, by_field) == {"_p": 7, "model_config": 8, "json": 2, "__dunder": 3}


# ---------------------------------------------------------------- signatures


def keywords_only(**kwargs): ...


def named(a, **kwargs): ...


def star_args_and_kwargs(*args, **kwargs): ...


def star_args(*args): ...


def nothing(): ...


class Holder:
    def run(self, **kwargs): ...


@pytest.mark.parametrize(
    ("func", "expected"),
    [
        (keywords_only, True),
        (Holder().run, True),
        (star_args_and_kwargs, True),
        (named, False),
        (star_args, False),
        (nothing, False),
        (len, False),
        (object(), False),
    ],
    ids=["kwargs", "bound-kwargs", "args-and-kwargs", "named", "args", "no-parameters", "builtin", "not-callable"],
)
def test_takes_only_keywords(func, expected):
    assert _schema.takes_only_keywords(func) is expected


class CallableContact:
    def __call__(self, contact: "postponed.Contact") -> None: ...


@pytest.mark.parametrize(
    "func",
    [
        postponed.register,
        functools.partial(postponed.register, mode="slow"),
        functools.wraps(postponed.register)(lambda *a, **k: None),
        type("Bound", (), {"go": postponed.register})().go.__func__,
    ],
    ids=["function", "partial", "wrapper", "unbound"],
)
def test_annotation_texts_are_read_where_the_function_was_defined(func):
    params = _schema.signature(func).parameters
    assert params["contact"].annotation is postponed.Contact
    assert params["home"].annotation == postponed.Address | None


def test_annotation_texts_of_a_callable_object_and_the_cache():
    assert _schema.signature(CallableContact()).parameters["contact"].annotation is postponed.Contact
    first = _schema.signature(postponed.price)
    assert first.parameters["amount"].annotation == "Decimal"  # imported for type checkers only: stays text
    assert _schema.signature(postponed.price) is first


def test_model_from_signature_keeps_defaults_and_reads_texts():
    model = _schema.model_from_signature(postponed.register, "register_input")
    fields = model.model_fields
    assert fields["contact"].annotation is postponed.Contact and fields["contact"].is_required()
    assert (fields["mode"].default, fields["others"].default) == ("fast", [])
    assert model.model_json_schema()["properties"]["mode"]["enum"] == ["fast", "slow"]


# ---------------------------------------------------------------- the signature of a callable taking a model's fields


def one_field(**field):
    return create_model("Probe", **field)


# (model with one field, the parameter's name, the key it is passed on under when that differs, required)
MODEL_SIGNATURES = {
    "required": (lambda: one_field(need=(int, ...)), "need", None, True),
    "constrained-and-described": (
        lambda: one_field(count=(Annotated[int, Field(ge=1, description="How many")], 2)),
        "count",
        None,
        False,
    ),
    "factory": (
        lambda: one_field(tags=(list[str], Field(default_factory=list, description="Tags"))),
        "tags",
        None,
        False,
    ),
    "omitted-optional": (
        lambda: _schema.model_from_json_schema({"properties": {"page": {"type": "integer", "minimum": 1}}}, "P"),
        "page",
        None,
        False,
    ),
    "alias": (lambda: one_field(user_id=(str, Field(alias="userId"))), "userId", None, True),
    "validation-alias-choices": (
        lambda: one_field(q=(str, Field("", validation_alias=AliasChoices("query", "q")))),
        "query",
        None,
        False,
    ),
    "keyword-alias": (lambda: one_field(from_=(str, Field(alias="from"))), "from_", "from", True),
    "underscore": (lambda: _schema.build_model("Probe", [_schema.Param("_p", int, 1)]), "param_p", "_p", False),
    "model-member": (
        lambda: _schema.build_model("Probe", [_schema.Param("model_config", str)]),
        "param_model_config",
        "model_config",
        True,
    ),
    # A field renamed only for LangChain's sake keeps its own name as a parameter.
    "langchain-argument": (lambda: _schema.build_model("Probe", [_schema.Param("config", str)]), "config", None, True),
    # google-adk would fill these itself: the parameter is a substitute, or the field name.
    "adk-argument": (lambda: one_field(tool_context=(int, ...)), "param_tool_context", "tool_context", True),
    "adk-argument-alias": (
        lambda: one_field(stream=(str, Field("", alias="input_stream"))),
        "stream",
        "input_stream",
        False,
    ),
    "not-an-identifier": (
        lambda: _schema.model_from_json_schema(
            {"properties": {"user-id": {"type": "string", "enum": ["a"]}}, "required": ["user-id"]}, "P"
        ),
        "param_user_id",
        "user-id",
        True,
    ),
}


def without_titles(value):
    if isinstance(value, dict):
        return {key: without_titles(item) for key, item in value.items() if key != "title"}
    if isinstance(value, list):
        return [without_titles(item) for item in value]
    return value


def rebuilt_from(signature):
    """The model that google-adk, or pydantic's `validate_call`, builds from a signature."""
    empty = inspect.Parameter.empty
    fields = {
        name: (param.annotation, ... if param.default is empty else param.default)
        for name, param in signature.parameters.items()
    }
    return create_model("Rebuilt", **fields)


@pytest.mark.parametrize(
    ("make", "name", "passed_as", "required"), MODEL_SIGNATURES.values(), ids=MODEL_SIGNATURES.keys()
)
def test_model_signature_names_each_field_as_a_keyword_parameter_that_shows_its_schema(make, name, passed_as, required):
    model = make()
    signature, renames = _schema.model_signature(model)
    (param,) = signature.parameters.values()
    assert (param.name, param.kind, renames) == (
        name,
        inspect.Parameter.KEYWORD_ONLY,
        {name: passed_as} if passed_as else {},
    )
    assert (param.default is inspect.Parameter.empty) is required
    # Built back into a model, the signature shows the field as the input model does: same key (the alias a
    # renamed parameter carries), type, constraints, default and description; the same default when left out.
    rebuilt = rebuilt_from(signature)
    assert without_titles(rebuilt.model_json_schema()) == without_titles(model.model_json_schema())
    if not required:
        assert list(rebuilt().model_dump().values()) == list(model().model_dump().values())


def test_a_renamed_field_whose_default_a_factory_makes_is_shown_under_its_parameter_name():
    # Its default is the field's definition, which google-adk reads as the whole field: an alias there would make
    # it show a key under which it passes nothing.
    model = _schema.build_model("Probe", [_schema.Param("_tags", list[str], _schema.OMITTED)])
    signature, renames = _schema.model_signature(model)
    assert renames == {"param_tags": "_tags"}
    assert list(rebuilt_from(signature).model_json_schema()["properties"]) == ["param_tags"]


def test_model_signature_keeps_the_fields_order_and_makes_substitute_names_unique():
    model = _schema.build_model(
        "Probe",
        [_schema.Param("param_p", int), _schema.Param("_p", int, 1), _schema.Param("first", str, "a")],
    )
    signature, renames = _schema.model_signature(model)
    assert list(signature.parameters) == ["param_p", "param_p_", "first"]
    assert renames == {"param_p_": "_p"}
    assert signature.return_annotation is inspect.Signature.empty


# ---------------------------------------------------------------- the arguments a tool's code receives


@dataclasses.dataclass
class Box:
    width: int
    height: int = 1


# (annotation, a value as a language model's JSON gives it, what the callee receives, or ValidationError)
CONVERTED = [
    ("int-from-whole-float", int, 3.0, 3),
    ("str-enum", Color, "red", Color.RED),
    ("int-enum", Level, 2, Level.HIGH),
    ("date", datetime.date, "2026-01-02", datetime.date(2026, 1, 2)),
    (
        "datetime",
        datetime.datetime,
        "2026-01-02T03:04:05Z",
        datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.UTC),
    ),
    ("uuid", uuid.UUID, "12345678-1234-5678-1234-567812345678", uuid.UUID("12345678-1234-5678-1234-567812345678")),
    ("decimal", decimal.Decimal, "1.50", decimal.Decimal("1.50")),
    ("path", pathlib.Path, "/srv/data", pathlib.Path("/srv/data")),
    ("tuple", tuple[int, int], [1, 2.0], (1, 2)),
    ("set", set[str], ["a", "a"], {"a"}),
    ("frozenset", frozenset[int], [1], frozenset({1})),
    ("dataclass", Box, {"width": 2.0}, Box(width=2)),
    ("model", Part, {"code": "a"}, Part(code="a")),
    ("bounded", Annotated[int, Field(ge=1, le=10)], 10, 10),
    ("below-bound", Annotated[int, Field(ge=1, le=10)], 0, ValidationError),
    ("fractional-float-for-int", int, 3.5, ValidationError),
    ("text-for-int", int, "three", ValidationError),
    ("unknown-enum-value", Color, "green", ValidationError),
]


@pytest.mark.parametrize(
    ("annotation", "raw", "expected"), [case[1:] for case in CONVERTED], ids=[case[0] for case in CONVERTED]
)
def test_check_arguments_converts_json_values_to_the_declared_types(annotation, raw, expected):
    model = create_model("Probe", value=(annotation, ...))
    if expected is ValidationError:
        with pytest.raises(ValidationError) as refused:
            _schema.check_arguments(model, {"value": raw})
        assert refused.value.errors()[0]["loc"] == ("value",)
        return
    checked = _schema.check_arguments(model, {"value": raw})
    assert checked == {"value": expected} and type(checked["value"]) is type(expected)
    assert _schema.check_arguments(model, checked) == checked  # what was checked once passes again unchanged


def test_check_arguments_keeps_keys_leaves_out_nothing_and_adds_nothing():
    model = _schema.build_model(
        "Probe",
        [
            _schema.Param("_p", int, 1),
            _schema.Param("model_config", str, "s"),
            _schema.Param("limit", int, None),
            _schema.Param("need", int),
        ],
    )
    given = {"tool_context": object(), "_p": "2", "param_model_config": "m", "limit": None, "need": 1.0, "x": "y"}
    checked = _schema.check_arguments(model, given)
    assert list(checked) == list(given)  # every key, under the name it came with, in its order
    assert checked == {**given, "_p": 2, "param_model_config": "m", "need": 1}
    assert checked["tool_context"] is given["tool_context"]  # a key that names no field passes untouched
    assert given["_p"] == "2"  # the caller's mapping is left as it was
    assert _schema.check_arguments(model, {"need": 1}) == {"need": 1}  # defaults are the callee's to apply


def test_check_arguments_requires_what_the_model_requires_unless_partial():
    model = create_model("Probe", need=(int, ...), bounded=(Annotated[int, Field(ge=1)], 5))
    with pytest.raises(ValidationError, match="need\n  Field required"):
        _schema.check_arguments(model, {"bounded": 2})
    assert _schema.check_arguments(model, {"bounded": 2.0}, partial=True) == {"bounded": 2}
    with pytest.raises(ValidationError, match="greater than or equal to 1"):
        _schema.check_arguments(model, {"bounded": 0}, partial=True)


def test_check_arguments_passes_a_fields_own_default_and_the_omitted_marker_unchecked():
    # LangChain hands a tool every default it filled in, also one the field's type refuses (`int = None`).
    model = _schema.build_model(
        "Probe", [_schema.Param("count", int, None), _schema.Param("page", int, _schema.OMITTED)]
    )
    assert _schema.check_arguments(model, {"count": None, "page": _schema.OMITTED}) == {
        "count": None,
        "page": _schema.OMITTED,
    }
    with pytest.raises(ValidationError):
        _schema.check_arguments(model, {"page": None})
    assert _schema.check_arguments(None, {"any": "thing"}) == {"any": "thing"}


def _plain_function(): ...


async def _async_function(x: int = 0) -> int:
    return x


def _logged(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def _marked():
    def call():
        return _async_function()

    return inspect.markcoroutinefunction(call)


class _AsyncCall:
    async def __call__(self) -> None:
        pass


class _Holder:
    async def method(self) -> None:
        pass


ASYNCHRONOUS = [
    ("coroutine-function", _async_function, True),
    ("sync-decorator-with-wraps", _logged(_async_function), True),
    ("two-decorators", _logged(_logged(_async_function)), True),
    ("partial-over-a-decorator", functools.partial(_logged(_async_function), x=1), True),
    ("marked", _marked(), True),
    ("async-call-method", _AsyncCall(), True),
    ("bound-method", _Holder().method, True),
    ("plain-function", _plain_function, False),
    ("decorated-plain-function", _logged(_plain_function), False),
    ("class-with-async-call", _AsyncCall, False),
]


@pytest.mark.parametrize(
    ("func", "expected"), [case[1:] for case in ASYNCHRONOUS], ids=[case[0] for case in ASYNCHRONOUS]
)
def test_is_asynchronous(func, expected):
    assert _schema.is_asynchronous(func) is expected
