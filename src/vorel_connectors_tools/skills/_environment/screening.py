"""The screen of proposed requirements: the trust boundary of the environment check.

Whatever an extractor proposes passes `screen_requirements` before a probe sees
a name: a name must fit the pattern of its kind whole, so a proposal such as a
shell command line never reaches a probe.
"""

import logging
import re
from collections.abc import Sequence
from typing import Any

from vorel_connectors_tools.skills._environment.records import ExtractedRequirement, RequirementKind

ENV_VAR_NAME_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
"""An environment variable's name: ASCII letters, digits and underscores, not beginning with a digit."""
PROGRAM_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")
"""A program's name: an ASCII letter or digit, then ASCII letters, digits and ".", "_", "+", "-"."""

_NAME_PATTERNS = {
    RequirementKind.PROGRAM: PROGRAM_NAME_PATTERN,
    RequirementKind.ENV_VAR: ENV_VAR_NAME_PATTERN,
}


def _known_kind(kind: Any, skill_name: str) -> RequirementKind | None:
    """Return the member that ``kind`` stands for (a member, or a string equal to a value), else None."""
    if isinstance(kind, RequirementKind):
        return kind
    if isinstance(kind, str):
        for member in RequirementKind:
            if member.value == kind:
                return member
    logging.getLogger().warning(f"Ignoring requirement of unknown kind for skill '{skill_name}': {kind!r}")
    return None


def screen_requirements(candidates: Sequence[ExtractedRequirement], skill_name: str) -> list[ExtractedRequirement]:
    """Drop implausible and repeated names; programs first, then environment variables.

    This is the trust boundary of the check: every extractor's output passes it
    before a probe sees a name.
    """
    typed = [(_known_kind(candidate.kind, skill_name), candidate) for candidate in candidates]
    screened: list[ExtractedRequirement] = []
    seen: set[tuple[RequirementKind, str]] = set()
    for kind in (RequirementKind.PROGRAM, RequirementKind.ENV_VAR):
        pattern = _NAME_PATTERNS[kind]
        for candidate_kind, candidate in typed:
            if candidate_kind is not kind:
                continue
            name = candidate.name.strip()
            if not name or not pattern.match(name):
                logging.getLogger().warning(f"Ignoring implausible requirement name for skill '{skill_name}': {name!r}")
                continue
            if (kind, name) in seen:
                continue
            seen.add((kind, name))
            screened.append(ExtractedRequirement(kind=kind, name=name, evidence=candidate.evidence))
    return screened
