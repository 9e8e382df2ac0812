"""The predefined package: its public names and what importing it needs."""

import subprocess
import sys

import pytest
from helpers import loaded_after

PUBLIC = [
    "ApiParameter",
    "AuthConfig",
    "FunctionTool",
    "HttpMethod",
    "ParameterLocation",
    "RestApiEndpoint",
    "RestApiTool",
    "TimeTool",
    "TimeToolInput",
]


def test_public_names():
    import vorel_connectors_tools.predefined as predefined
    from vorel_connectors_tools.predefined import function_tool, rest_api_tool, time_tool

    assert predefined.__all__ == PUBLIC
    namespace: dict = {}
    exec("from vorel_connectors_tools.predefined import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == PUBLIC
    assert predefined.FunctionTool is function_tool.FunctionTool
    assert predefined.RestApiTool is rest_api_tool.RestApiTool
    assert predefined.TimeTool is time_tool.TimeTool
    for module in (function_tool, rest_api_tool, time_tool):
        assert not hasattr(module, "__all__")


def test_importing_one_tool_loads_all_three_modules():
    modules = [f"vorel_connectors_tools.predefined.{name}" for name in ("function_tool", "rest_api_tool", "time_tool")]
    assert loaded_after(
        "from vorel_connectors_tools.predefined import TimeTool", [*modules, "httpx", "dateutil.tz"]
    ) == {
        **dict.fromkeys(modules, True),
        "httpx": True,
        "dateutil.tz": True,
    }
    assert loaded_after("import vorel_connectors_tools", ["vorel_connectors_tools.predefined", "httpx"]) == {
        "vorel_connectors_tools.predefined": False,
        "httpx": False,
    }


@pytest.mark.parametrize(
    ("missing", "statement"),
    [
        ("httpx", "from vorel_connectors_tools.predefined import TimeTool"),
        ("httpx", "import vorel_connectors_tools.predefined.time_tool"),
        ("dateutil", "from vorel_connectors_tools.predefined import FunctionTool"),
    ],
    ids=["httpx-package", "httpx-time-module", "dateutil"],
)
def test_a_missing_library_fails_the_package_but_not_the_root(missing, statement):
    script = f"""
import sys
sys.modules[{missing!r}] = None  # makes every import of it fail
import vorel_connectors_tools
try:
    {statement}
except ImportError as error:
    print("ImportError", type(error).__name__, error.name)
else:
    print("imported")
"""
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout.split()
    assert out[:2] == ["ImportError", "ModuleNotFoundError"]
    assert out[2].startswith(missing)
