"""The one HTTP GET of the skill sources.

Every request of a source goes through `get`: a GET with the package's
User-Agent, a verified TLS context shared by all requests, redirects followed
to http(s) URLs only (credentials only where they belong: `_drop_credentials`), a socket
time-out on every blocking operation, an overall deadline, a bounded body,
and the cancellation of the download it belongs to (`_scope`). A final
status outside 2xx is raised as `urllib.error.HTTPError`, which
`raise_for_status` words as a skill exception.

Connections are kept alive per origin (scheme, host and port) for as long as
a `connections()` block runs: a fetch keeps its own for its pre-flight check
and download, a batch one for all its fetches. A connection serves one request
at a time; it goes back to the pool only once its reply was read to the end and
the download it served is not cancelled, so a connection cut by a cancellation,
or left in the middle of a reply, is closed and never used again. Outside such
a block a request closes its connections when it ends. Requests through a
proxy that the environment names go through urllib's proxy handling, on a
connection of their own each; the proxy's credentials go to that proxy alone,
never to an origin or to another proxy that a redirect leads through.
"""

import contextlib
import functools
import http.client
import io
import select
import socket
import ssl
import string
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator, Sequence
from contextvars import ContextVar
from dataclasses import dataclass
from typing import Any, NoReturn

from vorel_connectors_tools.skills.exceptions.exception import SkillException
from vorel_connectors_tools.skills.sources import _scope

USER_AGENT = "vorel-connectors-tools"

KEPT_PER_ORIGIN = 32
"""Most idle connections that a pool keeps alive for one origin; one freed beyond that is closed."""

# Size of one read of a response body.
_READ_CHUNK_BYTES = 64 * 1024

# Most bytes of a redirect reply's body that are read (and dropped) before following it.
_REDIRECT_BODY_LIMIT = 1024 * 1024

# Statuses whose Location is followed, and how often (as urllib does): one URL at most
# `max_repeats` times, and at most `max_redirections` redirects in all.
_REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})
_MAX_REPEATS = urllib.request.HTTPRedirectHandler.max_repeats
_MAX_REDIRECTIONS = urllib.request.HTTPRedirectHandler.max_redirections
_REDIRECT_LOOP = urllib.request.HTTPRedirectHandler.inf_msg

# A connection's time-out when none is given: the socket module's default.
_DEFAULT_TIMEOUT: Any = socket._GLOBAL_DEFAULT_TIMEOUT  # type: ignore[attr-defined]

# What a kept-alive connection that the server has closed meanwhile fails with when it is used again.
_DROPPED = (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)

_tls_context: ssl.SSLContext | None = None
_tls_context_lock = threading.Lock()

_pool: ContextVar["_Pool | None"] = ContextVar("vorel_connectors_tools_connections", default=None)


@dataclass(frozen=True)
class Status:
    """How an HTTP error status is reported: the exception and its text.

    With ``server_text``, the "message" of a JSON error body replaces ``text``
    when it has one; without, ``text`` is used and the body is not read.
    """

    kind: type[SkillException]
    text: str
    server_text: bool = True


