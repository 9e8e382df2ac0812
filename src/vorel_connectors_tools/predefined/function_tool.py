"""Function tool implementation.

`FunctionTool` is this kit's counterpart of Google ADK's function tool, fitted
to the `BaseTool` interface: any plain function, coroutine function or callable
object becomes a tool whose name, description and input schema are taken from
the callable's name, documentation and signature.
"""

from __future__ import annotations

import inspect
import re
import weakref
from collections.abc import Mapping
from types import GenericAlias, UnionType
from typing import Any, Callable, Union, get_args, get_origin  # noqa: UP035

from pydantic import BaseModel, Field, create_model
from pydantic.fields import FieldInfo

from vorel_connectors_tools.tools import BaseTool, _schema

_CONTEXT_PARAM = _schema.CONTEXT_PARAMETER
_SKIPPED_SCHEMA_PARAMS = ("self", "cls", _CONTEXT_PARAM)
_SECTION_ENDS = ("returns:", "raises:", "example:")
_TYPED_KEY = re.compile(r"([^\s(]+)\s*\(.*\)", re.DOTALL)


def _get_type_annotation(annotation: Any) -> Any:
    """Extract the core type from Optional or Union annotations.

    Args:
        annotation: A parameter annotation.

    Returns:
        `X` for `Optional[X]`, `Union[X, None]` and `X | None`; any other
        annotation unchanged.
    """
    origin = get_origin(annotation)
    if origin is Union or origin is UnionType:
        members = [member for member in get_args(annotation) if member is not type(None)]
        if len(members) == 1:
            return members[0]
    return annotation


def _parse_arg_descriptions(doc: str) -> dict[str, str]:
    """Read the argument descriptions of a docstring's "Args:" section.

    Args:
        doc: The raw docstring.

    Returns:
        A mapping from parameter key to description. A key of the form
        "name (type)" is also recorded under the bare name. A line indented
        deeper than the entry it follows continues that entry, whatever it
        holds ("Defaults to: 5" included).
    """
    descriptions: dict[str, str] = {}
    in_args_section = False
    current_param: str | None = None
    current_desc_lines: list[str] = []
    entry_indent = 0

    def record() -> None:
        if current_param:
            text = " ".join(current_desc_lines)
            descriptions[current_param] = text
            typed = _TYPED_KEY.fullmatch(current_param)
            if typed:
                descriptions[typed.group(1)] = text

    for line in inspect.cleandoc(doc).split("\n"):
        stripped = line.strip()
        lowered = stripped.lower()
        indent = len(line) - len(line.lstrip())
        if in_args_section and current_param and stripped and indent > entry_indent:
            current_desc_lines.append(stripped)
        elif lowered.startswith("args:"):
            in_args_section = True
        elif lowered.startswith(_SECTION_ENDS):
            record()
            current_param, current_desc_lines, in_args_section = None, [], False
        elif in_args_section and stripped and ":" in stripped:
            record()
            key, _, first = stripped.partition(":")
            current_param, current_desc_lines, entry_indent = key.strip(), [first.strip()], indent
        elif in_args_section and stripped and current_param:
            current_desc_lines.append(stripped)
    record()
    return descriptions


def _create_schema_from_function(func: Callable[..., Any]) -> type[BaseModel]:
    """Create a Pydantic model from a function's signature.

    Annotations recorded as text (a module that postpones annotations) are
    evaluated where the callable was defined, and so are the types named by
    text inside an annotation (`list["Item"]`).

    Args:
        func: The callable whose parameters become the model's fields.

    Returns:
        A new model class named after the callable.

    Raises:
        NameError: If the annotation of a parameter that becomes a field
            names a type that can't be found where the callable was defined
            (a class defined inside another function, a name imported only
            for type checkers); the message names the parameter and the
            annotation.
    """
    signature = _schema.signature(func)
    kept = [param for param in signature.parameters.values() if param.name not in _SKIPPED_SCHEMA_PARAMS]
    _schema.require_resolved(func, kept)
    param_descriptions = _parse_arg_descriptions(func.__doc__) if func.__doc__ else {}
    params: list[_schema.Param] = []
    for param in kept:
        annotation = Any if param.annotation == inspect.Parameter.empty else param.annotation
        description = param_descriptions.get(param.name, "")
        if param.kind in _schema.VARIADIC:
            # Extra positional values arrive as one list, extra keywords as one mapping.
            if param.kind is inspect.Parameter.VAR_POSITIONAL:
                container = GenericAlias(list, (annotation,))
            else:
                container = GenericAlias(dict, (str, annotation))
            params.append(_schema.Param(param.name, container | None, None, description))
        elif param.default == inspect.Parameter.empty:
            params.append(_schema.Param(param.name, annotation, description=description))
        else:
            params.append(_schema.default_param(param.name, annotation, param.default, description))
    model_name = getattr(func, "__name__", "Function").title().replace("_", "") + "Input"
    model = create_model(model_name, **_schema.model_arguments(params, field=Field))
    _schema.complete_model(model, func)
    return model


