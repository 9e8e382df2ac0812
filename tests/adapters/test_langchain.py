"""LangChain adapter: real StructuredTool both ways, entry-point precedence, and the wrapper's config retry."""

import pytest
from langchain_core.tools import BaseTool as LCBaseTool
from langchain_core.tools import StructuredTool, tool
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import BaseModel, Field, ValidationError

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import (
    LangChainToolWrapper,
    from_langchain_tool,
    to_adk_function,
    to_langchain_tool,
)
from vorel_connectors_tools.predefined import FunctionTool


class WeatherInput(BaseModel):
    city: str = Field(description="City name")
    days: int = Field(default=1, ge=1, le=7, description="Forecast length")


class Weather(BaseTool):
    name = "weather"
    description = "Forecast for a city"
    input_schema = WeatherInput

    def __init__(self):
        self.calls = []

    def run(self, **kwargs):
        self.calls.append(("run", kwargs))
        return f"{kwargs['city']}:{kwargs.get('days', 1)}"

    async def arun(self, **kwargs):
        self.calls.append(("arun", kwargs))
        return f"async {kwargs['city']}"


# ---------------------------------------------------------------- to LangChain


async def test_structured_tool_runs_the_tool_and_validates_against_its_schema():
    sdk_tool = Weather()
    lc_tool = to_langchain_tool(sdk_tool)
    assert isinstance(lc_tool, StructuredTool)
    assert (lc_tool.name, lc_tool.description, lc_tool.args_schema) == ("weather", "Forecast for a city", WeatherInput)
    assert lc_tool.func == sdk_tool.run and lc_tool.coroutine == sdk_tool.arun
    assert lc_tool.invoke({"city": "Oslo", "days": "3"}) == "Oslo:3"
    assert await lc_tool.ainvoke({"city": "Rome"}) == "async Rome"
    assert sdk_tool.calls[0] == ("run", {"city": "Oslo", "days": 3})
    assert sdk_tool.calls[1][0] == "arun" and sdk_tool.calls[1][1]["city"] == "Rome"
    for bad in ({"days": 2}, {"city": "Oslo", "days": 30}):
        with pytest.raises(ValidationError):
            lc_tool.invoke(bad)
    assert len(sdk_tool.calls) == 2


def test_openai_conversion_accepts_the_structured_tool():
    function = convert_to_openai_tool(to_langchain_tool(Weather()))["function"]
    assert function["name"] == "weather"
    assert function["description"] == "Forecast for a city"
    assert function["parameters"]["required"] == ["city"]
    assert function["parameters"]["properties"]["days"]["maximum"] == 7


async def test_tool_with_only_run_gets_the_inherited_arun_as_coroutine():
    class OnlyRun(BaseTool):
        name = "only_run"
        description = "d"
        input_schema = WeatherInput

        def run(self, **kwargs):
            return kwargs["city"]

    sdk_tool = OnlyRun()
    lc_tool = to_langchain_tool(sdk_tool)
    assert lc_tool.coroutine == sdk_tool.arun
    assert lc_tool.coroutine.__func__ is BaseTool.arun
    assert await lc_tool.ainvoke({"city": "Bern"}) == "Bern"


async def _double(x: int) -> int:
    """Double a number."""
    return 2 * x


def _triple(x: int) -> int:
    """Triple a number."""
    return 3 * x


async def test_function_tool_over_a_coroutine_function_has_no_synchronous_entry_point():
    from vorel_connectors_tools.predefined import FunctionTool

    lc_tool = to_langchain_tool(FunctionTool(_double))
    assert lc_tool.func is None
    with pytest.raises(NotImplementedError):  # rather than a never-awaited coroutine as the result
        lc_tool.invoke({"x": 2})
    assert await lc_tool.ainvoke({"x": 2}) == 4
    sync_tool = to_langchain_tool(FunctionTool(_triple))
    assert sync_tool.invoke({"x": 2}) == 6
    assert await sync_tool.ainvoke({"x": 2}) == 6


