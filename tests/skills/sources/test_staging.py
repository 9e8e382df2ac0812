"""Installations killed at any moment, racing each other, or leaving staging folders behind.

Killed installations run in child processes (installer_child.py) that are sent
SIGKILL just before a file-system operation of the installation, at operations
drawn over its whole length; afterwards the target must be the complete old or
the complete new skill, and one more installation into that destination must
leave no staging folder behind.
"""

import asyncio
import contextlib
import ctypes
import errno
import fcntl
import json
import logging
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from collections.abc import Iterator
from pathlib import Path

import pytest
from helpers import read_line, write_tree
from servers.github import Repository, github_server

from vorel_connectors_tools.skills.exceptions.exception import SkillInstallationException
from vorel_connectors_tools.skills.sources import SkillSource, _staging

CHILD = Path(__file__).with_name("installer_child.py")
TRIALS = 24
SKIPPED = "Target path already exists: {}, skipping installation..."

NEW = {
    "SKILL.md": b"---\nname: demo-skill\ndescription: The new version.\n---\n\n# New\n",
    "scripts/run.py": b"print('new')\n",
    "references/guide.md": b"new guide\n",
    "references/deep/note.txt": b"\x00\x01new",
    "top.txt": b"top\n",
}
OLD = {
    "SKILL.md": b"---\nname: demo-skill\ndescription: The old version.\n---\n",
    "references/guide.md": b"old guide\n",
    "notes/mine.txt": b"the user's own notes\n",
    "extra.txt": b"mine\n",
}

needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="process start times come from /proc")


def old_archive(target: Path) -> None:
    with zipfile.ZipFile(target, "w") as archive:
        for name, content in OLD.items():
            archive.writestr(name, content)


PRIORS = {
    None: None,
    "folder": lambda target: write_tree(target, OLD),
    "file": lambda target: target.write_bytes(b"an old file\n"),
    "archive": old_archive,
}


def state(target: Path):
    """What is at `target`, comparable: None, a folder's tree, a zip archive's entries or a file's bytes."""
    if not os.path.lexists(target):
        return None
    if target.is_dir() and not target.is_symlink():
        tree = {}
        for current, dirnames, filenames in os.walk(target):
            for name in dirnames:
                tree[Path(current, name).relative_to(target).as_posix() + "/"] = None
            for name in filenames:
                tree[Path(current, name).relative_to(target).as_posix()] = Path(current, name).read_bytes()
        return ("folder", tree)
    if zipfile.is_zipfile(target):
        with zipfile.ZipFile(target) as archive:
            assert archive.testzip() is None
            return ("archive", {name: archive.read(name) for name in archive.namelist()})
    return ("file", target.read_bytes())


class LocalSource(SkillSource):
    def __init__(self, skill: Path) -> None:
        self.skill = skill

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "demo-skill"
        shutil.copytree(self.skill, root)
        return root


def staging_entries(folder: Path) -> list[str]:
    return [name for name in os.listdir(folder) if name.startswith(_staging.PREFIX)]


@contextlib.contextmanager
def installer(spec: dict, tmp_path: Path, **kwargs) -> Iterator[subprocess.Popen]:
    """installer_child.py running with `spec`; killed on the way out if it still runs."""
    temp = tmp_path / "child-tmp"
    temp.mkdir(exist_ok=True)
    env = {**os.environ, "TMPDIR": str(temp)}
    with subprocess.Popen(
        [sys.executable, str(CHILD), json.dumps(spec)], env=env, text=True, stdout=subprocess.PIPE, **kwargs
    ) as child:
        try:
            yield child
        finally:
            if child.poll() is None:
                child.kill()


def race_installers(options: list[dict], tmp_path: Path, label: str = "") -> list[dict]:
    """Start one installer_child.py for each set of options, let them all go at once; return their reports in order."""
    with contextlib.ExitStack() as stack:
        children = [
            stack.enter_context(installer(each, tmp_path, stdin=subprocess.PIPE, stderr=subprocess.PIPE))
            for each in options
        ]
        for child in children:
            assert child.stdout.readline() == "ready\n"
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        reports = []
        for child in children:
            out, err = child.communicate(timeout=60)
            assert child.returncode == 0, f"{label}: {err}"
            reports.append(json.loads(out))
    return reports


def child_spec(
    mode: str, skill: Path, dest: Path, *, zipped: bool = False, overwrite: bool = True, fallback: bool = False, **more
) -> dict:
    """The options of installer_child.py for installing the local skill folder ``skill`` into ``dest``.

    Args:
        mode: The child's mode ("race", "hold", "mounted", "as-user").
        skill: The folder the local source copies.
        dest: The destination folder.
        zipped, overwrite, fallback: The installation's options (see installer_child.py).
        **more: What the mode reads besides.
    """
    return {
        "mode": mode,
        "source": "s",
        "server": None,
        "skill": str(skill),
        "zipped": zipped,
        "overwrite": overwrite,
        "fallback": fallback,
        "dest": str(dest),
        **more,
    }


# (zipped, what is at the target before, overwrite)
CASES = {
    "folder-new": (False, None, False),
    "folder-merge": (False, "folder", True),
    "folder-over-file": (False, "file", True),
    "archive-new": (True, None, False),
    "archive-over-archive": (True, "archive", True),
    "archive-over-folder": (True, "folder", True),
}
# Without renameat2 only the placement changes; an archive replacing an archive is one rename either way.
KILLED = [
    (case, "local", placement)
    for case in CASES
    for placement in ("renameat2", "fallback")
    if (case, placement) != ("archive-over-archive", "fallback")
] + [(case, "github", "renameat2") for case in ("folder-new", "folder-merge", "archive-over-folder")]


@pytest.mark.parametrize(("case", "source", "placement"), KILLED, ids=["-".join(k) for k in KILLED])
def test_killed_installation_leaves_old_or_new_and_the_next_one_cleans_up(tmp_path, case, source, placement):
    zipped, prior, overwrite = CASES[case]
    skill = write_tree(tmp_path / "repo" / "skills" / "demo-skill", NEW)
    name = "demo-skill.zip" if zipped else "demo-skill"
    dry = tmp_path / "dry" / "dest"
    dests = [tmp_path / f"trial-{i}" / "dest" for i in range(TRIALS)]
    for dest in (dry, *dests):
        dest.mkdir(parents=True)
        if prior is not None:
            PRIORS[prior](dest / name)
    old = state(dests[0] / name)
    seed = random.randrange(2**32)
    spec = {
        "mode": "kill",
        "source": "owner/repo@main/skills/demo-skill",
        "server": None,
        "skill": str(skill),
        "zipped": zipped,
        "overwrite": overwrite,
        "fallback": placement == "fallback",
        "dry": str(dry),
        "trials": [str(dest) for dest in dests],
        "seed": seed,
    }
    with contextlib.ExitStack() as stack:
        if source == "github":
            server = stack.enter_context(github_server([Repository("owner", "repo", {"main": tmp_path / "repo"})]))
            spec["server"] = server.url
        child = stack.enter_context(installer(spec, tmp_path))
        out, _ = child.communicate(timeout=120)
    assert child.returncode == 0
    report = json.loads(out)
    new = state(dry / name)
    assert new not in (None, old)
    if prior == "folder" and not zipped:
        assert new == state(write_tree(tmp_path / "merged", OLD | NEW)), "the merge keeps the old folder's own files"

    outcomes = []
    for dest, k, status in zip(dests, report["ks"], report["statuses"], strict=True):
        where = f"killed before operation {k} of {report['count']} (seed {seed})"
        assert status == 0 or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL), where
        killed = state(dest / name)
        if killed is None and prior is not None:
            # Only where the old target is renamed aside before the new one takes its place.
            assert placement == "fallback", where
            outcomes.append("aside")
        else:
            assert killed in (old, new), where
            outcomes.append("new" if killed == new else "old")
        asyncio.run(LocalSource(skill).fetch("s", [dest], zipped))
        assert staging_entries(dest) == [], where
        assert state(dest / name) == (old if outcomes[-1] == "aside" else killed or new), where
    assert {"old", "new"} <= set(outcomes), f"kills before and after the switch: {outcomes}"


@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
@pytest.mark.parametrize("placement", ["renameat2", "fallback"])
def test_racing_installations_both_end_well(tmp_path, zipped, placement):
    skill = write_tree(tmp_path / "skill", {**NEW, **{f"data/{i:03}.txt": b"x" * 2000 for i in range(300)}})
    for round_ in range(2):
        dest = tmp_path / f"round-{round_}"
        target = dest / ("demo-skill.zip" if zipped else "demo-skill")
        spec = child_spec("race", skill, dest, zipped=zipped, overwrite=False, fallback=placement == "fallback")
        reports = race_installers([spec, spec], tmp_path)
        assert sorted(r["installed"] for r in reports) == [[], [str(target)]]
        loser = next(r for r in reports if not r["installed"])
        assert loser["warnings"] == [SKIPPED.format(target)]
        files = state(skill)[1]
        assert state(target) == (
            ("archive", {k: v for k, v in files.items() if v is not None}) if zipped else state(skill)
        )
        assert staging_entries(dest) == []


# ---------------------------------------------------------------- staging folders found in a destination


def _staging_folder(dest: Path, pid: int, start: int) -> Path:
    path = dest / f"{_staging.PREFIX}{pid}-{start}-{'ab' * 8}"
    write_tree(path / "new", {"SKILL.md": b"half\n"})
    return path


