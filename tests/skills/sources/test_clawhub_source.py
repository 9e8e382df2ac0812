"""ClawHubSource: references, registry requests, and the preflight with its security-scan gate."""

import json
import logging
import tracemalloc
import urllib.error

import pytest
from servers.clawhub import (
    CLEAN_SCAN,
    RegistrySkill,
    Reply,
    SilentHandler,
    closed_port_url,
    error_reply,
    json_reply,
    load,
    serve_registry,
)

from vorel_connectors_tools.skills.exceptions.exception import (
    SkillException,
    SkillInstallationException,
    SkillNotFoundException,
    SkillSecurityException,
)
from vorel_connectors_tools.skills.sources.clawhub_source import ClawHubSource

UGC = ClawHubSource._UGC_WARNING
COMPAT = ClawHubSource._COMPATIBILITY_WARNING
AMBIGUOUS = "Ambiguous ClawHub skill: several publishers use this slug; name the owner as owner/slug"


class QuickClawHubSource(ClawHubSource):
    DOWNLOAD_TIMEOUT_SECONDS = 0.3


def warnings_of(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def test_package_and_module():
    import vorel_connectors_tools.skills.sources as sources
    from vorel_connectors_tools.skills.sources import clawhub_source

    assert sources.__all__ == ["ClawHubSource", "GitHubSource", "SkillSource"]
    assert sources.ClawHubSource is ClawHubSource
    assert sources.__doc__ == "Skill sourcing mechanisms."
    assert clawhub_source.__doc__ == "ClawHub registry skill source implementation."
    assert issubclass(ClawHubSource, sources.SkillSource)


# --- construction -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("api_base", "stored"),
    [
        (None, "https://wry-manatee-359.convex.site"),
        ("", "https://wry-manatee-359.convex.site"),
        ("http://127.0.0.1:9/", "http://127.0.0.1:9"),
        ("http://h/registry///", "http://h/registry"),
        (" http://h/ ", " http://h/ "),
        ("///", ""),
    ],
    ids=["none", "empty", "one-slash", "many-slashes-with-path", "blanks-stay", "only-slashes"],
)
def test_api_base_is_stored_without_trailing_slashes(api_base, stored):
    assert ClawHubSource(api_base)._api_base == stored
    assert ClawHubSource(api_base=api_base)._api_base == stored


def test_subclass_default_base_is_read_through_the_instance():
    class Mirror(ClawHubSource):
        DEFAULT_API_BASE = "http://mirror.test//"

    assert Mirror()._api_base == "http://mirror.test"


def test_only_slashes_base_fails_with_the_scheme_error():
    with pytest.raises(ValueError):
        ClawHubSource("///")._clawhub_json_request(ClawHubSource("///")._api_base + "/api/v1/skills/x")


# --- reference parsing ------------------------------------------------------------------------------------------

ACCEPTED = [
    ("pdf-tools", "pdf-tools", "bare"),
    ("  PDF-Tools \n", "pdf-tools", "capitals-and-blanks"),
    ("my skill", "my skill", "inner-blank"),
    ("owner/slug", "slug", "owner-slug"),
    ("a/b/c", "c", "three-segments"),
    ("owner/slug/", "slug", "trailing-slash"),
    ("owner/sl?ug#x", "sl?ug#x", "shorthand-keeps-query-chars"),
    ("https://clawhub.ai/owner/Slug", "slug", "url"),
    ("https://clawhub.ai/owner/slug/", "slug", "url-trailing-slash"),
    ("https://clawhub.ai/owner/slug?tab=files", "slug", "url-query"),
    ("https://clawhub.ai/owner/slug#readme", "slug", "url-fragment"),
    ("https://clawhub.ai/owner/slug;v=1", "slug", "url-params"),
    ("http://elsewhere.example/x/y/z", "z", "any-host"),
    ("HTTPS://clawhub.ai/owner/Slug?x=1", "slug?x=1", "capital-scheme-uses-slash-rule"),
    ("https://clawhub.ai/o/%C3%A9T", "%c3%a9t", "escapes-stay-undecoded"),
    ("ÉCOLE", "école", "unicode-lowercase"),
    ("...", "...", "three-dots"),
    ("..x", "..x", "dotdot-prefix"),
    ("C:\\x", "c:\\x", "backslash-is-a-character"),
]


