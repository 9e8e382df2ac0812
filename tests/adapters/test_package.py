"""The adapters package: its surface, lazy framework imports, converted-tool shape and plural forms."""

import functools
import importlib.metadata
import json
import subprocess
import sys
import tomllib

import pytest
from google.genai.types import FunctionDeclaration
from halvo_core.schema.tool import Tool as HalvoTool
from helpers import ROOT, loaded_after
from pydantic import BaseModel

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import (
    adk,
    from_adk_function,
    from_adk_functions,
    from_halvo_tool,
    from_halvo_tools,
    from_langchain_tool,
    from_langchain_tools,
    halvo,
    langchain,
    to_adk_functions,
    to_halvo_tool,
    to_halvo_tools,
    to_langchain_tools,
)

FRAMEWORKS = ["langchain_core", "google.genai", "halvo_core"]


class In(BaseModel):
    x: int


class Echo(BaseTool):
    name = "echo"
    description = "Echoes its arguments"
    input_schema = In

    def run(self, **kwargs):
        return kwargs


class Foreign:
    """A framework-neutral foreign tool: the attributes every conversion from a framework reads."""

    def __init__(self, name="foreign"):
        self.name = name
        self.description = "A foreign tool"
        self.args_schema = In
        self.input_schema = In
        self.func = lambda **kw: ("func", kw)
        self.is_async = False


def echo(x: int) -> int:
    return x


def test_all_lists_thirteen_names_in_published_order():
    import vorel_connectors_tools.adapters as adapters

    assert adapters.__all__ == [
        "to_halvo_tool",
        "to_halvo_tools",
        "from_halvo_tool",
        "from_halvo_tools",
        "to_langchain_tool",
        "to_langchain_tools",
        "from_langchain_tool",
        "from_langchain_tools",
        "LangChainToolWrapper",
        "to_adk_function",
        "to_adk_functions",
        "from_adk_function",
        "from_adk_functions",
    ]
    assert adapters.__doc__.startswith("Adapters for converting SDK tools to different framework formats.")
    for name in adapters.__all__:
        module = {"adk": adk, "halvo": halvo, "langchain": langchain}[
            "adk" if "adk" in name else "halvo" if "halvo" in name else "langchain"
        ]
        assert getattr(adapters, name) is getattr(module, name)
    for module in (adk, halvo, langchain):
        assert not hasattr(module, "__all__")


def test_importing_the_package_loads_no_framework():
    loaded = loaded_after("import vorel_connectors_tools.adapters", FRAMEWORKS)
    assert loaded == {name: False for name in FRAMEWORKS}


MISSING_FRAMEWORKS = """
import importlib.abc
import sys


class Hidden(importlib.abc.MetaPathFinder):
    # Stands first on the meta path, so these packages are not found as if they were not installed;
    # halvo_core is not on the path at all.
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("google", "langchain_core"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, Hidden())
from pydantic import BaseModel
from vorel_connectors_tools import BaseTool
import vorel_connectors_tools.adapters as a

class In(BaseModel):
    x: int

class Echo(BaseTool):
    name = "echo"
    description = "d"
    input_schema = In
    def run(self, **kw):
        return kw

class Decl:
    name = "f"
    description = "d"
    parameters_json_schema = {"properties": {"x": {"type": "integer"}}}

outcome = {}
for label, call in [
    ("to_adk_function", lambda: a.to_adk_function(Echo())),
    ("to_halvo_tool", lambda: a.to_halvo_tool(Echo())),
    ("to_langchain_tool", lambda: a.to_langchain_tool(Echo())),
    ("to_langchain_tool_of_a_function", lambda: a.to_langchain_tool(len)),
    ("plural_empty", lambda: (a.to_adk_functions([]), a.to_halvo_tools([]), a.to_langchain_tools([]))),
    ("from_adk_function", lambda: a.from_adk_function(Decl(), lambda **kw: kw).run(x=1)),
    ("from_langchain_tool", lambda: a.from_langchain_tool(a.from_adk_function(Decl(), len)).name),
]:
    try:
        outcome[label] = repr(call())
    except (ImportError, TypeError) as exc:
        cause = exc.__cause__
        outcome[label] = [type(exc).__name__, isinstance(exc, ImportError), str(exc).splitlines(), repr(cause)]
import json
print(json.dumps(outcome))
"""


def _missing(package, install, cause):
    return [
        "OptionalDependencyError",
        True,
        [
            f"'{package}' is required for this feature but is not usable in this environment.",
            "Install it with:",
            f"    uv add '{install}'",
            f"Original error: ModuleNotFoundError: No module named {cause!r}",
        ],
        f'ModuleNotFoundError("No module named {cause!r}")',
    ]


