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
  the stubs type-check without them (what they name is then ``Any``).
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


def settle(stub: Path, source: Path) -> None:
    """Add the module docstring, missing dunder texts and missing-import ignores to one generated stub."""
    module = ast.parse(source.read_text(encoding="utf-8"))
    lines = [
        line + _MISSING_IMPORT_IGNORE if _OPTIONAL_IMPORT.match(line) else line
        for line in stub.read_text(encoding="utf-8").splitlines()
    ]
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
