"""ClawHub registry skill source implementation."""

import asyncio
import contextlib
import http.client
import io
import json
import logging
import re
import threading
import unicodedata
import urllib.error
import urllib.parse
import zipfile
from contextvars import ContextVar
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from vorel_connectors_tools.skills.exceptions.exception import (
    SkillException,
    SkillInstallationException,
    SkillNotFoundException,
    SkillSecurityException,
)
from vorel_connectors_tools.skills.sources import _archive, _http, _paths, _scope, _threads
from vorel_connectors_tools.skills.sources.skill_source import SkillSource

_TOO_LARGE = "Response from ClawHub exceeds the size limit of {} bytes"
_MALFORMED_SCAN = "Malformed security scan reply from ClawHub: "
_TOO_MANY_ENTRIES = "ZIP archive from ClawHub has {} entries, more than the limit of {}"
_AMBIGUOUS = "Ambiguous ClawHub skill: several publishers use this slug; name the owner as owner/slug"
_KEPT_ON_GITHUB = (
    "ClawHub skill '{slug}' is kept on GitHub, not as a registry archive: repository {repo}, path {path}, "
    "commit {commit}. Install it with the GitHub source: {source}"
)
_UNUSABLE_POINTER = "ClawHub skill '{slug}' is kept on GitHub, but the registry's pointer to it is unusable: {reason}"
_WRAPPED_POINTER = (
    "ClawHub skill '{slug}' is kept on GitHub, but the registry answered its download with a JSON {kind} holding a "
    "pointer to it ({place}) instead of the pointer itself or an archive"
)
_JSON_INSTEAD = (
    "Invalid ZIP archive from ClawHub: the registry answered the download of skill '{slug}' with a JSON {kind} "
    "instead of an archive"
)
_LARGE_JSON_INSTEAD = (
    "Invalid ZIP archive from ClawHub: the registry answered the download of skill '{slug}' with {size} bytes "
    "beginning as a JSON document (a pointer to GitHub, perhaps), more than the {limit} bytes read of one, "
    "instead of an archive"
)

# A download reply that is no archive but a pointer to where the registry keeps the skill on GitHub: a small JSON
# object whose "sourceRef" is this value, or that names a "repo" and a "commit".
_GITHUB_SOURCE_REF = "public-github"
# Most bytes of a download reply read as a JSON document; what a larger one holds is not looked into.
_POINTER_LIMIT = 1024 * 1024
# The start of a JSON object or array, after a UTF-8 byte-order mark and white space.
_JSON_START = re.compile(rb"(?:\xef\xbb\xbf)?[ \t\r\n]*[{\[]")
_JSON_KINDS = {dict: "object", list: "array", str: "string", bool: "boolean", int: "number", float: "number"}
# A GitHub repository "owner/name", and a commit (a SHA-1 or SHA-256 object name, or an abbreviation of one).
_GITHUB_REPO = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,38})/[A-Za-z0-9._-]{1,100}")
_GITHUB_COMMIT = re.compile(r"[0-9A-Fa-f]{7,64}")
# What a plain path inside a repository holds none of: a percent-escape, a backslash, a drive ("C:") at its start.
_NOT_PLAIN = re.compile(r"%[0-9A-Fa-f]{2}|\\|\A[A-Za-z]:")
_NAME_MAX = 255  # bytes of one name of a path
_SHOWN = 100  # characters of a value of the registry's shown in a message

# Pages of a skill on the registry's site below its page "<owner>/<slug>": the last segments of their paths.
_SUB_PAGES = frozenset({"security-audit", "settings"})
_SCANNER_PAGES = "security"  # "<owner>/<slug>/security/<scanner>"
# The site's path segment before a slug that names no owner: "skills/<slug>", "<owner>/skills/<slug>".
_SKILLS_SEGMENT = "skills"


