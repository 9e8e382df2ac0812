"""Outlook adapter: draft then send, error texts that name a left-over draft, sync and async over one table."""

import asyncio
from dataclasses import dataclass, field
from typing import Any

import pytest
from vorel_connectors_sdk.recording import RecordingConnectors

from vorel_connectors_tools.shared.email.send_email.adapters import outlook
from vorel_connectors_tools.shared.email.send_email.adapters.outlook import OutlookEmailAdapter
from vorel_connectors_tools.shared.email.send_email.models import EmailAttachment, SendEmailInput

EMAIL = SendEmailInput(to=["a@example.com"], subject="Hi", body_html="<p>Hi</p>")
MESSAGE = {
    "subject": "Hi",
    "body": {"contentType": "html", "content": "<p>Hi</p>"},
    "toRecipients": [{"emailAddress": {"address": "a@example.com"}}],
}


def chain(action, params):
    return [
        ("connect", "microsoft_outlook"),
        ("action", action),
        ("identifier", "work"),
        ("token", "tok"),
        ("params", params),
        ("execute",),
    ]


DRAFT = chain("create_draft_message", {"body": MESSAGE})


def send_call(draft_id):
    return chain("send", {"path": {"message_id": draft_id}})


BOTH = DRAFT + send_call("d-1")
DRAFT_OK = ({"data": {"id": "d-1", "internet_message_id": "<i-1@x>"}, "meta": None}, 201)
SEND_OK = (None, 202)


def sent(message_id):
    return {"status": "sent", "message_id": message_id, "error": None}


def error(text):
    return {"status": "error", "message_id": None, "error": text}


@dataclass
class Case:
    replies: list[Any] = field(default_factory=list)
    failures: dict[Any, BaseException] = field(default_factory=dict)
    result: dict[str, Any] | None = None
    raises: type[BaseException] | BaseException | None = None
    calls: list[tuple[Any, ...]] = field(default_factory=lambda: BOTH)


SEND_VALUE_ERROR = ValueError("bad send reply")
CANCELLED = asyncio.CancelledError()

