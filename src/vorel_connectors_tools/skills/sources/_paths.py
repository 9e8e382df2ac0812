"""Turning untrusted names into paths: one set of rules for every source and the installation.

A name from a reply, an archive, a source string or a caller may become a file
or folder only when it cannot lead anywhere but below the folder it is meant
for: no separator of this system, no "..", nothing absolute, no NUL, no drive.
Everything else is a legal name; on POSIX a backslash is an ordinary character.
Folders made here inside a download are private (0700), like the temporary
folder itself, and made one level at a time, never above the folder given; the
installed copy of a finished download is given the modes of ordinary new files
and folders (``share_when_installed``), so that an installed skill is as readable
as any file its user makes, while the download itself never is.
"""

import os
import stat
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO, Protocol

from vorel_connectors_tools.skills.sources import _scope


class Folders(Protocol):
    """Destination folders of the factory: a list or tuple of path texts, path objects or both, never one path alone.

    Written as what such a sequence offers, so that a type checker takes a
    list[str], a list[Path], a mix written in place and a tuple alike, and
    refuses a single text or path (a text's ``__contains__`` takes only text)
    and a set. The parameters are positional-only by their leading "__", a
    form that the generated stubs keep.
    """

    def __iter__(self) -> Iterator[str | os.PathLike[str]]: ...

    def __len__(self) -> int: ...

    def __contains__(self, __value: object) -> bool: ...

    def __getitem__(self, __index: int) -> str | os.PathLike[str]: ...


# The characters that separate path components on this system.
SEPARATORS = frozenset(separator for separator in ("/", os.sep, os.altsep) if separator)

# Permission bits of the folders and files written into a download.
PRIVATE_FOLDER_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


def is_folder_name(name: str) -> bool:
    """Tell whether ``name`` names exactly one entry directly inside a folder.

    Args:
        name: The untrusted name.

    Returns:
        False for "", "." and "..", and for a name holding a separator of this
        system, a NUL character or a drive; True otherwise.
    """
    return (
        name not in ("", ".", "..")
        and "\x00" not in name
        and not any(separator in name for separator in SEPARATORS)
        and not os.path.splitdrive(name)[0]
    )


def relative_parts(path: str) -> tuple[str, ...] | None:
    """Split a "/"-separated relative path into the names it leads through.

    Empty and "." components are left out, so "a//./b" gives ("a", "b") and
    "" or "." gives ().

    Args:
        path: The untrusted path, "/" separating its components.

    Returns:
        The names, or None when the path is absolute or one of its components
        is no folder name (``is_folder_name``), such as "..".
    """
    if path.startswith("/"):
        return None
    parts = tuple(part for part in path.split("/") if part not in ("", "."))
    if not all(is_folder_name(part) for part in parts):
        return None
    return parts


def lies_within(path: Path, root: Path) -> bool:
    """Tell whether ``path`` is ``root`` or lies below it, both resolved (links followed).

    Args:
        path: The path to test; it need not exist.
        root: The folder it must stay in; it need not exist.
    """
    real_root = root.resolve()
    real = path.resolve()
    return real == real_root or real_root in real.parents


def make_folders(base: Path, folder: Path) -> None:
    """Create ``folder`` and the missing folders between it and ``base``, privately.

    Nothing at or above ``base`` is created: when ``base`` is gone (a cancelled
    download's removed temporary folder), this fails instead of bringing it
    back. Existing folders are accepted.

    Args:
        base: An existing folder.
        folder: ``base`` or a folder below it.

    Raises:
        ValueError: ``folder`` does not lie below ``base``.
        OSError: A folder cannot be created, or ``base`` does not exist.
    """
    current = base
    for name in folder.relative_to(base).parts:
        current = current / name
        try:
            os.mkdir(current, PRIVATE_FOLDER_MODE)
        except FileExistsError:
            if not current.is_dir():
                raise


def open_private(path: Path) -> BinaryIO:
    """Open the file ``path`` for writing, created readable by its owner alone, or emptied.

    Args:
        path: The file; a symbolic link there is refused, not followed.

    Returns:
        The open file.

    Raises:
        OSError: The file cannot be opened.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    return open(os.open(path, flags, PRIVATE_FILE_MODE), "wb")


def write_private(path: Path, data: bytes) -> None:
    """Write ``data`` to the file ``path``, created readable by its owner alone, or replaced.

    Args:
        path: The file; a symbolic link there is refused, not followed.
        data: The whole content.

    Raises:
        OSError: The file cannot be written.
    """
    with open_private(path) as file:
        file.write(data)


def share_when_installed(folder: Path) -> None:
    """Let the finished download ``folder`` be installed with the modes of new files and folders.

    A download is written privately (0600/0700) and stays so in the temporary
    folder; its installed copy should read like files the user made, as
    ``0o666``/``0o777`` less the umask. Marks ``folder`` in the current
    download's scope; the installation, which copies it, gives the modes (see
    ``new_modes``). Outside a fetch nothing is marked.

    Args:
        folder: The downloaded skill folder.
    """
    scope = _scope.current()
    if scope is not None:
        scope.share_when_installed(str(folder))


def new_modes(folder: Path) -> tuple[int, int]:
    """The modes the process's umask gives new folders and files, probed inside ``folder``.

    The umask is read by making a probe folder inside ``folder``, which, unlike
    ``os.umask``, changes nothing other threads see; ``folder`` should be
    private, as the probe is as readable as any new folder.

    Args:
        folder: An existing private folder (an installation's staging folder).

    Returns:
        The folder mode and the file mode.

    Raises:
        OSError: The probe cannot be made.
    """
    probe = folder / f".modes-{os.getpid()}-{threading.get_ident():x}"
    os.mkdir(probe, 0o777)
    try:
        folder_mode = stat.S_IMODE(os.lstat(probe).st_mode)
    finally:
        os.rmdir(probe)
    return folder_mode, folder_mode & 0o666
