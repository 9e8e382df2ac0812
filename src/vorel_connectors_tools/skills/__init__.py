"""Skills-related module."""

from vorel_connectors_tools.skills.catalog import SkillDiagnostic, build_skill_catalog
from vorel_connectors_tools.skills.environment import (
    AsyncRequirementExtractor,
    EnvironmentAction,
    EnvironmentProbe,
    EnvironmentReport,
    EnvironmentRequirement,
    ExtractedRequirement,
    HalvoInferenceRequirementExtractor,
    LiteLLMRequirementExtractor,
    LocalEnvironmentProbe,
    RequirementExtractor,
    RequirementKind,
    avalidate_environment,
    build_requirements_prompt,
    parse_requirements_response,
    validate_environment,
)
from vorel_connectors_tools.skills.factory import BatchResult, SkillFactory, SkillRequest, SkillResult
from vorel_connectors_tools.skills.validation import ValidationMode

__all__ = [
    "AsyncRequirementExtractor",
    "BatchResult",
    "EnvironmentAction",
    "EnvironmentProbe",
    "EnvironmentReport",
    "EnvironmentRequirement",
    "ExtractedRequirement",
    "HalvoInferenceRequirementExtractor",
    "LiteLLMRequirementExtractor",
    "LocalEnvironmentProbe",
    "RequirementExtractor",
    "RequirementKind",
    "SkillDiagnostic",
    "SkillFactory",
    "SkillRequest",
    "SkillResult",
    "ValidationMode",
    "avalidate_environment",
    "build_requirements_prompt",
    "build_skill_catalog",
    "parse_requirements_response",
    "validate_environment",
]
