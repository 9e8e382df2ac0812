"""The skill catalogue: discovery, validation per candidate, exclusions, duplicates, XML text and diagnostics."""

import dataclasses
import json
import logging
import os
import subprocess
import sys
import tracemalloc
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from helpers import CORPUS_INVALID_SKILLS, INVALID_SKILLS, requires_corpus, skill_names
from hostile import TRAVERSAL, TRAVERSAL_IDS

from vorel_connectors_tools.skills import catalog
from vorel_connectors_tools.skills.catalog import SkillCatalogEntry, SkillDiagnostic, build_skill_catalog
from vorel_connectors_tools.skills.exceptions.exception import InvalidSkillException


def write_skill(
    parent: Path, folder: str, name: str | None = None, description: str = "Does things.", raw: str | None = None
) -> Path:
    """Create `parent/folder/SKILL.md`; `raw` replaces the whole file text."""
    directory = parent / folder
    directory.mkdir(parents=True, exist_ok=True)
    if raw is None:
        raw = f"---\nname: {json.dumps(folder if name is None else name)}\ndescription: {json.dumps(description)}\n---\n# Body\n"
    (directory / "SKILL.md").write_text(raw, encoding="utf-8")
    return directory


def names_in(text: str) -> list[str]:
    return [skill.findtext("name") for skill in ET.fromstring(text)] if text else []


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING)
    return caplog


# ---------------------------------------------------------------- real skills


@pytest.mark.parametrize(
    ("tree", "invalid"),
    [
        pytest.param("fixture", INVALID_SKILLS, id="fixture"),
        pytest.param("corpus", CORPUS_INVALID_SKILLS, id="corpus", marks=requires_corpus),
    ],
)
def test_catalogue_of_a_skill_repository(skill_trees, warnings, tree, invalid):
    root = skill_trees[tree] / "skills"
    text, diagnostics = build_skill_catalog(root)
    # Loose files and folders without a SKILL.md (an empty one in the fixture) are no candidates.
    folders = skill_names(root)
    assert diagnostics == [SkillDiagnostic(str(root / name), error) for name, error in invalid.items()]
    assert names_in(text) == [f for f in folders if f not in invalid]
    assert len(names_in(text)) == len(folders) - len(invalid) >= 4
    for skill in ET.fromstring(text):
        assert [child.tag for child in skill] == ["name", "description", "location"]
        location = Path(skill.findtext("location"))
        assert location.is_absolute() and location.is_file() and location.parent.name == skill.findtext("name")
        assert skill.findtext("description") == skill.findtext("description").strip() != ""
    assert [r.getMessage() for r in warnings.records] == [
        f"Skill excluded from catalog: {root / name}: {error}" for name, error in invalid.items()
    ]


@pytest.mark.parametrize(
    ("tree", "name", "description"),
    [
        pytest.param(
            "fixture",
            "skill-template",
            "Copy this folder to start a new skill, then say here what it does and when to use it.",
            id="fixture",
        ),
        pytest.param(
            "corpus",
            "template-skill",
            "Replace with description of the skill and when Claude should use it.",
            id="corpus",
            marks=requires_corpus,
        ),
    ],
)
def test_template_is_a_single_skill_root(skill_trees, tree, name, description):
    text, diagnostics = build_skill_catalog(skill_trees[tree] / "template")
    assert diagnostics == []
    assert text == (
        "<available_skills>\n"
        "  <skill>\n"
        f"    <name>{name}</name>\n"
        f"    <description>{description}</description>\n"
        f"    <location>{skill_trees[tree] / 'template' / 'SKILL.md'}</location>\n"
        "  </skill>\n"
        "</available_skills>"
    )


# ---------------------------------------------------------------- XML text


def test_rendering_of_two_skills():
    text = catalog._render_catalog_xml(
        [
            SkillCatalogEntry("alpha", "Does A.", "/srv/skills/alpha/SKILL.md"),
            SkillCatalogEntry("beta", "Does B.", "/srv/skills/beta/SKILL.md"),
        ]
    )
    assert text.split("\n") == [
        "<available_skills>",
        "  <skill>",
        "    <name>alpha</name>",
        "    <description>Does A.</description>",
        "    <location>/srv/skills/alpha/SKILL.md</location>",
        "  </skill>",
        "  <skill>",
        "    <name>beta</name>",
        "    <description>Does B.</description>",
        "    <location>/srv/skills/beta/SKILL.md</location>",
        "  </skill>",
        "</available_skills>",
    ]


