"""Models from signatures, and back.

Pydantic models whose fields are a list of parameters or a callable's
parameters; and the signature of a callable that takes a model's fields as
its keyword parameters.
"""

import inspect
from collections.abc import Callable, Collection, Iterable, Mapping
from dataclasses import dataclass
from typing import Annotated, Any, get_origin

from pydantic import AliasChoices, AliasPath, BaseModel, ConfigDict, Field, create_model, model_validator
from pydantic.fields import FieldInfo
from pydantic_core import PydanticUndefined

from vorel_connectors_tools.tools._schema.annotations import signature
from vorel_connectors_tools.tools._schema.fields import (
    ADK_ARGUMENTS,
    OMITTED,
    REQUIRED,
    _Omitted,
    field_name,
    field_spec,
    is_signature_name,
    rename_keys,
    substitute_name,
)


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


def default_param(name: str, annotation: Any, default: Any, description: str | None = None) -> Param:
    """Return the field of a parameter that has a default.

    A default given as a pydantic `Field(...)` (the style of pydantic's
    `validate_call`) is not the value itself: its bounds, description and
    other options go into the field's type, and the field's default is the
    one it holds (its factory, or none: the field is then required).

    Args:
        name: The parameter name.
        annotation: Its annotation (`Any` when it has none).
        default: Its default.
        description: The description found for it elsewhere (its docstring);
            the `Field`'s own description wins.

    Returns:
        The field to build.
    """
    if not isinstance(default, FieldInfo):
        return Param(name, annotation, default, description)
    options = FieldInfo.merge_field_infos(default, default=PydanticUndefined, default_factory=None)
    extra = {"default_factory": default.default_factory} if default.default_factory is not None else None
    value = REQUIRED if default.default is PydanticUndefined else default.default
    return Param(name, Annotated[annotation, options], value, default.description or description, extra)


def _annotated_with(annotation: Any, option: str) -> bool:
    """Tell whether an `Annotated` type carries a `Field` option of its own (`Field(description=...)`)."""
    if get_origin(annotation) is not Annotated:
        return False
    return any(isinstance(item, FieldInfo) and getattr(item, option) for item in annotation.__metadata__)


