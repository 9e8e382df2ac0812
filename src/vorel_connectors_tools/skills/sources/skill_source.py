"""Abstract base class for skill sources."""

import asyncio
import contextlib
import errno
import io
import json
import logging
import os
import shutil
import stat
import tempfile
import urllib.error
import zipfile
from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
)
from vorel_connectors_tools.skills.sources import _http, _paths, _scope, _staging, _threads
from vorel_connectors_tools.skills.validation import (
    ValidationMode,
    coerce_validation_mode,
    validate_skill_frontmatter,
)

# Errors of a file-system query that only mean "nothing is there".
_ABSENT_ERRNOS = frozenset({errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP})

# Most bytes of an error reply read in search of its message; a human-readable
# message never comes near it, and a larger body is not read on.
_ERROR_BODY_LIMIT = 1024 * 1024

# How often a cancelled fetch looks whether its download hook has left its wait
# for a worker thread, so that the hook can be cancelled.
_THREAD_WAIT_POLL_SECONDS = 0.02
_TO_THREAD_CODES = frozenset({asyncio.to_thread.__code__, _threads.to_thread.__code__})


class SkillSource(ABC):
    """This class serves as the base class for all skill sources.

    It provides a common interface for fetching skills from different sources.
    """

    async def fetch(
        self,
        source: str,
        paths: Sequence[str | os.PathLike[str]],
        zipped: bool = False,
        name: str | None = None,
        overwrite: bool = False,
        checking: ValidationMode | str = ValidationMode.LAX,
        **kwargs: Any,
    ) -> list[Path]:
        """Fetch a skill from the source.

        The skill is downloaded once into a private temporary folder, checked
        with ``validate_skill`` and installed into every destination folder, as
        a folder or as a ".zip" archive with ``SKILL.md`` at its root. The
        temporary folder is removed when the fetch ends, whatever the outcome.
        A fetch cancelled during the download cancels the download hook and
        waits for it to end (a hook, or a task it started, waiting for a worker
        thread of ``asyncio.to_thread`` is let finish that wait first), then
        removes the folder and lets the cancellation through. A fetch left
        pending on an event loop that is then closed removes the folder when
        its coroutine is closed (collected), as its download never runs again,
        unless the download waits for a worker thread of ``asyncio.to_thread``.

        Each target is built in a hidden staging folder beside it and renamed
        into place once complete, so a target is always the complete old or
        the complete new skill, also when the process is killed; staging
        folders of killed installations are removed by the next installation
        into that destination. An existing target is skipped with a warning
        unless ``overwrite`` is true: then a file, a symbolic link or (for an
        archive) a folder is replaced, and a folder receiving a folder
        installation has the skill's files merged into it (files of the skill
        replace those at the same paths, the others stay). A replaced target
        that cannot be removed once the new one is in place is logged as a
        warning. A symbolic link to a folder at the target of a folder
        installation stays, and the skill is merged into the folder it names.
        An old folder that no rename can replace (in a lower layer of an
        overlay file system, a mount point or holding one, a folder holding
        entries this user cannot remove, flagged immutable or append-only ones
        among them, or beside which no staging folder can be made) has the
        skill merged into it in place, with a warning that the replacement
        there is not atomic: every file of the skill is first written beside
        the one it replaces, and only once all are written are they renamed
        over the old ones, so that whatever stands in the way (a read-only
        mount, a folder where a file goes, a flagged file) fails the
        installation with the old folder unchanged; a file of the old folder
        that is itself a mount point (a bind-mounted secret) is written in
        place, as a copy would, keeping its owner and permission bits, and is
        left with its old content or the new one whole (the space is taken
        before a byte changes, and a failed write puts the old content back;
        one over 1 MiB has its old content copied beside it, which the next
        merge into the folder puts back first should this process be killed
        meanwhile); a folder of
        another user keeps its permission bits and times unless this process
        is the superuser, as does one on a read-only mount or flagged
        immutable that the skill has empty. An archive replacing such a folder
        removes it first, with the same warning, unless it is or holds a mount
        point or holds entries that cannot be removed: the error is then
        raised before anything is removed. Installations into one destination folder take turns across
        processes; an installation waits for its turn without blocking the
        event loop, and a cancellation (a time-out) ends the wait with nothing
        changed at the destination.

        Args:
            source: The source reference, passed unchanged to the hooks.
            paths: The destination folders, as path texts or path objects, in
                order of installation; a leading tilde is expanded.
            zipped: Install a zip archive instead of a folder.
            name: Installation name replacing the downloaded folder's own name;
                it must be one folder name.
            overwrite: Replace, or merge into, a target that already exists.
            checking: "lax" (a non-empty ``SKILL.md``) or "strict" (also a
                valid frontmatter), as a ``ValidationMode`` or a string.
            **kwargs: Source-specific options, passed unchanged to the hooks.

        Returns:
            The list of installed targets (``Path`` objects), in the order of
            ``paths``; skipped destinations have no entry.

        Raises:
            TypeError: If ``paths`` is a single string, bytes or path object
                instead of a list of them, or holds something that is not a
                path text or path object.
            InvalidSkillException: If ``checking`` is not a mode, the
                downloaded skill is invalid, or the installation name is
                empty, has no alphanumeric character or is not one folder name.
            SkillInstallationException: If writing a target fails, a target is
                a special file to be overwritten, the skill folder holds a
                symbolic link leading out of it, or a skill folder named inside
                the temporary folder really lies outside it (through a link).
            SkillException: Whatever the source's hooks raise.
            OSError: If testing an existing target fails, or an old folder that
                an archive replaces cannot be removed.
        """
        # The pre-flight check and the download keep their connections alive between requests.
        with _http.connections():
            return await self._fetch_and_install(source, paths, zipped, name, overwrite, checking, **kwargs)

    async def _fetch_and_install(
        self,
        source: str,
        paths: Sequence[str | os.PathLike[str]],
        zipped: bool,
        name: str | None,
        overwrite: bool,
        checking: ValidationMode | str,
        **kwargs: Any,
    ) -> list[Path]:
        """Run the steps of `fetch`."""
        mode = coerce_validation_mode(checking)
        destinations = _destination_folders(paths)
        # The pre-flight check runs in a scope of its own, so that its requests in
        # worker threads are cut when the fetch is cancelled, instead of keeping
        # the process (whose exit waits for them) alive until they time out.
        preflight = _scope.DownloadScope(None)
        try:
            with _scope.entered(preflight):
                await self.preflight_validate(source, **kwargs)
        finally:
            preflight.cancel()

        temp_dir = tempfile.mkdtemp()
        scope = _scope.DownloadScope(temp_dir)
        download: asyncio.Future[Path] | None = None
        try:
            # The download runs as a task of its own so that, when this fetch is
            # cancelled, it is stopped and waited for, and the temporary folder is
            # removed only once nothing writes into it any more: a download still
            # writing would otherwise bring the folder back. The task, and the
            # worker threads it starts, carry the scope, whose cancellation stops
            # the built-in sources at their next request or file (or in the middle
            # of a request).
            with _scope.entered(scope):
                download = asyncio.ensure_future(self._internal_fetch(source, temp_dir, **kwargs))
            try:
                skill_dir = await asyncio.shield(download)
            except asyncio.CancelledError:
                if not download.done():
                    await _stop_download(download, scope)
                raise
            _confine_download(skill_dir, temp_dir)
            self.validate_skill(skill_dir, checking=mode)
            if name is not None:
                _check_name(name)
            install_name = skill_dir.name if name is None else name
            _check_folder_name(install_name)
            # A download written privately is installed with the modes of new files and folders.
            new_modes = scope.shared_when_installed(str(skill_dir))
            installed: list[Path] = []
            for destination in destinations:
                target = await _install(
                    skill_dir, destination, install_name, zipped, overwrite, self._zip_skill, new_modes
                )
                if target is not None:
                    installed.append(target)
            return installed
        finally:
            if download is None or download.done():
                scope.discard()
            elif download.get_loop().is_closed():
                # Left on an event loop that was closed meanwhile (the coroutine is
                # closed when it is collected): the loop runs the download no more,
                # so the folder goes now (once the step of a built-in source that a
                # worker thread runs has ended), unless a worker thread of
                # ``asyncio.to_thread`` may still write into it, whose end the
                # closed loop can no longer tell.
                if not _waits_for_worker_thread(download, scope):
                    scope.discard()
            else:
                # Left without a cancellation to wait in (the coroutine closed, or
                # an interruption): the download is stopped as far as it can be
                # without waiting, and the folder goes once it has ended.
                scope.cancel()
                if not _waits_for_worker_thread(download, scope):
                    download.cancel()
                download.add_done_callback(lambda task: _discard_after_download(task, scope))

    def validate_skill(self, path: Path, checking: ValidationMode | str = ValidationMode.LAX) -> None:
        """Validate the downloaded skill directory before installation.

        Args:
            path: The downloaded skill folder.
            checking: "lax" or "strict", as a ``ValidationMode`` or a string in
                any letter case.

        Raises:
            InvalidSkillException: If ``SKILL.md`` is missing ("SKILL.md not
                found") or has zero bytes ("SKILL.md is empty"), or if
                ``checking`` is not a mode.
            InvalidSkillFrontmatterException: In strict mode, if the
                frontmatter is invalid.
        """
        skill_md = path / "SKILL.md"
        if not skill_md.exists():
            raise InvalidSkillException("SKILL.md not found")
        if skill_md.stat().st_size == 0:
            raise InvalidSkillException("SKILL.md is empty")
        if coerce_validation_mode(checking) is ValidationMode.STRICT:
            validate_skill_frontmatter(skill_md)

    async def preflight_validate(self, source: str, **kwargs: Any) -> None:
        """Optionally validate a source before downloading.

        The base check does nothing; a source overrides it to fail fast, before
        a temporary folder is made.

        Args:
            source: The source reference.
            **kwargs: Source-specific options (for example ``rev``,
                ``directory`` and ``token``).

        Raises:
            SkillNotFoundException: If the source is not found.
            InvalidSkillException: If the source is not a valid skill.
            SkillInstallationException: If the check fails unexpectedly.
        """
        return None

    @abstractmethod
    async def _internal_fetch(self, source: str, temp_dir_path: str, **kwargs: Any) -> Path:
        """Fetch a skill from the source.

        Downloads the skill into ``temp_dir_path``, which ``fetch`` owns and
        removes afterwards.

        Args:
            source: The source reference.
            temp_dir_path: Path of a new, empty temporary folder.
            **kwargs: Source-specific options.

        Returns:
            The ``Path`` of the skill folder (the one holding ``SKILL.md``).

        Raises:
            SkillNotFoundException: If the skill is not found.
            InvalidSkillException: If the skill is invalid.
            SkillInstallationException: If the skill cannot be fetched.
        """

    @staticmethod
    def _extract_http_error_message(exc: urllib.error.HTTPError) -> str | None:
        """Extract a human-readable error message from an HTTP error response.

        Args:
            exc: The HTTP error; its body is read (and so consumed), at most
                one mebibyte of it.

        Returns:
            The stripped top-level "message" member of a JSON object body, or
            None when the body holds no such non-blank text or is larger than
            one mebibyte.
        """
        try:
            body = _http.read_bounded(exc, _ERROR_BODY_LIMIT, "Error reply exceeds the size limit")
        except Exception:
            return None
        if not body:
            return None
        try:
            payload = json.loads(body.decode("utf-8"))
        except (ValueError, TypeError, RecursionError):
            # ValueError covers malformed JSON, bad UTF-8 and oversized numbers;
            # RecursionError a body nested too deeply to parse.
            return None
        if not isinstance(payload, dict):
            return None
        message = payload.get("message")
        if not isinstance(message, str):
            return None
        return message.strip() or None

    @staticmethod
    def _zip_skill(source_path: Path, destination_path: Path) -> None:
        """Zip a skill directory into a single archive.

        Every regular file below ``source_path`` becomes one DEFLATE entry named
        by its relative path, in walk order; folders get no entry. A symbolic
        link to a file is stored with the content it points to; a symbolic link
        to a folder is left out. Timestamps outside the range of the format are
        clamped to it.

        Args:
            source_path: The skill folder.
            destination_path: The archive file to create or truncate.

        Raises:
            SkillInstallationException: If a symbolic link in the skill folder
                leads out of it.
            OSError: If reading the skill or writing the archive fails.
        """
        root = Path(source_path)
        real_root = root.resolve()
        with zipfile.ZipFile(
            destination_path, "w", compression=zipfile.ZIP_DEFLATED, strict_timestamps=False
        ) as archive:
            for folder, dirnames, filenames in os.walk(root, onerror=_raise):
                for entry_name in dirnames + filenames:
                    entry = os.path.join(folder, entry_name)
                    if os.path.islink(entry):
                        _confine_link(Path(entry), root, real_root)
                for filename in filenames:
                    entry = os.path.join(folder, filename)
                    if os.path.isfile(entry):
                        archive.write(entry, Path(entry).relative_to(root).as_posix())