def test_escaping_and_line_feeds(tmp_path):
    description = "Tom & Jerry <b>bold</b> -> \"quoted\" 'single'\nsecond line"
    write_skill(tmp_path, "pdf", description=description)
    text, _ = build_skill_catalog(tmp_path)
    assert (
        "    <description>Tom &amp; Jerry &lt;b&gt;bold&lt;/b&gt; -&gt; \"quoted\" 'single'\n"
        "second line</description>\n"
    ) in text
    assert ET.fromstring(text).find("skill/description").text == description


# A character XML cannot carry leaves its skill out; the catalogue stays well-formed, UTF-8-encodable XML.
UNFIT_CASES = [
    # (id, folder name, description, error)
    (
        "lone-surrogate",
        "surrogate",
        "Reads \ud800 files.",
        "skill description holds a character that XML cannot carry: U+D800",
    ),
    ("c0-control", "bell", "Rings \x07 twice.", "skill description holds a character that XML cannot carry: U+0007"),
    (
        "escape-sequence",
        "ansi",
        "Colours \x1b[31m red.",
        "skill description holds a character that XML cannot carry: U+001B",
    ),
    ("c1-control", "c1", "Next \x85 line.", "skill description holds a character that XML cannot carry: U+0085"),
    ("delete", "del", "Rub \x7f out.", "skill description holds a character that XML cannot carry: U+007F"),
    ("non-character", "fffe", "Odd \ufffe mark.", "skill description holds a character that XML cannot carry: U+FFFE"),
    ("control-in-folder", "ctl\x01dir", "Fine.", "skill location holds a character that XML cannot carry: U+0001"),
    (
        "undecodable-folder",
        os.fsdecode(b"raw\xffdir"),
        "Fine.",
        "skill location holds a character that XML cannot carry: U+DCFF",
    ),
]


def test_characters_xml_cannot_carry_leave_their_skill_out(tmp_path, warnings):
    for _, folder, description, _ in UNFIT_CASES:
        write_skill(tmp_path, folder, name="unfit", description=description)
    # YAML escapes for tab, carriage return and line feed; the other characters as they are.
    write_skill(
        tmp_path, "good", raw='---\nname: good\ndescription: "Tabs\\tand\\r\\nends, \u00e9 \U0001f600 \ufffd"\n---\n'
    )
    text, diagnostics = build_skill_catalog(tmp_path)
    assert ET.fromstring(text.encode("utf-8")).findtext("skill/name") == "good"
    assert names_in(text) == ["good"]
    root = tmp_path.resolve()
    expected = {str(root / folder): error for _, folder, _, error in UNFIT_CASES}
    assert {d.directory: d.error for d in diagnostics} == expected
    assert len(diagnostics) == len(UNFIT_CASES) == len(warnings.records)


@pytest.mark.parametrize("field", ["name", "description", "location"])
def test_every_field_is_checked(field):
    values = {"name": "pdf", "description": "Reads.", "location": "/srv/pdf/SKILL.md"}
    values[field] += "\x0c"
    assert catalog._xml_unfit_field(SkillCatalogEntry(**values)) == (
        f"skill {field} holds a character that XML cannot carry: U+000C"
    )


# ---------------------------------------------------------------- discovery


def test_empty_root(tmp_path, warnings):
    (tmp_path / "notes").mkdir()
    (tmp_path / "README.md").write_text("hi")
    assert build_skill_catalog(tmp_path) == ("", [])
    assert warnings.records == []


def test_what_discovery_drops_silently(tmp_path):
    write_skill(tmp_path, "visible")
    write_skill(tmp_path, ".hidden")
    write_skill(tmp_path, ".broken", raw="not frontmatter")
    write_skill(tmp_path / "group", "nested")  # two levels down
    (tmp_path / "empty-folder").mkdir()
    (tmp_path / "manifest-is-folder" / "SKILL.md").mkdir(parents=True)
    (tmp_path / "SKILL.md.txt").write_text("x")
    (tmp_path / "SKILL.md").mkdir()  # not a regular file: the root is no skill itself
    (tmp_path / "plain-file").write_text("---\nname: plain-file\n---\n")
    text, diagnostics = build_skill_catalog(tmp_path)
    assert names_in(text) == ["visible"]
    assert diagnostics == []


def test_root_holding_a_manifest_is_one_skill(tmp_path):
    write_skill(tmp_path, "outer")
    write_skill(tmp_path / "outer", "inner")
    text, diagnostics = build_skill_catalog(tmp_path / "outer")
    assert names_in(text) == ["outer"] and diagnostics == []


