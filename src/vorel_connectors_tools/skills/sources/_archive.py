"""Reading untrusted zip archives within fixed bounds.

The standard zip reader trusts an archive more than a downloaded one deserves:
it parses the whole central directory before anyone can count the entries,
and it inflates bzip2 and LZMA data without an output bound, cutting to the
declared size only afterwards. These helpers count the entries from the end
records before the directory is parsed, and copy an entry's bytes in chunks
that never go past a byte budget.
"""

import os
import stat
import struct
import threading
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import NamedTuple

from vorel_connectors_tools.skills.exceptions.exception import SkillInstallationException
from vorel_connectors_tools.skills.sources import _paths, _scope

#: Compression methods whose reader inflates in bounded steps.
ALLOWED_METHODS = frozenset({zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED})

_METHOD_NAMES = {
    1: "Shrink",
    6: "Implode",
    9: "Deflate64",
    12: "bzip2",
    14: "LZMA",
    93: "Zstandard",
    95: "xz",
    98: "PPMd",
    99: "AES encryption",
}

_COPY_CHUNK_BYTES = 64 * 1024

#: Most folders that an entry's name may lead through. Deeper names cost work in
#: proportion to their depth, again for every entry; real skills stay far above this.
MAX_FOLDER_DEPTH = 64

# End of central directory: signature, disk numbers, entry counts (this disk, total), directory size and offset,
# comment length.
_END = struct.Struct("<4s4H2LH")
_END_SIGNATURE = b"PK\x05\x06"
_END_SEARCH_BYTES = 1 << 16  # how far before the last possible place the reader looks
# Zip64 end-of-directory locator (signature, disk, record offset, disks) and record (signature, record size,
# versions, disk numbers, entry counts, directory size and offset).
_ZIP64_LOCATOR = struct.Struct("<4sLQL")
_ZIP64_LOCATOR_SIGNATURE = b"PK\x06\x07"
_ZIP64_END = struct.Struct("<4sQ2H2L4Q")
_ZIP64_END_SIGNATURE = b"PK\x06\x06"
# Central directory record: fixed part, then name, extra field and comment of the lengths at offset 28.
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_CENTRAL_SIGNATURE = b"PK\x01\x02"
_CENTRAL_LENGTHS = struct.Struct("<3H")
_CENTRAL_LENGTHS_OFFSET = 28
_EXTRA_LENGTH = struct.Struct("<H")

#: Most parts in one entry's extra field. The standard reader copies the rest of the
#: field again for each part; real archives hold a handful (times, owner, zip64 sizes).
MAX_EXTRA_FIELD_PARTS = 16
#: Most bytes of central directory. The standard reader holds it, with every name as
#: text and every extra field, at once; real skills need a small fraction of this.
MAX_DIRECTORY_BYTES = 16 * 1024 * 1024


def method_name(method: int) -> str:
    """The usual name of a zip compression method, or its number when it has none here."""
    return _METHOD_NAMES.get(method, str(method))


class Directory(NamedTuple):
    """What the end records and a walk over the central directory tell, before the standard reader parses it."""

    declared: int
    """The entry count that the end records declare."""
    present: int
    """The records present where the standard reader looks, counted up to a limit + 1."""
    size: int
    """The bytes of directory that the standard reader would read and parse."""
    crowded_extra: bool
    """Whether a counted record's extra field holds more than ``MAX_EXTRA_FIELD_PARTS`` parts."""


