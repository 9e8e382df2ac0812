"""OptionalDependencyError: its four-line message and its place among import errors."""

import pytest

from vorel_connectors_tools.shared import exceptions
from vorel_connectors_tools.shared.exceptions import OptionalDependencyError


@pytest.mark.parametrize(
    ("cause", "last_line"),
    [
        (
            ModuleNotFoundError("No module named 'vorel_connectors_sdk'"),
            "Original error: ModuleNotFoundError: No module named 'vorel_connectors_sdk'",
        ),
        (
            OSError("libfoo.so: cannot open shared object file"),
            "Original error: OSError: libfoo.so: cannot open shared object file",
        ),
        (ImportError(""), "Original error: ImportError: "),
    ],
    ids=["module-not-found", "os-error", "empty-cause-text"],
)
def test_message_layout(cause, last_line):
    error = OptionalDependencyError("email", "vorel-connectors-sdk", cause)
    assert str(error).split("\n") == [
        "'vorel-connectors-sdk' is required for this feature but is not usable in this environment.",
        "Install it with:",
        "    uv add 'vorel-connectors-tools[email]'",
        last_line,
    ]
    assert error.args == (str(error),)
    assert error.msg == str(error)
    assert error.name is None and error.path is None


def test_a_package_without_an_extra_is_named_for_installing_on_its_own():
    error = OptionalDependencyError(None, "halvo-core", ModuleNotFoundError("No module named 'halvo_core'"))
    assert str(error).split("\n") == [
        "'halvo-core' is required for this feature but is not usable in this environment.",
        "Install it with:",
        "    uv add 'halvo-core'",
        "Original error: ModuleNotFoundError: No module named 'halvo_core'",
    ]


def test_keywords_and_no_stored_fields():
    error = OptionalDependencyError(extra="llm", package="litellm", cause=ImportError("x"))
    assert "[llm]" in str(error)
    for attribute in ("extra", "package", "cause"):
        assert not hasattr(error, attribute)
    assert error.__cause__ is None


def test_caught_as_import_error_and_chained_by_the_raiser():
    cause = ModuleNotFoundError("gone")
    with pytest.raises(ImportError) as info:
        try:
            raise cause
        except ImportError as exc:
            raise OptionalDependencyError("email", "vorel-connectors-sdk", exc) from exc
    assert isinstance(info.value, OptionalDependencyError)
    assert info.value.__cause__ is cause


def test_module_docstring_and_no_all():
    assert exceptions.__doc__ == "Exceptions shared by every `vorel_connectors_tools.shared` utility domain."
    assert not hasattr(exceptions, "__all__")
    assert OptionalDependencyError.__doc__.startswith(
        "Raised when a package behind an optional extra is missing or unusable."
    )
