"""Fixtures of the e-mail tests: one driver per path, so every flow table runs sync and async alike."""

from __future__ import annotations

from typing import Any

import pytest
from vorel_connectors_sdk.recording import ASYNC_NAMES


class Driver:
    """Runs an adapter's (or a tool's) synchronous or asynchronous path, and names calls as that path makes them."""

    def __init__(self, mode: str) -> None:
        self.mode = mode

    async def send(self, adapter: Any, email: Any) -> Any:
        if self.mode == "sync":
            return adapter.send(email)
        return await adapter.asend(email)

    async def run(self, tool: Any, **kwargs: Any) -> Any:
        if self.mode == "sync":
            return tool.run(**kwargs)
        return await tool.arun(**kwargs)

    def calls(self, expected: list[tuple[Any, ...]]) -> list[tuple[Any, ...]]:
        """The expected log, written with the synchronous names, as this path makes it."""
        if self.mode == "sync":
            return expected
        return [(ASYNC_NAMES.get(call[0], call[0]), *call[1:]) for call in expected]


@pytest.fixture(params=["sync", "async"])
def drive(request: pytest.FixtureRequest) -> Driver:
    return Driver(request.param)
