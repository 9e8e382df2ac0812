"""Test-wide set-up.

pytest puts tests/ and stand_ins/ on sys.path (see pyproject.toml); the package
under test is always the built module installed in the environment.
"""

import shutil
import signal
import ssl
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from helpers import CORPUS, EMPTY_FOLDERS, SKILL_REPO
from servers.base import issue_authority
from servers.github import GitHubServer, Repository, github_server

# A shell that starts a command in the background (`bash scripts/test &`) starts it with SIGINT ignored, and child
# processes inherit that: the interpreters that tests interrupt with SIGINT (Ctrl-C) would never see it. A handler of
# our own is reset to the default in a child, whose interpreter then raises KeyboardInterrupt as usual.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Server fixtures (the ClawHub registry) are shared by several test modules; type checks run in the background.
pytest_plugins = ["servers.clawhub", "typecheck"]


@pytest.fixture(scope="session")
def skill_repo(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A read-only copy of the fixture skill repository, with the empty folders git cannot hold."""
    repo = Path(shutil.copytree(SKILL_REPO, tmp_path_factory.mktemp("fixtures") / "skill-repo")).resolve()
    for folder in EMPTY_FOLDERS:
        (repo / folder).mkdir()
    return repo


@pytest.fixture
def skill_trees(skill_repo: Path) -> dict[str, Path]:
    """The skill repositories that `helpers.skill_cases` names: "fixture" and "corpus"."""
    return {"fixture": skill_repo, "corpus": CORPUS}


@pytest.fixture
def skills_server(skill_trees: dict[str, Path]) -> Iterator[GitHubServer]:
    """The GitHub stand-in serving each of `skill_trees` as the repository owner/<tree>, branch main."""
    with github_server([Repository("owner", tree, {"main": root}) for tree, root in skill_trees.items()]) as server:
        yield server


@pytest.fixture
def trusted_authority(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[..., ssl.SSLContext]:
    """Make a server TLS context for the given host names, whose CA alone the next shared client context trusts."""
    from vorel_connectors_tools.skills.sources import _http

    def trust(*hosts: str) -> ssl.SSLContext:
        ca_file = tmp_path / "ca.pem"
        _, server_context = issue_authority(ca_file, *hosts)
        monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
        monkeypatch.setattr(_http, "_tls_context", None)
        return server_context

    return trust


@pytest.fixture
def local_authority(trusted_authority: Callable[..., ssl.SSLContext]) -> ssl.SSLContext:
    """A server TLS context for "localhost", whose CA alone is trusted by the next shared client context."""
    return trusted_authority("localhost")


@pytest.fixture
def tool_calling_model():
    """Make a LangChain chat model that binds tools as real providers do and answers with the given messages.

    `bind_tools` turns each tool into the OpenAI function format (what every provider integration does first), so a
    schema that LangChain can't render fails there; no network is involved.
    """
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
    from langchain_core.utils.function_calling import convert_to_openai_tool

    class ToolCallingFakeModel(GenericFakeChatModel):
        def bind_tools(self, tools, **kwargs):
            return self.bind(tools=[convert_to_openai_tool(tool) for tool in tools], **kwargs)

    return lambda *messages: ToolCallingFakeModel(messages=iter(messages))
