"""A single install into a folder that another process installs into back to back, against one uncontended.

Another process (tests/skills/sources/installer_child.py, "busy") installs a local skill
of FILES files into one destination folder again and again. This process installs the
same skill there once per round, after a short random pause, and counts the busy
process's installations that ended while it waited (the one already under way
included). It prints, side by side, the median time of an uncontended install, of a
contended one and their ratio, with the counts, for the waiter as it is (the process's
queue for the folder, whose thread waits in the system's blocking lock), for a waiter
that tries the lock again after pauses of 2 to 50 ms on the event loop (what an install
falls back on where no thread can be started), and for the system's blocking lock taken
on the loop's own thread (as fair as the system makes it, but it holds the loop for the
whole wait).

Run with the environment's interpreter: .venv/bin/python bench/contended_install.py [rounds]
"""

import asyncio
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from vorel_connectors_tools.skills.sources import SkillSource, _staging

CHILD = Path(__file__).resolve().parent.parent / "tests" / "skills" / "sources" / "installer_child.py"
FILES = 60
FILE_SIZE = 65_536
BUSY_SECONDS = 300.0


class LocalSource(SkillSource):
    def __init__(self, skill: Path) -> None:
        self.skill = skill

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path) / "demo-skill"
        shutil.copytree(self.skill, root)
        return root


def make_skill(root: Path) -> Path:
    (root / "scripts").mkdir(parents=True)
    (root / "SKILL.md").write_text("---\nname: demo-skill\ndescription: A skill of many files.\n---\n\n# Steps\n")
    for i in range(FILES - 1):
        (root / "scripts" / f"step_{i:02d}.py").write_bytes(os.urandom(FILE_SIZE))
    return root


def install_once(source: SkillSource, dest: Path) -> tuple[float, float]:
    began = time.monotonic()
    asyncio.run(source.fetch("s", [dest], True, overwrite=True))
    return began, time.monotonic()


def uncontended(source: SkillSource, dest: Path, rounds: int) -> list[float]:
    spans = []
    for _ in range(rounds):
        time.sleep(random.uniform(0.0, 0.03))
        spans.append(install_once(source, dest))
    return [end - began for began, end in spans]


def contended(source: SkillSource, skill: Path, dest: Path, work: Path, rounds: int) -> tuple[list, list, list]:
    """The waiter's times, how many busy installs ended during each, and the busy installs' own times."""
    spec = {
        "mode": "busy",
        "source": "s",
        "server": None,
        "skill": str(skill),
        "zipped": True,
        "overwrite": True,
        "fallback": False,
        "dest": str(dest),
        "seconds": BUSY_SECONDS,
    }
    env = {**os.environ, "TMPDIR": str(work)}
    with subprocess.Popen(
        [sys.executable, str(CHILD), json.dumps(spec)],
        env=env,
        text=True,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    ) as child:
        try:
            assert child.stdout.readline() == "busy\n"
            mine = []
            for _ in range(rounds):
                time.sleep(random.uniform(0.0, 0.03))
                mine.append(install_once(source, dest))
            out, _ = child.communicate("stop\n", timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
    busy = json.loads(out)["spans"]
    ahead = [sum(1 for _, end in busy if began < end < ended) for began, ended in mine]
    return [end - began for began, end in mine], ahead, [end - began for began, end in busy]


async def tried_again(fd: int) -> bool:
    await _staging._try_for_lock(fd)
    return True


async def blocking_on_the_loop(fd: int) -> bool:
    try:
        _staging._lock(fd, wait=True)
    except BaseException:
        _staging._close_lock_file(fd)
        raise
    return True


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    waiters = {
        "blocking flock, folder queue": _staging._wait_for_lock,
        "tried again every 2-50 ms": tried_again,
        "blocking flock on the loop": blocking_on_the_loop,
    }
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = Path(tmp)
        skill = make_skill(tmp_path / "skill" / "demo-skill")
        source = LocalSource(skill)
        print(f"{rounds} rounds, a skill of {FILES} files of {FILE_SIZE} bytes, {os.cpu_count()} cores")
        print(
            f"{'waiter':28} {'alone (ms)':>11} {'contended (ms)':>15} {'ratio':>6} {'max (ms)':>9} "
            f"{'ahead: median':>14} {'max':>4} {'busy install (ms)':>18}"
        )
        for label, waiter in waiters.items():
            _staging._wait_for_lock = waiter
            work = tmp_path / label.replace(" ", "-")
            work.mkdir()
            dest = work / "dest"
            alone = uncontended(source, dest, rounds)
            times, ahead, busy = contended(source, skill, dest, work, rounds)
            print(
                f"{label:28} {statistics.median(alone) * 1000:11.1f} {statistics.median(times) * 1000:15.1f} "
                f"{statistics.median(times) / statistics.median(alone):6.2f} {max(times) * 1000:9.1f} "
                f"{statistics.median(ahead):14.1f} {max(ahead):4d} {statistics.median(busy) * 1000:18.1f}"
            )


if __name__ == "__main__":
    main()
