"""LangChain adapter for SDK tools.

Provides:

1. Conversion from SDK BaseTool to LangChain StructuredTool
   (``to_langchain_tool``, ``to_langchain_tools``).
2. Conversion from LangChain tools to SDK BaseTool
   (``from_langchain_tool``, ``from_langchain_tools``).
3. Migration helper from existing LangChain BaseTool to SDK BaseTool
   (``LangChainToolWrapper``).

Example::

    from vorel_connectors_tools.adapters import from_langchain_tool, to_langchain_tool

    structured_tool = to_langchain_tool(my_tool)
    tool = from_langchain_tool(structured_tool)
"""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Sequence

    from langchain_core.tools import BaseTool as LCBaseTool
    from langchain_core.tools import StructuredTool
    from pydantic import BaseModel

    from vorel_connectors_tools.tools.base import BaseTool


def to_langchain_tool(tool: "BaseTool") -> "StructuredTool":
    """Convert an SDK BaseTool to a LangChain StructuredTool.

    The structured tool runs the tool's bound ``run`` and awaits its bound
    ``arun``; LangChain validates the arguments against the tool's input schema.
    LangChain takes some keywords for itself (``self``, ``config``,
    ``run_manager``, ``callbacks``): a field of the input schema named so is
    shown to a language model under a substitute name ("param_config"), and
    the tool receives its value under its own name. The models the kit
    builds name such fields so already; another model is given to LangChain
    as a copy with those fields renamed, which the tool's own model validates.
    A ``FunctionTool``, whose ``run`` and ``arun`` validate their arguments
    too, is run by the operations that take them as LangChain validated
    them, so that they are validated once.
    A tool that runs only asynchronously (a ``FunctionTool`` over a coroutine
    function, whose ``run`` gives back an un-awaited coroutine; a tool
    implemented only by ``arun`` or ``_arun``) gets no synchronous entry
    point: ``invoke`` raises LangChain's NotImplementedError and ``ainvoke``
    works.

    Args:
        tool: The SDK tool to convert.

    Returns:
        A LangChain StructuredTool.

    Raises:
        TypeError: If ``tool`` is a function or a class where a tool
            instance belongs.
        OptionalDependencyError: If langchain-core is not installed (the
            extra "langchain" provides it); an ``ImportError``.
        ValueError: If the tool defines no input schema.
    """
    from vorel_connectors_tools.adapters import _checks

    _checks.require_tool(tool, "to_langchain_tool")
    try:
        from langchain_core.tools import StructuredTool
    except (ImportError, OSError) as exc:
        from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

        raise OptionalDependencyError("langchain", "langchain-core", exc) from exc

    from vorel_connectors_tools.tools import _schema

    run, arun = _schema.validated_operations(tool)
    name = tool.name
    description = tool.description
    schema = tool.get_input_schema()
    if _schema.is_model_class(schema):
        schema, renames = _schema.model_without_names(schema, _schema.LANGCHAIN_ARGUMENTS)
        if renames:
            run, arun = _schema.renaming_operation(run, renames), _schema.renaming_operation(arun, renames)
    return StructuredTool.from_function(
        func=None if getattr(tool, "_runs_only_asynchronously", bool)() else run,
        coroutine=arun,
        name=name,
        description=description,
        args_schema=schema,
    )


def to_langchain_tools(tools: "Sequence[BaseTool]") -> "list[StructuredTool]":
    """Convert multiple SDK BaseTools to LangChain StructuredTools.

    Args:
        tools: The SDK tools to convert.

    Returns:
        One StructuredTool per tool, in input order.
    """
    return [to_langchain_tool(tool) for tool in tools]


