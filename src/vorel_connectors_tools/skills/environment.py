"""Environment check for Agent Skills.

A skill may declare, in the ``compatibility`` field of its ``SKILL.md``
frontmatter, the command-line programs and environment variables it needs.
This module turns such a declaration into a per-skill `EnvironmentReport`:

1. an extractor proposes candidate requirements (by default one language-model
   completion through ``litellm``; any object with an ``extract`` method will do);
2. every proposal is screened against fixed name patterns and deduplicated, so a
   hallucinated or hostile name (a whole shell command line, say) is discarded;
3. a probe checks each survivor deterministically (by default ``shutil.which`` and
   the process environment, read at the moment of the check).

The extractor only proposes; the probe decides. Only a skill's name and its
declaration ever reach the extractor, and a variable's value never enters a
report, a message or a log line.

Every step of the check is a name of this module, looked up here when the check
runs: patching ``environment.shutil.which``, ``environment.validate_skill_frontmatter``
or ``environment._screen_requirements`` changes what both entry points do. What
no caller names (the masking of secrets, the litellm transport, the loops of
blocking calls, the bounds) lives in the private package ``_environment``.
"""

import asyncio
import inspect
import json
import logging
import os
import re
import shutil
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from enum import StrEnum
from pathlib import Path
from typing import Any, Protocol, runtime_checkable

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillEnvironmentException,
    SkillException,
    SkillLLMException,
    SkillLLMUnavailableException,
    SkillNotFoundException,
)
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter

_SKILL_MD_FILENAME = "SKILL.md"
"""The file that marks a skill folder and holds its frontmatter."""
_COMPATIBILITY_FIELD = "compatibility"
"""The frontmatter key of a skill's declaration."""
_ENV_VAR_NAME_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
"""An environment variable's name: ASCII letters, digits and underscores, not beginning with a digit."""
_PROGRAM_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")
"""A program's name: an ASCII letter or digit, then ASCII letters, digits and ".", "_", "+", "-"."""
_SYSTEM_PROMPT = (
    "You are a precise analyzer of agent skills. Given the compatibility declaration from a skill's "
    "SKILL.md frontmatter, you identify the runtime requirements it names: command-line programs the "
    "skill needs on PATH and environment variables it needs set. You respond with a single JSON object "
    "only - no prose, no markdown."
)
"""The system prompt of requirement extraction."""
_USER_PROMPT_TEMPLATE = "\n".join(
    [
        "Analyze the following skill compatibility declaration and list the runtime environment requirements it names.",
        "",
        "Skill name: {skill_name}",
        "",
        "Compatibility declaration:",
        "{compatibility}",
        "",
        "Return a single JSON object with exactly this shape:",
        '{{"programs": [{{"name": "<executable name>", "evidence": "<short quote or reason from the declaration>"}}], '
        '"env_vars": [{{"name": "<ENV_VAR_NAME>", "evidence": "<short quote or reason from the declaration>"}}]}}',
        "",
        "Rules:",
        "- Include only requirements the declaration explicitly names or unambiguously implies.",
        '- "programs" are executables required on PATH (for example "gh", "docker", "uv"). A named runtime such as '
        'Python or Node.js counts as its executable ("python3", "node"). Use the bare executable name without '
        "arguments, versions, or paths.",
        '- "env_vars" are environment variables the skill requires (for example "GH_TOKEN"). Use the exact variable name.',
        "- Ignore requirements that are neither a program nor an environment variable (operating systems, network "
        "access, intended products, hardware).",
        "- Do not include programming-language packages or libraries; only executables and environment variables.",
        "- Do not speculate: omit anything optional or hypothetical.",
        "- Use empty arrays when there are none.",
        "- Respond with the JSON object only.",
    ]
)
"""The user prompt template, with the places ``skill_name`` and ``compatibility``."""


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

    env: Mapping[str, str] | None = None

    def __repr__(self) -> str:
        """Name the class; the variables, which usually hold secrets, are left out."""
        return f"{type(self).__qualname__}()"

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


