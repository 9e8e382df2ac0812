"""SkillFactory, SkillRequest, SkillResult, BatchResult and batch runs, over local sources."""

import asyncio
import inspect
import logging
import shutil
from pathlib import Path

import pytest
from helpers import file_bytes, requires_corpus

from vorel_connectors_tools.skills import factory as factory_module
from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
    SkillNotFoundException,
)
from vorel_connectors_tools.skills.factory import (
    BatchResult,
    SkillFactory,
    SkillRequest,
    SkillResult,
    _MultipleSkillRequest,
)
from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource, SkillSource
from vorel_connectors_tools.skills.validation import ValidationMode


class FolderSource(SkillSource):
    """Copies a skill folder of the fixture repository; records what it was built and called with."""

    calls: list = []
    ROOT = ""  # the fixture repository's skills/ folder, set for each test

    def __init__(self, root: str | None = None, delay: float = 0.0):
        self.root = Path(root or self.ROOT)
        self.delay = delay
        FolderSource.calls.append(("init", root, delay))

    async def preflight_validate(self, source, **kwargs):
        FolderSource.calls.append(("preflight", source, kwargs))

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        FolderSource.calls.append(("download", source, kwargs))
        if self.delay:
            await asyncio.sleep(self.delay)
        folder = self.root / source
        if not folder.is_dir():
            raise SkillNotFoundException(f"Skill not found: {source}")
        if kwargs.get("explode"):
            raise RuntimeError("disk on fire")
        return Path(shutil.copytree(folder, Path(temp_dir_path) / source))


def folders_under(root: Path) -> list[str]:
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_dir())


@pytest.fixture(autouse=True)
def folder_source(skill_repo, monkeypatch):
    monkeypatch.setattr(FolderSource, "calls", [])
    monkeypatch.setattr(FolderSource, "ROOT", str(skill_repo / "skills"))


def names(paths):
    return sorted(p.name for p in paths)


# ---- records -----------------------------------------------------------------------------


def test_request_defaults_and_mapping_ownership():
    dest = ["/tmp/a"]
    params, options = {"root": "/x"}, {"rev": "main"}
    request = SkillRequest(GitHubSource, "org/skills", dest, construct_params=params, kwargs=options)
    assert (request.zipped, request.name, request.overwrite) == (False, None, False)
    assert request.checking is ValidationMode.LAX
    assert request.destination is dest and request.construct_params is params and request.kwargs is options
    empty_params, empty_options = {}, {}
    bare = SkillRequest(GitHubSource, "org/skills", dest, construct_params=empty_params, kwargs=empty_options)
    assert bare.construct_params == {} and bare.construct_params is not empty_params
    assert bare.kwargs == {} and bare.kwargs is not empty_options
    assert repr(request) == "SkillRequest(source_type=GitHubSource, source='org/skills', destination=['/tmp/a'])"
    assert request != SkillRequest(GitHubSource, "org/skills", dest)


@pytest.mark.parametrize(
    ("result", "ok", "text"),
    [
        (SkillResult(SkillRequest(GitHubSource, "s", [])), True, "SkillResult(source='s', paths=None)"),
        (SkillResult(SkillRequest(GitHubSource, "s", []), paths=[]), True, "SkillResult(source='s', paths=[])"),
        (
            SkillResult(SkillRequest(GitHubSource, "s", []), paths=[Path("/a/b")]),
            True,
            "SkillResult(source='s', paths=[PosixPath('/a/b')])",
        ),
        (
            SkillResult(SkillRequest(GitHubSource, "s", []), error=ValueError("x")),
            False,
            "SkillResult(source='s', error=ValueError('x'))",
        ),
        (
            SkillResult(SkillRequest(GitHubSource, "s", []), paths=[Path("/p")], error=KeyError("k")),
            False,
            "SkillResult(source='s', error=KeyError('k'))",
        ),
    ],
    ids=["nothing", "empty-paths", "paths", "error", "both"],
)
def test_result_ok_and_repr(result, ok, text):
    assert result.ok is ok
    assert repr(result) == text


