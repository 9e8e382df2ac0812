"""Declaration schemas: a model's JSON schema made self-contained and reduced to what google-genai accepts."""

from collections.abc import Callable, Collection, Mapping
from typing import Any

from vorel_connectors_tools.tools._schema import references

_DEFS_PREFIX = references.DEFS_PREFIX
# How a google-genai `Schema` refers to one of its root `defs`.
DECLARATION_DEFS_PREFIX = "#/defs/"


def dereference_defs(schema: dict[str, Any], *, keep: Collection[str] = ()) -> dict[str, Any]:
    """Inline every `#/$defs/` reference of a JSON schema.

    The top-level `$defs` entry is removed from `schema` itself and used as
    the definition table; every reference into it is replaced by a fresh copy
    of the resolved definition, with the reference's sibling keys merged over
    it. References that don't start with `#/$defs/` are kept as they are.

    Args:
        schema: A JSON schema as pydantic's `model_json_schema()` gives it.
        keep: Definition names whose references stay references (their
            siblings resolved).

    Returns:
        A new schema without `$defs` and without `#/$defs/` references.

    Raises:
        KeyError: If a reference names a definition that `$defs` lacks.
        ValueError: If a definition refers to itself, directly or through
            other definitions, or a mapping holds itself, so that it can't
            be inlined (the message names the definition, or gives the JSON
            pointers of the mapping and of the place that holds it again);
            if the inlined schema would nest more than
            `references.MAX_DEPTH` levels or follow more definitions at
            once; or if it would make more than `references.MAX_NODES`
            mappings and lists (definitions referred to from several places,
            each referring to others from several places, multiply), which
            is measured before anything is inlined.
        TypeError: If a resolved definition is not a mapping.
    """
    defs = schema.pop("$defs", {})
    size = references.expansion_size(schema, defs if isinstance(defs, Mapping) else {}, keep)
    if size > references.MAX_NODES:
        raise references.too_large(size, "with its definitions inlined")
    expanding: list[str] = []
    open_at: dict[int, int] = {}  # the mappings being resolved, with the length of the path to them
    path: list[Any] = []

    def resolve(value: Any, *keys: Any) -> Any:
        if not isinstance(value, dict | list):
            return value
        path.extend(keys)
        try:
            if len(path) >= references.MAX_DEPTH:
                raise references.too_deep(path)
            if isinstance(value, list):
                return [resolve(item, index) for index, item in enumerate(value)]
            if id(value) in open_at:
                first = references.pointer(path[: open_at[id(value)]])
                raise ValueError(f"JSON schema holds itself at {references.pointer(path)}, which is {first}")
            open_at[id(value)] = len(path)
            try:
                return resolve_mapping(value)
            finally:
                del open_at[id(value)]
        finally:
            del path[len(path) - len(keys) :]

    def resolve_mapping(value: dict[str, Any]) -> Any:
        if "$ref" not in value:
            return {key: resolve(item, key) for key, item in value.items()}
        ref = value["$ref"]
        if not ref.startswith(_DEFS_PREFIX):
            return value
        def_name = ref[len(_DEFS_PREFIX) :]
        if def_name in keep:
            return {key: resolve(item, key) for key, item in value.items()}
        definition = defs[def_name]
        if def_name in expanding:
            chain = " -> ".join([*expanding[expanding.index(def_name) :], def_name])
            raise ValueError(f"Definition '{def_name}' is recursive and can't be inlined ({chain})")
        if len(expanding) >= references.MAX_DEPTH:
            raise references.too_deep(["$defs", def_name])
        expanding.append(def_name)
        try:
            resolved = resolve(definition)
        finally:
            expanding.pop()
        siblings = resolve({key: item for key, item in value.items() if key != "$ref"})
        return {**resolved, **siblings}

    result: dict[str, Any] = resolve(schema)
    return result


# Keys of a google-genai `Schema`, under their JSON-schema names, passed on as they are.
_DECLARATION_KEYS = frozenset(
    {
        "type",
        "format",
        "title",
        "description",
        "nullable",
        "required",
        "minItems",
        "maxItems",
        "minLength",
        "maxLength",
        "minProperties",
        "maxProperties",
        "minimum",
        "maximum",
        "pattern",
        "default",
        "example",
        "propertyOrdering",
    }
)


def _one_of_schemas(members: list[Any]) -> dict[str, Any]:
    """Return a schema for a value that matches one of `members` (already translated)."""
    distinct: list[Any] = []
    for member in members:
        if member not in distinct:
            distinct.append(member)
    return distinct[0] if len(distinct) == 1 else {"anyOf": distinct}


