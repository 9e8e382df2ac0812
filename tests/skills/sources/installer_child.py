"""Child program of the interruption tests: installs a skill, killing itself on request.

Run as ``python installer_child.py SPEC`` where SPEC is a JSON object:

- ``source``: the source reference; ``server``: the base URL of a GitHub stand-in, or
  null for a local source that copies the folder ``skill``;
- ``zipped``, ``overwrite``: the installation's options; ``fallback``: act as where
  the system has no ``renameat2``;
- ``mode``: "kill" or "race".

"kill": forks one process per installation, from this single-threaded one. The first
(``dry``) installs into ``dry`` and counts the file-system operations of its
installation: the audited calls from the first one that names the destination on.
Then, for each destination in ``trials``, one (all at once) is killed with SIGKILL just before the
k-th such operation, the ks spread over the count in equal strata, drawn with ``seed``.
Prints ``{"count": n, "ks": [...], "statuses": [...]}`` (wait statuses).

"race": prints "ready", waits for a line on stdin, installs into ``dest`` and prints the installed
paths and the warnings logged, as JSON.
"""

import asyncio
import functools
import json
import logging
import os
import random
import shutil
import signal
import sys
import traceback
from pathlib import Path

from vorel_connectors_tools.skills.sources import GitHubSource, SkillSource, _staging

SPEC = json.loads(sys.argv[1])
FILE_EVENTS = ("open", "ctypes.call_function", "fcntl.flock")


class LocalSource(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "demo-skill"
        shutil.copytree(SPEC["skill"], root)
        return root


def install(dest: str) -> list:
    if SPEC["server"] is None:
        source = LocalSource()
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


def race() -> dict:
    warnings: list[str] = []

    class Keep(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            warnings.append(record.getMessage())

    logging.getLogger().addHandler(Keep(logging.WARNING))
    print("ready", flush=True)
    sys.stdin.readline()
    return {"installed": [str(p) for p in install(SPEC["dest"])], "warnings": warnings}


if __name__ == "__main__":
    if SPEC["fallback"]:
        _staging._renameat2 = lambda: None
    print(json.dumps(kill_trials() if SPEC["mode"] == "kill" else race()))
