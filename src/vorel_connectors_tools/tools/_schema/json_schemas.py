"""Models from JSON schemas: the input models of tools whose schema another framework gives as JSON."""

from collections.abc import Callable, Collection, Mapping
from types import MappingProxyType
from typing import Annotated, Any

from pydantic import BaseModel, GetJsonSchemaHandler, SerializerFunctionWrapHandler, WithJsonSchema, WrapSerializer
from pydantic.json_schema import JsonSchemaValue
from pydantic_core import CoreSchema, core_schema

from vorel_connectors_tools.tools._schema import references
from vorel_connectors_tools.tools._schema.declarations import DECLARATION_DEFS_PREFIX, dereference_defs
from vorel_connectors_tools.tools._schema.fields import OMITTED
from vorel_connectors_tools.tools._schema.signatures import Param, build_model

_JSON_TYPES: dict[str, Any] = {
    "string": str,
    "number": float,
    "integer": int,
    "boolean": bool,
    "array": list,
    "object": dict,
}


def json_schema_type(json_type: str | list[str]) -> Any:
    """Map a JSON-schema type name to a Python type.

    Names are matched without regard to case. A list of names (such as
    `["string", "null"]`) maps its first member other than "null"; an empty
    list, or one holding only "null", gives `Any`.

    Args:
        json_type: The value of a property's "type".

    Returns:
        The matching type, or `Any` for a name not in the table.
    """
    if isinstance(json_type, list):
        json_type = next((member for member in json_type if member.lower() != "null"), "null")
    return _JSON_TYPES.get(json_type.lower(), Any)


def is_null_schema(schema: Any) -> bool:
    """Tell whether a schema admits nothing but null (`{"type": "null"}`, `{"enum": [null]}`; see `json_types`)."""
    try:
        return isinstance(schema, Mapping) and json_types(schema) == ("null",)
    except ValueError:
        return False


_NO_DEFINITIONS: Mapping[str, Any] = MappingProxyType({})


def _followed(schema: Any, definitions: Mapping[str, Any]) -> Any:
    """Return the definition a schema refers to when it is one of `definitions`, its siblings over it; else the schema.

    A reference's siblings (a description, say) stand over the definition,
    as they do where a definition is inlined.
    """
    name = references.referenced_name(schema)
    if name is None or name not in definitions:
        return schema
    siblings = {key: value for key, value in schema.items() if key != "$ref"}
    return {**definitions[name], **siblings} if siblings else definitions[name]


# How many schemas deep a property's type is read (arrays of arrays, alternatives, allOf members); deeper ones
# give `Any`.
_NESTING_BOUND = 32


def _property_type(
    schema: Any,
    type_of: Callable[[Any], Any] = json_schema_type,
    within: tuple[int, ...] = (),
    definitions: Mapping[str, Any] = _NO_DEFINITIONS,
) -> Any:
    """Return the Python type of a property schema.

    `anyOf`/`oneOf` with a null member is optional of the other member (of
    `Any` when several others remain); a "type" list holding "null", or
    `nullable` set, likewise. An array is a list of its items' type (see
    `list_type`). A reference to one of `definitions` is read as that
    definition; any other reference can't be followed and gives `Any`. The
    types are read by `json_types`: a property without any type takes that
    of the values its enum or const lists (`enum: [1, 2, 3]` is an integer),
    or the object or array its keywords describe, else reads as text; a
    property of several types (`type: [integer, string]`) takes a value of
    any of them. A schema met again within itself (a resolver that replaces
    references by what they refer to makes an array of itself a cycle) or
    deeper than `_NESTING_BOUND` gives `Any` there.

    Args:
        schema: The property's schema.
        type_of: Maps a "type" value to a Python type.
        within: The ids of the schemas this one is read within.
        definitions: The definitions (by name, inlined) that references
            are read through: those a model keeps for being shared.

    Returns:
        The field type.
    """
    schema = _followed(schema, definitions)
    if not isinstance(schema, Mapping) or id(schema) in within or len(within) >= _NESTING_BOUND:
        return Any
    within = (*within, id(schema))
    for key in ("anyOf", "oneOf"):
        members = schema.get(key)
        if isinstance(members, list) and members:
            others = [member for member in members if not is_null_schema(member)]
            core = _property_type(others[0], type_of, within, definitions) if len(others) == 1 else Any
            return core | None if len(others) < len(members) and core is not Any else core
    if "type" not in schema and ("$ref" in schema or "ref" in schema):
        return Any  # a reference that can't be followed (a recursive definition, say)
    all_of = schema.get("allOf")
    if "type" not in schema and isinstance(all_of, list) and len(all_of) == 1:
        return _property_type(all_of[0], type_of, within, definitions)
    try:
        types = json_types(schema) or ("string",)
    except ValueError:
        return Any  # a "type" that names no type
    cores = [type_of(name) for name in types if name != "null"]
    cores = [list_type(schema.get("items"), type_of, within, definitions) if core is list else core for core in cores]
    if not cores or Any in cores:
        return Any
    core = cores[0]
    for other in cores[1:]:
        core = core | other  # values of several types: a value of any of them
    return core | None if "null" in types else core


