"""GitHub-backed skill source implementation."""

import asyncio  # noqa: F401 (the module's own name for it; the blocking steps run through _threads.to_thread)
import json
import re
import shutil
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Awaitable, Callable, Sequence
from pathlib import Path, PurePosixPath
from typing import Any

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillException,
    SkillInstallationException,
    SkillNotFoundException,
)
from vorel_connectors_tools.skills.sources import _http, _paths, _scope, _threads
from vorel_connectors_tools.skills.sources.skill_source import SkillSource

SourceComponents = tuple[str, str, str | None, str | None, str | None]
"""Parsed source: owner, repo, ref, directory, token."""

ResolvedSource = tuple[str, str | None, Path | None, str | None]
"""One download candidate: api_url, url_directory, dest_root, token."""


class GitHubSource(SkillSource):
    """Fetch skills stored in GitHub repositories."""

    # A source names a skill folder as shorthand (owner/repo, owner/repo/path,
    # owner/repo@ref/path), SSH address, web URL of a repository or of a tree or
    # blob path, or raw-content URL. The fetch options rev, directory and token
    # replace the ref, replace the folder and authenticate the requests. The token
    # goes only to the API origin (and to the raw-content host over https), never
    # to other hosts that a reply or a redirect names.

    API_BASE = "https://api.github.com"
    HOST = "github.com"
    RAW_HOST = "raw.githubusercontent.com"
    MIN_OWNER_REPO_PARTS = 2
    MIN_RAW_PARTS = 3
    RAW_DIR_START = 3
    MIN_TREE_PARTS = 2
    TREE_DIR_START = 2
    HTTP_NOT_FOUND = 404
    SOCKET_TIMEOUT = 30.0
    """Seconds that connecting, and each read, of a request may wait on the network before it fails."""
    REQUEST_DEADLINE = 300.0
    """Seconds that one request may take as a whole, redirects and body included, before it fails."""
    MAX_DIRECTORY_DEPTH = 64
    """Deepest folder nesting that a download follows."""
    MAX_RESPONSE_BYTES = 100 * 1024 * 1024
    """Largest reply body, listing or file, that is read; GitHub stores no larger file."""

    async def _internal_fetch(self, source: str, temp_dir_path: str, **kwargs: Any) -> Path:
        """Fetch a skill from GitHub into a temp directory.

        Each candidate starts from an empty skill folder, so files of a candidate
        that failed never mix into the one that succeeds.

        Args:
            source: GitHub source string in any accepted form.
            temp_dir_path: Temporary folder that receives the download.
            **kwargs: Fetch options; ``rev``, ``directory`` and ``token`` are read.

        Returns:
            The skill folder inside the temporary folder.

        Raises:
            SkillNotFoundException: The source cannot be resolved or is not found.
            SkillInstallationException: The download fails.
        """
        candidates = self._resolve_source_candidates(source, temp_dir_path, **kwargs)

        async def download(candidate: ResolvedSource) -> Path:
            api_url, url_directory, dest_root, token = candidate
            assert dest_root is not None  # resolved against the temporary folder
            await _threads.to_thread(
                self._download_into_empty_folder, api_url, dest_root, url_directory, token, temp_dir=temp_dir_path
            )
            return dest_root

        return await self._try_candidates(candidates, download, "Failed to download skill from GitHub")

    async def preflight_validate(self, source: str, **kwargs: Any) -> None:
        """Fail fast when the source does not expose a valid ``SKILL.md``.

        Args:
            source: GitHub source string in any accepted form.
            **kwargs: Fetch options; ``rev``, ``directory`` and ``token`` are read.

        Raises:
            SkillNotFoundException: The source cannot be resolved or is not found.
            InvalidSkillException: ``SKILL.md`` is missing or empty.
            SkillInstallationException: The validation request fails.
        """
        candidates = self._resolve_source_candidates(source, None, **kwargs)

        async def validate(candidate: ResolvedSource) -> None:
            api_url, _, _, token = candidate
            await _threads.to_thread(self._validate_remote_skill, api_url, token=token)

        await self._try_candidates(candidates, validate, "Failed to validate skill from GitHub")

    async def _try_candidates(
        self,
        candidates: Sequence[ResolvedSource],
        attempt: Callable[[ResolvedSource], Awaitable[Any]],
        failure_message: str,
    ) -> Any:
        """Try each candidate in order and return the first successful result.

        Args:
            candidates: Candidates, primary reading first.
            attempt: Coroutine function run on one candidate.
            failure_message: Message of the installation failure raised for an
                error that is no skill exception, or for an empty list.

        Returns:
            The result of the first attempt that completes.

        Raises:
            SkillNotFoundException: Every candidate was not found (the last one).
            SkillException: An attempt failed with any other skill exception.
            SkillInstallationException: An attempt failed with another error, or
                there was no candidate.
            DownloadCancelled: The fetch that the loop belongs to has ended.
        """
        last_not_found: SkillNotFoundException | None = None
        for candidate in candidates:
            _scope.checkpoint()
            try:
                return await attempt(candidate)
            except SkillNotFoundException as exc:
                last_not_found = exc
            except (SkillException, _scope.DownloadCancelled):
                raise
            except Exception as exc:
                raise SkillInstallationException(failure_message) from exc
        if last_not_found is not None:
            raise last_not_found
        raise SkillInstallationException(failure_message)

    @staticmethod
    def _normalize_directory(directory: str | None) -> str | None:
        """Normalize a directory for API calls.

        Args:
            directory: Folder inside the repository, or None.

        Returns:
            The folder without leading or trailing "/", or None when nothing is left.
        """
        if not directory:
            return None
        return directory.strip("/") or None

    @classmethod
    def _parse_source(cls, source: str) -> tuple[str | None, str | None, str | None, str | None]:
        """Parse a source string into owner, repo, ref and directory.

        Args:
            source: Source string in any accepted form.

        Returns:
            (owner, repo, ref, directory); all None when the string is no GitHub
            reference.
        """
        source = source.strip()
        if not source:
            return None, None, None, None
        if source.startswith("git@"):
            return cls._parse_git_ssh(source)
        if source.startswith(("http://", "https://")):
            return cls._parse_git_http(source)
        if "/" not in source:
            return None, None, None, None
        owner, _, remainder = source.partition("/")
        repo, ref, directory = cls._parse_owner_repo_remainder(remainder)
        if not repo:
            return None, None, None, None
        return owner, repo, ref, directory

    @classmethod
    def _parse_git_ssh(cls, source: str) -> tuple[str | None, str | None, str | None, str | None]:
        """Parse an SSH address ``git@github.com:owner/repo.git``.

        Args:
            source: Source string beginning with "git@".

        Returns:
            (owner, repo, None, None), or four None when the address does not match.
        """
        match = re.match(r"^git@github\.com:(?P<owner>[^/]+)/(?P<repo>[^/]+?)(?:\.git)?$", source)
        if match is None:
            return None, None, None, None
        return match.group("owner"), cls._strip_git_suffix(match.group("repo")), None, None

    @classmethod
    def _parse_git_http(cls, source: str) -> tuple[str | None, str | None, str | None, str | None]:
        """Parse an HTTP or HTTPS URL of the GitHub web site or raw-content host.

        Args:
            source: Source string beginning with "http://" or "https://".

        Returns:
            (owner, repo, ref, directory), or four None for another host or too
            few path segments.

        Raises:
            ValueError: The network location cannot be split.
        """
        parsed = urllib.parse.urlparse(source)
        parts = [part for part in parsed.path.split("/") if part]
        if parsed.netloc == cls.HOST:
            if len(parts) < cls.MIN_OWNER_REPO_PARTS:
                return None, None, None, None
            ref, directory = cls._parse_tree_parts(parts[2:])
            return parts[0], cls._strip_git_suffix(parts[1]), ref, directory
        if parsed.netloc == cls.RAW_HOST:
            if len(parts) < cls.MIN_RAW_PARTS:
                return None, None, None, None
            directory = "/".join(parts[cls.RAW_DIR_START :]) if len(parts) > cls.RAW_DIR_START else None
            return parts[0], cls._strip_git_suffix(parts[1]), parts[2], directory
        return None, None, None, None

    @classmethod
    def _parse_tree_parts(cls, parts: Sequence[str]) -> tuple[str | None, str | None]:
        """Extract ref and directory from the "tree" or "blob" part of a web URL.

        Args:
            parts: URL path segments after owner and repository.

        Returns:
            (ref, directory), each None when absent.
        """
        if not parts or parts[0] not in ("tree", "blob") or len(parts) < cls.MIN_TREE_PARTS:
            return None, None
        directory = "/".join(parts[cls.TREE_DIR_START :]) if len(parts) > cls.TREE_DIR_START else None
        return parts[1], directory

    @staticmethod
    def _strip_git_suffix(repo: str) -> str:
        """Remove one trailing ".git" from a repository name."""
        return repo[: -len(".git")] if repo.endswith(".git") else repo

    def _resolve_source(self, source: str, temp_dir_path: str | None, **kwargs: Any) -> ResolvedSource:
        """Resolve the source into its direct candidate.

        Args:
            source: Source string in any accepted form.
            temp_dir_path: Temporary folder of the download, or None.
            **kwargs: Fetch options; ``rev``, ``directory`` and ``token`` are read.

        Returns:
            The primary candidate.

        Raises:
            SkillNotFoundException: The source cannot be resolved.
        """
        return self._build_resolved_source(self._resolve_source_components(source, **kwargs), temp_dir_path)

    def _resolve_source_candidates(self, source: str, temp_dir_path: str | None, **kwargs: Any) -> list[ResolvedSource]:
        """Resolve the source into ordered candidates, the direct reading first.

        When the ref may itself hold "/", the readings with longer refs follow as
        fallbacks, unless ``rev`` or ``directory`` is given.

        Args:
            source: Source string in any accepted form.
            temp_dir_path: Temporary folder of the download, or None (preflight).
            **kwargs: Fetch options; ``rev``, ``directory`` and ``token`` are read.

        Returns:
            Candidates without repeated (ref, directory) pairs.

        Raises:
            SkillNotFoundException: The source cannot be resolved, or a candidate's
                download folder would lie outside the temporary folder.
        """
        owner, repo, ref, directory, token = self._resolve_source_components(source, **kwargs)
        primary = (ref, directory)
        pairs = [primary]
        if not kwargs.get("rev") and not kwargs.get("directory"):
            ref_and_path = self._extract_ambiguous_ref_path(source)
            if ref_and_path:
                pairs.extend(self._alternate_ref_directory_candidates(ref_and_path, primary))
        seen: set[tuple[str | None, str | None]] = set()
        candidates: list[ResolvedSource] = []
        for pair_ref, pair_directory in pairs:
            key = (pair_ref, self._normalize_directory(pair_directory))
            if key in seen:
                continue
            seen.add(key)
            candidates.append(self._build_resolved_source((owner, repo, key[0], key[1], token), temp_dir_path))
        return candidates

    def _resolve_source_components(self, source: str, **kwargs: Any) -> SourceComponents:
        """Resolve the source into owner, repo, ref, directory and token.

        Args:
            source: Source string in any accepted form.
            **kwargs: Fetch options; non-empty ``rev`` and ``directory`` replace
                the parsed ref and directory, ``token`` is carried along.

        Returns:
            The source components.

        Raises:
            SkillNotFoundException: The source yields no owner or no repository.
        """
        owner, repo, ref, directory = self._parse_source(source)
        if not owner or not repo:
            raise SkillNotFoundException("Invalid GitHub source")
        rev = kwargs.get("rev")
        directory_option = kwargs.get("directory")
        return (
            owner,
            repo,
            rev if rev else ref,
            self._normalize_directory(directory_option if directory_option else directory),
            kwargs.get("token"),
        )

    @classmethod
    def _build_resolved_source(cls, components: SourceComponents, temp_dir_path: str | None) -> ResolvedSource:
        """Build the API URL and destination tuple of one candidate.

        Args:
            components: Owner, repo, ref, normalized directory and token.
            temp_dir_path: Temporary folder of the download, or None.

        Returns:
            (api_url, directory, dest_root, token); dest_root is None without a
            temporary folder.

        Raises:
            SkillNotFoundException: The owner, repository or directory would
                place the skill folder, or the request, outside where it belongs.
        """
        owner, repo, ref, directory, token = components
        skill_path = directory if directory else repo
        if owner in (".", "..") or cls._unusable_folder(repo) or cls._unusable_folder(skill_path):
            raise SkillNotFoundException("Invalid GitHub source")
        api_url = cls._build_contents_api_url(owner, repo, directory, ref)
        dest_root = Path(temp_dir_path) / skill_path if temp_dir_path is not None else None
        return api_url, directory, dest_root, token

    @classmethod
    def _unusable_folder(cls, relative_path: str) -> bool:
        """Tell whether a "/"-separated path fails to name a folder strictly below its base."""
        return not _paths.relative_parts(relative_path)

    @classmethod
    def _extract_ambiguous_ref_path(cls, source: str) -> str | None:
        """Extract the ref-and-path tail of the forms in which a ref may hold "/".

        Args:
            source: Source string in any accepted form.

        Returns:
            The tail joined with "/", or None.
        """
        source = source.strip()
        if not source or source.startswith("git@"):
            return None
        if source.startswith(("http://", "https://")):
            parsed = urllib.parse.urlparse(source)
            parts = [part for part in parsed.path.split("/") if part]
            if parsed.netloc == cls.HOST and len(parts) > cls.RAW_DIR_START and parts[2] in ("tree", "blob"):
                return "/".join(parts[cls.RAW_DIR_START :])
            if parsed.netloc == cls.RAW_HOST and len(parts) > cls.MIN_RAW_PARTS:
                return "/".join(parts[2:])
            return None
        if "/" not in source:
            return None
        _, at, ref_and_path = source.partition("/")[2].partition("@")
        if at and "/" in ref_and_path:
            return ref_and_path
        return None

    @staticmethod
    def _alternate_ref_directory_candidates(
        ref_and_path: str, primary: tuple[str | None, str | None]
    ) -> list[tuple[str | None, str | None]]:
        """Build the fallback (ref, directory) pairs of a ref that may hold "/".

        Args:
            ref_and_path: The ref followed by the path, "/"-separated.
            primary: The direct reading, left out of the result.

        Returns:
            Pairs from the longest ref (the whole tail, no directory) down to a
            one-segment ref.
        """
        segments = [segment for segment in ref_and_path.split("/") if segment]
        pairs: list[tuple[str | None, str | None]] = []
        for split in range(len(segments), 0, -1):
            pair = ("/".join(segments[:split]), "/".join(segments[split:]) or None)
            if pair != primary:
                pairs.append(pair)
        return pairs

    @classmethod
    def _parse_owner_repo_remainder(cls, remainder: str) -> tuple[str | None, str | None, str | None]:
        """Parse the shorthand text after the owner and its "/".

        Args:
            remainder: ``repo``, ``repo/path`` or ``repo@ref/path``.

        Returns:
            (repo, ref, directory); the directory is returned as written.
        """
        if not remainder:
            return None, None, None
        repo_part, at, ref_and_path = remainder.partition("@")
        if not repo_part:
            return None, None, None
        repo = cls._strip_git_suffix(repo_part)
        ref: str | None = None
        directory: str | None = None
        if at:
            if "/" in ref_and_path:
                ref_text, _, directory_text = ref_and_path.partition("/")
                ref, directory = ref_text or None, directory_text or None
            elif ref_and_path:
                ref = ref_and_path
        elif "/" in remainder:
            name, _, directory_text = remainder.partition("/")
            if not name:
                return None, None, None
            repo, directory = cls._strip_git_suffix(name), directory_text or None
        return repo, ref, directory

    @classmethod
    def _build_contents_api_url(cls, owner: str, repo: str, directory: str | None, ref: str | None) -> str:
        """Build the contents-API URL of a folder or file at an optional ref.

        Args:
            owner: Repository owner, inserted as it is.
            repo: Repository name, inserted as it is.
            directory: Normalized folder inside the repository, or None.
            ref: Branch, tag or commit, or None.

        Returns:
            The URL, with the directory percent-encoded ("/" kept) and the ref
            percent-encoded ("/" encoded too).
        """
        url = f"{cls.API_BASE}/repos/{owner}/{repo}/contents"
        if directory:
            url += "/" + urllib.parse.quote(directory, safe="/")
        if ref:
            url += "?ref=" + urllib.parse.quote(ref, safe="")
        return url

    @classmethod
    def _download_into_empty_folder(
        cls, api_url: str, dest_root: Path, source_root: str | None, token: str | None, *, temp_dir: str
    ) -> None:
        """Empty one candidate's skill folder, then download the candidate into it.

        The folders between ``temp_dir`` and the skill folder are made first;
        nothing above ``temp_dir`` is ever made.
        """
        with _scope.step():
            if dest_root.is_dir() and not dest_root.is_symlink():
                shutil.rmtree(dest_root)
            elif dest_root.is_symlink() or dest_root.exists():
                dest_root.unlink()
            _paths.make_folders(Path(temp_dir), dest_root.parent)
        cls._download_from_contents_api(api_url, dest_root, source_root, token)
        _paths.share_when_installed(dest_root)

    @classmethod
    def _download_from_contents_api(
        cls, api_url: str, dest_root: Path, source_root: str | None, token: str | None
    ) -> None:
        """Download files using the contents API, recursing into directories.

        Listings are walked depth first in reply order. Symbolic links and
        submodules (listed as files whose download URL is null) are skipped.

        Args:
            api_url: Contents-API URL of the skill folder or file.
            dest_root: Local skill folder.
            source_root: Repository folder cut from each file's path, or None.
            token: GitHub token, or None.

        Raises:
            SkillNotFoundException: Something requested is not found, or a reply
                has an unexpected shape.
            SkillInstallationException: A request fails, a reply names an unsafe
                path or a non-HTTP URL, or the folders loop or nest too deep.
        """
        visited: set[str] = set()

        def walk(url: str, depth: int) -> None:
            if url in visited:
                raise SkillInstallationException("GitHub folder listing refers back to itself")
            if depth > cls.MAX_DIRECTORY_DEPTH:
                raise SkillInstallationException("GitHub folder tree is nested too deep")
            visited.add(url)
            payload = cls._github_json_request(url, token=token)
            if isinstance(payload, dict):
                cls._download_file_payload(payload, dest_root, source_root, token)
                return
            if not isinstance(payload, list):
                raise SkillNotFoundException("Unexpected response from GitHub")
            for entry in payload:
                kind = entry.get("type")
                if kind == "dir":
                    walk(cls._reply_url(entry["url"]), depth + 1)
                elif kind == "file" and not ("download_url" in entry and entry["download_url"] is None):
                    cls._download_file_payload(entry, dest_root, source_root, token)

        walk(api_url, 0)

    @classmethod
    def _validate_remote_skill(cls, api_url: str, *, token: str | None) -> None:
        """Ensure that the remote folder exposes a non-empty ``SKILL.md``.

        Args:
            api_url: Contents-API URL of the skill folder or file.
            token: GitHub token, or None.

        Raises:
            InvalidSkillException: ``SKILL.md`` is missing or empty.
            SkillNotFoundException: The location is not found.
            SkillInstallationException: The request fails.
        """
        payload = cls._github_json_request(api_url, token=token)
        if isinstance(payload, dict):
            entry = payload if payload.get("name") == "SKILL.md" else None
        elif isinstance(payload, list):
            entry = next(
                (item for item in payload if item.get("type") == "file" and item.get("name") == "SKILL.md"), None
            )
        else:
            entry = None
        if entry is None:
            raise InvalidSkillException("SKILL.md not found")
        if entry.get("size", 1) == 0:
            raise InvalidSkillException("SKILL.md is empty")

    @classmethod
    def _download_file_payload(
        cls, payload: dict[str, Any], dest_root: Path, source_root: str | None, token: str | None
    ) -> None:
        """Write a file payload to the destination tree.

        Args:
            payload: One contents-API file entry.
            dest_root: Local skill folder.
            source_root: Repository folder cut from the file's path, or None.
            token: GitHub token, or None.

        Raises:
            SkillNotFoundException: The entry lacks "download_url" or "path", or
                the file is not found.
            SkillInstallationException: The path would land outside the skill
                folder, the download URL is not http(s), or the download fails.
        """
        download_url = payload.get("download_url")
        file_path = payload.get("path")
        if not download_url or not file_path:
            raise SkillNotFoundException("Invalid file payload from GitHub")
        if source_root and file_path == source_root:
            relative = PurePosixPath(PurePosixPath(file_path).name)
        elif source_root:
            try:
                relative = PurePosixPath(file_path).relative_to(source_root)
            except ValueError:
                relative = PurePosixPath(file_path)
        else:
            relative = PurePosixPath(file_path)
        if relative.is_absolute() or not relative.parts or not all(map(_paths.is_folder_name, relative.parts)):
            raise SkillInstallationException(f"Unsafe path detected: {file_path}")
        if not _paths.lies_within(dest_root / relative, dest_root):
            raise SkillInstallationException(f"Path escapes destination: {file_path}")
        dest_path = dest_root / relative
        url = cls._encode_download_url(cls._reply_url(download_url))
        with _scope.step():
            # The skill folder and the folders below it; the one above must exist.
            _paths.make_folders(dest_root.parent, dest_path.parent)
            cls._download_file(url, dest_path, token)

    @classmethod
    def _encode_download_url(cls, url: str) -> str:
        """Percent-encode the path of a GitHub ``download_url``.

        The contents API returns ``download_url`` with its path unencoded; scheme,
        host, query and fragment are kept as they are.

        Args:
            url: The download URL from a reply.

        Returns:
            The URL with its path percent-encoded ("/" kept).
        """
        parts = urllib.parse.urlsplit(url)
        return urllib.parse.urlunsplit(parts._replace(path=urllib.parse.quote(parts.path, safe="/")))

    @classmethod
    def _github_json_request(cls, url: str, *, token: str | None) -> Any:
        """Perform a GitHub API request and parse its JSON reply.

        Args:
            url: API URL.
            token: GitHub token, or None; sent only to the API origin.

        Returns:
            The parsed reply.

        Raises:
            SkillNotFoundException: The API answers 404.
            SkillInstallationException: The API answers another error status.
        """
        body = cls._get(
            url,
            token,
            "application/vnd.github+json",
            not_found="GitHub resource not found",
            failed="GitHub request failed",
        )
        return json.loads(body.decode("utf-8"))

    @classmethod
    def _download_file(cls, url: str, dest_path: Path, token: str | None) -> None:
        """Download a single file to disk.

        The file is written readable by its owner alone, like everything in the
        fetch's temporary folder.

        Args:
            url: Encoded download URL.
            dest_path: File to write, replaced when present.
            token: GitHub token, or None; sent only to the API origin and the
                raw-content host over https.

        Raises:
            SkillNotFoundException: The server answers 404.
            SkillInstallationException: The server answers another error status.
            DownloadCancelled: The fetch ended while the file was requested.
        """
        data = cls._get(
            url,
            token,
            "application/octet-stream",
            not_found="GitHub file not found",
            failed="GitHub file download failed",
        )
        _scope.checkpoint()
        _paths.write_private(dest_path, data)

    @classmethod
    def _get(cls, url: str, token: str | None, accept: str, *, not_found: str, failed: str) -> bytes:
        """GET ``url`` with the token where it may go, wording an HTTP error status as a skill exception.

        A 404 raises ``SkillNotFoundException`` with ``not_found``; any other error
        status raises ``SkillInstallationException`` with the server's message, or
        ``failed`` without one. The HTTP error is the cause, its body closed.
        """
        try:
            return cls._http_get(
                url,
                cls._token_for(url, token),
                accept,
                timeout=cls.SOCKET_TIMEOUT,
                limit=cls.MAX_RESPONSE_BYTES,
                deadline=cls.REQUEST_DEADLINE,
            )
        except urllib.error.HTTPError as exc:
            _http.raise_for_status(
                exc,
                [(cls.HTTP_NOT_FOUND, _http.Status(SkillNotFoundException, not_found, server_text=False))],
                _http.Status(SkillInstallationException, failed),
                cls._extract_http_error_message,
                cls.MAX_RESPONSE_BYTES,
            )

    @classmethod
    def _token_for(cls, url: str, token: str | None) -> str | None:
        """Return the token when ``url`` lies on the API origin or the raw-content host over https."""
        if not token:
            return None
        origin = _http.origin(url)
        trusted = (_http.origin(cls.API_BASE), _http.origin(f"https://{cls.RAW_HOST}"))
        return token if origin is not None and origin in trusted else None

    @classmethod
    def _reply_url(cls, url: Any) -> str:
        """Accept a URL named by a reply only when it is an http(s) URL."""
        if not _http.is_http_url(url):
            raise SkillInstallationException("Refused a non-HTTP URL in a GitHub reply")
        return url

    @staticmethod
    def _http_get(
        url: str,
        token: str | None,
        accept: str,
        *,
        timeout: float | None = None,
        limit: int | None = None,
        deadline: float | None = None,
    ) -> bytes:
        """Issue one HTTP GET and return the whole response body.

        Redirects are followed to http(s) URLs only, and the Authorization header
        is dropped when a redirect changes the origin. Only HTTP and HTTPS are
        spoken: ``file:`` and other URL types are refused.

        Args:
            url: URL to request, sent as it is.
            token: Bearer token, or None; an empty token sends no Authorization.
            accept: Value of the Accept header.
            timeout: Socket time-out in seconds; None takes ``SOCKET_TIMEOUT``
                of this class.
            limit: Largest body in bytes that is read, or None for no limit.
            deadline: Seconds that the whole request may take; None takes
                ``REQUEST_DEADLINE`` of this class.

        Returns:
            The response body.

        Raises:
            urllib.error.HTTPError: The final status is outside 200-299.
            ValueError: The token holds characters that an HTTP header cannot
                carry, or the body is larger than ``limit``.
            OSError: The network fails or times out (``TimeoutError`` also when
                the whole request outlasts its deadline).
        """
        if token and not all(" " <= character <= "~" for character in token):
            raise ValueError("GitHub token holds characters that an HTTP header cannot carry")
        return _http.get(
            url,
            accept,
            token=token,
            socket_timeout=GitHubSource.SOCKET_TIMEOUT if timeout is None else timeout,
            deadline=GitHubSource.REQUEST_DEADLINE if deadline is None else deadline,
            limit=limit,
            too_large=f"GitHub reply exceeds the size limit of {limit} bytes",
        )
