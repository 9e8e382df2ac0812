"""What type checkers see: the stub package against the module, and user code checked against the stubs."""

import ast
import asyncio
import importlib
import inspect
import itertools
import json
import re
import runpy
import textwrap
from pathlib import Path

import pytest
from typecheck import README_BLOCKS, ROOT, STRICT_FILES, TYPED_USE, CheckResult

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


_MYPY_ERROR = re.compile(r"^(?P<path>[^:\n]+\.py):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$", re.MULTILINE)
# A misuse's line names the error codes of both checkers: "# error: mypy [arg-type], pyright [reportArgumentType]".
_EXPECTED = re.compile(r"# error: mypy \[(?P<mypy>[a-z-]+)\], pyright \[(?P<pyright>\w+)\]$")


def _expected(checker: str) -> set[tuple[str, int, str]]:
    """The errors that the user modules mark, as (file name, line, the checker's error code)."""
    found = {
        (path.name, number, match[checker])
        for path in STRICT_FILES
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if (match := _EXPECTED.search(line))
    }
    assert found, "the misuse module names the errors it expects"
    return found


@pytest.mark.type_check("strict")
def test_user_code_type_checks_strictly_against_the_stubs(type_check: CheckResult):
    # The quickstart and the documented ways of writing a tool check clean; the misuses are all reported.
    reported = {(Path(m["path"]).name, int(m["line"]), m["code"]) for m in _MYPY_ERROR.finditer(type_check.output)}
    assert reported == _expected("mypy"), type_check.output
    assert type_check.returncode == 1


@pytest.mark.type_check("pyright")
def test_pyright_in_strict_mode_agrees_on_the_user_code(type_check: CheckResult):
    # Every diagnostic counts, not only errors: strict mode reports what it cannot type as well.
    result = json.loads(type_check.output)
    reported = {
        (Path(d["file"]).name, d["range"]["start"]["line"] + 1, d.get("rule", d["message"]))
        for d in result["generalDiagnostics"]
    }
    assert reported == _expected("pyright"), type_check.output
    assert result["summary"]["filesAnalyzed"] == len(STRICT_FILES) + len(README_BLOCKS)
    assert type_check.returncode == 1


def _examples(docstring: str) -> list[str]:
    """The code blocks of a docstring (each follows a line ending in "::"), dedented."""
    blocks = []
    for section in inspect.cleandoc(docstring).split("::\n\n")[1:]:
        block = itertools.takewhile(lambda line: not line or line.startswith(" "), section.splitlines())
        blocks.append(textwrap.dedent("\n".join(block)).strip())
    return blocks


def _function_body(name: str) -> str:
    """The body of a function of the documented-tools module, its docstring left out, dedented."""
    source = (TYPED_USE / "documented_tools.py").read_text(encoding="utf-8")
    function = next(
        node
        for node in ast.parse(source).body
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name
    )
    return textwrap.dedent("\n".join(source.splitlines()[function.body[1].lineno - 1 : function.end_lineno]))


@pytest.mark.parametrize(
    ("module", "owner", "functions"),
    [
        ("vorel_connectors_tools.predefined.rest_api_tool", "RestApiTool", ["documented_rest_tool"]),
        (
            "vorel_connectors_tools.tools.base",
            "BaseTool",
            ["documented_sdk_style_tool", "documented_langchain_style_tool"],
        ),
        ("vorel_connectors_tools.shared.email.send_email.tool", "SendEmailTool", ["documented_email_tool"]),
    ],
    ids=["rest-api-tool", "base-tool", "send-email-tool"],
)
def test_docstring_examples_are_type_checked_as_written(module, owner, functions):
    examples = _examples(getattr(importlib.import_module(module), owner).__doc__)
    assert len(examples) == len(functions)
    for example, function in zip(examples, functions, strict=True):
        assert example in _function_body(function)


def test_documented_tools_run_as_written():
    use_tools = runpy.run_path(str(TYPED_USE / "documented_tools.py"))["use_tools"]
    result = asyncio.run(use_tools())
    assert result["greetings"] == ["Hello, Ada!", "Hello, Grace.", "Hello, Ada!", "Hello, Lin!"]
    assert result["counts"] == [2, 2]
    assert re.fullmatch(r"\d\d:\d\d", result["time"])
    assert result["lists"] == [2, 2]
    assert result["defaults"] == ["%m/%d/%y %H:%M:%S", "GET", ["user_id"]]
    assert result["documented"] == ["Hello, Ada!", "Hello, Grace!"]


def test_the_email_tool_example_runs_as_written_against_the_platform():
    from servers.base import serve
    from servers.vorel import VorelHandler

    documented_email_tool = runpy.run_path(str(TYPED_USE / "documented_tools.py"))["documented_email_tool"]
    with serve(VorelHandler) as server:
        result = asyncio.run(documented_email_tool(server.url, "user-token"))
        assert (result.status, result.message_id) == ("sent", "gm-1")
        assert [request.path for request in server.state.requests] == ["/connectors/google_mail/actions/send_email"]


def _skill(folder: Path, name: str, compatibility: str) -> None:
    folder.mkdir(parents=True)
    (folder / "SKILL.md").write_text(
        f"---\nname: {name}\ndescription: The {name} skill.\ncompatibility: {compatibility}\n---\n# {name}\n",
        encoding="utf-8",
    )


def test_skill_and_rest_use_runs_as_written(tmp_path):
    from servers.rest import rest_server

    skills, destination = tmp_path / "skills", tmp_path / "installed"
    _skill(skills / "alpha", "alpha", "Requires git")
    _skill(skills / "beta", "beta", "Runs anywhere")
    use_skills = runpy.run_path(str(TYPED_USE / "installing_skills.py"))["use_skills"]
    with rest_server() as server:
        result = asyncio.run(use_skills(skills, destination, server.url))
    assert result == {
        "installed": ["a/alpha", "b/alpha", "c/beta"],
        "failures": {"missing": "SkillNotFoundException"},
        "first": "beta",
        "zipped": ["beta.zip"],
        "name": "alpha",
        "catalog": True,
        "kinds": ["program"],
        "items": ["two", 3, 3],
        "mixed": ["e/alpha", "f/alpha"],
        "requested": [2, 2, 1, 1],
    }
