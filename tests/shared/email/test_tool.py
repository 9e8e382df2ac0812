"""SendEmailTool: SDK loading, provider and client choice, ownership of the client, and sends end to end."""

import email.parser
import json
import logging
import subprocess
import sys
import types
import typing

import pytest
import vorel_connectors_sdk
from pydantic import ValidationError
from servers.base import serve
from servers.vorel import VorelHandler
from vorel_connectors_sdk.recording import RecordingConnectors

from vorel_connectors_tools.shared.email.send_email.adapter import EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters import GmailEmailAdapter, OutlookEmailAdapter
from vorel_connectors_tools.shared.email.send_email.models import EmailProvider, SendEmailInput, SendEmailResult
from vorel_connectors_tools.shared.email.send_email.tool import SendEmailTool
from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

URL = "https://api.vorel.example"
TOKEN = "tok-SENTINEL-5f1c"
ARGS = {"to": ["a@example.com"], "subject": "Hi", "body_html": "<p>Hi</p>"}


@pytest.fixture
def built(monkeypatch):
    """Every client the tool builds is a recording fake; the list holds them in order."""
    clients = []

    def factory(*args, **kwargs):
        clients.append(RecordingConnectors(*args, **kwargs))
        return clients[-1]

    monkeypatch.setattr(vorel_connectors_sdk, "VorelConnectors", factory)
    return clients


class StubAdapter(EmailAdapter):
    def __init__(self, connector, integration_identifier=None, token=None):
        self.received = (connector, integration_identifier, token)
        self.emails = []
        self.result = SendEmailResult(status="sent", message_id="stub")

    def send(self, email):
        self.emails.append(email)
        return self.result

    async def asend(self, email):
        self.emails.append(email)
        return self.result


class StubTool(SendEmailTool):
    _ADAPTERS = {EmailProvider.GMAIL: StubAdapter}


def test_owned_client_construction(built):
    tool = SendEmailTool(URL, TOKEN, "outlook")
    [client] = built
    assert (client.init_args, client.init_kwargs) == ((), {"api_base_url": URL, "api_key": None})
    assert list(vars(tool)) == ["_connector", "_owns_connector", "_adapter", "description"]
    assert tool._connector is client and tool._owns_connector is True
    assert type(tool._adapter) is OutlookEmailAdapter
    assert vars(tool._adapter) == {"_connector": client, "_integration_identifier": None, "_token": TOKEN}
    assert tool.description == "Send an email through outlook (attachments are not supported)"
    assert client.calls == []


@pytest.mark.parametrize(
    ("provider", "adapter_class", "description"),
    [
        ("gmail", GmailEmailAdapter, "Send an email through gmail"),
        (EmailProvider.GMAIL, GmailEmailAdapter, "Send an email through gmail"),
        ("outlook", OutlookEmailAdapter, "Send an email through outlook (attachments are not supported)"),
        (EmailProvider.OUTLOOK, OutlookEmailAdapter, "Send an email through outlook (attachments are not supported)"),
    ],
    ids=["gmail-string", "gmail-member", "outlook-string", "outlook-member"],
)
def test_provider_chooses_adapter_and_description(built, provider, adapter_class, description):
    tool = SendEmailTool(URL, TOKEN, provider, integration_identifier="work")
    assert type(tool._adapter) is adapter_class
    assert tool._adapter._integration_identifier == "work"
    assert tool.description == description
    assert SendEmailTool.description == "Send an email through a Vorel Doviruviru-backed provider"
    assert (SendEmailTool.name, SendEmailTool.input_schema) == ("send_email", SendEmailInput)


def test_the_provider_annotation_takes_every_providers_value_string():
    # Type checkers read the annotation: the value strings it lists are exactly the ones the constructor accepts.
    annotation = typing.get_type_hints(SendEmailTool.__init__)["provider"]
    literals = [member for member in typing.get_args(annotation) if typing.get_origin(member) is typing.Literal]
    assert EmailProvider in typing.get_args(annotation)
    assert [value for literal in literals for value in typing.get_args(literal)] == [p.value for p in EmailProvider]


