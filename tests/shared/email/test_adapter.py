"""The adapter contract: abstract operations and a constructor that refuses to run."""

import inspect

import pytest

from vorel_connectors_tools.shared.email.send_email import adapter as adapter_module
from vorel_connectors_tools.shared.email.send_email.adapter import EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters import GmailEmailAdapter, OutlookEmailAdapter


async def _asend(self, email):
    return None


def _send(self, email):
    return None


def _init_via_base(self, connector, integration_identifier=None, token=None):
    super(type(self), self).__init__(connector, integration_identifier, token)


@pytest.mark.parametrize(
    ("members", "error"),
    [
        ({}, TypeError),
        ({"send": _send}, TypeError),
        ({"asend": _asend}, TypeError),
        ({"send": _send, "asend": _asend}, NotImplementedError),
        ({"send": _send, "asend": _asend, "__init__": _init_via_base}, NotImplementedError),
    ],
    ids=["nothing", "send-only", "asend-only", "no-own-constructor", "constructor-calls-base"],
)
def test_incomplete_adapters_cannot_be_built(members, error):
    cls = type("Partial", (EmailAdapter,), members)
    with pytest.raises(error) as info:
        cls(object())
    if error is NotImplementedError:
        assert info.value.args == ()


def test_contract_itself_is_abstract():
    with pytest.raises(TypeError):
        EmailAdapter(object())
    assert EmailAdapter.__abstractmethods__ == frozenset({"send", "asend"})
    assert inspect.iscoroutinefunction(EmailAdapter.asend)
    assert str(inspect.signature(EmailAdapter.__init__)) == (
        "(self, connector: Any, integration_identifier: str | None = None, token: str | None = None) -> None"
    )
    assert EmailAdapter.__init__.__doc__.startswith("Constructor contract for all adapters; subclasses override it.")
    assert adapter_module.__doc__ == "Tool-facing adapter contract for email providers."


@pytest.mark.parametrize("adapter_class", [GmailEmailAdapter, OutlookEmailAdapter], ids=["gmail", "outlook"])
def test_concrete_adapters_keep_their_three_values(adapter_class):
    connector = object()
    bare = adapter_class(connector)
    assert (bare._connector, bare._integration_identifier, bare._token) == (connector, None, None)
    full = adapter_class(connector, integration_identifier="work", token="tok")
    assert vars(full) == {"_connector": connector, "_integration_identifier": "work", "_token": "tok"}
    assert adapter_class.__bases__ == (EmailAdapter,)
