"""The compiled module host: one extension module that serves every package module lazily."""

import importlib
import inspect
import json
import linecache
import pickle
import pkgutil
import subprocess
import sys
import traceback
from pathlib import Path

import pytest
from helpers import modules_after

import vorel_connectors_tools as root

SRC = Path(__file__).resolve().parent.parent / "src"


def _module_name(path: Path) -> str:
    parts = path.relative_to(SRC).with_suffix("").parts
    return ".".join(parts[:-1] if path.name == "__init__.py" else parts)


# Every module the build embeds, by name, with its source path relative to src/.
SOURCES = {_module_name(p): p.relative_to(SRC).as_posix() for p in (SRC / "vorel_connectors_tools").rglob("*.py")}
EMBEDDED = sorted(SOURCES)
SUBMODULES = [name for name in EMBEDDED if name != "vorel_connectors_tools"]
PACKAGES = [name for name in EMBEDDED if SOURCES[name].endswith("/__init__.py")]
# Where the modules lie: beside the extension module, as the sources of a plain package would.
SITE = Path(root.__file__).parent


def children(package: str) -> list[tuple[str, bool]]:
    """The direct submodules of `package` in the embedded table, as (name, is_package), by name."""
    return [(name.rpartition(".")[2], name in PACKAGES) for name in SUBMODULES if name.rpartition(".")[0] == package]


def run_python(code: str) -> str:
    """Run `code` in a fresh interpreter and return what it printed."""
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout


def test_root_is_the_extension_module_not_the_sources():
    origin = root.__spec__.origin
    assert origin.endswith(".so") and "cpython-313" in origin
    assert not origin.startswith(str(SRC))
    assert root.__path__ == [str(SITE / "vorel_connectors_tools")]
    assert root.__spec__.submodule_search_locations == root.__path__
    assert not (SITE / "vorel_connectors_tools").exists(), "a plain package was installed beside the module"
    stubs = SITE / "vorel_connectors_tools-stubs"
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
    relative = SOURCES[name]
    assert module.__file__ == str(SITE / relative)  # absolute, beside the .so, though nothing is there
    assert loader.get_source(name) == (SRC / relative).read_text()
    assert loader.is_package(name) == (name in PACKAGES)
    assert loader.get_code(name).co_filename == module.__file__
    if name in PACKAGES:
        assert module.__path__ == [str((SITE / relative).parent)]


@pytest.mark.parametrize("package", PACKAGES)
def test_iter_modules_lists_each_packages_submodules(package):
    module = importlib.import_module(package)
    listed = [(info.name, info.ispkg) for info in pkgutil.iter_modules(module.__path__)]
    assert listed == children(package)
    prefixed = [info.name for info in pkgutil.iter_modules(module.__path__, package + ".")]
    assert prefixed == [f"{package}.{name}" for name, _ in children(package)]


def test_walk_packages_reaches_every_module():
    out = run_python(
        "import json, pkgutil, vorel_connectors_tools as m\n"
        "failed = []\n"
        "names = [i.name for i in pkgutil.walk_packages(m.__path__, m.__name__ + '.', onerror=failed.append)]\n"
        "print(json.dumps([names, failed]))"
    )
    names, failed = json.loads(out)
    assert failed == []
    assert sorted(names) == SUBMODULES and len(names) == len(set(names))


def test_help_lists_the_package_contents_and_loads_nothing():
    out = run_python(
        "import sys, vorel_connectors_tools\n"
        "help(vorel_connectors_tools)\n"
        "print(sorted(m for m in sys.modules if m.startswith('vorel_connectors_tools')))"
    )
    contents = out.split("PACKAGE CONTENTS\n", 1)[1].split("\n\n", 1)[0]
    assert contents.split("\n") == [
        f"    {name}{' (package)' if is_package else ''}" for name, is_package in children(root.__name__)
    ]
    loaded = out.splitlines()[-1]
    assert loaded == str(
        ["vorel_connectors_tools", "vorel_connectors_tools.tools", "vorel_connectors_tools.tools.base"]
    )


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
    assert base_frame.filename == sys.modules["vorel_connectors_tools.tools.base"].__file__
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