def build_requirements_prompt(skill_name: str, compatibility: str) -> tuple[str, str]:
    """Render the prompt pair that asks a language model for a skill's requirements.

    Args:
        skill_name: The resolved skill name.
        compatibility: The skill's compatibility declaration.

    Returns:
        The system prompt and the rendered user prompt.
    """
    return _SYSTEM_PROMPT, _USER_PROMPT_TEMPLATE.format(skill_name=skill_name, compatibility=compatibility)


def parse_requirements_response(content: str, skill_name: str) -> list[ExtractedRequirement]:
    """Turn a language model's reply into screened, deduplicated requirements.

    The reply is one JSON object, optionally inside a Markdown code fence, with
    the arrays "programs" and "env_vars". A reply longer than 16 Mi characters is
    refused before it is read. Malformed entries are skipped and implausible
    names dropped by the screen, with one warning for each of the two that gives
    their count and the first few.

    Args:
        content: The raw assistant message text.
        skill_name: The skill the reply is about, for messages.

    Returns:
        The candidates: programs first, then environment variables.

    Raises:
        SkillLLMException: When the reply is too long, not a JSON object, or proposes more requirements
            than the check takes (256 for one skill).
    """
    from vorel_connectors_tools.skills._environment import support

    if len(content) > support.REPLY_LIMIT_CHARACTERS:
        raise SkillLLMException(
            f"LLM returned too long a reply for skill '{skill_name}': {len(content)} characters, "
            f"more than the {support.REPLY_LIMIT_CHARACTERS} accepted"
        )
    text = _strip_code_fences(content)
    try:
        decoded = json.loads(text)
    except json.JSONDecodeError as exc:
        raise SkillLLMException(f"LLM returned unparseable requirements for skill '{skill_name}': {exc}") from exc
    if not isinstance(decoded, Mapping):
        raise SkillLLMException(f"LLM returned unparseable requirements for skill '{skill_name}': not a JSON object")

    candidates: list[ExtractedRequirement] = []
    malformed: list[Any] = []
    for kind, key in ((RequirementKind.PROGRAM, "programs"), (RequirementKind.ENV_VAR, "env_vars")):
        entries = decoded.get(key, [])
        if not isinstance(entries, list):
            logging.getLogger().warning(f"Ignoring non-list '{key}' from LLM for skill '{skill_name}'")
            continue
        for entry in entries:
            name = entry.get("name") if isinstance(entry, Mapping) else None
            if not isinstance(name, str) or not name.strip():
                malformed.append(entry)
                continue
            evidence = entry.get("evidence")
            candidates.append(
                ExtractedRequirement(
                    kind=kind,
                    name=name.strip(),
                    evidence=evidence.strip() if isinstance(evidence, str) else "",
                )
            )
    support.warn_ignored(malformed, "malformed LLM requirement entry", "malformed LLM requirement entries", skill_name)
    return _screen_requirements(candidates, skill_name)


