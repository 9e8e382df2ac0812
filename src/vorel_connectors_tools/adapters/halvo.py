"""Halvo Core adapter for SDK tools.

Provides conversion from SDK BaseTool to Halvo Core's Tool format,
and vice versa, for use in Halvo Core inference pipelines.

Example::

    from vorel_connectors_tools.adapters import from_halvo_tool, to_halvo_tool

    halvo_tool = to_halvo_tool(my_tool)
    tool = from_halvo_tool(halvo_tool)
"""

import asyncio
import inspect
import sys
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from halvo_core.schema.tool import Tool as HalvoTool

    from vorel_connectors_tools.tools.base import BaseTool


def _runs_only_asynchronously(tool: Any, base: "type[BaseTool]") -> bool:
    """Tell whether a tool has an asynchronous implementation and no synchronous one.

    The ``run`` of such a tool can only raise ``NotImplementedError``, so a
    framework must be handed its ``arun`` instead. Overrides are recognised by
    identity against ``base`` (the SDK's ``BaseTool``).

    Args:
        tool: The SDK tool to inspect.
        base: The SDK's ``BaseTool`` class.

    Returns:
        True when neither ``run`` nor ``_run`` is the tool's own, ``arun`` or
        ``_arun`` is, and the tool's ``arun`` is a coroutine function.
    """
    cls = type(tool)
    if getattr(tool.run, "__func__", None) is not base.run or getattr(cls, "_run", None) is not base._run:
        return False
    has_async = getattr(tool.arun, "__func__", None) is not base.arun or getattr(cls, "_arun", None) is not base._arun
    return has_async and asyncio.iscoroutinefunction(tool.arun)


def _wraps_coroutine_function(tool: Any) -> bool:
    """Tell whether a tool is a ``FunctionTool`` over an asynchronous callable.

    Such a tool's ``run`` hands back the callable's coroutine without awaiting
    it, so a framework that calls ``run`` synchronously would take the
    coroutine object for the result and never run the function. Only the
    ``FunctionTool`` class itself and subclasses that keep its ``run`` count;
    the function-tool module is consulted only when it is already loaded (an
    instance of it exists then), so no import happens here.

    Args:
        tool: The SDK tool to inspect.

    Returns:
        True when the tool runs its wrapped callable only asynchronously.
    """
    module = sys.modules.get("vorel_connectors_tools.predefined.function_tool")
    function_tool = getattr(module, "FunctionTool", None)
    if function_tool is None or not isinstance(tool, function_tool) or type(tool).run is not function_tool.run:
        return False
    func = getattr(tool, "_func", None)
    return inspect.iscoroutinefunction(func) or (
        callable(func) and inspect.iscoroutinefunction(getattr(func, "__call__", None))
    )


def to_halvo_tool(tool: "BaseTool") -> "HalvoTool":
    """Convert an SDK BaseTool to a Halvo Core Tool.

    A tool whose class defines ``arun`` as a coroutine function, or that is
    implemented only asynchronously, is handed over with its bound ``arun`` and
    ``is_async`` True; any other tool with its bound ``run`` and ``is_async``
    False.

    Args:
        tool: The SDK tool to convert.

    Returns:
        A Halvo Core Tool instance ready for inference.

    Raises:
        ImportError: If Halvo Core is not installed.
        ValueError: If the tool defines no input schema.
    """
    from halvo_core.schema.tool import Tool as HalvoTool

    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    is_async = (
        asyncio.iscoroutinefunction(tool.arun)
        and hasattr(tool.arun, "__func__")
        and tool.arun.__func__ is not SDKBaseTool.arun
    ) or _runs_only_asynchronously(tool, SDKBaseTool)
    name = tool.name
    description = tool.description
    input_schema = tool.get_input_schema()
    func = tool.arun if is_async else tool.run
    return HalvoTool(
        name=name,
        description=description,
        input_schema=input_schema,
        func=func,
        is_async=bool(is_async),
    )


def to_halvo_tools(tools: "list[BaseTool]") -> "list[HalvoTool]":
    """Convert multiple SDK BaseTools to Halvo Core Tools.

    Args:
        tools: The SDK tools to convert.

    Returns:
        One Halvo Core Tool per tool, in input order.
    """
    return [to_halvo_tool(tool) for tool in tools]


def from_halvo_tool(halvo_tool: "HalvoTool") -> "BaseTool":
    """Convert a Halvo Core Tool to an SDK BaseTool.

    Args:
        halvo_tool: The Halvo Core tool to convert.

    Returns:
        A new SDK tool whose ``run`` and ``arun`` call the Halvo tool's ``func``.

    Raises:
        AttributeError: If the Halvo tool lacks ``name``, ``description`` or
            ``input_schema``.
    """
    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    class ConvertedTool(SDKBaseTool):
        name: str = halvo_tool.name
        description: str = halvo_tool.description
        input_schema = halvo_tool.input_schema

        def __init__(self, ht: "HalvoTool") -> None:
            self._halvo_tool = ht

        def run(self, **kwargs: Any) -> Any:
            """Execute via Halvo tool's function."""
            func = self._halvo_tool.func
            if not func:
                raise NotImplementedError(f"Halvo tool '{self.name}' has no callable function")
            if self._halvo_tool.is_async:
                raise RuntimeError(f"Halvo tool '{self.name}' is async-only. Use arun() instead.")
            return func(**kwargs)

        async def arun(self, **kwargs: Any) -> Any:
            """Execute via Halvo tool's async function."""
            func = self._halvo_tool.func
            if not func:
                raise NotImplementedError(f"Halvo tool '{self.name}' has no callable function")
            if self._halvo_tool.is_async:
                return await func(**kwargs)
            return func(**kwargs)

    return ConvertedTool(halvo_tool)


def from_halvo_tools(halvo_tools: "list[HalvoTool]") -> "list[BaseTool]":
    """Convert multiple Halvo Core Tools to SDK BaseTools.

    Args:
        halvo_tools: The Halvo Core tools to convert.

    Returns:
        One converted tool per Halvo Core tool, in input order.
    """
    return [from_halvo_tool(halvo_tool) for halvo_tool in halvo_tools]
