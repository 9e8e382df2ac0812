"""Behaviour that both sources share through one transport: deadlines, cancellation, private downloads, proxies."""

import asyncio
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import zipfile
from pathlib import Path

import pytest
from helpers import file_bytes, write_tree
from servers.base import PROXY_VARIABLES, trickling_server
from servers.clawhub import SKILL_ZIP, RegistrySkill, serve_registry
from servers.github import GitHubServer, Repository, github_server, hanging_server, json_reply, redirect_reply
from servers.proxy import basic_credentials, forward_proxy, target_host

from vorel_connectors_tools.skills.exceptions.exception import SkillInstallationException
from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource

SKILL_MD = b"---\nname: pdf\ndescription: Work with PDF files.\n---\n\n# PDF\n"
LISTING = "/repos/owner/repo/contents/skills/pdf?ref=main"


class SlowGitHub(GitHubSource):
    SOCKET_TIMEOUT = 5.0
    REQUEST_DEADLINE = 2.0


class SlowClawHub(ClawHubSource):
    DOWNLOAD_TIMEOUT_SECONDS = 5
    REQUEST_DEADLINE = 2.0


# --- the overall deadline of a request --------------------------------------------------------


async def github_fetch_from_trickle(trickle_url: str, tmp_path: Path) -> None:
    skill_md = {"type": "file", "name": "SKILL.md", "path": "skills/pdf/SKILL.md", "size": 10}
    with github_server() as api:
        api.replies[LISTING] = json_reply([{**skill_md, "download_url": f"{trickle_url}/SKILL.md"}])
        source = type("Local", (SlowGitHub,), {"API_BASE": api.url})()
        await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])


async def clawhub_download_from_trickle(trickle_url: str, tmp_path: Path) -> None:
    await SlowClawHub(trickle_url)._internal_fetch("demo", str(tmp_path))


@pytest.mark.parametrize(
    ("run", "message"),
    [
        (github_fetch_from_trickle, "Failed to download skill from GitHub"),
        (clawhub_download_from_trickle, "Failed to download skill from ClawHub"),
    ],
    ids=["github", "clawhub"],
)
async def test_a_trickling_server_fails_the_download_at_the_deadline(tmp_path, run, message):
    """One byte every 0.3 s never trips the socket time-out; the request's deadline ends it."""
    with trickling_server(SKILL_ZIP, interval=0.3) as trickle:
        started = time.monotonic()
        with pytest.raises(SkillInstallationException) as caught:
            await asyncio.wait_for(run(trickle.url, tmp_path), timeout=20)
        elapsed = time.monotonic() - started
    assert str(caught.value) == message
    assert isinstance(caught.value.__cause__, TimeoutError) and str(caught.value.__cause__) == "timed out"
    assert 1.5 < elapsed < 6
    assert len(trickle.state.requests) == 1


def test_the_deadline_is_a_class_constant_of_both_sources():
    assert GitHubSource.REQUEST_DEADLINE == ClawHubSource.REQUEST_DEADLINE == 300


# --- cancellation -----------------------------------------------------------------------------


@pytest.fixture
def gated_server(tmp_path):
    """A repository whose skill has four files; the third one's download waits for a gate."""
    repo = write_tree(
        tmp_path / "repo",
        {
            "skills/pdf/SKILL.md": SKILL_MD,
            "skills/pdf/a.md": b"a\n",
            "skills/pdf/b.md": b"b\n",
            "skills/pdf/scripts/c.py": b"c = 1\n",
        },
    )
    with github_server([Repository("owner", "repo", {"main": repo})]) as server:
        gated = "/raw/owner/repo/main/skills/pdf/b.md"
        server.gates[gated] = threading.Event()
        yield server, gated


def modes_under(folder: Path) -> dict[str, int]:
    """The permission bits of everything below ``folder``, by relative path."""
    modes = {}
    for current, folders, files in os.walk(folder):
        for name in folders + files:
            path = Path(current, name)
            modes[path.relative_to(folder).as_posix()] = stat.S_IMODE(path.lstat().st_mode)
    return modes


