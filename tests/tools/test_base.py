"""BaseTool: dual naming, override detection by identity, sync/async routing, validation."""

import inspect
import textwrap
import typing

import pytest
from pydantic import BaseModel, ValidationError

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.tools import base as base_module

NOT_IMPLEMENTED = "Tool 'probe' must implement either 'run' or '_run' method"
NO_SCHEMA = "Tool 'probe' must define either 'input_schema' or 'args_schema'"


class In(BaseModel):
    x: int


class Other(BaseModel):
    y: str


def _run(self, /, **kw):
    return ("_run", kw)


def run(self, /, **kw):
    return ("run", kw)


async def _arun(self, /, **kw):
    return ("_arun", kw)


async def arun(self, /, **kw):
    return ("arun", kw)


MEMBERS = {"run": run, "_run": _run, "arun": arun, "_arun": _arun}
NI = NotImplementedError

# (members the subclass defines, what run gives, what awaiting arun gives)
RESOLUTION = [
    (("run",), "run", "run"),
    (("_run",), "_run", "_run"),
    (("run", "_run"), "run", "run"),
    (("arun",), NI, "arun"),
    (("_arun",), NI, "_arun"),
    (("run", "_arun"), "run", "_arun"),
    (("_run", "_arun"), "_run", "_arun"),
    ((), NI, NI),
]


def make_tool(members, **attrs):
    namespace = {"name": "probe", "description": "d", **{m: MEMBERS[m] for m in members}, **attrs}
    return type("Probe", (BaseTool,), namespace)()


# The base operations take the instance by position only: an argument may be named "self".
@pytest.mark.parametrize("keyword", ["x", "self"])
@pytest.mark.parametrize(
    ("members", "sync", "async_"), RESOLUTION, ids=lambda v: "+".join(v) if isinstance(v, tuple) else None
)
async def test_resolution_table(members, sync, async_, keyword):
    tool = make_tool(members)
    if sync is NI:
        with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
            tool.run(**{keyword: 1})
    else:
        assert tool.run(**{keyword: 1}) == (sync, {keyword: 1})
    pending = tool.arun(**{keyword: 1})  # nothing runs until awaited
    assert inspect.iscoroutine(pending)
    if async_ is NI:
        with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
            await pending
    else:
        assert await pending == (async_, {keyword: 1})
    if sync is not NI and "_arun" not in members:  # the base _arun calls run
        assert await tool._arun(**{keyword: 1}) == (sync, {keyword: 1})


@pytest.mark.parametrize(
    ("members", "sync", "async_"), RESOLUTION, ids=lambda v: "+".join(v) if isinstance(v, tuple) else None
)
def test_a_tool_runs_only_asynchronously_when_only_its_asynchronous_side_works(members, sync, async_):
    assert make_tool(members)._runs_only_asynchronously() is (sync is NI and async_ is not NI)


def test_only_run_defined_base_run_of_underscore_still_refuses():
    tool = make_tool(("run",))
    with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
        tool._run(x=1)


async def test_base_arun_awaits_a_run_written_as_a_coroutine_function():
    async def coroutine_run(self, **kw):
        return kw

    tool = make_tool((), run=coroutine_run)
    assert await tool.arun(a=1) == {"a": 1}  # the result, never a coroutine object standing for it
    assert tool._runs_only_asynchronously()  # so the adapters hand frameworks arun
    assert await make_tool(("run",))._arun(z=2) == ("run", {"z": 2})


@pytest.mark.parametrize(
    ("attrs", "expected"),
    [
        ({"input_schema": In, "args_schema": Other}, In),
        ({"args_schema": Other}, Other),
        ({"input_schema": 0, "args_schema": Other}, Other),
        ({"args_schema": 0}, 0),
        ({"args_schema": ""}, ""),
    ],
    ids=["input-wins", "args-only", "falsy-input-falls-through", "falsy-args-returned", "empty-args-returned"],
)
def test_schema_resolution(attrs, expected):
    assert make_tool(("run",), **attrs).get_input_schema() is expected


@pytest.mark.parametrize(
    "attrs",
    [{}, {"input_schema": 0}, {"input_schema": "", "args_schema": None}],
    ids=["none", "falsy-input", "empty-input"],
)
def test_schema_missing_names_the_tool(attrs):
    with pytest.raises(ValueError, match=NO_SCHEMA):
        make_tool(("run",), **attrs).get_input_schema()


def test_input_schema_wins_without_reading_args_schema():
    class Guarded(BaseTool):
        name = "probe"
        input_schema = In

        @property
        def args_schema(self):
            raise AssertionError("args_schema must not be read")

    assert Guarded().get_input_schema() is In


def test_instance_schema_assigned_in_constructor_wins():
    class Configured(BaseTool):
        name = "probe"

        def __init__(self):
            self.input_schema = In

    assert Configured().get_input_schema() is In


def test_override_detection_is_by_identity_on_the_class():
    plain = make_tool(())
    plain._run = lambda **kw: "instance"  # an instance attribute is not an override
    with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
        plain.run()

    aliased = make_tool((), _run=BaseTool._run, _arun=BaseTool._arun)
    assert not aliased._has_custom_run() and not aliased._has_custom_arun()

    class Middle(BaseTool):
        def _run(self, **kw):
            return "middle"

    class Leaf(Middle):
        name = "probe"

    assert Leaf().run() == "middle"


def test_override_test_is_evaluated_at_every_call():
    tool = make_tool(())
    cls = type(tool)
    with pytest.raises(NotImplementedError):
        tool.run()
    cls._run = _run
    assert tool.run(k=1) == ("_run", {"k": 1})
    cls._run = BaseTool._run
    with pytest.raises(NotImplementedError):
        tool.run()


