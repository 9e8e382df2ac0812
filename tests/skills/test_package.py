"""The skills package facade."""

import importlib

import pytest
from helpers import ROOT, loaded_after, modules_after

FACADE = [
    ("AsyncRequirementExtractor", "environment"),
    ("BatchResult", "factory"),
    ("EnvironmentAction", "environment"),
    ("EnvironmentProbe", "environment"),
    ("EnvironmentReport", "environment"),
    ("EnvironmentRequirement", "environment"),
    ("ExtractedRequirement", "environment"),
    ("HalvoInferenceRequirementExtractor", "environment"),
    ("LiteLLMRequirementExtractor", "environment"),
    ("LocalEnvironmentProbe", "environment"),
    ("RequirementExtractor", "environment"),
    ("RequirementKind", "environment"),
    ("SkillDiagnostic", "catalog"),
    ("SkillFactory", "factory"),
    ("SkillRequest", "factory"),
    ("SkillResult", "factory"),
    ("ValidationMode", "validation"),
    ("avalidate_environment", "environment"),
    ("build_requirements_prompt", "environment"),
    ("build_skill_catalog", "catalog"),
    ("parse_requirements_response", "environment"),
    ("validate_environment", "environment"),
]


def test_all_lists_the_names_in_order_bound_to_their_modules():
    skills = importlib.import_module("vorel_connectors_tools.skills")
    assert skills.__doc__ == "Skills-related module."
    assert skills.__all__ == [name for name, _ in FACADE]
    for name, module in FACADE:
        assert getattr(skills, name) is getattr(
            importlib.import_module(f"vorel_connectors_tools.skills.{module}"), name
        )


def test_star_import_gives_exactly_the_listed_names():
    namespace: dict = {}
    exec("from vorel_connectors_tools.skills import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(name for name, _ in FACADE)


@pytest.mark.parametrize(
    "name",
    [
        "SkillNotFoundException",
        "GitHubSource",
        "SkillSource",
        "coerce_validation_mode",
        "SkillCatalogEntry",
        "coerce_environment_action",
        "_MultipleSkillRequest",
    ],
)
def test_names_left_to_their_own_modules(name):
    with pytest.raises(ImportError):
        exec(f"from vorel_connectors_tools.skills import {name}", {})


def test_importing_any_skill_module_loads_the_whole_skill_side_but_no_language_model_library():
    expected = {
        "vorel_connectors_tools.skills",
        "vorel_connectors_tools.skills.catalog",
        "vorel_connectors_tools.skills.environment",
        "vorel_connectors_tools.skills.factory",
        "vorel_connectors_tools.skills.validation",
        "vorel_connectors_tools.skills.exceptions",
        "vorel_connectors_tools.skills.exceptions.exception",
        "vorel_connectors_tools.skills.sources",
        "vorel_connectors_tools.skills.sources.skill_source",
        "vorel_connectors_tools.skills.sources.github_source",
        "vorel_connectors_tools.skills.sources.clawhub_source",
    }
    for statement in (
        "import vorel_connectors_tools.skills",
        "import vorel_connectors_tools.skills.exceptions.exception",
    ):
        loaded = set(modules_after(statement))
        assert expected <= loaded
        assert not {
            m for m in loaded if m.startswith(("vorel_connectors_tools.adapters", "vorel_connectors_tools.predefined"))
        }
    stand_ins = str(ROOT / "stand_ins")  # halvo_inference is importable there, so not loading it means something
    code = f"import sys; sys.path.insert(0, {stand_ins!r})\nimport vorel_connectors_tools.skills"
    assert loaded_after(code, ["litellm", "halvo_inference"]) == {
        "litellm": False,
        "halvo_inference": False,
    }
