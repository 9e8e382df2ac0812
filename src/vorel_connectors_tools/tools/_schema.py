"""Input models and declaration schemas, built by one set of rules for every tool and adapter.

The ready-made tools derive their input models from a function's signature or
from a list of REST parameters, and the adapters rebuild models from the JSON
schemas that other frameworks hand over and turn models into the schemas of
google-genai function declarations. All of them meet here, so that a name
that needs an alias, a postponed annotation, an optional member or a default
is treated alike on every road.

Nothing here is public. The package root does not import this module: it is
loaded by the first tool or adapter that needs it.
"""

import functools
import inspect
import operator
import sys
import weakref
from collections.abc import Callable, Collection, Iterable, Mapping
from dataclasses import dataclass
from types import FunctionType, MethodType, UnionType
from typing import Annotated, Any, Union, get_args, get_origin

from pydantic import (
    BaseModel,
    ConfigDict,
    Field,
    SerializerFunctionWrapHandler,
    TypeAdapter,
    WithJsonSchema,
    WrapSerializer,
    create_model,
)
from pydantic.fields import FieldInfo

REQUIRED: Any = ...
"""The default of a field that a call must supply (pydantic's required marker)."""

# ---------------------------------------------------------------- field names


def field_name(name: str, taken: set[str]) -> str:
    """Return the model field name under which a parameter is kept.

    Pydantic treats names with a leading underscore as private attributes and
    leaves them out of a model, refuses "model_config" and the names of its
    own "model_" members, and warns about any other name of a `BaseModel`
    member ("json", "schema", "copy", ...). Such a parameter gets a field
    named "param" + its name, or "param_" + its name when that has no leading
    underscore (made unique within `taken`), with the parameter's own name as
    the field's alias: the JSON schema still shows the original name.

    Args:
        name: The parameter name.
        taken: Names already in use; the chosen name is added to it.

    Returns:
        `name` itself, or the substitute field name.
    """
    if not name.startswith("_") and not hasattr(BaseModel, name):
        return name
    candidate = "param" + name if name.startswith("_") else "param_" + name
    while candidate in taken:
        candidate += "_"
    taken.add(candidate)
    return candidate


def field_spec(field_name: str, name: str, **options: Any) -> Any:
    """Return the field specification of a parameter, aliased when renamed.

    Args:
        field_name: The model field name.
        name: The parameter name.
        **options: Further `Field` arguments (default, description, ...).

    Returns:
        A `Field` value, or `...` for a required field without any option.
    """
    if field_name != name:
        return Field(alias=name, **options)
    return Field(**options) if options else REQUIRED


def restore_aliases(schema: Any, arguments: dict[str, Any]) -> dict[str, Any]:
    """Give arguments delivered under a substitute field name their parameter name back.

    Frameworks that validate with the input schema hand arguments over under
    the model's field names; see `field_name`.

    Args:
        schema: The tool's input schema (a model class), or anything else,
            which renames nothing.
        arguments: The call's keyword arguments.

    Returns:
        `arguments` itself when nothing is renamed, otherwise a renamed copy.
    """
    fields = getattr(schema, "model_fields", None) if isinstance(schema, type) else None
    if not fields:
        return arguments
    renames = {
        name: field.alias
        for name, field in fields.items()
        if field.alias and field.alias != name and name in arguments and field.alias not in arguments
    }
    if not renames:
        return arguments
    return {renames.get(key, key): value for key, value in arguments.items()}


# ---------------------------------------------------------------- annotations


def core_type(annotation: Any) -> Any:
    """Return the one member of an optional annotation other than None.

    `Optional[X]`, `Union[X, None]` and `X | None` all give `X`; any other
    annotation (a union of several types among them) comes back unchanged.

    Args:
        annotation: A parameter annotation.

    Returns:
        The core type, or `annotation` itself.
    """
    origin = get_origin(annotation)
    if origin is Union or origin is UnionType:
        members = [member for member in get_args(annotation) if member is not type(None)]
        if len(members) == 1:
            return members[0]
    return annotation


def _holds_model(annotation: Any, depth: int = 0) -> bool:
    """Tell whether a type names a pydantic model class anywhere among its arguments."""
    if is_model_class(annotation):
        return True
    if depth > 8 or isinstance(annotation, str):
        return False
    return any(_holds_model(member, depth + 1) for member in get_args(annotation))