def test_overridden_helpers_change_what_the_others_do():
    class Routed(BaseTool):
        name = "probe"

        def _has_custom_run(self):
            return True

        def get_input_schema(self):
            return Other

    assert Routed().validate_input(y="s") == Other(y="s")
    with pytest.raises(NotImplementedError):  # routed to the base _run
        Routed().run()


@pytest.mark.parametrize("call", ["run", "get_input_schema", "validate_input"])
def test_missing_name_gives_attribute_error(call):
    with pytest.raises(AttributeError, match="name"):
        getattr(BaseTool(), call)()


async def test_arun_raises_only_when_awaited_without_name():
    pending = BaseTool().arun()
    with pytest.raises(AttributeError):
        await pending


@pytest.mark.parametrize("method", ["run", "_run", "validate_input"])
def test_positional_arguments_are_refused(method):
    with pytest.raises(TypeError):
        getattr(make_tool(("run", "_run"), input_schema=In), method)(1)


# The base methods declare *args so that overrides may name their own parameters;
# a positional argument is still refused, with the interpreter's own message, before
# any routing (so neither the subclass's method nor NotImplementedError is reached).
@pytest.mark.parametrize(
    ("members", "method"),
    [
        (("_run",), "run"),
        ((), "_run"),
        (("_arun",), "arun"),
        (("run",), "_arun"),
    ],
    ids=["run", "_run", "arun", "_arun"],
)
@pytest.mark.parametrize("args", [(1,), (1, 2)], ids=["one", "two"])
async def test_base_methods_refuse_positional_arguments(members, method, args):
    message = rf"^BaseTool\.{method}\(\) takes 1 positional argument but {len(args) + 1} were given$"
    with pytest.raises(TypeError, match=message):
        result = getattr(make_tool(members), method)(*args, x=1)
        if inspect.isawaitable(result):
            await result


class SelfIn(BaseModel):
    self: int


def test_validate_input():
    tool = make_tool(("run",), input_schema=In)
    assert tool.validate_input(x="3") == In(x=3)
    assert make_tool(("run",), input_schema=SelfIn).validate_input(self="3") == SelfIn(self=3)
    with pytest.raises(ValidationError):
        tool.validate_input(x="three")
    with pytest.raises(ValueError, match=NO_SCHEMA):
        make_tool(("run",)).validate_input(x=1)


def test_declarations_and_documentation():
    hints = typing.get_type_hints(BaseTool)
    assert list(BaseTool.__annotations__) == ["name", "description", "input_schema", "args_schema"]
    assert hints["input_schema"] == type[BaseModel] | None
    assert BaseTool.input_schema is None and BaseTool.args_schema is None
    assert not hasattr(BaseTool, "name") and not hasattr(BaseTool, "description")
    assert BaseTool.__doc__.startswith("Framework-agnostic base class for all SDK tools.")
    firsts = {
        "get_input_schema": "Get the input schema, supporting both SDK and LangChain naming.",
        "run": "Execute the tool synchronously.",
        "_run": "LangChain-compatible sync execution method.",
        "_has_custom_run": "Check if _run is overridden in a subclass.",
        "_has_custom_arun": "Check if _arun is overridden in a subclass.",
        "arun": "Execute the tool asynchronously.",
        "_arun": "LangChain-compatible async execution method.",
        "validate_input": "Validate input against the input_schema.",
    }
    assert [m for m in vars(BaseTool) if m in firsts] == list(firsts)
    for method, first in firsts.items():
        assert getattr(BaseTool, method).__doc__.splitlines()[0] == first
    assert inspect.iscoroutinefunction(BaseTool.arun) and inspect.iscoroutinefunction(BaseTool._arun)
    assert not hasattr(base_module, "__all__")
    assert {k for k in vars(base_module) if not k.startswith("__")} == {"ABC", "Any", "BaseModel", "BaseTool"}


def documented_examples() -> dict[str, str]:
    """The code blocks of BaseTool's docstring, by the style their heading names ("SDK", "LangChain")."""
    blocks = {}
    for section in inspect.cleandoc(BaseTool.__doc__).split("Example (")[1:]:
        heading, _, rest = section.partition("::\n\n")
        code = []
        for line in rest.splitlines():
            if line and not line.startswith(" "):
                break
            code.append(line)
        blocks[heading.split(" ", 1)[0]] = textwrap.dedent("\n".join(code)).strip()
    return blocks


LANGCHAIN_IMPORT = "from langchain_core.tools import BaseTool"


def test_the_documented_examples_run_as_written_with_this_base_class():
    examples = documented_examples()
    namespace: dict = {}
    exec(examples["SDK"], namespace)
    assert namespace["GreetTool"]().run(name="Ada") == "Hello, Ada!"
    exec(examples["LangChain"], namespace)
    tool = namespace["GreetTool"]()
    assert isinstance(tool, BaseTool) and tool.get_input_schema() is namespace["GreetInput"]
    assert tool.run(name="Ada") == "Hello, Ada!"


async def test_the_langchain_style_example_is_a_langchain_tool_when_only_its_import_changes():
    langchain_tools = pytest.importorskip("langchain_core.tools")
    examples = documented_examples()
    first, rest = examples["LangChain"].split("\n", 1)
    assert first.startswith("from vorel_connectors_tools import BaseTool") and LANGCHAIN_IMPORT in first
    namespace: dict = {}
    exec(examples["SDK"], namespace)
    exec(LANGCHAIN_IMPORT + "\n" + rest, namespace)
    tool = namespace["GreetTool"]()
    assert isinstance(tool, langchain_tools.BaseTool)
    assert tool.invoke({"name": "Ada"}) == await tool.ainvoke({"name": "Ada"}) == "Hello, Ada!"
    assert list(tool.args) == ["name"]
