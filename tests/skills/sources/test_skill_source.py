"""The skill source contract, the fetch procedure and installation as folders and zip archives."""

import asyncio
import builtins
import contextlib
import errno
import gc
import inspect
import io
import logging
import os
import shutil
import stat
import sys
import tempfile
import threading
import time
import urllib.error
import zipfile
from pathlib import Path, PurePosixPath

import pytest
from helpers import requires_corpus
from hostile import TRAVERSAL, TRAVERSAL_IDS

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillInstallationException,
    SkillNotFoundException,
)
from vorel_connectors_tools.skills.sources import SkillSource, _staging
from vorel_connectors_tools.skills.sources import skill_source as skill_source_module
from vorel_connectors_tools.skills.validation import ValidationMode

SKILL_MD = "---\nname: demo-skill\ndescription: A skill used to exercise installation.\n---\n\n# Demo\n"
SKIPPED = "Target path already exists: {}, skipping installation..."
FOLDER_NAME = "Skill name must be a single folder name, without path separators or NUL characters"


# ---------------------------------------------------------------- skill trees and sources


def write_skill(root: Path) -> None:
    """A skill with sub-folders, a hidden folder, an empty folder, Unicode names and inner links."""
    (root / "scripts").mkdir(parents=True)
    (root / "references" / "deep").mkdir(parents=True)
    (root / ".hidden").mkdir()
    (root / "empty").mkdir()
    (root / "SKILL.md").write_text(SKILL_MD)
    (root / "scripts" / "run.py").write_text("print('run')\n")
    (root / "scripts" / "run.py").chmod(0o755)
    (root / "references" / "guide.md").write_text("guide\n")
    (root / "references" / "deep" / "note.txt").write_bytes(b"\x00\x01binary")
    (root / ".hidden" / "secret.txt").write_text("hidden\n")
    (root / "ünïcödé-名前.txt").write_text("unicode\n")
    (root / "alias.md").symlink_to("references/guide.md")
    (root / "refs").symlink_to("references", target_is_directory=True)


def write_minimal(root: Path) -> None:
    (root / "sub").mkdir(parents=True)
    (root / "SKILL.md").write_text(SKILL_MD)
    (root / "sub" / "file.txt").write_text("content\n")


def write_four_files(root: Path) -> None:
    """Four regular files at three depths, no links: one read per file."""
    (root / "a" / "b").mkdir(parents=True)
    (root / "SKILL.md").write_text(SKILL_MD)
    (root / "top.txt").write_text("top\n")
    (root / "a" / "mid.txt").write_text("mid\n")
    (root / "a" / "b" / "low.txt").write_text("low\n")


class TreeSource(SkillSource):
    """Downloads by writing a tree into the temporary folder; records what it is asked."""

    def __init__(self, write=write_skill, folder="demo-skill", preflight_error=None, download_error=None):
        self.write = write
        self.folder = folder
        self.preflight_error = preflight_error
        self.download_error = download_error
        self.calls = []
        self.temp_dirs = []

    async def preflight_validate(self, source, **kwargs):
        self.calls.append(("preflight", source, kwargs))
        if self.preflight_error is not None:
            raise self.preflight_error

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        self.calls.append(("download", source, kwargs))
        self.temp_dirs.append(temp_dir_path)
        assert isinstance(temp_dir_path, str) and os.listdir(temp_dir_path) == []
        assert stat.S_IMODE(os.stat(temp_dir_path).st_mode) == 0o700, "private to the current user"
        root = Path(temp_dir_path) / self.folder
        root.mkdir()
        self.write(root)
        if self.download_error is not None:
            raise self.download_error
        return root


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    """Point the platform's temporary location at a folder of the test, to see every leftover."""
    folder = tmp_path / "system-tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def dest(tmp_path):
    return tmp_path / "dest"


def snapshot(folder: Path) -> dict:
    """Everything below `folder`, without following links: kind and content per relative path."""
    if not os.path.lexists(folder):
        return {}
    result = {}
    for current, dirnames, filenames in os.walk(folder):
        for entry in dirnames + filenames:
            path = Path(current, entry)
            rel = path.relative_to(folder).as_posix()
            if path.is_symlink():
                result[rel] = ("link", os.readlink(path))
            elif path.is_dir():
                result[rel] = ("dir", None)
            elif path.is_file():
                result[rel] = ("file", path.read_bytes())
            else:
                result[rel] = ("special", None)
    return result


def files_of(folder: Path) -> dict:
    """Regular files below `folder` (links followed) with their content."""
    return {
        Path(current, f).relative_to(folder).as_posix(): Path(current, f).read_bytes()
        for current, _, filenames in os.walk(folder, followlinks=True)
        for f in filenames
        if Path(current, f).is_file()
    }


# The folder form of write_skill: links replaced by what they point to, empty folder kept.
EXPECTED_FILES = {
    "SKILL.md": SKILL_MD.encode(),
    "scripts/run.py": b"print('run')\n",
    "references/guide.md": b"guide\n",
    "references/deep/note.txt": b"\x00\x01binary",
    ".hidden/secret.txt": b"hidden\n",
    "ünïcödé-名前.txt": b"unicode\n",
    "alias.md": b"guide\n",
    "refs/guide.md": b"guide\n",
    "refs/deep/note.txt": b"\x00\x01binary",
}
# The archive form: a link to a folder is left out with everything below it.
EXPECTED_ENTRIES = {k: v for k, v in EXPECTED_FILES.items() if not k.startswith("refs/")}


# ---------------------------------------------------------------- the contract