class ClawHubSource(SkillSource):
    """Skill source that downloads skills from the ClawHub registry.

    ClawHub is a community registry: its skills are user-generated content.
    Skills are downloaded as zip archives through the registry's version-1
    HTTP API, and the registry's security-scan verdict is consulted before
    installation unless the caller passes ``ignore_scan``.

    The registry scopes slugs by publisher: a reference that names an owner
    (``owner/slug`` or the skill's page on the registry's site) asks for that
    owner's skill only, on every request. The archive downloaded is the
    version whose security scan the preflight read.

    A skill that the registry keeps on GitHub has no archive on the registry:
    its download answers a pointer to a repository, path and commit instead.
    Such a skill is refused with ``SkillInstallationException``, which names
    that place and the ``GitHubSource`` reference that installs it, or, for
    a pointer whose path is no plain relative path inside its repository,
    the pointer and what is wrong with it. A download that answers some
    other JSON document instead of an archive is refused saying so.

    Every response body is capped at ``MAX_DOWNLOAD_BYTES``, and an archive
    may hold at most ``MAX_ARCHIVE_ENTRIES`` entries, leading through at most
    as many folders, none more than 64 deep, that unpack to at most
    ``MAX_UNPACKED_BYTES`` bytes in total.
    """

    DEFAULT_API_BASE = "https://wry-manatee-359.convex.site"
    DOWNLOAD_TIMEOUT_SECONDS = 60
    REQUEST_DEADLINE = 300.0
    """Seconds that one registry request may take as a whole, redirects and body included."""
    HTTP_NOT_FOUND = 404
    HTTP_FORBIDDEN = 403
    HTTP_LOCKED = 423
    HTTP_GONE = 410
    HTTP_CONFLICT = 409
    _UNIX_SYMLINK_TYPE = 0o120000
    _UNIX_TYPE_MASK = 0o170000
    _UGC_WARNING = (
        "ClawHub is a community registry. Skills are user-generated content and may pose security risks. "
        "Review skill contents before use."
    )
    _COMPATIBILITY_WARNING = (
        "ClawHub skills may use OpenClaw-specific features (metadata.openclaw, environment injection, gating "
        "rules, cron/heartbeat) that are not supported by non-OpenClaw agents. The installed skill may not work "
        "as expected outside of an OpenClaw-compatible runtime."
    )
    MAX_DOWNLOAD_BYTES = 64 * 1024 * 1024
    """Largest response body read; the registry publishes skills of up to 50 MiB of files, whose archive of
    incompressible files comes to slightly more than that."""
    MAX_ARCHIVE_ENTRIES = 10_000
    MAX_UNPACKED_BYTES = 200 * 1024 * 1024

    def __init__(self, api_base: str | None = None) -> None:
        """Create a source for one registry.

        Args:
            api_base: Registry API base URL; None or the empty string selects
                ``DEFAULT_API_BASE``. Trailing slashes are removed.
        """
        self._api_base = (api_base or self.DEFAULT_API_BASE).rstrip("/")

    @classmethod
    def _parse_source(cls, source: str) -> str | None:
        """Turn a ClawHub reference into a registry slug.

        Accepted forms are a bare slug, the shorthand ``owner/slug`` and a
        registry URL whose path ends with ``owner/slug`` (see ``_parse_reference``).

        Args:
            source: The caller's reference.

        Returns:
            The lower-case slug, or None when the reference yields no usable
            slug (nothing left, a slug of "." or "..", or a slug holding a
            control character) or no usable owner.
        """
        reference = cls._parse_reference(source)
        return None if reference is None else reference[1]

    @classmethod
    def _parse_reference(cls, source: str) -> tuple[str | None, str] | None:
        """Turn a ClawHub reference into the owner it names and a registry slug.

        The slug is the last segment of the path, and the owner the one before
        it: ``owner/slug``, or a registry URL whose path ends with
        ``owner/slug``. A skill's page on the registry's site is read as such,
        also from its sub-pages (``<owner>/<slug>/settings``,
        ``.../security-audit``, ``.../security/<scanner>``) and in the forms
        ``<owner>/skills/<slug>`` and ``skills/<slug>`` (no owner).

        Args:
            source: The caller's reference.

        Returns:
            (owner, slug), both lower-case, the owner without leading "@" and
            None when the reference names none; None when the reference yields
            no usable slug or owner (empty, or holding a control character).
        """
        text = source.strip()
        if not text:
            return None
        if text.startswith(("http://", "https://")):
            try:
                path = urllib.parse.urlparse(text).path
            except ValueError:  # a network location the URL parser refuses
                return None
            segments = [part for part in path.split("/") if part]
        elif "/" in text:
            segments = [part for part in text.split("/") if part]
        else:
            segments = [text]
        if not segments:
            return None
        named_owner, named_slug = _owner_and_slug(segments)
        slug = named_slug.lower()
        if not _paths.is_folder_name(slug) or _has_control(slug):
            return None
        if named_owner is None:
            return None, slug
        owner = named_owner.lstrip("@").lower()
        if not owner or _has_control(owner):
            return None
        return owner, slug

    async def preflight_validate(self, source: str, **kwargs: Any) -> None:
        """Check that the skill exists on ClawHub and passes its security scan.

        Args:
            source: Slug, ``owner/slug`` or registry URL.
            **kwargs: ``ignore_scan`` (default False) turns scan findings and
                scan failures into warnings; other options are ignored.

        Raises:
            SkillNotFoundException: The reference is invalid, or the registry
                does not know the skill (of the owner that the reference names).
            SkillSecurityException: The registry's moderation or security scan
                flags the skill and ``ignore_scan`` is not set.
            SkillInstallationException: The registry could not be asked,
                several publishers use the slug of a reference naming no owner,
                or the registry keeps the skill on GitHub (it has no version on
                the registry to scan, and its download points to GitHub).
        """
        reference = self._parse_reference(source)
        if reference is None:
            raise SkillNotFoundException(f"Invalid ClawHub source: {source}")
        owner, slug = reference
        ignore_scan = kwargs.get("ignore_scan", False)
        _scanned.set(None)
        logging.getLogger().warning(self._UGC_WARNING)
        logging.getLogger().warning(self._COMPATIBILITY_WARNING)

        url = self._api_base + "/api/v1/skills/" + urllib.parse.quote(slug) + _query("?", ownerHandle=owner)
        try:
            skill_data = await _threads.to_thread(self._clawhub_json_request, url)
        except SkillException:
            raise
        except Exception as exc:
            raise SkillInstallationException(f"Failed to check skill on ClawHub: {exc}") from exc
        if not isinstance(skill_data, dict):
            raise SkillInstallationException("Failed to check skill on ClawHub: reply is not a JSON object")
        if not skill_data.get("skill") or not _published_by(skill_data, owner):
            raise SkillNotFoundException(f"Skill not found on ClawHub: {slug}")
        latest = _version_named(skill_data.get("latestVersion"))

        try:
            scanned = await _threads.to_thread(
                self._check_security_scan, slug, ignore_scan, owner=owner, version=latest
            )
        except SkillNotFoundException:
            if latest is None:  # no version on the registry: the skill may be kept on GitHub
                await _threads.to_thread(self._refuse_if_kept_on_github, slug, owner)
            raise
        _scanned.set(_ScannedVersion(self, reference, bool(ignore_scan), scanned))

    def _refuse_if_kept_on_github(self, slug: str, owner: str | None) -> None:
        """Refuse a skill whose download answers a pointer to GitHub instead of an archive.

        Asked when the registry has no version of the skill to scan. A download
        request that fails, or that answers anything but such a pointer, refuses
        nothing: the scan's own failure then stands.

        Args:
            slug: The parsed skill slug.
            owner: The skill's owner, when the reference names one.

        Raises:
            SkillInstallationException: The registry keeps the skill on GitHub.
        """
        try:
            body = self._http_get(self._download_url(slug, owner, None), accept="application/zip")
        except urllib.error.HTTPError as exc:
            exc.close()
            return
        except (OSError, ValueError, http.client.HTTPException):
            return
        _refuse_github_pointer(slug, body, downloading=False)

    def _check_security_scan(
        self, slug: str, ignore_scan: bool, *, owner: str | None = None, version: str | None = None
    ) -> str | None:
        """Ask the registry for the skill's security scan and act on its findings.

        Args:
            slug: The parsed skill slug.
            ignore_scan: Log findings and unusable scans instead of raising.
            owner: The skill's owner, when the reference names one.
            version: The version to scan, or None for the registry's latest.

        Returns:
            The version scanned, as the scan reply names it, else ``version``.

        Raises:
            SkillSecurityException: The scan reports issues and ``ignore_scan``
                is false.
            SkillException: The scan could not be retrieved or read, or its
                reply exceeds ``MAX_DOWNLOAD_BYTES``, and ``ignore_scan`` is
                false.
        """
        scan_url = (
            self._api_base
            + "/api/v1/skills/"
            + urllib.parse.quote(slug)
            + "/scan"
            + _query("?", ownerHandle=owner, version=version)
        )
        try:
            scan_data = _scan_reply(self, scan_url)
            issues = self._extract_scan_issues(scan_data)
        except SkillException:
            if not ignore_scan:
                raise
            logging.getLogger().warning("Failed to retrieve security scan for skill: %s", slug)
            return version
        scanned = _version_named(scan_data.get("version")) or version
        if not issues:
            return scanned
        message = f"Security concerns for ClawHub skill '{slug}': " + ", ".join(issues)
        if ignore_scan:
            logging.getLogger().warning(message)
            return scanned
        raise SkillSecurityException(message)

    @staticmethod
    def _extract_scan_issues(scan_data: dict[str, Any]) -> list[str]:
        """List the issues that a security-scan reply reports.

        Statuses are compared ignoring letter case; any status other than
        "clean" counts as an issue.

        Args:
            scan_data: The parsed scan reply.

        Returns:
            The issue texts, moderation flags first; empty when the scan found
            nothing.

        Raises:
            SkillInstallationException: The reply, one of its sections or the
                status has the wrong shape.
        """
        if not isinstance(scan_data, dict):
            raise SkillInstallationException(_MALFORMED_SCAN + "not a JSON object")
        moderation = scan_data.get("moderation") or {}
        security = scan_data.get("security") or {}
        for section_name, section in (("moderation", moderation), ("security", security)):
            if not isinstance(section, dict):
                raise SkillInstallationException(_MALFORMED_SCAN + f"'{section_name}' is not an object")
        status = security.get("status")
        if status is not None and not isinstance(status, str):
            raise SkillInstallationException(_MALFORMED_SCAN + "'status' is not a string")

        issues = []
        for flag, text in (
            ("isMalwareBlocked", "flagged as malware"),
            ("isRemoved", "removed by moderator"),
            ("isSuspicious", "flagged as suspicious"),
            ("isPendingScan", "pending security scan"),
            ("isHiddenByMod", "hidden by moderator"),
        ):
            if moderation.get(flag):
                issues.append(text)

        verdict = status.casefold() if status else None
        if verdict == "pending":
            issues.append("security scan pending")
        elif verdict is not None and verdict != "clean":
            issues.append(f"security status: {status}")

        if security.get("hasWarnings") and not issues:
            if verdict == "clean":
                logging.getLogger().info("Skill scan clean with informational notes (hasWarnings=true)")
            else:
                issues.append("has security warnings")
        return issues

    async def _internal_fetch(self, source: str, temp_dir_path: str, **kwargs: Any) -> Path:
        """Download the skill's zip archive and unpack it below ``temp_dir_path``.

        The archive asked for is the version whose scan the preflight of the
        same fetch read (the preflight awaited last in this context, for the
        same reference and ``ignore_scan``); without one, the registry's latest.

        Args:
            source: Slug, ``owner/slug`` or registry URL.
            temp_dir_path: The fetch's temporary folder.
            **kwargs: ``ignore_scan``, to find the preflight's version; other
                options are ignored.

        Returns:
            The folder named after the slug that holds the unpacked skill.

        Raises:
            SkillNotFoundException: The reference is invalid.
            SkillInstallationException: The download failed, the archive is
                invalid, unsafe or too large, the slug's folder would not lie
                directly inside ``temp_dir_path``, or the download answers a
                pointer to GitHub (the registry keeps the skill there) or
                another JSON document instead of an archive.
        """
        reference = self._parse_reference(source)
        if reference is None:
            raise SkillNotFoundException(f"Invalid ClawHub source: {source}")
        owner, slug = reference
        dest_root = Path(temp_dir_path) / slug
        if not _paths.is_folder_name(slug) or dest_root.resolve().parent != Path(temp_dir_path).resolve():
            raise SkillInstallationException(f"Skill folder would lie outside the temporary folder: {dest_root}")

        version = _take_scanned_version(self, reference, bool(kwargs.get("ignore_scan", False)))
        download_url = self._download_url(slug, owner, version)
        try:
            zip_data = await _threads.to_thread(self._http_get, download_url, accept="application/zip")
        except SkillException:
            raise
        except Exception as exc:
            if isinstance(exc, urllib.error.HTTPError):
                exc.close()
                if exc.code == self.HTTP_CONFLICT:
                    raise SkillInstallationException(_AMBIGUOUS) from exc
            raise SkillInstallationException("Failed to download skill from ClawHub") from exc
        _refuse_github_pointer(slug, zip_data, downloading=True)

        # Unpacking is disk work for a worker thread. Cancelled, the worker is told to stop and awaited, so that
        # nothing writes into the temporary folder once the cancellation has reached the fetch. It is a step of the
        # fetch's download: it does not start once the fetch has ended, and the folder outlasts it.
        stop = threading.Event()

        def unpack() -> None:
            with _scope.step():
                self._extract_zip(zip_data, dest_root, stop=stop)
                _paths.share_when_installed(dest_root)

        worker = asyncio.ensure_future(_threads.to_thread(unpack))
        try:
            await asyncio.shield(worker)
        except asyncio.CancelledError:
            stop.set()
            with contextlib.suppress(Exception):  # the stopped worker's own error: the cancellation is the outcome
                await worker
            raise
        return dest_root

    @classmethod
    def _extract_zip(cls, zip_data: bytes, dest_root: Path, *, stop: threading.Event | None = None) -> None:
        """Unpack a zip archive into ``dest_root``, refusing unsafe entries.

        The entry count is taken from the archive's end records before its
        directory is parsed; only stored and deflated entries are accepted, and
        every entry is copied in chunks that stop at its declared size and at
        ``MAX_UNPACKED_BYTES`` for the whole archive.

        Args:
            zip_data: The archive bytes.
            dest_root: Folder to unpack into; created when missing.
            stop: When set (the fetch was cancelled), extraction ends before
                the next entry or chunk.

        Raises:
            SkillInstallationException: The archive is invalid, exceeds the
                entry, folder, depth or size limits, uses a compression method other than
                stored or deflate, or holds an absolute name, a ".." segment, a
                symbolic link or a name that resolves outside ``dest_root``.
        """
        try:
            _check_entry_count(zip_data, cls.MAX_ARCHIVE_ENTRIES)
            with zipfile.ZipFile(io.BytesIO(zip_data)) as archive:
                entries = archive.infolist()
                tree = _archive.FolderTree()
                entry_names = _check_archive_bounds(entries, cls.MAX_ARCHIVE_ENTRIES, cls.MAX_UNPACKED_BYTES, tree)
                _archive.check_stopped(stop)
                dest_root.mkdir(_paths.PRIVATE_FOLDER_MODE, parents=True, exist_ok=True)
                dest_resolved = dest_root.resolve()
                folders = _archive.FolderMaker(dest_root, tree)
                budget = cls.MAX_UNPACKED_BYTES  # what the archive may still unpack
                for entry, names in zip(entries, entry_names, strict=True):
                    name = entry.filename
                    if names is None:
                        raise SkillInstallationException(f"Unsafe path in ZIP archive: {name}")
                    unix_mode = entry.external_attr >> 16
                    if unix_mode and unix_mode & cls._UNIX_TYPE_MASK == cls._UNIX_SYMLINK_TYPE:
                        raise SkillInstallationException(f"Symlink in ZIP archive not allowed: {name}")
                    if not names and not entry.is_dir():
                        # A file entry named "." or "" names the folder itself.
                        raise SkillInstallationException(f"Unsafe path in ZIP archive: {name}")
                    _archive.check_stopped(stop)
                    # Folders made by this extraction hold no link, so only a name that meets an existing link
                    # (in a folder that was there before) needs resolving.
                    parts, leaf = (names, None) if entry.is_dir() else (names[:-1], names[-1])
                    folder = folders.make(parts, leaf)
                    if folder is None:
                        if not _paths.lies_within(dest_root / name, dest_resolved):
                            raise SkillInstallationException(f"Path escapes destination: {name}")
                        folder = _archive.make_folders(dest_root, list(parts))
                    if leaf is None:
                        continue
                    limit = min(entry.file_size, budget)
                    budget -= _archive.write_entry(archive, entry, folder / leaf, limit, stop)
        except zipfile.BadZipFile as exc:
            raise SkillInstallationException("Invalid ZIP archive from ClawHub") from exc

    def _download_url(self, slug: str, owner: str | None, version: str | None) -> str:
        """The download URL of a skill: of ``owner``'s skill when given, of ``version`` or else the latest."""
        return (
            self._api_base
            + "/api/v1/download?slug="
            + urllib.parse.quote(slug)
            + _query("&", ownerHandle=owner, version=version)
        )

    def _clawhub_json_request(self, url: str) -> Any:
        """GET a registry URL and parse its JSON body.

        Args:
            url: Full request URL.

        Returns:
            The parsed JSON value.

        Raises:
            SkillNotFoundException: Status 404 or 410.
            SkillSecurityException: Status 403 or 423.
            SkillInstallationException: Status 409 (several publishers use the
                slug: the text asks for the owner), or any other error status.
        """
        try:
            body = self._http_get(url, accept="application/json")
        except urllib.error.HTTPError as exc:
            _http.raise_for_status(
                exc,
                [
                    (self.HTTP_NOT_FOUND, _http.Status(SkillNotFoundException, "ClawHub resource not found", False)),
                    (self.HTTP_FORBIDDEN, _http.Status(SkillSecurityException, "Skill blocked by ClawHub moderation")),
                    (self.HTTP_GONE, _http.Status(SkillNotFoundException, "Skill has been removed")),
                    (self.HTTP_LOCKED, _http.Status(SkillSecurityException, "Skill is pending security scan")),
                    (self.HTTP_CONFLICT, _http.Status(SkillInstallationException, _AMBIGUOUS, False)),
                ],
                _http.Status(SkillInstallationException, "ClawHub request failed"),
                self._extract_http_error_message,
                self.MAX_DOWNLOAD_BYTES,
            )
        return json.loads(body)

    @classmethod
    def _http_get(cls, url: str, accept: str) -> bytes:
        """Send one GET request and return the whole response body.

        Each connection attempt and read may block for
        ``DOWNLOAD_TIMEOUT_SECONDS``, the whole request take
        ``REQUEST_DEADLINE`` seconds; redirects are followed to http(s) URLs only.

        Args:
            url: Full request URL.
            accept: Value of the "Accept" header.

        Returns:
            The response body.

        Raises:
            urllib.error.HTTPError: The final status is outside 2xx.
            urllib.error.URLError: The connection failed.
            TimeoutError: The server did not answer in time, or the request
                outlasted ``REQUEST_DEADLINE``.
            ValueError: The URL is unusable, or the body exceeds
                ``MAX_DOWNLOAD_BYTES``.
        """
        return _http.get(
            url,
            accept,
            socket_timeout=cls.DOWNLOAD_TIMEOUT_SECONDS,
            deadline=cls.REQUEST_DEADLINE,
            limit=cls.MAX_DOWNLOAD_BYTES,
            too_large=_TOO_LARGE.format(cls.MAX_DOWNLOAD_BYTES),
        )


