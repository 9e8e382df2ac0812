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
"""

import asyncio
import concurrent.futures
import contextlib
import email.utils
import inspect
import json
import logging
import math
import os
import re
import shutil
import time
import urllib.parse
from collections.abc import Awaitable, Callable, Coroutine, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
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
_COMPATIBILITY_FIELD = "compatibility"
_ENV_VAR_NAME_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_PROGRAM_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")

_SYSTEM_PROMPT = (
    "You are a precise analyzer of agent skills. Given the compatibility declaration from a skill's "
    "SKILL.md frontmatter, you identify the runtime requirements it names: command-line programs the "
    "skill needs on PATH and environment variables it needs set. You respond with a single JSON object "
    "only - no prose, no markdown."
)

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

_FENCE = "```"
# What may follow an opening fence mark on the same line: a language word such as json.
_FENCE_LANGUAGE = re.compile(r"[A-Za-z][A-Za-z0-9_+.-]*")

_LLM_INSTALL_HINT = "LLM support is not installed; install 'vorel-connectors-tools[llm]' to use validate_environment"
_HALVO_INSTALL_HINT = (
    "halvo-inference is not installed; pass an already-built lm_invoker to "
    "HalvoInferenceRequirementExtractor, or install halvo-inference"
)
# Seconds a language-model request may take when the credentials name no "timeout" of their own:
# without it litellm waits 6,000 seconds for a provider that never answers.
_LLM_TIMEOUT_SECONDS = 120.0
# Times a failed attempt is repeated when the credentials name no "max_retries" (litellm's own default).
_LLM_DEFAULT_RETRIES = 2
# The pause before a repeated attempt: half a second, doubling up to two seconds.
_LLM_RETRY_PAUSE_SECONDS = 0.5
_LLM_RETRY_PAUSE_LIMIT_SECONDS = 2.0
# Statuses besides the 5xx family after which an attempt is repeated.
_TRANSIENT_STATUSES = frozenset({408, 409, 429})
# Seconds a blocking check waits, before closing its loop, for the logging that litellm queued there.
_LITELLM_LOGGING_SETTLE_SECONDS = 1.0
# Keys of dictionary credentials whose values are not secret.
_PUBLIC_CREDENTIAL_KEYS = frozenset({"model", "api_base", "base_url"})
_MASK = "***"
# Secret values shorter than this are masked only where they stand alone.
_SHORT_SECRET_LENGTH = 4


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
    the arrays "programs" and "env_vars". Malformed entries are skipped with a
    warning; implausible names are dropped by the screen.

    Args:
        content: The raw assistant message text.
        skill_name: The skill the reply is about, for messages.

    Returns:
        The candidates: programs first, then environment variables.

    Raises:
        SkillLLMException: When the reply is not a JSON object.
    """
    text = _strip_code_fences(content)
    try:
        decoded = json.loads(text)
    except json.JSONDecodeError as exc:
        raise SkillLLMException(f"LLM returned unparseable requirements for skill '{skill_name}': {exc}") from exc
    if not isinstance(decoded, Mapping):
        raise SkillLLMException(f"LLM returned unparseable requirements for skill '{skill_name}': not a JSON object")

    candidates: list[ExtractedRequirement] = []
    for kind, key in ((RequirementKind.PROGRAM, "programs"), (RequirementKind.ENV_VAR, "env_vars")):
        entries = decoded.get(key, [])
        if not isinstance(entries, list):
            logging.getLogger().warning(f"Ignoring non-list '{key}' from LLM for skill '{skill_name}'")
            continue
        for entry in entries:
            name = entry.get("name") if isinstance(entry, Mapping) else None
            if not isinstance(name, str) or not name.strip():
                logging.getLogger().warning(
                    f"Ignoring malformed LLM requirement entry for skill '{skill_name}': {entry!r}"
                )
                continue
            evidence = entry.get("evidence")
            candidates.append(
                ExtractedRequirement(
                    kind=kind,
                    name=name.strip(),
                    evidence=evidence.strip() if isinstance(evidence, str) else "",
                )
            )
    return _screen_requirements(candidates, skill_name)