class OnlyDownload(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(temp_dir_path)


class OnlyPreflight(SkillSource):
    async def preflight_validate(self, source, **kwargs):
        return None


async def test_only_the_download_hook_is_abstract():
    for cls in (SkillSource, OnlyPreflight):
        with pytest.raises(TypeError):
            cls()
    assert SkillSource.__abstractmethods__ == frozenset({"_internal_fetch"})
    assert await OnlyDownload().preflight_validate("anything", rev="x", token="t") is None


def test_module_and_class_texts():
    assert skill_source_module.__doc__ == "Abstract base class for skill sources."
    assert inspect.cleandoc(SkillSource.__doc__) == (
        "This class serves as the base class for all skill sources.\n\n"
        "It provides a common interface for fetching skills from different sources."
    )
    firsts = {
        "fetch": "Fetch a skill from the source.",
        "validate_skill": "Validate the downloaded skill directory before installation.",
        "preflight_validate": "Optionally validate a source before downloading.",
        "_internal_fetch": "Fetch a skill from the source.",
        "_extract_http_error_message": "Extract a human-readable error message from an HTTP error response.",
        "_zip_skill": "Zip a skill directory into a single archive.",
    }
    for member, first in firsts.items():
        assert getattr(SkillSource, member).__doc__.splitlines()[0] == first
    assert isinstance(SkillSource.__dict__["_zip_skill"], staticmethod)
    assert isinstance(SkillSource.__dict__["_extract_http_error_message"], staticmethod)


def _skill_md(tmp_path, content):
    folder = tmp_path / "skill"
    folder.mkdir()
    if content is not None:
        (folder / "SKILL.md").write_bytes(content)
    return folder


@pytest.mark.parametrize(
    ("content", "checking", "error"),
    [
        (None, "lax", "SKILL.md not found"),
        (b"", "lax", "SKILL.md is empty"),
        (b"\n", "lax", None),
        (b"\xef\xbb\xbf", "lax", None),
        (b"no frontmatter\n", "lax", None),
        (b"no frontmatter\n", "STRICT", InvalidSkillFrontmatterException),
        (b"no frontmatter\n", "Strict", InvalidSkillFrontmatterException),
        (SKILL_MD.encode(), ValidationMode.STRICT, None),
        (SKILL_MD.encode(), "loose", "Invalid checking mode: 'loose'; expected 'lax' or 'strict'"),
        (None, "loose", "SKILL.md not found"),
    ],
    ids=[
        "missing",
        "empty",
        "newline",
        "bom-only",
        "lax-no-frontmatter",
        "strict-upper",
        "strict-capital",
        "strict-valid",
        "bad-mode",
        "bad-mode-missing-file",
    ],
)
def test_validate_skill(tmp_path, content, checking, error):
    folder = _skill_md(tmp_path, content)
    if error is None:
        assert OnlyDownload().validate_skill(folder, checking=checking) is None
    elif isinstance(error, str):
        with pytest.raises(InvalidSkillException) as caught:
            OnlyDownload().validate_skill(folder, checking=checking)
        assert str(caught.value) == error and type(caught.value) is InvalidSkillException
    else:
        with pytest.raises(error):
            OnlyDownload().validate_skill(folder, checking=checking)


def test_validate_skill_dangling_link_is_missing(tmp_path):
    folder = _skill_md(tmp_path, None)
    (folder / "SKILL.md").symlink_to(tmp_path / "nowhere.md")
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        OnlyDownload().validate_skill(folder)


class _BrokenBody(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        raise ConnectionResetError("connection reset")


def _http_error(body):
    fp = _BrokenBody() if body is _BrokenBody else io.BytesIO(body)
    return urllib.error.HTTPError("http://127.0.0.1/x", 403, "Forbidden", {}, fp)


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (b'{"message": "  rate limited\\n"}', "rate limited"),
        (b'{"message": "Bad credentials", "documentation_url": "x"}', "Bad credentials"),
        (b"", None),
        (b'{"message": "caf\xe9"}', None),
        (b"<html>Forbidden</html>", None),
        (b'["message"]', None),
        (b'{"message": 42}', None),
        (b'{"message": " \\t\\n"}', None),
        (b'{"error": {"message": "nested"}}', None),
        (b"[" * 100_000 + b"]" * 100_000, None),
        (b'{"message": "x", "n": ' + b"9" * 5000 + b"}", None),
        (_BrokenBody, None),
    ],
    ids=[
        "stripped",
        "other-members",
        "empty",
        "not-utf8",
        "not-json",
        "array",
        "number",
        "blank",
        "nested",
        "deeply-nested",
        "huge-number",
        "unreadable",
    ],
)
def test_extract_http_error_message(body, expected):
    assert SkillSource._extract_http_error_message(_http_error(body)) == expected


@pytest.mark.parametrize(
    ("padding", "expected"),
    [(1024 * 1024 - 30, "boom"), (1024 * 1024, None), (20 * 1024 * 1024, None)],
    ids=["within", "just-over", "far-over"],
)
def test_extract_http_error_message_reads_at_most_one_mebibyte(padding, expected):
    body = b'{"message": "boom", "p": "' + b"x" * padding + b'"}'
    fp = io.BytesIO(body)
    error = urllib.error.HTTPError("http://127.0.0.1/x", 500, "Error", {}, fp)
    assert SkillSource._extract_http_error_message(error) == expected
    assert fp.tell() <= 1024 * 1024 + 1


def test_extract_http_error_message_body_already_read():
    error = _http_error(b'{"message": "once"}')
    assert SkillSource._extract_http_error_message(error) == "once"
    assert SkillSource._extract_http_error_message(error) is None


# ---------------------------------------------------------------- fetch: the main paths


async def test_folder_installation_copies_the_whole_tree(dest, private_tmp):
    source = TreeSource()
    result = await source.fetch("owner/repo", [str(dest)], rev="main", token="t")
    target = dest / "demo-skill"
    assert result == [target]
    assert files_of(target) == EXPECTED_FILES
    assert (target / "empty").is_dir() and os.listdir(target / "empty") == []
    assert not any(p.is_symlink() for p in target.rglob("*")), "links are copied as what they point to"
    assert stat.S_IMODE((target / "scripts" / "run.py").stat().st_mode) == 0o755
    assert source.calls == [
        ("preflight", "owner/repo", {"rev": "main", "token": "t"}),
        ("download", "owner/repo", {"rev": "main", "token": "t"}),
    ]
    assert os.listdir(private_tmp) == [], "the temporary folder is removed"


async def test_folder_installation_keeps_times_and_modes(dest, tmp_path):
    def write(root):
        write_minimal(root)
        os.utime(root / "sub" / "file.txt", (1_000_000_000, 1_000_000_000))
        (root / "sub").chmod(0o750)

    [target] = await TreeSource(write).fetch("s", [dest])
    assert (target / "sub" / "file.txt").stat().st_mtime == 1_000_000_000
    assert stat.S_IMODE((target / "sub").stat().st_mode) == 0o750