@pytest.mark.parametrize(("source", "slug"), [a[:2] for a in ACCEPTED], ids=[a[2] for a in ACCEPTED])
def test_parse_source_accepts(source, slug):
    assert ClawHubSource._parse_source(source) == slug
    assert ClawHubSource()._parse_source(source) == slug


# (reference, owner it names, slug): a skill page of the registry's site names its owner, also from its sub-pages.
OWNERS = [
    ("pdf", None, "pdf", "bare"),
    ("Alice/PDF", "alice", "pdf", "shorthand"),
    ("@Alice/pdf", "alice", "pdf", "shorthand-at"),
    ("a/b/c", "b", "c", "owner-before-the-slug"),
    ("clawhub.ai/alice/pdf", "alice", "pdf", "url-without-scheme"),
    ("https://clawhub.ai/alice/pdf", "alice", "pdf", "page"),
    ("https://clawhub.ai/alice/pdf/?tab=files#readme", "alice", "pdf", "page-query-fragment"),
    ("https://clawhub.ai/alice/pdf/security-audit", "alice", "pdf", "sub-page-audit"),
    ("https://clawhub.ai/alice/pdf/settings/", "alice", "pdf", "sub-page-settings"),
    ("https://clawhub.ai/alice/pdf/security/virustotal", "alice", "pdf", "sub-page-scanner"),
    ("https://clawhub.ai/alice/skills/pdf", "alice", "pdf", "owner-skills-page"),
    ("https://clawhub.ai/alice/skills/settings", "alice", "settings", "skill-named-like-a-sub-page"),
    ("https://clawhub.ai/alice/settings", "alice", "settings", "two-segments-are-owner-and-slug"),
    ("https://clawhub.ai/skills/pdf-tools", None, "pdf-tools", "skills-page-names-no-owner"),
    ("https://clawhub.ai/pdf", None, "pdf", "slug-page"),
    ("https://clawhub.ai/%C3%89lise/pdf", "%c3%89lise", "pdf", "owner-escapes-stay"),
    ("a&b=c?d/pdf", "a&b=c?d", "pdf", "owner-query-characters"),
]


@pytest.mark.parametrize(("source", "owner", "slug"), [o[:3] for o in OWNERS], ids=[o[3] for o in OWNERS])
def test_parse_reference_names_the_owner(source, owner, slug):
    assert ClawHubSource._parse_reference(source) == (owner, slug)
    assert ClawHubSource._parse_source(source) == slug


REFUSED = [
    ("", "empty"),
    ("   ", "blanks"),
    ("///", "only-slashes"),
    ("https://clawhub.ai", "url-host-only"),
    ("https://clawhub.ai///", "url-slashes-only"),
    (".", "dot"),
    ("..", "dotdot"),
    ("owner/..", "owner-dotdot"),
    ("owner/.", "owner-dot"),
    ("a/./../..", "mixed-dots"),
    ("./.", "dot-slash-dot"),
    ("https://clawhub.ai/owner/..", "url-dotdot"),
    ("https://clawhub.ai/owner/../", "url-dotdot-slash"),
    ("https://clawhub.ai/owner/.?x=1", "url-dot-query"),
    ("http://[::1/owner/slug", "url-bad-ipv6-host"),
    ("https://a\uff03b/owner/slug", "url-host-invalid-under-nfkc"),
    ("nul\x00byte", "nul"),
    ("tab\tinside", "tab"),
    ("owner/esc\x1bape", "escape-char"),
    ("del\x7f", "delete-char"),
    ("c1\x85control", "c1-control"),
    ("ali\x1bce/pdf", "control-char-in-owner"),
    ("@/pdf", "owner-only-at"),
    ("https://clawhub.ai/@@/pdf/settings", "url-owner-only-at"),
]


@pytest.mark.parametrize("source", [r[0] for r in REFUSED], ids=[r[1] for r in REFUSED])
async def test_refused_references_stop_before_any_request(source, registry, caplog, tmp_path):
    assert ClawHubSource._parse_source(source) is None
    server = load(registry, any_slug=RegistrySkill())
    source_obj = ClawHubSource(server.url)
    with pytest.raises(SkillNotFoundException) as preflight:
        await source_obj.preflight_validate(source)
    with pytest.raises(SkillNotFoundException) as download:
        await source_obj._internal_fetch(source, str(tmp_path))
    assert str(preflight.value) == str(download.value) == f"Invalid ClawHub source: {source}"
    assert server.state.requests == []
    assert warnings_of(caplog) == []
    assert list(tmp_path.iterdir()) == []