def _split_arguments(
    parameters: Mapping[str, inspect.Parameter], arguments: dict[str, Any]
) -> tuple[list[Any], dict[str, Any]]:
    """Turn the kept keyword arguments into the positional and keyword arguments of a call.

    Positional-only parameters are passed by position. A value given for the
    variable positional parameter is spread after the named positional ones
    (which are then passed by position as well, their defaults filling gaps);
    a mapping given for the variable keyword parameter is merged into the
    keywords without replacing a parameter given by name.

    Args:
        parameters: The callable's signature parameters.
        arguments: Keyword arguments that each name one of the parameters.

    Returns:
        The positional values and the keyword mapping.

    Raises:
        TypeError: When a positional slot before supplied positional values
            has neither a value nor a default.
    """
    kinds = inspect.Parameter
    spread = next((arguments.get(p.name) for p in parameters.values() if p.kind is kinds.VAR_POSITIONAL), None)
    positional: list[Any] = []
    keywords: dict[str, Any] = {}
    extra: Mapping[str, Any] = {}
    gap: list[inspect.Parameter] = []  # positional slots not given, waiting for a later value

    def place(value: Any) -> None:
        for slot in gap:
            if slot.default is kinds.empty:
                raise TypeError(f"{slot.name!r} must be given to pass later arguments by position")
            positional.append(slot.default)
        gap.clear()
        positional.append(value)

    for param in parameters.values():
        if param.kind is kinds.VAR_POSITIONAL:
            if spread is not None:
                for value in spread if isinstance(spread, (list, tuple)) else [spread]:
                    place(value)
            continue
        if param.kind is kinds.VAR_KEYWORD:
            if arguments.get(param.name) is not None:
                extra = arguments[param.name]
            continue
        by_position = param.kind is kinds.POSITIONAL_ONLY or (
            param.kind is kinds.POSITIONAL_OR_KEYWORD and spread is not None
        )
        if param.name not in arguments:
            if by_position:
                gap.append(param)
        elif by_position:
            place(arguments[param.name])
        else:
            keywords[param.name] = arguments[param.name]
    for key, value in dict(extra).items():
        keywords.setdefault(key, value)
    return positional, keywords


# A plan of `_make_plan`: the signature and input schema it was made from, the names of the function's
# parameters (None when a call needs the full road) and the names of its parameters without a default.
_Plan = tuple[inspect.Signature, Any, frozenset[str] | None, tuple[str, ...]]

# One plan per tool, made again when the function's signature or the tool's input schema changes. Plans are kept by
# the tool's identity, since a tool need not be hashable (a dataclass subclass isn't), beside a weak reference to the
# tool, whose end drops its plan.
_plans: dict[int, tuple[weakref.ref[FunctionTool], _Plan]] = {}


def _drop_plan(key: int, ref: weakref.ref[FunctionTool]) -> None:
    """Forget the plan of a tool that has ended, unless the entry is already another's."""
    entry = _plans.get(key)
    if entry is not None and entry[0] is ref:
        _plans.pop(key, None)


def _keep_plan(tool: FunctionTool, plan: _Plan) -> None:
    """Keep `plan` as the plan of `tool` until the tool ends or the plan is replaced."""
    key = id(tool)
    entry = _plans.get(key)
    ref = entry[0] if entry is not None and entry[0]() is tool else None
    if ref is None:
        ref = weakref.ref(tool, lambda ref: _drop_plan(key, ref))
    _plans[key] = (ref, plan)


