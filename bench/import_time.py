"""Import cost of the package, measured in fresh interpreters, alternating.

(a) `import vorel_connectors_tools` against `import pydantic` (and against
    `from pydantic import BaseModel`, which the tool core needs) alone;
(b) the compiled module against the same sources imported as a plain package
    from a temporary directory (bytecode cache warmed first).

Run with the environment's interpreter: .venv/bin/python bench/import_time.py [rounds]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src" / "vorel_connectors_tools"
TIMER = "import time; t = time.perf_counter(); {stmt}; print(time.perf_counter() - t)"


def timed(stmt: str, env: dict | None = None) -> float:
    out = subprocess.run(
        [sys.executable, "-c", TIMER.format(stmt=stmt)], check=True, capture_output=True, text=True, env=env
    )
    return float(out.stdout.strip()) * 1000.0


def compare(cases: dict[str, tuple[str, dict | None]], rounds: int) -> dict[str, float]:
    samples: dict[str, list[float]] = {label: [] for label in cases}
    for stmt, env in cases.values():  # warm caches once
        timed(stmt, env)
    for _ in range(rounds):
        for label, (stmt, env) in cases.items():
            samples[label].append(timed(stmt, env))
    return {label: statistics.median(values) for label, values in samples.items()}


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(SRC, Path(tmp) / "vorel_connectors_tools")
        plain_env = dict(os.environ, PYTHONPATH=tmp)
        medians = compare(
            {
                "host": ("import vorel_connectors_tools", None),
                "pydantic": ("import pydantic", None),
                "pydantic.BaseModel": ("from pydantic import BaseModel", None),
                "plain package": ("import vorel_connectors_tools", plain_env),
            },
            rounds,
        )
    print(f"median import times over {rounds} fresh interpreters (ms):")
    for label, value in medians.items():
        print(f"  {label:<20} {value:8.2f}")
    print(f"(a) overhead over `import pydantic`:               {medians['host'] - medians['pydantic']:6.2f} ms")
    print(
        f"    overhead over `from pydantic import BaseModel`: {medians['host'] - medians['pydantic.BaseModel']:6.2f} ms"
    )
    print(f"(b) compiled host / plain package:                 {medians['host'] / medians['plain package']:6.3f}")


if __name__ == "__main__":
    main()
