"""The language-model extractors of the environment check.

`LiteLLMRequirementExtractor` drives the real litellm library against a local
OpenAI-compatible server (tests/servers/llm.py); `HalvoInferenceRequirementExtractor`
drives the halvo_inference stand-in, whose invoker talks to the same server.
"""

import asyncio
import base64
import contextlib
import functools
import itertools
import json
import logging
import re
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
from pathlib import Path
from types import MappingProxyType, SimpleNamespace
from unittest import mock

import pytest
from servers.llm import (
    chat_requests,
    completion_body,
    llm_server,
    queue_drip,
    queue_echo,
    queue_raw,
    queue_reply,
    queue_silence,
)

from vorel_connectors_tools.skills import environment as envmod
from vorel_connectors_tools.skills._environment import masking, support, transport
from vorel_connectors_tools.skills.environment import (
    ExtractedRequirement,
    HalvoInferenceRequirementExtractor,
    LiteLLMRequirementExtractor,
    RequirementKind,
    avalidate_environment,
    build_requirements_prompt,
    parse_requirements_response,
    validate_environment,
)
from vorel_connectors_tools.skills.exceptions.exception import (
    SkillEnvironmentException,
    SkillLLMException,
    SkillLLMUnavailableException,
)

PROGRAM = RequirementKind.PROGRAM
ENV_VAR = RequirementKind.ENV_VAR
SECRET = "sk-SENTINEL-41c7e2"
DECLARATION = "Requires the GitHub CLI (gh) and a GH_TOKEN with repo scope."
REPLY = json.dumps(
    {
        "programs": [{"name": "gh", "evidence": "the GitHub CLI (gh)"}],
        "env_vars": [{"name": "GH_TOKEN", "evidence": "a GH_TOKEN"}],
    }
)
EXPECTED = [
    ExtractedRequirement(kind=PROGRAM, name="gh", evidence="the GitHub CLI (gh)"),
    ExtractedRequirement(kind=ENV_VAR, name="GH_TOKEN", evidence="a GH_TOKEN"),
]


@pytest.fixture
def server():
    with llm_server() as running:
        yield running


@pytest.fixture
def litellm_calls(monkeypatch):
    """Record the keyword arguments of every `litellm.acompletion` call, then forward to the real one."""
    import litellm

    calls: list[dict] = []
    real = litellm.acompletion

    async def recording_completion(**kwargs):
        calls.append(kwargs)
        return await real(**kwargs)

    monkeypatch.setattr(litellm, "acompletion", recording_completion)
    return calls


def write_skill(parent: Path, folder: str, compatibility: str | None = None) -> Path:
    skill_dir = parent / folder
    skill_dir.mkdir(parents=True)
    extra = f"compatibility: {compatibility}\n" if compatibility else ""
    (skill_dir / "SKILL.md").write_text(f"---\nname: {folder}\ndescription: d\n{extra}---\nBody\n", encoding="utf-8")
    return skill_dir


# --------------------------------------------------------------------------- litellm: the request


def test_extract_sends_one_completion_and_parses_the_reply(server, litellm_calls):
    queue_reply(server, f"  ```json\n{REPLY}\n```  ")
    extractor = LiteLLMRequirementExtractor(
        " gpt-4o-mini\n", "  openai ", llm_url=server.url + "/v1", credentials=SECRET
    )
    assert extractor.extract("gh-skill", DECLARATION) == EXPECTED

    system, user = build_requirements_prompt("gh-skill", DECLARATION)
    assert litellm_calls == [
        {
            "model": "openai/gpt-4o-mini",
            "messages": [{"role": "system", "content": system}, {"role": "user", "content": user}],
            "temperature": 0,
            "api_base": server.url + "/v1",
            "api_key": SECRET,
            "timeout": 120.0,
            "max_retries": 0,
            "max_tokens": 4096,
        }
    ]
    assert type(litellm_calls[0]["temperature"]) is int
    (request,) = server.state.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == f"Bearer {SECRET}"
    body = json.loads(request.body)
    assert body["model"] == "gpt-4o-mini" and body["messages"][1]["content"] == user


