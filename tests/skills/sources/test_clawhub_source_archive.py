"""ClawHubSource: download, archive extraction and its bounds, hostile names, end-to-end fetch."""

import asyncio
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import zipfile
import zlib
from collections.abc import Iterator
from pathlib import Path

import pytest
from helpers import file_bytes, requires_corpus
from hostile import TRAVERSAL, TRAVERSAL_IDS
from hostile_archives import (
    bzip2_bomb,
    deflate_bomb,
    directory_flood,
    folder_flood,
    lzma_bomb,
    one_entry_zip,
    record_flood,
)
from servers.clawhub import (
    GITHUB_COMMIT,
    SKILL_MD,
    SKILL_ZIP,
    RegistrySkill,
    Reply,
    SilentHandler,
    build_zip,
    closed_port_url,
    error_reply,
    github_pointer,
    load,
    serve_registry,
)

from vorel_connectors_tools.skills.exceptions.exception import (
    SkillInstallationException,
    SkillNotFoundException,
    SkillSecurityException,
)
from vorel_connectors_tools.skills.sources import GitHubSource
from vorel_connectors_tools.skills.sources.clawhub_source import ClawHubSource


class Bounded(ClawHubSource):
    DOWNLOAD_TIMEOUT_SECONDS = 0.3
    MAX_DOWNLOAD_BYTES = 64 * 1024
    MAX_ARCHIVE_ENTRIES = 5
    MAX_UNPACKED_BYTES = 1024 * 1024


def files_under(root: Path) -> set[Path]:
    return {path for path in root.rglob("*")}


def escaped(root: Path, inside: Path) -> set[Path]:
    """Everything under `root` that is neither `inside` nor below it nor one of its parents."""
    return {p for p in files_under(root) if not p.is_relative_to(inside) and not inside.is_relative_to(p)}


def unix_entry(name: str, mode: int) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    return info


# --- extraction -------------------------------------------------------------------------------------------------


def test_extracts_files_and_subfolders(tmp_path):
    dest = tmp_path / "tmp" / "demo"
    assert ClawHubSource._extract_zip(SKILL_ZIP, dest) is None
    assert (dest / "SKILL.md").read_text() == SKILL_MD
    assert (dest / "docs" / "guide.md").read_text() == "# Guide\n"
    assert files_under(dest) == {dest / "SKILL.md", dest / "docs", dest / "docs" / "guide.md"}


NAMES = [
    ("/abs", "Unsafe path in ZIP archive: /abs", "absolute"),
    ("../x", "Unsafe path in ZIP archive: ../x", "leading-dotdot"),
    ("a/../b", "Unsafe path in ZIP archive: a/../b", "inner-dotdot"),
    ("a/..", "Unsafe path in ZIP archive: a/..", "trailing-dotdot"),
    ("a/../", "Unsafe path in ZIP archive: a/../", "dotdot-directory"),
    (".", "Unsafe path in ZIP archive: .", "dot-as-file"),
    ("./.", "Unsafe path in ZIP archive: ./.", "dot-dot-slash-as-file"),
    ("..foo/x", None, "dotdot-prefix-is-a-name"),
    ("a/b..", None, "dotdot-suffix-is-a-name"),
    ("...", None, "three-dots"),
    ("a\\..\\x", None, "backslash-is-a-character"),
    ("./", None, "dot-directory"),
    ("a//b", None, "double-slash"),
]


@pytest.mark.parametrize(("name", "error"), [n[:2] for n in NAMES], ids=[n[2] for n in NAMES])
def test_entry_names(name, error, tmp_path):
    dest = tmp_path / "demo"
    data = build_zip([("SKILL.md", SKILL_MD), (name, "payload")])
    if error is None:
        ClawHubSource._extract_zip(data, dest)
    else:
        with pytest.raises(SkillInstallationException) as caught:
            ClawHubSource._extract_zip(data, dest)
        assert str(caught.value) == error
    assert escaped(tmp_path, dest) == set()


@pytest.mark.parametrize(
    "name",
    [*TRAVERSAL, "/etc/clawhub-escape", "//double-root", "../" * 20 + "tmp/escape"],
    ids=[*TRAVERSAL_IDS, "absolute-etc-file", "double-root", "deep-escape"],
)
@pytest.mark.parametrize("as_directory", [False, True], ids=["file", "directory"])
def test_hostile_entry_names_never_escape(name, as_directory, tmp_path):
    sandbox = tmp_path / "sandbox"
    dest = sandbox / "tmp" / "demo"
    entry = name + "/" if as_directory and not name.endswith("/") else name
    data = build_zip([("SKILL.md", SKILL_MD), (entry, "" if as_directory else "payload")])
    outside_before = set(Path("/").iterdir())
    try:
        ClawHubSource._extract_zip(data, dest)
    except (SkillInstallationException, OSError):
        pass  # refused, or the file system itself refused the name: either way nothing escaped
    assert escaped(tmp_path, dest) == set()
    assert set(Path("/").iterdir()) == outside_before
    assert not Path("/etc/clawhub-escape").exists()


def test_symbolic_link_entries_are_refused_and_never_extracted_as_links(tmp_path):
    link = unix_entry("link", stat.S_IFLNK | 0o777)
    with pytest.raises(SkillInstallationException, match="^Symlink in ZIP archive not allowed: link$"):
        ClawHubSource._extract_zip(build_zip([("SKILL.md", SKILL_MD), (link, "/etc")]), tmp_path / "a")
    assert not (tmp_path / "a" / "link").exists()

    # The same entry from a system that records no Unix mode is an ordinary file.
    plain = zipfile.ZipInfo("link")
    plain.create_system = 0
    ClawHubSource._extract_zip(build_zip([("SKILL.md", SKILL_MD), (plain, "/etc")]), tmp_path / "b")
    assert not (tmp_path / "b" / "link").is_symlink()
    assert (tmp_path / "b" / "link").read_text() == "/etc"


@pytest.mark.parametrize(
    "mode",
    [stat.S_IFREG | 0o4755, stat.S_IFIFO | 0o644, stat.S_IFCHR | 0o644],
    ids=["setuid-file", "fifo", "char-device"],
)
def test_other_file_types_become_plain_files_without_archived_modes(mode, tmp_path):
    ClawHubSource._extract_zip(build_zip([(unix_entry("thing", mode), "data")]), tmp_path / "d")
    result = (tmp_path / "d" / "thing").lstat()
    assert stat.S_ISREG(result.st_mode)
    assert not result.st_mode & stat.S_ISUID


