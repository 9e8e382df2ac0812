"""Checking modes of a skill installation and strict SKILL.md frontmatter validation.

A skill installation runs under one of two checking modes:

- ``ValidationMode.LAX``: the skill's ``SKILL.md`` must exist and be non-empty.
  This is the behaviour installations had before strict checking existed.
- ``ValidationMode.STRICT``: everything LAX requires, plus the YAML frontmatter
  of ``SKILL.md`` must satisfy the Agent Skills specification: the required
  fields ``name`` and ``description`` and, only when present, the optional
  fields ``license``, ``compatibility``, ``metadata`` and ``allowed-tools``.

Absent optional fields and fields that no rule owns (agent-specific
extensions such as ``model`` or ``context``) are not validated in either mode.
"""

import re
import unicodedata
from abc import ABC, abstractmethod
from enum import StrEnum
from pathlib import Path
from typing import Any, NoReturn

import yaml

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
)

_NAME_MAX_LENGTH = 64
_DESCRIPTION_MAX_LENGTH = 1024
_COMPATIBILITY_MAX_LENGTH = 500

_FRONTMATTER_PATTERN = re.compile(r"\A---[ \t]*\r?\n(.*?)^---[ \t]*\r?(?:\n|\Z)", re.DOTALL | re.MULTILINE)
_OPENING_LINE_PATTERN = re.compile(r"---[ \t]*\r?")


class ValidationMode(StrEnum):
    """Checking mode applied to a skill during installation."""

    LAX = "lax"
    STRICT = "strict"


def coerce_validation_mode(checking: ValidationMode | str) -> ValidationMode:
    """Normalize a user-supplied checking mode to a ValidationMode.

    Strings are matched case-insensitively against the mode values; nothing
    else (such as surrounding white space) is forgiven.

    Args:
        checking: A ``ValidationMode`` member or its value in any letter case.

    Returns:
        The matching member; a member passed in is returned as it is.

    Raises:
        InvalidSkillException: When ``checking`` names no checking mode.
    """
    if isinstance(checking, ValidationMode):
        return checking
    text = checking if isinstance(checking, str) else str(checking)
    try:
        return ValidationMode(text.lower())
    except ValueError:
        raise InvalidSkillException(f"Invalid checking mode: {checking!r}; expected 'lax' or 'strict'") from None


class FieldValidator(ABC):
    """Validates one frontmatter field against the Agent Skills specification.

    It decides whether the field must be present and leaves the checks of a
    present value to ``validate_value``.

    Args:
        field: The frontmatter key this validator owns, also named in every message.
        required: Whether the key must be present.
    """

    def __init__(self, field: str, required: bool = False) -> None:
        self.field = field
        self.required = required

    def validate(self, frontmatter: dict[str, Any]) -> None:
        """Check the field in a parsed frontmatter mapping.

        A present key is always validated, also when its value is null.

        Args:
            frontmatter: The parsed frontmatter; it is not modified.

        Raises:
            InvalidSkillFrontmatterException: When a required key is absent or
                the value breaks a rule.
        """
        if self.field not in frontmatter:
            if self.required:
                raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is missing required field '{self.field}'")
            return
        self.validate_value(frontmatter[self.field])

    @abstractmethod
    def validate_value(self, value: Any) -> None:
        """Check one raw value found under the field's key.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: When the value breaks a rule.
        """

    def _fail(self, detail: str) -> NoReturn:
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter field '{self.field}' {detail}")


class StringFieldValidator(FieldValidator):
    """Validates a frontmatter field that must be a YAML string.

    Args:
        field: The frontmatter key this validator owns.
        required: Whether the key must be present.
        max_length: Largest accepted length of the normalised value in code
            points; None for no limit.
        allow_blank: Whether an empty or white-space-only value is accepted.
    """

    def __init__(
        self,
        field: str,
        required: bool = False,
        max_length: int | None = None,
        allow_blank: bool = True,
    ) -> None:
        super().__init__(field, required)
        self.max_length = max_length
        self.allow_blank = allow_blank

    def validate_value(self, value: Any) -> None:
        """Check that the value is a string, then its blankness, length and own rules.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: On the first rule that fails.
        """
        if not isinstance(value, str):
            self._fail("must be a string")
        value = self._normalize(value)
        if not self.allow_blank and not value.strip():
            self._fail("cannot be empty")
        if self.max_length is not None and len(value) > self.max_length:
            self._fail(f"must be at most {self.max_length} characters")
        self._validate_normalized(value)

    def _normalize(self, value: str) -> str:
        return value

    def _validate_normalized(self, value: str) -> None:
        return None