def declaration_node(schema: Any) -> dict[str, Any]:
    """Translate a JSON schema into the form a google-genai `Schema` accepts.

    What has an equivalent is mapped: `const` becomes a one-value `enum`,
    `exclusiveMinimum`/`exclusiveMaximum` the inclusive bound, a tuple's
    `prefixItems` the item schema of an array (one schema, or `anyOf` the
    distinct ones), `oneOf` `anyOf`, a one-member `allOf` that member, a list
    of type names one type (with `nullable` for "null") and `examples` its
    first example. What has none (`uniqueItems`, `multipleOf`, `deprecated`,
    extension keys, an enumeration of values other than strings, ...) is left
    out. Nested schemas are translated alike.

    Args:
        schema: A JSON schema without `$defs` references.

    Returns:
        A new mapping.
    """
    if not isinstance(schema, Mapping):
        return {}
    node: dict[str, Any] = {}
    for key, value in schema.items():
        if key == "properties" and isinstance(value, Mapping):
            node[key] = {name: declaration_node(prop) for name, prop in value.items()}
        elif key == "items":
            node[key] = (
                _one_of_schemas([declaration_node(item) for item in value])
                if isinstance(value, list)
                else (declaration_node(value))
            )
        elif key == "prefixItems" and isinstance(value, list) and value and "items" not in schema:
            node["items"] = _one_of_schemas([declaration_node(item) for item in value])
        elif key == "additionalProperties":
            node[key] = value if isinstance(value, bool) else declaration_node(value)
        elif key in ("anyOf", "oneOf") and isinstance(value, list) and "anyOf" not in node:
            node["anyOf"] = [declaration_node(member) for member in value]
        elif key == "allOf" and isinstance(value, list):
            for member in value:
                for member_key, member_value in declaration_node(member).items():
                    node.setdefault(member_key, member_value)
        elif key == "$ref" and isinstance(value, str) and value.startswith(_DEFS_PREFIX):
            node["ref"] = DECLARATION_DEFS_PREFIX + value[len(_DEFS_PREFIX) :]
        elif key == "const":
            node["enum"] = [value]
        elif key == "enum" and "const" not in schema:
            node["enum"] = value
        elif key in ("exclusiveMinimum", "exclusiveMaximum") and isinstance(value, (int, float)):
            bound = "minimum" if key == "exclusiveMinimum" else "maximum"
            if bound not in schema:
                node[bound] = value
        elif key == "examples" and isinstance(value, list) and value and "example" not in schema:
            node["example"] = value[0]
        elif key == "type" and isinstance(value, list):
            names = [name for name in value if name != "null"]
            if len(names) < len(value):
                node["nullable"] = True
            if len(names) == 1:
                node["type"] = names[0]
            elif names:
                node["anyOf"] = [{"type": name} for name in names]
        elif key in _DECLARATION_KEYS:
            node[key] = value
    enum = node.get("enum")
    if enum is not None and not (isinstance(enum, list) and all(isinstance(item, str) for item in enum)):
        del node["enum"]  # only text values can be enumerated
    return node


def declaration_schema(
    schema: dict[str, Any], *, dereference: Callable[[dict[str, Any]], dict[str, Any]] = dereference_defs
) -> dict[str, Any]:
    """Return the parameter schema of a google-genai declaration for a model's JSON schema.

    The schema is made self-contained, every definition inlined, except that a
    definition referring to itself (a tree node, say), which can't be inlined,
    stays a `ref` into the root `defs` that the declaration's schema type
    offers for the purpose, and so does, in a schema that would grow past
    `references.MAX_NODES` mappings and lists inlined, each definition
    referred to from several places (see `references.kept_definitions`);
    then it is reduced to what that type accepts (see `declaration_node`).

    Args:
        schema: A JSON schema as `model_json_schema()` gives it (left
            unchanged). A mapping in it that holds itself is taken for a
            definition referring to itself (see `references.acyclic_schema`).
        dereference: Inlines the definitions of a schema that keeps none
            (the caller's own step, where it has one), given a copy.

    Returns:
        A new JSON-schema mapping.

    Raises:
        KeyError: If a reference names a definition that `$defs` lacks.
        ValueError: If the schema nests more than `references.MAX_DEPTH`
            levels, references followed, or can't be kept within
            `references.MAX_NODES` mappings and lists (see
            `references.acyclic_schema`).
    """
    schema = references.acyclic_schema(schema)
    defs = schema.get("$defs")
    kept = references.kept_definitions(schema) if isinstance(defs, dict) else set()
    body = dereference_defs(dict(schema), keep=kept) if kept else dereference(dict(schema))
    node = declaration_node(body)
    if kept and isinstance(defs, dict):
        node["defs"] = {
            name: declaration_node(dereference_defs({**defs[name], "$defs": defs}, keep=kept)) for name in sorted(kept)
        }
    return node