REQUEST_CASES = [
    # (id, extractor keywords besides the model, expected keys and values of the completion call)
    ("defaults", {}, {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096}),
    ("no-temperature", {"temperature": None}, {"timeout": 120.0, "max_retries": 0, "max_tokens": 4096}),
    (
        "float-temperature",
        {"temperature": 0.0},
        {"temperature": 0.0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "empty-url-and-key",
        {"llm_url": "", "credentials": ""},
        {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "read-only-mapping",
        {"credentials": MappingProxyType({"api_key": "x"})},
        {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "list-credentials",
        {"credentials": ["api_key", "x"]},
        {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "dict-credentials",
        {"credentials": {"api_key": "k-dict", "model": "evil/other", "extra_headers": {"X-Trace": "t1"}}},
        {
            "api_key": "k-dict",
            "extra_headers": {"X-Trace": "t1"},
            "temperature": 0,
            "timeout": 120.0,
            "max_retries": 0,
            "max_tokens": 4096,
        },
    ),
    (
        "dict-temperature-unset",
        {"temperature": None, "credentials": {"temperature": 0.5}},
        {"temperature": 0.5, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "dict-temperature-overridden",
        {"credentials": {"temperature": 0.5}},
        {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    (
        "dict-timeout",
        {"credentials": {"timeout": 7}},
        {"timeout": 7, "temperature": 0, "max_retries": 0, "max_tokens": 4096},
    ),
    # Attempts are repeated by the extractor itself, so litellm is always told to make one.
    (
        "dict-retries",
        {"credentials": {"max_retries": 5}},
        {"temperature": 0, "timeout": 120.0, "max_retries": 0, "max_tokens": 4096},
    ),
    # The provider is asked for a short answer, unless the credentials bound it themselves.
    (
        "dict-max-tokens",
        {"credentials": {"max_tokens": 300}},
        {"max_tokens": 300, "temperature": 0, "timeout": 120.0, "max_retries": 0},
    ),
    (
        "dict-max-completion-tokens",
        {"credentials": {"max_completion_tokens": 300}},
        {"max_completion_tokens": 300, "temperature": 0, "timeout": 120.0, "max_retries": 0},
    ),
]


@pytest.mark.parametrize(("options", "expected"), [c[1:] for c in REQUEST_CASES], ids=[c[0] for c in REQUEST_CASES])
def test_completion_keywords(options, expected, server, litellm_calls, monkeypatch):
    # Without llm_url, litellm's own setting routes the request to the local server.
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-environment")
    queue_reply(server, REPLY)
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", **options)
    assert extractor.extract("gh-skill", DECLARATION) == EXPECTED
    (call,) = litellm_calls
    assert call.pop("model") == "openai/gpt-4o-mini"
    assert [m["role"] for m in call.pop("messages")] == ["system", "user"]
    assert call == expected
    (body,) = chat_requests(server)
    assert body["model"] == "gpt-4o-mini"
    # What litellm sent for the bound on the answer (it may rename "max_tokens" for newer models).
    assert body.get("max_tokens", body.get("max_completion_tokens")) == expected.get(
        "max_tokens", expected.get("max_completion_tokens")
    )
    if "temperature" in expected:
        assert body["temperature"] == expected["temperature"]
    else:
        assert "temperature" not in body


def test_dictionary_credentials_keep_their_order_and_never_override_the_core_entries(server, litellm_calls):
    credentials = {"api_key": "k-dict", "api_base": "http://127.0.0.1:9/unused", "model": "evil/other"}
    queue_reply(server, REPLY)
    LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials=credentials).extract(
        "gh-skill", DECLARATION
    )
    (call,) = litellm_calls
    assert list(call) == [
        "api_key",
        "api_base",
        "model",
        "messages",
        "temperature",
        "timeout",
        "max_tokens",
        "max_retries",
    ]
    assert (call["api_base"], call["model"]) == (server.url + "/v1", "openai/gpt-4o-mini")
    assert credentials == {"api_key": "k-dict", "api_base": "http://127.0.0.1:9/unused", "model": "evil/other"}
    assert server.state.requests[0].headers["authorization"] == "Bearer k-dict"


def test_an_api_base_in_dictionary_credentials_is_used_without_llm_url(server, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    queue_reply(server, REPLY)
    extractor = LiteLLMRequirementExtractor(
        "gpt-4o-mini", "openai", credentials={"api_base": server.url + "/v1", "api_key": "k"}
    )
    assert extractor.extract("gh-skill", DECLARATION) == EXPECTED
    assert len(server.state.requests) == 1


# --------------------------------------------------------------------------- litellm: failures


def test_a_refused_request_becomes_skill_llm_exception_without_the_key(server):
    queue_raw(server, 400, b'{"error": {"message": "model not served here", "type": "invalid_request_error"}}')
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials=SECRET)
    with pytest.raises(SkillLLMException) as caught:
        extractor.extract("gh-skill", DECLARATION)
    message = str(caught.value)
    assert message.startswith("LLM request failed for skill 'gh-skill': ")
    assert message.endswith(str(caught.value.__cause__)) and "model not served here" in message
    assert type(caught.value.__cause__).__module__.startswith("litellm")
    assert SECRET not in "".join(traceback.format_exception(caught.value)) + repr(extractor)


def test_a_credentials_key_that_is_not_a_string_is_a_request_failure(server):
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials={1: "x"})
    with pytest.raises(SkillLLMException, match="^LLM request failed for skill 'gh-skill': ") as caught:
        extractor.extract("gh-skill", DECLARATION)
    assert isinstance(caught.value.__cause__, TypeError)
    assert server.state.requests == []


EMPTY_REPLIES = [
    ("content-null", completion_body(None)),
    ("content-empty", completion_body("")),
    ("content-blank", completion_body(" \n\t ")),
    ("no-choices", completion_body(None, choices=[])),
]


@pytest.mark.parametrize("body", [c[1] for c in EMPTY_REPLIES], ids=[c[0] for c in EMPTY_REPLIES])
def test_an_empty_reply_is_refused(body, server):
    queue_raw(server, 200, body)
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials="sk-local")
    with pytest.raises(SkillLLMException) as caught:
        extractor.extract("gh-skill", DECLARATION)
    assert str(caught.value) == "LLM returned an empty response for skill 'gh-skill'"
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "response",
    [SimpleNamespace(), SimpleNamespace(choices=None), SimpleNamespace(choices=[SimpleNamespace()])],
    ids=["no-choices-attribute", "choices-none", "no-message"],
)
def test_an_unreadable_response_shape_counts_as_empty(response, monkeypatch):
    import litellm

    async def answer(**kwargs):
        return response

    monkeypatch.setattr(litellm, "acompletion", answer)
    with pytest.raises(SkillLLMException, match="^LLM returned an empty response for skill 's'$"):
        LiteLLMRequirementExtractor("m", "p")._request_completion("p/m", "sys", "user", "s")


def test_a_one_line_fenced_reply_is_parsed(server):
    queue_reply(server, '```json {"programs": [{"name": "gh"}], "env_vars": []}```')
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials="sk-local")
    assert extractor.extract("gh-skill", DECLARATION) == [ExtractedRequirement(PROGRAM, "gh", "")]


def test_missing_litellm_is_reported_before_anything_is_built(monkeypatch):
    monkeypatch.setitem(sys.modules, "litellm", None)
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials={1: "not even valid"})
    with pytest.raises(SkillLLMUnavailableException) as caught:
        extractor.extract("gh-skill", DECLARATION)
    assert str(caught.value) == (
        "LLM support is not installed; install 'vorel-connectors-tools[llm]' to use validate_environment"
    )
    assert isinstance(caught.value.__cause__, ImportError)


def test_a_subclass_can_replace_the_transport():
    seen = []

    class CannedExtractor(LiteLLMRequirementExtractor):
        def _request_completion(self, model, system_prompt, user_prompt, skill_name):
            seen.append((model, system_prompt, user_prompt, skill_name))
            return REPLY

    assert CannedExtractor("gpt-4o-mini", "openai").extract("gh-skill", DECLARATION) == EXPECTED
    assert seen == [("openai/gpt-4o-mini", *build_requirements_prompt("gh-skill", DECLARATION), "gh-skill")]


# A model that never answers is given up on: the credentials' "timeout", else the default (lowered here).
SILENT_CASES = [
    ("credentials-timeout", {"credentials": {"api_key": "k", "timeout": 0.3, "max_retries": 0}}),
    ("default-timeout", {"credentials": {"api_key": "k", "max_retries": 0}}),
]


@pytest.mark.parametrize("options", [c[1] for c in SILENT_CASES], ids=[c[0] for c in SILENT_CASES])
def test_a_model_that_never_answers_is_a_request_failure(options, server, monkeypatch):
    monkeypatch.setattr(transport, "LLM_TIMEOUT_SECONDS", 0.3)
    queue_silence(server)
    extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", llm_url=server.url + "/v1", **options)
    started = time.monotonic()
    with pytest.raises(SkillLLMException, match="^LLM request failed for skill 'gh-skill': ") as caught:
        extractor.extract("gh-skill", DECLARATION)
    assert time.monotonic() - started < 5
    # The bound of the attempt and litellm's own read time-out run out together; either may win.
    cause = caught.value.__cause__
    assert isinstance(cause, TimeoutError) or type(cause).__name__ == "Timeout"
    assert len(server.state.requests) == 1


@pytest.mark.parametrize("entry", ["sync", "async"])
async def test_a_reply_naming_200000_bogus_requirements_gives_one_warning(entry, gh_tree, server, caplog):
    caplog.set_level(logging.INFO)
    bogus = [{"name": f"rm -rf /{index}", "evidence": "made up"} for index in range(200_000)]
    queue_reply(server, json.dumps({"programs": [{"name": "gh"}, *bogus], "env_vars": [{"name": "GH_TOKEN"}]}))
    options = default_options(server, "sk-local")
    reports = await run_check(entry, gh_tree.root, **options, default_action="none")
    assert [r.name for r in reports["gh-skill"].requirements] == ["gh", "GH_TOKEN"]
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [
        "Ignoring 200000 implausible requirement names for skill 'gh-skill': "
        "'rm -rf /0', 'rm -rf /1', 'rm -rf /2', 'rm -rf /3', 'rm -rf /4' and 199995 more"
    ]


async def test_a_long_reply_is_read_off_the_callers_loop(gh_tree, server):
    bogus = [{"name": f"rm -rf /{index}", "evidence": "made up"} for index in range(300_000)]
    content = json.dumps({"programs": [{"name": "gh"}, *bogus], "env_vars": []})
    started = time.monotonic()
    parse_requirements_response(content, "gh-skill")
    reading = time.monotonic() - started  # seconds that the loop would be held, were the reply read on it
    queue_reply(server, content)
    ticks = [time.monotonic()]

    async def tick() -> None:
        while True:
            await asyncio.sleep(0.01)
            ticks.append(time.monotonic())

    read_on: list[threading.Thread] = []
    parse = envmod.parse_requirements_response

    def recording_parse(*args, **kwargs):
        read_on.append(threading.current_thread())
        return parse(*args, **kwargs)

    ticker = asyncio.create_task(tick())
    with mock.patch.object(envmod, "parse_requirements_response", recording_parse):
        reports = await avalidate_environment(
            gh_tree.root, **default_options(server, "sk-local"), default_action="none"
        )
    ticks.append(time.monotonic())  # the wait since the last tick, had the loop been held until now
    ticker.cancel()
    assert [r.name for r in reports["gh-skill"].requirements] == ["gh"]
    # The reply is read in a worker thread, never on the loop's own, and the loop keeps turning meanwhile. The bound
    # on its pauses is loose on purpose: the collections that reading a large reply sets off hold every thread, the
    # longer the larger the process, and a loaded machine can keep the loop's thread from a core for a while.
    assert read_on and threading.current_thread() not in read_on
    assert max(later - earlier for earlier, later in itertools.pairwise(ticks)) < reading + 1.0


# (id, characters beyond the limit, whether the reply is read)
LIMIT_CASES = [("at-the-limit", 0, True), ("one-beyond", 1, False)]


@pytest.mark.parametrize("extractor_kind", ["litellm", "halvo"])
@pytest.mark.parametrize(("beyond", "read"), [c[1:] for c in LIMIT_CASES], ids=[c[0] for c in LIMIT_CASES])
async def test_a_reply_longer_than_the_limit_is_refused(extractor_kind, beyond, read, server, monkeypatch):
    monkeypatch.setattr(support, "REPLY_LIMIT_CHARACTERS", 20_000)
    content = REPLY + " " * (20_000 - len(REPLY) + beyond)
    if extractor_kind == "litellm":
        queue_reply(server, content)
        extractor = LiteLLMRequirementExtractor("gpt-4o-mini", "openai", server.url + "/v1", "sk-local")
        extract = functools.partial(asyncio.to_thread, extractor.extract)
    else:
        extract = HalvoInferenceRequirementExtractor(StaticInvoker(content)).extract
    if read:
        assert await extract("gh-skill", DECLARATION) == EXPECTED
    else:
        with pytest.raises(SkillLLMException) as caught:
            await extract("gh-skill", DECLARATION)
        assert str(caught.value) == (
            f"LLM returned too long a reply for skill 'gh-skill': {20_000 + beyond} characters, "
            "more than the 20000 accepted"
        )


# --------------------------------------------------------------------------- litellm: whole runs


@pytest.fixture
def gh_tree(tmp_path, monkeypatch):
    root = tmp_path / "skills"
    write_skill(root, "gh-skill", DECLARATION)
    write_skill(root, "plain")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "gh").write_text("#!/bin/sh\n")
    (bin_dir / "gh").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.delenv("GH_TOKEN", raising=False)
    return SimpleNamespace(root=root, gh=str(bin_dir / "gh"))