@dataclass(frozen=True)
class LiteLLMRequirementExtractor:
    """The default extractor: one chat completion through ``litellm``.

    Each attempt at the request, reply included, is bounded as a whole by the
    "timeout" of dictionary credentials (120 seconds when they name none), and a
    failed attempt is repeated at most "max_retries" times (two when they name
    none). The provider is asked for a short answer: "max_tokens" is 4,096 unless
    dictionary credentials set "max_tokens" or "max_completion_tokens". Secret
    values of the credentials, and the query values and password of the
    endpoint, never appear in what a failure raises.

    Attributes:
        llm_name: Model name, for example "gpt-4o-mini".
        llm_provider: Provider name, for example "openai".
        llm_url: Custom endpoint, sent as ``api_base``.
        credentials: An API key, or a dictionary of provider keyword arguments
            (a mapping of another kind is not read); None leaves credential
            lookup to ``litellm``. Left out of the representation, which shows
            ``llm_url`` with the values of its query and its password masked.
        temperature: Sampling temperature; None omits it from the request.
    """

    llm_name: str
    llm_provider: str
    llm_url: str | None = None
    credentials: str | Mapping[str, Any] | None = None
    temperature: float | None = 0

    def __repr__(self) -> str:
        """Name the class and its fields; the endpoint's secret parts are masked and the credentials left out."""
        from vorel_connectors_tools.skills._environment.masking import SecretMasker

        llm_url = self.llm_url
        if isinstance(llm_url, str):
            llm_url = SecretMasker.of(self.credentials, llm_url).mask(llm_url)
        return (
            f"{type(self).__qualname__}(llm_name={self.llm_name!r}, llm_provider={self.llm_provider!r}, "
            f"llm_url={llm_url!r}, temperature={self.temperature!r})"
        )

    def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Ask the model which programs and variables the declaration names (blocking).

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Screened, deduplicated candidates, programs first.

        Raises:
            SkillLLMUnavailableException: When ``litellm`` is not installed.
            SkillLLMException: When the request fails, or the reply is empty,
                too long or not a JSON object, or proposes more requirements
                than the check takes.
        """
        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        model = f"{self.llm_provider.strip()}/{self.llm_name.strip()}"
        content = self._request_completion(model, system_prompt, user_prompt, skill_name)
        return parse_requirements_response(content, skill_name)

    def _request_completion(self, model: str, system_prompt: str, user_prompt: str, skill_name: str) -> str:
        """Send the completion request and return the reply text unchanged (blocking).

        The request runs on an event loop of its own, so that each attempt can be
        bounded as a whole; when the calling thread already runs a loop, that
        loop is left alone and the request runs on another thread. Either way
        Ctrl-C ends the call within moments: the request in flight is cut and no
        further attempt starts.

        Args:
            model: The ``litellm`` model string "{provider}/{name}".
            system_prompt: The system message.
            user_prompt: The user message.
            skill_name: The skill concerned, for messages.

        Returns:
            The assistant's reply text.

        Raises:
            SkillLLMUnavailableException: When ``litellm`` is not installed.
            SkillLLMException: When the request fails or the reply is empty.
        """
        from vorel_connectors_tools.skills._environment import loops, transport

        litellm = transport.import_litellm()

        async def complete() -> str:
            try:
                return await transport.complete_for(self, litellm, model, system_prompt, user_prompt, skill_name)
            finally:
                await transport.settle_litellm_logging()

        return loops.run_on_own_loop(complete)


@dataclass(frozen=True)
class HalvoInferenceRequirementExtractor:
    """Asynchronous extractor over a ``halvo_inference`` invoker built by the caller.

    The caller's credentials, retry policy and tracing stay in force. Usable only
    with `avalidate_environment`, which awaits ``extract`` on the caller's loop.

    Attributes:
        lm_invoker: An already-built language-model invoker.
    """

    lm_invoker: Any

    async def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Ask the invoker which programs and variables the declaration names.

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Screened, deduplicated candidates, programs first.

        Raises:
            ImportError: When ``halvo_inference`` is not installed.
            SkillLLMException: When the reply is too long or not a JSON object,
                or proposes more requirements than the check takes.
        """
        from halvo_inference.schema import Message

        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        invoke = self.lm_invoker.invoke
        output = await invoke([Message.system(system_prompt), Message.user(user_prompt)])
        # A long reply takes seconds to read and screen: off the caller's loop.
        return await asyncio.to_thread(parse_requirements_response, _read_invoker_output(output), skill_name)

    @classmethod
    def from_model_id(
        cls,
        model_id: str,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
    ) -> "HalvoInferenceRequirementExtractor":
        """Build the extractor over a new invoker for ``model_id``.

        The invoker's configuration gets a "timeout": the one ``config`` already
        holds, else the "timeout" of dictionary credentials, else 120 seconds.

        Args:
            model_id: The model, as "{provider}/{name}" (for example "openai/gpt-4o-mini").
            credentials: An API key, a credential dictionary, or None.
            config: Extra invoker configuration, or None; it is not modified.

        Returns:
            An instance of the class on which the method is called.

        Raises:
            SkillLLMUnavailableException: When ``halvo_inference`` is not installed.
        """
        from vorel_connectors_tools.skills._environment import transport

        try:
            from halvo_inference.builder import build_lm_invoker
        except ImportError as exc:
            raise SkillLLMUnavailableException(
                "halvo-inference is not installed; pass an already-built lm_invoker to "
                "HalvoInferenceRequirementExtractor, or install halvo-inference"
            ) from exc
        settings = dict(config or {})
        if "timeout" not in settings:
            if isinstance(credentials, dict) and "timeout" in credentials:
                settings["timeout"] = credentials["timeout"]
            else:
                settings["timeout"] = transport.LLM_TIMEOUT_SECONDS
        invoker = build_lm_invoker(model_id=model_id, credentials=credentials, config=settings)
        return cls(lm_invoker=invoker)


