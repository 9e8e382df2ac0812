"""Installs over a network with round trips: the sources against a kept-alive httpx client making the same requests.

A local HTTPS stand-in of the GitHub contents API (trustme certificates, in a
process of its own) adds 30 ms to every new connection and 30 ms to every
request, as a remote API's round trip would. It serves 20 skills of 20 files
each (7 beside SKILL.md, 6 in each of two sub-folders): one install makes 24
requests (the pre-flight listing, the skill's listing, two sub-folder listings
and 20 files).

Side by side, alternating over several rounds, the script measures
(a) one `GitHubSource.fetch` against an `httpx.Client` sending the same 24
requests, one after another, over one kept-alive connection; and (b) a batch of
20 installs (`SkillFactory.create_multiple`) against an `httpx.AsyncClient`
sending the same 480 requests as 20 concurrent sequences, each over one
kept-alive connection. Both clients trust the stand-in's certificate authority
through a TLS context built once. It prints the medians, their ratios and how
many connections and requests the stand-in saw for each.
Goal: one install at most 1.25x, a batch of 20 at most 1.5x the httpx client.

Run with the environment's interpreter: .venv/bin/python bench/install_network.py [rounds]
"""

import asyncio
import multiprocessing
import os
import ssl
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import httpx
import trustme
from servers.github import GitHubHandler, Repository, github_server

from vorel_connectors_tools.skills import SkillFactory
from vorel_connectors_tools.skills.sources import GitHubSource

SKILLS = 20
CONNECTION_DELAY = 0.03
REQUEST_DELAY = 0.03


class RoundTripHandler(GitHubHandler):
    """The GitHub stand-in with a round trip's delay on every new connection and every request."""

    def setup(self) -> None:
        time.sleep(CONNECTION_DELAY)
        super().setup()

    def do_GET(self) -> None:
        time.sleep(REQUEST_DELAY)
        super().do_GET()


def make_repository(root: Path) -> None:
    for i in range(SKILLS):
        skill = root / "skills" / f"skill-{i:02d}"
        for folder in ("scripts", "references"):
            (skill / folder).mkdir(parents=True)
        (skill / "SKILL.md").write_text(
            f"---\nname: skill-{i:02d}\ndescription: Generated skill number {i} for the network benchmark.\n---\n\n"
            + "Steps to follow.\n" * 40
        )
        for j in range(7):
            (skill / f"note_{j}.md").write_text(f"Note {j} of skill {i}.\n" * 60)
        for j in range(6):
            (skill / "scripts" / f"step_{j}.py").write_text(f"print({i}, {j})\n" * 80)
            (skill / "references" / f"ref_{j}.md").write_text(f"Reference {j}.\n" * 120)


