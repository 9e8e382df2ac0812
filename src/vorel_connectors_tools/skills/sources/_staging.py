"""Staging folders beside installation targets, atomic placement, and clean-up after killed installs.

An installation builds its new target inside a staging folder of the destination
folder and puts it in place by a rename, so a target is only ever the complete
old entry or the complete new one, whenever the installing process dies.

A staging folder is a hidden folder of the destination, named
``.skill-install-<pid>-<start>-<token>``: the installing process's id, its start
time (clock ticks since boot, 0 where unknown) and a random token. Its owner holds
an exclusive ``flock`` on it while it works, which the system releases when the
process ends however it ends. Every installation into a destination first removes
the staging folders there that belong to the current user and whose owner is
gone: the lock is free and no running process has that id and start time (so a
reused process id is told apart, and a folder of a process in another process
namespace is known by its lock). A replaced target that was moved aside inside
such a folder (``aside/<target name>``) and whose place is still empty is put
back first.

Where the system offers ``renameat2`` (Linux), a new target is renamed into place
with ``RENAME_NOREPLACE`` and swapped with an old one with ``RENAME_EXCHANGE``.
Elsewhere, or on file systems without these flags, a new entry takes a free place
through a hard link (a file) or a plain rename (a folder), and an old target is
first renamed aside and then replaced.

Installations into one folder take turns across processes: each holds an
exclusive ``flock`` on the folder itself (``serialised``) from its first look at
the target to the final rename, so that no installation finds a target missing
while another has moved it aside, nor builds its merge over a target that is
about to change. A free lock is taken at once. A lock held elsewhere is waited
for in this process's queue for the folder: one daemon thread per folder waits
in the system's own blocking ``flock`` for each waiter in the order they came,
so that the waiter gets its turn as soon as the lock is free (an installer that
goes again and again does not get in ahead of it) while the event loop runs
other tasks. The waiter takes the lock on its event loop: one that comes while
that loop is stopped (an interrupted ``run_until_complete``) or closed is let
go of at once, and the wait queues again when the loop runs again. A
cancellation (a time-out) ends the wait at once, holding nothing and costing
no thread: the waiting descriptor is closed, or, while the thread waits on it,
pointed at the null device, so nothing stays open on the folder, and a grant
that still comes is let go of as the thread's call returns. Where the platform
or the file system offers no locks, installations run without it. A ``flock``
belongs to the open file, which a child made by ``fork`` shares: the child lets
go of the files its parent had open for locks, so that a long-lived child (a
pool worker forked by another thread meanwhile) never keeps a folder locked
after its parent is done.

A merge into an installed folder itself (where no rename can replace it)
writes each file to a temporary file beside the one it replaces, named like a
staging folder with ".tmp" appended (``temporary_file``), and once all are
written renames them over the old ones. Such a file whose process is gone is
removed by the next merge into that folder (``clean_stale_temporaries``). A
large file written in place (a mounted one) has its old content copied beside
it first, named like a staging folder followed by a digest of the file's name
and ".kept" (``keep_copy``): should its process die while it writes the file,
the next merge into that folder finds the copy and the file it belongs to
(``stale_kept_copies``) and puts the old content back before anything else.
"""

import asyncio
import contextlib
import ctypes
import errno
import hashlib
import logging
import os
import re
import secrets
import shutil
import stat
import struct
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any

PREFIX = ".skill-install-"

_NAME = re.compile(r"\.skill-install-(\d+)-(\d+)-[0-9a-f]{16}")
_TEMPORARY = ".tmp"
_KEPT = ".kept"
# A kept copy: a staging folder's name, the digest of the name of the file whose old content it holds, ".kept".
_KEPT_NAME = re.compile(r"\.skill-install-(\d+)-(\d+)-[0-9a-f]{16}\.([0-9a-f]{32})\.kept")
_ASIDE = "aside"
_NEW = "new"

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
# Errors of renameat2 that mean "not offered here" rather than a failure of the rename. A system call
# filter (a container's) may refuse the call with EPERM; a rename that really is not permitted fails
# the same way again in the plain rename that follows.
_UNSUPPORTED = frozenset({errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM})
# Errors of a hard link that mean "no link here", so a rename is used instead.
NO_HARD_LINK = frozenset({errno.EPERM, errno.EACCES, errno.EXDEV, errno.EMLINK, errno.ENOTSUP, errno.EOPNOTSUPP})
# Errors of flock that mean "no locks on this file system".
_NO_LOCKS = frozenset({errno.ENOLCK, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EINVAL})
# Errors of a rename to a folder's place that mean "something is there already".
_TAKEN = frozenset({errno.EEXIST, errno.ENOTEMPTY, errno.ENOTDIR, errno.EISDIR})

