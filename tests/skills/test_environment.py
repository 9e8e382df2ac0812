"""Environment check: records, probes, reply parsing, screening, discovery and the validation run.

Probes are real: programs are executables written into a temporary folder that the
test puts on PATH, variables are set and removed through monkeypatch. Extractors
here are the caller-supplied kind; the language-model extractors have their own
test module.
"""

import asyncio
import gc
import inspect
import json
import logging
import re
import sys
import threading
import traceback
import warnings
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

import pytest
from helpers import loaded_after, requires_corpus, skill_names

from vorel_connectors_tools.skills import environment as envmod
from vorel_connectors_tools.skills._environment.support import REQUIREMENT_LIMIT
from vorel_connectors_tools.skills.environment import (
    EnvironmentAction,
    EnvironmentReport,
    EnvironmentRequirement,
    ExtractedRequirement,
    LiteLLMRequirementExtractor,
    LocalEnvironmentProbe,
    RequirementKind,
    avalidate_environment,
    build_requirements_prompt,
    coerce_environment_action,
    parse_requirements_response,
    validate_environment,
)
from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillEnvironmentException,
    SkillLLMException,
    SkillLLMUnavailableException,
    SkillNotFoundException,
)

PROGRAM = RequirementKind.PROGRAM
ENV_VAR = RequirementKind.ENV_VAR
SECRET = "sk-SENTINEL-7f3a9c"


# --------------------------------------------------------------------------- helpers


def write_skill(parent: Path, folder: str, name: str | None = None, compatibility: str | None = None) -> Path:
    """Create `parent/folder/SKILL.md` with a valid frontmatter (name defaults to the folder name)."""
    skill_dir = parent / folder
    skill_dir.mkdir(parents=True, exist_ok=True)
    lines = ["---", f"name: {name or folder}", "description: A skill used by the environment tests."]
    if compatibility is not None:
        lines.append(f"compatibility: {compatibility}")
    lines += ["---", "", "# Body", "Never sent to any extractor.", ""]
    (skill_dir / "SKILL.md").write_text("\n".join(lines), encoding="utf-8")
    return skill_dir


def make_program(bin_dir: Path, name: str) -> Path:
    path = bin_dir / name
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return path


def req(kind: RequirementKind | str, name: str, evidence: str = "") -> ExtractedRequirement:
    return ExtractedRequirement(kind=kind, name=name, evidence=evidence)


def triples(requirements) -> list[tuple]:
    return [(r.kind, r.name, r.evidence) for r in requirements]


def warnings_of(caplog) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]


class TableExtractor:
    """Synchronous extractor answering from a table keyed by declaration; records every call."""

    def __init__(self, answers: dict[str, list] | None = None) -> None:
        self.answers = answers or {}
        self.calls: list[tuple[str, str]] = []
        self.threads: list[int] = []

    def extract(self, skill_name: str, compatibility: str):
        self.calls.append((skill_name, compatibility))
        self.threads.append(threading.get_ident())
        return list(self.answers.get(compatibility, []))


class AsyncTableExtractor(TableExtractor):
    """The same, with a coroutine `extract`; records the loop it ran on."""

    def __init__(self, answers: dict[str, list] | None = None) -> None:
        super().__init__(answers)
        self.loops: list[asyncio.AbstractEventLoop] = []

    async def extract(self, skill_name: str, compatibility: str):
        self.loops.append(asyncio.get_running_loop())
        return TableExtractor.extract(self, skill_name, compatibility)


class RaisingExtractor:
    def __init__(self, exc: BaseException | None = None, result=None) -> None:
        self.exc, self.result = exc, result

    def extract(self, skill_name: str, compatibility: str):
        if self.exc is not None:
            raise self.exc
        return self.result


class RecordingProbe:
    """A probe over fixed tables that records every name it is asked about."""

    def __init__(self, programs: dict[str, str | None] | None = None, variables: dict[str, str] | None = None):
        self.programs, self.variables = programs or {}, variables or {}
        self.asked: list[str] = []

    def which(self, program: str):
        self.asked.append(program)
        return self.programs.get(program)

    def getenv(self, name: str):
        self.asked.append(name)
        return self.variables.get(name)


async def run_entry(entry: str, *args, **kwargs):
    """Run the blocking or the asynchronous entry point with the same arguments."""
    if entry == "sync":
        return validate_environment(*args, **kwargs)
    return await avalidate_environment(*args, **kwargs)


ENTRIES = pytest.mark.parametrize("entry", ["sync", "async"])


@pytest.fixture
def bin_dir(tmp_path, monkeypatch) -> Path:
    """An empty folder that is the whole PATH for the test."""
    path = tmp_path / "bin"
    path.mkdir()
    monkeypatch.setenv("PATH", str(path))
    return path


# --------------------------------------------------------------------------- enumerations and records


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (EnvironmentAction.NONE, EnvironmentAction.NONE),
        ("raise", EnvironmentAction.RAISE),
        ("RAISE", EnvironmentAction.RAISE),
        ("None", EnvironmentAction.NONE),
    ],
    ids=["member", "lower", "upper", "capitalised"],
)
def test_coerce_environment_action_accepts_members_and_names(value, expected):
    assert coerce_environment_action(value) is expected


@pytest.mark.parametrize(
    "value",
    [" raise", "raise ", "", None, 1, RequirementKind.PROGRAM],
    ids=["leading-blank", "trailing-blank", "empty", "none", "number", "other-enum"],
)
def test_coerce_environment_action_refuses_other_values(value):
    with pytest.raises(InvalidSkillException) as caught:
        coerce_environment_action(value)
    assert str(caught.value) == f"Invalid default_action: {value!r}; expected 'raise' or 'none'"
    assert caught.value.__cause__ is None and caught.value.__suppress_context__ is False
    assert caught.value.__context__ is None


def _checked(satisfied: bool, name: str = "x") -> EnvironmentRequirement:
    return EnvironmentRequirement(kind=PROGRAM, name=name, satisfied=satisfied, evidence="", detail="d")


@pytest.mark.parametrize(
    ("compatibility", "satisfied", "unmet_names", "ok", "skipped"),
    [
        (None, [], [], True, True),
        ("Needs nothing checkable", [], [], True, False),
        ("Needs a, b, c", [True, False, False], ["b", "c"], False, False),
        ("Needs a, b", [True, True], [], True, False),
    ],
    ids=["skipped", "declared-nothing-checkable", "two-unmet", "all-met"],
)
def test_report_properties(compatibility, satisfied, unmet_names, ok, skipped):
    requirements = tuple(_checked(flag, name) for flag, name in zip(satisfied, "abc", strict=False))
    report = EnvironmentReport(skill_name="s", directory="/d", compatibility=compatibility, requirements=requirements)
    assert [r.name for r in report.unmet] == unmet_names
    assert isinstance(report.unmet, tuple)
    assert (report.ok, report.skipped) == (ok, skipped)


def test_local_probe_reads_the_process_environment_at_each_call(monkeypatch):
    probe = LocalEnvironmentProbe()
    monkeypatch.delenv("VCT_LATE_VARIABLE", raising=False)
    assert probe.getenv("VCT_LATE_VARIABLE") is None
    monkeypatch.setenv("VCT_LATE_VARIABLE", "now")
    assert probe.getenv("VCT_LATE_VARIABLE") == "now"


def test_local_probe_with_a_mapping_replaces_variables_but_not_program_lookup(monkeypatch, bin_dir):
    monkeypatch.setenv("VCT_PROCESS_VARIABLE", "1")
    tool = make_program(bin_dir, "vct-tool")
    assert LocalEnvironmentProbe(env={}).getenv("VCT_PROCESS_VARIABLE") is None
    probe = LocalEnvironmentProbe(env={"EMPTY": ""})
    assert probe.getenv("EMPTY") == ""
    assert probe.which("vct-tool") == str(tool)
    assert probe.which("vct-absent") is None


