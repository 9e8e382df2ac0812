"""The Halvo Core `Tool` as the adapters use it: five keywords in, the same five attributes out."""

from collections.abc import Callable
from typing import Any


class Tool:
    """A tool handed to Halvo Core: metadata plus the callable that runs it.

    `func` is called with keyword arguments only; a truthy `is_async` means it
    returns an awaitable that must be awaited.
    """

    def __init__(
        self,
        *,
        name: str,
        description: str,
        input_schema: Any,
        func: Callable[..., Any] | None,
        is_async: bool = False,
    ) -> None:
        self.name = name
        self.description = description
        self.input_schema = input_schema
        self.func = func
        self.is_async = is_async