async def _install(
    skill_dir: Path,
    destination: Path,
    install_name: str,
    zipped: bool,
    overwrite: bool,
    zip_skill: Callable[[Path, Path], None],
    new_modes: bool = False,
) -> Path | None:
    """Install the downloaded skill into one destination folder.

    Installations into the destination take turns across processes (a lock on
    the folder), from the first look at the target to its final rename; the
    turn is waited for without blocking the event loop, and a cancellation
    ends the wait with nothing changed at the target. Holding the lock, the
    installation runs to its end without giving control to the loop. Staging
    folders left there by killed installations are cleaned first. The new
    target is then built inside a staging folder of its own (an archive with
    ``zip_skill``; a folder by copying, over a hard-linked replica of the old
    folder when a folder installation merges into one) and put in place by one
    rename, so the target is always the complete old or the complete new entry.
    A symbolic link to a folder at the target of a folder installation stays:
    the skill is merged into the folder it names, installed there in the same
    way. With ``new_modes``, the copied files and folders of a folder
    installation, and the entries of an archive, take the modes the umask gives
    new ones instead of those of the download.

    Where an old folder cannot be replaced in one step (it lies in a lower
    layer of an overlay file system, is or holds a mount point, holds entries
    this process cannot remove, or no staging folder can be made beside it),
    a folder installation merges the skill into it in place, with a warning,
    leaving it unchanged when the merge fails. An archive removes such a
    folder before taking its place, with a warning, unless it is or holds a
    mount point or holds entries that cannot be removed.

    Returns:
        The target, or None when an existing target was skipped.

    Raises:
        SkillInstallationException: If building the new target or putting it in
            place fails, or the target is a special file to be overwritten.
        OSError: If testing the existing target fails, or an old folder to be
            replaced by an archive cannot be removed (raised before anything is).
    """
    target = destination / (f"{install_name}.zip" if zipped else install_name)
    if _entry_kind(target) is None:
        try:
            destination.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise SkillInstallationException(f"Failed to install skill to {target}") from exc
    job = _Job(skill_dir, zipped, overwrite, zip_skill, new_modes, target)
    async with _staging.serialised(destination):
        _staging.clean_stale(destination)
        kind = _entry_kind(target)
        if kind is not None and not overwrite:
            _warn_skipped(target)
            return None
        linked = _linked_folder(target) if kind == "link" and not zipped else None
        if linked is None:
            return target if _place(job, target, kind) else None
    # The link is never changed by an installation: the folder it names is installed in its own folder's turn.
    async with _staging.serialised(linked.parent):
        _staging.clean_stale(linked.parent)
        return target if _place(job, linked, _entry_kind(linked)) else None