async def test_archive_installation(dest, tmp_path, private_tmp):
    result = await TreeSource().fetch("s", [dest], zipped=True)
    target = dest / "demo-skill.zip"
    assert result == [target]
    reference = tmp_path / "reference"
    reference.mkdir()
    write_skill(reference)
    walk_order = [
        Path(current, f).relative_to(reference).as_posix()
        for current, _, filenames in os.walk(reference)
        for f in filenames
        if Path(current, f).is_file()
    ]
    with zipfile.ZipFile(target) as archive:
        infos = archive.infolist()
        assert [i.filename for i in infos] == walk_order
        assert {i.filename: archive.read(i) for i in infos} == EXPECTED_ENTRIES
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert not any(i.is_dir() for i in infos)
        run_py = archive.getinfo("scripts/run.py")
        assert stat.S_IMODE(run_py.external_attr >> 16) == 0o755
        assert archive.comment == b""
    assert os.listdir(dest) == ["demo-skill.zip"]
    assert os.listdir(private_tmp) == []


async def test_archive_of_minimal_skill_has_exactly_two_entries(dest):
    [target] = await TreeSource(write_minimal).fetch("s", [dest], True)
    with zipfile.ZipFile(target) as archive:
        assert sorted(archive.namelist()) == ["SKILL.md", "sub/file.txt"]


def test_zip_skill_clamps_timestamps_outside_the_format(tmp_path):
    skill = tmp_path / "skill"
    write_minimal(skill)
    os.utime(skill / "SKILL.md", (0, 0))  # 1970
    os.utime(skill / "sub" / "file.txt", (5_000_000_000, 5_000_000_000))  # 2128
    archive_path = tmp_path / "out.zip"
    SkillSource._zip_skill(skill, archive_path)
    with zipfile.ZipFile(archive_path) as archive:
        assert archive.getinfo("SKILL.md").date_time == (1980, 1, 1, 0, 0, 0)
        assert archive.getinfo("sub/file.txt").date_time == (2107, 12, 31, 23, 59, 58)
        assert archive.read("SKILL.md") == SKILL_MD.encode()


@pytest.mark.parametrize(
    ("tree", "skill"),
    [
        pytest.param("fixture", "pdf-forms", id="fixture"),
        pytest.param("corpus", "skill-creator", id="corpus", marks=requires_corpus),
    ],
)
async def test_real_skill_installs_in_strict_mode(skill_trees, dest, tmp_path, tree, skill):
    real_skill = skill_trees[tree] / "skills" / skill
    source = TreeSource(lambda root: shutil.copytree(real_skill, root, dirs_exist_ok=True), skill)
    folder_dest, zip_dest = tmp_path / "folders", tmp_path / "zips"
    [folder] = await source.fetch("s", [folder_dest], checking="strict")
    [archive_path] = await source.fetch("s", [zip_dest], zipped=True, checking="strict")
    assert files_of(folder) == files_of(real_skill)
    with zipfile.ZipFile(archive_path) as archive:
        assert {n: archive.read(n) for n in archive.namelist()} == files_of(real_skill)


class RecordingValidation(TreeSource):
    async def fetch_mode(self, checking):
        self.seen = []
        await self.fetch("s", [], checking=checking)
        return self.seen

    def validate_skill(self, path, checking=ValidationMode.LAX):
        self.seen.append((path.name, checking))
        return super().validate_skill(path, checking=checking)


@pytest.mark.parametrize("checking", ["STRICT", "strict", ValidationMode.STRICT], ids=["upper", "lower", "member"])
async def test_fetch_hands_the_coerced_mode_to_validate_skill(checking):
    seen = await RecordingValidation().fetch_mode(checking)
    assert seen == [("demo-skill", ValidationMode.STRICT)] and seen[0][1] is ValidationMode.STRICT


async def test_strict_mode_rejects_bad_frontmatter(dest, private_tmp):
    def write(root):
        (root / "SKILL.md").write_text("# no frontmatter\n")

    with pytest.raises(InvalidSkillFrontmatterException):
        await TreeSource(write).fetch("s", [dest], checking="strict")
    assert not dest.exists() and os.listdir(private_tmp) == []
    assert await TreeSource(write).fetch("s", [dest]) == [dest / "demo-skill"]


async def test_unknown_mode_fails_before_the_source_is_contacted(dest, private_tmp):
    source = TreeSource(preflight_error=SkillNotFoundException("unreachable"))
    with pytest.raises(InvalidSkillException, match=r"^Invalid checking mode: 'relaxed'; expected 'lax' or 'strict'$"):
        await source.fetch("s", [dest], checking="relaxed")
    assert source.calls == [] and os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    ("source", "error"),
    [
        (TreeSource(preflight_error=SkillNotFoundException("no such skill")), SkillNotFoundException),
        (TreeSource(download_error=SkillInstallationException("download broke")), SkillInstallationException),
        (TreeSource(download_error=ConnectionResetError("reset")), ConnectionResetError),
        (TreeSource(lambda root: None), InvalidSkillException),
        (TreeSource(lambda root: (root / "SKILL.md").write_bytes(b"")), InvalidSkillException),
    ],
    ids=["preflight", "download-skill-error", "download-other-error", "no-skill-md", "empty-skill-md"],
)
async def test_failures_before_installation(dest, private_tmp, source, error):
    with pytest.raises(error) as caught:
        await source.fetch("s", [dest, dest / "second"], zipped=False)
    assert type(caught.value) is error
    assert not dest.exists()
    assert os.listdir(private_tmp) == [], "no temporary folder is left (or, for the preflight, made)"
    if error is SkillNotFoundException:
        assert [c[0] for c in source.calls] == ["preflight"]


@pytest.mark.parametrize(
    ("name", "installed_as"),
    [
        (None, "demo-skill"),
        ("  spaced name  ", "  spaced name  "),
        ("Ünïcødé", "Ünïcødé"),
        ("名前", "名前"),
        ("½", "½"),
        ("-x-", "-x-"),
    ],
    ids=["default", "blanks-kept", "accented", "cjk", "number-char", "one-letter"],
)
async def test_installation_name(dest, name, installed_as):
    assert await TreeSource(write_minimal).fetch("s", [dest], name=name) == [dest / installed_as]
    assert await TreeSource(write_minimal).fetch("s", [dest], True, name) == [dest / f"{installed_as}.zip"]
    assert sorted(os.listdir(dest)) == sorted([installed_as, f"{installed_as}.zip"])


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("", "Skill name cannot be empty"),
        ("   ", "Skill name must contain at least one alphanumeric character"),
        ("---", "Skill name must contain at least one alphanumeric character"),
        ("_", "Skill name must contain at least one alphanumeric character"),
        ("\u0301", "Skill name must contain at least one alphanumeric character"),
    ],
    ids=["empty", "blanks", "hyphens", "underscore", "combining-mark"],
)
@pytest.mark.parametrize("paths", [[], ["dest"]], ids=["no-destination", "one-destination"])
async def test_rejected_names_after_download_and_validation(tmp_path, private_tmp, name, message, paths):
    source = TreeSource(write_minimal)
    with pytest.raises(InvalidSkillException, match=f"^{message}$"):
        await source.fetch("s", [tmp_path / p for p in paths], name=name)
    assert [c[0] for c in source.calls] == ["preflight", "download"]
    assert not (tmp_path / "dest").exists() and os.listdir(private_tmp) == []