@pytest.mark.parametrize("entry", ["sync", "async"])
async def test_a_run_with_the_default_extractor(entry, gh_tree, server):
    options = dict(llm_name="gpt-4o-mini", llm_provider="openai", llm_url=server.url + "/v1", credentials=SECRET)
    queue_reply(server, REPLY)
    with pytest.raises(SkillEnvironmentException) as caught:
        if entry == "sync":
            validate_environment(gh_tree.root, **options)
        else:
            await avalidate_environment(gh_tree.root, **options)
    assert str(caught.value) == (
        "Skill environment requirements not satisfied: gh-skill: environment variable 'GH_TOKEN' is not set"
    )
    reports = caught.value.reports
    assert list(reports) == ["gh-skill", "plain"] and reports["plain"].skipped
    assert [(r.name, r.satisfied, r.detail) for r in reports["gh-skill"].requirements] == [
        ("gh", True, f"program 'gh' found at {gh_tree.gh}"),
        ("GH_TOKEN", False, "environment variable 'GH_TOKEN' is not set"),
    ]
    # Only the declaring skill's name and declaration went out; the body never did.
    (body,) = chat_requests(server)
    assert DECLARATION in body["messages"][1]["content"] and "Body" not in json.dumps(body)
    assert SECRET not in str(caught.value) + repr(reports)


def test_a_subclass_transport_still_runs_in_a_worker_thread(tmp_path):
    threads = []

    class CannedExtractor(LiteLLMRequirementExtractor):
        def _request_completion(self, model, system_prompt, user_prompt, skill_name):
            threads.append(threading.get_ident())
            return REPLY

    write_skill(tmp_path, "gh-skill", DECLARATION)
    asyncio.run(avalidate_environment(tmp_path, extractor=CannedExtractor("m", "p"), default_action="none"))
    assert threads and threading.get_ident() not in threads


# --------------------------------------------------------------------------- litellm: bounded, repeated, cancelled


async def run_check(entry: str, root: Path, **options):
    if entry == "sync":
        return validate_environment(root, **options)
    return await avalidate_environment(root, **options)


def default_options(server, credentials) -> dict:
    return dict(llm_name="gpt-4o-mini", llm_provider="openai", llm_url=server.url + "/v1", credentials=credentials)