def listed_values(schema: Mapping[str, Any]) -> list[Any] | None:
    """Return the values a schema's const or enum allows, None when it gives neither."""
    if "const" in schema:
        return [schema["const"]]
    values = schema.get("enum")
    return list(values) if isinstance(values, list | tuple) else None


def json_types(schema: Mapping[str, Any]) -> tuple[str, ...] | None:
    """Return the JSON types a schema's values may take, as its own keywords say; None when they say nothing.

    This is the one reading of a schema's types, for models built from JSON
    schemas and for the OpenAPI import alike. The types are its "type" (a
    name or a list of names, read in lower case, as google-genai writes them
    in upper case), else the types of the values its enum or const lists,
    else "object" for properties or additionalProperties and "array" for
    items; OpenAPI 3.0's `nullable: true` adds "null" to them. Names come
    once each, in order, and "integer" is left out beside "number", of which
    it is part. Members (allOf, oneOf, anyOf) are not read: a schema built of
    them is read once they are merged, or member by member.

    Raises:
        ValueError: If "type" is neither a type name nor a list of them.
    """
    if "type" in schema:
        declared = schema["type"]
        names = [declared] if isinstance(declared, str) else declared
        if not isinstance(names, list) or not names or not all(isinstance(name, str) for name in names):
            raise ValueError(f"the type {declared!r} is neither a type name nor a list of them")
        names = [name.lower() for name in names]
    elif values := listed_values(schema):
        names = [_json_type(value) for value in values]
    elif "properties" in schema or "additionalProperties" in schema:
        names = ["object"]
    elif "items" in schema:
        names = ["array"]
    else:
        return None
    unique = tuple(dict.fromkeys([*names, "null"] if schema.get("nullable") is True else names))
    return tuple(name for name in unique if name != "integer") if "number" in unique else unique


def _json_type(value: Any) -> str:
    """Name the JSON type of a value read from a document (a date that YAML read goes out as text)."""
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


def _declares_type(schema: Any, definitions: Mapping[str, Any] = _NO_DEFINITIONS) -> bool:
    """Tell whether a schema declares its values' type in a form `_property_type` reads.

    A "type", alternatives (`anyOf`, `oneOf`), one `allOf` member, an enum
    or const, or the keywords of an object or an array do (see
    `json_types`); a schema that gives none, or only merges several `allOf`
    members, doesn't. A reference to one of `definitions` declares what the
    definition declares.
    """
    schema = _followed(schema, definitions)
    if not isinstance(schema, Mapping):
        return False
    all_of = schema.get("allOf")
    if any(key in schema for key in ("type", "anyOf", "oneOf")) or (isinstance(all_of, list) and len(all_of) == 1):
        return True
    return json_types(schema) is not None