@pytest.mark.parametrize(
    ("candidate", "error", "text"),
    [
        (type("Bare", (BaseTool,), {"name": "bare", "description": "d"})(), ValueError, "Tool 'bare' must define"),
        (
            LangChainToolWrapper(type("T", (), {"name": "n", "description": "d", "_run": lambda self: 1})()),
            AttributeError,
            "get_input_schema",
        ),
    ],
    ids=["no-schema", "wrapper-is-not-a-tool"],
)
def test_to_langchain_tool_refuses(candidate, error, text):
    with pytest.raises(error, match=text):
        to_langchain_tool(candidate)


def settings(config: str = "default", run_manager: str = "none", q: str = "") -> str:
    """Show the settings asked for."""
    return f"{config}|{run_manager}|{q}"


QUERY = "config=mine|run_manager=theirs|self=s|q=x"


def settings_endpoint(url):
    from vorel_connectors_tools.predefined import RestApiTool

    operation = {
        "operationId": "showSettings",
        "parameters": [{"name": name, "in": "query"} for name in ("config", "run_manager", "self", "q")],
    }
    return RestApiTool.from_openapi_operation(operation, {"base_url": url, "path": "/json/settings"})


@pytest.mark.parametrize(
    ("make", "answer", "expected"),
    [
        (lambda url: FunctionTool(settings), lambda result: result, "mine|theirs|x"),
        (settings_endpoint, lambda result: "|".join(f"{key}={value}" for key, value in result["query"]), QUERY),
    ],
    ids=["function-tool", "openapi"],
)
async def test_fields_named_as_langchains_own_arguments_reach_the_tool(make, answer, expected, tool_calling_model):
    # LangChain passes its run configuration and callback manager to a tool's function under "config" and
    # "run_manager", and the tool itself as "self": a field of those names is shown to the model, but its value
    # would be replaced or collide.
    from servers.rest import rest_server

    with rest_server() as server:
        lc_tool = to_langchain_tool(make(server.url))
        shown = tool_calling_model().bind_tools([lc_tool]).kwargs["tools"][0]["function"]["parameters"]
        values = {"config": "mine", "run_manager": "theirs", "self": "s", "q": "x"}
        args = {
            name: next(value for key, value in values.items() if name in (key, "param_" + key))
            for name in shown["properties"]
        }
        assert len(args) == len(shown["properties"]) >= 3
        assert answer(lc_tool.invoke(args)) == expected
        assert answer(await lc_tool.ainvoke(args)) == expected


# ---------------------------------------------------------------- from LangChain, real tools


@tool
def multiply(a: int, b: int) -> int:
    """Multiply two integers."""
    return a * b


async def _power(base: int, exp: int = 2) -> int:
    return base**exp


def _power_sync(base: int, exp: int = 2) -> int:
    return base**exp


POWER = StructuredTool.from_function(func=_power_sync, coroutine=_power, name="power", description="Raise to a power")


async def test_from_a_real_tool_decorated_function():
    sdk_tool = from_langchain_tool(multiply)
    assert (sdk_tool.name, sdk_tool.description) == ("multiply", "Multiply two integers.")
    assert sdk_tool.get_input_schema() is multiply.args_schema
    assert sdk_tool.run(a=6, b=7) == 42
    assert await sdk_tool.arun(a=2, b=5) == 10
    assert sdk_tool.validate_input(a="3", b=4).a == 3


async def test_from_a_real_structured_tool_uses_invoke_and_ainvoke():
    sdk_tool = from_langchain_tool(POWER)
    assert sdk_tool.run(base=3) == 9
    assert await sdk_tool.arun(base=2, exp=10) == 1024
    with pytest.raises(ValidationError):
        sdk_tool.run(exp=3)  # LangChain's invoke validates


JSON_ARGS = {
    "type": "object",
    "properties": {"query": {"type": "string"}, "limit": {"type": ["integer", "null"]}, "tags": {"type": "array"}},
    "required": ["query"],
}


def _search(query: str, limit: int | None = None, tags: list | None = None):
    return {"query": query, "limit": limit}