@dataclass
class _ScannedVersion:
    """The version whose security scan a preflight read, for the download of the same fetch."""

    source: ClawHubSource
    reference: tuple[str | None, str]
    ignore_scan: bool
    version: str | None
    taken: bool = False


# A fetch awaits its preflight and then its download in one context (the download's task starts from a copy of it), so
# the preflight leaves the version it scanned there for the download; fetches side by side, each in a task of its own,
# never see each other's, and a task holds at most the record of its last preflight. The download takes it once: a
# download that no preflight preceded asks for the latest version, not one that an earlier fetch scanned.
_scanned: ContextVar[_ScannedVersion | None] = ContextVar("vorel_connectors_tools_clawhub_scanned", default=None)


def _take_scanned_version(source: ClawHubSource, reference: tuple[str | None, str], ignore_scan: bool) -> str | None:
    """The version that the preflight of this fetch scanned for ``reference``, or None (the latest) when none did."""
    record = _scanned.get()
    if record is None or record.taken or record.source is not source:
        return None
    if record.reference != reference or record.ignore_scan != ignore_scan:
        return None
    record.taken = True
    return record.version


def _has_control(text: str) -> bool:
    return any(unicodedata.category(char) == "Cc" for char in text)


def _owner_and_slug(segments: list[str]) -> tuple[str | None, str]:
    """The owner (None when none is named) and the slug that the non-empty segments of a reference's path name."""
    if len(segments) >= 3 and segments[-2] != _SKILLS_SEGMENT and segments[-1] in _SUB_PAGES:
        segments = segments[:-1]
    elif len(segments) >= 4 and segments[-3] != _SKILLS_SEGMENT and segments[-2] == _SCANNER_PAGES:
        segments = segments[:-2]
    slug, before = segments[-1], segments[:-1]
    if before and before[-1] == _SKILLS_SEGMENT:
        before = before[:-1]
    return (before[-1] if before else None), slug