def list_type(
    items: Any,
    type_of: Callable[[Any], Any] = json_schema_type,
    within: tuple[int, ...] = (),
    definitions: Mapping[str, Any] = _NO_DEFINITIONS,
) -> Any:
    """Return the Python type of an array whose items `items` describes.

    Items that declare a type make a list of that type, arrays of arrays
    nested alike (`list[list[int]]`), so that a whole number given as a float
    (as Gemini gives every number) becomes an integer where the items are
    integers, as a field of that type does; items that declare none make a
    plain list.

    Args:
        items: The array's "items" schema, or None.
        type_of: Maps a "type" value to a Python type.
        within: The ids of the schemas the array is read within (see
            `_property_type`).
        definitions: The definitions references are read through (see
            `_property_type`).

    Returns:
        The type.
    """
    if not _declares_type(items, definitions):
        return list
    item_type = _property_type(items, type_of, within, definitions)
    return list if item_type is Any else list[item_type]  # type: ignore[valid-type]


def _serialize_omitted(value: Any, serialize: SerializerFunctionWrapHandler) -> Any:
    """Serialise the `OMITTED` marker as null and any other value by the field's own rule."""
    return None if value is OMITTED else serialize(value)


def model_from_json_schema(
    schema: Mapping[str, Any], model_name: str, *, type_of: Callable[[Any], Any] = json_schema_type
) -> type[BaseModel]:
    """Build a model from the top-level properties of a JSON schema.

    Each property becomes a field: required when "required" lists it, else
    with the property's own "default"; an optional property without a
    default gets `OMITTED` as a marker that `call_arguments` leaves out of a
    call and that the model's JSON schema doesn't show (an explicit null is
    passed on as the caller gave it). Types come from each
    property's "type", "anyOf"/"oneOf" (a null member makes it optional) or
    "nullable", references into "$defs" followed; descriptions are kept, and
    each field's JSON schema is its property's (see `_shown_schema`).
    Names pydantic wouldn't keep as fields are aliased (see `field_name`).

    A schema that refers to itself, through a definition in "$defs" or as a
    mapping that holds itself (what `jsonref.replace_refs` leaves), keeps
    that shape: such a definition stays a reference, which the model's JSON
    schema shows with the definition in its own "$defs", as a recursive
    pydantic model does; the field's type takes any value there. So does a
    definition (or mapping) used in several places of a schema that would
    make more than `references.MAX_NODES` mappings and lists with it written
    out in each, as pydantic shows a model used twice; the field's type is
    read through it (see `references.kept_definitions`).

    Args:
        schema: A JSON schema mapping (left unchanged).
        model_name: The class name.
        type_of: Maps a property's "type" value to a Python type (the
            caller's own step, where it has one).

    Returns:
        The new model class.

    Raises:
        ValueError: If the schema nests more than `references.MAX_DEPTH`
            (128) levels of mappings and lists, references followed (the
            message gives the JSON pointer of the place), or can't be kept
            within `references.MAX_NODES` mappings and lists (see
            `references.acyclic_schema`).
    """
    schema = references.acyclic_schema(schema)
    definitions: dict[str, Any] = {}
    shared: dict[str, Any] = {}  # the definitions kept for being shared, which a field's type is read through
    defs = schema.get("$defs")
    if isinstance(defs, Mapping):
        kept = references.kept_definitions(schema)
        try:
            inlined = dereference_defs(dict(schema), keep=kept)
            definitions = {
                name: _lower_types(dereference_defs({**defs[name], "$defs": defs}, keep=kept)) for name in sorted(kept)
            }
        except (KeyError, TypeError, AttributeError):
            pass  # references that can't be followed leave their properties untyped
        else:
            schema = inlined
            recursive = references.recursive_definitions(defs)
            shared = {name: body for name, body in definitions.items() if name not in recursive}
    properties = schema.get("properties") or {}
    required = schema.get("required") or []
    params = []
    for name, prop in properties.items():
        description = prop.get("description") if isinstance(prop, Mapping) else None
        annotation: Any = _property_type(prop, type_of, definitions=shared)
        shown = _shown_schema(prop, definitions)
        if shown and _holds_reference(shown):
            annotation = Annotated[annotation, _WithDefinitions(shown, definitions)]
        elif shown:
            annotation = Annotated[annotation, WithJsonSchema(shown)]
        if name in required:
            params.append(Param(name, annotation, description=description))
        elif isinstance(prop, Mapping) and "default" in prop:
            params.append(Param(name, annotation, prop["default"], description))
        else:
            annotation = Annotated[annotation, WrapSerializer(_serialize_omitted)]
            params.append(Param(name, annotation, OMITTED, description))
    return build_model(model_name, params, __base__=BaseModel)