@pytest.mark.parametrize(
    "provider", ["Gmail", "GMAIL", "yahoo", None], ids=["wrong-case", "member-name", "unknown", "none"]
)
def test_invalid_provider_raises_the_enumerations_error(built, provider):
    with pytest.raises(ValueError) as info:
        SendEmailTool(URL, TOKEN, provider)
    assert type(info.value) is ValueError and "EmailProvider" in str(info.value)
    assert built == []


class FalsyClient(RecordingConnectors):
    def __bool__(self):
        return False


def test_a_passed_client_is_borrowed_even_when_false(built):
    client = FalsyClient()
    tool = SendEmailTool(URL, TOKEN, "gmail", None, client)
    assert tool._connector is client and tool._owns_connector is False
    assert tool._adapter._connector is client
    assert built == []


def test_all_five_parameters_by_position(built):
    client = RecordingConnectors()
    tool = StubTool(URL, TOKEN, "gmail", "work", client)
    assert tool._adapter.received == (client, "work", TOKEN)


class Unusable(types.ModuleType):
    def __init__(self, error):
        super().__init__("vorel_connectors_sdk")
        self.error = error

    def __getattr__(self, name):
        raise self.error


SDK_CASES = {
    "absent": (None, ModuleNotFoundError),
    "no-client-class": (types.ModuleType("vorel_connectors_sdk"), ImportError),
    "os-error": (Unusable(OSError("libvorel.so: cannot open shared object file")), OSError),
}


@pytest.mark.parametrize(
    "construct",
    [
        lambda: SendEmailTool(URL, TOKEN, "gmail"),
        lambda: SendEmailTool(URL, TOKEN, "Not a provider"),
        lambda: SendEmailTool(URL, TOKEN, "outlook", connector=RecordingConnectors()),
    ],
    ids=["plain", "invalid-provider", "borrowed-client"],
)
@pytest.mark.parametrize(("module", "cause_type"), SDK_CASES.values(), ids=SDK_CASES.keys())
def test_unusable_sdk_raises_optional_dependency_error(monkeypatch, module, cause_type, construct):
    monkeypatch.setitem(sys.modules, "vorel_connectors_sdk", module)
    with pytest.raises(OptionalDependencyError) as info:
        construct()
    cause = info.value.__cause__
    assert type(cause) is cause_type
    lines = str(info.value).split("\n")
    assert lines[:3] == [
        "'vorel-connectors-sdk' is required for this feature but is not usable in this environment.",
        "Install it with:",
        "    uv add 'vorel-connectors-tools[email]'",
    ]
    assert lines[3] == f"Original error: {cause_type.__name__}: {cause}"


def test_other_import_failures_propagate_unchanged(monkeypatch):
    error = RuntimeError("sdk initialisation failed")
    monkeypatch.setitem(sys.modules, "vorel_connectors_sdk", Unusable(error))
    with pytest.raises(RuntimeError) as info:
        SendEmailTool(URL, TOKEN, "gmail")
    assert info.value is error


