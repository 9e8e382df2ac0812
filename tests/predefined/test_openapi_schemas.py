"""OpenAPI import: how parameter, field and body schemas are read.

allOf members merge into what every member accepts, a oneOf or anyOf that comes down to one member is that member,
and a schema without a type takes it from its values or keywords; what cannot be read so is refused by name.
"""

import json

import jsonref
import pytest
import shared_schemas
import yaml
from helpers import ends_within

from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool
from vorel_connectors_tools.predefined import RestApiTool, _schemas

BODY = "requestBody/content/application~1json/schema"
FORM = "application/x-www-form-urlencoded"
FORM_BODY = "requestBody/content/application~1x-www-form-urlencoded/schema"
NULL = {"type": "null"}
INTEGER = {"type": "integer"}
STRING = {"type": "string"}
MODELS = {"type": "string", "enum": ["gpt-small", "gpt-large"], "description": "A model we know."}
CLOSED = {"type": "object", "properties": {}, "additionalProperties": False}
ADDRESS = {"type": "object", "properties": {"city": STRING}, "required": ["city"]}
COORDINATES = {"type": "object", "properties": {"lat": {"type": "number"}, "lon": {"type": "number"}}}
MULTIPART = "multipart/form-data"
# An enum written member by member, each with a title or description of its own.
LEVELS = {"type": "integer", "oneOf": [{"const": 1, "title": "Low"}, {"const": 10, "description": "High."}]}


def json_body(schema, media_type="application/json", body_required=None):
    body = {"content": {media_type: {"schema": schema}}}
    return {"requestBody": body if body_required is None else {**body, "required": body_required}}


def body_fields(properties, required=(), body_required=None):
    return json_body(
        {"type": "object", "properties": properties, "required": list(required)}, body_required=body_required
    )


def query(name, schema, required=False):
    return {"name": name, "in": "query", "required": required, "schema": schema}


def merged_body(*members):
    """A body whose allOf members are objects with the given properties."""
    return json_body({"allOf": [{"type": "object", "properties": properties} for properties in members]})


def import_operation(operation, base_url="http://h"):
    endpoint = {"base_url": base_url, "path": "/json/op", "method": "POST"}
    return RestApiTool.from_openapi_operation({"operationId": "doIt", **operation}, endpoint)


def field_types(tool):
    return {name: (field.annotation, field.is_required()) for name, field in tool.input_schema.model_fields.items()}


# ---------------------------------------------------------------------------
# What the import makes of a schema, and what the server gets


# operation -> ({field: (annotation, required)}, arguments, query the server sees, body the server sees: the JSON
# value, or a form's [name, text] pairs)
@pytest.mark.parametrize(
    ("operation", "fields", "arguments", "query_seen", "body_seen"),
    [
        (
            json_body({"properties": {"title": STRING, "views": INTEGER}, "required": ["title"]}),
            {"title": (str, True), "views": (int | None, False)},
            {"title": "Hello", "views": 3},
            [],
            {"title": "Hello", "views": 3},
        ),
        (
            json_body({"properties": {"title": STRING, "count": INTEGER}}, FORM),
            {"title": (str | None, False), "count": (int | None, False)},
            {"title": "Hello", "count": 3},
            [],
            [["title", "Hello"], ["count", "3"]],
        ),
        (
            json_body({"description": "A topic.", "allOf": [{"properties": {"title": STRING}, "required": ["title"]}]}),
            {"title": (str, True)},
            {"title": "Hello"},
            [],
            {"title": "Hello"},
        ),
        (
            merged_body(
                {"name": {"type": "string", "description": "The task's name.", "example": "Buy milk"}},
                {"name": {"type": "string", "description": "Name of the task.", "title": "Name", "example": "Call"}},
            ),
            {"name": (str | None, False)},
            {"name": "Buy milk"},
            [],
            {"name": "Buy milk"},
        ),
        (
            merged_body({"max_tokens": INTEGER}, {"max_tokens": {"anyOf": [INTEGER, NULL], "description": "Limit."}}),
            {"max_tokens": (int | None, False)},
            {"max_tokens": 256},
            [],
            {"max_tokens": 256},
        ),
        (
            json_body(
                {
                    "allOf": [
                        {"properties": {"n": {"anyOf": [INTEGER, NULL]}}, "required": ["n"]},
                        {"properties": {"n": {"type": "integer", "minimum": 1}}},
                    ]
                }
            ),
            {"n": (int, True)},
            {"n": 2},
            [],
            {"n": 2},
        ),
        (
            json_body(
                {
                    "allOf": [
                        {"properties": {"due": {"type": "string", "nullable": True}}, "required": ["due"]},
                        {"properties": {"due": {"type": "string", "format": "date"}}},
                    ]
                }
            ),
            {"due": (str, True)},
            {"due": "2024-01-01"},
            [],
            {"due": "2024-01-01"},
        ),
        (
            merged_body(
                {"size": {"type": ["integer", "string"]}, "ratio": {"type": "number", "maximum": 1}},
                {"size": {"type": ["integer", "null"]}, "ratio": {"type": "integer", "minimum": 0}},
            ),
            {"size": (int | None, False), "ratio": (int | None, False)},
            {"size": 3, "ratio": 1},
            [],
            {"size": 3, "ratio": 1},
        ),
        (
            merged_body(
                {"state": {"type": "string", "enum": ["open", "closed", "merged"]}},
                {"state": {"enum": ["closed", "merged", "draft"], "description": "State."}},
            ),
            {"state": (str | None, False)},
            {"state": "closed"},
            [],
            {"state": "closed"},
        ),
        (
            merged_body(
                {"address": {"type": "object", "properties": {"city": {"type": "string", "description": "City."}}}},
                {"address": {"properties": {"city": {"type": "string", "example": "Oslo"}, "zip": STRING}}},
            ),
            {"address": (dict | None, False)},
            {"address": {"city": "Oslo", "zip": "0150"}},
            [],
            {"address": {"city": "Oslo", "zip": "0150"}},
        ),
        (
            {
                "parameters": [
                    query("model", {"anyOf": [STRING, MODELS]}, required=True),
                    query("voice", {"oneOf": [MODELS, {"type": "string", "title": "Any voice"}, NULL]}),
                    query("temperature", {"anyOf": [INTEGER, {"type": "number", "description": "Any number."}]}),
                ]
            },
            {"model": (str, True), "voice": (str | None, False), "temperature": (float | None, False)},
            {"model": "my-fine-tune", "voice": "gpt-small", "temperature": 0.5},
            [["model", "my-fine-tune"], ["voice", "gpt-small"], ["temperature", "0.5"]],
            None,
        ),
        (
            {
                "parameters": [
                    query("level", {"enum": [1, 2, 3]}, required=True),
                    query("exact", {"enum": [True, False]}),
                    query("scale", {"enum": [1, 2.5]}),
                    query("kind", {"const": "user"}),
                ],
                **body_fields({"priority": {"enum": [1, 2, 3]}, "label": {"enum": ["a", "b", None]}}, ["priority"]),
            },
            {"level": (int, True), "exact": (bool | None, False), "scale": (float | None, False)}
            | {"kind": (str | None, False), "priority": (int, True), "label": (str | None, False)},
            {"level": 2, "exact": False, "scale": 2.5, "kind": "user", "priority": 2, "label": "b"},
            [["level", "2"], ["exact", "false"], ["scale", "2.5"], ["kind", "user"]],
            {"priority": 2, "label": "b"},
        ),
        (
            # OpenAPI 3.0's way of writing "X or null": nullable beside the allOf (or oneOf) that refers to X.
            body_fields(
                {
                    "owner": {"nullable": True, "allOf": [{"type": "object", "properties": {"id": STRING}}]},
                    "parent": {"nullable": True, "oneOf": [{"type": "string", "description": "An id."}]},
                },
                ["owner", "parent"],
            ),
            {"owner": (dict | None, False), "parent": (str | None, False)},
            {"owner": None, "parent": "t1"},
            [],
            {"parent": "t1"},
        ),
        (
            {
                "parameters": [query("level", LEVELS, required=True)],
                **body_fields({"kind": {"anyOf": [{"const": "a", "title": "A kind"}, {"const": "b"}, NULL]}}, ["kind"]),
            },
            {"level": (int, True), "kind": (str | None, False)},
            {"level": 10, "kind": "b"},
            [["level", "10"]],
            {"kind": "b"},
        ),
        (
            body_fields({"to": {"anyOf": [{"type": "object", "properties": {"id": INTEGER}}, {"type": "object"}]}}),
            {"to": (dict | None, False)},
            {"to": {"id": 7}},
            [],
            {"to": {"id": 7}},
        ),
    ],
    ids=[
        "untyped-body-with-properties",
        "untyped-form-body-with-properties",
        "untyped-body-of-an-all-of",
        "all-of-members-differing-in-annotations",
        "integer-beside-any-of-integer-or-null",
        "any-of-integer-or-null-beside-integer-required",
        "nullable-beside-non-nullable-member",
        "type-lists-intersect",
        "enums-intersect",
        "nested-properties-merge",
        "alternatives-the-widest-of-which-takes-all",
        "enum-and-const-without-type",
        "nullable-beside-all-of-or-one-of",
        "enums-as-alternatives",
        "alternative-objects",
    ],
)
async def test_schemas_are_read_as_what_every_part_accepts(
    server, received, operation, fields, arguments, query_seen, body_seen
):
    tool = import_operation(operation, server.url)
    assert field_types(tool) == fields
    assert tool.input_schema.model_validate(arguments).model_dump() == {**dict.fromkeys(fields), **arguments}
    for result in (tool.run(**arguments), await tool.arun(**arguments)):
        assert (result["query"], result["json"] or result["form"]) == (query_seen, body_seen)
    assert len(received) == 2