def test_missing_frameworks_fail_only_the_conversion_that_needs_them_naming_what_to_install():
    out = subprocess.run([sys.executable, "-c", MISSING_FRAMEWORKS], check=True, capture_output=True, text=True)
    outcome = json.loads(out.stdout.splitlines()[-1])
    function_refused = outcome.pop("to_langchain_tool_of_a_function")
    assert function_refused[:2] == ["TypeError", False]  # the argument is checked before the framework is imported
    assert outcome == {
        "to_adk_function": _missing("google-genai", "vorel-connectors-tools[adk]", "google"),
        "to_halvo_tool": _missing("halvo-core", "halvo-core", "halvo_core"),
        "to_langchain_tool": _missing("langchain-core", "vorel-connectors-tools[langchain]", "langchain_core"),
        "plural_empty": "([], [], [])",
        "from_adk_function": "{'x': 1}",
        "from_langchain_tool": "'f'",
    }


def test_the_extras_named_by_the_errors_provide_the_frameworks():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    extras = project["optional-dependencies"]
    assert extras["langchain"] == ["langchain-core"]
    assert extras["adk"] == ["google-genai"]
    # Each extra's distribution is the one that provides the package the conversion imports.
    providers = importlib.metadata.packages_distributions()
    assert "langchain-core" in providers["langchain_core"]
    assert "google-genai" in providers["google"]


def _plain_function(x: int) -> int:
    return x


NOT_TOOLS = {
    "function": (_plain_function, ["a BaseTool instance", "'_plain_function'", "FunctionTool(_plain_function)"]),
    "lambda": (lambda x: x, ["a BaseTool instance", "'<lambda>'", "FunctionTool(function)"]),
    "builtin": (len, ["a BaseTool instance", "'len'", "FunctionTool(len)"]),
    "partial": (functools.partial(_plain_function, 1), ["a BaseTool instance", "FunctionTool(function)"]),
    "tool-class": (Echo, ["a BaseTool instance", "the class Echo itself", "pass an instance: Echo()"]),
    "other-class": (In, ["a BaseTool instance", "got the class In"]),
}


@pytest.mark.parametrize("conversion", ["to_adk_function", "to_halvo_tool", "to_langchain_tool"])
@pytest.mark.parametrize("candidate", NOT_TOOLS, ids=list(NOT_TOOLS))
def test_conversions_to_a_framework_take_only_tool_instances(conversion, candidate):
    import vorel_connectors_tools.adapters as adapters

    given, fragments = NOT_TOOLS[candidate]
    with pytest.raises(TypeError) as info:
        getattr(adapters, conversion)(given)
    assert str(info.value).startswith(f"{conversion}() expects a BaseTool instance, got ")
    for fragment in fragments:
        assert fragment in str(info.value)
    with pytest.raises(TypeError, match="expects a BaseTool instance"):
        getattr(adapters, conversion + "s")([Echo(), given])


class DuckTool:
    """Not a BaseTool, but it offers every member a conversion reads."""

    name = "duck"
    description = "Echoes x"

    def get_input_schema(self):
        return In

    def run(self, **kwargs):
        return kwargs["x"]

    async def arun(self, **kwargs):
        return kwargs["x"]


def test_an_object_offering_the_members_still_converts():
    from vorel_connectors_tools.adapters import to_langchain_tool

    assert to_langchain_tool(DuckTool()).invoke({"x": 3}) == 3


CONVERSIONS = {
    "adk": (lambda obj: from_adk_function(obj, echo), "from_adk_function", adk),
    "halvo": (from_halvo_tool, "from_halvo_tool", halvo),
    "langchain": (from_langchain_tool, "from_langchain_tool", langchain),
}


class Declaration:
    def __init__(self, name="foreign"):
        self.name = name
        self.description = "A foreign tool"
        self.parameters_json_schema = {"properties": {"x": {"type": "integer"}}, "required": ["x"]}
        self.parameters = None


def foreign_for(kind, name="foreign"):
    return Declaration(name) if kind == "adk" else Foreign(name)


@pytest.mark.parametrize("kind", CONVERSIONS)
def test_each_conversion_makes_a_distinct_converted_tool_class(kind):
    convert, function_name, module = CONVERSIONS[kind]
    foreign = foreign_for(kind)
    first, second = convert(foreign), convert(foreign)
    assert type(first) is not type(second)
    for tool in (first, second):
        assert isinstance(tool, BaseTool)
        assert type(tool).__name__ == "ConvertedTool"
        assert type(tool).__qualname__ == f"{function_name}.<locals>.ConvertedTool"
        assert type(tool).__module__ == module.__name__
        assert type(tool).__bases__ == (BaseTool,)
        assert list(k for k in vars(type(tool)) if k in ("name", "description", "input_schema")) == [
            "name",
            "description",
            "input_schema",
        ]


