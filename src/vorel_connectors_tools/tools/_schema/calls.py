"""Calls: the arguments a tool's code receives, checked and converted by one rule on every road."""

import inspect
from collections.abc import Callable
from typing import Any

from vorel_connectors_tools.tools._schema.annotations import core_type, is_model_class, model_holding_adapter, signature
from vorel_connectors_tools.tools._schema.fields import OMITTED, restore_aliases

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
