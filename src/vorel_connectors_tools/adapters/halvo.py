"""Halvo Core adapter for SDK tools.

Provides conversion from SDK BaseTool to Halvo Core's Tool format,
and vice versa, for use in Halvo Core inference pipelines.

Example::

    from vorel_connectors_tools.adapters import from_halvo_tool, to_halvo_tool
    from vorel_connectors_tools.predefined import TimeTool

    my_tool = TimeTool()  # any tool of the kit
    # Halvo Core is a platform package, not on the public registry: without it
    # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
    # names the package to install from the platform (see the README).
    halvo_tool = to_halvo_tool(my_tool)
    tool = from_halvo_tool(halvo_tool)
"""

import asyncio
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Sequence

    from halvo_core.schema.tool import Tool as HalvoTool

    from vorel_connectors_tools.tools.base import BaseTool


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
        TypeError: If ``tool`` is a function or a class where a tool
            instance belongs.
        OptionalDependencyError: If Halvo Core is not installed (the platform
            package "halvo-core"); an ``ImportError``.
        ValueError: If the tool defines no input schema.
    """
    from vorel_connectors_tools.adapters import _checks

    _checks.require_tool(tool, "to_halvo_tool")
    try:
        from halvo_core.schema.tool import Tool as HalvoTool
    except (ImportError, OSError) as exc:
        from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

        raise OptionalDependencyError(None, "halvo-core", exc) from exc

    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    is_async = (
        asyncio.iscoroutinefunction(tool.arun)
        and hasattr(tool.arun, "__func__")
        and tool.arun.__func__ is not SDKBaseTool.arun
    ) or getattr(tool, "_runs_only_asynchronously", bool)()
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


def to_halvo_tools(tools: "Sequence[BaseTool]") -> "list[HalvoTool]":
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

        def run(self, /, **kwargs: Any) -> Any:
            """Execute via Halvo tool's function."""
            func = self._halvo_tool.func
            if not func:
                raise NotImplementedError(f"Halvo tool '{self.name}' has no callable function")
            if self._halvo_tool.is_async:
                raise RuntimeError(f"Halvo tool '{self.name}' is async-only. Use arun() instead.")
            return func(**kwargs)

        async def arun(self, /, **kwargs: Any) -> Any:
            """Execute via Halvo tool's async function."""
            func = self._halvo_tool.func
            if not func:
                raise NotImplementedError(f"Halvo tool '{self.name}' has no callable function")
            if self._halvo_tool.is_async:
                return await func(**kwargs)
            return func(**kwargs)

    return ConvertedTool(halvo_tool)


def from_halvo_tools(halvo_tools: "Sequence[HalvoTool]") -> "list[BaseTool]":
    """Convert multiple Halvo Core Tools to SDK BaseTools.

    Args:
        halvo_tools: The Halvo Core tools to convert.

    Returns:
        One converted tool per Halvo Core tool, in input order.
    """
    return [from_halvo_tool(halvo_tool) for halvo_tool in halvo_tools]