def _query(separator: str, **params: str | None) -> str:
    """The parameters that have a value, as "name=value" joined by "&" after ``separator``, each value
    percent-encoded whole; empty when none has a value."""
    pairs = [f"{name}={urllib.parse.quote(value, safe='')}" for name, value in params.items() if value]
    return separator + "&".join(pairs) if pairs else ""


def _version_named(record: Any) -> str | None:
    """The "version" string of a version record of a registry reply, or None when there is none."""
    if isinstance(record, dict):
        version = record.get("version")
        if isinstance(version, str) and version.strip():
            return version
    return None


def _published_by(skill_data: dict[str, Any], owner: str | None) -> bool:
    """Whether a skill record fits the owner named: a registry that names another owner in its reply has not
    scoped the slug by owner."""
    record = skill_data.get("owner")
    handle = record.get("handle") if isinstance(record, dict) else None
    if owner is None or not isinstance(handle, str) or not handle.strip():
        return True
    return handle.strip().lstrip("@").lower() == owner


def _scan_reply(source: ClawHubSource, scan_url: str) -> Any:
    """GET the security scan; a reply over the size limit is reported like the registry's own failures.

    Raises:
        SkillInstallationException: The reply exceeds ``MAX_DOWNLOAD_BYTES``.
        SkillException: The registry answered with an error status.
    """
    try:
        return source._clawhub_json_request(scan_url)
    except _http.ResponseTooLarge as exc:
        raise SkillInstallationException(f"Failed to retrieve security scan from ClawHub: {exc}") from exc


