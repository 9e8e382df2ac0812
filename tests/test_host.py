"""The compiled module host: one extension module that serves every package module lazily."""

import importlib
import inspect
import linecache
import pickle
import subprocess
import sys
import traceback
from pathlib import Path

import pytest
from helpers import modules_after

import vorel_connectors_tools as root

SRC = Path(__file__).resolve().parent.parent / "src"
EMBEDDED = sorted(
    ".".join(
        p.relative_to(SRC).with_suffix("").parts[:-1]
        if p.name == "__init__.py"
        else p.relative_to(SRC).with_suffix("").parts
    )
    for p in (SRC / "vorel_connectors_tools").rglob("*.py")
)
SUBMODULES = [name for name in EMBEDDED if name != "vorel_connectors_tools"]


def test_root_is_the_extension_module_not_the_sources():
    origin = root.__spec__.origin
    assert origin.endswith(".so") and "cpython-313" in origin
    assert not origin.startswith(str(SRC))
    assert root.__path__ == []
    site = Path(origin).parent
    assert not (site / "vorel_connectors_tools").exists(), "a plain package was installed beside the module"
    stubs = site / "vorel_connectors_tools-stubs"
    shipped = sorted(str(p.relative_to(stubs)) for p in stubs.rglob("*") if p.is_file())
    sources = sorted(
        str(p.relative_to(SRC / "vorel_connectors_tools").with_suffix(".pyi"))
        for p in (SRC / "vorel_connectors_tools").rglob("*.py")
    )
    assert shipped == sources  # every module has its stub, and the stubs are all there is


@pytest.mark.parametrize("name", SUBMODULES)
def test_every_module_is_served_by_the_host(name):
    module = importlib.import_module(name)
    loader = module.__spec__.loader
    assert type(loader).__name__ == "EmbeddedImporter"
    assert module.__loader__ is loader
    relative = module.__file__
    assert not Path(relative).is_absolute() and relative.startswith("vorel_connectors_tools/")
    assert loader.get_source(name) == (SRC / relative).read_text()
    assert loader.is_package(name) == relative.endswith("__init__.py")
    assert loader.get_code(name).co_filename == relative


def test_root_namespace_is_what_init_defines():
    out = subprocess.run(
        [sys.executable, "-c", "import vorel_connectors_tools as m; print(' '.join(sorted(vars(m))))"],
        check=True,
        capture_output=True,
        text=True,
    )
    usual = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__", "__builtins__"}
    assert set(out.stdout.split()) - usual == {"tools", "BaseTool", "__all__", "__version__"}
    assert root.__doc__.startswith("Vorel Connectors Tools")


def test_importing_the_root_loads_only_the_tool_core():
    assert modules_after("import vorel_connectors_tools") == [
        "vorel_connectors_tools",
        "vorel_connectors_tools.tools",
        "vorel_connectors_tools.tools.base",
    ]


def test_importing_shared_loads_no_domain():
    assert modules_after("import vorel_connectors_tools.shared") == [
        "vorel_connectors_tools",
        "vorel_connectors_tools.shared",
        "vorel_connectors_tools.tools",
        "vorel_connectors_tools.tools.base",
    ]


def test_unknown_submodule_is_a_module_not_found_error():
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module("vorel_connectors_tools.no_such_module")
    assert info.value.name == "vorel_connectors_tools.no_such_module"


def test_traceback_inside_an_embedded_module_shows_the_source_line():
    class Nameless(root.BaseTool):
        pass

    with pytest.raises(AttributeError) as info:
        Nameless().run()  # no name: the message line itself fails inside base.py
    frames = traceback.extract_tb(info.value.__traceback__)
    base_frame = frames[-1]
    assert base_frame.filename == "vorel_connectors_tools/tools/base.py"
    assert "must implement either 'run' or '_run' method" in base_frame.line
    formatted = "".join(traceback.format_tb(info.value.__traceback__))
    assert "raise NotImplementedError" in formatted


def test_linecache_and_inspect_show_real_lines():
    from vorel_connectors_tools.tools import base

    source = inspect.getsource(base.BaseTool)
    assert source.startswith("class BaseTool(ABC):")
    lines = linecache.getlines(base.__file__, vars(base))
    assert lines and lines[0].startswith('"""')


def test_module_level_class_pickles_by_reference():
    from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

    assert pickle.loads(pickle.dumps(root.BaseTool)) is root.BaseTool
    assert pickle.loads(pickle.dumps(OptionalDependencyError)) is OptionalDependencyError


def test_reload_of_a_submodule_runs_it_again():
    from vorel_connectors_tools.shared import exceptions

    before = exceptions.OptionalDependencyError
    reloaded = importlib.reload(exceptions)
    assert reloaded is exceptions
    assert reloaded.OptionalDependencyError is not before
    assert reloaded.OptionalDependencyError.__module__ == "vorel_connectors_tools.shared.exceptions"


def test_star_import_of_the_root_gives_exactly_basetool():
    namespace: dict = {}
    exec("from vorel_connectors_tools import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"BaseTool"}


def test_sources_directory_is_not_on_the_import_path():
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            "import vorel_connectors_tools.tools.base as b, sys; print(b.__spec__.loader.__class__.__name__)",
        ],
        check=True,
        capture_output=True,
        text=True,
        cwd=SRC.parent,
    )
    assert out.stdout.strip() == "EmbeddedImporter"


def test_build_step_embeds_every_module_it_finds(tmp_path):
    """A module dropped into the source tree is embedded by the next build, with no host change."""
    embed = SRC.parent / "host" / "embed.py"
    tree = tmp_path / "src" / "vorel_connectors_tools"
    (tree / "extra").mkdir(parents=True)
    (tree / "__init__.py").write_text('"""root"""\n')
    (tree / "extra" / "__init__.py").write_text("")
    (tree / "extra" / "dropped.py").write_text("VALUE = 1\n")
    output = tmp_path / "embedded.cpp"
    subprocess.run(
        [sys.executable, str(embed), str(tmp_path / "src"), "vorel_connectors_tools", str(output)], check=True
    )
    table = output.read_text()
    for entry in (
        '{"vorel_connectors_tools", "vorel_connectors_tools/__init__.py", true,',
        '{"vorel_connectors_tools.extra", "vorel_connectors_tools/extra/__init__.py", true,',
        '{"vorel_connectors_tools.extra.dropped", "vorel_connectors_tools/extra/dropped.py", false,',
    ):
        assert entry in table
    assert "embedded_module_count = 3;" in table