def _read_invoker_output(output: Any) -> str:
    """Return the reply text of an invoker's result: a string, or its ``text`` or ``response``."""
    if isinstance(output, str):
        return output
    text = getattr(output, "text", None)
    if text:
        return text
    response = getattr(output, "response", "")
    if response:
        return response
    return ""


def _discover_skill_dirs(root: Path) -> list[Path]:
    """List the skill folders under a resolved root: the root itself, or its skill children by name."""
    if (root / _SKILL_MD_FILENAME).is_file():
        return [root]
    found = [
        entry
        for entry in root.iterdir()
        if entry.is_dir() and not entry.name.startswith(".") and (entry / _SKILL_MD_FILENAME).is_file()
    ]
    return sorted(found, key=lambda entry: entry.name)


def _load_skill_metadata(skill_dir: Path) -> tuple[str, str | None]:
    """Return a skill's report name and its stripped compatibility declaration (or None).

    Invalid frontmatter is logged and yields the folder name with no declaration.

    Raises:
        InvalidSkillException: When ``SKILL.md`` cannot be read.
    """
    try:
        frontmatter = validate_skill_frontmatter(skill_dir / _SKILL_MD_FILENAME)
    except InvalidSkillFrontmatterException as exc:
        logging.getLogger().warning(
            f"Skill at {skill_dir} has invalid frontmatter; skipping environment validation: {exc}"
        )
        return skill_dir.name, None
    except OSError as exc:
        raise InvalidSkillException(f"Failed to read SKILL.md in {skill_dir}: {exc}") from exc
    compatibility = frontmatter.get(_COMPATIBILITY_FIELD)
    declaration = compatibility.strip() if isinstance(compatibility, str) and compatibility.strip() else None
    return frontmatter["name"].strip(), declaration


def _strip_code_fences(text: str) -> str:
    """Remove a surrounding Markdown code fence (and its language word) from a reply."""
    from vorel_connectors_tools.skills._environment import support

    fence = "```"
    s = text.strip()
    if s.startswith(fence):
        if "\n" in s:
            s = s.split("\n", 1)[1]
        else:
            # A fence on one line: drop the mark and an optional language word, keep the rest.
            s = s[len(fence) :]
            language = support.FENCE_LANGUAGE.match(s)
            if language is not None:
                s = s[language.end() :]
    if s.rstrip().endswith(fence):
        s = s.rstrip()[: -len(fence)]
    return s.strip()


