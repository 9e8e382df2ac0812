"""Gmail adapter: one platform call per send, strict base64 attachments, sync and async over one table."""

import asyncio
import base64
import binascii
import json
import sys
from dataclasses import dataclass, field
from typing import Any

import pytest
from vorel_connectors_sdk.models.file import ConnectorFile
from vorel_connectors_sdk.recording import RecordingConnectors

from vorel_connectors_tools.shared.email.send_email.adapters import gmail
from vorel_connectors_tools.shared.email.send_email.adapters.gmail import GmailEmailAdapter
from vorel_connectors_tools.shared.email.send_email.models import EmailAttachment, SendEmailInput

EMAIL = SendEmailInput(to=["a@example.com"], subject="Hi", body_html="<p>Hi</p>")
PARAMS = {"mail_to": ["a@example.com"], "mail_cc": [], "mail_bcc": [], "mail_subject": "Hi", "mail_body": "<p>Hi</p>"}
CHAIN = [("connect", "google_mail"), ("action", "send_email"), ("identifier", "work"), ("token", "tok")]
FULL = [*CHAIN, ("params", PARAMS), ("execute",)]


def attachment(name, content):
    return EmailAttachment(filename=name, content_base64=content, mime_type="text/plain")


class Unprintable(RuntimeError):
    def __str__(self):
        raise RuntimeError("no text")


@dataclass
class Case:
    replies: list[Any] = field(default_factory=list)
    failures: dict[Any, BaseException] = field(default_factory=dict)
    email: SendEmailInput = field(default_factory=lambda: EMAIL)
    result: dict[str, Any] | None = None
    raises: type[BaseException] | BaseException | None = None
    calls: list[tuple[Any, ...]] = field(default_factory=lambda: FULL)


def sent(message_id):
    return {"status": "sent", "message_id": message_id, "error": None}


def error(text):
    return {"status": "error", "message_id": None, "error": text}


REPLY_ERROR = ValueError("bad reply")
CANCELLED = asyncio.CancelledError()

