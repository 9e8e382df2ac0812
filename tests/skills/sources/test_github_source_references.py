"""GitHub source strings: parsing, resolution into candidates, contents and download URLs.

Everything here is pure computation: no server is needed.
"""

from pathlib import Path

import pytest
from hostile import TRAVERSAL, TRAVERSAL_IDS

from vorel_connectors_tools.skills.exceptions.exception import SkillNotFoundException
from vorel_connectors_tools.skills.sources.github_source import GitHubSource

WEB = "https://github.com"
RAW = "https://raw.githubusercontent.com"
SSH = "git@github.com:"
NONE4 = (None, None, None, None)

PARSED = [
    # shorthand
    ("owner/repo", ("owner", "repo", None, None)),
    ("owner/repo.git", ("owner", "repo", None, None)),
    ("owner/repo/", ("owner", "repo", None, None)),
    ("owner/repo/skills/foo", ("owner", "repo", None, "skills/foo")),
    ("owner/repo@main", ("owner", "repo", "main", None)),
    ("owner/repo@main/skills/foo", ("owner", "repo", "main", "skills/foo")),
    ("owner/repo@ref/dir/sub", ("owner", "repo", "ref", "dir/sub")),
    ("owner/repo@feature/x/skills/foo", ("owner", "repo", "feature", "x/skills/foo")),
    ("owner/repo.git@release/skills", ("owner", "repo", "release", "skills")),
    ("owner/repo@", ("owner", "repo", None, None)),
    ("owner/repo@/skills", ("owner", "repo", None, "skills")),
    ("owner/repo@main/", ("owner", "repo", "main", None)),
    ("owner/repo@a@b/c", ("owner", "repo", "a@b", "c")),
    ("owner/repo/dir@main", ("owner", "repo/dir", "main", None)),
    ("owner/repo.git.git", ("owner", "repo.git", None, None)),
    ("  owner/Repo@Main/Skills  ", ("owner", "Repo", "Main", "Skills")),
    ("owner/repo//skills//foo/", ("owner", "repo", None, "/skills//foo/")),
    ("/repo", ("", "repo", None, None)),
    ("github.com/owner/repo", ("github.com", "owner", None, "repo")),
    ("owner", NONE4),
    ("owner/", NONE4),
    ("owner//x", NONE4),
    ("owner/@main", NONE4),
    ("owner/.git", NONE4),
    ("", NONE4),
    ("   ", NONE4),
    ("HTTPS://github.com/owner/repo", NONE4),
    # SSH
    (SSH + "owner/repo.git", ("owner", "repo", None, None)),
    (SSH + "owner/repo", ("owner", "repo", None, None)),
    (SSH + "owner/repo/skills", NONE4),
    (SSH + "owner", NONE4),
    ("git@githubXcom:owner/repo", NONE4),
    ("git@gitlab.com:owner/repo", NONE4),
    # web URLs
    (WEB + "/owner/repo", ("owner", "repo", None, None)),
    (WEB + "/owner/repo.git/", ("owner", "repo", None, None)),
    ("http://github.com/owner/repo", ("owner", "repo", None, None)),
    (WEB + "/owner/repo/tree/main/skills/foo?tab=x#top", ("owner", "repo", "main", "skills/foo")),
    (WEB + "/owner/repo/tree/feature/x/skills/foo", ("owner", "repo", "feature", "x/skills/foo")),
    (WEB + "/owner/repo/blob/main/skills/foo/SKILL.md", ("owner", "repo", "main", "skills/foo/SKILL.md")),
    (WEB + "/owner/repo/tree/main", ("owner", "repo", "main", None)),
    (WEB + "/owner/repo/tree/main/my%20skill;v=1", ("owner", "repo", "main", "my%20skill")),
    (WEB + "/owner/repo/tree", ("owner", "repo", None, None)),
    (WEB + "/owner/repo/issues/5", ("owner", "repo", None, None)),
    (WEB + "//owner//repo//tree//main//a", ("owner", "repo", "main", "a")),
    (WEB + "/owner", NONE4),
    ("https://GitHub.com/owner/repo", NONE4),
    ("https://www.github.com/owner/repo", NONE4),
    ("https://github.com:443/owner/repo", NONE4),
    ("https://user@github.com/owner/repo", NONE4),
    ("https://gitlab.com/owner/repo", NONE4),
    # raw-content URLs
    (RAW + "/owner/repo/main/skills/foo/SKILL.md", ("owner", "repo", "main", "skills/foo/SKILL.md")),
    (RAW + "/owner/repo/main", ("owner", "repo", "main", None)),
    (RAW + "/owner/repo", NONE4),
    ("https://raw.githubusercontent.com:443/owner/repo/main", NONE4),
]


@pytest.mark.parametrize(("source", "expected"), PARSED, ids=[repr(s) for s, _ in PARSED])
def test_parse_source(source, expected):
    assert GitHubSource._parse_source(source) == expected


