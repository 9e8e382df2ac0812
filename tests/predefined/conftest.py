"""Fixtures shared by the tests of the ready-made tools: the local REST server and the ways to call a tool."""

import inspect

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


ROADS = ["run", "arun", "langchain-invoke", "langchain-ainvoke", "adk-callable", "adk-function-tool"]


@pytest.fixture(params=ROADS)
def road(request):
    """Call a tool on one of the roads a user takes, arguments by field name; every road must give the same results.

    The tool's own `run` and `arun`; LangChain's `invoke` and `ainvoke` of `to_langchain_tool`; the kit's ADK
    callable of `to_adk_function`, and google-adk's own `FunctionTool` over it.
    """

    async def invoke(tool, **kwargs):
        if request.param == "run":
            return tool.run(**kwargs)
        if request.param == "arun":
            return await tool.arun(**kwargs)
        if request.param.startswith("langchain"):
            from vorel_connectors_tools.adapters import to_langchain_tool

            converted = to_langchain_tool(tool)
            return converted.invoke(kwargs) if request.param == "langchain-invoke" else await converted.ainvoke(kwargs)
        from vorel_connectors_tools.adapters import to_adk_function

        _, runner = to_adk_function(tool)
        if request.param == "adk-callable":
            result = runner(**kwargs)
            return await result if inspect.isawaitable(result) else result
        from google.adk.tools import FunctionTool as AdkFunctionTool

        return await AdkFunctionTool(runner).run_async(args=kwargs, tool_context=None)

    return invoke
