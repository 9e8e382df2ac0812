"""Reading OpenAPI operation objects into what a REST tool is built from.

`RestApiTool.from_openapi_operation` hands an operation object here and gets
back the tool's name, description and parameters (the operation's parameters,
then the body fields) and the media type of its request body. Whatever the
tool could not send without losing a value the operation declares, or
sending it in another form than declared, is refused with a `ValueError` that
names the operation and the place in it. How each value goes on the wire is
`_wire`'s, shared with the request building; the records and the name
functions are the tool module's, looked up there at every import.
"""

import datetime
import math
from collections.abc import Callable, Mapping, Sized
from fractions import Fraction
from typing import Any, Literal, NamedTuple, TypeGuard

from pydantic import ValidationError

from vorel_connectors_tools.predefined import _wire, rest_api_tool
from vorel_connectors_tools.predefined.rest_api_tool import ApiParameter, HttpMethod, ParameterLocation, RestApiEndpoint


class ImportedOperation(NamedTuple):
    """What a tool is made of, as read from one operation object."""

    name: str
    description: Any
    parameters: list[ApiParameter]
    # The first media type of the request body; None without a request body.
    body_media_type: str | None


def read_operation(operation: Mapping[str, Any], endpoint: Any) -> ImportedOperation:
    """Read an OpenAPI operation object.

    Args:
        operation: The operation object, as parsed from an OpenAPI document.
        endpoint: The endpoint it is imported for (a record or a mapping);
            it names an operation without an id in error messages.

    Returns:
        The tool's name (the snake-cased operation id, "api_call" without
        one), its description (the description, else the summary), its
        parameters with the body fields after the operation's parameters, and
        the body's first media type.

    Raises:
        ValueError: If the operation cannot be imported without losing a
            parameter or a body field; the message names the operation.
    """
    label = _operation_label(operation, endpoint)
    operation_id = operation.get("operationId", "api_call")
    if not isinstance(operation_id, str):
        raise ValueError(f"OpenAPI operation{label} has an operationId that is no text")
    # The name functions are looked up in the tool's module at every import, so that a patch of them applies.
    name = rest_api_tool._to_snake_case(rest_api_tool._python_safe_name(operation_id))
    description = operation.get("description") or operation.get("summary") or ""
    try:
        parameters = _operation_parameters(label, operation)
        body_media_type, body_parameters = _body_parameters(label, operation)
    except RecursionError as error:
        # A resolver turns a schema that refers to itself into a cycle of objects; reading or comparing one
        # that composes itself (an allOf or oneOf holding itself) would never end.
        raise ValueError(
            f"OpenAPI operation{label} has schemas that refer to themselves in a way the import cannot read "
            "to an end: a schema among its own allOf, oneOf or anyOf members, or one property defined by two "
            "recursive schemas"
        ) from error
    # Body fields come after all operation parameters.
    declared = [*parameters, *body_parameters]
    _check_path_template(label, endpoint, declared)
    _give_distinct_py_names(declared)
    return ImportedOperation(name, description, [param for param, _ in declared], body_media_type)


def _endpoint_path(endpoint: Any) -> Any:
    """The path template of the endpoint an operation is imported for (None when it gives none)."""
    if isinstance(endpoint, RestApiEndpoint):
        return endpoint.path
    return endpoint.get("path") if isinstance(endpoint, Mapping) else None


def _check_path_template(label: str, endpoint: Any, declared: list[tuple[ApiParameter, tuple[str | int, ...]]]) -> None:
    """Refuse an operation whose path template and path parameters do not fill each other.

    Every field of the template (the whole text between its braces, as
    OpenAPI names a path parameter, so "x:y" or "a.b" too) must be filled by
    a path parameter of that name, and every path parameter must fill a
    field: a field without one would fail every call, and a parameter without
    a field would have its value dropped.

    Raises:
        ValueError: Naming the operation and the field or the parameter.
    """
    template = _endpoint_path(endpoint)
    if not isinstance(template, str):
        return
    path_params = [(param, where) for param, where in declared if param.location == ParameterLocation.PATH]
    names = {param.name for param, _ in path_params}
    try:
        fields = _wire.template_fields(template)
    except ValueError as error:
        raise ValueError(
            f"OpenAPI operation{label} has a path template {template!r} that is malformed ({error})"
        ) from error
    for field in fields:
        if field not in names:
            raise ValueError(
                f"OpenAPI operation{label} has a path template {template!r} whose field {field!r} no path "
                "parameter fills; every call would fail"
            )
    for param, where in path_params:
        if param.name not in fields:
            raise _import_error(
                label,
                f"parameter {param.name!r}",
                f"is a path parameter that the path template {template!r} has no field for; its value could "
                "not be sent",
                *where,
            )


