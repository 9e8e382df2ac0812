"""Skill factory for creating and installing skills.

Installs skills from various sources (GitHub, custom sources), singly or in
batches.

Key Concepts:
    SkillRequest: An awaitable object representing a pending installation.

When to Await:
    Single installation: Await the request directly.
    Batch installation: Pass requests to create_multiple(), then await.

When NOT to Await:
    Do not await when passing to create_multiple() - it needs the request objects:

        # WRONG: Awaiting defeats batching
        await SkillFactory.create_multiple(
            await SkillFactory.from_github("org/skills", ["/skills"], directory="a"),  # Already executed!
            await SkillFactory.from_github("org/skills", ["/skills"], directory="b"),  # Already executed!
        )

Example::

    import asyncio

    from vorel_connectors_tools.skills import SkillFactory


    async def main():
        # Option 1: Single installation
        await SkillFactory.from_github("anthropics/skills", ["/path/to/skills"], directory="skills/pdf")

        # Option 2: Batch installation (parallel, validated)
        batch = await SkillFactory.create_multiple(
            SkillFactory.from_github("anthropics/skills", ["/path/to/skills"], directory="skills/docx"),
            SkillFactory.from_github("anthropics/skills", ["/path/to/skills"], directory="skills/xlsx"),
        )
        for result in batch.failed:
            print(result.error)


    asyncio.run(main())
"""

import asyncio
import logging
import os
from collections.abc import Generator, Iterator, Sequence
from pathlib import Path
from typing import Any, cast

from vorel_connectors_tools.skills.exceptions.exception import InvalidSkillException
from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource, SkillSource, _http, _paths, _threads
from vorel_connectors_tools.skills.validation import ValidationMode, coerce_validation_mode


class SkillRequest:
    """Awaitable skill installation request.

    Nothing happens when a request is built; awaiting it builds the source and
    runs its ``fetch``, returning the installed paths. Build requests with the
    ``SkillFactory`` methods rather than with this constructor.
    """

    def __init__(
        self,
        source_type: type[SkillSource],
        source: str,
        destination: _paths.Folders,
        zipped: bool = False,
        name: str | None = None,
        overwrite: bool = False,
        checking: ValidationMode | str = ValidationMode.LAX,
        construct_params: dict[str, Any] | None = None,
        kwargs: dict[str, Any] | None = None,
    ) -> None:
        """Initialize a skill request.

        Args:
            source_type: The ``SkillSource`` subclass that fetches the skill.
            source: The source identifier that the class understands.
            destination: Folders to install into, as path texts or path
                objects, in a list or a tuple (kept as the given object).
            zipped: Install as a zip archive.
            name: Installation name, or None for the downloaded folder's name.
            overwrite: Replace existing targets.
            checking: Checking mode, coerced when the request runs.
            construct_params: Keyword arguments for the source's constructor.
            kwargs: Source-specific keyword options for ``fetch``.
        """
        self.source_type: type[SkillSource] = source_type
        self.source: str = source
        self.destination: _paths.Folders = destination
        self.zipped: bool = zipped
        self.name: str | None = name
        self.overwrite: bool = overwrite
        self.checking: ValidationMode | str = checking
        self.construct_params: dict[str, Any] = construct_params if construct_params else {}
        self.kwargs: dict[str, Any] = kwargs if kwargs else {}

    def __await__(self) -> Generator[Any, None, list[Path]]:
        """Make SkillRequest awaitable for direct execution.

        Returns:
            The await iterator of one new installation run.
        """
        return self._execute().__await__()

    async def _execute(self) -> list[Path]:
        """Execute this skill request.

        Returns:
            The installed paths.
        """
        source = self.source_type(**self.construct_params)
        fetch = source.fetch
        return await fetch(
            self.source,
            cast("Sequence[str | os.PathLike[str]]", self.destination),  # fetch only iterates it
            self.zipped,
            name=self.name,
            overwrite=self.overwrite,
            checking=self.checking,
            **self.kwargs,
        )

    def __repr__(self) -> str:
        """Return string representation for debugging."""
        return (
            f"SkillRequest(source_type={self.source_type.__name__}, "
            f"source={self.source!r}, destination={self.destination!r})"
        )