async def test_name_tests_follow_validation():
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        await TreeSource(lambda root: None).fetch("s", [], name="")


async def test_empty_destination_list_still_downloads_and_validates(private_tmp):
    source = TreeSource(write_minimal)
    assert await source.fetch("s", []) == []
    assert [c[0] for c in source.calls] == ["preflight", "download"]
    assert os.listdir(private_tmp) == []


async def test_archive_name_ending_in_zip_gets_a_second_suffix(dest):
    assert await TreeSource(write_minimal).fetch("s", [dest], zipped=True, name="pkg.zip") == [dest / "pkg.zip.zip"]


async def test_tilde_and_missing_parents(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    result = await TreeSource(write_minimal).fetch("s", ["~/a/b/skills", tmp_path / "x" / "y"])
    assert result == [home / "a" / "b" / "skills" / "demo-skill", tmp_path / "x" / "y" / "demo-skill"]
    assert all((p / "SKILL.md").is_file() for p in result)


# ---------------------------------------------------------------- existing targets


def _prior_folder(target):
    target.mkdir(parents=True)
    (target / "SKILL.md").write_text("old skill\n")
    (target / "extra.txt").write_text("mine\n")


def _prior_file(target):
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("old file\n")


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize("prior", [_prior_folder, _prior_file], ids=["folder-there", "file-there"])
async def test_existing_target_is_skipped_without_overwrite(dest, caplog, zipped, prior):
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    prior(target)
    before = snapshot(dest)
    with caplog.at_level(logging.WARNING):
        assert await TreeSource(write_minimal).fetch("s", [dest], zipped) == []
    assert snapshot(dest) == before
    assert [(r.levelno, r.name, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "root", SKIPPED.format(target))
    ]


async def test_overwrite_archive_over_folder_and_file(dest):
    _prior_folder(dest / "demo-skill.zip")
    _prior_folder(dest / "demo-skill")  # the bare name is not the archive's target
    before_bare = snapshot(dest / "demo-skill")
    [target] = await TreeSource(write_minimal).fetch("s", [dest], zipped=True, overwrite=True)
    assert zipfile.is_zipfile(target) and snapshot(dest / "demo-skill") == before_bare
    target.unlink()
    _prior_file(target)
    await TreeSource(write_minimal).fetch("s", [dest], zipped=True, overwrite=True)
    with zipfile.ZipFile(target) as archive:
        assert archive.read("SKILL.md") == SKILL_MD.encode()
    assert sorted(os.listdir(dest)) == ["demo-skill", "demo-skill.zip"]


async def test_overwrite_folder_over_file(dest):
    _prior_file(dest / "demo-skill")
    [target] = await TreeSource(write_minimal).fetch("s", [dest], overwrite=True)
    assert files_of(target) == {"SKILL.md": SKILL_MD.encode(), "sub/file.txt": b"content\n"}
    assert os.listdir(dest) == ["demo-skill"]


async def test_overwrite_folder_merges_into_folder(dest):
    _prior_folder(dest / "demo-skill")
    [target] = await TreeSource(write_minimal).fetch("s", [dest], overwrite=True)
    assert files_of(target) == {"SKILL.md": SKILL_MD.encode(), "sub/file.txt": b"content\n", "extra.txt": b"mine\n"}
    assert os.listdir(dest) == ["demo-skill"]


async def test_merge_never_writes_into_the_old_folder_s_files(tmp_path, dest, watchdog):
    watch, fired = watchdog
    target = dest / "demo-skill"
    _prior_folder(target)
    (target / "sub").mkdir()
    (target / "sub" / "file.txt").write_text("old content\n")
    (target / "sub" / "file.txt").chmod(0o640)
    elsewhere = tmp_path / "elsewhere.txt"
    os.link(target / "sub" / "file.txt", elsewhere)  # the user's second name for the old file
    (target / "link").symlink_to("extra.txt")
    os.mkfifo(target / "pipe")
    watch(target / "pipe")
    [target] = await TreeSource(write_minimal).fetch("s", [dest], overwrite=True)
    assert (target / "sub" / "file.txt").read_text() == "content\n"
    assert elsewhere.read_text() == "old content\n" and stat.S_IMODE(elsewhere.stat().st_mode) == 0o640
    assert os.readlink(target / "link") == "extra.txt" and (target / "extra.txt").read_text() == "mine\n"
    assert stat.S_ISFIFO(os.lstat(target / "pipe").st_mode) and fired == [], "the FIFO is kept, never opened"


async def test_first_destination_taken_second_installed(tmp_path, caplog):
    first, second = tmp_path / "one", tmp_path / "two"
    _prior_folder(first / "demo-skill")
    with caplog.at_level(logging.WARNING):
        assert await TreeSource(write_minimal).fetch("s", [first, second]) == [second / "demo-skill"]
    assert [r.getMessage() for r in caplog.records] == [SKIPPED.format(first / "demo-skill")]


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
async def test_same_destination_twice(dest, caplog, zipped):
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    with caplog.at_level(logging.WARNING):
        assert await TreeSource(write_minimal).fetch("s", [dest, dest], zipped) == [target]
    assert [r.getMessage() for r in caplog.records] == [SKIPPED.format(target)]
    caplog.clear()
    assert await TreeSource(write_minimal).fetch("s", [dest, dest], zipped, overwrite=True) == [target, target]
    assert caplog.records == [] and os.listdir(dest) == [target.name]


async def test_failure_at_second_of_three_destinations(tmp_path, private_tmp):
    first, third = tmp_path / "one", tmp_path / "three"
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a folder must be\n")
    second = blocker / "two"
    with pytest.raises(SkillInstallationException) as caught:
        await TreeSource(write_minimal).fetch("s", [first, second, third])
    assert str(caught.value) == f"Failed to install skill to {second / 'demo-skill'}"
    assert isinstance(caught.value.__cause__, OSError)
    assert (first / "demo-skill" / "SKILL.md").is_file()
    assert not third.exists() and os.listdir(private_tmp) == []


async def test_target_test_errors_are_raised_unchanged(dest):
    _prior_folder(dest / "demo-skill.zip")
    with pytest.raises(OSError) as caught:
        await TreeSource(write_minimal).fetch("s", [dest], zipped=True, name="x" * 300, overwrite=True)
    assert caught.value.errno == errno.ENAMETOOLONG


@pytest.fixture(params=["renameat2", "fallback"])
def placement(request, monkeypatch):
    """How targets are put in place: through renameat2, or as where the system lacks it."""
    if request.param == "fallback":
        monkeypatch.setattr(_staging, "_renameat2", lambda: None)
    return request.param


@pytest.mark.parametrize(
    ("zipped", "prior"),
    [(True, _prior_folder), (False, _prior_folder), (False, _prior_file)],
    ids=["archive-over-folder", "folder-merge", "folder-over-file"],
)
async def test_replaced_target_that_cannot_be_removed_is_a_warning(
    tmp_path, caplog, monkeypatch, placement, zipped, prior
):
    first, second = tmp_path / "one", tmp_path / "two"
    target = first / ("demo-skill.zip" if zipped else "demo-skill")
    prior(target)

    def refuse(path):
        raise PermissionError(errno.EACCES, "Permission denied", str(path))

    real_remove = _staging.remove
    monkeypatch.setattr(_staging, "remove", refuse)
    with caplog.at_level(logging.WARNING):
        result = await TreeSource(write_minimal).fetch("s", [first, second], zipped, overwrite=True)
    assert result == [target, second / target.name], "the later destination is still served"
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.getMessage().startswith(f"Installed {target}, but could not")
    new = {"SKILL.md": SKILL_MD.encode(), "sub/file.txt": b"content\n"}
    if zipped:
        with zipfile.ZipFile(target) as archive:
            assert {n: archive.read(n) for n in archive.namelist()} == new
    else:
        assert files_of(target) == (new | {"extra.txt": b"mine\n"} if prior is _prior_folder else new)
    [leftover] = [n for n in os.listdir(first) if n != target.name]
    assert leftover.startswith(".skill-install-"), "the old copy waits in its staging folder"
    monkeypatch.setattr(_staging, "remove", real_remove)
    installed = snapshot(target)
    assert await TreeSource(write_minimal).fetch("s", [first], zipped) == []
    assert os.listdir(first) == [target.name], "the next installation removes it"
    assert snapshot(target) == installed, "and puts nothing back over the new target"


# ---------------------------------------------------------------- installation names that would leave the folder


@pytest.fixture
def sandbox(tmp_path):
    """A destination three levels down, with bystander files around it that an escape would hit."""
    root = tmp_path / "sandbox"
    destination = root / "a" / "b" / "dest"
    destination.mkdir(parents=True)
    for bystander in ("x", "abs", "etc/x", "etc/passwd", "a/x", "a/b/x", "a/b/b"):
        (root / bystander).parent.mkdir(parents=True, exist_ok=True)
        (root / bystander).write_text("bystander\n")
    return root, destination


def _outside(root, destination):
    return {k: v for k, v in snapshot(root).items() if not k.startswith("a/b/dest")}


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize("name", TRAVERSAL, ids=TRAVERSAL_IDS)
async def test_hostile_names_never_leave_the_destination(sandbox, private_tmp, name, zipped):
    root, destination = sandbox
    before = _outside(root, destination)
    try:
        result = await TreeSource(write_minimal).fetch("s", [destination], zipped, name, overwrite=True)
    except InvalidSkillException as error:
        if any(c in name for c in "/\\\x00") or name.strip(".") == "":
            assert str(error) in (
                FOLDER_NAME,
                "Skill name cannot be empty",
                "Skill name must contain at least one alphanumeric character",
            )
        result = []
    except OSError as error:
        assert error.errno == errno.ENAMETOOLONG  # testing a target whose name is too long for the file system
        result = []
    assert _outside(root, destination) == before
    for target in result:
        assert target.parent == destination and target.name == name + (".zip" if zipped else "")
    assert sorted(os.listdir(destination)) == sorted(t.name for t in result)
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    "name",
    ["../x", "a/b", "/etc/x", "nul\x00byte", "x/"],
    ids=["parent", "nested", "absolute", "nul", "trailing-slash"],
)
async def test_separator_or_nul_in_name_is_refused(sandbox, name):
    root, destination = sandbox
    before = snapshot(root)
    with pytest.raises(InvalidSkillException) as caught:
        await TreeSource(write_minimal).fetch("s", [destination], name=name, overwrite=True)
    assert str(caught.value) == FOLDER_NAME and type(caught.value) is InvalidSkillException
    assert snapshot(root) == before


