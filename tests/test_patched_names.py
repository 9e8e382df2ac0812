"""Names that modules import or define, patched through the module: the run uses the patch, and only while it lasts.

Programs that use the kit, and their tests, replace a step or an import of a
module with `mock.patch("<module>.<name>", ...)`. Each case patches one such
name through its module, runs the kit, checks that the run used the
replacement, and runs the kit again once the patch has ended to check that it
no longer does. The skill sources send requests over a kept-alive transport of
their own and run their blocking work in worker threads of their own, so their
seams are the request methods every request goes through; those are patched
here against the local GitHub and ClawHub stand-ins.
"""

import importlib
import pkgutil
import types
from collections.abc import Callable
from pathlib import Path
from typing import Any, Optional
from unittest import mock

import pytest
from helpers import SKILL_REPO
from pydantic import BaseModel
from servers.clawhub import RegistrySkill, load

from vorel_connectors_tools.adapters import from_adk_function, to_adk_function
from vorel_connectors_tools.predefined import FunctionTool, RestApiTool, TimeTool
from vorel_connectors_tools.shared.email.send_email.adapters.responses import summarize
from vorel_connectors_tools.skills import SkillFactory, build_skill_catalog
from vorel_connectors_tools.skills.sources import ClawHubSource, GitHubSource
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter

SKILL_MD = SKILL_REPO / "skills" / "commit-messages" / "SKILL.md"


class Point(BaseModel):
    x: int
    y: int


def greet(name: str, greeting: str = "Hello") -> str:
    """Greet someone.

    Args:
        name: The person to greet.
        greeting: The greeting to use.
    """
    return f"{greeting}, {name}!"


def where(p: Optional[Point]) -> Any:
    return p


