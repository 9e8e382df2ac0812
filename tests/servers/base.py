"""A threaded HTTP server on 127.0.0.1, port 0, that records every request it gets.

Test servers subclass `RecordingHandler` and implement `do_GET`/`do_POST`/...;
`serve(handler_class)` runs one for the duration of a `with` block.
"""

from __future__ import annotations

import contextlib
import http.server
import itertools
import os
import ssl
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import trustme

PROXY_VARIABLES = (
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "NO_PROXY",
)


@dataclass
class RecordedRequest:
    method: str
    raw_line: str  # the request line as sent, e.g. "GET /a%2Fb?x=1 HTTP/1.1"
    path: str
    headers: dict[str, str]  # names lower-cased
    body: bytes
    connection: int = 0  # number of the connection it came on, counted from 0 in order of acceptance


@dataclass
class ServerState:
    requests: list[RecordedRequest] = field(default_factory=list)
    data: dict = field(default_factory=dict)  # free for the handler's own use
    connections: list[int] = field(default_factory=list)  # numbers of the connections accepted
    closed: list[int] = field(default_factory=list)  # numbers of the connections that have ended
    _numbers: Iterator[int] = field(default_factory=itertools.count)

    def wait_until_all_closed(self, timeout: float = 5.0) -> bool:
        """Wait until every connection accepted so far has ended; False when one is still open at ``timeout``."""
        deadline = time.monotonic() + timeout
        while len(self.closed) < len(self.connections):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's head and body are two writes. With Nagle's algorithm the body would wait for the client's
    # acknowledgement of the head, which a client on a kept-alive connection delays (40 ms on Linux); servers
    # on the web send both at once.
    disable_nagle_algorithm = True
    state: ServerState  # set per server by `serve`

    def log_message(self, format: str, *args) -> None:  # keep test output quiet
        pass

    def setup(self) -> None:
        self.connection_number = next(self.state._numbers)
        self.state.connections.append(self.connection_number)
        super().setup()

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.state.closed.append(self.connection_number)

    def record(self) -> RecordedRequest:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = RecordedRequest(
            method=self.command,
            raw_line=self.requestline,
            path=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
            connection=self.connection_number,
        )
        self.state.requests.append(request)
        return request

    def reply(
        self, status: int, body: bytes = b"", content_type: str = "application/json", headers: dict | None = None
    ) -> None:
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class _Server(http.server.ThreadingHTTPServer):
    # Concurrent clients (a batch of installs) must not find the listen queue full.
    request_queue_size = 128
    daemon_threads = True

    def handle_error(self, request, client_address) -> None:
        # A client that refuses the certificate (as TLS tests make it) or hangs up is no server fault; the
        # default handler would print its traceback into the test run's output, after the test has ended.
        if not isinstance(sys.exception(), ssl.SSLError | ConnectionError):
            super().handle_error(request, client_address)


@dataclass
class RunningServer:
    url: str  # base URL without a trailing slash
    port: int
    state: ServerState


@contextlib.contextmanager
def no_proxies() -> Iterator[None]:
    saved = {name: os.environ.pop(name) for name in PROXY_VARIABLES if name in os.environ}
    try:
        yield
    finally:
        os.environ.update(saved)


@contextlib.contextmanager
def serve(
    handler: type[RecordingHandler], ssl_context: ssl.SSLContext | None = None, host_name: str = "127.0.0.1"
) -> Iterator[RunningServer]:
    """Run `handler` on 127.0.0.1 with an ephemeral port until the block ends."""
    state = ServerState()
    bound = type(handler.__name__, (handler,), {"state": state})
    server = _Server(("127.0.0.1", 0), bound)
    if ssl_context is not None:
        # The handshake happens in the request's own thread, on its first read:
        # a client that connects and never speaks must not stall every other one.
        server.socket = ssl_context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    scheme = "https" if ssl_context is not None else "http"
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        with no_proxies():
            yield RunningServer(url=f"{scheme}://{host_name}:{port}", port=port, state=state)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


def issue_authority(bundle: Path, *hosts: str) -> tuple[trustme.CA, ssl.SSLContext]:
    """Make a fresh test CA, write its certificate to `bundle` (PEM), and return it with a server context.

    The server context holds a certificate the CA issued for `hosts`.
    """
    authority = trustme.CA()
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert(*hosts).configure_cert(server_context)
    authority.cert_pem.write_to_path(str(bundle))
    return authority, server_context


class TricklingHandler(RecordingHandler):
    """Answers every GET with 200 and a declared body, sent one byte at a time, `interval` seconds apart."""

    def do_GET(self) -> None:
        self.record()
        body: bytes = self.state.data["body"]
        self.send_response(200)
        self.send_header("Content-Type", self.state.data["content_type"])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        stopped: threading.Event = self.state.data["stopped"]
        try:
            for index in range(len(body)):
                if stopped.wait(self.state.data["interval"]):
                    break
                self.wfile.write(body[index : index + 1])
                self.wfile.flush()
        except OSError:  # the client gave up
            pass
        self.close_connection = True


@contextlib.contextmanager
def trickling_server(
    body: bytes, interval: float = 0.3, content_type: str = "application/octet-stream"
) -> Iterator[RunningServer]:
    """A server whose every reply trickles `body` one byte per `interval` seconds; always in time for a socket time-out."""
    with serve(TricklingHandler) as running:
        stopped = threading.Event()
        running.state.data.update(body=body, interval=interval, content_type=content_type, stopped=stopped)
        try:
            yield running
        finally:
            stopped.set()