def test_records_keep_secrets_out_of_their_repr_but_still_compare_on_them():
    probe = LocalEnvironmentProbe(env={"API_TOKEN": SECRET})
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials=SECRET)
    by_dict = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials={"api_key": SECRET})
    for record in (probe, extractor, by_dict):
        assert SECRET not in repr(record)
    assert "gpt-4o-mini" in repr(extractor) and "temperature=0" in repr(extractor)
    assert extractor == LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials=SECRET)
    assert extractor != LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials="other")
    assert hash(extractor) == hash(LiteLLMRequirementExtractor("gpt-4o-mini", "openai", None, SECRET, 0))
    assert probe != LocalEnvironmentProbe(env={"API_TOKEN": "other"})
    with pytest.raises(TypeError):
        hash(probe)  # a probe over a dict cannot be hashed
    with pytest.raises(AttributeError):
        extractor.credentials = "changed"


def test_a_secret_never_reaches_reports_messages_logs_or_tracebacks(tmp_path, bin_dir, caplog):
    write_skill(tmp_path / "skills", "api", compatibility="Needs API_TOKEN and the vct-cli program")
    extractor = TableExtractor(
        {"Needs API_TOKEN and the vct-cli program": [req(ENV_VAR, "API_TOKEN"), req(PROGRAM, "vct-cli")]}
    )
    probe = LocalEnvironmentProbe(env={"API_TOKEN": SECRET})
    with pytest.raises(SkillEnvironmentException) as caught:
        validate_environment(tmp_path / "skills", extractor=extractor, env=probe.env)
    rendered = "".join(traceback.format_exception(caught.value)) + repr(caught.value.reports) + caplog.text
    assert SECRET not in rendered
    assert "environment variable 'API_TOKEN' is set" in rendered


# --------------------------------------------------------------------------- prompts


def test_prompts_are_the_pinned_texts_with_the_declaration_inserted_verbatim():
    declaration = 'Needs {gh} and "uv";\nalso {0} and {{x}}'
    system, user = build_requirements_prompt("pdf-tools", declaration)
    assert len(system) == 318 and "\n" not in system
    assert system.endswith("You respond with a single JSON object only - no prose, no markdown.")
    assert len(envmod._USER_PROMPT_TEMPLATE) == 1278
    assert envmod._USER_PROMPT_TEMPLATE.count("\n") == 18
    lines = user.split("\n")
    assert lines[2] == "Skill name: pdf-tools"
    assert lines[5:7] == ['Needs {gh} and "uv";', "also {0} and {{x}}"]
    assert lines[9] == (
        '{"programs": [{"name": "<executable name>", "evidence": "<short quote or reason from the declaration>"}], '
        '"env_vars": [{"name": "<ENV_VAR_NAME>", "evidence": "<short quote or reason from the declaration>"}]}'
    )
    assert lines[-1] == "- Respond with the JSON object only."


# --------------------------------------------------------------------------- reply parsing

OBJECT = '{"programs": [{"name": "gh", "evidence": "GitHub CLI"}], "env_vars": [{"name": "GH_TOKEN"}]}'
GH_AND_TOKEN = [(PROGRAM, "gh", "GitHub CLI"), (ENV_VAR, "GH_TOKEN", "")]

PARSE_CASES = [
    # (id, reply, expected triples, expected warning fragments)
    ("plain-object", OBJECT, GH_AND_TOKEN, []),
    ("white-space-around", f"\n  {OBJECT}  \n", GH_AND_TOKEN, []),
    ("fenced-json", f"```json\n{OBJECT}\n```", GH_AND_TOKEN, []),
    ("fenced-crlf", f"```json\r\n{OBJECT}\r\n```\r\n", GH_AND_TOKEN, []),
    ("closing-fence-only", f"{OBJECT}\n```", GH_AND_TOKEN, []),
    ("one-line-fence", '```{"programs": []}```', [], []),
    ("one-line-fence-language", f"```json {OBJECT}```", GH_AND_TOKEN, []),
    ("one-line-fence-no-close", f"```JSON{OBJECT}", GH_AND_TOKEN, []),
    ("empty-object", "{}", [], []),
    ("empty-arrays", '{"programs": [], "env_vars": [], "other": 1}', [], []),
    (
        "programs-null",
        '{"programs": null, "env_vars": [{"name": "HOME_DIR"}]}',
        [(ENV_VAR, "HOME_DIR", "")],
        ["Ignoring non-list 'programs' from LLM for skill 'demo'"],
    ),
    (
        "env-vars-object",
        '{"programs": [{"name": "uv"}], "env_vars": {"name": "X"}}',
        [(PROGRAM, "uv", "")],
        ["Ignoring non-list 'env_vars' from LLM for skill 'demo'"],
    ),
    (
        "malformed-entries",
        '{"programs": ["gh", {"name": 7}, {"name": "   "}, {"evidence": "x"}, {"name": "node"}]}',
        [(PROGRAM, "node", "")],
        [
            "Ignoring 4 malformed LLM requirement entries for skill 'demo': "
            "'gh', {'name': 7}, {'name': '   '}, {'evidence': 'x'}",
        ],
    ),
    (
        "stripped-name-and-evidence",
        '{"programs": [{"name": "  gh\\n", "evidence": "  the gh CLI "}, {"name": "uv", "evidence": 3}]}',
        [(PROGRAM, "gh", "the gh CLI"), (PROGRAM, "uv", "")],
        [],
    ),
    (
        "implausible-names",
        '{"programs": [{"name": "rm -rf /"}, {"name": "docker"}], "env_vars": [{"name": "1PASSWORD"}]}',
        [(PROGRAM, "docker", "")],
        ["Ignoring 2 implausible requirement names for skill 'demo': 'rm -rf /', '1PASSWORD'"],
    ),
    (
        "many-implausible-names-in-one-warning",
        json.dumps({"programs": [{"name": f"a b{index}"} for index in range(6)], "env_vars": [{"name": "1X"}]}),
        [],
        [
            "Ignoring 7 implausible requirement names for skill 'demo': 'a b0', 'a b1', 'a b2', 'a b3', 'a b4' and 2 more"
        ],
    ),
    (
        "duplicates",
        '{"programs": [{"name": "gh", "evidence": "first"}, {"name": "gh", "evidence": "second"}, {"name": "GH"}]}',
        [(PROGRAM, "gh", "first"), (PROGRAM, "GH", "")],
        [],
    ),
    (
        "same-name-both-kinds",
        '{"env_vars": [{"name": "GH_TOKEN"}], "programs": [{"name": "GH_TOKEN"}]}',
        [(PROGRAM, "GH_TOKEN", ""), (ENV_VAR, "GH_TOKEN", "")],
        [],
    ),
]


@pytest.mark.parametrize(("reply", "expected", "warned"), [c[1:] for c in PARSE_CASES], ids=[c[0] for c in PARSE_CASES])
def test_parse_requirements_response(reply, expected, warned, caplog):
    caplog.set_level(logging.WARNING)
    result = parse_requirements_response(reply, "demo")
    assert triples(result) == expected
    assert all(type(r.kind) is RequirementKind for r in result)
    assert warnings_of(caplog) == warned


PARSE_ERRORS = [
    ("empty", "", ": Expecting value"),
    ("fence-alone", "```", ": Expecting value"),
    ("fence-with-language-only", "```json```", ": Expecting value"),
    ("prose-before-fence", f"Here you go:\n```json\n{OBJECT}\n```", ": Expecting value"),
    ("prose-around-json", f"The answer is {OBJECT}. Hope it helps", ": Expecting value"),
    ("two-objects", f"{OBJECT}\n{OBJECT}", ": Extra data"),
    ("array", "[]", ": not a JSON object"),
    ("string", '"gh"', ": not a JSON object"),
    ("number", "3", ": not a JSON object"),
    ("true", "true", ": not a JSON object"),
    ("false", "false", ": not a JSON object"),
    ("null", "null", ": not a JSON object"),
    ("fenced-array", "```json\n[]\n```", ": not a JSON object"),
]


@pytest.mark.parametrize(("reply", "ending"), [c[1:] for c in PARSE_ERRORS], ids=[c[0] for c in PARSE_ERRORS])
def test_parse_requirements_response_refuses_replies_that_are_not_one_object(reply, ending):
    with pytest.raises(SkillLLMException) as caught:
        parse_requirements_response(reply, "demo")
    message = str(caught.value)
    assert message.startswith("LLM returned unparseable requirements for skill 'demo'")
    assert ending in message
    if ending == ": not a JSON object":
        assert message.endswith(ending) and caught.value.__cause__ is None
    else:
        assert type(caught.value.__cause__).__name__ == "JSONDecodeError"