def model_arguments(
    params: Iterable[Param], *, field: Callable[..., Any] = Field, **model_options: Any
) -> dict[str, Any]:
    """Return the keyword arguments of pydantic's `create_model` for a model whose fields are `params`.

    A parameter whose name pydantic would not keep as a field gets a
    substitute field with the name as its alias (see `field_name`). A required
    parameter without description becomes a bare required field; an optional
    one always carries its description, even an empty one, unless it has
    none and its `Annotated` type gives one. A model with substitute fields,
    or with aliases that `Annotated` types give, takes arguments under the
    field names too: LangChain describes a tool to a language model by its
    fields' names, not their aliases.

    Args:
        params: The fields, in their order.
        field: Makes each field's definition (pydantic's `Field`, as the
            caller names it).
        **model_options: Further `create_model` arguments (such as `__base__`).

    Returns:
        The model options, then the field definitions, in the fields' order.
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
            if param.description or not _annotated_with(param.annotation, "description"):
                options["description"] = param.description
        elif param.description:
            options["description"] = param.description
        fields[name] = (param.annotation, field_spec(name, param.name, factory=field, **options))
    renamed = any(field.alias for _, field in fields.values() if isinstance(field, FieldInfo)) or any(
        _annotated_with(param.annotation, "alias") for param in params
    )
    if renamed and model_options.get("__base__", BaseModel) is BaseModel:
        # LangChain shows a language model the field names, not the aliases: take arguments under both.
        model_options = {key: value for key, value in model_options.items() if key != "__base__"}
        model_options["__config__"] = ConfigDict(populate_by_name=True)
    return {**model_options, **fields}


def build_model(model_name: str, params: Iterable[Param], **model_options: Any) -> type[BaseModel]:
    """Build a pydantic model class whose fields are `params`, in their order (see `model_arguments`).

    Args:
        model_name: The class name.
        params: The fields.
        **model_options: Further `create_model` arguments (such as `__base__`).

    Returns:
        The new model class.
    """
    return create_model(model_name, **model_arguments(params, **model_options))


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
        Param(name, Any if param.annotation == empty else param.annotation)
        if param.default == empty
        else default_param(name, Any if param.annotation == empty else param.annotation, param.default)
        for name, param in signature(func).parameters.items()
    ]
    return build_model(model_name, params, __base__=BaseModel)


# Field attributes that describe a field to a reader of its schema, as `Field` takes them.
_SHOWN_OPTIONS = ("title", "description", "examples", "json_schema_extra", "discriminator", "deprecated")


def _shown_key(name: str, field: FieldInfo) -> str:
    """Return the key under which a model's JSON schema shows a field, as pydantic picks it.

    The validation alias, or the alias, when it is a text, or the first choice
    or path that is one key; otherwise the field name.
    """
    alias = field.validation_alias or field.alias
    if isinstance(alias, str):
        return alias
    for choice in alias.choices if isinstance(alias, AliasChoices) else [alias]:
        if isinstance(choice, str):
            return choice
        if isinstance(choice, AliasPath) and len(choice.path) == 1 and isinstance(choice.path[0], str):
            return choice.path[0]
    return name


def _is_parameter_name(text: str, taken: set[str]) -> bool:
    """Tell whether `text` can name a keyword parameter that a model built from a signature keeps as a field.

    The names google-adk fills itself (`ADK_ARGUMENTS`) can't: it would leave
    such a parameter out of the declaration and pass its own object there.
    """
    return text not in taken and is_signature_name(text) and text not in ADK_ARGUMENTS


def _own_parameter_name(name: str, field: FieldInfo, taken: set[str]) -> str | None:
    """Return the name of its own under which a keyword parameter can stand for a field (see `model_signature`).

    Args:
        name: The field name.
        field: The field.
        taken: Parameter names already in use; the chosen name is added to it.

    Returns:
        The key the model's JSON schema shows, else the field name, when it
        can name a parameter; else None: the field needs a substitute (see
        `substitute_name`).
    """
    for candidate in (_shown_key(name, field), name):
        if _is_parameter_name(candidate, taken):
            taken.add(candidate)
            return candidate
    return None


def _parameter_type_and_default(field: FieldInfo, key: str | None) -> tuple[Any, Any]:
    """Return the annotation and the default of the keyword parameter that stands for a field.

    A field whose default is a value, or that is required, is annotated with
    its type, wrapped in `Annotated` with its constraints and a `Field` of
    its description (and title, examples, ...) when it has any, and of `key`
    as its alias when the parameter is named otherwise (as pydantic's
    `validate_call` reads an alias); its default is that value, or none. A
    field whose default a factory makes is annotated with its bare type, and
    its default is the field definition itself, factory, constraints and
    description included, as `validate_call` takes `Field(default_factory=...)`
    for a default: a framework that builds a model from the signature
    (google-adk) then shows the field as optional without a default value, as
    the model's own schema does, and a model built back from the signature
    (`model_from_signature`) keeps the factory. Such a definition carries no
    alias: google-adk would show the alias, under which it passes nothing.

    Args:
        field: The model field.
        key: The key the model's schema shows, when the parameter is named
            otherwise; else None.

    Returns:
        The annotation and the default (`inspect.Parameter.empty` for a
        required field).
    """
    annotation: Any = Any if field.annotation is None else field.annotation
    if field.default_factory is not None:
        return annotation, FieldInfo.merge_field_infos(
            field, alias=None, validation_alias=None, serialization_alias=None, alias_priority=None
        )
    options = {option: value for option in _SHOWN_OPTIONS if (value := getattr(field, option)) is not None}
    if key is not None:
        options["alias"] = key
    extras = [*field.metadata, Field(**options)] if options else field.metadata
    if extras:
        annotation = Annotated[(annotation, *extras)]
    default = inspect.Parameter.empty if field.is_required() else field.default
    return annotation, default


def model_signature(model: type[BaseModel]) -> tuple[inspect.Signature, dict[str, str]]:
    """Return the signature of a callable that takes a model's fields as keyword arguments.

    One keyword-only parameter per field, in the model's order, named by the
    key under which the model's JSON schema shows the field (its alias,
    when it has one) wherever that can name a parameter and a model built
    from the signature would keep it as a field, and google-adk would not
    fill it itself (`ADK_ARGUMENTS`: "tool_context", "input_stream");
    otherwise by the field name, or by a substitute made from it (see
    `substitute_name`) that no other field's own name is, the schema's key
    then given as its alias. Each
    parameter carries the field's type and default (see
    `_parameter_type_and_default`). The signature has no return annotation.

    Args:
        model: The model class.

    Returns:
        The signature, and the keys to pass on by parameter name, for the
        parameters not named by the key the model's schema shows.
    """
    # The names that fields keep as their own are settled first, so that a substitute never takes one of them
    # (a field "tool_context" shown beside a field "param_tool_context").
    kept: set[str] = set()
    own = {name: _own_parameter_name(name, field, kept) for name, field in model.model_fields.items()}
    taken = set(kept)
    parameters = []
    renames: dict[str, str] = {}
    for name, field in model.model_fields.items():
        parameter = own[name] or substitute_name(name, taken)
        shown = _shown_key(name, field)
        if parameter != shown:
            renames[parameter] = shown
        annotation, default = _parameter_type_and_default(field, renames.get(parameter))
        parameters.append(
            inspect.Parameter(parameter, inspect.Parameter.KEYWORD_ONLY, default=default, annotation=annotation)
        )
    return inspect.Signature(parameters), renames


def _validated_by(model: type[BaseModel], keys: dict[str, str], fields: dict[str, str]) -> Any:
    """Make the validator of a model built by `model_without_names`: `model` validates, the new model holds the result.

    Args:
        model: The model whose validation counts, validators and all.
        keys: The key `model` takes for each renamed field, by the new field name.
        fields: The field of `model` that each field of the new model stands for, by the new field name.
    """
    new_names = {old: new for new, old in fields.items()}

    def validate(cls: type[BaseModel], data: Any, handler: Any) -> BaseModel:
        if isinstance(data, cls):
            return data
        if isinstance(data, Mapping):
            data = rename_keys(dict(data), keys)
        instance = model.model_validate(data)
        given = instance.model_fields_set
        values = {new: getattr(instance, old) for new, old in fields.items()}
        return cls.model_construct({new_names[name] for name in given if name in new_names}, **values)

    return model_validator(mode="wrap")(validate)


def model_without_names(model: type[BaseModel], names: Collection[str]) -> tuple[type[BaseModel], dict[str, str]]:
    """Return a model that takes what `model` takes, with no field named as one of `names`.

    A framework that passes a call's values under the field names of the
    model it is given, and takes some names for itself (LangChain, see
    `LANGCHAIN_ARGUMENTS`), is given this model: each field of such a name
    gets a substitute field name made by `substitute_name` ("param_self"
    for "self"), which the framework shows a language model; the model's
    JSON schema shows the original key as the field's alias. Validation is
    `model`'s own, validators included, under the original names or the
    substitutes; the result holds the values under the substitutes.

    Args:
        model: The tool's input model (left unchanged).
        names: The field names to replace.

    Returns:
        `model` itself and no renames when no field has such a name;
        otherwise the new model, and the original field name of each
        substitute, by substitute.
    """
    if not any(name in names for name in model.model_fields):
        return model, {}
    taken = set(model.model_fields)
    fields: dict[str, str] = {}
    keys: dict[str, str] = {}
    definitions: dict[str, Any] = {}
    for name, field in model.model_fields.items():
        new = substitute_name(name, taken) if name in names else name
        if new != name:
            keys[new] = _shown_key(name, field)
            copy = FieldInfo.merge_field_infos(field, alias=keys[new], validation_alias=None, serialization_alias=None)
        else:
            copy = FieldInfo.merge_field_infos(field)
        fields[new] = name
        definitions[new] = (field.annotation, copy)
    config = model.model_config.copy()
    config.pop("alias_generator", None)  # the fields carry the aliases it gave them
    config["populate_by_name"] = True
    renamed = create_model(
        model.__name__,
        __config__=config,
        __doc__=model.__doc__,
        __validators__={"validated_by_the_tools_model": _validated_by(model, keys, fields)},
        **definitions,
    )
    return renamed, {new: old for new, old in fields.items() if new != old}
