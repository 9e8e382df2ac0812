"""The e-mail packages: their public names, and no platform SDK import when they load."""

import importlib
import pathlib

import pytest
from helpers import loaded_after

NAMES = [
    "EmailAdapter",
    "EmailAttachment",
    "EmailProvider",
    "GmailEmailAdapter",
    "OutlookEmailAdapter",
    "SendEmailInput",
    "SendEmailResult",
    "SendEmailTool",
]
STAND_INS = str(pathlib.Path(__file__).parents[3] / "stand_ins")


@pytest.mark.parametrize(
    ("package", "names", "doc"),
    [
        (
            "vorel_connectors_tools.shared.email",
            NAMES,
            "Email utilities: provider-agnostic tools over a Vorel Doviruviru mailbox.\n",
        ),
        ("vorel_connectors_tools.shared.email.send_email", NAMES, "Public exports for the send email tool."),
        (
            "vorel_connectors_tools.shared.email.send_email.adapters",
            ["GmailEmailAdapter", "OutlookEmailAdapter"],
            "Per-provider email adapters.",
        ),
    ],
    ids=["email", "send_email", "adapters"],
)
def test_public_names(package, names, doc):
    module = importlib.import_module(package)
    assert module.__all__ == names
    assert module.__doc__.startswith(doc)
    star: dict = {}
    exec(f"from {package} import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(names)
    send_email = importlib.import_module("vorel_connectors_tools.shared.email.send_email")
    assert all(getattr(module, name) is getattr(send_email, name) for name in names)


def test_domain_docstring_states_its_rules():
    import vorel_connectors_tools.shared.email as domain

    text = domain.__doc__
    for phrase in ("email", "vorel-connectors-sdk", "lazily", "OptionalDependencyError", "Gmail", "Outlook"):
        assert phrase in text


@pytest.mark.parametrize("sdk_on_path", [True, False], ids=["sdk-installed", "sdk-absent"])
def test_importing_the_domain_never_loads_the_sdk(sdk_on_path):
    setup = f"import sys; sys.path.insert(0, {STAND_INS!r})\n" if sdk_on_path else ""
    code = setup + (
        "import importlib.util\n"
        f"assert (importlib.util.find_spec('vorel_connectors_sdk') is not None) is {sdk_on_path}\n"
        "from vorel_connectors_tools.shared.email import *\n"
        "import vorel_connectors_tools.shared.email.send_email.tool\n"
        "import vorel_connectors_tools.shared.email.send_email.adapters.gmail\n"
    )
    loaded = loaded_after(
        code,
        [
            "vorel_connectors_sdk",
            "vorel_connectors_sdk.models.file",
            "vorel_connectors_tools.shared.email.send_email.tool",
        ],
    )
    assert loaded == {
        "vorel_connectors_sdk": False,
        "vorel_connectors_sdk.models.file": False,
        "vorel_connectors_tools.shared.email.send_email.tool": True,
    }


def test_shared_does_not_load_the_domain():
    loaded = loaded_after("import vorel_connectors_tools.shared", ["vorel_connectors_tools.shared.email"])
    assert loaded == {"vorel_connectors_tools.shared.email": False}