@pytest.mark.skipif(os.sep != "/" or os.altsep is not None, reason="a backslash is a separator on this system")
@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize(
    "name", ["we\\ird", "C:\\x", "a\\..\\x", "..\\..\\x"], ids=["inner", "drive", "backslash-dotdot", "leading"]
)
async def test_backslash_is_an_ordinary_character_of_a_name(sandbox, private_tmp, name, zipped):
    """On POSIX a backslash separates nothing: the name is one folder name, installed as it stands."""
    root, destination = sandbox
    before = _outside(root, destination)
    target = destination / (name + (".zip" if zipped else ""))
    assert await TreeSource(write_minimal).fetch("s", [destination], zipped, name) == [target]
    assert os.listdir(destination) == [target.name]
    assert target.is_file() if zipped else (target / "SKILL.md").is_file()
    assert _outside(root, destination) == before
    assert os.listdir(private_tmp) == []


@pytest.mark.skipif(os.sep != "/" or os.altsep is not None, reason="a backslash is a separator on this system")
async def test_downloaded_folder_with_a_backslash_in_its_name_installs(dest, private_tmp):
    class Weird(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            root = Path(temp_dir_path) / "we\\ird"
            write_minimal(root)
            return root

    assert await Weird().fetch("s", [dest]) == [dest / "we\\ird"]
    assert (dest / "we\\ird" / "SKILL.md").read_text() == SKILL_MD


class ReturnsPath(SkillSource):
    """Writes a skill and returns a path of its own choosing for it."""

    def __init__(self, relative):
        self.relative = relative

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "skill"
        (root / "sub").mkdir(parents=True)
        (root / "SKILL.md").write_text(SKILL_MD)
        return root / self.relative


async def test_downloaded_folder_named_dotdot_is_refused(sandbox):
    root, destination = sandbox
    before = snapshot(root)
    with pytest.raises(InvalidSkillException, match=FOLDER_NAME):
        await ReturnsPath("sub/..").fetch("s", [destination], overwrite=True)
    assert snapshot(root) == before


async def test_downloaded_folder_without_a_name_is_refused(sandbox, tmp_path, monkeypatch):
    root, destination = sandbox
    skill = tmp_path / "cwd-skill"
    write_minimal(skill)
    monkeypatch.chdir(skill)

    class CurrentFolder(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            return Path(".")

    before = snapshot(root)
    with pytest.raises(InvalidSkillException, match=FOLDER_NAME):
        await CurrentFolder().fetch("s", [destination], overwrite=True)
    with pytest.raises(InvalidSkillException, match=FOLDER_NAME):
        await CurrentFolder().fetch("s", [destination], zipped=True, overwrite=True)
    assert snapshot(root) == before


# ---------------------------------------------------------------- all-or-nothing targets


class Interrupt(BaseException):
    """Stands for an interruption that is not an error (KeyboardInterrupt and the like)."""


def _old_archive(target):
    target.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(target, "w") as archive:
        archive.writestr("SKILL.md", "old archive\n")


# (zipped, what is at the target before), installed with overwrite: every way a target is built.
REPLACEMENTS = [
    (False, None),
    (False, _prior_file),
    (True, None),
    (True, _old_archive),
    (True, _prior_folder),
    (False, _prior_folder),
]
REPLACEMENT_IDS = [
    "folder-new",
    "folder-over-file",
    "archive-new",
    "archive-over-archive",
    "archive-over-folder",
    "folder-merge",
]


def _fail_kth_read(monkeypatch, k, error):
    """Make the k-th opening of a downloaded file (under the temporary location) fail."""
    real_open = builtins.open
    under = tempfile.gettempdir()
    seen = []

    def opening(file, mode="r", *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and os.fspath(file).startswith(under) and "r" in mode:
            seen.append(os.fspath(file))
            if len(seen) == k:
                raise error
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", opening)
    return seen


@pytest.mark.parametrize("error", [OSError(errno.EIO, "I/O error"), Interrupt()], ids=["io-error", "interrupt"])
@pytest.mark.parametrize("k", [1, 2, 3, 4])
@pytest.mark.parametrize(("zipped", "prior"), REPLACEMENTS, ids=REPLACEMENT_IDS)
async def test_failure_at_kth_file_leaves_destination_as_it_was(
    dest, private_tmp, monkeypatch, zipped, prior, k, error
):
    dest.mkdir()
    if prior is not None:
        prior(dest / ("demo-skill.zip" if zipped else "demo-skill"))
    before = snapshot(dest)
    seen = _fail_kth_read(monkeypatch, k, error)
    with pytest.raises(SkillInstallationException if isinstance(error, OSError) else Interrupt) as caught:
        await TreeSource(write_four_files).fetch("s", [dest], zipped, overwrite=True)
    if isinstance(error, OSError):
        assert caught.value.__cause__ is error
    monkeypatch.undo()
    assert len(seen) == k
    assert snapshot(dest) == before, "no partial target, no staging leftovers, old version intact"
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(("zipped", "prior"), REPLACEMENTS, ids=REPLACEMENT_IDS)
async def test_failure_at_the_final_rename_leaves_destination_as_it_was(
    dest, private_tmp, monkeypatch, placement, zipped, prior
):
    dest.mkdir()
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    if prior is not None:
        prior(target)
    before = snapshot(dest)
    failed = []

    def failing(real):
        def rename(src, dst, *args, **kwargs):
            if Path(os.fsdecode(dst)) == target and not failed:
                failed.append(src)
                raise OSError(errno.EIO, "I/O error")
            return real(src, dst, *args, **kwargs)

        return rename

    for module, call in [(os, "rename"), (os, "replace"), (os, "link"), (_staging, "_rename2")]:
        monkeypatch.setattr(module, call, failing(getattr(module, call)))
    with pytest.raises(SkillInstallationException, match=f"^Failed to install skill to {target}$"):
        await TreeSource(write_four_files).fetch("s", [dest], zipped, overwrite=True)
    monkeypatch.undo()
    assert failed and snapshot(dest) == before
    assert os.listdir(private_tmp) == []


# ---------------------------------------------------------------- the destination list


@pytest.mark.parametrize(
    "paths",
    ["skills", b"skills", bytearray(b"skills"), Path("skills"), PurePosixPath("skills"), [b"skills"], [None]],
    ids=["str", "bytes", "bytearray", "path", "pure-path", "bytes-element", "none-element"],
)
async def test_destination_list_of_the_wrong_shape(tmp_path, private_tmp, monkeypatch, paths):
    monkeypatch.chdir(tmp_path)
    source = TreeSource(write_minimal)
    with pytest.raises(TypeError):
        await source.fetch("s", paths)
    assert source.calls == [], "refused before the source is contacted"
    assert os.listdir(tmp_path) == ["system-tmp"] and os.listdir(private_tmp) == []


async def test_any_iterable_of_paths_is_a_destination_list(tmp_path):
    result = await TreeSource(write_minimal).fetch("s", (str(tmp_path / "a"), tmp_path / "b"))
    assert result == [tmp_path / "a" / "demo-skill", tmp_path / "b" / "demo-skill"]


# ---------------------------------------------------------------- what already sits at the target


@pytest.fixture
def watchdog():
    """Unblocks anything that opened a FIFO, and tells whether it had to."""
    fired = []
    timers = []

    def watch(fifo):
        def unblock():
            fired.append(fifo)
            os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))

        timer = threading.Timer(5, unblock)
        timers.append(timer)
        timer.start()

    yield watch, fired
    for timer in timers:
        timer.cancel()


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
async def test_special_file_at_target(dest, caplog, watchdog, zipped):
    watch, fired = watchdog
    dest.mkdir()
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    os.mkfifo(target)
    watch(target)
    with caplog.at_level(logging.WARNING):
        assert await TreeSource(write_minimal).fetch("s", [dest], zipped) == []
    assert [r.getMessage() for r in caplog.records] == [SKIPPED.format(target)]
    with pytest.raises(SkillInstallationException, match="neither a file nor a folder"):
        await TreeSource(write_minimal).fetch("s", [dest], zipped, overwrite=True)
    assert stat.S_ISFIFO(os.lstat(target).st_mode) and os.listdir(dest) == [target.name]
    assert fired == [], "the FIFO was never opened"


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize("pointee", ["dangling", "folder", "file"])
async def test_symbolic_link_at_target(tmp_path, dest, caplog, zipped, pointee):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    aimed = elsewhere / "aimed"
    if pointee == "folder":
        aimed.mkdir()
        (aimed / "keep.txt").write_text("keep\n")
    elif pointee == "file":
        aimed.write_text("keep\n")
    dest.mkdir()
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    target.symlink_to(aimed)
    outside = snapshot(elsewhere)

    with caplog.at_level(logging.WARNING):
        assert await TreeSource(write_minimal).fetch("s", [dest], zipped) == []
    assert [r.getMessage() for r in caplog.records] == [SKIPPED.format(target)]
    assert target.is_symlink()

    assert await TreeSource(write_minimal).fetch("s", [dest], zipped, overwrite=True) == [target]
    assert os.listdir(dest) == [target.name]
    if pointee == "folder" and not zipped:
        # A folder installation merges into the folder the link names; the link stays.
        assert os.readlink(target) == str(aimed)
        assert files_of(aimed) == {"keep.txt": b"keep\n", "SKILL.md": SKILL_MD.encode(), "sub/file.txt": b"content\n"}
        assert sorted(os.listdir(elsewhere)) == ["aimed"], "nothing left beside the folder"
        return
    assert not target.is_symlink(), "the link itself is replaced"
    assert zipfile.is_zipfile(target) if zipped else (target / "SKILL.md").is_file()
    assert snapshot(elsewhere) == outside, "nothing is written where the link pointed"


# ---------------------------------------------------------------- clean-up of the temporary folder


@pytest.fixture
def undeletable_temp(monkeypatch):
    """Make removing any fetch's temporary folder itself fail, as on a busy or protected folder."""
    real_rmdir = os.rmdir
    under = tempfile.gettempdir()

    def rmdir(path, *args, **kwargs):
        if os.path.dirname(os.fspath(path)) == under:
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
        return real_rmdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "rmdir", rmdir)


