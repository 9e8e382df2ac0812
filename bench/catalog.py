"""Skill catalogue speed, measured side by side, alternating.

(a) `build_skill_catalog` over 1,000 generated skill folders against the Agent
    Skills reference library (`skills-ref`): its `validate` on every folder,
    then `to_prompt` over the valid ones, the same work our call does; and our
    call once more with every frontmatter parsed by PyYAML's pure-Python loader
    (as texts that libyaml would read differently are), to show what libyaml saves.
(b) our time at 100, 1,000 and 10,000 skills, to see how it scales.

Needs the bench group: .venv/bin/pip install --group bench
Run with the environment's interpreter: .venv/bin/python bench/catalog.py [rounds]
"""

import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import skills_ref

from vorel_connectors_tools.skills import validation
from vorel_connectors_tools.skills.catalog import build_skill_catalog

WORDS = (
    "extract text tables forms pdf documents spreadsheet charts slides brand colours typography review code "
    "tests deploy release notes summarise meetings translate images resize convert archive search index api "
    "schema database query migrate logs metrics alerts budget invoice contract draft email calendar"
).split()


def write_skills(root: Path, count: int, seed: int = 7) -> None:
    """Create `count` skill folders with realistic frontmatter and a Markdown body."""
    rng = random.Random(seed)
    for index in range(count):
        name = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}-{index:05d}"
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(25, 80)))
        lines = [
            "---",
            f"name: {name}",
            f"description: {sentence.capitalize()}. Use when the user asks to {rng.choice(WORDS)} {rng.choice(WORDS)}.",
            "license: Apache-2.0",
        ]
        if index % 3 == 0:
            lines.append(f"compatibility: Requires python3 and {rng.choice(WORDS)}; network access for the API.")
        if index % 2 == 0:
            lines += ["metadata:", "  author: example-org", f'  version: "{rng.randint(1, 9)}.{rng.randint(0, 9)}"']
        if index % 4 == 0:
            lines.append("allowed-tools: Bash(git:*) Read Write")
        lines.append("---")
        body = "\n".join(f"## Step {i}\n\n" + " ".join(rng.choice(WORDS) for _ in range(60)) for i in range(12))
        folder = root / name
        folder.mkdir()
        (folder / "SKILL.md").write_text("\n".join(lines) + "\n\n" + body + "\n", encoding="utf-8")


def reference_catalog(root: Path) -> str:
    """The reference library's way: validate every folder, render the valid ones."""
    folders = sorted(p for p in root.iterdir() if p.is_dir() and not p.name.startswith("."))
    valid = [folder for folder in folders if not skills_ref.validate(folder)]
    return skills_ref.to_prompt(valid)


def ours(root: Path) -> str:
    text, diagnostics = build_skill_catalog(root)
    assert not diagnostics
    return text


def ours_pure_loader(root: Path) -> str:
    libyaml = validation._C_SAFE_LOADER
    validation._C_SAFE_LOADER = None
    try:
        return ours(root)
    finally:
        validation._C_SAFE_LOADER = libyaml


def timed(function, root: Path) -> float:
    start = time.perf_counter()
    function(root)
    return (time.perf_counter() - start) * 1000.0


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as tmp:
        roots = {}
        for count in (100, 1_000, 10_000):
            roots[count] = Path(tmp) / f"skills-{count}"
            roots[count].mkdir()
            write_skills(roots[count], count)
        thousand = roots[1_000]
        assert ours(thousand).count("<skill>") == reference_catalog(thousand).count("<skill>") == 1_000

        assert ours_pure_loader(thousand) == ours(thousand)

        forms = {"ours": ours, "ours, pure loader": ours_pure_loader, "skills-ref": reference_catalog}
        samples: dict[str, list[float]] = {label: [] for label in forms}
        for _ in range(rounds):
            for label, function in forms.items():
                samples[label].append(timed(function, thousand))
        medians = {label: statistics.median(values) for label, values in samples.items()}
        print(f"(a) catalogue of 1,000 skills, median of {rounds} alternating runs (ms):")
        for label, value in medians.items():
            print(f"  {label:<17} {value:9.1f}")
        print(f"  skills-ref / ours: {medians['skills-ref'] / medians['ours']:.2f}x (goal >= 25x)")
        print(f"  skills-ref / ours with the pure loader: {medians['skills-ref'] / medians['ours, pure loader']:.2f}x")

        scale = {count: [] for count in roots}
        for _ in range(rounds):
            for count, root in roots.items():
                scale[count].append(timed(ours, root))
        scaled = {count: statistics.median(values) for count, values in scale.items()}
        print(f"(b) our catalogue by size, median of {rounds} alternating runs (ms):")
        for count, value in scaled.items():
            print(f"  {count:>6} skills {value:9.1f}")
        print(f"  1,000 / 100:    {scaled[1_000] / scaled[100]:.2f}x (goal <= 10.5x)")
        print(f"  10,000 / 1,000: {scaled[10_000] / scaled[1_000]:.2f}x (goal <= 10.5x)")


if __name__ == "__main__":
    main()
