"""Kept-alive connections of the sources: reuse within a fetch and a batch, and every guard still holding on them."""

import asyncio
import contextlib
import contextvars
import gc
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from helpers import file_bytes, write_tree
from servers.base import RecordingHandler, serve
from servers.clawhub import RegistrySkill, serve_registry
from servers.github import GitHubHandler, Reply, Repository, github_server, json_reply, redirect_reply

from vorel_connectors_tools.skills import SkillFactory
from vorel_connectors_tools.skills.exceptions.exception import SkillInstallationException
from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource, _http, _scope

SKILL_MD = b"---\nname: pdf\ndescription: Work with PDF files.\n---\n\n# PDF\n"
TOKEN = "ghp_pooled0123456789"


def local_github(url: str, **constants) -> type[GitHubSource]:
    return type("LocalGitHub", (GitHubSource,), {"API_BASE": url, "SOCKET_TIMEOUT": 5.0, **constants})


def skill_files(name: str, count: int) -> dict[str, bytes]:
    """A skill of ``count`` files, two of them in sub-folders."""
    files = {f"skills/{name}/SKILL.md": SKILL_MD.replace(b"pdf", name.encode())}
    files.update({f"skills/{name}/docs/d{i}.md": b"doc %d\n" % i for i in range(count // 2)})
    files.update({f"skills/{name}/n{i}.md": b"note %d\n" % i for i in range(count - 1 - count // 2)})
    return files


def connections_of(running) -> int:
    return len(running.state.connections)


# --- reuse ---------------------------------------------------------------------------------------


async def install_from_github(tmp_path: Path, tls_context) -> tuple[object, list[Path]]:
    repo = write_tree(tmp_path / "repo", skill_files("pdf", 6))
    host = "localhost" if tls_context else "127.0.0.1"
    with github_server([Repository("owner", "repo", {"main": repo})], ssl_context=tls_context, host_name=host) as api:
        installed = await local_github(api.url)().fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
        return api.running, installed


async def install_from_clawhub(tmp_path: Path, tls_context) -> tuple[object, list[Path]]:
    with serve_registry({"demo": RegistrySkill()}) as registry:
        installed = await ClawHubSource(registry.url).fetch("demo", [str(tmp_path / "out")])
        return registry, installed


@pytest.mark.parametrize(
    ("install", "tls", "requests"),
    [
        # pre-flight listing, download listing, the docs listing and six files
        (install_from_github, False, 9),
        (install_from_github, True, 9),
        # skill record, security scan, archive
        (install_from_clawhub, False, 3),
    ],
    ids=["github-http", "github-https", "clawhub"],
)
async def test_one_install_makes_its_requests_on_one_connection_and_closes_it(
    tmp_path, request, install, tls, requests
):
    running, installed = await install(tmp_path, request.getfixturevalue("local_authority") if tls else None)
    assert installed and (installed[0] / "SKILL.md").exists()
    assert len(running.state.requests) == requests
    assert connections_of(running) == 1
    assert running.state.wait_until_all_closed(), "the fetch left a connection open"


async def test_a_batch_shares_kept_alive_connections_and_closes_them(tmp_path):
    count = 8
    files: dict[str, bytes] = {}
    for i in range(count):
        files.update(skill_files(f"s{i}", 5))
    repo = write_tree(tmp_path / "repo", files)
    with github_server([Repository("owner", "repo", {"main": repo})]) as api:
        source = local_github(api.url)
        batch = await SkillFactory.create_multiple(
            *(
                SkillFactory.create_skill(source, f"owner/repo@main/skills/s{i}", [str(tmp_path / "out")])
                for i in range(count)
            )
        )
        assert not batch.has_failures, batch.failed
        assert len(api.requests) == count * 8
        # At most one connection for each installation running at once, whatever the number of requests.
        assert connections_of(api.running) <= count
        assert api.running.state.wait_until_all_closed(), "the batch left a connection open"
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [f"s{i}" for i in range(count)]


class BarrierHandler(GitHubHandler):
    """Answers a file download only once every installation of the batch has one waiting (or after 5 s, with 500)."""

    def do_GET(self) -> None:
        if self.path.startswith("/raw/") and self.path.endswith("/SKILL.md"):
            try:
                self.state.data["barrier"].wait()
            except threading.BrokenBarrierError:
                self.record()
                self.send(Reply(500, b"{}"))
                return
        super().do_GET()


async def test_a_batch_runs_every_installation_at_once_with_few_default_threads(tmp_path):
    """With an event loop whose default pool has two threads, six downloads still wait at the same time."""
    count = 6
    files: dict[str, bytes] = {}
    for i in range(count):
        files.update(skill_files(f"s{i}", 2))
    repo = write_tree(tmp_path / "repo", files)
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(2))
    with github_server([Repository("owner", "repo", {"main": repo})], handler=BarrierHandler) as api:
        api.running.state.data["barrier"] = threading.Barrier(count, timeout=5)
        source = local_github(api.url)
        batch = await SkillFactory.create_multiple(
            *(
                SkillFactory.create_skill(source, f"owner/repo@main/skills/s{i}", [str(tmp_path / "out")])
                for i in range(count)
            )
        )
    assert not batch.has_failures, [str(result.error) for result in batch.failed]


# --- the token over pooled connections -------------------------------------------------------------


async def test_the_token_stays_with_its_origin_over_pooled_connections_after_a_redirect(tmp_path):
    """The API origin's connection and the other origin's connection each serve several requests; only the API's carry the token."""
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "other.md": b"other\n"})
    with github_server([Repository("owner", "repo", {"main": repo})]) as api:
        other = api.at("localhost")  # the same server under another host name: another origin
        raw = f"{api.url}/raw/owner/repo/main"
        listing = [
            {
                "type": "file",
                "name": "SKILL.md",
                "path": "skills/pdf/SKILL.md",
                "download_url": f"{raw}/skills/pdf/SKILL.md",
            },
            {"type": "file", "path": "skills/pdf/a.md", "download_url": f"{api.url}/moved/a.md"},
            {"type": "file", "path": "skills/pdf/b.md", "download_url": f"{other}/raw/owner/repo/main/other.md"},
            {"type": "file", "path": "skills/pdf/c.md", "download_url": f"{raw}/other.md"},
            {"type": "file", "path": "skills/pdf/d.md", "download_url": f"{api.url}/moved/d.md"},
        ]
        api.replies["/repos/owner/repo/contents/skills/pdf?ref=main"] = json_reply(listing)
        for name in ("a", "d"):
            api.replies[f"/moved/{name}.md"] = redirect_reply(f"{other}/raw/owner/repo/main/other.md", 307)
        installed = await local_github(api.url)().fetch(
            "owner/repo@main/skills/pdf", [str(tmp_path / "out")], token=TOKEN
        )
        requests = list(api.requests)
    assert file_bytes(installed[0]) == {"SKILL.md": SKILL_MD, **{f"{n}.md": b"other\n" for n in "abcd"}}
    api_host = api.url.removeprefix("http://")
    hosts_by_connection: dict[int, set[str]] = {}
    for recorded in requests:
        hosts_by_connection.setdefault(recorded.connection, set()).add(recorded.headers["host"])
        expected = f"Bearer {TOKEN}" if recorded.headers["host"] == api_host else None
        assert recorded.headers.get("authorization") == expected, recorded.raw_line
    assert sorted(hosts_by_connection.values(), key=sorted) == [{api_host}, {other.removeprefix("http://")}]
    assert len(requests) == 9


# --- connections that the server ends -----------------------------------------------------------


class ClosingHandler(GitHubHandler):
    """Keep-alive in name only: the connection ends after its first reply, without a word, or on its second request."""

    def do_GET(self) -> None:
        mode = self.state.data["mode"]
        if mode == "at-next-request" and getattr(self, "answered", False):
            self.close_connection = True
            return
        super().do_GET()
        self.answered = True
        if mode == "after-reply":
            self.close_connection = True


@pytest.mark.parametrize("mode", ["after-reply", "at-next-request"])
async def test_a_kept_alive_connection_the_server_has_ended_is_replaced(tmp_path, mode):
    repo = write_tree(tmp_path / "repo", skill_files("pdf", 4))
    with github_server([Repository("owner", "repo", {"main": repo})], handler=ClosingHandler) as api:
        api.running.state.data["mode"] = mode
        installed = await local_github(api.url)().fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
    expected = {name.removeprefix("skills/pdf/"): data for name, data in skill_files("pdf", 4).items()}
    assert file_bytes(installed[0]) == expected
    # Seven requests (the skill's listing twice) answered, each on a connection of its own: no ended one was used again.
    assert len(api.requests) == 7
    assert sorted(r.connection for r in api.requests) == api.running.state.connections


class CutReplyHandler(GitHubHandler):
    """Ends the connection part-way through the reply of one file, after the reply of every earlier request."""

    def do_GET(self) -> None:
        if not self.path.endswith("/cut.md"):
            super().do_GET()
            return
        self.record()
        head, body = self.state.data["cut"]
        self.wfile.write(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + body)
        self.wfile.flush()
        self.close_connection = True


@pytest.mark.parametrize(
    "cut",
    [
        (b"Content-Length: 100\r\n", b""),
        (b"Content-Length: 100\r\n", b"x" * 50),
        (b"Transfer-Encoding: chunked\r\n", b"64\r\n" + b"x" * 50),
        (b"Transfer-Encoding: chunked\r\n", b"32\r\n" + b"x" * 50 + b"\r\n"),
    ],
    ids=["after-head", "mid-body", "mid-chunk", "before-last-chunk"],
)
async def test_a_reply_the_server_cuts_short_fails_the_install(tmp_path, cut):
    """A file whose connection ends before its declared length (or its last chunk) is never installed cut short."""
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/cut.md": b"x" * 100})
    with github_server([Repository("owner", "repo", {"main": repo})], handler=CutReplyHandler) as api:
        api.running.state.data["cut"] = cut
        with pytest.raises(SkillInstallationException):
            await local_github(api.url)().fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
        cut_requests = [r for r in api.requests if r.path.endswith("/cut.md")]
    assert not (tmp_path / "out").exists()
    # The cut reply came on the connection kept alive from the requests before it.
    assert cut_requests and cut_requests[0].connection == api.requests[0].connection


# --- the deadline and cancellation on a reused connection -------------------------------------------


class TricklingFileHandler(GitHubHandler):
    """Sends the body of one file a byte every 0.3 s."""

    def do_GET(self) -> None:
        if not self.path.endswith("/slow.md"):
            super().do_GET()
            return
        self.record()
        body = b"x" * 40
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for index in range(len(body)):
            if self.state.data["stopped"].wait(0.3):
                break
            try:
                self.wfile.write(body[index : index + 1])
                self.wfile.flush()
            except OSError:
                break
        self.close_connection = True


async def test_the_deadline_bounds_a_request_on_a_kept_alive_connection(tmp_path):
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/slow.md": b"slow\n"})
    with github_server([Repository("owner", "repo", {"main": repo})], handler=TricklingFileHandler) as api:
        api.running.state.data["stopped"] = threading.Event()
        source = local_github(api.url, REQUEST_DEADLINE=2.0)()
        started = time.monotonic()
        try:
            with pytest.raises(SkillInstallationException) as caught:
                await asyncio.wait_for(source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")]), 20)
        finally:
            api.running.state.data["stopped"].set()
        elapsed = time.monotonic() - started
        slow = [r for r in api.requests if r.path.endswith("/slow.md")]
    assert isinstance(caught.value.__cause__, TimeoutError) and str(caught.value.__cause__) == "timed out"
    assert 1.5 < elapsed < 6
    # The slow file came on the connection that had served the listings and SKILL.md before it.
    assert len(api.requests) == 4 and slow[0].connection == api.requests[0].connection


def test_a_cancellation_cuts_a_request_on_a_connection_another_request_has_just_freed(monkeypatch):
    """Two requests of one download in two threads: the second takes the connection that the first has given back
    before the first has returned; the download's cancellation still cuts the second."""
    with github_server() as api:
        api.replies["/a"] = Reply(200, b"a", "text/plain")
        api.replies["/b"] = Reply(200, b"b", "text/plain")
        api.gates["/b"] = threading.Event()  # holds the reply for 10 s
        outcome: list[BaseException | bytes] = []

        def second() -> None:
            try:
                outcome.append(_http.get(f"{api.url}/b", "*/*", socket_timeout=8.0, deadline=None, limit=None))
            except BaseException as error:
                outcome.append(error)

        thread = threading.Thread(target=lambda: None)
        put_back = _http._put_back

        def put_back_then_start_the_second(*args):
            nonlocal thread
            put_back(*args)
            if not thread.is_alive() and not outcome:
                thread = threading.Thread(target=contextvars.copy_context().run, args=(second,))
                thread.start()
                while not any(r.path == "/b" for r in api.requests):
                    time.sleep(0.01)

        monkeypatch.setattr(_http, "_put_back", put_back_then_start_the_second)
        scope = _scope.DownloadScope(None)
        try:
            with _scope.entered(scope), _http.connections():
                assert _http.get(f"{api.url}/a", "*/*", socket_timeout=8.0, deadline=None, limit=None) == b"a"
                scope.cancel()
                thread.join(timeout=3)
                cut = not thread.is_alive()
        finally:
            api.gates["/b"].set()
            thread.join()
        requests = list(api.requests)
    assert cut, "the cancellation did not reach the request on the reused connection"
    assert isinstance(outcome[0], _scope.DownloadCancelled | OSError), outcome
    assert [r.path for r in requests[:2]] == ["/a", "/b"] and requests[0].connection == requests[1].connection


def _requests_at_once(api, path: str, count: int) -> set[int]:
    """Send ``count`` requests for ``path`` from threads of the current context, all in flight together.

    Returns:
        The numbers of the connections that carried them.
    """
    api.replies[path] = Reply(200, b"ok", "text/plain")
    api.gates[path] = threading.Event()

    def one() -> bytes:
        return _http.get(f"{api.url}{path}", "*/*", socket_timeout=8.0, deadline=None, limit=None)

    with ThreadPoolExecutor(count) as pool:
        replies = [pool.submit(contextvars.copy_context().run, one) for _ in range(count)]
        while sum(r.path == path for r in api.requests) < count:
            time.sleep(0.01)
        api.gates[path].set()
        assert [reply.result(timeout=5) for reply in replies] == [b"ok"] * count
    return {r.connection for r in api.requests if r.path == path}


def test_a_request_cancelled_before_it_is_sent_leaves_the_other_idle_connections_alive(monkeypatch):
    """The cancellation cuts the kept-alive connection the request has just taken; the request stops there instead of
    taking, cutting and closing every other idle connection of the pool in turn, as if the server had closed them."""
    scope = _scope.DownloadScope(None)
    take = _http._Pool.take

    def cancelled_while_taking(pool, key):
        scope.cancel()
        return take(pool, key)

    with github_server() as api, _http.connections():
        warm = _requests_at_once(api, "/warm", 3)
        assert len(warm) == 3
        api.replies["/cancelled"] = Reply(200, b"no", "text/plain")
        with monkeypatch.context() as patched, _scope.entered(scope):
            patched.setattr(_http._Pool, "take", cancelled_while_taking)
            with pytest.raises(_scope.DownloadCancelled):
                _http.get(f"{api.url}/cancelled", "*/*", socket_timeout=8.0, deadline=None, limit=None)
        later = _requests_at_once(api, "/later", 3)
    assert not any(r.path == "/cancelled" for r in api.requests)
    assert len(later & warm) == 2, "the two connections the cancelled request did not take are still kept alive"


@pytest.fixture
def unanswered_port():
    """A port on 127.0.0.1 whose listen queue is full, so that a new connection waits unanswered in its connect."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = []
    try:
        for _ in range(4):
            sock = socket.socket()
            queued.append(sock)
            sock.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                sock.connect(("127.0.0.1", port))
        with socket.socket() as probe:
            probe.settimeout(0.5)
            try:
                probe.connect(("127.0.0.1", port))
            except TimeoutError:
                pass
            else:
                pytest.skip("this system answers connections beyond a full listen queue")
        yield port
    finally:
        for sock in queued:
            sock.close()
        listener.close()


def test_a_cancellation_cuts_a_connect_that_waits_for_an_answer(unanswered_port):
    """A fetch cancelled while its request waits to connect: the worker thread is let go at once, so the event loop
    closes (it waits for its worker threads) without waiting out the connect's time-out."""
    patient = type("Patient", (ClawHubSource,), {"DOWNLOAD_TIMEOUT_SECONDS": 15})
    source = patient(f"http://127.0.0.1:{unanswered_port}")

    async def cancelled_fetch() -> None:
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(source.fetch("alice/pdf", ["unused"]), 0.3)

    started = time.monotonic()
    with ThreadPoolExecutor(1) as runner:  # a thread of its own: asyncio.run in a running loop's thread is refused
        runner.submit(asyncio.run, cancelled_fetch()).result(timeout=30)
    assert time.monotonic() - started < 5, "the loop waited for the connect's time-out"


CANCELLED_CHILD = textwrap.dedent(
    """
    import asyncio, sys
    from vorel_connectors_tools.skills import SkillFactory
    from vorel_connectors_tools.skills.sources import GitHubSource

    class Local(GitHubSource):
        API_BASE = sys.argv[1]
        SOCKET_TIMEOUT = 60.0

    async def main():
        requests = [SkillFactory.create_skill(Local, "owner/repo@main/skills/pdf", [f"{sys.argv[2]}/{i}"]) for i in range(2)]
        run = SkillFactory.create_multiple(*requests) if sys.argv[3] == "batch" else requests[0]
        try:
            await asyncio.wait_for(run, timeout=2.0)
        except TimeoutError:
            print("cancelled", flush=True)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("run", ["fetch", "batch"])
def test_a_cancelled_request_on_a_kept_alive_connection_is_cut_and_the_process_exits(tmp_path, run):
    """The hanging request came on a connection that had served others; the cancellation cuts it, so the process exits."""
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/b.md": b"b\n"})
    private_tmp = tmp_path / "private-tmp"
    private_tmp.mkdir(mode=0o700)
    with github_server([Repository("owner", "repo", {"main": repo})]) as api:
        gated = "/raw/owner/repo/main/skills/pdf/b.md"
        api.gates[gated] = threading.Event()
        child = subprocess.Popen(
            [sys.executable, "-c", CANCELLED_CHILD, api.url, str(tmp_path / "out"), run],
            env={**os.environ, "TMPDIR": str(private_tmp)},
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        try:
            with child.stdout:
                assert child.stdout.readline() == "cancelled\n"
            try:
                child.wait(timeout=5)  # the gate holds the requests for 10 s
            except subprocess.TimeoutExpired:
                pytest.fail("the process exit waited for the cancelled request")
        finally:
            api.gates[gated].set()
            child.kill()
            child.wait()
        waiting = [r for r in api.requests if r.path == gated]
        earlier = {r.connection for r in api.requests if r.path != gated}
    assert child.returncode == 0
    assert waiting and all(r.connection in earlier for r in waiting)
    assert os.listdir(private_tmp) == [] and not (tmp_path / "out").exists()


@pytest.mark.parametrize("run", ["fetch", "batch"])
def test_a_fetch_left_on_a_closed_loop_closes_its_connections_without_an_error_when_collected(
    tmp_path, monkeypatch, run
):
    """The event loop is closed while the fetch waits (its task still pending); the coroutine is closed only when it
    is collected, outside the context it ran in: its kept-alive connection is closed, and nothing fails there."""
    repo = write_tree(tmp_path / "repo", skill_files("pdf", 2))
    waiting: list[bool] = []
    with github_server([Repository("owner", "repo", {"main": repo})]) as api:

        class Stalled(local_github(api.url)):
            async def preflight_validate(self, source, **kwargs):
                await super().preflight_validate(source, **kwargs)  # its connection stays in the fetch's pool
                waiting.append(True)
                await asyncio.Event().wait()

        unraisable: list[str] = []
        monkeypatch.setattr(sys, "unraisablehook", lambda hook: unraisable.append(repr(hook.exc_value)))
        loop = asyncio.new_event_loop()
        request = SkillFactory.create_skill(Stalled, "owner/repo@main/skills/pdf", [str(tmp_path / "out")])

        async def started() -> object:
            return await (SkillFactory.create_multiple(request) if run == "batch" else request)

        task = loop.create_task(started())
        deadline = time.monotonic() + 10
        while not waiting and time.monotonic() < deadline:
            loop.run_until_complete(asyncio.sleep(0.01))
        assert waiting, "the pre-flight check never got its answer"
        loop.close()
        del task
        gc.collect()
        assert unraisable == []
        assert api.running.state.wait_until_all_closed(), "the fetch left its connection open"


# --- proxies from the environment -------------------------------------------------------------------


class ProxyHandler(RecordingHandler):
    def do_GET(self) -> None:
        self.record()
        self.reply(200, b"via proxy", "text/plain")


@pytest.mark.parametrize(
    ("host", "no_proxy", "via_proxy"),
    [("skills.invalid", "", True), ("127.0.0.1", "127.0.0.1", False)],
    ids=["proxied", "no_proxy"],
)
def test_a_proxy_named_by_the_environment_is_still_used(monkeypatch, host, no_proxy, via_proxy):
    with serve(ProxyHandler) as proxy, github_server() as direct:
        monkeypatch.setenv("http_proxy", proxy.url)
        monkeypatch.setenv("no_proxy", no_proxy)
        url = f"http://{host}:{direct.running.port}/raw/x"
        direct.replies["/raw/x"] = Reply(200, b"direct", "text/plain")
        body = GitHubSource._http_get(url, token=None, accept="*/*", timeout=5.0)
    if via_proxy:
        assert body == b"via proxy"
        assert [(r.raw_line, r.headers["host"]) for r in proxy.state.requests] == [
            (f"GET {url} HTTP/1.1", f"{host}:{direct.running.port}")
        ]
    else:
        assert body == b"direct" and proxy.state.requests == []