def test_invalid_root_manifest_and_excluded_root(tmp_path):
    root = write_skill(tmp_path, "outer", raw="---\nname: outer\n---\n")
    write_skill(root, "inner")
    link = tmp_path / "link-to-outer"
    link.symlink_to(root)
    assert build_skill_catalog(link) == (
        "",
        [SkillDiagnostic(str(root), "SKILL.md frontmatter is missing required field 'description'")],
    )
    assert build_skill_catalog(root, exclude="outer") == ("", [])


def test_candidates_follow_directory_code_points_not_skill_names(tmp_path):
    write_skill(tmp_path, "b", name="first")
    write_skill(tmp_path, "a", name="second")
    write_skill(tmp_path, "B", name="third")
    write_skill(tmp_path, "_", name="fourth")
    text, _ = build_skill_catalog(tmp_path)
    assert names_in(text) == ["third", "fourth", "second", "first"]  # "B" < "_" < "a" < "b"


def test_symlinked_candidate_keeps_the_link_path(tmp_path):
    elsewhere = write_skill(tmp_path / "store", "real", name="linked")
    root = tmp_path / "root"
    root.mkdir()
    (root / "via-link").symlink_to(elsewhere, target_is_directory=True)
    (root / "dangling").symlink_to(tmp_path / "gone")
    text, diagnostics = build_skill_catalog(root)
    assert ET.fromstring(text).findtext("skill/location") == str(root / "via-link" / "SKILL.md")
    assert diagnostics == []


def test_symlinked_root_is_resolved(tmp_path):
    write_skill(tmp_path / "real", "pdf")
    (tmp_path / "alias").symlink_to(tmp_path / "real")
    text, _ = build_skill_catalog(tmp_path / "alias")
    assert ET.fromstring(text).findtext("skill/location") == str(tmp_path.resolve() / "real" / "pdf" / "SKILL.md")


# ---------------------------------------------------------------- paths given by the caller