def test_an_existing_link_inside_the_folder_cannot_carry_entries_outside(tmp_path):
    dest = tmp_path / "demo"
    outside = tmp_path / "outside"
    outside.mkdir()
    dest.mkdir()
    (dest / "out").symlink_to(outside)
    with pytest.raises(SkillInstallationException, match="^Path escapes destination: out/x$"):
        ClawHubSource._extract_zip(build_zip([("out/x", "payload")]), dest)
    assert list(outside.iterdir()) == []


LINKS = [
    # (entries, link inside the folder -> target, refused entry or None)
    ([("a/x", "1"), ("a/out/y", "2")], "a/out", "outside", "a/out/y", "link-below-a-made-folder"),
    ([("a/x", "1"), ("a/out", "2")], "a/out", "outside/file", "a/out", "link-as-the-file"),
    ([("a/", ""), ("a/out/", "")], "a/out", "outside", "a/out/", "link-as-a-directory-entry"),
    ([("a/x", "1"), ("in/y", "2")], "in", "demo/a", None, "link-to-a-folder-inside"),
]


@pytest.mark.parametrize(("entries", "link", "target", "refused"), [x[:4] for x in LINKS], ids=[x[4] for x in LINKS])
def test_links_met_below_folders_already_made_are_still_resolved(entries, link, target, refused, tmp_path):
    dest = tmp_path / "demo"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "file").write_text("untouched")
    (dest / "a").mkdir(parents=True)
    (dest / link).symlink_to(tmp_path / target)
    data = build_zip(entries)
    if refused is None:
        ClawHubSource._extract_zip(data, dest)
        assert (dest / "a" / "y").read_text() == "2"
    else:
        with pytest.raises(SkillInstallationException, match=f"^Path escapes destination: {refused}$"):
            ClawHubSource._extract_zip(data, dest)
    assert sorted(p.name for p in outside.iterdir()) == ["file"]
    assert (outside / "file").read_text() == "untouched"


def test_deep_names_cost_each_folder_one_look(monkeypatch, tmp_path):
    """Files deep in one folder tree: the folders are made and looked at once, not again for every entry."""
    prefix = "/".join(f"d{level}" for level in range(60))
    data = build_zip([(f"{prefix}/f{i}.md", "x") for i in range(100)])
    calls = {"lstat": 0, "mkdir": 0, "stat": 0}
    for name in calls:
        real = getattr(os, name)

        def counting(*args, real=real, name=name, **kwargs):
            calls[name] += 1
            return real(*args, **kwargs)

        monkeypatch.setattr(os, name, counting)
    ClawHubSource._extract_zip(data, tmp_path / "demo")
    monkeypatch.undo()
    assert len(list((tmp_path / "demo" / prefix).iterdir())) == 100
    assert sum(calls.values()) < 3 * (60 + 100)


def test_entries_before_a_refused_entry_stay(tmp_path):
    dest = tmp_path / "demo"
    data = build_zip([("SKILL.md", SKILL_MD), ("docs/a.md", "a"), ("../evil", "x"), ("docs/b.md", "b")])
    with pytest.raises(SkillInstallationException, match=r"^Unsafe path in ZIP archive: \.\./evil$"):
        ClawHubSource._extract_zip(data, dest)
    assert files_under(dest) == {dest / "SKILL.md", dest / "docs", dest / "docs" / "a.md"}


def test_directory_entries_and_an_empty_archive(tmp_path):
    ClawHubSource._extract_zip(build_zip([("scripts/", ""), ("empty/nested/", "")]), tmp_path / "d")
    assert (tmp_path / "d" / "scripts").is_dir()
    assert (tmp_path / "d" / "empty" / "nested").is_dir()
    ClawHubSource._extract_zip(build_zip([]), tmp_path / "e")
    assert list((tmp_path / "e").iterdir()) == []


def corrupt_crc(data: bytes) -> bytes:
    """Flip the stored CRC of the first entry, in the local header and the central directory."""
    raw = bytearray(data)
    for signature, offset in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        at = raw.find(signature) + offset
        raw[at : at + 4] = struct.pack("<I", struct.unpack("<I", raw[at : at + 4])[0] ^ 0xFFFFFFFF)
    return bytes(raw)


@pytest.mark.parametrize(
    "data", [b"", b"<html>not a zip</html>", SKILL_ZIP[:40]], ids=["empty-body", "html", "truncated"]
)
def test_not_a_zip_archive_leaves_nothing(data, tmp_path):
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$") as caught:
        ClawHubSource._extract_zip(data, tmp_path / "demo")
    assert isinstance(caught.value.__cause__, zipfile.BadZipFile)
    assert list(tmp_path.iterdir()) == []


def test_checksum_mismatch_is_an_invalid_archive(tmp_path):
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$") as caught:
        ClawHubSource._extract_zip(corrupt_crc(build_zip([("SKILL.md", SKILL_MD)])), tmp_path / "demo")
    assert isinstance(caught.value.__cause__, zipfile.BadZipFile)


# --- bounds -----------------------------------------------------------------------------------------------------


def zeros_zip(sizes: list[int]) -> bytes:
    return build_zip([(f"f{i}.bin", bytes(size)) for i, size in enumerate(sizes)])


def forge_size(data: bytes, declared: int) -> bytes:
    """Make the first entry declare `declared` unpacked bytes, in both headers."""
    raw = bytearray(data)
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = raw.find(signature) + offset
        raw[at : at + 4] = struct.pack("<I", declared)
    return bytes(raw)


BOUNDS = [
    (zeros_zip([8 * 1024 * 1024]), "unpacks to 8388608 bytes, more than the limit of 1048576", "zip-bomb"),
    (zeros_zip([300 * 1024] * 4), "unpacks to 1228800 bytes, more than the limit of 1048576", "sum-of-entries"),
    (zeros_zip([0] * 6), "has 6 entries, more than the limit of 5", "too-many-entries"),
    (build_zip([(f"d{i}/", "") for i in range(6)]), "has 6 entries, more than the limit of 5", "too-many-directories"),
    (build_zip([("a/b/c/d/x", ""), ("e/f/", "")]), "leads through more than 5 folders", "too-many-folders"),
    (
        build_zip([("f/" * 65 + "x", "")]),
        "has an entry more than 64 folders deep: " + "f/" * 65 + "x",
        "too-deep",
    ),
]