@contextlib.contextmanager
def connections() -> Iterator[None]:
    """Keep connections alive for the requests made inside the block.

    The requests of the tasks and worker threads started inside the block
    share the pool too; a block inside another one uses the outer pool. When
    the outermost block ends, every idle connection is closed, and one still
    serving a request is closed when that request ends.
    """
    if _pool.get() is not None:
        yield
        return
    pool = _Pool()
    try:
        with _scope.set_within(_pool, pool):
            yield
    finally:
        pool.close()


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
    with _scope.step(), call.watching(), _current_pool() as pool:
        response, connection = _open(pool, request, call)
        read_to_end = False
        try:
            with response:
                body = response.read() if limit is None else read_bounded(response, limit, too_large)
                read_to_end = response.isclosed()
        finally:
            if connection is not None:
                if read_to_end:
                    _put_back(pool, connection, call)
                else:
                    connection.close()
        return body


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
    once, not twice. A body whose connection ends before the length it
    declared is refused, as a read of the whole body would refuse it.

    Raises:
        ResponseTooLarge: With the text ``too_large``, for a body over the limit.
        http.client.IncompleteRead: The connection ended before the declared length.
    """
    declared = getattr(stream, "length", None)
    if isinstance(declared, int) and declared > limit:
        raise ResponseTooLarge(too_large)
    body = io.BytesIO()
    while chunk := stream.read(min(_READ_CHUNK_BYTES, limit + 1 - body.tell())):
        body.write(chunk)
        if body.tell() > limit:
            raise ResponseTooLarge(too_large)
    # A response's reads of a given size end quietly at the end of the
    # connection; what the response still expects is left in its length.
    missing = getattr(stream, "length", None)
    if isinstance(missing, int) and missing > 0:
        raise http.client.IncompleteRead(body.getvalue(), missing)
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
        # The connections this request holds; one is watched both when made and once connected, and is
        # forgotten whole when given back, so that the request's end never unwatches a connection that
        # another request of the same download has taken meanwhile.
        self.sockets: set[socket.socket] = set()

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
        self.sockets.add(sock)
        if self.scope is not None:
            self.scope.watch(sock)

    def release(self, sock: socket.socket) -> bool:
        """Hand ``sock`` back from this request; False when its download is cancelled (it may have been cut)."""
        self.sockets.discard(sock)
        return self.scope is None or self.scope.release(sock)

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


class _HTTPConnection(http.client.HTTPConnection):
    """A connection that keeps to the time limits and cancellation of the request it serves (``call``)."""

    origin_scheme = "http"

    def __init__(self, host: str, call: _Call, **kwargs: Any) -> None:
        super().__init__(host, **kwargs)
        self.call = call
        self.origin_key = (self.origin_scheme, host)  # its pool's key, when it is kept alive
        self._create_connection = self._watched_connection
        self.response_class = self._bounded_response  # type: ignore[assignment]

    def _watched_connection(
        self, address: tuple[str, int], timeout: Any = _DEFAULT_TIMEOUT, source_address: Any = None
    ) -> socket.socket:
        """Connect as ``socket.create_connection`` does, each socket watched before its connect starts.

        A cancellation of the download thus also cuts a connect that waits for
        a server that does not answer, instead of leaving the worker thread in
        it until its time-out.
        """
        host, port = address
        errors: list[OSError] = []
        for family, kind, protocol, _, socket_address in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
            sock = socket.socket(family, kind, protocol)
            try:
                self.call.watch(sock)
                if timeout is not _DEFAULT_TIMEOUT:
                    sock.settimeout(timeout)
                if source_address:
                    sock.bind(source_address)
                sock.connect(socket_address)
            except OSError as error:
                self.call.release(sock)
                sock.close()
                if self.call.scope is not None:
                    self.call.scope.check()
                errors.append(error)
                continue
            except BaseException:
                self.call.release(sock)
                sock.close()
                raise
            return sock
        if errors:
            raise errors[0]
        raise OSError("getaddrinfo returns an empty list")

    def connect(self) -> None:
        call = self.call
        if call.scope is not None:
            call.scope.check()
        self.timeout = call.connect_timeout()
        super().connect()
        if self.sock is not None:
            call.watch(self.sock)

    def _bounded_response(self, sock: socket.socket, *args: Any, **kwargs: Any) -> http.client.HTTPResponse:
        """The response class's stand-in: a response whose reads keep to ``call``."""
        return http.client.HTTPResponse(_BoundedSocket(sock, self.call), *args, **kwargs)  # type: ignore[arg-type]


class _HTTPSConnection(_HTTPConnection, http.client.HTTPSConnection):
    origin_scheme = "https"


class _Pool:
    """Idle kept-alive connections by origin, at most `KEPT_PER_ORIGIN` of each; safe to share between threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: dict[tuple[str, str], list[_HTTPConnection]] = {}
        self._closed = False

    def take(self, key: tuple[str, str]) -> _HTTPConnection | None:
        """An idle connection to the origin ``key`` that the server has not closed meanwhile, or None."""
        while True:
            with self._lock:
                idle = self._idle.get(key)
                if not idle:
                    return None
                connection = idle.pop()
            if _still_open(connection):
                return connection
            connection.close()

    def give(self, key: tuple[str, str], connection: _HTTPConnection) -> None:
        """Keep an idle connection, or close it when the pool is full or closed."""
        with self._lock:
            idle = self._idle.setdefault(key, [])
            if not self._closed and len(idle) < KEPT_PER_ORIGIN:
                idle.append(connection)
                return
        connection.close()

    def close(self) -> None:
        """Close every idle connection; one given back later is closed at once."""
        with self._lock:
            self._closed = True
            idle = [connection for connections in self._idle.values() for connection in connections]
            self._idle.clear()
        for connection in idle:
            connection.close()


@contextlib.contextmanager
def _current_pool() -> Iterator[_Pool]:
    """The pool of the `connections()` block around the request, or one of the request's own."""
    with connections():
        pool = _pool.get()
        assert pool is not None  # set by the block
        yield pool


