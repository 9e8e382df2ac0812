"""Skills and REST calls as a user's module writes them: mypy --strict and pyright (strict) must find nothing here.

Destinations given as `Path` objects, alone or beside path texts, in a list or a tuple; skill files named by a
path text, records built from enum members, a JSON array returned by a REST endpoint indexed as such, parameters
given as a tuple of records and mappings, an operation imported onto an endpoint record. Type-checked against the installed stubs by
tests/test_typing.py; `use_skills` also runs there, against local files and a local server.
"""

from pathlib import Path
from typing import Any

from vorel_connectors_tools.predefined.rest_api_tool import (
    ApiParameter,
    AuthConfig,
    HttpMethod,
    ParameterLocation,
    RestApiEndpoint,
    RestApiTool,
)
from vorel_connectors_tools.skills import (
    BatchResult,
    EnvironmentAction,
    ExtractedRequirement,
    RequirementKind,
    SkillFactory,
    SkillResult,
    ValidationMode,
    build_skill_catalog,
    validate_environment,
)
from vorel_connectors_tools.skills.exceptions.exception import SkillNotFoundException
from vorel_connectors_tools.skills.sources import SkillSource
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter


class FolderSource(SkillSource):
    """Skills copied from a local folder of skill folders."""

    def __init__(self, root: Path) -> None:
        self.root = root

    async def _internal_fetch(self, source: str, temp_dir_path: str, **kwargs: Any) -> Path:
        skill = self.root / source
        if not (skill / "SKILL.md").is_file():
            raise SkillNotFoundException(f"No skill named {source!r}")
        copy = Path(temp_dir_path) / source
        copy.mkdir()
        for file in skill.iterdir():
            if file.is_file():
                (copy / file.name).write_bytes(file.read_bytes())
        return copy


class KeywordExtractor:
    """Finds the programs a compatibility text names."""

    def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        return [
            ExtractedRequirement(kind=RequirementKind.PROGRAM, name=word, evidence=compatibility)
            for word in compatibility.split()
            if word in {"git", "python3"}
        ]


def installed_paths(batch: BatchResult) -> list[Path]:
    """Every target of a batch's successes: a success's paths are a list, a failure's are None."""
    return [path for result in batch.succeeded for path in result.paths or ()]


def failures(batch: BatchResult) -> dict[str, str]:
    errors: dict[str, str] = {}
    for result in batch:
        if not result.ok:
            errors[result.request.source] = type(result.error).__name__
    return errors


def first_result(batch: BatchResult) -> SkillResult:
    return next(iter(batch))


async def use_skills(skills: Path, destination: Path, base_url: str) -> dict[str, object]:
    """Install skills into `Path` destinations, read them back by path text, and call a REST endpoint."""
    folders: list[Path] = [destination / "a", destination / "b"]
    single = await SkillFactory.create_skill(
        FolderSource, "alpha", folders, checking=ValidationMode.STRICT, construct_params_={"root": skills}
    )
    batch = await SkillFactory.create_multiple(
        SkillFactory.create_skill(FolderSource, "beta", [destination / "c"], construct_params_={"root": skills}),
        SkillFactory.create_skill(
            FolderSource, "missing", [str(destination / "c")], construct_params_={"root": skills}
        ),
    )
    fetched = await FolderSource(skills).fetch("beta", (destination / "d",), zipped=True)
    # Destinations mixing path objects and texts, in a list or a tuple, for every factory method.
    mixed = await SkillFactory.create_skill(
        FolderSource, "alpha", [destination / "e", str(destination / "f")], construct_params_={"root": skills}
    )
    requested = [
        SkillFactory.from_github("org/skills", [Path("/opt/a"), "/opt/skills"]),
        SkillFactory.from_github("org/skills", (Path("/opt/a"), "/opt/skills"), directory="skills/pdf"),
        SkillFactory.from_clawhub("pdf-tools", (str(destination / "g"),)),
        SkillFactory.create_skill(FolderSource, "beta", (destination / "h",), construct_params_={"root": skills}),
    ]
    frontmatter = validate_skill_frontmatter(str(skills / "alpha" / "SKILL.md"))
    catalog, diagnostics = build_skill_catalog(destination / "a", exclude="beta")
    reports = validate_environment(skills, extractor=KeywordExtractor(), env={}, default_action=EnvironmentAction.NONE)
    kinds = sorted({requirement.kind.value for report in reports.values() for requirement in report.requirements})

    items = RestApiTool(
        "list_items",
        "List the items",
        RestApiEndpoint(base_url=base_url, path="/array", method=HttpMethod.GET),
        (
            ApiParameter(name="limit", py_name="limit", location=ParameterLocation.QUERY, param_type="integer"),
            {"name": "page", "py_name": "page", "location": ParameterLocation.QUERY, "param_type": "integer"},
        ),
        auth_config=AuthConfig(auth_type="none"),
    )
    listed = items.run(limit=3)
    three: int = listed[2]["three"]
    imported = RestApiTool.from_openapi_operation(
        {"operationId": "listItems", "parameters": [{"name": "limit", "in": "query", "schema": {"type": "integer"}}]},
        RestApiEndpoint(base_url=base_url, path="/array", method=HttpMethod.GET),
    )
    later = await imported.arun(limit=3)
    return {
        "installed": [path.relative_to(destination).as_posix() for path in [*single, *installed_paths(batch)]],
        "failures": failures(batch),
        "first": first_result(batch).request.source,
        "zipped": [path.name for path in fetched],
        "name": frontmatter["name"],
        "catalog": "<name>alpha</name>" in catalog and not diagnostics,
        "kinds": kinds,
        "items": [listed[1], three, len(later)],
        "mixed": [path.relative_to(destination).as_posix() for path in mixed],
        "requested": [len(request.destination) for request in requested],
    }