async def test_a_cancelled_download_stops_at_once_and_leaves_nothing(gated_server, tmp_path, monkeypatch):
    server, gated = gated_server
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(system_tmp))
    source = type("Local", (GitHubSource,), {"API_BASE": server.url, "SOCKET_TIMEOUT": 5.0})()
    fetch = asyncio.create_task(source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")]))
    deadline = time.monotonic() + 10
    while gated not in [r.path for r in server.requests]:
        assert time.monotonic() < deadline, "the download never reached the gated file"
        await asyncio.sleep(0.01)
    written = modes_under(system_tmp)
    assert any(name.endswith("/SKILL.md") for name in written), written
    assert all(mode & 0o077 == 0 for mode in written.values()), written
    fetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fetch
    # The request in flight is cut, not waited for: the gate stays shut.
    while os.listdir(system_tmp):
        assert time.monotonic() < deadline, "the temporary folder outlived the cancelled download"
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.2)
    server.gates[gated].set()
    assert server.requests[-1].path == gated, "no request after the cancellation"
    assert os.listdir(system_tmp) == [] and not (tmp_path / "out").exists()


class NoPreflight(ClawHubSource):
    async def preflight_validate(self, source, **kwargs):
        return None


async def test_a_cancelled_registry_download_is_cut_at_once(tmp_path, monkeypatch):
    """The request in flight is cut: the temporary folder goes at once, not when the body has trickled in."""
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(system_tmp))
    with trickling_server(SKILL_ZIP, interval=0.3) as trickle:
        fetch = asyncio.create_task(NoPreflight(trickle.url).fetch("demo", [str(tmp_path / "out")]))
        deadline = time.monotonic() + 10
        while not trickle.state.requests:
            assert time.monotonic() < deadline, "the download never started"
            await asyncio.sleep(0.01)
        assert os.listdir(system_tmp), "the temporary folder exists while the download runs"
        fetch.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fetch
        cancelled = time.monotonic()
        while os.listdir(system_tmp):
            assert time.monotonic() - cancelled < 2, "the temporary folder waited for the trickling body"
            await asyncio.sleep(0.01)
    assert not (tmp_path / "out").exists()