def _still_open(connection: _HTTPConnection) -> bool:
    """Whether an idle connection can carry another request: the server has neither closed it nor sent anything."""
    sock = connection.sock
    if sock is None:
        return False
    if isinstance(sock, ssl.SSLSocket) and sock.pending():
        return False
    try:
        if hasattr(select, "poll"):
            poller = select.poll()
            poller.register(sock, select.POLLIN)
            return not poller.poll(0)
        return not select.select([sock], [], [], 0)[0]
    except (OSError, ValueError):
        return False


def _put_back(pool: _Pool, connection: _HTTPConnection, call: _Call) -> None:
    """Return a connection whose reply was read to the end to the pool, unless its download was cancelled."""
    sock = connection.sock
    if sock is not None and call.release(sock):
        pool.give(connection.origin_key, connection)
    else:
        connection.close()


class _StaleConnection(Exception):
    """A kept-alive connection failed before any reply came: the server had closed it; the request goes again."""


def _open(
    pool: _Pool, request: urllib.request.Request, call: _Call
) -> tuple[http.client.HTTPResponse, _HTTPConnection | None]:
    """Send the request, following redirects, and return the final 2xx reply with its kept-alive connection.

    The connection is None when the reply came through a proxy, on a
    connection of its own that closes with the reply.

    Raises:
        urllib.error.HTTPError: The final status is outside 200-299, or a redirect is refused.
    """
    if request.type not in ("http", "https"):
        raise urllib.error.URLError(f"unknown url type: {request.type}")
    while True:
        if _through_proxy(request):
            return _opener(call).open(request, timeout=call.connect_timeout()), None
        response, connection = _send(pool, request, call)
        if 200 <= response.status < 300:
            return response, connection
        try:
            redirected = _redirected(request, response)
        except urllib.error.HTTPError:
            _hand_over(connection)
            raise
        if redirected is None:
            # The error reply keeps its connection until the caller closes it.
            _hand_over(connection)
            raise urllib.error.HTTPError(request.full_url, response.status, response.reason, response.headers, response)
        try:
            with response:
                # The redirect's own body is read before the next request; keep it small.
                read_bounded(response, _REDIRECT_BODY_LIMIT, "Redirect reply exceeds the size limit")
        except BaseException:
            connection.close()
            raise
        _put_back(pool, connection, call)
        _count_redirect(request, redirected, response)
        request = redirected


def _send(
    pool: _Pool, request: urllib.request.Request, call: _Call
) -> tuple[http.client.HTTPResponse, _HTTPConnection]:
    """Send one GET on a kept-alive connection to the request's origin, or on a new one, and read the reply's head."""
    if not request.host:
        raise urllib.error.URLError("no host given")
    key = (request.type, request.host)
    headers = {"Host": request.host} | {name.title(): value for name, value in request.header_items()}
    while True:
        connection = pool.take(key)
        reused = connection is not None
        if connection is None:
            connection = _new_connection(request.type, request.host, call)
        else:
            connection.call = call
            assert connection.sock is not None  # checked by the pool
            call.watch(connection.sock)
        try:
            return _exchange(connection, request.selector, headers, call, reused), connection
        except _StaleConnection:
            connection.close()
            # Cut by the download's cancellation rather than closed by the server: no other connection is tried.
            if call.scope is not None:
                call.scope.check()
        except BaseException:
            connection.close()
            raise


def _new_connection(scheme: str, host: str, call: _Call) -> _HTTPConnection:
    if scheme == "https":
        return _HTTPSConnection(host, call, context=tls_context())
    return _HTTPConnection(host, call)


def _exchange(
    connection: _HTTPConnection, selector: str, headers: dict[str, str], call: _Call, reused: bool
) -> http.client.HTTPResponse:
    """Send the request line and headers and read the reply's head, as urllib does.

    Raises:
        _StaleConnection: A reused connection turned out closed by the server.
        urllib.error.URLError: Connecting or sending failed.
    """
    try:
        if reused:
            assert connection.sock is not None  # checked by the pool
            connection.sock.settimeout(call.connect_timeout())
        connection.request("GET", selector, headers=headers)
    except OSError as error:
        if reused and isinstance(error, _DROPPED):
            raise _StaleConnection() from error
        raise urllib.error.URLError(error) from error
    try:
        return connection.getresponse()
    except _DROPPED as error:
        if reused:
            raise _StaleConnection() from error
        raise


def _hand_over(connection: _HTTPConnection) -> None:
    """Leave the connection to its unread reply: its socket closes when the reply does, and the pool forgets it."""
    sock = connection.sock
    connection.sock = None
    if sock is not None:
        sock.close()


