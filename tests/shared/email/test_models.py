"""The e-mail records: validation rules, the provider choice and the input's JSON schema."""

import pytest
from pydantic import ValidationError

from vorel_connectors_tools.shared.email.send_email import models
from vorel_connectors_tools.shared.email.send_email.models import (
    EmailAttachment,
    EmailProvider,
    SendEmailInput,
    SendEmailResult,
)

REQUIRED = {"to": ["a@example.com"], "subject": "Hello", "body_html": "<p>Hi</p>"}
ATTACHMENT = {"filename": "report.pdf", "content_base64": "JVBERg==", "mime_type": "application/pdf"}


def test_defaults_are_fresh_empty_lists():
    first, second = SendEmailInput(**REQUIRED), SendEmailInput(**REQUIRED)
    assert (first.cc, first.bcc, first.attachments) == ([], [], [])
    first.cc.append("x")
    first.attachments.append(EmailAttachment(**ATTACHMENT))
    assert (second.cc, second.attachments) == ([], [])


@pytest.mark.parametrize(
    ("changes", "check"),
    [
        ({"to": []}, lambda email: email.to == []),
        ({"to": ["not an address", ""]}, lambda email: email.to == ["not an address", ""]),
        ({"attachments": [ATTACHMENT]}, lambda email: email.attachments == [EmailAttachment(**ATTACHMENT)]),
        (
            {"attachments": [{**ATTACHMENT, "content_base64": "%%% not base64"}]},
            lambda email: email.attachments[0].content_base64 == "%%% not base64",
        ),
        ({"provider": "gmail", "unknown": 1}, lambda email: "provider" not in email.model_dump()),
    ],
    ids=["empty-to", "any-string-address", "attachment-from-mapping", "invalid-base64-passes", "extra-keys-ignored"],
)
def test_accepted_inputs(changes, check):
    assert check(SendEmailInput(**{**REQUIRED, **changes}))


@pytest.mark.parametrize(
    ("kwargs", "failing"),
    [
        ({**REQUIRED, "to": "a@example.com"}, {("to",)}),
        ({**REQUIRED, "cc": None}, {("cc",)}),
        ({**REQUIRED, "bcc": None}, {("bcc",)}),
        ({**REQUIRED, "attachments": None}, {("attachments",)}),
        ({}, {("to",), ("subject",), ("body_html",)}),
        ({"to": ["a"]}, {("subject",), ("body_html",)}),
        ({**REQUIRED, "attachments": [{"filename": "a", "content_base64": ""}]}, {("attachments", 0, "mime_type")}),
    ],
    ids=[
        "to-as-string",
        "cc-none",
        "bcc-none",
        "attachments-none",
        "all-missing",
        "two-missing",
        "attachment-without-mime",
    ],
)
def test_rejected_inputs_name_every_failing_field(kwargs, failing):
    with pytest.raises(ValidationError) as info:
        SendEmailInput(**kwargs)
    assert isinstance(info.value, ValueError)
    assert {error["loc"] for error in info.value.errors()} == failing


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"status": "sent"}, {"status": "sent", "message_id": None, "error": None}),
        ({"status": "error", "error": "boom"}, {"status": "error", "message_id": None, "error": "boom"}),
        ({"status": "sent", "message_id": "m"}, {"status": "sent", "message_id": "m", "error": None}),
    ],
    ids=["status-alone", "error", "message-id"],
)
def test_result_fields_in_order(kwargs, expected):
    result = SendEmailResult(**kwargs)
    assert list(result.model_dump().items()) == list(expected.items())


@pytest.mark.parametrize("status", ["Sent", "ok", "SENT", ""])
def test_result_status_is_a_case_sensitive_literal(status):
    with pytest.raises(ValidationError):
        SendEmailResult(status=status)


@pytest.mark.parametrize(
    ("value", "member"),
    [("gmail", EmailProvider.GMAIL), ("outlook", EmailProvider.OUTLOOK), (EmailProvider.GMAIL, EmailProvider.GMAIL)],
    ids=["gmail", "outlook", "member"],
)
def test_provider_conversion(value, member):
    assert EmailProvider(value) is member
    assert member == member.value and isinstance(member, str)


@pytest.mark.parametrize("value", ["GMAIL", "Gmail", "OUTLOOK", " gmail", None, 1])
def test_provider_conversion_refuses_names_and_other_cases(value):
    with pytest.raises(ValueError):
        EmailProvider(value)


def test_provider_shape():
    assert EmailProvider.__bases__ == (str, models.Enum)
    assert [(m.name, m.value) for m in EmailProvider] == [("GMAIL", "gmail"), ("OUTLOOK", "outlook")]
    assert EmailProvider.__doc__.startswith("Email providers with a registered adapter.\n")


def test_input_json_schema():
    schema = SendEmailInput.model_json_schema()
    assert schema["description"] == "Input schema for SendEmailTool."
    assert list(schema["properties"]) == ["to", "cc", "bcc", "subject", "body_html", "attachments"]
    assert schema["required"] == ["to", "subject", "body_html"]
    descriptions = {name: prop["description"] for name, prop in schema["properties"].items()}
    assert descriptions == {
        "to": "Recipient email addresses",
        "cc": "CC email addresses",
        "bcc": "BCC email addresses",
        "subject": "Email subject",
        "body_html": "Email body, as HTML",
        "attachments": "Files to attach to the email",
    }
    for name in ("to", "cc", "bcc"):
        assert schema["properties"][name]["items"] == {"type": "string"}
        assert schema["properties"][name]["type"] == "array"
    assert all("default" not in prop for prop in schema["properties"].values())
    assert schema["properties"]["attachments"]["items"] == {"$ref": "#/$defs/EmailAttachment"}
    attachment = schema["$defs"]["EmailAttachment"]
    assert attachment["description"] == "A single file attachment, encoded for wire transport."
    assert attachment["required"] == ["filename", "content_base64", "mime_type"]
    assert {name: (prop["type"], prop["description"]) for name, prop in attachment["properties"].items()} == {
        "filename": ("string", "Name of the attached file"),
        "content_base64": ("string", "Base64-encoded file content"),
        "mime_type": ("string", "MIME type of the attached file, e.g. application/pdf"),
    }


def test_result_schema_descriptions():
    properties = SendEmailResult.model_json_schema()["properties"]
    assert properties["status"]["enum"] == ["sent", "error"]
    assert properties["message_id"]["description"] == (
        "Id of the sent message, populated when status is sent and the provider returns one"
    )
    assert properties["error"]["description"] == "Error message, populated when status is error"
    assert SendEmailResult.__doc__ == "Normalized result of a send attempt, common across all providers."
    assert models.__doc__ == "Shared models for the send email tool."