def _screen_requirements(candidates: Sequence[ExtractedRequirement], skill_name: str) -> list[ExtractedRequirement]:
    """Drop implausible and repeated names; programs first, then environment variables.

    This is the trust boundary of the check: every extractor's output passes it
    before a probe sees a name. What it drops for an unknown kind or a name that
    fits no pattern is logged once for each of the two reasons. The screen stops
    at the first distinct name beyond the 256 that one skill may need, without
    walking the rest of the proposal.

    Args:
        candidates: The proposals of an extractor.
        skill_name: The skill concerned, for messages.

    Returns:
        The screened, deduplicated proposals.

    Raises:
        SkillLLMException: More than 256 distinct proposals pass the screen.
    """
    from vorel_connectors_tools.skills._environment import support

    limit = support.REQUIREMENT_LIMIT
    screened: list[ExtractedRequirement] = []
    seen: set[tuple[RequirementKind, str]] = set()
    unknown: list[Any] = []
    implausible: list[str] = []
    # Each candidate's kind, read in the first pass and kept for the second: the kinds alone, since an
    # object made for each of a million candidates would set off collections of every object of the
    # process, which hold every thread, the caller's loop included.
    kinds: list[RequirementKind | None] = []

    def warn() -> None:
        support.warn_ignored(unknown, "requirement of unknown kind", "requirements of unknown kind", skill_name)
        support.warn_ignored(implausible, "implausible requirement name", "implausible requirement names", skill_name)

    def passes(kind: RequirementKind) -> Any:
        if kind is RequirementKind.PROGRAM:
            for candidate in candidates:
                candidate_kind = support.known_kind(candidate.kind, RequirementKind)
                kinds.append(candidate_kind)
                if candidate_kind is None:
                    unknown.append(candidate.kind)
                yield candidate_kind, candidate
        else:
            yield from zip(kinds, candidates, strict=True)

    for kind, pattern in (
        (RequirementKind.PROGRAM, _PROGRAM_NAME_PATTERN),
        (RequirementKind.ENV_VAR, _ENV_VAR_NAME_PATTERN),
    ):
        for candidate_kind, candidate in passes(kind):
            if candidate_kind is not kind:
                continue
            name = candidate.name.strip()
            if not name or not pattern.match(name):
                implausible.append(name)
                continue
            if (kind, name) in seen:
                continue
            if len(screened) == limit:
                warn()
                raise SkillLLMException(
                    f"Requirement extraction proposed more than {limit} requirements for skill '{skill_name}', "
                    f"more than a compatibility declaration can name"
                )
            seen.add((kind, name))
            screened.append(ExtractedRequirement(kind=kind, name=name, evidence=candidate.evidence))
    warn()
    return screened


def _check_requirement(requirement: ExtractedRequirement, probe: EnvironmentProbe) -> EnvironmentRequirement:
    """Test one screened requirement against the probe; a variable's value never enters the detail."""
    from vorel_connectors_tools.skills._environment import support

    name = requirement.name
    if requirement.kind is RequirementKind.PROGRAM:
        resolved = support.ask_probe(probe.which, name)
        satisfied = bool(resolved)
        detail = f"program '{name}' found at {resolved}" if satisfied else f"program '{name}' not found on PATH"
    else:
        value = support.ask_probe(probe.getenv, name)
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


