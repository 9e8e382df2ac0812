"""The one HTTP GET of the skill sources.

Every request of a source goes through `get`: a GET with the package's
User-Agent, a verified TLS context shared by all requests, redirects followed
to http(s) URLs only (credentials dropped when the origin changes), a socket
time-out on every blocking operation, an overall deadline, a bounded body,
and the cancellation of the download it belongs to (`_scope`). A final
status outside 2xx is raised as `urllib.error.HTTPError`, which
`raise_for_status` words as a skill exception.
"""

import contextlib
import http.client
import io
import socket
import ssl
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

from vorel_connectors_tools.skills.exceptions.exception import SkillException
from vorel_connectors_tools.skills.sources import _scope

USER_AGENT = "vorel-connectors-tools"

# Size of one read of a response body.
_READ_CHUNK_BYTES = 64 * 1024

# Most bytes of a redirect reply's body that are read (and dropped) before following it.
_REDIRECT_BODY_LIMIT = 1024 * 1024

_tls_context: ssl.SSLContext | None = None
_tls_context_lock = threading.Lock()


@dataclass(frozen=True)
class Status:
    """How an HTTP error status is reported: the exception and its text.

    With ``server_text``, the "message" of a JSON error body replaces ``text``
    when it has one; without, ``text`` is used and the body is not read.
    """

    kind: type[SkillException]
    text: str
    server_text: bool = True


def get(
    url: str,
    accept: str,
    *,
    token: str | None = None,
    socket_timeout: float | None,
    deadline: float | None,
    limit: int | None,
    too_large: str = "Reply exceeds the size limit",
) -> bytes:
    """Send one GET and return the whole response body.

    Args:
        url: URL to request, sent as it is.
        accept: Value of the "Accept" header.
        token: Bearer token for the "Authorization" header, or None (or empty)
            for none; dropped when a redirect leaves the URL's origin.
        socket_timeout: Seconds that connecting and each read may block, or None.
        deadline: Seconds that the whole request may take, redirects and body
            included, or None for no bound.
        limit: Largest body in bytes that is read, or None for no limit.
        too_large: Text of the error for a body over ``limit``.

    Returns:
        The response body.

    Raises:
        urllib.error.HTTPError: The final status is outside 200-299; it holds
            the open error reply, to be closed by the caller.
        urllib.error.URLError: The URL's type is not http(s), or connecting failed.
        TimeoutError: A read, or the whole request, took too long.
        ValueError: The URL is unusable, or the body is larger than ``limit``.
        OSError: The network failed otherwise.
        _scope.DownloadCancelled: The download that the request belongs to was cancelled.
    """
    request = urllib.request.Request(url, method="GET")
    request.add_header("Accept", accept)
    request.add_header("User-Agent", USER_AGENT)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    call = _Call(None if deadline is None else time.monotonic() + deadline, socket_timeout)
    with _scope.step(), call.watching():
        with _opener(call).open(request, timeout=call.connect_timeout()) as response:
            if limit is None:
                return response.read()
            return read_bounded(response, limit, too_large)


def raise_for_status(
    error: urllib.error.HTTPError,
    statuses: Sequence[tuple[int, Status]],
    otherwise: Status,
    server_message: Callable[[urllib.error.HTTPError], str | None],
    limit: int,
) -> NoReturn:
    """Raise the skill exception of an HTTP error status, with the error as its cause, and close the error.

    Args:
        error: The HTTP error.
        statuses: (status code, wording) pairs, the first matching pair applies.
        otherwise: Wording of any other status.
        server_message: Reads the server's own message from an error.
        limit: Largest error body that is read in search of the message; a
            larger one gives no message.

    Raises:
        SkillException: Always, of the kind that the status selects.
    """
    with error:
        status = next((wording for code, wording in statuses if error.code == code), otherwise)
        text = (_bounded_message(error, limit, server_message) if status.server_text else None) or status.text
        raise status.kind(text) from error


def _bounded_message(
    error: urllib.error.HTTPError, limit: int, server_message: Callable[[urllib.error.HTTPError], str | None]
) -> str | None:
    """The server's message in an error body of at most ``limit`` bytes, or None."""
    try:
        body = read_bounded(error, limit, "Error reply exceeds the size limit")
    except Exception:
        return None
    return server_message(urllib.error.HTTPError(error.url, error.code, error.msg, error.hdrs, io.BytesIO(body)))


class ResponseTooLarge(ValueError):
    """A response body over its size limit; a ``ValueError``, so callers that wrap those still do."""


def read_bounded(stream: Any, limit: int, too_large: str) -> bytes:
    """Read a whole response body, refusing one longer than ``limit`` bytes.

    A body that declares a larger length is refused before any read, one that
    turns out larger after ``limit`` + 1 bytes have been read; either way no
    more than that is ever held in memory. The body is gathered in a buffer
    whose bytes are handed out without a copy, so a body costs its own size
    once, not twice.

    Raises:
        ResponseTooLarge: With the text ``too_large``, for a body over the limit.
    """
    declared = getattr(stream, "length", None)
    if isinstance(declared, int) and declared > limit:
        raise ResponseTooLarge(too_large)
    body = io.BytesIO()
    while chunk := stream.read(min(_READ_CHUNK_BYTES, limit + 1 - body.tell())):
        body.write(chunk)
        if body.tell() > limit:
            raise ResponseTooLarge(too_large)
    return body.getvalue()


def origin(url: str) -> tuple[str, str, int | None] | None:
    """Return (scheme, host, port) of a URL, the port defaulted by scheme; None when unreadable."""
    try:
        parts = urllib.parse.urlsplit(url)
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    return scheme, parts.hostname or "", port or {"http": 80, "https": 443}.get(scheme)