@pytest.mark.parametrize("kind", CONVERSIONS)
def test_converted_tool_is_a_full_basetool_with_a_snapshot_of_metadata(kind):
    convert = CONVERSIONS[kind][0]
    foreign = foreign_for(kind)
    tool = convert(foreign)
    foreign.name = "renamed"
    foreign.description = "changed"
    assert (tool.name, tool.description) == ("foreign", "A foreign tool")
    assert tool.get_input_schema() is tool.input_schema
    assert tool.validate_input(x="3").x == 3
    again = to_halvo_tool(tool)
    assert (again.name, again.input_schema) == ("foreign", tool.input_schema)


class Boom(Exception):
    pass


class Counting:
    """An iterable that counts how many of its items were taken."""

    def __init__(self, items):
        self.items = items
        self.taken = 0

    def __iter__(self):
        for item in self.items:
            self.taken += 1
            yield item


class Exploding(BaseTool):
    name = "exploding"
    description = "d"

    def get_input_schema(self):
        raise Boom()


class BrokenForeign:
    """A foreign object whose first attribute read raises."""

    @property
    def name(self):
        raise Boom()

    description = "d"
    args_schema = None
    input_schema = None
    parameters_json_schema = None
    parameters = None


PLURALS = {
    "to_adk_functions": (to_adk_functions, Echo, Exploding),
    "to_halvo_tools": (to_halvo_tools, Echo, Exploding),
    "to_langchain_tools": (to_langchain_tools, Echo, Exploding),
    "from_halvo_tools": (from_halvo_tools, Foreign, BrokenForeign),
    "from_langchain_tools": (from_langchain_tools, Foreign, BrokenForeign),
    "from_adk_functions": (from_adk_functions, lambda: (Declaration(), echo), lambda: (BrokenForeign(), echo)),
}


@pytest.mark.parametrize("plural", PLURALS)
def test_plural_forms_keep_order_and_stop_at_the_first_failure(plural):
    convert, good, bad = PLURALS[plural]
    source = Counting([good(), good()])
    results = convert(source)
    assert len(results) == 2 and source.taken == 2
    assert convert(iter([])) == []
    failing = Counting([good(), good(), bad(), good()])
    with pytest.raises(Boom):
        convert(failing)
    assert failing.taken == 3


def test_plural_forms_convert_each_element_in_order():
    tools = from_halvo_tools([Foreign("a"), Foreign("b")])
    assert [t.name for t in tools] == ["a", "b"]
    assert [d.name for d, _ in to_adk_functions(tools)] == ["a", "b"]
    halvo_tools = to_halvo_tools(tools)
    assert all(isinstance(t, HalvoTool) for t in halvo_tools)
    assert [t.func.__self__ for t in halvo_tools] == tools
    assert [t.name for t in to_langchain_tools(tools)] == ["a", "b"]
    assert [t.name for t in from_langchain_tools(tools)] == ["a", "b"]


@pytest.mark.parametrize(
    ("element", "error", "text"),
    [
        ((FunctionDeclaration(name="f"), echo, "extra"), ValueError, "too many values to unpack"),
        ((FunctionDeclaration(name="f"),), ValueError, "not enough values to unpack"),
        (42, TypeError, "non-iterable"),
    ],
    ids=["three-items", "one-item", "not-iterable"],
)
def test_from_adk_functions_unpacks_exact_pairs(element, error, text):
    with pytest.raises(error, match=text):
        from_adk_functions([element])


def converted_class(kind):
    return type(CONVERSIONS[kind][0](foreign_for(kind)))


