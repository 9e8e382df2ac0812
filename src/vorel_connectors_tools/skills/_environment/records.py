"""The vocabulary of the environment check: actions, kinds, records, protocols and the default probe.

Every record is a frozen data class and every injectable behaviour a
runtime-checkable protocol; the public module `skills.environment` offers them
all under their own names.
"""

import os
import shutil
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from enum import StrEnum
from typing import Protocol, runtime_checkable

from vorel_connectors_tools.skills.exceptions.exception import InvalidSkillException


class EnvironmentAction(StrEnum):
    """What a validation run does when a requirement is unmet."""

    RAISE = "raise"
    NONE = "none"


class RequirementKind(StrEnum):
    """The kind of an environment requirement."""

    PROGRAM = "program"
    ENV_VAR = "env_var"


def coerce_environment_action(action: EnvironmentAction | str) -> EnvironmentAction:
    """Normalise an action argument to an `EnvironmentAction` member.

    Args:
        action: A member, or its value as a string in any letter case.

    Returns:
        The matching `EnvironmentAction` member.

    Raises:
        InvalidSkillException: When ``action`` names no member.
    """
    if isinstance(action, EnvironmentAction):
        return action
    if isinstance(action, str):
        lowered = action.lower()
        for member in EnvironmentAction:
            if member.value == lowered:
                return member
    raise InvalidSkillException(f"Invalid default_action: {action!r}; expected 'raise' or 'none'")


@dataclass(frozen=True)
class ExtractedRequirement:
    """A requirement proposed by an extractor, before any check.

    Attributes:
        kind: Whether ``name`` is a program or an environment variable.
        name: The proposed name.
        evidence: A short quote from the declaration, or the reason for the proposal.
    """

    kind: RequirementKind
    name: str
    evidence: str = ""


@dataclass(frozen=True)
class EnvironmentRequirement:
    """One requirement, checked against the target environment.

    Attributes:
        kind: Whether ``name`` is a program or an environment variable.
        name: The screened name.
        satisfied: Whether the environment satisfies the requirement.
        evidence: The extractor's quote or reason, carried over unchanged.
        detail: Human-readable outcome of the check.
    """

    kind: RequirementKind
    name: str
    satisfied: bool
    evidence: str
    detail: str


@dataclass(frozen=True)
class EnvironmentReport:
    """The environment requirements of one skill with their outcomes.

    Attributes:
        skill_name: The resolved skill name.
        directory: The absolute path of the skill directory.
        compatibility: The stripped declaration that was analysed, or None when
            the skill was skipped.
        requirements: The checked requirements: programs first, then environment
            variables.
    """

    skill_name: str
    directory: str
    compatibility: str | None
    requirements: tuple[EnvironmentRequirement, ...]

    @property
    def unmet(self) -> tuple[EnvironmentRequirement, ...]:
        """The requirements that are not satisfied, in order."""
        return tuple(requirement for requirement in self.requirements if not requirement.satisfied)

    @property
    def ok(self) -> bool:
        """True when every requirement is satisfied."""
        return not self.unmet

    @property
    def skipped(self) -> bool:
        """True when the skill declared nothing to check (or its frontmatter was invalid)."""
        return self.compatibility is None


@runtime_checkable
class RequirementExtractor(Protocol):
    """Proposes the requirements that a compatibility declaration names (blocking).

    Whatever ``extract`` returns is untrusted: the validation run screens and
    deduplicates it before any probe sees a name.
    """

    def extract(self, skill_name: str, compatibility: str) -> Sequence[ExtractedRequirement]:
        """Propose candidate requirements.

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Candidate requirements.
        """


@runtime_checkable
class AsyncRequirementExtractor(Protocol):
    """Proposes requirements from a coroutine; usable only with `avalidate_environment`."""

    async def extract(self, skill_name: str, compatibility: str) -> Sequence[ExtractedRequirement]:
        """Propose candidate requirements, as `RequirementExtractor.extract` does, from a coroutine."""


@runtime_checkable
class EnvironmentProbe(Protocol):
    """Looks up programs and variables in the environment a skill will run in.

    Both methods must be synchronous and are only ever given screened names.
    """

    def which(self, program: str) -> str | None:
        """Return the resolved path of ``program``, or None when it is absent.

        Args:
            program: A screened executable name.

        Returns:
            The executable's path, or None.
        """

    def getenv(self, name: str) -> str | None:
        """Return the value of variable ``name``, or None when it is unset.

        Args:
            name: A screened variable name.

        Returns:
            The variable's value, or None.
        """


@dataclass(frozen=True)
class LocalEnvironmentProbe:
    """Probe of the current process: ``shutil.which`` and the process environment.

    Attributes:
        env: The source of environment variables; None means ``os.environ`` at the
            moment of each lookup. Program lookup always uses the process's own
            search path. The mapping is left out of the representation, since it
            usually holds secrets.
    """

    env: Mapping[str, str] | None = field(default=None, repr=False)

    def which(self, program: str) -> str | None:
        """Return ``shutil.which(program)``.

        Args:
            program: The executable name.

        Returns:
            The executable's path, or None.
        """
        return shutil.which(program)

    def getenv(self, name: str) -> str | None:
        """Return the variable's value from ``env``, or from the process environment.

        Args:
            name: The variable name.

        Returns:
            The stored value unchanged, or None when the name is absent.
        """
        source = os.environ if self.env is None else self.env
        return source.get(name)