def _adapter_for(annotation: Any) -> TypeAdapter[Any] | None:
    """Return the validator of a model-holding type (see `model_holding_adapter`)."""
    if not _holds_model(annotation):
        return None
    try:
        return TypeAdapter(annotation)
    except Exception:
        return None  # a type pydantic can't validate: its values pass unchanged


_cached_adapter = functools.lru_cache(maxsize=256)(_adapter_for)


def model_holding_adapter(annotation: Any) -> TypeAdapter[Any] | None:
    """Return a validator for a parameter type that holds pydantic models other than as the type itself.

    A list or mapping of models, an `Annotated` model, a union of models and
    the like: validating a value with it turns the mappings it holds into
    model instances, where a plain model class is handled by the caller.

    Args:
        annotation: A parameter annotation (texts already evaluated).

    Returns:
        The validator, or None when the type holds no model or can't be
        validated by pydantic. Validators are kept for reuse by type, but for
        a type that can't be hashed (`Annotated` with a mapping, say).
    """
    try:
        return _cached_adapter(annotation)
    except TypeError:
        return _adapter_for(annotation)


_VARIADIC = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)


def convert_model_arguments(
    signature: inspect.Signature, args: dict[str, Any], core: Callable[[Any], Any] = core_type
) -> dict[str, Any]:
    """Turn the mappings given for model-typed parameters into model instances.

    A parameter declared as a model (as `core` reduces its annotation, an
    optional model among them) receives the model built from a mapping; one
    whose type holds models in another way (a list or mapping of them, an
    `Annotated` model, a union of models) receives the value validated
    against that type. `None`, an instance of the model, a value the type
    rejects and the variable parameters pass unchanged.

    Args:
        signature: The callable's signature, annotation texts evaluated.
        args: The call's keyword arguments (left unchanged).
        core: Reduces an annotation to the type it declares.

    Returns:
        A new mapping with the same keys.
    """
    result = dict(args)
    for param in signature.parameters.values():
        if param.name not in args or param.annotation is inspect.Parameter.empty or param.kind in _VARIADIC:
            continue
        value = args[param.name]
        if value is None:
            continue
        target = core(param.annotation)
        if is_model_class(target):
            if isinstance(value, target):
                continue
            try:
                result[param.name] = target.model_validate(value)
            except Exception:
                pass  # the callable gets the value as it came
        else:
            adapter = model_holding_adapter(param.annotation)
            if adapter is not None:
                try:
                    result[param.name] = adapter.validate_python(value)
                except Exception:
                    pass
    return result


def _annotation_namespace(func: Any) -> dict[str, Any] | None:
    """Return the global namespace in which a callable's annotation texts are to be read.

    Wrappers (`functools.wraps`, partial objects, bound methods) are looked
    through to the function that holds the annotations; a class or a callable
    object is read in the namespace of its module or of its call method.

    Args:
        func: A callable.

    Returns:
        The namespace, or None when none can be found.
    """
    target = func
    seen: set[int] = set()
    while id(target) not in seen:
        seen.add(id(target))
        if isinstance(target, (functools.partial, functools.partialmethod)):
            target = target.func
        elif isinstance(target, MethodType):
            target = target.__func__
        elif inspect.isfunction(target) and hasattr(target, "__wrapped__"):
            target = target.__wrapped__
        else:
            break
    namespace = getattr(target, "__globals__", None)
    if isinstance(namespace, dict):
        return namespace
    if not inspect.isclass(target) and callable(target) and not inspect.isroutine(target):
        call = getattr(type(target), "__call__", None)
        if inspect.isfunction(call):
            return call.__globals__
    module = sys.modules.get(getattr(target, "__module__", None) or "")
    return vars(module) if module is not None else None


def _resolve(text: str, namespace: dict[str, Any]) -> Any:
    """Evaluate an annotation text in a namespace, as `typing.get_type_hints` does.

    Args:
        text: The annotation as recorded by a module that postpones annotations.
        namespace: The defining module's globals.

    Returns:
        The annotation's value, or `text` itself when it can't be evaluated
        (a name imported only for type checkers, say).
    """
    try:
        return eval(text, namespace)
    except Exception:
        return text