class NameFieldValidator(StringFieldValidator):
    """Validates the required 'name' field, mirroring skills-ref semantics.

    The value is stripped and NFKC-normalised before the rules run; it must
    then be non-blank, at most 64 code points, lower case, free of leading,
    trailing and consecutive hyphens, and made of letters, numbers and hyphens.

    Args:
        field: The frontmatter key this validator owns.
        required: Whether the key must be present.
    """

    def __init__(self, field: str, required: bool = False) -> None:
        super().__init__(field, required, _NAME_MAX_LENGTH, False)

    def _normalize(self, value: str) -> str:
        return unicodedata.normalize("NFKC", value.strip())

    def _validate_normalized(self, value: str) -> None:
        if value != value.lower():
            self._fail("must be lowercase")
        if value.startswith("-") or value.endswith("-"):
            self._fail("cannot start or end with a hyphen")
        if "--" in value:
            self._fail("cannot contain consecutive hyphens")
        for char in value:
            # str.isalnum() is exactly: category Lu/Ll/Lt/Lm/Lo, or numeric
            # type Decimal/Digit/Numeric.
            if not (char.isalnum() or char == "-"):
                self._fail("may only contain letters, numbers, and hyphens")


class MetadataFieldValidator(FieldValidator):
    """Validates the optional 'metadata' field (string-to-string mapping)."""

    def validate_value(self, value: Any) -> None:
        """Check that the value is a mapping whose keys and values are all strings.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: When the value is not a mapping or
                holds a key or value that is not a string.
        """
        if not isinstance(value, dict):
            self._fail("must be a mapping")
        for key, item in value.items():
            if not isinstance(key, str) or not isinstance(item, str):
                self._fail("keys and values must be strings")


_FIELD_VALIDATORS: tuple[FieldValidator, ...] = (
    NameFieldValidator("name", required=True),
    StringFieldValidator("description", required=True, max_length=_DESCRIPTION_MAX_LENGTH, allow_blank=False),
    StringFieldValidator("license"),
    StringFieldValidator("compatibility", max_length=_COMPATIBILITY_MAX_LENGTH, allow_blank=False),
    MetadataFieldValidator("metadata"),
    StringFieldValidator("allowed-tools"),
)


def _extract_frontmatter(content: str) -> dict[str, Any]:
    """Cut the YAML frontmatter block out of a SKILL.md text and parse it.

    Args:
        content: The whole text of a ``SKILL.md``.

    Returns:
        The parsed frontmatter mapping.

    Raises:
        InvalidSkillFrontmatterException: When the block is missing or
            malformed, is not valid YAML, or is not a mapping.
    """
    if not content.startswith("---"):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter not found: first line must be '---'")
    first_line = content.split("\n", 1)[0]
    if _OPENING_LINE_PATTERN.fullmatch(first_line) is None:
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter opening line must be exactly '---'")
    match = _FRONTMATTER_PATTERN.match(content)
    if match is None:
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter is missing its closing '---'")
    try:
        # The pure-Python safe loader, on purpose: the C loader accepts input
        # (a tab after a colon) that the pure one refuses.
        parsed = yaml.safe_load(match.group(1))
    except Exception as exc:
        # Beside YAMLError the loader lets ValueError (impossible dates),
        # KeyError and AttributeError (bad explicit tags) and RecursionError
        # (deep nesting) escape; each of them is a fault of this one file.
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is not valid YAML: {exc}") from exc
    if not isinstance(parsed, dict):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter must be a YAML mapping of fields")
    return parsed


def validate_skill_frontmatter(skill_md_path: Path) -> dict[str, Any]:
    """Validate a SKILL.md file's frontmatter against the Agent Skills specification.

    The file is read as strict UTF-8 (one leading byte-order mark dropped, line
    ends translated), its frontmatter block parsed with the YAML safe loader
    and checked field by field: ``name``, ``description``, ``license``,
    ``compatibility``, ``metadata`` and ``allowed-tools``, stopping at the
    first failure.

    Args:
        skill_md_path: Path of the ``SKILL.md`` file.

    Returns:
        The parsed frontmatter mapping, unchanged: every key, including keys no
        rule owns, with its raw value.

    Raises:
        InvalidSkillFrontmatterException: For every encoding, layout, parse and
            field fault.
        OSError: When the file cannot be opened or read, unchanged.
    """
    with open(skill_md_path, encoding="utf-8-sig") as stream:
        try:
            content = stream.read()
        except UnicodeDecodeError:
            raise InvalidSkillFrontmatterException("SKILL.md is not valid UTF-8") from None
    frontmatter = _extract_frontmatter(content)
    for validator in _FIELD_VALIDATORS:
        validator.validate(frontmatter)
    return frontmatter