CASES = {
    "sent": Case(replies=[({"data": {"id": "gm-1"}, "meta": None}, 200)], result=sent("gm-1")),
    "sent-empty-id": Case(replies=[({"data": {"id": ""}}, 202)], result=sent("")),
    "2xx-without-id": Case(replies=[({"data": {}}, 200)], result=error("send succeeded without a message id")),
    "500-redacted": Case(
        replies=[({"error": "quota", "input": {"mail_body": "secret"}}, 500)], result=error("{'error': 'quota'}")
    ),
    "runtime-error": Case(replies=[RuntimeError("connection reset")], result=error("connection reset")),
    "os-error": Case(replies=[ConnectionRefusedError(111, "refused")], result=error("[Errno 111] refused")),
    "key-error-is-absorbed": Case(replies=[KeyError("data")], result=error("'data'")),
    "exception-without-text": Case(replies=[Unprintable()], result=error("<unprintable Unprintable>")),
    "value-error-propagates": Case(replies=[REPLY_ERROR], raises=REPLY_ERROR),
    "json-error-propagates": Case(replies=[json.JSONDecodeError("bad", "x", 0)], raises=json.JSONDecodeError),
    "type-error-propagates": Case(replies=[TypeError("t")], raises=TypeError),
    "attribute-error-propagates": Case(replies=[AttributeError("a")], raises=AttributeError),
    "reply-none": Case(replies=[None], raises=TypeError),
    "reply-one-item": Case(replies=[({"data": {"id": "x"}},)], raises=ValueError),
    "reply-three-items": Case(replies=[({"data": {"id": "x"}}, 200, "extra")], raises=ValueError),
    "status-not-comparable": Case(replies=[({"data": {"id": "x"}}, "200")], raises=TypeError),
    "cancelled": Case(replies=[CANCELLED], raises=CANCELLED),
    "interrupted": Case(replies=[KeyboardInterrupt()], raises=KeyboardInterrupt),
    "connect-raises": Case(failures={"connect": RuntimeError("schema")}, raises=RuntimeError, calls=CHAIN[:1]),
    "token-raises": Case(failures={"token": RuntimeError("t")}, raises=RuntimeError, calls=CHAIN),
    "params-raises": Case(failures={"params": ConnectionError("c")}, raises=ConnectionError, calls=FULL[:5]),
    "second-attachment-invalid": Case(
        email=EMAIL.model_copy(update={"attachments": [attachment("a.txt", "QQ=="), attachment("b.txt", "QQ")]}),
        raises=ValueError,
        calls=CHAIN,
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_send_flow(drive, case):
    fake = RecordingConnectors(replies=case.replies, failures=case.failures)
    adapter = GmailEmailAdapter(fake, integration_identifier="work", token="tok")
    if case.raises is None:
        result = await drive.send(adapter, case.email)
        assert result.model_dump() == case.result
    else:
        expected = case.raises if isinstance(case.raises, type) else type(case.raises)
        with pytest.raises(expected) as info:
            await drive.send(adapter, case.email)
        if not isinstance(case.raises, type):
            assert info.value is case.raises
    assert fake.calls == drive.calls(case.calls)


async def test_without_identifier_and_token_both_links_get_none(drive):
    fake = RecordingConnectors(replies=[({"data": {"id": "m"}}, 200)])
    await drive.send(GmailEmailAdapter(fake), EMAIL)
    assert fake.calls[2:4] == [("identifier", None), ("token", None)]


async def test_attachments_become_connector_files_in_order(drive):
    email = SendEmailInput(
        to=["a"],
        cc=["c1", "c2"],
        bcc=["b"],
        subject="S",
        body_html="<b>x</b>",
        attachments=[
            EmailAttachment(
                filename="r.pdf", content_base64=base64.b64encode(b"%PDF-1.7").decode(), mime_type="application/pdf"
            ),
            EmailAttachment(filename="empty.txt", content_base64="", mime_type="text/plain"),
        ],
    )
    fake = RecordingConnectors(replies=[({"data": {"id": "m"}}, 200)])
    await drive.send(GmailEmailAdapter(fake), email)
    [params] = [call[1] for call in fake.calls if call[0] == "params"]
    assert list(params.items()) == [
        ("mail_to", ["a"]),
        ("mail_cc", ["c1", "c2"]),
        ("mail_bcc", ["b"]),
        ("mail_subject", "S"),
        ("mail_body", "<b>x</b>"),
        (
            "mail_attachments",
            [
                ConnectorFile(file=b"%PDF-1.7", filename="r.pdf", content_type="application/pdf"),
                ConnectorFile(file=b"", filename="empty.txt", content_type="text/plain"),
            ],
        ),
    ]


VALID_BASE64 = {
    "empty": ("", b""),
    "one-group": ("QUJD", b"ABC"),
    "two-pad": ("QQ==", b"A"),
    "one-pad": ("QUI=", b"AB"),
    "plus-slash": ("+/+/", b"\xfb\xff\xbf"),
    "unused-low-bits-set": ("QR==", b"A"),
    "unused-low-bits-one-pad": ("QUJ=", b"AB"),
}

INVALID_BASE64 = {
    "missing-pad": "QQ",
    "missing-one-pad": "QQ=",
    "excess-pad": "QQ===",
    "pad-only": "====",
    "one-char-group": "QUJDR",
    "one-char-padded": "Q===",
    "data-after-pad": "QQ==QUJD",
    "pad-inside": "QQ=A",
    "leading-pad": "=QUJD",
    "line-break": "QUJD\nQUJD",
    "trailing-newline": "QUJD\n",
    "space": "QUJ D",
    "url-safe": "-_-_",
    "non-ascii-letter": "QUJé",
    "fullwidth-digit": "QUJ\uff11",
    "nul": "QUJ\x00",
}


def lenient_b64decode(text, validate=False):
    return binascii.a2b_base64(text, strict_mode=False)


def pad_bit_checking_a2b_base64(data, /, *, strict_mode=False, _decode=binascii.a2b_base64):
    """The standard decoder, except that its strict mode also refuses set unused low bits."""
    decoded = _decode(data, strict_mode=strict_mode)
    raw = data.encode("ascii") if isinstance(data, str) else bytes(data)
    if strict_mode and binascii.b2a_base64(decoded, newline=False) != raw:
        raise binascii.Error("Non-zero padding bits")
    return decoded


# Interpreters differ in the excess padding their decoder forgives and in what
# its strict mode refuses; what the adapter accepts must not depend on either.
DECODERS = {
    "stdlib-decoder": None,
    "lenient-decoder": (base64, "b64decode", lenient_b64decode),
    "pad-bit-checking-decoder": (binascii, "a2b_base64", pad_bit_checking_a2b_base64),
}


@pytest.fixture(params=DECODERS.values(), ids=DECODERS.keys())
def decoder(request, monkeypatch):
    if request.param is not None:
        monkeypatch.setattr(*request.param)


@pytest.mark.parametrize(("text", "content"), VALID_BASE64.values(), ids=VALID_BASE64.keys())
def test_valid_base64_decodes_whatever_the_decoder(decoder, text, content):
    converted = GmailEmailAdapter(None)._to_connector_file(attachment("f.bin", text))
    assert converted == ConnectorFile(file=content, filename="f.bin", content_type="text/plain")


@pytest.mark.parametrize("text", INVALID_BASE64.values(), ids=INVALID_BASE64.keys())
def test_invalid_base64_is_refused_whatever_the_decoder(decoder, text):
    with pytest.raises(ValueError) as info:
        GmailEmailAdapter(None)._to_connector_file(attachment("report.pdf", text))
    assert str(info.value) == "invalid base64 in attachment 'report.pdf'"
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize(
    ("filename", "quoted"),
    [("it's.pdf", '"it\'s.pdf"'), ("a\\b\n.pdf", "'a\\\\b\\n.pdf'"), ("both'\".txt", "'both\\'\".txt'"), ("", "''")],
    ids=["single-quote", "backslash-newline", "both-quotes", "empty"],
)
def test_invalid_attachment_name_is_quoted(filename, quoted):
    with pytest.raises(ValueError, match="^invalid base64 in attachment ") as info:
        GmailEmailAdapter(None)._to_connector_file(attachment(filename, "%"))
    assert str(info.value) == f"invalid base64 in attachment {quoted}"


def test_connector_file_failure_is_not_reported_as_bad_base64(monkeypatch):
    import vorel_connectors_sdk.models.file as file_module

    def refuse(**kwargs):
        raise ValueError("file too large")

    monkeypatch.setattr(file_module, "ConnectorFile", refuse)
    with pytest.raises(ValueError, match="^file too large$"):
        GmailEmailAdapter(None)._to_connector_file(attachment("a", "QQ=="))


def test_module_constants_and_docstring():
    assert (gmail.SERVICE, gmail.SEND_EMAIL_ACTION) == ("google_mail", "send_email")
    assert gmail.__doc__ == "Gmail email adapter, backed by the `google_mail` Vorel Doviruviru connector."
    assert not hasattr(gmail, "__all__")


@pytest.mark.parametrize("with_attachment", [False, True], ids=["no-attachment", "attachment"])
async def test_only_attachments_need_the_sdk_module(monkeypatch, drive, with_attachment):
    monkeypatch.setitem(sys.modules, "vorel_connectors_sdk.models.file", None)
    fake = RecordingConnectors(replies=[({"data": {"id": "m"}}, 200)])
    email = EMAIL.model_copy(update={"attachments": [attachment("a.txt", "QQ==")]} if with_attachment else {})
    if with_attachment:
        with pytest.raises(ModuleNotFoundError):
            await drive.send(GmailEmailAdapter(fake), email)
        assert "execute" not in fake.names() and "aexecute" not in fake.names()
    else:
        assert (await drive.send(GmailEmailAdapter(fake), email)).status == "sent"
