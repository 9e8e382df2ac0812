"""Whole numbers inside object and array values: integers where the schema says so, everything else as given."""

import copy

import pytest

from vorel_connectors_tools.predefined import _integers

INTEGER = {"type": "integer"}
NUMBER = {"type": "number"}
STRING = {"type": "string"}


def converted(schema, value):
    # repr tells 7 from 7.0 and True from 1.
    return repr(_integers.as_integers(schema, value))


# schema, value (as Gemini gives it: every number a float), what the tool sends
@pytest.mark.parametrize(
    ("schema", "value", "expected"),
    [
        ({"properties": {"n": INTEGER}}, {"n": 7.0}, {"n": 7}),
        ({"properties": {"n": {"type": "INTEGER"}}}, {"n": 7.0}, {"n": 7}),
        ({"properties": {"n": {"type": ["integer", "string", "null"]}}}, {"n": 7.0}, {"n": 7}),
        ({"properties": {"n": {"enum": [1, 7]}}}, {"n": 7.0}, {"n": 7}),
        ({"properties": {"n": {"allOf": [NUMBER, INTEGER]}}}, {"n": 7.0}, {"n": 7}),
        ({"allOf": [{"properties": {"n": NUMBER}}, {"properties": {"n": INTEGER}}]}, {"n": 7.0}, {"n": 7}),
        ({"additionalProperties": INTEGER, "properties": {"x": NUMBER}}, {"x": 1.0, "y": 2.0}, {"x": 1.0, "y": 2}),
        ({"items": {"items": INTEGER}}, [[1.0, 2.0], []], [[1, 2], []]),
        ({"prefixItems": [INTEGER, NUMBER], "items": INTEGER}, [1.0, 2.0, 3.0], [1, 2.0, 3]),
        ({"items": [NUMBER, INTEGER], "additionalItems": INTEGER}, [1.0, 2.0, 3.0], [1.0, 2, 3]),
        (
            {"anyOf": [{"properties": {"n": INTEGER}}, {"properties": {"n": {"type": "integer", "minimum": 0}}}]},
            {"n": 7.0},
            {"n": 7},
        ),
        (
            {
                "oneOf": [
                    {"properties": {"n": INTEGER}, "required": ["n"]},
                    {"properties": {"m": NUMBER}, "required": ["m"]},
                ]
            },
            {"n": 7.0},
            {"n": 7},
        ),
        (
            {"oneOf": [{"properties": {"n": INTEGER}}, {"properties": {"n": NUMBER}, "additionalProperties": False}]},
            {"n": 7.0, "o": 1.0},
            {"n": 7, "o": 1.0},
        ),
        (
            {"oneOf": [{"properties": {"k": {"const": "a"}, "n": INTEGER}}, {"properties": {"k": {"const": "b"}}}]},
            {"k": "a", "n": 7.0},
            {"k": "a", "n": 7},
        ),
        (
            {
                "type": "object",
                "properties": {"n": INTEGER},
                "anyOf": [{"properties": {"n": NUMBER}}, {"required": ["m"]}],
            },
            {"n": 7.0},
            {"n": 7},
        ),
        ({"oneOf": [INTEGER, STRING]}, 7.0, 7),
        ({"properties": {"n": {"oneOf": [{"const": 1, "title": "One"}, {"const": 7}]}}}, {"n": 7.0}, {"n": 7}),
    ],
    ids=[
        "property",
        "type-in-upper-case",
        "type-list-without-number",
        "enum-of-integers",
        "all-of-narrows-a-number",
        "all-of-members-define-one-property",
        "additional-properties-beside-properties",
        "nested-arrays",
        "tuple-then-items",
        "older-tuple-form",
        "alternatives-that-agree",
        "the-only-alternative-that-has-the-required-property",
        "the-only-alternative-that-admits-the-extra-key",
        "the-only-alternative-whose-const-matches",
        "own-properties-beside-alternatives-that-say-number",
        "the-only-alternative-that-takes-numbers",
        "enum-written-member-by-member",
    ],
)
def test_whole_floats_become_integers_where_the_schema_says_integer(schema, value, expected):
    assert converted(schema, value) == repr(expected)


