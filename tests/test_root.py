"""The package root and the shared package."""

import vorel_connectors_tools
from vorel_connectors_tools.tools.base import BaseTool


def test_root_publishes_basetool_and_version():
    assert vorel_connectors_tools.BaseTool is BaseTool
    assert vorel_connectors_tools.__all__ == ["BaseTool"]
    assert vorel_connectors_tools.__version__ == "0.1.0"


def test_tools_package_surface():
    import vorel_connectors_tools.tools as tools

    assert tools.__all__ == ["BaseTool"]
    assert tools.BaseTool is BaseTool
    assert not hasattr(tools, "__version__")


def test_shared_is_a_docstring_only():
    import vorel_connectors_tools.shared as shared

    assert shared.__doc__.startswith("Shared utilities grouped by domain, one subpackage per reusable-utility domain.")
    assert not hasattr(shared, "__all__")
    assert {k for k in vars(shared) if not k.startswith("__")} <= {"exceptions", "email"}