NAME_CASES = [
    (PROGRAM, "gh", True),
    (PROGRAM, "docker", True),
    (PROGRAM, "uv", True),
    (PROGRAM, "python3", True),
    (PROGRAM, "node", True),
    (PROGRAM, "clang-format", True),
    (PROGRAM, "g++", True),
    (PROGRAM, "7z", True),
    (PROGRAM, "python3.13", True),
    (PROGRAM, "rm -rf /", False),
    (PROGRAM, "a b", False),
    (PROGRAM, "bin/gh", False),
    (PROGRAM, "..\\gh", False),
    (PROGRAM, ".hidden", False),
    (PROGRAM, "-rf", False),
    (PROGRAM, "gh;id", False),
    (PROGRAM, "$(id)", False),
    (PROGRAM, "gh\x00", False),
    (PROGRAM, "gé", False),
    (ENV_VAR, "GH_TOKEN", True),
    (ENV_VAR, "_PRIVATE", True),
    (ENV_VAR, "lower_ok", True),
    (ENV_VAR, "1PASSWORD", False),
    (ENV_VAR, "A-B", False),
    (ENV_VAR, "A B", False),
    (ENV_VAR, "PATH=x", False),
]


@pytest.mark.parametrize(
    ("kind", "name", "passes"), NAME_CASES, ids=[f"{kind.value}-{name!r}" for kind, name, _ in NAME_CASES]
)
def test_screen_keeps_only_names_that_fit_their_pattern(kind, name, passes, caplog):
    caplog.set_level(logging.WARNING)
    result = envmod._screen_requirements([req(kind, f"  {name} ")], "demo")
    assert triples(result) == ([(kind, name, "")] if passes else [])
    assert bool(warnings_of(caplog)) is not passes


@pytest.mark.parametrize("kind", ["program", "env_var"], ids=["program", "env_var"])
def test_screen_turns_a_plain_kind_string_into_its_member(kind, caplog):
    caplog.set_level(logging.WARNING)
    result = envmod._screen_requirements([req(kind, "gh", "why")], "demo")
    assert [(r.kind, r.name, r.evidence) for r in result] == [(RequirementKind(kind), "gh", "why")]
    assert result[0].kind is RequirementKind(kind)
    assert warnings_of(caplog) == []


@pytest.mark.parametrize(
    "kind", ["binary", "PROGRAM", None, EnvironmentAction.RAISE], ids=["word", "upper", "none", "enum"]
)
def test_screen_warns_about_an_unknown_kind(kind, caplog):
    caplog.set_level(logging.WARNING)
    result = envmod._screen_requirements([req(kind, "gh"), req(PROGRAM, "uv")], "demo")
    assert triples(result) == [(PROGRAM, "uv", "")]
    assert warnings_of(caplog) == [f"Ignoring requirement of unknown kind for skill 'demo': {kind!r}"]


def test_the_screen_warns_once_for_each_reason_however_many_it_drops(caplog):
    # A caller's extractor proposing 200,000 bogus requirements: two warning lines, with the counts.
    caplog.set_level(logging.WARNING)
    bogus = [req(PROGRAM, f"rm -rf /{index}") for index in range(100_000)]
    unknown = [req("binary", f"tool{index}") for index in range(100_000)]
    assert envmod._screen_requirements([*bogus, *unknown, req(PROGRAM, "gh")], "demo") == [req(PROGRAM, "gh")]
    assert warnings_of(caplog) == [
        "Ignoring 100000 requirements of unknown kind for skill 'demo': "
        "'binary', 'binary', 'binary', 'binary', 'binary' and 99995 more",
        "Ignoring 100000 implausible requirement names for skill 'demo': "
        "'rm -rf /0', 'rm -rf /1', 'rm -rf /2', 'rm -rf /3', 'rm -rf /4' and 99995 more",
    ]


# (id, distinct names proposed, repeats of them, whether the screen takes them)
LIMIT_CASES = [
    ("at-the-limit", REQUIREMENT_LIMIT, 0, True),
    ("repeats-do-not-count", REQUIREMENT_LIMIT, 3, True),
    ("one-beyond", REQUIREMENT_LIMIT + 1, 0, False),
]


@ENTRIES
@pytest.mark.parametrize(
    ("distinct", "repeats", "taken"), [c[1:] for c in LIMIT_CASES], ids=[c[0] for c in LIMIT_CASES]
)
async def test_more_requirements_than_a_declaration_can_name_are_refused_before_any_probe(
    entry, distinct, repeats, taken, tmp_path
):
    # Each name would cost a search of the executable path, on the caller's thread (its loop, when asynchronous).
    write_skill(tmp_path, "s", compatibility="Needs tools")
    names = [f"tool{index}" for index in range(distinct)]
    proposed = [req(PROGRAM, name) for name in names + names[:repeats]]
    probe = RecordingProbe()
    options = dict(extractor=TableExtractor({"Needs tools": proposed}), probe=probe, default_action="none")
    if taken:
        reports = await run_entry(entry, tmp_path, **options)
        assert [r.name for r in reports["s"].requirements] == names
        return
    with pytest.raises(SkillLLMException) as caught:
        await run_entry(entry, tmp_path, **options)
    assert str(caught.value) == (
        f"Requirement extraction proposed more than {REQUIREMENT_LIMIT} requirements for skill 's', "
        "more than a compatibility declaration can name"
    )
    assert probe.asked == []


@pytest.fixture(scope="module")
def huge_proposals() -> dict[str, list[ExtractedRequirement]]:
    """Proposals the screen refuses: 350,000 distinct names, and a million repeats of one implausible name before
    300 distinct ones, which the screen must walk to the end (about a second's work)."""
    distinct = [req(PROGRAM, f"tool{index}") for index in range(350_000)]
    return {"distinct": distinct, "walked-whole": [req(PROGRAM, "rm -rf /")] * 1_000_000 + distinct[:300]}


class AsyncReturning:
    def __init__(self, proposed) -> None:
        self.proposed = proposed

    async def extract(self, skill_name, compatibility):
        return self.proposed


class SyncReturning:
    def __init__(self, proposed) -> None:
        self.proposed = proposed

    def extract(self, skill_name, compatibility):
        return self.proposed


@pytest.mark.parametrize("shape", ["distinct", "walked-whole"])
@pytest.mark.parametrize("extractor_type", [SyncReturning, AsyncReturning], ids=["sync-extractor", "async-extractor"])
async def test_a_huge_proposal_is_refused_without_holding_the_callers_loop(
    extractor_type, shape, huge_proposals, tmp_path, caplog
):
    caplog.set_level(logging.WARNING)
    write_skill(tmp_path, "s", compatibility="Needs tools")
    probe = RecordingProbe()
    loop = asyncio.get_running_loop()
    gaps: list[float] = []

    async def tick() -> None:
        last = loop.time()
        while True:
            await asyncio.sleep(0.01)
            now = loop.time()
            gaps.append(now - last)
            last = now

    screened_on: list[threading.Thread] = []
    screen = envmod._screen_requirements

    def recording_screen(*args, **kwargs):
        screened_on.append(threading.current_thread())
        return screen(*args, **kwargs)

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0.05)
    try:
        with (
            mock.patch.object(envmod, "_screen_requirements", recording_screen),
            pytest.raises(SkillLLMException, match="^Requirement extraction proposed more than 256 requirements"),
        ):
            await avalidate_environment(tmp_path, extractor=extractor_type(huge_proposals[shape]), probe=probe)
        await asyncio.sleep(0.05)
    finally:
        ticker.cancel()
    # The proposal is screened in a worker thread, never on the loop's own; the loop keeps turning meanwhile. The
    # bound on its pauses is loose on purpose: a loaded machine can keep the loop's thread from a core for a while,
    # where the screen on the loop itself held it for seconds.
    assert screened_on and threading.current_thread() not in screened_on
    assert gaps and max(gaps) < 2.0
    assert probe.asked == []
    if extractor_type is SyncReturning:
        # The blocking entry point refuses it as well, at the 257th distinct name.
        with pytest.raises(SkillLLMException, match="^Requirement extraction proposed more than 256 requirements"):
            validate_environment(tmp_path, extractor=extractor_type(huge_proposals[shape]), probe=probe)