@dataclass(frozen=True)
class LiteLLMRequirementExtractor:
    """The default extractor: one chat completion through ``litellm``.

    Each attempt at the request, reply included, is bounded as a whole by the
    "timeout" of dictionary credentials (120 seconds when they name none), and a
    failed attempt is repeated at most "max_retries" times (two when they name
    none). Secret values of the credentials never appear in what a failure raises.

    Attributes:
        llm_name: Model name, for example "gpt-4o-mini".
        llm_provider: Provider name, for example "openai".
        llm_url: Custom endpoint, sent as ``api_base``.
        credentials: An API key, or a dictionary of provider keyword arguments
            (a mapping of another kind is not read); None leaves credential
            lookup to ``litellm``. Left out of the representation.
        temperature: Sampling temperature; None omits it from the request.
    """

    llm_name: str
    llm_provider: str
    llm_url: str | None = None
    credentials: str | Mapping[str, Any] | None = field(default=None, repr=False)
    temperature: float | None = 0

    def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Ask the model which programs and variables the declaration names (blocking).

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Screened, deduplicated candidates, programs first.

        Raises:
            SkillLLMUnavailableException: When ``litellm`` is not installed.
            SkillLLMException: When the request fails or the reply is empty or
                not a JSON object.
        """
        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        content = self._request_completion(self._model(), system_prompt, user_prompt, skill_name)
        return parse_requirements_response(content, skill_name)

    async def _aextract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Do what `extract` does on the running loop, so that cancelling the caller cancels the request."""
        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        # The first import of litellm takes seconds: it must not hold up the caller's loop.
        litellm = await asyncio.to_thread(_import_litellm)
        content = await self._complete(litellm, self._model(), system_prompt, user_prompt, skill_name)
        return parse_requirements_response(content, skill_name)

    def _model(self) -> str:
        """The litellm model string "{provider}/{name}"."""
        return f"{self.llm_provider.strip()}/{self.llm_name.strip()}"

    def _request_completion(self, model: str, system_prompt: str, user_prompt: str, skill_name: str) -> str:
        """Send the completion request and return the reply text unchanged (blocking).

        The request runs on an event loop of its own, so that each attempt can be
        bounded as a whole; when the calling thread already runs a loop, that
        loop is left alone and the request runs on another thread.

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
        litellm = _import_litellm()

        async def complete() -> str:
            try:
                return await self._complete(litellm, model, system_prompt, user_prompt, skill_name)
            finally:
                await _settle_litellm_logging()

        return _run_on_own_loop(complete)

    def _build_request(self, model: str, system_prompt: str, user_prompt: str) -> dict[str, Any]:
        """The keyword arguments of one attempt, credentials merged in."""
        request: dict[str, Any] = {
            "model": model,
            "messages": [
                {"role": "system", "content": system_prompt},
                {"role": "user", "content": user_prompt},
            ],
        }
        if self.temperature is not None:
            request["temperature"] = self.temperature
        if self.llm_url:
            request["api_base"] = self.llm_url
        if isinstance(self.credentials, str) and self.credentials:
            request["api_key"] = self.credentials
        elif isinstance(self.credentials, dict):
            merged = dict(self.credentials)
            merged.update(request)
            request = merged
        # A "timeout" among dictionary credentials has just been merged in; it bounds each read.
        request.setdefault("timeout", _LLM_TIMEOUT_SECONDS)
        # Attempts are repeated here, each under its own bound, never inside litellm.
        request["max_retries"] = 0
        return request

    def _attempt_limits(self) -> tuple[float, int]:
        """Seconds one attempt may take, and how many times a failed attempt is repeated."""
        options: dict[str, Any] = self.credentials if isinstance(self.credentials, dict) else {}
        given_seconds = options.get("timeout")
        seconds = _LLM_TIMEOUT_SECONDS
        if isinstance(given_seconds, int | float) and not isinstance(given_seconds, bool):
            if 0 < given_seconds < math.inf:
                seconds = float(given_seconds)
        given_retries = options.get("max_retries")
        retries = _LLM_DEFAULT_RETRIES
        if isinstance(given_retries, int) and not isinstance(given_retries, bool) and given_retries >= 0:
            retries = given_retries
        return seconds, retries

    async def _complete(self, litellm: Any, model: str, system_prompt: str, user_prompt: str, skill_name: str) -> str:
        """Request the completion on the running loop, attempt after attempt, and return its text."""
        seconds, retries = self._attempt_limits()
        masker = _SecretMasker.of(self.credentials)
        failure: BaseException | None = None
        for attempt in range(retries + 1):
            bound = asyncio.timeout(seconds)
            try:
                # The lookup stands in the guard too: a litellm without it is a failed request.
                async with bound:
                    response = await litellm.acompletion(**self._build_request(model, system_prompt, user_prompt))
            except Exception as exc:
                if bound.expired():
                    failure = TimeoutError(f"No complete reply within {seconds:g} seconds")
                    pause = _retry_pause(failure, attempt, seconds)
                else:
                    # Only a masked copy may leave: the provider's own exception often repeats the key.
                    failure = masker.copy_exception(exc)
                    pause = _retry_pause(exc, attempt, seconds)
            else:
                failure = None
                break
            if pause is None or attempt == retries:
                break
            await asyncio.sleep(pause)
        if failure is not None:
            # Raised outside the handler, so that the provider's exception is not kept as the context either.
            raise SkillLLMException(f"LLM request failed for skill '{skill_name}': {failure}") from failure

        try:
            content = response.choices[0].message.content
        except (AttributeError, IndexError, TypeError):
            content = None
        if not content or not content.strip():
            raise SkillLLMException(f"LLM returned an empty response for skill '{skill_name}'")
        return content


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
            SkillLLMException: When the reply is not a JSON object.
        """
        from halvo_inference.schema import Message

        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        invoke = self.lm_invoker.invoke
        output = await invoke([Message.system(system_prompt), Message.user(user_prompt)])
        return parse_requirements_response(_read_invoker_output(output), skill_name)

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
        try:
            from halvo_inference.builder import build_lm_invoker
        except ImportError as exc:
            raise SkillLLMUnavailableException(_HALVO_INSTALL_HINT) from exc
        settings = dict(config or {})
        if "timeout" not in settings:
            if isinstance(credentials, dict) and "timeout" in credentials:
                settings["timeout"] = credentials["timeout"]
            else:
                settings["timeout"] = _LLM_TIMEOUT_SECONDS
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


