"""Calls: the arguments a tool's code receives, checked and converted by one rule on every road."""

import functools
import inspect
from collections.abc import Callable, Collection
from typing import Any

from pydantic import AliasChoices, BaseModel, ValidationError, create_model
from pydantic.fields import FieldInfo
from pydantic_core import PydanticUndefined

from vorel_connectors_tools.tools._schema.annotations import (
    VARIADIC,
    core_type,
    is_callable_object,
    is_model_class,
    model_holding_adapter,
    signature,
)
from vorel_connectors_tools.tools._schema.fields import OMITTED, rename_keys, restore_aliases
from vorel_connectors_tools.tools._schema.signatures import model_signature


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
        if param.name not in args or param.annotation is inspect.Parameter.empty or param.kind in VARIADIC:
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


def _field_keys(model: type[BaseModel]) -> dict[str, str]:
    """Map every key under which a model takes a field (its name, alias and validation aliases) to the field."""
    keys: dict[str, str] = {}
    for name, field in model.model_fields.items():
        keys[name] = name
        for alias in (field.alias, field.validation_alias):
            if isinstance(alias, str):
                keys.setdefault(alias, name)
            elif isinstance(alias, AliasChoices):
                keys.update((choice, name) for choice in alias.choices if isinstance(choice, str))
    return keys


def _is_default(value: Any, field: FieldInfo) -> bool:
    """Tell whether `value` is the field's own default object."""
    return value is field.default and field.default is not PydanticUndefined


def _refused_defaults(
    error: ValidationError, checked: dict[str, Any], keys: dict[str, str], fields: dict[str, FieldInfo]
) -> list[str]:
    """Return the keys of `checked` whose value is its field's own default object and which `error` refuses."""
    refused = {keys.get(loc[0]) for loc in (item["loc"] for item in error.errors()) if loc and isinstance(loc[0], str)}
    return [
        key
        for key, value in checked.items()
        if key in keys and keys[key] in refused and _is_default(value, fields[keys[key]])
    ]


_PARTIAL = "__partial_model__"


def _partial_model(model: type[BaseModel]) -> type[BaseModel]:
    """Return a subclass of `model` in which every required field may be left out (its default is `OMITTED`).

    The subclass is kept on the model class itself (read from its own
    namespace, never inherited), so it lives as long as the model does.
    """
    partial: type[BaseModel] | None = model.__dict__.get(_PARTIAL)
    if partial is None:
        fields: dict[str, Any] = {
            name: (field.annotation, FieldInfo.merge_field_infos(field, default=OMITTED))
            for name, field in model.model_fields.items()
            if field.is_required()
        }
        partial = create_model(model.__name__, __base__=model, **fields)
        type.__setattr__(model, _PARTIAL, partial)
    return partial


def check_arguments(
    schema: Any, arguments: dict[str, Any], *, partial: bool = False, hidden: Collection[str] = ()
) -> dict[str, Any]:
    """Check a call's arguments against a tool's input model and convert them to the types it declares.

    The arguments that name a field (by its name or its alias) are validated
    together, as pydantic validates a model in lax mode, the mode in which
    LangChain validates a tool call: a whole float becomes an `int`, a text
    an `Enum` member, a `date` or a `UUID`, a list a `tuple` or `set`, a
    mapping a dataclass or a model; a bound the model shows (`Field(ge=1)`)
    is enforced. Each is passed on under the key it came with, converted.
    Nothing is added: a field the call leaves out stays out, so the callee
    applies its own default. A value that is the field's own default object
    is checked like any other (``1`` for ``x: float = 1`` gives ``1.0``);
    only where the model refuses it does it pass unchanged, as pydantic
    leaves a default unchecked: frameworks that validate first, LangChain
    among them, hand the callee every default they filled in, a default the
    type refuses (``count: int = None``) included. Arguments that name no
    field pass unchanged, unless the model forbids extra keys: then they are
    refused with the model's own error, but for the `hidden` ones.

    Values a framework has already validated are not to be checked again:
    the model's own validators would run twice (see `validated_operations`).

    Args:
        schema: The tool's input schema; anything but a model class checks
            nothing.
        arguments: The call's keyword arguments (left unchanged).
        partial: Check only what the call gives: a required field left out
            is the caller's affair (a tool with rules of its own for missing
            arguments), not a validation error.
        hidden: Keys of parameters that the model leaves out on purpose (a
            function's ``tool_context``): unless they name a field, they
            pass unchanged even where the model forbids extra keys.

    Returns:
        A new mapping with the same keys, in the same order.

    Raises:
        pydantic.ValidationError: If the model refuses an argument, or a
            required field is missing and `partial` is false.
    """
    if not is_model_class(schema):
        return dict(arguments)
    fields = schema.model_fields
    keys = _field_keys(schema)
    checked = {key: value for key, value in arguments.items() if key in keys and value is not OMITTED}
    if schema.model_config.get("extra") == "forbid":
        # A model that refuses keys naming no field refuses them here too, as when LangChain validates.
        checked.update((key, value) for key, value in arguments.items() if key not in keys and key not in hidden)
    model = schema
    if partial:
        given = {keys[key] for key in checked if key in keys}
        if any(field.is_required() and name not in given for name, field in fields.items()):
            model = _partial_model(schema)
    try:
        instance = model.model_validate(checked)
    except ValidationError as error:
        defaults = _refused_defaults(error, checked, keys, fields)
        if not defaults:
            raise
        for key in defaults:
            del checked[key]
        instance = model.model_validate(checked)
    result = dict(arguments)
    for key in checked:
        if key in keys:
            result[key] = getattr(instance, keys[key])
    return result