def _refuse_github_pointer(slug: str, body: bytes, *, downloading: bool) -> None:
    """Refuse a download reply that points to GitHub, or that is a JSON document, instead of holding an archive.

    Args:
        slug: The parsed skill slug, for the message.
        body: The download reply's body.
        downloading: Whether the reply is the archive to unpack (else the
            preflight asks only whether the skill is kept on GitHub, and any
            other JSON document refuses nothing).

    Raises:
        SkillInstallationException: The reply is such a pointer: the message
            names its repository, path and commit and the ``GitHubSource``
            reference (``owner/repo@commit/path``) that installs the skill; or
            the pointer lacks a usable repository or commit, or its path is no
            plain relative path inside the repository (the message names the
            pointer and what is wrong with it); or the reply is a JSON document
            holding such a pointer, or, when ``downloading``, any other JSON
            document (or one too large to look into): the message says what
            the registry answered.
    """
    reply = _json_reply(body)
    if reply is None:
        return
    if reply is _TOO_LARGE_TO_READ:
        raise SkillInstallationException(_LARGE_JSON_INSTEAD.format(slug=slug, size=len(body), limit=_POINTER_LIMIT))
    document = reply[0]
    if _is_pointer(document):
        repo, commit, path = _pointer_place(slug, document)
        source = f"{repo}@{commit}" + (f"/{path}" if path else "")
        raise SkillInstallationException(
            _KEPT_ON_GITHUB.format(slug=slug, repo=repo, path=path or "/", commit=commit, source=source)
        )
    kind = _JSON_KINDS.get(type(document), "null")
    held = document.values() if isinstance(document, dict) else document if isinstance(document, list) else ()
    wrapped = next((item for item in held if _is_pointer(item)), None)
    if wrapped is not None:
        place = f"repository {_shown(wrapped.get('repo'))}, commit {_shown(wrapped.get('commit'))}"
        raise SkillInstallationException(_WRAPPED_POINTER.format(slug=slug, kind=kind, place=place))
    if downloading:
        raise SkillInstallationException(_JSON_INSTEAD.format(slug=slug, kind=kind))