def _import_litellm() -> Any:
    """Import ``litellm``; its absence becomes `SkillLLMUnavailableException` with the install hint."""
    try:
        import litellm
    except ImportError as exc:
        raise SkillLLMUnavailableException(_LLM_INSTALL_HINT) from exc
    return litellm


def _run_on_own_loop[T](work: Callable[[], Coroutine[Any, Any, T]]) -> T:
    """Run ``work()`` to its end on a new event loop and close the loop.

    The thread's own loop, if it has one, is left alone; when this thread is
    running a loop already (a blocking call made from asynchronous code), the
    new loop runs on another thread while this one waits.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        # A loop factory keeps the runner from replacing the thread's current loop.
        with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
            return runner.run(work())
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        future: concurrent.futures.Future[T] = pool.submit(_run_on_own_loop, work)
        return future.result()


async def _settle_litellm_logging() -> None:
    """Let the logging that litellm started on this loop finish before the loop closes.

    Left unfinished, it is carried over to the next loop with a warning, and piles
    up with every blocking check. litellm keeps it in two stages: the tasks that
    queue it, then its queue.
    """
    try:
        from litellm.litellm_core_utils.logging_worker import GLOBAL_LOGGING_WORKER
        from litellm.responses.streaming_iterator import drain_logging_tasks
    except ImportError:
        return
    with contextlib.suppress(Exception):
        async with asyncio.timeout(_LITELLM_LOGGING_SETTLE_SECONDS):
            await drain_logging_tasks()
            await GLOBAL_LOGGING_WORKER.flush()


def _retry_pause(exc: BaseException, attempt: int, seconds: float) -> float | None:
    """Seconds to wait before repeating the attempt numbered ``attempt`` (from 0) that failed with ``exc``.

    None means the failure will not pass by trying again. The provider has its say first, as litellm's
    own retries let it have: "x-should-retry" settles whether, "retry-after-ms" or "retry-after" how long.
    A provider asking for a longer wait than one attempt may take ends the check at once.
    """
    headers = getattr(getattr(exc, "response", None), "headers", None)
    if not isinstance(headers, Mapping):
        headers = {}
    should_retry = headers.get("x-should-retry")
    if should_retry == "false" or (should_retry != "true" and not _is_transient(exc)):
        return None
    asked = _asked_delay(headers)
    if asked is not None and asked > seconds:
        return None
    if asked is not None and asked > 0:
        return asked
    return min(_LLM_RETRY_PAUSE_SECONDS * 2**attempt, _LLM_RETRY_PAUSE_LIMIT_SECONDS)


def _asked_delay(headers: Mapping[str, Any]) -> float | None:
    """The seconds a provider's reply asks the client to wait before trying again, or None when it names none."""
    for name, scale in (("retry-after-ms", 1000.0), ("retry-after", 1.0)):
        value = headers.get(name)
        if not isinstance(value, str):
            continue
        try:
            delay = float(value) / scale
        except ValueError:
            try:
                delay = email.utils.parsedate_to_datetime(value).timestamp() - time.time()
            except (TypeError, ValueError):
                continue
        if math.isfinite(delay):
            return delay
    return None