def _resolved(signature: inspect.Signature, func: Any) -> inspect.Signature:
    """Return `signature` with its annotation texts evaluated where the callable was defined."""
    if not any(isinstance(param.annotation, str) for param in signature.parameters.values()):
        return signature
    namespace = _annotation_namespace(func)
    if namespace is None:
        return signature
    return signature.replace(
        parameters=[
            param.replace(annotation=_resolve(param.annotation, namespace))
            if isinstance(param.annotation, str)
            else param
            for param in signature.parameters.values()
        ]
    )


# Function attributes through which a signature is given other than by the function's code.
_SIGNATURE_OVERRIDES = ("__wrapped__", "__signature__", "__text_signature__", "__partialmethod__")
_STATE_SEPARATOR = object()
_signatures: weakref.WeakKeyDictionary[Any, tuple[list[Any], inspect.Signature]] = weakref.WeakKeyDictionary()


def _signature_state(func: Any) -> list[Any] | None:
    """List what `inspect.signature` reads to describe a plain function or a method over one.

    Args:
        func: A callable.

    Returns:
        The objects the signature is made from (code, defaults, keyword-only
        defaults and annotations), or None for any other callable and for a
        function that carries a signature of its own (`__wrapped__`,
        `__signature__`, ...).
    """
    target = func.__func__ if type(func) is MethodType else func
    if type(target) is not FunctionType or not target.__dict__.keys().isdisjoint(_SIGNATURE_OVERRIDES):
        return None
    state: list[Any] = [target.__code__, target.__defaults__]
    kwdefaults = target.__kwdefaults__
    if kwdefaults:
        state += kwdefaults
        state += kwdefaults.values()
    state.append(_STATE_SEPARATOR)
    annotations = target.__annotations__
    state += annotations
    state += annotations.values()
    return state


def signature(func: Any) -> inspect.Signature:
    """Return a callable's signature with its annotation texts evaluated.

    A module that postpones the evaluation of annotations records them as
    text; each text is evaluated in the namespace of the module that defines
    the callable, as `inspect.signature(func, eval_str=True)` would, except
    that a text that can't be evaluated stays text instead of failing the
    whole signature. The result for a plain function is reused while the
    objects it was read from (code, defaults, annotations) stay the same,
    compared by identity at every call, so a replaced default or annotation
    shows at once.

    Args:
        func: The callable.

    Returns:
        Its signature.

    Raises:
        TypeError: If `func` is not callable.
        ValueError: If no signature can be read for it.
    """
    state = _signature_state(func)
    if state is None:
        return _resolved(inspect.signature(func), func)
    cached = _signatures.get(func)
    if cached is not None and len(cached[0]) == len(state) and all(map(operator.is_, cached[0], state)):
        return cached[1]
    result = _resolved(inspect.signature(func), func)
    _signatures[func] = (state, result)
    return result


# ---------------------------------------------------------------- models from parameters


@dataclass
class Param:
    """One field of a model to build.

    Attributes:
        name: The argument name as callers give it.
        annotation: The field's type.
        default: The default value, or `REQUIRED`.
        description: The field's description; None gives none at all.
        extra: Further `Field` arguments.
    """

    name: str
    annotation: Any
    default: Any = REQUIRED
    description: str | None = None
    extra: Mapping[str, Any] | None = None


def _described_by_annotation(annotation: Any) -> bool:
    """Tell whether an `Annotated` type carries a field description of its own (`Field(description=...)`)."""
    if get_origin(annotation) is not Annotated:
        return False
    return any(isinstance(item, FieldInfo) and item.description for item in annotation.__metadata__)


