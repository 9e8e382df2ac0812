"""The screen of proposed requirements: the trust boundary of the environment check.

Whatever an extractor proposes passes `screen_requirements` before a probe sees
a name: a name must fit the pattern of its kind whole, so a proposal such as a
shell command line never reaches a probe.
"""

import logging
import re
import reprlib
from collections.abc import Sequence
from typing import Any

from vorel_connectors_tools.skills._environment.records import ExtractedRequirement, RequirementKind
from vorel_connectors_tools.skills.exceptions.exception import SkillLLMException

ENV_VAR_NAME_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
"""An environment variable's name: ASCII letters, digits and underscores, not beginning with a digit."""
PROGRAM_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")
"""A program's name: an ASCII letter or digit, then ASCII letters, digits and ".", "_", "+", "-"."""

REQUIREMENT_LIMIT = 256
"""The most requirements, after screening, that the check takes for one skill.

A declaration is read up to 500 characters, which cannot name more; an
extractor proposing more is not answering it, and each name would cost a probe
(a search of the executable path) on the caller's thread.
"""

_NAME_PATTERNS = {
    RequirementKind.PROGRAM: PROGRAM_NAME_PATTERN,
    RequirementKind.ENV_VAR: ENV_VAR_NAME_PATTERN,
}


# How many of the proposals ignored for one reason a warning names, and how much of each it shows.
_SHOWN_IGNORED = 5
_SHOWN = reprlib.Repr(maxstring=80, maxother=80, maxlevel=2, maxdict=4, maxlist=4, maxtuple=4, maxset=4)


def warn_ignored(ignored: Sequence[Any], singular: str, plural: str, skill_name: str) -> None:
    """Log one warning for the proposals of a skill ignored for one reason: their count and the first few.

    A reply that names thousands of bogus requirements gives one line, not one per name.

    Args:
        ignored: The ignored names or entries, in order; nothing is logged when it is empty.
        singular: What one of them is, for example "implausible requirement name".
        plural: What several of them are.
        skill_name: The skill concerned.
    """
    if not ignored:
        return
    shown = ", ".join(_SHOWN.repr(item) for item in ignored[:_SHOWN_IGNORED])
    if len(ignored) == 1:
        logging.getLogger().warning(f"Ignoring {singular} for skill '{skill_name}': {shown}")
        return
    more = f" and {len(ignored) - _SHOWN_IGNORED} more" if len(ignored) > _SHOWN_IGNORED else ""
    logging.getLogger().warning(f"Ignoring {len(ignored)} {plural} for skill '{skill_name}': {shown}{more}")


def _known_kind(kind: Any) -> RequirementKind | None:
    """Return the member that ``kind`` stands for (a member, or a string equal to a value), else None."""
    if isinstance(kind, RequirementKind):
        return kind
    if isinstance(kind, str):
        for member in RequirementKind:
            if member.value == kind:
                return member
    return None


def screen_requirements(candidates: Sequence[ExtractedRequirement], skill_name: str) -> list[ExtractedRequirement]:
    """Drop implausible and repeated names; programs first, then environment variables.

    This is the trust boundary of the check: every extractor's output passes it
    before a probe sees a name. What it drops for an unknown kind or a name that
    fits no pattern is logged once for each of the two reasons.

    Args:
        candidates: The proposals of an extractor.
        skill_name: The skill concerned, for messages.

    Returns:
        The screened, deduplicated proposals.

    Raises:
        SkillLLMException: More than `REQUIREMENT_LIMIT` proposals pass the screen.
    """
    typed = [(_known_kind(candidate.kind), candidate) for candidate in candidates]
    unknown = [candidate.kind for kind, candidate in typed if kind is None]
    warn_ignored(unknown, "requirement of unknown kind", "requirements of unknown kind", skill_name)
    screened: list[ExtractedRequirement] = []
    implausible: list[str] = []
    seen: set[tuple[RequirementKind, str]] = set()
    for kind in (RequirementKind.PROGRAM, RequirementKind.ENV_VAR):
        pattern = _NAME_PATTERNS[kind]
        for candidate_kind, candidate in typed:
            if candidate_kind is not kind:
                continue
            name = candidate.name.strip()
            if not name or not pattern.match(name):
                implausible.append(name)
                continue
            if (kind, name) in seen:
                continue
            seen.add((kind, name))
            screened.append(ExtractedRequirement(kind=kind, name=name, evidence=candidate.evidence))
    warn_ignored(implausible, "implausible requirement name", "implausible requirement names", skill_name)
    if len(screened) > REQUIREMENT_LIMIT:
        raise SkillLLMException(
            f"Requirement extraction proposed {len(screened)} requirements for skill '{skill_name}', "
            f"more than the {REQUIREMENT_LIMIT} that a compatibility declaration can name"
        )
    return screened
