"""The prompt that asks a language model for a skill's requirements, and the parsing of its reply."""

import json
import logging
import re
from collections.abc import Mapping
from typing import Any

from vorel_connectors_tools.skills._environment.records import ExtractedRequirement, RequirementKind
from vorel_connectors_tools.skills._environment.screening import screen_requirements, warn_ignored
from vorel_connectors_tools.skills.exceptions.exception import SkillLLMException

SYSTEM_PROMPT = (
    "You are a precise analyzer of agent skills. Given the compatibility declaration from a skill's "
    "SKILL.md frontmatter, you identify the runtime requirements it names: command-line programs the "
    "skill needs on PATH and environment variables it needs set. You respond with a single JSON object "
    "only - no prose, no markdown."
)

USER_PROMPT_TEMPLATE = "\n".join(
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

REPLY_LIMIT_CHARACTERS = 16 * 1024 * 1024
"""The longest reply text that is read, in characters.

Far above what a provider writes when it keeps to the short answer it is asked
for, and low enough that a runaway reply is refused before it is parsed.
"""

_FENCE = "```"
# What may follow an opening fence mark on the same line: a language word such as json.
_FENCE_LANGUAGE = re.compile(r"[A-Za-z][A-Za-z0-9_+.-]*")


def build_requirements_prompt(skill_name: str, compatibility: str) -> tuple[str, str]:
    """Render the prompt pair that asks a language model for a skill's requirements.

    Args:
        skill_name: The resolved skill name.
        compatibility: The skill's compatibility declaration.

    Returns:
        The system prompt and the rendered user prompt.
    """
    return SYSTEM_PROMPT, USER_PROMPT_TEMPLATE.format(skill_name=skill_name, compatibility=compatibility)


def parse_requirements_response(content: str, skill_name: str) -> list[ExtractedRequirement]:
    """Turn a language model's reply into screened, deduplicated requirements.

    The reply is one JSON object, optionally inside a Markdown code fence, with
    the arrays "programs" and "env_vars". A reply longer than
    `REPLY_LIMIT_CHARACTERS` is refused before it is read. Malformed entries are
    skipped and implausible names dropped by the screen, with one warning for
    each of the two that gives their count and the first few.

    Args:
        content: The raw assistant message text.
        skill_name: The skill the reply is about, for messages.

    Returns:
        The candidates: programs first, then environment variables.

    Raises:
        SkillLLMException: When the reply is too long, not a JSON object, or proposes more requirements
            than the check takes (`REQUIREMENT_LIMIT` of the screen).
    """
    if len(content) > REPLY_LIMIT_CHARACTERS:
        raise SkillLLMException(
            f"LLM returned too long a reply for skill '{skill_name}': {len(content)} characters, "
            f"more than the {REPLY_LIMIT_CHARACTERS} accepted"
        )
    text = strip_code_fences(content)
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
    warn_ignored(malformed, "malformed LLM requirement entry", "malformed LLM requirement entries", skill_name)
    return screen_requirements(candidates, skill_name)


def strip_code_fences(text: str) -> str:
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