def build_model(model_name: str, params: Iterable[Param], **model_options: Any) -> type[BaseModel]:
    """Build a pydantic model class whose fields are `params`, in their order.

    A parameter whose name pydantic would not keep as a field gets a
    substitute field with the name as its alias (see `field_name`). A required
    parameter without description becomes a bare required field; an optional
    one always carries its description, even an empty one, unless it has
    none and its `Annotated` type gives one. A model with substitute fields
    takes arguments under the field names too: LangChain describes a tool to
    a language model by its fields' names, not their aliases.

    Args:
        model_name: The class name.
        params: The fields.
        **model_options: Further `create_model` arguments (such as `__base__`).

    Returns:
        The new model class.
    """
    params = list(params)
    taken = {param.name for param in params}
    fields: dict[str, Any] = {}
    for param in params:
        name = field_name(param.name, taken)
        options: dict[str, Any] = dict(param.extra or {})
        if param.default is not REQUIRED:
            if param.default is OMITTED:
                options["default_factory"] = _Omitted  # a default made by a factory is never shown in a JSON schema
            else:
                options["default"] = param.default
            if param.description or not _described_by_annotation(param.annotation):
                options["description"] = param.description
        elif param.description:
            options["description"] = param.description
        fields[name] = (param.annotation, field_spec(name, param.name, **options))
    renamed = any(field.alias for _, field in fields.values() if isinstance(field, FieldInfo))
    if renamed and model_options.get("__base__", BaseModel) is BaseModel:
        # LangChain shows a language model the field names, not the aliases: take arguments under both.
        model_options = {key: value for key, value in model_options.items() if key != "__base__"}
        model_options["__config__"] = ConfigDict(populate_by_name=True)
    return create_model(model_name, **model_options, **fields)


def is_model_class(value: Any) -> bool:
    """Tell whether `value` is a pydantic model class."""
    return inspect.isclass(value) and issubclass(value, BaseModel)


def takes_only_keywords(func: Callable[..., Any]) -> bool:
    """Tell whether a callable names none of its parameters and takes arbitrary keywords (`**kwargs`).

    Args:
        func: The callable.

    Returns:
        True when its signature holds the variable keyword parameter and
        nothing else but perhaps the variable positional one (`*args`); False
        otherwise (no parameters at all, named ones) and when no signature
        can be read.
    """
    try:
        parameters = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return False
    kinds = {param.kind for param in parameters}
    return inspect.Parameter.VAR_KEYWORD in kinds and kinds <= {
        inspect.Parameter.VAR_KEYWORD,
        inspect.Parameter.VAR_POSITIONAL,
    }


def model_from_signature(func: Callable[..., Any], model_name: str) -> type[BaseModel]:
    """Build a model with one field per parameter of a callable, its own default kept.

    Every parameter becomes a field, the variable positional and keyword ones
    too (required, typed `Any` unless annotated); a parameter without
    annotation is typed `Any`.

    Args:
        func: The callable.
        model_name: The class name.

    Returns:
        The new model class.

    Raises:
        TypeError: If `func` is not callable.
        ValueError: If no signature can be read for it.
    """
    empty = inspect.Parameter.empty
    params = [
        Param(
            name,
            Any if param.annotation == empty else param.annotation,
            REQUIRED if param.default == empty else param.default,
        )
        for name, param in signature(func).parameters.items()
    ]
    return build_model(model_name, params, __base__=BaseModel)


# ---------------------------------------------------------------- models from JSON schemas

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


def _is_null(schema: Any) -> bool:
    """Tell whether a schema admits nothing but null."""
    return isinstance(schema, Mapping) and isinstance(schema.get("type"), str) and schema["type"].lower() == "null"


def _property_type(schema: Any) -> Any:
    """Return the Python type of a property schema.

    `anyOf`/`oneOf` with a null member is optional of the other member (of
    `Any` when several others remain); a "type" list holding "null", or
    `nullable` set, likewise. A reference that can't be followed gives `Any`;
    a property without any type reads as text.

    Args:
        schema: The property's schema.

    Returns:
        The field type.
    """
    if not isinstance(schema, Mapping):
        return Any
    for key in ("anyOf", "oneOf"):
        members = schema.get(key)
        if isinstance(members, list) and members:
            others = [member for member in members if not _is_null(member)]
            core = _property_type(others[0]) if len(others) == 1 else Any
            return core | None if len(others) < len(members) and core is not Any else core
    if "type" not in schema and ("$ref" in schema or "ref" in schema):
        return Any  # a reference that can't be followed (a recursive definition, say)
    all_of = schema.get("allOf")
    if "type" not in schema and isinstance(all_of, list) and len(all_of) == 1:
        return _property_type(all_of[0])
    json_type = schema.get("type", "string")
    core = json_schema_type(json_type)
    nullable = schema.get("nullable") is True or (
        isinstance(json_type, list) and any(isinstance(name, str) and name.lower() == "null" for name in json_type)
    )
    return core | None if nullable and core is not Any else core