DECLARATION = types.SimpleNamespace(
    name="add",
    description="Add two integers.",
    parameters_json_schema={"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
    parameters=None,
)


FUNCTION_TOOL = FunctionTool(greet)  # one tool, run before, during and after a patch


def deep_list(depth: int) -> list:
    value: list = []
    for _ in range(depth):
        value = [value]
    return value


def spy(original: Any) -> mock.Mock:
    return mock.Mock(wraps=original)


def called(result: Any, replacement: mock.Mock) -> bool:
    return replacement.called


class OwnGitHubSource(GitHubSource):
    pass


class OwnClawHubSource(ClawHubSource):
    pass


# (target, replacement made from the original, what runs, whether that run used the replacement)
CASES: list[tuple[str, Callable[[Any], Any], Callable[[], Any], Callable[[Any, Any], bool]]] = [
    ("vorel_connectors_tools.predefined.function_tool.create_model", spy, lambda: FunctionTool(greet), called),
    ("vorel_connectors_tools.predefined.function_tool.Field", spy, lambda: FunctionTool(greet), called),
    (
        "vorel_connectors_tools.predefined.function_tool._create_schema_from_function",
        spy,
        lambda: FunctionTool(greet),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.function_tool._get_type_annotation",
        spy,
        lambda: FunctionTool(where).run(p={"x": 1, "y": 2}),
        called,
    ),
    (
        # A function whose arguments need no conversion still has each annotated argument's type read by the step.
        "vorel_connectors_tools.predefined.function_tool._get_type_annotation",
        spy,
        lambda: FunctionTool(greet).run(name="Ann"),
        called,
    ),
    (
        # The host's signature reader, as the constructor and every call take the signature anew.
        "vorel_connectors_tools.predefined.function_tool.inspect.signature",
        spy,
        lambda: FunctionTool(greet),
        lambda result, replacement: greet in [call.args[0] for call in replacement.call_args_list],
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.inspect.signature",
        spy,
        lambda: FUNCTION_TOOL.run(name="Ann"),
        lambda result, replacement: greet in [call.args[0] for call in replacement.call_args_list],
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.FunctionTool._preprocess_args",
        lambda original: mock.Mock(side_effect=lambda args: original(FUNCTION_TOOL, args)),
        lambda: FUNCTION_TOOL.run(name="Ann"),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.FunctionTool._get_mandatory_args",
        lambda original: mock.Mock(return_value=["name", "greeting"]),
        lambda: FUNCTION_TOOL.run(name="Ann"),
        lambda result, replacement: (
            result == {"error": "Invoking `greet()` failed. Missing mandatory parameters: greeting"}
        ),
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.get_origin",
        spy,
        lambda: FunctionTool(where).run(p={"x": 1, "y": 2}),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.get_args",
        spy,
        lambda: FunctionTool(where).run(p={"x": 1, "y": 2}),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.function_tool.Union",
        lambda original: object(),
        # Looked up through the module at call time, as `_preprocess_args` does.
        lambda: importlib.import_module("vorel_connectors_tools.predefined.function_tool")._get_type_annotation(
            Optional[Point]
        ),
        lambda result, replacement: result is not Point,
    ),
    (
        # The OpenAPI reader builds its records through the tool's module at every import.
        "vorel_connectors_tools.predefined.rest_api_tool.ApiParameter",
        spy,
        lambda: RestApiTool.from_openapi_operation(
            {"operationId": "listNotes", "parameters": [{"name": "tag", "in": "query"}]},
            {"base_url": "http://h", "path": "/notes"},
        ),
        called,
    ),
    (
        "vorel_connectors_tools.adapters.adk._dereference_defs",
        spy,
        lambda: to_adk_function(FunctionTool(where)),  # Point is a definition of the input model's schema
        called,
    ),
    (
        "vorel_connectors_tools.adapters.adk._json_schema_type_to_python",
        spy,
        lambda: from_adk_function(DECLARATION, lambda a: a),
        called,
    ),
    (
        "vorel_connectors_tools.adapters.adk._build_input_schema",
        spy,
        lambda: from_adk_function(DECLARATION, lambda a: a),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.time_tool._parse_timezone",
        spy,
        lambda: TimeTool().run(timezone="UTC"),
        called,
    ),
    (
        "vorel_connectors_tools.predefined.time_tool.tz",
        spy,
        lambda: TimeTool().run(timezone="Europe/Paris"),
        lambda result, replacement: replacement.gettz.called,
    ),
    (
        "vorel_connectors_tools.shared.email.send_email.adapters.responses._redact",
        spy,
        lambda: summarize({"id": 1, "input": "secret"}),
        called,
    ),
    (
        "vorel_connectors_tools.shared.email.send_email.adapters.responses.MAX_ERROR_LENGTH",
        lambda original: 5,
        lambda: summarize("x" * 10),
        lambda result, replacement: result == "xxxxx...",
    ),
    (
        # A body too deep for str() is rendered piece by piece, as far as the same bound.
        "vorel_connectors_tools.shared.email.send_email.adapters.responses.MAX_ERROR_LENGTH",
        lambda original: 5,
        lambda: summarize(deep_list(100_000)),
        lambda result, replacement: result == "[[[[[...",
    ),
    (
        "vorel_connectors_tools.skills.catalog._discover_skill_dirs",
        spy,
        lambda: build_skill_catalog(SKILL_REPO / "skills"),
        called,
    ),
    (
        "vorel_connectors_tools.skills.catalog._render_catalog_xml",
        spy,
        lambda: build_skill_catalog(SKILL_REPO / "skills"),
        called,
    ),
    (
        "vorel_connectors_tools.skills.catalog.validate_skill_frontmatter",
        spy,
        lambda: build_skill_catalog(SKILL_REPO / "skills"),
        called,
    ),
    (
        "vorel_connectors_tools.skills.validation._extract_frontmatter",
        spy,
        lambda: validate_skill_frontmatter(SKILL_MD),
        called,
    ),
    (
        "vorel_connectors_tools.skills.factory.GitHubSource",
        lambda original: OwnGitHubSource,
        lambda: SkillFactory.from_github("owner/repo", ["out"]),
        lambda request, replacement: request.source_type is replacement,
    ),
    (
        "vorel_connectors_tools.skills.factory.ClawHubSource",
        lambda original: OwnClawHubSource,
        lambda: SkillFactory.from_clawhub("demo", ["out"]),
        lambda request, replacement: request.source_type is replacement,
    ),
    (
        "vorel_connectors_tools.skills.factory.coerce_validation_mode",
        spy,
        lambda: SkillFactory._validate_request(SkillFactory.from_github("owner/repo", ["out"]), 0),
        called,
    ),
]


@pytest.mark.parametrize(
    ("target", "make", "run", "used"), CASES, ids=[case[0].removeprefix("vorel_connectors_tools.") for case in CASES]
)
def test_a_name_patched_through_its_module_takes_effect_while_the_patch_lasts(target, make, run, used):
    original = pkgutil.resolve_name(target)
    replacement = make(original)
    run()  # what a run learns and keeps (a signature, a call plan) must not outlast a patch made after it
    with mock.patch(target, replacement):
        assert used(run(), replacement)
    if isinstance(replacement, mock.Mock):
        replacement.reset_mock()
    assert not used(run(), replacement)
    assert pkgutil.resolve_name(target) is original


def local_github(server_url: str) -> GitHubSource:
    return type("LocalGitHubSource", (GitHubSource,), {"API_BASE": server_url, "SOCKET_TIMEOUT": 5.0})()


async def fetch_from_github(server, destination: Path) -> Path:
    [installed] = await local_github(server.url).fetch("owner/fixture@main/skills/commit-messages", [str(destination)])
    return Path(installed)


async def fetch_from_clawhub(server, destination: Path) -> Path:
    [installed] = await ClawHubSource(server.url).fetch("demo", [str(destination)])
    return Path(installed)


def json_requests(paths: list[str]) -> list[str]:
    return [path for path in paths if "/download" not in path]


# (seam, how a spy over it is made, the fetch, the server, which recorded request paths the seam must have seen)
SEAMS = [
    pytest.param(
        GitHubSource,
        "_http_get",
        {"side_effect": GitHubSource._http_get},
        fetch_from_github,
        "skills_server",
        lambda paths: paths,
        id="GitHubSource._http_get",
    ),
    pytest.param(
        ClawHubSource,
        "_http_get",
        {"side_effect": ClawHubSource._http_get},
        fetch_from_clawhub,
        "registry",
        lambda paths: paths,
        id="ClawHubSource._http_get",
    ),
    pytest.param(
        ClawHubSource,
        "_clawhub_json_request",
        {"autospec": True, "side_effect": ClawHubSource._clawhub_json_request},
        fetch_from_clawhub,
        "registry",
        json_requests,
        id="ClawHubSource._clawhub_json_request",
    ),
]


def requested_path(call: Any) -> str:
    url = call.args[1] if isinstance(call.args[0], ClawHubSource) else call.args[0]
    return "/" + url.split("/", 3)[3]


@pytest.mark.parametrize(("owner", "seam", "options", "fetch", "server_fixture", "expected"), SEAMS)
async def test_every_request_of_a_fetch_goes_through_the_sources_seam(
    owner, seam, options, fetch, server_fixture, expected, request, tmp_path
):
    server = request.getfixturevalue(server_fixture)
    if server_fixture == "registry":
        server = load(server, {"demo": RegistrySkill()})
    requests = server.state.requests if server_fixture == "registry" else server.running.state.requests

    with mock.patch.object(owner, seam, **options) as patched:
        installed = await fetch(server, tmp_path / "first")
    seen = [requested_path(call) for call in patched.call_args_list]
    recorded = [recorded.path for recorded in requests]
    assert (installed / "SKILL.md").is_file()
    assert recorded and seen == expected(recorded)  # the seam saw each request the server answered, in order

    requests.clear()
    installed = await fetch(server, tmp_path / "second")
    assert (installed / "SKILL.md").is_file()
    assert requests and patched.call_count == len(seen)  # the patch ended: the seam is the class's own again