def count_entries(data: bytes, limit: int) -> Directory | None:
    """Count the entries of a zip archive without parsing its central directory.

    Two counts are taken: the entry count that the end-of-directory records
    declare (the zip64 record's when there is one), and the number of
    directory records actually present where the standard reader will look
    for them. The second is counted up to ``limit`` + 1 only, so that an
    archive whose end record understates its entries is caught as cheaply as
    one that declares them. The walk also looks at the parts of each record's
    extra field, which the standard reader parses in a time that grows with
    their number times the field's length.

    Args:
        data: The whole archive.
        limit: The largest count of interest.

    Returns:
        The counts, the directory's size and whether an extra field is
        crowded, or None when no end-of-directory record is found (the
        standard reader then refuses the bytes as no zip archive).
    """
    end = _find_end_record(data)
    if end is None:
        return None
    _, _, _, this_disk, total, size, _, _ = _END.unpack_from(data, end)
    declared = max(this_disk, total)
    directory_end = end
    locator = end - _ZIP64_LOCATOR.size
    record = locator - _ZIP64_END.size
    if record >= 0 and data.startswith(_ZIP64_LOCATOR_SIGNATURE, locator):
        fields = _ZIP64_END.unpack_from(data, record)
        if fields[0] == _ZIP64_END_SIGNATURE:
            declared = max(fields[6], fields[7])
            size = fields[8]
            directory_end = record
    start = directory_end - size
    present, crowded = _count_records(data, start, directory_end, limit + 1)
    return Directory(declared, present, max(min(size, len(data) - start), 0), crowded)


def _find_end_record(data: bytes) -> int | None:
    """Offset of the end-of-directory record, found as the standard reader finds it."""
    last = len(data) - _END.size
    if last < 0:
        return None
    if data.startswith(_END_SIGNATURE, last) and data.endswith(b"\x00\x00"):
        return last
    start = data.rfind(_END_SIGNATURE, max(last - _END_SEARCH_BYTES, 0))
    if start < 0 or start > last:
        return None
    return start


def _count_records(data: bytes, start: int, end: int, at_most: int) -> tuple[int, bool]:
    """Count the directory records between ``start`` and ``end``, stopping at ``at_most`` or a damaged record.

    Returns:
        The count, and whether a counted record's extra field is crowded.
    """
    if start < 0:
        return 0, False
    count = 0
    crowded = False
    position = start
    while position < end and count < at_most:
        if position + _CENTRAL.size > len(data) or not data.startswith(_CENTRAL_SIGNATURE, position):
            break
        name, extra, comment = _CENTRAL_LENGTHS.unpack_from(data, position + _CENTRAL_LENGTHS_OFFSET)
        extra_start = position + _CENTRAL.size + name
        crowded = (
            crowded or _extra_parts(data, extra_start, min(extra_start + extra, len(data))) > MAX_EXTRA_FIELD_PARTS
        )
        position += _CENTRAL.size + name + extra + comment
        count += 1
    return count, crowded


def _extra_parts(data: bytes, start: int, end: int) -> int:
    """Count the parts (a 2-byte type, a 2-byte length, the data) of an extra field, up to one past the bound."""
    parts = 0
    while start + 4 <= end and parts <= MAX_EXTRA_FIELD_PARTS:
        start += 4 + _EXTRA_LENGTH.unpack_from(data, start + 2)[0]
        parts += 1
    return parts


class FolderTree:
    """The folders that entry names lead through, each numbered once.

    A folder is known by its parent's number and its name, so finding the
    folders of a name costs one lookup per folder, whatever the depth.
    """

    def __init__(self) -> None:
        self._numbers: dict[tuple[int, str], int] = {}

    def __len__(self) -> int:
        """The number of folders met so far."""
        return len(self._numbers)

    def chain(self, names: Sequence[str]) -> list[int]:
        """Number the folders that ``names`` leads through, from the top; folders not met before are added.

        The extraction root itself is number 0 and is not counted.
        """
        numbers = []
        number = 0
        for name in names:
            number = self._numbers.setdefault((number, name), len(self._numbers) + 1)
            numbers.append(number)
        return numbers


