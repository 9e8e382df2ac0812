"""The docstring examples that end in a Halvo Core conversion run as printed, and say what they need for it."""

import sys
import textwrap

import pytest

import vorel_connectors_tools
from vorel_connectors_tools.adapters import halvo
from vorel_connectors_tools.predefined import FunctionTool, RestApiTool, TimeTool
from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

HALVO_CALL = "to_halvo_tool("


def example(documented):
    """The example block of a docstring: the indented lines after its "::" line, dedented."""
    doc = documented.__doc__
    lines = doc.split("::\n", 1)[1].splitlines()
    block = []
    for line in lines:
        if line.strip() and not line.startswith(" "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block)).strip() + "\n"


EXAMPLES = {
    "package root": vorel_connectors_tools,
    "adapters.halvo": halvo,
    "FunctionTool": FunctionTool,
    "RestApiTool": RestApiTool,
    "TimeTool": TimeTool,
}
# Examples that run offline as printed (the other calls an example host, and says so).
RUNNABLE = ["package root", "adapters.halvo", "FunctionTool", "TimeTool"]


@pytest.mark.parametrize("documented", EXAMPLES.values(), ids=EXAMPLES.keys())
def test_each_halvo_conversion_in_an_example_says_it_needs_the_platform_package(documented):
    lines = example(documented).splitlines()
    calls = [
        number
        for number, line in enumerate(lines)
        if HALVO_CALL in line and not line.lstrip().startswith(("#", "from"))
    ]
    assert calls, "the example converts no tool for Halvo Core"
    for number in calls:
        note = " ".join(line.strip().lstrip("# ") for line in lines[max(0, number - 3) : number])
        assert "platform package" in note and "OptionalDependencyError" in note and "uv add 'halvo-core'" in note


@pytest.mark.parametrize("name", RUNNABLE)
def test_the_example_runs_as_printed_where_halvo_core_is_installed(name):
    namespace = {}
    exec(compile(example(EXAMPLES[name]), f"<{name} example>", "exec"), namespace)
    tools = [namespace[name] for name in ("my_tool", "tool", "halvo_tool", "langchain_tool") if name in namespace]
    assert len(tools) >= 3 and len({tool.name for tool in tools}) == 1


@pytest.mark.parametrize("name", RUNNABLE)
def test_without_halvo_core_the_example_stops_at_the_conversion_with_the_hint(name, monkeypatch):
    for module in [module for module in sys.modules if module.split(".")[0] == "halvo_core"] + ["halvo_core"]:
        monkeypatch.setitem(sys.modules, module, None)
    namespace = {}
    with pytest.raises(OptionalDependencyError, match=r"uv add 'halvo-core'"):
        exec(compile(example(EXAMPLES[name]), f"<{name} example>", "exec"), namespace)
    assert "tool" in namespace or "my_tool" in namespace
    assert "halvo_tool" not in namespace and "langchain_tool" not in namespace
