"""The language-model transport of the environment check: one completion through litellm.

Each attempt at the request, reply included, is bounded as a whole, and a
failed attempt is repeated only when the failure may pass; the provider has its
say about whether and when. What a failure raises holds the credentials'
secret values masked.

The default extractor of `skills.environment` sends its request through here.
Under `avalidate_environment` it asks on the caller's loop (`extract_on_loop`),
so that cancelling the run cancels the request; the prompt and the parsing of
the reply are then the ones the public module offers at that moment.
"""

import asyncio
import contextlib
import email.utils
import math
import sys
import time
from collections.abc import Mapping
from typing import Any

from vorel_connectors_tools.skills._environment.masking import SecretMasker

LLM_INSTALL_HINT = "LLM support is not installed; install 'vorel-connectors-tools[llm]' to use validate_environment"
"""The text of `SkillLLMUnavailableException` when litellm is missing."""
LLM_TIMEOUT_SECONDS = 120.0
"""Seconds a language-model request may take when the credentials name no "timeout" of their own.

Without it litellm waits 6,000 seconds for a provider that never answers.
"""
LLM_MAX_TOKENS = 4096
"""The longest answer a provider is asked for, in tokens, when the credentials set no bound of their own.

The JSON object that names the requirements of a 500-character declaration takes
a few hundred; the rest leaves room for a model that reasons first.
"""
# Times a failed attempt is repeated when the credentials name no "max_retries" (litellm's own default).
LLM_DEFAULT_RETRIES = 2
# The pause before a repeated attempt: half a second, doubling up to two seconds.
LLM_RETRY_PAUSE_SECONDS = 0.5
LLM_RETRY_PAUSE_LIMIT_SECONDS = 2.0
# Statuses besides the 5xx family after which an attempt is repeated.
_TRANSIENT_STATUSES = frozenset({408, 409, 429})
# Seconds a blocking check waits, before closing its loop, for the logging that litellm queued there.
_LITELLM_LOGGING_SETTLE_SECONDS = 1.0
# The public module, whose steps and exception classes are looked up there when they are needed.
_ENVIRONMENT = "vorel_connectors_tools.skills.environment"


def _environment() -> Any:
    """The public module `skills.environment`, which is loaded whenever anything here runs."""
    return sys.modules[_ENVIRONMENT]


def import_litellm() -> Any:
    """Import ``litellm``; its absence becomes `SkillLLMUnavailableException` with the install hint."""
    try:
        import litellm
    except ImportError as exc:
        raise _environment().SkillLLMUnavailableException(LLM_INSTALL_HINT) from exc
    return litellm


async def settle_litellm_logging() -> None:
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


def build_request(extractor: Any, model: str, system_prompt: str, user_prompt: str) -> dict[str, Any]:
    """The keyword arguments of one attempt of a `LiteLLMRequirementExtractor`, credentials merged in.

    Args:
        extractor: The extractor, whose fields shape the request.
        model: The litellm model string "{provider}/{name}".
        system_prompt: The system message.
        user_prompt: The user message.

    Returns:
        The keyword arguments of ``litellm.acompletion``.
    """
    request: dict[str, Any] = {
        "model": model,
        "messages": [
            {"role": "system", "content": system_prompt},
            {"role": "user", "content": user_prompt},
        ],
    }
    if extractor.temperature is not None:
        request["temperature"] = extractor.temperature
    if extractor.llm_url:
        request["api_base"] = extractor.llm_url
    credentials = extractor.credentials
    if isinstance(credentials, str) and credentials:
        request["api_key"] = credentials
    elif isinstance(credentials, dict):
        merged = dict(credentials)
        merged.update(request)
        request = merged
    # A "timeout" among dictionary credentials has just been merged in; it bounds each read.
    request.setdefault("timeout", LLM_TIMEOUT_SECONDS)
    # A short answer is all the check needs: the provider is told so, unless the credentials set a bound.
    if "max_tokens" not in request and "max_completion_tokens" not in request:
        request["max_tokens"] = LLM_MAX_TOKENS
    # Attempts are repeated here, each under its own bound, never inside litellm.
    request["max_retries"] = 0
    return request