# (id, credentials besides the key, seconds between the reply's bytes, requests made, seconds the check may take)
DRIP_CASES = [
    ("one-attempt", {"timeout": 3, "max_retries": 0}, 1.0, 1, 10),
    ("two-attempts", {"timeout": 1, "max_retries": 1}, 0.2, 2, 6),
]


@pytest.mark.parametrize("entry", ["sync", "async"])
@pytest.mark.parametrize(
    ("credentials", "interval", "requests", "limit"), [c[1:] for c in DRIP_CASES], ids=[c[0] for c in DRIP_CASES]
)
def test_a_reply_that_drips_is_given_up_on_when_the_attempt_runs_out(
    entry, credentials, interval, requests, limit, gh_tree, server
):
    # Every byte comes well within the read time-out; only a bound on the whole attempt ends it.
    server.state.data["drip_interval"] = interval
    for _ in range(requests):
        queue_drip(server)
    options = default_options(server, {"api_key": "k", **credentials})
    started = time.monotonic()
    with pytest.raises(SkillLLMException) as caught:
        asyncio.run(run_check(entry, gh_tree.root, **options))
    assert time.monotonic() - started < limit
    assert str(caught.value) == (
        f"LLM request failed for skill 'gh-skill': No complete reply within {credentials['timeout']} seconds"
    )
    assert isinstance(caught.value.__cause__, TimeoutError)
    assert len(server.state.requests) == requests


# (id, statuses of the failing replies in turn, "max_retries" of the credentials or None, requests made, succeeds)
RETRY_CASES = [
    ("server-error-then-reply", [500], 1, 2, True),
    ("rate-limited-then-reply", [429, 429], None, 3, True),
    ("unavailable-beyond-the-retries", [503, 503, 503], 1, 2, False),
    ("default-two-retries", [502, 502, 502, 502], None, 3, False),
    ("refused-key", [401], 2, 1, False),
    ("bad-request", [400], 2, 1, False),
]


@pytest.mark.parametrize(
    ("statuses", "retries", "requests", "succeeds"), [c[1:] for c in RETRY_CASES], ids=[c[0] for c in RETRY_CASES]
)
def test_a_failed_attempt_is_repeated_only_when_the_failure_may_pass(
    statuses, retries, requests, succeeds, server, monkeypatch
):
    monkeypatch.setattr(transport, "LLM_RETRY_PAUSE_SECONDS", 0.01)
    for status in statuses:
        queue_raw(server, status, b'{"error": {"message": "not now", "type": "server_error"}}')
    queue_reply(server, REPLY)
    credentials = {"api_key": "k"} if retries is None else {"api_key": "k", "max_retries": retries}
    extractor = LiteLLMRequirementExtractor(
        "gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials=credentials
    )
    if succeeds:
        assert extractor.extract("gh-skill", DECLARATION) == EXPECTED
    else:
        with pytest.raises(SkillLLMException, match="^LLM request failed for skill 'gh-skill': .*not now"):
            extractor.extract("gh-skill", DECLARATION)
    assert len(server.state.requests) == requests


# (id, status, headers of the failing reply, "timeout" of the credentials, requests made, succeeds,
#  least seconds between the two requests)
PROVIDER_SAYS_CASES = [
    ("retry-after-waited-for", 429, {"Retry-After": "1"}, 30, 2, True, 1.0),
    ("retry-after-ms-waited-for", 503, {"retry-after-ms": "800"}, 30, 2, True, 0.8),
    ("retry-after-as-a-date", 429, {"Retry-After": "Thu, 01 Jan 1970 00:00:00 GMT"}, 30, 2, True, 0.0),
    ("retry-after-beyond-the-timeout", 429, {"Retry-After": "60"}, 5, 1, False, 0.0),
    ("told-not-to-retry", 503, {"x-should-retry": "false"}, 30, 1, False, 0.0),
    ("told-to-retry", 400, {"x-should-retry": "true"}, 30, 2, True, 0.0),
]


@pytest.mark.parametrize(
    ("status", "headers", "timeout", "requests", "succeeds", "least"),
    [c[1:] for c in PROVIDER_SAYS_CASES],
    ids=[c[0] for c in PROVIDER_SAYS_CASES],
)
def test_a_provider_says_whether_and_when_to_try_again(
    status, headers, timeout, requests, succeeds, least, server, monkeypatch
):
    # A rate-limited provider that names its wait is waited for, as litellm's own retries did.
    monkeypatch.setattr(transport, "LLM_RETRY_PAUSE_SECONDS", 0.01)
    queue_raw(server, status, b'{"error": {"message": "not now", "type": "server_error"}}', headers)
    queue_reply(server, REPLY)
    extractor = LiteLLMRequirementExtractor(
        "gpt-4o-mini", "openai", llm_url=server.url + "/v1", credentials={"api_key": "k", "timeout": timeout}
    )
    if succeeds:
        assert extractor.extract("gh-skill", DECLARATION) == EXPECTED
    else:
        with pytest.raises(SkillLLMException, match="^LLM request failed for skill 'gh-skill': .*not now"):
            extractor.extract("gh-skill", DECLARATION)
    arrivals = server.state.data["arrivals"]
    assert len(arrivals) == requests
    if requests == 2:
        assert arrivals[1] - arrivals[0] >= least


async def test_cancelling_the_check_cuts_its_request_and_starts_no_other(gh_tree, server):
    queue_drip(server)
    queue_drip(server)
    options = default_options(server, {"api_key": "k", "timeout": 30})
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(avalidate_environment(gh_tree.root, **options), 1)
    hung_up = await asyncio.to_thread(server.state.data["hung_up"].wait, 5)
    await asyncio.sleep(1)
    requests = len(server.state.requests)
    server.state.data["stopping"].set()  # a request left running must not hold up the end of the test
    assert hung_up and requests == 1


CANCELLED_CHECK = """
import asyncio, sys
import litellm  # imported before the clock starts: the first import takes seconds
from vorel_connectors_tools.skills import avalidate_environment

async def main():
    check = avalidate_environment(
        sys.argv[1], llm_name="gpt-4o-mini", llm_provider="openai", llm_url=sys.argv[2],
        credentials={"api_key": "k", "timeout": 30},
    )
    try:
        await asyncio.wait_for(check, 1)
    except TimeoutError:
        print("cancelled", flush=True)

asyncio.run(main())
"""