class SkillResult:
    """Result of a single skill installation within a batch.

    Holds the request and either the installed paths or the exception that
    ended the installation. In a batch's results a success has ``paths`` (a
    list, empty when every target existed) and ``error`` None, a failure
    ``error`` and ``paths`` None. A type checker cannot learn this from
    ``ok``; testing ``result.paths is not None`` instead tells the two kinds
    apart and gives ``paths`` as a list.
    """

    def __init__(
        self,
        request: SkillRequest,
        paths: list[Path] | None = None,
        error: BaseException | None = None,
    ) -> None:
        self.request: SkillRequest = request
        self.paths: list[Path] | None = paths
        self.error: BaseException | None = error

    @property
    def ok(self) -> bool:
        """Whether this skill installed successfully."""
        return self.error is None

    def __repr__(self) -> str:
        if self.ok:
            return f"SkillResult(source={self.request.source!r}, paths={self.paths})"
        return f"SkillResult(source={self.request.source!r}, error={self.error!r})"


class BatchResult:
    """Result of a batch skill installation via :meth:`SkillFactory.create_multiple`.

    Results keep the order of the requests; ``succeeded`` and ``failed`` split
    them by outcome.
    """

    def __init__(self, results: list[SkillResult]) -> None:
        self._results = results
        self._succeeded = [result for result in results if result.ok]
        self._failed = [result for result in results if not result.ok]

    @property
    def succeeded(self) -> list[SkillResult]:
        """Results for skills that installed successfully."""
        return self._succeeded

    @property
    def failed(self) -> list[SkillResult]:
        """Results for skills that failed to install."""
        return self._failed

    @property
    def has_failures(self) -> bool:
        """Whether any skill in the batch failed."""
        return bool(self._failed)

    def __iter__(self) -> Iterator[SkillResult]:
        """Iterate over all results in request order."""
        return iter(self._results)

    def __len__(self) -> int:
        return len(self._results)

    def __repr__(self) -> str:
        return f"BatchResult(total={len(self)}, succeeded={len(self.succeeded)}, failed={len(self.failed)})"