def is_asynchronous(func: Any) -> bool:
    """Tell whether calling `func` gives an awaitable to await for its result.

    A coroutine function, a function marked with
    `inspect.markcoroutinefunction`, a partial object or bound method over
    one, an object whose call method is one, and a wrapper that names one
    as `__wrapped__` (`functools.wraps` over a coroutine function, as most
    logging, retry and tracing decorators are written) all count.

    Args:
        func: A callable.

    Returns:
        True for such a callable.
    """
    seen: set[int] = set()
    while func is not None and id(func) not in seen:
        seen.add(id(func))
        if inspect.iscoroutinefunction(func):
            return True
        if is_callable_object(func) and inspect.iscoroutinefunction(getattr(func, "__call__", None)):
            return True
        func = func.func if isinstance(func, functools.partial) else getattr(func, "__wrapped__", None)
    return False


CONTEXT_PARAMETER = "tool_context"
"""The parameter under which google-adk hands a function its ``ToolContext``; no input model shows it."""


def context_parameter(func: Any) -> inspect.Parameter | None:
    """Return the `CONTEXT_PARAMETER` of a callable, when it takes one that a keyword can fill.

    Args:
        func: The callable.

    Returns:
        The parameter, or None when the callable names none, names it
        positional-only or variadic, or has no readable signature.
    """
    try:
        param = inspect.signature(func).parameters.get(CONTEXT_PARAMETER)
    except (TypeError, ValueError):
        return None
    if param is None or param.kind not in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY):
        return None
    return param


def _operation_context(tool: Any, method: Callable[..., Any]) -> inspect.Parameter | None:
    """Return the `CONTEXT_PARAMETER` of the operation that a call of a tool's bound `method` reaches.

    The tool says so itself through a ``_context_parameter`` method (a
    `FunctionTool`, or a tool converted from ADK, reads the function it
    wraps); otherwise the signature of the method the call ends in tells,
    following the base's operations as they hand their keywords on: the
    base's ``arun`` to an overriding ``_arun``, else to ``run`` (a ``run``
    written as a coroutine function, say), and the base's ``run`` to an
    overriding ``_run``.
    """
    own = getattr(tool, "_context_parameter", None)
    found = own() if callable(own) else None
    if found is not None:
        return found
    from vorel_connectors_tools.tools.base import BaseTool

    if isinstance(tool, BaseTool):
        if getattr(method, "__func__", None) is BaseTool.arun:
            method = tool._arun if tool._has_custom_arun() else tool.run
        if getattr(method, "__func__", None) is BaseTool.run and tool._has_custom_run():
            method = tool._run
    return context_parameter(method)