def test_screening_a_million_proposals_sets_off_no_full_collection(huge_proposals, caplog):
    """A full collection walks every object of the process and holds every thread meanwhile, the caller's loop
    included, for as long as the program's heap is large: the screen, in its worker thread, makes no object for
    each proposal that would set one off."""
    caplog.set_level(logging.WARNING)
    assert gc.isenabled()
    full: list[dict] = []

    def count(phase, info):
        if phase == "start" and info["generation"] == 2:
            full.append(info)

    gc.callbacks.append(count)
    try:
        with pytest.raises(SkillLLMException, match="^Requirement extraction proposed more than 256 requirements"):
            envmod._screen_requirements(huge_proposals["walked-whole"], "s")
    finally:
        gc.callbacks.remove(count)
    assert full == []


def test_the_screen_stops_at_the_first_distinct_name_beyond_the_limit():
    class Counted(ExtractedRequirement):
        reads = 0

        def __getattribute__(self, name):
            if name == "name":
                type(self).reads += 1
            return super().__getattribute__(name)

    proposed = [Counted(PROGRAM, f"tool{index}") for index in range(10_000)]
    with pytest.raises(SkillLLMException):
        envmod._screen_requirements(proposed, "s")
    assert Counted.reads == REQUIREMENT_LIMIT + 1


def test_a_warning_shows_a_long_name_shortened(caplog):
    caplog.set_level(logging.WARNING)
    envmod._screen_requirements([req(PROGRAM, "rm -rf " + "x" * 100_000)], "demo")
    (warning,) = warnings_of(caplog)
    assert warning.startswith("Ignoring implausible requirement name for skill 'demo': 'rm -rf xx")
    assert len(warning) < 200


def test_screen_orders_programs_first_and_is_idempotent(caplog):
    caplog.set_level(logging.WARNING)
    candidates = (req(ENV_VAR, "B_VAR"), req(PROGRAM, "zsh"), req(ENV_VAR, "A_VAR"), req(PROGRAM, "awk"))
    first = envmod._screen_requirements(candidates, "demo")
    assert [r.name for r in first] == ["zsh", "awk", "B_VAR", "A_VAR"]
    assert envmod._screen_requirements(first, "demo") == first
    assert warnings_of(caplog) == []


# --------------------------------------------------------------------------- probes and checks


@pytest.mark.parametrize(
    ("requirement", "probe", "satisfied", "detail"),
    [
        (req(PROGRAM, "gh"), RecordingProbe({"gh": "/opt/gh"}), True, "program 'gh' found at /opt/gh"),
        (req(PROGRAM, "gh"), RecordingProbe({"gh": ""}), False, "program 'gh' not found on PATH"),
        (req(PROGRAM, "gh"), RecordingProbe(), False, "program 'gh' not found on PATH"),
        (req(ENV_VAR, "V"), RecordingProbe(variables={"V": "0"}), True, "environment variable 'V' is set"),
        (req(ENV_VAR, "V"), RecordingProbe(variables={"V": "false"}), True, "environment variable 'V' is set"),
        (
            req(ENV_VAR, "V"),
            RecordingProbe(variables={"V": " \t\n"}),
            False,
            "environment variable 'V' is set but empty",
        ),
        (req(ENV_VAR, "V"), RecordingProbe(), False, "environment variable 'V' is not set"),
    ],
    ids=["found", "empty-path", "absent", "zero", "false", "blank", "unset"],
)
def test_check_requirement(requirement, probe, satisfied, detail):
    checked = envmod._check_requirement(requirement, probe)
    assert (checked.satisfied, checked.detail, checked.kind, checked.name) == (
        satisfied,
        detail,
        requirement.kind,
        requirement.name,
    )


class AsyncWhichProbe:
    async def which(self, program):
        return "/usr/bin/" + program

    def getenv(self, name):
        return "value"


class AsyncGetenvProbe:
    def which(self, program):
        return None

    async def getenv(self, name):
        return "value"


@ENTRIES
@pytest.mark.parametrize(
    ("probe", "requirement"),
    [(AsyncWhichProbe(), req(PROGRAM, "gh")), (AsyncGetenvProbe(), req(ENV_VAR, "GH_TOKEN"))],
    ids=["which", "getenv"],
)
async def test_a_coroutine_probe_method_is_refused_not_counted_as_found(entry, probe, requirement, tmp_path):
    write_skill(tmp_path, "gh-skill", compatibility="Needs gh and GH_TOKEN")
    extractor = TableExtractor({"Needs gh and GH_TOKEN": [requirement]})
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match="^probe methods must be synchronous$"):
            await run_entry(entry, tmp_path, extractor=extractor, probe=probe, default_action="none")
        gc.collect()
    assert not [w for w in caught_warnings if "never awaited" in str(w.message)]


def test_probe_errors_pass_through_unchanged(tmp_path):
    class FailingProbe:
        def which(self, program):
            raise ConnectionError("sandbox unreachable")

        def getenv(self, name):
            return None

    write_skill(tmp_path, "s", compatibility="Needs gh")
    error = None
    try:
        validate_environment(
            tmp_path, extractor=TableExtractor({"Needs gh": [req(PROGRAM, "gh")]}), probe=FailingProbe()
        )
    except ConnectionError as exc:
        error = exc
    assert str(error) == "sandbox unreachable"


# --------------------------------------------------------------------------- discovery


def test_discovery_lists_visible_skill_children_in_code_point_order(tmp_path):
    for folder in ("beta", "Alpha", "alpha", "skill-10", "skill-2"):
        write_skill(tmp_path, folder, name=folder.lower())
    write_skill(tmp_path, ".hidden")
    (tmp_path / "no-skill").mkdir()
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "md-is-dir" / "SKILL.md").mkdir(parents=True)
    write_skill(tmp_path / "outer", "nested")  # two levels down
    (tmp_path / "linked").symlink_to(tmp_path / "beta", target_is_directory=True)
    (tmp_path / "dangling").symlink_to(tmp_path / "gone", target_is_directory=True)
    found = envmod._discover_skill_dirs(tmp_path)
    assert [p.name for p in found] == ["Alpha", "alpha", "beta", "linked", "skill-10", "skill-2"]
    assert found[3] == tmp_path / "linked"  # kept under its link name


def test_a_root_holding_skill_md_is_the_only_skill(tmp_path):
    root = write_skill(tmp_path, "single")
    write_skill(root, "child")
    assert envmod._discover_skill_dirs(root) == [root]
    empty = tmp_path / "empty"
    empty.mkdir()
    assert envmod._discover_skill_dirs(empty) == []


def test_metadata_strips_name_and_declaration(tmp_path):
    skill_dir = tmp_path / "pdf"
    skill_dir.mkdir()
    (skill_dir / "SKILL.md").write_text(
        '---\nname: "  pdf-tools "\ndescription: d\ncompatibility: "  Needs pdftotext  "\n---\n', encoding="utf-8"
    )
    assert envmod._load_skill_metadata(skill_dir) == ("pdf-tools", "Needs pdftotext")


# --------------------------------------------------------------------------- the validation run


@pytest.fixture
def skill_tree(tmp_path, bin_dir, monkeypatch):
    """A root of skills with met, unmet, skipped, invalid and hidden entries, and the matching environment."""
    root = tmp_path / "skills"
    write_skill(root, "pdf-tools", compatibility="Requires pdftotext, qpdf, DATA_DIR, SCRATCH and LICENSE_KEY")
    write_skill(root, "plain")
    write_skill(root, "web", compatibility="Set BASE_URL")
    write_skill(root, ".hidden", compatibility="Set BASE_URL")
    (root / "notes").mkdir()
    broken = root / "broken"
    broken.mkdir()
    (broken / "SKILL.md").write_text("---\nname: Broken_Name\ndescription: d\n---\n", encoding="utf-8")
    make_program(bin_dir, "pdftotext")
    monkeypatch.setenv("DATA_DIR", "/data")
    monkeypatch.setenv("SCRATCH", "   ")
    monkeypatch.delenv("LICENSE_KEY", raising=False)
    monkeypatch.setenv("BASE_URL", "http://127.0.0.1:1")
    extractor = TableExtractor(
        {
            "Requires pdftotext, qpdf, DATA_DIR, SCRATCH and LICENSE_KEY": [
                req(ENV_VAR, "DATA_DIR", "DATA_DIR"),
                req(PROGRAM, "pdftotext", "pdftotext"),
                req(ENV_VAR, "SCRATCH"),
                req(PROGRAM, "qpdf"),
                req(ENV_VAR, "LICENSE_KEY"),
                req(PROGRAM, "rm -rf /"),
            ],
            "Set BASE_URL": [req(ENV_VAR, "BASE_URL", "BASE_URL")],
        }
    )
    return SimpleNamespace(root=root, extractor=extractor, bin_dir=bin_dir)