class SkillFactory:
    """Entry point for installing skills, singly or as concurrent batches."""

    @classmethod
    def create_skill(
        cls,
        source_type: type[SkillSource],
        source: str,
        destination: _paths.Folders,
        *,
        zipped: bool = False,
        name: str | None = None,
        overwrite: bool = False,
        checking: ValidationMode | str = ValidationMode.LAX,
        construct_params_: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> SkillRequest:
        """Create a skill installation request from a custom source type.

        Use this for your own ``SkillSource`` implementations; for GitHub use
        ``from_github``.

        Args:
            source_type: A ``SkillSource`` subclass.
            source: Source identifier or URL.
            destination: List (or tuple) of installation target folders, as
                path texts or path objects.
            zipped: Install as a zip archive.
            name: Installation folder or archive name.
            overwrite: Replace existing targets.
            checking: ValidationMode.LAX (default) checks that SKILL.md exists
                and is non-empty; ValidationMode.STRICT also validates the
                SKILL.md YAML frontmatter against the Agent Skills specification.
                A ValidationMode member or the strings "lax" and "strict".
            construct_params_: Constructor arguments for ``source_type``.
            **kwargs: Options passed to the source's ``fetch``.

        Returns:
            A SkillRequest: await it for a single install, or pass it to
            create_multiple() for a batch install.

        Example::

            # MySource subclasses SkillSource and implements one coroutine,
            # _internal_fetch(source, temp_dir_path, **kwargs): it puts the skill
            # that ``source`` names into the new temporary folder temp_dir_path and
            # returns the Path of the folder holding SKILL.md; the inherited fetch
            # validates and installs it. The README's "A source of your own"
            # shows one that installs a skill folder from this machine.
            from my_app.sources import MySource

            await SkillFactory.create_skill(MySource, "skill-id", ["/path/to/skills"])

            batch = await SkillFactory.create_multiple(
                SkillFactory.create_skill(MySource, "skill-a", ["/path/to/skills"]),
                SkillFactory.create_skill(MySource, "skill-b", ["/path/to/skills"]),
            )
        """
        construct_params = construct_params_ if construct_params_ else {}
        return SkillRequest(
            source_type=source_type,
            source=source,
            destination=destination,
            zipped=zipped,
            name=name,
            overwrite=overwrite,
            checking=checking,
            construct_params=construct_params,
            kwargs=dict(kwargs),
        )

    @classmethod
    def from_github(
        cls,
        source: str,
        destination: _paths.Folders,
        zipped: bool = False,
        name: str | None = None,
        overwrite: bool = False,
        checking: ValidationMode | str = ValidationMode.LAX,
        **kwargs: Any,
    ) -> SkillRequest:
        """Create a skill installation request from GitHub.

        Args:
            source: "owner/repo", "owner/repo@branch",
                "https://github.com/owner/repo" or "git@github.com:owner/repo.git".
            destination: List (or tuple) of installation target folders, as
                path texts or path objects.
            zipped: Install as a zip archive.
            name: Installation folder or archive name.
            overwrite: Replace existing targets.
            checking: ValidationMode.LAX (default) checks that SKILL.md exists
                and is non-empty; ValidationMode.STRICT also validates the
                SKILL.md YAML frontmatter against the Agent Skills specification.
                A ValidationMode member or the strings "lax" and "strict".
            **kwargs: directory (subdirectory within the repository), rev (Git
                ref: branch, tag or commit SHA), token (GitHub personal access
                token).

        Returns:
            A SkillRequest: await it for a single install, or pass it to
            create_multiple() for a batch install.

        Example::

            await SkillFactory.from_github("org/skills", ["/path/to/skills"], directory="skills/code-review")

            batch = await SkillFactory.create_multiple(
                SkillFactory.from_github("org/skills", ["/path/to/skills"], directory="skills/art"),
                SkillFactory.from_github("org/skills", ["/path/to/skills"], directory="skills/brand"),
            )

            await SkillFactory.from_github(
                "org/skills", ["/path/to/skills"], directory="skills/code-review", checking="strict"
            )
        """
        return cls.create_skill(
            GitHubSource,
            source,
            destination,
            zipped=zipped,
            name=name,
            overwrite=overwrite,
            checking=checking,
            **kwargs,
        )

    @classmethod
    def from_clawhub(
        cls,
        source: str,
        destination: _paths.Folders,
        zipped: bool = False,
        name: str | None = None,
        overwrite: bool = False,
        checking: ValidationMode | str = ValidationMode.LAX,
        **kwargs: Any,
    ) -> SkillRequest:
        """Create a skill installation request from ClawHub.

        Args:
            source: A skill slug, or the full URL of the skill's page on the
                registry site.
            destination: List (or tuple) of installation target folders, as
                path texts or path objects.
            zipped: Install as a zip archive.
            name: Installation folder or archive name.
            overwrite: Replace existing targets.
            checking: ValidationMode.LAX (default) checks that SKILL.md exists
                and is non-empty; ValidationMode.STRICT also validates the
                SKILL.md YAML frontmatter against the Agent Skills specification.
                A ValidationMode member or the strings "lax" and "strict".
            **kwargs: api_base (API base URL of a self-hosted registry),
                ignore_scan (log security scan findings as a warning instead of
                raising; default False).

        Returns:
            A SkillRequest: await it for a single install, or pass it to
            create_multiple() for a batch install.

        Warning:
            ClawHub is a community registry with user-generated content. A
            security scan check runs before installation, and a skill that fails
            it raises SkillSecurityException by default. ClawHub skills may use
            OpenClaw-specific features that other agents do not support; a
            compatibility warning is emitted at install time.

        Example::

            await SkillFactory.from_clawhub("pdf-tools", ["/path/to/skills"])
            await SkillFactory.from_clawhub("https://clawhub.ai/skills/pdf-tools", ["/path/to/skills"])
            await SkillFactory.from_clawhub(
                "pdf-tools", ["/path/to/skills"], api_base="https://registry.example.com"
            )
            # Ignore security scan failures (still warns)
            await SkillFactory.from_clawhub("pdf-tools", ["/path/to/skills"], ignore_scan=True)
        """
        api_base = kwargs.pop("api_base", None)
        construct_params = {"api_base": api_base} if api_base is not None else None
        return cls.create_skill(
            ClawHubSource,
            source,
            destination,
            zipped=zipped,
            name=name,
            overwrite=overwrite,
            checking=checking,
            construct_params_=construct_params,
            **kwargs,
        )

    @classmethod
    def create_multiple(cls, *requests: SkillRequest) -> "_MultipleSkillRequest":
        """Batch multiple skill installation requests for parallel execution.

        All requests are validated up front and run in parallel when the result
        is awaited. Every request runs to completion whatever happens to the
        others; failures are logged as errors as they are collected, followed by
        a summary line. Pass the requests unawaited.

        Args:
            *requests: SkillRequest objects from the factory methods.

        Returns:
            An awaitable that yields a BatchResult.

        Raises:
            TypeError: If an argument is not a SkillRequest (catches strings and
                awaited results).
            ValueError: If a request has missing or invalid fields.

        Example::

            batch = await SkillFactory.create_multiple(
                SkillFactory.from_github("org/skills", ["/path/to/skills"], directory="skills/art"),
                SkillFactory.from_github("org/skills", ["/path/to/skills"], directory="skills/brand"),
            )
            print(batch.succeeded, batch.failed)
        """
        if not requests:
            return _MultipleSkillRequest([])
        for index, req in enumerate(requests):
            if not isinstance(req, SkillRequest):
                raise TypeError(
                    f"Argument {index} must be a SkillRequest, got {type(req).__name__}. "
                    "Use SkillFactory.from_github() or SkillFactory.create_skill()."
                )
            cls._validate_request(req, index)
        return _MultipleSkillRequest(list(requests))

    @classmethod
    def _validate_request(cls, req: SkillRequest, index: int) -> None:
        """Validate a SkillRequest has required fields.

        Args:
            req: The request to validate.
            index: 0-based request index for error messages.

        Raises:
            ValueError: If a field is missing or invalid.
        """
        if not req.source:
            raise ValueError(f"Request {index}: 'source' is required and cannot be empty")
        if not req.destination:
            raise ValueError(f"Request {index}: 'destination' is required and cannot be empty")
        if not isinstance(req.destination, (list, tuple)):
            raise ValueError(f"Request {index}: 'destination' must be a list")
        if not issubclass(req.source_type, SkillSource):
            raise ValueError(f"Request {index}: 'source_type' must be a SkillSource subclass, got {req.source_type}")
        try:
            coerce_validation_mode(req.checking)
        except InvalidSkillException as exc:
            raise ValueError(f"Request {index}: {exc}") from exc


class _MultipleSkillRequest:
    """Internal awaitable for batch skill requests.

    Returned by ``SkillFactory.create_multiple``; users should not instantiate
    it directly.
    """

    def __init__(self, requests: list[SkillRequest]) -> None:
        """Initialize with validated requests."""
        self._requests = requests

    def __await__(self) -> Generator[Any, None, BatchResult]:
        """Execute all requests in parallel when awaited."""
        return self._execute().__await__()

    async def _execute(self) -> BatchResult:
        """Execute all requests in parallel."""
        if not self._requests:
            return BatchResult([])
        tasks = [req._execute() for req in self._requests]
        # The installations share kept-alive connections, and have worker threads enough to run at once.
        with _http.connections(), _threads.for_batch(len(tasks)):
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        results: list[SkillResult] = []
        for req, outcome in zip(self._requests, outcomes, strict=True):
            if isinstance(outcome, BaseException) and not isinstance(outcome, Exception):
                raise outcome
            if isinstance(outcome, Exception):
                logging.getLogger().error("Skill installation failed for %s: %s", req.source, outcome)
                results.append(SkillResult(request=req, error=outcome))
            else:
                results.append(SkillResult(request=req, paths=outcome))
        batch = BatchResult(results)
        logging.getLogger().info(
            "Batch install complete: %d succeeded, %d failed, %d total",
            len(batch.succeeded),
            len(batch.failed),
            len(batch),
        )
        return batch
