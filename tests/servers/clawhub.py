"""A ClawHub registry on 127.0.0.1 serving the three version-1 routes from memory.

`serve_registry({"owner/slug": RegistrySkill(...)})` runs `ClawHubHandler` (the
`registry` fixture gives one server per test module, emptied before each test);
a key without an owner is published by `DEFAULT_OWNER`. Every route reply is
either a JSON value (sent with status 200) or a `Reply` for full control (error
statuses, raw bodies, chunked bodies, dropped connections).

Slugs are scoped by owner as the registry's backend scopes them: a request with
`ownerHandle` finds only that owner's skill (else 404), one without finds the
only skill of its slug, or answers 409 when several owners publish it. A skill
has versions (`version` with `archive`, then what `publish` adds; the last
published is the latest): the skill record names the latest, the scan and the
download take `version=` (404 for a version never published) and default to
the latest.

A skill that the registry keeps on GitHub (`RegistrySkill(github=github_pointer(...))`)
has no version on the registry, as the real registry answers for one: its
record names no latest version, its scan answers 404 "Version not found", and
its download answers, with status 200, a JSON pointer to the repository, path
and commit where it lies instead of an archive.

Paths are matched from "/api/v1/" on, so an API base with a path prefix works;
"/moved/..." answers with a redirect to the same path without "/moved".
"""

from __future__ import annotations

import contextlib
import io
import json
import socket
import threading
import urllib.parse
import zipfile
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest
from servers.base import RecordingHandler, RunningServer, serve


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    chunked: bool = False  # send without Content-Length, in chunks
    drop: bool = False  # close the connection without answering


def json_reply(value: Any, status: int = 200) -> Reply:
    return Reply(status, json.dumps(value).encode())


def error_reply(status: int, message: Any = None) -> Reply:
    """An error status whose body is a JSON object with "message", or empty when message is None."""
    return Reply(status, b"" if message is None else json.dumps({"message": message}).encode())


CLEAN_SCAN = {
    "moderation": {
        "isMalwareBlocked": False,
        "isRemoved": False,
        "isSuspicious": False,
        "isPendingScan": False,
        "isHiddenByMod": False,
    },
    "security": {"status": "clean", "hasWarnings": False},
}


def build_zip(entries: list[tuple[str | zipfile.ZipInfo, bytes | str]]) -> bytes:
    """A zip archive of (name or ZipInfo, content) entries, in the given order, deflated."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


SKILL_MD = "---\nname: demo\ndescription: A demo skill.\n---\n\n# Demo\n"
SKILL_ZIP = build_zip([("SKILL.md", SKILL_MD), ("docs/guide.md", "# Guide\n")])


DEFAULT_OWNER = "someone"

GITHUB_COMMIT = "3f2c9a7d41b0e6c8a5f1d2e3b4c5a6f7e8d9c0b1"


def github_pointer(repo: str = "acme/agent-skills", path: str = "skills/demo", commit: str = GITHUB_COMMIT) -> dict:
    """The download reply of a skill that the registry keeps on GitHub: where it lies, and GitHub's archive of it."""
    return {
        "sourceRef": "public-github",
        "repo": repo,
        "commit": commit,
        "path": path,
        "archiveUrl": f"https://codeload.github.com/{repo}/zip/{commit}",
    }


# The skill record that the registry builds ("skill", "latestVersion", "owner"), unless a test gives its own.
BUILT_RECORD: Any = object()

TEXT = "text/plain; charset=utf-8"


@dataclass
class RegistrySkill:
    info: Any = BUILT_RECORD
    scan: Any = field(default_factory=lambda: CLEAN_SCAN)  # an object gets the registry's "skill" and "version"
    archive: bytes | Reply = SKILL_ZIP
    version: str = "1.0.0"  # the version of `archive`
    published_after_scan: dict[str, bytes | Reply] = field(default_factory=dict)  # published once scanned
    github: Any = None  # for a skill kept on GitHub, the pointer its download answers; it has no version here
    versions: dict[str, bytes | Reply] = field(init=False)

    def __post_init__(self) -> None:
        self.versions = {} if self.github is not None else {self.version: self.archive}

    def publish(self, version: str, archive: bytes | Reply) -> None:
        """Publish a new latest version."""
        self.versions.pop(version, None)
        self.versions[version] = archive

    @property
    def latest(self) -> str | None:
        return list(self.versions)[-1] if self.versions else None