def is_http_url(url: object) -> bool:
    """Tell whether ``url`` is a text naming an http or https URL."""
    return isinstance(url, str) and urllib.parse.urlsplit(url).scheme.lower() in ("http", "https")


def tls_context() -> ssl.SSLContext:
    """Return the TLS context of all requests, building it once.

    Loading the CA store takes tens of milliseconds and holds the GIL, so the
    context is made on first use and shared. It verifies exactly as urllib's
    default does: certificate and host name checked against the default CA
    store, ALPN "http/1.1", post-handshake authentication where available.
    """
    global _tls_context
    context = _tls_context
    if context is None:
        with _tls_context_lock:
            context = _tls_context
            if context is None:
                context = ssl.create_default_context()
                context.set_alpn_protocols(["http/1.1"])
                if context.post_handshake_auth is not None:
                    context.post_handshake_auth = True
                _tls_context = context
    return context


class _Call:
    """The time limits and connections of one request, redirects included."""

    def __init__(self, deadline: float | None, socket_timeout: float | None) -> None:
        self.deadline = deadline
        self.socket_timeout = socket_timeout
        self.scope = _scope.current()
        self.sockets: list[socket.socket] = []

    def connect_timeout(self) -> float | None:
        """The time-out of the next blocking operation: the socket time-out, cut to the time left.

        Raises:
            TimeoutError: The deadline has passed.
        """
        if self.deadline is None:
            return self.socket_timeout
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        return left if self.socket_timeout is None else min(self.socket_timeout, left)

    def before_read(self, sock: socket.socket) -> None:
        """Bound the next read by the time left, and stop a cancelled download."""
        if self.scope is not None:
            self.scope.check()
        sock.settimeout(self.connect_timeout())

    def after_read(self) -> None:
        """Stop a download cancelled while the read waited."""
        if self.scope is not None:
            self.scope.check()

    def watch(self, sock: socket.socket) -> None:
        """Let a cancellation of the download cut this connection."""
        self.sockets.append(sock)
        if self.scope is not None:
            self.scope.watch(sock)

    @contextlib.contextmanager
    def watching(self) -> Iterator[None]:
        try:
            yield
        finally:
            if self.scope is not None:
                for sock in self.sockets:
                    self.scope.unwatch(sock)


class _BoundedReader(io.RawIOBase):
    """The raw reader of a response: every read bounded by the request's time left."""

    def __init__(self, sock: socket.socket, call: _Call) -> None:
        self._sock = sock
        self._raw = sock.makefile("rb", buffering=0)
        self._call = call

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int | None:
        self._call.before_read(self._sock)
        count = self._raw.readinto(buffer)
        self._call.after_read()
        return count

    def close(self) -> None:
        self._raw.close()
        super().close()


class _BoundedSocket:
    """What a response sees of its socket: only ``makefile``, reading through `_BoundedReader`."""

    def __init__(self, sock: socket.socket, call: _Call) -> None:
        self._sock = sock
        self._call = call

    def makefile(self, mode: str = "rb", *args: Any, **kwargs: Any) -> io.BufferedReader:
        return io.BufferedReader(_BoundedReader(self._sock, self._call))


def _connection_class(base: type[http.client.HTTPConnection], call: _Call) -> type[http.client.HTTPConnection]:
    """A connection class whose connections keep to ``call``'s time limits and cancellation."""

    class Connection(base):  # type: ignore[valid-type,misc]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)

            def create_connection(*c_args: Any, **c_kwargs: Any) -> socket.socket:
                sock = socket.create_connection(*c_args, **c_kwargs)
                call.watch(sock)
                return sock

            self._create_connection = create_connection

        def connect(self) -> None:
            if call.scope is not None:
                call.scope.check()
            self.timeout = call.connect_timeout()
            super().connect()
            if self.sock is not None:
                call.watch(self.sock)

        def response_class(self, sock: socket.socket, *args: Any, **kwargs: Any) -> http.client.HTTPResponse:
            return http.client.HTTPResponse(_BoundedSocket(sock, call), *args, **kwargs)  # type: ignore[arg-type]

    return Connection


class _HTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, call: _Call) -> None:
        super().__init__()
        self._call = call

    def http_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(_connection_class(http.client.HTTPConnection, self._call), req)


class _HTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, call: _Call) -> None:
        super().__init__(context=tls_context())
        self._call = call

    def https_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(
            _connection_class(http.client.HTTPSConnection, self._call),
            req,
            context=self._context,  # type: ignore[attr-defined]
        )


class _RedirectHandler(urllib.request.HTTPRedirectHandler):
    """Follow redirects to http(s) URLs only, dropping credentials on a change of origin."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):  # type: ignore[no-untyped-def]
        if not is_http_url(newurl):
            raise urllib.error.HTTPError(newurl, code, "Redirect to a non-HTTP URL refused", headers, fp)
        # The redirect's own body is read before the next request; keep it small.
        read_bounded(fp, _REDIRECT_BODY_LIMIT, "Redirect reply exceeds the size limit")
        redirected = super().redirect_request(req, fp, code, msg, headers, newurl)
        if redirected is not None and origin(redirected.full_url) != origin(req.full_url):
            redirected.remove_header("Authorization")
        return redirected


def _opener(call: _Call) -> urllib.request.OpenerDirector:
    """An opener that speaks HTTP and HTTPS only, within ``call``'s limits."""
    opener = urllib.request.OpenerDirector()
    for handler in (
        urllib.request.ProxyHandler(),
        urllib.request.UnknownHandler(),
        _HTTPHandler(call),
        _HTTPSHandler(call),
        urllib.request.HTTPDefaultErrorHandler(),
        _RedirectHandler(),
        urllib.request.HTTPErrorProcessor(),
    ):
        opener.add_handler(handler)
    return opener