def test_unsplittable_network_location_raises_value_error():
    with pytest.raises(ValueError):
        GitHubSource._parse_source("https://[github.com/owner/repo")


def test_hosts_follow_a_subclass_but_the_ssh_form_does_not():
    class Mirror(GitHubSource):
        HOST = "git.example"
        RAW_HOST = "raw.git.example"

    assert Mirror._parse_source("https://git.example/o/r/tree/v1/s") == ("o", "r", "v1", "s")
    assert Mirror._parse_source("https://raw.git.example/o/r/v1/s") == ("o", "r", "v1", "s")
    assert Mirror._parse_source(WEB + "/o/r") == NONE4
    assert Mirror._parse_source(SSH + "o/r") == ("o", "r", None, None)
    assert Mirror._parse_source("git@git.example:o/r") == NONE4


@pytest.mark.parametrize(
    ("directory", "expected"),
    [
        (None, None),
        ("", None),
        ("/", None),
        ("//", None),
        ("/skills/pdf/", "skills/pdf"),
        (" a ", " a "),
        ("a//b", "a//b"),
    ],
)
def test_normalize_directory(directory, expected):
    assert GitHubSource._normalize_directory(directory) == expected


def candidates(source, **options):
    """(ref, directory) of each candidate, read back from its contents URL."""
    found = []
    for api_url, directory, dest_root, _token in GitHubSource()._resolve_source_candidates(source, None, **options):
        assert dest_root is None
        ref = api_url.partition("?ref=")[2] or None
        found.append((ref and ref.replace("%2F", "/"), directory))
    return found


CANDIDATES = [
    ("owner/repo", {}, [(None, None)]),
    ("owner/repo@main", {}, [("main", None)]),
    ("owner/repo@main", {"rev": "dev"}, [("dev", None)]),
    ("owner/repo@feature/x", {}, [("feature", "x"), ("feature/x", None)]),
    ("owner/repo@ref/dir/sub", {}, [("ref", "dir/sub"), ("ref/dir/sub", None), ("ref/dir", "sub")]),
    (
        "owner/repo@feature/x/skills/foo",
        {},
        [
            ("feature", "x/skills/foo"),
            ("feature/x/skills/foo", None),
            ("feature/x/skills", "foo"),
            ("feature/x", "skills/foo"),
        ],
    ),
    ("owner/repo@feature/x/skills/foo", {"rev": "main"}, [("main", "x/skills/foo")]),
    ("owner/repo@feature/x/skills/foo", {"directory": "skills/foo"}, [("feature", "skills/foo")]),
    ("owner/repo@feature/x", {"rev": ""}, [("feature", "x"), ("feature/x", None)]),
    ("owner/repo@/skills", {}, [(None, "skills"), ("skills", None)]),
    ("owner/repo/skills/foo", {}, [(None, "skills/foo")]),
    ("owner/repo/skills/foo", {"directory": "/"}, [(None, None)]),
    (WEB + "/owner/repo/tree/main", {}, [("main", None)]),
    (WEB + "/owner/repo/tree/main/skills/foo", {"directory": "other"}, [("main", "other")]),
    (
        WEB + "/owner/repo/tree/feature/x/skills/foo",
        {},
        [
            ("feature", "x/skills/foo"),
            ("feature/x/skills/foo", None),
            ("feature/x/skills", "foo"),
            ("feature/x", "skills/foo"),
        ],
    ),
    (RAW + "/owner/repo/main", {}, [("main", None)]),
    (
        RAW + "/owner/repo/refs/heads/main/skills",
        {},
        [
            ("refs", "heads/main/skills"),
            ("refs/heads/main/skills", None),
            ("refs/heads/main", "skills"),
            ("refs/heads", "main/skills"),
        ],
    ),
    (SSH + "owner/repo", {"rev": "release", "directory": "skills/foo"}, [("release", "skills/foo")]),
    ("owner/repo@main", {"unknown": "ignored", "token": "t"}, [("main", None)]),
]


@pytest.mark.parametrize(("source", "options", "expected"), CANDIDATES, ids=[f"{s} {o}" for s, o, _ in CANDIDATES])
def test_resolution_candidates(source, options, expected):
    assert candidates(source, **options) == expected


def test_worked_example_download_folders(tmp_path):
    resolved = GitHubSource()._resolve_source_candidates("owner/repo@feature/x/skills/foo", str(tmp_path), token="t")
    assert [dest_root for _, _, dest_root, _ in resolved] == [
        tmp_path / "x/skills/foo",
        tmp_path / "repo",
        tmp_path / "foo",
        tmp_path / "skills/foo",
    ]
    assert {token for *_, token in resolved} == {"t"}
    assert GitHubSource()._resolve_source("owner/repo@feature/x/skills/foo", str(tmp_path)) == (
        "https://api.github.com/repos/owner/repo/contents/x/skills/foo?ref=feature",
        "x/skills/foo",
        tmp_path / "x/skills/foo",
        None,
    )