def test_batch_result_split_order_and_live_lists():
    request = SkillRequest(GitHubSource, "s", [])
    first, second, third = (
        SkillResult(request, paths=[]),
        SkillResult(request, error=ValueError()),
        SkillResult(request),
    )
    batch = BatchResult([first, second, third])
    assert list(batch) == [first, second, third] and len(batch) == 3
    assert batch.succeeded == [first, third] and batch.failed == [second] and batch.has_failures
    assert repr(batch) == "BatchResult(total=3, succeeded=2, failed=1)"
    batch.failed.append(first)  # the lists are handed out, not copied
    assert repr(batch) == "BatchResult(total=3, succeeded=2, failed=2)"
    empty = BatchResult([])
    assert (len(empty), empty.succeeded, empty.failed, empty.has_failures) == (0, [], [], False)
    assert repr(empty) == "BatchResult(total=0, succeeded=0, failed=0)"


MODULE_DOC_PHRASES = [
    "Installs skills from various sources (GitHub, custom sources), singly or in\nbatches.",
    "Key Concepts:\n    SkillRequest: An awaitable object representing a pending installation.",
    "When to Await:\n    Single installation: Await the request directly.",
    "Batch installation: Pass requests to create_multiple(), then await.",
    "When NOT to Await:\n    Do not await when passing to create_multiple() - it needs the request objects:\n",
    "# WRONG: Awaiting defeats batching",
    "# Already executed!",
    "from vorel_connectors_tools.skills import SkillFactory",
    "# Option 2: Batch installation (parallel, validated)",
    "asyncio.run(main())",
]


@pytest.mark.parametrize(
    "phrase",
    MODULE_DOC_PHRASES,
    ids=[
        "sources",
        "key-concepts",
        "single",
        "batch",
        "not-to-await",
        "wrong",
        "executed",
        "import",
        "option-2",
        "run",
    ],
)
def test_module_docstring_teaches_when_to_await(phrase):
    assert factory_module.__doc__.startswith("Skill factory for creating and installing skills.\n")
    assert phrase in factory_module.__doc__


@pytest.mark.parametrize(
    ("owner", "summary"),
    [
        (SkillRequest, "Awaitable skill installation request."),
        (SkillRequest.__init__, "Initialize a skill request."),
        (SkillRequest.__await__, "Make SkillRequest awaitable for direct execution."),
        (SkillRequest._execute, "Execute this skill request."),
        (SkillRequest.__repr__, "Return string representation for debugging."),
        (SkillResult, "Result of a single skill installation within a batch."),
        (SkillResult.ok, "Whether this skill installed successfully."),
        (BatchResult, "Result of a batch skill installation via :meth:`SkillFactory.create_multiple`."),
        (BatchResult.succeeded, "Results for skills that installed successfully."),
        (BatchResult.failed, "Results for skills that failed to install."),
        (BatchResult.has_failures, "Whether any skill in the batch failed."),
        (BatchResult.__iter__, "Iterate over all results in request order."),
        (SkillFactory.create_skill, "Create a skill installation request from a custom source type."),
        (SkillFactory.from_github, "Create a skill installation request from GitHub."),
        (SkillFactory.from_clawhub, "Create a skill installation request from ClawHub."),
        (SkillFactory.create_multiple, "Batch multiple skill installation requests for parallel execution."),
        (SkillFactory._validate_request, "Validate a SkillRequest has required fields."),
        (_MultipleSkillRequest, "Internal awaitable for batch skill requests."),
        (_MultipleSkillRequest.__init__, "Initialize with validated requests."),
        (_MultipleSkillRequest.__await__, "Execute all requests in parallel when awaited."),
        (_MultipleSkillRequest._execute, "Execute all requests in parallel."),
    ],
    ids=lambda value: (
        getattr(value, "__qualname__", None) or getattr(getattr(value, "fget", None), "__qualname__", None)
    ),
)
def test_docstring_summaries(owner, summary):
    assert inspect.cleandoc(owner.__doc__).partition("\n\n")[0] == summary


