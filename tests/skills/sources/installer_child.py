"""Child program of the interruption tests: installs a skill, killing itself on request.

Run as ``python installer_child.py SPEC`` where SPEC is a JSON object:

- ``source``: the source reference; ``server``: the base URL of a GitHub stand-in, or
  null for a local source that copies the folder ``skill``;
- ``zipped``, ``overwrite``: the installation's options; ``fallback``: act as where
  a system call filter refuses ``renameat2`` (EPERM);
- ``mode``: "kill", "race", "mounted", "as-user", "hold" or "busy".

"kill": forks one process per installation, from this single-threaded one. The first
(``dry``) installs into ``dry`` and counts the file-system operations of its
installation: the audited calls from the first one that names the destination on.
Then, for each destination in ``trials``, one (all at once) is killed with SIGKILL just before the
k-th such operation, the ks spread over the count in equal strata, drawn with ``seed``.
Prints ``{"count": n, "ks": [...], "statuses": [...]}`` (wait statuses).

"race": prints "ready", waits for a line on stdin, installs into ``dest`` and prints the installed
paths and the warnings logged, as JSON.

"mounted" (run inside a private mount namespace): runs the commands of ``mounts``, exiting
with status 77 and their error output when one fails; then, given ``killed_writing`` (the path
of a file of the target, mounted there), installs the skill folder ``first_skill`` in a forked
process that is sent SIGKILL once it has written the first bytes at the start of that file, and
reports that process's wait status (``killed``) and the target's content afterwards
(``tree_after_kill``), then runs the commands of ``then``; then, given a ``uid``, loads what an
installation needs and takes that user and group (as "as-user" does); then installs into ``dest``
``times`` times and prints the outcome of each attempt (installed paths, warnings, error), the
target's content (``tree``), the names in ``dest`` and, for each path of ``watch`` (relative to
the target), its owner and permission bits (``owners``).

"as-user": installs once into ``warm`` (so that every module an installation needs is
loaded), then takes the user and group ``uid`` (when not null) and prints the outcome of
one installation into ``dest``.

"hold": takes the lock an installation takes on ``dest`` (a ``flock`` on the folder), prints
"locked", keeps it ``seconds``, then prints what ``dest`` holds (the target's content as
``tree`` and the names in ``dest``) and ends, which releases the lock.

"busy": installs into ``dest`` back to back, printing "busy" once the first installation is done,
until a line comes on stdin or ``seconds`` have passed; then prints the times (``time.monotonic``,
the same clock in every process) at which its installations began and ended, as ``spans``.
"""

import asyncio
import ctypes
import errno
import fcntl
import functools
import json
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback
import zipfile
from pathlib import Path

from vorel_connectors_tools.skills.sources import GitHubSource, SkillSource, _staging

SPEC = json.loads(sys.argv[1])
FILE_EVENTS = ("open", "ctypes.call_function", "fcntl.flock")


class LocalSource(SkillSource):
    def __init__(self, skill: str) -> None:
        self.skill = skill

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "demo-skill"
        shutil.copytree(self.skill, root)
        return root


def install(dest: str, skill: str | None = None) -> list:
    if SPEC["server"] is None:
        source = LocalSource(skill or SPEC["skill"])
    else:
        source = type("LocalGitHubSource", (GitHubSource,), {"API_BASE": SPEC["server"], "SOCKET_TIMEOUT": 5.0})()
    return asyncio.run(source.fetch(SPEC["source"], [dest], SPEC["zipped"], overwrite=SPEC["overwrite"]))


def install_killed_at(dest: str, k: int) -> int:
    """Install into `dest`, sending SIGKILL to this process before the k-th operation; returns the count."""
    count = 0

    def hook(event: str, args: tuple) -> None:
        nonlocal count
        if not (event in FILE_EVENTS or event.startswith(("os.", "shutil."))):
            return
        if count == 0 and not any(
            isinstance(a, (str, bytes, os.PathLike)) and os.fsdecode(a).startswith(dest) for a in args
        ):
            return
        count += 1
        if count == k:
            os.kill(os.getpid(), signal.SIGKILL)

    sys.addaudithook(hook)
    install(dest)
    return count


