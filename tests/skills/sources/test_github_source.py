"""GitHubSource against a local GitHub contents-API stand-in: requests, preflight, download, fetch."""

import asyncio
import inspect
import json
import logging
import os
import ssl
import tempfile
import threading
import time
import traceback
import types
import urllib.error
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest
from helpers import file_bytes, requires_corpus, skill_cases, write_tree
from hostile import TRAVERSAL, TRAVERSAL_IDS
from servers.github import (
    GitHubServer,
    Reply,
    Repository,
    bad_credentials_reply,
    github_server,
    hanging_server,
    html_error_reply,
    json_reply,
    not_found_reply,
    rate_limited_reply,
    redirect_reply,
)

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
    SkillNotFoundException,
)
from vorel_connectors_tools.skills.sources import GitHubSource, _http
from vorel_connectors_tools.skills.sources import github_source as github_source_module
from vorel_connectors_tools.skills.sources.github_source import GitHubSource as ModuleGitHubSource

SENTINEL = "ghp_SENTINEL0123456789sentinel0123456789"
SKILL_MD = b"---\nname: pdf\ndescription: Work with PDF files.\n---\n\n# PDF\n"


def local_source(server_url: str, **constants) -> GitHubSource:
    """A GitHubSource whose API base is a local server."""
    constants = {"API_BASE": server_url, "SOCKET_TIMEOUT": 5.0, **constants}
    return type("LocalGitHubSource", (GitHubSource,), constants)()


def api_path(server: GitHubServer, path: str) -> str:
    """The request path of a local URL, as the server records it."""
    return path.removeprefix(server.url)


@pytest.fixture
def sandbox(tmp_path, monkeypatch):
    """A folder that holds the fetch's temporary folders, so leftovers can be seen."""
    folder = tmp_path / "sandbox"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def small_repo(tmp_path):
    return write_tree(
        tmp_path / "small",
        {
            "SKILL.md": SKILL_MD,
            "skills/pdf/SKILL.md": SKILL_MD,
            "skills/pdf/scripts/fill.py": b"print('fill')\n",
            "skills/pdf/my file ü%.md": "é\n".encode(),
            "skills/pdf-extra/other.md": b"other\n",
            "skills/empty/SKILL.md": b"",
            "skills/no-manifest/README.md": b"readme\n",
        },
    )


@pytest.fixture
def small_server(small_repo):
    with github_server([Repository("owner", "repo", {"main": small_repo})]) as server:
        yield server


# --- installing whole skills -------------------------------------------------------------------


@pytest.mark.parametrize(("tree", "skill"), skill_cases())
async def test_skill_installs_byte_for_byte(skills_server, skill_trees, tmp_path, sandbox, tree, skill):
    installed = await local_source(skills_server.url).fetch(
        f"owner/{tree}@main/skills/{skill}", [str(tmp_path / "out")]
    )
    assert installed == [tmp_path / "out" / skill]
    assert file_bytes(installed[0]) == file_bytes(skill_trees[tree] / "skills" / skill)
    assert list(sandbox.iterdir()) == []


@pytest.mark.parametrize(("tree", "skill"), skill_cases(every=4))
async def test_skill_installs_as_zip(skills_server, skill_trees, tmp_path, tree, skill):
    installed = await local_source(skills_server.url).fetch(
        f"https://github.com/owner/{tree}/tree/main/skills/{skill}",
        [str(tmp_path / "a"), str(tmp_path / "b")],
        zipped=True,
    )
    assert installed == [tmp_path / "a" / f"{skill}.zip", tmp_path / "b" / f"{skill}.zip"]
    expected = file_bytes(skill_trees[tree] / "skills" / skill)
    for archive_path in installed:
        with zipfile.ZipFile(archive_path) as archive:
            assert {name: archive.read(name) for name in archive.namelist()} == expected


async def test_installed_binary_file_is_byte_exact_beside_an_empty_folder(skills_server, skill_repo, tmp_path):
    served = skill_repo / "skills" / "pdf-forms"
    assert (served / "output").is_dir() and not any((served / "output").iterdir())  # served as an empty listing
    [installed] = await local_source(skills_server.url).fetch("owner/fixture@main/skills/pdf-forms", [str(tmp_path)])
    png = (installed / "assets" / "check-mark.png").read_bytes()
    # NUL, 0xFF and CR LF: any text decoding or newline translation on the way would change them.
    assert all(marker in png for marker in (b"\x00", b"\xff", b"\r\n"))
    assert png == (served / "assets" / "check-mark.png").read_bytes()
    assert (installed / "scripts" / "lib" / "__init__.py").read_bytes() == b""


@pytest.mark.parametrize(
    ("tree", "first", "second"),
    [
        pytest.param("fixture", "pdf-forms", "meeting-notes", id="fixture"),
        pytest.param("corpus", "mcp-builder", "skill-creator", id="corpus", marks=requires_corpus),
    ],
)
async def test_two_concurrent_fetches_through_one_instance(skills_server, skill_trees, tmp_path, tree, first, second):
    source = local_source(skills_server.url)
    one, two = await asyncio.gather(
        source.fetch(f"owner/{tree}@main/skills/{first}", [str(tmp_path / "1")]),
        source.fetch(f"owner/{tree}/skills/{second}", [str(tmp_path / "2")], rev="main"),
    )
    assert file_bytes(one[0]) == file_bytes(skill_trees[tree] / "skills" / first)
    assert file_bytes(two[0]) == file_bytes(skill_trees[tree] / "skills" / second)
    assert vars(source) == {}