@contextlib.contextmanager
def _live_process(lock: Path | None = None):
    """A running process, holding an exclusive lock on `lock` when given; yields its pid."""
    code = (
        "import fcntl, os, sys\n"
        "if sys.argv[1]:\n"
        "    fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\n"
        "print('ready', flush=True)\n"
        "sys.stdin.read()\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(lock or "")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "ready\n"
        yield child.pid
    finally:
        child.stdin.close()
        child.wait(timeout=10)


def _start(pid: int) -> int:
    return _staging._process_status(pid)[1]


@needs_proc
@pytest.mark.parametrize(
    ("owner", "cleaned"),
    [
        ("ended", True),
        ("zombie", True),
        ("pid-reused", True),
        ("this-process-done", True),
        ("another-user", False),
        ("running-locked", False),
        ("running-being-made", False),
        ("this-process-at-work", False),
    ],
)
def test_staging_folder_is_removed_only_when_its_owner_is_gone(tmp_path, owner, cleaned):
    dest = tmp_path / "dest"
    dest.mkdir()
    with contextlib.ExitStack() as stack:
        if owner in ("ended", "zombie"):
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.2)"])
            path = _staging_folder(dest, child.pid, _start(child.pid))
            if owner == "ended":
                child.wait()
            else:
                os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)  # exited, not reaped
                stack.callback(child.wait)
        elif owner == "pid-reused":
            pid = stack.enter_context(_live_process())
            path = _staging_folder(dest, pid, _start(pid) + 1)
        elif owner == "this-process-done":
            path = _staging_folder(dest, os.getpid(), _start(os.getpid()))
        elif owner == "another-user":
            path = _staging_folder(dest, 1, _start(1) + 1)  # stale by its name, made by someone else
            real_euid = os.geteuid()
            stack.enter_context(pytest.MonkeyPatch.context()).setattr(os, "geteuid", lambda: real_euid + 1)
        elif owner == "running-locked":
            path = _staging_folder(dest, 1, _start(1) + 1)  # stale by its name, but locked
            stack.enter_context(_live_process(path))
        elif owner == "running-being-made":
            pid = stack.enter_context(_live_process())
            path = _staging_folder(dest, pid, _start(pid))
        else:
            staging = _staging.Staging(dest)
            stack.callback(staging.close)
            path = staging.path
            write_tree(staging.entry, {"SKILL.md": b"half\n"})
        _staging.clean_stale(dest)
        assert path.exists() is not cleaned


@needs_proc
@pytest.mark.parametrize("target_there", [False, True], ids=["target-missing", "target-present"])
def test_target_moved_aside_by_a_killed_installation_is_put_back(tmp_path, target_there):
    dest = tmp_path / "dest"
    path = _staging_folder(dest, 1, _start(1) + 1)
    write_tree(path / "aside" / "demo-skill", OLD)
    if target_there:
        write_tree(dest / "demo-skill", NEW)
    write_tree(dest / ".skill-install-notes", {"a": b"a"})
    write_tree(dest / "other", {"b": b"b"})
    expected = state(write_tree(tmp_path / "expected", NEW if target_there else OLD))
    assert asyncio.run(LocalSource(write_tree(tmp_path / "skill", NEW)).fetch("s", [dest])) == []
    assert state(dest / "demo-skill") == expected
    assert sorted(os.listdir(dest)) == [".skill-install-notes", "demo-skill", "other"], "only staging folders go"


@needs_proc
def test_file_system_without_locks(tmp_path, monkeypatch):
    dest = tmp_path / "dest"
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    stale = _staging_folder(dest, child.pid, _start(child.pid))
    child.wait()

    def no_locks(fd, operation):
        raise OSError(errno.ENOLCK, "No locks available")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    skill = write_tree(tmp_path / "skill", NEW)
    assert asyncio.run(LocalSource(skill).fetch("s", [dest])) == [dest / "demo-skill"]
    assert state(dest / "demo-skill") == state(skill)
    assert not stale.exists() and staging_entries(dest) == []


def test_staging_folder_removed_before_it_is_locked_is_made_again(tmp_path, monkeypatch):
    """A clean-up that cannot see this process (another process namespace) takes its new folder for stale."""
    dest = tmp_path / "dest"
    dest.mkdir()
    real_flock = fcntl.flock
    removed = []

    def flock_after_a_clean_up(fd, operation):
        if not removed:
            removed.extend(staging_entries(dest))
            for name in removed:
                shutil.rmtree(dest / name)
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", flock_after_a_clean_up)
    skill = write_tree(tmp_path / "skill", NEW)
    assert asyncio.run(LocalSource(skill).fetch("s", [dest])) == [dest / "demo-skill"]
    assert len(removed) == 1
    assert state(dest / "demo-skill") == state(skill)
    assert staging_entries(dest) == []


