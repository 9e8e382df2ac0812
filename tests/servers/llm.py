"""An OpenAI-compatible chat-completions server on 127.0.0.1 for language-model tests.

`POST .../chat/completions` answers with the next queued reply (see `queue_reply`
and `queue_raw`), or with an empty JSON object as the assistant's content when
nothing is queued; after `queue_silence` the next request gets no answer at all
until the server stops or the client hangs up, after `queue_drip` it gets a reply sent one byte at a time, and
after `queue_echo` an error that repeats the request's URL and headers. Every request is recorded, with the
`time.monotonic()` of its arrival in `server.state.data["arrivals"]`; `chat_requests` decodes their bodies.

Importing this module switches litellm to its bundled data, so that importing
and calling it never reaches the internet.
"""

from __future__ import annotations

import base64
import collections
import contextlib
import json
import os
import re
import select
import socket
import threading
import time
import urllib.parse
from collections.abc import Iterator

from servers.base import RecordingHandler, RunningServer, serve

os.environ["LITELLM_OFFLINE_MODE"] = "true"
os.environ["LITELLM_LOCAL_MODEL_COST_MAP"] = "True"


def completion_body(content: str | None, choices: list | None = None) -> bytes:
    """A chat-completion reply whose first choice carries `content` (or the given `choices`)."""
    if choices is None:
        choices = [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}]
    return json.dumps(
        {
            "id": "chatcmpl-local",
            "object": "chat.completion",
            "created": 1700000000,
            "model": "local-model",
            "choices": choices,
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
        }
    ).encode()


class ChatCompletionsHandler(RecordingHandler):
    def do_POST(self) -> None:
        self.record()
        self.state.data.setdefault("arrivals", []).append(time.monotonic())
        # A base URL with a query gets "chat/completions" joined to the query by some clients.
        if "chat/completions" not in self.path:
            self.reply(404, b'{"error": {"message": "not found"}}')
            return
        queue = self.state.data.setdefault("replies", collections.deque())
        status, body, headers = queue.popleft() if queue else (200, completion_body("{}"), None)
        if status == _SILENCE:
            self.hold_unanswered()
            return
        if status == _DRIP:
            self.drip(body)
            return
        if body is None:
            body = self.echo()
        self.reply(status, body, headers=headers)

    def echo(self) -> bytes:
        """An error that repeats what the request carried, credentials included, as some providers do.

        It names the request's URL as sent and with its escapes in lower case, its query as JSON that
        escapes "/" (as PHP and some gateways write it) and as the Basic credentials "name:value" in
        base64, and every header.
        """
        target = f"http://{self.headers.get('Host')}{self.path}"
        lower = re.sub("%[0-9A-F]{2}", lambda escape: escape.group().lower(), target)
        query = urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)
        as_json = json.dumps(dict(query)).replace("/", "\\/")
        as_basic = ", ".join(base64.b64encode(f"{name}:{value}".encode()).decode() for name, value in query)
        heard = "; ".join(f"{name}: {value}" for name, value in self.headers.items())
        message = (
            f"Incorrect API key provided: {self.headers.get('Authorization')}. Request: {self.command} {target} "
            f"({lower}); query {as_json}, as Basic credentials {as_basic}. Request headers: {heard}"
        )
        return json.dumps({"error": {"message": message, "type": "invalid_request_error"}}).encode()

    def hold_unanswered(self) -> None:
        """Hold the connection open, unanswered, until the server stops or the client hangs up (bounded for safety)."""
        self.close_connection = True
        stopping: threading.Event = self.state.data["stopping"]
        deadline = time.monotonic() + 60
        while not stopping.is_set() and time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable and not self.connection.recv(1, socket.MSG_PEEK):
                self.state.data["hung_up"].set()
                return
            if readable:
                stopping.wait(0.05)  # the client sent more than its request: nothing to answer either

    def drip(self, body: bytes) -> None:
        """Send a 200 reply with `body`, one byte per `drip_interval` seconds, until done, stopped or hung up on."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        stopping: threading.Event = self.state.data["stopping"]
        try:
            self.wfile.flush()
            for index in range(len(body)):
                if stopping.wait(self.state.data.get("drip_interval", 1.0)):
                    return
                self.wfile.write(body[index : index + 1])
                self.wfile.flush()
        except OSError:
            self.state.data["hung_up"].set()


_SILENCE = 0
_DRIP = 1


def queue_reply(server: RunningServer, content: str | None) -> None:
    """Queue a successful reply whose assistant content is `content`."""
    queue_raw(server, 200, completion_body(content))


def queue_raw(server: RunningServer, status: int, body: bytes | None, headers: dict[str, str] | None = None) -> None:
    """Queue a reply with any status, body and extra headers."""
    server.state.data.setdefault("replies", collections.deque()).append((status, body, headers))


def queue_silence(server: RunningServer) -> None:
    """Let the next request wait, unanswered, until the server stops or the client hangs up.

    `server.state.data["hung_up"]` is set when the client closes the connection while it waits.
    """
    queue_raw(server, _SILENCE, b"")


def queue_echo(server: RunningServer, status: int = 401) -> None:
    """Let the next request be refused with `status` and an error message that repeats its URL and every header."""
    queue_raw(server, status, None)


def queue_drip(server: RunningServer, content: str = "{}") -> None:
    """Let the next request get a successful reply that arrives one byte a second.

    `server.state.data["hung_up"]` is set when the client closes the connection while the reply drips.
    """
    queue_raw(server, _DRIP, completion_body(content))


def chat_requests(server: RunningServer) -> list[dict]:
    """The decoded JSON bodies of the chat-completion requests received so far."""
    return [json.loads(request.body) for request in server.state.requests if request.path.endswith("/chat/completions")]


@contextlib.contextmanager
def llm_server() -> Iterator[RunningServer]:
    """Run the chat-completions server; its OpenAI-style base URL is `server.url + "/v1"`."""
    with serve(ChatCompletionsHandler) as server:
        stopping = server.state.data["stopping"] = threading.Event()
        server.state.data["hung_up"] = threading.Event()
        try:
            yield server
        finally:
            stopping.set()