def _extract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
    """Run a synchronous extractor for one skill and re-screen what it proposes."""
    try:
        proposed = extractor.extract(skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return _screen_requirements(list(proposed), skill_name)


async def _aextract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
    """Run an extractor for one skill without blocking the loop, and re-screen what it proposes.

    The default extractor asks on the running loop, so that cancelling the run
    cancels its request; any other synchronous extractor runs in a worker thread.
    What the extractor proposes is listed and screened in a worker thread too: a
    proposal may hold hundreds of thousands of names.
    """
    from vorel_connectors_tools.skills._environment import transport

    try:
        if inspect.iscoroutinefunction(extractor.extract):
            proposed = await extractor.extract(skill_name, compatibility)
        elif transport.asks_on_loop(extractor):
            proposed = await transport.extract_on_loop(extractor, skill_name, compatibility)
        else:
            proposed = await asyncio.to_thread(extractor.extract, skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return await asyncio.to_thread(lambda: _screen_requirements(list(proposed), skill_name))


def _resolve_extractor(
    extractor: Any,
    llm_name: str | None,
    llm_provider: str | None,
    llm_url: str | None,
    credentials: str | Mapping[str, Any] | None,
) -> Any:
    """Return the caller's extractor, or a new default one built from the model options."""
    if extractor is not None:
        if any(option is not None for option in (llm_name, llm_provider, llm_url, credentials)):
            raise ValueError("Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both")
        return extractor
    if not isinstance(llm_name, str) or not llm_name.strip():
        raise ValueError("llm_name must be a non-empty string")
    if not isinstance(llm_provider, str) or not llm_provider.strip():
        raise ValueError("llm_provider must be a non-empty string")
    return LiteLLMRequirementExtractor(
        llm_name=llm_name,
        llm_provider=llm_provider,
        llm_url=llm_url,
        credentials=credentials,
    )


def _reject_async_extractor(extractor: Any) -> None:
    """Refuse an extractor whose ``extract`` is a coroutine function (blocking entry point only)."""
    if inspect.iscoroutinefunction(extractor.extract):
        raise ValueError("Extractor has an async extract(); use avalidate_environment instead of validate_environment")


def _resolve_probe(probe: Any, env: Mapping[str, str] | None) -> Any:
    """Return the caller's probe, or a local probe over ``env``."""
    if probe is not None and env is not None:
        raise ValueError("Provide either probe or env, not both")
    if probe is not None:
        return probe
    return LocalEnvironmentProbe(env=env)


def _resolve_root(dir_name: str | os.PathLike[str]) -> Path:
    """Expand ``~``, check that the folder exists, and return it resolved."""
    root = Path(dir_name).expanduser()
    if not root.is_dir():
        raise InvalidSkillException(f"Skill directory not found: {root}")
    return root.resolve()


def _build_report(
    skill_name: str,
    skill_dir: Path,
    compatibility: str | None,
    extracted: Sequence[ExtractedRequirement],
    probe: EnvironmentProbe,
) -> EnvironmentReport:
    """Check every extracted requirement and assemble the skill's report."""
    requirements = tuple(_check_requirement(item, probe) for item in extracted)
    return EnvironmentReport(
        skill_name=skill_name,
        directory=str(skill_dir),
        compatibility=compatibility,
        requirements=requirements,
    )


def _store_report(reports: dict[str, EnvironmentReport], report: EnvironmentReport, skill_dir: Path) -> None:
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


def _format_unmet_message(failing: dict[str, EnvironmentReport]) -> str:
    """Render the message of `SkillEnvironmentException` from the failing reports."""
    parts = [
        f"{key}: " + ", ".join(requirement.detail for requirement in report.unmet) for key, report in failing.items()
    ]
    return "Skill environment requirements not satisfied: " + "; ".join(parts)


def _finalize(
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
        raise SkillEnvironmentException(_format_unmet_message(failing), reports)
    return reports


def validate_environment(
    dir_name: str | os.PathLike[str],
    skill_name: str | None = None,
    *,
    llm_name: str | None = None,
    llm_provider: str | None = None,
    llm_url: str | None = None,
    credentials: str | Mapping[str, Any] | None = None,
    extractor: RequirementExtractor | None = None,
    probe: EnvironmentProbe | None = None,
    env: Mapping[str, str] | None = None,
    default_action: EnvironmentAction | str = EnvironmentAction.RAISE,
) -> dict[str, EnvironmentReport]:
    """Check the skills under a folder against an environment (blocking).

    For each skill that declares ``compatibility``, the extractor proposes the
    programs and environment variables it names, the proposals are screened, and
    the probe checks each one. Skills without a declaration are reported as
    skipped without any extractor call.

    Args:
        dir_name: A skill folder, or a folder whose subfolders are skills; a
            leading ``~`` is expanded.
        skill_name: Validate only the skills whose folder name or skill name
            equals this.
        llm_name: Model name for the default extractor.
        llm_provider: Provider for the default extractor.
        llm_url: Custom endpoint for the default extractor.
        credentials: API key, or provider keyword arguments, for the default
            extractor.
        extractor: The caller's synchronous extractor, instead of the four
            options above.
        probe: The caller's probe, instead of ``env``.
        env: Variable source for the default probe; programs are still looked
            up on the process's search path.
        default_action: "raise" to raise on any unmet requirement, "none" to
            always return the reports.

    Returns:
        One report per skill, keyed by skill name, in discovery order.

    Raises:
        ValueError: When the options conflict, a model option is missing, or the
            extractor is asynchronous.
        InvalidSkillException: When the action is unknown, the folder does not
            exist or a ``SKILL.md`` cannot be read.
        SkillLLMException: When requirement extraction fails.
        SkillNotFoundException: When ``skill_name`` matches no skill.
        SkillEnvironmentException: When the action is "raise" and a requirement
            is unmet; it carries every report.
    """
    action = coerce_environment_action(default_action)
    resolved_extractor = _resolve_extractor(extractor, llm_name, llm_provider, llm_url, credentials)
    _reject_async_extractor(resolved_extractor)
    resolved_probe = _resolve_probe(probe, env)
    root = _resolve_root(dir_name)

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir in _discover_skill_dirs(root):
        name, compatibility = _load_skill_metadata(skill_dir)
        if skill_name is not None and skill_name not in (skill_dir.name, name):
            continue
        matched = True
        if compatibility is None:
            report = _build_report(name, skill_dir, None, (), resolved_probe)
        else:
            extracted = _extract_requirements(resolved_extractor, name, compatibility)
            report = _build_report(name, skill_dir, compatibility, extracted, resolved_probe)
        _store_report(reports, report, skill_dir)
    return _finalize(reports, skill_name, matched, root, action)


async def avalidate_environment(
    dir_name: str | os.PathLike[str],
    skill_name: str | None = None,
    *,
    llm_name: str | None = None,
    llm_provider: str | None = None,
    llm_url: str | None = None,
    credentials: str | Mapping[str, Any] | None = None,
    extractor: RequirementExtractor | AsyncRequirementExtractor | None = None,
    probe: EnvironmentProbe | None = None,
    env: Mapping[str, str] | None = None,
    default_action: EnvironmentAction | str = EnvironmentAction.RAISE,
) -> dict[str, EnvironmentReport]:
    """Check the skills under a folder against an environment, on the caller's event loop.

    Same arguments, rules and results as `validate_environment`. An asynchronous
    extractor is awaited on the running loop; a synchronous one (the default
    included) runs in a worker thread so that it never blocks the loop. Nothing,
    not even the argument checks, runs before the coroutine is awaited.

    Args:
        dir_name: As for `validate_environment`, like every other argument;
            ``extractor`` may also be an `AsyncRequirementExtractor`.

    Returns:
        One report per skill, keyed by skill name, in discovery order.

    Raises:
        The exceptions of `validate_environment`, except that an asynchronous
        extractor is accepted.
    """
    action = coerce_environment_action(default_action)
    resolved_extractor = _resolve_extractor(extractor, llm_name, llm_provider, llm_url, credentials)
    resolved_probe = _resolve_probe(probe, env)
    root = _resolve_root(dir_name)

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir in _discover_skill_dirs(root):
        name, compatibility = _load_skill_metadata(skill_dir)
        if skill_name is not None and skill_name not in (skill_dir.name, name):
            continue
        matched = True
        if compatibility is None:
            report = _build_report(name, skill_dir, None, (), resolved_probe)
        else:
            extracted = await _aextract_requirements(resolved_extractor, name, compatibility)
            report = _build_report(name, skill_dir, compatibility, extracted, resolved_probe)
        _store_report(reports, report, skill_dir)
    return _finalize(reports, skill_name, matched, root, action)