class _Job:
    """What one installation puts at one target: the skill, its form and its options."""

    def __init__(
        self,
        skill_dir: Path,
        zipped: bool,
        overwrite: bool,
        zip_skill: Callable[[Path, Path], None],
        new_modes: bool,
        target: Path,
    ) -> None:
        self.skill_dir = skill_dir
        self.zipped = zipped
        self.overwrite = overwrite
        self.zip_skill = zip_skill
        self.new_modes = new_modes
        self.target = target  # as the caller names it, for messages

    def failed(self) -> SkillInstallationException:
        return SkillInstallationException(f"Failed to install skill to {self.target}")


# Errors of putting a new folder or archive in the place of an old folder that mean "not in one step
# here": the folder lies in a lower layer of an overlay file system (EXDEV), is a mount point (EBUSY),
# or the rename, or a staging folder beside it, is not permitted.
_NOT_IN_ONE_STEP = frozenset({errno.EXDEV, errno.EBUSY, errno.EACCES, errno.EPERM})


def _place(job: _Job, target: Path, kind: str | None) -> bool:
    """Put the skill at ``target`` (in its folder's turn), where ``kind`` is what lies there now.

    Returns:
        True when installed, False when a target that appeared meanwhile was skipped.
    """
    if kind == "special":
        raise _special_target(job.target)
    merge = kind == "dir" and not job.zipped  # with overwrite, as a found target was skipped otherwise
    if merge:
        # Left by a merge in place that was killed: not to be kept, nor copied into the new folder.
        _staging.clean_stale_temporaries(target)
    if kind == "dir":
        obstacle = _staging.removal_obstacle(target)
        if obstacle is not None:
            if not merge:
                raise obstacle
            _merge_in_place(job, target, obstacle)
            return True
    try:
        staging = _staging.Staging(target.parent)
    except OSError as exc:
        if merge and exc.errno in _NOT_IN_ONE_STEP:
            _merge_in_place(job, target, exc)
            return True
        raise job.failed() from exc
    try:
        built = staging.entry
        refused: OSError | None = None
        old: Path | None = None
        try:
            if job.zipped:
                # An archive records its files' modes: a private download is zipped from a copy with new files' modes.
                skill = _copy_with_new_modes(job.skill_dir, staging.path) if job.new_modes else job.skill_dir
                job.zip_skill(skill, built)
            else:
                if merge:
                    _replicate_tree(target, built)
                else:
                    built.mkdir()
                modes = _paths.new_modes(staging.path) if job.new_modes else None
                _copy_tree(job.skill_dir, built, merge=merge, modes=modes)
            if _staging.put_new(built, target):
                return True
            if not job.overwrite:
                _warn_skipped(job.target)
                return False
            now = _entry_kind(target)
            if now == "special":
                raise _special_target(job.target)
            try:
                old = _staging.replace(built, target, staging)
            except OSError as exc:
                if now != "dir" or exc.errno not in _NOT_IN_ONE_STEP:
                    raise
                refused = exc
            if refused is not None and not merge and refused.errno == errno.EBUSY:
                raise refused  # a mount point: its content is not the archive's to remove
        except OSError as exc:
            raise job.failed() from exc
        if refused is None:
            if old is not None:
                _staging.discard_old(old, job.target)
        elif merge:
            _merge_in_place(job, target, refused)
        else:
            _warn_not_atomic(job.target, refused, "removing it before the archive takes its place")
            _staging.remove(target)  # a failure is raised as it stands, as when testing the target
            try:
                if not _staging.put_new(built, target):
                    raise FileExistsError(errno.EEXIST, "Target taken while it was replaced", str(target))
            except OSError as exc:
                raise job.failed() from exc
        return True
    finally:
        staging.close()