async def test_json_schema_args_become_a_model():
    remote = StructuredTool.from_function(func=_search, name="search", description="Search", args_schema=JSON_ARGS)
    sdk_tool = from_langchain_tool(remote)
    model = sdk_tool.get_input_schema()
    assert isinstance(model, type) and issubclass(model, BaseModel)
    assert model.__name__ == "search_input"
    assert {n: (f.annotation, f.is_required()) for n, f in model.model_fields.items()} == {
        "query": (str, True),
        "limit": (int | None, False),
        "tags": (list, False),
    }
    assert sdk_tool.validate_input(query="q", limit="5").limit == 5
    with pytest.raises(ValidationError):
        sdk_tool.validate_input(limit=1)
    declaration, _ = to_adk_function(sdk_tool)
    assert declaration.parameters.required == ["query"]
    assert sdk_tool.run(query="q", limit=2) == {"query": "q", "limit": 2}
    assert JSON_ARGS["properties"]["limit"] == {"type": ["integer", "null"]}  # the foreign schema is untouched


def test_empty_json_schema_args_become_a_model_without_fields():
    sdk_tool = from_langchain_tool(type("T", (), {"name": "t", "description": "d", "args_schema": {}, "_run": None})())
    assert sdk_tool.get_input_schema().model_fields == {}


@pytest.mark.parametrize("args_schema", ["missing", None], ids=["no-attribute", "none"])
def test_tool_without_schema_gets_its_own_empty_input_model(args_schema):
    namespace = {"name": "t", "description": "d", "_run": lambda self: "ok"}
    if args_schema is None:
        namespace["args_schema"] = None
    lc_tool = type("T", (), namespace)()
    first, second = from_langchain_tool(lc_tool), from_langchain_tool(lc_tool)
    assert first.get_input_schema().__name__ == "EmptyInput"
    assert first.get_input_schema().model_fields == {}
    assert first.get_input_schema() is not second.get_input_schema()
    assert type(first.validate_input()).__name__ == "EmptyInput"
    assert LangChainToolWrapper(lc_tool).input_schema is None


# ---------------------------------------------------------------- entry-point precedence


class Recorder:
    """A foreign tool with a chosen set of entry points, recording which one ran."""

    def __init__(self, *entry_points, **values):
        self.name = "rec"
        self.description = "d"
        self.calls = []
        for entry in entry_points:
            setattr(self, entry, self._make(entry))
        for key, value in values.items():
            setattr(self, key, value)

    def _make(self, entry):
        if entry in ("ainvoke", "_arun", "coroutine"):

            async def call(*args, **kwargs):
                self.calls.append((entry, args, kwargs))
                return entry
        else:

            def call(*args, **kwargs):
                self.calls.append((entry, args, kwargs))
                return entry

        return call


KW = {"a": 1, "b": 2}
AS_MAPPING = ((KW,), {})
AS_KEYWORDS = ((), KW)

# (entry points present, extra attributes, what run calls, how)
CONVERTED_RUN = [
    (("invoke", "_run", "func"), {}, "invoke", AS_MAPPING),
    (("_run", "func"), {}, "_run", AS_KEYWORDS),
    (("func",), {}, "func", AS_KEYWORDS),
    ((), {"func": None}, NotImplementedError, None),
    (("ainvoke", "_arun", "coroutine"), {}, NotImplementedError, None),
]

# (entry points present, extra attributes, what awaiting arun calls, how)
CONVERTED_ARUN = [
    (("ainvoke", "_arun", "coroutine", "invoke"), {}, "ainvoke", AS_MAPPING),
    (("_arun", "coroutine", "invoke"), {}, "_arun", AS_KEYWORDS),
    (("coroutine", "invoke"), {}, "coroutine", AS_KEYWORDS),
    (("invoke",), {"coroutine": None}, "invoke", AS_MAPPING),
    (("_run",), {}, "_run", AS_KEYWORDS),
    ((), {"func": None, "coroutine": None}, NotImplementedError, None),
]

NO_METHOD = "LangChain tool 'rec' has no callable method"


def ids(value):
    if isinstance(value, tuple) and all(isinstance(item, str) for item in value):
        return "+".join(value) or "nothing"
    return None


@pytest.mark.parametrize(("entries", "extra", "called", "how"), CONVERTED_RUN, ids=ids)
def test_converted_tool_run_precedence(entries, extra, called, how):
    foreign = Recorder(*entries, **extra)
    sdk_tool = from_langchain_tool(foreign)
    if called is NotImplementedError:
        with pytest.raises(NotImplementedError, match=NO_METHOD):
            sdk_tool.run(**KW)
        assert foreign.calls == []
    else:
        assert sdk_tool.run(**KW) == called
        assert foreign.calls == [(called, *how)]