def test_a_cancelled_check_lets_the_process_exit(gh_tree, server):
    queue_drip(server)
    child = subprocess.Popen(
        [sys.executable, "-c", CANCELLED_CHECK, str(gh_tree.root), server.url + "/v1"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "cancelled\n"
        cancelled = time.monotonic()
        assert child.wait(timeout=10) == 0
        assert time.monotonic() - cancelled < 5
    finally:
        child.kill()
        child.wait()
    assert len(server.state.requests) == 1


INTERRUPTED_CHECK = """
import asyncio, json, sys, threading
import litellm  # imported before the check: the first import takes seconds
from vorel_connectors_tools.skills import validate_environment

root, url, where = sys.argv[1:]

def check():
    validate_environment(
        root, llm_name="gpt-4o-mini", llm_provider="openai", llm_url=url,
        credentials={"api_key": "k", "timeout": 20},
    )

async def from_a_coroutine():
    check()

try:
    if where == "main-thread":
        check()
    elif where == "loop-thread":  # as a notebook kernel runs a cell: SIGINT raises where the cell waits
        asyncio.new_event_loop().run_until_complete(from_a_coroutine())
    else:  # asyncio.run turns the first SIGINT into the cancellation of its main task
        asyncio.run(from_a_coroutine())
    outcome = "returned"
except BaseException as exc:
    outcome = type(exc).__name__
others = [thread.name for thread in threading.enumerate() if thread is not threading.main_thread()]
print(json.dumps({"outcome": outcome, "threads": others}), flush=True)
sys.stdin.read()  # alive until the test has seen that no further request comes
"""


@pytest.mark.parametrize("where", ["main-thread", "loop-thread", "asyncio-run"])
def test_ctrl_c_stops_a_blocking_check_within_seconds(where, gh_tree, server):
    # The model never answers and each attempt may take 20 seconds; without a way out the wait would last a minute.
    queue_silence(server)
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHECK, str(gh_tree.root), server.url + "/v1", where],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 30
        while not server.state.requests and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert len(server.state.requests) == 1
        child.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        ready, _, _ = select.select([child.stdout], [], [], 10)
        assert ready, "the check went on after SIGINT"
        report = json.loads(child.stdout.readline())
        assert time.monotonic() - interrupted < 3
        assert report == {"outcome": "KeyboardInterrupt", "threads": []}
        assert server.state.data["hung_up"].wait(2)
        time.sleep(2.5)  # longer than the longest pause before a repeated attempt
        assert len(server.state.requests) == 1
        child.stdin.close()
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()


def test_blocking_checks_one_after_another_leave_nothing_queued_behind(gh_tree, server, caplog):
    # Each blocking check runs on a loop of its own; what litellm queues there must not outlive it.
    options = default_options(server, "sk-local")
    for round in range(3):
        queue_reply(server, REPLY)
        with pytest.raises(SkillEnvironmentException):
            validate_environment(gh_tree.root, **options)
        if round == 0:
            caplog.clear()  # earlier tests' loops may have left litellm something to carry over
    assert [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING] == []


# --------------------------------------------------------------------------- litellm: secrets

KEY = "sk-SENTINEL-key-5d1f09"
ODD_KEY = 'sk-SENTINEL-"odd\\key'
HEADER_SECRET = "hdr-SENTINEL-77a2"
ORGANIZATION = "org-SENTINEL-c3e8"
# (id, credentials, the secret values they hold)
SECRET_CASES = [
    ("key", KEY, [KEY]),
    ("key-with-quote-and-backslash", ODD_KEY, [ODD_KEY]),
    (
        "dictionary",
        {"api_key": KEY, "organization": ORGANIZATION, "extra_headers": {"X-Team-Token": HEADER_SECRET}},
        [KEY, ORGANIZATION, HEADER_SECRET],
    ),
    # A one-letter value is masked where it stands alone, not in every word that holds the letter.
    ("one-letter-value", {"api_key": KEY, "user": "e", "organization": ""}, [KEY]),
]


def linked(error: BaseException) -> list[BaseException]:
    """The error and every error reachable from it through causes and contexts."""
    found: list[BaseException] = []
    waiting = [error]
    while waiting:
        link = waiting.pop()
        if link is not None and all(link is not seen for seen in found):
            found.append(link)
            waiting += [link.__cause__, link.__context__]
    return found


@pytest.mark.parametrize("entry", ["sync", "async"])
@pytest.mark.parametrize(("credentials", "secrets"), [c[1:] for c in SECRET_CASES], ids=[c[0] for c in SECRET_CASES])
async def test_secrets_repeated_by_the_provider_are_masked(entry, credentials, secrets, gh_tree, server, caplog):
    caplog.set_level(logging.INFO)
    queue_echo(server, 401)
    with pytest.raises(SkillLLMException) as caught:
        await run_check(entry, gh_tree.root, **default_options(server, credentials))
    error = caught.value
    # The provider did repeat them, and the masked text still says what went wrong.
    (request,) = server.state.requests
    assert request.headers["authorization"] == f"Bearer {secrets[0]}"
    assert "Incorrect API key provided: Bearer ***" in str(error)
    if len(secrets) > 1:
        assert request.headers["x-team-token"] == HEADER_SECRET
        assert "x-team-token: ***" in str(error).lower()
    cause = error.__cause__
    assert type(cause).__name__ == "AuthenticationError" and str(error).endswith(str(cause))
    assert cause.response is None and cause.__traceback__ is None

    texts = ["".join(traceback.format_exception(error)), caplog.text]
    texts += [record.getMessage() for record in caplog.records]
    for link in linked(error):
        texts += [str(link), repr(link)]
    for secret in secrets:
        for form in {secret, json.dumps(secret)[1:-1], repr(secret)[1:-1]}:
            assert not [text for text in texts if form in text], form


QUERY_KEY = "qk/SENTINEL+q=7c1e"
PASSWORD = "pw/SENTINEL+9d3b"


def secret_url(server, user_info: bool) -> str:
    """The server's base URL with the key in its query (percent-encoded), and a password in its user information."""
    host = server.url.removeprefix("http://")
    if user_info:
        host = f"alice:{urllib.parse.quote(PASSWORD, safe='')}@{host}"
    return f"http://{host}/v1?key={urllib.parse.quote(QUERY_KEY, safe='')}"


def written_forms(secret: str) -> set[str]:
    """The secret as given, percent-encoded in upper and lower case, JSON-escaped as "\\/", and in base64."""
    encoded = urllib.parse.quote(secret, safe="")
    return {
        secret,
        encoded,
        re.sub("%[0-9A-F]{2}", lambda escape: escape.group().lower(), encoded),
        json.dumps(secret)[1:-1].replace("/", "\\/"),
        base64.b64encode(secret.encode()).decode(),
    }


# (id, where the base URL goes, whether it holds a password: then litellm is on its httpx transport, which sends it)
URL_CASES = [
    ("llm-url", lambda url: {"llm_url": url, "credentials": "k"}, False),
    ("api-base", lambda url: {"credentials": {"api_key": "k", "api_base": url}}, False),
    ("base-url", lambda url: {"credentials": {"api_key": "k", "base_url": url}}, False),
    ("llm-url-with-password", lambda url: {"llm_url": url, "credentials": "k"}, True),
    ("api-base-with-password", lambda url: {"credentials": {"api_key": "k", "api_base": url}}, True),
]


@pytest.mark.parametrize("entry", ["sync", "async"])
@pytest.mark.parametrize(("placed", "user_info"), [c[1:] for c in URL_CASES], ids=[c[0] for c in URL_CASES])
async def test_secrets_of_the_base_url_repeated_by_the_provider_are_masked(
    entry, placed, user_info, gh_tree, server, caplog, capsys, monkeypatch
):
    import litellm

    if user_info:
        monkeypatch.setattr(litellm, "disable_aiohttp_transport", True)
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.INFO, logger="LiteLLM")
    options = dict(llm_name="gpt-4o-mini", llm_provider="openai", **placed(secret_url(server, user_info)))
    queue_echo(server, 401)
    with pytest.raises(SkillLLMException) as caught:
        try:
            await run_check(entry, gh_tree.root, **options)
        except SkillLLMException:
            traceback.print_exc()
            raise
    error = caught.value
    # The provider did repeat them, in every form, and the masked text still says what went wrong.
    (request,) = server.state.requests
    assert urllib.parse.quote(QUERY_KEY, safe="") in request.path
    secrets = [QUERY_KEY]
    if user_info:
        assert request.headers["authorization"] == "Basic " + base64.b64encode(f"alice:{PASSWORD}".encode()).decode()
        secrets.append(PASSWORD)
    assert "Incorrect API key provided" in str(error) and "key=***" in str(error)

    texts = [capsys.readouterr().err, caplog.text, repr(LiteLLMRequirementExtractor("m", "p", options.get("llm_url")))]
    texts += [record.getMessage() for record in caplog.records]
    for link in linked(error):
        texts += [str(link), repr(link)]
    for secret in secrets:
        for form in written_forms(secret) | {base64.b64encode(f"alice:{secret}".encode()).decode()}:
            assert not [text for text in texts if form in text], form