def from_langchain_tool(langchain_tool: "LCBaseTool | StructuredTool") -> "BaseTool":
    """Convert a LangChain tool to an SDK BaseTool.

    The tool's ``args_schema`` becomes the input schema: a model class as it
    is, a JSON-schema mapping as a model built from its top-level properties
    (required fields, defaults, optional members and descriptions kept; a
    definition that refers to itself, or a mapping that holds itself as one
    that ``jsonref`` resolved does, shown as a reference into the model's
    ``$defs``, and so are the definitions and mappings used in several
    places of a schema that would make more than 100,000 mappings and lists
    with them written out), and a missing schema as a field-less model named
    "EmptyInput". The converted
    tool hands the LangChain tool the arguments its caller gave: fields
    renamed for pydantic get their names back, and an optional parameter
    without a default that the caller left out is left out (an explicit
    null is passed on).

    Args:
        langchain_tool: The LangChain tool to convert.

    Returns:
        A new SDK tool that runs the LangChain tool.

    Raises:
        AttributeError: If the tool lacks ``name`` or ``description``.
        ValueError: If a JSON-schema ``args_schema`` nests more than 128
            levels of mappings and lists, references followed (the message
            gives the JSON pointer of the place), or holds values (defaults,
            examples) that would make more than 100,000 mappings and lists
            written out.
    """
    from pydantic import BaseModel, create_model

    from vorel_connectors_tools.tools import _schema
    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    schema = getattr(langchain_tool, "args_schema", None)
    if schema is None:
        schema = create_model("EmptyInput", __base__=BaseModel)
    elif isinstance(schema, dict):
        schema = _schema.model_from_json_schema(schema, f"{langchain_tool.name}_input")

    class ConvertedTool(SDKBaseTool):
        name: str = langchain_tool.name
        description: str = langchain_tool.description
        input_schema = schema

        def __init__(self, lc_tool: Any) -> None:
            self._lc_tool = lc_tool

        def run(self, /, **kwargs: Any) -> Any:
            """Execute via LangChain tool's sync method."""
            kwargs = _schema.call_arguments(self.input_schema, kwargs)
            lc_tool = self._lc_tool
            if hasattr(lc_tool, "invoke"):
                return lc_tool.invoke(kwargs)
            if hasattr(lc_tool, "_run"):
                return lc_tool._run(**kwargs)
            if hasattr(lc_tool, "func") and lc_tool.func:
                return lc_tool.func(**kwargs)
            raise NotImplementedError(f"LangChain tool '{self.name}' has no callable method")

        async def arun(self, /, **kwargs: Any) -> Any:
            """Execute via LangChain tool's async method."""
            kwargs = _schema.call_arguments(self.input_schema, kwargs)
            lc_tool = self._lc_tool
            if hasattr(lc_tool, "ainvoke"):
                return await lc_tool.ainvoke(kwargs)
            if hasattr(lc_tool, "_arun"):
                return await lc_tool._arun(**kwargs)
            if hasattr(lc_tool, "coroutine") and lc_tool.coroutine:
                return await lc_tool.coroutine(**kwargs)
            return self.run(**kwargs)

        def _checks_arguments(self) -> bool:
            # invoke and ainvoke, tried first, validate against the tool's own model: the ADK adapter then hands a
            # framework run or arun itself, so the model's validators don't run twice.
            lc_tool = self._lc_tool
            return (
                hasattr(lc_tool, "invoke")
                and hasattr(lc_tool, "ainvoke")
                and _schema.is_model_class(getattr(lc_tool, "args_schema", None))
            )

    return ConvertedTool(langchain_tool)


def from_langchain_tools(langchain_tools: "Sequence[LCBaseTool | StructuredTool]") -> "list[BaseTool]":
    """Convert multiple LangChain tools to SDK BaseTools.

    Args:
        langchain_tools: The LangChain tools to convert.

    Returns:
        One converted tool per LangChain tool, in input order.
    """
    return [from_langchain_tool(langchain_tool) for langchain_tool in langchain_tools]