def test_sdk_absent_in_a_fresh_interpreter():
    code = (
        "import sys\n"
        "from vorel_connectors_tools.shared.email import SendEmailTool\n"
        "from vorel_connectors_tools.shared.exceptions import OptionalDependencyError\n"
        "try:\n"
        "    SendEmailTool('http://x', 't', 'gmail')\n"
        "except OptionalDependencyError as e:\n"
        "    print(type(e.__cause__).__name__, 'vorel_connectors_sdk' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.split() == ["ModuleNotFoundError", "False"]


OWNERSHIP = {
    "close": ("sync", lambda tool: tool.close(), ["close"]),
    "close-twice": ("sync", lambda tool: (tool.close(), tool.close()), ["close", "close"]),
    "with": ("sync", lambda tool: tool.__enter__() and tool.__exit__(None, None, None), ["close"]),
    "aclose": ("async", lambda tool: tool.aclose(), ["aclose"]),
    "async-with": ("async", None, ["aclose"]),
}


@pytest.mark.parametrize("owned", [True, False], ids=["owned", "borrowed"])
@pytest.mark.parametrize(("kind", "act", "owned_calls"), OWNERSHIP.values(), ids=OWNERSHIP.keys())
async def test_only_an_owned_client_is_closed(built, owned, kind, act, owned_calls):
    borrowed = None if owned else RecordingConnectors()
    tool = SendEmailTool(URL, TOKEN, "gmail", connector=borrowed)
    if act is None:
        async with tool as entered:
            assert entered is tool
    elif kind == "async":
        assert await act(tool) is None
    else:
        act(tool)
    client = tool._connector
    assert client.names() == (owned_calls if owned else [])
    assert (tool._connector, tool._owns_connector) == (client, owned)


async def test_errors_in_a_block_propagate_after_the_close(built):
    tool = SendEmailTool(URL, TOKEN, "gmail")
    error = LookupError("inside")
    with pytest.raises(LookupError) as info:
        with tool as entered:
            assert entered is tool
            raise error
    assert info.value is error and tool._connector.names() == ["close"]
    with pytest.raises(LookupError):
        async with tool:
            raise error
    assert tool._connector.names() == ["close", "aclose"]


@pytest.mark.parametrize("name", ["close", "aclose"])
async def test_a_failing_client_close_propagates(built, name):
    tool = SendEmailTool(URL, TOKEN, "gmail")
    tool._connector.failures["close"] = OSError("socket already closed")  # stands for "aclose" too
    with pytest.raises(OSError, match="socket already closed"):
        if name == "close":
            with tool:
                pass
        else:
            async with tool:
                pass


class RefusingAdapter(StubAdapter):
    def __init__(self, connector, integration_identifier=None, token=None):
        raise RuntimeError("adapter refused its arguments")


class BrokenRegistry(dict):
    def __getitem__(self, key):
        raise TypeError("registry unreadable")


CONSTRUCTION_FAILURES = {
    "no-adapter": ({}, ValueError, "No adapter registered for provider <EmailProvider.GMAIL: 'gmail'>"),
    "adapter-constructor-raises": (
        {EmailProvider.GMAIL: RefusingAdapter},
        RuntimeError,
        "adapter refused its arguments",
    ),
    "lookup-raises-otherwise": (BrokenRegistry(), TypeError, "registry unreadable"),
}


@pytest.mark.parametrize("owned", [True, False], ids=["owned", "borrowed"])
@pytest.mark.parametrize(
    ("registry", "error_type", "message"), CONSTRUCTION_FAILURES.values(), ids=CONSTRUCTION_FAILURES.keys()
)
def test_failed_construction_closes_only_an_owned_client(built, owned, registry, error_type, message):
    tool_class = type("Registry", (SendEmailTool,), {"_ADAPTERS": registry})
    borrowed = None if owned else RecordingConnectors()
    with pytest.raises(error_type) as info:
        tool_class(URL, TOKEN, "gmail", connector=borrowed)
    assert type(info.value) is error_type and str(info.value) == message
    client = built[0] if owned else borrowed
    assert client.names() == (["close"] if owned else [])
    if error_type is ValueError:
        assert info.value.__cause__ is None and info.value.__suppress_context__


def test_a_failing_close_after_failed_construction_keeps_the_original_error(monkeypatch, caplog):
    class Registry(SendEmailTool):
        _ADAPTERS = {EmailProvider.GMAIL: RefusingAdapter}

    def factory(*args, **kwargs):
        return RecordingConnectors(*args, failures={"close": OSError("close failed")}, **kwargs)

    monkeypatch.setattr(vorel_connectors_sdk, "VorelConnectors", factory)
    with caplog.at_level(logging.WARNING), pytest.raises(RuntimeError, match="^adapter refused its arguments$") as info:
        Registry(URL, TOKEN, "gmail")
    assert info.value.__context__ is None
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.WARNING
    assert "OSError: close failed" in record.getMessage()
    assert TOKEN not in record.getMessage()


async def test_run_validates_and_returns_the_adapters_result(built, drive):
    tool = StubTool(URL, TOKEN, "gmail")
    result = await drive.run(tool, **ARGS, provider="ignored")
    assert result is tool._adapter.result
    assert tool._adapter.emails == [SendEmailInput(**ARGS)]


@pytest.mark.parametrize(
    "kwargs",
    [{}, {**ARGS, "to": "a@example.com"}, {**ARGS, "cc": None}],
    ids=["no-arguments", "to-as-string", "cc-none"],
)
async def test_invalid_arguments_never_reach_the_adapter(built, drive, kwargs):
    tool = StubTool(URL, TOKEN, "gmail")
    with pytest.raises(ValidationError):
        await drive.run(tool, **kwargs)
    assert tool._adapter.emails == []


def test_arun_validates_only_when_awaited(built):
    tool = StubTool(URL, TOKEN, "gmail")
    pending = tool.arun()
    with pytest.raises(ValidationError):
        pending.send(None)


async def test_adapter_errors_propagate_through_the_tool(drive):
    client = RecordingConnectors(replies=[AttributeError("client lost its session")])
    tool = SendEmailTool(URL, TOKEN, "gmail", connector=client)
    with pytest.raises(AttributeError, match="client lost its session"):
        await drive.run(tool, **ARGS)


def test_token_stays_out_of_reprs_and_errors(built):
    tool = SendEmailTool(URL, TOKEN, "gmail")
    texts = [repr(tool), repr(tool._adapter), str(vars(tool).get("description"))]
    with pytest.raises(ValueError) as info:
        SendEmailTool(URL, TOKEN, "Gmail")
    texts.append(str(info.value))
    assert all(TOKEN not in text for text in texts)


def multipart_parts(request):
    message = email.parser.BytesParser().parsebytes(
        f"Content-Type: {request.headers['content-type']}\r\n\r\n".encode() + request.body
    )
    return {part.get_param("name", header="content-disposition"): part for part in message.get_payload()}


async def test_gmail_send_over_http_with_an_owned_client(drive):
    attachment = {"filename": "r.pdf", "content_base64": "JVBERi0xLjc=", "mime_type": "application/pdf"}
    with serve(VorelHandler) as server:
        with SendEmailTool(server.url, TOKEN, "gmail", integration_identifier="work") as tool:
            result = await drive.run(tool, **ARGS, attachments=[attachment])
            await tool.aclose()
    assert result.model_dump() == {"status": "sent", "message_id": "gm-1", "error": None}
    [request] = server.state.requests
    assert (request.method, request.path) == ("POST", "/connectors/google_mail/actions/send_email")
    assert request.headers["authorization"] == f"Bearer {TOKEN}"
    assert request.headers["x-integration"] == "work"
    parts = multipart_parts(request)
    assert json.loads(parts["params"].get_payload()) == {
        "mail_to": ["a@example.com"],
        "mail_cc": [],
        "mail_bcc": [],
        "mail_subject": "Hi",
        "mail_body": "<p>Hi</p>",
        "mail_attachments": ["r.pdf"],
    }
    upload = parts["mail_attachments"]
    assert (upload.get_filename(), upload.get_content_type()) == ("r.pdf", "application/pdf")
    assert upload.get_payload(decode=True) == b"%PDF-1.7"


@pytest.mark.parametrize(
    ("replies", "expected"),
    [
        ({}, {"status": "sent", "message_id": "<i-1@x>", "error": None}),
        (
            {"send": (429, {"error": "throttled"})},
            {"status": "error", "message_id": None, "error": "{'error': 'throttled'}; draft d-1 left in Drafts"},
        ),
    ],
    ids=["sent", "send-throttled"],
)
async def test_outlook_send_over_http_with_an_owned_client(drive, replies, expected):
    with serve(VorelHandler) as server:
        server.state.data["replies"] = replies
        async with SendEmailTool(server.url, TOKEN, "outlook") as tool:
            result = await drive.run(tool, **ARGS)
            tool.close()
    assert result.model_dump() == expected
    draft, send = server.state.requests
    assert draft.path == "/connectors/microsoft_outlook/actions/create_draft_message"
    assert json.loads(draft.body)["body"]["toRecipients"] == [{"emailAddress": {"address": "a@example.com"}}]
    assert (send.path, json.loads(send.body)) == (
        "/connectors/microsoft_outlook/actions/send",
        {"path": {"message_id": "d-1"}},
    )
    assert "x-integration" not in send.headers and send.headers["authorization"] == f"Bearer {TOKEN}"
