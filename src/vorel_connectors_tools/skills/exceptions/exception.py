"""Skill-related exceptions."""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vorel_connectors_tools.skills.environment import EnvironmentReport


class SkillException(Exception):
    """Base exception for skill-related errors."""


class SkillSourceException(SkillException):
    """Exception raised for skill source errors."""


class SkillNotFoundException(SkillSourceException):
    """Exception raised when a skill is not found."""


class InvalidSkillException(SkillException):
    """Exception raised when a skill is invalid.

    Typically no ``SKILL.md`` can be detected in the linked source (missing or
    empty); also raised for a skill directory that does not exist and for an
    unrecognised checking mode.
    """


class InvalidSkillFrontmatterException(InvalidSkillException):
    """Exception raised when SKILL.md frontmatter fails strict validation.

    The YAML frontmatter of a ``SKILL.md`` is missing, malformed, or violates
    the Agent Skills specification.
    """


class SkillInstallationException(SkillException):
    """Exception raised when a skill fails to install."""


class SkillSecurityException(SkillException):
    """Exception raised when a skill fails security checks."""


class SkillLLMException(SkillException):
    """Exception raised when an LLM-backed skill check fails."""


class SkillLLMUnavailableException(SkillLLMException):
    """Exception raised when LLM support is not installed."""


class SkillEnvironmentException(SkillException):
    """Exception raised when a skill's environment requirements are unmet.

    The exception carries the complete per-skill reports, so that callers can
    see exactly which programs or environment variables are missing without
    running the check again.

    Args:
        message: Human-readable summary of the unmet requirements.
        reports: Every report of the validation call, keyed by skill name;
            None gives a new empty mapping.

    Attributes:
        reports: The mapping given, not copied, or a new empty mapping.
    """

    def __init__(self, message: str, reports: "dict[str, EnvironmentReport] | None" = None) -> None:
        super().__init__(message)
        self.reports: dict[str, EnvironmentReport] = {} if reports is None else reports