@pytest.mark.parametrize(("entries", "extra", "called", "how"), CONVERTED_ARUN, ids=ids)
async def test_converted_tool_arun_precedence(entries, extra, called, how):
    foreign = Recorder(*entries, **extra)
    sdk_tool = from_langchain_tool(foreign)
    if called is NotImplementedError:
        with pytest.raises(NotImplementedError, match=NO_METHOD):
            await sdk_tool.arun(**KW)
    else:
        assert await sdk_tool.arun(**KW) == called
        assert foreign.calls == [(called, *how)]


def test_entry_points_are_looked_up_at_every_call():
    foreign = Recorder("_run")
    sdk_tool = from_langchain_tool(foreign)
    assert sdk_tool.run() == "_run"
    foreign.invoke = foreign._make("invoke")
    assert sdk_tool.run() == "invoke"


# (entry points present, what the wrapper's run calls; a func is always there and never used)
WRAPPER_RUN = [
    (("invoke", "_run"), "invoke", AS_MAPPING),
    (("_run",), "_run", AS_KEYWORDS),
    ((), NotImplementedError, None),
]

WRAPPER_ARUN = [
    (("ainvoke", "_arun", "invoke"), "ainvoke", AS_MAPPING),
    (("_arun", "invoke"), "_arun", AS_KEYWORDS),
    (("invoke",), "invoke", AS_MAPPING),
    (("_run",), "_run", AS_KEYWORDS),
    ((), NotImplementedError, None),
]

WRAPPER_NO_METHOD = "LangChain tool has no _run or invoke method"


@pytest.mark.parametrize(("entries", "called", "how"), WRAPPER_RUN, ids=ids)
def test_wrapper_run_precedence(entries, called, how):
    foreign = Recorder(*entries, "func", "coroutine")
    wrapper = LangChainToolWrapper(foreign)
    if called is NotImplementedError:
        with pytest.raises(NotImplementedError, match=WRAPPER_NO_METHOD):
            wrapper.run(**KW)
        assert foreign.calls == []
    else:
        assert wrapper.run(**KW) == called
        assert foreign.calls == [(called, *how)]


@pytest.mark.parametrize(("entries", "called", "how"), WRAPPER_ARUN, ids=ids)
async def test_wrapper_arun_precedence(entries, called, how):
    foreign = Recorder(*entries, "func", "coroutine")
    wrapper = LangChainToolWrapper(foreign)
    if called is NotImplementedError:
        with pytest.raises(NotImplementedError, match=WRAPPER_NO_METHOD):
            await wrapper.arun(**KW)
        assert foreign.calls == []
    else:
        assert await wrapper.arun(**KW) == called
        assert foreign.calls == [(called, *how)]


class OldInput(BaseModel):
    query: str


class OldTool(LCBaseTool):
    name: str = "old_tool"
    description: str = "Legacy tool"
    args_schema: type[BaseModel] = OldInput

    def _run(self, query: str) -> str:
        return f"result for {query}"


async def test_wrapper_over_a_real_langchain_tool():
    wrapper = LangChainToolWrapper(OldTool())
    assert not isinstance(wrapper, BaseTool)
    assert (wrapper.name, wrapper.description, wrapper.input_schema) == ("old_tool", "Legacy tool", OldInput)
    for member in ("get_input_schema", "validate_input", "_run", "_arun", "args_schema"):
        assert not hasattr(wrapper, member)
    assert wrapper.run(query="x") == "result for x"
    assert await wrapper.arun(query="y") == "result for y"


# ---------------------------------------------------------------- the wrapper's config retry


class NeedsConfig:
    name = "n"
    description = "d"

    def __init__(self):
        self.calls = []

    def _run(self, a, *, config):
        self.calls.append((a, config))
        return ("ok", a, config)

    async def _arun(self, a, *, config):
        self.calls.append((a, config))
        return ("ok", a, config)


class BodyTypeError:
    name = "n"
    description = "d"

    def __init__(self):
        self.calls = []

    def _run(self, a, **kwargs):
        self.calls.append(a)
        return a + "text"  # TypeError from the body, after doing work

    async def _arun(self, a, **kwargs):
        self.calls.append(a)
        return a + "text"