def _redirected(request: urllib.request.Request, response: http.client.HTTPResponse) -> urllib.request.Request | None:
    """The request that a redirect reply asks for, or None when the reply is no redirect that is followed.

    Follows urllib's rules: the Location (or URI) header, made absolute against
    the request's URL; the same headers, less the credentials that
    `_drop_credentials` takes off.

    Raises:
        urllib.error.HTTPError: The redirect leads to a URL that is not http(s).
    """
    if response.status not in _REDIRECT_STATUSES:
        return None
    headers = response.headers
    location = headers["location"] if "location" in headers else headers["uri"] if "uri" in headers else None
    if location is None:
        return None
    parts = urllib.parse.urlparse(location)
    if not parts.path and parts.netloc:
        parts = parts._replace(path="/")
    target = urllib.parse.quote(urllib.parse.urlunparse(parts), encoding="iso-8859-1", safe=string.punctuation)
    target = urllib.parse.urljoin(request.full_url, target)
    if not is_http_url(target):
        raise urllib.error.HTTPError(target, response.status, "Redirect to a non-HTTP URL refused", headers, response)
    kept = {
        name: value for name, value in request.header_items() if name.lower() not in ("content-length", "content-type")
    }
    redirected = urllib.request.Request(
        target.replace(" ", "%20"), headers=kept, origin_req_host=request.origin_req_host, unverifiable=True
    )
    _drop_credentials(request, redirected)
    return redirected


def _drop_credentials(request: urllib.request.Request, redirected: urllib.request.Request) -> None:
    """Take off a redirected request the credentials that belong to the request before it.

    The origin's Authorization goes only to the origin it was given for: it is
    dropped when the redirect changes the origin. Proxy-Authorization belongs
    to the proxy of the request before, which the redirected request may not
    pass through at all (a host that NO_PROXY exempts) or may reach through
    another proxy: it is always dropped, and the proxy handling adds the
    credentials of the proxy that the redirected request goes through, if any.
    """
    if origin(redirected.full_url) != origin(request.full_url):
        _remove_header(redirected, "authorization")
    _remove_header(redirected, "proxy-authorization")


def _remove_header(request: urllib.request.Request, name: str) -> None:
    """Remove every header of ``request`` named ``name`` (lower case) in any letter case; none there is no error."""
    for key in [key for key, _ in request.header_items() if key.lower() == name]:
        request.remove_header(key)


def _count_redirect(
    request: urllib.request.Request, redirected: urllib.request.Request, response: http.client.HTTPResponse
) -> None:
    """Record a followed redirect on the chain's requests, refusing one that would loop.

    Raises:
        urllib.error.HTTPError: A URL was visited too often, or the chain is too long.
    """
    visited: dict[str, int] | None = getattr(request, "redirect_dict", None)
    if visited is None:
        visited = {}
        request.redirect_dict = visited  # type: ignore[attr-defined]
    elif visited.get(redirected.full_url, 0) >= _MAX_REPEATS or len(visited) >= _MAX_REDIRECTIONS:
        raise urllib.error.HTTPError(
            request.full_url, response.status, _REDIRECT_LOOP + response.reason, response.headers, response
        )
    redirected.redirect_dict = visited  # type: ignore[attr-defined]
    visited[redirected.full_url] = visited.get(redirected.full_url, 0) + 1


def _through_proxy(request: urllib.request.Request) -> bool:
    """Whether the environment sends requests to this URL through a proxy."""
    proxies = urllib.request.getproxies()
    return request.type in proxies and not urllib.request.proxy_bypass(request.host)


class _HTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, call: _Call) -> None:
        super().__init__()
        self._call = call

    def http_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(functools.partial(_HTTPConnection, call=self._call), req)


class _HTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, call: _Call) -> None:
        super().__init__(context=tls_context())
        self._call = call

    def https_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(
            functools.partial(_HTTPSConnection, call=self._call),
            req,
            context=self._context,  # type: ignore[attr-defined]
        )


class _RedirectHandler(urllib.request.HTTPRedirectHandler):
    """Follow redirects to http(s) URLs only, dropping credentials where they do not belong (`_drop_credentials`)."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):  # type: ignore[no-untyped-def]
        if not is_http_url(newurl):
            raise urllib.error.HTTPError(newurl, code, "Redirect to a non-HTTP URL refused", headers, fp)
        # The redirect's own body is read before the next request; keep it small.
        read_bounded(fp, _REDIRECT_BODY_LIMIT, "Redirect reply exceeds the size limit")
        redirected = super().redirect_request(req, fp, code, msg, headers, newurl)
        if redirected is not None:
            _drop_credentials(req, redirected)
        return redirected


def _opener(call: _Call) -> urllib.request.OpenerDirector:
    """An opener for requests through a proxy: HTTP and HTTPS only, within ``call``'s limits, a connection each."""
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