# ---- factory entry points ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("build", "source_type", "construct_params", "kwargs"),
    [
        (lambda d: SkillFactory.create_skill(FolderSource, "x", d), FolderSource, {}, {}),
        (
            lambda d: SkillFactory.create_skill(FolderSource, "x", d, construct_params_={"delay": 1}, rev="r"),
            FolderSource,
            {"delay": 1},
            {"rev": "r"},
        ),
        (
            lambda d: SkillFactory.from_github("x", d, directory="a", token="t", api_base="kept"),
            GitHubSource,
            {},
            {"directory": "a", "token": "t", "api_base": "kept"},
        ),
        (lambda d: SkillFactory.from_github("x", d, ignore_scan=True), GitHubSource, {}, {"ignore_scan": True}),
        (lambda d: SkillFactory.from_clawhub("x", d), ClawHubSource, {}, {}),
        (lambda d: SkillFactory.from_clawhub("x", d, api_base=None), ClawHubSource, {}, {}),
        (
            lambda d: SkillFactory.from_clawhub("x", d, api_base="", rev="r"),
            ClawHubSource,
            {"api_base": ""},
            {"rev": "r"},
        ),
        (
            lambda d: SkillFactory.from_clawhub("x", d, api_base="http://h", ignore_scan=True),
            ClawHubSource,
            {"api_base": "http://h"},
            {"ignore_scan": True},
        ),
    ],
    ids=[
        "custom",
        "custom-options",
        "github",
        "github-foreign-kw",
        "clawhub",
        "clawhub-none-base",
        "clawhub-empty-base",
        "clawhub-base",
    ],
)
def test_entry_points_build_requests(build, source_type, construct_params, kwargs):
    dest = ["/d"]
    request = build(dest)
    assert isinstance(request, SkillRequest)
    assert request.source_type is source_type and request.source == "x" and request.destination is dest
    assert request.construct_params == construct_params
    assert request.kwargs == kwargs
    assert request.checking is ValidationMode.LAX


def test_entry_point_arguments():
    request = SkillFactory.from_github("x", ["/d"], True, "nm", True, "STRICT")
    assert (request.zipped, request.name, request.overwrite, request.checking) == (True, "nm", True, "STRICT")
    params = {"root": "/r"}
    assert SkillFactory.create_skill(FolderSource, "x", ["/d"], construct_params_=params).construct_params is params
    with pytest.raises(TypeError):
        SkillFactory.create_skill(FolderSource, "x", ["/d"], True)  # options are keyword-only
    with pytest.raises(TypeError):
        SkillFactory.from_github("x", ["/d"], source_type=FolderSource)
    with pytest.raises(TypeError):
        SkillFactory.from_clawhub("x", ["/d"], construct_params_={})
    sneaky = SkillFactory.from_github("x", ["/d"], construct_params_={"a": 1})
    assert sneaky.construct_params == {"a": 1} and sneaky.kwargs == {}


def test_subclass_create_skill_is_used_by_shortcuts():
    class Counting(SkillFactory):
        seen = []

        @classmethod
        def create_skill(cls, source_type, source, destination, **options):
            cls.seen.append(source_type)
            return super().create_skill(source_type, source, destination, **options)

    Counting.from_github("x", ["/d"])
    Counting.from_clawhub("x", ["/d"])
    assert Counting.seen == [GitHubSource, ClawHubSource]


# ---- single installations ----------------------------------------------------------------


async def test_awaiting_a_request_installs_through_the_source(tmp_path):
    dest = [str(tmp_path / "one")]
    request = SkillFactory.create_skill(FolderSource, "pdf-forms", dest, construct_params_={"delay": 0.0}, flavour="x")
    assert FolderSource.calls == []  # building does nothing
    dest.append(str(tmp_path / "two"))  # read when the request runs
    paths = await request
    assert paths == [tmp_path / "one" / "pdf-forms", tmp_path / "two" / "pdf-forms"]
    source = Path(FolderSource.ROOT) / "pdf-forms"
    for path in paths:  # every file, and the empty folder too
        assert file_bytes(path) == file_bytes(source)
        assert folders_under(path) == folders_under(source) and "output" in folders_under(path)
    assert FolderSource.calls == [
        ("init", None, 0.0),
        ("preflight", "pdf-forms", {"flavour": "x"}),
        ("download", "pdf-forms", {"flavour": "x"}),
    ]
    assert await request == []  # a second await runs again and skips existing targets


async def test_awaiting_zipped_strict_request(tmp_path):
    paths = await SkillFactory.create_skill(
        FolderSource, "meeting-notes", [str(tmp_path)], zipped=True, name="minutes", checking="STRICT"
    )
    assert paths == [tmp_path / "minutes.zip"]