CHILD = textwrap.dedent(
    """
    import asyncio, sys
    from vorel_connectors_tools.skills import SkillFactory
    from vorel_connectors_tools.skills.sources import GitHubSource

    class Local(GitHubSource):
        API_BASE = sys.argv[1]
        SOCKET_TIMEOUT = 30.0

    async def main():
        batch = SkillFactory.create_multiple(
            *(SkillFactory.create_skill(Local, "owner/repo@main/skills/pdf", [f"{sys.argv[2]}/{i}"]) for i in range(3))
        )
        try:
            await asyncio.wait_for(batch, timeout=float(sys.argv[3]))
        except TimeoutError:
            print("cancelled", flush=True)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("interrupt", ["wait_for", "ctrl-c"])
def test_a_cancelled_batch_leaves_nothing_once_the_process_exits(gated_server, tmp_path, interrupt):
    """Downloads that outlive their batch stop, and the process exits with its temporary area empty."""
    server, gated = gated_server
    private_tmp = tmp_path / "private-tmp"
    private_tmp.mkdir(mode=0o700)
    out = tmp_path / "out"
    timeout = "2" if interrupt == "wait_for" else "60"
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, server.url, str(out), timeout],
        env={**os.environ, "TMPDIR": str(private_tmp)},
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        deadline = time.monotonic() + 10
        while [r.path for r in server.requests].count(gated) < 3:
            assert child.poll() is None and time.monotonic() < deadline, "the downloads never reached the gated file"
            time.sleep(0.01)
        written = modes_under(private_tmp)
        assert sum(name.endswith("/SKILL.md") for name in written) == 3, written
        wider = {name: oct(mode) for name, mode in written.items() if mode & 0o077}
        assert wider == {}, "files of the download are private"
        if interrupt == "wait_for":
            assert child.stdout.readline() == "cancelled\n"
        else:
            child.send_signal(signal.SIGINT)
        server.gates[gated].set()  # late replies must not bring anything back
        child.wait(timeout=20)
    finally:
        server.gates[gated].set()
        child.kill()
        child.wait()
    assert child.returncode == (0 if interrupt == "wait_for" else -signal.SIGINT)
    assert os.listdir(private_tmp) == []
    assert not out.exists()
    paths = [urllib.parse.unquote(r.path) for r in server.requests]
    assert "/raw/owner/repo/main/skills/pdf/scripts/c.py" not in paths, "no download went on after the cancellation"


# --- what an installed download looks like -----------------------------------------------------


@pytest.fixture(params=[0o022, 0o027], ids=["umask-022", "umask-027"])
def umask(request):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


class RecordsDownload:
    """Mixin of a source that records the modes in its temporary folder once the download is complete."""

    downloads: list[dict[str, int]]

    def validate_skill(self, path, checking="lax"):
        self.downloads.append(modes_under(Path(path).parent))
        super().validate_skill(path, checking)


async def install_from_github(tmp_path: Path, downloads: list, zipped: bool = False) -> Path:
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/docs/guide.md": b"# Guide\n"})
    with github_server([Repository("owner", "repo", {"main": repo})]) as server:
        source = type("Local", (RecordsDownload, GitHubSource), {"API_BASE": server.url, "downloads": downloads})()
        [installed] = await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")], zipped)
    return Path(installed)


async def install_from_clawhub(tmp_path: Path, downloads: list, zipped: bool = False) -> Path:
    with serve_registry({"pdf": RegistrySkill()}) as server:
        source = type("Local", (RecordsDownload, ClawHubSource), {"downloads": downloads})(server.url)
        [installed] = await source.fetch("pdf", [str(tmp_path / "out")], zipped)
    return Path(installed)


@pytest.mark.parametrize("install", [install_from_github, install_from_clawhub], ids=["github", "clawhub"])
async def test_installed_skills_get_the_modes_of_new_files(install, tmp_path, umask):
    """Downloads stay private, also once complete; the installed skill reads like any file its user makes."""
    downloads: list[dict[str, int]] = []
    installed = await install(tmp_path, downloads)
    [download] = downloads
    assert "pdf/docs/guide.md" in download
    assert {name: oct(mode) for name, mode in download.items() if mode & 0o077} == {}, "the download is private"
    modes = modes_under(installed)
    assert "docs/guide.md" in modes
    expected = {name: (0o777 if (installed / name).is_dir() else 0o666) & ~umask for name in modes}
    assert modes == expected
    assert stat.S_IMODE(installed.stat().st_mode) == 0o777 & ~umask


@pytest.mark.parametrize("install", [install_from_github, install_from_clawhub], ids=["github", "clawhub"])
async def test_installed_archives_record_the_modes_of_new_files(install, tmp_path, umask):
    """An archive records its files' modes: those of new files, not of the private download."""
    downloads: list[dict[str, int]] = []
    installed = await install(tmp_path, downloads, zipped=True)
    with zipfile.ZipFile(installed) as archive:
        modes = {info.filename: oct((info.external_attr >> 16) & 0o777) for info in archive.infolist()}
    assert set(modes) == {"SKILL.md", "docs/guide.md"}
    assert set(modes.values()) == {oct(0o666 & ~umask)}
    assert not list(installed.parent.glob(".skill-install-*")), "the staging copy is gone"


# --- a fetch cancelled before its download -----------------------------------------------------

PREFLIGHT_CHILD = textwrap.dedent(
    """
    import asyncio, sys, time
    from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource

    class LocalGitHub(GitHubSource):
        API_BASE = sys.argv[1]
        SOCKET_TIMEOUT = 60.0

    if sys.argv[2] == "github":
        fetch = LocalGitHub().fetch("owner/repo@main/skills/pdf", [sys.argv[3]])
    else:
        fetch = ClawHubSource(sys.argv[1]).fetch("pdf", [sys.argv[3]])

    async def main():
        try:
            await asyncio.wait_for(fetch, timeout=0.5)
        except TimeoutError:
            print("cancelled", flush=True)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("source", ["github", "clawhub"])
def test_a_fetch_cancelled_during_its_preflight_check_lets_the_process_exit(tmp_path, source):
    """The check's request in its worker thread is cut, so the process exit does not wait for its time-out."""
    with hanging_server() as url:
        child = subprocess.Popen(
            [sys.executable, "-c", PREFLIGHT_CHILD, url, source, str(tmp_path / "out")],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        try:
            assert child.stdout.readline() == "cancelled\n"
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pytest.fail("the process exit waited for the check's request")
        finally:
            child.kill()
            child.wait()
    assert child.returncode == 0
    assert not (tmp_path / "out").exists()


# --- proxy credentials ----------------------------------------------------------------------------

PROXY_USER = ("corp-user", "proxy-pass-0123")
PROXIED_API = "api.github.invalid"  # reachable through the proxy alone
PROXIED_RAW = "raw.github.invalid"
EXEMPT = "127.0.0.1"  # named by NO_PROXY
RAW = "/raw/owner/repo/main/skills/pdf"


@pytest.fixture
def proxy_environment(monkeypatch):
    """Set the proxy variables of the environment: ``use(http=..., https=..., no_proxy=...)``; none are set before."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def use(http: str | None, https: str | None, no_proxy: str = EXEMPT) -> None:
        for name, value in (("HTTP_PROXY", http), ("HTTPS_PROXY", https), ("NO_PROXY", no_proxy)):
            if value is not None:
                monkeypatch.setenv(name, value)

    return use


def proxy_url(proxy, credentials: tuple[str, str] | None) -> str:
    user = "" if credentials is None else f"{credentials[0]}:{credentials[1]}@"
    return f"http://{user}127.0.0.1:{proxy.port}"


def serve_skill_through(origin: GitHubServer, listing_to: str | None, file_host: str, file_to: str | None) -> None:
    """Answer the skill's listing (moved to the host ``listing_to`` when given), whose files lie on ``file_host``
    (each moved to ``file_to`` when given). Every host name reaches the one origin server."""

    def entry(name: str, data: bytes) -> dict:
        url = f"{origin.at(file_host)}{RAW}/{name}"
        if file_to is not None:
            origin.replies[f"/moved/{name}"] = redirect_reply(f"{origin.at(file_to)}{RAW}/{name}", 302)
            url = f"{origin.at(file_host)}/moved/{name}"
        return {"type": "file", "name": name, "path": f"skills/pdf/{name}", "size": len(data), "download_url": url}

    listing = json_reply([entry("SKILL.md", SKILL_MD), entry("a.md", b"a\n")])
    if listing_to is None:
        origin.replies[LISTING] = listing
    else:
        origin.replies[LISTING] = redirect_reply(f"{origin.at(listing_to)}/renamed{LISTING}", 301)
        origin.replies[f"/renamed{LISTING}"] = listing


@pytest.mark.parametrize(
    ("api_host", "listing_to", "file_host", "file_to"),
    [
        pytest.param(PROXIED_API, None, PROXIED_RAW, EXEMPT, id="file-download-proxied-to-exempt"),
        pytest.param(PROXIED_API, EXEMPT, PROXIED_RAW, None, id="folder-listing-proxied-to-exempt"),
        pytest.param(PROXIED_API, None, PROXIED_RAW, PROXIED_API, id="file-download-proxied-to-proxied"),
        pytest.param(PROXIED_API, None, EXEMPT, PROXIED_RAW, id="file-download-exempt-to-proxied"),
        pytest.param(EXEMPT, PROXIED_API, PROXIED_RAW, None, id="folder-listing-exempt-to-proxied"),
    ],
)
@pytest.mark.parametrize("scheme", ["http", "https"])
async def test_proxy_credentials_reach_the_proxy_and_no_origin(
    tmp_path, proxy_environment, trusted_authority, scheme, api_host, listing_to, file_host, file_to
):
    """Redirects between hosts that the proxy serves and hosts that NO_PROXY exempts: every request through the
    proxy carries its credentials (a CONNECT for https, the request itself for http), and no origin ever sees them."""
    tls = trusted_authority(PROXIED_API, PROXIED_RAW, EXEMPT) if scheme == "https" else None
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/a.md": b"a\n"})
    with (
        forward_proxy(PROXY_USER) as proxy,
        github_server([Repository("owner", "repo", {"main": repo})], tls) as origin,
    ):
        proxy_environment(http=proxy_url(proxy, PROXY_USER), https=proxy_url(proxy, PROXY_USER))
        serve_skill_through(origin, listing_to, file_host, file_to)
        source = type("Local", (GitHubSource,), {"API_BASE": origin.at(api_host), "SOCKET_TIMEOUT": 5.0})()
        [installed] = await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
        received, through_proxy = list(origin.requests), list(proxy.state.requests)
    assert file_bytes(Path(installed)) == {"SKILL.md": SKILL_MD, "a.md": b"a\n"}
    assert [r.raw_line for r in received if "proxy-authorization" in r.headers] == []
    assert [r.headers.get("proxy-authorization") for r in through_proxy] == [basic_credentials(*PROXY_USER)] * len(
        through_proxy
    )
    hosts = {api_host, listing_to, file_host, file_to} - {None}
    assert {target_host(r) for r in through_proxy} == hosts - {EXEMPT}
    reached_directly = any(r.headers["host"] == f"{EXEMPT}:{origin.running.port}" for r in received)
    assert reached_directly == (EXEMPT in hosts)


@pytest.mark.parametrize("http_credentials", [None, ("other-user", "other-pass")], ids=["none", "its-own"])
def test_a_redirect_to_another_proxy_carries_that_proxys_credentials_alone(
    tmp_path, proxy_environment, trusted_authority, http_credentials
):
    """An https origin behind one proxy redirects to an http origin behind another: the second proxy gets its own
    credentials, or none, never those of the first."""
    repo = write_tree(tmp_path / "repo", {"skills/pdf/a.md": b"a\n"})
    tls = trusted_authority(PROXIED_API)
    with (
        forward_proxy(PROXY_USER) as https_proxy,
        forward_proxy(http_credentials) as http_proxy,
        github_server(ssl_context=tls) as secure,
        github_server([Repository("owner", "repo", {"main": repo})]) as plain,
    ):
        proxy_environment(http=proxy_url(http_proxy, http_credentials), https=proxy_url(https_proxy, PROXY_USER))
        secure.replies["/moved/a.md"] = redirect_reply(f"{plain.at(PROXIED_RAW)}{RAW}/a.md", 302)
        body = GitHubSource._http_get(f"{secure.at(PROXIED_API)}/moved/a.md", None, "*/*", timeout=5.0)
        received = [*secure.requests, *plain.requests]
        first, second = list(https_proxy.state.requests), list(http_proxy.state.requests)
    assert body == b"a\n"
    assert [r.raw_line for r in received if "proxy-authorization" in r.headers] == []
    assert [(target_host(r), r.headers.get("proxy-authorization")) for r in first] == [
        (PROXIED_API, basic_credentials(*PROXY_USER))
    ]
    expected = None if http_credentials is None else basic_credentials(*http_credentials)
    assert [(target_host(r), r.headers.get("proxy-authorization")) for r in second] == [(PROXIED_RAW, expected)]
