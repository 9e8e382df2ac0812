"""Fixtures shared by the adapter tests: google-adk's runner and tool context."""

import pytest
from helpers import ADK_APP, ADK_USER, scripted_agent


@pytest.fixture
def agent_run():
    """Runs a scripted agent (see `helpers.scripted_agent`) in google-adk's in-memory runner, for one user message.

    Returns a coroutine function of (tools, call, state) giving the run's events, the requests the model was
    sent and the session's state afterwards.
    """
    from google.adk.runners import InMemoryRunner
    from google.genai import types

    async def run(tools, call, state=None):
        requests = []
        runner = InMemoryRunner(agent=scripted_agent(tools, call, requests), app_name=ADK_APP)
        session = await runner.session_service.create_session(app_name=ADK_APP, user_id=ADK_USER, state=state)
        message = types.Content(role="user", parts=[types.Part(text="Go")])
        events = [
            event async for event in runner.run_async(user_id=ADK_USER, session_id=session.id, new_message=message)
        ]
        after = await runner.session_service.get_session(app_name=ADK_APP, user_id=ADK_USER, session_id=session.id)
        return events, requests, after.state

    return run


@pytest.fixture
async def tool_context():
    """A real ADK ToolContext, as the runner makes one for a tool call, of a session whose state names the user."""
    from google.adk.agents.invocation_context import InvocationContext
    from google.adk.sessions import InMemorySessionService
    from google.adk.tools import ToolContext

    service = InMemorySessionService()
    session = await service.create_session(app_name=ADK_APP, user_id=ADK_USER, state={"user": "Ann"})
    agent = scripted_agent([], "{}", [])
    invocation = InvocationContext(session_service=service, invocation_id="e-1", agent=agent, session=session)
    return ToolContext(invocation, function_call_id="call-1")