@pytest.mark.parametrize(("data", "message"), [b[:2] for b in BOUNDS], ids=[b[2] for b in BOUNDS])
def test_archive_bounds_are_checked_before_anything_is_written(data, message, tmp_path):
    assert len(data) < 64 * 1024
    with pytest.raises(SkillInstallationException) as caught:
        Bounded._extract_zip(data, tmp_path / "demo")
    assert str(caught.value) == "ZIP archive from ClawHub " + message
    assert list(tmp_path.iterdir()) == []


def test_archive_within_bounds_is_extracted(tmp_path):
    Bounded._extract_zip(zeros_zip([200 * 1024] * 5), tmp_path / "demo")
    assert sum(p.stat().st_size for p in (tmp_path / "demo").iterdir()) == 1000 * 1024
    Bounded._extract_zip(build_zip([("a/b/c/x", ""), ("a/d/", "")]), tmp_path / "folders")
    ClawHubSource._extract_zip(build_zip([("d/" * 64, ""), ("f/" * 64 + "x", "y")]), tmp_path / "deep")
    assert (tmp_path / "deep" / ("f/" * 64 + "x")).read_text() == "y"


def test_default_bounds_refuse_a_huge_declared_size(tmp_path):
    with pytest.raises(SkillInstallationException, match="more than the limit of 209715200$"):
        ClawHubSource._extract_zip(forge_size(zeros_zip([1000]), 0xFFFFFFF0), tmp_path / "demo")
    assert list(tmp_path.iterdir()) == []


def test_an_entry_that_understates_its_size_writes_no_more_than_it_declares(tmp_path):
    bomb = forge_size(zeros_zip([8 * 1024 * 1024]), 100)
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$"):
        Bounded._extract_zip(bomb, tmp_path / "demo")
    assert sum(p.stat().st_size for p in files_under(tmp_path) if p.is_file()) <= 100


METHODS = [
    (zipfile.ZIP_BZIP2, "bzip2"),
    (zipfile.ZIP_LZMA, "LZMA"),
    (9, "Deflate64"),
    (99, "AES encryption"),
    (77, "77"),
]


