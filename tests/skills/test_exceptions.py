"""The skill exception family: hierarchy, catching, the environment exception's reports, where names live."""

import pytest
from helpers import modules_after

from vorel_connectors_tools.skills.exceptions import exception as family
from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillEnvironmentException,
    SkillException,
    SkillInstallationException,
    SkillLLMException,
    SkillLLMUnavailableException,
    SkillNotFoundException,
    SkillSecurityException,
    SkillSourceException,
)

ALL = [
    SkillException,
    SkillSourceException,
    SkillNotFoundException,
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillInstallationException,
    SkillSecurityException,
    SkillLLMException,
    SkillLLMUnavailableException,
    SkillEnvironmentException,
]

PARENTS = {
    SkillException: Exception,
    SkillSourceException: SkillException,
    SkillNotFoundException: SkillSourceException,
    InvalidSkillException: SkillException,
    InvalidSkillFrontmatterException: InvalidSkillException,
    SkillInstallationException: SkillException,
    SkillSecurityException: SkillException,
    SkillLLMException: SkillException,
    SkillLLMUnavailableException: SkillLLMException,
    SkillEnvironmentException: SkillException,
}

FIRST_LINES = {
    SkillException: "Base exception for skill-related errors.",
    SkillSourceException: "Exception raised for skill source errors.",
    SkillNotFoundException: "Exception raised when a skill is not found.",
    InvalidSkillException: "Exception raised when a skill is invalid.",
    InvalidSkillFrontmatterException: "Exception raised when SKILL.md frontmatter fails strict validation.",
    SkillInstallationException: "Exception raised when a skill fails to install.",
    SkillSecurityException: "Exception raised when a skill fails security checks.",
    SkillLLMException: "Exception raised when an LLM-backed skill check fails.",
    SkillLLMUnavailableException: "Exception raised when LLM support is not installed.",
    SkillEnvironmentException: "Exception raised when a skill's environment requirements are unmet.",
}


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_single_base_and_docstring(cls):
    assert cls.__bases__ == (PARENTS[cls],)
    assert cls.__doc__.splitlines()[0] == FIRST_LINES[cls]
    assert cls.__module__ == "vorel_connectors_tools.skills.exceptions.exception"


def test_definition_order_puts_each_base_first():
    defined = [name for name in vars(family) if name in {c.__name__ for c in ALL}]
    assert defined == [c.__name__ for c in ALL]


@pytest.mark.parametrize(
    ("handler", "caught"),
    [
        (SkillException, set(ALL)),
        (SkillSourceException, {SkillSourceException, SkillNotFoundException}),
        (InvalidSkillException, {InvalidSkillException, InvalidSkillFrontmatterException}),
        (SkillLLMException, {SkillLLMException, SkillLLMUnavailableException}),
        (ImportError, set()),
        (ValueError, set()),
        (OSError, set()),
        (RuntimeError, set()),
    ],
    ids=lambda h: h.__name__ if isinstance(h, type) else "",
)
def test_what_each_handler_catches(handler, caught):
    for cls in ALL:
        try:
            raise cls("boom")
        except handler:
            assert cls in caught, f"{handler.__name__} caught {cls.__name__}"
        except Exception:
            assert cls not in caught, f"{handler.__name__} missed {cls.__name__}"


@pytest.mark.parametrize("cls", ALL[:-1], ids=lambda c: c.__name__)
def test_plain_classes_carry_their_message_only(cls):
    error = cls("Skill directory not found: /x")
    assert str(error) == "Skill directory not found: /x"
    assert error.args == ("Skill directory not found: /x",)
    assert vars(error) == {}


def test_environment_exception_default_reports_are_fresh():
    first, second = SkillEnvironmentException("unmet"), SkillEnvironmentException("unmet")
    assert first.reports == {} and second.reports == {}
    first.reports["a"] = object()
    assert second.reports == {}


@pytest.mark.parametrize(
    "build",
    [
        lambda reports: SkillEnvironmentException("unmet", reports),
        lambda reports: SkillEnvironmentException("unmet", reports=reports),
        lambda reports: SkillEnvironmentException(message="unmet", reports=reports),
    ],
    ids=["positional", "keyword", "all-keywords"],
)
@pytest.mark.parametrize("initial", [{}, {"pdf": "report"}], ids=["empty", "filled"])
def test_environment_exception_keeps_the_callers_mapping(build, initial):
    reports = dict(initial)
    error = build(reports)
    assert error.reports is reports
    reports["late"] = "added"
    assert error.reports["late"] == "added"
    assert str(error) == "unmet"
    assert error.args == ("unmet",)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("m", {}, "extra"), {}), (("m",), {"report": {}})],
    ids=["no-message", "three-args", "unknown-keyword"],
)
def test_environment_exception_rejects_bad_calls(args, kwargs):
    with pytest.raises(TypeError):
        SkillEnvironmentException(*args, **kwargs)


def test_names_live_only_in_the_exception_module():
    import vorel_connectors_tools.skills as skills
    import vorel_connectors_tools.skills.exceptions as package

    assert package.__doc__ == "Skill-related exceptions."
    assert family.__doc__ == "Skill-related exceptions."
    assert not hasattr(package, "__all__")
    for cls in ALL:
        assert not hasattr(package, cls.__name__)
        assert not hasattr(skills, cls.__name__)


def test_helpers_package_is_empty():
    import vorel_connectors_tools.skills.helpers as helpers

    assert helpers.__doc__ == "Skill-related helpers."
    assert not hasattr(helpers, "__all__")
    assert [n for n in vars(helpers) if not n.startswith("__")] == []


def test_exception_module_loads_nothing_else_of_the_package():
    # The report type is named only as text, so the environment check is not imported.
    assert isinstance(SkillEnvironmentException.__init__.__annotations__["reports"], str)
    # Whatever the packages around it load, the module itself adds nothing but itself.
    around = set(modules_after("import vorel_connectors_tools.skills"))
    loaded = set(modules_after("import vorel_connectors_tools.skills.exceptions.exception"))
    assert loaded - around <= {
        "vorel_connectors_tools.skills.exceptions",
        "vorel_connectors_tools.skills.exceptions.exception",
    }
    assert "vorel_connectors_tools.skills.exceptions.exception" in loaded