class DetailedRefusal(Exception):
    def __init__(self, detail: dict):
        super().__init__("refused")
        self.detail = detail

    def __str__(self):
        return f"refused: {self.detail['text']}"


# (id, the provider's exception, the copy's type, the copy's text)
MASKED_COPY_CASES = [
    ("same-type", TypeError(f"bad key {KEY}"), TypeError, "bad key ***"),
    (
        "os-error",
        ConnectionRefusedError(111, f"refused for {KEY}"),
        ConnectionRefusedError,
        "[Errno 111] refused for ***",
    ),
    ("bytes-argument", ValueError(f"bad key {KEY}".encode()), ValueError, "b'bad key ***'"),
    ("mapping-argument", RuntimeError({"error": f"bad key {KEY}"}), RuntimeError, "{'error': 'bad key ***'}"),
    # Its text comes from an object the copy leaves behind: it is retold instead.
    (
        "retold",
        DetailedRefusal({"text": f"key {KEY}"}),
        masking.ProviderError,
        f"{DetailedRefusal.__module__}.DetailedRefusal: refused: key ***",
    ),
]


@pytest.mark.parametrize(
    ("error", "kind", "text"), [c[1:] for c in MASKED_COPY_CASES], ids=[c[0] for c in MASKED_COPY_CASES]
)
def test_the_masked_copy_of_a_provider_error(error, kind, text):
    copy = masking.SecretMasker.of({"api_key": KEY, "model": "gpt-4o-mini"}).copy_exception(error)
    assert type(copy) is kind and str(copy) == text and KEY not in repr(copy)
    assert KEY in str(error)  # the provider's own exception is left as it was


# (id, credentials, text the provider sent, text after masking)
MASK_CASES = [
    ("empty-value-masks-nothing", {"api_key": KEY, "organization": ""}, f"Bearer {KEY}.", "Bearer ***."),
    ("blank-value-masks-nothing", {"api_key": " "}, "a b", "a b"),
    ("one-letter-value-alone", {"user": "e"}, "user: e; Incorrect key", "user: ***; Incorrect key"),
    ("digit-inside-a-number", {"api_version": "1"}, "port 4410; v=1", "port 4410; v=***"),
    ("percent-encoded", "sk-a+b/c=d", "url ?key=sk-a%2Bb%2Fc%3Dd and sk-a%2Bb/c%3Dd", "url ?key=*** and ***"),
    ("form-encoded-space", "sk one", "key=sk+one", "key=***"),
    ("secret-holding-another", {"api_key": "sk-1234", "organization": "sk-12345678"}, "sk-12345678", "***"),
]


@pytest.mark.parametrize(("credentials", "sent", "masked"), [c[1:] for c in MASK_CASES], ids=[c[0] for c in MASK_CASES])
def test_secret_values_are_masked_in_every_form_and_nothing_else_is(credentials, sent, masked):
    assert masking.SecretMasker.of(credentials).mask(sent) == masked


def basic(user: str, password: str) -> str:
    return base64.b64encode(f"{user}:{password}".encode()).decode()


# (id, credentials, llm_url, text the provider sent, text after masking)
URL_MASK_CASES = [
    (
        "query-value",
        None,
        "http://h/v1?key=abcd1234",
        "GET http://h/v1?key=abcd1234&x=1",
        "GET http://h/v1?key=***&x=1",
    ),
    (
        "query-value-in-every-escape",
        None,
        "http://h/v1?key=ab%2Fc%2Bd",
        'key=ab%2Fc%2Bd, ab%2fc%2bd, ab/c+d, {"key": "ab\\/c+d"}',
        'key=***, ***, ***, {"key": "***"}',
    ),
    ("query-without-a-name", None, "http://h/v1?tok-5e1d", "POST /v1?tok-5e1d", "POST /v1?***"),
    (
        "password",
        None,
        "https://alice:s3cr%2Ft@h/v1",
        "https://alice:s3cr%2Ft@h/v1 and s3cr/t",
        "https://alice:***@h/v1 and ***",
    ),
    ("user-without-password", None, "https://tok-12345@h/v1", "https://tok-12345@h/v1", "https://***@h/v1"),
    ("path-is-not-secret", None, "http://h/v1/deploy-7", "http://h/v1/deploy-7", "http://h/v1/deploy-7"),
    (
        "basic-header-of-the-password",
        None,
        "https://alice:pw-9d3b@h",
        f"Authorization: Basic {basic('alice', 'pw-9d3b')}.",
        "Authorization: Basic ***.",
    ),
    (
        "basic-header-of-the-key",
        "sk-abcdef",
        None,
        f"Basic {basic('', 'sk-abcdef')}, token {base64.urlsafe_b64encode(b'sk-abcdef?').decode()}",
        "Basic ***, token ***",
    ),
    (
        "base64-inside-an-escape",
        "sk-abcdef",
        None,
        f"Basic%20{basic('api', 'sk-abcdef')}",
        "Basic%***",
    ),
    ("base64-of-other-text", "sk-abcdef", None, f"Basic {basic('alice', 'other')}", f"Basic {basic('alice', 'other')}"),
    ("short-value-not-in-base64", {"api_version": "1"}, None, f"Basic {basic('a', '1')}", f"Basic {basic('a', '1')}"),
    (
        "api-base-in-credentials",
        {"api_key": "k", "api_base": "http://h/v1?code=xyz-9876"},
        None,
        "http://h/v1?code=xyz-9876",
        "http://h/v1?code=***",
    ),
    (
        "base-url-in-credentials",
        {"base_url": "http://bob:pw-5566@h/v1"},
        None,
        "http://bob:pw-5566@h/v1",
        "http://bob:***@h/v1",
    ),
]