def expected_tree_reports(tree) -> dict[str, tuple]:
    root = tree.root.resolve()
    pdftotext = str(tree.bin_dir / "pdftotext")
    return {
        "broken": ("broken", str(root / "broken"), None, []),
        "pdf-tools": (
            "pdf-tools",
            str(root / "pdf-tools"),
            "Requires pdftotext, qpdf, DATA_DIR, SCRATCH and LICENSE_KEY",
            [
                (PROGRAM, "pdftotext", True, "pdftotext", f"program 'pdftotext' found at {pdftotext}"),
                (PROGRAM, "qpdf", False, "", "program 'qpdf' not found on PATH"),
                (ENV_VAR, "DATA_DIR", True, "DATA_DIR", "environment variable 'DATA_DIR' is set"),
                (ENV_VAR, "SCRATCH", False, "", "environment variable 'SCRATCH' is set but empty"),
                (ENV_VAR, "LICENSE_KEY", False, "", "environment variable 'LICENSE_KEY' is not set"),
            ],
        ),
        "plain": ("plain", str(root / "plain"), None, []),
        "web": (
            "web",
            str(root / "web"),
            "Set BASE_URL",
            [(ENV_VAR, "BASE_URL", True, "BASE_URL", "environment variable 'BASE_URL' is set")],
        ),
    }


def flatten(reports: dict[str, EnvironmentReport]) -> dict[str, tuple]:
    return {
        key: (
            r.skill_name,
            r.directory,
            r.compatibility,
            [(q.kind, q.name, q.satisfied, q.evidence, q.detail) for q in r.requirements],
        )
        for key, r in reports.items()
    }


UNMET_MESSAGE = (
    "Skill environment requirements not satisfied: pdf-tools: program 'qpdf' not found on PATH, "
    "environment variable 'SCRATCH' is set but empty, environment variable 'LICENSE_KEY' is not set"
)


@ENTRIES
async def test_action_none_returns_every_report_in_discovery_order(entry, skill_tree, caplog):
    caplog.set_level(logging.WARNING)
    reports = await run_entry(entry, skill_tree.root, extractor=skill_tree.extractor, default_action="none")
    assert list(reports) == ["broken", "pdf-tools", "plain", "web"]
    assert flatten(reports) == expected_tree_reports(skill_tree)
    assert [r.skipped for r in reports.values()] == [True, False, True, False]
    assert [r.ok for r in reports.values()] == [True, False, True, True]
    # Only declaring skills reach the extractor, with their stripped declaration.
    assert [call[0] for call in skill_tree.extractor.calls] == ["pdf-tools", "web"]
    logged = warnings_of(caplog)
    assert any(m.startswith(f"Skill at {skill_tree.root.resolve() / 'broken'} has invalid frontmatter") for m in logged)
    assert "Ignoring implausible requirement name for skill 'pdf-tools': 'rm -rf /'" in logged


@ENTRIES
async def test_action_raise_carries_every_report(entry, skill_tree):
    with pytest.raises(SkillEnvironmentException) as caught:
        await run_entry(entry, skill_tree.root, extractor=skill_tree.extractor)
    assert str(caught.value) == UNMET_MESSAGE
    assert flatten(caught.value.reports) == expected_tree_reports(skill_tree)


@ENTRIES
async def test_action_raise_returns_when_everything_is_met_or_skipped(entry, skill_tree, monkeypatch):
    reports = await run_entry(entry, skill_tree.root, "web", extractor=skill_tree.extractor, default_action="RAISE")
    assert list(reports) == ["web"] and reports["web"].ok


async def test_both_entry_points_give_equal_reports(skill_tree):
    sync_reports = validate_environment(skill_tree.root, extractor=skill_tree.extractor, default_action="none")
    async_reports = await avalidate_environment(
        str(skill_tree.root), extractor=AsyncTableExtractor(skill_tree.extractor.answers), default_action="none"
    )
    assert async_reports == sync_reports
    assert list(async_reports) == list(sync_reports)


async def test_async_entry_runs_a_sync_extractor_in_a_worker_and_awaits_an_async_one_on_the_loop(skill_tree):
    sync_extractor = TableExtractor(skill_tree.extractor.answers)
    await avalidate_environment(skill_tree.root, extractor=sync_extractor, default_action="none")
    assert sync_extractor.threads and threading.get_ident() not in sync_extractor.threads
    async_extractor = AsyncTableExtractor(skill_tree.extractor.answers)
    await avalidate_environment(skill_tree.root, extractor=async_extractor, default_action="none")
    assert async_extractor.loops == [asyncio.get_running_loop()] * 2


@pytest.mark.parametrize("tree", ["fixture", pytest.param("corpus", marks=requires_corpus)])
def test_a_root_of_real_skills_without_declarations_is_all_skipped(skill_trees, tree):
    root = skill_trees[tree] / "skills"
    reports = validate_environment(root, extractor=RaisingExtractor(AssertionError("no extractor call expected")))
    assert list(reports) == skill_names(root)
    assert all(r.skipped and r.ok and r.requirements == () for r in reports.values())


@ENTRIES
@pytest.mark.parametrize("action", ["raise", "none"])
async def test_an_empty_root_gives_no_reports(entry, action, tmp_path):
    assert await run_entry(entry, tmp_path, extractor=TableExtractor(), default_action=action) == {}


@ENTRIES
async def test_a_single_skill_root_is_filtered_by_its_own_folder_name(entry, tmp_path, bin_dir):
    root = write_skill(tmp_path, "solo", name="solo-skill", compatibility="Needs jq")
    write_skill(root, "child", compatibility="Needs jq")
    make_program(bin_dir, "jq")
    extractor = TableExtractor({"Needs jq": [req(PROGRAM, "jq")]})
    reports = await run_entry(entry, root, "solo", extractor=extractor)
    assert list(reports) == ["solo-skill"] and reports["solo-skill"].directory == str(root.resolve())
    with pytest.raises(SkillNotFoundException, match="^Skill 'child' not found under "):
        await run_entry(entry, root, "child", extractor=extractor)


# --------------------------------------------------------------------------- skill-name filter and report keys


@ENTRIES
async def test_filter_matches_folder_names_and_skill_names(entry, tmp_path):
    write_skill(tmp_path, "a-folder", name="target", compatibility="one")
    write_skill(tmp_path, "target", name="other", compatibility="two")
    write_skill(tmp_path, "zzz", name="zzz", compatibility="three")
    extractor = TableExtractor()
    reports = await run_entry(entry, tmp_path, "target", extractor=extractor)
    assert [(key, r.directory.rsplit("/", 1)[1]) for key, r in reports.items()] == [
        ("target", "a-folder"),
        ("other", "target"),
    ]
    assert [call[1] for call in extractor.calls] == ["one", "two"]


@ENTRIES
@pytest.mark.parametrize("skill_name", ["missing", "", "A-FOLDER"], ids=["other", "empty", "case"])
async def test_a_filter_that_matches_nothing_raises_not_found(entry, skill_name, tmp_path):
    write_skill(tmp_path, "a-folder", compatibility="one")
    extractor = TableExtractor()
    with pytest.raises(SkillNotFoundException) as caught:
        await run_entry(entry, tmp_path, skill_name, extractor=extractor, default_action="none")
    assert str(caught.value) == f"Skill '{skill_name}' not found under {tmp_path.resolve()}"
    assert extractor.calls == []