class FolderMaker:
    """Makes the folders of one extraction below its root, looking at each folder once.

    A folder is "plain" once this extraction has made it, or found it as a real
    folder (not a link) below a plain one: whatever is made below a plain folder
    stays below the root. So an entry's folders are looked at only from its
    deepest plain folder down, and a name that leads through a link is left to
    the caller's full check.
    """

    def __init__(self, root: Path, tree: FolderTree | None = None) -> None:
        """Start with only ``root``, which must exist, known as plain; ``tree`` may already number the folders."""
        self._root = root
        self._tree = FolderTree() if tree is None else tree
        self._plain = {0}

    def make(self, names: Sequence[str], leaf: str | None = None) -> Path | None:
        """Make the folders ``names`` below the root, unless a link lies on the way.

        Args:
            names: The folder names, from the top.
            leaf: The name of the file to be written into the last folder, or None.

        Returns:
            The last folder; None, with nothing made, when one of the folders, or
            ``leaf``, already exists as a symbolic link or as something else than
            a folder where a folder belongs.

        Raises:
            OSError: A folder cannot be made (the root included, when it has gone).
        """
        numbers = self._tree.chain(names)
        known = len(numbers)
        while known and numbers[known - 1] not in self._plain:
            known -= 1
        folder = os.path.join(self._root, *names[:known])
        missing = known
        while missing < len(names):
            try:
                mode = os.lstat(os.path.join(folder, names[missing])).st_mode
            except FileNotFoundError:
                break
            if not stat.S_ISDIR(mode):
                return None
            folder = os.path.join(folder, names[missing])
            self._plain.add(numbers[missing])
            missing += 1
        if missing == len(names) and leaf is not None and os.path.islink(os.path.join(folder, leaf)):
            return None
        for index in range(missing, len(names)):
            folder = os.path.join(folder, names[index])
            try:
                os.mkdir(folder, _paths.PRIVATE_FOLDER_MODE)
            except FileExistsError:
                if not stat.S_ISDIR(os.lstat(folder).st_mode):
                    raise
            self._plain.add(numbers[index])
        return Path(folder)


def check_stopped(stop: threading.Event | None) -> None:
    """Raise when the caller has given up on the extraction, or the fetch it belongs to has ended.

    Raises:
        SkillInstallationException: ``stop`` is set, or the download is cancelled.
    """
    if (stop is not None and stop.is_set()) or _scope.cancelled():
        raise SkillInstallationException("Extraction of the ZIP archive was cancelled")


def make_folders(root: Path, parts: list[str]) -> Path:
    """Create the folders ``parts`` below ``root``, one level at a time, and return the last.

    ``root`` itself is never created: when it has gone (its owner removed it),
    the first ``mkdir`` fails instead of bringing it back.

    Raises:
        OSError: A folder cannot be created, or a file stands in its place.
    """
    folder = root.joinpath(*parts)
    _paths.make_folders(root, folder)
    return folder


def write_entry(
    archive: zipfile.ZipFile,
    entry: zipfile.ZipInfo,
    target: Path,
    budget: int,
    stop: threading.Event | None = None,
) -> int:
    """Copy one file entry to ``target``, reading no more than ``budget`` bytes of it.

    The entry is read in chunks; the reader never hands out more than the
    entry declares, and a chunk that would take the copy past ``budget`` ends
    it with an error instead of being written.

    Args:
        archive: The open archive.
        entry: A file entry of ``archive`` whose method is in ``ALLOWED_METHODS``.
        target: The file to create or replace; its folder must exist.
        budget: The most bytes the copy may write.
        stop: When set, the copy ends between two chunks.

    Returns:
        The number of bytes written.

    Raises:
        SkillInstallationException: The entry unpacks to more than ``budget``
            bytes, or ``stop`` was set.
        zipfile.BadZipFile: The entry's data is damaged (a checksum mismatch
            included).
        OSError: The file cannot be written.
    """
    written = 0
    with archive.open(entry) as source, _paths.open_private(target) as sink:
        while chunk := source.read(min(_COPY_CHUNK_BYTES, budget - written + 1)):
            written += len(chunk)
            if written > budget:
                raise SkillInstallationException(
                    f"ZIP archive entry {entry.filename} unpacks to more than {budget} bytes"
                )
            sink.write(chunk)
            check_stopped(stop)
    return written