async def test_an_array_of_itself_is_imported_and_sent(server, received):
    # A resolver that replaces references by their targets makes a schema that refers to itself a cycle.
    nested = {"type": "array"}
    nested["items"] = nested
    tool = import_operation(body_fields({"tree": nested}), server.url)
    arguments = {"tree": [[], [[]]]}
    for result in (tool.run(**arguments), await tool.arun(**arguments)):
        assert result["json"] == arguments
    assert len(received) == 2


def test_long_enums_merge_and_compare():
    # Each part's values are looked up among the other's, not compared pair by pair: at these sizes a merge pair by
    # pair takes minutes, where a lookup takes about a second (no timing is asserted; a slow merge shows in the run).
    count = 20_000
    numbers = {"enum": list(range(count))}
    texts = [str(index) for index in range(count)]
    tool = import_operation(
        body_fields(
            {
                "level": {"allOf": [numbers, {"enum": [True, *range(count // 2, count + count // 2)]}]},
                "model": {"anyOf": [{"type": "string", "enum": texts}, {"type": "string", "enum": texts[::-1]}]},
            }
        )
    )
    assert field_types(tool) == {"level": (int | None, False), "model": (str | None, False)}
    merged = _schemas._merged_schema(" 'doIt'", "a schema", {"allOf": [numbers, {"enum": [True, 1.0, 2, "3"]}]})
    assert merged["enum"] == [1, 2]


@pytest.mark.parametrize(
    ("items", "says"),
    [
        ({"enum": [{"a": 1}, "x"]}, "gives objects"),
        ({"enum": [[1, 2], "x"]}, "gives lists of lists"),
        ({"const": {"a": 1}}, "gives objects"),
        ({"anyOf": [{"type": "object"}, STRING]}, "gives objects"),
        ({"oneOf": [{"type": "array", "items": STRING}, {"allOf": [STRING]}]}, "gives lists of lists"),
        ({"enum": [1, "x", None]}, list[int | str | None]),
        ({"oneOf": [{"const": 1, "title": "One"}, {"const": 2, "title": "Two"}]}, list[int]),
    ],
    ids=[
        "objects-among-texts",
        "arrays-among-texts",
        "const-object",
        "object-among-alternatives",
        "array-among-alternatives",
        "scalars",
        "enum-as-alternatives",
    ],
)
def test_query_array_items_listed_without_type_are_read_by_their_values(items, says):
    operation = {"parameters": [query("p", {"type": "array", "items": items})]}
    if not isinstance(says, str):
        # Items of several types take a value of any of them: Gemini's 1.0 is the 1 the enum lists.
        assert field_types(import_operation(operation)) == {"p": (says | None, False)}
    else:
        with pytest.raises(
            ValueError, match=f"'doIt' has parameter 'p' at 'parameters/0' that is a query parameter that {says}"
        ):
            import_operation(operation)


def stop_sequences(description, array_description=None, items=STRING):
    """Alternatives that two allOf members of a public document give alike but for their annotations."""
    array = {"type": "array", "items": items, "maxItems": 4}
    if array_description is not None:
        array["description"] = array_description
    return {"description": description, "oneOf": [{"type": "string", "nullable": True}, array]}


async def test_alternatives_alike_but_for_annotations_merge(server, received):
    first = stop_sequences("Up to 4 sequences.", "At most 4.", {"type": "string", "nullable": False})
    second = stop_sequences("Up to 4 sequences.\n")
    options = [{"type": "object", "properties": {"stop": schema}} for schema in (first, second)]
    tool = import_operation(merged_body({"options": options[0]}, {"options": options[1]}), server.url)
    arguments = {"options": {"stop": ["END"]}}
    for result in (tool.run(**arguments), await tool.arun(**arguments)):
        assert result["json"] == arguments
    assert len(received) == 2
    # Where the alternatives are a field's own, they are refused as alternatives, not as a conflict.
    with pytest.raises(ValueError, match="body field 'stop' at .* that is built with 'oneOf'"):
        import_operation(merged_body({"stop": first}, {"stop": second}))
    # Alternatives that differ in what they accept stay a conflict.
    with pytest.raises(ValueError, match="define property 'stop' with different 'oneOf' values"):
        import_operation(merged_body({"stop": first}, {"stop": stop_sequences("Up to 4.", items=INTEGER)}))


def test_merged_fields_keep_the_first_description():
    tool = import_operation(
        merged_body(
            {"name": {"type": "string", "description": "The task's name."}},
            {"name": {"type": "string", "description": "Name of the task."}},
        )
    )
    assert tool.input_schema.model_fields["name"].description == "The task's name."
    tool = import_operation(body_fields({"model": {"description": "The model.", "anyOf": [STRING, MODELS]}}))
    assert tool.input_schema.model_fields["model"].description == "The model."


# schema -> the one schema the import reads it as
@pytest.mark.parametrize(
    ("schema", "merged"),
    [
        (
            {"allOf": [{"minimum": 1, "maximum": 10}, {"minimum": 5, "exclusiveMaximum": 8}]},
            {"minimum": 5, "exclusiveMaximum": 8},
        ),
        (
            {"allOf": [{"minimum": 1, "exclusiveMinimum": True}, {"minimum": 1}, {"maximum": 9}]},
            {"minimum": 1, "exclusiveMinimum": True, "maximum": 9},
        ),
        (
            {"allOf": [{"minLength": 2, "maxItems": 5}, {"minLength": 4, "maxItems": 3, "uniqueItems": True}]},
            {"minLength": 4, "maxItems": 3, "uniqueItems": True},
        ),
        ({"allOf": [{"multipleOf": 4}, {"multipleOf": 6}]}, {"multipleOf": 12}),
        ({"allOf": [{"multipleOf": 0.1}, {"multipleOf": 0.25}]}, {"multipleOf": 0.5}),
        (
            {"allOf": [{"type": "integer", "format": "int64"}, {"format": "int32"}]},
            {"type": "integer", "format": "int32"},
        ),
        (
            {"allOf": [{"pattern": "^[a-z]+$"}, {"pattern": "^[a-z]+$", "maxLength": 9}]},
            {"pattern": "^[a-z]+$", "maxLength": 9},
        ),
        (
            {"allOf": [{"const": "b", "x-order": 1}, {"enum": ["a", "b"], "x-order": 2, "deprecated": True}]},
            {"type": "string", "const": "b", "x-order": 1, "enum": ["b"], "deprecated": True},
        ),
        ({"allOf": [{"enum": [1, True]}, {"enum": [True]}]}, {"type": "boolean", "enum": [True]}),
        (
            {"allOf": [{"type": "array", "items": {"type": "string", "readOnly": True}}, {"items": {"maxLength": 3}}]},
            {"type": "array", "items": {"type": "string", "readOnly": True, "maxLength": 3}},
        ),
        (
            {"allOf": [{"additionalProperties": False}, {"additionalProperties": {"type": "string"}}]},
            {"type": "object", "additionalProperties": False},
        ),
        ({"type": "string", "nullable": True, "allOf": [STRING]}, {"type": ["string", "null"]}),
        ({"allOf": [{"type": "string", "nullable": True}, STRING]}, {"type": "string"}),
        ({"allOf": [{"type": "number"}, INTEGER]}, {"type": "integer"}),
        (
            {"anyOf": [{"type": "integer", "minimum": 1}, {"type": "number", "minimum": 0}]},
            {"type": "number", "minimum": 0},
        ),
        (
            {"oneOf": [{"type": "string", "maxLength": 5}, {"type": "string", "enum": ["abc"]}]},
            {"type": "string", "maxLength": 5},
        ),
        (
            {"anyOf": [{"type": "array", "items": STRING}, {"type": "array", "items": STRING, "maxItems": 2}]},
            {"type": "array", "items": STRING},
        ),
        ({"oneOf": [MODELS, STRING], "description": "Model."}, {"description": "Model.", "type": "string"}),
    ],
    ids=[
        "greatest-minimum-smallest-maximum",
        "exclusive-minimum-of-openapi-3-0",
        "size-limits-and-unique-items",
        "multiple-of-whole-numbers",
        "multiple-of-fractions",
        "narrower-format",
        "same-pattern",
        "const-within-enum-annotations-first",
        "true-is-not-1",
        "items-merge",
        "no-additional-properties-wins",
        "nullable-beside-all-of",
        "nullable-member-beside-non-nullable",
        "whole-numbers-among-numbers",
        "widest-by-its-limits",
        "widest-by-its-values",
        "widest-array",
        "widest-keeps-the-description-beside-it",
    ],
)
def test_merged_schema(schema, merged):
    assert _schemas._merged_schema(" 'doIt'", "a schema", schema, "p") == merged


# ---------------------------------------------------------------------------
# What stays refused, by name


@pytest.mark.parametrize(
    ("operation", "location", "says"),
    [
        (
            merged_body({"a": {"type": "object", "properties": {"b": STRING}}}, {"a": {"properties": {"b": INTEGER}}}),
            BODY,
            "that has allOf members that define property 'b' of property 'a' of different types ('string' and "
            "'integer'), which no value can satisfy",
        ),
        (
            merged_body({"state": {"enum": ["open"]}}, {"state": {"enum": ["closed"]}}),
            BODY,
            "that has allOf members that define property 'state' with enums that share no value",
        ),
        (
            merged_body({"code": {"type": "string", "pattern": "^[A-Z]+$"}}, {"code": {"pattern": "^[a-z]+$"}}),
            BODY,
            "that has allOf members that define property 'code' with different 'pattern' values ('^[A-Z]+$' and "
            "'^[a-z]+$'), which the import cannot merge into one",
        ),
        (
            merged_body({"due": {"type": "string", "format": "date"}}, {"due": {"format": "date-time"}}),
            BODY,
            "define property 'due' with different formats ('date' and 'date-time'), which admit different values",
        ),
        (
            merged_body({"tags": {"type": "array", "items": STRING}}, {"tags": {"items": INTEGER}}),
            BODY,
            "that has allOf members that define the items of property 'tags' of different types",
        ),
        (
            {"parameters": [query("n", {"allOf": [{"type": "integer", "minimum": 5}, {"maximum": 3}]})]},
            "parameters/0/schema",
            "a schema for parameter 'n' at 'parameters/0/schema' that has allOf members with limits that no value "
            "can meet (minimum 5 and maximum 3)",
        ),
        (
            {"parameters": [query("q", {"allOf": [{"minLength": 4}, {"type": "string", "maxLength": 2}]})]},
            "parameters/0/schema",
            "with limits that no value can meet (minLength 4 and maxLength 2)",
        ),
        (
            {"parameters": [query("q", {"allOf": [STRING, {"enum": [1, 2]}]})]},
            "parameters/0/schema",
            "that has allOf members of different types ('string' and ['integer']), which no value can satisfy",
        ),
        (
            body_fields({"n": {"type": "string", "anyOf": [INTEGER, NULL]}}),
            BODY + "/properties/n",
            "that has keywords beside 'anyOf' and its member of different types ('string' and ['integer', 'null'])",
        ),
        (
            json_body({"properties": {"a": STRING}, "anyOf": [{"properties": {"a": INTEGER}}, NULL]}),
            BODY,
            "that has keywords beside 'anyOf' and its member that define property 'a' of different types",
        ),
        (
            {"parameters": [query("q", {"anyOf": [STRING, INTEGER]})]},
            "parameters/0/schema",
            "a schema for parameter 'q' at 'parameters/0/schema' that is built with 'anyOf'; the tool cannot tell "
            "which type to send",
        ),
        (
            body_fields(
                {"when": {"oneOf": [{"type": "string", "format": "date"}, {"type": "string", "format": "time"}]}}
            ),
            BODY + "/properties/when",
            "that is built with 'oneOf'",
        ),
        (
            body_fields({"id": {"anyOf": [{"type": "string", "pattern": "^a"}, {"type": "string", "pattern": "^b"}]}}),
            BODY + "/properties/id",
            "that is built with 'anyOf'",
        ),
        (
            body_fields({"v": {"anyOf": [{}, STRING]}}),
            BODY + "/properties/v",
            "that is built with 'anyOf'",
        ),
        (
            body_fields({"n": {"anyOf": [INTEGER, {"type": "number", "minimum": 0}]}}),
            BODY + "/properties/n",
            "that is built with 'anyOf'",
        ),
        (
            body_fields({"v": {"enum": [1, "one"]}}),
            BODY + "/properties/v",
            "a schema for body field 'v' at '" + BODY + "/properties/v' that has no type and lists values of "
            "several types (integer, string)",
        ),
        (
            json_body({"enum": [{"a": 1}, "a"]}),
            BODY,
            "that has no type and lists values of several types (object, string)",
        ),
        (
            json_body(
                {
                    "anyOf": [
                        {"type": "object", "properties": {"a": STRING}},
                        {"type": "object", "properties": {"b": STRING}},
                    ]
                }
            ),
            BODY,
            "a request body schema at '"
            + BODY
            + "' that is built with 'anyOf'; the tool cannot tell which fields to send",
        ),
        (
            body_fields({"level": {"oneOf": [{"const": 1, "title": "One"}, {"const": "one", "title": "One"}]}}),
            BODY + "/properties/level",
            "that has the type ['integer', 'string']; a value the tool sends has one type",
        ),
        (
            body_fields({"level": {"oneOf": [{"const": 1}, {"const": 2, "description": "Two."}, {"maximum": 5}]}}),
            BODY + "/properties/level",
            "that is built with 'oneOf'",
        ),
        (
            body_fields({"place": {"oneOf": [{"type": "object"}, STRING]}}),
            BODY + "/properties/place",
            "that is built with 'oneOf'; the tool cannot tell which type to send",
        ),
        (
            body_fields({"id": {"allOf": [{"oneOf": [STRING, INTEGER]}, {"description": "An id."}]}}),
            BODY + "/properties/id",
            "that is built with 'oneOf'; the tool cannot tell which type to send",
        ),
        (
            body_fields({"to": {"allOf": [{"oneOf": [ADDRESS, COORDINATES]}, {"anyOf": [ADDRESS, NULL, STRING]}]}}),
            BODY + "/properties/to/allOf/1",
            "that is built with 'anyOf'; the tool cannot tell which shape to send",
        ),
        (
            body_fields({"to": {"allOf": [{"type": "object", "not": {"required": ["city"]}}]}}),
            BODY + "/properties/to/allOf/0",
            "that is built with 'not'",
        ),
        (
            {"parameters": [query("filter", {"oneOf": [{"type": "object"}, {"properties": {"a": STRING}}]})]},
            "parameters/0",
            "parameter 'filter' at 'parameters/0' that is a query parameter of type 'object'",
        ),
        (
            json_body({"type": "object", "properties": {"to": {"anyOf": [{"type": "object"}, NULL]}}}, FORM),
            FORM_BODY + "/properties/to",
            "that gives objects, which a body of media type 'application/x-www-form-urlencoded' cannot carry",
        ),
        (
            json_body({"type": "object", "additionalProperties": True}),
            BODY,
            "a request body schema at '" + BODY + "' that is an object that declares no properties but admits others "
            "by 'additionalProperties'",
        ),
        (
            json_body({"properties": {}, "additionalProperties": {"type": "string"}}),
            BODY,
            "that is an object that declares no properties but admits others by 'additionalProperties'",
        ),
        (
            json_body({"type": "object", "patternProperties": {"^x-": STRING}}, FORM),
            FORM_BODY,
            "that is an object that declares no properties but admits others by 'patternProperties'",
        ),
        (
            json_body({"allOf": [CLOSED, {"unevaluatedProperties": INTEGER}]}),
            BODY,
            "that is an object that declares no properties but admits others by 'unevaluatedProperties'",
        ),
    ],
    ids=[
        "nested-property-of-different-types",
        "enums-sharing-no-value",
        "different-patterns",
        "different-formats",
        "items-of-different-types",
        "minimum-above-maximum",
        "min-length-above-max-length",
        "type-beside-enum-of-other-values",
        "type-beside-any-of-of-another-type",
        "property-beside-any-of-of-another-type",
        "alternatives-of-two-types",
        "alternatives-of-different-formats",
        "alternatives-of-different-patterns",
        "alternatives-one-of-which-accepts-any-type",
        "alternatives-neither-of-which-takes-all",
        "enum-of-mixed-values",
        "body-enum-of-mixed-values",
        "body-of-alternative-objects",
        "enum-as-alternatives-of-several-types",
        "values-among-alternatives-with-a-limit",
        "object-or-text",
        "all-of-member-of-two-types",
        "alternatives-in-two-all-of-members",
        "all-of-member-with-not",
        "alternative-objects-in-a-query",
        "alternative-objects-in-a-form",
        "object-of-any-properties",
        "object-of-typed-additional-properties",
        "object-of-pattern-properties",
        "object-of-unevaluated-properties",
    ],
)
def test_schemas_that_admit_no_one_reading_are_refused_by_name(operation, location, says):
    with pytest.raises(ValueError) as caught:
        import_operation(operation)
    message = str(caught.value)
    assert message.startswith("OpenAPI operation 'doIt' has ")
    assert f"at '{location}' that " in message
    assert says in message


# ---------------------------------------------------------------------------
# Typing through the roads that check arguments


def enum_tool(base_url):
    """A tool whose query and body fields take 1, 2 or 3, and a model name that is any text or a known one."""
    return import_operation(
        {
            "parameters": [query("level", {"enum": [1, 2, 3]}, required=True)],
            **body_fields(
                {"priority": {"enum": [1, 2, 3]}, "model": {"anyOf": [STRING, MODELS]}}, ["priority", "model"]
            ),
        },
        base_url,
    )


async def test_values_keep_their_type_on_every_road(server, received):
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    tool = enum_tool(server.url)
    declaration, adk_callable = to_adk_function(tool)
    properties = declaration.parameters.properties
    assert {name: properties[name].type.value for name in ("level", "priority", "model")} == {
        "level": "INTEGER",
        "priority": "INTEGER",
        "model": "STRING",
    }
    lc_tool = to_langchain_tool(tool)
    assert {name: lc_tool.args[name]["type"] for name in ("level", "priority")} == dict.fromkeys(
        ("level", "priority"), "integer"
    )
    arguments = {"level": 2, "priority": 3, "model": "my-fine-tune"}
    results = {
        "run": tool.run(**arguments),
        "arun": await tool.arun(**arguments),
        "langchain": lc_tool.invoke(arguments),
        "langchain-async": await lc_tool.ainvoke(arguments),
        "adk": adk_callable(**arguments),
        # Gemini gives every number as a float.
        "adk-floats": adk_callable(level=2.0, priority=3.0, model="my-fine-tune"),
    }
    seen = {road: (result["query"], result["json"]) for road, result in results.items()}
    assert seen == dict.fromkeys(results, ([["level", "2"]], {"priority": 3, "model": "my-fine-tune"}))
    assert len(received) == len(results)


def test_checked_roads_refuse_what_the_type_does_not_admit():
    from langchain_core.tools import ToolException
    from pydantic import ValidationError

    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    tool = enum_tool("http://127.0.0.1:9")
    with pytest.raises((ValidationError, ToolException)):
        to_langchain_tool(tool).invoke({"level": "two", "priority": 2, "model": "m"})
    with pytest.raises(ValidationError):
        to_adk_function(tool)[1](level=2, priority="high", model="m")


# ---------------------------------------------------------------------------
# Integers at every depth, on every road


def array_of(items, **keywords):
    return {"type": "array", "items": items, **keywords}


def header(name, schema):
    return {"name": name, "in": "header", "schema": schema}


IDS = [7002, 7003]
ITEMS_THROUGH_ALL_OF = {"allOf": [INTEGER, {"description": "A record's id."}]}
ITEMS_THROUGH_ANY_OF = {"anyOf": [{"type": "integer", "minimum": 0}, INTEGER]}


def seen_on_the_wire(result, where):
    """What the server got at one place: query or form pairs, a header, the path, multipart texts, or JSON text."""
    if where == "json":
        return json.dumps(result["json"])  # 7002.0 and 7002 are told apart here, as a server that parses integers does
    if where == "multipart":
        return [[part["name"], part["text"]] for part in result["multipart"]]
    if where.startswith("header:"):
        return result["headers"].get(where.removeprefix("header:"))
    return result[where]


# operation, arguments (whole numbers as ints; Gemini's roads give them as floats), where the value goes, what it
# must be there
@pytest.mark.parametrize(
    ("operation", "arguments", "where", "wire"),
    [
        (
            {"parameters": [query("ids", array_of(ITEMS_THROUGH_ALL_OF))]},
            {"ids": IDS},
            "query",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        (
            {"parameters": [{**query("ids", array_of(ITEMS_THROUGH_ANY_OF)), "explode": False}]},
            {"ids": IDS},
            "query",
            [["ids", "7002,7003"]],
        ),
        (
            {"parameters": [query("ids", array_of({"oneOf": [{"const": 7002, "title": "A"}, {"const": 7003}]}))]},
            {"ids": IDS},
            "query",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        (
            {"parameters": [query("ids", array_of({"type": ["integer", "null"], "allOf": [{"minimum": 1}]}))]},
            {"ids": IDS},
            "query",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        (
            {"parameters": [query("ids", {"nullable": True, "allOf": [array_of(ITEMS_THROUGH_ALL_OF)]})]},
            {"ids": IDS},
            "query",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        ({"parameters": [query("level", LEVELS, required=True)]}, {"level": 10}, "query", [["level", "10"]]),
        (
            {"parameters": [header("X-Ids", array_of(ITEMS_THROUGH_ALL_OF))]},
            {"X_Ids": IDS},
            "header:x-ids",
            "7002,7003",
        ),
        (
            {"parameters": [{"name": "ids", "in": "path", "required": True, "schema": array_of(ITEMS_THROUGH_ANY_OF)}]},
            {"ids": IDS},
            "path",
            "/json/op/7002,7003",
        ),
        (
            json_body({"type": "object", "properties": {"ids": array_of(ITEMS_THROUGH_ALL_OF)}}, FORM),
            {"ids": IDS},
            "form",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        (
            json_body({"type": "object", "properties": {"ids": array_of(ITEMS_THROUGH_ANY_OF)}}, "multipart/form-data"),
            {"ids": IDS},
            "multipart",
            [["ids", "7002"], ["ids", "7003"]],
        ),
        (
            body_fields({"grid": array_of(array_of(ITEMS_THROUGH_ALL_OF))}),
            {"grid": [IDS, [1]]},
            "json",
            '{"grid": [[7002, 7003], [1]]}',
        ),
        (
            body_fields({"pair": {"type": "array", "prefixItems": [ITEMS_THROUGH_ALL_OF, STRING]}}),
            {"pair": [7002, "a"]},
            "json",
            '{"pair": [7002, "a"]}',
        ),
        (
            body_fields({"ids": array_of({"anyOf": [INTEGER, STRING]})}),
            {"ids": [7002, "a"]},
            "json",
            '{"ids": [7002, "a"]}',
        ),
        (
            body_fields(
                {"ids": {"anyOf": [array_of(ITEMS_THROUGH_ALL_OF), array_of(ITEMS_THROUGH_ALL_OF, maxItems=2)]}}
            ),
            {"ids": IDS},
            "json",
            '{"ids": [7002, 7003]}',
        ),
        (
            body_fields({"level": {"anyOf": [{"const": 1, "description": "Low."}, {"const": 10}]}}, ["level"]),
            {"level": 10},
            "json",
            '{"level": 10}',
        ),
    ],
    ids=[
        "query-items-through-all-of",
        "query-items-through-any-of-not-exploded",
        "query-items-enum-as-alternatives",
        "query-items-of-a-type-list-beside-all-of",
        "query-array-nullable-beside-all-of",
        "query-enum-as-alternatives-beside-type",
        "header-items-through-all-of",
        "path-items-through-any-of",
        "form-field-items-through-all-of",
        "multipart-field-items-through-any-of",
        "json-nested-items-through-all-of",
        "json-tuple-items",
        "json-items-of-several-types",
        "json-array-alternatives-the-widest-of-which-takes-all",
        "json-enum-as-alternatives-without-type",
    ],
)
async def test_integers_go_out_as_integers_at_every_depth_on_every_road(
    server, received, road, operation, arguments, where, wire
):
    endpoint = {"base_url": server.url, "path": "/json/op/{ids}" if where == "path" else "/json/op", "method": "POST"}
    tool = RestApiTool.from_openapi_operation({"operationId": "doIt", **operation}, endpoint)
    result = await road(tool, **arguments)
    assert seen_on_the_wire(result, where) == wire
    assert len(received) == 1


# ---------------------------------------------------------------------------
# Integers inside object fields, on every road

NUMBER = {"type": "number"}
# A rule as PagerDuty's escalation policies give it: an integer reached through allOf, beside objects of ids.
RULE = {
    "type": "object",
    "properties": {
        "escalation_delay_in_minutes": {"allOf": [INTEGER, {"description": "Minutes before the next rule."}]},
        "targets": {"type": "array", "items": {"type": "object", "properties": {"id": STRING}}},
    },
}
# Targets told apart by their kind: only a user target has an integer id.
USER_OR_TEAM = {
    "oneOf": [
        {"type": "object", "properties": {"kind": {"enum": ["user"]}, "id": INTEGER}, "required": ["kind"]},
        {"type": "object", "properties": {"kind": {"enum": ["team"]}, "id": STRING}, "required": ["kind"]},
    ]
}


# body field schema, the value given (whole numbers as ints; Gemini's roads give them as floats), the JSON text the
# server gets for it
@pytest.mark.parametrize(
    ("schema", "value", "wire"),
    [
        (
            {"type": "object", "properties": {"delay": INTEGER, "ratio": NUMBER, "name": STRING}},
            {"delay": 7, "ratio": 0.5, "name": "7", "extra": 0.25},
            '{"delay": 7, "ratio": 0.5, "name": "7", "extra": 0.25}',
        ),
        (
            {"type": "object", "properties": {"name": STRING, "escalation_rules": {"type": "array", "items": RULE}}},
            {"name": "Ops", "escalation_rules": [{"escalation_delay_in_minutes": 107, "targets": [{"id": "P1"}]}]},
            '{"name": "Ops", "escalation_rules": [{"escalation_delay_in_minutes": 107, "targets": [{"id": "P1"}]}]}',
        ),
        (
            {"type": "array", "items": {"properties": {"delay": INTEGER, "weight": NUMBER}}},
            [{"delay": 7, "weight": 1.5}, {"delay": 8}],
            '[{"delay": 7, "weight": 1.5}, {"delay": 8}]',
        ),
        (
            {"type": "object", "additionalProperties": {"type": "integer", "minimum": 0}},
            {"apples": 3, "pears": 12},
            '{"apples": 3, "pears": 12}',
        ),
        (
            {"type": "object", "properties": {"counts": {"additionalProperties": {"type": "array", "items": INTEGER}}}},
            {"counts": {"a": [1, 2]}},
            '{"counts": {"a": [1, 2]}}',
        ),
        (
            {"type": "object", "properties": {"target": USER_OR_TEAM, "at": {"type": ["integer", "null"]}}},
            {"target": {"kind": "user", "id": 7}, "at": 1700000000},
            '{"target": {"kind": "user", "id": 7}, "at": 1700000000}',
        ),
        (USER_OR_TEAM, {"kind": "user", "id": 7}, '{"kind": "user", "id": 7}'),
        (
            {"anyOf": [{"properties": {"n": INTEGER, "a": STRING}}, {"properties": {"n": {"enum": [1, 2, 3]}}}]},
            {"n": 3, "a": "x"},
            '{"n": 3, "a": "x"}',
        ),
        (
            {"type": "object", "properties": {"pair": {"type": "array", "prefixItems": [INTEGER, NUMBER]}}},
            {"pair": [7, 0.5]},
            '{"pair": [7, 0.5]}',
        ),
        (
            {
                "properties": {"size": INTEGER, "label": STRING},
                "anyOf": [{"required": ["size"]}, {"required": ["label"]}],
            },
            {"size": 7},
            '{"size": 7}',
        ),
        (
            {"nullable": True, "allOf": [{"type": "object", "properties": {"page": {"anyOf": [INTEGER, NULL]}}}]},
            {"page": 2},
            '{"page": 2}',
        ),
    ],
    ids=[
        "nested-object",
        "arrays-of-objects-as-pagerduty-gives-them",
        "array-of-objects",
        "additional-properties-map",
        "map-of-arrays",
        "alternatives-told-apart-by-a-required-kind",
        "field-of-alternatives",
        "alternatives-that-agree",
        "tuple-inside-an-object",
        "alternatives-that-only-choose-required-properties",
        "nullable-object-through-all-of",
    ],
)
async def test_integers_inside_object_fields_go_out_as_integers_on_every_road(
    server, received, road, schema, value, wire
):
    tool = import_operation(body_fields({"field": schema, "note": STRING}), server.url)
    declared = tool.input_schema.model_json_schema()["properties"]["field"]
    result = await road(tool, field=value, note="n")
    assert json.dumps(result["json"]) == f'{{"field": {wire}, "note": "n"}}'
    assert len(received) == 1
    # The field is offered as before: an object (or array) whose inner schema is not shown.
    assert "properties" not in declared and "additionalProperties" not in declared


# record -> the field's value and the JSON text the server gets for it
@pytest.mark.parametrize(
    ("record", "value", "wire"),
    [
        (
            {"param_type": "object", "value_schema": {"properties": {"delay": INTEGER, "ratio": NUMBER}}},
            {"delay": 7, "ratio": 0.5},
            '{"delay": 7, "ratio": 0.5}',
        ),
        (
            {"param_type": "array", "items": {"type": "object", "properties": {"ids": {"items": INTEGER}}}},
            [{"ids": [1, 2]}],
            '[{"ids": [1, 2]}]',
        ),
        (
            {"param_type": "array", "value_schema": {"items": {"additionalProperties": INTEGER}}},
            [{"a": 1}],
            '[{"a": 1}]',
        ),
    ],
    ids=["object-schema", "array-items", "array-schema"],
)
async def test_a_record_that_carries_its_schema_sends_integers_inside_it_on_every_road(
    server, received, road, record, value, wire
):
    endpoint = {"base_url": server.url, "path": "/json/op", "method": "POST"}
    parameter = {"name": "field", "py_name": "field", "location": "body", "required": True, **record}
    tool = RestApiTool("do_it", "Does it.", endpoint, [parameter])
    result = await road(tool, field=value)
    assert json.dumps(result["json"]) == f'{{"field": {wire}}}'
    assert len(received) == 1


# ---------------------------------------------------------------------------
# Fields that are objects of any properties


@pytest.mark.parametrize(
    ("schema", "value"),
    [
        ({"oneOf": [ADDRESS, COORDINATES], "description": "Where."}, {"city": "Oslo"}),
        ({"anyOf": [ADDRESS, {"allOf": [COORDINATES, {"description": "A point."}]}, NULL]}, {"lat": 59.9, "lon": 10.7}),
        ({"nullable": True, "oneOf": [ADDRESS, COORDINATES]}, None),
        ({"nullable": True, "allOf": [{"oneOf": [ADDRESS, COORDINATES]}]}, {"lat": 59.9, "lon": 10.7}),
        ({"allOf": [{"anyOf": [ADDRESS, COORDINATES]}, {"description": "Where."}]}, {"city": "Oslo"}),
        ({"type": "object", "oneOf": [{"required": ["city"]}, {"required": ["lat", "lon"]}]}, {"city": "Oslo"}),
    ],
    ids=[
        "one-of",
        "any-of-with-null",
        "nullable-one-of",
        "nullable-beside-an-all-of-of-one-of",
        "all-of-member-any-of",
        "object-whose-alternatives-name-required-properties",
    ],
)
async def test_alternative_objects_in_a_json_body_are_sent_as_given(server, received, road, schema, value):
    tool = import_operation(body_fields({"place": schema, "note": STRING}), server.url)
    field = tool.input_schema.model_fields["place"]
    assert (field.annotation, field.is_required()) == (dict | None, False)
    result = await road(tool, place=value, note="n")
    assert result["json"] == ({"note": "n"} if value is None else {"place": value, "note": "n"})
    assert len(received) == 1


# ---------------------------------------------------------------------------
# Alternatives that only choose which properties are required

# GitHub's gists/update: the description, the files, or both.
GIST = {
    "type": "object",
    "nullable": True,
    "properties": {
        "description": STRING,
        "files": {"type": "object", "additionalProperties": {"type": "object", "properties": {"content": STRING}}},
    },
    "anyOf": [{"required": ["description"]}, {"required": ["files"]}],
}
# Intercom's createDataEvent: members with titles, each naming the properties that one way of naming a user needs.
EVENT = {
    "type": "object",
    "title": "Create Data Event Request",
    "properties": {"event_name": STRING, "created_at": INTEGER, "id": STRING, "email": STRING},
    "anyOf": [
        {"title": "id required", "required": ["event_name", "created_at", "id"]},
        {"title": "email required", "required": ["event_name", "created_at", "email"]},
    ],
}
PET = {"type": "object", "properties": {"name": STRING, "age": INTEGER, "tag": STRING}, "required": ["name"]}


# body schema -> {field: required}, the arguments of a call (sent as the body, whole numbers as integers)
@pytest.mark.parametrize(
    ("schema", "fields", "arguments"),
    [
        (GIST, {"description": False, "files": False}, {"files": {"a.py": {"content": "print(1)"}}}),
        (
            EVENT,
            dict.fromkeys(("event_name", "created_at", "id", "email"), False),
            {"event_name": "signed-up", "created_at": 1671028894, "email": "a@example.com"},
        ),
        (
            {**PET, "oneOf": [{"required": ["age"]}, {"required": ["tag"], "description": "Tagged."}]},
            {"name": True, "age": False, "tag": False},
            {"name": "Rex", "age": 3},
        ),
        # Intercom's CreateContact: alternatives of one object, which itself chooses among its properties.
        (
            {"oneOf": [{**PET, "required": [], "anyOf": [{"required": ["name"]}, {"required": ["tag"]}]}]},
            {"name": False, "age": False, "tag": False},
            {"age": 3, "tag": "t1"},
        ),
        (
            {"type": "object", "allOf": [PET, {"oneOf": [{"required": ["age"]}, {"required": ["tag"]}]}]},
            {"name": True, "age": False, "tag": False},
            {"name": "Rex", "tag": "t1"},
        ),
    ],
    ids=[
        "gist-update",
        "members-with-titles",
        "beside-the-objects-own-required",
        "inside-a-one-of",
        "in-an-all-of-member",
    ],
)
async def test_a_body_whose_alternatives_only_choose_required_properties_is_imported(
    server, received, road, schema, fields, arguments
):
    tool = import_operation(json_body(schema), server.url)
    assert {name: field.is_required() for name, field in tool.input_schema.model_fields.items()} == fields
    result = await road(tool, **arguments)
    assert json.dumps(result["json"]) == json.dumps(arguments)
    assert len(received) == 1


# the alternatives beside an object's properties, which must stay refused: each gives more than required names
# (a field's alternatives are read member by member, so a member that cannot be read is named itself)
@pytest.mark.parametrize(
    ("alternatives", "says"),
    [
        ({"anyOf": [{"required": ["name"]}, {"required": ["tag"], "properties": {"tag": INTEGER}}]}, "'anyOf'"),
        ({"oneOf": [{"required": ["name"], "type": "object"}, {"required": ["tag"]}]}, "'oneOf'"),
        ({"anyOf": [{"required": ["name"]}, {"required": ["tag"], "minProperties": 2}]}, "'anyOf'"),
        ({"oneOf": [{"required": ["name"], "additionalProperties": False}, {"required": ["tag"]}]}, "'oneOf'"),
        ({"anyOf": [{"required": ["name"]}, {"$ref": "#/components/schemas/Tagged"}]}, "'anyOf'|a reference object"),
        ({"anyOf": [{"required": ["name"]}, ["tag"]]}, "'anyOf'|no schema object"),
        ({"anyOf": [{"required": "name"}, {"required": ["tag"]}]}, "'anyOf'"),
        ({"anyOf": [{"required": ["name"]}, {"not": {"required": ["tag"]}}]}, "'anyOf'"),
        ({"not": {"required": ["name", "tag"]}}, "'not'"),
    ],
    ids=[
        "a-member-with-properties",
        "a-member-with-a-type",
        "a-member-with-a-size-limit",
        "a-member-that-closes-the-object",
        "a-member-that-is-a-reference",
        "a-member-that-is-no-schema",
        "required-that-is-no-list",
        "a-member-with-an-exclusion",
        "an-exclusion",
    ],
)
@pytest.mark.parametrize("place", ["body", "field"])
def test_alternatives_that_give_more_than_required_names_stay_refused(alternatives, says, place):
    schema = {"properties": PET["properties"], **alternatives}
    operation = json_body({"type": "object", **schema}) if place == "body" else body_fields({"pet": schema})
    with pytest.raises(ValueError, match=f"^OpenAPI operation 'doIt' .*(that is built with {says})"):
        import_operation(operation)


# ---------------------------------------------------------------------------
# Bodies that declare no fields


# request body -> the Content-Type and the body the server gets when the call gives no body values
@pytest.mark.parametrize(
    ("operation", "content_type", "body"),
    [
        (json_body(CLOSED, body_required=True), "application/json", b"{}"),
        (json_body({"type": "object", "description": "Empty body"}, body_required=True), "application/json", b"{}"),
        (
            json_body({"additionalProperties": False}, "application/vnd.api+json", True),
            "application/vnd.api+json",
            b"{}",
        ),
        (json_body(CLOSED, FORM, body_required=True), FORM, b""),
        (json_body(CLOSED, MULTIPART, body_required=True), MULTIPART, b"--{boundary}--\r\n"),
        (json_body(CLOSED), None, b""),
        (json_body({"type": "object"}, body_required=False), None, b""),
        (json_body({"allOf": [CLOSED, {"description": "Nothing to say."}]}, FORM), None, b""),
    ],
    ids=[
        "closed-object-required",
        "object-without-properties-required",
        "json-type-required",
        "form-required",
        "multipart-required",
        "closed-object-optional",
        "object-without-properties-optional",
        "form-through-all-of-optional",
    ],
)
async def test_a_body_that_declares_no_fields_is_sent_empty_when_required(
    server, received, road, operation, content_type, body
):
    tool = import_operation({**operation, "parameters": [query("q", STRING)]}, server.url)
    assert list(tool.input_schema.model_fields) == ["q"]
    result = await road(tool, q="x")
    assert result["query"] == [["q", "x"]]
    (request,) = received
    sent_type = request.headers.get("content-type")
    if content_type is None:
        assert sent_type is None
    else:
        assert sent_type.split(";")[0] == content_type
    if content_type == MULTIPART:
        boundary = sent_type.split("boundary=", 1)[1]
        body = body.replace(b"{boundary}", boundary.encode())
        assert result["multipart"] == []
    assert request.body == body


async def test_a_required_body_goes_out_empty_when_the_call_gives_none_of_its_fields(server, received, call):
    tool = import_operation(body_fields({"note": STRING}, body_required=True), server.url)
    for arguments, sent in [({}, {}), ({"note": "n"}, {"note": "n"})]:
        result = await call(tool, **arguments)
        assert result["json"] == sent
    assert len(received) == 2


# ---------------------------------------------------------------------------
# The JSON types a schema's values may take, however it is spelled


# schema -> the types its values take as the import reads them (null among them); none for values of any type
@pytest.mark.parametrize(
    ("schema", "types"),
    [
        ({"allOf": [{"properties": {"a": STRING}}]}, ["object"]),
        ({"additionalProperties": STRING}, ["object"]),
        ({"additionalProperties": False}, ["object"]),
        ({"oneOf": [{"type": "object"}, STRING]}, ["object", "string"]),
        ({"type": "number", "oneOf": [INTEGER, STRING]}, ["number"]),
        ({"anyOf": [INTEGER, {"type": "number"}]}, ["number"]),
        ({"anyOf": [INTEGER, {"type": "string"}, {"type": "number"}]}, ["string", "number"]),
        ({"anyOf": [STRING, MODELS, NULL]}, ["string", "null"]),
        ({"nullable": True, "oneOf": [INTEGER, STRING]}, ["integer", "string", "null"]),
        ({"anyOf": [INTEGER, {}]}, []),
        ({"enum": [1, 2, 3]}, ["integer"]),
        ({"enum": [1, None]}, ["integer", "null"]),
        ({"enum": [1, 2.5, None]}, ["number", "null"]),
        ({"const": {"a": 1}}, ["object"]),
        ({"enum": [{"a": 1}, "x"]}, ["object", "string"]),
        ({"enum": [1, "one"], "items": STRING}, ["integer", "string"]),
        ({"oneOf": [{"const": 1, "title": "One"}, {"const": 10, "description": "Ten."}]}, ["integer"]),
        ({"type": ["integer", "null"], "anyOf": [{"const": 1}, {"const": 10}, NULL]}, ["integer", "null"]),
        ({"type": "integer", "anyOf": [{"const": 1}, {"const": 10}, NULL]}, ["integer"]),
        ({"oneOf": [{"type": "string", "const": "a"}, {"enum": ["b", "c"]}]}, ["string"]),
        ({"type": "string", "nullable": True}, ["string", "null"]),
        ({"type": ["integer", "null"]}, ["integer", "null"]),
        ({"type": "INTEGER"}, ["integer"]),
        ({"description": "Anything."}, []),
        ({}, []),
    ],
    ids=[
        "all-of-object",
        "additional-properties",
        "closed-object",
        "alternatives",
        "type-beside-alternatives",
        "numbers",
        "alternatives-of-three-types",
        "text-or-null",
        "nullable-beside-alternatives",
        "alternatives-one-of-which-says-nothing",
        "integers",
        "enum",
        "numbers-and-null",
        "object-const",
        "enum-of-several-types",
        "listed-values-before-keywords",
        "enum-as-alternatives",
        "enum-as-alternatives-beside-type-and-null",
        "enum-as-alternatives-with-null-beside-a-type-without",
        "enum-as-const-and-enum-members",
        "nullable",
        "type-list",
        "type-in-upper-case",
        "nothing",
        "empty",
    ],
)
def test_types_a_schema_gives_its_values(schema, types):
    assert _schemas._type_list(_schemas._typed_schema(" 'doIt'", "a schema", schema, "p")) == types


def test_a_field_whose_schema_says_nothing_of_its_type_is_text():
    assert _schemas._value_type(" 'doIt'", "a schema", {"description": "Anything."}, "p")[:2] == ("string", False)


# schema -> the schema the import reads it as, its items read alike however deep
@pytest.mark.parametrize(
    ("schema", "typed"),
    [
        (
            {"type": "array", "items": {"allOf": [INTEGER, {"description": "An id."}]}},
            {"type": "array", "items": {"type": "integer", "description": "An id."}},
        ),
        (
            {"type": "array", "items": {"anyOf": [{"type": "integer", "minimum": 0}, INTEGER]}},
            {"type": "array", "items": {"type": "integer"}},
        ),
        (
            {"type": "array", "items": {"type": "array", "items": {"allOf": [INTEGER, {"maximum": 9}]}}},
            {"type": "array", "items": {"type": "array", "items": {"type": "integer", "maximum": 9}}},
        ),
        (
            {"type": "array", "items": {"allOf": [INTEGER], "nullable": True}},
            {"type": "array", "items": {"type": ["integer", "null"]}},
        ),
        (
            {"type": "array", "prefixItems": [INTEGER, STRING]},
            {"type": "array", "items": {"type": ["integer", "string"]}},
        ),
        (
            {"type": "array", "prefixItems": [INTEGER], "items": {"enum": [1.5]}},
            {"type": "array", "items": {"type": "number"}},
        ),
        (
            {"anyOf": [{"type": "array", "items": INTEGER}, {"type": "array", "items": STRING}]},
            {"type": "array", "items": {"type": ["integer", "string"]}},
        ),
        (
            {"anyOf": [{"type": "array", "items": INTEGER}, {"type": "array"}]},
            {"type": "array"},
        ),
        (
            {"oneOf": [{"type": "object", "properties": {"a": STRING}}, {"type": "object"}], "description": "A."},
            {"type": "object", "description": "A."},
        ),
        (
            {"type": "array", "items": {"oneOf": [{"const": 1, "title": "One"}, {"const": 2}]}},
            {"type": "array", "items": {"type": "integer", "enum": [1, 2]}},
        ),
    ],
    ids=[
        "items-through-all-of",
        "items-through-any-of",
        "nested-items-through-all-of",
        "nullable-items-of-openapi-3-0",
        "tuple",
        "tuple-and-items",
        "arrays-among-alternatives",
        "an-array-of-any-items-among-alternatives",
        "alternative-objects",
        "items-enum-as-alternatives",
    ],
)
def test_schemas_are_read_at_every_depth(schema, typed):
    assert _schemas._typed_schema(" 'doIt'", "a schema", schema, "p") == typed


def test_a_schema_that_holds_itself_is_read_once():
    tree: dict = {"type": "array"}
    tree["items"] = {"anyOf": [tree, NULL]}
    typed = _schemas._typed_schema(" 'doIt'", "a schema", tree, "p")
    assert typed["type"] == "array" and typed["items"]["type"] == ["array", "null"]
    assert typed["items"]["items"] is typed["items"]


# ---------------------------------------------------------------------------
# Documents whose definitions share their parts at every level


def sharing_chain(name, level, leaf):
    """Definitions <name>0 .. <name>N, each made by `level` of a reference to the next one; the last is `leaf`."""
    levels = shared_schemas.LEVELS
    defs = {f"{name}{i}": level(f"#/components/schemas/{name}{i + 1}") for i in range(levels)}
    return {**defs, f"{name}{levels}": leaf}


def nested_lists(item_type, depth):
    for _ in range(depth):
        item_type = list[item_type]
    return item_type


OBJECT_LEAF = {"type": "object", "properties": {"v": INTEGER}}

# (how each level refers twice to the next, the last level, the type of a field that is the first level)
SHARING_LEVELS = {
    "properties": (
        lambda ref: {"type": "object", "properties": {"a": {"$ref": ref}, "b": {"$ref": ref}}},
        INTEGER,
        dict,
    ),
    "all-of": (lambda ref: {"allOf": [{"$ref": ref}, {"$ref": ref}]}, OBJECT_LEAF, dict),
    "one-of": (lambda ref: {"oneOf": [{"$ref": ref}, {"$ref": ref, "description": "Again."}]}, OBJECT_LEAF, dict),
    # Arrays of arrays are typed 32 levels deep, plain lists below, as any field's.
    "array-items": (
        lambda ref: {"type": "array", "items": {"allOf": [{"$ref": ref}, {"$ref": ref}]}},
        INTEGER,
        nested_lists(list, 32),
    ),
}


@pytest.mark.parametrize(("level", "leaf", "typed"), SHARING_LEVELS.values(), ids=SHARING_LEVELS.keys())
def test_a_resolved_document_whose_definitions_share_their_parts_imports_at_once(level, leaf, typed):
    """Two such chains, alike but for their last level's description, merged as one field's allOf members.

    Resolved as the README's recipe does, each definition is one object that 2**40 paths lead to: merged and
    compared once each, the import ends at once.
    """
    defs = {**sharing_chain("d", level, leaf), **sharing_chain("e", level, {**leaf, "description": "Another."})}
    field = {"allOf": [{"$ref": "#/components/schemas/d0"}, {"$ref": "#/components/schemas/e0"}]}
    document = jsonref.replace_refs(
        {"components": {"schemas": defs}, "paths": {"/p": {"post": body_fields({"p": field})}}}, proxies=False
    )
    with ends_within():
        tool = import_operation(document["paths"]["/p"]["post"])
        declaration, _ = to_adk_function(tool)
        to_langchain_tool(tool)
    assert field_types(tool) == {"p": (typed | None, False)}
    assert declaration.parameters.properties["p"].any_of[0].type == ("OBJECT" if typed is dict else "ARRAY")


@pytest.mark.parametrize(
    "field", [lambda node: node, lambda node: {"type": "array", "items": node}], ids=["object", "array-of-objects"]
)
def test_a_field_schema_shared_past_the_bound_is_named_by_its_size_in_the_tools_text_form(field):
    # The tool keeps each field's schema as read, its shared parts shared; written out, this one (mappings held twice
    # at 16 levels) makes some 200,000 mappings, and one that shares them at 40 levels would never end.
    node = shared_schemas.mappings_doubling(16)["properties"]["x"]
    tool = import_operation(body_fields({"x": field(node), "y": {"type": "array", "items": INTEGER}}))
    with ends_within():
        text = repr(tool)
    assert text.startswith("RestApiTool(name='do_it'") and len(text) < 10_000
    assert "mappings and lists written out>" in text and "items={'type': 'integer'}" in text


def laughing_document(field):
    """A YAML document of a few dozen lines whose body field "x" is `field`, where `*l40` stands for a list of the
    same list twice, that of the next twice, 40 times over: YAML aliases share each level's list."""
    lines = ["x-lists:", "  l0: &l0 [1]"]
    lines += [f"  l{i}: &l{i} [*l{i - 1}, *l{i - 1}]" for i in range(1, 41)]
    lines += [
        "requestBody:",
        "  content:",
        "    application/json:",
        "      schema:",
        "        type: object",
        "        properties:",
        f"          x: {field}",
    ]
    return yaml.safe_load("\n".join(lines))


# (the field, where the value is, what it is, how many mappings and lists it makes written out): a default is written
# out in the tool's schema, values listed by allOf members are compared, and so are those of alternatives.
LAUGHING_VALUES = {
    "default": ("{type: array, default: *l40}", "default", "default", 2**41 - 1),
    "enums-merged": ("{allOf: [{enum: [*l40]}, {enum: [*l40, 2]}]}", "allOf/0/enum", "enum", 2**41),
    "const-alternatives": ("{oneOf: [{const: *l40}, {const: [1]}]}", "oneOf/0/const", "const", 2**41 - 1),
}


@pytest.mark.parametrize(("field", "place", "keyword", "size"), LAUGHING_VALUES.values(), ids=LAUGHING_VALUES.keys())
def test_a_value_that_yaml_aliases_share_past_the_bound_is_refused_at_once(field, place, keyword, size):
    with ends_within(), pytest.raises(ValueError) as refused:
        import_operation(laughing_document(field))
    assert str(refused.value) == (
        f"OpenAPI operation 'doIt' has a schema for body field 'x' at '{BODY}/properties/x/{place}' that has a "
        f"{keyword} that would make {size} mappings and lists written out, more than the 100000 allowed"
    )