@ENTRIES
async def test_an_unreadable_skill_md_ends_the_run_even_outside_the_filter(entry, tmp_path, monkeypatch):
    write_skill(tmp_path, "a-good", compatibility="one")
    write_skill(tmp_path, "b-locked", compatibility="two")
    real = envmod.validate_skill_frontmatter

    def read(path):
        if path.parent.name == "b-locked":
            raise PermissionError(13, "Permission denied", str(path))
        return real(path)

    monkeypatch.setattr(envmod, "validate_skill_frontmatter", read)
    with pytest.raises(InvalidSkillException) as caught:
        await run_entry(entry, tmp_path, "a-good", extractor=TableExtractor())
    locked = tmp_path.resolve() / "b-locked"
    assert str(caught.value).startswith(f"Failed to read SKILL.md in {locked}: ")
    assert isinstance(caught.value.__cause__, PermissionError)


@ENTRIES
async def test_colliding_names_move_to_the_folder_name(entry, tmp_path, caplog):
    write_skill(tmp_path, "a", name="x", compatibility="Needs A_VAR")
    write_skill(tmp_path, "b", name="x", compatibility="Needs A_VAR")
    reports = await run_entry(entry, tmp_path, extractor=TableExtractor(), default_action="none")
    assert [(key, r.skill_name, Path(r.directory).name) for key, r in reports.items()] == [
        ("x", "x", "a"),
        ("b", "x", "b"),
    ]
    assert warnings_of(caplog) == []


@ENTRIES
async def test_a_report_whose_two_keys_are_taken_is_kept_and_its_failure_raised(entry, tmp_path, bin_dir, caplog):
    caplog.set_level(logging.WARNING)
    write_skill(tmp_path, "a", name="b", compatibility="Needs nothing")
    dropped_before = write_skill(tmp_path, "b", name="b", compatibility="Needs missing-tool")
    extractor = TableExtractor({"Needs missing-tool": [req(PROGRAM, "missing-tool")]})
    with pytest.raises(SkillEnvironmentException) as caught:
        await run_entry(entry, tmp_path, extractor=extractor)
    path_key = str(dropped_before.resolve())
    assert list(caught.value.reports) == ["b", path_key]
    assert caught.value.reports[path_key].directory == path_key
    assert str(caught.value) == (
        f"Skill environment requirements not satisfied: {path_key}: program 'missing-tool' not found on PATH"
    )
    assert warnings_of(caplog) == [
        f"Skill environment report stored under its folder path: duplicate name 'b' from {path_key}"
    ]


def test_store_report_never_replaces_an_entry(tmp_path):
    reports: dict[str, EnvironmentReport] = {}
    made = [EnvironmentReport("same", str(tmp_path / d), None, ()) for d in ("same", "same", "other")]
    for report in made:
        envmod._store_report(reports, report, Path(report.directory))
    assert list(reports) == ["same", str(tmp_path / "same"), "other"]
    assert [reports[k] is r for k, r in zip(reports, made, strict=True)] == [True, True, True]


# --------------------------------------------------------------------------- argument checks

ARGUMENT_CASES = [
    # (id, keyword arguments (dir_name given separately), exception, message)
    (
        "bad-action-first",
        dict(default_action="sometimes", extractor=TableExtractor(), llm_name="m"),
        InvalidSkillException,
        "Invalid default_action: 'sometimes'; expected 'raise' or 'none'",
    ),
    (
        "extractor-and-empty-credentials",
        dict(extractor=TableExtractor(), credentials={}),
        ValueError,
        "Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both",
    ),
    (
        "extractor-and-empty-url",
        dict(extractor=TableExtractor(), llm_url=""),
        ValueError,
        "Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both",
    ),
    ("blank-llm-name", dict(llm_name="   ", llm_provider="openai"), ValueError, "llm_name must be a non-empty string"),
    ("nothing-given", dict(), ValueError, "llm_name must be a non-empty string"),
    ("non-string-llm-name", dict(llm_name=5, llm_provider="openai"), ValueError, "llm_name must be a non-empty string"),
    ("missing-provider", dict(llm_name="gpt"), ValueError, "llm_provider must be a non-empty string"),
    (
        "probe-and-env",
        dict(extractor=TableExtractor(), probe=RecordingProbe(), env={}),
        ValueError,
        "Provide either probe or env, not both",
    ),
]


@ENTRIES
@pytest.mark.parametrize(
    ("kwargs", "error", "message"), [c[1:] for c in ARGUMENT_CASES], ids=[c[0] for c in ARGUMENT_CASES]
)
async def test_argument_checks_run_in_order_before_the_folder_is_looked_at(entry, kwargs, error, message, tmp_path):
    with pytest.raises(error) as caught:
        await run_entry(entry, tmp_path / "does-not-exist", **kwargs)
    assert str(caught.value) == message


@ENTRIES
async def test_a_missing_or_plain_file_root_is_refused(entry, tmp_path):
    plain = tmp_path / "plain.txt"
    plain.write_text("x")
    for target in (plain, tmp_path / "missing"):
        with pytest.raises(InvalidSkillException) as caught:
            await run_entry(entry, target, extractor=TableExtractor())
        assert str(caught.value) == f"Skill directory not found: {target}"


@ENTRIES
async def test_a_tilde_root_is_expanded_and_reported_as_absolute_paths(entry, tmp_path, monkeypatch):
    home = tmp_path / "home"
    write_skill(home / "skills", "s1")
    monkeypatch.setenv("HOME", str(home))
    reports = await run_entry(entry, "~/skills", extractor=TableExtractor())
    assert reports["s1"].directory == str((home / "skills" / "s1").resolve())


def test_blocking_entry_refuses_an_async_extractor_before_anything_else(tmp_path):
    with pytest.raises(ValueError) as caught:
        validate_environment(tmp_path / "missing", extractor=AsyncTableExtractor(), probe=RecordingProbe(), env={})
    assert str(caught.value) == (
        "Extractor has an async extract(); use avalidate_environment instead of validate_environment"
    )


async def test_async_entry_checks_nothing_until_awaited(tmp_path):
    pending = avalidate_environment(tmp_path / "missing", extractor=TableExtractor(), llm_name="m")
    with pytest.raises(ValueError, match="not both"):
        await pending


async def test_an_object_without_extract(tmp_path):
    write_skill(tmp_path, "quiet")
    with pytest.raises(AttributeError):
        validate_environment(tmp_path, extractor=object())
    assert list(await avalidate_environment(tmp_path, extractor=object())) == ["quiet"]
    write_skill(tmp_path, "talking", compatibility="Needs gh")
    with pytest.raises(SkillLLMException) as caught:
        await avalidate_environment(tmp_path, extractor=object())
    assert str(caught.value).startswith("Requirement extraction failed for skill 'talking': ")
    assert str(caught.value).endswith(str(caught.value.__cause__))
    assert isinstance(caught.value.__cause__, AttributeError)


@pytest.mark.parametrize("blank_name", ["  gpt-4o-mini  "], ids=["surrounding-blanks"])
def test_model_options_are_handed_to_the_default_extractor_unchanged(blank_name):
    built = envmod._resolve_extractor(None, blank_name, "openai", None, {"k": "v"})
    assert built == LiteLLMRequirementExtractor(blank_name, "openai", None, {"k": "v"}, 0)


# --------------------------------------------------------------------------- extractor failures


@ENTRIES
async def test_extractor_failures(entry, tmp_path):
    write_skill(tmp_path, "s", name="resolved-name", compatibility="Needs gh")
    boom = RuntimeError("model exploded")
    with pytest.raises(SkillLLMException) as caught:
        await run_entry(entry, tmp_path, extractor=RaisingExtractor(boom))
    assert str(caught.value) == "Requirement extraction failed for skill 'resolved-name': model exploded"
    assert caught.value.__cause__ is boom

    own = SkillLLMException("provider said no")
    with pytest.raises(SkillLLMException) as caught:
        await run_entry(entry, tmp_path, extractor=RaisingExtractor(own))
    assert caught.value is own

    with pytest.raises(TypeError):
        await run_entry(entry, tmp_path, extractor=RaisingExtractor(result=None))

    with pytest.raises(KeyboardInterrupt):
        await run_entry(entry, tmp_path, extractor=RaisingExtractor(KeyboardInterrupt()))