def test_home_expansion(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    write_skill(tmp_path / "skills", "pdf")
    text, _ = build_skill_catalog("~/skills")
    assert ET.fromstring(text).findtext("skill/location") == str(tmp_path.resolve() / "skills" / "pdf" / "SKILL.md")
    with pytest.raises(InvalidSkillException) as info:
        build_skill_catalog("~/absent")
    assert str(info.value) == f"Skill directory not found: {tmp_path / 'absent'}"
    with pytest.raises(InvalidSkillException) as info:
        build_skill_catalog("~no-such-user-here/skills")
    assert str(info.value) == "Skill directory not found: ~no-such-user-here/skills"


def test_relative_root(tmp_path, monkeypatch):
    write_skill(tmp_path / "skills", "pdf", raw="bad")
    write_skill(tmp_path / "skills", "csv")
    monkeypatch.chdir(tmp_path)
    text, diagnostics = build_skill_catalog(Path("skills"))
    assert ET.fromstring(text).findtext("skill/location") == str(tmp_path.resolve() / "skills" / "csv" / "SKILL.md")
    assert diagnostics[0].directory == str(tmp_path.resolve() / "skills" / "pdf")


@pytest.mark.parametrize(
    ("given", "shown"),
    [("missing/dir", "missing/dir"), ("a-file", "a-file"), ("a-file/below", "a-file/below")],
    ids=["missing", "file", "below-a-file"],
)
def test_root_must_be_a_directory(tmp_path, monkeypatch, given, shown):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_text("---\nname: x\n---\n")
    with pytest.raises(InvalidSkillException) as info:
        build_skill_catalog(given)
    assert type(info.value) is InvalidSkillException
    assert str(info.value) == f"Skill directory not found: {shown}"


def test_listing_failure_reaches_the_caller(tmp_path, monkeypatch):
    write_skill(tmp_path, "pdf")

    def refuse(path):
        raise PermissionError(13, "Permission denied", str(path))

    monkeypatch.setattr(os, "scandir", refuse)
    with pytest.raises(PermissionError):
        build_skill_catalog(tmp_path)


# ---------------------------------------------------------------- exclusions and duplicates


@pytest.mark.parametrize(
    ("exclude", "listed"),
    [
        (None, ["alpha", "beta", "gamma-name"]),
        ([], ["alpha", "beta", "gamma-name"]),
        ("broken", ["alpha", "beta", "gamma-name"]),
        ("alpha", ["beta", "gamma-name"]),
        ("gamma-name", ["alpha", "beta"]),
        ("gamma", ["alpha", "beta"]),
        (["alpha", "beta"], ["gamma-name"]),
        (("beta",), ["alpha", "gamma-name"]),
        (frozenset({"gamma-name"}), ["alpha", "beta"]),
        ((n for n in ["alpha"]), ["beta", "gamma-name"]),
        ("ALPHA", ["alpha", "beta", "gamma-name"]),
        ("alph", ["alpha", "beta", "gamma-name"]),
    ],
    ids=[
        "none",
        "empty",
        "str-hides-broken-folder",
        "str-folder",
        "str-skill-name",
        "str-folder-of-named",
        "list",
        "tuple",
        "frozenset",
        "generator",
        "case-sensitive",
        "no-prefix-match",
    ],
)
def test_exclusions(tmp_path, exclude, listed):
    write_skill(tmp_path, "alpha")
    write_skill(tmp_path, "b-spaced", name="  beta\t")  # hidden by its stripped name only
    write_skill(tmp_path, "gamma", name="gamma-name")
    write_skill(tmp_path, "broken", raw="---\nname: [\n---\n")
    text, diagnostics = build_skill_catalog(tmp_path, exclude=exclude)
    assert names_in(text) == listed
    hidden = exclude == "broken"
    assert [Path(d.directory).name for d in diagnostics] == ([] if hidden else ["broken"])


def test_duplicates_keep_the_first_folder(tmp_path, warnings):
    write_skill(tmp_path, "b-copy", name="pdf", description="Second.")
    write_skill(tmp_path, "a-orig", name="pdf", description="  First.\n")
    write_skill(tmp_path, "c-spaced", name="  pdf ", description="Third.")
    write_skill(tmp_path, "d-wide", name="\uff50\uff44\uff46", description="Full width.")
    text, diagnostics = build_skill_catalog(tmp_path)
    first = tmp_path.resolve() / "a-orig"
    skills = ET.fromstring(text)
    assert [(s.findtext("name"), s.findtext("description")) for s in skills] == [
        ("pdf", "First."),
        ("\uff50\uff44\uff46", "Full width."),
    ]
    assert diagnostics == [
        SkillDiagnostic(str(tmp_path.resolve() / "b-copy"), f"duplicate skill name 'pdf': already provided by {first}"),
        SkillDiagnostic(
            str(tmp_path.resolve() / "c-spaced"), f"duplicate skill name 'pdf': already provided by {first}"
        ),
    ]
    assert [r.getMessage() for r in warnings.records] == [
        f"Skill excluded from catalog: {d.directory}: {d.error}" for d in diagnostics
    ]
    assert all(r.name == "root" and r.levelno == logging.WARNING for r in warnings.records)


def test_upper_case_folder_wins_a_duplicate(tmp_path):
    write_skill(tmp_path, "alpha", name="shared")
    write_skill(tmp_path, "Zeta", name="shared")
    text, diagnostics = build_skill_catalog(tmp_path)
    assert ET.fromstring(text).findtext("skill/location").endswith(os.path.join("Zeta", "SKILL.md"))
    assert diagnostics[0].directory.endswith("alpha")


# ---------------------------------------------------------------- one bad skill never stops the others

BAD_MANIFESTS = {
    "impossible-date": "---\nname: impossible-date\ndescription: x\ncreated: 2024-02-30\n---\n",
    "bool-tag": "---\nname: bool-tag\ndescription: !!bool maybe\n---\n",
    "timestamp-tag": "---\nname: timestamp-tag\ndescription: !!timestamp abc\n---\n",
    "deep-nesting": "---\nname: deep-nesting\ndescription: " + "[" * 3000 + "]" * 3000 + "\n---\n",
    "huge-int": "---\nname: huge-int\ndescription: " + "7" * 5000 + "\n---\n",
    "no-frontmatter": "# Just markdown\n",
    "empty": "",
    "latin-1": None,
}


def test_bad_skills_become_diagnostics(tmp_path, warnings):
    for folder, raw in BAD_MANIFESTS.items():
        if raw is None:
            write_skill(tmp_path, folder)
            (tmp_path / folder / "SKILL.md").write_bytes(b"---\nname: caf\xe9\ndescription: x\n---\n")
        else:
            write_skill(tmp_path, folder, raw=raw)
    write_skill(tmp_path, "good")
    text, diagnostics = build_skill_catalog(tmp_path)
    assert names_in(text) == ["good"]
    by_folder = {Path(d.directory).name: d.error for d in diagnostics}
    assert sorted(by_folder) == sorted(BAD_MANIFESTS)
    for folder in ("impossible-date", "bool-tag", "timestamp-tag", "deep-nesting", "huge-int"):
        assert by_folder[folder].startswith("SKILL.md frontmatter is not valid YAML: ")
    assert by_folder["latin-1"] == "SKILL.md is not valid UTF-8"
    assert by_folder["empty"] == "SKILL.md frontmatter not found: first line must be '---'"
    assert len(warnings.records) == len(BAD_MANIFESTS)


def test_a_sparse_gigabyte_manifest_beside_good_skills(tmp_path, warnings):
    # Sparse files: no disk is used, and all after the text written is zero bytes.
    write_skill(tmp_path, "good")
    write_skill(tmp_path, "huge-open", raw="---\nname: huge-open\ndescription: never closed\n")
    os.truncate(tmp_path / "huge-open" / "SKILL.md", 1 << 30)
    # A long body is read through, in pieces: 64 MiB keeps the test quick (a GiB takes seconds to page in).
    write_skill(tmp_path, "long-body", description="A body of 64 MiB.")
    os.truncate(tmp_path / "long-body" / "SKILL.md", 64 << 20)
    tracemalloc.start()
    try:
        text, diagnostics = build_skill_catalog(tmp_path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert names_in(text) == ["good", "long-body"]
    assert diagnostics == [SkillDiagnostic(str(tmp_path.resolve() / "huge-open"), "SKILL.md frontmatter is too large")]
    assert peak < 8 << 20


@pytest.mark.parametrize("hostile", TRAVERSAL, ids=TRAVERSAL_IDS)
def test_hostile_skill_names_are_never_listed(tmp_path, hostile):
    write_skill(tmp_path, "host", name=hostile)
    text, diagnostics = build_skill_catalog(tmp_path)
    assert text == ""
    assert len(diagnostics) == 1 and diagnostics[0].error.startswith("SKILL.md frontmatter field 'name' ")


def test_read_failure_is_a_diagnostic(tmp_path, monkeypatch, warnings):
    write_skill(tmp_path, "locked")
    write_skill(tmp_path, "open")
    real = catalog.validate_skill_frontmatter

    def validate(path):
        if path.parent.name == "locked":
            raise PermissionError(13, "Permission denied", str(path))
        return real(path)

    monkeypatch.setattr(catalog, "validate_skill_frontmatter", validate)
    text, diagnostics = build_skill_catalog(tmp_path)
    locked = tmp_path.resolve() / "locked"
    assert names_in(text) == ["open"]
    assert diagnostics == [
        SkillDiagnostic(str(locked), f"failed to read SKILL.md: [Errno 13] Permission denied: '{locked / 'SKILL.md'}'")
    ]
    assert len(warnings.records) == 1


def test_other_errors_end_the_call_unlogged(tmp_path, monkeypatch, warnings):
    write_skill(tmp_path, "a", raw="bad")
    write_skill(tmp_path, "b")
    real = catalog.validate_skill_frontmatter

    def validate(path):
        if path.parent.name == "b":
            raise RuntimeError("boom")
        return real(path)

    monkeypatch.setattr(catalog, "validate_skill_frontmatter", validate)
    with pytest.raises(RuntimeError, match="boom"):
        build_skill_catalog(tmp_path)
    assert warnings.records == []


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    ("cls", "fields"),
    [(SkillCatalogEntry, ("name", "description", "location")), (SkillDiagnostic, ("directory", "error"))],
    ids=["entry", "diagnostic"],
)
def test_records_are_immutable_values(cls, fields):
    assert tuple(f.name for f in dataclasses.fields(cls)) == fields
    assert cls.__bases__ == (object,)
    values = [f"v{i}" for i in range(len(fields))]
    record = cls(*values)
    assert record == cls(*values) and hash(record) == hash(cls(*values))
    assert record != cls(*values[:-1], "other")
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, fields[0], "changed")
    with pytest.raises(TypeError):
        cls(*values[:-1])


def test_module_surface():
    assert not hasattr(catalog, "__all__")
    assert catalog._SKILL_MD_FILENAME == "SKILL.md"


def test_diagnostics_leave_the_applications_logging_alone(tmp_path):
    """A diagnostic logged before the application configures logging installs no handler of its own."""
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "SKILL.md").write_text("no frontmatter\n")
    script = f"""
import logging, sys
from vorel_connectors_tools.skills import build_skill_catalog
_, diagnostics = build_skill_catalog({str(tmp_path)!r})
assert diagnostics, "the broken skill must be reported"
assert logging.getLogger().handlers == [], logging.getLogger().handlers
logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(levelname)s %(message)s")
logging.getLogger().debug("application record")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout == "DEBUG application record\n"