def test_root_is_found_by_the_interpreter_and_reloads_as_a_package():
    # Not yet imported, the root is the interpreter's to find; once loaded, a reload must keep it a package.
    out = run_python(
        "import importlib, json, sys\n"
        "import vorel_connectors_tools as root\n"
        "host = next(f for f in sys.meta_path if type(f).__name__ == 'EmbeddedImporter')\n"
        "first = [host.find_spec('vorel_connectors_tools') is root.__spec__, root.__package__]\n"
        "base_tool = root.BaseTool\n"
        "assert importlib.reload(root) is root\n"
        "from vorel_connectors_tools.skills import factory\n"
        "print(json.dumps(first + [root.__package__, root.__spec__.submodule_search_locations == root.__path__,\n"
        "    root.__spec__.origin == root.__file__, root.BaseTool is base_tool, type(factory.__loader__).__name__]))\n"
    )
    assert json.loads(out) == [
        True,
        "vorel_connectors_tools",
        "vorel_connectors_tools",
        True,
        True,
        True,
        "EmbeddedImporter",
    ]
    out = run_python(
        "import sys\n"
        "import vorel_connectors_tools\n"
        "del sys.modules['vorel_connectors_tools']\n"
        "host = next(f for f in sys.meta_path if type(f).__name__ == 'EmbeddedImporter')\n"
        "print(host.find_spec('vorel_connectors_tools'))\n"
    )
    assert out.strip() == "None"


def test_traceback_through_the_package_init_shows_its_lines():
    # The root's __init__ runs under the extension's loader, which has no source; its frames still show lines.
    out = run_python(
        "import json, sys, traceback\n"
        "sys.modules['pydantic'] = None  # makes the tool core's import fail\n"
        "try:\n"
        "    import vorel_connectors_tools\n"
        "except ImportError as exc:\n"
        "    frames = traceback.extract_tb(exc.__traceback__)\n"
        "    print(json.dumps([[f.filename, f.line] for f in frames]))\n"
    )
    frames = json.loads(out)
    assert frames[1] == [
        str(SITE / "vorel_connectors_tools" / "__init__.py"),
        "from vorel_connectors_tools.tools import BaseTool",
    ]
    assert frames[2] == [
        str(SITE / "vorel_connectors_tools" / "tools" / "__init__.py"),
        "from vorel_connectors_tools.tools.base import BaseTool",
    ]


def test_exec_module_refuses_what_is_not_a_module():
    from types import SimpleNamespace

    from vorel_connectors_tools.tools import base

    with pytest.raises(TypeError, match="not in types.SimpleNamespace"):
        base.__loader__.exec_module(SimpleNamespace(__name__=base.__name__))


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


def _host_importer():
    return next(hook for hook in sys.path_hooks if type(hook).__name__ == "EmbeddedImporter")


@pytest.mark.parametrize(
    ("folder", "name"),
    [
        (None, "json"),
        (None, "vorel_connectors_toolsx"),
        (None, "vorel_connectors_tools_extra.tools"),
        (None, "vorel_connectors_tools.no_such_module"),
        ("vorel_connectors_tools/skills", "vorel_connectors_tools.tools.base"),
        ("vorel_connectors_tools/skills", "vorel_connectors_tools.skills.sources.github_source"),
        ("vorel_connectors_tools", "json"),
    ],
    ids=["stdlib", "longer-root", "sibling-package", "unknown", "other-package", "grandchild", "folder-stdlib"],
)
def test_finders_answer_none_for_names_they_do_not_serve(folder, name):
    importer = _host_importer()
    finder = importer if folder is None else importer(str(SITE / folder))
    assert finder.find_spec(name) is None


@pytest.mark.parametrize(
    "path",
    [
        str(SITE),
        str(SITE / "vorel_connectors_tools") + "x",
        str(SITE / "vorel_connectors_tools" / "tools" / "base.py"),
        str(SITE / "vorel_connectors_tools" / "nowhere"),
        str(SRC / "vorel_connectors_tools"),
        "vorel_connectors_tools",
        "",
    ],
    ids=["site", "longer-name", "module-file", "unknown-folder", "sources", "relative", "empty"],
)
def test_path_hook_takes_only_the_package_folders(path):
    """Any other folder must go on to the interpreter's own finders, or ordinary imports would break."""
    with pytest.raises(ImportError):
        _host_importer()(path)


@pytest.mark.parametrize(
    ("damage", "expected"),
    [
        (
            "del module.__spec__\n"
            "def __getattr__(name):\n"
            "    raise LookupError('no ' + name)\n"
            "module.__getattr__ = __getattr__\n",
            "LookupError: no __spec__",
        ),
        (
            "class Sealed:\n    __slots__ = ()\nmodule.__spec__ = Sealed()\n",
            "AttributeError: 'Sealed' object has no attribute 'submodule_search_locations'",
        ),
    ],
    ids=["spec-lookup-fails", "spec-refuses-search-path"],
)
def test_failure_while_making_the_package_keeps_its_exception(damage, expected):
    out = run_python(
        "import importlib.util\n"
        "spec = importlib.util.find_spec('vorel_connectors_tools')\n"
        "module = importlib.util.module_from_spec(spec)\n" + damage + "try:\n"
        "    spec.loader.exec_module(module)\n"
        "except Exception as exc:\n"
        "    print(f'{type(exc).__name__}: {exc}')\n"
        "else:\n"
        "    print('no error')\n"
    )
    assert out.startswith(expected)