@ENTRIES
@pytest.mark.parametrize(
    "make_result",
    [lambda items: tuple(items), lambda items: (item for item in items)],
    ids=["tuple", "generator"],
)
async def test_any_iterable_result_is_rescreened_before_the_probe(entry, make_result, tmp_path):
    write_skill(tmp_path, "s", compatibility="Needs gh")
    items = [req(PROGRAM, "rm -rf /"), req(ENV_VAR, "GH_TOKEN"), req("program", "gh"), req(PROGRAM, "gh")]
    probe = RecordingProbe({"gh": "/bin/gh"}, {"GH_TOKEN": "t"})
    reports = await run_entry(entry, tmp_path, extractor=RaisingExtractor(result=make_result(items)), probe=probe)
    assert probe.asked == ["gh", "GH_TOKEN"]
    assert [(r.kind, r.name) for r in reports["s"].requirements] == [(PROGRAM, "gh"), (ENV_VAR, "GH_TOKEN")]


@ENTRIES
async def test_a_plain_string_kind_from_a_caller_extractor_is_still_checked(entry, tmp_path, bin_dir):
    write_skill(tmp_path, "s", compatibility="Needs gh and GH_TOKEN")
    extractor = TableExtractor({"Needs gh and GH_TOKEN": [req("program", "gh"), req("env_var", "GH_TOKEN")]})
    with pytest.raises(SkillEnvironmentException) as caught:
        await run_entry(entry, tmp_path, extractor=extractor, env={})
    assert str(caught.value) == (
        "Skill environment requirements not satisfied: s: program 'gh' not found on PATH, "
        "environment variable 'GH_TOKEN' is not set"
    )


@ENTRIES
async def test_default_extractor_without_litellm(entry, tmp_path, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "litellm", None)  # makes `import litellm` fail
    write_skill(tmp_path, "quiet")
    reports = await run_entry(entry, tmp_path, llm_name="gpt-4o-mini", llm_provider="openai")
    assert [r.skipped for r in reports.values()] == [True]
    write_skill(tmp_path, "talking", compatibility="Needs gh")
    with pytest.raises(SkillLLMUnavailableException) as caught:
        await run_entry(entry, tmp_path, llm_name="gpt-4o-mini", llm_provider="openai")
    assert str(caught.value) == (
        "LLM support is not installed; install 'vorel-connectors-tools[llm]' to use validate_environment"
    )
    assert isinstance(caught.value.__cause__, ImportError)


def test_importing_the_module_loads_no_language_model_library():
    loaded = loaded_after("import vorel_connectors_tools.skills.environment", ["litellm", "halvo_inference", "openai"])
    assert loaded == {"litellm": False, "halvo_inference": False, "openai": False}


# --------------------------------------------------------------------------- the module's names, patched where they stand

MODULE = "vorel_connectors_tools.skills.environment"

# The module's imports, then what it defines, in the order they are bound.
MODULE_NAMES = [
    *["asyncio", "inspect", "json", "logging", "os", "re", "shutil", "Mapping", "Sequence", "dataclass"],
    *["StrEnum", "Path", "Any", "Protocol", "runtime_checkable", "InvalidSkillException"],
    *["InvalidSkillFrontmatterException", "SkillEnvironmentException", "SkillException", "SkillLLMException"],
    *["SkillLLMUnavailableException", "SkillNotFoundException", "validate_skill_frontmatter"],
    *["_SKILL_MD_FILENAME", "_COMPATIBILITY_FIELD", "_ENV_VAR_NAME_PATTERN", "_PROGRAM_NAME_PATTERN"],
    *["_SYSTEM_PROMPT", "_USER_PROMPT_TEMPLATE", "EnvironmentAction", "RequirementKind", "coerce_environment_action"],
    *["ExtractedRequirement", "EnvironmentRequirement", "EnvironmentReport", "RequirementExtractor"],
    *["AsyncRequirementExtractor", "EnvironmentProbe", "LocalEnvironmentProbe", "build_requirements_prompt"],
    *["parse_requirements_response", "LiteLLMRequirementExtractor", "HalvoInferenceRequirementExtractor"],
    *["_read_invoker_output", "_discover_skill_dirs", "_load_skill_metadata", "_strip_code_fences"],
    *["_screen_requirements", "_check_requirement", "_extract_requirements", "_aextract_requirements"],
    *["_resolve_extractor", "_reject_async_extractor", "_resolve_probe", "_resolve_root", "_build_report"],
    *["_store_report", "_format_unmet_message", "_finalize", "validate_environment", "avalidate_environment"],
]


def test_the_module_binds_its_imports_and_names_in_order_with_no_export_list():
    assert [name for name in vars(envmod) if not (name.startswith("__") and name.endswith("__"))] == MODULE_NAMES
    assert not hasattr(envmod, "__all__")
    public = [getattr(envmod, name) for name in MODULE_NAMES[MODULE_NAMES.index("EnvironmentAction") :]]
    assert {thing.__module__ for thing in public if callable(thing)} == {MODULE}


class Marker(Exception):
    """Stands in for an exception class of the module."""


def _marker_subclass(base: type[Exception]) -> type[Exception]:
    return type(f"Patched{base.__name__}", (base,), {})


@pytest.fixture
def patch_ctx(tmp_path, bin_dir, monkeypatch):
    """A root with one skill declaring gh and GH_TOKEN (neither present), its extractor, and a second root.

    litellm is kept out: a run with the default extractor fails at once instead of sending a request.
    """
    monkeypatch.delenv("GH_TOKEN", raising=False)
    monkeypatch.setitem(sys.modules, "litellm", None)
    root = tmp_path / "skills"
    write_skill(root, "s", compatibility="Needs gh and GH_TOKEN")
    other = tmp_path / "other"
    write_skill(other, "other")
    proposed = [req(PROGRAM, "gh"), req(ENV_VAR, "GH_TOKEN")]
    return SimpleNamespace(
        root=root,
        other=other,
        extractor=TableExtractor({"Needs gh and GH_TOKEN": proposed}),
        calls=[],
    )


def summary(outcome) -> object:
    """What a run gave, comparable: each report's key and checks, or the exception's type and text."""
    if isinstance(outcome, BaseException):
        return type(outcome), str(outcome)
    return {
        key: (report.skipped, [(r.name, r.satisfied, r.detail) for r in report.requirements])
        for key, report in outcome.items()
    }


def recording(ctx, real):
    def record(*args, **kwargs):
        ctx.calls.append(args)
        return real(*args, **kwargs)

    return record


def async_recording(ctx, real):
    async def record(*args, **kwargs):
        ctx.calls.append(args)
        return await real(*args, **kwargs)

    return record


def raising(exc: BaseException):
    def fail(*args, **kwargs):
        raise exc

    return fail


def taking_table(ctx, *_args, **_kwargs):
    return TableExtractor({"Needs gh and GH_TOKEN": [req(ENV_VAR, "FROM_PATCH")]})


async def _aextract_from_patch(extractor, skill_name, compatibility):
    return [req(PROGRAM, "from-patch")]


def _checked_by_patch(requirement, probe):
    return EnvironmentRequirement(requirement.kind, requirement.name, True, "", "from-patch")


GH_UNMET = ("gh", False, "program 'gh' not found on PATH")
TOKEN_UNSET = ("GH_TOKEN", False, "environment variable 'GH_TOKEN' is not set")
BASELINE = {"s": (False, [GH_UNMET, TOKEN_UNSET])}
SYNC, ASYNC, BOTH = ("sync",), ("async",), ("sync", "async")
REPLACED_BY_PATCH = {"s": (False, [("gh", True, "from-patch"), ("GH_TOKEN", True, "from-patch")])}