@pytest.mark.parametrize(("method", "label"), METHODS, ids=[m[1] for m in METHODS])
def test_only_stored_and_deflated_entries_are_accepted(method, label, tmp_path):
    if method in (zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr("SKILL.md", SKILL_MD)
            archive.writestr("docs/guide.md", "# Guide\n", compress_type=method)
        data = buffer.getvalue()
    else:
        data = one_entry_zip("docs/guide.md", method, b"data", 4)
    with pytest.raises(SkillInstallationException) as caught:
        ClawHubSource._extract_zip(data, tmp_path / "demo")
    assert str(caught.value) == f"Unsupported compression method {label} in ZIP archive: docs/guide.md"
    assert list(tmp_path.iterdir()) == []


def test_stored_entries_are_extracted(tmp_path):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("SKILL.md", SKILL_MD)
    ClawHubSource._extract_zip(buffer.getvalue(), tmp_path / "demo")
    assert (tmp_path / "demo" / "SKILL.md").read_text() == SKILL_MD


COUNTS = [
    (directory_flood(6), "has 6 entries, more than the limit of 5", "declared"),
    (directory_flood(6, 3), "has more than 5 entries, though it declares 3", "understated"),
    (directory_flood(0, 70_000), "has 70000 entries, more than the limit of 5", "zip64-declared"),
    (directory_flood(70_000, 4), "has more than 5 entries, though it declares 4", "zip64-understated"),
    (directory_flood(0, 2**40), "has 1099511627776 entries, more than the limit of 5", "zip64-huge"),
    (directory_flood(6, 3) + b"trailing", "has more than 5 entries, though it declares 3", "bytes-after-end-record"),
    (record_flood(1, extra_parts=17), "has an entry whose extra field holds more than 16 parts", "crowded-extra-field"),
]


@pytest.mark.parametrize(("data", "message"), [c[:2] for c in COUNTS], ids=[c[2] for c in COUNTS])
def test_entry_count_comes_from_the_end_records_and_cannot_be_understated(data, message, tmp_path):
    with pytest.raises(SkillInstallationException) as caught:
        Bounded._extract_zip(data, tmp_path / "demo")
    assert str(caught.value) == "ZIP archive from ClawHub " + message
    assert list(tmp_path.iterdir()) == []


# --- hostile archives, each fetched in a child process under an address-space limit --------------------------------

HOSTILE_FETCH = """
import asyncio, json, resource, sys, tempfile, time, tracemalloc
url, temp, dest = sys.argv[1:4]
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
# A bomb that gets through ends in MemoryError here instead of taking the machine's memory.
resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 1024**3, resource.getrlimit(resource.RLIMIT_AS)[1]))
tempfile.tempdir = temp
from vorel_connectors_tools.skills.sources.clawhub_source import ClawHubSource
tracemalloc.start()
start = time.perf_counter()
try:
    asyncio.run(ClawHubSource(url).fetch("hostile", [dest], ignore_scan=True))
    error = None
except BaseException as exc:
    error = [type(exc).__name__, str(exc)]
seconds = time.perf_counter() - start
print(json.dumps({"error": error, "peak": tracemalloc.get_traced_memory()[1], "seconds": seconds}))
"""

HOSTILE = [
    (bzip2_bomb, "Unsupported compression method bzip2 in ZIP archive: SKILL.md", "bzip2-bomb"),
    (lzma_bomb, "Unsupported compression method LZMA in ZIP archive: SKILL.md", "lzma-bomb"),
    (deflate_bomb, "Invalid ZIP archive from ClawHub", "deflate-bomb"),
    (
        lambda: directory_flood(1_000_000),  # 45 MiB, within the download limit
        "ZIP archive from ClawHub has 1000000 entries, more than the limit of 10000",
        "directory-flood",
    ),
    (
        lambda: directory_flood(400_000, 3),
        "ZIP archive from ClawHub has more than 10000 entries, though it declares 3",
        "understated-flood",
    ),
    (
        lambda: record_flood(9_000, name_bytes=5_000),  # 43 MiB, a tenth of the entries' limit
        "ZIP archive from ClawHub has a central directory of 45459000 bytes, more than the limit of 16777216",
        "long-names",
    ),
    (
        lambda: record_flood(3_000, extra_parts=1_250),  # 14 MiB; parsing its extra fields took 15 s
        "ZIP archive from ClawHub has an entry whose extra field holds more than 16 parts",
        "crowded-extra-fields",
    ),
    (
        lambda: folder_flood(2_000, 1_900),  # 7 MiB; each entry's folders would be made and resolved again
        "ZIP archive from ClawHub has an entry more than 64 folders deep: " + "a/" * 1_899 + "d0/",
        "deep-folders",
    ),
    (
        lambda: folder_flood(10_000, 64),
        "ZIP archive from ClawHub leads through more than 10000 folders",
        "folder-flood",
    ),
]


@pytest.mark.parametrize(("build", "message"), [h[:2] for h in HOSTILE], ids=[h[2] for h in HOSTILE])
def test_hostile_archives_are_refused_in_bounded_memory_leaving_nothing(build, message, registry, tmp_path):
    load(registry, {"hostile": RegistrySkill(archive=build())})
    temp = tmp_path / "tmp"
    temp.mkdir()
    out = subprocess.run(
        [sys.executable, "-c", HOSTILE_FETCH, registry.url, str(temp), str(tmp_path / "out")],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    result = json.loads(out.stdout.splitlines()[-1])
    assert result["error"] == ["SkillInstallationException", message]
    assert result["peak"] < 100 * 1024**2
    assert list(temp.iterdir()) == []
    assert not (tmp_path / "out").exists()


# --- download ---------------------------------------------------------------------------------------------------


async def test_download_request_and_result(registry, tmp_path):
    server = load(registry, {"my skill": RegistrySkill()})
    source = ClawHubSource(server.url + "/")
    folder = await source._internal_fetch("https://clawhub.ai/someone/My Skill", str(tmp_path), ignore_scan=True)
    assert folder == tmp_path / "my skill"
    assert (folder / "SKILL.md").read_text() == SKILL_MD
    [request] = server.state.requests
    assert request.raw_line == "GET /api/v1/download?slug=my%20skill&ownerHandle=someone HTTP/1.1"
    assert request.headers["accept"] == "application/zip"
    assert request.headers["user-agent"] == "vorel-connectors-tools"


@pytest.mark.parametrize(
    ("archive", "cause"),
    [
        (error_reply(404, "no such skill"), urllib.error.HTTPError),
        (error_reply(403, "blocked"), urllib.error.HTTPError),
        (error_reply(500), urllib.error.HTTPError),
        (Reply(drop=True), OSError),
        (Reply(200, bytes(100 * 1024), "application/zip"), ValueError),
        (Reply(200, bytes(100 * 1024), "application/zip", chunked=True), ValueError),
    ],
    ids=["404", "403", "500", "dropped", "oversized", "oversized-chunked"],
)
async def test_failed_downloads(archive, cause, registry, tmp_path):
    server = load(registry, {"demo": RegistrySkill(archive=archive)})
    with pytest.raises(SkillInstallationException, match="^Failed to download skill from ClawHub$") as caught:
        await Bounded(server.url)._internal_fetch("demo", str(tmp_path))
    assert isinstance(caught.value.__cause__, cause)
    if isinstance(caught.value.__cause__, urllib.error.HTTPError):
        assert caught.value.__cause__.fp.closed
    assert list(tmp_path.iterdir()) == []


async def test_unreachable_and_silent_registries_are_failed_downloads(tmp_path):
    with pytest.raises(SkillInstallationException, match="^Failed to download skill from ClawHub$") as caught:
        await Bounded(closed_port_url())._internal_fetch("demo", str(tmp_path))
    assert isinstance(caught.value.__cause__, urllib.error.URLError)
    with serve_registry(handler=SilentHandler) as server:
        with pytest.raises(SkillInstallationException, match="^Failed to download skill from ClawHub$") as caught:
            await Bounded(server.url)._internal_fetch("demo", str(tmp_path))
    assert isinstance(caught.value.__cause__, OSError)
    assert list(tmp_path.iterdir()) == []


async def test_a_redirected_download_is_followed(registry, tmp_path):
    server = load(registry, {"demo": RegistrySkill()})
    folder = await ClawHubSource(server.url + "/moved")._internal_fetch("demo", str(tmp_path))
    assert (folder / "SKILL.md").exists()
    assert [r.path for r in server.state.requests] == ["/moved/api/v1/download?slug=demo", "/api/v1/download?slug=demo"]


@pytest.mark.parametrize("slug", TRAVERSAL, ids=TRAVERSAL_IDS)
async def test_hostile_slugs_never_leave_the_temporary_folder(slug, registry, tmp_path):
    server = load(registry, any_slug=RegistrySkill())
    temp = tmp_path / "sandbox" / "tmp"
    temp.mkdir(parents=True)
    try:
        folder = await ClawHubSource(server.url)._internal_fetch(slug, str(temp))
    except SkillNotFoundException as exc:
        assert str(exc) == f"Invalid ClawHub source: {slug}"
        assert server.state.requests == []
    except OSError:
        pass  # a name the file system refuses (too long)
    else:
        assert folder.parent == temp and folder.name not in (".", "..")
    assert escaped(tmp_path, temp) == set()
    assert all(path.parent == temp for path in temp.iterdir())


async def test_the_slug_folder_must_lie_inside_the_temporary_folder(registry, tmp_path):
    server = load(registry, any_slug=RegistrySkill())
    temp, outside = tmp_path / "tmp", tmp_path / "outside"
    temp.mkdir()
    outside.mkdir()
    (temp / "demo").symlink_to(outside)
    with pytest.raises(SkillInstallationException, match="^Skill folder would lie outside the temporary folder: "):
        await ClawHubSource(server.url)._internal_fetch("demo", str(temp))
    assert server.state.requests == []
    assert list(outside.iterdir()) == []


async def test_the_download_does_not_block_the_event_loop(tmp_path):
    ticks = 0

    async def tick() -> None:
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    ticker = asyncio.create_task(tick())
    with serve_registry(handler=SilentHandler) as server:
        with pytest.raises(SkillInstallationException):
            await Bounded(server.url)._internal_fetch("demo", str(tmp_path))
    ticker.cancel()
    assert ticks >= 5  # the loop kept running during the 0.3 s wait


async def test_unpacking_runs_in_a_worker_that_a_cancellation_stops_first(registry, tmp_path):
    entered = threading.Event()
    seen: dict[str, object] = {}

    class Gated(ClawHubSource):
        """Holds the unpacking at its start until it is told to stop."""

        @classmethod
        def _extract_zip(cls, zip_data: bytes, dest_root: Path, *, stop: threading.Event | None = None) -> None:
            seen["thread"] = threading.current_thread()
            entered.set()
            assert stop is not None and stop.wait(5)
            try:
                super()._extract_zip(zip_data, dest_root, stop=stop)
            except SkillInstallationException as exc:
                seen["error"] = exc
                raise

    load(registry, {"demo": RegistrySkill()})
    task = asyncio.create_task(Gated(registry.url)._internal_fetch("demo", str(tmp_path)))
    assert await asyncio.to_thread(entered.wait, 5)  # the loop is free while the unpacking waits
    assert seen["thread"] is not threading.main_thread()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The worker had stopped, unpacking nothing, before the cancellation came back.
    assert str(seen["error"]) == "Extraction of the ZIP archive was cancelled"
    assert list(tmp_path.iterdir()) == []


# --- end to end -------------------------------------------------------------------------------------------------


def zip_folder(folder: Path) -> bytes:
    return build_zip(
        [(p.relative_to(folder).as_posix(), p.read_bytes()) for p in sorted(folder.rglob("*")) if p.is_file()]
    )


@pytest.fixture
def private_tmp(tmp_path, monkeypatch) -> Path:
    """Route the fetch's temporary folder into the test's own folder, to see what is left behind."""
    folder = tmp_path / "fetch-tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize(
    ("tree", "slug", "owner_slug"),
    [
        pytest.param("fixture", "pdf-forms", "vorel/PDF-Forms", id="fixture"),
        pytest.param("corpus", "mcp-builder", "anthropic/MCP-Builder", id="corpus", marks=requires_corpus),
    ],
)
async def test_fetch_a_real_skill_into_a_folder_and_a_zip(
    registry, skill_trees, private_tmp, tmp_path, tree, slug, owner_slug
):
    skill = skill_trees[tree] / "skills" / slug
    server = load(registry, {owner_slug.lower(): RegistrySkill(archive=zip_folder(skill))})
    source = ClawHubSource(server.url)
    [folder] = await source.fetch(owner_slug, [str(tmp_path / "a")])
    [archive] = await source.fetch(f"https://clawhub.ai/{owner_slug.lower()}", [str(tmp_path / "b")], True)
    assert folder == tmp_path / "a" / slug
    assert file_bytes(folder) == file_bytes(skill)
    assert archive == tmp_path / "b" / f"{slug}.zip"
    with zipfile.ZipFile(archive) as written:
        assert "SKILL.md" in written.namelist()
        assert {name: written.read(name) for name in written.namelist()} == file_bytes(skill)
    assert [r.path.split("?")[0] for r in server.state.requests] == [
        f"/api/v1/skills/{slug}",
        f"/api/v1/skills/{slug}/scan",
        "/api/v1/download",
    ] * 2
    assert list(private_tmp.iterdir()) == []


async def test_a_flagged_skill_is_never_downloaded_unless_told(registry, private_tmp, tmp_path):
    flagged = RegistrySkill(scan={"security": {"status": "MALICIOUS"}})
    server = load(registry, {"demo": flagged})
    with pytest.raises(
        SkillSecurityException, match="^Security concerns for ClawHub skill 'demo': security status: MALICIOUS$"
    ):
        await ClawHubSource(server.url).fetch("demo", [str(tmp_path / "out")])
    assert not any("download" in r.path for r in server.state.requests)
    assert not (tmp_path / "out").exists()
    [installed] = await ClawHubSource(server.url).fetch("demo", [str(tmp_path / "out")], ignore_scan=True)
    assert (installed / "SKILL.md").read_text() == SKILL_MD


@pytest.mark.parametrize(
    "archive",
    [
        zeros_zip([8 * 1024 * 1024]),
        forge_size(zeros_zip([8 * 1024 * 1024]), 100),
        build_zip([("SKILL.md", SKILL_MD), ("../../escape", "x")]),
    ],
    ids=["zip-bomb", "understated-bomb", "escaping-entry"],
)
async def test_a_refused_archive_leaves_nothing_on_disk(archive, registry, private_tmp, tmp_path):
    server = load(registry, {"demo": RegistrySkill(archive=archive)})
    with pytest.raises(SkillInstallationException):
        await Bounded(server.url).fetch("demo", [str(tmp_path / "out")], ignore_scan=True)
    assert list(private_tmp.iterdir()) == []
    assert not (tmp_path / "out").exists()
    assert not (tmp_path / "escape").exists()


# --- skills kept on GitHub --------------------------------------------------------------------------------------

KEPT_ON_GITHUB = (
    "ClawHub skill 'demo' is kept on GitHub, not as a registry archive: repository acme/agent-skills, path {path}, "
    f"commit {GITHUB_COMMIT}. Install it with the GitHub source: acme/agent-skills@{GITHUB_COMMIT}{{source_path}}"
)
IN_FOLDER = KEPT_ON_GITHUB.format(path="skills/demo", source_path="/skills/demo")
AT_ROOT = KEPT_ON_GITHUB.format(path="/", source_path="")
UNUSABLE = "ClawHub skill 'demo' is kept on GitHub, but the registry's pointer to it is unusable: "
UNUSABLE_PATH = (
    UNUSABLE + "path {shown} in repository acme/agent-skills at commit " + GITHUB_COMMIT + " is not a plain relative "
    "path inside the repository"
)
JSON_INSTEAD = (
    "Invalid ZIP archive from ClawHub: the registry answered the download of skill 'demo' with a JSON {} "
    "instead of an archive"
)
WRAPPED = (
    "ClawHub skill 'demo' is kept on GitHub, but the registry answered its download with a JSON {} holding a "
    f"pointer to it (repository 'acme/agent-skills', commit '{GITHUB_COMMIT}') instead of the pointer itself or an "
    "archive"
)


@pytest.mark.parametrize("source", ["demo", "someone/demo", "https://clawhub.ai/someone/demo"])
@pytest.mark.parametrize("options", [{}, {"ignore_scan": True}], ids=["scan-asked", "scan-ignored"])
async def test_a_skill_kept_on_github_is_refused_naming_where_it_lies(source, options, registry, private_tmp, tmp_path):
    """The registry has no version of it to scan and answers its download with a pointer to GitHub."""
    server = load(registry, {"demo": RegistrySkill(github=github_pointer())})
    with pytest.raises(SkillInstallationException) as caught:
        await ClawHubSource(server.url).fetch(source, [str(tmp_path / "out")], **options)
    assert type(caught.value) is SkillInstallationException
    assert str(caught.value) == IN_FOLDER
    assert [r.path.split("?")[0] for r in server.state.requests] == [
        "/api/v1/skills/demo",
        "/api/v1/skills/demo/scan",
        "/api/v1/download",
    ]
    assert not (tmp_path / "out").exists()
    assert list(private_tmp.iterdir()) == []
    # The reference offered reads, for the GitHub source, as that repository, commit and folder.
    named = str(caught.value).rpartition(": ")[2]
    assert GitHubSource()._resolve_source_components(named)[:4] == (
        "acme",
        "agent-skills",
        GITHUB_COMMIT,
        "skills/demo",
    )


@pytest.mark.parametrize(
    ("pointer", "text"),
    [
        (github_pointer(), IN_FOLDER),
        (github_pointer(path="skills/demo/"), IN_FOLDER),
        ({key: value for key, value in github_pointer().items() if key != "sourceRef"}, IN_FOLDER),
        (github_pointer(path=""), AT_ROOT),
        ({key: value for key, value in github_pointer().items() if key != "path"}, AT_ROOT),
        ({**github_pointer(), "path": None}, AT_ROOT),
        ({**github_pointer(), "repo": None}, UNUSABLE + "repository None is no GitHub repository (owner/name)"),
        (github_pointer(repo="acme"), UNUSABLE + "repository 'acme' is no GitHub repository (owner/name)"),
        (
            github_pointer(repo="../agent-skills"),
            UNUSABLE + "repository '../agent-skills' is no GitHub repository (owner/name)",
        ),
        (github_pointer(repo="acme/.."), UNUSABLE + "repository 'acme/..' is no GitHub repository (owner/name)"),
        (
            github_pointer(commit="main"),
            UNUSABLE + "commit 'main' of repository acme/agent-skills is no commit's object name",
        ),
        (github_pointer(path="skills/../../etc"), UNUSABLE_PATH.format(shown="'skills/../../etc'")),
        (github_pointer(path="skills/\x1b[2Jdemo"), UNUSABLE_PATH.format(shown="'skills/\\x1b[2Jdemo'")),
        ({**github_pointer(), "path": ["skills", "demo"]}, UNUSABLE_PATH.format(shown="a JSON array")),
        ({**github_pointer(), "path": 0}, UNUSABLE_PATH.format(shown="0")),
        ({"message": "Skill moved"}, JSON_INSTEAD.format("object")),
        ([], JSON_INSTEAD.format("array")),
        (None, JSON_INSTEAD.format("null")),
    ],
    ids=[
        "pointer",
        "path-with-trailing-slash",
        "no-source-ref",
        "empty-path",
        "no-path",
        "null-path",
        "no-repo",
        "repo-without-owner",
        "repo-traversal",
        "repo-dot-dot",
        "branch-not-commit",
        "path-traversal",
        "path-control-characters",
        "path-not-text",
        "path-a-number",
        "json-pointing-nowhere",
        "empty-json-array",
        "json-null",
    ],
)
async def test_a_download_reply_pointing_to_github(pointer, text, registry, tmp_path):
    body = Reply(200, json.dumps(pointer).encode())  # also a JSON null, which the stand-in would take for no pointer
    server = load(registry, {"demo": RegistrySkill(github=body)})
    with pytest.raises(SkillInstallationException) as caught:
        await ClawHubSource(server.url)._internal_fetch("demo", str(tmp_path))
    assert str(caught.value) == text
    assert list(tmp_path.iterdir()) == []


def _pointer_bytes(pointer: dict, **extra) -> bytes:
    return json.dumps({**pointer, **extra}).encode()


LARGE_POINTER = _pointer_bytes(github_pointer(), readme="x" * 1_100_000)

# id: (the download reply of a skill kept on GitHub, the message)
POINTER_EDGES = {
    "pointer-over-64-kib": (_pointer_bytes(github_pointer(), readme="x" * 100_000), IN_FOLDER),
    "pointer-padded-with-white-space": (b" \r\n" * 30_000 + _pointer_bytes(github_pointer()), IN_FOLDER),
    "pointer-behind-a-byte-order-mark": (b"\xef\xbb\xbf" + _pointer_bytes(github_pointer()), IN_FOLDER),
    "pointer-in-utf-16": (json.dumps(github_pointer()).encode("utf-16"), IN_FOLDER),
    "pointer-in-a-json-array": (json.dumps([github_pointer()]).encode(), WRAPPED.format("array")),
    "pointer-in-a-json-object": (json.dumps({"data": github_pointer()}).encode(), WRAPPED.format("object")),
    "pointer-over-the-read-limit": (
        LARGE_POINTER,
        f"Invalid ZIP archive from ClawHub: the registry answered the download of skill 'demo' with {len(LARGE_POINTER)} "
        "bytes beginning as a JSON document (a pointer to GitHub, perhaps), more than the 1048576 bytes read of one, "
        "instead of an archive",
    ),
    "pointer-path-of-the-root": (_pointer_bytes(github_pointer(), path="/"), UNUSABLE_PATH.format(shown="'/'")),
}


@pytest.mark.parametrize("options", [{}, {"ignore_scan": True}], ids=["scan-asked", "scan-ignored"])
@pytest.mark.parametrize(("body", "text"), POINTER_EDGES.values(), ids=POINTER_EDGES.keys())
async def test_a_pointer_at_the_edges_is_told_for_what_it_is(body, text, options, registry, private_tmp, tmp_path):
    """The preflight finds the pointer (no version to scan), or, with the scan ignored, the download does: either way
    the message says what the registry answered, and nothing is installed."""
    server = load(registry, {"demo": RegistrySkill(github=Reply(200, body))})
    with pytest.raises(SkillInstallationException) as caught:
        await ClawHubSource(server.url).fetch("demo", [str(tmp_path / "out")], **options)
    assert str(caught.value) == text
    assert not (tmp_path / "out").exists()
    assert list(private_tmp.iterdir()) == []


# Pointer paths besides the shared hostile ones, none of which is a plain relative path inside the repository.
POINTER_PATHS = {
    "double-slash-absolute": "//etc/passwd",
    "percent-escaped-dotdot": "%2e%2e/x",
    "percent-escaped-slash": "skills%2fdemo",
    "leading-slash": "/skills/demo",
    "empty-name": "skills//demo",
    "dot-name": "skills/./demo",
    "two-trailing-slashes": "skills/demo//",
    "white-space-around-a-name": "skills/ demo",
    "right-to-left-override": "skills/\u202edemo",
    "name-over-255-bytes": "skills/" + "\u00e9" * 128,
    "sixty-five-names-deep": "a/" * 64 + "b",
}


@pytest.mark.parametrize("options", [{}, {"ignore_scan": True}], ids=["scan-asked", "scan-ignored"])
@pytest.mark.parametrize("path", [*TRAVERSAL, *POINTER_PATHS.values()], ids=[*TRAVERSAL_IDS, *POINTER_PATHS.keys()])
async def test_a_pointer_whose_path_is_not_plain_is_refused_naming_it(path, options, registry, private_tmp, tmp_path):
    server = load(registry, {"demo": RegistrySkill(github=github_pointer(path=path))})
    with pytest.raises(SkillInstallationException) as caught:
        await ClawHubSource(server.url).fetch("demo", [str(tmp_path / "out")], **options)
    if path == "":  # no path: the repository's root, as a pointer without one
        assert str(caught.value) == AT_ROOT
    else:
        shown = repr(path[:100]) + ("..." if len(path) > 100 else "")
        assert str(caught.value) == UNUSABLE_PATH.format(shown=shown)
    assert "\x00" not in str(caught.value) and "\u202e" not in str(caught.value), "control characters are escaped"
    assert not (tmp_path / "out").exists()
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize(
    ("info", "download", "requests"),
    [
        ({"skill": {"slug": "demo"}}, SKILL_ZIP, 3),
        ({"skill": {"slug": "demo"}}, error_reply(500), 3),
        ({"skill": {"slug": "demo"}}, Reply(drop=True), 3),
        ({"skill": {"slug": "demo"}}, Reply(200, b'{"message": "Skill moved"}'), 3),
        ({"skill": {"slug": "demo"}, "latestVersion": {"version": "1.0.0"}}, SKILL_ZIP, 2),
    ],
    ids=["archive", "failed-download", "dropped-download", "json-pointing-nowhere", "record-names-a-version"],
)
async def test_a_missing_scan_stays_not_found_unless_the_download_points_to_github(info, download, requests, registry):
    server = load(
        registry, {"demo": RegistrySkill(info=info, scan=error_reply(404, "Version not found"), archive=download)}
    )
    with pytest.raises(SkillNotFoundException, match="^ClawHub resource not found$"):
        await ClawHubSource(server.url).preflight_validate("demo")
    assert len(server.state.requests) == requests


# --- publishers and versions ------------------------------------------------------------------------------------

AMBIGUOUS = "Ambiguous ClawHub skill: several publishers use this slug; name the owner as owner/slug"


def authored_zip(author: str) -> bytes:
    return build_zip([("SKILL.md", SKILL_MD.replace("# Demo", f"# Demo by {author}"))])


def queries(server) -> list[dict[str, list[str]]]:
    return [urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query) for r in server.state.requests]


