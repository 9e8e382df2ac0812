"""The life of one fetch's download: a cancellation flag, and the removal of its folder.

A fetch makes a `DownloadScope` for its temporary folder and runs the download
hook in a context that carries it (`entered`), so that the worker threads the
hook starts through `asyncio.to_thread` see it too. Every step of a download
that sends a request or writes into the folder runs inside `step()`: a step
refuses to start once the scope is cancelled, and the folder is removed only
when no step is running, so a cancelled download can neither bring the folder
back nor leave a file in it.
"""

import asyncio
import contextlib
import shutil
import socket
import threading
from collections.abc import Iterator
from contextvars import ContextVar
from pathlib import Path
from typing import Any

from vorel_connectors_tools.skills.sources import _staging

_current: ContextVar["DownloadScope | None"] = ContextVar("vorel_connectors_tools_download_scope", default=None)


class DownloadCancelled(Exception):
    """Raised inside a download whose fetch has ended; it stops the download where it stands."""

    def __init__(self) -> None:
        super().__init__("The download was cancelled")


class DownloadScope:
    """The cancellation flag, running steps and open connections of one fetch's download."""

    def __init__(self, folder: str | None) -> None:
        """Create the scope of a download into ``folder``, which the scope removes when it is discarded.

        Args:
            folder: The fetch's temporary folder, or None for requests that
                write nothing (a pre-flight check).
        """
        self.folder = folder
        self._lock = threading.Lock()
        self._cancelled = False
        self._running = 0
        self._discard_pending = False
        self._sockets: set[socket.socket] = set()
        self._shared: set[str] = set()

    @property
    def cancelled(self) -> bool:
        """Whether the fetch has ended, so that the download must stop."""
        return self._cancelled

    def check(self) -> None:
        """Stop a cancelled download.

        Raises:
            DownloadCancelled: The scope is cancelled.
        """
        if self._cancelled:
            raise DownloadCancelled()

    @contextlib.contextmanager
    def step(self) -> Iterator[None]:
        """Run one request or write of the download; steps may nest.

        Raises:
            DownloadCancelled: The scope is cancelled, before the step starts.
        """
        with self._lock:
            if self._cancelled:
                raise DownloadCancelled()
            self._running += 1
        try:
            yield
        finally:
            with self._lock:
                self._running -= 1
                discard = self._running == 0 and self._discard_pending
                if discard:
                    self._discard_pending = False
            if discard:
                _remove(self.folder)

    def cancel(self) -> None:
        """Let no further step start, and cut the connections of the requests in flight."""
        with self._lock:
            self._cancelled = True
            sockets = list(self._sockets)
        for sock in sockets:
            with contextlib.suppress(OSError):
                # The plain socket's shutdown, also for a TLS socket: the blocked
                # read in the worker thread returns, and the TLS state is left alone.
                socket.socket.shutdown(sock, socket.SHUT_RDWR)

    def discard(self) -> None:
        """Cancel the download and remove the folder: now, or when the running step ends."""
        self.cancel()
        with self._lock:
            if self._running:
                self._discard_pending = True
                return
        _remove(self.folder)

    def share_when_installed(self, folder: str) -> None:
        """Mark the downloaded ``folder`` to be installed with the modes of new files and folders."""
        with self._lock:
            self._shared.add(folder)

    def shared_when_installed(self, folder: str) -> bool:
        """Whether the downloaded ``folder`` is to be installed with the modes of new files and folders."""
        with self._lock:
            return folder in self._shared

    def watch(self, sock: socket.socket) -> None:
        """Cut ``sock`` when the scope is cancelled; cut it at once when it already is."""
        with self._lock:
            self._sockets.add(sock)
            cancelled = self._cancelled
        if cancelled:
            self.cancel()

    def release(self, sock: socket.socket) -> bool:
        """Stop watching ``sock``, a connection that may go on to serve another download.

        Returns:
            False when the scope is cancelled: the connection may have been cut, and must be closed.
        """
        with self._lock:
            self._sockets.discard(sock)
            return not self._cancelled

    def unwatch(self, sock: socket.socket) -> None:
        """Forget a connection that has ended."""
        with self._lock:
            self._sockets.discard(sock)


def current() -> DownloadScope | None:
    """The scope of the download that the calling code belongs to, or None outside a download."""
    return _current.get()


def of_task(task: asyncio.Task[Any]) -> DownloadScope | None:
    """The scope of the download that ``task`` belongs to (the one current where it was created), or None."""
    return task.get_context().get(_current)


@contextlib.contextmanager
def entered(scope: DownloadScope) -> Iterator[None]:
    """Make ``scope`` the current one for the code run, and the tasks created, inside the block."""
    with set_within(_current, scope):
        yield


@contextlib.contextmanager
def set_within[T](variable: ContextVar[T], value: T) -> Iterator[None]:
    """Give the context variable ``variable`` the value ``value`` inside the block, and its own again after it.

    A block left in another context than the one it was entered in has
    nothing to give back there: the coroutine of a fetch or batch left
    pending on an event loop that was then closed is closed only when it is
    collected, wherever that happens.
    """
    token = variable.set(value)
    try:
        yield
    finally:
        with contextlib.suppress(ValueError):  # the token is another context's
            variable.reset(token)


def cancelled() -> bool:
    """Whether the current download is cancelled (False outside a download)."""
    scope = _current.get()
    return scope is not None and scope.cancelled


def checkpoint() -> None:
    """Stop here when the current download is cancelled.

    Raises:
        DownloadCancelled: The current scope is cancelled.
    """
    scope = _current.get()
    if scope is not None:
        scope.check()


@contextlib.contextmanager
def step() -> Iterator[None]:
    """Run one request or write as a step of the current download (nothing to track outside one).

    Raises:
        DownloadCancelled: The current scope is cancelled, before the step starts.
    """
    scope = _current.get()
    if scope is None:
        yield
        return
    with scope.step():
        yield


def _remove(folder: str | None) -> None:
    """Remove a download's folder, read-only folders inside it too; a failure never outweighs the fetch's own outcome."""
    if folder is not None:
        try:
            _staging.remove(Path(folder))
        except OSError:
            shutil.rmtree(folder, ignore_errors=True)  # whatever can go, goes