# (id: the module's name patched, replacement from the context, the run's options, expected summary, entry points).
# The options replace the defaults (the context's root and extractor, action "none"); a callable expectation is
# given the context and the outcome.
PATCH_CASES = [
    (
        "shutil.which",
        lambda ctx: lambda program: f"/stand-in/{program}",
        {},
        {"s": (False, [("gh", True, "program 'gh' found at /stand-in/gh"), TOKEN_UNSET])},
        BOTH,
    ),
    (
        "os.environ",
        lambda ctx: {"GH_TOKEN": "set"},
        {},
        {"s": (False, [GH_UNMET, ("GH_TOKEN", True, "environment variable 'GH_TOKEN' is set")])},
        BOTH,
    ),
    (
        "validate_skill_frontmatter",
        lambda ctx: lambda path: {"name": "from-patch"},
        {},
        {"from-patch": (True, [])},
        BOTH,
    ),
    ("_discover_skill_dirs", lambda ctx: lambda root: [], {}, {}, BOTH),
    ("_load_skill_metadata", lambda ctx: lambda skill_dir: ("from-patch", None), {}, {"from-patch": (True, [])}, BOTH),
    ("_screen_requirements", lambda ctx: lambda candidates, skill_name: [], {}, {"s": (False, [])}, BOTH),
    ("_check_requirement", lambda ctx: _checked_by_patch, {}, REPLACED_BY_PATCH, BOTH),
    (
        "_extract_requirements",
        lambda ctx: lambda *args: [req(PROGRAM, "from-patch")],
        {},
        {"s": (False, [("from-patch", False, "program 'from-patch' not found on PATH")])},
        SYNC,
    ),
    (
        "_aextract_requirements",
        lambda ctx: _aextract_from_patch,
        {},
        {"s": (False, [("from-patch", False, "program 'from-patch' not found on PATH")])},
        ASYNC,
    ),
    (
        "_resolve_extractor",
        lambda ctx: lambda *args: taking_table(ctx),
        {},
        {"s": (False, [("FROM_PATCH", False, "environment variable 'FROM_PATCH' is not set")])},
        BOTH,
    ),
    ("_reject_async_extractor", lambda ctx: raising(ValueError("from-patch")), {}, (ValueError, "from-patch"), SYNC),
    (
        "_resolve_probe",
        lambda ctx: lambda probe, env: RecordingProbe({"gh": "/probe/gh"}, {"GH_TOKEN": "t"}),
        {},
        {
            "s": (
                False,
                [
                    ("gh", True, "program 'gh' found at /probe/gh"),
                    ("GH_TOKEN", True, "environment variable 'GH_TOKEN' is set"),
                ],
            )
        },
        BOTH,
    ),
    ("_resolve_root", lambda ctx: lambda dir_name: ctx.other.resolve(), {}, {"other": (True, [])}, BOTH),
    (
        "_build_report",
        lambda ctx: lambda name, skill_dir, *rest: EnvironmentReport("from-patch", "/d", None, ()),
        {},
        {"from-patch": (True, [])},
        BOTH,
    ),
    (
        "_store_report",
        lambda ctx: lambda reports, report, skill_dir: reports.setdefault("from-patch", report),
        {},
        {"from-patch": BASELINE["s"]},
        BOTH,
    ),
    (
        "_format_unmet_message",
        lambda ctx: lambda failing: "from-patch",
        {"default_action": "raise"},
        (SkillEnvironmentException, "from-patch"),
        BOTH,
    ),
    ("_finalize", lambda ctx: lambda *args: {}, {}, {}, BOTH),
    (
        "coerce_environment_action",
        lambda ctx: lambda action: EnvironmentAction.NONE,
        {"default_action": "raise"},
        BASELINE,
        BOTH,
    ),
    (
        "LocalEnvironmentProbe",
        lambda ctx: lambda env: RecordingProbe({"gh": "/probe/gh"}),
        {},
        {"s": (False, [("gh", True, "program 'gh' found at /probe/gh"), TOKEN_UNSET])},
        BOTH,
    ),
    (
        "LiteLLMRequirementExtractor",
        lambda ctx: lambda **options: taking_table(ctx),
        {"extractor": None, "llm_name": "m", "llm_provider": "p"},
        {"s": (False, [("FROM_PATCH", False, "environment variable 'FROM_PATCH' is not set")])},
        BOTH,
    ),
    ("_SKILL_MD_FILENAME", lambda ctx: "OTHER.md", {}, {}, BOTH),
    ("_COMPATIBILITY_FIELD", lambda ctx: "description", {}, {"s": (False, [])}, BOTH),
    ("_PROGRAM_NAME_PATTERN", lambda ctx: re.compile("^$"), {}, {"s": (False, [TOKEN_UNSET])}, BOTH),
    ("_ENV_VAR_NAME_PATTERN", lambda ctx: re.compile("^$"), {}, {"s": (False, [GH_UNMET])}, BOTH),
    (
        "SkillNotFoundException",
        lambda ctx: _marker_subclass(SkillNotFoundException),
        {"skill_name": "missing"},
        lambda ctx, outcome: type(outcome).__name__ == "PatchedSkillNotFoundException",
        BOTH,
    ),
    (
        "SkillEnvironmentException",
        lambda ctx: _marker_subclass(SkillEnvironmentException),
        {"default_action": "raise"},
        lambda ctx, outcome: type(outcome).__name__ == "PatchedSkillEnvironmentException",
        BOTH,
    ),
    (
        "InvalidSkillException",
        lambda ctx: _marker_subclass(InvalidSkillException),
        {"dir_name": "/nonexistent/x"},
        lambda ctx, outcome: type(outcome).__name__ == "PatchedInvalidSkillException",
        BOTH,
    ),
    (
        "SkillLLMException",
        lambda ctx: _marker_subclass(SkillLLMException),
        {"extractor": RaisingExtractor(RuntimeError("boom"))},
        lambda ctx, outcome: type(outcome).__name__ == "PatchedSkillLLMException",
        BOTH,
    ),
    # Marker is no skill exception: with it standing for the family, the extractor's Marker passes unwrapped.
    (
        "SkillException",
        lambda ctx: Marker,
        {"extractor": RaisingExtractor(Marker("through"))},
        (Marker, "through"),
        BOTH,
    ),
    # With the class patched, the real frontmatter error of a broken SKILL.md is no longer the one handled.
    (
        "InvalidSkillFrontmatterException",
        lambda ctx: Marker,
        {"skill_name": "broken"},
        lambda ctx, outcome: type(outcome).__name__ == "InvalidSkillFrontmatterException",
        BOTH,
    ),
    (
        "inspect.iscoroutinefunction",
        lambda ctx: recording(ctx, inspect.iscoroutinefunction),
        {},
        lambda ctx, outcome: summary(outcome) == BASELINE and ctx.extractor.extract in [c[0] for c in ctx.calls],
        BOTH,
    ),
    (
        "asyncio.to_thread",
        lambda ctx: async_recording(ctx, asyncio.to_thread),
        {},
        lambda ctx, outcome: summary(outcome) == BASELINE and ctx.extractor.extract in [c[0] for c in ctx.calls],
        ASYNC,
    ),
    (
        "Path",
        lambda ctx: recording(ctx, Path),
        {},
        lambda ctx, outcome: summary(outcome) == BASELINE and ctx.calls == [(ctx.root,)],
        BOTH,
    ),
]


@pytest.mark.parametrize(
    ("entry", "target", "replacement", "options", "expected"),
    [
        pytest.param(entry, target, replacement, options, expected, id=f"{target}-{entry}")
        for target, replacement, options, expected, entries in PATCH_CASES
        for entry in entries
    ],
)
async def test_a_patch_of_a_module_name_takes_effect_in_the_run(
    entry, target, replacement, options, expected, patch_ctx
):
    # A test of a program that uses the kit stands in for a step by patching the module's own name.
    if target == "InvalidSkillFrontmatterException":
        write_skill(patch_ctx.root, "broken")
        (patch_ctx.root / "broken" / "SKILL.md").write_text("---\nname: [\n---\n", encoding="utf-8")
    arguments = {"dir_name": patch_ctx.root, "extractor": patch_ctx.extractor, "default_action": "none", **options}
    arguments = {key: value for key, value in arguments.items() if value is not None}

    async def outcome():
        try:
            return await run_entry(entry, **arguments)
        except Exception as exc:
            return exc

    def meets(outcome) -> bool:
        return expected(patch_ctx, outcome) if callable(expected) else summary(outcome) == expected

    before = await outcome()
    assert not meets(before), summary(before)
    with mock.patch(f"{MODULE}.{target}", replacement(patch_ctx)):
        patched = await outcome()
    assert meets(patched), summary(patched)
    # Nothing of the patch stays behind.
    assert summary(await outcome()) == summary(before)
