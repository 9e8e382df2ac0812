"""Batch installation against the local GitHub stand-in, side by side with one-by-one awaits.

For n generated skills served by the stand-in on 127.0.0.1, it installs every skill
(a) as one `SkillFactory.create_multiple` batch and (b) by awaiting the same
requests one after another, alternating (a) and (b) over several rounds into fresh
folders. It prints the median wall times, their ratio, how the batch time grows from
50 to 200 skills, and the batch's peak traced memory; once with the stand-in
answering at once and once with each reply delayed by 20 ms, a stand-in for the
round trip to a remote API.

Run with the environment's interpreter: .venv/bin/python bench/batch_install.py [rounds]
"""

import asyncio
import multiprocessing
import statistics
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from servers.github import GitHubHandler, Repository, github_server

from vorel_connectors_tools.skills import SkillFactory
from vorel_connectors_tools.skills.sources import GitHubSource

FILES_PER_SKILL = 4


class DelayedHandler(GitHubHandler):
    delay = 0.0

    def do_GET(self) -> None:
        if self.delay:
            time.sleep(self.delay)
        super().do_GET()


def make_repository(root: Path, count: int) -> None:
    for i in range(count):
        skill = root / "skills" / f"skill-{i:03d}"
        (skill / "scripts").mkdir(parents=True)
        (skill / "SKILL.md").write_text(
            f"---\nname: skill-{i:03d}\ndescription: Generated skill number {i} for the batch benchmark.\n---\n\n"
            + "Steps to follow.\n" * 40
        )
        for j in range(FILES_PER_SKILL - 1):
            (skill / "scripts" / f"step_{j}.py").write_text(f"print({i}, {j})\n" * 80)


def requests(source_type: type, count: int, destination: Path) -> list:
    return [
        SkillFactory.create_skill(source_type, "bench/skills", [str(destination)], directory=f"skills/skill-{i:03d}")
        for i in range(count)
    ]


async def run_batch(source_type: type, count: int, destination: Path) -> float:
    started = time.perf_counter()
    batch = await SkillFactory.create_multiple(*requests(source_type, count, destination))
    elapsed = time.perf_counter() - started
    assert len(batch) == count and not batch.has_failures, batch.failed[:1]
    return elapsed


async def run_one_by_one(source_type: type, count: int, destination: Path) -> float:
    started = time.perf_counter()
    for request in requests(source_type, count, destination):
        await request
    return time.perf_counter() - started


def serve_repository(repo: Path, delay: float, urls: multiprocessing.Queue, stop) -> None:
    """Child process: run the stand-in over `repo` until `stop` is set."""
    handler = type("Handler", (DelayedHandler,), {"delay": delay})
    with github_server([Repository("bench", "skills", {"main": repo})], handler=handler) as server:
        urls.put(server.url)
        stop.wait()


def measure(repo: Path, work: Path, rounds: int, delay: float) -> None:
    # The stand-in runs in a process of its own, as a remote API would, so that its
    # threads don't compete with the installer's for this interpreter's lock.
    context = multiprocessing.get_context("spawn")
    urls, stop = context.Queue(), context.Event()
    child = context.Process(target=serve_repository, args=(repo, delay, urls, stop), daemon=True)
    child.start()
    try:
        url = urls.get(timeout=60)
        local = type("LocalGitHubSource", (GitHubSource,), {"API_BASE": url})
        batch_times: dict[int, list[float]] = {50: [], 200: []}
        sequential: list[float] = []
        for r in range(rounds):
            batch_times[50].append(asyncio.run(run_batch(local, 50, work / f"b50-{r}")))
            sequential.append(asyncio.run(run_one_by_one(local, 50, work / f"s50-{r}")))
            batch_times[200].append(asyncio.run(run_batch(local, 200, work / f"b200-{r}")))
        tracemalloc.start()
        asyncio.run(run_batch(local, 50, work / "memory"))
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    finally:
        stop.set()
        child.join(timeout=10)
    b50, s50, b200 = (statistics.median(v) for v in (batch_times[50], sequential, batch_times[200]))
    print(f"reply delay {delay * 1000:.0f} ms, {rounds} rounds, {FILES_PER_SKILL} files per skill:")
    print(f"  50 skills, create_multiple:     {b50 * 1000:8.1f} ms (median)")
    print(f"  50 skills, awaited one by one:  {s50 * 1000:8.1f} ms (median)")
    print(f"  ratio batch / one by one:       {b50 / s50:8.3f}")
    print(f"  200 skills, create_multiple:    {b200 * 1000:8.1f} ms (median), {b200 / b50:.2f}x the 50-skill time")
    print(f"  peak traced memory, 50-skill batch: {peak / 1e6:.1f} MB")


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = Path(tmp)
        make_repository(tmp_path / "repo", 200)
        for delay in (0.0, 0.02):
            measure(tmp_path / "repo", tmp_path / f"work-{delay}", rounds, delay)


if __name__ == "__main__":
    main()