class _Omitted:
    """The value of an optional field without a default of its own that a call left out.

    Frameworks that validate with an input model (LangChain among them) hand a
    tool every optional field, its default filled in where the caller gave
    none. A field built from a JSON-schema property without a default gets
    this marker as its default, so that `call_arguments` can tell the gap from
    an explicit null and leave only the gap out. The field makes it with a
    default factory, which JSON schemas never show (also where LangChain
    copies the field for a language model), and serialises it as null.
    """

    _instance: "_Omitted | None" = None

    def __new__(cls) -> "_Omitted":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "<omitted>"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> str:
        return "OMITTED"


OMITTED = _Omitted()
"""The default of an optional field without one of its own (see `_Omitted`)."""


def _serialize_omitted(value: Any, serialize: SerializerFunctionWrapHandler) -> Any:
    """Serialise the `OMITTED` marker as null and any other value by the field's own rule."""
    return None if value is OMITTED else serialize(value)


def model_from_json_schema(schema: Mapping[str, Any], model_name: str) -> type[BaseModel]:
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

    Args:
        schema: A JSON schema mapping (left unchanged).
        model_name: The class name.

    Returns:
        The new model class.
    """
    if isinstance(schema.get("$defs"), Mapping):
        try:
            schema = dereference_defs(dict(schema))
        except (KeyError, TypeError, ValueError, AttributeError):
            pass  # references that can't be followed leave their properties untyped
    properties = schema.get("properties") or {}
    required = schema.get("required") or []
    params = []
    for name, prop in properties.items():
        description = prop.get("description") if isinstance(prop, Mapping) else None
        annotation: Any = _property_type(prop)
        shown = _shown_schema(prop)
        if shown:
            annotation = Annotated[annotation, WithJsonSchema(shown)]
        if name in required:
            params.append(Param(name, annotation, description=description))
        elif isinstance(prop, Mapping) and "default" in prop:
            params.append(Param(name, annotation, prop["default"], description))
        else:
            annotation = Annotated[annotation, WrapSerializer(_serialize_omitted)]
            params.append(Param(name, annotation, OMITTED, description))
    return build_model(model_name, params, __base__=BaseModel)


def _holds_reference(value: Any) -> bool:
    """Tell whether a schema holds a reference anywhere."""
    if isinstance(value, Mapping):
        if "$ref" in value or isinstance(value.get("ref"), str):  # google-genai's JSON form writes "ref"
            return True
        return any(_holds_reference(item) for item in value.values())
    if isinstance(value, list):
        return any(_holds_reference(item) for item in value)
    return False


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


def _shown_schema(prop: Any) -> dict[str, Any] | None:
    """Return the JSON schema a field built from a property shows: the property's own, less what the field adds.

    The field's Python type accepts what the property describes, often more
    loosely (a mapping for an object with properties, text for an
    enumeration); its JSON schema is the property itself, so that a language
    model is shown the tool's real schema. A property that still holds a
    reference (a recursive definition) shows the field type's schema.

    Args:
        prop: The property schema (references into "$defs" already inlined).

    Returns:
        The schema to show, or None to show the type's own.
    """
    if not isinstance(prop, Mapping) or _holds_reference(prop):
        return None
    shown = {key: value for key, value in prop.items() if key not in ("title", "description", "default")}
    return _lower_types(shown) or None


def call_arguments(schema: Any, arguments: dict[str, Any], func: Any = None) -> dict[str, Any]:
    """Turn the arguments a framework validated against a model back into the caller's own.

    Fields renamed for pydantic get their names back (`restore_aliases`), and
    the `OMITTED` marker of an optional field that has no default of its own
    (see `model_from_json_schema`) is left out, so the callee sees only what
    the caller gave, an explicit null included, and applies its own defaults.
    When the callee is given, mappings given for its model-typed parameters
    become models (see `convert_model_arguments`), whatever schema the
    arguments were validated against.

    Args:
        schema: The input schema the arguments were validated against.
        arguments: The call's keyword arguments.
        func: The callable that receives them, if its annotations count.

    Returns:
        The arguments to pass on (`arguments` itself when nothing changes).
    """
    if any(value is OMITTED for value in arguments.values()):
        arguments = {key: value for key, value in arguments.items() if value is not OMITTED}
    arguments = restore_aliases(schema, arguments)
    if func is not None and arguments:
        try:
            parameters = signature(func)
        except (TypeError, ValueError):
            return arguments  # a callable without a readable signature gets the arguments as they are
        arguments = convert_model_arguments(parameters, arguments)
    return arguments


def json_form(schema: Any) -> Any:
    """Return the JSON-schema form of a google-genai `Schema` object, or `schema` itself for anything else.

    Args:
        schema: A declaration's parameter schema.

    Returns:
        A mapping with JSON-schema key names ("anyOf", "maxItems", ...), or
        `schema` unchanged when it is no such object.
    """
    if hasattr(schema, "model_dump") and not isinstance(schema, (dict, type)):
        return schema.model_dump(mode="json", exclude_none=True, by_alias=True)
    return schema


# ---------------------------------------------------------------- declaration schemas

_DEFS_PREFIX = "#/$defs/"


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
            other definitions, so that it can't be inlined.
        TypeError: If a resolved definition is not a mapping.
    """
    defs = schema.pop("$defs", {})
    expanding: list[str] = []

    def resolve(value: Any) -> Any:
        if isinstance(value, dict):
            if "$ref" in value:
                ref = value["$ref"]
                if not ref.startswith(_DEFS_PREFIX):
                    return value
                def_name = ref[len(_DEFS_PREFIX) :]
                if def_name in keep:
                    return {key: resolve(item) for key, item in value.items()}
                definition = defs[def_name]
                if def_name in expanding:
                    chain = " -> ".join([*expanding[expanding.index(def_name) :], def_name])
                    raise ValueError(f"Definition '{def_name}' is recursive and can't be inlined ({chain})")
                expanding.append(def_name)
                try:
                    resolved = resolve(definition)
                finally:
                    expanding.pop()
                siblings = resolve({key: item for key, item in value.items() if key != "$ref"})
                return {**resolved, **siblings}
            return {key: resolve(item) for key, item in value.items()}
        if isinstance(value, list):
            return [resolve(item) for item in value]
        return value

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
            node["ref"] = "#/defs/" + value[len(_DEFS_PREFIX) :]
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