@pytest.mark.parametrize(
    ("credentials", "llm_url", "sent", "masked"), [c[1:] for c in URL_MASK_CASES], ids=[c[0] for c in URL_MASK_CASES]
)
def test_secret_parts_of_the_endpoint_are_masked_in_every_form(credentials, llm_url, sent, masked):
    assert masking.SecretMasker.of(credentials, llm_url).mask(sent) == masked


def test_the_extractors_representation_masks_the_endpoints_secret_parts():
    extractor = LiteLLMRequirementExtractor(
        "gpt-4o-mini",
        "openai",
        llm_url=f"https://alice:{urllib.parse.quote(PASSWORD, safe='')}@h/v1?key={urllib.parse.quote(QUERY_KEY, safe='')}&v=2",
        credentials=KEY,
    )
    assert repr(extractor) == (
        "LiteLLMRequirementExtractor(llm_name='gpt-4o-mini', llm_provider='openai', "
        "llm_url='https://alice:***@h/v1?key=***&v=***', temperature=0)"
    )


# --------------------------------------------------------------------------- halvo_inference


async def test_halvo_extractor_from_model_id_over_a_whole_run(gh_tree, server, monkeypatch):
    monkeypatch.setenv("GH_TOKEN", "ghp_value")
    queue_reply(server, f"```json\n{REPLY}\n```")
    extractor = HalvoInferenceRequirementExtractor.from_model_id(
        "openai/local-model", credentials=SECRET, config={"base_url": server.url + "/v1"}
    )
    reports = await avalidate_environment(gh_tree.root, extractor=extractor)
    assert [r.ok for r in reports.values()] == [True, True]
    (request,) = server.state.requests
    assert request.headers["authorization"] == f"Bearer {SECRET}"
    system, user = build_requirements_prompt("gh-skill", DECLARATION)
    assert json.loads(request.body)["messages"] == [
        {"role": "system", "content": system},
        {"role": "user", "content": user},
    ]


def test_from_model_id_builds_the_invoker_with_the_arguments_unchanged():
    class MyExtractor(HalvoInferenceRequirementExtractor):
        pass

    extractor = MyExtractor.from_model_id("openai/gpt-4o-mini")
    assert type(extractor) is MyExtractor
    invoker = extractor.lm_invoker
    assert (invoker.model_id, invoker.credentials, invoker.config) == ("openai/gpt-4o-mini", None, {"timeout": 120.0})


@pytest.mark.parametrize(
    ("credentials", "config", "timeout"),
    [
        ({"timeout": 3}, None, 3),
        ({"timeout": 3}, {"timeout": 9, "base_url": "u"}, 9),
        ("sk-key", {"base_url": "u"}, 120.0),
    ],
    ids=["from-credentials", "config-wins", "default"],
)
def test_from_model_id_gives_the_invoker_a_timeout(credentials, config, timeout):
    given = None if config is None else dict(config)
    invoker = HalvoInferenceRequirementExtractor.from_model_id("openai/m", credentials, config).lm_invoker
    assert invoker.config["timeout"] == timeout
    assert config == given  # the caller's dictionary is left alone


async def test_a_halvo_invoker_that_never_answers_fails_the_run(gh_tree, server, monkeypatch):
    monkeypatch.setattr(transport, "LLM_TIMEOUT_SECONDS", 0.3)
    queue_silence(server)
    extractor = HalvoInferenceRequirementExtractor.from_model_id(
        "openai/local-model", credentials=SECRET, config={"base_url": server.url + "/v1"}
    )
    started = time.monotonic()
    with pytest.raises(SkillLLMException, match="^Requirement extraction failed for skill 'gh-skill': ") as caught:
        await avalidate_environment(gh_tree.root, extractor=extractor)
    assert time.monotonic() - started < 5
    assert type(caught.value.__cause__).__name__ == "ReadTimeout"


def test_from_model_id_without_halvo_inference(monkeypatch):
    monkeypatch.setitem(sys.modules, "halvo_inference.builder", None)
    with pytest.raises(SkillLLMUnavailableException) as caught:
        HalvoInferenceRequirementExtractor.from_model_id("openai/gpt-4o-mini")
    assert str(caught.value) == (
        "halvo-inference is not installed; pass an already-built lm_invoker to "
        "HalvoInferenceRequirementExtractor, or install halvo-inference"
    )
    assert isinstance(caught.value.__cause__, ImportError)


class StaticInvoker:
    def __init__(self, output):
        self.output = output
        self.received: list = []

    async def invoke(self, messages):
        self.received.append(messages)
        return self.output


async def test_halvo_extract_sends_system_then_user_message():
    from halvo_inference.schema import LMOutput, Message

    invoker = StaticInvoker(LMOutput(text=REPLY))
    assert await HalvoInferenceRequirementExtractor(invoker).extract("gh-skill", DECLARATION) == EXPECTED
    system, user = build_requirements_prompt("gh-skill", DECLARATION)
    assert invoker.received == [[Message.system(system), Message.user(user)]]


async def test_halvo_extract_failures_pass_unchanged_and_the_run_wraps_them(tmp_path, monkeypatch):
    with pytest.raises(SkillLLMException, match="^LLM returned unparseable requirements for skill 's': "):
        await HalvoInferenceRequirementExtractor(StaticInvoker("")).extract("s", DECLARATION)

    class SyncInvoker:
        def invoke(self, messages):
            return REPLY

    with pytest.raises(TypeError):
        await HalvoInferenceRequirementExtractor(SyncInvoker()).extract("s", DECLARATION)

    write_skill(tmp_path, "s", DECLARATION)
    with pytest.raises(SkillLLMException, match="^Requirement extraction failed for skill 's': ") as caught:
        await avalidate_environment(tmp_path, extractor=HalvoInferenceRequirementExtractor(SyncInvoker()))
    assert isinstance(caught.value.__cause__, TypeError)

    monkeypatch.setitem(sys.modules, "halvo_inference.schema", None)
    extractor = HalvoInferenceRequirementExtractor(StaticInvoker(REPLY))
    with pytest.raises(ImportError):
        await extractor.extract("s", DECLARATION)
    with pytest.raises(SkillLLMException) as caught:
        await avalidate_environment(tmp_path, extractor=extractor)
    assert isinstance(caught.value.__cause__, ImportError)