def _make_plan(tool: FunctionTool, signature: inspect.Signature) -> _Plan:
    """Tell whether a call of `tool` needs the full road of `_bind_call`, and what the short one reads.

    The short road serves a function whose parameters are all passed by
    keyword (no positional-only or variable parameter, no ``tool_context``,
    no pydantic ``Field`` default) and none of which takes a model, under an
    input schema without aliases: there `restore_aliases` and
    `_preprocess_args` change nothing and the call is the kept keywords.
    """
    schema = tool.input_schema
    names = frozenset(signature.parameters)
    required = tuple(param.name for param in signature.parameters.values() if param.default == inspect.Parameter.empty)
    plain = _schema.is_model_class(schema) and not any(
        field.alias for field in getattr(schema, "model_fields", {}).values()
    )
    for param in signature.parameters.values():
        if not plain:
            break
        annotation = param.annotation
        plain = (
            param.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
            and param.name != _CONTEXT_PARAM
            and not isinstance(param.default, FieldInfo)
            and (
                annotation is inspect.Parameter.empty
                or (
                    not _schema.is_model_class(_get_type_annotation(annotation))
                    and _schema.model_holding_adapter(annotation) is None
                )
            )
        )
    return signature, schema, names if plain else None, required


def _plain_plan(tool: FunctionTool, signature: inspect.Signature) -> _Plan:
    """Return the plan for a call of `tool`; its names are None when the call takes the full road.

    The full road is taken whenever a step that the short one leaves out
    could change the call: a ``_preprocess_args`` or ``_get_mandatory_args``
    other than the class's own (a subclass's, the instance's, a patch of the
    class), a replaced `_get_type_annotation`, or a function that isn't
    plain (see `_make_plan`).
    """
    cls = type(tool)
    core_type, preprocess, mandatory = _PLAN_STEPS
    if (
        _get_type_annotation is not core_type
        or cls._preprocess_args is not preprocess
        or cls._get_mandatory_args is not mandatory
        or "_preprocess_args" in tool.__dict__
        or "_get_mandatory_args" in tool.__dict__
    ):
        return signature, tool.input_schema, None, ()
    entry = _plans.get(id(tool))
    if entry is not None and entry[0]() is tool:
        plan = entry[1]
        if plan[0] is signature and plan[1] is tool.input_schema:
            return plan
    plan = _make_plan(tool, signature)
    _keep_plan(tool, plan)
    return plan


def _bind_call(
    tool: FunctionTool, func: Callable[..., Any], kwargs: dict[str, Any], *, check: bool = True
) -> tuple[list[Any], dict[str, Any]] | dict[str, str]:
    """Prepare one call of a function tool.

    A call that lacks a mandatory parameter is answered with the error
    mapping; otherwise the arguments are checked and converted against the
    tool's input model (see `check_arguments`), keys that name no parameter
    are dropped, and a `tool_context` parameter that the call doesn't give
    and that has no default receives None.

    Args:
        tool: The tool being called.
        func: The function the call goes to (the tool's ``_func``, read
            once for the whole call).
        kwargs: The call's keyword arguments.
        check: False for arguments that a framework has already validated
            against the input model: validating them again would run the
            model's validators twice on their own output (a validator that
            doubles a number, or splits a text into a list, does not give
            the same result twice).

    Returns:
        The positional values and keywords to call the function with, or the
        error mapping naming the missing mandatory parameters.

    Raises:
        pydantic.ValidationError: If the input model refuses an argument.
    """
    signature = _schema.signature(func)
    _, schema, names, required = _plain_plan(tool, signature)
    if names is not None:
        ignored = tool._ignore_params
        missing = [name for name in required if name not in kwargs and name not in ignored]
        if missing:
            return {"error": f"Invoking `{tool.name}()` failed. Missing mandatory parameters: {', '.join(missing)}"}
        if check:
            kwargs = _schema.check_arguments(schema, kwargs, partial=True)  # the schema the plan was made for
        return [], {key: value for key, value in kwargs.items() if key in names}
    arguments = _schema.restore_aliases(schema, kwargs)
    parameters = signature.parameters
    missing = [name for name in tool._get_mandatory_args() if name not in arguments]
    if missing:
        return {"error": f"Invoking `{tool.name}()` failed. Missing mandatory parameters: {', '.join(missing)}"}
    if check:
        hidden = (_CONTEXT_PARAM,) if _CONTEXT_PARAM in parameters else ()  # google-adk's context, no field
        arguments = _schema.check_arguments(schema, arguments, partial=True, hidden=hidden)
    arguments = tool._preprocess_args(arguments)
    kept = {key: value for key, value in arguments.items() if key in parameters}
    for param in parameters.values():
        if param.name not in kept and isinstance(param.default, FieldInfo) and not param.default.is_required():
            kept[param.name] = param.default.get_default(call_default_factory=True)  # the value a Field default holds
    context = parameters.get(_CONTEXT_PARAM)
    if (
        context is not None
        and _CONTEXT_PARAM not in kept
        and context.kind not in _schema.VARIADIC
        and context.default is inspect.Parameter.empty
    ):
        kept[_CONTEXT_PARAM] = None
    return _split_arguments(parameters, kept)