# --- request layer ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("source", "raw_path", "owner_query"),
    [
        ("Demo", "/api/v1/skills/demo", ""),
        ("my skill", "/api/v1/skills/my%20skill", ""),
        ("école", "/api/v1/skills/%C3%A9cole", ""),
        ("https://clawhub.ai/o/%C3%A9", "/api/v1/skills/%25c3%25a9", "ownerHandle=o"),
        ("o/a+b~c_d.e", "/api/v1/skills/a%2Bb~c_d.e", "ownerHandle=o"),
        ("Jürgen/pdf", "/api/v1/skills/pdf", "ownerHandle=j%C3%BCrgen"),
        ("a&b=c?d+e/pdf", "/api/v1/skills/pdf", "ownerHandle=a%26b%3Dc%3Fd%2Be"),
        ("https://clawhub.ai/x/%2F", "/api/v1/skills/%252f", "ownerHandle=x"),
    ],
    ids=[
        "plain",
        "blank",
        "non-ascii",
        "escape-encoded-again",
        "safe-characters",
        "owner-non-ascii",
        "owner-query-characters",
        "owner-with-escaped-slash-slug",
    ],
)
async def test_preflight_requests_and_headers(source, raw_path, owner_query, registry):
    owner, slug = ClawHubSource._parse_reference(source)
    server = load(registry, {f"{owner or 'someone'}/{slug}": RegistrySkill()})
    await ClawHubSource(server.url + "/").preflight_validate(source)
    scan_query = "&".join(filter(None, [owner_query, "version=1.0.0"]))
    assert [r.raw_line for r in server.state.requests] == [
        f"GET {raw_path}{'?' if owner_query else ''}{owner_query} HTTP/1.1",
        f"GET {raw_path}/scan?{scan_query} HTTP/1.1",
    ]
    for request in server.state.requests:
        assert request.headers["accept"] == "application/json"
        assert request.headers["user-agent"] == "vorel-connectors-tools"
        assert "authorization" not in request.headers
        assert request.body == b""


async def test_base_with_a_path_keeps_it_in_front_of_the_api(registry):
    server = load(registry, {"demo": RegistrySkill()})
    await ClawHubSource(server.url + "/mirror/").preflight_validate("demo")
    assert [r.path for r in server.state.requests] == [
        "/mirror/api/v1/skills/demo",
        "/mirror/api/v1/skills/demo/scan?version=1.0.0",
    ]


ERRORS = [
    (404, {"message": "gone fishing"}, SkillNotFoundException, "ClawHub resource not found", "404-ignores-message"),
    (403, {"message": "  Blocked: malware\n"}, SkillSecurityException, "Blocked: malware", "403-message"),
    (403, None, SkillSecurityException, "Skill blocked by ClawHub moderation", "403-default"),
    (410, {"message": "Removed by owner"}, SkillNotFoundException, "Removed by owner", "410-message"),
    (410, {"message": "   "}, SkillNotFoundException, "Skill has been removed", "410-blank-message"),
    (423, {"message": 5}, SkillSecurityException, "Skill is pending security scan", "423-number-message"),
    (423, {"error": {"message": "x"}}, SkillSecurityException, "Skill is pending security scan", "423-nested"),
    (429, b"Too Many Requests", SkillInstallationException, "ClawHub request failed", "429-text-body"),
    (500, {"message": "db down"}, SkillInstallationException, "db down", "500-message"),
    (409, {"message": "Found several"}, SkillInstallationException, AMBIGUOUS, "409-asks-for-the-owner"),
    (409, b"Ambiguous skill slug", SkillInstallationException, AMBIGUOUS, "409-text-body"),
    (502, b"\xff\xfe", SkillInstallationException, "ClawHub request failed", "502-not-utf8"),
    (400, ["message"], SkillInstallationException, "ClawHub request failed", "400-array-body"),
]


