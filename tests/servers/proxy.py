"""A forward proxy on 127.0.0.1 that asks for credentials and records every request it receives.

`forward_proxy(credentials=("user", "pass"))` runs one for the duration of a `with` block. It speaks both ways in
which a client reaches an origin through a proxy:

- ``CONNECT host:port`` (https): a tunnel, whose bytes are passed on unread;
- absolute-form requests (``GET http://host:port/path``, plain http): forwarded to the origin as a proxy forwards
  them, with the hop-by-hop headers and ``Proxy-Authorization`` consumed, and the origin's reply passed back.

Every host name resolves to 127.0.0.1, so an origin named by a made-up host name (``api.github.invalid``) is
reachable through the proxy alone. A request without the credentials asked for is answered 407. What the origins
behind it receive, each origin's own recording server records.
"""

from __future__ import annotations

import base64
import contextlib
import http.client
import selectors
import socket
import urllib.parse
from collections.abc import Iterator

from servers.base import RecordedRequest, RecordingHandler, RunningServer, serve

# Headers that concern one connection and are never passed on (RFC 9110, 7.6.1), and the proxy's own credentials.
_HOP_BY_HOP = frozenset(
    {
        "connection",
        "keep-alive",
        "proxy-authenticate",
        "proxy-authorization",
        "proxy-connection",
        "te",
        "trailer",
        "transfer-encoding",
        "upgrade",
    }
)


def basic_credentials(user: str, password: str) -> str:
    """The ``Proxy-Authorization`` value that carries ``user`` and ``password``."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode("ascii")


def target_host(request: RecordedRequest) -> str:
    """The host name that a request received by the proxy is meant for."""
    if request.method == "CONNECT":
        return request.path.rpartition(":")[0]
    return urllib.parse.urlsplit(request.path).hostname or ""


class ForwardProxyHandler(RecordingHandler):
    """Tunnels CONNECT and forwards absolute-form requests, each only with the credentials the proxy asks for."""

    def do_CONNECT(self) -> None:
        self.record()
        if not self.authorized():
            return
        _, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError):
            self.reply(502, b"", "text/plain")
            self.close_connection = True
            return
        with upstream:
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            _relay(self.connection, upstream)
        self.close_connection = True

    def do_GET(self) -> None:
        request = self.record()
        if not self.authorized():
            return
        target = urllib.parse.urlsplit(self.path)
        if target.scheme != "http" or not target.port:
            self.reply(400, b"absolute-form http URL with a port expected", "text/plain")
            self.close_connection = True
            return
        selector = urllib.parse.urlunsplit(("", "", target.path or "/", target.query, ""))
        forwarded = {name: value for name, value in self.headers.items() if name.lower() not in _HOP_BY_HOP}
        origin = http.client.HTTPConnection("127.0.0.1", target.port, timeout=10)
        try:
            origin.request(request.method, selector, body=request.body or None, headers=forwarded)
            reply = origin.getresponse()
            body = reply.read()
            headers = [
                (name, value)
                for name, value in reply.getheaders()
                if name.lower() not in _HOP_BY_HOP and name.lower() != "content-length"
            ]
        finally:
            origin.close()
        self.send_response(reply.status, reply.reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def authorized(self) -> bool:
        """Whether the request carries the proxy's credentials; answers 407 when it does not."""
        expected: str | None = self.state.data["credentials"]
        if expected is None or self.headers.get("Proxy-Authorization") == expected:
            return True
        self.reply(407, b"proxy credentials required", "text/plain", {"Proxy-Authenticate": 'Basic realm="proxy"'})
        self.close_connection = True
        return False


def _relay(client: socket.socket, upstream: socket.socket) -> None:
    """Pass bytes both ways until either side closes its end."""
    with selectors.DefaultSelector() as selector:
        selector.register(client, selectors.EVENT_READ, upstream)
        selector.register(upstream, selectors.EVENT_READ, client)
        while True:
            for key, _ in selector.select(timeout=30):
                source: socket.socket = key.fileobj  # type: ignore[assignment]
                try:
                    data = source.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
                except OSError:
                    return


@contextlib.contextmanager
def forward_proxy(credentials: tuple[str, str] | None = None) -> Iterator[RunningServer]:
    """Run a forward proxy that asks for ``credentials`` (user, password), or for none; yields it running."""
    with serve(ForwardProxyHandler) as running:
        running.state.data["credentials"] = None if credentials is None else basic_credentials(*credentials)
        yield running