# schema, value: nothing in the value changes
@pytest.mark.parametrize(
    ("schema", "value"),
    [
        ({"properties": {"n": NUMBER}}, {"n": 7.0}),
        ({"properties": {"n": {"type": ["integer", "number"]}}}, {"n": 7.0}),
        ({"properties": {"n": {"enum": [1, 7.5]}}}, {"n": 7.0}),
        ({"properties": {"n": INTEGER}}, {"n": 7.5, "m": 7.0}),
        ({"properties": {"n": INTEGER}}, {"n": True}),
        ({"properties": {"n": INTEGER}}, {"n": "7.0"}),
        ({"properties": {"n": INTEGER}}, {"n": float("inf")}),
        ({"properties": {"n": INTEGER}}, {"n": None}),
        ({"properties": {"n": {}}}, {"n": 7.0}),
        ({"properties": {"n": {"$ref": "#/components/schemas/Id"}}}, {"n": 7.0}),
        ({"additionalProperties": INTEGER, "patternProperties": {"^x": NUMBER}}, {"x1": 7.0}),
        ({"additionalProperties": True}, {"n": 7.0}),
        ({"anyOf": [{"properties": {"n": INTEGER}}, {"properties": {"n": NUMBER}}]}, {"n": 7.0}),
        ({"anyOf": [{"properties": {"n": INTEGER}}, {"properties": {"m": STRING}}]}, {"n": 7.0}),
        ({"oneOf": [{"properties": {"n": INTEGER}, "required": ["m"]}]}, {"n": 7.0}),
        ({"anyOf": [INTEGER, NUMBER]}, 7.0),
        ({"items": INTEGER}, {"n": 7.0}),
        ({"properties": {"n": INTEGER}}, [7.0]),
        ({"type": "object", "properties": {"n": INTEGER}}, "text"),
    ],
    ids=[
        "number",
        "type-list-with-number",
        "enum-with-a-fraction",
        "a-fraction-and-an-undescribed-key",
        "boolean",
        "text",
        "infinity",
        "null",
        "property-of-any-type",
        "reference-that-was-not-followed",
        "a-key-that-a-pattern-may-claim",
        "additional-properties-of-any-type",
        "alternatives-that-disagree",
        "an-alternative-that-says-nothing-of-the-key",
        "no-alternative-can-hold-the-value",
        "integer-beside-number",
        "items-of-an-object",
        "properties-of-an-array",
        "an-object-schema-for-a-text",
    ],
)
def test_anything_else_stays_as_given(schema, value):
    assert _integers.as_integers(schema, value) is value


def test_the_given_containers_are_left_as_they_are():
    value = {"rules": [{"delay": 7.0, "name": "a"}, {"delay": 8.5}], "tags": ["x"]}
    before = copy.deepcopy(value)
    schema = {"properties": {"rules": {"items": {"properties": {"delay": INTEGER}}}, "tags": {"items": STRING}}}
    result = _integers.as_integers(schema, value)
    assert repr(result) == repr({"rules": [{"delay": 7, "name": "a"}, {"delay": 8.5}], "tags": ["x"]})
    assert repr(value) == repr(before)
    # What did not change is passed on, not copied.
    assert result["tags"] is value["tags"] and result["rules"][1] is value["rules"][1]


def test_a_schema_that_holds_itself_is_followed_as_deep_as_the_value():
    tree: dict = {"type": "object", "properties": {"size": INTEGER}}
    tree["properties"]["children"] = {"type": "array", "items": tree}
    tree["allOf"] = [tree]
    tree["anyOf"] = [tree, {"type": "null"}]
    value = {"size": 1.0, "children": [{"size": 2.0, "children": []}]}
    assert converted(tree, value) == repr({"size": 1, "children": [{"size": 2, "children": []}]})


def test_a_value_deeper_than_the_walk_goes_is_sent_as_given_below_it():
    schema: dict = {"properties": {"n": INTEGER}}
    schema["properties"]["next"] = schema
    value = inner = {"n": 1.0}
    for _ in range(_integers.MAX_DEPTH * 4):
        inner["next"] = {"n": 1.0}
        inner = inner["next"]
    result = _integers.as_integers(schema, value)
    assert type(result["n"]) is int
    deepest = result
    while "next" in deepest:
        deepest = deepest["next"]
    assert type(deepest["n"]) is float


def test_alternatives_nested_in_alternatives_are_read_once_per_part_of_the_value():
    # Both alternatives hold every level of the value, so each level would be read once per way down to it.
    node: dict = {"anyOf": [{"properties": {"n": INTEGER, "a": STRING}}, {"properties": {"n": INTEGER, "b": NUMBER}}]}
    for member in node["anyOf"]:
        member["properties"]["and"] = {"items": node}
    value = inner = {"n": 1.0}
    for _ in range(30):
        inner["and"] = [{"n": 1.0}]
        inner = inner["and"][0]
    result = _integers.as_integers(node, value)
    while "and" in result:
        assert type(result["n"]) is int
        result = result["and"][0]
    assert type(result["n"]) is int