def test_construction_takes_no_arguments():
    assert GitHubSource is ModuleGitHubSource
    with pytest.raises(TypeError):
        GitHubSource("owner/repo")


STATIC = {"_normalize_directory", "_strip_git_suffix", "_alternate_ref_directory_candidates", "_http_get"}
COROUTINES = {"_internal_fetch", "preflight_validate", "_try_candidates"}
INSTANCE = COROUTINES | {"_resolve_source", "_resolve_source_candidates", "_resolve_source_components"}


def test_member_kinds():
    """Four static and six instance operations; every other one is a class operation."""
    members = {
        name: member
        for name, member in vars(GitHubSource).items()
        if isinstance(member, (staticmethod, classmethod, types.FunctionType))
    }
    assert STATIC | INSTANCE <= set(members)
    for name, member in members.items():
        expected = staticmethod if name in STATIC else types.FunctionType if name in INSTANCE else classmethod
        assert type(member) is expected, name
        assert inspect.iscoroutinefunction(member) == (name in COROUTINES), name


DOCSTRINGS = [
    (github_source_module, "GitHub-backed skill source implementation."),
    (GitHubSource, "Fetch skills stored in GitHub repositories."),
]
FIRST_LINES = {
    "_internal_fetch": "Fetch a skill from GitHub into a temp directory.",
    "_download_from_contents_api": "Download files using the contents API, recursing into directories.",
    "_download_file_payload": "Write a file payload to the destination tree.",
    "_encode_download_url": "Percent-encode the path of a GitHub ``download_url``.",
    "_download_file": "Download a single file to disk.",
}


def test_docstrings():
    for owner, docstring in DOCSTRINGS:
        assert owner.__doc__ == docstring
    for name, first_line in FIRST_LINES.items():
        assert getattr(GitHubSource, name).__doc__.splitlines()[0] == first_line, name


# --- requests --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("token", "authorization"),
    [(None, None), ("", None), ("gho_AbC.d-e~f", "Bearer gho_AbC.d-e~f")],
    ids=["none", "empty", "kept-as-is"],
)
async def test_request_headers(small_server, tmp_path, token, authorization):
    await local_source(small_server.url).fetch("owner/repo@main/skills/pdf", [str(tmp_path)], token=token)
    requests = small_server.requests
    assert requests
    for request in requests:
        assert request.method == "GET" and request.body == b""
        assert request.headers["user-agent"] == "vorel-connectors-tools"
        assert request.headers.get("authorization") == authorization
        expected_accept = (
            "application/octet-stream" if request.path.startswith("/raw/") else "application/vnd.github+json"
        )
        assert request.headers["accept"] == expected_accept
        assert set(request.headers) <= {
            "accept",
            "user-agent",
            "authorization",
            "host",
            "accept-encoding",
            "connection",
        }


async def test_download_url_path_is_encoded_once(small_server, tmp_path):
    installed = await local_source(small_server.url).fetch("owner/repo@main/skills/pdf", [str(tmp_path)])
    assert (installed[0] / "my file ü%.md").read_bytes() == "é\n".encode()
    lines = [r.raw_line for r in small_server.requests]
    assert "GET /raw/owner/repo/main/skills/pdf/my%20file%20%C3%BC%25.md HTTP/1.1" in lines


@pytest.mark.parametrize("status", [301, 302, 307, 308])
async def test_same_origin_redirect_is_followed_with_the_token(small_server, tmp_path, status):
    moved = "/repos/owner/repo/contents/skills/pdf?ref=renamed"
    small_server.replies[moved] = redirect_reply(f"{small_server.url}{LISTING}", status)
    installed = await local_source(small_server.url).fetch(
        "owner/repo/skills/pdf", [str(tmp_path)], rev="renamed", token="t"
    )
    assert (installed[0] / "SKILL.md").read_bytes() == SKILL_MD
    assert [r.path for r in small_server.requests][:4] == [moved, LISTING, moved, LISTING]
    assert all(r.headers.get("authorization") == "Bearer t" for r in small_server.requests)


def test_json_request_errors():
    class Source(GitHubSource):
        SOCKET_TIMEOUT = 5.0

    with github_server() as server:
        cases = {
            "/404-with-message": (
                json_reply({"message": "Something else"}, 404),
                SkillNotFoundException,
                "GitHub resource not found",
            ),
            "/403-padded": (
                json_reply({"message": "  Padded message \n"}, 403),
                SkillInstallationException,
                "Padded message",
            ),
            "/500-empty": (Reply(500), SkillInstallationException, "GitHub request failed"),
            "/502-html": (html_error_reply(502), SkillInstallationException, "GitHub request failed"),
            "/422-nested": (
                json_reply({"errors": {"message": "x"}}, 422),
                SkillInstallationException,
                "GitHub request failed",
            ),
        }
        for path, (reply, kind, message) in cases.items():
            server.replies[path] = reply
            with pytest.raises(kind) as caught:
                Source._github_json_request(server.url + path, token=None)
            assert type(caught.value) is kind and str(caught.value) == message, path
            assert isinstance(caught.value.__cause__, urllib.error.HTTPError)
        server.replies["/not-json"] = Reply(200, b"<html>", content_type="text/html")
        with pytest.raises(ValueError):
            Source._github_json_request(server.url + "/not-json", token=None)