# What ``_json_reply`` gives for a reply that begins as a JSON document but is too large to be read as one.
_TOO_LARGE_TO_READ: tuple[Any] = (None,)


def _json_reply(body: bytes) -> tuple[Any] | None:
    """The JSON document that a download reply is, as a 1-tuple; None for any other reply (an archive).

    A reply of more than ``_POINTER_LIMIT`` bytes that begins as a JSON
    object or array and is no ZIP archive gives ``_TOO_LARGE_TO_READ``.
    """
    if len(body) > _POINTER_LIMIT:
        if _JSON_START.match(body) and not zipfile.is_zipfile(io.BytesIO(body)):
            return _TOO_LARGE_TO_READ
        return None
    try:
        # A UTF-8 byte-order mark, and text in UTF-16 or UTF-32, are told by the JSON reader itself.
        return (json.loads(body),)
    except (ValueError, RecursionError):
        return None


def _is_pointer(document: Any) -> bool:
    """Whether a JSON value is the registry's pointer to where it keeps a skill on GitHub."""
    if not isinstance(document, dict):
        return False
    return document.get("sourceRef") == _GITHUB_SOURCE_REF or ("repo" in document and "commit" in document)


def _pointer_place(slug: str, pointer: dict[str, Any]) -> tuple[str, str, str]:
    """The repository, commit and path (without a trailing "/", empty for the repository's root) of a pointer.

    Raises:
        SkillInstallationException: The repository or the commit is missing
            or no GitHub repository or commit, or the path is no plain relative
            path inside the repository (``_plain_path``); the message names
            the pointer's repository and commit, as far as they are usable.
    """
    repo, commit, path = pointer.get("repo"), pointer.get("commit"), pointer.get("path")
    if not isinstance(repo, str) or not _GITHUB_REPO.fullmatch(repo) or repo.endswith(("/.", "/..")):
        reason = f"repository {_shown(repo)} is no GitHub repository (owner/name)"
    elif not isinstance(commit, str) or not _GITHUB_COMMIT.fullmatch(commit):
        reason = f"commit {_shown(commit)} of repository {repo} is no commit's object name"
    else:
        plain = "" if path is None else _plain_path(path)
        if plain is not None:
            return repo, commit, plain
        reason = (
            f"path {_shown(path)} in repository {repo} at commit {commit} is not a plain relative path "
            "inside the repository"
        )
    raise SkillInstallationException(_UNUSABLE_POINTER.format(slug=slug, reason=reason))