@needs_proc
@pytest.mark.parametrize(("taken", "installed"), [(1, True), (_staging._STAGING_TRIES, False)], ids=["once", "always"])
def test_staging_folder_locked_by_another_process_first_is_not_waited_for_on_the_loop(
    tmp_path, monkeypatch, taken, installed
):
    """A process that locks a new staging folder before its maker does is not waited for: that would hold the loop."""
    dest = tmp_path / "dest"
    dest.mkdir()
    # Locks each folder named on its input, then keeps the locks for 5 s, or until its input ends.
    code = (
        "import fcntl, os, select, sys, time\n"
        "held = []\n"
        "end = time.monotonic() + 5\n"
        "while time.monotonic() < end and select.select([sys.stdin], [], [], end - time.monotonic())[0]:\n"
        "    line = sys.stdin.readline()\n"
        "    if not line:\n"
        "        break\n"
        "    held.append(os.open(line.strip(), os.O_RDONLY))\n"
        "    fcntl.flock(held[-1], fcntl.LOCK_EX)\n"
        "    print('locked', flush=True)\n"
    )
    holder = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    real_flock = fcntl.flock
    seized: list[str] = []

    def another_process_first(fd, operation):
        path = os.readlink(f"/proc/self/fd/{fd}")
        if Path(path).name.startswith(_staging.PREFIX) and len(seized) < taken:
            seized.append(path)
            holder.stdin.write(path + "\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "locked\n"
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", another_process_first)
    skill = write_tree(tmp_path / "skill", NEW)

    def install():
        return asyncio.run(LocalSource(skill).fetch("s", [dest]))

    started = time.monotonic()
    try:
        if installed:
            assert install() == [dest / "demo-skill"]
            assert state(dest / "demo-skill") == state(skill)
        else:
            with pytest.raises(SkillInstallationException, match="Failed to install skill to"):
                install()
            assert not os.path.lexists(dest / "demo-skill")
        took = time.monotonic() - started
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    assert len(seized) == taken
    assert took < 2.5, f"the install waited {took:.1f} s for a lock another process held"
    assert staging_entries(dest) == []


def test_renameat2_refused_by_a_system_call_filter(tmp_path, monkeypatch):
    """A container's filter may answer EPERM for the whole call: the plain renames take over."""

    def refused(*args):
        ctypes.set_errno(errno.EPERM)
        return -1

    monkeypatch.setattr(_staging, "_renameat2", lambda: refused)
    skill = write_tree(tmp_path / "skill", NEW)
    dest = tmp_path / "dest"
    write_tree(dest / "demo-skill", OLD)
    source = LocalSource(skill)
    assert asyncio.run(source.fetch("s", [dest], overwrite=True)) == [dest / "demo-skill"]
    assert asyncio.run(source.fetch("s", [dest], zipped=True)) == [dest / "demo-skill.zip"]
    assert state(dest / "demo-skill") == state(write_tree(tmp_path / "merged", OLD | NEW))
    assert state(dest / "demo-skill.zip")[0] == "archive"
    assert staging_entries(dest) == []


# ---------------------------------------------------------------- racing overwrites


RACERS = 5
RACE_TRIALS = 6


@pytest.mark.parametrize("placement", ["renameat2", "fallback"])
def test_racing_overwrites_keep_the_old_skill_s_own_files(tmp_path, placement):
    """Overwrites take turns: each merges over a complete target, none finds it moved aside."""
    files = {**NEW, **{f"data/{i:03}.txt": b"x" * 2000 for i in range(300)}}
    skill = write_tree(tmp_path / "skill", files)
    merged = state(write_tree(tmp_path / "merged", OLD | files))
    for trial in range(RACE_TRIALS):
        dest = tmp_path / f"trial-{trial}"
        target = write_tree(dest / "demo-skill", OLD)
        # The last racer does not overwrite: it must always find the target and skip it.
        overwrites = [True] * (RACERS - 1) + [False]
        specs = [
            child_spec("race", skill, dest, overwrite=overwrite, fallback=placement == "fallback")
            for overwrite in overwrites
        ]
        reports = race_installers(specs, tmp_path, f"trial {trial}")
        for overwrite, report in zip(overwrites, reports, strict=True):
            if overwrite:
                assert report == {"installed": [str(target)], "warnings": []}, f"trial {trial}"
            else:
                assert report == {"installed": [], "warnings": [SKIPPED.format(target)]}, f"trial {trial}"
        assert state(target) == merged, f"trial {trial}: the old skill's own files are all there"
        assert staging_entries(dest) == []


# ---------------------------------------------------------------- waiting for the destination's lock

HOLD_SECONDS = 5.0


def _open_on(folder: Path, pid: int | str = "self") -> list[int]:
    """The descriptors of process `pid` (this one by default) that are open on `folder`."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(folder):
                found.append(int(fd))
    return found


def _turns_waiting() -> list[threading.Thread]:
    return [thread for thread in threading.enumerate() if thread.name == "skill-install-turn"]


class _NoThreads:
    """Stands in for the threading module where no thread can be started."""

    Lock = threading.Lock

    class Thread(threading.Thread):
        def start(self) -> None:
            raise RuntimeError("can't start new thread")


# (zipped, how the install started while the lock is held waits: a task of this loop, or a blocking
# call of another thread running a loop of its own; whether a thread can be started to wait for the lock)
WAITERS = {
    "folder-task": (False, "task", True),
    "archive-task": (True, "task", True),
    "folder-blocking-call-in-a-thread": (False, "thread", True),
    "folder-task-where-no-thread-can-be-started": (False, "task", False),
}


@needs_proc
@pytest.mark.parametrize(("zipped", "waiter", "threads"), WAITERS.values(), ids=WAITERS.keys())
async def test_install_waits_for_a_lock_held_by_another_process_without_blocking_the_loop(
    tmp_path, monkeypatch, zipped, waiter, threads
):
    """A stuck lock holder (a stopped process, a slow merge elsewhere) freezes no event loop, and a time-out ends the wait."""
    if not threads:
        monkeypatch.setattr(_staging, "threading", _NoThreads)
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    name = "demo-skill.zip" if zipped else "demo-skill"
    dest = tmp_path / "dest"
    dest.mkdir()
    PRIORS["archive" if zipped else "folder"](dest / name)
    old = state(dest / name)
    skill = write_tree(tmp_path / "skill", NEW)
    source = LocalSource(skill)
    loop = asyncio.get_running_loop()
    ticks: list[float] = []

    async def tick() -> None:
        while True:
            ticks.append(loop.time())
            await asyncio.sleep(0.05)

    spec = child_spec("hold", skill, dest, zipped=zipped, seconds=HOLD_SECONDS)
    with installer(spec, tmp_path, stderr=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == "locked\n"
        ticker = asyncio.create_task(tick())
        started = loop.time()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(source.fetch("s", [dest], zipped, overwrite=True), 1.0)
        waited = loop.time() - started
        assert waited < 1.5, f"the time-out ended the wait for the lock only after {waited:.2f} s"
        assert len([t for t in ticks if t > started]) >= 5, "other tasks ran while the install waited"
        assert state(dest / name) == old and staging_entries(dest) == [], "nothing of the cancelled install is left"
        assert os.listdir(temp) == [] and _open_on(dest) == [], "no download, no descriptor, no lock left"

        # Started while the lock is held, it installs once the other process has let the lock go.
        fetch = source.fetch("s", [dest], zipped, overwrite=True)
        installed = await (fetch if waiter == "task" else asyncio.to_thread(asyncio.run, fetch))
        out, err = holder.communicate(timeout=30)
    ticker.cancel()
    assert holder.returncode == 0, err
    seen_while_held = json.loads(out)
    assert seen_while_held == {"tree": _archive_of(OLD) if zipped else _tree_of(OLD), "entries": [name]}
    assert len([t for t in ticks if t > started]) >= HOLD_SECONDS / 0.05 / 4, "the loop ran on all the while"
    new = ("archive", NEW) if zipped else state(write_tree(tmp_path / "merged", OLD | NEW))
    assert installed == [dest / name] and state(dest / name) == new
    assert await source.fetch("s", [dest], zipped, overwrite=True) == [dest / name], "later installs take the lock"
    assert staging_entries(dest) == [] and os.listdir(temp) == [] and _open_on(dest) == []
    # The thread that the timed-out install left waiting got the lock late, let go of it and ended.
    for _ in range(500):
        if not _turns_waiting():
            break
        await asyncio.sleep(0.02)
    assert _turns_waiting() == []
    free = os.open(dest, os.O_RDONLY)
    try:
        fcntl.flock(free, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(free)


# A program that installs while another process holds the lock, and is interrupted meanwhile.
INTERRUPTED = """
import asyncio, json, os, shutil, signal, sys, threading, time
from pathlib import Path
from vorel_connectors_tools.skills.sources import SkillSource

class LocalSource(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(shutil.copytree(sys.argv[1], Path(temp_dir_path) / "demo-skill"))

fetch = LocalSource().fetch("s", [sys.argv[2]], overwrite=True)
if sys.argv[3] == "time-out":
    main = asyncio.wait_for(fetch, 0.5)
else:  # Ctrl-C, which asyncio.run answers by cancelling its task
    main = fetch
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    asyncio.run(main)
except (TimeoutError, KeyboardInterrupt) as exc:
    outcome = type(exc).__name__
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - started}), flush=True)
"""


@needs_proc
@pytest.mark.parametrize(("how", "outcome"), [("time-out", "TimeoutError"), ("interrupt", "KeyboardInterrupt")])
def test_cancelled_wait_for_the_lock_lets_asyncio_run_and_the_program_end_at_once(tmp_path, how, outcome):
    """Neither asyncio.run nor the interpreter's exit waits for the thread still blocked in the lock."""
    dest = tmp_path / "dest"
    dest.mkdir()
    skill = write_tree(tmp_path / "skill", NEW)
    with installer(child_spec("hold", skill, dest, seconds=120), tmp_path, stderr=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == "locked\n"
        done = subprocess.run(
            [sys.executable, "-c", INTERRUPTED, str(skill), str(dest), how], capture_output=True, text=True, timeout=30
        )
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        assert report["outcome"] == outcome
        assert report["seconds"] < 10, "asyncio.run returned only after the wait for the lock"
        assert holder.poll() is None, "the program ended while the lock was still held"
    assert os.listdir(dest) == [], "nothing was installed"


BUSY_ROUNDS = 8


@needs_proc
async def test_install_into_a_folder_another_process_installs_into_back_to_back_gets_its_turn(tmp_path, monkeypatch):
    """An install waiting for the lock is next once it is free: the busy process gets in ahead only a few times."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    dest = tmp_path / "dest"
    dest.mkdir()
    # Archives of incompressible files: the busy process holds the lock for most of each of its installs.
    files = {"SKILL.md": NEW["SKILL.md"]} | {f"data/{i}": os.urandom(65536) for i in range(40)}
    skill = write_tree(tmp_path / "skill", files)
    source = LocalSource(skill)
    spec = child_spec("busy", skill, dest, zipped=True, seconds=120)
    with installer(spec, tmp_path, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as busy:
        assert busy.stdout.readline() == "busy\n"
        mine = []
        for _ in range(BUSY_ROUNDS):
            await asyncio.sleep(random.uniform(0.0, 0.05))
            began = time.monotonic()
            installed = await asyncio.wait_for(source.fetch("s", [dest], True, overwrite=True), 60)
            mine.append((began, time.monotonic()))
            assert installed == [dest / "demo-skill.zip"]
        out, err = busy.communicate("stop\n", timeout=60)
    assert busy.returncode == 0, err
    spans = json.loads(out)["spans"]
    ahead = [sum(1 for _, end in spans if began < end < ended) for began, ended in mine]
    assert max(ahead) <= 5, f"installs of the busy process that ended while each install waited: {ahead}"
    assert state(dest / "demo-skill.zip") == ("archive", files)
    assert staging_entries(dest) == [] and os.listdir(temp) == []


def _taken_by_another_process(folder: Path, within: float = 10.0) -> bool:
    """Whether another process takes the lock on `folder` (and lets it go) within `within` seconds."""
    code = (
        "import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "end = time.monotonic() + float(sys.argv[2])\n"
        "while True:\n"
        "    try:\n"
        "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "        print('taken')\n"
        "        break\n"
        "    except BlockingIOError:\n"
        "        if time.monotonic() > end:\n"
        "            print('held')\n"
        "            break\n"
        "        time.sleep(0.01)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(folder), str(within)], capture_output=True, text=True, timeout=within + 30
    )
    assert done.returncode == 0, done.stderr
    return done.stdout == "taken\n"


def _wait_until(condition, what: str, seconds: float = 10.0) -> None:
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.01)


# A program whose event loop stops (Ctrl-C in run_until_complete) while an install waits for the lock that
# another process holds. It prints once the loop has stopped and, after a line on its input, either runs the
# loop again and prints what was installed, or closes the loop (with the install still pending) and prints
# "closed" at once, before the line.
STOPPED_LOOP = """
import asyncio, json, os, shutil, signal, sys, threading
from pathlib import Path
from vorel_connectors_tools.skills.sources import SkillSource

class LocalSource(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(shutil.copytree(sys.argv[1], Path(temp_dir_path) / "demo-skill"))

how, then = sys.argv[3], sys.argv[4]
loop = asyncio.new_event_loop()
task = loop.create_task(LocalSource().fetch("s", [sys.argv[2]], overwrite=True))

def interrupt():
    raise KeyboardInterrupt

if how == "sigint":
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
else:
    loop.call_later(0.5, interrupt)
try:
    loop.run_until_complete(task)
except KeyboardInterrupt:
    print("stopped" if not task.done() else "ended", flush=True)
if then == "close":
    loop.close()
    print("closed", flush=True)
sys.stdin.readline()
if then == "resume":
    print(json.dumps([str(path) for path in loop.run_until_complete(task)]), flush=True)
"""


@needs_proc
@pytest.mark.parametrize(
    ("how", "then"),
    [("raised", "resume"), ("sigint", "resume"), ("raised", "close")],
    ids=["interrupted-then-run-again", "sigint-then-run-again", "interrupted-then-closed"],
)
def test_install_lock_is_never_held_for_an_event_loop_that_does_not_run(tmp_path, how, then):
    """A lock that comes while the waiting loop is stopped or closed is left to others; the install goes on later."""
    dest = tmp_path / "dest"
    dest.mkdir()
    skill = write_tree(tmp_path / "skill", NEW)
    with (
        _live_process(dest) as holder,
        subprocess.Popen(
            [sys.executable, "-c", STOPPED_LOOP, str(skill), str(dest), how, then],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        ) as waiter,
    ):
        try:
            assert read_line(waiter.stdout) == "stopped\n", "the loop stopped with the install waiting for the lock"
            if then == "close":
                assert read_line(waiter.stdout) == "closed\n"
            os.kill(holder, signal.SIGKILL)
            assert _taken_by_another_process(dest), "the folder is free while the waiting loop does not run"
            _wait_until(
                lambda: _open_on(dest, waiter.pid) == [], "the waiting process keeps a descriptor on the folder"
            )
            out, err = waiter.communicate("go on\n", timeout=60)
        finally:
            if waiter.poll() is None:
                waiter.kill()
    assert waiter.returncode == 0, err
    if then == "resume":
        assert json.loads(out) == [str(dest / "demo-skill")]
        assert state(dest / "demo-skill") == state(skill)
    else:
        assert out == "" and os.listdir(dest) == []
    assert _taken_by_another_process(dest, within=0)


CANCELLED_WAITS = 500


@needs_proc
async def test_cancelled_waits_for_the_lock_cost_no_thread_or_descriptor_each(tmp_path, monkeypatch):
    """Waits given up while another process holds the lock leave nothing each; a live one is served at the release."""
    dest = tmp_path / "dest"
    dest.mkdir()
    skill = write_tree(tmp_path / "skill", NEW)
    source = LocalSource(skill)
    waits = 0
    wait_for_lock = _staging._wait_for_lock

    async def counted(fd: int) -> bool:
        nonlocal waits
        waits += 1
        return await wait_for_lock(fd)

    monkeypatch.setattr(_staging, "_wait_for_lock", counted)
    with _live_process(dest) as holder:
        threads = len(threading.enumerate())
        descriptors = len(os.listdir("/proc/self/fd"))
        # A time-out may come before an install waits for the lock: tried until so many have waited.
        for _ in range(2 * CANCELLED_WAITS):
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(source.fetch("s", [dest], overwrite=True), 0.002)
            if waits == CANCELLED_WAITS:
                break
        assert waits == CANCELLED_WAITS
        assert len(threading.enumerate()) <= threads + 1 and len(_turns_waiting()) <= 1
        assert len(os.listdir("/proc/self/fd")) <= descriptors + 1
        assert _open_on(dest) == [], "nothing of the cancelled waits stays open on the folder"

        live = asyncio.create_task(source.fetch("s", [dest], overwrite=True))
        await asyncio.sleep(0.2)
        assert not live.done()
        released = time.monotonic()
        os.kill(holder, signal.SIGKILL)
        installed = await asyncio.wait_for(live, 30)
        took = time.monotonic() - released
    assert installed == [dest / "demo-skill"] and state(dest / "demo-skill") == state(skill)
    assert took < 0.5, f"the live install ended {took:.2f} s after the release"
    for _ in range(500):
        if not _turns_waiting():
            break
        await asyncio.sleep(0.01)
    assert _turns_waiting() == [] and _open_on(dest) == []


# A program with the common soft limit of 1,024 descriptors, most of them in use, that retries an install
# with a short time-out while another process holds the lock; prints the errors other than the time-outs.
RETRIED_UNDER_A_DESCRIPTOR_LIMIT = """
import asyncio, json, os, resource, shutil, sys
from pathlib import Path
from vorel_connectors_tools.skills.sources import SkillSource

class LocalSource(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(shutil.copytree(sys.argv[1], Path(temp_dir_path) / "demo-skill"))

resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
in_use = [os.open(os.devnull, os.O_RDONLY) for _ in range(1024 - int(sys.argv[3]) - len(os.listdir("/proc/self/fd")))]

async def main():
    errors, timed_out = [], 0
    for _ in range(int(sys.argv[4])):
        try:
            await asyncio.wait_for(LocalSource().fetch("s", [sys.argv[2]], overwrite=True), 0.05)
        except TimeoutError:
            timed_out += 1
        except Exception as exc:
            errors.append(f"{type(exc).__name__}: {exc} ({exc.__cause__})")
    return {"timed_out": timed_out, "errors": errors[:3], "failed": len(errors)}

print(json.dumps(asyncio.run(main())))
"""


@needs_proc
def test_retried_install_against_a_long_one_never_runs_out_of_descriptors(tmp_path):
    """Each time-out used to leave a descriptor behind until the other process let go: the limit was soon reached."""
    dest = tmp_path / "dest"
    dest.mkdir()
    skill = write_tree(tmp_path / "skill", NEW)
    free, retries = 64, 120
    with _live_process(dest):
        done = subprocess.run(
            [sys.executable, "-c", RETRIED_UNDER_A_DESCRIPTOR_LIMIT, str(skill), str(dest), str(free), str(retries)],
            capture_output=True,
            text=True,
            timeout=300,
        )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"timed_out": retries, "errors": [], "failed": 0}
    assert os.listdir(dest) == []


@needs_proc
@pytest.mark.parametrize(
    ("stopped", "order"), [((), [0, 1, 2]), ((0,), [1, 2, 0])], ids=["all-running", "first-loop-stopped"]
)
def test_event_loops_in_several_threads_take_their_turns_in_order(tmp_path, stopped, order):
    """Waits of one process are served first come, first served; one whose loop is stopped lets the next go first."""
    dest = tmp_path / "dest"
    dest.mkdir()
    skill = write_tree(tmp_path / "skill", NEW)
    source = LocalSource(skill)
    finished: list[int] = []
    paused = threading.Event()
    resume = threading.Event()
    failures: list[BaseException] = []

    def install(index: int) -> None:
        try:
            loop = asyncio.new_event_loop()
            try:
                task = loop.create_task(source.fetch("s", [dest], overwrite=True))
                if index in stopped:
                    loop.run_until_complete(asyncio.wait([task], timeout=0.3))
                    assert not task.done()
                    paused.set()
                    resume.wait(60)
                assert loop.run_until_complete(task) == [dest / "demo-skill"]
                finished.append(index)
            finally:
                loop.close()
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=install, args=(index,)) for index in range(3)]
    with _live_process(dest) as holder:
        for index, thread in enumerate(threads):
            thread.start()
            # Each waiting install keeps its descriptor on the folder until its turn.
            _wait_until(lambda waiting=index + 1: len(_open_on(dest)) == waiting, f"install {index} waits for the lock")
            if index in stopped:
                _wait_until(paused.is_set, "the loop stopped")
        os.kill(holder, signal.SIGKILL)
        for index, thread in enumerate(threads):
            if index not in stopped:
                thread.join(60)
        resume.set()
        for thread in threads:
            thread.join(60)
    assert failures == [] and finished == order
    assert state(dest / "demo-skill") == state(skill)
    _wait_until(lambda: _turns_waiting() == [], "the thread serving the queue ends")
    assert _open_on(dest) == []


# ---------------------------------------------------------------- targets that cannot be replaced in one step

NOT_ATOMIC = "the replacement there is not atomic"


def _archive_of(files: dict) -> dict:
    return {name: content.hex() for name, content in files.items()}


def _tree_of(files: dict) -> dict:
    tree: dict = {}
    for name, content in files.items():
        parts = name.split("/")
        for depth in range(1, len(parts)):
            tree["/".join(parts[:depth])] = None
        tree[name] = content.hex()
    return tree


FAILED = "SkillInstallationException: Failed to install skill to"
# A skill with many files beside the old folder's mount point, so that whatever the order of the copy,
# files come before the mount point: a merge that failed there would leave the old skill half merged.
WIDE = NEW | {f"more-{i:02}.txt": b"more\n" for i in range(40)}

# id: (zipped, layout of the target, expected content or an error, warnings per attempt)
MOUNTED = {
    "overlay-lower-folder": (False, "lower-folder", _tree_of(OLD | WIDE), [1, 1]),
    "overlay-lower-folder-by-archive": (True, "lower-folder", _archive_of(WIDE), [1, 0]),
    "overlay-lower-archive": (True, "lower-archive", _archive_of(WIDE), [0, 0]),
    "bind-mounted-folder": (False, "bound", _tree_of(OLD | WIDE), [1, 1]),
    "bind-mounted-folder-by-archive": (True, "bound", "OSError: [Errno 16]", [0, 0]),
    "bind-mounted-file-inside": (False, "bound-file", _tree_of(OLD | WIDE), [1, 1]),
    "read-only-bind-mounted-file-inside": (False, "bound-file-read-only", FAILED, [1, 1]),
    "read-only-bind-mounted-folder-inside": (False, "bound-folder-read-only", FAILED, [1, 1]),
    "bind-mounted-file-inside-by-archive": (True, "bound-file", "OSError: [Errno 16]", [0]),
}
# Layouts with a mount point inside the old skill folder: (its path there, mounted read-only)
BOUND_INSIDE = {
    "bound-file": ("references/guide.md", False),
    "bound-file-read-only": ("references/guide.md", True),
    "bound-folder-read-only": ("references", True),
}


needs_mount_namespace = pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("unshare") is None or os.geteuid() != 0,
    reason="a private mount namespace needs Linux, unshare(1) and the superuser",
)


def _run_in_mount_namespace(spec: dict, temp: Path) -> dict:
    """Run the child in "mounted" mode inside a private mount namespace, with ``temp`` as its temporary folder.

    Returns:
        Its report; the test is skipped where the mounts cannot be made.
    """
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, str(CHILD), json.dumps(spec)],
        env={**os.environ, "TMPDIR": str(temp)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    if done.returncode == 77 or (done.returncode != 0 and "unshare" in done.stderr):
        pytest.skip(f"cannot mount here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@needs_mount_namespace
@pytest.mark.parametrize("placement", ["renameat2", "fallback"])
@pytest.mark.parametrize(("zipped", "layout", "expected", "warned"), MOUNTED.values(), ids=MOUNTED.keys())
def test_overwrite_where_a_rename_cannot_replace_the_target(tmp_path, placement, zipped, layout, expected, warned):
    """A skill baked into a container image (an overlay's lower layer), a skill folder that is a mount point, or one
    holding a mount point (a secret file bind-mounted into it, a read-only folder): merged whole, or left untouched."""
    name = "demo-skill.zip" if zipped else "demo-skill"
    skill = write_tree(tmp_path / "skill", WIDE)
    bound = tmp_path / "bound"
    if layout == "bound":
        dest = tmp_path / "dest"
        write_tree(bound, OLD)
        (dest / name).mkdir(parents=True)
        mounts = [["mount", "--bind", str(bound), str(dest / name)]]
    elif layout in BOUND_INSIDE:
        inside, read_only = BOUND_INSIDE[layout]
        dest = tmp_path / "dest"
        point = write_tree(dest / name, OLD) / inside
        if point.is_dir():  # the mounted folder holds what the old skill has there
            write_tree(bound, {k.removeprefix(f"{inside}/"): v for k, v in OLD.items() if k.startswith(f"{inside}/")})
        else:
            bound.write_bytes(OLD[inside])
        mounts = [["mount", "--bind", str(bound), str(point)]]
        if read_only:
            mounts.append(["mount", "-o", "remount,bind,ro", str(point)])
    else:
        lower, upper, work, merged = (tmp_path / part for part in ("lower", "upper", "work", "merged"))
        for folder in (upper, work, merged):
            folder.mkdir()
        if layout == "lower-folder":
            write_tree(lower / "dest" / name, OLD)
        else:
            (lower / "dest").mkdir(parents=True)
            old_archive(lower / "dest" / name)
        # Without redirects a folder of the lower layer cannot be renamed at all, as in most container images.
        options = f"lowerdir={lower},upperdir={upper},workdir={work},redirect_dir=off"
        mounts = [["mount", "-t", "overlay", "overlay", "-o", options, str(merged)]]
        dest = merged / "dest"
    mounted_before = state(bound)
    spec = child_spec(
        "mounted", skill, dest, zipped=zipped, fallback=placement == "fallback", mounts=mounts, times=len(warned)
    )
    temp = tmp_path / "child-tmp"
    temp.mkdir()
    report = _run_in_mount_namespace(spec, temp)
    for attempt, warnings in zip(report["attempts"], warned, strict=True):
        if isinstance(expected, str):
            assert attempt["installed"] is None and attempt["error"].startswith(expected)
        else:
            assert attempt["error"] is None and attempt["installed"] == [str(dest / name)]
        assert len(attempt["warnings"]) == warnings, attempt["warnings"]
        assert all(NOT_ATOMIC in warning for warning in attempt["warnings"])
    assert report["entries"] == [name], "no staging folder is left"
    if isinstance(expected, str):
        assert report["tree"] == _tree_of(OLD), "the old skill is untouched, no temporary file left in it"
        assert state(bound) == mounted_before, "and so is what is mounted"
    else:
        assert report["tree"] == expected
    if layout == "bound" and not zipped:
        assert state(bound) == state(write_tree(tmp_path / "expected", OLD | WIDE)), "merged into the mounted folder"
    if layout == "bound-file" and not zipped:
        assert state(bound) == ("file", WIDE["references/guide.md"]), "the mounted file is written in place"


# id: (the user the installation runs as, None for the superuser; owner and permission bits of the mounted file)
MOUNTED_FILE_OWNERS = {
    "superuser-over-another-user-s-private-file": (None, 1234, 0o600),
    "ordinary-user-over-the-superuser-s-file-anyone-may-write": (65534, 0, 0o666),
}


@needs_mount_namespace
@pytest.mark.parametrize(("uid", "owner", "mode"), MOUNTED_FILE_OWNERS.values(), ids=MOUNTED_FILE_OWNERS.keys())
def test_a_bind_mounted_file_takes_the_new_content_and_keeps_its_owner_and_permission_bits(
    reachable_tmp, uid, owner, mode
):
    """A secret bind-mounted into an old skill belongs to whoever mounted it: the merge writes its content alone.

    Giving it the skill's permission bits would open a private file to everyone; an ordinary user may write a
    file it does not own but not change its bits or times, and a merge that tried would fail half done.
    """
    skill = write_tree(reachable_tmp / "skill", WIDE)
    (skill / "references" / "guide.md").chmod(0o644)
    dest = write_tree(reachable_tmp / "dest" / "demo-skill", OLD).parent
    bound = reachable_tmp / "bound"
    bound.write_bytes(b"the mounted secret\n")
    os.chown(bound, owner, owner)
    bound.chmod(mode)
    temp = reachable_tmp / "temp"
    temp.mkdir()
    if uid is not None:
        _chown_tree(dest, uid)
        _chown_tree(temp, uid)
    mounts = [["mount", "--bind", str(bound), str(dest / "demo-skill" / "references" / "guide.md")]]
    spec = child_spec("mounted", skill, dest, mounts=mounts, times=1, uid=uid, warm=str(temp / "warm"))
    report = _run_in_mount_namespace(spec, temp)
    [attempt] = report["attempts"]
    assert attempt["error"] is None and attempt["installed"] == [str(dest / "demo-skill")]
    assert report["tree"] == _tree_of(OLD | WIDE), "merged whole"
    info = bound.stat()
    assert bound.read_bytes() == WIDE["references/guide.md"], "the new content is written into the mounted file"
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (owner, mode), "which keeps its owner and permission bits"


# A small file system holding the files bind-mounted into the old skill, and what fills the rest of it.
FILL_SMALL_FILE_SYSTEM = """
import os, sys
folder, keep, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for name in files:
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.write(b"old " + name.encode() + b"\\n")
    os.chown(path, 1234, 1234)
    os.chmod(path, 0o640)
info = os.statvfs(folder)
with open(os.path.join(folder, "filler"), "wb") as file:
    file.write(b"\\0" * max(0, info.f_bavail * info.f_frsize - keep))
"""

# id: (new content of each bind-mounted file of the old skill, bytes left free on their file system, merged whole)
NEARLY_FULL = {
    "longer-content-that-does-not-fit": ({"references/guide.md": 300_000}, 32 * 1024, False),
    "longer-content-that-fits": ({"references/guide.md": 300_000}, 512 * 1024, True),
    # Whichever comes first fits and is written, the other does not: the first takes its old content again.
    "two-files-only-one-fits": ({"references/guide.md": 100_000, "top.txt": 100_000}, 150 * 1024, False),
    "shorter-content-on-a-full-file-system": ({"references/guide.md": 10}, 0, True),
}


@needs_mount_namespace
@pytest.mark.parametrize(("sizes", "free", "merged"), NEARLY_FULL.values(), ids=NEARLY_FULL.keys())
def test_a_bind_mounted_file_on_a_nearly_full_file_system_holds_its_old_content_or_the_new_whole(
    tmp_path, sizes, free, merged
):
    """Writing a mounted file in place must not cut it short and then fail: the space is taken before a byte of it
    changes, and a write that fails all the same puts the old content back, as in every mounted file written before."""
    small = tmp_path / "small"
    small.mkdir()
    bound = {name: name.replace("/", "-") for name in sizes}
    new = {name: bytes([65 + i % 26]) * size for i, (name, size) in enumerate(sizes.items())}
    old = {name: f"old {bound[name]}\n".encode() for name in sizes}
    skill = write_tree(tmp_path / "skill", WIDE | new)
    dest = write_tree(tmp_path / "dest" / "demo-skill", OLD | old).parent
    mounts = [
        ["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", str(small)],
        [sys.executable, "-c", FILL_SMALL_FILE_SYSTEM, str(small), str(free), *bound.values()],
        *(["mount", "--bind", str(small / bound[name]), str(dest / "demo-skill" / name)] for name in sizes),
    ]
    spec = child_spec("mounted", skill, dest, mounts=mounts, times=1, watch=list(sizes))
    temp = tmp_path / "child-tmp"
    temp.mkdir()
    report = _run_in_mount_namespace(spec, temp)
    [attempt] = report["attempts"]
    if merged:
        assert attempt["error"] is None and attempt["installed"] == [str(dest / "demo-skill")]
        assert report["tree"] == _tree_of(OLD | old | WIDE | new)
    else:
        assert attempt["installed"] is None and attempt["error"].startswith(FAILED)
        assert report["tree"] == _tree_of(OLD | old), "every mounted file holds its old content, nothing merged"
    assert report["owners"] == {name: [1234, 0o640] for name in sizes}, "the mounted files keep owner and bits"
    assert report["entries"] == ["demo-skill"]


# Fills the file system holding the file named, to the last byte it takes.
FILL_UP = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)
try:
    while os.write(fd, bytes(65536)):
        pass
except OSError:
    pass
"""
# A mounted file larger than a merge keeps in memory; the first merge writes a longer content, the next a longer one.
LARGE_OLD = (b"the old content, line by line\n" * 40_000)[: 1024 * 1024 + 64 * 1024]
LARGE_FIRST = b"1" * (len(LARGE_OLD) + 64 * 1024)
LARGE_NEXT = b"2" * (len(LARGE_OLD) + 256 * 1024)


@needs_mount_namespace
@pytest.mark.parametrize("next_merge", ["fails-on-a-full-file-system", "succeeds"])
def test_a_merge_killed_while_writing_a_large_mounted_file_leaves_its_old_content_to_the_next(tmp_path, next_merge):
    """The copy of a large mounted file's old content is all that is left of it once a merge killed while writing the
    file has left it half-written: the next merge puts it back before anything else, whether that merge then fails
    (the file is old again, whole) or succeeds (the file is new, whole), and no copy stays."""
    inside = "references/big.bin"
    small = tmp_path / "small"
    small.mkdir()
    old_file = tmp_path / "old.bin"
    old_file.write_bytes(LARGE_OLD)
    first = write_tree(tmp_path / "first", NEW | {inside: LARGE_FIRST})
    skill = write_tree(tmp_path / "skill", NEW | {inside: LARGE_NEXT})
    dest = write_tree(
        tmp_path / "dest" / "demo-skill", OLD | {inside: b"the folder's own file below the mount\n"}
    ).parent
    mounts = [
        ["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", str(small)],
        ["cp", str(old_file), str(small / "big.bin")],
        ["mount", "--bind", str(small / "big.bin"), str(dest / "demo-skill" / inside)],
    ]
    fill = [[sys.executable, "-c", FILL_UP, str(small / "filler")]] if next_merge.startswith("fails") else []
    spec = child_spec("mounted", skill, dest, mounts=mounts, times=1, killed_writing=inside, first_skill=str(first))
    temp = tmp_path / "child-tmp"
    temp.mkdir()
    report = _run_in_mount_namespace(spec | {"then": fill}, temp)
    assert report["killed"] == signal.SIGKILL
    chunk = 1024 * 1024  # written first, from the start of the file
    half = LARGE_FIRST[:chunk] + LARGE_OLD[chunk:] + LARGE_FIRST[len(LARGE_OLD) :]
    after_kill = report["tree_after_kill"]
    assert after_kill[inside] == half.hex(), "the kill left the mounted file half-written"
    [copy] = [
        name for name in after_kill if name.startswith(f"references/{_staging.PREFIX}") and name.endswith(".kept")
    ]
    assert after_kill[copy] == LARGE_OLD.hex(), "its old content whole in a copy beside it"
    [attempt] = report["attempts"]
    if next_merge.startswith("fails"):
        assert attempt["installed"] is None and attempt["error"].startswith(FAILED)
        # As the kill left it (with the empty folders it had made), but for the temporary files and the copy.
        left = {name: v for name, v in after_kill.items() if not Path(name).name.startswith(_staging.PREFIX)}
        assert report["tree"] == left | {inside: LARGE_OLD.hex()}, "old content whole, nothing merged, no copy left"
    else:
        assert attempt["error"] is None and attempt["installed"] == [str(dest / "demo-skill")]
        assert report["tree"] == _tree_of(OLD | NEW | {inside: LARGE_NEXT}), "new content whole, no copy left"
    assert report["entries"] == ["demo-skill"]


# id: the commands that leave nothing able to change the old skill's folder "notes" (its mode 0755)
FIXED_FOLDERS = {
    "read-only-bind-mounted-folder": lambda notes, bound: [
        ["mount", "--bind", str(bound), str(notes)],
        ["mount", "-o", "remount,bind,ro", str(notes)],
    ],
    "immutable-folder": lambda notes, bound: [["chattr", "+i", str(notes)]],
}


@needs_mount_namespace
@pytest.mark.parametrize("fix", FIXED_FOLDERS.values(), ids=FIXED_FOLDERS.keys())
def test_merge_in_place_keeps_the_bits_of_a_folder_nothing_may_change_where_the_skill_has_it_empty(tmp_path, fix):
    """The skill writes nothing into the folder, so nothing shows the obstacle before the files are put in place: the
    merge completes, the folder keeping its own bits and times, and says so, rather than fail with every file new."""
    skill = write_tree(tmp_path / "skill", WIDE)
    (skill / "notes").mkdir(mode=0o700)
    dest = write_tree(tmp_path / "dest" / "demo-skill", OLD).parent
    notes = dest / "demo-skill" / "notes"
    notes.chmod(0o755)
    bound = write_tree(tmp_path / "bound", {"mine.txt": OLD["notes/mine.txt"]})
    spec = child_spec("mounted", skill, dest, mounts=fix(notes, bound), times=1, watch=["notes"])
    temp = tmp_path / "child-tmp"
    temp.mkdir()
    try:
        report = _run_in_mount_namespace(spec, temp)
    finally:
        subprocess.run(["chattr", "-R", "-f", "-i", str(tmp_path)], check=False, capture_output=True)
    [attempt] = report["attempts"]
    assert attempt["error"] is None and attempt["installed"] == [str(dest / "demo-skill")]
    assert [NOT_ATOMIC in warning for warning in attempt["warnings"]] == [True]
    assert report["tree"] == _tree_of(OLD | WIDE), "every file of the skill is in, the user's notes stay"
    assert report["owners"] == {"notes": [0, 0o755]}, "the folder keeps its own bits"
    assert report["entries"] == ["demo-skill"]


# ---------------------------------------------------------------- old targets this user cannot remove whole

UNPRIVILEGED = 65534  # the conventional "nobody"


@pytest.fixture
def reachable_tmp():
    """A folder that any user may reach (pytest's own lie in a folder only its user may enter)."""
    folder = Path(tempfile.mkdtemp(prefix="skill-install-test-"))
    folder.chmod(0o755)
    yield folder
    _make_writable(folder)
    shutil.rmtree(folder)


def _make_writable(folder: Path) -> None:
    for current, _, _ in os.walk(folder):
        os.chmod(current, 0o755)


def _run_child(spec: dict, temp: Path) -> dict:
    """Run installer_child.py with ``spec`` and ``temp`` as its temporary folder, to its end; return its report."""
    done = subprocess.run(
        [sys.executable, str(CHILD), json.dumps(spec)],
        env={**os.environ, "TMPDIR": str(temp)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def _chown_tree(folder: Path, uid: int) -> None:
    os.chown(folder, uid, uid)
    for current, folders, files in os.walk(folder):
        for name in folders + files:
            os.chown(Path(current, name), uid, uid, follow_symlinks=False)


def _root_s_cache(target: Path) -> None:
    """A __pycache__ written into the skill by the superuser running its script."""
    cache = write_tree(target / "__pycache__", {"run.cpython-313.pyc": b"\x00compiled"})
    _chown_tree(cache, 0)


def _root_s_sticky_folder(target: Path) -> None:
    """A folder anyone may write to but only owners remove from, holding a file of the superuser."""
    shared = write_tree(target / "shared", {"lock": b"root's\n"})
    _chown_tree(shared, 0)
    shared.chmod(0o1777)


# id: (change to the old target and its destination, expected outcome: "merged" or "failed", warned not atomic)
UNREMOVABLE = {
    "read-only-sub-folder": (lambda dest: (dest / "demo-skill" / "notes").chmod(0o555), "merged", False),
    "root-s-cache": (lambda dest: _root_s_cache(dest / "demo-skill"), "merged", True),
    "root-s-sticky-folder": (lambda dest: _root_s_sticky_folder(dest / "demo-skill"), "merged", True),
    "unwritable-destination": (lambda dest: dest.chmod(0o555), "merged", True),
    "read-only-target": (lambda dest: (dest / "demo-skill").chmod(0o555), "failed", False),
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="drops privileges with Linux system calls")
@pytest.mark.parametrize("placement", ["renameat2", "fallback"])
@pytest.mark.parametrize(("change", "outcome", "not_atomic"), UNREMOVABLE.values(), ids=UNREMOVABLE.keys())
def test_old_target_this_user_cannot_remove_whole(reachable_tmp, request, placement, change, outcome, not_atomic):
    """Run as an ordinary user (the superuser passes every permission check): no staging folder stays behind."""
    root = os.geteuid() == 0
    if not root and request.node.callspec.id.startswith("root-s-"):
        pytest.skip("needs a file of another user")
    uid = UNPRIVILEGED if root else None
    skill = write_tree(reachable_tmp / "skill", NEW)
    dest = write_tree(reachable_tmp / "dest" / "demo-skill", OLD).parent
    temp = (reachable_tmp / "temp").resolve()
    temp.mkdir()
    if root:
        _chown_tree(dest, uid)
        _chown_tree(temp, uid)
    change(dest)
    before = state(dest / "demo-skill")
    spec = child_spec(
        "as-user", skill, dest, fallback=placement == "fallback", warm=str(reachable_tmp / "warm"), uid=uid
    )
    report = _run_child(spec, temp)
    assert staging_entries(dest) == [], "nothing left that a later installation could not remove"
    if outcome == "failed":
        assert report["installed"] is None
        assert report["error"] == f"SkillInstallationException: Failed to install skill to {dest / 'demo-skill'}"
        assert state(dest / "demo-skill") == before
        return
    assert report["error"] is None and report["installed"] == [str(dest / "demo-skill")]
    assert [NOT_ATOMIC in warning for warning in report["warnings"]] == ([True] if not_atomic else [])
    kept = {k: v for k, v in before[1].items() if k.startswith(("__pycache__/", "shared/"))}
    assert state(dest / "demo-skill") == ("folder", state(write_tree(reachable_tmp / "merged", OLD | NEW))[1] | kept)
    assert os.listdir(temp) == [], "the download's temporary folder is gone too"


# id: (where the skill has a file in the superuser's sticky folder of the old skill, whether an ordinary user may put it)
INTO_STICKY = {
    "a-new-file": ("shared/new.txt", True),
    "over-the-superuser-s-file": ("shared/lock", False),
}


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or os.geteuid() != 0,
    reason="makes a folder of the superuser and drops privileges with Linux system calls",
)
@pytest.mark.parametrize(("name", "placed"), INTO_STICKY.values(), ids=INTO_STICKY.keys())
def test_merge_in_place_into_a_sticky_folder_of_the_superuser(reachable_tmp, name, placed):
    """An ordinary user may put a new file into the superuser's folder that anyone may write to, but neither replace
    the superuser's file there nor change the folder's bits or times. The merge puts every file in place and leaves the
    folder its own bits, or fails before it puts any: never once the files that came first in its walk are in."""
    skill = write_tree(reachable_tmp / "skill", WIDE | {name: b"mine\n"})
    dest = write_tree(reachable_tmp / "dest" / "demo-skill", OLD).parent
    temp = (reachable_tmp / "temp").resolve()
    temp.mkdir()
    _chown_tree(dest, UNPRIVILEGED)
    _chown_tree(temp, UNPRIVILEGED)
    _root_s_sticky_folder(dest / "demo-skill")  # the superuser's file in it keeps the old folder from being replaced
    before = state(dest / "demo-skill")
    spec = child_spec("as-user", skill, dest, warm=str(reachable_tmp / "warm"), uid=UNPRIVILEGED)
    report = _run_child(spec, temp)
    assert [NOT_ATOMIC in warning for warning in report["warnings"]] == [True]
    if placed:
        assert report["error"] is None and report["installed"] == [str(dest / "demo-skill")]
        merged = OLD | WIDE | {"shared/lock": b"root's\n", name: b"mine\n"}
        assert state(dest / "demo-skill") == state(write_tree(reachable_tmp / "merged", merged))
        shared = (dest / "demo-skill" / "shared").stat()
        assert (shared.st_uid, stat.S_IMODE(shared.st_mode)) == (0, 0o1777), "the superuser's folder keeps its own"
    else:
        assert report["installed"] is None
        assert report["error"] == f"SkillInstallationException: Failed to install skill to {dest / 'demo-skill'}"
        assert state(dest / "demo-skill") == before, "nothing merged, no temporary file left"
    assert staging_entries(dest) == []


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="drops privileges with Linux system calls")
@pytest.mark.parametrize("read_only", ["references", "references/deep"])
def test_download_holding_a_read_only_folder_leaves_no_temporary_folder(reachable_tmp, read_only):
    """Run as an ordinary user: the fetch removes its temporary folder also where the download made a folder read-only."""
    uid = UNPRIVILEGED if os.geteuid() == 0 else None
    skill = write_tree(reachable_tmp / "skill", NEW)
    (skill / read_only).chmod(0o555)  # the local source's copy keeps the mode
    dest = reachable_tmp / "dest"
    temp = (reachable_tmp / "temp").resolve()
    for folder in (dest, temp):
        folder.mkdir()
        if uid is not None:
            os.chown(folder, uid, uid)
    spec = child_spec("as-user", skill, dest, overwrite=False, warm=str(reachable_tmp / "warm"), uid=uid)
    report = _run_child(spec, temp)
    assert report["error"] is None and report["installed"] == [str(dest / "demo-skill")]
    assert state(dest / "demo-skill") == state(skill)
    assert os.listdir(temp) == [], "the download's temporary folder is gone"


# ---------------------------------------------------------------- platforms without fcntl


def test_catalogue_and_installation_where_the_platform_has_no_fcntl(tmp_path):
    code = """
import asyncio, json, shutil, sys
from pathlib import Path
sys.modules["fcntl"] = None  # as on a platform without it
import vorel_connectors_tools.skills as skills
from vorel_connectors_tools.skills.sources import SkillSource

class Local(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(shutil.copytree(sys.argv[1], Path(temp_dir_path) / "demo-skill"))

catalogue, diagnostics = skills.build_skill_catalog(sys.argv[1])
installed = [str(p) for p in asyncio.run(Local().fetch("s", [sys.argv[2]], overwrite=True))]
print(json.dumps({"catalogue": catalogue, "diagnostics": len(diagnostics), "installed": installed}))
"""
    skill = write_tree(tmp_path / "demo-skill", NEW)
    dest = tmp_path / "dest"
    write_tree(dest / "demo-skill", OLD)
    done = subprocess.run(
        [sys.executable, "-c", code, str(skill), str(dest)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert "<name>demo-skill</name>" in report["catalogue"] and report["diagnostics"] == 0
    assert report["installed"] == [str(dest / "demo-skill")]
    assert state(dest / "demo-skill") == state(write_tree(tmp_path / "merged", OLD | NEW))
    assert staging_entries(dest) == []


@pytest.fixture
def immutable(tmp_path):
    """Set the immutable flag on folders, which even the superuser cannot remove entries from or add to (or another
    flag: "+a", append-only, lets entries be added but none removed or renamed), or on files, which then can be
    neither removed nor replaced by a rename."""
    if shutil.which("chattr") is None:
        pytest.skip("chattr(1) is missing")

    def flag(folder: Path, mode: str = "+i") -> None:
        done = subprocess.run(["chattr", mode, str(folder)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"no immutable flag here: {done.stderr.strip()}")

    yield flag
    # Wherever an installation may have moved a flagged folder.
    subprocess.run(["chattr", "-R", "-f", "-ia", str(tmp_path)], check=False)


# id: (zipped, the immutable folder, relative to the destination)
IMMUTABLE = {
    "merge-over-immutable-sub-folder": (False, "demo-skill/notes"),
    "merge-beside-no-staging-folder": (False, "."),
    "archive-over-immutable-sub-folder": (True, "demo-skill.zip/notes"),
}


@pytest.mark.parametrize(("zipped", "frozen"), IMMUTABLE.values(), ids=IMMUTABLE.keys())
def test_old_folder_that_cannot_be_removed_or_moved_out_of(tmp_path, caplog, immutable, zipped, frozen):
    dest = tmp_path / "dest"
    target = write_tree(dest / ("demo-skill.zip" if zipped else "demo-skill"), OLD)
    immutable(dest / frozen)
    before = state(target)
    source = LocalSource(write_tree(tmp_path / "skill", NEW))
    with caplog.at_level(logging.WARNING):
        if zipped:
            # As when removing the old folder fails: the error itself, before anything is removed.
            with pytest.raises(PermissionError) as caught:
                asyncio.run(source.fetch("s", [dest], zipped, overwrite=True))
            assert caught.value.filename == str(target / "notes")
            assert state(target) == before
        else:
            assert asyncio.run(source.fetch("s", [dest], overwrite=True)) == [target]
            assert state(target) == state(write_tree(tmp_path / "merged", OLD | NEW))
            [record] = caplog.records
            assert record.getMessage().startswith(f"Target path cannot be replaced in one step: {target} (")
            assert record.getMessage().endswith(
                "merging the skill into it in place, the replacement there is not atomic"
            )
    assert staging_entries(dest) == []


# id: a change to an old skill folder merged in place (its folder "notes" is immutable) that stands in the way
IN_PLACE_OBSTACLES = {
    "immutable-folder-the-skill-writes-into": lambda target, flag: flag(target / "references"),
    "append-only-folder-the-skill-writes-into": lambda target, flag: flag(target / "references", "+a"),
    "file-where-the-skill-has-a-folder": lambda target, flag: (target / "scripts").write_bytes(b"mine\n"),
    "folder-where-the-skill-has-a-file": lambda target, flag: (target / "top.txt").mkdir(),
}


@pytest.mark.parametrize("obstacle", IN_PLACE_OBSTACLES.values(), ids=IN_PLACE_OBSTACLES.keys())
def test_merge_in_place_meeting_an_obstacle_leaves_the_old_skill_untouched(tmp_path, immutable, obstacle):
    dest = tmp_path / "dest"
    target = write_tree(dest / "demo-skill", OLD)
    obstacle(target, immutable)
    immutable(target / "notes")
    before = state(target)
    source = LocalSource(write_tree(tmp_path / "skill", WIDE))
    with pytest.raises(SkillInstallationException, match=f"^Failed to install skill to {target}$") as caught:
        asyncio.run(source.fetch("s", [dest], overwrite=True))
    assert isinstance(caught.value.__cause__, OSError)
    assert state(target) == before, "nothing merged, no folder made, no temporary file left"
    assert staging_entries(dest) == []


def _modes_and_contents(target: Path) -> dict:
    """The permission bits of every entry at and below ``target`` (links not followed), with each file's content."""
    entries = [target, *target.rglob("*")] if target.is_dir() else [target]
    return {
        path.relative_to(target).as_posix(): (
            stat.S_IMODE(path.lstat().st_mode),
            path.read_bytes() if stat.S_ISREG(path.lstat().st_mode) else None,
        )
        for path in entries
    }


# id: (zipped, what the old target is, its entry that is flagged ("." for itself), what the install does)
FLAGGED_ENTRIES = {
    "merge-replacing-the-flagged-file": (False, "folder", "references/guide.md", "refused"),
    "merge-beside-the-flagged-file": (False, "folder", "notes/mine.txt", "merged"),
    "merge-beside-a-flagged-sub-folder": (False, "folder", "notes", "merged"),
    "archive-over-a-folder-holding-the-flagged-file": (True, "folder", "notes/mine.txt", "refused"),
    "archive-over-a-folder-holding-a-flagged-sub-folder": (True, "folder", "notes", "refused"),
    "archive-over-the-flagged-folder": (True, "folder", ".", "refused"),
    "folder-over-the-flagged-file": (False, "file", ".", "refused"),
    "archive-over-the-flagged-archive": (True, "archive", ".", "refused"),
}
FLAGS = {"immutable": "+i", "append-only": "+a"}


@pytest.mark.parametrize("placement", ["renameat2", "fallback"])
@pytest.mark.parametrize("flag", FLAGS.values(), ids=FLAGS.keys())
@pytest.mark.parametrize(
    ("zipped", "prior", "flagged", "outcome"), FLAGGED_ENTRIES.values(), ids=FLAGGED_ENTRIES.keys()
)
def test_old_target_holding_a_flagged_entry(
    tmp_path, monkeypatch, caplog, immutable, placement, flag, zipped, prior, flagged, outcome
):
    """An entry flagged immutable or append-only can be neither removed nor renamed over: an install that would have to
    refuses before anything changes, and one that can leave it where it is merges around it in place. Either way nothing
    is left beside the target: no old folder that could not be removed after the new one took its place."""
    if placement == "fallback":
        monkeypatch.setattr(_staging, "_renameat2", lambda: None)
    dest = tmp_path / "dest"
    dest.mkdir()
    target = dest / ("demo-skill.zip" if zipped else "demo-skill")
    PRIORS[prior](target)
    immutable(target / flagged, flag)
    before = _modes_and_contents(target)
    source = LocalSource(write_tree(tmp_path / "skill", WIDE))
    with caplog.at_level(logging.WARNING):
        if outcome == "merged":
            assert asyncio.run(source.fetch("s", [dest], zipped, overwrite=True)) == [target]
            assert state(target) == state(write_tree(tmp_path / "merged", OLD | WIDE))
            assert [NOT_ATOMIC in record.getMessage() for record in caplog.records] == [True]
        else:
            # Wrapped where building or placing the new target fails; as it stands where the old folder that an
            # archive replaces cannot be removed.
            expected = PermissionError if zipped and prior == "folder" else SkillInstallationException
            with pytest.raises(expected) as caught:
                asyncio.run(source.fetch("s", [dest], zipped, overwrite=True))
            error = caught.value if expected is PermissionError else caught.value.__cause__
            assert isinstance(error, PermissionError), error
            assert _modes_and_contents(target) == before, "the old target is as it was"
    assert os.listdir(dest) == [target.name], "nothing left beside the target"


KILLED_IN_PLACE = """
import asyncio, os, shutil, signal, sys
from pathlib import Path
from vorel_connectors_tools.skills.sources import SkillSource

class Local(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return Path(shutil.copytree(sys.argv[1], Path(temp_dir_path) / "demo-skill"))

def kill_before_the_second_rename(event, args):
    if event == "os.rename" and os.fsdecode(args[0]).endswith(".tmp"):
        kill_before_the_second_rename.renames += 1
        if kill_before_the_second_rename.renames == 2:
            os.kill(os.getpid(), signal.SIGKILL)

kill_before_the_second_rename.renames = 0
sys.addaudithook(kill_before_the_second_rename)
asyncio.run(Local().fetch("s", [sys.argv[2]], overwrite=True))
"""


@needs_proc
@pytest.mark.parametrize("next_merge", ["in-place", "staged"])
def test_merge_in_place_killed_leaves_nothing_the_next_merge_keeps(tmp_path, immutable, next_merge):
    """The temporary files of a killed merge into the folder itself go with the next merge, another's stays."""
    dest = tmp_path / "dest"
    target = write_tree(dest / "demo-skill", OLD)
    immutable(target / "notes")
    skill = write_tree(tmp_path / "skill", NEW)
    done = subprocess.run([sys.executable, "-c", KILLED_IN_PLACE, str(skill), str(dest)], timeout=60)
    assert done.returncode == -signal.SIGKILL
    # Every file is written beside its place before the first rename: all but the one renamed are left.
    left = [path for path in target.rglob("*") if path.name.startswith(_staging.PREFIX)]
    assert len(left) == len(NEW) - 1
    if next_merge == "staged":
        subprocess.run(["chattr", "-i", str(target / "notes")], check=True)
    with _live_process() as pid:
        at_work = target / f"{_staging.PREFIX}{pid}-{_start(pid)}-{'cd' * 8}.tmp"
        at_work.write_bytes(b"being written")
        assert asyncio.run(LocalSource(skill).fetch("s", [dest], overwrite=True)) == [target]
        assert not any(path.exists() for path in left), "the killed merge's files are gone"
        assert at_work.read_bytes() == b"being written", "a running process's file stays"
    at_work.unlink()
    assert state(target) == state(write_tree(tmp_path / "merged", OLD | NEW))
    assert staging_entries(dest) == []


FORKED_WHILE_LOCKED = """
import asyncio, os, sys, time
from pathlib import Path
from vorel_connectors_tools.skills.sources import _staging

def fork_a_long_lived_child():  # as a pool worker forked meanwhile by another thread
    pid = os.fork()
    if pid == 0:
        for stream in (1, 2):
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream)  # so that the output ends with its parent
        time.sleep(60)
        os._exit(0)
    print(pid, flush=True)

async def wait_then_fork(dest):
    entering = asyncio.create_task(_staging.serialised(dest).__aenter__())
    await asyncio.sleep(0.3)
    fork_a_long_lived_child()
    await entering

dest = Path(sys.argv[1])
if sys.argv[2] == "folder":
    asyncio.run(_staging.serialised(dest).__aenter__())
    fork_a_long_lived_child()
elif sys.argv[2] == "staging":
    staging = _staging.Staging(dest)
    fork_a_long_lived_child()
else:  # forked while waiting for the folder's lock, which is given after
    asyncio.run(wait_then_fork(dest))
print("locked", flush=True)
os._exit(0)  # this process ends holding its locks, as when killed
"""


@needs_proc
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("lock", ["folder", "staging", "folder-waited-for"])
def test_child_forked_while_locked_does_not_keep_the_lock(tmp_path, lock):
    dest = tmp_path / "dest"
    dest.mkdir()
    held = os.open(dest, os.O_RDONLY)
    if lock == "folder-waited-for":
        fcntl.flock(held, fcntl.LOCK_EX)
    try:
        with subprocess.Popen(
            [sys.executable, "-c", FORKED_WHILE_LOCKED, str(dest), lock], stdout=subprocess.PIPE, text=True
        ) as parent:
            child = int(parent.stdout.readline())
            os.close(held)  # lets the parent have the lock it waits for
            held = -1
            out = parent.stdout.read()
        assert parent.returncode == 0 and out == "locked\n"
        assert os.path.exists(f"/proc/{child}"), "the forked child still runs"
        if lock.startswith("folder"):
            fd = os.open(dest, os.O_RDONLY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError while the child keeps it
            finally:
                os.close(fd)
        else:
            assert len(staging_entries(dest)) == 1
            _staging.clean_stale(dest)
            assert staging_entries(dest) == [], "the staging folder of the ended process is cleaned"
    finally:
        if held >= 0:
            os.close(held)
        with contextlib.suppress(NameError, ProcessLookupError):
            os.kill(child, signal.SIGKILL)


@pytest.mark.parametrize(
    ("kept_in_memory", "copied"), [(1024 * 1024, False), (4, True)], ids=["small-in-memory", "large-beside-it"]
)
@pytest.mark.parametrize("write", ["succeeds", "fails"])
def test_old_content_of_a_mounted_file_is_not_copied_into_the_folder_unless_large(
    tmp_path, monkeypatch, kept_in_memory, copied, write
):
    """A bind-mounted secret written in place keeps its old content in memory, not in a file of the skill's folder."""
    from vorel_connectors_tools.skills.sources import skill_source

    secret = b"the old secret, bind-mounted\n"
    dest = tmp_path / "dest"
    write_tree(dest / "demo-skill", {**OLD, "secret.txt": secret})
    target = dest / "demo-skill"
    # The target's secret.txt stands for a file mounted there.
    real_mount_points = _staging.mount_points
    monkeypatch.setattr(
        _staging,
        "mount_points",
        lambda folder: frozenset({"secret.txt"}) if folder == target else real_mount_points(folder),
    )
    monkeypatch.setattr(skill_source, "_KEPT_IN_MEMORY", kept_in_memory)
    real_write = skill_source._write_in_place
    copies: list[str] = []

    def write_in_place(source, place):
        copies.extend(path.name for path in target.iterdir() if path.is_file() and path.read_bytes() == secret)
        real_write(source, place)
        if write == "fails":
            raise OSError(errno.ENOSPC, "No space left on device", str(place))

    monkeypatch.setattr(skill_source, "_write_in_place", write_in_place)
    skill = write_tree(tmp_path / "skill", {**NEW, "secret.txt": b"the new secret\n"})
    if write == "fails":
        with pytest.raises(SkillInstallationException):
            asyncio.run(LocalSource(skill).fetch("s", [dest], overwrite=True))
        assert (target / "secret.txt").read_bytes() == secret
    else:
        asyncio.run(LocalSource(skill).fetch("s", [dest], overwrite=True))
        assert (target / "secret.txt").read_bytes() == b"the new secret\n"
    # Only a content over the bound is copied beside the file, and no copy outlasts the install.
    assert bool([name for name in copies if name != "secret.txt"]) is copied
    assert staging_entries(target) == []


def _kept_copies(folder: Path) -> dict[str, bytes]:
    return {name: (folder / name).read_bytes() for name in staging_entries(folder) if name.endswith(".kept")}


# id: (the mounted file still mounted at the next merge, how writing it goes then, how putting back its old content
#      goes then, the mounted file's content afterwards ("old", "first" as the failed merge left it, "next"), copy kept)
AFTER_A_FAILED_PUTTING_BACK = {
    "next-merge-fails": (True, "fails", "works", "old", False),
    "next-merge-succeeds": (True, "works", "works", "next", False),
    "next-merge-cannot-put-it-back-either": (True, "works", "fails", "first", True),
    "mount-gone-by-the-next-merge": (False, "works", "works", "next", True),
}


@pytest.mark.parametrize(
    ("mounted", "write", "put_back", "content", "kept"),
    AFTER_A_FAILED_PUTTING_BACK.values(),
    ids=AFTER_A_FAILED_PUTTING_BACK.keys(),
)
def test_old_content_copied_beside_a_mounted_file_outlives_a_merge_that_could_not_put_it_back(
    tmp_path, monkeypatch, mounted, write, put_back, content, kept
):
    """The copy is then the only old content there is: it stays until a merge puts it back into the mounted file (the
    first thing that merge does, which fails with nothing changed where it cannot), and is never removed beforehand.
    Where the file is no longer mounted, the file there is another one: the copy is left as it is."""
    from vorel_connectors_tools.skills.sources import skill_source

    old, first, new = b"the old secret, bind-mounted\n", b"the first new secret\n", b"the next new secret\n"
    dest = tmp_path / "dest"
    target = write_tree(dest / "demo-skill", {**OLD, "secret.txt": old})
    real_mount_points = _staging.mount_points
    real_write, real_put_back = skill_source._write_in_place, skill_source._put_back
    monkeypatch.setattr(skill_source, "_KEPT_IN_MEMORY", 4)
    monkeypatch.setattr(
        _staging,
        "mount_points",
        lambda folder: frozenset({"secret.txt"}) if folder == target else real_mount_points(folder),
    )

    def write_then_fail(source, place):
        real_write(source, place)
        raise OSError(errno.ENOSPC, "No space left on device", str(place))

    def refuse(kept, place):
        raise OSError(errno.EIO, "Input/output error", str(place))

    monkeypatch.setattr(skill_source, "_write_in_place", write_then_fail)
    monkeypatch.setattr(skill_source, "_put_back", refuse)
    with pytest.raises(SkillInstallationException) as caught:
        asyncio.run(
            LocalSource(write_tree(tmp_path / "first", {**NEW, "secret.txt": first})).fetch("s", [dest], overwrite=True)
        )
    [copy] = _kept_copies(target).items()
    assert copy[1] == old and (target / "secret.txt").read_bytes() == first
    assert f"Its old content stays in {target / copy[0]}" in caught.value.__cause__.__notes__

    if not mounted:
        monkeypatch.setattr(_staging, "mount_points", real_mount_points)
    monkeypatch.setattr(skill_source, "_write_in_place", real_write if write == "works" else write_then_fail)
    monkeypatch.setattr(skill_source, "_put_back", real_put_back if put_back == "works" else refuse)
    before = state(target)
    fetch = LocalSource(write_tree(tmp_path / "next", {**NEW, "secret.txt": new})).fetch("s", [dest], overwrite=True)
    if write == "works" and put_back == "works":
        assert asyncio.run(fetch) == [target]
    else:
        with pytest.raises(SkillInstallationException):
            asyncio.run(fetch)
    assert (target / "secret.txt").read_bytes() == {"old": old, "first": first, "next": new}[content]
    assert _kept_copies(target) == (dict([copy]) if kept else {})
    if put_back == "fails":
        assert state(target) == before, "nothing else changed"
    assert [name for name in staging_entries(target) if not name.endswith(".kept")] == []
    assert staging_entries(dest) == []