@pytest.mark.parametrize(
    ("member", "parameters"),
    [
        ("_http_get", ["url", "token", "accept"]),
        ("_download_from_contents_api", ["api_url", "dest_root", "source_root", "token"]),
        ("_download_file", ["url", "dest_path", "token"]),
    ],
)
def test_token_is_an_ordinary_parameter(member, parameters):
    ordinary = [
        p.name
        for p in inspect.signature(getattr(GitHubSource, member)).parameters.values()
        if p.kind is p.POSITIONAL_OR_KEYWORD
    ]
    assert ordinary == parameters


def test_token_given_by_position_is_sent(small_server, tmp_path):
    raw = f"{small_server.url}/raw/owner/repo/main/skills/pdf/SKILL.md"
    source = local_source(small_server.url)
    assert source._http_get(raw, "t1", "*/*") == SKILL_MD
    source._download_file(raw, tmp_path / "SKILL.md", "t2")
    source._download_from_contents_api(f"{small_server.url}{LISTING}", tmp_path / "pdf", "skills/pdf", "t3")
    assert (tmp_path / "SKILL.md").read_bytes() == (tmp_path / "pdf" / "SKILL.md").read_bytes() == SKILL_MD
    tokens = {r.headers.get("authorization") for r in small_server.requests}
    assert tokens == {"Bearer t1", "Bearer t2", "Bearer t3"}


@pytest.mark.parametrize(
    "call",
    [
        lambda: GitHubSource._github_json_request("http://127.0.0.1:1/", "t"),
        lambda: GitHubSource._validate_remote_skill("http://127.0.0.1:1/", "t"),
    ],
    ids=["json-request", "validate-remote"],
)
def test_token_stays_keyword_only_where_callers_name_it(call):
    with pytest.raises(TypeError):
        call()


async def test_hanging_server_fails_within_the_time_out():
    with hanging_server() as url:
        source = local_source(url, SOCKET_TIMEOUT=0.2)
        started = time.monotonic()
        with pytest.raises(SkillInstallationException, match="^Failed to validate skill from GitHub$") as caught:
            await asyncio.wait_for(source.preflight_validate("owner/repo@main/skills/pdf"), timeout=20)
        assert time.monotonic() - started < 10
        assert isinstance(caught.value.__cause__, (TimeoutError, urllib.error.URLError))


# --- error replies: one clear error each, no further requests ---------------------------------

ERROR_REPLIES = [
    (rate_limited_reply(403), SkillInstallationException, "API rate limit exceeded for 127.0.0.1."),
    (rate_limited_reply(429), SkillInstallationException, "You have exceeded a secondary rate limit."),
    (bad_credentials_reply(), SkillInstallationException, "Bad credentials"),
    (html_error_reply(500), SkillInstallationException, "GitHub request failed"),
    (not_found_reply(), SkillNotFoundException, "GitHub resource not found"),
]


@pytest.mark.parametrize(
    ("reply", "kind", "message"), ERROR_REPLIES, ids=["403-rate", "429-secondary", "401", "500-html", "404"]
)
async def test_api_error_reply_ends_the_fetch(small_server, tmp_path, sandbox, reply, kind, message):
    small_server.reply_to_all = reply
    with pytest.raises(kind) as caught:
        await local_source(small_server.url).fetch("owner/repo/skills/pdf", [str(tmp_path / "out")], rev="main")
    assert str(caught.value).startswith(message)
    assert len(small_server.requests) == 1
    assert not (tmp_path / "out").exists() and list(sandbox.iterdir()) == []


@pytest.mark.parametrize(
    ("reply", "kind", "message"),
    [
        (rate_limited_reply(403), SkillInstallationException, "API rate limit exceeded for 127.0.0.1."),
        (html_error_reply(500), SkillInstallationException, "GitHub file download failed"),
        (not_found_reply(), SkillNotFoundException, "GitHub file not found"),
    ],
    ids=["403-rate", "500-html", "404"],
)
async def test_file_error_reply_ends_the_fetch(small_server, tmp_path, sandbox, reply, kind, message):
    failing = "/raw/owner/repo/main/skills/pdf/SKILL.md"
    small_server.replies[failing] = reply
    with pytest.raises(kind) as caught:
        await local_source(small_server.url).fetch("owner/repo/skills/pdf", [str(tmp_path / "out")], rev="main")
    assert str(caught.value).startswith(message)
    assert small_server.requests[-1].path == failing
    assert [r.path for r in small_server.requests].count(failing) == 1
    assert not (tmp_path / "out").exists() and list(sandbox.iterdir()) == []


# --- preflight -------------------------------------------------------------------------------

LISTING = "/repos/owner/repo/contents/skills/pdf?ref=main"