class ClawHubHandler(RecordingHandler):
    def do_GET(self) -> None:
        self.record()
        parts = urllib.parse.urlsplit(self.path)
        if parts.path.startswith("/moved/"):
            location = parts.path[len("/moved") :] + (f"?{parts.query}" if parts.query else "")
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        route = parts.path[parts.path.find("/api/v1/") :] if "/api/v1/" in parts.path else parts.path
        query = {name: values[0] for name, values in urllib.parse.parse_qs(parts.query).items()}
        if route.startswith("/api/v1/skills/"):
            rest = route[len("/api/v1/skills/") :]
            want_scan = rest.endswith("/scan")
            slug = urllib.parse.unquote(rest[: -len("/scan")] if want_scan else rest)
            found = self.find(slug, query, "/api/v1/skills/{}" + ("/scan" if want_scan else ""))
            if isinstance(found, Reply):
                return self.send(found)
            owner, skill = found
            if want_scan:
                return self.send_scan(slug, skill, query.get("version", skill.latest))
            if skill.info is not BUILT_RECORD:
                return self.send(skill.info)
            return self.send(
                {
                    "skill": {"slug": slug, "displayName": "Demo"},
                    "latestVersion": None if skill.latest is None else {"version": skill.latest},
                    "owner": {"handle": owner, "displayName": owner.title()},
                }
            )
        if route == "/api/v1/download":
            found = self.find(query.get("slug", ""), query, "/api/v1/download?slug={}")
            if isinstance(found, Reply):
                return self.send(found)
            skill = found[1]
            if skill.github is not None and "version" not in query:
                return self.send(skill.github)
            archive = skill.versions.get(query.get("version", skill.latest))
            if archive is None:
                return self.send(Reply(404, b"Version not found", TEXT))
            return self.send(archive if isinstance(archive, Reply) else Reply(200, archive, "application/zip"))
        self.send(error_reply(404, "No such route"))

    def send_scan(self, slug: str, skill: RegistrySkill, version: str | None) -> None:
        if version not in skill.versions:
            return self.send(Reply(404, b"Version not found", TEXT))
        scan = skill.scan
        if isinstance(scan, dict):
            scan = {"skill": {"slug": slug, "displayName": "Demo"}, "version": {"version": version}, **scan}
        for later, archive in skill.published_after_scan.items():  # published before the client reads the scan
            skill.publish(later, archive)
        self.send(scan)

    def find(self, slug: str, query: dict[str, str], route: str) -> tuple[str, RegistrySkill] | Reply:
        """The (owner, skill) that a request names, or the registry's 404 or 409 reply."""
        skills: dict[str, RegistrySkill] = self.state.data.setdefault("skills", {})
        any_slug: RegistrySkill | None = self.state.data.get("any_slug")
        owner = (query.get("ownerHandle") or query.get("owner") or "").strip().lstrip("@").lower() or None
        matches = []
        for key, skill in skills.items():
            key_owner, _, key_slug = key.rpartition("/")
            key_owner = key_owner or DEFAULT_OWNER
            if key_slug == slug and owner in (None, key_owner.lower()):
                matches.append((key_owner, skill))
        if not matches and any_slug is not None:
            return owner or DEFAULT_OWNER, any_slug
        if not matches:
            return error_reply(404, "Skill not found")
        if len(matches) == 1:
            return matches[0]
        example = (
            route.format(urllib.parse.quote(slug, safe="")) + ("&" if "?" in route else "?") + "ownerHandle=<owner>"
        )
        if "?" in route:  # the download answers in text
            text = (
                f'Ambiguous skill slug "{slug}". Multiple publishers use this slug. '
                f"Retry with ownerHandle, for example: {example}."
            )
            return Reply(409, text.encode(), TEXT)
        return json_reply(
            {
                "code": "AMBIGUOUS_SKILL_SLUG",
                "message": f'Found multiple skills with the slug "{slug}"; specify which one you want to install:',
                "slug": slug,
                "matches": [{"ownerHandle": o, "slug": slug, "ref": f"@{o}/{slug}"} for o, _ in matches],
            },
            409,
        )

    def send(self, reply: Any) -> None:
        if not isinstance(reply, Reply):
            reply = json_reply(reply)
        if reply.drop:
            self.close_connection = True
            return
        if not reply.chunked:
            self.reply(reply.status, reply.body, reply.content_type)
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for start in range(0, len(reply.body), 4096):
            chunk = reply.body[start : start + 4096]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")


class SilentHandler(ClawHubHandler):
    """Accepts every request and never answers (until the server stops)."""

    def do_GET(self) -> None:
        self.record()
        self.state.data["release"].wait(10)
        self.close_connection = True


@contextlib.contextmanager
def serve_registry(
    skills: dict[str, RegistrySkill] | None = None,
    handler: type[ClawHubHandler] = ClawHubHandler,
    any_slug: RegistrySkill | None = None,
) -> Iterator[RunningServer]:
    """Run a registry holding `skills`; `any_slug` answers for every slug not in `skills`, whatever the owner."""
    with serve(handler) as server:
        release = threading.Event()
        server.state.data.update(skills=dict(skills or {}), any_slug=any_slug, release=release)
        try:
            yield server
        finally:
            release.set()


def closed_port_url() -> str:
    """A base URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def load(
    server: RunningServer, skills: dict[str, RegistrySkill] | None = None, any_slug: RegistrySkill | None = None
) -> RunningServer:
    """Replace what a running registry serves and forget the requests it recorded."""
    server.state.requests.clear()
    server.state.data.update(skills=dict(skills or {}), any_slug=any_slug)
    return server


@pytest.fixture(scope="module")
def shared_registry() -> Iterator[RunningServer]:
    with serve_registry() as server:
        yield server


@pytest.fixture
def registry(shared_registry: RunningServer) -> RunningServer:
    """An empty registry; fill it with `load`."""
    return load(shared_registry)
