"""Halvo Core adapter: the asynchrony test, both conversions and the converted tool's entry points."""

import inspect

import pytest
from halvo_core.schema.tool import Tool as HalvoTool
from pydantic import BaseModel

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import from_halvo_tool, to_halvo_tool


class In(BaseModel):
    x: int = 0


def run(self, **kw):
    return ("run", kw)


def _run(self, **kw):
    return ("_run", kw)


async def arun(self, **kw):
    return ("arun", kw)


async def _arun(self, **kw):
    return ("_arun", kw)


def plain_arun(self, **kw):
    return ("plain arun", kw)


MEMBERS = {"run": run, "_run": _run, "arun": arun, "_arun": _arun, "plain_arun": plain_arun}


def make_tool(*members):
    namespace = {"name": "probe", "description": "A probe", "input_schema": In}
    for member in members:
        namespace["arun" if member == "plain_arun" else member] = MEMBERS[member]
    return type("Probe", (BaseTool,), namespace)()


# (members the tool's class defines, is_async, the method handed over, what running it gives)
HANDOVER = [
    (("run",), False, "run", "run"),
    (("_run",), False, "run", "_run"),
    (("run", "_arun"), False, "run", "run"),
    (("_run", "_arun"), False, "run", "_run"),
    (("run", "arun"), True, "arun", "arun"),
    (("arun",), True, "arun", "arun"),
    (("run", "plain_arun"), False, "run", "run"),
    # implemented only asynchronously: handing over `run` could only raise NotImplementedError
    (("_arun",), True, "arun", "_arun"),
]


@pytest.mark.parametrize(
    ("members", "is_async", "method", "outcome"), HANDOVER, ids=lambda v: "+".join(v) if isinstance(v, tuple) else None
)
async def test_to_halvo_tool_hands_over_the_right_entry_point(members, is_async, method, outcome):
    tool = make_tool(*members)
    halvo_tool = to_halvo_tool(tool)
    assert isinstance(halvo_tool, HalvoTool)
    assert (halvo_tool.name, halvo_tool.description, halvo_tool.input_schema) == ("probe", "A probe", In)
    assert halvo_tool.is_async is is_async
    assert halvo_tool.func == getattr(tool, method) and halvo_tool.func.__self__ is tool
    result = halvo_tool.func(x=1)
    if is_async:
        result = await result
    assert result == (outcome, {"x": 1})


def test_arun_replaced_on_the_instance_counts_as_synchronous():
    tool = make_tool("run")
    tool.arun = lambda **kw: None
    replaced = make_tool("run")

    async def instance_arun(**kw):
        return kw

    replaced.arun = instance_arun
    for candidate in (tool, replaced):
        halvo_tool = to_halvo_tool(candidate)
        assert halvo_tool.is_async is False
        assert halvo_tool.func == candidate.run


def test_to_halvo_tool_without_schema_names_the_tool():
    tool = type("Bare", (BaseTool,), {"name": "bare", "description": "d", "run": run})()
    with pytest.raises(ValueError, match="Tool 'bare' must define either 'input_schema' or 'args_schema'"):
        to_halvo_tool(tool)


async def coro_func(**kw):
    return ("coro", kw)


def sync_func(**kw):
    return ("sync", kw)


def test_from_halvo_tool_copies_metadata_and_holds_the_tool():
    halvo_tool = HalvoTool(name="h", description="Halvo", input_schema=In, func=sync_func)
    tool = from_halvo_tool(halvo_tool)
    assert (tool.name, tool.description, tool.get_input_schema()) == ("h", "Halvo", In)
    assert tool._halvo_tool is halvo_tool
    assert tool.validate_input(x="4").x == 4


def test_halvo_tool_without_schema_converts_but_has_no_schema():
    tool = from_halvo_tool(HalvoTool(name="h", description="d", input_schema=None, func=sync_func))
    with pytest.raises(ValueError, match="Tool 'h' must define either 'input_schema' or 'args_schema'"):
        tool.get_input_schema()


@pytest.mark.parametrize("missing", ["name", "description", "input_schema"])
def test_halvo_tool_missing_an_attribute_fails_at_conversion(missing):
    halvo_tool = HalvoTool(name="h", description="d", input_schema=In, func=sync_func)
    delattr(halvo_tool, missing)
    with pytest.raises(AttributeError, match=missing):
        from_halvo_tool(halvo_tool)


NO_FUNC = "Halvo tool 'h' has no callable function"
ASYNC_ONLY = r"Halvo tool 'h' is async-only\. Use arun\(\) instead\."

# (func, is_async, what run gives, what awaiting arun gives)
ENTRY_POINTS = [
    (sync_func, False, ("sync", {"x": 1}), ("sync", {"x": 1})),
    (coro_func, True, RuntimeError(ASYNC_ONLY), ("coro", {"x": 1})),
    (None, False, NotImplementedError(NO_FUNC), NotImplementedError(NO_FUNC)),
    (None, True, NotImplementedError(NO_FUNC), NotImplementedError(NO_FUNC)),
]


@pytest.mark.parametrize(
    ("func", "is_async", "sync", "async_"), ENTRY_POINTS, ids=["sync", "async", "no-func", "no-func-async"]
)
async def test_converted_tool_entry_points(func, is_async, sync, async_):
    tool = from_halvo_tool(HalvoTool(name="h", description="d", input_schema=In, func=func, is_async=is_async))
    if isinstance(sync, Exception):
        with pytest.raises(type(sync), match=str(sync)):
            tool.run(x=1)
    else:
        assert tool.run(x=1) == sync
    pending = tool.arun(x=1)
    assert inspect.iscoroutine(pending)
    if isinstance(async_, Exception):
        with pytest.raises(type(async_), match=str(async_)):
            await pending
    else:
        assert await pending == async_


async def test_coroutine_func_flagged_synchronous_is_returned_unawaited():
    tool = from_halvo_tool(HalvoTool(name="h", description="d", input_schema=In, func=coro_func))
    for pending in (tool.run(x=1), await tool.arun(x=1)):
        assert inspect.iscoroutine(pending)
        assert await pending == ("coro", {"x": 1})


def test_func_and_is_async_are_read_at_every_call():
    halvo_tool = HalvoTool(name="h", description="d", input_schema=In, func=sync_func)
    tool = from_halvo_tool(halvo_tool)
    halvo_tool.func = lambda **kw: "later"
    assert tool.run() == "later"
    halvo_tool.is_async = True
    with pytest.raises(RuntimeError, match=ASYNC_ONLY):
        tool.run()


@pytest.mark.parametrize("members", [("run",), ("_run",), ("arun",), ("_arun",), ("run", "arun")], ids="+".join)
async def test_round_trip_through_halvo_keeps_metadata_and_behaviour(members):
    tool = make_tool(*members)
    back = from_halvo_tool(to_halvo_tool(tool))
    assert (back.name, back.description, back.get_input_schema()) == ("probe", "A probe", In)
    expected = await tool.arun(x=2)
    assert await back.arun(x=2) == expected
    if to_halvo_tool(tool).is_async:
        with pytest.raises(RuntimeError, match="is async-only"):
            back.run(x=2)
    else:
        assert back.run(x=2) == expected
