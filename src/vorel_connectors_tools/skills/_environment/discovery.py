"""Skill discovery for the environment check: the candidate folders and what each declares."""

import logging
from collections.abc import Iterator
from pathlib import Path

from vorel_connectors_tools.skills.exceptions.exception import InvalidSkillException, InvalidSkillFrontmatterException
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter

SKILL_MD_FILENAME = "SKILL.md"
"""The file that marks a skill folder and holds its frontmatter."""
COMPATIBILITY_FIELD = "compatibility"
"""The frontmatter key of a skill's declaration."""


def discover_skill_dirs(root: Path) -> list[Path]:
    """List the skill folders under a resolved root: the root itself, or its skill children by name."""
    if (root / SKILL_MD_FILENAME).is_file():
        return [root]
    found = [
        entry
        for entry in root.iterdir()
        if entry.is_dir() and not entry.name.startswith(".") and (entry / SKILL_MD_FILENAME).is_file()
    ]
    return sorted(found, key=lambda entry: entry.name)


def load_skill_metadata(skill_dir: Path) -> tuple[str, str | None]:
    """Return a skill's report name and its stripped compatibility declaration (or None).

    Invalid frontmatter is logged and yields the folder name with no declaration.

    Raises:
        InvalidSkillException: When ``SKILL.md`` cannot be read.
    """
    try:
        frontmatter = validate_skill_frontmatter(skill_dir / SKILL_MD_FILENAME)
    except InvalidSkillFrontmatterException as exc:
        logging.getLogger().warning(
            f"Skill at {skill_dir} has invalid frontmatter; skipping environment validation: {exc}"
        )
        return skill_dir.name, None
    except OSError as exc:
        raise InvalidSkillException(f"Failed to read SKILL.md in {skill_dir}: {exc}") from exc
    compatibility = frontmatter.get(COMPATIBILITY_FIELD)
    declaration = compatibility.strip() if isinstance(compatibility, str) and compatibility.strip() else None
    return frontmatter["name"].strip(), declaration


def matching_skills(root: Path, skill_name: str | None) -> Iterator[tuple[Path, str, str | None]]:
    """Yield (folder, name, declaration) for each discovered skill that passes the filter.

    Every candidate's ``SKILL.md`` is read, also those the filter passes over; the
    next candidate is read only when the caller asks for it.
    """
    for skill_dir in discover_skill_dirs(root):
        name, compatibility = load_skill_metadata(skill_dir)
        if skill_name is not None and skill_name not in (skill_dir.name, name):
            continue
        yield skill_dir, name, compatibility