def _merge_in_place(job: _Job, target: Path, reason: OSError) -> None:
    """Merge the skill into the existing folder ``target`` itself.

    Files of the skill replace those at the same paths, the others stay. The
    merge is made in two steps (see ``_InPlaceMerge``), so that a failure
    leaves the old folder as it was; a process killed while the prepared
    files are put in place leaves a partly merged folder.
    """
    _warn_not_atomic(job.target, reason, "merging the skill into it in place")
    try:
        # The download is private (that is why new modes are asked for), and so a place to probe them.
        modes = _paths.new_modes(job.skill_dir) if job.new_modes else None
        with _InPlaceMerge(target) as merge:
            _copy_tree(job.skill_dir, target, merge=True, modes=modes, in_place=merge)
            merge.commit()
    except OSError as exc:
        raise job.failed() from exc


class _InPlaceMerge:
    """The writes of a merge into an installed folder, held back until every one of them is ready.

    Entering the block first puts back the old content of every mounted file
    that a merge killed while writing it had copied beside it (see below).
    While the skill's tree is walked, every file is written to a temporary file
    beside the one it replaces and missing folders are made, so that whatever
    stands in the way shows before anything of the old folder changes: a folder
    where a file goes (or the reverse), a folder that takes no new entries (a
    read-only mount, say), one flagged append-only (which takes new entries
    but lets none be renamed or removed), a file flagged immutable or
    append-only (which no rename may replace), a file of another user in a
    sticky folder, a full disk. A file of the old folder that is a mount point (a secret
    bind-mounted into it) cannot be replaced by a rename: it is opened for
    writing to show that it can be written in place, its old content is
    kept (in memory, or copied beside it when larger than 1 MiB, a copy that
    outlives a process killed meanwhile and the merge whose putting back
    fails), and it is written in place, as a copy onto an existing
    file would: it takes the new content and keeps its owner and permission
    bits, which belong to whoever mounted it (the skill's bits could open a
    private file to everyone, and a file of another user takes no new bits
    or times from an ordinary user).
    ``commit`` then writes those (taking the space a longer content needs
    before changing a byte, and giving every one written its old content
    again should one fail), renames every temporary file over its place
    and gives the folders the permission bits and times of the skill's; a
    folder of another user keeps its own, unless this process is the
    superuser, for the same reason (an ordinary user may write into it where
    its bits let anyone, but not change them), and so does a folder whose
    bits and times nothing may change (on a read-only mount, or flagged
    immutable), which the skill has empty (one the skill writes into stands
    in the way before anything changes). Leaving the block before
    ``commit`` removes the temporary files and the folders made; leaving it at
    all removes the temporary files that are left.

    Args:
        root: The installed folder merged into.
    """

    def __init__(self, root: Path) -> None:
        self.root = root
        self.mount_points = _staging.mount_points(root)
        self.made: list[Path] = []
        self.renames: list[tuple[Path, Path]] = []  # (temporary file, the place it is renamed to)
        # (temporary file, the mounted file it is written into, the mounted file's old content or a copy of it)
        self.in_place: list[tuple[Path, Path, bytes | Path]] = []
        self.kept: dict[Path, bool] = {}  # copies of old contents, each with whether it outlives the merge
        self.folder_stats: list[tuple[Path, Path, int | None]] = []  # (skill folder, its place, mode)
        self._committing = False
        self._checked: set[Path] = set()  # folders that ``check_folder`` let through
        self._temporaries = contextlib.ExitStack()
        self._euid = os.geteuid()

    def __enter__(self) -> "_InPlaceMerge":
        self._restore_kept_copies()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, trace: Any) -> None:
        self._temporaries.close()
        for copy, outlives in self.kept.items():
            _staging.let_go(copy, remove_it=not outlives)
        if error is not None and not self._committing:
            for folder in reversed(self.made):
                with contextlib.suppress(OSError):
                    os.rmdir(folder)

    def add_file(self, source: Path, place: Path, mode: int | None) -> None:
        """Write ``source`` to a temporary file beside ``place``, to take its place at the commit.

        Raises:
            OSError: If a folder or a mount point other than a regular file is
                at ``place``, a mounted file cannot be written or read (for
                the copy of its old content), the entry at ``place`` is
                another user's in a sticky folder (no rename could replace
                it) or is flagged immutable or append-only, its folder is
                flagged append-only or immutable, or the temporary file cannot
                be written.
        """
        kind = _file_place_kind(place)
        mounted = kind is not None and self._is_mount_point(place)
        if mounted and kind != "file":
            raise OSError(errno.EBUSY, "A mount point that is not a regular file, cannot replace it", str(place))
        if kind is not None and _staging.flagged(place):
            raise _staging.flagged_refusal(place)
        if kind is not None and not mounted and self._rename_refused(place):
            raise _staging.sticky_refusal(place)
        self.check_folder(place.parent)
        temporary = self._temporaries.enter_context(_staging.temporary_file(place.parent))
        _copy_file(source, temporary, merge=False, mode=mode)
        if mounted:
            os.close(os.open(place, os.O_WRONLY))  # writable in place; nothing written yet
            # Its old content, kept until the merge ends, to be put back should writing it fail: in memory,
            # so that a mounted secret is never copied onto the folder's own file system, unless it is large.
            with open(place, "rb") as old:
                content = old.read(_KEPT_IN_MEMORY + 1)
            kept: bytes | Path = content
            if len(content) > _KEPT_IN_MEMORY:
                kept = _staging.keep_copy(place)
                self.kept[kept] = False
            self.in_place.append((temporary, place, kept))
        else:
            self.renames.append((temporary, place))

    def add_folder(self, folder: Path, place: Path, mode: int | None) -> None:
        """Give ``place`` the permission bits and times of the skill's ``folder`` (or the bits ``mode``) at the commit.

        A folder of another user is left as it is, unless this process is the
        superuser; so is a folder whose bits and times cannot be set at all (on
        a read-only mount, or flagged immutable or append-only), which the skill
        has nothing to write into, or the walk would have failed on it already.

        Raises:
            OSError: If ``place`` cannot be examined.
        """
        info = os.lstat(place)
        if self._euid != 0 and info.st_uid != self._euid:
            return
        try:
            # Its own times set again: refused where the commit could not set the skill's.
            os.utime(place, ns=(info.st_atime_ns, info.st_mtime_ns))
        except OSError as error:
            if error.errno not in _ATTRIBUTES_FIXED:
                raise
            return
        self.folder_stats.append((folder, place, mode))

    def commit(self) -> None:
        """Put every prepared file in its place, then give the folders their permission bits and times.

        The mounted files are written first: should one fail, each of them
        written so far takes its old content again, and the folder is as it was.

        Raises:
            OSError: If writing a mounted file fails (the folder is then
                unchanged), or a rename fails (it is then partly merged).
        """
        written: list[tuple[Path, bytes | Path]] = []
        try:
            for temporary, place, kept in self.in_place:
                written.append((place, kept))
                _write_in_place(temporary, place)
        except BaseException as error:
            for place, kept in reversed(written):
                try:
                    _put_back(kept, place)
                except OSError as failure:
                    error.add_note(f"{place} could not take its old content again: {failure}")
                    if isinstance(kept, Path):
                        # The old content exists nowhere else: the next merge into the folder puts it back.
                        self.kept[kept] = True
                        error.add_note(f"Its old content stays in {kept}")
            raise
        self._committing = True
        for temporary, place in self.renames:
            os.replace(temporary, place)
        for folder, place, mode in self.folder_stats:
            _copy_folder_stat(folder, place, mode)

    def check_folder(self, folder: Path) -> None:
        """Refuse a folder of the old skill that takes new entries but lets none be renamed or removed.

        A folder flagged append-only takes the temporary files (and new
        folders) of the merge, but neither lets them be renamed over their
        places nor removed again: found at the commit, the merge would fail
        partly done, leaving them behind.

        Raises:
            OSError: If ``folder`` is flagged append-only or immutable.
        """
        if folder in self._checked:
            return
        if _staging.flagged(folder):
            raise OSError(
                errno.EPERM, "A folder flagged append-only or immutable, its entries cannot change", str(folder)
            )
        self._checked.add(folder)

    def _restore_kept_copies(self) -> None:
        """Put back the old contents that merges killed while they wrote a mounted file kept beside it, then drop them.

        Such a file may be half-written; its copy is its only whole old
        content, so it is put back before anything else and removed only
        then. A copy whose file is no longer a mounted regular file (the
        mount is gone) is left as it is.

        Raises:
            OSError: If a file cannot take its old content again; its copy
                stays, and nothing else has changed.
        """
        for copy, place in _staging.stale_kept_copies(self.root):
            if place is None or _entry_kind(place) != "file" or not self._is_mount_point(place):
                continue
            _put_back(copy, place)
            os.unlink(copy)

    def _rename_refused(self, place: Path) -> bool:
        """Whether the sticky bit of the folder holding the entry at ``place`` keeps this process from replacing it."""
        folder = os.lstat(place.parent)
        return _staging.sticky_for_others(folder, self._euid) and os.lstat(place).st_uid != self._euid

    def _is_mount_point(self, place: Path) -> bool:
        if place.relative_to(self.root).as_posix() in self.mount_points:
            return True
        return os.lstat(place).st_dev != os.lstat(place.parent).st_dev