def _needs_config(method: Any, kwargs: dict[str, Any]) -> bool:
    """Tell whether a call that raised ``TypeError`` should be retried with ``config``.

    The retry is meant for methods that require a ``config`` parameter: the
    call's keywords don't bind to the method's signature, but do once
    ``config`` is added. A ``TypeError`` raised inside the method's body (the
    keywords bind) is the method's own error and is not retried. When no
    signature can be read, every ``TypeError`` is retried.

    Args:
        method: The bound ``_run`` or ``_arun`` that was called.
        kwargs: The keyword arguments of the failed call.

    Returns:
        True when the call should be repeated with ``config`` added.
    """
    import inspect

    try:
        signature = inspect.signature(method)
    except (TypeError, ValueError):
        return True
    if "config" in kwargs:
        return False
    try:
        signature.bind(**kwargs)
    except TypeError:
        pass
    else:
        return False
    try:
        signature.bind(**kwargs, config={})
    except TypeError:
        return False
    return True


class LangChainToolWrapper:
    """Wrapper that adapts an existing LangChain BaseTool to SDK BaseTool interface.

    Use this for migrating existing LangChain tools to the SDK without rewriting.
    New tools should derive from the SDK's ``BaseTool`` directly.

    The wrapper offers ``name``, ``description``, ``input_schema``, ``run`` and
    ``arun``; it is not itself an SDK ``BaseTool``.

    Example::

        class OldTool(LCBaseTool):
            name: str = "old_tool"
            description: str = "Legacy tool"
            args_schema: type[BaseModel] = OldInput

            def _run(self, query: str) -> str:
                return f"result for {query}"

        wrapped = LangChainToolWrapper(OldTool())
        wrapped.run(query="x")
    """

    def __init__(self, langchain_tool: Any) -> None:
        """Initialize wrapper with a LangChain tool.

        Args:
            langchain_tool: The LangChain tool to wrap.

        Raises:
            AttributeError: If the tool lacks ``name`` or ``description``.
        """
        self._lc_tool = langchain_tool
        self.name: str = langchain_tool.name
        self.description: str = langchain_tool.description
        # What the tool's args_schema holds: a model class, a JSON-schema mapping or None.
        self.input_schema: type[BaseModel] | dict[str, Any] | None = getattr(langchain_tool, "args_schema", None)

    def run(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped tool synchronously.

        ``invoke`` is used when the tool has it, else ``_run``; a ``_run`` that
        requires a ``config`` parameter is called once more with an empty one.

        Args:
            **kwargs: The tool's arguments.

        Returns:
            The wrapped tool's result, unchanged.

        Raises:
            NotImplementedError: If the tool has neither ``invoke`` nor ``_run``.
        """
        if hasattr(self._lc_tool, "invoke"):
            return self._lc_tool.invoke(kwargs)
        if hasattr(self._lc_tool, "_run"):
            try:
                return self._lc_tool._run(**kwargs)
            except TypeError:
                if not _needs_config(self._lc_tool._run, kwargs):
                    raise
                return self._lc_tool._run(**kwargs, config={})
        raise NotImplementedError("LangChain tool has no _run or invoke method")

    async def arun(self, /, **kwargs: Any) -> Any:
        """Execute the wrapped tool asynchronously.

        ``ainvoke`` is awaited when the tool has it, else ``_arun``, with the
        same ``config`` retry as ``run``; otherwise ``run`` is called.

        Args:
            **kwargs: The tool's arguments.

        Returns:
            The wrapped tool's result, unchanged.

        Raises:
            NotImplementedError: If the tool has none of ``ainvoke``,
                ``_arun``, ``invoke`` and ``_run``.
        """
        if hasattr(self._lc_tool, "ainvoke"):
            return await self._lc_tool.ainvoke(kwargs)
        if hasattr(self._lc_tool, "_arun"):
            try:
                return await self._lc_tool._arun(**kwargs)
            except TypeError:
                if not _needs_config(self._lc_tool._arun, kwargs):
                    raise
                return await self._lc_tool._arun(**kwargs, config={})
        return self.run(**kwargs)