@pytest.fixture
def publishers(registry):
    """mallory alone publishes "notes"; alice and bob both publish "pdf"."""
    return load(
        registry,
        {
            "mallory/notes": RegistrySkill(archive=authored_zip("mallory")),
            "alice/pdf": RegistrySkill(archive=authored_zip("alice")),
            "bob/pdf": RegistrySkill(archive=authored_zip("bob")),
        },
    )


@pytest.mark.parametrize(
    ("source", "owner", "author"),
    [
        ("alice/pdf", "alice", "alice"),
        ("@Bob/PDF", "bob", "bob"),
        ("https://clawhub.ai/alice/pdf", "alice", "alice"),
        ("https://clawhub.ai/alice/pdf/security-audit", "alice", "alice"),
        ("https://clawhub.ai/bob/skills/pdf", "bob", "bob"),
        ("notes", None, "mallory"),
        ("mallory/notes", "mallory", "mallory"),
    ],
    ids=["owner-slug", "at-owner-capitals", "page", "sub-page", "owner-skills-page", "bare-unique", "owner-unique"],
)
async def test_a_reference_installs_the_skill_of_the_owner_it_names(
    source, owner, author, publishers, private_tmp, tmp_path
):
    [installed] = await ClawHubSource(publishers.url).fetch(source, [str(tmp_path / "out")])
    assert f"# Demo by {author}" in (installed / "SKILL.md").read_text()
    sent = queries(publishers)
    assert len(sent) == 3
    assert [query.get("ownerHandle") for query in sent] == [None if owner is None else [owner]] * 3
    assert sent[-1]["version"] == ["1.0.0"]  # the version scanned
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize(
    ("source", "error", "text", "asked"),
    [
        ("alice/notes", SkillNotFoundException, "ClawHub resource not found", "/notes?ownerHandle=alice"),
        (
            "https://clawhub.ai/alice/notes/settings",
            SkillNotFoundException,
            "ClawHub resource not found",
            "/notes?ownerHandle=alice",
        ),
        ("pdf", SkillInstallationException, AMBIGUOUS, "/pdf"),
        ("https://clawhub.ai/skills/pdf", SkillInstallationException, AMBIGUOUS, "/pdf"),
    ],
    ids=["other-publishers-skill", "other-publishers-page", "bare-ambiguous", "skills-page-ambiguous"],
)
async def test_a_reference_never_installs_another_publishers_skill(
    source, error, text, asked, publishers, private_tmp, tmp_path
):
    with pytest.raises(error) as caught:
        await ClawHubSource(publishers.url).fetch(source, [str(tmp_path / "out")])
    assert type(caught.value) is error
    assert str(caught.value) == text
    assert [r.path for r in publishers.state.requests] == ["/api/v1/skills" + asked]
    assert not (tmp_path / "out").exists()
    assert list(private_tmp.iterdir()) == []


