"""Annotations: reading a callable's signature with its annotation texts evaluated, and the types it declares.

A module that postpones the evaluation of annotations records them as text;
the texts are evaluated where the callable was defined, so that every road
(schema, argument conversion) sees the same types.
"""

import functools
import inspect
import operator
import sys
import weakref
from collections.abc import Iterable
from types import CellType, FunctionType, MethodType, UnionType
from typing import Any, Union, get_args, get_origin

from pydantic import BaseModel, PydanticUndefinedAnnotation, TypeAdapter

VARIADIC = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
"""The kinds of the variable parameters (``*args`` and ``**kwargs``)."""


def is_callable_object(func: Any) -> bool:
    """Tell whether `func` is an instance whose class makes it callable (not a function, method or class)."""
    return callable(func) and not inspect.isroutine(func) and not inspect.isclass(func)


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


def is_model_class(value: Any) -> bool:
    """Tell whether `value` is a pydantic model class."""
    return inspect.isclass(value) and issubclass(value, BaseModel)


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
    if is_callable_object(target):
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


def _plain_function(func: Any) -> FunctionType | None:
    """Return the plain function whose own attributes make the signature of `func` (itself, or a method's function).

    Args:
        func: A callable.

    Returns:
        The function, or None for any other callable and for a function that
        carries a signature of its own (`__wrapped__`, `__signature__`, ...).
    """
    target = func.__func__ if type(func) is MethodType else func
    if type(target) is not FunctionType or not target.__dict__.keys().isdisjoint(_SIGNATURE_OVERRIDES):
        return None
    return target


def _state(code: Any, defaults: Any, kwdefaults: Any, annotations: Any) -> list[Any]:
    """List the objects a function's signature is made from, and `inspect.signature`, which reads them.

    Two states describe the same signature when they hold the same objects,
    in the same order (compared by identity).
    """
    # The reader itself too: a patched `inspect.signature` is asked, and asked again once the patch ends.
    state: list[Any] = [inspect.signature, code, defaults]
    if kwdefaults:
        state += kwdefaults
        state += kwdefaults.values()
    state.append(_STATE_SEPARATOR)
    state += annotations
    state += annotations.values()
    return state


def _same_parameters(read: inspect.Signature, recorded: inspect.Signature) -> bool:
    """Tell whether two signatures name the same parameters, with the very same defaults and annotations."""
    return (
        read.return_annotation is recorded.return_annotation
        and len(read.parameters) == len(recorded.parameters)
        and all(
            one.name == other.name
            and one.kind == other.kind
            and one.default is other.default
            and one.annotation is other.annotation
            for one, other in zip(read.parameters.values(), recorded.parameters.values(), strict=True)
        )
    )


def _read_and_keep(func: Any, target: FunctionType) -> inspect.Signature:
    """Read the signature of a plain function (or a method over one) and keep it for the state it was read from.

    The function's attributes can change while it is read (another thread
    replaces a default and puts it back), so what is read is kept only when
    it matches, object for object, the signature of a stand-in function made
    of the attributes recorded before the read: the kept signature is always
    the one of the state it is kept for.
    """
    code, defaults = target.__code__, target.__defaults__
    kwdefaults = dict(target.__kwdefaults__ or {})
    annotations = dict(target.__annotations__)
    read = inspect.signature(func)
    stand_in = FunctionType(code, target.__globals__, target.__name__, defaults, _cells(code))
    stand_in.__kwdefaults__ = kwdefaults or None
    stand_in.__annotations__ = annotations
    recorded = inspect.signature(stand_in if func is target else MethodType(stand_in, func.__self__))
    result = _resolved(read, func)
    if _same_parameters(read, recorded):
        _signatures[func] = (_state(code, defaults, kwdefaults, annotations), result)
    return result


def _cells(code: Any) -> tuple[CellType, ...] | None:
    """Return empty closure cells for a code object's free variables (a signature never reads their contents)."""
    return tuple(CellType() for _ in code.co_freevars) or None


def signature(func: Any) -> inspect.Signature:
    """Return a callable's signature with its annotation texts evaluated.

    A module that postpones the evaluation of annotations records them as
    text; each text is evaluated in the namespace of the module that defines
    the callable, as `inspect.signature(func, eval_str=True)` would, except
    that a text that can't be evaluated stays text instead of failing the
    whole signature. The result for a plain function is reused while the
    objects it was read from (code, defaults, annotations) and
    `inspect.signature` itself stay the same, compared by identity at every
    call, so a replaced default or annotation, or a patched
    `inspect.signature`, shows at once; a signature read while another
    thread changed the function is not kept (see `_read_and_keep`).

    Args:
        func: The callable.

    Returns:
        Its signature.

    Raises:
        TypeError: If `func` is not callable.
        ValueError: If no signature can be read for it.
    """
    target = _plain_function(func)
    if target is None:
        return _resolved(inspect.signature(func), func)
    cached = _signatures.get(func)
    if cached is not None:
        state = _state(target.__code__, target.__defaults__, target.__kwdefaults__, target.__annotations__)
        if len(cached[0]) == len(state) and all(map(operator.is_, cached[0], state)):
            return cached[1]
    return _read_and_keep(func, target)


def _unresolved(func: Any, name: str, annotation: Any, reason: str) -> NameError:
    """Make the error for a parameter whose annotation can't be resolved."""
    where = getattr(func, "__qualname__", None) or getattr(func, "__name__", None) or type(func).__qualname__
    return NameError(
        f"The annotation {annotation!r} of parameter {name!r} of {where} can't be resolved ({reason}); "
        "annotations recorded as text are read in the namespace of the module that defines the callable, "
        "where a type defined inside a function, or imported only for type checkers, is out of reach"
    )


def require_resolved(func: Any, parameters: Iterable[inspect.Parameter]) -> None:
    """Fail for the first of `parameters` whose annotation text could not be evaluated.

    `signature` keeps such a text as it is; a model built from it can
    neither validate nor show a schema, so a tool made from it would fail at
    its first call or conversion instead of when it is made.

    Args:
        func: The callable the parameters belong to.
        parameters: The parameters to check, from `signature(func)`.

    Raises:
        NameError: Naming the parameter, the annotation and the reason.
    """
    for param in parameters:
        if not isinstance(param.annotation, str):
            continue
        namespace = _annotation_namespace(func)
        if namespace is None:
            raise _unresolved(func, param.name, param.annotation, "no module namespace found")
        try:
            eval(param.annotation, namespace)
        except Exception as exc:
            raise _unresolved(func, param.name, param.annotation, f"{type(exc).__name__}: {exc}") from exc


def complete_model(model: type[BaseModel], func: Any) -> None:
    """Resolve the forward references a model built from a callable's parameters still holds.

    A type named by text inside an annotation (`list["Item"]`) is looked up
    in the namespace of the module that defines the callable, not in this
    package's.

    Args:
        model: The model built from the callable's parameters.
        func: The callable.

    Raises:
        NameError: If a reference can't be resolved there, naming the
            parameters whose annotation holds it.
    """
    if model.__pydantic_complete__:
        return
    try:
        model.model_rebuild(_types_namespace=_annotation_namespace(func))
    except PydanticUndefinedAnnotation as exc:
        holders = [
            name for name, field in model.model_fields.items() if exc.name and exc.name in repr(field.annotation)
        ]
        for name in holders or list(model.model_fields):
            field = model.model_fields[name]
            raise _unresolved(func, field.alias or name, field.annotation, str(exc)) from exc
        raise NameError(str(exc)) from exc
