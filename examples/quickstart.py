"""A tour of the kit, offline and quick.

1. A tool written once as a `BaseTool`, and a plain function wrapped as a `FunctionTool`.
2. Both handed to LangChain and to Google ADK.
3. A catalogue of the example skills in examples/skills.
4. A skill installed through `SkillFactory`, from a small local source, singly and as a batch.
5. An environment check of the example skills, with a deterministic extractor.

Run it with `bash scripts/quickstart`.
"""

import asyncio
import logging
import re
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any

from pydantic import BaseModel, Field

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool
from vorel_connectors_tools.predefined import FunctionTool
from vorel_connectors_tools.skills import (
    EnvironmentAction,
    ExtractedRequirement,
    RequirementKind,
    SkillFactory,
    build_skill_catalog,
    validate_environment,
)
from vorel_connectors_tools.skills.exceptions.exception import SkillNotFoundException
from vorel_connectors_tools.skills.sources import SkillSource

EXAMPLE_SKILLS = Path(__file__).resolve().parent / "skills"


# 1. Tools ------------------------------------------------------------------------------


class GreetInput(BaseModel):
    name: str = Field(description="Name to greet")


class GreetTool(BaseTool):
    name = "greet"
    description = "Greets a person by name"
    input_schema = GreetInput

    def run(self, name: str) -> str:
        return f"Hello, {name}!"


def word_count(text: str, minimum_length: int = 1) -> int:
    """Count the words of a text.

    Args:
        text: The text to count.
        minimum_length: Words shorter than this are not counted.
    """
    return sum(1 for word in text.split() if len(word) >= minimum_length)


def tour_tools() -> None:
    greet = GreetTool()
    counter = FunctionTool(word_count)
    print("== tools")
    print("validated input:", greet.validate_input(name="Ada"))
    print("run:", greet.run(name="Ada"), "| arun:", asyncio.run(greet.arun(name="Ada")))

    print("== LangChain")
    for tool, arguments in ((greet, {"name": "Grace"}), (counter, {"text": "one two three", "minimum_length": 3})):
        structured = to_langchain_tool(tool)
        print(f"{structured.name}.invoke({arguments}) ->", structured.invoke(arguments))

    print("== Google ADK")
    declaration, function = to_adk_function(counter)
    description = declaration.description or ""
    properties = declaration.parameters.properties if declaration.parameters else None
    print("declaration:", declaration.name, "|", description.splitlines()[0])
    print("parameters:", sorted(properties or {}))
    print("call:", function(text="a bb ccc", minimum_length=2))


# 2. Skills -----------------------------------------------------------------------------


def tour_catalog() -> None:
    print("== skill catalogue")
    catalog, diagnostics = build_skill_catalog(EXAMPLE_SKILLS)
    print(catalog)
    print("diagnostics:", diagnostics)


class ExampleFolderSource(SkillSource):
    """Fetches a skill by name from a local folder of skills."""

    def __init__(self, root: str = str(EXAMPLE_SKILLS)) -> None:
        self.root = Path(root)

    async def _internal_fetch(self, source: str, temp_dir_path: str, **kwargs: Any) -> Path:
        if not (self.root / source / "SKILL.md").is_file():
            raise SkillNotFoundException(f"No example skill named {source!r}")
        return Path(shutil.copytree(self.root / source, Path(temp_dir_path) / source))


async def tour_install(destination: str) -> None:
    print("== installation")
    paths = await SkillFactory.create_skill(ExampleFolderSource, "csv-report", [destination], checking="strict")
    print("installed:", [str(Path(p).relative_to(destination)) for p in paths])
    batch = await SkillFactory.create_multiple(
        SkillFactory.create_skill(ExampleFolderSource, "release-notes", [destination], zipped=True),
        SkillFactory.create_skill(ExampleFolderSource, "no-such-skill", [destination]),
    )
    print(batch)
    for result in batch:
        # A success holds the installed paths (a list), a failure its error and no paths (None).
        outcome = (
            [str(p.relative_to(destination)) for p in result.paths] if result.paths is not None else repr(result.error)
        )
        print(" ", result.request.source, "->", outcome)


class KeywordExtractor:
    """Proposes requirements from a compatibility text without a language model.

    Lower-case words naming well-known programs become program requirements and
    upper-case words with an underscore become environment variables.
    """

    PROGRAMS = {"git", "shellcheck", "python3", "sh"}

    def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        found: list[ExtractedRequirement] = []
        for word in re.findall(r"[A-Za-z0-9_]+", compatibility):
            if word in self.PROGRAMS:
                found.append(ExtractedRequirement(kind=RequirementKind.PROGRAM, name=word, evidence=compatibility))
            elif "_" in word and word.isupper():
                found.append(ExtractedRequirement(kind=RequirementKind.ENV_VAR, name=word, evidence=compatibility))
        return found


def tour_environment() -> None:
    print("== environment check")
    reports = validate_environment(
        str(EXAMPLE_SKILLS),
        extractor=KeywordExtractor(),
        env={"SHELL_AUDIT_TOKEN": "set"},
        default_action=EnvironmentAction.NONE,
    )
    for name, report in reports.items():
        if report.skipped:
            print(f"  {name}: skipped (no compatibility field)")
            continue
        checks = ", ".join(f"{r.name}={'ok' if r.satisfied else 'missing'}" for r in report.requirements)
        print(f"  {name}: {'ok' if report.ok else 'unmet'} ({checks})")


def main() -> None:
    # The kit logs through the root logger; show its lines inline with the tour.
    logging.basicConfig(level=logging.INFO, format="  [log %(levelname)s] %(message)s", stream=sys.stdout)
    tour_tools()
    tour_catalog()
    with tempfile.TemporaryDirectory() as destination:
        asyncio.run(tour_install(destination))
    tour_environment()


if __name__ == "__main__":
    main()