@pytest.mark.parametrize(("status", "body", "exc_type", "text"), [e[:4] for e in ERRORS], ids=[e[4] for e in ERRORS])
def test_json_request_maps_error_statuses(status, body, exc_type, text, registry):
    raw = body if isinstance(body, bytes) else b"" if body is None else json.dumps(body).encode()
    server = load(registry, {"demo": RegistrySkill(info=Reply(status, raw))})
    with pytest.raises(exc_type) as caught:
        ClawHubSource(server.url)._clawhub_json_request(server.url + "/api/v1/skills/demo")
    assert type(caught.value) is exc_type
    assert str(caught.value) == text
    assert isinstance(caught.value.__cause__, urllib.error.HTTPError)
    assert caught.value.__cause__.code == status
    assert caught.value.__cause__.fp.closed  # the reply's connection is not left to the garbage collector


@pytest.mark.parametrize(
    ("reply", "value"),
    [(json_reply([1, "a"]), [1, "a"]), (json_reply("text"), "text"), (json_reply(None), None), (json_reply(3.5), 3.5)],
    ids=["array", "string", "null", "number"],
)
def test_json_request_returns_any_json_value(reply, value, registry):
    server = load(registry, {"demo": RegistrySkill(info=reply)})
    assert ClawHubSource(server.url)._clawhub_json_request(server.url + "/api/v1/skills/demo") == value


def test_json_request_follows_a_redirect(registry):
    server = load(registry, {"demo": RegistrySkill()})
    value = ClawHubSource(server.url)._clawhub_json_request(server.url + "/moved/api/v1/skills/demo")
    assert value["skill"] == {"slug": "demo", "displayName": "Demo"}
    assert [r.path for r in server.state.requests] == ["/moved/api/v1/skills/demo", "/api/v1/skills/demo"]


def test_json_request_lets_transport_and_decoding_errors_through(registry):
    source = QuickClawHubSource()
    with pytest.raises(urllib.error.URLError):
        source._clawhub_json_request(closed_port_url() + "/api/v1/skills/demo")
    with serve_registry(handler=SilentHandler) as server:
        with pytest.raises(OSError) as caught:
            source._clawhub_json_request(server.url + "/api/v1/skills/demo")
    assert not isinstance(caught.value, SkillException)
    load(registry, {"demo": RegistrySkill(info=Reply(200, b""))})
    with pytest.raises(json.JSONDecodeError):
        source._clawhub_json_request(registry.url + "/api/v1/skills/demo")


class SmallReplies(ClawHubSource):
    MAX_DOWNLOAD_BYTES = 1000


@pytest.mark.parametrize("chunked", [False, True], ids=["with-length", "chunked"])
def test_response_size_is_bounded(chunked, registry):
    big = json.dumps({"skill": "x" * 5000}).encode()
    fits = json.dumps({"skill": "x" * 900}).encode()
    skills = {
        "big": RegistrySkill(info=Reply(200, big, chunked=chunked)),
        "fits": RegistrySkill(info=Reply(200, fits, chunked=chunked)),
    }
    server = load(registry, skills)
    with pytest.raises(ValueError, match="size limit of 1000 bytes"):
        SmallReplies._http_get(server.url + "/api/v1/skills/big", accept="application/json")
    assert SmallReplies._http_get(server.url + "/api/v1/skills/fits", accept="application/json") == fits
    assert ClawHubSource._http_get(server.url + "/api/v1/skills/big", accept="application/json") == big


@pytest.mark.parametrize("chunked", [False, True], ids=["with-length", "chunked"])
def test_a_large_body_is_held_in_memory_once(chunked, registry):
    body = bytes(32 * 1024**2)
    load(registry, {"big": RegistrySkill(info=Reply(200, body, "application/zip", chunked=chunked))})
    tracemalloc.start()
    try:
        received = ClawHubSource._http_get(registry.url + "/api/v1/skills/big", accept="application/zip")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert received == body
    assert peak < 1.5 * len(body)


@pytest.mark.parametrize("chunked", [False, True], ids=["with-length", "chunked"])
def test_error_body_is_read_within_the_bound(chunked, registry):
    body = json.dumps({"message": "x" * 5000}).encode()
    load(registry, {"demo": RegistrySkill(info=Reply(403, body, chunked=chunked))})
    url = registry.url + "/api/v1/skills/demo"
    with pytest.raises(SkillSecurityException, match="^Skill blocked by ClawHub moderation$"):
        SmallReplies(registry.url)._clawhub_json_request(url)
    with pytest.raises(SkillSecurityException, match="^x{5000}$"):
        ClawHubSource(registry.url)._clawhub_json_request(url)