def _holds_reference(value: Any, followed: Collection[str] = ()) -> bool:
    """Tell whether a schema holds a reference anywhere, but for references to the definitions `followed`."""
    if isinstance(value, Mapping):
        if "$ref" in value and references.referenced_name(value) not in followed:
            return True
        if isinstance(value.get("ref"), str):  # google-genai's JSON form writes "ref"
            return True
        return any(_holds_reference(item, followed) for item in value.values())
    if isinstance(value, list):
        return any(_holds_reference(item, followed) for item in value)
    return False


class _WithDefinitions:
    """The JSON schema of a field that refers to definitions of the model's own (a recursive one's, say).

    pydantic is handed each definition as one of its own, so that the
    model's JSON schema holds them under "$defs", named as pydantic names
    them (a name that two definitions share gets a suffix, as two models of
    one name do), and every reference, the field's and the definitions',
    points there.
    """

    def __init__(self, shown: dict[str, Any], definitions: dict[str, Any]) -> None:
        self.shown = shown
        self.definitions = definitions

    def __get_pydantic_json_schema__(self, schema: CoreSchema, handler: GetJsonSchemaHandler) -> JsonSchemaValue:
        handler(
            core_schema.definitions_schema(
                core_schema.any_schema(),
                [
                    core_schema.any_schema(ref=self._ref(name), metadata={"pydantic_js_functions": [self._body(body)]})
                    for name, body in self.definitions.items()
                ],
            )
        )
        shown: JsonSchemaValue = self._linked(self.shown, handler)
        return shown

    def _ref(self, name: str) -> str:
        # pydantic names a definition after its reference less a final ":<id>", which keeps two models' apart.
        return f"{name}:{id(self.definitions)}"

    def _body(self, body: Any) -> Callable[[CoreSchema, GetJsonSchemaHandler], JsonSchemaValue]:
        """Return the function that gives a definition's JSON schema to pydantic."""

        def definition_schema(schema: CoreSchema, handler: GetJsonSchemaHandler) -> JsonSchemaValue:
            linked: JsonSchemaValue = self._linked(body, handler)
            return linked

        return definition_schema

    def _linked(self, value: Any, handler: GetJsonSchemaHandler) -> Any:
        """Copy a schema with each reference to a definition made the reference pydantic gives it."""
        if isinstance(value, list):
            return [self._linked(item, handler) for item in value]
        if not isinstance(value, Mapping):
            return value
        name = references.referenced_name(value)
        linked = {key: self._linked(item, handler) for key, item in value.items() if name is None or key != "$ref"}
        if name is None:
            return linked
        return {**handler(core_schema.definition_reference_schema(self._ref(name))), **linked}


def _lower_types(value: Any) -> Any:
    """Copy a schema with its type names in lower case (google-genai's JSON form writes "INTEGER")."""
    if isinstance(value, Mapping):
        return {
            key: (
                item.lower()
                if key == "type" and isinstance(item, str)
                else [name.lower() if isinstance(name, str) else name for name in item]
                if key == "type" and isinstance(item, list)
                else _lower_types(item)
            )
            for key, item in value.items()
        }
    if isinstance(value, list):
        return [_lower_types(item) for item in value]
    return value


def _shown_schema(prop: Any, definitions: Collection[str] = ()) -> dict[str, Any] | None:
    """Return the JSON schema a field built from a property shows: the property's own, less what the field adds.

    The field's Python type accepts what the property describes, often more
    loosely (a mapping for an object with properties, text for an
    enumeration); its JSON schema is the property itself, so that a language
    model is shown the tool's real schema. A property that holds a reference
    other than to the `definitions` the model shows (one that can't be
    followed) shows the field type's schema.

    Args:
        prop: The property schema (references into "$defs" already inlined,
            but for those to `definitions`).
        definitions: The names of the definitions the model shows.

    Returns:
        The schema to show, or None to show the type's own.
    """
    if not isinstance(prop, Mapping) or _holds_reference(prop, definitions):
        return None
    shown = {key: value for key, value in prop.items() if key not in ("title", "description", "default")}
    return _lower_types(shown) or None


