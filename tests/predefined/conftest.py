"""Fixtures shared by the tests of the ready-made tools."""

from collections.abc import Iterator

import pytest
from servers.base import RunningServer
from servers.rest import rest_server


@pytest.fixture(scope="module")
def server() -> Iterator[RunningServer]:
    """The local REST server (tests/servers/rest.py), one per test module."""
    with rest_server() as running:
        yield running


@pytest.fixture
def received(server: RunningServer) -> list:
    """The requests the server gets during one test."""
    server.state.requests.clear()
    return server.state.requests
