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

import os
from collections.abc import Mapping
from typing import Any

from vorel_connectors_tools.skills._environment import discovery as _discovery
from vorel_connectors_tools.skills._environment import extractors as _extractors
from vorel_connectors_tools.skills._environment import prompt as _prompt
from vorel_connectors_tools.skills._environment import reports as _reports
from vorel_connectors_tools.skills._environment import run as _run
from vorel_connectors_tools.skills._environment import screening as _screening
from vorel_connectors_tools.skills._environment.discovery import matching_skills
from vorel_connectors_tools.skills._environment.extractors import (
    HalvoInferenceRequirementExtractor,
    LiteLLMRequirementExtractor,
)
from vorel_connectors_tools.skills._environment.prompt import (
    build_requirements_prompt,
    parse_requirements_response,
)
from vorel_connectors_tools.skills._environment.records import (
    AsyncRequirementExtractor,
    EnvironmentAction,
    EnvironmentProbe,
    EnvironmentReport,
    EnvironmentRequirement,
    ExtractedRequirement,
    LocalEnvironmentProbe,
    RequirementExtractor,
    RequirementKind,
    coerce_environment_action,
)
from vorel_connectors_tools.skills._environment.run import prepare_run

# The records, protocols, prompt and extractors live in the private package `_environment`; they are offered here.
__all__ = [
    "EnvironmentAction",
    "RequirementKind",
    "coerce_environment_action",
    "ExtractedRequirement",
    "EnvironmentRequirement",
    "EnvironmentReport",
    "RequirementExtractor",
    "AsyncRequirementExtractor",
    "EnvironmentProbe",
    "LocalEnvironmentProbe",
    "build_requirements_prompt",
    "parse_requirements_response",
    "LiteLLMRequirementExtractor",
    "HalvoInferenceRequirementExtractor",
    "validate_environment",
    "avalidate_environment",
]

# The check's constants and internal operations, under the names this module gives them. Each lives in one module
# of `_environment`; the entry points below call them by these names.
_SKILL_MD_FILENAME = _discovery.SKILL_MD_FILENAME
_COMPATIBILITY_FIELD = _discovery.COMPATIBILITY_FIELD
_ENV_VAR_NAME_PATTERN = _screening.ENV_VAR_NAME_PATTERN
_PROGRAM_NAME_PATTERN = _screening.PROGRAM_NAME_PATTERN
_SYSTEM_PROMPT = _prompt.SYSTEM_PROMPT
_USER_PROMPT_TEMPLATE = _prompt.USER_PROMPT_TEMPLATE
_read_invoker_output = _extractors.read_invoker_output
_discover_skill_dirs = _discovery.discover_skill_dirs
_load_skill_metadata = _discovery.load_skill_metadata
_strip_code_fences = _prompt.strip_code_fences
_screen_requirements = _screening.screen_requirements
_check_requirement = _reports.check_requirement
_extract_requirements = _run.extract_requirements
_aextract_requirements = _run.aextract_requirements
_resolve_extractor = _run.resolve_extractor
_reject_async_extractor = _run.reject_async_extractor
_resolve_probe = _run.resolve_probe
_resolve_root = _run.resolve_root
_build_report = _reports.build_report
_store_report = _reports.store_report
_format_unmet_message = _reports.format_unmet_message
_finalize = _reports.finalize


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
    action, resolved_extractor, resolved_probe, root = prepare_run(
        default_action, extractor, llm_name, llm_provider, llm_url, credentials, probe, env, dir_name, blocking=True
    )

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir, name, compatibility in matching_skills(root, skill_name):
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
    action, resolved_extractor, resolved_probe, root = prepare_run(
        default_action, extractor, llm_name, llm_provider, llm_url, credentials, probe, env, dir_name, blocking=False
    )

    reports: dict[str, EnvironmentReport] = {}
    matched = False
    for skill_dir, name, compatibility in matching_skills(root, skill_name):
        matched = True
        if compatibility is None:
            extracted = []
        else:
            extracted = await _aextract_requirements(resolved_extractor, name, compatibility)
        _store_report(reports, _build_report(name, skill_dir, compatibility, extracted, resolved_probe), skill_dir)
    return _finalize(reports, skill_name, matched, root, action)