@pytest.mark.parametrize(
    ("request_factory", "error"),
    [
        (
            lambda d: SkillFactory.create_skill(FolderSource, "pdf-forms", d, overwrite=True, kwargs_overwrite=None),
            None,
        ),
        (lambda d: SkillRequest(FolderSource, "pdf-forms", d, kwargs={"overwrite": True}), TypeError),
        (lambda d: SkillFactory.create_skill(FolderSource, "pdf-forms", d, paths=["/x"]), TypeError),
        (
            lambda d: SkillFactory.create_skill(FolderSource, "pdf-forms", d, construct_params_={"bogus": 1}),
            TypeError,
        ),
        (lambda d: SkillFactory.create_skill(SkillSource, "pdf-forms", d), TypeError),
        (
            lambda d: SkillFactory.create_skill(FolderSource, "pdf-forms", d, checking="loose"),
            InvalidSkillException,
        ),
        (lambda d: SkillFactory.create_skill(FolderSource, "pdf-forms", d[0]), TypeError),
        (lambda d: SkillFactory.from_github("org/skills", d[0]), TypeError),
        (lambda d: SkillFactory.from_clawhub("some-skill", d[0], api_base="http://127.0.0.1:9"), TypeError),
    ],
    ids=[
        "ok-control",
        "kwargs-overwrite",
        "kwargs-paths",
        "bad-construct-param",
        "abstract-source",
        "bad-mode",
        "string-destination-custom",
        "string-destination-github",
        "string-destination-clawhub",
    ],
)
async def test_single_install_failures_touch_nothing(tmp_path, request_factory, error):
    dest = [str(tmp_path / "dest")]
    request = request_factory(dest)
    if error is None:
        assert await request == [tmp_path / "dest" / "pdf-forms"]
        return
    with pytest.raises(error):
        await request
    assert not any(call[0] in ("preflight", "download") for call in FolderSource.calls)
    assert not (tmp_path / "dest").exists()


# ---- batch validation --------------------------------------------------------------------


def good(dest="/d"):
    return SkillFactory.create_skill(FolderSource, "s", [dest])


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (
            lambda: ([Path("/a")],),
            TypeError,
            "Argument 0 must be a SkillRequest, got list. Use SkillFactory.from_github() or SkillFactory.create_skill().",
        ),
        (
            lambda: (good(), "org/skills"),
            TypeError,
            "Argument 1 must be a SkillRequest, got str. Use SkillFactory.from_github() or SkillFactory.create_skill().",
        ),
        (
            lambda: (SkillFactory.create_skill(FolderSource, "", ["/d"]), "x"),
            ValueError,
            "Request 0: 'source' is required and cannot be empty",
        ),
        (
            lambda: (good(), SkillFactory.create_skill(FolderSource, "s", [])),
            ValueError,
            "Request 1: 'destination' is required and cannot be empty",
        ),
        (
            lambda: (SkillFactory.create_skill(FolderSource, "s", ""),),
            ValueError,
            "Request 0: 'destination' is required and cannot be empty",
        ),
        (
            lambda: (SkillFactory.create_skill(FolderSource, "s", "/d"),),
            ValueError,
            "Request 0: 'destination' must be a list",
        ),
        (
            lambda: (SkillFactory.create_skill(int, "s", ["/d"]),),
            ValueError,
            "Request 0: 'source_type' must be a SkillSource subclass, got <class 'int'>",
        ),
        (
            lambda: (SkillFactory.create_skill(FolderSource, "s", ["/d"], checking="loose"),),
            ValueError,
            "Request 0: Invalid checking mode: 'loose'; expected 'lax' or 'strict'",
        ),
    ],
    ids=[
        "awaited-result",
        "string-after-good",
        "empty-source-first",
        "empty-destination",
        "empty-string-destination",
        "string-destination",
        "not-a-source",
        "bad-mode",
    ],
)
def test_create_multiple_validation(arguments, error, message):
    with pytest.raises(error) as info:
        SkillFactory.create_multiple(*arguments())
    assert str(info.value) == message
    if "checking mode" in message:
        assert isinstance(info.value.__cause__, InvalidSkillException)


def test_create_multiple_accepts_and_keeps_order():
    first, second = good(), SkillFactory.create_skill(SkillSource, "t", ["/e"], checking="STRICT")
    batch = SkillFactory.create_multiple(first, second)
    assert isinstance(batch, _MultipleSkillRequest) and batch._requests == [first, second]
    with pytest.raises(TypeError):  # a string source_type fails the subclass test itself
        SkillFactory.create_multiple(SkillFactory.create_skill("GitHubSource", "s", ["/d"]))


