"""A local stand-in for the GitHub contents API that serves repository trees from disk.

`github_server(repositories)` runs it on 127.0.0.1 with an ephemeral port. It answers

- ``GET /repos/{owner}/{repo}/contents[/{path}][?ref=...]`` with GitHub's JSON shapes:
  one object for a file (content in base64), an array of entries for a folder, with
  "file", "dir" and "symlink" entries, and submodules listed the way GitHub lists
  them (``"type": "file"`` with ``"download_url": null``);
- ``GET /raw/{owner}/{repo}/{ref}/{path}`` with a file's bytes; every ``download_url``
  points there, on the same server, with its path unencoded as GitHub sends it.

Unknown repositories, refs and paths get GitHub's 404 reply. `GitHubServer.replies`
overrides the reply for one request path (exactly as sent, query included), and
`GitHubServer.reply_to_all` for every request: redirects, rate limits, 401, 500 and
HTML error bodies are built by the helpers below. A request path listed in
`GitHubServer.gates` is answered only once its event is set. Every request is recorded.
"""

from __future__ import annotations

import base64
import contextlib
import hashlib
import json
import socket
import ssl
import threading
import time
import urllib.parse
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from servers.base import RecordedRequest, RecordingHandler, RunningServer, serve

DOCS = "https://docs.github.com/rest"


@dataclass
class Repository:
    """One repository served by the stand-in: each ref is a folder on disk."""

    owner: str
    name: str
    refs: dict[str, Path]
    default_branch: str = "main"
    submodules: set[str] = field(default_factory=set)  # repository paths listed as submodules


@dataclass
class Reply:
    status: int
    body: bytes = b""
    content_type: str = "application/json; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)


def json_reply(value: object, status: int = 200, headers: dict[str, str] | None = None) -> Reply:
    return Reply(status, json.dumps(value).encode(), headers=headers or {})


def not_found_reply() -> Reply:
    return json_reply({"message": "Not Found", "documentation_url": DOCS, "status": "404"}, 404)


def bad_credentials_reply() -> Reply:
    return json_reply({"message": "Bad credentials", "documentation_url": DOCS, "status": "401"}, 401)


def rate_limited_reply(status: int = 403) -> Reply:
    """The primary rate-limit reply (403), or with 429 the secondary one, with GitHub's headers."""
    reset = str(int(time.time()) + 3600)
    headers = {
        "x-ratelimit-limit": "60",
        "x-ratelimit-remaining": "0",
        "x-ratelimit-reset": reset,
        "x-ratelimit-used": "60",
        "x-ratelimit-resource": "core",
    }
    if status == 429:
        headers["retry-after"] = "60"
        message = (
            "You have exceeded a secondary rate limit. Please wait a few minutes before you try again. "
            "If you reach out to GitHub Support for help, please include the request ID 0000:0000:0000000:0000000:00000000."
        )
    else:
        message = (
            "API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated requests get a higher "
            "rate limit. Check out the documentation for more details.)"
        )
    body = {"message": message, "documentation_url": f"{DOCS}/overview/rate-limits-for-the-rest-api"}
    return json_reply(body, status, headers)


def html_error_reply(status: int = 500) -> Reply:
    page = f"<!DOCTYPE html><html><head><title>Unicorn! &middot; GitHub</title></head><body><p>Error {status}</p></body></html>"
    return Reply(status, page.encode(), content_type="text/html; charset=utf-8")


def redirect_reply(location: str, status: int = 302) -> Reply:
    return Reply(status, b"", headers={"Location": location})