def _plain_path(path: Any) -> str | None:
    """A pointer's path inside its repository, without a trailing "/"; None unless it is a plain relative path.

    A plain relative path is empty (the repository's root) or "/"-separated
    names, with at most one "/" after the last: no leading "/", no empty, "."
    or ".." name, no backslash, percent-escape, drive, control or other
    unprintable character or white space around a name, no name of more than
    255 bytes and no more than ``_archive.MAX_FOLDER_DEPTH`` names, so that
    it names the same folder wherever it is read, and is shown as it stands.
    """
    if not isinstance(path, str):
        return None
    text = path.removesuffix("/") if path != "/" else path
    if not text:
        return ""
    names = text.split("/")
    if len(names) > _archive.MAX_FOLDER_DEPTH or _NOT_PLAIN.search(text) or not text.isprintable():
        return None
    for name in names:
        if name != name.strip() or not _paths.is_folder_name(name):  # is_folder_name refuses "", "." and ".."
            return None
        if len(name.encode("utf-8", "surrogatepass")) > _NAME_MAX:
            return None
    return text


def _shown(value: Any) -> str:
    """A value of a registry reply as a message shows it: its representation, control characters escaped,
    cut short after ``_SHOWN`` characters."""
    if isinstance(value, str):
        return repr(value[:_SHOWN]) + ("..." if len(value) > _SHOWN else "")
    text = (
        repr(value)
        if value is None or isinstance(value, (bool, int, float))
        else f"a JSON {_JSON_KINDS.get(type(value), 'value')}"
    )
    return text[:_SHOWN]


