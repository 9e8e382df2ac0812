"""What type checkers see: the stub package against the module, and user code checked against the stubs."""

import ast
import asyncio
import re
import runpy
from pathlib import Path

import pytest
from typecheck import ROOT, STRICT_FILES, TYPED_USE, CheckResult

import vorel_connectors_tools as root

PACKAGE = ROOT / "src" / "vorel_connectors_tools"
STUBS = Path(root.__file__).parent / "vorel_connectors_tools-stubs"
STUB_FILES = sorted(STUBS.rglob("*.pyi"))


def _docstrings(tree: ast.Module) -> dict[str, str | None]:
    """The docstrings of a module and of its classes and functions, by qualified name."""
    found: dict[str, str | None] = {"": ast.get_docstring(tree, clean=False)}

    def visit(node: ast.AST, prefix: str) -> None:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                found[prefix + child.name] = ast.get_docstring(child, clean=False)
                if isinstance(child, ast.ClassDef):
                    visit(child, f"{prefix}{child.name}.")

    visit(tree, "")
    return found


def _is_docstring_or_ellipsis(statement: ast.stmt) -> bool:
    return (
        isinstance(statement, ast.Expr)
        and isinstance(statement.value, ast.Constant)
        and (isinstance(statement.value.value, str) or statement.value.value is ...)
    )


def test_stub_package_has_one_stub_per_module_and_no_code():
    modules = sorted(p.relative_to(PACKAGE).with_suffix("").as_posix() for p in PACKAGE.rglob("*.py"))
    assert sorted(p.relative_to(STUBS).with_suffix("").as_posix() for p in STUB_FILES) == modules
    assert [p for p in STUBS.rglob("*") if p.is_file() and p.suffix != ".pyi"] == []


@pytest.mark.parametrize("stub", STUB_FILES, ids=lambda p: p.relative_to(STUBS).as_posix())
def test_stubs_hold_signatures_and_the_sources_docstrings(stub):
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            assert all(_is_docstring_or_ellipsis(s) for s in node.body), f"{node.name} has a body"
    source = ast.parse((PACKAGE / stub.relative_to(STUBS)).with_suffix(".py").read_text(encoding="utf-8"))
    stub_docs, source_docs = _docstrings(tree), _docstrings(source)
    assert {name: source_docs.get(name) for name in stub_docs} == stub_docs


@pytest.mark.type_check("stubtest")
def test_stubtest_finds_the_stubs_true_to_the_module(type_check: CheckResult):
    assert type_check.returncode == 0, type_check.output
    checked = re.search(r"Success: no issues found in (\d+) modules", type_check.output)
    assert checked and int(checked.group(1)) == len(list(PACKAGE.rglob("*.py"))), type_check.output


_ERROR = re.compile(r"^(?P<path>[^:\n]+\.py):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$", re.MULTILINE)
_EXPECTED = re.compile(r"# error: \[(?P<code>[a-z-]+)\]")


@pytest.mark.type_check("strict")
def test_user_code_type_checks_strictly_against_the_stubs(type_check: CheckResult):
    # The quickstart and the documented ways of writing a tool check clean; the misuses are all reported.
    expected = {
        (path.name, number, match["code"])
        for path in STRICT_FILES
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if (match := _EXPECTED.search(line))
    }
    reported = {(Path(m["path"]).name, int(m["line"]), m["code"]) for m in _ERROR.finditer(type_check.output)}
    assert expected, "the misuse module names the errors it expects"
    assert reported == expected, type_check.output
    assert type_check.returncode == 1


def test_documented_tools_run_as_written():
    use_tools = runpy.run_path(str(TYPED_USE / "documented_tools.py"))["use_tools"]
    result = asyncio.run(use_tools())
    assert result["greetings"] == ["Hello, Ada!", "Hello, Grace.", "Hello, Ada!", "Hello, Lin!"]
    assert result["counts"] == [2, 2]
    assert re.fullmatch(r"\d\d:\d\d", result["time"])
    assert result["lists"] == [2, 2]
    assert result["defaults"] == ["%m/%d/%y %H:%M:%S", "GET", ["user_id"]]
