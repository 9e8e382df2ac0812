"""Models from signatures: pydantic models whose fields are a list of parameters or a callable's parameters."""

import inspect
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Annotated, Any, get_origin

from pydantic import BaseModel, ConfigDict, create_model
from pydantic.fields import FieldInfo
from pydantic_core import PydanticUndefined

from vorel_connectors_tools.tools._schema.annotations import signature
from vorel_connectors_tools.tools._schema.fields import OMITTED, REQUIRED, _Omitted, field_name, field_spec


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
