"""Small helpers shared by test modules."""

import contextlib
import json
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# shared/ lies beside the repository's root (also in CI, where the clone lives elsewhere),
# or beside a folder above it when the checkout is a worktree nested deeper.
SHARED = next(
    (p / "shared" for p in ROOT.parents if (p / "shared" / "corpus").is_dir()), ROOT.parent / "shared"
).resolve()
CORPUS = SHARED / "corpus" / "anthropic-skills"
CORPUS_ABSENT = f"skill corpus not found at {CORPUS}"
requires_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason=CORPUS_ABSENT)

# The project's own skill repository: skills/<name>/ folders and a template/ single skill.
SKILL_REPO = ROOT / "tests" / "fixtures" / "skill-repo"
# Empty folders cannot be committed: the skill_repo fixture creates them in its copy.
EMPTY_FOLDERS = ("skills/pdf-forms/output", "skills/drafts")
# Skills whose manifest fails strict checking, with the message: a description over 1,024 characters.
OVERLONG = "SKILL.md frontmatter field 'description' must be at most 1024 characters"
INVALID_SKILLS = {"api-reference": OVERLONG}
CORPUS_INVALID_SKILLS = {"claude-api": OVERLONG}  # the published skill has a 1,068-character description


def readme_block(heading: str) -> str:
    """The first Python code block of the README's section titled `heading` (a "## " heading), as printed."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert f"\n## {heading}\n" in readme, f"the README has no section {heading!r}"
    section = readme.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    assert "```python\n" in section, f"the README's section {heading!r} shows no Python block"
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def skill_names(root: Path) -> list[str]:
    """The folders directly under `root` that hold a SKILL.md, sorted; none when `root` is absent."""
    return sorted(p.name for p in root.iterdir() if (p / "SKILL.md").is_file()) if root.is_dir() else []


FIXTURE_SKILLS = skill_names(SKILL_REPO / "skills")


def skill_cases(every: int = 1) -> list:
    """Parameters (tree, skill) over the fixture skills, then every `every`-th corpus skill.

    `tree` is "fixture" or "corpus" (see the `skill_trees` fixture). Without the corpus,
    one corpus case stands in for them all and is skipped, so the run says what it left out.
    """
    cases = [pytest.param("fixture", name, id=name) for name in FIXTURE_SKILLS]
    corpus = skill_names(CORPUS / "skills")[::every]
    if not corpus:
        return [*cases, pytest.param("corpus", None, id="corpus", marks=pytest.mark.skip(reason=CORPUS_ABSENT))]
    return [*cases, *(pytest.param("corpus", name, id=f"corpus-{name}") for name in corpus)]


def file_bytes(folder: Path) -> dict[str, bytes]:
    """Every regular file below `folder` by its relative POSIX path, with its content."""
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def modules_after(code: str) -> list[str]:
    """Run `code` in a fresh interpreter and return the package modules it loaded, sorted."""
    script = (
        code
        + "\nimport json, sys\n"
        + "print(json.dumps(sorted(m for m in sys.modules if m == 'vorel_connectors_tools' "
        + "or m.startswith('vorel_connectors_tools.'))))"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def loaded_after(code: str, names: list[str]) -> dict[str, bool]:
    """Run `code` in a fresh interpreter and tell which of `names` are in sys.modules afterwards."""
    script = code + f"\nimport json, sys\nprint(json.dumps({{n: n in sys.modules for n in {names!r}}}))"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def write_tree(root: Path, files: dict[str, bytes]) -> Path:
    """Write ``files`` (relative path to content) below ``root``, making folders as needed; return ``root``."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


# ---------------------------------------------------------------- google-adk agents and declarations

ADK_APP = "app"
ADK_USER = "u"


def scripted_agent(tools, call, requests):
    """An ADK agent over `tools` whose model asks for one call, as Gemini words it, then answers with its response.

    Args:
        tools: What the agent is given as its tools.
        call: The function call as Gemini sends it (JSON text with "name" and "args").
        requests: A list that receives every request the model is sent.
    """
    from google.adk.agents import LlmAgent
    from google.adk.models import BaseLlm, LlmResponse
    from google.genai import types

    class ScriptedGemini(BaseLlm):
        model: str = "scripted"

        async def generate_content_async(self, llm_request, stream=False):
            requests.append(llm_request)
            last = llm_request.contents[-1].parts[0]
            if last.function_response is None:
                part = types.Part(function_call=types.FunctionCall.model_validate_json(call))
            else:
                part = types.Part(text=json.dumps(last.function_response.response))
            yield LlmResponse(content=types.Content(role="model", parts=[part]))

    return LlmAgent(name="assistant", model=ScriptedGemini(), tools=tools)


def function_responses(events):
    """The (name, response) of every function response among a run's events."""
    parts = [part for event in events for part in event.content.parts]
    return [(part.function_response.name, part.function_response.response) for part in parts if part.function_response]


def declared(declaration):
    """The parameters a declaration that google-adk built lists: name -> JSON type(s), and the required names."""

    def type_of(prop):
        return prop.get("type") or prop["$ref"].removeprefix("#/$defs/")

    def types_of(prop):
        return "|".join(sorted(type_of(member) for member in prop["anyOf"])) if "anyOf" in prop else type_of(prop)

    schema = declaration.parameters_json_schema
    return {name: types_of(prop) for name, prop in schema["properties"].items()}, set(schema.get("required", []))


def as_gemini_gives(value):
    """A value as Gemini hands a function call's arguments over: every number a float, inside lists and objects too."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, list):
        return [as_gemini_gives(item) for item in value]
    if isinstance(value, dict):
        return {key: as_gemini_gives(item) for key, item in value.items()}
    return value


def read_line(stream, timeout: float = 60) -> str:
    """The next line a child process writes to `stream` (a pipe opened in text mode), failing after `timeout` seconds
    rather than waiting for good on a child that never writes it.

    Read on a thread of its own: the pipe's buffer may already hold the line (read with the one before it), which a
    wait on the pipe itself would not see."""
    line: list[str] = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    assert line, f"no line from the child process within {timeout} s"
    return line[0]


@contextlib.contextmanager
def ends_within(seconds: float = 30):
    """Fail with `TimeoutError` when the block still runs after `seconds`, rather than wait for good on work that
    grows without end; a loose bound that a loaded machine meets for work that takes a moment (main thread only)."""

    def expire(signum, frame):
        raise TimeoutError(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
