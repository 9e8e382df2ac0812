"""Fixtures shared by the tests of the ready-made tools: the local REST server and the ways to call a tool."""

import inspect

import pytest
from helpers import as_gemini_gives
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


# The roads a user takes to call a tool: its own `run` and `arun`, LangChain's `invoke` and `ainvoke` of the
# `StructuredTool` that `to_langchain_tool` makes, the callable that `to_adk_function` makes and google-adk's
# `FunctionTool` over it.
ROADS = ["run", "arun", "langchain-invoke", "langchain-ainvoke", "adk-callable", "adk-function-tool"]


@pytest.fixture(params=ROADS)
def road(request):
    """Call a tool on one road, its arguments by field name; every road must give the same results. On the two ADK
    roads every number goes as Gemini gives it, a float (7002.0 for 7002)."""

    async def invoke(tool, **arguments):
        if request.param == "run":
            return tool.run(**arguments)
        if request.param == "arun":
            return await tool.arun(**arguments)
        if request.param.startswith("langchain"):
            from vorel_connectors_tools.adapters import to_langchain_tool

            converted = to_langchain_tool(tool)
            if request.param == "langchain-invoke":
                return converted.invoke(arguments)
            return await converted.ainvoke(arguments)
        from vorel_connectors_tools.adapters import to_adk_function

        runner = to_adk_function(tool)[1]
        arguments = as_gemini_gives(arguments)
        if request.param == "adk-callable":
            result = runner(**arguments)
            return await result if inspect.isawaitable(result) else result
        from google.adk.tools import FunctionTool as AdkFunctionTool

        return await AdkFunctionTool(runner).run_async(args=arguments, tool_context=None)

    return invoke
