"""Small helpers shared by test modules."""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# shared/ lies beside the repository's root (also in CI, where the clone lives elsewhere),
# or beside a folder above it when the checkout is a worktree nested deeper.
SHARED = next(
    (p / "shared" for p in ROOT.parents if (p / "shared" / "corpus").is_dir()), ROOT.parent / "shared"
).resolve()
CORPUS = SHARED / "corpus" / "anthropic-skills"


def modules_after(code: str) -> list[str]:
    """Run `code` in a fresh interpreter and return the package modules it loaded, sorted."""
    script = (
        code
        + "\nimport json, sys\n"
        + "print(json.dumps(sorted(m for m in sys.modules if m == 'vorel_connectors_tools' "
        + "or m.startswith('vorel_connectors_tools.'))))"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def loaded_after(code: str, names: list[str]) -> dict[str, bool]:
    """Run `code` in a fresh interpreter and tell which of `names` are in sys.modules afterwards."""
    script = code + f"\nimport json, sys\nprint(json.dumps({{n: n in sys.modules for n in {names!r}}}))"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])