# --- preflight --------------------------------------------------------------------------------------------------


async def test_preflight_warns_before_asking_even_for_an_unknown_skill(registry, caplog):
    with pytest.raises(SkillNotFoundException, match="^ClawHub resource not found$"):
        await ClawHubSource(registry.url).preflight_validate("owner/Missing")
    assert warnings_of(caplog) == [UGC, COMPAT]
    assert [r.path for r in registry.state.requests] == ["/api/v1/skills/missing?ownerHandle=owner"]


@pytest.mark.parametrize(
    ("info", "exc_type", "text"),
    [
        ({}, SkillNotFoundException, "Skill not found on ClawHub: demo"),
        ({"skill": None}, SkillNotFoundException, "Skill not found on ClawHub: demo"),
        ({"skill": {}}, SkillNotFoundException, "Skill not found on ClawHub: demo"),
        ({"skill": ""}, SkillNotFoundException, "Skill not found on ClawHub: demo"),
        ([{"skill": {}}], SkillInstallationException, "Failed to check skill on ClawHub: reply is not a JSON object"),
        ("skill", SkillInstallationException, "Failed to check skill on ClawHub: reply is not a JSON object"),
        (None, SkillInstallationException, "Failed to check skill on ClawHub: reply is not a JSON object"),
    ],
    ids=["empty-object", "null-skill", "empty-skill", "blank-skill", "array", "string", "null"],
)
async def test_preflight_skill_record(info, exc_type, text, registry):
    server = load(registry, {"demo": RegistrySkill(info=info)})
    with pytest.raises(exc_type) as caught:
        await ClawHubSource(server.url).preflight_validate("Demo")
    assert str(caught.value) == text
    assert len(server.state.requests) == 1  # no scan request for an unknown or unreadable skill


@pytest.mark.parametrize(
    ("source", "owner_record", "found"),
    [
        ("alice/demo", {"handle": "alice"}, True),
        ("alice/demo", {"handle": " @Alice "}, True),
        ("alice/demo", None, True),
        ("alice/demo", {"displayName": "Alice"}, True),
        ("alice/demo", {"handle": " "}, True),
        ("alice/demo", {"handle": "mallory"}, False),
        ("https://clawhub.ai/alice/demo/settings", {"handle": "mallory"}, False),
        ("demo", {"handle": "mallory"}, True),
    ],
    ids=[
        "same",
        "at-capitals-blanks",
        "no-owner-record",
        "no-handle",
        "blank-handle",
        "other-owner",
        "other-owner-page",
        "bare",
    ],
)
async def test_preflight_refuses_a_record_of_another_owner(source, owner_record, found, registry):
    """A registry that does not scope slugs by owner answers with another publisher's skill: it is not installed."""
    info = {"skill": {"displayName": "Demo"}, "latestVersion": {"version": "1.0.0"}, "owner": owner_record}
    server = load(registry, any_slug=RegistrySkill(info=info))
    source_obj = ClawHubSource(server.url)
    if found:
        await source_obj.preflight_validate(source)
        assert len(server.state.requests) == 2
        return
    with pytest.raises(SkillNotFoundException, match="^Skill not found on ClawHub: demo$"):
        await source_obj.preflight_validate(source)
    assert len(server.state.requests) == 1  # nothing scanned, nothing to download


async def test_preflight_wraps_transport_and_decoding_failures_of_the_skill_record(registry):
    with pytest.raises(SkillInstallationException, match="^Failed to check skill on ClawHub: ") as caught:
        await ClawHubSource(closed_port_url()).preflight_validate("demo")
    assert isinstance(caught.value.__cause__, urllib.error.URLError)
    load(registry, {"demo": RegistrySkill(info=Reply(200, b"{not json"))})
    with pytest.raises(SkillInstallationException, match="^Failed to check skill on ClawHub: ") as caught:
        await ClawHubSource(registry.url).preflight_validate("demo")
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)