def entry(name, kind="file", size=10, **extra):
    return {"name": name, "path": f"skills/pdf/{name}", "type": kind, "size": size, **extra}


PREFLIGHT = [
    ([entry("SKILL.md")], None),
    ([entry("README.md"), entry("SKILL.md", kind="dir"), entry("SKILL.md", size=3)], None),
    ([{"name": "SKILL.md", "type": "file"}], None),
    ([entry("SKILL.md", size=0)], "SKILL.md is empty"),
    ([entry("skill.md")], "SKILL.md not found"),
    ([entry("SKILL.md", kind="symlink")], "SKILL.md not found"),
    ([entry("SKILL.md", kind="dir")], "SKILL.md not found"),
    ([], "SKILL.md not found"),
    (entry("SKILL.md"), None),
    (entry("SKILL.md", size=0), "SKILL.md is empty"),
    (entry("README.md"), "SKILL.md not found"),
    ("a string", "SKILL.md not found"),
    (42, "SKILL.md not found"),
]


@pytest.mark.parametrize(("reply", "error"), PREFLIGHT, ids=[f"{i}-{e}" for i, (_, e) in enumerate(PREFLIGHT)])
async def test_preflight_checks_the_remote_skill_md(small_server, reply, error):
    small_server.replies[LISTING] = json_reply(reply)
    check = local_source(small_server.url).preflight_validate("owner/repo@main/skills/pdf")
    if error is None:
        assert await check is None
    else:
        with pytest.raises(InvalidSkillException, match=f"^{error}$"):
            await check
    assert [r.path for r in small_server.requests] == [LISTING]


AMBIGUOUS = "owner/repo@ref/dir/sub"
AMBIGUOUS_PATHS = [
    "/repos/owner/repo/contents/dir/sub?ref=ref",
    "/repos/owner/repo/contents?ref=ref%2Fdir%2Fsub",
    "/repos/owner/repo/contents/sub?ref=ref%2Fdir",
]


@pytest.mark.parametrize(
    ("replies", "outcome", "asked"),
    [
        ([not_found_reply(), json_reply([entry("SKILL.md")])], None, 2),
        ([not_found_reply(), json_reply([entry("README.md")])], (InvalidSkillException, "SKILL.md not found"), 2),
        ([json_reply({"message": "Forbidden by policy"}, 403)], (SkillInstallationException, "Forbidden by policy"), 1),
        ([not_found_reply()] * 3, (SkillNotFoundException, "GitHub resource not found"), 3),
    ],
    ids=["second-found", "second-invalid", "first-forbidden", "all-missing"],
)
async def test_preflight_tries_candidates_in_order(small_server, replies, outcome, asked):
    for path, reply in zip(AMBIGUOUS_PATHS, replies, strict=False):
        small_server.replies[path] = reply
    check = local_source(small_server.url).preflight_validate(AMBIGUOUS)
    if outcome is None:
        await check
    else:
        with pytest.raises(outcome[0], match=f"^{outcome[1]}$") as caught:
            await check
        if outcome[0] is SkillNotFoundException:
            assert small_server.requests[-1].path == AMBIGUOUS_PATHS[2]
            assert isinstance(caught.value.__cause__, urllib.error.HTTPError)
    assert [r.path for r in small_server.requests] == AMBIGUOUS_PATHS[:asked]


async def test_preflight_connection_failure_is_an_installation_failure():
    with hanging_server() as url:
        pass  # closed: nothing listens there any more
    with pytest.raises(SkillInstallationException, match="^Failed to validate skill from GitHub$") as caught:
        await local_source(url).preflight_validate("owner/repo@main/skills/pdf")
    assert isinstance(caught.value.__cause__, OSError)


async def test_unusable_source_makes_no_request(small_server, tmp_path):
    for source in ("owner/..@main", "owner/repo@main/skills/../../x", "https://gitlab.com/owner/repo", "owner"):
        with pytest.raises(SkillNotFoundException, match="^Invalid GitHub source$"):
            await local_source(small_server.url).fetch(source, [str(tmp_path)])
    assert small_server.requests == []


# --- candidate loop --------------------------------------------------------------------------


async def test_try_candidates():
    source = GitHubSource()
    first, second = SkillNotFoundException("first"), SkillNotFoundException("second")
    raised = iter([first, second])

    async def missing(candidate):
        raise next(raised)

    with pytest.raises(SkillNotFoundException) as caught:
        await source._try_candidates(["a", "b"], missing, "msg")
    assert caught.value is second

    async def broken(candidate):
        raise KeyError("url")

    with pytest.raises(SkillInstallationException, match="^msg$") as caught:
        await source._try_candidates(["a", "b"], broken, "msg")
    assert isinstance(caught.value.__cause__, KeyError)

    with pytest.raises(SkillInstallationException, match="^nothing to try$") as caught:
        await source._try_candidates([], broken, "nothing to try")
    assert caught.value.__cause__ is None

    async def found(candidate):
        return candidate * 2

    assert await source._try_candidates(["x", "y"], found, "msg") == "xx"


# --- download --------------------------------------------------------------------------------