def _recursive_definitions(defs: Mapping[str, Any]) -> set[str]:
    """Return the names of the definitions that refer to themselves, directly or through others."""

    def references(value: Any) -> set[str]:
        if isinstance(value, dict):
            found = set().union(*(references(item) for item in value.values())) if value else set()
            ref = value.get("$ref")
            if isinstance(ref, str) and ref.startswith(_DEFS_PREFIX):
                found.add(ref[len(_DEFS_PREFIX) :])
            return found
        if isinstance(value, list):
            return set().union(*(references(item) for item in value)) if value else set()
        return set()

    graph = {name: references(definition) for name, definition in defs.items()}
    recursive = set()
    for name in graph:
        seen, pending = set(), list(graph[name])
        while pending:
            current = pending.pop()
            if current == name:
                recursive.add(name)
                break
            if current not in seen:
                seen.add(current)
                pending.extend(graph.get(current, ()))
    return recursive


def declaration_schema(schema: dict[str, Any]) -> dict[str, Any]:
    """Return the parameter schema of a google-genai declaration for a model's JSON schema.

    The schema is made self-contained, every definition inlined, except that a
    definition referring to itself (a tree node, say), which can't be inlined,
    stays a `ref` into the root `defs` that the declaration's schema type
    offers for the purpose; then it is reduced to what that type accepts (see
    `declaration_node`).

    Args:
        schema: A JSON schema as `model_json_schema()` gives it (left
            unchanged).

    Returns:
        A new JSON-schema mapping.

    Raises:
        KeyError: If a reference names a definition that `$defs` lacks.
    """
    defs = schema.get("$defs")
    recursive = _recursive_definitions(defs) if isinstance(defs, dict) else set()
    body = dereference_defs(dict(schema), keep=recursive)
    node = declaration_node(body)
    if recursive and isinstance(defs, dict):
        node["defs"] = {
            name: declaration_node(dereference_defs({**defs[name], "$defs": defs}, keep=recursive))
            for name in sorted(recursive)
        }
    return node