async def complete_for(
    extractor: Any, litellm: Any, model: str, system_prompt: str, user_prompt: str, skill_name: str
) -> str:
    """Request the completion of a `LiteLLMRequirementExtractor` on the running loop, attempt after attempt.

    Args:
        extractor: The extractor, whose fields shape the request; the "timeout" and
            "max_retries" of its dictionary credentials set the limits of the attempts.
        litellm: The imported litellm module.
        model: The litellm model string "{provider}/{name}".
        system_prompt: The system message.
        user_prompt: The user message.
        skill_name: The skill concerned, for messages.

    Returns:
        The assistant's reply text, unchanged.

    Raises:
        SkillLLMException: When the request fails or the reply is empty.
    """
    masker = SecretMasker.of(extractor.credentials, extractor.llm_url)
    seconds, retries = _attempt_limits(extractor.credentials)
    failure: BaseException | None = None
    for attempt in range(retries + 1):
        bound = asyncio.timeout(seconds)
        try:
            # The lookup stands in the guard too: a litellm without it is a failed request.
            async with bound:
                response = await litellm.acompletion(**build_request(extractor, model, system_prompt, user_prompt))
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
        raise _environment().SkillLLMException(f"LLM request failed for skill '{skill_name}': {failure}") from failure

    try:
        content = response.choices[0].message.content
    except (AttributeError, IndexError, TypeError):
        content = None
    if not content or not content.strip():
        raise _environment().SkillLLMException(f"LLM returned an empty response for skill '{skill_name}'")
    return content


def _is_default_method(kind: type, name: str) -> bool:
    """Whether ``kind.name`` is the method that `LiteLLMRequirementExtractor` of the public module defines."""
    method = getattr(kind, name, None)
    return (
        getattr(method, "__module__", None) == _ENVIRONMENT
        and getattr(method, "__qualname__", None) == f"LiteLLMRequirementExtractor.{name}"
    )


def asks_on_loop(extractor: Any) -> bool:
    """Whether ``extractor`` asks as the default extractor does, so that it may ask on the caller's loop.

    A subclass that changes how it extracts or how it requests, or a method patched
    in place, runs as written instead, in a worker thread.
    """
    kind = type(extractor)
    return _is_default_method(kind, "extract") and _is_default_method(kind, "_request_completion")


async def extract_on_loop(extractor: Any, skill_name: str, compatibility: str) -> Any:
    """Do what the default extractor's ``extract`` does, on the running loop, so that cancelling cancels the request.

    The prompt and the parsing of the reply are those of the public module at the
    moment of the call; the slow parts (the first import of litellm, reading a long
    reply) run in worker threads.

    Args:
        extractor: A `LiteLLMRequirementExtractor` for which `asks_on_loop` holds.
        skill_name: The resolved skill name, for messages.
        compatibility: The skill's stripped, non-blank declaration.

    Returns:
        Screened, deduplicated candidates, programs first.
    """
    environment = _environment()
    system_prompt, user_prompt = environment.build_requirements_prompt(skill_name, compatibility)
    litellm = await asyncio.to_thread(import_litellm)
    model = f"{extractor.llm_provider.strip()}/{extractor.llm_name.strip()}"
    content = await complete_for(extractor, litellm, model, system_prompt, user_prompt, skill_name)
    return await asyncio.to_thread(environment.parse_requirements_response, content, skill_name)


def _attempt_limits(credentials: Any) -> tuple[float, int]:
    """Seconds one attempt may take, and how many times a failed attempt is repeated.

    Args:
        credentials: The extractor's credentials; only a dictionary's "timeout"
            and "max_retries" are read.

    Returns:
        The seconds and the number of repetitions.
    """
    options: dict[str, Any] = credentials if isinstance(credentials, dict) else {}
    given_seconds = options.get("timeout")
    seconds = LLM_TIMEOUT_SECONDS
    if isinstance(given_seconds, int | float) and not isinstance(given_seconds, bool):
        if 0 < given_seconds < math.inf:
            seconds = float(given_seconds)
    given_retries = options.get("max_retries")
    retries = LLM_DEFAULT_RETRIES
    if isinstance(given_retries, int) and not isinstance(given_retries, bool) and given_retries >= 0:
        retries = given_retries
    return seconds, retries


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
    return min(LLM_RETRY_PAUSE_SECONDS * 2**attempt, LLM_RETRY_PAUSE_LIMIT_SECONDS)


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
