"""Build step: compile every module of the package and emit the embedded table.

Usage: python embed.py SRC_DIR PACKAGE OUTPUT.cpp

Run by the target interpreter, so the marshalled code objects match it. Every
``.py`` file below SRC_DIR/PACKAGE becomes one entry; a module added later needs
no change here or in the host.
"""

import marshal
import sys
from pathlib import Path


def module_entries(src_dir: Path, package: str):
    root = src_dir / package
    for path in sorted(root.rglob("*.py")):
        rel = path.relative_to(src_dir).as_posix()
        parts = list(path.relative_to(src_dir).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        if is_package:
            parts.pop()
        source = path.read_bytes()
        code = compile(source, rel, "exec", dont_inherit=True)
        yield ".".join(parts), rel, is_package, marshal.dumps(code), source


def c_bytes(data: bytes) -> str:
    lines = []
    for start in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[start : start + 24]))
    return "{" + ",\n".join(lines) + ",0}"


def main() -> None:
    src_dir, package, output = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    # In module-name order, so each package's submodules come out sorted (the host lists them in table order).
    entries = sorted(module_entries(src_dir, package), key=lambda entry: entry[0])
    out = ['#include "embedded.h"', "namespace {"]
    for i, (_, _, _, code, source) in enumerate(entries):
        out.append(f"const unsigned char code_{i}[] = {c_bytes(code)};")
        out.append(f"const unsigned char source_{i}[] = {c_bytes(source)};")
    out.append("}  // namespace")
    out.append("const EmbeddedModule embedded_modules[] = {")
    for i, (name, rel, is_package, code, source) in enumerate(entries):
        flag = "true" if is_package else "false"
        out.append(f'    {{"{name}", "{rel}", {flag}, code_{i}, {len(code)}, source_{i}, {len(source)}}},')
    out.append("};")
    out.append(f"const std::size_t embedded_module_count = {len(entries)};")
    text = "\n".join(out) + "\n"
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


if __name__ == "__main__":
    main()