def checking_callable(tool: Any, method: Callable[..., Any]) -> Callable[..., Any]:
    """Return a function that runs `method` of `tool` with its arguments checked against the tool's input model.

    The function is named and documented as the tool (`__name__` and
    `__qualname__` its name, `__doc__` its description) and shows the
    signature of the tool's input model (see `model_signature`), annotations
    included, so that a framework that reads a callable's signature to
    declare it and to pick the arguments it passes (google-adk's
    ``FunctionTool``) sees the tool's parameters. Called, it takes keyword
    arguments as the tool does, those the signature names and any others:
    arguments given under a parameter that the signature names otherwise
    than the model's schema are passed on under the schema's key (a field
    named "tool_context" or "input_stream", which google-adk would fill
    itself, is shown as "param_tool_context" or "param_input_stream" and
    reaches the tool under its own name). The tool's input model is looked up at every call to check them; a tool whose own
    operations check their arguments (see `FunctionTool`) gets them
    unchecked.

    When the operation the method reaches takes a ``tool_context`` (a
    `FunctionTool` over a function that names one, a ``run`` or ``_run``
    that names one) and the input model has no field of that name, the
    signature ends with a keyword parameter
    ``tool_context`` defaulting to None, which google-adk leaves out of the
    declaration and fills with its ``ToolContext``. A ``tool_context`` given
    is passed on to the tool unchecked, as it is no field of the input
    model; left out, the operation gets its own default, or None when it has
    none. Tools that take none show none.

    Args:
        tool: The tool.
        method: Its bound `run` or `arun`.

    Returns:
        The function: a coroutine function when the method is one. Its
        `__wrapped__` is the method.
    """
    schema = tool.get_input_schema()
    signature, renames = model_signature(schema) if is_model_class(schema) else (None, {})
    checks = not getattr(tool, "_checks_arguments", bool)()
    context = None
    if signature is not None and CONTEXT_PARAMETER not in _field_keys(schema):
        context = _operation_context(tool, method)
        if context is not None:
            passed = inspect.Parameter(CONTEXT_PARAMETER, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=Any)
            signature = signature.replace(parameters=[*signature.parameters.values(), passed])

    def arguments(kwargs: dict[str, Any]) -> dict[str, Any]:
        kwargs = rename_keys(kwargs, renames)  # the call's own mapping, or a copy
        unchecked: dict[str, Any] = {}
        if context is not None:
            if CONTEXT_PARAMETER in kwargs:
                unchecked[CONTEXT_PARAMETER] = kwargs.pop(CONTEXT_PARAMETER)
            elif context.default is inspect.Parameter.empty:
                unchecked[CONTEXT_PARAMETER] = None
        checked = check_arguments(tool.get_input_schema(), kwargs) if checks else kwargs
        return {**checked, **unchecked}

    call: Any  # a function, given a signature of its own below
    if inspect.iscoroutinefunction(method):

        async def call_async(**kwargs: Any) -> Any:
            return await method(**arguments(kwargs))

        call = call_async
    else:

        def call_sync(**kwargs: Any) -> Any:
            return method(**arguments(kwargs))

        call = call_sync
    functools.update_wrapper(call, method)
    call.__name__ = call.__qualname__ = tool.name
    call.__doc__ = tool.description
    if signature is not None:
        call.__signature__ = signature
        call.__annotations__ = {name: param.annotation for name, param in signature.parameters.items()}
    return call


def validated_operations(tool: Any) -> tuple[Callable[..., Any], Callable[..., Any]]:
    """Return the synchronous and asynchronous operations to hand a framework that validates a call itself.

    Such a framework (LangChain) validates the arguments against the tool's
    input model and passes on the values it validated. A tool whose own
    operations check their arguments (see `FunctionTool`) is given with the
    operations that take validated arguments as they are, so that the
    model's validators run once on every road; any other tool with its
    bound ``run`` and ``arun``.

    Args:
        tool: The tool.

    Returns:
        The pair of bound operations.
    """
    if hasattr(tool, "_run_validated") and tool._checks_arguments():
        return tool._run_validated, tool._arun_validated
    return tool.run, tool.arun


def renaming_operation(method: Callable[..., Any], renames: dict[str, str]) -> Callable[..., Any]:
    """Return a function that calls `method` with the keys of its keyword arguments renamed by `renames`.

    What a framework that passes values under substitute field names (see
    `model_without_names`) is given in place of a tool's operation, so that
    the tool receives them under its own names.

    Args:
        method: A tool's bound operation (synchronous or a coroutine function).
        renames: The original name of each substitute, by substitute.

    Returns:
        A function of keyword arguments, a coroutine function when `method`
        is asynchronous, named and documented as `method`.
    """
    call: Any
    if is_asynchronous(method):

        async def call_async(**kwargs: Any) -> Any:
            return await method(**rename_keys(kwargs, renames))

        call = call_async
    else:

        def call_sync(**kwargs: Any) -> Any:
            return method(**rename_keys(kwargs, renames))

        call = call_sync
    call.__name__ = getattr(method, "__name__", call.__name__)
    call.__qualname__ = getattr(method, "__qualname__", call.__qualname__)
    call.__doc__ = getattr(method, "__doc__", None)
    return call