def _give_distinct_py_names(declared: list[tuple[ApiParameter, tuple[str | int, ...]]]) -> None:
    """Give every parameter and body field a keyword (`py_name`) of its own, so each value goes only to its place.

    Each is offered under `_python_safe_name` of its name. Where several
    would share one keyword, the one whose own name it is keeps it (else the
    first; parameters come before body fields, in the operation's order),
    and each other gets its location appended after "_" (`ids` and
    `ids_body`; `a_b` and `a_b_query` for the query parameter "a-b"); a
    keyword so made that is taken too gets "_2", "_3"... appended. Names on
    the wire are unchanged.
    """
    groups: dict[str, list[ApiParameter]] = {}
    for param, _ in declared:
        groups.setdefault(param.py_name, []).append(param)
    taken = set(groups)
    for py_name, group in groups.items():
        if len(group) == 1:
            continue
        keeper = next((param for param in group if param.name == py_name), group[0])
        for param in group:
            if param is keeper:
                continue
            candidate = base = f"{py_name}_{param.location.value}"
            number = 1
            while candidate in taken:
                number += 1
                candidate = f"{base}_{number}"
            taken.add(candidate)
            param.py_name = candidate


def _json_pointer(*parts: str | int) -> str:
    """Join the keys that lead to a member of an operation object as a JSON pointer, without the leading "#"."""
    return "/".join(str(part).replace("~", "~0").replace("/", "~1") for part in parts)


def _refuse_reference(label: str, node: Any, *location: str | int) -> None:
    """Raise `ValueError` when `node` is a reference object.

    The import reads parameter objects, their schemas, the request body, its
    media type object, the body schema, its allOf members and its property
    schemas; a reference object in place of any of them would silently lose
    what it refers to. `label` is the operation as the message names
    it (see `_operation_label`).
    """
    if isinstance(node, Mapping) and "$ref" in node:
        raise ValueError(
            f"OpenAPI operation{label} holds a reference object ($ref {node['$ref']!r}) "
            f"at {_json_pointer(*location)!r}; the operation must be dereferenced first "
            "(every $ref replaced by what it refers to) before it can be imported"
        )


def _operation_label(operation: Mapping[str, Any], endpoint: Any) -> str:
    """Name an operation as the import's error messages do, with a leading blank.

    The quoted operation id when the operation has one, else the method and
    path of the endpoint it is imported for, else nothing.
    """
    if "operationId" in operation:
        return f" {operation['operationId']!r}"
    if isinstance(endpoint, RestApiEndpoint):
        return f" {endpoint.method.value} {endpoint.path}"
    if isinstance(endpoint, Mapping) and isinstance(endpoint.get("path"), str):
        method = endpoint.get("method", HttpMethod.GET)
        return f" {getattr(method, 'value', method)} {endpoint['path']}"
    return ""