async def test_candidates_fall_back_to_a_ref_holding_slashes(tmp_path):
    feature = write_tree(tmp_path / "feature", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/a/b.txt": b"b\n"})
    with github_server([Repository("owner", "repo", {"main": tmp_path / "empty", "feature/x": feature})]) as server:
        installed = await local_source(server.url).fetch("owner/repo@feature/x/skills/pdf", [str(tmp_path / "out")])
        assert installed == [tmp_path / "out" / "pdf"]
        assert file_bytes(installed[0]) == file_bytes(feature / "skills/pdf")
        listing_requests = [r.path for r in server.requests if r.path.startswith("/repos/")]
        assert listing_requests[:4] == [
            "/repos/owner/repo/contents/x/skills/pdf?ref=feature",
            "/repos/owner/repo/contents?ref=feature%2Fx%2Fskills%2Fpdf",
            "/repos/owner/repo/contents/pdf?ref=feature%2Fx%2Fskills",
            "/repos/owner/repo/contents/skills/pdf?ref=feature%2Fx",
        ]


async def test_failed_candidate_leaves_nothing_in_the_installed_skill(tmp_path):
    # Candidates of owner/pdf@e/f/pdf: (e, f/pdf), (e/f/pdf, root) and (e/f, pdf); the last two
    # both download into the temporary folder's "pdf". The second writes two files, then fails.
    right = write_tree(tmp_path / "right", {"pdf/SKILL.md": SKILL_MD, "pdf/ok.txt": b"ok\n"})
    with github_server([Repository("owner", "pdf", {"e/f": right})]) as server:
        server.replies["/repos/owner/pdf/contents?ref=e%2Ff%2Fpdf"] = json_reply(
            [
                {"type": "file", "name": name, "path": name, "size": 5, "download_url": f"{server.url}/wrong/{name}"}
                for name in ("SKILL.md", "stray.txt", "zz.txt")
            ]
        )
        server.replies["/wrong/SKILL.md"] = Reply(200, b"# wrong skill\n", "text/plain")
        server.replies["/wrong/stray.txt"] = Reply(200, b"stray\n", "text/plain")
        server.replies["/wrong/zz.txt"] = not_found_reply()
        installed = await local_source(server.url).fetch("owner/pdf@e/f/pdf", [str(tmp_path / "out")])
        assert [r.path for r in server.requests if r.path.startswith("/wrong/")] == [
            "/wrong/SKILL.md",
            "/wrong/stray.txt",
            "/wrong/zz.txt",
        ]
    assert installed == [tmp_path / "out" / "pdf"]
    assert file_bytes(installed[0]) == {"SKILL.md": SKILL_MD, "ok.txt": b"ok\n"}


async def test_symlinks_and_submodules_in_a_listing_are_skipped(tmp_path):
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "skills/pdf/lib/x.py": b"x = 1\n"})
    (repo / "skills/pdf/vendor").mkdir()
    (repo / "skills/pdf/link.md").symlink_to("SKILL.md")
    served = Repository("owner", "repo", {"main": repo}, submodules={"skills/pdf/vendor"})
    with github_server([served]) as server:
        listing = json.loads(
            await asyncio.to_thread(GitHubSource._http_get, f"{server.url}{LISTING}", token=None, accept="*/*")
        )
        assert {e["name"]: (e["type"], e["download_url"]) for e in listing if e["name"] in ("vendor", "link.md")} == {
            "vendor": ("file", None),
            "link.md": ("symlink", f"{server.url}/raw/owner/repo/main/skills/pdf/link.md"),
        }
        installed = await local_source(server.url).fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
    assert file_bytes(installed[0]) == {"SKILL.md": SKILL_MD, "lib/x.py": b"x = 1\n"}


UNUSABLE_REPLIES = [
    ("a string", "Unexpected response from GitHub"),
    (42, "Unexpected response from GitHub"),
    (None, "Unexpected response from GitHub"),
    (entry("SKILL.md", download_url=None), "Invalid file payload from GitHub"),
    ([entry("SKILL.md")], "Invalid file payload from GitHub"),
    ([entry("SKILL.md", download_url="")], "Invalid file payload from GitHub"),
    ([{"type": "file", "download_url": "http://127.0.0.1:1/x"}], "Invalid file payload from GitHub"),
]


@pytest.mark.parametrize(
    ("reply", "message"),
    UNUSABLE_REPLIES,
    ids=[
        "string",
        "number",
        "null",
        "object-null-url",
        "listed-without-url",
        "listed-empty-url",
        "listed-without-path",
    ],
)
def test_unusable_download_reply_is_not_found(small_server, tmp_path, reply, message):
    """Only a listed file whose download URL is null (a submodule) is passed over."""
    small_server.replies[LISTING] = json_reply(reply)
    with pytest.raises(SkillNotFoundException, match=f"^{message}$"):
        GitHubSource._download_from_contents_api(
            f"{small_server.url}{LISTING}", tmp_path / "pdf", "skills/pdf", token=None
        )
    assert [r.path for r in small_server.requests] == [LISTING]


async def test_reference_to_a_skill_md_file_installs_a_folder_named_after_it(small_server, tmp_path):
    installed = await local_source(small_server.url).fetch(
        "https://github.com/owner/repo/blob/main/skills/pdf/SKILL.md", [str(tmp_path)]
    )
    assert installed == [tmp_path / "SKILL.md"]
    assert file_bytes(installed[0]) == {"SKILL.md": SKILL_MD}