class FunctionTool(BaseTool):
    """A tool that wraps a user-defined function.

    The tool's name, description and input schema are taken from the
    function's signature and docstring; synchronous and asynchronous
    functions are both supported.

    Example::

        from vorel_connectors_tools.adapters import to_halvo_tool, to_langchain_tool
        from vorel_connectors_tools.predefined import FunctionTool

        def greet(name: str, greeting: str = "Hello") -> str:
            \"\"\"Greet someone.

            Args:
                name: The person to greet.
                greeting: The greeting to use.
            \"\"\"
            return f"{greeting}, {name}!"

        tool = FunctionTool(greet)
        tool.run(name="Alice")  # "Hello, Alice!"

        # Halvo Core is a platform package, not on the public registry: without it
        # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
        # names the package to install from the platform (see the README).
        halvo_tool = to_halvo_tool(tool)
        langchain_tool = to_langchain_tool(tool)
    """

    name: str = ""
    description: str = ""
    input_schema: type[BaseModel] | None = None
    _func: Callable[..., Any]
    _ignore_params: list[str] = ["tool_context"]

    def __init__(self, func: Callable[..., Any], *, name: str | None = None, description: str | None = None) -> None:
        """Initialize the FunctionTool.

        Args:
            func: The function to wrap.
            name: Optional custom name. Defaults to the function's __name__.
            description: Optional custom description. Defaults to the function's docstring.
        """
        if name:
            tool_name = name
        elif hasattr(func, "__name__"):
            tool_name = func.__name__
        elif hasattr(func, "__class__"):
            tool_name = func.__class__.__name__
        else:
            tool_name = "function_tool"

        if description:
            tool_description = description
        elif doc := getattr(func, "__doc__", None):
            tool_description = inspect.cleandoc(doc)
        elif _schema.is_callable_object(func) and (call_doc := getattr(type(func).__call__, "__doc__", None)):
            tool_description = inspect.cleandoc(call_doc)
        else:
            tool_description = f"Executes the {tool_name} function."

        self.name = tool_name
        self.description = tool_description
        self._func = func
        self.input_schema = _create_schema_from_function(func)

    def _preprocess_args(self, args: dict[str, Any]) -> dict[str, Any]:
        """Preprocess and convert function arguments before invocation.

        Handles converting JSON dictionaries to Pydantic model instances.

        Args:
            args: The call's keyword arguments.

        Returns:
            A new mapping with the same keys, model-typed values converted
            where the model accepts them: a parameter declared as a model (or
            an optional one) receives the model built from a mapping, and one
            whose type holds models in another way (a list or mapping of
            them, an `Annotated` model, a union of models) receives the value
            validated against that type. A value the type rejects, and `None`,
            pass unchanged.
        """
        return _schema.convert_model_arguments(_schema.signature(self._func), args, _get_type_annotation)

    def _get_mandatory_args(self) -> list[str]:
        """Get list of mandatory parameters (those without default values).

        A default given as a pydantic ``Field`` without a value of its own
        (``Field(ge=1)``) is no default.

        Returns:
            The names of the parameters that a call must supply, in
            declaration order.
        """
        return [
            param.name
            for param in _schema.signature(self._func).parameters.values()
            if param.name not in self._ignore_params
            and (
                param.default == inspect.Parameter.empty
                or (isinstance(param.default, FieldInfo) and param.default.is_required())
            )
            and param.kind not in _schema.VARIADIC
        ]

    def _runs_only_asynchronously(self) -> bool:
        """Tell whether the wrapped callable is asynchronous.

        ``run`` hands back an asynchronous callable's coroutine un-awaited, so
        the adapters give frameworks ``arun`` for such a tool. A subclass with
        a ``run`` of its own is judged by the base rule.

        Returns:
            True for a coroutine function, a function marked as one, an
            object whose call method is one, and a wrapper over one (a
            synchronous decorator written with `functools.wraps`).
        """
        if type(self).run is not FunctionTool.run:
            return super()._runs_only_asynchronously()
        return _schema.is_asynchronous(self._func)

    def _context_parameter(self) -> inspect.Parameter | None:
        """Return the wrapped function's ``tool_context`` parameter, when it takes one by keyword.

        The input schema leaves that parameter out; the ADK adapter's
        callable names it, so that google-adk hands the function its
        ``ToolContext``.

        Returns:
            The parameter, or None.
        """
        return _schema.context_parameter(self._func)

    def _checks_arguments(self) -> bool:
        """Tell whether ``run`` and ``arun`` check their arguments themselves.

        The ADK adapter hands such a tool's own operation to a framework
        instead of a checking wrapper around it, and the LangChain adapter,
        whose framework validates a call itself, its ``_run_validated`` and
        ``_arun_validated``.

        Returns:
            True unless a subclass replaces ``run`` or ``arun``.
        """
        return type(self).run is FunctionTool.run and type(self).arun is FunctionTool.arun

    def run(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped function synchronously.

        The arguments are checked and converted against the input schema
        before the function is called, as LangChain does when it calls the
        tool: the function receives the types it declares.

        Args:
            **kwargs: The tool's arguments; keys that name no parameter are
                dropped. A ``tool_context`` parameter, which the input schema
                doesn't show, receives the value given under its name, else
                its default, else None.

        Returns:
            The function's result unchanged (for an asynchronous function,
            the awaitable it returns), or a mapping with the key "error" when
            a mandatory parameter is missing.

        Raises:
            pydantic.ValidationError: If the input schema refuses an
                argument; the function is not called.
        """
        return self._call(kwargs, check=True)

    async def arun(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped function asynchronously.

        Supports both sync and async wrapped functions: whatever awaitable the
        call returns (a coroutine function's, or a synchronous decorator's
        over one) is awaited. Arguments are checked as by ``run``.

        Args:
            **kwargs: The tool's arguments, as for ``run``.

        Returns:
            The function's (awaited) result, or a mapping with the key "error"
            when a mandatory parameter is missing.

        Raises:
            pydantic.ValidationError: If the input schema refuses an
                argument; the function is not called.
        """
        return await self._acall(kwargs, check=True)

    def _run_validated(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped function with arguments already validated against the input schema.

        What a framework that validates a call itself (LangChain) is given in
        place of ``run``, so that the arguments are validated once.

        Args:
            **kwargs: The arguments as the framework validated them.

        Returns:
            What ``run`` returns.
        """
        return self._call(kwargs, check=False)

    async def _arun_validated(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped function asynchronously with arguments already validated against the input schema.

        Args:
            **kwargs: The arguments as the framework validated them.

        Returns:
            What ``arun`` returns.
        """
        return await self._acall(kwargs, check=False)

    def _call(self, kwargs: dict[str, Any], *, check: bool) -> Any:
        """Call the wrapped function once (see `_bind_call`) and return its result, un-awaited."""
        func = self._func
        bound = _bind_call(self, func, kwargs, check=check)
        if isinstance(bound, dict):
            return bound
        positional, keywords = bound
        return func(*positional, **keywords)

    async def _acall(self, kwargs: dict[str, Any], *, check: bool) -> Any:
        """Call the wrapped function once and await whatever awaitable it returns."""
        result = self._call(kwargs, check=check)
        if inspect.isawaitable(result):
            return await result
        return result


# The steps whose work a plan of `_make_plan` stands for, as this module defines them.
_PLAN_STEPS = (_get_type_annotation, FunctionTool._preprocess_args, FunctionTool._get_mandatory_args)

# LangChain reads the type hints of the operation it runs at every call: recorded as text (this module postpones
# annotations), they would be compiled anew each time.
FunctionTool._run_validated.__annotations__ = {"kwargs": Any, "return": Any}
FunctionTool._arun_validated.__annotations__ = {"kwargs": Any, "return": Any}