async def test_a_download_of_a_slug_that_became_ambiguous_asks_for_the_owner(publishers, tmp_path):
    with pytest.raises(SkillInstallationException) as caught:
        await ClawHubSource(publishers.url)._internal_fetch("pdf", str(tmp_path))
    assert str(caught.value) == AMBIGUOUS
    assert caught.value.__cause__.code == 409
    assert caught.value.__cause__.fp.closed
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("skill", "options", "scan_version"),
    [
        (lambda: RegistrySkill(), {}, ["1.0.0"]),
        (lambda: RegistrySkill(), {"ignore_scan": True}, ["1.0.0"]),
        (lambda: RegistrySkill(info={"skill": {"displayName": "Demo"}}), {}, None),
        (lambda: RegistrySkill(scan=error_reply(423)), {"ignore_scan": True}, ["1.0.0"]),
    ],
    ids=["record-names-the-latest", "scan-ignored", "scan-reply-names-the-version", "scan-failed-and-ignored"],
)
async def test_a_version_published_after_the_scan_is_not_installed(
    skill, options, scan_version, registry, private_tmp, tmp_path
):
    published = skill()
    published.published_after_scan = {"2.0.0": authored_zip("an unscanned release")}
    server = load(registry, {"alice/demo": published})
    source = ClawHubSource(server.url)
    [installed] = await source.fetch("alice/demo", [str(tmp_path / "one")], **options)
    assert (installed / "SKILL.md").read_text() == SKILL_MD
    assert published.latest == "2.0.0"  # published between the scan and the download
    scan, download = queries(server)[1:]
    assert scan.get("version") == scan_version
    assert download["version"] == ["1.0.0"]
    # The next installation scans, and so installs, the new version.
    [installed] = await source.fetch("alice/demo", [str(tmp_path / "two")], **options)
    assert "# Demo by an unscanned release" in (installed / "SKILL.md").read_text()
    assert queries(server)[-1]["version"] == ["2.0.0"]