@pytest.mark.skipif(os.sep != "/" or os.altsep is not None, reason="a backslash is a separator on this system")
@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
async def test_backslashes_in_repository_names_are_ordinary_characters(tmp_path, sandbox, zipped):
    """A skill folder named we\\ird holding a\\b.txt installs on POSIX, names unchanged."""
    files = {"SKILL.md": SKILL_MD, "a\\b.txt": b"ab\n", "sub\\dir/c.txt": b"c\n"}
    repo = write_tree(tmp_path / "repo", {f"skills/we\\ird/{name}": content for name, content in files.items()})
    with github_server([Repository("owner", "repo", {"main": repo})]) as server:
        installed = await local_source(server.url).fetch(
            "owner/repo@main/skills/we\\ird", [str(tmp_path / "out")], zipped
        )
    if zipped:
        assert installed == [tmp_path / "out" / "we\\ird.zip"]
        with zipfile.ZipFile(installed[0]) as archive:
            assert {name: archive.read(name) for name in archive.namelist()} == files
    else:
        assert installed == [tmp_path / "out" / "we\\ird"]
        assert file_bytes(installed[0]) == files
    assert os.listdir(tmp_path / "out") == [installed[0].name]
    assert list(sandbox.iterdir()) == []


async def test_whole_repository_as_the_skill(small_server, small_repo, tmp_path):
    installed = await local_source(small_server.url).fetch("owner/repo", [str(tmp_path)])
    assert installed == [tmp_path / "repo"]
    assert file_bytes(installed[0]) == file_bytes(small_repo)


async def test_sibling_folder_with_a_shared_prefix_keeps_its_full_path(small_server, tmp_path):
    small_server.replies[LISTING] = json_reply(
        [
            entry("SKILL.md", download_url=f"{small_server.url}/raw/owner/repo/main/skills/pdf/SKILL.md"),
            {
                "type": "file",
                "path": "skills/pdf-extra/other.md",
                "download_url": f"{small_server.url}/raw/owner/repo/main/skills/pdf-extra/other.md",
            },
        ]
    )
    installed = await local_source(small_server.url).fetch("owner/repo@main/skills/pdf", [str(tmp_path)])
    assert file_bytes(installed[0]) == {"SKILL.md": SKILL_MD, "skills/pdf-extra/other.md": b"other\n"}


@pytest.mark.parametrize(
    ("files", "message"), [({"README.md": b"x"}, "SKILL.md not found"), ({"SKILL.md": b""}, "SKILL.md is empty")]
)
async def test_download_without_a_usable_skill_md(tmp_path, files, message):
    repo = write_tree(tmp_path / "repo", {f"s/{name}": content for name, content in files.items()})
    with github_server([Repository("owner", "repo", {"main": repo})]) as server:
        source = local_source(server.url)
        (tmp_path / "temp").mkdir()
        skill = await source._internal_fetch("owner/repo@main/s", str(tmp_path / "temp"))
        assert file_bytes(skill) == files
        with pytest.raises(InvalidSkillException, match=f"^{message}$"):
            await source.fetch("owner/repo@main/s", [str(tmp_path / "out")])


def folder_chain_replies(server: GitHubServer, length: int) -> str:
    """Listings /chain/0 .. /chain/{length}, each holding one folder entry for the next."""
    for index in range(length):
        server.replies[f"/chain/{index}"] = json_reply(
            [{"type": "dir", "path": f"d{index}", "url": f"{server.url}/chain/{index + 1}"}]
        )
    return f"{server.url}/chain/0"


async def test_folder_listing_that_refers_to_itself_fails_cleanly(small_server, tmp_path):
    url = f"{small_server.url}{LISTING}"
    skill_md = "/raw/owner/repo/main/skills/pdf/SKILL.md"
    small_server.replies[LISTING] = json_reply(
        [
            entry("SKILL.md", download_url=small_server.url + skill_md),
            {"type": "dir", "path": "skills/pdf/again", "url": url},
        ]
    )
    with pytest.raises(SkillInstallationException, match="refers back to itself"):
        await local_source(small_server.url)._internal_fetch("owner/repo/skills/pdf", str(tmp_path), rev="main")
    assert [r.path for r in small_server.requests] == [LISTING, skill_md]


def test_folder_chain_deeper_than_the_bound_fails_cleanly(small_server, tmp_path):
    url = folder_chain_replies(small_server, 50)
    with pytest.raises(SkillInstallationException, match="nested too deep"):
        local_source(small_server.url, MAX_DIRECTORY_DEPTH=5)._download_from_contents_api(
            url, tmp_path, None, token=None
        )
    assert len(small_server.requests) == 6


@pytest.mark.parametrize(
    "oversized",
    [LISTING, "/raw/owner/repo/main/skills/pdf/scripts/fill.py"],
    ids=["listing", "file"],
)
async def test_reply_over_the_size_limit_fails_the_fetch(small_server, tmp_path, sandbox, oversized):
    small_server.replies[oversized] = Reply(200, b"[" + b" " * 4096 + b"]")
    source = local_source(small_server.url, MAX_RESPONSE_BYTES=4096)
    with pytest.raises(SkillInstallationException, match="Failed to (validate|download) skill from GitHub") as caught:
        await source.fetch("owner/repo/skills/pdf", [str(tmp_path / "out")], rev="main")
    assert str(caught.value.__cause__) == "GitHub reply exceeds the size limit of 4096 bytes"
    assert not (tmp_path / "out").exists() and list(sandbox.iterdir()) == []


