"""The README's source of your own runs as printed, against a fixture skill in a temporary home folder.

The block names its folders under "~", so each test points HOME at a temporary folder of its own.
"""

import ast
import asyncio
import os
import shutil
import tempfile
import zipfile
from pathlib import Path

import pytest
from helpers import file_bytes, readme_block

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
    SkillNotFoundException,
)

OWN_SOURCE = "A source of your own"


@pytest.fixture
def home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A home folder of its own, and a temporary location of its own to see that fetches leave nothing there."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    return home


@pytest.fixture
def draft(home: Path, skill_repo: Path) -> Path:
    """The skill that the README installs, ~/drafts/pdf-forms: a fixture skill with sub-folders and an empty one."""
    return Path(shutil.copytree(skill_repo / "skills" / "pdf-forms", home / "drafts" / "pdf-forms"))


def run_block(stop_before_main: bool = False) -> dict:
    """Run the README's block as printed; or all of it but its last statement, the run of `main`."""
    tree = ast.parse(readme_block(OWN_SOURCE))
    if stop_before_main:
        assert ast.unparse(tree.body[-1]) == "asyncio.run(main())"
        del tree.body[-1]
    namespace: dict = {}
    exec(compile(tree, "README.md", "exec"), namespace)
    return namespace


def older_install(home: Path) -> None:
    """What an earlier install left: a stale SKILL.md and a file of the user's own beside it, and an archive."""
    installed = home / ".agents" / "skills" / "pdf-forms"
    installed.mkdir(parents=True)
    (installed / "SKILL.md").write_text("---\nname: pdf-forms\ndescription: Old.\n---\n", encoding="utf-8")
    (installed / "my-notes.md").write_text("kept\n", encoding="utf-8")
    (home / "dist").mkdir()
    (home / "dist" / "pdf-forms.zip").write_bytes(b"an old archive")


@pytest.mark.parametrize(
    ("before", "kept"),
    [(lambda home: None, {}), (older_install, {"my-notes.md": b"kept\n"})],
    ids=["fresh", "over-an-older-install"],
)
def test_the_own_source_example_installs_a_local_folder_as_printed(home, draft, capsys, before, kept):
    before(home)
    run_block()
    folder, archive = home / ".agents" / "skills" / "pdf-forms", home / "dist" / "pdf-forms.zip"
    assert capsys.readouterr().out == f"{[folder]} {[archive]}\n"
    assert file_bytes(folder) == {**file_bytes(draft), **kept}
    assert (folder / "scripts" / "lib").is_dir() and (folder / "output").is_dir()  # the empty folder too
    with zipfile.ZipFile(archive) as opened:
        assert {name: opened.read(name) for name in opened.namelist()} == file_bytes(draft)
    assert sorted(os.listdir(home)) == [".agents", "dist", "drafts"]  # no staging folder, nothing else
    assert os.listdir(tempfile.gettempdir()) == []


def link_out(draft: Path) -> None:
    (draft.parent.parent / "secret.txt").write_text("not part of the skill\n", encoding="utf-8")
    (draft / "reference" / "secret.txt").symlink_to(draft.parent.parent / "secret.txt")


def no_manifest(draft: Path) -> None:
    (draft / "SKILL.md").unlink()


@pytest.mark.parametrize(
    ("spoil", "source", "error", "message"),
    [
        (lambda draft: None, "~/drafts/missing", SkillNotFoundException, "No skill folder at "),
        (no_manifest, "~/drafts/pdf-forms", InvalidSkillException, "SKILL.md not found"),
        (link_out, "~/drafts/pdf-forms", SkillInstallationException, "Symbolic link leads outside the skill folder"),
    ],
    ids=["missing-folder", "no-skill-md", "link-out-of-the-skill"],
)
@pytest.mark.parametrize("zipped", [False, True], ids=["folder", "archive"])
def test_the_own_source_refuses_what_is_no_skill_and_installs_nothing(
    home, draft, spoil, source, error, message, zipped
):
    spoil(draft)
    source_type = run_block(stop_before_main=True)["LocalFolderSource"]
    with pytest.raises(error, match=message):
        asyncio.run(source_type().fetch(source, ["~/installed"], zipped=zipped))
    assert not (home / "installed").exists() or os.listdir(home / "installed") == []
    assert os.listdir(tempfile.gettempdir()) == []


def test_the_own_source_installs_a_link_inside_the_skill_as_what_it_names(home, draft):
    (draft / "latest.md").symlink_to(Path("reference") / "field types.md")
    source_type = run_block(stop_before_main=True)["LocalFolderSource"]
    (installed,) = asyncio.run(source_type().fetch("~/drafts/pdf-forms", ["~/installed"]))
    assert not (installed / "latest.md").is_symlink()
    assert (installed / "latest.md").read_bytes() == (draft / "reference" / "field types.md").read_bytes()
