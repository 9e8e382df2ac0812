"""What every conversion to a framework checks before it converts: the tool it is given.

Any object offering the members a conversion reads still converts; only the two
usual slips, a function and a tool class, are refused up front with a message
that says what to pass instead.
"""

import functools
import inspect

from vorel_connectors_tools.tools.base import BaseTool


def require_tool(tool: object, conversion: str) -> None:
    """Refuse a function or a class where a tool instance belongs, saying what to pass.

    A function (a partial object over one too) becomes a tool through
    ``FunctionTool``, a tool class through an instance of it. Other objects pass: a conversion reads only members, so any
    object offering them converts.

    Args:
        tool: What the conversion was given.
        conversion: The conversion's name, for the message.

    Raises:
        TypeError: If ``tool`` is a class or a function.
    """
    if isinstance(tool, BaseTool):
        return
    expected = f"{conversion}() expects a BaseTool instance"
    if isinstance(tool, type):
        if issubclass(tool, BaseTool):
            raise TypeError(f"{expected}, got the class {tool.__name__} itself; pass an instance: {tool.__name__}()")
        raise TypeError(f"{expected}, got the class {tool.__name__}")
    if (
        inspect.isroutine(tool)
        or isinstance(tool, functools.partial)
        or (callable(tool) and hasattr(tool, "__wrapped__"))
    ):
        name = getattr(tool, "__name__", "")
        call = f"FunctionTool({name if name.isidentifier() else 'function'})"
        raise TypeError(
            f"{expected}, got the function {name!r}; FunctionTool wraps a function as a tool: "
            f"{call}, with FunctionTool from vorel_connectors_tools.predefined"
        )
