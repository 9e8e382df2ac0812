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
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from types import FunctionType, MethodType, UnionType
from typing import Any, Union, get_args, get_origin

from pydantic import BaseModel, Field, create_model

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


def build_model(model_name: str, params: Iterable[Param], **model_options: Any) -> type[BaseModel]:
    """Build a pydantic model class whose fields are `params`, in their order.

    A parameter whose name pydantic would not keep as a field gets a
    substitute field with the name as its alias (see `field_name`). A required
    parameter without description becomes a bare required field; an optional
    one always carries its description, even an empty one.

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
            options["default"] = param.default
            options["description"] = param.description
        elif param.description:
            options["description"] = param.description
        fields[name] = (param.annotation, field_spec(name, param.name, **options))
    return create_model(model_name, **model_options, **fields)


def is_model_class(value: Any) -> bool:
    """Tell whether `value` is a pydantic model class."""
    return inspect.isclass(value) and issubclass(value, BaseModel)


def takes_only_keywords(func: Callable[..., Any]) -> bool:
    """Tell whether a callable takes nothing but arbitrary keywords (`**kwargs`).

    Args:
        func: The callable.

    Returns:
        True when its signature holds the variable keyword parameter and
        nothing else; False otherwise (no parameters at all, named ones) and
        when no signature can be read.
    """
    try:
        parameters = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return False
    return bool(parameters) and all(param.kind is inspect.Parameter.VAR_KEYWORD for param in parameters)