async def test_cleanup_failure_does_not_fail_a_successful_fetch(dest, undeletable_temp, private_tmp):
    source = TreeSource(write_minimal)
    assert await source.fetch("s", [dest]) == [dest / "demo-skill"]
    assert os.listdir(private_tmp) == [os.path.basename(source.temp_dirs[0])], "the folder itself stayed"
    assert os.listdir(source.temp_dirs[0]) == [], "its content is removed nonetheless"


async def test_cleanup_failure_does_not_mask_the_fetch_error(dest, undeletable_temp):
    error = SkillNotFoundException("gone")
    with pytest.raises(SkillNotFoundException) as caught:
        await TreeSource(write_minimal, download_error=error).fetch("s", [dest])
    assert caught.value is error and not isinstance(caught.value.__context__, PermissionError)


# ---------------------------------------------------------------- links inside the downloaded folder


def _links_out(kind):
    def write(root):
        write_minimal(root)
        home = root.parents[2] / "home"  # beside the temporary location, outside the download
        (home / ".ssh").mkdir(parents=True, exist_ok=True)
        (home / ".credentials").write_text("SENTINEL-SECRET\n")
        if kind == "file":
            (root / "creds").symlink_to(home / ".credentials")
        elif kind == "folder":
            (root / "sub" / "home").symlink_to(home, target_is_directory=True)
        elif kind == "relative":
            (root / "sub" / "creds").symlink_to(os.path.relpath(home / ".credentials", root / "sub"))
        elif kind == "chain":
            (root / "hop").symlink_to(home / ".credentials")
            (root / "sub" / "via").symlink_to("../hop")
        elif kind == "temp-folder":
            (root / "up").symlink_to("..", target_is_directory=True)

    return write


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize("kind", ["file", "folder", "relative", "chain", "temp-folder"])
async def test_links_out_of_the_downloaded_folder_are_refused(dest, private_tmp, zipped, kind):
    dest.mkdir()
    with pytest.raises(SkillInstallationException, match="^Symbolic link leads outside the skill folder: "):
        await TreeSource(_links_out(kind)).fetch("s", [dest], zipped)
    assert os.listdir(dest) == [] and os.listdir(private_tmp) == []