# (what carries the documentation, its first line or None where only the body is fixed, texts it holds word for word)
DOCUMENTATION = {
    "package": (
        lambda: sys.modules["vorel_connectors_tools.adapters"],
        "Adapters for converting SDK tools to different framework formats.",
        (),
    ),
    "adk-module": (lambda: adk, None, ("ADK FunctionDeclarations only contain metadata, not the actual callable.",)),
    "halvo-module": (
        lambda: halvo,
        "Halvo Core adapter for SDK tools.",
        ("conversion from SDK BaseTool to Halvo Core's Tool format", "and vice versa"),
    ),
    "langchain-module": (
        lambda: langchain,
        None,
        (
            "Conversion from SDK BaseTool to LangChain StructuredTool",
            "Conversion from LangChain tools to SDK BaseTool",
            "Migration helper from existing LangChain BaseTool to SDK BaseTool",
        ),
    ),
    "to_adk_function": (
        lambda: adk.to_adk_function,
        "Convert an SDK BaseTool to a Google ADK FunctionDeclaration and callable.",
        (),
    ),
    "to_adk_functions": (
        lambda: adk.to_adk_functions,
        "Convert multiple SDK BaseTools to ADK FunctionDeclarations.",
        (),
    ),
    "from_adk_function": (
        lambda: adk.from_adk_function,
        "Convert a Google ADK FunctionDeclaration and callable to an SDK BaseTool.",
        (),
    ),
    "from_adk_functions": (
        lambda: adk.from_adk_functions,
        "Convert multiple ADK FunctionDeclarations to SDK BaseTools.",
        (),
    ),
    "to_halvo_tool": (
        lambda: halvo.to_halvo_tool,
        "Convert an SDK BaseTool to a Halvo Core Tool.",
        ("A Halvo Core Tool instance ready for inference.",),
    ),
    "to_halvo_tools": (lambda: halvo.to_halvo_tools, "Convert multiple SDK BaseTools to Halvo Core Tools.", ()),
    "from_halvo_tool": (lambda: halvo.from_halvo_tool, "Convert a Halvo Core Tool to an SDK BaseTool.", ()),
    "from_halvo_tools": (lambda: halvo.from_halvo_tools, "Convert multiple Halvo Core Tools to SDK BaseTools.", ()),
    "to_langchain_tool": (
        lambda: langchain.to_langchain_tool,
        "Convert an SDK BaseTool to a LangChain StructuredTool.",
        (),
    ),
    "to_langchain_tools": (
        lambda: langchain.to_langchain_tools,
        "Convert multiple SDK BaseTools to LangChain StructuredTools.",
        (),
    ),
    "from_langchain_tool": (lambda: langchain.from_langchain_tool, "Convert a LangChain tool to an SDK BaseTool.", ()),
    "from_langchain_tools": (
        lambda: langchain.from_langchain_tools,
        "Convert multiple LangChain tools to SDK BaseTools.",
        (),
    ),
    "wrapper": (
        lambda: langchain.LangChainToolWrapper,
        "Wrapper that adapts an existing LangChain BaseTool to SDK BaseTool interface.",
        (
            "Use this for migrating existing LangChain tools to the SDK without rewriting.",
            "LangChainToolWrapper(OldTool())",
        ),
    ),
    "wrapper-init": (lambda: langchain.LangChainToolWrapper.__init__, "Initialize wrapper with a LangChain tool.", ()),
    "wrapper-run": (lambda: langchain.LangChainToolWrapper.run, "Execute the wrapped tool synchronously.", ()),
    "wrapper-arun": (lambda: langchain.LangChainToolWrapper.arun, "Execute the wrapped tool asynchronously.", ()),
    "adk-converted-run": (lambda: converted_class("adk").run, "Execute the provided function.", ()),
    "adk-converted-arun": (
        lambda: converted_class("adk").arun,
        "Execute the provided function asynchronously if possible.",
        (),
    ),
    "halvo-converted-run": (lambda: converted_class("halvo").run, "Execute via Halvo tool's function.", ()),
    "halvo-converted-arun": (lambda: converted_class("halvo").arun, "Execute via Halvo tool's async function.", ()),
    "langchain-converted-run": (
        lambda: converted_class("langchain").run,
        "Execute via LangChain tool's sync method.",
        (),
    ),
    "langchain-converted-arun": (
        lambda: converted_class("langchain").arun,
        "Execute via LangChain tool's async method.",
        (),
    ),
}


@pytest.mark.parametrize("documented", DOCUMENTATION)
def test_documentation_holds_its_fixed_texts_word_for_word(documented):
    carrier, first_line, texts = DOCUMENTATION[documented]
    doc = carrier().__doc__
    if first_line is not None:
        assert doc.splitlines()[0] == first_line
    for text in texts:
        assert text in doc


class AsyncOnlyByItsOwnWord(Echo):
    """A tool that says it runs only asynchronously; every adapter must take its word for it."""

    def _runs_only_asynchronously(self):
        return True

    async def arun(self, **kwargs):
        return ("async", kwargs)


def test_every_adapter_asks_the_tool_whether_it_runs_only_asynchronously():
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    tool = AsyncOnlyByItsOwnWord()
    assert to_adk_function(tool)[1].__wrapped__ == tool.arun  # behind the argument check
    assert to_langchain_tool(tool).func is None
    assert to_halvo_tool(tool).is_async is True
    plain = Echo()
    assert (to_adk_function(plain)[1].__wrapped__, to_langchain_tool(plain).func) == (plain.run, plain.run)
    assert to_halvo_tool(plain).is_async is False