def _is_transient(exc: BaseException) -> bool:
    """Whether a failure may pass: a lost connection or time-out, or a busy or failing provider."""
    if isinstance(exc, TimeoutError | ConnectionError):
        return True
    status = getattr(exc, "status_code", None)
    if not isinstance(status, int) or isinstance(status, bool):
        return False
    return status in _TRANSIENT_STATUSES or status >= 500


def _strings_in(value: Any) -> Iterator[str]:
    """Every string inside ``value``: itself, or the values of a mapping and the items of a list, at any depth."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, Mapping):
        for item in value.values():
            yield from _strings_in(item)
    elif isinstance(value, list | tuple | set | frozenset):
        for item in value:
            yield from _strings_in(item)


class _ProviderError(Exception):
    """A provider's failure retold, with the credentials' secret values masked, where no copy could be made."""


class _SecretMasker:
    """Replaces the secret values of language-model credentials with a mask.

    The secrets are an API key given as a string, or every string value of
    dictionary credentials (header values and other nested values included)
    except the model name and the base URL. Each is masked as given, as a JSON
    or Python string literal would write it, and percent-encoded as in a URL.
    A value shorter than `_SHORT_SECRET_LENGTH` is masked only where it stands
    alone, not inside a longer word or number, which would leave the text unreadable.
    """

    def __init__(self, secrets: Iterable[str]) -> None:
        forms: dict[str, bool] = {}
        for secret in secrets:
            if not secret.strip():
                continue
            short = len(secret) < _SHORT_SECRET_LENGTH
            for form in (
                secret,
                json.dumps(secret)[1:-1],
                json.dumps(secret, ensure_ascii=False)[1:-1],
                repr(secret)[1:-1],
                repr(secret.encode())[2:-1],
                urllib.parse.quote(secret, safe=""),
                urllib.parse.quote(secret),
                urllib.parse.quote_plus(secret),
                urllib.parse.quote_plus(secret, safe="/"),
            ):
                forms[form] = forms.get(form, True) and short
        # Longest first, so that a secret holding another one is masked whole.
        alternatives = [
            rf"(?<![^\W_]){re.escape(form)}(?![^\W_])" if short else re.escape(form)
            for form, short in sorted(forms.items(), key=lambda item: len(item[0]), reverse=True)
        ]
        self._pattern = re.compile("|".join(alternatives)) if alternatives else None

    @classmethod
    def of(cls, credentials: Any) -> "_SecretMasker":
        """The masker for the credentials of a `LiteLLMRequirementExtractor`."""
        if isinstance(credentials, str):
            return cls([credentials])
        if isinstance(credentials, dict):
            return cls(
                secret
                for key, value in credentials.items()
                if key not in _PUBLIC_CREDENTIAL_KEYS
                for secret in _strings_in(value)
            )
        return cls(())

    def mask(self, text: str) -> str:
        """Return ``text`` with every secret replaced by the mask."""
        return text if self._pattern is None else self._pattern.sub(_MASK, text)

    def _masked(self, value: Any, other: Callable[[Any], Any]) -> Any:
        """A string masked, a number or None as it is, a list or tuple item by item; anything else ``other(value)``."""
        if isinstance(value, str):
            return self.mask(value)
        if value is None or isinstance(value, int | float):
            return value
        if isinstance(value, list | tuple):
            return type(value)(self._masked(item, other) for item in value)
        return other(value)

    def copy_exception(self, exc: Exception) -> Exception:
        """A copy of ``exc`` that holds its texts masked and nothing more: no response, request, cause or traceback.

        The copy is of the same type where one can be made and shown; otherwise it
        is a `_ProviderError` that names the type.
        """
        try:
            # Other objects among the arguments (bytes, a mapping) keep their text; among the attributes
            # (a response, a request) they are left out.
            args = tuple(self._masked(arg, lambda value: self.mask(repr(value))) for arg in exc.args)
            copy = type(exc).__new__(type(exc), *args)
            copy.args = args
            for name, value in vars(exc).items():
                setattr(copy, name, self._masked(value, lambda value: None))
            shown = str(copy) + repr(copy)
        except Exception:
            shown = None
        if shown is not None and self.mask(shown) == shown:
            return copy
        try:
            text = self.mask(str(exc))
        except Exception:
            text = ""
        return _ProviderError(f"{type(exc).__module__}.{type(exc).__qualname__}: {text}")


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
    s = text.strip()
    if s.startswith(_FENCE):
        if "\n" in s:
            s = s.split("\n", 1)[1]
        else:
            # A fence on one line: drop the mark and an optional language word, keep the rest.
            s = s[len(_FENCE) :]
            language = _FENCE_LANGUAGE.match(s)
            if language is not None:
                s = s[language.end() :]
    if s.rstrip().endswith(_FENCE):
        s = s.rstrip()[: -len(_FENCE)]
    return s.strip()


_NAME_PATTERNS = {
    RequirementKind.PROGRAM: _PROGRAM_NAME_PATTERN,
    RequirementKind.ENV_VAR: _ENV_VAR_NAME_PATTERN,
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


def _screen_requirements(candidates: Sequence[ExtractedRequirement], skill_name: str) -> list[ExtractedRequirement]:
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


def _ask_probe(method: Any, name: str) -> Any:
    """Call a probe method; an awaitable answer is refused, since a coroutine would read as "found"."""
    answer = method(name)
    if inspect.isawaitable(answer):
        close = getattr(answer, "close", None)
        if close is not None:
            close()
        raise TypeError("probe methods must be synchronous")
    return answer


def _check_requirement(requirement: ExtractedRequirement, probe: EnvironmentProbe) -> EnvironmentRequirement:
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


def _extract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
    """Run a synchronous extractor for one skill and re-screen what it proposes."""
    try:
        proposed = extractor.extract(skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return _screen_requirements(list(proposed), skill_name)


def _request_on_loop(extractor: Any) -> Callable[[str, str], Awaitable[list[ExtractedRequirement]]] | None:
    """The default extractor's way of asking on the running loop, unless a subclass changed how it asks."""
    if not isinstance(extractor, LiteLLMRequirementExtractor):
        return None
    kind = type(extractor)
    if (
        kind.extract is not LiteLLMRequirementExtractor.extract
        or kind._request_completion is not LiteLLMRequirementExtractor._request_completion
    ):
        return None
    return extractor._aextract