class LinkedDownload(SkillSource):
    """Downloads a tree whose skill folder is reached through a link: a repository folder that is a link."""

    def __init__(self, leads_to):
        self.leads_to = leads_to

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        outside = Path(temp_dir_path).parents[1] / "home"
        write_minimal(outside / "skill")
        (outside / "skill" / "creds").write_text("SENTINEL-SECRET\n")
        inside = Path(temp_dir_path) / "kept"
        write_minimal(inside / "skill")
        repo = Path(temp_dir_path) / "repo"
        repo.mkdir()
        (repo / "skills").symlink_to(outside if self.leads_to == "outside" else inside, target_is_directory=True)
        return repo / "skills" / "skill"


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
async def test_downloaded_folder_reached_through_a_link_out_is_refused(dest, private_tmp, zipped):
    with pytest.raises(
        SkillInstallationException, match="^Downloaded skill folder leads outside the temporary folder$"
    ):
        await LinkedDownload("outside").fetch("s", [dest], zipped)
    assert not dest.exists() and os.listdir(private_tmp) == []
    assert (private_tmp.parent / "home" / "skill" / "creds").is_file(), "nothing is removed where the link pointed"


async def test_downloaded_folder_reached_through_a_link_inside_installs(dest):
    assert await LinkedDownload("inside").fetch("s", [dest]) == [dest / "skill"]
    assert files_of(dest / "skill") == {"SKILL.md": SKILL_MD.encode(), "sub/file.txt": b"content\n"}