REFUSED = [
    ("owner", {}),
    ("/repo", {}),
    ("owner/@main", {}),
    ("https://gitlab.com/owner/repo", {"rev": "main", "directory": "skills"}),
    # download folders that would leave the temporary folder, or name it whole
    ("owner/repo/../../x", {}),
    ("owner/repo@main/skills/../../x", {}),
    ("owner/..@main", {}),
    ("owner/.@main", {}),
    ("owner/a/..@main", {}),
    ("owner/../..@main", {}),
    ("owner//etc@main", {}),
    ("../repo", {}),
    (SSH + "owner/..", {}),
    (WEB + "/owner/../tree/main", {}),
    ("owner/repo", {"directory": "../outside"}),
    ("owner/repo", {"directory": "."}),
    ("owner/repo", {"directory": "a/./.."}),
    ("owner/..", {"directory": "skills"}),
]


@pytest.mark.parametrize(("source", "options"), REFUSED, ids=[f"{s} {o}" for s, o in REFUSED])
def test_unusable_sources_are_refused(tmp_path, source, options):
    for temp in (None, str(tmp_path)):
        with pytest.raises(SkillNotFoundException, match="^Invalid GitHub source$"):
            GitHubSource()._resolve_source_candidates(source, temp, **options)
    with pytest.raises(SkillNotFoundException, match="^Invalid GitHub source$"):
        GitHubSource()._resolve_source(source, str(tmp_path), **options)


def _inside(path: Path, folder: Path) -> bool:
    return path.resolve() != folder.resolve() and folder.resolve() in path.resolve().parents


@pytest.mark.parametrize("hostile", TRAVERSAL, ids=TRAVERSAL_IDS)
@pytest.mark.parametrize("where", ["option", "source"])
def test_hostile_directories_stay_inside_the_temporary_folder(tmp_path, hostile, where):
    temp = tmp_path / "temp"
    if where == "option":
        source, options = "owner/repo@main", {"directory": hostile}
    else:
        source, options = f"owner/repo@main/{hostile}", {}
    try:
        resolved = GitHubSource()._resolve_source_candidates(source, str(temp), **options)
    except SkillNotFoundException as exc:
        assert str(exc) == "Invalid GitHub source"
        return
    for _, _, dest_root, _ in resolved:
        assert _inside(dest_root, temp), dest_root


CONTENTS_URLS = [
    (("acme", "tools", None, None), "/repos/acme/tools/contents"),
    (("acme", "tools", "", ""), "/repos/acme/tools/contents"),
    (
        ("acme", "tools", "skills/pdf tools", "release/2.0"),
        "/repos/acme/tools/contents/skills/pdf%20tools?ref=release%2F2.0",
    ),
    (("acme", "tools", "é/a~b-c_d.e", None), "/repos/acme/tools/contents/%C3%A9/a~b-c_d.e"),
    (("acme", "tools", None, "v1 é#?&"), "/repos/acme/tools/contents?ref=v1%20%C3%A9%23%3F%26"),
    (("my org", "my repo", None, None), "/repos/my org/my repo/contents"),
]


@pytest.mark.parametrize(("arguments", "path"), CONTENTS_URLS, ids=[str(a) for a, _ in CONTENTS_URLS])
def test_contents_api_url(arguments, path):
    class Local(GitHubSource):
        API_BASE = "http://127.0.0.1:1"

    assert GitHubSource._build_contents_api_url(*arguments) == "https://api.github.com" + path
    assert Local._build_contents_api_url(*arguments) == "http://127.0.0.1:1" + path


DOWNLOAD_URLS = [
    ("https://raw.example/o/r/main/my skill/ü%.md", "https://raw.example/o/r/main/my%20skill/%C3%BC%25.md"),
    (
        "https://raw.example/o/r/main/a+b&c=d;e:f@g,h.md",
        "https://raw.example/o/r/main/a%2Bb%26c%3Dd%3Be%3Af%40g%2Ch.md",
    ),
    (
        "https://raw.example/o/r/main/x y.md?token=AB%2FC&x=1#frag ment",
        "https://raw.example/o/r/main/x%20y.md?token=AB%2FC&x=1#frag ment",
    ),
    ("https://user:pw@raw.example:8443/a~b_c-d.e", "https://user:pw@raw.example:8443/a~b_c-d.e"),
]


@pytest.mark.parametrize(
    ("url", "expected"), DOWNLOAD_URLS, ids=["space-umlaut-percent", "reserved", "query-fragment", "netloc"]
)
def test_encode_download_url(url, expected):
    assert GitHubSource._encode_download_url(url) == expected