def git_sha(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class GitHubHandler(RecordingHandler):
    def do_GET(self) -> None:
        self.record()
        data = self.state.data
        gate = data["gates"].get(self.path)
        if gate is not None:
            gate.wait(timeout=10)
        override = data["reply_to_all"] or data["replies"].get(self.path)
        if override is not None:
            self.send(override)
            return
        parts = urllib.parse.urlsplit(self.path)
        segments = [urllib.parse.unquote(s) for s in parts.path.split("/")[1:]]
        if len(segments) >= 4 and segments[0] == "repos" and segments[3] == "contents":
            query = urllib.parse.parse_qs(parts.query)
            ref = query["ref"][0] if "ref" in query else None
            self.send(self.contents(segments[1], segments[2], ref, "/".join(s for s in segments[4:] if s)))
        elif len(segments) >= 4 and segments[0] == "raw":
            self.send(self.raw(segments[1], segments[2], "/".join(segments[3:])))
        else:
            self.send(not_found_reply())

    def send(self, reply: Reply) -> None:
        self.reply(reply.status, reply.body, reply.content_type, reply.headers)

    @property
    def base_url(self) -> str:
        return self.state.data["base_url"]

    def repository(self, owner: str, name: str) -> Repository | None:
        return self.state.data["repositories"].get((owner, name))

    def contents(self, owner: str, name: str, ref: str | None, path: str) -> Reply:
        repository = self.repository(owner, name)
        if repository is None:
            return not_found_reply()
        ref = ref or repository.default_branch
        if ref not in repository.refs:
            return json_reply(
                {"message": f"No commit found for the ref {ref}", "documentation_url": DOCS, "status": "404"}, 404
            )
        root = repository.refs[ref]
        target = root / path if path else root
        if ".." in Path(path).parts or not (target.exists() or target.is_symlink()):
            return not_found_reply()
        if target.is_dir() and not target.is_symlink():
            children = sorted(target.iterdir(), key=lambda child: child.name)
            return json_reply(
                [self.entry(repository, ref, child.relative_to(root).as_posix(), child) for child in children]
            )
        entry = self.entry(repository, ref, path, target)
        if entry["type"] == "file":
            content = target.read_bytes()
            entry.update(content=base64.encodebytes(content).decode(), encoding="base64")
        return json_reply(entry)

    def entry(self, repository: Repository, ref: str, path: str, target: Path) -> dict:
        api = f"{self.base_url}/repos/{repository.owner}/{repository.name}"
        url = f"{api}/contents/{urllib.parse.quote(path)}?ref={urllib.parse.quote(ref, safe='')}"
        html = f"https://github.com/{repository.owner}/{repository.name}"
        if path in repository.submodules:
            sha = git_sha(path.encode())
            return {
                "name": target.name,
                "path": path,
                "sha": sha,
                "size": 0,
                "url": url,
                "html_url": f"{html}/tree/{sha}",
                "git_url": f"{api}/git/trees/{sha}",
                "download_url": None,
                "type": "file",
                "_links": {"self": url, "git": f"{api}/git/trees/{sha}", "html": f"{html}/tree/{sha}"},
            }
        if target.is_symlink():
            link = str(target.readlink()).encode()
            kind, size, sha, download = "symlink", len(link), git_sha(link), self.download_url(repository, ref, path)
        elif target.is_dir():
            kind, size, sha, download = "dir", 0, git_sha(path.encode()), None
        else:
            content = target.read_bytes()
            kind, size, sha, download = "file", len(content), git_sha(content), self.download_url(repository, ref, path)
        git_url = f"{api}/git/{'trees' if kind == 'dir' else 'blobs'}/{sha}"
        html_url = f"{html}/{'tree' if kind == 'dir' else 'blob'}/{ref}/{path}"
        return {
            "name": target.name,
            "path": path,
            "sha": sha,
            "size": size,
            "url": url,
            "html_url": html_url,
            "git_url": git_url,
            "download_url": download,
            "type": kind,
            "_links": {"self": url, "git": git_url, "html": html_url},
        }

    def download_url(self, repository: Repository, ref: str, path: str) -> str:
        # GitHub sends the path of a download_url unencoded.
        return f"{self.base_url}/raw/{repository.owner}/{repository.name}/{ref}/{path}"

    def raw(self, owner: str, name: str, ref_and_path: str) -> Reply:
        repository = self.repository(owner, name)
        if repository is None:
            return Reply(404, b"404: Not Found", content_type="text/plain; charset=utf-8")
        for ref in sorted(repository.refs, key=len, reverse=True):
            if ref_and_path.startswith(ref + "/"):
                path = ref_and_path[len(ref) + 1 :]
                target = repository.refs[ref] / path
                if ".." not in Path(path).parts and target.is_file():
                    return Reply(200, target.read_bytes(), content_type="text/plain; charset=utf-8")
        return Reply(404, b"404: Not Found", content_type="text/plain; charset=utf-8")


@dataclass
class GitHubServer:
    running: RunningServer

    @property
    def url(self) -> str:
        return self.running.url

    @property
    def requests(self) -> list[RecordedRequest]:
        return self.running.state.requests

    @property
    def replies(self) -> dict[str, Reply]:
        return self.running.state.data["replies"]

    @property
    def reply_to_all(self) -> Reply | None:
        return self.running.state.data["reply_to_all"]

    @reply_to_all.setter
    def reply_to_all(self, reply: Reply | None) -> None:
        self.running.state.data["reply_to_all"] = reply

    @property
    def gates(self) -> dict[str, threading.Event]:
        return self.running.state.data["gates"]

    def at(self, host_name: str) -> str:
        """This server's base URL under another host name (the same socket)."""
        scheme = self.running.url.split(":", 1)[0]
        return f"{scheme}://{host_name}:{self.running.port}"


@contextlib.contextmanager
def github_server(
    repositories: list[Repository] | None = None,
    ssl_context: ssl.SSLContext | None = None,
    host_name: str = "127.0.0.1",
    handler: type[GitHubHandler] = GitHubHandler,
) -> Iterator[GitHubServer]:
    with serve(handler, ssl_context=ssl_context, host_name=host_name) as running:
        running.state.data.update(
            base_url=running.url,
            repositories={(r.owner, r.name): r for r in repositories or []},
            replies={},
            reply_to_all=None,
            gates={},
        )
        yield GitHubServer(running)


@contextlib.contextmanager
def hanging_server() -> Iterator[str]:
    """A server on 127.0.0.1 that accepts connections and never answers; yields its base URL."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted: list[socket.socket] = []
    stopped = threading.Event()

    def accept() -> None:
        listener.settimeout(0.05)
        while not stopped.is_set():
            try:
                connection, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            accepted.append(connection)

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        stopped.set()
        thread.join(timeout=5)
        for connection in accepted:
            connection.close()
        listener.close()