def start_child(work) -> int:
    """Run `work` in a forked process; returns its pid."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            work()
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.stderr.flush()
        os._exit(code)
    return pid


def wait_child(pid: int) -> int:
    return os.waitpid(pid, 0)[1]


def kill_trials() -> dict:
    count_file = Path(SPEC["dry"]).with_name("count")
    status = wait_child(start_child(lambda: count_file.write_text(str(install_killed_at(SPEC["dry"], 0)))))
    assert status == 0, "the installation that is not killed succeeds"
    count = int(count_file.read_text())
    trials = SPEC["trials"]
    rng = random.Random(SPEC["seed"])
    strata = [(count * i // len(trials) + 1, count * (i + 1) // len(trials)) for i in range(len(trials))]
    ks = [rng.randint(low, max(low, high)) for low, high in strata]
    # The trials are independent (one destination each) and run side by side.
    pids = [start_child(functools.partial(install_killed_at, dest, k)) for dest, k in zip(trials, ks, strict=True)]
    statuses = [wait_child(pid) for pid in pids]
    return {"count": count, "ks": ks, "statuses": statuses}


WARNINGS: list[str] = []


class Keep(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        WARNINGS.append(record.getMessage())


def race() -> dict:
    print("ready", flush=True)
    sys.stdin.readline()
    return {"installed": [str(p) for p in install(SPEC["dest"])], "warnings": WARNINGS}


def attempt(dest: str) -> dict:
    """One installation into `dest`: its installed paths or its error, and the warnings it logged."""
    del WARNINGS[:]
    try:
        installed, error = [str(p) for p in install(dest)], None
    except Exception as exc:
        installed, error = None, f"{type(exc).__name__}: {exc}"
    return {"installed": installed, "error": error, "warnings": list(WARNINGS)}


def tree(target: Path) -> dict | None:
    """A folder's files (hex content; folders as null) or an archive's entries, by relative path."""
    if target.is_dir():
        return {
            Path(current, name).relative_to(target).as_posix(): (
                Path(current, name).read_bytes().hex() if name in files else None
            )
            for current, folders, files in os.walk(target)
            for name in folders + files
        }
    if zipfile.is_zipfile(target):
        with zipfile.ZipFile(target) as archive:
            return {name: archive.read(name).hex() for name in archive.namelist()}
    return None


def install_killed_writing(path: str) -> None:
    """Install ``first_skill``, sending SIGKILL to this process once a write at the start of the file ``path`` is done."""
    real_pwrite = os.pwrite

    def pwrite(fd: int, data, offset: int) -> int:
        done = real_pwrite(fd, data, offset)
        if offset == 0 and os.readlink(f"/proc/self/fd/{fd}") == path:
            os.kill(os.getpid(), signal.SIGKILL)
        return done

    os.pwrite = pwrite
    install(SPEC["dest"], SPEC["first_skill"])


def mounted() -> dict:
    for command in SPEC["mounts"]:
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{command}: {done.stderr.strip()}", file=sys.stderr)
            sys.exit(77)
    target = Path(SPEC["dest"], "demo-skill.zip" if SPEC["zipped"] else "demo-skill")
    report = {}
    if SPEC.get("killed_writing") is not None:
        status = wait_child(start_child(lambda: install_killed_writing(str(target / SPEC["killed_writing"]))))
        report.update(killed=status, tree_after_kill=tree(target))
        for command in SPEC.get("then", []):
            subprocess.run(command, check=True)
    if SPEC.get("uid") is not None:
        install(SPEC["warm"])
        become(SPEC["uid"])
    attempts = [attempt(SPEC["dest"]) for _ in range(SPEC["times"])]
    owners = {
        name: [os.stat(target / name).st_uid, os.stat(target / name).st_mode & 0o7777] for name in SPEC.get("watch", [])
    }
    return {
        **report,
        "attempts": attempts,
        "tree": tree(target),
        "entries": sorted(os.listdir(SPEC["dest"])),
        "owners": owners,
    }


def become(uid: int) -> None:
    """Take the user and group ``uid`` for good."""
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def as_user() -> dict:
    install(SPEC["warm"])
    if SPEC["uid"] is not None:
        become(SPEC["uid"])
    return attempt(SPEC["dest"])


def hold() -> dict:
    folder = os.open(SPEC["dest"], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(folder, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(SPEC["seconds"])
    target = Path(SPEC["dest"], "demo-skill.zip" if SPEC["zipped"] else "demo-skill")
    return {"tree": tree(target), "entries": sorted(os.listdir(SPEC["dest"]))}


def busy() -> dict:
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    ends = time.monotonic() + SPEC["seconds"]
    spans = []
    while not stop.is_set() and time.monotonic() < ends:
        began = time.monotonic()
        install(SPEC["dest"])
        spans.append((began, time.monotonic()))
        if len(spans) == 1:
            print("busy", flush=True)
    return {"spans": spans}


def refused(*args) -> int:
    ctypes.set_errno(errno.EPERM)
    return -1


if __name__ == "__main__":
    if SPEC["fallback"]:
        _staging._renameat2 = lambda: refused
    logging.getLogger().addHandler(Keep(logging.WARNING))
    mode = SPEC["mode"]
    modes = {"kill": kill_trials, "race": race, "mounted": mounted, "as-user": as_user, "hold": hold, "busy": busy}
    print(json.dumps(modes[mode]()))