@pytest.mark.parametrize(("size", "fits"), [(4096, True), (4097, False)], ids=["at-limit", "one-over"])
def test_http_get_size_limit(small_server, size, fits):
    small_server.replies["/sized"] = Reply(200, b"x" * size)

    def get() -> bytes:
        return GitHubSource._http_get(f"{small_server.url}/sized", token=None, accept="*/*", timeout=5.0, limit=4096)

    if fits:
        assert get() == b"x" * size
    else:
        with pytest.raises(ValueError, match="exceeds the size limit of 4096 bytes"):
            get()


@pytest.mark.parametrize("hostile", TRAVERSAL, ids=TRAVERSAL_IDS)
@pytest.mark.parametrize("prefix", ["", "skills/pdf/"], ids=["bare", "under-skill"])
async def test_hostile_paths_in_replies_never_escape_the_skill_folder(small_server, tmp_path, hostile, prefix):
    good = f"{small_server.url}/raw/owner/repo/main/skills/pdf/SKILL.md"
    small_server.replies[LISTING] = json_reply(
        [entry("SKILL.md", download_url=good), {"type": "file", "path": prefix + hostile, "download_url": good}]
    )
    temp = tmp_path / "temp"
    temp.mkdir()
    dest_root = temp / "skills/pdf"
    try:
        await local_source(small_server.url)._internal_fetch("owner/repo/skills/pdf", str(temp), rev="main")
    except (SkillInstallationException, SkillNotFoundException) as exc:
        assert str(exc) in {
            f"Unsafe path detected: {prefix + hostile}",
            f"Path escapes destination: {prefix + hostile}",
            "Invalid file payload from GitHub",
            "Failed to download skill from GitHub",
        }
    written = [p for p in tmp_path.rglob("*") if p.is_file() and "small" not in p.relative_to(tmp_path).parts[:1]]
    assert written, "the first file is written"
    for path in written:
        assert dest_root.resolve() in path.resolve().parents, path


async def test_cancelled_fetch_leaves_nothing_behind(small_server, tmp_path, sandbox):
    gated = "/raw/owner/repo/main/skills/pdf/scripts/fill.py"
    gate = small_server.gates[gated] = threading.Event()
    task = asyncio.create_task(
        local_source(small_server.url).fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")])
    )
    deadline = time.monotonic() + 10
    while gated not in [r.path for r in small_server.requests]:
        assert time.monotonic() < deadline, "the download never reached the gated file"
        await asyncio.sleep(0.01)
    assert any(sandbox.rglob("SKILL.md")), "files were written before the cancellation"
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.set()
    while list(sandbox.iterdir()):
        assert time.monotonic() < deadline, "the temporary folder outlived the cancelled download"
        await asyncio.sleep(0.01)
    assert not (tmp_path / "out").exists()


# --- the token goes nowhere else -------------------------------------------------------------


def exception_texts(exc: BaseException) -> str:
    return "".join(traceback.format_exception(exc)) + "".join(repr(e) + str(e.args) for e in chain(exc))


def chain(exc: BaseException | None):
    while exc is not None:
        yield exc
        exc = exc.__cause__ or exc.__context__


