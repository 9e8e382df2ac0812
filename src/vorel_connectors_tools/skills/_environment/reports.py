"""Requirement checks and reports: each screened requirement against a probe, and the run's outcome."""

import inspect
import logging
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from vorel_connectors_tools.skills._environment.records import (
    EnvironmentAction,
    EnvironmentProbe,
    EnvironmentReport,
    EnvironmentRequirement,
    ExtractedRequirement,
    RequirementKind,
)
from vorel_connectors_tools.skills.exceptions.exception import SkillEnvironmentException, SkillNotFoundException


def _ask_probe(method: Any, name: str) -> Any:
    """Call a probe method; an awaitable answer is refused, since a coroutine would read as "found"."""
    answer = method(name)
    if inspect.isawaitable(answer):
        close = getattr(answer, "close", None)
        if close is not None:
            close()
        raise TypeError("probe methods must be synchronous")
    return answer


def check_requirement(requirement: ExtractedRequirement, probe: EnvironmentProbe) -> EnvironmentRequirement:
    """Test one screened requirement against the probe; a variable's value never enters the detail."""
    name = requirement.name
    if requirement.kind is RequirementKind.PROGRAM:
        resolved = _ask_probe(probe.which, name)
        satisfied = bool(resolved)
        detail = f"program '{name}' found at {resolved}" if satisfied else f"program '{name}' not found on PATH"
    else:
        value = _ask_probe(probe.getenv, name)
        if value is None:
            satisfied, detail = False, f"environment variable '{name}' is not set"
        elif not value.strip():
            satisfied, detail = False, f"environment variable '{name}' is set but empty"
        else:
            satisfied, detail = True, f"environment variable '{name}' is set"
    return EnvironmentRequirement(
        kind=requirement.kind,
        name=name,
        satisfied=satisfied,
        evidence=requirement.evidence,
        detail=detail,
    )


def build_report(
    skill_name: str,
    skill_dir: Path,
    compatibility: str | None,
    extracted: Sequence[ExtractedRequirement],
    probe: EnvironmentProbe,
) -> EnvironmentReport:
    """Check every extracted requirement and assemble the skill's report."""
    requirements = tuple(check_requirement(item, probe) for item in extracted)
    return EnvironmentReport(
        skill_name=skill_name,
        directory=str(skill_dir),
        compatibility=compatibility,
        requirements=requirements,
    )


def store_report(reports: dict[str, EnvironmentReport], report: EnvironmentReport, skill_dir: Path) -> None:
    """File a report under a unique key; earlier entries always win, and no report is lost.

    The key is the skill's name, else its folder name, else its folder's absolute
    path, which no other skill of the run can share.
    """
    if report.skill_name not in reports:
        reports[report.skill_name] = report
        return
    if skill_dir.name not in reports:
        reports[skill_dir.name] = report
        return
    logging.getLogger().warning(
        f"Skill environment report stored under its folder path: duplicate name '{report.skill_name}' from {skill_dir}"
    )
    reports[str(skill_dir)] = report


def format_unmet_message(failing: dict[str, EnvironmentReport]) -> str:
    """Render the message of `SkillEnvironmentException` from the failing reports."""
    parts = [
        f"{key}: " + ", ".join(requirement.detail for requirement in report.unmet) for key, report in failing.items()
    ]
    return "Skill environment requirements not satisfied: " + "; ".join(parts)


def finalize(
    reports: dict[str, EnvironmentReport],
    skill_name: str | None,
    matched: bool,
    root: Path,
    action: EnvironmentAction,
) -> dict[str, EnvironmentReport]:
    """Apply the skill filter and the action: return the reports, or raise."""
    if skill_name is not None and not matched:
        raise SkillNotFoundException(f"Skill '{skill_name}' not found under {root}")
    failing = {key: report for key, report in reports.items() if not report.ok}
    if action is EnvironmentAction.RAISE and failing:
        raise SkillEnvironmentException(format_unmet_message(failing), reports)
    return reports
