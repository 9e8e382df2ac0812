"""Adapters for converting SDK tools to different framework formats.

Available adapters:

- Halvo Core: ``to_halvo_tool``, ``to_halvo_tools``, ``from_halvo_tool``,
  ``from_halvo_tools``.
- LangChain: ``to_langchain_tool``, ``to_langchain_tools``,
  ``from_langchain_tool``, ``from_langchain_tools``, ``LangChainToolWrapper``.
- ADK: ``to_adk_function``, ``to_adk_functions``, ``from_adk_function``,
  ``from_adk_functions``.

Each framework's library is imported only when a conversion that needs it
runs, so importing this package requires none of them. A conversion to a
framework that is not installed raises ``OptionalDependencyError`` naming what
to install: the extra ``langchain`` (langchain-core), the extra ``adk``
(google-genai) or the platform package halvo-core. Conversions to a framework
take tool instances: a function, or a tool class, is refused with a
``TypeError`` (a function becomes a tool through ``FunctionTool``).
"""

from vorel_connectors_tools.adapters.adk import (
    from_adk_function,
    from_adk_functions,
    to_adk_function,
    to_adk_functions,
)
from vorel_connectors_tools.adapters.halvo import (
    from_halvo_tool,
    from_halvo_tools,
    to_halvo_tool,
    to_halvo_tools,
)
from vorel_connectors_tools.adapters.langchain import (
    LangChainToolWrapper,
    from_langchain_tool,
    from_langchain_tools,
    to_langchain_tool,
    to_langchain_tools,
)

__all__ = [
    "to_halvo_tool",
    "to_halvo_tools",
    "from_halvo_tool",
    "from_halvo_tools",
    "to_langchain_tool",
    "to_langchain_tools",
    "from_langchain_tool",
    "from_langchain_tools",
    "LangChainToolWrapper",
    "to_adk_function",
    "to_adk_functions",
    "from_adk_function",
    "from_adk_functions",
]