def test_blocking_entry_refuses_the_halvo_extractor(tmp_path):
    with pytest.raises(ValueError, match="use avalidate_environment instead of validate_environment"):
        validate_environment(tmp_path, extractor=HalvoInferenceRequirementExtractor(StaticInvoker(REPLY)))


class Failing:
    @property
    def text(self):
        raise RuntimeError("broken property")


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        ("", ""),
        ("plain", "plain"),
        (SimpleNamespace(text="from text", response="from response"), "from text"),
        (SimpleNamespace(text="", response="from response"), "from response"),
        (SimpleNamespace(response="only response"), "only response"),
        (SimpleNamespace(text=None, response=None), ""),
        (SimpleNamespace(), ""),
        (None, ""),
    ],
    ids=["empty-string", "string", "text-wins", "empty-text", "response-only", "both-none", "neither", "none"],
)
def test_read_invoker_output(output, expected):
    assert envmod._read_invoker_output(output) == expected


def test_read_invoker_output_lets_a_failing_property_through():
    with pytest.raises(RuntimeError, match="broken property"):
        envmod._read_invoker_output(Failing())


# --------------------------------------------------------------------------- the extractors' steps, patched in the module

MODULE = "vorel_connectors_tools.skills.environment"
FROM_PATCH = json.dumps({"programs": [], "env_vars": [{"name": "FROM_PATCH"}]})


def checked(outcome) -> object:
    """What a run gave, comparable: the declaring skill's checked names, or the exception's type and text."""
    if isinstance(outcome, BaseException):
        return type(outcome), str(outcome)
    return [(r.name, r.satisfied) for r in outcome["gh-skill"].requirements]


def messages_sent(ctx) -> list:
    return (
        [message["content"] for message in chat_requests(ctx.server)[-1]["messages"]]
        if ctx.server.state.requests
        else []
    )


def canned_completion(self, model, system_prompt, user_prompt, skill_name):
    return FROM_PATCH


def delegating(ctx, real):
    def record(*args, **kwargs):
        ctx.calls.append(args)
        return real(*args, **kwargs)

    return record


def patched_class(base: type) -> type:
    return type(f"Patched{base.__name__}", (base,), {})


def is_patched_class(ctx, outcome) -> bool:
    return type(outcome).__name__.startswith("Patched")


TAKES_FROM_PATCH = [("FROM_PATCH", False)]
LITELLM, HALVO = "litellm", "halvo"

# (id: the module's name patched, replacement from the context, the extractor, the reply of the patched run,
#  expected checks, or a test of the context and the outcome)
EXTRACTOR_PATCH_CASES = [
    (
        "build_requirements_prompt",
        lambda ctx: lambda skill_name, compatibility: ("system from patch", "user from patch"),
        LITELLM,
        REPLY,
        lambda ctx, outcome: messages_sent(ctx) == ["system from patch", "user from patch"],
    ),
    (
        "_SYSTEM_PROMPT",
        lambda ctx: "system from patch",
        LITELLM,
        REPLY,
        lambda ctx, outcome: messages_sent(ctx)[0] == "system from patch",
    ),
    (
        "_USER_PROMPT_TEMPLATE",
        lambda ctx: "user {skill_name} from patch",
        LITELLM,
        REPLY,
        lambda ctx, outcome: messages_sent(ctx)[1] == "user gh-skill from patch",
    ),
    (
        "parse_requirements_response",
        lambda ctx: lambda content, skill_name: [ExtractedRequirement(ENV_VAR, "FROM_PATCH")],
        LITELLM,
        REPLY,
        TAKES_FROM_PATCH,
    ),
    ("_strip_code_fences", lambda ctx: lambda text: FROM_PATCH, LITELLM, REPLY, TAKES_FROM_PATCH),
    ("json.loads", lambda ctx: delegating(ctx, json.loads), LITELLM, REPLY, lambda ctx, outcome: (REPLY,) in ctx.calls),
    (
        "LiteLLMRequirementExtractor._request_completion",
        lambda ctx: canned_completion,
        LITELLM,
        REPLY,
        TAKES_FROM_PATCH,
    ),
    ("SkillLLMException", lambda ctx: patched_class(SkillLLMException), LITELLM, "", is_patched_class),
    (
        "SkillLLMUnavailableException",
        lambda ctx: patched_class(SkillLLMUnavailableException),
        None,
        REPLY,
        is_patched_class,
    ),
    ("_read_invoker_output", lambda ctx: lambda output: FROM_PATCH, HALVO, REPLY, TAKES_FROM_PATCH),
]


@pytest.mark.parametrize(
    ("entry", "target", "replacement", "extractor", "reply", "expected"),
    [
        pytest.param(entry, target, replacement, extractor, reply, expected, id=f"{target}-{entry}")
        for target, replacement, extractor, reply, expected in EXTRACTOR_PATCH_CASES
        for entry in (("async",) if extractor == HALVO else ("sync", "async"))
    ],
)
async def test_a_patch_of_a_module_name_takes_effect_in_the_extractors(
    entry, target, replacement, extractor, reply, expected, gh_tree, server, monkeypatch
):
    ctx = SimpleNamespace(server=server, calls=[])
    if extractor == HALVO:
        from halvo_inference.schema import LMOutput

        options: dict = {"extractor": HalvoInferenceRequirementExtractor(StaticInvoker(LMOutput(text=REPLY)))}
    else:
        options = dict(llm_name="gpt-4o-mini", llm_provider="openai", llm_url=server.url + "/v1", credentials=SECRET)

    async def outcome(content: str):
        queue_reply(server, content)
        try:
            if entry == "sync":
                return validate_environment(gh_tree.root, default_action="none", **options)
            return await avalidate_environment(gh_tree.root, default_action="none", **options)
        except Exception as exc:
            return exc

    def meets(outcome) -> bool:
        return expected(ctx, outcome) if callable(expected) else checked(outcome) == expected

    before = await outcome(REPLY)
    assert checked(before) == [("gh", True), ("GH_TOKEN", False)]
    assert not meets(before)
    with contextlib.ExitStack() as stack:
        if extractor is None:  # the default extractor without litellm
            stack.enter_context(mock.patch.dict(sys.modules, {"litellm": None}))
        stack.enter_context(mock.patch(f"{MODULE}.{target}", replacement(ctx)))
        patched = await outcome(reply)
    assert meets(patched), checked(patched)
    assert checked(await outcome(REPLY)) == checked(before)
