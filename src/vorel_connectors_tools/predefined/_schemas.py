"""Reading the JSON schemas of an OpenAPI operation: what each accepts, and of which type its values are.

`_openapi` reads the schemas of an operation's parameters and body fields
through here. A schema's allOf members are merged into one schema that
accepts what every member accepts (types, listed values, limits, formats
and properties narrow to what all admit; members that admit nothing in
common are refused); a oneOf or anyOf is replaced by what it comes down to:
the member that accepts every other member's values, or the enum of the
values its members list one by one; one whose members only say which
properties are required is left out. Alternatives that remain are left for
the reader: a field whose alternatives are all objects is an object, any
other is refused. Read from the merged schema, at every depth (an array's
items, however deep, are merged and read alike): the JSON types of its
values (from its "type", its enum or const, or the keywords that imply one,
read by the one reading that the models built from JSON schemas share,
`json_schemas.json_types`) and whether it admits null. The field a tool
offers for a value and the checks of what its location can carry both read
this one schema. A schema that cannot be read is refused with the
`ValueError` of an operation that cannot be imported, naming the operation
and the place in it (a JSON pointer into the operation object); the helpers
that make it are here, shared with the operation reader.
"""

import datetime
import math
from collections.abc import Callable, Mapping, Sized
from contextvars import ContextVar
from fractions import Fraction
from typing import Any, Literal, TypeGuard

from vorel_connectors_tools.tools._schema import json_schemas, references


def _json_pointer(*parts: str | int) -> str:
    """Join the keys that lead to a member of an operation object as a JSON pointer, without the leading "#"."""
    return "/".join(str(part).replace("~", "~0").replace("/", "~1") for part in parts)


def _refuse_reference(label: str, node: Any, *location: str | int) -> None:
    """Raise `ValueError` when `node` is a reference object.

    The import reads parameter objects, their schemas, the request body, its
    media type object, the body schema, its allOf members and its property
    schemas; a reference object in place of any of them would silently lose
    what it refers to. `label` is the operation as the message names
    it (see `_openapi._operation_label`).
    """
    if isinstance(node, Mapping) and "$ref" in node:
        raise ValueError(
            f"OpenAPI operation{label} holds a reference object ($ref {node['$ref']!r}) "
            f"at {_json_pointer(*location)!r}; the operation must be dereferenced first "
            "(every $ref replaced by what it refers to) before it can be imported"
        )


def _import_error(label: str, subject: str, problem: str, *location: str | int) -> ValueError:
    """Make the `ValueError` of an operation that cannot be imported.

    Args:
        label: The operation as `_openapi._operation_label` names it.
        subject: The schema concerned, such as "a schema for parameter 'q'"
            or "a request body schema".
        problem: What is wrong with it, and why the tool cannot send it, as
            a verb phrase ("is built with 'oneOf'; ...").
        *location: The keys that lead from the operation object to the schema.

    Returns:
        The exception, its message naming the operation, the subject and the
        place (a JSON pointer into the operation object).
    """
    return ValueError(f"OpenAPI operation{label} has {subject} at {_json_pointer(*location)!r} that {problem}")


# Keywords that offer alternatives (or exclusions) instead of one shape: a tool
# cannot tell from them which fields a request must carry.
_ALTERNATIVE_KEYWORDS = ("oneOf", "anyOf", "not")

# Keywords that describe a schema without narrowing the values it accepts (so do the keys beginning "x-"): the
# parts of one schema need not agree on them, and a merge keeps the first it meets.
_ANNOTATIONS = frozenset(
    {
        "title",
        "description",
        "example",
        "examples",
        "default",
        "deprecated",
        "readOnly",
        "writeOnly",
        "externalDocs",
        "xml",
        "discriminator",
        "$comment",
        "$id",
        "$schema",
        "$anchor",
        "$dynamicAnchor",
        "$defs",
        "definitions",
        "contentEncoding",
        "contentMediaType",
        "contentSchema",
    }
)

# Keywords a merge combines in groups of their own (see `_merge_part`).
_TYPE_KEYWORDS = ("type", "nullable")
_VALUE_KEYWORDS = ("enum", "const")
_LOWER_KEYWORDS = ("minimum", "exclusiveMinimum")
_UPPER_KEYWORDS = ("maximum", "exclusiveMaximum")

# Limits on a value's size, by the kind of value they measure; the lower limits of two parts combine into the
# greater, the upper limits into the smaller.
_AT_LEAST: dict[str, type[Sized]] = {"minLength": str, "minItems": list, "minProperties": dict}
_AT_MOST: dict[str, type[Sized]] = {"maxLength": str, "maxItems": list, "maxProperties": dict}
_SIZE_RANGES = (("minLength", "maxLength"), ("minItems", "maxItems"), ("minProperties", "maxProperties"))

# Keywords whose values are schemas that apply together: two parts' values merge into one schema.
_SUBSCHEMA_KEYWORDS = ("additionalProperties", "items", "propertyNames")

# Keywords whose meaning depends on the properties or items that their schema lists beside them.
_SIBLING_DEPENDENT = ("additionalProperties", "unevaluatedProperties", "items", "unevaluatedItems")
_SIBLINGS = ("properties", "patternProperties", "prefixItems", "items")

# Formats whose values are all values of a wider format too: the narrower is what both admit.
_FORMAT_WITHIN = {"int32": "int64", "float": "double"}


def _refuse_alternatives(label: str, subject: str, schema: Mapping[str, Any], what: str, *location: str | int) -> None:
    """Refuse a schema that offers alternatives: the tool could not tell which ``what`` (shape, fields) to send."""
    for keyword in _ALTERNATIVE_KEYWORDS:
        if keyword in schema:
            raise _import_error(
                label, subject, f"is built with {keyword!r}; the tool cannot tell which {what} to send", *location
            )