def _import_error(label: str, subject: str, problem: str, *location: str | int) -> ValueError:
    """Make the `ValueError` of an operation that cannot be imported.

    Args:
        label: The operation as `_operation_label` names it.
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


def _merged_schema(label: str, subject: str, schema: Any, *location: str | int) -> dict[str, Any]:
    """Return a schema as one schema: its allOf members merged into it, and alternatives that come down to one member.

    The schema and its allOf members (nested ones merged first) are parts
    of one schema, which accepts what every part accepts (see
    `_merge_part`): annotations need not agree, types, enums and limits
    narrow to what all parts admit, properties defined by several parts
    merge by the same rule. A oneOf or anyOf that comes down to one member
    (see `_chosen_alternative`) is replaced by that member, merged with the
    keywords beside it. Other alternatives are left in place, for the
    reader to refuse. A schema whose own `nullable` is true admits null
    whatever its allOf, oneOf or anyOf members say, as OpenAPI 3.0
    documents write "X or null": `{nullable: true, allOf: [X]}`. The
    schema is left unchanged.

    Raises:
        ValueError: If the schema or a member is a reference object or no
            schema object, a member offers alternatives (oneOf, anyOf, not)
            that come down to no one member, the parts admit no value in
            common (different types, enums that share no value, limits no
            value meets, different formats) or give one keyword values that
            cannot be merged into one (two patterns); or if a part gives
            properties that are no map or a "required" that is no list.
    """
    _refuse_reference(label, schema, *location)
    if not isinstance(schema, Mapping):
        raise _import_error(label, subject, "is no schema object", *location)
    merged = _reduced(label, subject, {key: value for key, value in schema.items() if key != "allOf"}, *location)
    members = schema.get("allOf", [])
    if not isinstance(members, list):
        raise _import_error(label, subject, "has an allOf that is no list of schemas", *location)
    for index, member in enumerate(members):
        where = (*location, "allOf", index)
        part = _merged_schema(label, subject, member, *where)
        _refuse_alternatives(label, subject, part, "shape", *where)
        _merge_part(label, subject, merged, part, *location)
    composed = any(keyword in schema for keyword in ("allOf", "oneOf", "anyOf"))
    return _with_null(merged) if composed and schema.get("nullable") is True else merged


def _reduced(label: str, subject: str, schema: dict[str, Any], *location: str | int) -> dict[str, Any]:
    """Replace a oneOf or anyOf of a schema by the member it comes down to, when there is one.

    The member is merged with the keywords beside the oneOf or anyOf, which
    come first (a description or default given beside it is the schema's).
    """
    for keyword in ("oneOf", "anyOf"):
        members = schema.get(keyword)
        if not isinstance(members, list):
            continue
        chosen = _chosen_alternative(label, subject, members, *location, keyword)
        if chosen is None:
            continue
        rest = {key: value for key, value in schema.items() if key != keyword}
        _merge_part(label, subject, rest, chosen, *location, parts=f"keywords beside {keyword!r} and its member")
        schema = rest
    return schema


def _chosen_alternative(label: str, subject: str, members: list[Any], *location: str | int) -> dict[str, Any] | None:
    """Return the one schema that the members of a oneOf or anyOf come down to, None when there is none.

    Members that admit only null are set aside; when there are such, the
    schema returned admits null too. Of the others, that is the only one,
    or the one that accepts values of one JSON type and provably every value
    that each other member accepts (`{type: string}` beside
    `{type: string, enum: [...]}`), so that a value of it loses nothing the
    alternatives offer.

    Raises:
        ValueError: If the only member beside null cannot be read (see
            `_merged_schema`); members of which one cannot be read beside
            several others come down to none instead.
    """
    others = [(index, member) for index, member in enumerate(members) if not _is_null_schema(member)]
    if not others:
        return None
    if len(others) == 1:
        index, member = others[0]
        chosen: dict[str, Any] | None = _merged_schema(label, subject, member, *location, index)
    else:
        try:
            schemas = [_merged_schema(label, subject, member, *location, index) for index, member in others]
            chosen = _widest(label, subject, schemas, *location)
        except ValueError:
            return None
    if chosen is None:
        return None
    return _with_null(chosen) if len(others) < len(members) else chosen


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
    values = _listed_values(narrow)
    for key, value in wide.items():
        if _is_annotation(key) or key in _TYPE_KEYWORDS:
            continue
        if key in _VALUE_KEYWORDS:
            allowed = _listed_keys(_listed_values(wide) or [])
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
        label: The operation as `_operation_label` names it.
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
    the two together (see `_merge_part`).
    """
    if first == second:
        return first
    if first is True or second is False:
        return second
    if second is True or first is False:
        return first
    where = (*location, *path)
    merged = _merged_schema(label, subject, first, *where)
    _merge_part(
        label, subject, merged, _merged_schema(label, subject, second, *where), *location, path=path, parts=parts
    )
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
    second = _listed_values(part)
    if second is None:
        return
    first = _listed_values(merged)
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


def _type_names(names: Any) -> tuple[str, ...]:
    """Return type names once each, in order, "integer" left out beside "number" (of which it is part)."""
    unique = tuple(dict.fromkeys(names))
    return tuple(name for name in unique if name != "integer") if "number" in unique else unique


def _common_types(first: tuple[str, ...], second: tuple[str, ...]) -> tuple[str, ...]:
    """Return the type names that two lists both admit, in the order of `first`; whole numbers are numbers."""
    common: list[str] = []
    for name in first:
        if name in second:
            common.append(name)
        elif (name == "integer" and "number" in second) or (name == "number" and "integer" in second):
            common.append("integer")
    return _type_names(common)


def _within(narrow: tuple[str, ...], wide: tuple[str, ...]) -> bool:
    """Tell whether every type of `narrow` is one of `wide` (or a whole number among its numbers)."""
    return all(name in wide or (name == "integer" and "number" in wide) for name in narrow)


def _json_type(value: Any) -> str:
    """Name the JSON type of a value read from a document (a date YAML read goes out as text)."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, list | tuple):
        return "array"
    if isinstance(value, Mapping):
        return "object"
    return "string"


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
        return first.keys() == second.keys() and all(_same_json(first[key], second[key]) for key in first)
    if isinstance(first, list | tuple) and isinstance(second, list | tuple):
        return len(first) == len(second) and all(_same_json(a, b) for a, b in zip(first, second, strict=True))
    return type(first) is type(second) and bool(first == second)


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

    shared = keys(first)
    return shared == keys(second) and all(_same_keyword(key, first[key], second[key]) for key in shared)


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


def _listed_values(schema: Mapping[str, Any]) -> list[Any] | None:
    """Return the values a schema's const or enum allows, None when it gives neither."""
    if "const" in schema:
        return [schema["const"]]
    values = schema.get("enum")
    return list(values) if isinstance(values, list | tuple) else None


def _reading_types(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> tuple[str, ...] | None:
    """Return the JSON types a schema's values take as the import reads it, None when it says nothing of them.

    Its "type" (a name or a list of names; OpenAPI 3.0's `nullable: true`
    adds null), else the types of the values its enum or const lists, else
    "object" for properties or additionalProperties and "array" for items.
    Names come once each, in order; "number" stands for "integer" too.

    Raises:
        ValueError: If "type" is neither a type name nor a list of them.
    """
    nullable = schema.get("nullable") is True
    if "type" in schema:
        declared = schema["type"]
        names = [declared] if isinstance(declared, str) else declared
        if not isinstance(names, list) or not names or not all(isinstance(name, str) for name in names):
            raise _import_error(
                label,
                subject,
                f"has the type {declared!r}; a value the tool sends has one type, which may be given with 'null'",
                *location,
            )
    elif values := _listed_values(schema):
        names = [_json_type(value) for value in values]
    elif "properties" in schema or "additionalProperties" in schema:
        names = ["object"]
    elif "items" in schema:
        names = ["array"]
    else:
        return None
    return _type_names([*names, "null"] if nullable else names)


def _type_name(label: str, subject: str, type_value: Any, *location: str | int) -> tuple[str, bool]:
    """Read a schema's "type": one type name, and whether "null" is admitted beside it.

    A list of one type and "null" (`["string", "null"]`) is that type, null
    admitted; a list of one type alone is that type; "integer" beside
    "number" is part of it.

    Raises:
        ValueError: If the value is a list of several types other than
            "null" (or of "null" alone), or neither a name nor a list.
    """
    if isinstance(type_value, str):
        return type_value, False
    if isinstance(type_value, list) and all(isinstance(name, str) for name in type_value):
        names = _type_names(name for name in type_value if name != "null")
        if len(names) == 1:
            return names[0], "null" in type_value
    raise _import_error(
        label,
        subject,
        f"has the type {type_value!r}; a value the tool sends has one type, which may be given with 'null'",
        *location,
    )


def _schema_type(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> tuple[str | None, bool]:
    """Read the one type of a merged schema's values, and whether null is admitted beside it.

    The type is its "type" (see `_type_name`), else the one type of the
    values its enum or const lists (`enum: [1, 2, 3]` is "integer"), else
    "object" for properties or additionalProperties and "array" for items
    (see `_reading_types`); None when nothing says.

    Raises:
        ValueError: If the schema admits values of several types other
            than null.
    """
    nullable = schema.get("nullable") is True
    if "type" in schema:
        name, null_listed = _type_name(label, subject, schema["type"], *location)
        return name, null_listed or nullable
    types = _reading_types(label, subject, schema, *location)
    if types is None:
        return None, nullable
    names = [name for name in types if name != "null"]
    if len(names) > 1:
        raise _import_error(
            label,
            subject,
            f"has no type and lists values of several types ({', '.join(names)}); a value the tool sends has one "
            "type, which may be given with 'null'",
            *location,
        )
    return (names[0] if names else None), "null" in types


def _implied_type(schema: Mapping[str, Any]) -> str:
    """The type of a schema that gives no "type": what its values or keywords describe, else text.

    The values of its enum or const, when they are of one type (null
    aside), give that type; properties (or additional properties) describe
    an object and items an array. Read as text, such a value could not be
    sent as the operation declares it.
    """
    types = _type_names(_json_type(value) for value in _listed_values(schema) or () if value is not None)
    if len(types) == 1:
        return types[0]
    if "properties" in schema or "additionalProperties" in schema:
        return "object"
    if "items" in schema:
        return "array"
    return "string"


def _is_null_schema(schema: Any) -> bool:
    """Tell whether a schema admits only null (`{"type": "null"}`, `{"enum": [null]}`)."""
    if not isinstance(schema, Mapping):
        return False
    if "type" in schema:
        return schema["type"] in ("null", ["null"])
    values = _listed_values(schema)
    return values is not None and len(values) > 0 and all(value is None for value in values)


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


def _value_type(label: str, subject: str, schema: Any, *location: str | int) -> tuple[str, bool, dict[str, Any]]:
    """Read the type of a parameter's or a body field's schema, and whether it admits null.

    The schema is first made one schema (see `_merged_schema`): allOf
    members merged, a oneOf or anyOf of one schema and the null schema, or
    of members the widest of which accepts all the others' values, replaced
    by that member. A type list of one type and "null" and
    `nullable: true` (OpenAPI 3.0) admit null. A schema without a type
    reads as the type of the values its enum or const lists, else as the
    object or array its keywords describe, else as text (see
    `_schema_type`).

    Args:
        label: The operation as `_operation_label` names it.
        subject: The parameter or body field, as messages name it.
        schema: The schema.
        *location: The keys that lead from the operation object to it.

    Returns:
        The OpenAPI type name, whether null is admitted, and the merged
        schema (the keywords beside a oneOf or anyOf come before its
        member's, so its description and default are the field's).

    Raises:
        ValueError: If the schema is no schema object or a reference object,
            offers alternatives (oneOf, anyOf, not) that come down to no one
            schema, or admits values of several types (see `_merged_schema`,
            `_schema_type`).
    """
    schema = _merged_schema(label, subject, schema, *location)
    _refuse_alternatives(label, subject, schema, "type", *location)
    type_name, nullable = _schema_type(label, subject, schema, *location)
    return type_name or _implied_type(schema), nullable, schema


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


def _api_parameter(label: str, subject: str, where: tuple[str | int, ...], **fields: Any) -> ApiParameter:
    """Build the record of one imported parameter or body field.

    Its default is taken in its JSON form (see `_json_value`).

    Raises:
        ValueError: If a value read from the operation doesn't fit the record
            (a description that is no text, say); the message names the
            operation and the parameter, where pydantic's would name neither.
    """
    try:
        return ApiParameter(**{**fields, "default": _json_value(fields.get("default"))})
    except ValidationError as error:
        details = "; ".join(f"{'.'.join(map(str, item['loc']))}: {item['msg']}" for item in error.errors())
        raise _import_error(label, subject, f"cannot be read ({details})", *where) from error


# Where a parameter outside the body goes: how its message names it, the types of value it cannot carry (the tool
# would send their Python text form) and what it carries instead.
_PARAMETER_CARRIES: dict[ParameterLocation, tuple[str, tuple[str, ...], str]] = {
    ParameterLocation.PATH: ("path parameter", ("object",), "texts, numbers, booleans and lists of them"),
    ParameterLocation.QUERY: ("query parameter", ("object",), "texts, numbers, booleans and lists of them"),
    ParameterLocation.HEADER: ("header parameter", ("object",), "texts, numbers, booleans and lists of them"),
    ParameterLocation.COOKIE: ("cookie", ("array", "object"), "one text value"),
}


def _allowed_types(label: str, subject: str, schema: Any, *location: str | int) -> set[str]:
    """The JSON types (other than null) that a schema allows, read after its allOf members are merged.

    Its "type" (a name or a list of names) where it gives one; else the types
    its oneOf or anyOf members allow, together; else the types of the values
    its enum or const lists; else the type its keywords imply (see
    `_implied_type`). So an object is found however the schema spells it: by
    type, properties, additionalProperties, listed values, allOf members or
    alternatives.
    """
    merged = _merged_schema(label, subject, schema, *location)
    declared = merged.get("type")
    if declared is not None:
        names = declared if isinstance(declared, list) else [declared]
        return {name for name in names if isinstance(name, str) and name != "null"}
    for keyword in ("oneOf", "anyOf"):
        members = merged.get(keyword)
        if isinstance(members, list) and members:
            allowed: set[str] = set()
            for index, member in enumerate(members):
                allowed |= _allowed_types(label, subject, member, *location, keyword, index)
            return allowed
    listed = {_json_type(value) for value in _listed_values(merged) or () if value is not None}
    return listed or {_implied_type(merged)}


def _unsendable_shape(
    label: str, subject: str, param_type: str, schema: Mapping[str, Any], *location: str | int
) -> str | None:
    """Say why a value of this schema can go nowhere but in a JSON body, or None when it can go elsewhere.

    An object cannot, nor an array whose items may be objects or arrays
    (`items` or, for a tuple, `prefixItems`), as the schema allows them after
    merging; a text, number or boolean, or an array of them, can. The
    message says "gives objects" for both kinds of objects.
    """
    if param_type == "object":
        return "gives objects"
    if param_type != "array":
        return None
    members: list[tuple[Any, tuple[str | int, ...]]] = []
    if isinstance(schema.get("items"), Mapping):
        members.append((schema["items"], (*location, "items")))
    prefix = schema.get("prefixItems")
    if isinstance(prefix, list):
        members.extend((member, (*location, "prefixItems", index)) for index, member in enumerate(prefix))
    for member, where in members:
        allowed = _allowed_types(label, subject, member, *where)
        if "object" in allowed:
            return "gives objects"
        if "array" in allowed:
            return "gives lists of lists"
    return None


def _wire_form(
    label: str, subject: str, noun: str, declared: Mapping[str, Any], place: str, *where: str | int
) -> tuple[str | None, bool | None]:
    """Read the "style" and "explode" of a parameter (or form field's encoding), as declared.

    Returns:
        The declared style and explode flag, each None when not declared
        (OpenAPI's default then applies, see `_wire.wire_form`).

    Raises:
        ValueError: If the style is none the tool sends in `place` (such as
            deepObject, label or matrix), or explode is no boolean.
    """
    style = declared.get("style")
    explode = declared.get("explode")
    if style is not None and (not isinstance(style, str) or style not in _wire.STYLES[place]):
        raise _import_error(
            label,
            subject,
            f"is a {noun} of style {style!r}, which the tool does not send; a {noun} goes out in style "
            f"{_wire.styles_text(place)}",
            *where,
        )
    if explode is not None and not isinstance(explode, bool):
        raise _import_error(label, subject, f"has an explode of {explode!r}, which is no boolean", *where)
    return style, explode


def _refuse_unsendable_parameter(
    label: str,
    subject: str,
    param_name: str,
    location: ParameterLocation,
    param_type: str,
    schema: Mapping[str, Any],
    where: tuple[str | int, ...],
) -> None:
    """Raise `ValueError` for a parameter whose value its location could not carry as the operation declares it.

    Such is an object, or an array whose items may be objects or arrays,
    anywhere but in the body, and an array in a cookie (the tool would send
    the value's Python text form); and a header or a cookie whose name is no
    token, which no request could carry.
    """
    noun, refused_types, carries = _PARAMETER_CARRIES[location]
    if location == ParameterLocation.COOKIE and not _wire.is_cookie_name(param_name):
        raise _import_error(label, subject, "is a cookie whose name cannot stand in a Cookie header", *where)
    if location == ParameterLocation.HEADER and not _wire.is_header_name(param_name):
        raise _import_error(label, subject, "is a header parameter whose name cannot name a header", *where)
    if param_type in refused_types:
        raise _import_error(label, subject, f"is a {noun} of type {param_type!r}; a {noun} carries {carries}", *where)
    shape = _unsendable_shape(label, subject, param_type, schema, *where, "schema")
    if shape is not None:
        raise _import_error(label, subject, f"is a {noun} that {shape}; a {noun} carries {carries}", *where)


def _operation_parameters(label: str, operation: Mapping[str, Any]) -> list[tuple[ApiParameter, tuple[str | int, ...]]]:
    """Read the parameters of an OpenAPI operation object, in order.

    A parameter whose schema admits null (see `_value_type`) is optional,
    whatever its "required" says: the tool's field then accepts None. Its
    "style" and "explode" are kept for the request building.

    Returns:
        Each parameter's record, with the keys that lead to it in the operation.

    Raises:
        ValueError: If the parameters are no list, a parameter cannot be
            imported without losing its value or sending it in another form
            than declared, or one location holds two parameters of one name
            (two headers whose names differ only in case among them).
    """
    declared = operation.get("parameters") or []
    if not isinstance(declared, list | tuple):
        raise _import_error(label, "a parameter list", "is no list of parameter objects", "parameters")
    parameters: list[tuple[ApiParameter, tuple[str | int, ...]]] = []
    seen: set[tuple[ParameterLocation, str]] = set()
    for index, param in enumerate(declared):
        where = ("parameters", index)
        _refuse_reference(label, param, *where)
        if not isinstance(param, Mapping) or not isinstance(param.get("name", ""), str):
            raise _import_error(label, "a parameter", "is no parameter object with a name", *where)
        param_name = param.get("name", "")
        subject = f"parameter {param_name!r}"
        try:
            location = ParameterLocation(param.get("in", "query"))
        except ValueError as error:
            places = ", ".join(repr(member.value) for member in ParameterLocation)
            raise _import_error(
                label, subject, f"is in {param.get('in')!r}, which is none of {places}", *where
            ) from error
        # Header names are compared ignoring case, as HTTP does.
        key = (location, param_name.lower() if location == ParameterLocation.HEADER else param_name)
        if key in seen:
            raise _import_error(
                label, subject, f"is declared in {location.value!r} a second time; the tool sends it once", *where
            )
        seen.add(key)
        if "content" in param:
            # A value serialized by a media type ("content": {"application/json": ...}) goes out as that media
            # type's text (a JSON string in quotes); the tool sends a parameter by its schema and style only.
            raise _import_error(
                label,
                subject,
                "is given by 'content' (a media type), which the tool does not send; a parameter goes out by its "
                "'schema' in its style",
                *where,
            )
        param_type, nullable, schema = _value_type(
            label, f"a schema for parameter {param_name!r}", param.get("schema", {}), *where, "schema"
        )
        style: str | None = None
        explode: bool | None = None
        if location != ParameterLocation.BODY:
            _refuse_unsendable_parameter(label, subject, param_name, location, param_type, schema, where)
            noun = _PARAMETER_CARRIES[location][0]
            style, explode = _wire_form(label, subject, noun, param, location.value, *where)
        parameters.append(
            (
                _api_parameter(
                    label,
                    subject,
                    where,
                    name=param_name,
                    py_name=rest_api_tool._python_safe_name(param_name),
                    location=location,
                    required=False if nullable else param.get("required", False),
                    description=param.get("description", ""),
                    param_type=param_type,
                    default=schema.get("default"),
                    style=style,
                    explode=explode,
                    items=_items_schema(param_type, schema),
                ),
                where,
            )
        )
    return parameters


def _items_schema(param_type: str, schema: Mapping[str, Any]) -> dict[str, Any] | None:
    """Return the schema of an array's items, which the tool's field keeps the type of; None for anything else."""
    items = schema.get("items")
    return dict(items) if param_type == "array" and isinstance(items, Mapping) else None


def _body_parameters(
    label: str, operation: Mapping[str, Any]
) -> tuple[str | None, list[tuple[ApiParameter, tuple[str | int, ...]]]]:
    """Read the body fields of an OpenAPI operation object: the properties of its first media type's schema.

    The body schema must be an object with properties, its allOf members
    merged (see `_merged_schema`); a field whose schema admits null is
    optional (see `_value_type`).

    Returns:
        The first media type (None without a request body) and the fields,
        each with the keys that lead to it in the operation.

    Raises:
        ValueError: If the body cannot be imported without losing a field:
            its media type is none the tool can encode (see `_wire.body_encoding`),
            it is a reference object, offers alternatives (oneOf, anyOf, not),
            is no object or an object without properties, its "required" is
            no list, a field's name is no text or its schema cannot be read,
            or a field of a form cannot be sent as declared (see `_form_field`).
    """
    request_body = operation.get("requestBody", {})
    if not request_body:
        return None, []
    _refuse_reference(label, request_body, "requestBody")
    if not isinstance(request_body, Mapping):
        raise _import_error(label, "a request body", "is no request body object", "requestBody")
    content = request_body.get("content", {})
    if not content:
        return None, []
    if not isinstance(content, Mapping):
        raise _import_error(label, "a request body", "has a content that is no map of media types", "requestBody")
    # Only the first media type is read.
    media_type, media_object = next(iter(content.items()))
    encoding = _wire.body_encoding(media_type) if isinstance(media_type, str) else None
    if encoding is None:
        raise _import_error(
            label,
            f"a request body of media type {media_type!r}",
            f"the tool cannot send: it sends JSON, {_wire.FORM_MEDIA_TYPE} and {_wire.MULTIPART_MEDIA_TYPE} bodies only",
            "requestBody",
            "content",
            media_type,
        )
    _refuse_reference(label, media_object, "requestBody", "content", media_type)
    if media_object and not isinstance(media_object, Mapping):
        raise _import_error(label, "a media type", "is no media type object", "requestBody", "content", media_type)
    where = ("requestBody", "content", media_type, "schema")
    body_schema = media_object.get("schema", {}) if media_object else {}
    subject = "a request body schema"
    body_schema = _merged_schema(label, subject, body_schema, *where)
    _refuse_alternatives(label, subject, body_schema, "fields", *where)
    # Read as parameters and fields are: without a type, properties make an object.
    body_type = _schema_type(label, subject, body_schema, *where)[0]
    if body_type != "object":
        # Only an object's properties can become the tool's body fields;
        # anything else would be dropped and the request sent without the
        # body the operation needs.
        shown = f"is of type {body_type!r}" if body_type is not None else "is without a type"
        raise _import_error(
            label,
            subject,
            f"{shown}; only a body whose schema is an object can be sent, its properties as the tool's body fields",
            *where,
        )
    properties = body_schema.get("properties") or {}
    if not isinstance(properties, Mapping) or not properties:
        raise _import_error(
            label,
            subject,
            "is an object without properties; the tool's body fields are its properties, so it could send no body",
            *where,
        )
    required_names = _required_names(label, subject, body_schema.get("required"), *where)
    encodings = media_object.get("encoding") if media_object else None
    if encodings is not None and not isinstance(encodings, Mapping):
        raise _import_error(
            label, "a media type", "has an encoding that is no map of field encodings", *where[:-1], "encoding"
        )
    parameters: list[tuple[ApiParameter, tuple[str | int, ...]]] = []
    for prop_name, prop_schema in properties.items():
        prop_where = (*where, "properties", prop_name)
        if not isinstance(prop_name, str):
            raise _import_error(
                label,
                "a body field",
                f"is named {prop_name!r}, which is no text (YAML reads an unquoted on, yes or number as such)",
                *prop_where,
            )
        field_subject = f"a schema for body field {prop_name!r}"
        param_type, nullable, schema = _value_type(label, field_subject, prop_schema, *prop_where)
        style: str | None = None
        explode: bool | None = None
        if encoding != "json":
            style, explode = _form_field(
                label, field_subject, media_type, encoding, prop_name, param_type, schema, encodings, prop_where
            )
        parameters.append(
            (
                _api_parameter(
                    label,
                    field_subject,
                    prop_where,
                    name=prop_name,
                    py_name=rest_api_tool._python_safe_name(prop_name),
                    location=ParameterLocation.BODY,
                    required=prop_name in required_names and not nullable,
                    description=schema.get("description", ""),
                    param_type=param_type,
                    default=schema.get("default"),
                    style=style,
                    explode=explode,
                    items=_items_schema(param_type, schema),
                ),
                prop_where,
            )
        )
    return media_type, parameters


# Keywords by which a schema declares a text to be the content of a file or other bytes, not a text.
_BINARY_KEYWORDS = ("contentEncoding", "contentMediaType")


def _declares_binary(label: str, subject: str, schema: Mapping[str, Any], *location: str | int) -> bool:
    """Tell whether a field's schema (or its items') declares bytes: `format: binary`, a content encoding or type."""
    nodes: list[Mapping[str, Any]] = [schema]
    if isinstance(schema.get("items"), Mapping):
        nodes.append(_merged_schema(label, subject, schema["items"], *location, "items"))
    return any(node.get("format") == "binary" or any(key in node for key in _BINARY_KEYWORDS) for node in nodes)


def _form_field(
    label: str,
    subject: str,
    media_type: str,
    encoding: str,
    field_name: str,
    param_type: str,
    schema: Mapping[str, Any],
    encodings: Mapping[str, Any] | None,
    where: tuple[str | int, ...],
) -> tuple[str | None, bool | None]:
    """Check that a field of a form body can be sent as declared, and read its style.

    A form's fields hold texts, numbers, booleans and arrays of them. A field
    of a form-encoded body goes out in the style its encoding object gives
    (form, spaceDelimited or pipeDelimited). A multipart field goes out as a
    text part, an array as one part per item: a field declared as bytes, as
    a part of another content type, or in another style is refused.

    Returns:
        The field's declared style and explode flag (None where not declared).

    Raises:
        ValueError: If the field cannot be sent as declared.
    """
    shape = _unsendable_shape(label, subject, param_type, schema, *where)
    if shape is not None:
        raise _import_error(
            label,
            subject,
            f"{shape}, which a body of media type {media_type!r} cannot carry: its fields hold "
            "texts, numbers, booleans and lists of them",
            *where,
        )
    declared = encodings.get(field_name) if encodings else None
    encoding_where = (*where[:-3], "encoding", field_name)
    if declared is not None and not isinstance(declared, Mapping):
        raise _import_error(label, subject, "has an encoding that is no encoding object", *encoding_where)
    declared = declared or {}
    if encoding == "form":
        return _wire_form(label, subject, "form field", declared, "body", *encoding_where)
    if _declares_binary(label, subject, schema, *where):
        raise _import_error(
            label,
            subject,
            "declares bytes (a file); the tool sends a multipart field as a text part only",
            *where,
        )
    content_type = declared.get("contentType")
    if content_type is not None and (
        not isinstance(content_type, str) or _wire.media_type_essence(content_type) != "text/plain"
    ):
        raise _import_error(
            label,
            subject,
            f"is a part of content type {content_type!r}; the tool sends a multipart field as a text part only",
            *encoding_where,
        )
    if declared.get("style", "form") != "form" or declared.get("explode", True) is not True:
        raise _import_error(
            label,
            subject,
            "declares a style or explode for a multipart field; the tool sends an array as one part per item",
            *encoding_where,
        )
    return None, None