def json_form(schema: Any) -> Any:
    """Return the JSON-schema form of a google-genai `Schema` object, or `schema` itself for anything else.

    A `Schema` held in several places (or within itself) is dumped once,
    and its dump held in each (see `_dumped`); `references.acyclic_schema`
    then copies it as it copies any schema that shares a part.

    Args:
        schema: A declaration's parameter schema.

    Returns:
        A mapping with JSON-schema key names ("anyOf", "maxItems", and
        "$defs" and "$ref" for the `defs` and `ref` of a recursive one), or
        `schema` unchanged when it is no such object.

    Raises:
        ValueError: If the schema nests more than `references.MAX_DEPTH`
            levels, or can't be kept within `references.MAX_NODES` mappings
            and lists.
    """
    if hasattr(schema, "model_dump") and not isinstance(schema, (dict, type)):
        form = (
            _dumped(schema, {}, [])
            if isinstance(schema, BaseModel)
            else schema.model_dump(mode="json", exclude_none=True, by_alias=True)
        )
        if isinstance(form.get("defs"), Mapping) and "$defs" not in form:
            form = {**{key: value for key, value in form.items() if key != "defs"}, "$defs": form["defs"]}
        return _json_references(references.acyclic_schema(form))
    return schema


def _dumped(value: Any, dumps: dict[int, Any], path: list[Any]) -> Any:
    """Return the JSON form of a value holding pydantic models, each model dumped once.

    The form is what `model_dump(mode="json", exclude_none=True,
    by_alias=True)` gives, but every place that holds a model holds the same
    dump of it, so that a model held in many places costs one dump.

    Args:
        value: The value (a model, or a list or mapping holding models).
        dumps: The dumps made so far, by the model's id.
        path: The keys that lead to `value`.

    Raises:
        ValueError: If models nest more than `references.MAX_DEPTH` levels.
    """
    if len(path) > references.MAX_DEPTH:
        raise references.too_deep(path)
    if isinstance(value, list):
        return [_dumped(item, dumps, [*path, index]) for index, item in enumerate(value)]
    if isinstance(value, dict):
        return {key: _dumped(item, dumps, [*path, key]) for key, item in value.items()}
    if not isinstance(value, BaseModel):
        return value
    if id(value) in dumps:
        return dumps[id(value)]
    fields = type(value).model_fields
    holding = {name for name in fields if _holds_models(getattr(value, name))}
    own = value.model_dump(mode="json", exclude_none=True, by_alias=True, exclude=holding)
    dump: dict[str, Any] = {}
    dumps[id(value)] = dump  # before the models it holds, which may hold it again
    for name, field in fields.items():
        key = field.serialization_alias or field.alias or name
        if name in holding:
            dump[key] = _dumped(getattr(value, name), dumps, [*path, key])
        elif key in own:
            dump[key] = own[key]
    return dump


def _holds_models(value: Any) -> bool:
    """Tell whether a field's value is a pydantic model, or a list or mapping of them."""
    items = value.values() if isinstance(value, dict) else value if isinstance(value, list) else [value]
    return any(isinstance(item, BaseModel) for item in items)


def _json_references(value: Any) -> Any:
    """Copy a schema with google-genai's references (`"ref": "#/defs/<name>"`) written as JSON Schema's."""
    if isinstance(value, list):
        return [_json_references(item) for item in value]
    if not isinstance(value, Mapping):
        return value
    copied = {key: _json_references(item) for key, item in value.items()}
    ref = copied.get("ref")
    if isinstance(ref, str) and ref.startswith(DECLARATION_DEFS_PREFIX) and "$ref" not in copied:
        del copied["ref"]
        copied["$ref"] = references.DEFS_PREFIX + ref[len(DECLARATION_DEFS_PREFIX) :]
    return copied