def _check_entry_count(zip_data: bytes, max_entries: int) -> None:
    """Refuse an archive with too many entries, or a directory costly to parse, before its directory is parsed.

    Raises:
        SkillInstallationException: The end records declare, or the directory
            holds, more than ``max_entries`` entries; the directory is larger
            than ``_archive.MAX_DIRECTORY_BYTES``; or an entry's extra field
            holds more than ``_archive.MAX_EXTRA_FIELD_PARTS`` parts.
    """
    directory = _archive.count_entries(zip_data, max_entries)
    if directory is None:
        return  # not a zip archive: the reader says so
    declared = directory.declared
    if declared > max_entries:
        raise SkillInstallationException(_TOO_MANY_ENTRIES.format(declared, max_entries))
    if directory.present > max_entries:
        raise SkillInstallationException(
            f"ZIP archive from ClawHub has more than {max_entries} entries, though it declares {declared}"
        )
    if directory.size > _archive.MAX_DIRECTORY_BYTES:
        raise SkillInstallationException(
            f"ZIP archive from ClawHub has a central directory of {directory.size} bytes, "
            f"more than the limit of {_archive.MAX_DIRECTORY_BYTES}"
        )
    if directory.crowded_extra:
        raise SkillInstallationException(
            f"ZIP archive from ClawHub has an entry whose extra field holds more than "
            f"{_archive.MAX_EXTRA_FIELD_PARTS} parts"
        )


def _check_archive_bounds(
    entries: list[zipfile.ZipInfo], max_entries: int, max_unpacked: int, folders: _archive.FolderTree
) -> list[tuple[str, ...] | None]:
    """Refuse an archive with too many entries, an unsupported method, too large a declared unpacked size,
    names deeper than ``_archive.MAX_FOLDER_DEPTH`` folders, or more than ``max_entries`` folders.

    Extraction never writes more bytes for an entry than its declared size, so
    checking the declared sizes bounds what extraction writes; nor makes other
    folders than the names lead through, so counting those bounds the folders.

    Args:
        entries: The archive's entries.
        max_entries: Most entries, and most folders.
        max_unpacked: Most bytes that the entries may declare in total.
        folders: Receives the folders that the names lead through.

    Returns:
        Each entry's folder and file names (``_paths.relative_parts``), None for
        an unsafe name, which extraction refuses when it reaches the entry.

    Raises:
        SkillInstallationException: The archive breaks one of these bounds.
    """
    if len(entries) > max_entries:
        raise SkillInstallationException(_TOO_MANY_ENTRIES.format(len(entries), max_entries))
    for entry in entries:
        if entry.compress_type not in _archive.ALLOWED_METHODS:
            raise SkillInstallationException(
                f"Unsupported compression method {_archive.method_name(entry.compress_type)} "
                f"in ZIP archive: {entry.filename}"
            )
    unpacked = sum(entry.file_size for entry in entries)
    if unpacked > max_unpacked:
        raise SkillInstallationException(
            f"ZIP archive from ClawHub unpacks to {unpacked} bytes, more than the limit of {max_unpacked}"
        )
    # Folders are made on the way to entries as well as by directory entries: they count apart, as many again.
    entry_names = []
    for entry in entries:
        if entry.filename.count("/") > _archive.MAX_FOLDER_DEPTH:
            raise SkillInstallationException(
                f"ZIP archive from ClawHub has an entry more than {_archive.MAX_FOLDER_DEPTH} folders deep: "
                f"{entry.filename}"
            )
        names = _paths.relative_parts(entry.filename)
        entry_names.append(names)
        if names is not None:
            folders.chain(names if entry.is_dir() else names[:-1])
            if len(folders) > max_entries:
                raise SkillInstallationException(
                    f"ZIP archive from ClawHub leads through more than {max_entries} folders"
                )
    return entry_names