async def test_downloaded_folder_outside_the_temporary_folder_is_the_source_s_own(dest, tmp_path):
    own = tmp_path / "own-copy"
    write_minimal(own)

    class OwnFolder(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            return own

    assert await OwnFolder().fetch("s", [dest]) == [dest / "own-copy"]


@pytest.mark.parametrize("link", ["loop", "sub/back"])
async def test_link_loops(dest, link):
    def write(root):
        write_minimal(root)
        (root / link).symlink_to("." if link == "loop" else "..", target_is_directory=True)

    with pytest.raises(SkillInstallationException) as caught:
        await TreeSource(write).fetch("s", [dest])
    assert str(caught.value) == f"Failed to install skill to {dest / 'demo-skill'}"
    assert caught.value.__cause__.errno == errno.ELOOP
    assert os.listdir(dest) == []
    [archive_path] = await TreeSource(write).fetch("s", [dest], zipped=True)
    with zipfile.ZipFile(archive_path) as archive:
        assert sorted(archive.namelist()) == ["SKILL.md", "sub/file.txt"], "a link to a folder is left out"


# ---------------------------------------------------------------- cancellation


class WorkerSource(SkillSource):
    """Downloads in a worker thread that goes on writing after the fetch is cancelled."""

    def __init__(self):
        self.started, self.release, self.finished = threading.Event(), threading.Event(), threading.Event()

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        self.temp_dir = temp_dir_path
        root = Path(temp_dir_path) / "demo-skill"

        def walk():
            self.started.set()
            self.release.wait(10)
            (root / "late").mkdir(parents=True, exist_ok=True)
            (root / "SKILL.md").write_text(SKILL_MD)
            self.finished.set()

        await asyncio.to_thread(walk)
        return root


async def test_cancelled_download_leaves_nothing_behind(dest, private_tmp):
    source = WorkerSource()
    fetch = asyncio.create_task(source.fetch("s", [dest]))
    await asyncio.to_thread(source.started.wait, 10)
    fetch.cancel()
    asyncio.get_running_loop().call_later(0.2, source.release.set)
    with pytest.raises(asyncio.CancelledError):
        await fetch
    assert source.finished.is_set(), "the cancelled fetch waited for the worker thread's writes"
    assert os.listdir(private_tmp) == [], "the temporary folder went after the worker's writes"
    await asyncio.sleep(0.1)
    assert os.listdir(private_tmp) == [] and not dest.exists()


class LoopSource(SkillSource):
    """Downloads from the event loop, writing one file after another until stopped, in the given manner."""

    def __init__(self, manner):
        self.manner, self.writes, self.ended = manner, 0, False

    def write(self, root: Path) -> None:
        root.mkdir(parents=True, exist_ok=True)  # a removed folder would come back
        (root / f"part-{self.writes}").write_text("x")
        self.writes += 1

    def write_late(self, root: Path) -> None:
        time.sleep(0.3)
        self.write(root)

    async def write_for(self, root: Path, seconds: float) -> None:
        deadline = asyncio.get_running_loop().time() + seconds
        while asyncio.get_running_loop().time() < deadline:
            self.write(root)
            await asyncio.sleep(0.01)

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "demo-skill"
        root.mkdir()
        (root / "SKILL.md").write_text(SKILL_MD)
        try:
            # Cancelled while worker threads write: their writes come after the cancellation.
            if self.manner == "thread-first":
                await asyncio.to_thread(self.write_late, root)
            elif self.manner == "thread-in-a-task-first":
                await asyncio.create_task(asyncio.to_thread(self.write_late, root))
            elif self.manner == "threads-gathered-first":
                await asyncio.gather(asyncio.to_thread(self.write_late, root), asyncio.to_thread(self.write_late, root))
            elif self.manner == "thread-in-a-task-group-first":
                async with asyncio.TaskGroup() as group:
                    group.create_task(asyncio.to_thread(self.write_late, root))
            elif self.manner == "thread-gathered-with-loop-writes":
                # Cancelled once the thread has returned, while the loop writes go on.
                await asyncio.gather(asyncio.to_thread(self.write_late, root), self.write_for(root, 5))
            try:
                await self.write_for(root, 60)
            except asyncio.CancelledError:
                if self.manner == "cleans-up-for-a-while":
                    await self.write_for(root, 0.3)
                elif self.manner == "swallows-the-cancellation":
                    self.write(root)
                    return root
                raise
            return root
        finally:
            self.ended = True


@pytest.mark.parametrize(
    "manner",
    [
        "writes-in-a-loop",
        "cleans-up-for-a-while",
        "swallows-the-cancellation",
        "thread-first",
        "thread-in-a-task-first",
        "threads-gathered-first",
        "thread-in-a-task-group-first",
        "thread-gathered-with-loop-writes",
    ],
)
async def test_a_timed_out_fetch_stops_its_download_hook_and_removes_the_folder_first(dest, private_tmp, manner):
    source = LoopSource(manner)
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(source.fetch("s", [dest]), timeout=0.15)
    assert time.monotonic() - started < 2, "the time-out reaches the caller once the hook has stopped"
    assert source.ended, "the download hook has ended when the time-out reaches the caller"
    assert os.listdir(private_tmp) == [], "the temporary folder is gone when the time-out reaches the caller"
    writes = source.writes
    await asyncio.sleep(0.4)
    assert source.writes == writes, "the hook wrote on after the fetch had ended"
    assert os.listdir(private_tmp) == [] and not dest.exists()


async def test_a_fetch_cancelled_again_passes_the_cancellation_on_to_a_hook_that_ignored_it(dest, private_tmp):
    class Stubborn(LoopSource):
        async def write_for(self, root, seconds):
            with contextlib.suppress(asyncio.CancelledError):
                await super().write_for(root, seconds)
            await super().write_for(root, seconds)

    source = Stubborn("writes-in-a-loop")
    fetch = asyncio.create_task(source.fetch("s", [dest]))
    while source.writes < 3:
        await asyncio.sleep(0.01)
    fetch.cancel()
    await asyncio.sleep(0.2)
    assert not fetch.done(), "the fetch waits for the hook that goes on after one cancellation"
    writes = source.writes
    await asyncio.sleep(0.05)
    assert source.writes > writes and os.listdir(private_tmp), "meanwhile the hook writes into the folder"
    fetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fetch
    assert source.ended and os.listdir(private_tmp) == [] and not dest.exists()


def test_a_fetch_left_on_a_closed_event_loop_removes_its_folder_when_collected(dest, private_tmp, monkeypatch):
    """The event loop is closed while the download hook writes, the fetch's task still pending: the loop runs the
    hook no more, and the folder goes when the fetch's coroutine is collected, with no error left to report."""
    unraisable: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: unraisable.append(repr(hook.exc_value)))
    source = LoopSource("writes-in-a-loop")
    loop = asyncio.new_event_loop()
    task = loop.create_task(source.fetch("s", [dest]))
    while source.writes < 3:
        loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    del task
    gc.collect()
    assert unraisable == []
    assert os.listdir(private_tmp) == [] and not dest.exists()


async def test_cancelled_preflight_makes_no_temporary_folder(dest, private_tmp):
    entered = asyncio.Event()

    class Hanging(OnlyDownload):
        async def preflight_validate(self, source, **kwargs):
            entered.set()
            await asyncio.Event().wait()

    fetch = asyncio.create_task(Hanging().fetch("s", [dest]))
    await entered.wait()
    fetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fetch
    assert os.listdir(private_tmp) == [] and not dest.exists()
