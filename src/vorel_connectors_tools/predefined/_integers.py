"""Whole numbers inside a REST tool's object and array values, made integers where their schema says so.

Gemini gives every number of a function call as a float (7.0 for 7). A tool's
input model turns such a float into an integer where a field itself is an
integer, and an array's items keep the type they declare (see
`json_schemas.list_type`); but an object field is offered, and checked, as an
object of any properties, so the numbers inside it would go out as they came.
`as_integers` walks such a value beside its field's schema, once the input
model has checked it, and makes a whole float an integer wherever the schema
says that place takes integers and no other numbers.

The schema is followed by its `properties`, `additionalProperties` (for the
keys that `properties` does not name, unless `patternProperties` may claim
them), `items` and `prefixItems`. An `allOf` member applies to the value as
the schema does. Of `oneOf` and `anyOf` alternatives, only those that can
hold the value count (a value that lacks a property a member requires, or
whose property has a value outside a member's enum, is not that member's),
and a place is an integer by them only where every such member says so.
Which JSON types a schema takes is read by the one reading the import uses
(`json_schemas.json_types`).

Nothing else changes: a fraction, a boolean, a text and whatever the schema
does not describe stay as given, no key is added or dropped, and the given
containers are left as they are (a changed one is copied).
"""

from collections.abc import Callable, Mapping
from typing import Any

from vorel_connectors_tools.predefined import _schemas
from vorel_connectors_tools.tools._schema import json_schemas

# How many levels of objects and arrays a value is walked; deeper parts go out as given.
MAX_DEPTH = 64

_ALTERNATIVES = ("oneOf", "anyOf")


def as_integers(schema: Any, value: Any) -> Any:
    """Return a value with every whole float made an integer where `schema` says that place takes integers only.

    Args:
        schema: The JSON schema of the value (an object's or array's field
            schema, as the import read it or as a record gives it).
        value: The value, as the input model checked it.

    Returns:
        The value itself when nothing changes; otherwise a copy of each
        object or array on the way to a changed number.
    """
    return _Walk().converted(value, schema, 0)


class _Walk:
    """One walk of a value beside its schema.

    Each part of the value is read by each schema that applies to it once:
    what a schema makes of a part, and whether an alternative can hold it,
    are kept for the walk (alternatives nested in alternatives would
    otherwise be read once per way down to them). A schema met again while
    it is being applied to the same part (a resolver makes a schema that
    refers to itself a cycle) says nothing more there.
    """

    def __init__(self) -> None:
        # (id of the value, id of the schema) -> (the value and the schema, kept alive, and what came of them);
        # None while the schema is being applied.
        self._converted: dict[tuple[int, int], tuple[Any, Any, Any] | None] = {}
        self._held: dict[tuple[int, int], tuple[Any, Any, bool] | None] = {}

    def converted(self, value: Any, schema: Any, depth: int) -> Any:
        """Convert a value by a schema, its allOf members and the alternatives that can hold it."""
        if depth > MAX_DEPTH or not isinstance(schema, Mapping):
            return value
        key = (id(value), id(schema))
        if key in self._converted:
            done = self._converted[key]
            return value if done is None else done[2]
        self._converted[key] = None
        result = _by_own_keywords(value, schema, lambda item, sub: self.converted(item, sub, depth + 1))
        members = schema.get("allOf")
        if isinstance(members, list):
            for member in members:
                result = self.converted(result, member, depth)
        for keyword in _ALTERNATIVES:
            members = schema.get(keyword)
            if not isinstance(members, list):
                continue
            holding = [member for member in members if self.can_hold(member, result, depth)]
            if holding:
                result = _agreed(result, [self.converted(result, member, depth) for member in holding])
        self._converted[key] = (value, schema, result)
        return result

    def can_hold(self, schema: Any, value: Any, depth: int) -> bool:
        """Tell whether an alternative may hold a value: False only where its keywords rule the value out.

        Read: its JSON types, its enum or const (for a value that is no
        object or array), the properties it requires,
        `additionalProperties: false`, its properties' and items' schemas by
        the same rule, its allOf members (each must hold the value) and its
        own alternatives (one must).
        """
        if schema is False:
            return False
        if depth > MAX_DEPTH or not isinstance(schema, Mapping):
            return True
        key = (id(value), id(schema))
        if key in self._held:
            done = self._held[key]
            return True if done is None else done[2]
        self._held[key] = None
        held = _own_keywords_hold(schema, value, lambda sub, item: self.can_hold(sub, item, depth + 1))
        members = schema.get("allOf")
        if held and isinstance(members, list):
            held = all(self.can_hold(member, value, depth) for member in members)
        for keyword in _ALTERNATIVES:
            members = schema.get(keyword)
            if held and isinstance(members, list) and members:
                held = any(self.can_hold(member, value, depth) for member in members)
        self._held[key] = (value, schema, held)
        return held


