"""Build step: generate the PEP 561 stub package from the sources with mypy's stubgen.

Usage: python stubs.py SRC_DIR PACKAGE OUTPUT_DIR

Writes OUTPUT_DIR/PACKAGE/**/*.pyi: every function and class with its signature
and docstring, no bodies. Three things stubgen leaves as they are get settled
here, so that the stubs describe the package as it imports:
- each stub opens with its module's docstring;
- a module-level dunder text (``__version__``) left out because ``__all__`` doesn't
  list it is declared;
- imports of the optional and platform libraries, which the package loads only
  when a feature runs, carry an ignore for when the library is not installed, so
  the stubs type-check without them (what they name is then ``Any``);
- a class attribute that the source gives a value keeps ``= ...``: stubgen doesn't
  follow imports, so it can't tell that a pydantic model is dataclass-like and
  drops the defaults of its fields, which would make every field required for a
  type checker. A ``Field(...)`` call gives a default only through ``default``,
  ``default_factory`` or a first argument other than ``...``.
"""

import ast
import re
import shutil
import sys
from pathlib import Path

from mypy.stubgen import main as stubgen

OPTIONAL_LIBRARIES = ("google", "halvo_core", "halvo_inference", "langchain_core", "litellm", "vorel_connectors_sdk")
_OPTIONAL_IMPORT = re.compile(rf"^(?:from|import) (?:{'|'.join(OPTIONAL_LIBRARIES)})[.\s]")
_MISSING_IMPORT_IGNORE = "  # type: ignore[import-not-found, import-untyped, unused-ignore]"


def module_texts(module: ast.Module) -> dict[str, str]:
    """Return the module-level dunder names (other than ``__all__``) assigned a string constant."""
    texts = {}
    for node in module.body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str):
            for target in node.targets:
                if isinstance(target, ast.Name) and re.fullmatch(r"__\w+__", target.id) and target.id != "__all__":
                    texts[target.id] = node.value.value
    return texts


def gives_default(value: ast.expr) -> bool:
    """Tell whether a class attribute's value is a default (not a ``Field(...)`` without one)."""
    if not isinstance(value, ast.Call):
        return True
    callee = value.func.attr if isinstance(value.func, ast.Attribute) else getattr(value.func, "id", None)
    if callee != "Field":
        return True
    if any(keyword.arg in ("default", "default_factory") for keyword in value.keywords):
        return True
    return bool(value.args) and not (isinstance(value.args[0], ast.Constant) and value.args[0].value is ...)


def class_defaults(module: ast.Module) -> dict[str, set[str]]:
    """Return, by qualified class name, the annotated class attributes that the source gives a default."""
    found: dict[str, set[str]] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                name = prefix + node.name
                found[name] = {
                    statement.target.id
                    for statement in node.body
                    if isinstance(statement, ast.AnnAssign)
                    and isinstance(statement.target, ast.Name)
                    and statement.value is not None
                    and gives_default(statement.value)
                }
                visit(node.body, name + ".")

    visit(module.body, "")
    return found


def keep_defaults(lines: list[str], defaults: dict[str, set[str]]) -> None:
    """Add ``= ...`` to the stub's class attributes that have a default in the source, in place."""

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                name = prefix + node.name
                for statement in node.body:
                    if (
                        isinstance(statement, ast.AnnAssign)
                        and isinstance(statement.target, ast.Name)
                        and statement.value is None
                        and statement.target.id in defaults.get(name, set())
                    ):
                        end = (statement.end_lineno or statement.lineno) - 1
                        lines[end] += " = ..."
                visit(node.body, name + ".")

    visit(ast.parse("\n".join(lines)).body, "")


def settle(stub: Path, source: Path) -> None:
    """Add the module docstring, missing dunder texts, class defaults and missing-import ignores to one stub."""
    module = ast.parse(source.read_text(encoding="utf-8"))
    lines = stub.read_text(encoding="utf-8").splitlines()
    keep_defaults(lines, class_defaults(module))
    lines = [line + _MISSING_IMPORT_IGNORE if _OPTIONAL_IMPORT.match(line) else line for line in lines]
    declared = {match.group(1) for line in lines if (match := re.match(r"(\w+)\s*[:=]", line))}
    lines += [f"{name}: str" for name in module_texts(module) if name not in declared]
    docstring = ast.get_docstring(module, clean=False)
    if docstring is not None:
        plain = "\\" not in docstring and '"""' not in docstring and not docstring.endswith('"')
        lines.insert(0, f'"""{docstring}"""' if plain else repr(docstring))
    stub.write_text("\n".join(lines) + "\n", encoding="utf-8")


def main() -> None:
    src_dir, package, output = Path(sys.argv[1]).resolve(), sys.argv[2], Path(sys.argv[3])
    shutil.rmtree(output, ignore_errors=True)
    stubgen(["--quiet", "--include-docstrings", "--include-private", "--output", str(output), str(src_dir / package)])
    for stub in sorted((output / package).rglob("*.pyi")):
        settle(stub, (src_dir / stub.relative_to(output)).with_suffix(".py"))


if __name__ == "__main__":
    main()