def _is_annotation(key: Any) -> bool:
    """Tell whether a schema keyword only describes (see `_ANNOTATIONS`)."""
    return key in _ANNOTATIONS or (isinstance(key, str) and key.startswith("x-"))


# What the reading of one schema found of its parts so far: their merges and comparisons, by the ids of the parts
# (kept beside, so that no other part takes an id while the reading runs). A document whose references a resolver
# replaced by what they refer to holds a definition referred to in several places as one object in each, and
# definitions that each refer twice to the next make a few objects that billions of paths lead to: each part is
# merged, and each pair merged or compared, once however many paths lead to it. Only what is done is kept: a part
# met again within its own reading (a cycle) is read again, as before, until the host's recursion limit tells.
_READINGS: ContextVar[dict[tuple[Any, ...], Any] | None] = ContextVar("_READINGS", default=None)


def _merged_schema(label: str, subject: str, schema: Any, *location: str | int) -> dict[str, Any]:
    """Return a schema as one schema: its allOf members merged into it, and alternatives that come down to one member.

    The schema and its allOf members (nested ones merged first) are parts
    of one schema, which accepts what every part accepts (see
    `_merge_part`): annotations need not agree, types, enums and limits
    narrow to what all parts admit, properties defined by several parts
    merge by the same rule. A oneOf or anyOf that comes down to one member
    (see `_chosen_alternative`) is replaced by that member, merged with the
    keywords beside it; one that only chooses which properties are required
    is left out. Other alternatives are left in place, for the reader to
    refuse. A schema whose own `nullable` is true admits null
    whatever its allOf, oneOf or anyOf members say, as OpenAPI 3.0
    documents write "X or null": `{nullable: true, allOf: [X]}`. The
    schema is left unchanged.

    Alternatives that a member offers and that come down to no one member
    are the merged schema's own (see `_lift_alternatives`).

    Raises:
        ValueError: If the schema or a member is a reference object or no
            schema object, a member offers an exclusion (not), or
            alternatives that come down to no one member beside others, the
            parts admit no value in
            common (different types, enums that share no value, limits no
            value meets, different formats) or give one keyword values that
            cannot be merged into one (two patterns); or if a part gives
            properties that are no map or a "required" that is no list.
    """
    readings = _READINGS.get()
    if readings is None:  # the outermost merge: what it finds lasts while it runs
        token = _READINGS.set({})
        try:
            return _merged_schema(label, subject, schema, *location)
        finally:
            _READINGS.reset(token)
    key = ("merged", id(schema))
    if key not in readings:
        readings[key] = (schema, _merging(label, subject, schema, *location))
    # The caller's own copy, which it may change: what the reading found stays as it was found.
    return dict(readings[key][1])


def _merging(label: str, subject: str, schema: Any, *location: str | int) -> dict[str, Any]:
    """Merge a schema into one schema (see `_merged_schema`, which gives each schema's merge once)."""
    _refuse_reference(label, schema, *location)
    if not isinstance(schema, Mapping):
        raise _import_error(label, subject, "is no schema object", *location)
    _refuse_values_past_the_bound(label, subject, schema, *location)
    merged = _reduced(label, subject, {key: value for key, value in schema.items() if key != "allOf"}, *location)
    members = schema.get("allOf", [])
    if not isinstance(members, list):
        raise _import_error(label, subject, "has an allOf that is no list of schemas", *location)
    for index, member in enumerate(members):
        where = (*location, "allOf", index)
        part = _merged_schema(label, subject, member, *where)
        _lift_alternatives(label, subject, merged, part, *where)
        _merge_part(label, subject, merged, part, *location)
    composed = any(keyword in schema for keyword in ("allOf", "oneOf", "anyOf"))
    return _with_null(merged) if composed and schema.get("nullable") is True else merged