async def _aextract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
    """Run an extractor for one skill without blocking the loop, and re-screen what it proposes.

    The default extractor asks on the running loop, so that cancelling the run
    cancels its request; any other synchronous extractor runs in a worker thread.
    """
    try:
        if inspect.iscoroutinefunction(extractor.extract):
            proposed = await extractor.extract(skill_name, compatibility)
        elif (request_on_loop := _request_on_loop(extractor)) is not None:
            proposed = await request_on_loop(skill_name, compatibility)
        else:
            proposed = await asyncio.to_thread(extractor.extract, skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return _screen_requirements(list(proposed), skill_name)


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


def _prepare_run(
    default_action: EnvironmentAction | str,
    extractor: Any,
    llm_name: str | None,
    llm_provider: str | None,
    llm_url: str | None,
    credentials: str | Mapping[str, Any] | None,
    probe: Any,
    env: Mapping[str, str] | None,
    dir_name: str | os.PathLike[str],
    *,
    blocking: bool,
) -> tuple[EnvironmentAction, Any, Any, Path]:
    """Check the arguments of a run in their fixed order; the folder is looked at last."""
    action = coerce_environment_action(default_action)
    resolved_extractor = _resolve_extractor(extractor, llm_name, llm_provider, llm_url, credentials)
    if blocking:
        _reject_async_extractor(resolved_extractor)
    resolved_probe = _resolve_probe(probe, env)
    return action, resolved_extractor, resolved_probe, _resolve_root(dir_name)


def _matching_skills(root: Path, skill_name: str | None) -> Iterator[tuple[Path, str, str | None]]:
    """Yield (folder, name, declaration) for each discovered skill that passes the filter.

    Every candidate's ``SKILL.md`` is read, also those the filter passes over; the
    next candidate is read only when the caller asks for it.
    """
    for skill_dir in _discover_skill_dirs(root):
        name, compatibility = _load_skill_metadata(skill_dir)
        if skill_name is not None and skill_name not in (skill_dir.name, name):
            continue
        yield skill_dir, name, compatibility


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
    action, resolved_extractor, resolved_probe, root = _prepare_run(
        default_action, extractor, llm_name, llm_provider, llm_url, credentials, probe, env, dir_name, blocking=True
    )

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir, name, compatibility in _matching_skills(root, skill_name):
        matched = True
        extracted = [] if compatibility is None else _extract_requirements(resolved_extractor, name, compatibility)
        _store_report(reports, _build_report(name, skill_dir, compatibility, extracted, resolved_probe), skill_dir)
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
    action, resolved_extractor, resolved_probe, root = _prepare_run(
        default_action, extractor, llm_name, llm_provider, llm_url, credentials, probe, env, dir_name, blocking=False
    )

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir, name, compatibility in _matching_skills(root, skill_name):
        matched = True
        if compatibility is None:
            extracted = []
        else:
            extracted = await _aextract_requirements(resolved_extractor, name, compatibility)
        _store_report(reports, _build_report(name, skill_dir, compatibility, extracted, resolved_probe), skill_dir)
    return _finalize(reports, skill_name, matched, root, action)