# Pauses between tries of an install lock held elsewhere where no thread can be started to wait for it,
# in seconds: short at first, so that a lock released soon is taken soon, then never longer than the second.
_TURN_FIRST_PAUSE = 0.002
_TURN_LONGEST_PAUSE = 0.05
# How often a thread that has taken an install lock for a waiter looks whether the waiter's event loop still
# runs, until the waiter takes the lock, in seconds: a lock is let go of this soon after the loop stops.
_CLAIM_PAUSE = 0.02

# New staging folders made, one after another, when each is removed or locked elsewhere before this process locks it.
_STAGING_TRIES = 8

# Staging folders of this process that are in use (between their creation and
# their removal), so that a clean-up in another thread never takes them for stale.
_active: set[str] = set()

_own_status: dict[str, int] = {}

# Files this process has open for locks, guarded so that a fork never comes between opening one and listing it.
_lock_files: set[int] = set()
_lock_files_guard = threading.Lock()

# The queues of this process's waits for folder locks held elsewhere, by folder (device and inode number), and the
# guard of every queue and turn, which a thread that has taken a lock for a waiter waits on until it is taken.
_queues: dict[tuple[int, int], "_Queue"] = {}
_turns_guard = threading.Condition()

# The functions of the C library that ``_libc_function`` looked up, by name (None: there is none).
_libc_functions: dict[str, Any] = {}
_RenameAt2 = Callable[[int, bytes, int, bytes, int], int]

# The inode attributes of Linux that keep an entry from being removed or renamed, by the superuser too:
# immutable (a folder so flagged also takes no new entries) and append-only (a folder so flagged lets none
# of its entries be removed or renamed). Read with statx, which needs no access to the entry itself.
_ATTR_IMMUTABLE = 0x10
_ATTR_APPEND = 0x20
_AT_SYMLINK_NOFOLLOW = 0x100
_STATX_SIZE = 256
_STATX_ATTRIBUTES_OFFSET = 8
_Statx = Callable[[int, bytes, int, int, ctypes.Array[ctypes.c_char]], int]