def serve_repository(repo: Path, cert_file: str, urls, commands, replies) -> None:
    """Child process: run the stand-in over `repo`; answer "counts" with what it saw since the last time."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file)
    repositories = [Repository("bench", "skills", {"main": repo})]
    with github_server(repositories, ssl_context=context, host_name="localhost", handler=RoundTripHandler) as server:
        urls.put(server.url)
        while commands.get() != "stop":
            state = server.running.state
            replies.put((len(state.connections), [(r.path, r.headers.get("accept", "")) for r in state.requests]))
            state.connections.clear()
            state.requests.clear()


class StandIn:
    def __init__(self, repo: Path, cert_file: str) -> None:
        context = multiprocessing.get_context("spawn")
        urls, self.commands, self.replies = context.Queue(), context.Queue(), context.Queue()
        self.process = context.Process(
            target=serve_repository, args=(repo, cert_file, urls, self.commands, self.replies), daemon=True
        )
        self.process.start()
        self.url: str = urls.get(timeout=60)

    def counts(self) -> tuple[int, list[tuple[str, str]]]:
        """(connections, [(path, accept)]) since the last call."""
        # Handler threads record a request before answering it; by now every answer has been read.
        self.commands.put("counts")
        return self.replies.get(timeout=60)

    def stop(self) -> None:
        self.commands.put("stop")
        self.process.join(timeout=10)


def source_class(url: str) -> type:
    return type("BenchGitHubSource", (GitHubSource,), {"API_BASE": url})


def skill_request(source: type, i: int, destination: Path):
    return SkillFactory.create_skill(source, "bench/skills", [str(destination)], directory=f"skills/skill-{i:02d}")


async def install_one(source: type, destination: Path) -> float:
    started = time.perf_counter()
    [installed] = await skill_request(source, 0, destination)
    elapsed = time.perf_counter() - started
    assert len(list(installed.rglob("*.*"))) == 20
    return elapsed


async def install_batch(source: type, destination: Path) -> float:
    started = time.perf_counter()
    batch = await SkillFactory.create_multiple(*(skill_request(source, i, destination) for i in range(SKILLS)))
    elapsed = time.perf_counter() - started
    assert len(batch) == SKILLS and not batch.has_failures, batch.failed[:1]
    return elapsed


HEADERS = {"User-Agent": "vorel-connectors-tools"}


def replay_one(base: str, requests: list[tuple[str, str]], tls: ssl.SSLContext) -> float:
    started = time.perf_counter()
    with httpx.Client(verify=tls) as client:
        for path, accept in requests:
            client.get(base + path, headers={**HEADERS, "Accept": accept}).raise_for_status()
    return time.perf_counter() - started


async def replay_batch(base: str, sequences: list[list[tuple[str, str]]], tls: ssl.SSLContext) -> float:
    async def walk(client: httpx.AsyncClient, requests: list[tuple[str, str]]) -> None:
        for path, accept in requests:
            (await client.get(base + path, headers={**HEADERS, "Accept": accept})).raise_for_status()

    started = time.perf_counter()
    limits = httpx.Limits(max_connections=len(sequences), max_keepalive_connections=len(sequences))
    async with httpx.AsyncClient(verify=tls, limits=limits) as client:
        await asyncio.gather(*(walk(client, requests) for requests in sequences))
    return time.perf_counter() - started


def by_skill(requests: list[tuple[str, str]]) -> list[list[tuple[str, str]]]:
    """The requests of a batch split into one sequence per skill, in the order each install made them."""
    sequences: dict[str, list[tuple[str, str]]] = {}
    for path, accept in requests:
        skill = next(part for part in path.split("?")[0].split("/") if part.startswith("skill-"))
        sequences.setdefault(skill, []).append((path, accept))
    return list(sequences.values())


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = Path(tmp)
        authority = trustme.CA()
        ca_file, cert_file = tmp_path / "ca.pem", tmp_path / "server.pem"
        authority.cert_pem.write_to_path(str(ca_file))
        authority.issue_cert("localhost").private_key_and_cert_chain_pem.write_to_path(str(cert_file))
        os.environ["SSL_CERT_FILE"] = str(ca_file)  # read when the sources build their TLS context
        tls = ssl.create_default_context(cafile=str(ca_file))
        make_repository(tmp_path / "repo")
        stand_in = StandIn(tmp_path / "repo", str(cert_file))
        try:
            source = source_class(stand_in.url)
            times: dict[str, list[float]] = {"one": [], "one-httpx": [], "batch": [], "batch-httpx": []}
            connections: dict[str, int] = {}
            request_counts: dict[str, int] = {}
            for r in range(rounds):
                times["one"].append(asyncio.run(install_one(source, tmp_path / f"one-{r}")))
                connections["one"], one_requests = stand_in.counts()
                request_counts["one"] = len(one_requests)
                times["one-httpx"].append(replay_one(stand_in.url, one_requests, tls))
                connections["one-httpx"], replayed = stand_in.counts()
                request_counts["one-httpx"] = len(replayed)
                times["batch"].append(asyncio.run(install_batch(source, tmp_path / f"batch-{r}")))
                connections["batch"], batch_requests = stand_in.counts()
                request_counts["batch"] = len(batch_requests)
                times["batch-httpx"].append(asyncio.run(replay_batch(stand_in.url, by_skill(batch_requests), tls)))
                connections["batch-httpx"], replayed = stand_in.counts()
                request_counts["batch-httpx"] = len(replayed)
        finally:
            stand_in.stop()
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(
        f"{rounds} alternating rounds; stand-in delay {CONNECTION_DELAY * 1000:.0f} ms per new connection and "
        f"{REQUEST_DELAY * 1000:.0f} ms per request; medians (connections / requests of the last round):"
    )
    rows = [
        ("one install, GitHubSource.fetch", "one"),
        ("one install, httpx.Client, one connection", "one-httpx"),
        (f"batch of {SKILLS}, create_multiple", "batch"),
        (f"batch of {SKILLS}, httpx.AsyncClient, one connection per skill", "batch-httpx"),
    ]
    for label, name in rows:
        print(f"  {label:<62} {medians[name] * 1000:8.1f} ms   {connections[name]:4d} / {request_counts[name]}")
    print(f"  ratio one install / httpx:    {medians['one'] / medians['one-httpx']:.3f} (goal: 1.25 or less)")
    print(f"  ratio batch of {SKILLS} / httpx:  {medians['batch'] / medians['batch-httpx']:.3f} (goal: 1.5 or less)")


if __name__ == "__main__":
    main()