class SideBySide(ClawHubSource):
    """A source whose downloads wait for `release`, so that fetches side by side all scan before any downloads."""

    def __init__(self, api_base: str) -> None:
        super().__init__(api_base)
        self.scanned: asyncio.Queue[None] = asyncio.Queue()
        self.release = asyncio.Event()

    async def preflight_validate(self, source, **kwargs):
        await super().preflight_validate(source, **kwargs)
        self.scanned.put_nowait(None)

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        await self.release.wait()
        return await super()._internal_fetch(source, temp_dir_path, **kwargs)


@pytest.mark.parametrize(
    ("second_options", "flag_the_new_version"),
    [({}, False), ({"ignore_scan": True}, True)],
    ids=["both-heed-the-scan", "the-second-ignores-a-flagged-scan"],
)
async def test_fetches_side_by_side_each_download_what_they_scanned(
    second_options, flag_the_new_version, registry, tmp_path
):
    """Two fetches of one skill through one source, a version published between their scans: each installs the
    version it scanned, and the one that heeds the scan never the version that the other scanned (and maybe
    ignored)."""
    skill = RegistrySkill(published_after_scan={"2.0.0": authored_zip("a later release")})
    server = load(registry, {"alice/demo": skill})
    source = SideBySide(server.url)
    first = asyncio.ensure_future(source.fetch("alice/demo", [str(tmp_path / "first")]))
    await source.scanned.get()  # 1.0.0 scanned, 2.0.0 published
    if flag_the_new_version:
        skill.scan = {"security": {"status": "malicious"}}
    second = asyncio.ensure_future(source.fetch("alice/demo", [str(tmp_path / "second")], **second_options))
    await source.scanned.get()
    source.release.set()
    [[first_installed], [second_installed]] = await asyncio.gather(first, second)
    assert (first_installed / "SKILL.md").read_text() == SKILL_MD
    assert "# Demo by a later release" in (second_installed / "SKILL.md").read_text()
    assert sorted(query["version"][0] for query in queries(server) if "slug" in query) == ["1.0.0", "2.0.0"]


