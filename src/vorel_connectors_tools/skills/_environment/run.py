"""The steps a validation run takes besides discovery and reports: its arguments, and driving an extractor."""

import asyncio
import inspect
import os
from collections.abc import Awaitable, Callable, Mapping
from pathlib import Path
from typing import Any

from vorel_connectors_tools.skills._environment.extractors import LiteLLMRequirementExtractor
from vorel_connectors_tools.skills._environment.records import (
    EnvironmentAction,
    ExtractedRequirement,
    LocalEnvironmentProbe,
    coerce_environment_action,
)
from vorel_connectors_tools.skills._environment.screening import screen_requirements
from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillException,
    SkillLLMException,
)


def extract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
    """Run a synchronous extractor for one skill and re-screen what it proposes."""
    try:
        proposed = extractor.extract(skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return screen_requirements(list(proposed), skill_name)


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


async def aextract_requirements(extractor: Any, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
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
    return screen_requirements(list(proposed), skill_name)


def resolve_extractor(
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


def reject_async_extractor(extractor: Any) -> None:
    """Refuse an extractor whose ``extract`` is a coroutine function (blocking entry point only)."""
    if inspect.iscoroutinefunction(extractor.extract):
        raise ValueError("Extractor has an async extract(); use avalidate_environment instead of validate_environment")


def resolve_probe(probe: Any, env: Mapping[str, str] | None) -> Any:
    """Return the caller's probe, or a local probe over ``env``."""
    if probe is not None and env is not None:
        raise ValueError("Provide either probe or env, not both")
    if probe is not None:
        return probe
    return LocalEnvironmentProbe(env=env)


def resolve_root(dir_name: str | os.PathLike[str]) -> Path:
    """Expand ``~``, check that the folder exists, and return it resolved."""
    root = Path(dir_name).expanduser()
    if not root.is_dir():
        raise InvalidSkillException(f"Skill directory not found: {root}")
    return root.resolve()


def prepare_run(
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
    resolved_extractor = resolve_extractor(extractor, llm_name, llm_provider, llm_url, credentials)
    if blocking:
        reject_async_extractor(resolved_extractor)
    resolved_probe = resolve_probe(probe, env)
    return action, resolved_extractor, resolved_probe, resolve_root(dir_name)