class Opaque:
    """A `_run` whose signature can't be read and whose first call raises TypeError."""

    name = "n"
    description = "d"

    def __init__(self):
        self.calls = []
        recorder = self.calls

        class Method:
            __signature__ = "unreadable"

            def __call__(self, **kwargs):
                recorder.append(kwargs)
                if len(recorder) == 1:
                    raise TypeError("first attempt")
                return ("retried", kwargs)

        class AsyncMethod(Method):
            async def __call__(self, **kwargs):
                return Method.__call__(self, **kwargs)

        self._run = Method()
        self._arun = AsyncMethod()


class RaisesValueError:
    name = "n"
    description = "d"
    calls = 0

    def _run(self, **kwargs):
        RaisesValueError.calls += 1
        raise ValueError("plain failure")

    async def _arun(self, **kwargs):
        return self._run(**kwargs)


async def call(wrapper, mode, **kwargs):
    if mode == "run":
        return wrapper.run(**kwargs)
    return await wrapper.arun(**kwargs)


MODES = ["run", "arun"]


@pytest.mark.parametrize("mode", MODES)
async def test_method_requiring_config_is_retried_with_a_fresh_empty_one(mode):
    foreign = NeedsConfig()
    wrapper = LangChainToolWrapper(foreign)
    first = await call(wrapper, mode, a=1)
    second = await call(wrapper, mode, a=2)
    assert first == ("ok", 1, {}) and second == ("ok", 2, {})
    assert first[2] is not second[2]
    assert foreign.calls == [(1, {}), (2, {})]  # the failed bindings never reached the body


@pytest.mark.parametrize("mode", MODES)
async def test_type_error_from_the_body_propagates_after_one_run(mode):
    foreign = BodyTypeError()
    with pytest.raises(TypeError, match="unsupported operand") as caught:
        await call(LangChainToolWrapper(foreign), mode, a=1)
    assert foreign.calls == [1]
    assert caught.value.__context__ is None


@pytest.mark.parametrize("mode", MODES)
async def test_unreadable_signature_keeps_the_retry(mode):
    foreign = Opaque()
    result = await call(LangChainToolWrapper(foreign), mode, a=1)
    assert result == ("retried", {"a": 1, "config": {}})
    assert foreign.calls == [{"a": 1}, {"a": 1, "config": {}}]


@pytest.mark.parametrize("mode", MODES)
async def test_unreadable_signature_with_config_given_fails_on_the_duplicate_keyword(mode):
    foreign = Opaque()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'config'") as caught:
        await call(LangChainToolWrapper(foreign), mode, config={"x": 1})
    assert len(foreign.calls) == 1
    assert str(caught.value.__context__) == "first attempt"


@pytest.mark.parametrize("mode", MODES)
async def test_keywords_that_bind_neither_way_are_not_retried(mode):
    foreign = NeedsConfig()
    with pytest.raises(TypeError, match="unexpected keyword argument 'zzz'") as caught:
        await call(LangChainToolWrapper(foreign), mode, a=1, zzz=2)
    assert caught.value.__context__ is None
    with pytest.raises(TypeError):
        await call(LangChainToolWrapper(foreign), mode, a=1, config=None, zzz=2)
    assert foreign.calls == []


@pytest.mark.parametrize("mode", MODES)
async def test_other_errors_are_never_retried(mode):
    RaisesValueError.calls = 0
    with pytest.raises(ValueError, match="plain failure"):
        await call(LangChainToolWrapper(RaisesValueError()), mode)
    assert RaisesValueError.calls == 1


def test_invoke_is_never_retried():
    foreign = Recorder("_run")
    attempts = []

    def invoke(arguments):
        attempts.append(arguments)
        raise TypeError("from invoke")

    foreign.invoke = invoke
    with pytest.raises(TypeError, match="from invoke"):
        LangChainToolWrapper(foreign).run(a=1)
    assert attempts == [{"a": 1}] and foreign.calls == []


def test_retry_failure_carries_the_first_error_as_context():
    class FailsTwice:
        name = "n"
        description = "d"

        def _run(self, a, *, config):
            raise RuntimeError("second attempt failed")

    with pytest.raises(RuntimeError, match="second attempt failed") as caught:
        LangChainToolWrapper(FailsTwice()).run(a=1)
    assert isinstance(caught.value.__context__, TypeError)