# Errors of setting a folder's times that mean that nothing may change them: a read-only mount (EROFS), an
# immutable or append-only folder (EPERM), or a folder whose attributes this user may not set (EPERM, EACCES).
_ATTRIBUTES_FIXED = frozenset({errno.EROFS, errno.EPERM, errno.EACCES})

# Errors of reserving space that mean only that the file system cannot reserve it ahead of the writes.
_NO_RESERVATION = frozenset({errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL, errno.ENOSYS, errno.ENODEV, errno.ESPIPE})

_CHUNK = 1024 * 1024

# The largest old content of a mounted file that a merge keeps in memory; a larger one is copied beside the file.
_KEPT_IN_MEMORY = 1024 * 1024


def _write_in_place(source: Path, place: Path) -> None:
    """Write the content of the file ``source`` into the existing file ``place`` itself, keeping its inode.

    The file keeps its owner and permission bits. The space a longer content
    needs is taken first, by writing the part beyond the old end (and holes
    in the rest are filled), so that a full file system refuses the write
    before a byte of the old content changes: on failure ``place`` holds its
    old content with new bytes after its end, at most, which ``_put_back``
    cuts off.

    Raises:
        OSError: If ``place`` cannot be opened, its space reserved or written.
    """
    with open(source, "rb") as new:
        new_size = os.fstat(new.fileno()).st_size
        fd = os.open(place, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            old_size = os.fstat(fd).st_size
            if new_size > old_size:
                _copy_range(new, fd, old_size, new_size)
            common = min(old_size, new_size)
            if common:
                try:
                    os.posix_fallocate(fd, 0, common)
                except OSError as error:
                    if error.errno not in _NO_RESERVATION:
                        raise
            _copy_range(new, fd, 0, common)
            if new_size < old_size:
                os.ftruncate(fd, new_size)
        finally:
            os.close(fd)


def _put_back(kept: bytes | Path, place: Path) -> None:
    """Give the file ``place``, written in place in part or whole, the old content ``kept`` (or held in the file ``kept``) again.

    Bytes beyond the old end are cut off first, and only the parts that
    differ from the old content are written, so that putting back what a
    full file system refused needs no more space than the old content took.

    Raises:
        OSError: If ``place`` cannot be opened, read or written.
    """
    with io.BytesIO(kept) if isinstance(kept, bytes) else open(kept, "rb") as old:
        old_size = old.seek(0, os.SEEK_END)
        old.seek(0)
        fd = os.open(place, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
        try:
            if os.fstat(fd).st_size > old_size:
                os.ftruncate(fd, old_size)
            for offset in range(0, old_size, _CHUNK):
                chunk = old.read(_CHUNK)
                if os.pread(fd, len(chunk), offset) != chunk:
                    old.seek(offset)
                    _copy_range(old, fd, offset, offset + len(chunk))
            os.ftruncate(fd, old_size)
        finally:
            os.close(fd)


def _copy_range(source: Any, fd: int, start: int, end: int) -> None:
    """Write the bytes ``start`` to ``end`` of the open file ``source`` at the same offsets of the file ``fd``."""
    offset = start
    while offset < end:
        source.seek(offset)
        chunk = source.read(min(_CHUNK, end - offset))
        if not chunk:
            raise OSError(errno.EIO, "File shorter than it was", source.name)
        view = memoryview(chunk)
        while view:
            done = os.pwrite(fd, view, offset)
            offset += done
            view = view[done:]


def _warn_not_atomic(target: Path, reason: OSError, action: str) -> None:
    logging.getLogger().warning(
        "Target path cannot be replaced in one step: %s (%s); %s, the replacement there is not atomic",
        target,
        reason.strerror or reason,
        action,
    )


def _linked_folder(link: Path) -> Path | None:
    """The folder that the symbolic link ``link`` names at the end of its chain; None for any other link."""
    try:
        real = Path(os.path.realpath(link, strict=True))
        if not stat.S_ISDIR(os.lstat(real).st_mode):
            return None
    except (OSError, ValueError):
        return None
    return None if real.parent == real else real


def _copy_with_new_modes(skill_dir: Path, staging_folder: Path) -> Path:
    """Copy ``skill_dir`` into the private ``staging_folder`` with the modes of new files and folders.

    Returns:
        The copy, a folder of the same name as ``skill_dir``.
    """
    copy = staging_folder / "copy" / skill_dir.name
    copy.parent.mkdir()
    copy.mkdir()
    _copy_tree(skill_dir, copy, merge=False, modes=_paths.new_modes(staging_folder))
    return copy


def _warn_skipped(target: Path) -> None:
    logging.getLogger().warning("Target path already exists: %s, skipping installation...", target)


def _special_target(target: Path) -> SkillInstallationException:
    return SkillInstallationException(f"Target path is neither a file nor a folder, not overwriting: {target}")


def _destination_folders(paths: Any) -> list[Path]:
    """Check the destination list and return its folders, tilde expanded."""
    if isinstance(paths, (str, bytes, bytearray, os.PathLike)):
        raise TypeError(f"paths must be a list of destination folders, not a single {type(paths).__name__}")
    folders = []
    for path in paths:
        text = os.fspath(path)
        if not isinstance(text, str):
            raise TypeError(f"destination folder must be a str or a path object, not {type(path).__name__}")
        folders.append(Path(os.path.expanduser(text)))
    return folders


def _check_name(name: str) -> None:
    """Apply the tests of a caller-given installation name."""
    if not name:
        raise InvalidSkillException("Skill name cannot be empty")
    # A letter of any script, or any character with a Unicode numeric type.
    if not any(char.isalnum() for char in name):
        raise InvalidSkillException("Skill name must contain at least one alphanumeric character")


def _check_folder_name(install_name: str) -> None:
    """Refuse an installation name that is not exactly one folder name."""
    if not _paths.is_folder_name(install_name):
        raise InvalidSkillException(
            "Skill name must be a single folder name, without path separators or NUL characters"
        )


def _entry_kind(path: Path) -> str | None:
    """Tell what is at ``path`` without following a final symbolic link.

    Returns None when nothing is there, otherwise "link", "dir", "file" or
    "special". Any other failure to examine the path is raised as it stands.
    """
    try:
        mode = os.lstat(path).st_mode
    except ValueError:
        return None
    except OSError as error:
        if error.errno in _ABSENT_ERRNOS:
            return None
        raise
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISDIR(mode):
        return "dir"
    if stat.S_ISREG(mode):
        return "file"
    return "special"


def _confine_download(skill_dir: Path, temp_dir: str) -> None:
    """Refuse a downloaded folder that is named inside the temporary folder but lies outside it.

    A source may return a folder of its own elsewhere; but one named inside the
    temporary folder is downloaded content, and a link on its way there (a
    downloaded repository's folder that is a link, say) must not make the
    fetch install whatever the link points at.
    """
    real_temp = os.path.realpath(temp_dir)
    named = os.path.abspath(skill_dir)
    if os.path.commonpath([named, os.path.abspath(temp_dir)]) != os.path.abspath(temp_dir):
        return
    real = os.path.realpath(named)
    if os.path.commonpath([real, real_temp]) != real_temp:
        raise SkillInstallationException("Downloaded skill folder leads outside the temporary folder")


def _confine_link(link: Path, root: Path, real_root: Path) -> Path:
    """Return where a link inside the skill folder leads, refusing any place outside it."""
    resolved = link.resolve()
    if resolved != real_root and real_root not in resolved.parents:
        raise SkillInstallationException(
            f"Symbolic link leads outside the skill folder: {link.relative_to(root).as_posix()}"
        )
    return resolved


def _copy_tree(
    source: Path,
    target: Path,
    merge: bool,
    modes: tuple[int, int] | None = None,
    in_place: _InPlaceMerge | None = None,
) -> None:
    """Copy the skill folder ``source`` into the folder ``target``.

    Files keep their permission bits and times, folders theirs, or, with
    ``modes`` (folder mode, file mode), take those permission bits; symbolic links
    are followed when they stay inside ``source`` and refused otherwise. With
    ``merge``, ``target`` already holds an older copy: each file replaces the
    entry at its path (never written through an existing link) and entries
    found only in ``target`` stay. Without it, ``target`` is a new empty
    folder. With ``in_place`` (a merge into an installed folder), the files and
    the folders' permission bits and times are handed to it, to be put in
    place at its commit.
    """
    real_root = source.resolve()
    folder_mode, file_mode = (None, None) if modes is None else modes

    def copy_folder(folder: Path, into: Path, real_folders: tuple[Path, ...]) -> None:
        with os.scandir(folder) as scan:
            entries = list(scan)
        for entry in entries:
            src = Path(entry.path)
            dst = into / entry.name
            if entry.is_symlink():
                real = _confine_link(src, source, real_root)
                if real.is_dir():
                    if real in real_folders:
                        raise OSError(errno.ELOOP, "Symbolic link loop in the skill folder", str(src))
                    _make_folder(dst, merge, in_place)
                    copy_folder(src, dst, (*real_folders, real))
                    continue
            elif entry.is_dir(follow_symlinks=False):
                _make_folder(dst, merge, in_place)
                copy_folder(src, dst, (*real_folders, real_folders[-1] / entry.name))
                continue
            if in_place is None:
                _copy_file(src, dst, merge, file_mode)
            else:
                in_place.add_file(src, dst, file_mode)
        if in_place is None:
            _copy_folder_stat(folder, into, folder_mode)
        else:
            in_place.add_folder(folder, into, folder_mode)

    copy_folder(source, target, (real_root,))


def _copy_folder_stat(folder: Path, into: Path, mode: int | None) -> None:
    """Give ``into`` the permission bits and times of ``folder``, or the permission bits ``mode``."""
    shutil.copystat(folder, into)
    if mode is not None:
        os.chmod(into, mode)


def _make_folder(path: Path, merge: bool, in_place: _InPlaceMerge | None = None) -> None:
    """Create one folder of a copy; in a merge, accept a real folder already there.

    A folder made for ``in_place`` is listed in it, to be removed should the merge fail before its commit.
    """
    if merge:
        kind = _entry_kind(path)
        if kind == "dir":
            return
        if kind is not None:
            raise FileExistsError(errno.EEXIST, "Not a folder, cannot merge into it", str(path))
    if in_place is not None:
        in_place.check_folder(path.parent)
    path.mkdir()
    if in_place is not None:
        in_place.made.append(path)


def _copy_file(source: Path, target: Path, merge: bool, mode: int | None = None) -> None:
    """Copy one regular file with its permission bits (or ``mode``) and times.

    In a merge, an entry already at ``target`` is replaced, never written
    through: in a staged replica (a hard link to a file of the old target) it is
    unlinked first.
    """
    if not stat.S_ISREG(os.stat(source).st_mode):
        raise shutil.SpecialFileError(f"Not a regular file: {source}")
    if merge and _file_place_kind(target) is not None:
        os.unlink(target)
    shutil.copy2(source, target)
    if mode is not None:
        os.chmod(target, mode)


def _file_place_kind(place: Path) -> str | None:
    """Tell what a merge finds where a file of the skill goes (as ``_entry_kind``), refusing a folder there.

    Raises:
        IsADirectoryError: If a folder is at ``place``.
    """
    kind = _entry_kind(place)
    if kind == "dir":
        raise IsADirectoryError(errno.EISDIR, "A folder, cannot replace it with a file", str(place))
    return kind


def _replicate_tree(folder: Path, into: Path) -> None:
    """Make ``into`` a replica of the installed folder ``folder`` to merge a new copy into.

    Sub-folders are made anew with the permission bits and times of theirs; every
    other entry (file, symbolic link, special file) is hard-linked, so the old
    folder keeps its content untouched, or, where the file system refuses the
    link, a file is copied and a symbolic link made again.
    """
    into.mkdir()
    with os.scandir(folder) as scan:
        entries = list(scan)
    for entry in entries:
        src, dst = Path(entry.path), into / entry.name
        if entry.is_dir(follow_symlinks=False):
            _replicate_tree(src, dst)
            continue
        try:
            os.link(src, dst, follow_symlinks=False)
        except OSError as error:
            if error.errno not in _staging.NO_HARD_LINK:
                raise
            if entry.is_symlink():
                os.symlink(os.readlink(src), dst)
            elif entry.is_file(follow_symlinks=False):
                shutil.copy2(src, dst)
            else:
                raise
    shutil.copystat(folder, into, follow_symlinks=False)


async def _stop_download(download: asyncio.Future[Path], scope: _scope.DownloadScope) -> None:
    """Stop the download of a cancelled fetch and wait until it has ended.

    The scope's cancellation stops the built-in sources at their next request or
    file; the download hook's task is cancelled as well, which stops a hook that
    writes from the event loop. While the hook waits for a worker thread of
    ``asyncio.to_thread`` (also in a task that it started) it is not
    cancelled: the thread could not be stopped and
    would go on writing into the folder after its removal; the hook is cancelled
    at its first wait outside such a thread. The hook may take its time to end
    (it may catch the cancellation to clean up); the fetch waits for it, so that
    the folder is removed only once nothing writes into it. A further
    cancellation of the fetch meanwhile is passed on to the hook in the same way.
    """
    scope.cancel()
    hook_cancelled = False
    while not download.done():
        if not hook_cancelled and not _waits_for_worker_thread(download, scope):
            download.cancel()
            hook_cancelled = True
        try:
            await asyncio.wait([download], timeout=None if hook_cancelled else _THREAD_WAIT_POLL_SECONDS)
        except asyncio.CancelledError:
            hook_cancelled = False
    if not download.cancelled():
        download.exception()  # retrieved, so that asyncio does not report it as lost


def _waits_for_worker_thread(download: asyncio.Future[Path], scope: _scope.DownloadScope) -> bool:
    """Whether a task of the download waits in ``asyncio.to_thread`` (or the sources' own) for a worker thread.

    The tasks of the download are the hook's own (``download``) and every task
    started within it, which carry its ``scope``: a task or an
    ``asyncio.gather`` that the hook awaits, or one it left running.
    """
    tasks = asyncio.all_tasks(download.get_loop())  # also where the loop has stopped running
    return any(not task.done() and _scope.of_task(task) is scope and _in_to_thread(task) for task in tasks)


def _in_to_thread(task: asyncio.Task[Any]) -> bool:
    """Whether the coroutines that ``task`` awaits, one inside the other, reach ``asyncio.to_thread``."""
    awaited: Any = task.get_coro()
    while awaited is not None:
        if getattr(awaited, "cr_code", None) in _TO_THREAD_CODES:
            return True
        awaited = getattr(awaited, "cr_await", None) or getattr(awaited, "gi_yieldfrom", None)
    return False


def _discard_after_download(download: asyncio.Future[Path], scope: _scope.DownloadScope) -> None:
    """Remove the temporary folder of a cancelled fetch once its download has stopped.

    The task may end before a worker thread of its download does (the event
    loop shutting down cancels it); the scope then removes the folder when the
    worker's running step ends, and the worker starts no other.
    """
    if not download.cancelled():
        download.exception()  # retrieved, so that asyncio does not report it as lost
    scope.discard()


def _raise(error: OSError) -> None:
    raise error