class Staging:
    """A new staging folder in a destination folder, locked by this process until ``close``.

    Args:
        destination: The destination folder; it must exist.

    Raises:
        OSError: If the folder cannot be made or locked.
    """

    def __init__(self, destination: Path) -> None:
        for _ in range(_STAGING_TRIES):
            self.path = _claim_new(destination, "", lambda path: os.mkdir(path, 0o700))
            self._lock = -1
            try:
                if self._locked():
                    return
            except BaseException:
                self.close()
                raise
            # Removed before it was locked, by a clean-up that could not see this
            # process (another process namespace), or locked by another process
            # first: made again under a new name.
            self.close()
        raise BlockingIOError(errno.EWOULDBLOCK, "Every new staging folder was locked by another process", destination)

    def _locked(self) -> bool:
        """Lock the new folder; False when it was removed, or locked elsewhere, before the lock was taken.

        Raises:
            OSError: If the folder cannot be opened or locked.
        """
        try:
            self._lock = _open_lock_file(self.path, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            return False
        # Never waited for: this runs on the event loop's thread, and a process
        # that took the lock of the new folder first (a clean-up looking at it, or
        # any process of this user) may keep it. Without locks, the folder's name
        # alone tells its owner.
        try:
            _lock(self._lock, wait=False)
        except BlockingIOError:
            return False
        locked = os.fstat(self._lock)
        try:
            named = os.lstat(self.path)
        except FileNotFoundError:
            return False
        return locked.st_nlink > 0 and (named.st_dev, named.st_ino) == (locked.st_dev, locked.st_ino)

    @property
    def entry(self) -> Path:
        """Where the new target is built."""
        return self.path / _NEW

    def close(self) -> None:
        """Remove the staging folder with whatever it still holds, then release it; failures are ignored."""
        try:
            remove(self.path)
        except OSError:
            pass
        if self._lock >= 0:
            _close_lock_file(self._lock)
            self._lock = -1
        _active.discard(str(self.path))


def serialised(folder: Path) -> contextlib.AbstractAsyncContextManager[None]:
    """Hold an exclusive lock on ``folder`` across processes while an ``async with`` block runs.

    Installations into ``folder`` that hold it take turns. A free lock is taken
    without giving control to the loop. A lock held elsewhere is waited for in
    this process's queue for the folder, served first come first served by one
    daemon thread blocked in ``flock``, so the waiter is next as soon as the
    lock is free, and the event loop runs meanwhile; a cancellation ends the
    wait at once, with no lock taken and no descriptor left open on ``folder``.
    A lock that comes while the waiter's event loop is stopped or closed is let
    go of at once; the wait queues again when its loop runs again. Where no
    thread can be started, the lock is tried again after pauses growing from
    ``_TURN_FIRST_PAUSE`` to ``_TURN_LONGEST_PAUSE`` seconds. Where the folder
    cannot be opened, or the platform or its file system has no locks, the
    block runs without it.

    Returns:
        The context manager; entering it raises ``OSError`` if taking the lock
        fails otherwise.
    """
    return _FolderLock(folder)


class _FolderLock(contextlib.AbstractAsyncContextManager[None]):
    """The lock of ``serialised``: taken on entering, released on leaving."""

    def __init__(self, folder: Path) -> None:
        self._folder = folder
        self._fd = -1

    async def __aenter__(self) -> None:
        while True:
            try:
                fd = _open_lock_file(self._folder, os.O_RDONLY | os.O_DIRECTORY)
            except OSError:
                return
            try:
                _lock(fd, wait=False)
                held_elsewhere = False
            except BlockingIOError:
                held_elsewhere = True
            except BaseException:
                _close_lock_file(fd)
                raise
            if not held_elsewhere or await _wait_for_lock(fd):
                self._fd = fd
                return
            # The lock came while this task's event loop was stopped and was let go of: queued again.

    async def __aexit__(self, *exc_info: object) -> None:
        if self._fd >= 0:
            _close_lock_file(self._fd)
            self._fd = -1


async def _wait_for_lock(fd: int) -> bool:
    """Take the exclusive ``flock`` on ``fd``, held elsewhere, without blocking the event loop.

    Returns:
        True when the lock is taken on ``fd``; False when it came while the
        event loop was stopped or closed and was let go of (``fd`` is closed),
        so that the caller queues again.

    Raises:
        OSError: If locking fails other than by being held elsewhere; ``fd`` is closed.
        asyncio.CancelledError: If the wait is cancelled; no lock is taken and
            nothing stays open on the folder (``fd`` is closed, or, while the
            queue's thread waits on it, pointed at the null device for that
            thread to close).
    """
    try:
        turn = _Turn.queued(fd, asyncio.get_running_loop())
    except BaseException:
        _close_lock_file(fd)
        raise
    if turn is None:
        await _try_for_lock(fd)
        return True
    return await turn.taken()


# What has become of a turn, changed under _turns_guard only.
_QUEUED = "queued"  # waiting for the queue's thread
_IN_FLOCK = "in flock"  # the thread waits in flock on the turn's descriptor
_OFFERED = "offered"  # locked for the waiter, whose event loop ran when it was last looked at
_CLAIMED = "claimed"  # the waiter holds the lock on its descriptor
_WITHDRAWN = "withdrawn"  # the waiter gave up
_PASSED_ON = "passed on"  # the lock came while the waiter's event loop was stopped or closed; descriptor closed
_FAILED = "failed"  # the lock could not be taken; descriptor closed


class _Turn:
    """One wait for a folder's lock held elsewhere, in this process's queue for that folder.

    The queue (``_Queue``) is served by one daemon thread, which waits in
    ``flock`` on the descriptor of each turn in the order they came. The
    waiter takes the lock only on its event loop, once the thread answers; a
    lock that comes while that loop is stopped or closed, or that the waiter
    does not take while its loop is stopped, is let go of by the thread at
    once (the descriptor is closed). A waiter that gives up closes its
    descriptor; while the thread waits in ``flock`` on it, it is pointed at the
    null device instead, so that its number stays taken until the thread closes
    it and nothing stays open on the folder (a lock still granted to the
    pending call is let go of as the call returns: the last reference to a file
    releases its ``flock``).
    """

    def __init__(self, fd: int, loop: asyncio.AbstractEventLoop, queue: "_Queue") -> None:
        self._fd = fd
        self._loop = loop
        self._queue = queue
        self._answered: asyncio.Future[None] = loop.create_future()
        self.state = _QUEUED
        self._error: OSError | None = None

    @classmethod
    def queued(cls, fd: int, loop: asyncio.AbstractEventLoop) -> "_Turn | None":
        """A turn for the lock on ``fd`` at the end of its folder's queue; None where no thread can serve it."""
        info = os.fstat(fd)
        key = (info.st_dev, info.st_ino)
        with _turns_guard:
            queue = _queues.get(key)
            if queue is None:
                queue = _Queue(key)
                try:
                    threading.Thread(target=queue.serve, name="skill-install-turn", daemon=True).start()
                except RuntimeError:  # too many threads, or the interpreter is ending
                    return None
                _queues[key] = queue
            turn = cls(fd, loop, queue)
            queue.turns[turn] = None
        return turn

    async def taken(self) -> bool:
        """Wait for the thread's answer; True when the lock is now held on the descriptor, False when passed on.

        Raises:
            OSError: If locking failed.
            asyncio.CancelledError: If the wait is cancelled; the turn is given up.
        """
        try:
            await self._answered
        except BaseException:
            self._give_up()
            raise
        with _turns_guard:
            if self.state == _OFFERED:
                self.state = _CLAIMED
                _turns_guard.notify_all()
                return True
        if self._error is not None:
            raise self._error
        return False

    def _give_up(self) -> None:
        with _turns_guard:
            state = self.state
            if state in (_PASSED_ON, _FAILED):
                return  # the descriptor is closed already
            self.state = _WITHDRAWN
            if state == _QUEUED:
                del self._queue.turns[self]
                _close_lock_file(self._fd)
            elif state == _OFFERED:
                _close_lock_file(self._fd)
                _turns_guard.notify_all()
            else:  # in flock in the queue's thread, which closes it
                _point_at_null_device([self._fd])

    def wait_in_thread(self) -> None:
        """In the queue's thread: wait for the lock on the descriptor, then hand it to the waiter's event loop."""
        error: OSError | None = None
        try:
            _lock(self._fd, wait=True)
        except OSError as exc:
            error = exc
        with _turns_guard:
            if self.state == _WITHDRAWN:
                _close_lock_file(self._fd)
                return
            if error is not None:
                self._error = error
                self._let_go(_FAILED)
            elif self._loop.is_running():
                self.state = _OFFERED
            else:
                self._let_go(_PASSED_ON)
        try:
            self._loop.call_soon_threadsafe(self._answer)
        except RuntimeError:  # the loop is closed: its waiter is gone
            with _turns_guard:
                if self.state == _OFFERED:
                    self._let_go(_PASSED_ON)
            return
        with _turns_guard:
            while self.state == _OFFERED:
                if not self._loop.is_running():
                    self._let_go(_PASSED_ON)
                    break
                _turns_guard.wait(_CLAIM_PAUSE)

    def _let_go(self, state: str) -> None:
        """Close the descriptor, releasing a lock taken on it, and end in ``state``; under ``_turns_guard``."""
        _close_lock_file(self._fd)
        self.state = state

    def _answer(self) -> None:
        if not self._answered.done():
            self._answered.set_result(None)


class _Queue:
    """The turns of this process waiting for one folder's lock, served in order by one daemon thread."""

    def __init__(self, key: tuple[int, int]) -> None:
        self.key = key
        self.turns: dict[_Turn, None] = {}  # in the order they came

    def serve(self) -> None:
        """Wait for the lock for each turn in order; end, and leave the queue, when no turn is left."""
        while True:
            with _turns_guard:
                if not self.turns:
                    if _queues.get(self.key) is self:
                        del _queues[self.key]
                    return
                turn = next(iter(self.turns))
                del self.turns[turn]
                turn.state = _IN_FLOCK
            turn.wait_in_thread()


async def _try_for_lock(fd: int) -> None:
    """Take the exclusive ``flock`` on ``fd``, trying it after pauses on the event loop while another holds it.

    Raises:
        OSError: If locking fails other than by being held elsewhere; ``fd`` is closed.
        asyncio.CancelledError: If the wait is cancelled; no lock is taken, ``fd`` is closed.
    """
    pause = _TURN_FIRST_PAUSE
    try:
        while True:
            try:
                _lock(fd, wait=False)
            except BlockingIOError:
                await asyncio.sleep(pause)
                pause = min(pause * 2, _TURN_LONGEST_PAUSE)
            else:
                return
    except BaseException:
        _close_lock_file(fd)
        raise


def _claim_new(folder: Path, suffix: str, make: Callable[[Path], None]) -> Path:
    """Make a new entry in ``folder`` under a fresh name, known as this process's own until it is let go.

    Args:
        folder: Where the entry is made.
        suffix: Ends the fresh name.
        make: Makes the entry; raises ``FileExistsError`` when the name is taken.

    Returns:
        The new entry; its name stays in ``_active`` until the caller discards it.
    """
    while True:
        path = folder / f"{_new_name()}{suffix}"
        _active.add(str(path))
        try:
            make(path)
        except FileExistsError:
            _active.discard(str(path))
            continue
        except BaseException:
            _active.discard(str(path))
            raise
        return path


@contextlib.contextmanager
def temporary_file(folder: Path) -> Iterator[Path]:
    """Make a new empty file in ``folder`` to be written and renamed over a file of an installed folder.

    Yields:
        The file; it is removed on the way out unless it has been renamed.

    Raises:
        OSError: If the file cannot be made.
    """
    path = _claim_new(
        folder, _TEMPORARY, lambda path: os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    )
    try:
        yield path
    finally:
        with contextlib.suppress(OSError):  # gone when renamed
            os.unlink(path)
        _active.discard(str(path))


def clean_stale_temporaries(folder: Path) -> None:
    """Remove the temporary files of ``temporary_file`` in the tree ``folder`` whose process is gone.

    Never follows a link; failures are ignored, as in ``clean_stale``.
    """
    for current, _, names in os.walk(folder):
        for name in names:
            match = _NAME.fullmatch(name.removesuffix(_TEMPORARY)) if name.endswith(_TEMPORARY) else None
            path = Path(current, name)
            if match is not None and not _owner_running(path, int(match[1]), int(match[2])):
                with contextlib.suppress(OSError):
                    os.unlink(path)


def keep_copy(place: Path) -> Path:
    """Copy the file ``place`` to a new private file beside it, holding its old content while a merge writes it in place.

    The copy is written under a temporary name and named only once whole,
    after a digest of the name of ``place``: should this process die while it
    writes ``place``, the next merge into the folder finds in every such copy
    (``stale_kept_copies``) the whole old content of the file beside it. The
    copy stays this process's own until ``let_go``.

    Returns:
        The copy.

    Raises:
        OSError: If the copy cannot be made; nothing of it is left.
    """
    with temporary_file(place.parent) as temporary:
        shutil.copyfile(place, temporary)
        return _claim_new(
            place.parent, f".{_name_digest(place.name)}{_KEPT}", lambda path: _name_whole_copy(temporary, path)
        )


def _name_whole_copy(temporary: Path, name: Path) -> None:
    if not put_new(temporary, name):
        raise FileExistsError(errno.EEXIST, "Name taken", str(name))


def let_go(kept: Path, remove_it: bool) -> None:
    """End this process's hold on a copy of ``keep_copy``: remove it, or leave it to the next merge into its folder.

    A failure to remove it is ignored, as for the temporary files.
    """
    if remove_it:
        with contextlib.suppress(OSError):
            os.unlink(kept)
    _active.discard(str(kept))


def stale_kept_copies(folder: Path) -> list[tuple[Path, Path | None]]:
    """The copies of ``keep_copy`` in the tree ``folder`` whose process is gone, each with the file it was made of.

    Never follows a link.

    Returns:
        Pairs of a copy and the entry beside it whose name has the copy's
        digest, or None where no entry there has.
    """
    found: list[tuple[Path, Path | None]] = []
    for current, folders, names in os.walk(folder):
        by_digest: dict[str, str] | None = None
        for name in names:
            match = _KEPT_NAME.fullmatch(name)
            copy = Path(current, name)
            if match is None or _owner_running(copy, int(match[1]), int(match[2])):
                continue
            if by_digest is None:
                by_digest = {_name_digest(entry): entry for entry in folders + names}
            place = by_digest.get(match[3])
            found.append((copy, None if place is None else Path(current, place)))
    return found


def _name_digest(name: str) -> str:
    """A digest of a file's name that fits in a kept copy's name, however long the file's."""
    return hashlib.sha256(os.fsencode(name)).hexdigest()[:32]


def clean_stale(destination: Path) -> None:
    """Remove the staging folders in ``destination`` whose owner is gone, putting back targets moved aside.

    Failures are ignored: a folder that cannot be cleaned now is tried again by
    the next installation.
    """
    try:
        with os.scandir(destination) as scan:
            names = [entry.name for entry in scan if entry.name.startswith(PREFIX)]
    except (OSError, ValueError):
        return
    for name in names:
        match = _NAME.fullmatch(name)
        if match is not None:
            _clean_if_stale(destination / name, int(match[1]), int(match[2]))


def put_new(entry: Path, target: Path) -> bool:
    """Rename ``entry`` to ``target`` unless something is there.

    Returns:
        True when ``entry`` is now the target, False when the place was taken
        (``entry`` then stays where it is).

    Raises:
        OSError: If the rename fails otherwise.
    """
    try:
        if _rename2(entry, target, _RENAME_NOREPLACE):
            return True
    except FileExistsError:
        return False
    if not os.path.isdir(entry):
        try:
            os.link(entry, target, follow_symlinks=False)
        except FileExistsError:
            return False
        except OSError as error:
            if error.errno not in NO_HARD_LINK:
                raise
        else:
            return True  # the staged name goes with its staging folder
    if os.path.lexists(target):
        return False
    try:
        os.rename(entry, target)
    except OSError as error:
        if error.errno in _TAKEN:
            return False
        raise
    return True


def replace(entry: Path, target: Path, staging: Staging) -> Path | None:
    """Put ``entry`` in the place of the existing ``target`` in one step.

    A file replacing a file or a link takes its place by a plain rename. Anything
    else is swapped with the old target, or, without ``RENAME_EXCHANGE``, the old
    target is first moved aside into ``staging`` (where a later clean-up finds it
    should this process die before the new target is in place).

    Returns:
        Where the old target now lies (inside ``staging``), to be removed; None
        when it is gone already.

    Raises:
        OSError: If the old target cannot be moved or the new one put in place;
            the old target is then back in place.
    """
    entry_is_dir = os.path.isdir(entry)
    target_mode = os.lstat(target).st_mode
    if not entry_is_dir and (stat.S_ISREG(target_mode) or stat.S_ISLNK(target_mode)):
        os.replace(entry, target)
        return None
    if _rename2(entry, target, _RENAME_EXCHANGE):
        return entry
    aside = staging.path / _ASIDE
    os.mkdir(aside, 0o700)
    old = aside / target.name
    os.rename(target, old)
    try:
        os.rename(entry, target)
    except BaseException:
        try:
            os.rename(old, target)
        except OSError:
            pass
        raise
    return old


def discard_old(old: Path, target: Path) -> None:
    """Remove a replaced target; a failure is logged as a warning, the new target being in place already."""
    try:
        remove(old)
    except OSError as error:
        logging.getLogger().warning(
            "Installed %s, but could not remove the copy it replaced (%s): %s", target, old, error
        )


def removal_obstacle(folder: Path) -> OSError | None:
    """Tell why this process could not remove the folder tree ``folder`` whole, before anything is moved.

    Every folder of the tree that holds entries must let this process remove
    them: it is writable by this process, or this process owns it (the
    removal then makes it writable first); in a folder with the sticky bit that
    this process does not own, every entry must be this user's (the superuser
    is exempt). No entry of the tree, nor the folder itself, may be a mount
    point, nor flagged immutable or append-only (``flagged``).

    Returns:
        None when the tree can be removed, else an error naming the first
        entry found that cannot be removed, or folder that cannot be emptied
        (an error met while looking is returned as it stands).
    """
    try:
        if mount_points(folder):
            return OSError(errno.EBUSY, "A mount point lies in the folder", str(folder))
        if flagged(folder):
            return flagged_refusal(folder)
        return _tree_obstacle(folder, os.lstat(folder), os.geteuid())
    except OSError as error:
        return error


def _tree_obstacle(folder: Path, info: os.stat_result, euid: int) -> OSError | None:
    with os.scandir(folder) as scan:
        entries = list(scan)
    if not entries:
        return None
    if not _may_write(folder, info, euid):
        return PermissionError(errno.EACCES, "Entries of the folder cannot be removed", str(folder))
    sticky = sticky_for_others(info, euid)
    for entry in entries:
        if flagged(entry.path):  # the text: a path object for each entry would cost more than the look itself
            return flagged_refusal(entry.path)
        is_dir = entry.is_dir(follow_symlinks=False)
        if not (is_dir or sticky):
            continue
        entry_info = entry.stat(follow_symlinks=False)
        if sticky and entry_info.st_uid != euid:
            return sticky_refusal(entry.path)
        if is_dir:
            if entry_info.st_dev != info.st_dev:
                return OSError(errno.EBUSY, "A mount point lies in the folder", entry.path)
            obstacle = _tree_obstacle(Path(entry.path), entry_info, euid)
            if obstacle is not None:
                return obstacle
    return None


def flagged(path: str | os.PathLike[str]) -> bool:
    """Tell whether the entry at ``path`` (a final link not followed) is flagged immutable or append-only.

    Such an entry can be neither removed nor renamed, nor replaced by a
    rename, by the superuser either; a folder so flagged keeps its entries
    too (immutable: it takes no new ones either). Linux alone has these
    flags.

    Returns:
        False also where the flags cannot be read (no ``statx``, an entry
        that cannot be examined, a file system without them).
    """
    function = _statx()
    if function is None:
        return False
    buffer = ctypes.create_string_buffer(_STATX_SIZE)
    if function(_AT_FDCWD, os.fsencode(path), _AT_SYMLINK_NOFOLLOW, 0, buffer) != 0:
        return False
    (attributes,) = struct.unpack_from("=Q", buffer, _STATX_ATTRIBUTES_OFFSET)
    return bool(attributes & (_ATTR_IMMUTABLE | _ATTR_APPEND))


def flagged_refusal(path: str | Path) -> PermissionError:
    """The error for an entry at ``path`` flagged immutable or append-only, which no installation may remove or replace."""
    return PermissionError(errno.EPERM, "Flagged immutable or append-only, it cannot be removed or replaced", str(path))


def sticky_for_others(info: os.stat_result, euid: int) -> bool:
    """Tell whether a folder's sticky bit binds this process, so that it may remove or replace only its own entries.

    Args:
        info: The folder's status.
        euid: This process's effective user; the folder's owner and the superuser are exempt.

    Returns:
        True when the folder has the sticky bit and ``euid`` is neither its owner nor the superuser.
    """
    return bool(info.st_mode & stat.S_ISVTX) and euid not in (0, info.st_uid)


def sticky_refusal(path: str | Path) -> PermissionError:
    """The error for an entry of another user, at ``path`` in a sticky folder, that this process cannot remove."""
    return PermissionError(errno.EPERM, "Entry of another user in a sticky folder", str(path))


def _may_write(folder: Path, info: os.stat_result, euid: int) -> bool:
    """Tell whether this process may remove the entries of ``folder``, making it writable first if need be."""
    try:
        if os.access(folder, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids):
            return True
    except OSError:
        return False
    # Refused by the permission bits of a folder of this user, which the removal changes; refused
    # otherwise (another user's folder, an unchangeable one), when the bits would let it.
    return info.st_uid == euid and info.st_mode & 0o300 != 0o300


def mount_points(folder: Path) -> frozenset[str]:
    """The mount points of this process's mount table at or below ``folder``.

    A bind mount of a file or folder of the same file system looks like any
    other entry to ``stat``; the mount table tells. Where there is none (no
    /proc), none is found here.

    Returns:
        Their paths relative to ``folder`` (its real path), with forward
        slashes; "." for ``folder`` itself.
    """
    try:
        with open("/proc/self/mountinfo", "rb") as file:
            table = file.read()
    except OSError:
        return frozenset()
    real = os.fsencode(os.path.realpath(folder))
    below = real.rstrip(b"/") + b"/"
    found = set()
    for line in table.splitlines():
        fields = line.split(b" ")
        if len(fields) > 4:
            point = re.sub(rb"\\([0-7]{3})", lambda match: bytes([int(match[1], 8) & 0xFF]), fields[4])
            if point == real:
                found.add(".")
            elif point.startswith(below):
                found.add(os.fsdecode(point[len(below) :]))
    return frozenset(found)


def remove(path: Path) -> None:
    """Remove a file, a link or a whole folder tree (never following a link).

    Folders of this user that refuse the removal by their permission bits (a
    read-only folder) are made writable and searchable, and the removal is
    tried once more.

    Raises:
        OSError: If the removal fails.
    """
    if not stat.S_ISDIR(os.lstat(path).st_mode):
        os.unlink(path)
        return
    try:
        shutil.rmtree(path)
    except PermissionError:
        _make_removable(path, os.geteuid())
        shutil.rmtree(path)


def _make_removable(folder: Path, euid: int) -> None:
    """Give this user's folders in the tree ``folder`` (never through a link) write and search permission."""
    try:
        info = os.lstat(folder)
        if not stat.S_ISDIR(info.st_mode):
            return
        if info.st_uid == euid and info.st_mode & 0o700 != 0o700:
            os.chmod(folder, stat.S_IMODE(info.st_mode) | 0o700)
        with os.scandir(folder) as scan:
            folders = [Path(entry.path) for entry in scan if entry.is_dir(follow_symlinks=False)]
    except OSError:
        return
    for sub in folders:
        _make_removable(sub, euid)


def _clean_if_stale(path: Path, pid: int, start: int) -> None:
    try:
        lock = _open_lock_file(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        if os.fstat(lock).st_uid != os.geteuid():
            return  # another user's: neither to judge nor to clean
        try:
            _lock(lock, wait=False)
        except OSError:
            return  # its owner is at work
        if _owner_running(path, pid, start):
            return  # made a moment ago and not locked yet, or on a file system without locks
        _put_back_aside(path)
        try:
            remove(path)
        except OSError:
            pass
    finally:
        _close_lock_file(lock)


def _open_lock_file(path: Path, flags: int) -> int:
    """Open ``path`` to take a lock on, listed until ``_close_lock_file``.

    Raises:
        OSError: If it cannot be opened.
    """
    with _lock_files_guard:
        fd = os.open(path, flags)
        _lock_files.add(fd)
    return fd


def _close_lock_file(fd: int) -> None:
    with _lock_files_guard:
        _lock_files.discard(fd)
        os.close(fd)


def _let_go_of_lock_files_in_child() -> None:
    """In a child made by ``fork``, drop its shares of the files its parent had open for locks.

    Each descriptor is pointed at the null device rather than closed, so that
    its number is not given to another file while an installation that the
    forking thread was running still holds it.
    """
    global _turns_guard
    _point_at_null_device(_lock_files)
    _lock_files_guard.release()
    # The threads serving the queues are not in the child, and a guard one of them held stays held there.
    _queues.clear()
    _turns_guard = threading.Condition()


def _point_at_null_device(fds: Iterable[int]) -> None:
    """Point each of ``fds`` at the null device, keeping their numbers taken; failures are ignored."""
    try:
        null = os.open(os.devnull, os.O_RDONLY)
    except OSError:
        return
    for fd in fds:
        with contextlib.suppress(OSError):
            os.dup2(null, fd, inheritable=False)
    os.close(null)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(
        before=_lock_files_guard.acquire,
        after_in_parent=_lock_files_guard.release,
        after_in_child=_let_go_of_lock_files_in_child,
    )


def _lock(fd: int, wait: bool) -> bool:
    """Take an exclusive ``flock`` on ``fd``, waiting for it when ``wait`` is true.

    Returns:
        True when locked, False where the platform (no ``fcntl``) or the file
        system offers no locks.

    Raises:
        BlockingIOError: If ``wait`` is false and another holds the lock.
        OSError: If locking fails otherwise.
    """
    try:
        import fcntl  # absent on some platforms, where installations run unlocked
    except ImportError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in _NO_LOCKS:
            return False
        raise
    return True


def _put_back_aside(path: Path) -> None:
    """Return a target moved aside by a killed installation to its place, if the place is still empty."""
    aside = path / _ASIDE
    try:
        if not stat.S_ISDIR(os.lstat(aside).st_mode):
            return
        with os.scandir(aside) as scan:
            names = [entry.name for entry in scan]
    except OSError:
        return
    for name in names:
        place = path.parent / name
        if not os.path.lexists(place):
            try:
                os.rename(aside / name, place)
            except OSError:
                pass


def _owner_running(path: Path, pid: int, start: int) -> bool:
    """Tell whether the process that made a staging folder may still be running."""
    if pid == os.getpid() and start == _own_start():
        return str(path) in _active
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # running, under another user
    except (OSError, OverflowError):
        return False
    status = _process_status(pid)
    if status is None:
        return True  # nothing more to tell by: assume it runs
    state, started = status
    if state in ("Z", "X"):
        return False  # ended, waiting to be reaped
    return start == 0 or started == start


def _new_name() -> str:
    """A new name for a staging folder or temporary file of this process: its id, start time and a random token."""
    return f"{PREFIX}{os.getpid()}-{_own_start()}-{secrets.token_hex(8)}"


def _own_start() -> int:
    """This process's start time (0 where unknown), read again after a fork."""
    pid = os.getpid()
    if _own_status.get("pid") != pid:
        status = _process_status(pid)
        _own_status.update(pid=pid, start=0 if status is None else status[1])
    return _own_status["start"]


def _process_status(pid: int) -> tuple[str, int] | None:
    """A process's state letter and start time (clock ticks since boot) from /proc, where there is one."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            text = file.read().decode("ascii", "replace")
    except OSError:
        return None
    fields = text[text.rfind(")") + 2 :].split()
    try:
        return fields[0], int(fields[19])
    except (IndexError, ValueError):
        return None


def _rename2(source: Path, target: Path, flags: int) -> bool:
    """Rename through ``renameat2`` with ``flags``.

    Returns:
        True when renamed, False when the system or the file system does not
        offer the call or the flag.

    Raises:
        OSError: If the rename fails (``FileExistsError`` for a taken place).
    """
    function = _renameat2()
    if function is None:
        return False
    if function(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) == 0:
        return True
    code = ctypes.get_errno()
    if code in _UNSUPPORTED:
        return False
    raise OSError(code, os.strerror(code), str(source), None, str(target))


def _statx() -> _Statx | None:
    """The C library's ``statx``; None where there is none."""
    return _libc_function("statx", (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_char_p))


def _renameat2() -> _RenameAt2 | None:
    """The C library's ``renameat2``; None where there is none."""
    return _libc_function("renameat2", (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint))


def _libc_function(name: str, argtypes: tuple[type[Any], ...]) -> Any:
    """A function of Linux's C library taking ``argtypes`` and returning an int, looked up once; None elsewhere."""
    if name not in _libc_functions:
        found = None
        if sys.platform == "linux":
            with contextlib.suppress(OSError, AttributeError):
                found = getattr(ctypes.CDLL(None, use_errno=True), name)
                found.argtypes = list(argtypes)
                found.restype = ctypes.c_int
        _libc_functions[name] = found
    return _libc_functions[name]