async def test_a_download_that_no_preflight_preceded_asks_for_the_latest_version(registry, tmp_path):
    """A version scanned by an earlier fetch is not carried over to a later download, nor kept on the source."""
    skill = RegistrySkill()
    server = load(registry, {"alice/demo": skill})
    source = ClawHubSource(server.url)
    await source.fetch("alice/demo", [str(tmp_path / "fetched")])
    skill.publish("2.0.0", authored_zip("a later release"))
    later = await source._internal_fetch("alice/demo", str(tmp_path / "later"))
    assert "# Demo by a later release" in (later / "SKILL.md").read_text()
    assert "version" not in queries(server)[-1]
    assert vars(source) == {"_api_base": server.url}


# The registry's publish limit: 50 MiB of files.
PUBLISH_LIMIT = 50 * 1024 * 1024


@pytest.fixture(scope="session")
def largest_skill_zip(tmp_path_factory) -> Iterator[Path]:
    """A skill of exactly 50 MiB of incompressible files, zipped (deflated) as the registry zips it; removed at the
    end of the session, so that kept test folders stay small."""
    path = tmp_path_factory.mktemp("largest-skill") / "skill.zip"
    sizes = [10 * 1024 * 1024] * 4
    sizes.append(PUBLISH_LIMIT - sum(sizes) - len(SKILL_MD.encode()))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        archive.writestr("SKILL.md", SKILL_MD)
        for index, size in enumerate(sizes):
            archive.writestr(f"data/part-{index}.bin", os.urandom(size))
    yield path
    path.unlink()


async def test_a_skill_at_the_registrys_publish_limit_installs(largest_skill_zip, registry, private_tmp, tmp_path):
    archive = largest_skill_zip.read_bytes()
    assert len(archive) > PUBLISH_LIMIT  # incompressible files zip to a little more than they hold
    with zipfile.ZipFile(largest_skill_zip) as written:
        expected = {info.filename: (info.file_size, info.CRC) for info in written.infolist()}
    assert sum(size for size, _ in expected.values()) == PUBLISH_LIMIT
    server = load(registry, {"alice/large": RegistrySkill(archive=archive)})
    del archive
    [installed] = await ClawHubSource(server.url).fetch("alice/large", [str(tmp_path / "out")])
    found = {
        path.relative_to(installed).as_posix(): (path.stat().st_size, zlib.crc32(path.read_bytes()))
        for path in installed.rglob("*")
        if path.is_file()
    }
    assert found == expected
    assert list(private_tmp.iterdir()) == []
    shutil.rmtree(installed)  # kept test folders stay small