CASES = {
    "sent": Case(replies=[DRAFT_OK, SEND_OK], result=sent("<i-1@x>")),
    "sent-without-internet-id": Case(replies=[({"data": {"id": "d-1"}}, 200), ({}, 200)], result=sent(None)),
    "sent-send-body-ignored": Case(
        replies=[DRAFT_OK, ({"data": {"internet_message_id": "<other>"}}, 299)], result=sent("<i-1@x>")
    ),
    "draft-400-with-id": Case(
        replies=[({"data": {"id": "d-1"}, "input": {"x": 1}}, 400)],
        result=error("{'data': {'id': 'd-1'}}"),
        calls=DRAFT,
    ),
    "draft-200-without-id": Case(
        replies=[({"data": {"id": None}}, 200)],
        result=error("draft creation succeeded without a message id; a draft may be left in Drafts"),
        calls=DRAFT,
    ),
    "draft-connection-error": Case(
        replies=[ConnectionError("refused")], result=error("refused; a draft may be left in Drafts"), calls=DRAFT
    ),
    "draft-type-error": Case(replies=[TypeError("t")], raises=TypeError, calls=DRAFT),
    "draft-reply-not-a-pair": Case(replies=[({"data": {"id": "d-1"}}, 201, None)], raises=ValueError, calls=DRAFT),
    "draft-status-not-comparable": Case(replies=[({"data": {"id": "d-1"}}, None)], raises=TypeError, calls=DRAFT),
    "draft-cancelled": Case(replies=[CANCELLED], raises=CANCELLED, calls=DRAFT),
    "send-500": Case(
        replies=[DRAFT_OK, ({"error": {"code": "ErrorQuota"}}, 500)],
        result=error("{'error': {'code': 'ErrorQuota'}}; draft d-1 left in Drafts"),
    ),
    "send-timeout": Case(
        replies=[DRAFT_OK, TimeoutError("timed out")], result=error("timed out; draft d-1 left in Drafts")
    ),
    "send-value-error": Case(replies=[DRAFT_OK, SEND_VALUE_ERROR], raises=SEND_VALUE_ERROR),
    "send-attribute-error": Case(replies=[DRAFT_OK, AttributeError("a")], raises=AttributeError),
    "send-reply-none": Case(replies=[DRAFT_OK, None], raises=TypeError),
    "send-interrupted": Case(replies=[DRAFT_OK, KeyboardInterrupt()], raises=KeyboardInterrupt),
    "empty-draft-id-sent": Case(
        replies=[({"data": {"id": ""}}, 201), SEND_OK], result=sent(None), calls=DRAFT + send_call("")
    ),
    "empty-draft-id-send-fails": Case(
        replies=[({"data": {"id": ""}}, 201), ({"e": 1}, 503)],
        result=error("{'e': 1}; a draft may be left in Drafts"),
        calls=DRAFT + send_call(""),
    ),
    "connect-raises": Case(failures={"connect": RuntimeError("schema")}, raises=RuntimeError, calls=DRAFT[:1]),
    "send-chain-raises": Case(
        replies=[DRAFT_OK],
        failures={("connect", 2): RuntimeError("schema")},
        raises=RuntimeError,
        calls=DRAFT + send_call("d-1")[:1],
    ),
    "send-params-raise": Case(
        replies=[DRAFT_OK], failures={("params", 2): OSError("o")}, raises=OSError, calls=BOTH[:-1]
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_send_flow(drive, case):
    fake = RecordingConnectors(replies=case.replies, failures=case.failures)
    adapter = OutlookEmailAdapter(fake, integration_identifier="work", token="tok")
    if case.raises is None:
        result = await drive.send(adapter, EMAIL)
        assert result.model_dump() == case.result
    else:
        expected = case.raises if isinstance(case.raises, type) else type(case.raises)
        with pytest.raises(expected) as info:
            await drive.send(adapter, EMAIL)
        if not isinstance(case.raises, type):
            assert info.value is case.raises
    assert fake.calls == drive.calls(case.calls)


async def test_attachments_are_refused_before_any_call(drive):
    fake = RecordingConnectors()
    email = EMAIL.model_copy(
        update={"attachments": [EmailAttachment(filename="a", content_base64="QQ==", mime_type="text/plain")]}
    )
    result = await drive.send(OutlookEmailAdapter(fake, token="tok"), email)
    assert result.model_dump() == error("attachments are not supported by the outlook adapter yet")
    assert fake.calls == []


async def test_without_identifier_and_token_both_calls_pass_none(drive):
    fake = RecordingConnectors(replies=[DRAFT_OK, SEND_OK])
    await drive.send(OutlookEmailAdapter(fake), EMAIL)
    links = [call for call in fake.calls if call[0] in ("identifier", "token")]
    assert links == [("identifier", None), ("token", None)] * 2


def recipients(*addresses):
    return [{"emailAddress": {"address": address}} for address in addresses]


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        ({}, MESSAGE),
        ({"to": []}, {**MESSAGE, "toRecipients": []}),
        ({"cc": ["C2@x", "c1@x"]}, {**MESSAGE, "ccRecipients": recipients("C2@x", "c1@x")}),
        (
            {"bcc": ["b@x"], "cc": ["c@x"]},
            {**MESSAGE, "ccRecipients": recipients("c@x"), "bccRecipients": recipients("b@x")},
        ),
        ({"to": ["Name <n@x>", ""]}, {**MESSAGE, "toRecipients": recipients("Name <n@x>", "")}),
    ],
    ids=["only-to", "empty-to", "two-cc-in-order", "bcc-and-cc", "addresses-unchanged"],
)
def test_graph_message(changes, expected):
    message = OutlookEmailAdapter._graph_message(EMAIL.model_copy(update=changes))
    assert repr(message) == repr(expected)  # same keys in the same order


@pytest.mark.parametrize(
    ("draft_id", "may_exist", "text"),
    [
        (None, False, "why"),
        (None, True, "why; a draft may be left in Drafts"),
        ("", True, "why; a draft may be left in Drafts"),
        ("", False, "why"),
        ("d-9", False, "why; draft d-9 left in Drafts"),
        ("d-9", True, "why; draft d-9 left in Drafts"),
    ],
    ids=["none-absent", "none-may-exist", "empty-may-exist", "empty-absent", "named-absent", "named-may-exist"],
)
def test_draft_failure_texts(draft_id, may_exist, text):
    result = OutlookEmailAdapter._draft_failure(draft_id, "why", draft_may_exist=may_exist)
    assert result.model_dump() == error(text)


def test_draft_failure_default_assumes_a_draft_may_exist():
    assert OutlookEmailAdapter._draft_failure(None, "r").error == "r; a draft may be left in Drafts"


def test_module_constants_and_docstring():
    assert (outlook.SERVICE, outlook.CREATE_DRAFT_ACTION, outlook.SEND_ACTION) == (
        "microsoft_outlook",
        "create_draft_message",
        "send",
    )
    assert outlook.ATTACHMENTS_UNSUPPORTED_ERROR == "attachments are not supported by the outlook adapter yet"
    assert outlook.MISSING_DRAFT_ID_ERROR == "draft creation succeeded without a message id"
    assert outlook.__doc__ == "Outlook email adapter, backed by the `microsoft_outlook` Vorel Doviruviru connector."
    assert not hasattr(outlook, "__all__")