async def test_a_batch_takes_destinations_in_a_tuple_and_paths_beside_texts(tmp_path):
    # Whatever a single install takes, a batch takes too: a tuple, and path objects mixed with path texts.
    requests = [
        SkillFactory.create_skill(FolderSource, "pdf-forms", (tmp_path / "a", str(tmp_path / "b"))),
        SkillFactory.create_skill(FolderSource, "sql-style", [str(tmp_path / "a"), tmp_path / "c"]),
    ]
    batch = await SkillFactory.create_multiple(*requests)
    assert [result.paths for result in batch] == [
        [tmp_path / "a" / "pdf-forms", tmp_path / "b" / "pdf-forms"],
        [tmp_path / "a" / "sql-style", tmp_path / "c" / "sql-style"],
    ]


# ---- batch runs --------------------------------------------------------------------------


async def test_empty_batch_logs_nothing(caplog):
    caplog.set_level(logging.INFO)
    batch = await SkillFactory.create_multiple()
    assert len(batch) == 0 and not batch.has_failures and caplog.records == []


async def test_batch_records_each_outcome_in_order(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    dest = [str(tmp_path)]
    requests = [
        SkillFactory.create_skill(FolderSource, "pdf-forms", dest),
        SkillFactory.create_skill(FolderSource, "no-such-skill", dest),
        SkillFactory.create_skill(FolderSource, "meeting-notes", dest, zipped=True),
        SkillFactory.create_skill(FolderSource, "sql-style", dest, explode=True),
        SkillFactory.create_skill(SkillSource, "abstract", dest),
    ]
    batch = await SkillFactory.create_multiple(*requests)
    assert [r.request for r in batch] == requests
    assert [r.ok for r in batch] == [True, False, True, False, False]
    assert batch.succeeded[0].paths == [tmp_path / "pdf-forms"]
    assert batch.succeeded[1].paths == [tmp_path / "meeting-notes.zip"]
    errors = [type(r.error) for r in batch.failed]
    assert errors == [SkillNotFoundException, RuntimeError, TypeError]
    lines = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert lines[:3] == [
        (logging.ERROR, "Skill installation failed for no-such-skill: Skill not found: no-such-skill"),
        (logging.ERROR, "Skill installation failed for sql-style: disk on fire"),
        (logging.ERROR, f"Skill installation failed for abstract: {batch.failed[2].error}"),
    ]
    assert lines[3] == (logging.INFO, "Batch install complete: 2 succeeded, 3 failed, 5 total")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["meeting-notes.zip", "pdf-forms"]


async def test_batch_runs_installations_concurrently_and_twice_when_awaited_twice(tmp_path):
    dest = [str(tmp_path)]
    skills = ["pdf-forms", "meeting-notes", "sql-style", "commit-messages"]
    batch_request = SkillFactory.create_multiple(
        *(SkillFactory.create_skill(FolderSource, s, dest, construct_params_={"delay": 0.2}) for s in skills)
    )
    loop = asyncio.get_running_loop()
    started = loop.time()
    first = await batch_request
    assert loop.time() - started < 0.2 * len(skills)  # the downloads overlapped
    assert [r.paths for r in first] == [[tmp_path / s] for s in skills]
    second = await batch_request  # a new run: existing targets are skipped
    assert [r.paths for r in second] == [[], [], [], []]


async def test_cancelled_batch_propagates_and_leaves_no_result(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    batch_request = SkillFactory.create_multiple(
        SkillFactory.create_skill(FolderSource, "pdf-forms", [str(tmp_path)], construct_params_={"delay": 5})
    )
    task = asyncio.ensure_future(batch_request._execute())
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert caplog.records == []
    assert list(tmp_path.iterdir()) == []


async def test_installation_ending_in_cancellation_raises_after_the_others(tmp_path):
    class Cancelling(FolderSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            raise asyncio.CancelledError()

    batch_request = SkillFactory.create_multiple(
        SkillFactory.create_skill(Cancelling, "pdf-forms", [str(tmp_path / "a")]),
        SkillFactory.create_skill(
            FolderSource, "meeting-notes", [str(tmp_path / "b")], construct_params_={"delay": 0.1}
        ),
    )
    with pytest.raises(asyncio.CancelledError):
        await batch_request
    assert (tmp_path / "b" / "meeting-notes" / "SKILL.md").is_file()  # the other one finished


async def test_batch_failure_of_installation_step_is_recorded(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("a file where a folder must be")
    batch = await SkillFactory.create_multiple(
        SkillFactory.create_skill(FolderSource, "pdf-forms", [str(blocker)]),
    )
    assert isinstance(batch.failed[0].error, (SkillInstallationException, OSError))


# ---- end to end against the local GitHub stand-in and registry ----------------------------

from servers.clawhub import SKILL_MD, RegistrySkill, serve_registry  # noqa: E402
from servers.github import Repository, github_server  # noqa: E402


@pytest.fixture
def github(skills_server, monkeypatch):
    monkeypatch.setattr(GitHubSource, "API_BASE", skills_server.url)
    return skills_server


@pytest.fixture
def clawhub():
    with serve_registry({"demo": RegistrySkill()}) as server:
        yield server


@pytest.mark.parametrize(
    ("tree", "skill", "zipped"),
    [
        pytest.param("fixture", "pdf-forms", "meeting-notes", id="fixture"),
        pytest.param("corpus", "canvas-design", "brand-guidelines", id="corpus", marks=requires_corpus),
    ],
)
async def test_from_github_installs_a_skill_byte_for_byte(github, skill_trees, tmp_path, tree, skill, zipped):
    paths = await SkillFactory.from_github(f"owner/{tree}@main/skills/{skill}", [str(tmp_path)], checking="strict")
    assert paths == [tmp_path / skill]
    assert file_bytes(paths[0]) == file_bytes(skill_trees[tree] / "skills" / skill)
    archives = await SkillFactory.from_github(
        f"owner/{tree}", [str(tmp_path / "z")], True, directory=f"skills/{zipped}"
    )
    assert archives == [tmp_path / "z" / f"{zipped}.zip"]


async def test_from_clawhub_installs_from_the_registry_url(clawhub, tmp_path):
    paths = await SkillFactory.from_clawhub("demo", [str(tmp_path)], api_base=clawhub.url)
    assert (paths[0] / "SKILL.md").read_text() == SKILL_MD
    assert any(r.path.startswith("/api/v1/download?slug=demo") for r in clawhub.state.requests)


@pytest.mark.parametrize("entry", ["github", "clawhub"])
async def test_string_destination_fails_before_any_request(github, clawhub, entry):
    request = (
        SkillFactory.from_github("owner/repo@main/skills/pdf", "/tmp/x")
        if entry == "github"
        else SkillFactory.from_clawhub("demo", "/tmp/x", api_base=clawhub.url)
    )
    with pytest.raises(TypeError):
        await request
    assert github.requests == [] and clawhub.state.requests == []


async def test_mixed_batch_from_both_servers(github, clawhub, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    dest = [str(tmp_path)]
    batch = await SkillFactory.create_multiple(
        SkillFactory.from_github("owner/fixture", dest, directory="skills/meeting-notes"),
        SkillFactory.from_clawhub("demo", dest, api_base=clawhub.url),
        SkillFactory.from_github("owner/fixture", dest, directory="skills/does-not-exist"),
        SkillFactory.from_clawhub("missing", dest, api_base=clawhub.url),
    )
    assert [r.ok for r in batch] == [True, True, False, False]
    assert [p.name for r in batch.succeeded for p in r.paths] == ["meeting-notes", "demo"]
    assert all(isinstance(r.error, SkillNotFoundException) for r in batch.failed)
    assert caplog.records[-1].getMessage() == "Batch install complete: 2 succeeded, 2 failed, 4 total"


async def test_fifty_skill_batch_keeps_one_result_per_request_in_order(tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    for i in range(50):
        skill = repo / "skills" / f"skill-{i:02d}"
        skill.mkdir(parents=True)
        (skill / "SKILL.md").write_text(f"---\nname: skill-{i:02d}\ndescription: Skill {i}.\n---\nBody {i}\n")
    with github_server([Repository("bulk", "skills", {"main": repo})]) as server:
        monkeypatch.setattr(GitHubSource, "API_BASE", server.url)
        requests = [
            SkillFactory.from_github("bulk/skills", [str(tmp_path / "out")], directory=f"skills/skill-{i:02d}")
            for i in range(50)
        ]
        batch = await SkillFactory.create_multiple(*requests)
    assert len(batch) == 50 and not batch.has_failures
    assert [r.request for r in batch] == requests
    assert [r.paths for r in batch] == [[tmp_path / "out" / f"skill-{i:02d}"] for i in range(50)]
    assert (tmp_path / "out" / "skill-42" / "SKILL.md").read_text().endswith("Body 42\n")