def _is_whole_float(value: Any) -> bool:
    """Tell whether a value is a float with no fraction (7.0; not an infinity or NaN)."""
    return isinstance(value, float) and value.is_integer()


def _takes_integers_only(schema: Mapping[str, Any]) -> bool:
    """Tell whether a schema's own keywords say its numbers are integers (`json_schemas.json_types` reads them)."""
    try:
        types = json_schemas.json_types(schema)
    except ValueError:
        return False
    # The reading leaves "integer" out beside "number", of which it is part.
    return types is not None and "integer" in types


def _by_own_keywords(value: Any, schema: Mapping[str, Any], convert: Callable[[Any, Any], Any]) -> Any:
    """Convert a value by a schema's type and the subschemas it gives the value's members (`convert` applies one)."""
    if _is_whole_float(value):
        return int(value) if _takes_integers_only(schema) else value
    if isinstance(value, dict):
        properties = schema.get("properties")
        properties = properties if isinstance(properties, Mapping) else {}
        additional = schema.get("additionalProperties")
        if not isinstance(additional, Mapping) or schema.get("patternProperties"):
            additional = None
        result = value
        for key, item in value.items():
            new = convert(item, properties.get(key) if key in properties else additional)
            if new is not item:
                result = dict(value) if result is value else result
                result[key] = new
        return result
    if isinstance(value, list):
        prefix = schema.get("prefixItems")
        rest = schema.get("items")
        if isinstance(rest, list) and not isinstance(prefix, list):
            # The older tuple form: items as a list, the items after them in additionalItems.
            prefix, rest = rest, schema.get("additionalItems")
        prefix = prefix if isinstance(prefix, list) else []
        converted = [convert(item, prefix[index] if index < len(prefix) else rest) for index, item in enumerate(value)]
        return value if all(new is item for new, item in zip(converted, value, strict=True)) else converted
    return value


def _json_type_admitted(types: tuple[str, ...], value: Any) -> bool:
    """Tell whether a value is of one of the JSON types a schema takes (a whole float is an integer, and a number)."""
    if value is None:
        kind = "null"
    elif isinstance(value, bool):
        kind = "boolean"
    elif isinstance(value, int) or _is_whole_float(value):
        return "integer" in types or "number" in types
    elif isinstance(value, float):
        kind = "number"
    elif isinstance(value, str):
        kind = "string"
    elif isinstance(value, dict):
        kind = "object"
    elif isinstance(value, list):
        kind = "array"
    else:
        return True
    return kind in types


def _own_keywords_hold(schema: Mapping[str, Any], value: Any, holds: Callable[[Any, Any], bool]) -> bool:
    """Tell whether a schema's own keywords may hold a value (see `_Walk.can_hold`; `holds` reads a subschema)."""
    try:
        types = json_schemas.json_types(schema)
    except ValueError:
        types = None
    if types is not None and not _json_type_admitted(types, value):
        return False
    listed = json_schemas.listed_values(schema)
    if listed is not None and not isinstance(value, dict | list):
        if not any(_schemas._same_json(value, item) for item in listed):
            return False
    if isinstance(value, dict):
        required = schema.get("required")
        if isinstance(required, list) and any(isinstance(name, str) and name not in value for name in required):
            return False
        properties = schema.get("properties")
        properties = properties if isinstance(properties, Mapping) else {}
        closed = schema.get("additionalProperties") is False and not schema.get("patternProperties")
        if closed and any(key not in properties for key in value):
            return False
        return all(holds(properties[key], item) for key, item in value.items() if key in properties)
    items = schema.get("items")
    if isinstance(value, list) and isinstance(items, Mapping) and "prefixItems" not in schema:
        return all(holds(items, item) for item in value)
    return True


def _agreed(original: Any, results: list[Any]) -> Any:
    """Combine what several alternatives made of one value: a number becomes an integer only where all made it one."""
    if all(result is original for result in results):
        return original
    if _is_whole_float(original):
        made_integers = all(isinstance(result, int) and not isinstance(result, bool) for result in results)
        return int(original) if made_integers else original
    if isinstance(original, dict):
        combined = {key: _agreed(item, [result[key] for result in results]) for key, item in original.items()}
        return original if all(combined[key] is item for key, item in original.items()) else combined
    if isinstance(original, list):
        items = [_agreed(item, [result[index] for result in results]) for index, item in enumerate(original)]
        return original if all(new is item for new, item in zip(items, original, strict=True)) else items
    return original