def _refuse_values_past_the_bound(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> None:
    """Refuse a schema whose default, enum or const would make more than `references.MAX_NODES` mappings and lists.

    A YAML document's aliases let a value of a few lines hold one list many
    times over (a list of the same list twice, that of the next twice, ...):
    the tool would write it out wherever it reads, compares or sends it.
    """
    for keyword in ("default", "enum", "const"):
        size = references.expansion_size(schema.get(keyword))
        if size > references.MAX_NODES:
            raise _import_error(
                label,
                subject,
                f"has a {keyword} that would make {size} mappings and lists written out, more than the "
                f"{references.MAX_NODES} allowed",
                *location,
                keyword,
            )


def _lift_alternatives(
    label: str, subject: str, merged: dict[str, Any], part: dict[str, Any], *location: str | int
) -> None:
    """Move the alternatives (oneOf, anyOf) that an allOf member offers up to the schema merged so far.

    The merged schema then offers them beside what every member says, as
    `{nullable: true, allOf: [{$ref: ...}]}` or `allOf: [{$ref: ...},
    {description: ...}]` mean when the reference is to alternatives; the
    reader takes them or refuses them as it does any schema's (see
    `_value_type`). `part` loses them.

    Raises:
        ValueError: If the member offers an exclusion (not), or alternatives
            where the schema or an earlier member offers some already, which
            cannot be made one offer.
    """
    for keyword in _ALTERNATIVE_KEYWORDS:
        if keyword not in part:
            continue
        if keyword == "not" or any(key in merged for key in ("oneOf", "anyOf")):
            raise _import_error(
                label, subject, f"is built with {keyword!r}; the tool cannot tell which shape to send", *location
            )
        merged[keyword] = part.pop(keyword)


def _reduced(label: str, subject: str, schema: dict[str, Any], *location: str | int) -> dict[str, Any]:
    """Replace a oneOf or anyOf of a schema by the member it comes down to, when there is one.

    The member is merged with the keywords beside the oneOf or anyOf, which
    come first (a description or default given beside it is the schema's).
    Alternatives that only choose which properties are required (see
    `_only_choose_required`) are left out: the schema's shape is the same
    whichever is chosen, and the choice is the receiver's to check.
    """
    for keyword in ("oneOf", "anyOf"):
        members = schema.get(keyword)
        if not isinstance(members, list):
            continue
        if _only_choose_required(members):
            schema = {key: value for key, value in schema.items() if key != keyword}
            continue
        chosen = _chosen_alternative(label, subject, members, *location, keyword)
        if chosen is None:
            continue
        rest = {key: value for key, value in schema.items() if key != keyword}
        _merge_part(label, subject, rest, chosen, *location, parts=f"keywords beside {keyword!r} and its member")
        schema = rest
    return schema


def _only_choose_required(members: list[Any]) -> bool:
    """Tell whether the members of a oneOf or anyOf give nothing but a "required" list of names and annotations.

    Such alternatives (`anyOf: [{required: [a]}, {required: [b]}]` beside
    the object's properties) say which of the properties a value must give,
    not which shape or types it takes.
    """
    return bool(members) and all(
        isinstance(member, Mapping)
        and all(key == "required" or _is_annotation(key) for key in member)
        and isinstance(member.get("required", []), list)
        and all(isinstance(name, str) for name in member.get("required", []))
        for member in members
    )


def _chosen_alternative(label: str, subject: str, members: list[Any], *location: str | int) -> dict[str, Any] | None:
    """Return the one schema that the members of a oneOf or anyOf come down to, None when there is none.

    Members that admit only null are set aside; when there are such, the
    schema returned admits null too. Of the others, that is the only one;
    the enum of all their values, where each lists values and says nothing
    else (`oneOf: [{const: 1, title: ...}, {const: 10}]` is `enum: [1, 10]`,
    see `_enum_of_members`); or the one that accepts values of one JSON type
    and provably every value that each other member accepts
    (`{type: string}` beside `{type: string, enum: [...]}`), so that a value
    of it loses nothing the alternatives offer.

    Raises:
        ValueError: If the only member beside null cannot be read (see
            `_merged_schema`); members of which one cannot be read beside
            several others come down to none instead.
    """
    others = [(index, member) for index, member in enumerate(members) if not json_schemas.is_null_schema(member)]
    if not others:
        return None
    if len(others) == 1:
        index, member = others[0]
        chosen: dict[str, Any] | None = _merged_schema(label, subject, member, *location, index)
    else:
        try:
            schemas = [_merged_schema(label, subject, member, *location, index) for index, member in others]
            chosen = _enum_of_members(schemas) or _widest(label, subject, schemas, *location)
        except ValueError:
            return None
    if chosen is None:
        return None
    return _with_null(chosen) if len(others) < len(members) else chosen


# Keywords that a member of an enum written as alternatives may give beside its value (annotations aside).
_ENUM_MEMBER_KEYWORDS = frozenset({"const", "enum", "type"})


def _enum_of_members(schemas: list[dict[str, Any]]) -> dict[str, Any] | None:
    """Return the enum of the values that some merged schemas list, when each lists values and says nothing else.

    Such alternatives are an enum written member by member, each with a
    title or description of its own; the enum is of all their values, in
    order, each once (its type is read from them; see `_schema_type`). A
    member's "type" may stand beside its value. None when a member gives
    anything else that narrows its values.
    """
    values: list[Any] = []
    seen: set[Any] = set()
    for schema in schemas:
        listed = json_schemas.listed_values(schema)
        if not listed or any(key not in _ENUM_MEMBER_KEYWORDS and not _is_annotation(key) for key in schema):
            return None
        for value in listed:
            key = _json_key(value)
            if key not in seen:
                seen.add(key)
                values.append(value)
    return {"enum": values}


def _widest(label: str, subject: str, schemas: list[dict[str, Any]], *location: str | int) -> dict[str, Any] | None:
    """Return the first of some merged schemas that accepts values of one JSON type and all the others' values."""
    for candidate in schemas:
        if any(keyword in candidate for keyword in _ALTERNATIVE_KEYWORDS):
            continue
        types = _reading_types(label, subject, candidate, *location)
        if types is None or len([name for name in types if name != "null"]) != 1:
            continue
        if all(other is candidate or _accepts_all(label, subject, candidate, other, *location) for other in schemas):
            return candidate
    return None


def _accepts_all(
    label: str, subject: str, wide: Mapping[str, Any], narrow: Mapping[str, Any], *location: str | int
) -> bool:
    """Tell whether `wide` provably accepts every value that `narrow` accepts (both merged schemas).

    What `narrow` admits is read from its types, its enum or const, and its
    limits; every keyword of `wide` must admit all of it. A keyword of
    `wide` this reading cannot compare (a pattern, say) must be given the
    same in `narrow`; annotations don't count.
    """
    if any(keyword in narrow for keyword in _ALTERNATIVE_KEYWORDS):
        return False
    wide_types = _reading_types(label, subject, wide, *location)
    narrow_types = _reading_types(label, subject, narrow, *location)
    if wide_types is None or narrow_types is None or not _within(narrow_types, wide_types):
        return False
    values = json_schemas.listed_values(narrow)
    for key, value in wide.items():
        if _is_annotation(key) or key in _TYPE_KEYWORDS:
            continue
        if key in _VALUE_KEYWORDS:
            allowed = _listed_keys(json_schemas.listed_values(wide) or [])
            holds = values is not None and all(_json_key(item) in allowed for item in values)
        elif key in _AT_LEAST or key in _AT_MOST:
            holds = _size_limit_holds(key, value, narrow, values)
        elif key in _LOWER_KEYWORDS or key in _UPPER_KEYWORDS:
            lower = key in _LOWER_KEYWORDS
            holds = _bound_holds(lower, _bound(wide, lower), _bound(narrow, lower), values)
        elif key == "format":
            own = narrow.get("format")
            holds = own == value or (isinstance(own, str) and _FORMAT_WITHIN.get(own) == value)
        else:
            holds = key in narrow and _same_keyword(key, narrow[key], value)
            if holds and key in _SIBLING_DEPENDENT:
                holds = all(_same_keyword(sibling, narrow.get(sibling), wide.get(sibling)) for sibling in _SIBLINGS)
        if not holds:
            return False
    return True


def _size_limit_holds(key: str, limit: Any, narrow: Mapping[str, Any], values: list[Any] | None) -> bool:
    """Tell whether `narrow` meets a size limit of another schema: by a limit of its own as strict, or by its values."""
    at_least = key in _AT_LEAST
    own = narrow.get(key)
    if not _is_number(limit):
        return _same_json(own, limit)
    if _is_number(own) and (own >= limit if at_least else own <= limit):
        return True
    if values is None:
        return False
    measured = (_AT_LEAST if at_least else _AT_MOST)[key]
    return all(
        not isinstance(item, measured) or (len(item) >= limit if at_least else len(item) <= limit) for item in values
    )


def _bound(schema: Mapping[str, Any], lower: bool) -> tuple[float, bool] | None:
    """Return a schema's lower or upper bound on numbers as (limit, exclusive), the stricter of what it gives.

    OpenAPI 3.0 writes an exclusive bound as `minimum` with a boolean
    `exclusiveMinimum`, 3.1 as a number in `exclusiveMinimum`; both are read.
    """
    inclusive_key, exclusive_key = _LOWER_KEYWORDS if lower else _UPPER_KEYWORDS
    inclusive, exclusive = schema.get(inclusive_key), schema.get(exclusive_key)
    bounds: list[tuple[float, bool]] = []
    if _is_number(inclusive):
        bounds.append((inclusive, exclusive is True))
    if _is_number(exclusive):
        bounds.append((exclusive, True))
    if not bounds:
        return None
    # Stricter: a greater lower or smaller upper limit; at one limit, the exclusive bound.
    return max(bounds) if lower else min(bounds, key=lambda bound: (bound[0], not bound[1]))


def _bound_holds(
    lower: bool, limit: tuple[float, bool] | None, own: tuple[float, bool] | None, values: list[Any] | None
) -> bool:
    """Tell whether a schema with bound `own` (or with `values`) meets the bound `limit` of another."""
    if limit is None:
        return True
    if own is not None and _is_within_bound(lower, limit, own[0]) and (own[1] or not limit[1] or own[0] != limit[0]):
        return True
    return values is not None and all(
        not _is_number(item) or (_is_within_bound(lower, limit, item) and not (limit[1] and item == limit[0]))
        for item in values
    )


def _is_within_bound(lower: bool, limit: tuple[float, bool], number: float) -> bool:
    """Tell whether a number lies on the inner side of a bound's limit, the limit itself included."""
    return number >= limit[0] if lower else number <= limit[0]


def _merge_part(
    label: str,
    subject: str,
    merged: dict[str, Any],
    part: Mapping[str, Any],
    *location: str | int,
    path: tuple[str | int, ...] = (),
    parts: str = "allOf members",
) -> None:
    """Merge one part of a schema into the schema merged so far, so that it accepts what both accept.

    - annotations (`_ANNOTATIONS`, "x-" keys): the first given is kept;
    - type (with OpenAPI 3.0's `nullable`), read as the import reads it
      (see `_reading_types`): the types both admit, "integer" being part
      of "number"; null only when both admit it;
    - enum and const: the values both list;
    - limits: the stricter of the two (the greater minimum, the smaller
      maximum, exclusive over inclusive at one limit), multipleOf their
      least common multiple, uniqueItems when either asks for it;
    - format: the one given, or the narrower of int32 and int64, float and
      double;
    - required: the names of both; properties, additionalProperties, items
      and propertyNames: a property or subschema given by both is merged by
      this same rule;
    - any other keyword given by both must be given alike (two patterns
      cannot become one).

    Args:
        label: The operation as `_openapi._operation_label` names it.
        subject: The schema concerned, as messages name it.
        merged: The schema merged so far; changed in place.
        part: The part to merge in, itself merged (see `_merged_schema`).
        *location: The keys that lead from the operation object to the
            schema whose parts these are.
        path: The keys that lead from that schema to the subschema whose
            parts these are, when merging a property defined by two parts.
        parts: What the parts are, as messages name them.

    Raises:
        ValueError: If no value satisfies both, or a keyword given by both
            cannot be merged; the message names the property concerned.
    """

    def conflict(problem: str) -> ValueError:
        whose = f"{parts} that define {_path_text(path)}" if path else parts
        return _import_error(label, subject, f"has {whose} {problem}", *location)

    _merge_types(label, subject, merged, part, conflict, *location)
    _merge_values(merged, part, conflict)
    for lower in (True, False):
        _merge_bound(merged, part, lower)
    for key, value in part.items():
        if key in _TYPE_KEYWORDS or key in _VALUE_KEYWORDS or key in _LOWER_KEYWORDS or key in _UPPER_KEYWORDS:
            continue
        if key == "required":
            required = list(_required_names(label, subject, merged.get("required"), *location))
            merged["required"] = required + [
                name for name in _required_names(label, subject, value, *location) if name not in required
            ]
        elif key == "properties":
            properties = dict(_property_schemas(label, subject, merged.get("properties"), *location))
            for name, definition in _property_schemas(label, subject, value, *location).items():
                properties[name] = (
                    _merged_pair(
                        label, subject, properties[name], definition, *location, path=(*path, key, name), parts=parts
                    )
                    if name in properties
                    else definition
                )
            merged["properties"] = properties
        elif key not in merged or _is_annotation(key):
            merged.setdefault(key, value)
        else:
            merged[key] = _merged_keyword(
                label, subject, key, merged[key], value, conflict, *location, path=path, parts=parts
            )
    _refuse_empty_ranges(merged, conflict)


def _merged_keyword(
    label: str,
    subject: str,
    key: str,
    first: Any,
    second: Any,
    conflict: Callable[[str], ValueError],
    *location: str | int,
    path: tuple[str | int, ...],
    parts: str,
) -> Any:
    """Return what one keyword given by two parts of a schema becomes in their merge (see `_merge_part`)."""
    if _same_keyword(key, first, second):
        return first
    if key in _SUBSCHEMA_KEYWORDS and isinstance(first, Mapping | bool) and isinstance(second, Mapping | bool):
        return _merged_pair(label, subject, first, second, *location, path=(*path, key), parts=parts)
    if key in _AT_LEAST and _is_number(first) and _is_number(second):
        return max(first, second)
    if key in _AT_MOST and _is_number(first) and _is_number(second):
        return min(first, second)
    if key == "uniqueItems" and isinstance(first, bool) and isinstance(second, bool):
        return first or second
    if key == "multipleOf":
        multiple = _common_multiple(first, second)
        if multiple is not None:
            return multiple
    if key == "format" and isinstance(first, str) and isinstance(second, str):
        if _FORMAT_WITHIN.get(first) == second:
            return first
        if _FORMAT_WITHIN.get(second) == first:
            return second
        raise conflict(f"with different formats ({first!r} and {second!r}), which admit different values")
    shown = f" ({first!r} and {second!r})" if _is_scalar(first) and _is_scalar(second) else ""
    raise conflict(f"with different {key!r} values{shown}, which the import cannot merge into one")


def _merged_pair(
    label: str, subject: str, first: Any, second: Any, *location: str | int, path: tuple[str | int, ...], parts: str
) -> Any:
    """Merge two schemas given for one property (or subschema) by two parts of a schema.

    Alike, they stay as they are; `true` (any value) gives way to the other,
    `false` (no value) wins; otherwise each is merged on its own and then
    the two together (see `_merge_part`). A pair merged before in the
    reading under way is the merge made then (see `_READINGS`).
    """
    if _same_json(first, second):
        return first
    if first is True or second is False:
        return second
    if second is True or first is False:
        return first
    readings = _READINGS.get()
    key = ("pair", id(first), id(second))
    if readings is not None and key in readings:
        return readings[key][2]
    where = (*location, *path)
    merged = _merged_schema(label, subject, first, *where)
    _merge_part(
        label, subject, merged, _merged_schema(label, subject, second, *where), *location, path=path, parts=parts
    )
    if readings is not None:
        readings[key] = (first, second, merged)
    return merged


def _path_text(path: tuple[str | int, ...]) -> str:
    """Name the subschema that keys such as ("properties", "a", "items") lead to: "the items of property 'a'"."""
    names: list[str] = []
    keys = iter(path)
    for key in keys:
        if key == "properties":
            names.append(f"property {next(keys)!r}")
        elif key == "items":
            names.append("the items")
        elif key == "additionalProperties":
            names.append("the additional properties")
        else:
            names.append(f"the {key!r}")
    return " of ".join(reversed(names))


def _merge_types(
    label: str,
    subject: str,
    merged: dict[str, Any],
    part: Mapping[str, Any],
    conflict: Callable[[str], ValueError],
    *location: str | int,
) -> None:
    """Narrow the merged schema's types to those that `part` admits too (see `_merge_part`)."""
    second = _reading_types(label, subject, part, *location)
    if second is None:
        if part.get("nullable") is True and _reading_types(label, subject, merged, *location) is None:
            merged["nullable"] = True
        return
    first = _reading_types(label, subject, merged, *location)
    common = second if first is None else _common_types(first, second)
    if not [name for name in common if name != "null"]:
        raise conflict(
            f"of different types ({merged.get('type', list(first or ()))!r} and {part.get('type', list(second))!r}), "
            "which no value can satisfy"
        )
    merged["type"] = common[0] if len(common) == 1 else list(common)
    merged.pop("nullable", None)


def _merge_values(merged: dict[str, Any], part: Mapping[str, Any], conflict: Callable[[str], ValueError]) -> None:
    """Narrow the merged schema's enum or const to the values that `part` lists too (see `_merge_part`)."""
    second = json_schemas.listed_values(part)
    if second is None:
        return
    first = json_schemas.listed_values(merged)
    if first is None:
        merged.update({key: part[key] for key in _VALUE_KEYWORDS if key in part})
        return
    keys = _listed_keys(second)
    common = [item for item in first if _json_key(item) in keys]
    if not common:
        raise conflict("with enums that share no value, which no value can satisfy")
    if "enum" in merged or "enum" in part:
        merged["enum"] = common
    if "const" in merged or "const" in part:
        merged["const"] = common[0]


def _merge_bound(merged: dict[str, Any], part: Mapping[str, Any], lower: bool) -> None:
    """Make the merged schema's lower or upper bound on numbers the stricter of its own and that of `part`."""
    keys = _LOWER_KEYWORDS if lower else _UPPER_KEYWORDS
    if not any(key in part for key in keys):
        return
    first, second = _bound(merged, lower), _bound(part, lower)
    if second is None:
        return
    if first is None:
        merged.update({key: part[key] for key in keys if key in part})
        return
    limit, exclusive = max(first, second) if lower else min(first, second, key=lambda bound: (bound[0], not bound[1]))
    inclusive_key, exclusive_key = keys
    if isinstance(merged.get(exclusive_key), bool) or isinstance(part.get(exclusive_key), bool):
        # OpenAPI 3.0's form: the limit, and whether it is exclusive.
        merged[inclusive_key], merged[exclusive_key] = limit, exclusive
    else:
        merged.pop(inclusive_key, None)
        merged.pop(exclusive_key, None)
        merged[exclusive_key if exclusive else inclusive_key] = limit


def _refuse_empty_ranges(schema: Mapping[str, Any], conflict: Callable[[str], ValueError]) -> None:
    """Raise the merge's conflict when a schema's lower and upper limits leave no value between them."""
    lower, upper = _bound(schema, True), _bound(schema, False)
    if lower is not None and upper is not None:
        if lower[0] > upper[0] or (lower[0] == upper[0] and (lower[1] or upper[1])):
            low = f"{'exclusiveMinimum' if lower[1] else 'minimum'} {lower[0]}"
            high = f"{'exclusiveMaximum' if upper[1] else 'maximum'} {upper[0]}"
            raise conflict(f"with limits that no value can meet ({low} and {high})")
    for low_key, high_key in _SIZE_RANGES:
        low_limit, high_limit = schema.get(low_key), schema.get(high_key)
        if _is_number(low_limit) and _is_number(high_limit) and low_limit > high_limit:
            raise conflict(f"with limits that no value can meet ({low_key} {low_limit} and {high_key} {high_limit})")


def _common_multiple(first: Any, second: Any) -> Any:
    """Return the least common multiple of two multipleOf values, None when they are no positive numbers."""
    if not (_is_number(first) and _is_number(second)) or first <= 0 or second <= 0:
        return None
    try:
        # Through their text, so that 0.1 is one tenth rather than the binary fraction nearest it.
        one, other = Fraction(repr(first)), Fraction(repr(second))
    except (ValueError, ZeroDivisionError):
        return None
    denominator = math.lcm(one.denominator, other.denominator)
    multiple = Fraction(math.lcm(int(one * denominator), int(other * denominator)), denominator)
    for given in (first, second):
        if multiple == given:
            return given
    return int(multiple) if multiple.denominator == 1 else float(multiple)


def _property_schemas(label: str, subject: str, properties: Any, *location: str | int) -> Mapping[Any, Any]:
    """Return the "properties" of an allOf part as a map, empty when it gives none.

    Raises:
        ValueError: If they are no map of property schemas, which the merge
            could neither unite with another part's nor leave out.
    """
    if not properties:
        return {}
    if not isinstance(properties, Mapping):
        raise _import_error(label, subject, "has 'properties' that are no map of property schemas", *location)
    return properties


def _required_names(label: str, subject: str, required: Any, *location: str | int) -> list[Any] | tuple[Any, ...]:
    """Return a schema's "required" as a list of names, empty when it gives none.

    Raises:
        ValueError: If it is no list, which no property name could be read
            from (a text would be read letter by letter).
    """
    if not required:
        return []
    if not isinstance(required, list | tuple):
        raise _import_error(label, subject, "has a 'required' that is no list of property names", *location)
    return required


def _common_types(first: tuple[str, ...], second: tuple[str, ...]) -> tuple[str, ...]:
    """Return the type names that two lists both admit, in the order of `first`; whole numbers are numbers."""
    common: list[str] = []
    for name in first:
        if name in second:
            common.append(name)
        elif (name == "integer" and "number" in second) or (name == "number" and "integer" in second):
            common.append("integer")
    return tuple(dict.fromkeys(common))


def _within(narrow: tuple[str, ...], wide: tuple[str, ...]) -> bool:
    """Tell whether every type of `narrow` is one of `wide` (or a whole number among its numbers)."""
    return all(name in wide or (name == "integer" and "number" in wide) for name in narrow)


def _is_number(value: Any) -> TypeGuard[int | float]:
    """Tell whether a value is a JSON number (a boolean is not)."""
    return isinstance(value, int | float) and not isinstance(value, bool)


def _is_scalar(value: Any) -> bool:
    """Tell whether a value is short enough to show in a message: a text, number, boolean or null."""
    return value is None or isinstance(value, str | int | float)


def _same_json(first: Any, second: Any) -> bool:
    """Tell whether two values read from a document are one JSON value (`true` is not 1, 1 is 1.0)."""
    if isinstance(first, bool) or isinstance(second, bool):
        return isinstance(first, bool) and isinstance(second, bool) and first == second
    if _is_number(first) and _is_number(second):
        return bool(first == second)
    if isinstance(first, Mapping) and isinstance(second, Mapping):
        return _compared_once(
            "json",
            first,
            second,
            lambda: first.keys() == second.keys() and all(_same_json(first[key], second[key]) for key in first),
        )
    if isinstance(first, list | tuple) and isinstance(second, list | tuple):
        return _compared_once(
            "json",
            first,
            second,
            lambda: len(first) == len(second) and all(_same_json(a, b) for a, b in zip(first, second, strict=True)),
        )
    return type(first) is type(second) and bool(first == second)


def _compared_once(kind: str, first: Any, second: Any, compare: Callable[[], bool]) -> bool:
    """Compare two mappings or lists of a document by `compare`, once in the reading under way (see `_READINGS`).

    A part is alike itself.
    """
    if first is second:
        return True
    readings = _READINGS.get()
    if readings is None:
        return compare()
    key = (kind, id(first), id(second))
    if key not in readings:
        readings[key] = (first, second, compare())
    return bool(readings[key][2])


# Keywords whose value is one schema, a list of schemas or a map of names to schemas.
_SCHEMA_VALUED: dict[str, Literal["one", "list", "map"]] = {
    **dict.fromkeys(
        (
            "not",
            "if",
            "then",
            "else",
            "contains",
            "items",
            "additionalProperties",
            "propertyNames",
            "unevaluatedItems",
            "unevaluatedProperties",
        ),
        "one",
    ),
    **dict.fromkeys(("oneOf", "anyOf", "allOf", "prefixItems"), "list"),
    **dict.fromkeys(("properties", "patternProperties", "dependentSchemas"), "map"),
}


def _same_keyword(key: Any, first: Any, second: Any) -> bool:
    """Tell whether two values of one schema keyword accept the same values: alike, or alike as schemas.

    Schemas (see `_SCHEMA_VALUED`) are alike when they give the same
    keywords alike, annotations aside (see `_is_annotation`) and a
    `nullable: false`, which is what no `nullable` says, counting as absent;
    any other value must be the same JSON value (see `_same_json`).
    """
    kind = _SCHEMA_VALUED.get(key) if isinstance(key, str) else None
    if kind == "one":
        return _same_schema(first, second)
    if kind == "list" and isinstance(first, list) and isinstance(second, list):
        return len(first) == len(second) and all(
            _same_schema(one, other) for one, other in zip(first, second, strict=True)
        )
    if kind == "map" and isinstance(first, Mapping) and isinstance(second, Mapping):
        return first.keys() == second.keys() and all(_same_schema(first[name], second[name]) for name in first)
    return _same_json(first, second)


def _same_schema(first: Any, second: Any) -> bool:
    """Tell whether two schemas are alike but for their annotations (see `_same_keyword`)."""
    if not (isinstance(first, Mapping) and isinstance(second, Mapping)):
        return _same_json(first, second)

    def keys(schema: Mapping[str, Any]) -> set[Any]:
        return {key for key, value in schema.items() if not _is_annotation(key) and (key, value) != ("nullable", False)}

    def compare() -> bool:
        shared = keys(first)
        return shared == keys(second) and all(_same_keyword(key, first[key], second[key]) for key in shared)

    return _compared_once("schema", first, second, compare)


def _json_key(value: Any) -> Any:
    """A key that two values read from a document share exactly when they are one JSON value (see `_same_json`)."""
    if isinstance(value, bool):
        return ("boolean", value)
    if _is_number(value):
        return ("number", value)
    if isinstance(value, Mapping):
        return ("object", frozenset((key, _json_key(item)) for key, item in value.items()))
    if isinstance(value, list | tuple):
        return ("array", tuple(_json_key(item) for item in value))
    try:
        hash(value)
    except TypeError:
        return ("unhashable", id(value))
    return (type(value), value)


def _listed_keys(values: list[Any]) -> frozenset[Any]:
    """The keys (see `_json_key`) of some values, to look values up among them."""
    return frozenset(_json_key(item) for item in values)


def _reading_types(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> tuple[str, ...] | None:
    """Return the JSON types a schema's values take, by its own keywords; None when they say nothing of them.

    The one reading of a schema's types (`json_schemas.json_types`, which
    the models built from JSON schemas share): its "type" (a name or a list
    of names; OpenAPI 3.0's `nullable: true` adds null), else the types of
    the values its enum or const lists, else "object" for properties or
    additionalProperties and "array" for items. Names come once each, in
    order; "number" stands for "integer" too.

    Raises:
        ValueError: If "type" is neither a type name nor a list of them.
    """
    try:
        return json_schemas.json_types(schema)
    except ValueError:
        raise _import_error(
            label,
            subject,
            f"has the type {schema['type']!r}; a value the tool sends has one type, which may be given with 'null'",
            *location,
        ) from None


def _schema_type(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> tuple[str | None, bool]:
    """Read the one type of a merged schema's values, and whether null is admitted beside it.

    The types are those `_reading_types` reads: a type list of one type and
    "null" (`["string", "null"]`) is that type, null admitted; an enum of
    whole and fractional numbers is a number. None when nothing says.

    Raises:
        ValueError: If the schema admits values of several types other
            than null.
    """
    types = _reading_types(label, subject, schema, *location)
    if types is None:
        return None, schema.get("nullable") is True
    names = [name for name in types if name != "null"]
    if len(names) > 1 or (not names and "type" in schema and schema["type"] != "null"):
        problem = (
            f"has the type {schema['type']!r}"
            if "type" in schema
            else f"has no type and lists values of several types ({', '.join(names)})"
        )
        raise _import_error(
            label, subject, f"{problem}; a value the tool sends has one type, which may be given with 'null'", *location
        )
    return (names[0] if names else None), "null" in types


def _type_list(typed: Mapping[str, Any]) -> list[str]:
    """The JSON types a schema read by `_typed_schema` gives its values (null among them); empty for values of any type."""
    declared = typed.get("type")
    return [declared] if isinstance(declared, str) else list(declared or ())


def _with_null(schema: Mapping[str, Any]) -> dict[str, Any]:
    """Return a copy of a merged schema that admits null beside its values.

    "null" joins its type list; a schema without a type gets
    `nullable: true`; null joins its enum (a const becomes an enum of it
    and null).
    """
    result = dict(schema)
    declared = result.get("type")
    if isinstance(declared, str) and declared != "null":
        result["type"] = [declared, "null"]
    elif isinstance(declared, list) and "null" not in declared:
        result["type"] = [*declared, "null"]
    elif "type" not in result:
        result["nullable"] = True
    if "const" in result:
        result["enum"] = [result.pop("const"), None]
    elif isinstance(result.get("enum"), list) and not any(value is None for value in result["enum"]):
        result["enum"] = [*result["enum"], None]
    return result


def _value_type(
    label: str, subject: str, schema: Any, *location: str | int
) -> tuple[str, bool, dict[str, Any], dict[str, Any]]:
    """Read the type of a parameter's or a body field's schema, and whether it admits null.

    The schema is read as `_typed_schema` reads it, at every depth: allOf
    members merged, a oneOf or anyOf of one schema and the null schema, of
    members the widest of which accepts all the others' values, or of
    members that each list values (an enum written member by member)
    replaced by what it comes down to. Alternatives that remain are taken
    where each is an object (a value of any properties, sent as given) and
    refused otherwise. A type list of one type and "null" and
    `nullable: true` (OpenAPI 3.0) admit null. A schema without a type reads
    as the type of the values its enum or const lists, else as the object or
    array its keywords describe, else as text (see `_schema_type`).

    Args:
        label: The operation as `_openapi._operation_label` names it.
        subject: The parameter or body field, as messages name it.
        schema: The schema.
        *location: The keys that lead from the operation object to it.

    Returns:
        The OpenAPI type name, whether null is admitted, the schema as
        `_typed_schema` reads it (the keywords beside a oneOf or anyOf come
        before its member's, so its description and default are the field's),
        and the schema merged (see `_merged_schema`), which keeps the
        alternatives that remain and what lies below its items.

    Raises:
        ValueError: If the schema is no schema object or a reference object,
            offers alternatives (oneOf, anyOf, not) that come down to no one
            schema and are not all objects, or admits values of several types
            (see `_merged_schema`, `_schema_type`).
    """
    merged = _merged_schema(label, subject, schema, *location)
    typed = _typed_schema(label, subject, schema, *location, merged=merged)
    # Alternatives that are all objects read as one object; any others are refused here.
    read = typed if [name for name in _type_list(typed) if name != "null"] == ["object"] else merged
    _refuse_alternatives(label, subject, read, "type", *location)
    type_name, nullable = _schema_type(label, subject, read, *location)
    return type_name or "string", nullable, typed, merged


def _typed_schema(
    label: str,
    subject: str,
    schema: Any,
    *location: str | int,
    merged: dict[str, Any] | None = None,
    seen: dict[int, tuple[Any, dict[str, Any]]] | None = None,
) -> dict[str, Any]:
    """Return a schema as the tool reads its values, at every depth: merged, with the types of its values written out.

    The schema is made one schema (see `_merged_schema`, given as `merged`
    when it has been made already). Its "type" then says which JSON types
    its values may take (null among them where it admits null): those
    `_reading_types` reads; or, where alternatives (oneOf, anyOf) remain and
    no "type" stands beside them, those of its members together, in place of
    the alternatives; none at all where nothing says, or one member says
    nothing (a value of any type). An array's "items" are read in the same
    way, however deep: the items of a tuple (its "prefixItems" and items)
    as alternatives of one another, and so are the items of the arrays among
    its own alternatives. So the field a tool offers for a value and the
    check of what a location can carry read one schema, and can never
    disagree.

    A schema met again within itself (a resolver makes a schema that refers
    to itself a cycle) is the schema being read there, so the result holds
    the same cycle; met within its own alternatives, it says nothing of its
    type there.

    Raises:
        ValueError: If the schema, a member of its alternatives or its items
            cannot be read (see `_merged_schema`, `_reading_types`).
    """
    seen = {} if seen is None else seen
    if id(schema) in seen:
        return seen[id(schema)][1]
    typed: dict[str, Any] = {}
    # The schema is kept beside its reading, so that its id is not taken by another while this reading runs.
    seen[id(schema)] = (schema, typed)
    if merged is None:
        merged = _merged_schema(label, subject, schema, *location)
    typed.update((key, value) for key, value in merged.items() if key not in ("oneOf", "anyOf", "prefixItems"))
    typed.pop("items", None)
    keyword = next((key for key in ("oneOf", "anyOf") if isinstance(merged.get(key), list) and merged[key]), None)
    if keyword is None or "type" in merged:
        types = _reading_types(label, subject, merged, *location)
        items: list[tuple[Any, tuple[str | int, ...]]] = []
        if isinstance(merged.get("items"), Mapping):
            items.append((merged["items"], (*location, "items")))
        if isinstance(merged.get("prefixItems"), list):
            items += [(member, (*location, "prefixItems", index)) for index, member in enumerate(merged["prefixItems"])]
    else:
        members = [
            _typed_schema(label, subject, member, *location, keyword, index, seen=seen)
            for index, member in enumerate(merged[keyword])
        ]
        types = _joined_types(members, merged.get("nullable") is True)
        arrays = [member for member in members if "array" in _type_list(member)]
        # Read already; an array of items of any type among them makes items of any type.
        items = [(member["items"], (*location, keyword)) for member in arrays if "items" in member]
        if len(items) < len(arrays):
            items = []
    if types is not None:
        typed["type"] = types[0] if len(types) == 1 else list(types)
        typed.pop("nullable", None)
    if types is not None and "array" in types and items:
        (item, where), *others = items
        alternatives = {"anyOf": [item, *(other for other, _ in others)]}
        typed["items"] = _typed_schema(label, subject, alternatives if others else item, *where, seen=seen)
    return typed


def _joined_types(members: list[dict[str, Any]], nullable: bool) -> tuple[str, ...] | None:
    """The JSON types that alternatives read by `_typed_schema` give together, None when one says nothing of them.

    `nullable` (OpenAPI 3.0's `nullable: true` beside the alternatives) adds null.
    """
    names: list[str] = []
    for member in members:
        if "type" not in member:
            return None
        names += _type_list(member)
    return json_schemas.json_types({"type": [*names, "null"] if nullable else names})


def _json_value(value: Any) -> Any:
    """Return a value read from a document in the form JSON gives it.

    A YAML loader reads an unquoted date or time (`default: 2024-01-01`) as a
    date or datetime object, which neither a query string nor a JSON body can
    carry; it becomes its ISO 8601 text, inside lists and mappings too.
    """
    if isinstance(value, datetime.date | datetime.time):
        return value.isoformat()
    if isinstance(value, list):
        return [_json_value(item) for item in value]
    if isinstance(value, dict):
        return {key: _json_value(item) for key, item in value.items()}
    return value