async def test_sentinel_token_reaches_only_the_api_origin(tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    secret = tmp_path / "secret.txt"
    secret.write_text("local secret")
    other_repo = write_tree(tmp_path / "other", {"lib/util.md": b"util\n", "notes.md": b"notes\n"})
    with (
        github_server(
            [Repository("owner", "repo", {"main": write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD})})]
        ) as api,
        github_server([Repository("owner", "repo", {"main": other_repo})]) as other,
    ):
        alias = api.at("localhost")  # the API server under another host name: another origin
        api.replies["/moved/notes.md"] = redirect_reply(f"{alias}/raw/owner/repo/main/notes-alias.md", 307)
        api.replies["/raw/owner/repo/main/notes-alias.md"] = Reply(200, b"notes via alias\n", "text/plain")
        api.replies["/repos/owner/repo/contents/skills/pdf?ref=main"] = json_reply(
            [
                entry("SKILL.md", download_url=f"{api.url}/raw/owner/repo/main/skills/pdf/SKILL.md"),
                {
                    "type": "file",
                    "path": "skills/pdf/notes.md",
                    "download_url": f"{other.url}/raw/owner/repo/main/notes.md",
                },
                {"type": "file", "path": "skills/pdf/moved.md", "download_url": f"{api.url}/moved/notes.md"},
                {"type": "dir", "path": "skills/pdf/lib", "url": f"{other.url}/repos/owner/repo/contents/lib?ref=main"},
            ]
        )
        source = local_source(api.url)
        installed = await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")], token=SENTINEL)
        assert file_bytes(installed[0]) == {
            "SKILL.md": SKILL_MD,
            "notes.md": b"notes\n",
            "moved.md": b"notes via alias\n",
            "lib/util.md": b"util\n",
        }
        api_host = api.url.removeprefix("http://")
        with_token = [r for r in api.requests + other.requests if SENTINEL in str(r)]
        assert with_token and all(r.headers["host"] == api_host for r in with_token)
        assert {r.headers["host"] for r in api.requests} == {api_host, alias.removeprefix("http://")}
        assert other.requests and not any(SENTINEL in str(r) for r in other.requests)

        # failures carry the token nowhere either
        api.replies["/repos/owner/repo/contents/skills/pdf?ref=main"] = json_reply(
            [{"type": "file", "name": "SKILL.md", "path": "skills/pdf/SKILL.md", "download_url": secret.as_uri()}]
        )
        api.replies["/repos/owner/redirected/contents/x?ref=main"] = redirect_reply(secret.as_uri(), 302)
        with hanging_server() as hanging:
            attempts = [
                (source, "owner/repo@main/skills/pdf", SENTINEL),
                (source, "owner/repo@main/skills/pdf", SENTINEL + "\r\nX-Injected: 1"),
                (source, "owner/repo@main/skills/pdf", SENTINEL + "€"),
                (source, "owner/redirected@main/x", SENTINEL),
                (local_source(hanging, SOCKET_TIMEOUT=0.2), "owner/repo@main/skills/pdf", SENTINEL),
            ]
            failures = []
            for attempt_source, reference, token in attempts:
                with pytest.raises(SkillInstallationException) as caught:
                    await attempt_source.fetch(reference, [str(tmp_path / "out2")], token=token)
                failures.append(caught.value)
        api.reply_to_all = bad_credentials_reply()
        with pytest.raises(SkillInstallationException, match="^Bad credentials$") as caught:
            await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out2")], token=SENTINEL)
        failures.append(caught.value)
    assert str(failures[0]) == "Refused a non-HTTP URL in a GitHub reply"
    assert not (tmp_path / "out2").exists()
    for failure in failures:
        assert SENTINEL not in exception_texts(failure)
    assert not any(SENTINEL in r.getMessage() or SENTINEL in str(r.args) for r in caplog.records)
    assert SENTINEL not in repr(source) and SENTINEL not in str(vars(source))
    assert not any(b"X-Injected" in r.raw_line.encode() or "x-injected" in r.headers for r in api.requests)


def test_one_tls_context_serves_concurrent_requests_and_verifies(local_authority, tmp_path, monkeypatch):
    built = []
    create = ssl.create_default_context
    monkeypatch.setattr(ssl, "create_default_context", lambda *a, **k: built.append(a) or create(*a, **k))
    repo = write_tree(tmp_path / "repo", {"raw.md": b"raw\n"})
    with github_server(
        [Repository("owner", "repo", {"main": repo})], ssl_context=local_authority, host_name="localhost"
    ) as tls:
        start = threading.Barrier(8)

        def get(_):
            start.wait()
            return GitHubSource._http_get(
                f"{tls.url}/raw/owner/repo/main/raw.md", token=None, accept="*/*", timeout=5.0
            )

        with ThreadPoolExecutor(8) as pool:
            assert list(pool.map(get, range(8))) == [b"raw\n"] * 8
        assert len(built) == 1 and len(tls.requests) == 8
        monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "no-such-ca.pem"))
        monkeypatch.setattr(_http, "_tls_context", None)
        with pytest.raises(urllib.error.URLError) as refused:
            GitHubSource._http_get(f"{tls.url}/raw/owner/repo/main/raw.md", token=None, accept="*/*", timeout=5.0)
        assert isinstance(refused.value.reason, ssl.SSLCertVerificationError)


async def test_token_goes_to_the_raw_host_over_https_only(local_authority, tmp_path):
    repo = write_tree(tmp_path / "repo", {"skills/pdf/SKILL.md": SKILL_MD, "raw.md": b"raw\n"})
    with (
        github_server([Repository("owner", "repo", {"main": repo})]) as api,
        github_server(
            [Repository("owner", "repo", {"main": repo})], ssl_context=local_authority, host_name="localhost"
        ) as raw_tls,
        github_server([Repository("owner", "repo", {"main": repo})], host_name="localhost") as raw_plain,
    ):
        raw_host = raw_tls.url.removeprefix("https://")
        api.replies[LISTING] = json_reply(
            [
                entry("SKILL.md", download_url=f"{api.url}/raw/owner/repo/main/skills/pdf/SKILL.md"),
                {
                    "type": "file",
                    "path": "skills/pdf/tls.md",
                    "download_url": f"{raw_tls.url}/raw/owner/repo/main/raw.md",
                },
                {
                    "type": "file",
                    "path": "skills/pdf/plain.md",
                    "download_url": f"{raw_plain.url}/raw/owner/repo/main/raw.md",
                },
            ]
        )
        source = local_source(api.url, RAW_HOST=raw_host)
        await source.fetch("owner/repo@main/skills/pdf", [str(tmp_path / "out")], token=SENTINEL)
        assert [r.headers.get("authorization") for r in raw_tls.requests] == [f"Bearer {SENTINEL}"]
        assert [r.headers.get("authorization") for r in raw_plain.requests] == [None]