# The scan-verdict table: (scan reply, issues; None for a reply of the wrong shape).
MODERATION_ALL = {f: True for f in ("isMalwareBlocked", "isRemoved", "isSuspicious", "isPendingScan", "isHiddenByMod")}
VERDICTS = [
    (CLEAN_SCAN, [], "clean"),
    ({}, [], "no-sections"),
    ({"moderation": None, "security": None}, [], "null-sections"),
    ({"moderation": False, "security": []}, [], "false-sections"),
    ({"security": {"status": ""}}, [], "empty-status"),
    ({"security": {"status": "CLEAN"}}, [], "clean-capitals"),
    ({"security": {"status": "clean", "hasWarnings": True}}, [], "clean-with-notes"),
    ({"security": {"status": "Clean", "hasWarnings": True}}, [], "clean-capital-with-notes"),
    ({"security": {"hasWarnings": True}}, ["has security warnings"], "warnings-without-status"),
    ({"security": {"status": "", "hasWarnings": 1}}, ["has security warnings"], "warnings-empty-status"),
    (
        {"moderation": {"isRemoved": True}, "security": {"hasWarnings": True}},
        ["removed by moderator"],
        "removed-hides-warnings",
    ),
    (
        {"moderation": {"isSuspicious": True}, "security": {"status": "malicious"}},
        ["flagged as suspicious", "security status: malicious"],
        "suspicious-and-malicious",
    ),
    (
        {"moderation": MODERATION_ALL},
        [
            "flagged as malware",
            "removed by moderator",
            "flagged as suspicious",
            "pending security scan",
            "hidden by moderator",
        ],
        "all-flags-in-order",
    ),
    ({"moderation": {"isMalwareBlocked": "yes"}}, ["flagged as malware"], "truthy-flag"),
    (
        {"moderation": {"isPendingScan": True}, "security": {"status": "pending"}},
        ["pending security scan", "security scan pending"],
        "pending-both",
    ),
    ({"security": {"status": "suspicious"}}, ["security status: suspicious"], "suspicious"),
    ({"security": {"status": "Malicious"}}, ["security status: Malicious"], "malicious-capitalised"),
    ({"security": {"status": "MALICIOUS", "hasWarnings": True}}, ["security status: MALICIOUS"], "malicious-upper"),
    ({"security": {"status": "PENDING"}}, ["security scan pending"], "pending-upper"),
    ({"security": {"status": "not-run"}}, ["security status: not-run"], "not-run"),
    ({"security": {"status": "quarantined"}}, ["security status: quarantined"], "unknown-status"),
    ({"security": {"status": " clean"}}, ["security status:  clean"], "padded-clean-is-not-clean"),
    ([], None, "reply-array"),
    ("clean", None, "reply-string"),
    (None, None, "reply-null"),
    ({"moderation": ["isMalwareBlocked"]}, None, "moderation-array"),
    ({"moderation": True}, None, "moderation-true"),
    ({"security": "malicious"}, None, "security-string"),
    ({"security": 1}, None, "security-number"),
    ({"security": {"status": 1}}, None, "status-number"),
    ({"security": {"status": ["malicious"]}}, None, "status-array"),
    ({"security": {"status": True}}, None, "status-true"),
]
VERDICT_IDS = [v[2] for v in VERDICTS]


@pytest.mark.parametrize(("scan", "issues"), [v[:2] for v in VERDICTS], ids=VERDICT_IDS)
def test_extract_scan_issues(scan, issues, caplog):
    caplog.set_level(logging.INFO)
    if issues is None:
        with pytest.raises(SkillInstallationException, match="^Malformed security scan reply from ClawHub: "):
            ClawHubSource._extract_scan_issues(scan)
        return
    assert ClawHubSource._extract_scan_issues(scan) == issues
    notes = [
        r for r in caplog.records if r.getMessage() == "Skill scan clean with informational notes (hasWarnings=true)"
    ]
    expect_note = not issues and isinstance(scan, dict) and bool((scan.get("security") or {}).get("hasWarnings"))
    assert [r.levelno for r in notes] == ([logging.INFO] if expect_note else [])


