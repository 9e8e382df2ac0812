"""Fixtures of the REST tool's tests: the local REST server, the requests it got, and both ways of calling."""

import pytest
from servers.rest import rest_server


@pytest.fixture(scope="module")
def server():
    with rest_server() as running:
        yield running


@pytest.fixture
def received(server):
    """The requests the server gets during one test."""
    server.state.requests.clear()
    return server.state.requests


@pytest.fixture(params=["run", "arun"])
def call(request):
    """Call a tool synchronously or asynchronously; both must give the same results."""

    async def invoke(tool, **kwargs):
        if request.param == "run":
            return tool.run(**kwargs)
        return await tool.arun(**kwargs)

    return invoke
