"""Skill catalogue: the first tier of what an agent is told about its skills.

`build_skill_catalog` finds the skills under a root, validates each one's
``SKILL.md`` frontmatter strictly, and renders the valid ones as a short XML
fragment rooted at ``available_skills``, one ``skill`` element per skill with
its name, description and the absolute location of its ``SKILL.md``. A skill
that fails validation, cannot be read, repeats an earlier name or holds a
character that XML cannot carry is left out and reported as a `SkillDiagnostic`
instead of failing the whole catalogue, so the text is always well-formed XML
that encodes as UTF-8.
"""

import logging
import os
import re
import xml.etree.ElementTree as ET
from collections.abc import Collection
from dataclasses import dataclass
from pathlib import Path

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
)
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter

_SKILL_MD_FILENAME = "SKILL.md"

# What the catalogue's XML cannot carry: the C0 controls other than tab, line feed and
# carriage return, lone surrogates (valid YAML escapes, but never encodable as UTF-8),
# U+FFFE and U+FFFF, which XML 1.0 forbids; and DEL with the C1 controls, which it
# discourages and which parsers refuse.
_NOT_XML_TEXT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\ud800-\udfff\ufffe\uffff]")


@dataclass(frozen=True)
class SkillCatalogEntry:
    """A valid skill included in the catalogue.

    Attributes:
        name: The frontmatter ``name``, stripped of surrounding white space.
        description: The frontmatter ``description``, stripped of surrounding white space.
        location: Absolute path of the skill's ``SKILL.md`` file.
    """

    name: str
    description: str
    location: str


@dataclass(frozen=True)
class SkillDiagnostic:
    """A skill directory that was left out of the catalogue.

    Attributes:
        directory: Absolute path of the left-out skill directory.
        error: Why it was left out.
    """

    directory: str
    error: str


def build_skill_catalog(
    path: str | os.PathLike[str],
    exclude: str | Collection[str] | None = None,
) -> tuple[str, list[SkillDiagnostic]]:
    """Build the catalogue of the valid skills under a skill root.

    Candidates are taken in code-point order of their directory names; each
    is validated with `validate_skill_frontmatter`. A candidate that fails,
    whose name, description or location holds a character that XML cannot
    carry, or that repeats the name of an earlier one, becomes a diagnostic
    (also logged as a warning) and the others go on.

    Args:
        path: A skill directory, or a directory whose non-hidden immediate
            subdirectories are skills; a leading "~" is expanded.
        exclude: Names to hide entirely, matched exactly against a candidate's
            directory name and its stripped skill name; a single string is one name.

    Returns:
        The catalogue text ("" when no skill is valid) and the diagnostics of
        every left-out candidate, in candidate order.

    Raises:
        InvalidSkillException: When ``path`` is not an existing directory.
    """
    # os.path.expanduser leaves "~unknown-user" as it is, where Path.expanduser
    # would raise RuntimeError; such a path is then simply not a directory.
    given = Path(os.path.expanduser(path))
    if not given.is_dir():
        raise InvalidSkillException(f"Skill directory not found: {given}")
    root = given.resolve()
    excluded = {exclude} if isinstance(exclude, str) else set(() if exclude is None else exclude)

    entries: dict[str, SkillCatalogEntry] = {}
    diagnostics: list[SkillDiagnostic] = []
    for candidate in _discover_skill_dirs(root):
        if candidate.name in excluded:
            continue
        location = os.path.join(candidate, _SKILL_MD_FILENAME)
        try:
            frontmatter = validate_skill_frontmatter(Path(location))
        except InvalidSkillFrontmatterException as exc:
            diagnostics.append(SkillDiagnostic(str(candidate), str(exc)))
            continue
        except OSError as exc:
            diagnostics.append(SkillDiagnostic(str(candidate), f"failed to read SKILL.md: {exc}"))
            continue
        name = frontmatter["name"].strip()
        if name in excluded:
            continue
        entry = SkillCatalogEntry(name, frontmatter["description"].strip(), location)
        unfit = _xml_unfit_field(entry)
        if unfit is not None:
            diagnostics.append(SkillDiagnostic(str(candidate), unfit))
            continue
        earlier = entries.get(name)
        if earlier is not None:
            provider_dir = os.path.dirname(earlier.location)
            diagnostics.append(
                SkillDiagnostic(str(candidate), f"duplicate skill name '{name}': already provided by {provider_dir}")
            )
            continue
        entries[name] = entry

    for diagnostic in diagnostics:
        logging.getLogger().warning("Skill excluded from catalog: %s: %s", diagnostic.directory, diagnostic.error)
    if not entries:
        return "", diagnostics
    return _render_catalog_xml(list(entries.values())), diagnostics


def _xml_unfit_field(entry: SkillCatalogEntry) -> str | None:
    """Return why an entry cannot be written into the catalogue's XML, or None when it can.

    The text names the field and the code point, never the character itself.
    """
    for field in ("name", "description", "location"):
        found = _NOT_XML_TEXT.search(getattr(entry, field))
        if found is not None:
            return f"skill {field} holds a character that XML cannot carry: U+{ord(found.group()):04X}"
    return None


def _discover_skill_dirs(root: Path) -> list[Path]:
    """Return the candidate skill directories under a resolved root directory.

    A root holding ``SKILL.md`` itself is one skill. Otherwise its direct
    subdirectories (symbolic links followed) that are not hidden and hold a
    ``SKILL.md`` file are the candidates, sorted by name in code-point order.
    """
    if os.path.isfile(os.path.join(root, _SKILL_MD_FILENAME)):
        return [root]
    names = []
    with os.scandir(root) as listing:
        for entry in listing:
            if entry.name.startswith("."):
                continue
            try:
                if not entry.is_dir():
                    continue
            except OSError:
                continue
            if os.path.isfile(os.path.join(entry.path, _SKILL_MD_FILENAME)):
                names.append(entry.name)
    names.sort()
    return [root / name for name in names]


def _render_catalog_xml(entries: list[SkillCatalogEntry]) -> str:
    """Render catalogue entries, in the given order, as the ``available_skills`` XML text."""
    root = ET.Element("available_skills")
    for entry in entries:
        skill = ET.SubElement(root, "skill")
        ET.SubElement(skill, "name").text = entry.name
        ET.SubElement(skill, "description").text = entry.description
        ET.SubElement(skill, "location").text = entry.location
    ET.indent(root, space="  ")
    return ET.tostring(root, encoding="unicode")