@pytest.mark.parametrize("ignore_scan", [None, False, True, "yes"], ids=["absent", "false", "true", "string"])
@pytest.mark.parametrize(("scan", "issues"), [v[:2] for v in VERDICTS], ids=VERDICT_IDS)
async def test_security_gate(scan, issues, ignore_scan, registry, caplog):
    options = {} if ignore_scan is None else {"ignore_scan": ignore_scan}
    server = load(registry, {"demo": RegistrySkill(scan=scan)})
    source = ClawHubSource(server.url)
    if issues and not ignore_scan:
        with pytest.raises(SkillSecurityException) as caught:
            await source.preflight_validate("demo", **options)
        assert str(caught.value) == "Security concerns for ClawHub skill 'demo': " + ", ".join(issues)
    elif issues is None and not ignore_scan:
        with pytest.raises(SkillInstallationException, match="^Malformed security scan reply"):
            await source.preflight_validate("demo", **options)
    else:
        assert await source.preflight_validate("demo", **options) is None
    assert [r.path for r in server.state.requests] == ["/api/v1/skills/demo", "/api/v1/skills/demo/scan?version=1.0.0"]
    extra = warnings_of(caplog)[2:]
    if ignore_scan and issues:
        assert extra == ["Security concerns for ClawHub skill 'demo': " + ", ".join(issues)]
    elif ignore_scan and issues is None:
        assert extra == ["Failed to retrieve security scan for skill: demo"]
    else:
        assert extra == []


@pytest.mark.parametrize(
    ("reply", "exc_type", "text"),
    [
        (error_reply(423), SkillSecurityException, "Skill is pending security scan"),
        (error_reply(404, "no scan"), SkillNotFoundException, "ClawHub resource not found"),
        (error_reply(403, "Blocked for malware"), SkillSecurityException, "Blocked for malware"),
        (error_reply(429), SkillInstallationException, "ClawHub request failed"),
    ],
    ids=["423", "404", "403", "429"],
)
async def test_scan_request_errors(reply, exc_type, text, registry, caplog):
    server = load(registry, {"demo": RegistrySkill(scan=reply)})
    with pytest.raises(exc_type, match=f"^{text}$"):
        await ClawHubSource(server.url).preflight_validate("demo")
    caplog.clear()
    await ClawHubSource(server.url).preflight_validate("demo", ignore_scan=True)
    record = caplog.records[-1]
    assert (record.levelno, record.msg, record.args) == (
        logging.WARNING,
        "Failed to retrieve security scan for skill: %s",
        ("demo",),
    )


@pytest.mark.parametrize(
    ("reply", "exc_type"),
    [(Reply(200, b"<html>"), json.JSONDecodeError), (Reply(drop=True), OSError)],
    ids=["not-json", "dropped-connection"],
)
@pytest.mark.parametrize("ignore_scan", [False, True], ids=["strict", "ignore"])
async def test_scan_transport_and_decoding_failures_pass_unchanged(reply, exc_type, ignore_scan, registry):
    server = load(registry, {"demo": RegistrySkill(scan=reply)})
    with pytest.raises(exc_type) as caught:
        await ClawHubSource(server.url).preflight_validate("demo", ignore_scan=ignore_scan)
    assert not isinstance(caught.value, SkillException)


OVERSIZED = json.dumps({"skill": {}, "security": {"status": "clean"}, "notes": "x" * 5000}).encode()


@pytest.mark.parametrize("chunked", [False, True], ids=["with-length", "chunked"])
@pytest.mark.parametrize("ignore_scan", [False, True], ids=["strict", "ignore"])
async def test_oversized_replies_are_failed_requests(ignore_scan, chunked, registry, caplog):
    oversized = Reply(200, OVERSIZED, chunked=chunked)
    load(registry, {"info": RegistrySkill(info=oversized), "scan": RegistrySkill(scan=oversized)})
    source = SmallReplies(registry.url)
    with pytest.raises(SkillInstallationException) as caught:
        await source.preflight_validate("info", ignore_scan=ignore_scan)
    assert (
        str(caught.value)
        == "Failed to check skill on ClawHub: Response from ClawHub exceeds the size limit of 1000 bytes"
    )
    caplog.clear()
    if ignore_scan:
        await source.preflight_validate("scan", ignore_scan=True)
        assert warnings_of(caplog)[-1] == "Failed to retrieve security scan for skill: scan"
        return
    with pytest.raises(SkillInstallationException) as caught:
        await source.preflight_validate("scan")
    assert str(caught.value) == (
        "Failed to retrieve security scan from ClawHub: Response from ClawHub exceeds the size limit of 1000 bytes"
    )
    assert isinstance(caught.value.__cause__, ValueError)
