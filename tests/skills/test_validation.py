"""Checking modes, the frontmatter field rules and the reading of SKILL.md files."""

import datetime
import os
import random
import subprocess
import sys
import unicodedata

import pytest
import yaml
from helpers import CORPUS_INVALID_SKILLS, INVALID_SKILLS, requires_corpus

from vorel_connectors_tools.skills import validation
from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
)
from vorel_connectors_tools.skills.validation import (
    FieldValidator,
    MetadataFieldValidator,
    NameFieldValidator,
    StringFieldValidator,
    ValidationMode,
    coerce_validation_mode,
    validate_skill_frontmatter,
)

NOT_FOUND = "SKILL.md frontmatter not found: first line must be '---'"
OPENING = "SKILL.md frontmatter opening line must be exactly '---'"
CLOSING = "SKILL.md frontmatter is missing its closing '---'"
NOT_MAPPING = "SKILL.md frontmatter must be a YAML mapping of fields"
NOT_UTF8 = "SKILL.md is not valid UTF-8"
YAML = "SKILL.md frontmatter is not valid YAML: "

# The 29 code points the host's str.strip() removes, and two look-alikes it keeps.
WHITE_SPACE = (
    [chr(c) for c in range(0x09, 0x0E)]
    + [chr(c) for c in range(0x1C, 0x20)]
    + ["\x20", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


def missing(field):
    return f"SKILL.md frontmatter is missing required field '{field}'"


def bad(field, detail):
    return f"SKILL.md frontmatter field '{field}' {detail}"


# ---------------------------------------------------------------- checking mode


FIRST_LINES = {
    coerce_validation_mode: "Normalize a user-supplied checking mode to a ValidationMode.",
    FieldValidator: "Validates one frontmatter field against the Agent Skills specification.",
    StringFieldValidator: "Validates a frontmatter field that must be a YAML string.",
    NameFieldValidator: "Validates the required 'name' field, mirroring skills-ref semantics.",
    MetadataFieldValidator: "Validates the optional 'metadata' field (string-to-string mapping).",
}


@pytest.mark.parametrize(("documented", "first_line"), FIRST_LINES.items(), ids=[d.__name__ for d in FIRST_LINES])
def test_documentation_first_lines(documented, first_line):
    assert documented.__doc__.splitlines()[0] == first_line


def test_validation_mode_is_a_string_enumeration():
    assert list(ValidationMode) == [ValidationMode.LAX, ValidationMode.STRICT]
    assert [m.value for m in ValidationMode] == ["lax", "strict"]
    assert ValidationMode.LAX == "lax" and isinstance(ValidationMode.STRICT, str)
    assert str(ValidationMode.STRICT) == "strict" and f"{ValidationMode.LAX}" == "lax"
    assert ValidationMode.__doc__ == "Checking mode applied to a skill during installation."
    with pytest.raises(ValueError):
        ValidationMode("LAX")


class _Textual:
    def __str__(self):
        return "Strict"

    def __repr__(self):
        return "<textual>"


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        ("lax", ValidationMode.LAX),
        ("LAX", ValidationMode.LAX),
        ("lAx", ValidationMode.LAX),
        ("Strict", ValidationMode.STRICT),
        ("STRICT", ValidationMode.STRICT),
        (_Textual(), ValidationMode.STRICT),
    ],
    ids=["lower", "upper", "mixed", "capitalised", "upper-strict", "object-text"],
)
def test_coerce_accepts_any_letter_case(given, expected):
    assert coerce_validation_mode(given) is expected


@pytest.mark.parametrize("member", list(ValidationMode), ids=str)
def test_coerce_returns_a_member_itself(member):
    assert coerce_validation_mode(member) is member


@pytest.mark.parametrize(
    ("given", "shown"),
    [
        (" strict", "' strict'"),
        ("strict ", "'strict '"),
        ("strict\n", "'strict\\n'"),
        ("LOOSE", "'LOOSE'"),
        ("", "''"),
        ("it's", '"it\'s"'),
        ("STR\u0130CT", "'STR\u0130CT'"),  # capital I with dot lower-cases to two code points
        ("\u017ftrict", "'\u017ftrict'"),  # long s: lower case already, folds to "s" only under case folding
        (None, "None"),
        (1, "1"),
        (True, "True"),
        (2.5, "2.5"),
    ],
    ids=[
        "leading-space",
        "trailing-space",
        "trailing-newline",
        "other-word",
        "empty",
        "apostrophe",
        "dotted-capital-i",
        "long-s",
        "none",
        "int",
        "bool",
        "float",
    ],
)
def test_coerce_rejects_everything_else(given, shown):
    with pytest.raises(InvalidSkillException) as info:
        coerce_validation_mode(given)
    assert type(info.value) is InvalidSkillException
    assert str(info.value) == f"Invalid checking mode: {shown}; expected 'lax' or 'strict'"
    assert info.value.__cause__ is None and info.value.__suppress_context__


# ---------------------------------------------------------------- validators


def test_registry_order_and_configuration():
    registry = validation._FIELD_VALIDATORS
    assert isinstance(registry, tuple)
    assert [(type(v), v.field, v.required) for v in registry] == [
        (NameFieldValidator, "name", True),
        (StringFieldValidator, "description", True),
        (StringFieldValidator, "license", False),
        (StringFieldValidator, "compatibility", False),
        (MetadataFieldValidator, "metadata", False),
        (StringFieldValidator, "allowed-tools", False),
    ]
    strings = [v for v in registry if isinstance(v, StringFieldValidator)]
    assert [(v.max_length, v.allow_blank) for v in strings] == [
        (64, False),
        (1024, False),
        (None, True),
        (500, False),
        (None, True),
    ]


def test_validator_constructors():
    with pytest.raises(TypeError):
        FieldValidator("x")
    plain = StringFieldValidator("x", True, 3, False)
    assert (plain.field, plain.required, plain.max_length, plain.allow_blank) == ("x", True, 3, False)
    name = NameFieldValidator(field="n")
    assert (name.required, name.max_length, name.allow_blank) == (False, 64, False)
    with pytest.raises(TypeError):
        NameFieldValidator("n", max_length=10)
    assert MetadataFieldValidator("m", True).required is True


def test_validate_leaves_the_mapping_alone():
    frontmatter = {"name": "  pdf  ", "metadata": {"a": "b"}}
    NameFieldValidator("name", True).validate(frontmatter)
    MetadataFieldValidator("metadata").validate(frontmatter)
    assert frontmatter == {"name": "  pdf  ", "metadata": {"a": "b"}}


NAME_CASES = [
    # NFKC folds full-width forms before the rules run.
    ("\uff50\uff44\uff46", None),
    ("\uff0dpdf", "cannot start or end with a hyphen"),
    ("pdf\uff0d\uff0dx", "cannot contain consecutive hyphens"),
    ("\uff30df", "must be lowercase"),
    ("\ufb01" * 32, None),
    ("\ufb01" * 33, "must be at most 64 characters"),
    ("e\u0301" * 64, None),  # 128 code points written, 64 after composition
    ("\u2170\u2171", None),  # small roman numerals become "iii"
    ("\u2160", "must be lowercase"),  # ROMAN NUMERAL ONE becomes "I"
    ("\u00bd", "may only contain letters, numbers, and hyphens"),  # 1 FRACTION SLASH 2
    # Lower-case letters beyond ASCII, caseless scripts, other-script digits.
    ("caf\u00e9-\u00fcber", None),
    ("\u03b1\u03b2\u03b3", None),
    ("\u0434\u0430\u043d\u043d\u044b\u0435", None),
    ("stra\u00dfe", None),
    ("\u65e5\u672c\u8a9e", None),
    ("\ud55c\uad6d\uc5b4", None),
    ("\u05e2\u05d1\u05e8\u05d9\u05ea", None),
    ("\u0627\u0644\u0639\u0631\u0628\u064a\u0629", None),
    ("\u0663\u0664-\u0967\u0968", None),  # Arabic-Indic and Devanagari digits
    ("\u3007", None),  # IDEOGRAPHIC NUMBER ZERO: numeric type Numeric
    ("\u1372", None),  # ETHIOPIC NUMBER TEN
    ("\u0391\u03b2", "must be lowercase"),
    ("\u01c5", "must be lowercase"),  # title-case digraph
    ("\u0130", "must be lowercase"),
    ("q\u0301", "may only contain letters, numbers, and hyphens"),  # combining mark left over
    ("pdf\U0001f600", "may only contain letters, numbers, and hyphens"),
    ("\u200bpdf", "may only contain letters, numbers, and hyphens"),  # zero-width space is no white space
    ("\ufeffpdf", "may only contain letters, numbers, and hyphens"),
    # Rule order: case, then hyphens, then characters.
    ("-Pdf_x", "must be lowercase"),
    ("-pdf_x", "cannot start or end with a hyphen"),
    ("pdf-", "cannot start or end with a hyphen"),
    ("a--b_", "cannot contain consecutive hyphens"),
    ("pdf_tools", "may only contain letters, numbers, and hyphens"),
    ("pdf.tools", "may only contain letters, numbers, and hyphens"),
    ("pdf tools", "may only contain letters, numbers, and hyphens"),
    ("pdf/tools", "may only contain letters, numbers, and hyphens"),
    ("a" * 64, None),
    ("a" * 65, "must be at most 64 characters"),
    (" " * 3 + "a" * 64 + "\t", None),
]


@pytest.mark.parametrize(("name", "detail"), NAME_CASES, ids=[f"{ascii(n)[1:-1][:30]}-{len(n)}" for n, _ in NAME_CASES])
def test_name_rules(name, detail):
    validator = NameFieldValidator("name", True)
    if detail is None:
        validator.validate({"name": name})
        return
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validator.validate({"name": name})
    assert str(info.value) == bad("name", detail)


def test_white_space_is_the_hosts_strip_set():
    assert len(WHITE_SPACE) == 29
    assert [chr(c) for c in range(0x110000) if chr(c).isspace()] == WHITE_SPACE


@pytest.mark.parametrize("space", WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_name_is_stripped_of_each_white_space_code_point(space):
    NameFieldValidator("name").validate({"name": space + "pdf" + space})
    with pytest.raises(InvalidSkillFrontmatterException, match="cannot be empty"):
        StringFieldValidator("description", allow_blank=False).validate({"description": space * 3})


def test_name_check_is_ordered_after_normalisation():
    # The rules see NFKC output, whatever the form of the written name.
    for name in ("\uff50\uff44\uff46", "e\u0301"):
        assert unicodedata.normalize("NFKC", name) != name
        NameFieldValidator("name").validate({"name": name})


# ---------------------------------------------------------------- SKILL.md reading

VALID = "name: pdf\ndescription: Reads PDF files.\n"


def doc(block: str, body: str = "# PDF\n\nUse it.\n") -> bytes:
    return ("---\n" + block + "---\n" + body).encode()


def with_fields(**fields: str) -> bytes:
    lines = {"name": "pdf", "description": "Reads PDF files."}
    lines.update(fields)
    return doc(
        "".join(f"{key.replace('_', '-')}: {value}\n" if value is not None else "" for key, value in lines.items())
    )


def block_field(key: str, indicator: str, text: str) -> bytes:
    return doc(f"name: pdf\ndescription: Reads.\n{key}: {indicator}\n  {text}\n")


FRONTMATTER_CASES = [
    # --- layout: byte-order mark, line ends, opening and closing lines
    ("minimal", doc(VALID), None),
    ("bom", b"\xef\xbb\xbf" + doc(VALID), None),
    ("crlf", doc(VALID).replace(b"\n", b"\r\n"), None),
    ("lone-cr", doc(VALID).replace(b"\n", b"\r"), None),
    ("opening-spaces-tab", doc(VALID).replace(b"---\n", b"---  \t\n", 1), None),
    ("closing-trailing-blanks", b"---\n" + VALID.encode() + b"--- \t\nbody", None),
    ("closing-at-end-of-file", b"---\n" + VALID.encode() + b"---", None),
    ("body-never-read", doc(VALID, body="---\n: [\n"), None),
    ("empty-file", b"", NOT_FOUND),
    ("leading-blank-line", b"\n" + doc(VALID), NOT_FOUND),
    ("leading-space", b" " + doc(VALID), NOT_FOUND),
    ("two-boms", b"\xef\xbb\xbf\xef\xbb\xbf" + doc(VALID), NOT_FOUND),
    ("four-hyphens", b"-" + doc(VALID), OPENING),
    ("hyphens-letter", doc(VALID).replace(b"---\n", b"---a\n", 1), OPENING),
    ("hyphens-comment", doc(VALID).replace(b"---\n", b"--- # meta\n", 1), OPENING),
    ("two-carriage-returns-read-as-line-ends", doc(VALID).replace(b"---\n", b"---\r\r\n", 1), None),
    ("only-hyphens", b"---", CLOSING),
    ("closing-four-hyphens", b"---\n" + VALID.encode() + b"----\n", CLOSING),
    ("closing-indented", b"---\n" + VALID.encode() + b" ---\n", CLOSING),
    ("closing-with-text", b"---\n" + VALID.encode() + b"--- end\n", CLOSING),
    ("empty-block", b"---\n---\n", NOT_MAPPING),
    ("comments-only", doc("# nothing\n\n"), NOT_MAPPING),
    ("sequence", doc("- name: pdf\n"), NOT_MAPPING),
    ("scalar", doc("pdf\n"), NOT_MAPPING),
    # --- encoding
    ("latin-1-in-frontmatter", doc("name: caf\xe9\n").replace(b"\xc3\xa9", b"\xe9"), NOT_UTF8),
    ("bad-byte-in-body", doc(VALID) + b"\xff\n", NOT_UTF8),
    ("utf-16", "\ufeff".encode("utf-16-le") + doc(VALID).decode().encode("utf-16-le"), NOT_UTF8),
    ("surrogate-bytes", doc(VALID) + b"\xed\xa0\x80", NOT_UTF8),
    # --- YAML syntax and the loader's other failures
    ("unclosed-flow", doc("name: [pdf\ndescription: x\n"), YAML),
    ("tab-after-colon", doc("name:\tpdf\ndescription: x\n"), YAML),
    ("second-document", doc(VALID + "--- again\n"), YAML),
    ("sequence-as-key", doc(VALID + "? [a]\n: b\n"), YAML),
    ("undefined-alias", doc(VALID + "extra: *nowhere\n"), YAML),
    ("python-tag", doc(VALID + "extra: !!python/name:os.system\n"), YAML),
    ("impossible-date", doc(VALID + "created: 2024-02-30\n"), YAML),
    ("impossible-hour", doc(VALID + "created: 2024-01-01 25:00:00\n"), YAML),
    ("bool-tag", doc(VALID + "flag: !!bool maybe\n"), YAML),
    ("timestamp-tag", doc(VALID + "when: !!timestamp abc\n"), YAML),
    ("int-tag", doc(VALID + "count: !!int 0b\n"), YAML),
    ("huge-integer", doc(VALID + "count: " + "9" * 5000 + "\n"), YAML),
    ("deep-nesting", doc(VALID + "deep: " + "[" * 3000 + "]" * 3000 + "\n"), YAML),
    # --- required fields, exact key spelling, registry order
    ("no-name", doc("description: Reads.\n"), missing("name")),
    ("capital-key", doc("Name: pdf\ndescription: Reads.\n"), missing("name")),
    ("neither-field", doc("license: MIT\n"), missing("name")),
    ("no-description", doc("name: pdf\n"), missing("description")),
    ("name-null", with_fields(name=""), bad("name", "must be a string")),
    ("description-null", with_fields(description=""), bad("description", "must be a string")),
    # --- YAML 1.1 typing: plain scalars that are not strings
    ("name-int", with_fields(name="123"), bad("name", "must be a string")),
    ("name-quoted-int", with_fields(name='"123"'), None),
    ("name-hex", with_fields(name="0x1f"), bad("name", "must be a string")),
    ("name-sexagesimal", with_fields(name="12:30"), bad("name", "must be a string")),
    ("name-float", with_fields(name="1.5"), bad("name", "must be a string")),
    ("name-exponent-without-dot", with_fields(name="1e3"), None),  # a string in YAML 1.1
    ("name-yes", with_fields(name="yes"), bad("name", "must be a string")),
    ("name-Off", with_fields(name="Off"), bad("name", "must be a string")),
    ("name-ON", with_fields(name="ON"), bad("name", "must be a string")),
    ("name-y", with_fields(name="y"), None),  # not a boolean for the safe loader
    ("name-quoted-no", with_fields(name="'no'"), None),
    ("name-date", with_fields(name="2024-01-01"), bad("name", "must be a string")),
    ("name-tilde", with_fields(name="~"), bad("name", "must be a string")),
    ("name-NULL", with_fields(name="NULL"), bad("name", "must be a string")),
    ("name-sequence", with_fields(name="[pdf]"), bad("name", "must be a string")),
    ("name-mapping", with_fields(name="{a: b}"), bad("name", "must be a string")),
    ("name-str-tag", with_fields(name="!!str 123"), None),
    ("description-off", with_fields(description="off"), bad("description", "must be a string")),
    ("description-quoted-on", with_fields(description='"on"'), None),
    ("description-float", with_fields(description="3.14"), bad("description", "must be a string")),
    # --- quoting and blankness
    ("name-quoted-surrounding-blanks", with_fields(name='"  pdf\\t"'), None),
    ("name-quoted-blank", with_fields(name='"  \\t "'), bad("name", "cannot be empty")),
    ("name-quoted-empty", with_fields(name='""'), bad("name", "cannot be empty")),
    ("name-ideographic-space", with_fields(name='"\u3000"'), bad("name", "cannot be empty")),
    ("description-quoted-blank", with_fields(description='"   "'), bad("description", "cannot be empty")),
    ("compatibility-quoted-blank", with_fields(compatibility="' '"), bad("compatibility", "cannot be empty")),
    ("license-quoted-empty", with_fields(license='""'), None),
    ("allowed-tools-quoted-empty", with_fields(allowed_tools="''"), None),
    ("license-null", with_fields(license=""), bad("license", "must be a string")),
    ("license-decimal", with_fields(license="2.0"), bad("license", "must be a string")),
    ("allowed-tools-sequence", with_fields(allowed_tools="[Read, Write]"), bad("allowed-tools", "must be a string")),
    ("allowed-tools-string", with_fields(allowed_tools="Bash(git:*) Read"), None),
    # --- lengths, in code points, of the raw value (block scalars keep their final line feed)
    ("description-1024", with_fields(description="a" * 1024), None),
    ("description-1025", with_fields(description="a" * 1025), bad("description", "must be at most 1024 characters")),
    ("description-1024-multibyte", with_fields(description="\u00e9" * 1024), None),
    ("description-blanks-count", with_fields(description='" ' + "a" * 1023 + '"'), None),
    (
        "description-blanks-count-over",
        with_fields(description='" ' + "a" * 1023 + ' "'),
        bad("description", "must be at most 1024 characters"),
    ),
    (
        "description-blank-over-limit",
        with_fields(description='"' + " " * 1025 + '"'),
        bad("description", "cannot be empty"),
    ),
    ("description-literal-1023", block_field("description", "|", "a" * 1023), None),
    (
        "description-literal-1024",
        block_field("description", "|", "a" * 1024),
        bad("description", "must be at most 1024 characters"),
    ),
    (
        "description-folded-1024",
        block_field("description", ">", "a" * 1024),
        bad("description", "must be at most 1024 characters"),
    ),
    ("description-literal-strip-1024", block_field("description", "|-", "a" * 1024), None),
    ("compatibility-500", with_fields(compatibility="a" * 500), None),
    ("compatibility-501", with_fields(compatibility="a" * 501), bad("compatibility", "must be at most 500 characters")),
    (
        "compatibility-literal-500",
        block_field("compatibility", "|", "a" * 500),
        bad("compatibility", "must be at most 500 characters"),
    ),
    ("name-64", with_fields(name="a" * 64), None),
    ("name-65", with_fields(name="a" * 65), bad("name", "must be at most 64 characters")),
    # --- metadata
    ("metadata-empty", with_fields(metadata="{}"), None),
    ("metadata-strings", doc(VALID + "metadata:\n  author: me\n  version: '1.0'\n"), None),
    ("metadata-null", with_fields(metadata=""), bad("metadata", "must be a mapping")),
    ("metadata-sequence", with_fields(metadata="[a, b]"), bad("metadata", "must be a mapping")),
    ("metadata-string", with_fields(metadata="author=me"), bad("metadata", "must be a mapping")),
    (
        "metadata-number-value",
        with_fields(metadata="{version: 1.0}"),
        bad("metadata", "keys and values must be strings"),
    ),
    ("metadata-bool-value", with_fields(metadata="{beta: yes}"), bad("metadata", "keys and values must be strings")),
    (
        "metadata-date-value",
        with_fields(metadata="{created: 2024-01-01}"),
        bad("metadata", "keys and values must be strings"),
    ),
    ("metadata-nested", with_fields(metadata="{a: {b: c}}"), bad("metadata", "keys and values must be strings")),
    ("metadata-number-key", with_fields(metadata="{1: one}"), bad("metadata", "keys and values must be strings")),
    ("metadata-null-value", with_fields(metadata="{a: }"), bad("metadata", "keys and values must be strings")),
    # --- merges, duplicates, unowned keys
    ("merge-supplies-fields", doc("base: &b\n  name: pdf\n  description: Reads.\n<<: *b\n"), None),
    ("merge-not-a-mapping", doc(VALID + "<<: 5\n"), YAML),
    ("duplicate-name-last-valid", doc("name: Bad_Name\n" + VALID), None),
    ("duplicate-name-last-invalid", doc(VALID + "name: Bad\n"), bad("name", "must be lowercase")),
    ("unowned-keys", doc(VALID + "model: sonnet\ncontext: [a, 1]\nuser-invocable: no\n"), None),
]


@pytest.mark.parametrize(
    ("content", "expected"),
    [case[1:] for case in FRONTMATTER_CASES],
    ids=[case[0] for case in FRONTMATTER_CASES],
)
def test_frontmatter_table(tmp_path, content, expected):
    skill_md = tmp_path / "SKILL.md"
    skill_md.write_bytes(content)
    if expected is None:
        assert isinstance(validate_skill_frontmatter(skill_md), dict)
        return
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validate_skill_frontmatter(skill_md)
    assert type(info.value) is InvalidSkillFrontmatterException
    if expected == YAML:
        assert str(info.value).startswith(YAML) and len(str(info.value)) > len(YAML)
        # The loader's own error, whatever its class, stays attached.
        assert info.value.__cause__ is not None
    else:
        assert str(info.value) == expected
        assert info.value.__cause__ is None
    if expected == NOT_UTF8:
        assert info.value.__suppress_context__


@pytest.mark.parametrize(
    ("line", "cause"),
    [
        ("created: 2024-02-30", ValueError),
        ("flag: !!bool maybe", KeyError),
        ("when: !!timestamp abc", AttributeError),
        ("deep: " + "[" * 3000 + "]" * 3000, RecursionError),
        ("name: [pdf", __import__("yaml").YAMLError),
    ],
    ids=["impossible-date", "bool-tag", "timestamp-tag", "deep-nesting", "syntax"],
)
def test_loader_failures_keep_their_original_cause(line, cause):
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validation._extract_frontmatter("---\n" + line + "\n---\n")
    assert isinstance(info.value.__cause__, cause)
    assert str(info.value) == YAML + str(info.value.__cause__)


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ("---\r\n" + VALID.replace("\n", "\r\n") + "---\r\n", None),
        ("---\r\n" + VALID + "---\r", None),
        ("---\r\r\n" + VALID + "---\n", OPENING),
        ("---\r", CLOSING),
        ("---\n" + VALID + "---\r\r\n", CLOSING),
    ],
    ids=["crlf", "closing-cr-at-end", "two-carriage-returns", "cr-only", "closing-two-carriage-returns"],
)
def test_extraction_of_untranslated_text(content, expected):
    if expected is None:
        assert validation._extract_frontmatter(content)["name"] == "pdf"
        return
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validation._extract_frontmatter(content)
    assert str(info.value) == expected


def test_returns_the_raw_mapping(tmp_path):
    skill_md = tmp_path / "SKILL.md"
    skill_md.write_text(
        "---\n"
        "name: Wrong\n"
        "name: '  pdf '\n"
        "description: |\n  Reads PDF files.\n"
        "created: 2024-01-31\n"
        "base: &b {license: MIT}\n"
        "<<: *b\n"
        "model: sonnet\n"
        "---\nbody\n",
        encoding="utf-8",
    )
    assert validate_skill_frontmatter(skill_md) == {
        "name": "  pdf ",
        "description": "Reads PDF files.\n",
        "created": datetime.date(2024, 1, 31),
        "base": {"license": "MIT"},
        "license": "MIT",
        "model": "sonnet",
    }


def test_accepts_a_string_path(tmp_path):
    (tmp_path / "SKILL.md").write_bytes(doc(VALID))
    assert validate_skill_frontmatter(str(tmp_path / "SKILL.md"))["name"] == "pdf"


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda root: root / "absent" / "SKILL.md", FileNotFoundError),
        (lambda root: root, IsADirectoryError),
        (lambda root: (root / "file").write_text("x") and root / "file" / "SKILL.md", NotADirectoryError),
    ],
    ids=["missing", "directory", "file-as-folder"],
)
def test_file_system_errors_pass_unchanged(tmp_path, make, error):
    with pytest.raises(error):
        validate_skill_frontmatter(make(tmp_path))


@pytest.mark.parametrize(
    ("tree", "invalid", "template_name", "manifests_at_least"),
    [
        pytest.param("fixture", INVALID_SKILLS, "skill-template", 6, id="fixture"),
        pytest.param("corpus", CORPUS_INVALID_SKILLS, "template-skill", 14, id="corpus", marks=requires_corpus),
    ],
)
def test_repository_skills_are_valid(skill_trees, tree, invalid, template_name, manifests_at_least):
    manifests = sorted(skill_trees[tree].rglob("SKILL.md"))
    assert len(manifests) >= manifests_at_least
    for manifest in manifests:
        if manifest.parent.name in invalid:
            with pytest.raises(InvalidSkillFrontmatterException) as info:
                validate_skill_frontmatter(manifest)
            assert str(info.value) == invalid[manifest.parent.name]
            continue
        frontmatter = validate_skill_frontmatter(manifest)
        expected = template_name if manifest.parent.name == "template" else manifest.parent.name
        assert frontmatter["name"] == expected
        assert frontmatter["description"].strip()


def _mutations(text: str, rng: random.Random):
    lines = text.splitlines(keepends=True)
    for cut in range(len(lines) + 1):
        yield "".join(lines[:cut])
    snippets = [
        "\t",
        ": ",
        "[",
        "{",
        "&a ",
        "*a",
        "!!bool ",
        "!!timestamp ",
        "!!int ",
        "!!binary ",
        "? ",
        "<<: ",
        "%YAML 1.1\n",
        "2024-02-30",
        "\x00",
        "\ufeff",
        "'",
        '"',
        "|",
        "- ",
        "\r",
        "#",
    ]
    for _ in range(120):
        where = rng.randrange(len(text) + 1)
        yield text[:where] + rng.choice(snippets) + text[where:]


@pytest.mark.parametrize("tree", ["fixture", pytest.param("corpus", marks=requires_corpus)])
def test_no_mutation_of_a_real_manifest_escapes_as_another_error(skill_trees, tmp_path, tree):
    rng = random.Random(20240230)
    skill_md = tmp_path / "SKILL.md"
    checked = 0
    for manifest in sorted(skill_trees[tree].glob("skills/*/SKILL.md"))[:6]:
        head = manifest.read_text(encoding="utf-8").split("\n---\n", 1)[0] + "\n---\nbody\n"
        for mutated in _mutations(head, rng):
            skill_md.write_bytes(mutated.encode("utf-8", "surrogatepass"))
            try:
                validate_skill_frontmatter(skill_md)
            except InvalidSkillFrontmatterException:
                pass
            checked += 1
    assert checked > 500


# ---------------------------------------------------------------- bounded reading

LIMIT = 1024 * 1024
TOO_LARGE = "SKILL.md frontmatter is too large"


def padded_frontmatter(size: int) -> bytes:
    """A valid frontmatter, opening to closing line, of exactly `size` bytes (a comment fills it)."""
    start, end = b"---\n" + VALID.encode() + b"# ", b"\n---\n"
    return start + b"x" * (size - len(start) - len(end)) + end


def outcome(call):
    try:
        return "value", repr(call())
    except InvalidSkillFrontmatterException as exc:
        return "error", str(exc)


BOUND_CASES = [
    ("frontmatter-at-the-bound", padded_frontmatter(LIMIT) + b"body\n" * 1000, None),
    ("frontmatter-over-the-bound", padded_frontmatter(LIMIT + 1) + b"body\n", TOO_LARGE),
    # A carriage return at the bound ends the closing line unless a line feed follows it, past the bound.
    ("cr-lines-at-the-bound", padded_frontmatter(LIMIT).replace(b"\n", b"\r") + b"body\r", None),
    ("cr-lines-over-the-bound", padded_frontmatter(LIMIT + 1).replace(b"\n", b"\r") + b"body\r", TOO_LARGE),
    ("crlf-split-by-the-bound", padded_frontmatter(LIMIT).replace(b"\n", b"\r") + b"\nbody\r", TOO_LARGE),
    ("bom-counts", b"\xef\xbb\xbf" + padded_frontmatter(LIMIT - 2), TOO_LARGE),
    ("never-closed-ending-at-the-bound", b"---\n" + b"a: b\n" * ((LIMIT - 4) // 5) + b"##", CLOSING),
    ("never-closed-past-the-bound", b"---\n" + b"a: b\n" * (LIMIT // 5), TOO_LARGE),
    ("opening-line-past-the-bound", b"---" + b" " * LIMIT + b"\n---\n", TOO_LARGE),
    ("first-line-past-the-bound", b"--- x" + b" " * LIMIT, OPENING),
    ("no-opening-line", b"\x00" * (3 * LIMIT), NOT_FOUND),
    ("bad-byte-far-in-the-body", doc(VALID) + b"ok\n" * LIMIT + b"\xff", NOT_UTF8),
    ("bad-byte-within-the-bound", b"---\n" + b"a: b\n" * (LIMIT // 10) + b"\xc3" + b"a: b\n" * LIMIT, NOT_UTF8),
    ("unread-after-the-bound", b"---\n" + b"a: b\n" * (LIMIT // 4) + b"\xc3", TOO_LARGE),
    ("split-sequence-at-the-end", doc(VALID) + b"\xe2\x82", NOT_UTF8),
    ("multibyte-across-every-boundary", doc(VALID) + "\u00e9\u20ac\U0001f600".encode() * LIMIT, None),
]


@pytest.mark.parametrize(("content", "expected"), [c[1:] for c in BOUND_CASES], ids=[c[0] for c in BOUND_CASES])
def test_the_frontmatter_lies_within_the_first_mebibyte(tmp_path, content, expected):
    skill_md = tmp_path / "SKILL.md"
    skill_md.write_bytes(content)
    if expected is None:
        assert validate_skill_frontmatter(skill_md)["name"] == "pdf"
        return
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validate_skill_frontmatter(skill_md)
    assert str(info.value) == expected and info.value.__cause__ is None


def whole_file_outcome(skill_md):
    """What reading the whole file at once, then extracting, gives."""
    try:
        with open(skill_md, encoding="utf-8-sig") as stream:
            text = stream.read()
    except UnicodeDecodeError:
        return "error", NOT_UTF8
    return outcome(lambda: validation._extract_frontmatter(text))


@pytest.mark.parametrize("chunk", [1, 2, 7, 256 * 1024], ids=lambda size: f"chunk-{size}")
def test_reading_in_pieces_gives_what_reading_the_whole_file_gives(skill_trees, tmp_path, monkeypatch, chunk):
    monkeypatch.setattr(validation, "_READ_CHUNK_BYTES", chunk)
    contents = [content for _, content, _ in FRONTMATTER_CASES if len(content) < 4096]
    rng = random.Random(chunk)
    for manifest in sorted(skill_trees["fixture"].glob("skills/*/SKILL.md")):
        text = manifest.read_text(encoding="utf-8")
        contents.append(text.encode())
        contents += [m.encode("utf-8", "surrogatepass") for m in list(_mutations(text[:600], rng))[::4]]
    for crlf in ("\r\n", "\r"):
        contents += [content.replace(b"\n", crlf.encode()) for content in contents[:40]]
    skill_md = tmp_path / "SKILL.md"
    for content in contents:
        skill_md.write_bytes(content)
        expected = whole_file_outcome(skill_md)
        assert outcome(lambda: validation._extract_frontmatter(validation._read_frontmatter_text(skill_md))) == (
            expected
        ), content
    assert len(contents) > 200


# ---------------------------------------------------------------- the YAML loader

# Pieces of YAML syntax and data, joined at random into texts for both loaders.
# fmt: off
YAML_TOKENS = [
    "a", "key", ": ", ":", "\n", "\n  ", "\n    ", "- ", "-", "[", "]", "{", "}", ", ", ",", "&x ", "*x", "? ",
    "<<: ", "'", '"', "\\", "\\n", "\\x41", "\\u00e9", "\\ud800", "\\/", "|", ">", "|-", ">+", "|2", "#", " #c",
    "!!str ", "!!int ", "!!map ", "!!seq ", "!!set ", "!!omap ", "!!binary ", "!!float ", "!!null ", "!foo ",
    "...", "---", "%YAML 1.1\n", "%TAG ! tag:x,2000:\n", "1", "0x1F", "1_000", "1:30", ".inf", ".NaN", "1e3",
    "2024-01-01", "2001-12-14t21:59:43.10-05:00", "yes", "No", "~", "null", "=", " ", "  ", "\t", "\ufeff",
    "\u00e9", "\u2028", "\x85", "\x00", "\x7f", "\U0001f600", "\r", "@", "`", "%", "\ufffe",
]
# fmt: on


def parse_outcome(load, text):
    try:
        return "value", repr(load(text))
    except Exception as exc:  # RecursionError included
        return type(exc), str(exc)


def nested(depth: int, kind: str) -> str:
    if kind == "flow":
        return "deep: " + "[" * depth + "]" * depth + "\n"
    if kind == "block":
        return "deep:\n" + "".join(" " * level + "k:\n" for level in range(1, depth))
    if kind == "compact":
        return "deep:\n" + "- " * depth + "x\n"
    return "deep: " + "{a: " * depth + "}" * depth + "\n"


def test_the_loader_gives_what_the_safe_loader_gives(skill_trees):
    # Depth has cases of its own: the table's 3,000 levels cost the pure loader most of a second.
    texts = [content.decode("utf-8", "replace") for name, content, _ in FRONTMATTER_CASES if name != "deep-nesting"]
    texts += [
        nested(depth, kind) for depth in (10, 62, 63, 64, 65, 66, 200) for kind in ("flow", "block", "compact", "map")
    ]
    texts.append(nested(600, "map"))  # libyaml takes it; the pure loader's recursion gives out
    # What libyaml reads otherwise: a lone "!" tag (an empty node, before a ","), a "?" in a flow plain scalar.
    texts += ["a: !\n", "- !\n", "? !\n: 1\n", "a: &x !\nb: *x\n", "[!, x]\n", "{r?}\n", "{a: [r?]}\n", "{a?:b}\n"]
    rng = random.Random(1729)
    texts += ["".join(rng.choice(YAML_TOKENS) for _ in range(rng.randint(1, 40))) for _ in range(3000)]
    for tree in ("fixture", "corpus"):
        for manifest in sorted(skill_trees[tree].glob("skills/*/SKILL.md"))[:6]:
            head = manifest.read_text(encoding="utf-8").split("\n---\n", 1)[0] + "\n---\n"
            texts += list(_mutations(head, rng))
    blocks = []
    for text in texts:
        match = validation._FRONTMATTER_PATTERN.match(text)
        blocks.append(text if match is None else match.group(1))
    for block in blocks:
        assert parse_outcome(validation._safe_load, block) == parse_outcome(yaml.safe_load, block), block
    assert len(blocks) > 3500  # the random texts and the fixture manifests' mutations, with or without the corpus


# Tags that libyaml reads otherwise than the pure loader: inside flow collections (right
# before a ",", or a lone "!" right after a quoted key's ":"), and verbatim ones.
TAG_CASES = [
    ("str-tag-before-comma-in-mapping", "metadata: {owner: !!str, team: core}\n", YAML),
    ("null-tag-before-comma-in-mapping", "metadata: {owner: !!null, team: core}\n", YAML),
    ("verbatim-tag-before-comma", "metadata: {owner: !<tag:yaml.org,2002:str>, team: core}\n", YAML),
    ("str-tag-before-comma-in-sequence", "allowed-tools: [!!str, Read]\n", YAML),
    ("str-tag-before-comma-nested", "metadata: {team: [!!str, a]}\n", YAML),
    ("custom-tag-before-comma", "allowed-tools: [!custom, Read]\n", YAML),
    ("lone-tag-after-quoted-key", '{"owner":! }\n', {"owner": None}),
    ("lone-tag-after-quoted-key-before-comma", '{"owner":!, "team": core}\n', YAML),
    ("verbatim-non-specific-empty", "license: !<!>\n", {"license": None}),
    ("verbatim-non-specific-escaped", "license: !<%21>\n", {"license": None}),
    ("verbatim-non-specific-in-sequence", "allowed-tools: [!<!>\n  , Read]\n", {"allowed-tools": [None, "Read"]}),
    # Read alike by both: a space ends the tag.
    ("str-tag-before-space", "metadata: {owner: !!str , team: core}\n", {"metadata": {"owner": "", "team": "core"}}),
    ("verbatim-non-specific-with-value", "license: !<!> 12\n", {"license": 12}),
]


@pytest.mark.parametrize(("block", "expected"), [c[1:] for c in TAG_CASES], ids=[c[0] for c in TAG_CASES])
def test_tags_read_as_the_safe_loader_reads_them(block, expected):
    if expected == YAML:
        with pytest.raises(yaml.YAMLError) as pure:
            yaml.safe_load(block)
        with pytest.raises(InvalidSkillFrontmatterException) as info:
            validation._extract_frontmatter("---\n" + block + "---\n")
        assert str(info.value) == YAML + str(pure.value)
    else:
        assert validation._extract_frontmatter("---\n" + block + "---\n") == expected == yaml.safe_load(block)


def libyaml_load(text):
    return yaml.load(text, Loader=yaml.CSafeLoader)


def tag_variants() -> list[str]:
    """Tags before each flow indicator and space, in flow mappings and sequences, nested, after quoted keys."""
    tags = ["!!str", "!", "!<!>", "!<%21>", "!<tag:yaml.org,2002:str>", "!custom", "!!null", "!!int"]
    after = ["", " ", ",", ", x", "]", "}", " ]", " }", "\n  ", ":", ", ''"]
    places = [
        "k: {{a: {}, b: c}}\n",
        "k: [{}, c]\n",
        "k: [a, [{}]]\n",
        "k: {{a: [{}], b: {{c: {}}}}}\n",
        '{{"a":{}}}\n',
        "k: {{'a':{}, b: c}}\n",
        'k: ["a":{}]\n',
        "k: {{{}: v}}\n",
        "k: {}\n",
        "- {}\n",
        "k:\n  - {}\n",
    ]
    return [place.format(*[tag + end] * place.count("{}")) for place in places for tag in tags for end in after]


def test_generated_tags_read_as_the_safe_loader_reads_them():
    blocks = tag_variants()
    for block in blocks:
        assert parse_outcome(validation._safe_load, block) == parse_outcome(yaml.safe_load, block), block
    # The variants reach what libyaml reads otherwise: a value where the pure loader fails, or another value.
    differing = [
        block
        for block in blocks
        if parse_outcome(libyaml_load, block)[0] == "value"
        and parse_outcome(libyaml_load, block) != parse_outcome(yaml.safe_load, block)
    ]
    assert len(differing) > 100, len(differing)


def test_libyaml_does_the_parsing_when_present():
    # The speed of the catalogue rests on it; the environment's PyYAML is built with libyaml.
    assert yaml.__with_libyaml__
    assert validation._C_SAFE_LOADER is yaml.CSafeLoader


def merge_chain(length: int, merges_per_link: int = 1) -> str:
    """Mappings each merging the one before (and each adding a key): entries copied grow with length squared."""
    links = [
        f"m{i}: &m{i}\n  <<: [{', '.join([f'*m{i - 1}'] * merges_per_link)}]\n  k{i}: {i}\n" for i in range(1, length)
    ]
    return "m0: &m0 {k0: 0}\n" + "".join(links)


COSTLY = [
    ("merge-chain", merge_chain(1_000), "merge keys copy more than 100000 entries"),
    (
        "repeated-merges",
        "a: &a {" + ", ".join(f"k{i}: {i}" for i in range(200)) + "}\nb: {<<: [" + "*a, " * 600 + "*a]}\n",
        "merge keys copy more than 100000 entries",
    ),
    ("self-doubling-merges", merge_chain(20, merges_per_link=2), "merge keys copy more than 100000 entries"),
    (
        "sexagesimal-integer",
        "n: " + ":".join(["59"] * 2_401) + "\n",
        "sexagesimal integer of more than 2400 parts, line 1",
    ),
    (
        "explicit-int-tag",
        "n: !!int " + ":".join(["1"] * 5_000) + "\n",
        "sexagesimal integer of more than 2400 parts, line 1",
    ),
]


@pytest.mark.parametrize(("block", "message"), [c[1:] for c in COSTLY], ids=[c[0] for c in COSTLY])
def test_yaml_that_costs_far_more_to_build_than_its_size_is_refused_before_building(block, message):
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validation._extract_frontmatter("---\n" + block + "---\n")
    assert str(info.value) == f"SKILL.md frontmatter is not valid YAML: {message}"


@pytest.mark.parametrize(
    "block",
    [merge_chain(100), "n: " + ":".join(["59"] * 2_400) + "\n", "a: &a {x: 1}\nb: {<<: *a}\nc: &c {<<: *c}\n"],
    ids=["short-merge-chain", "longest-sexagesimal", "merging-itself"],
)
def test_yaml_within_the_building_bounds_loads_as_the_safe_loader_loads_it(block):
    assert parse_outcome(validation._safe_load, block) == parse_outcome(yaml.safe_load, block)


SPECIAL_READ = """
import sys
from pathlib import Path
from vorel_connectors_tools.skills.validation import validate_skill_frontmatter
try:
    validate_skill_frontmatter(Path(sys.argv[1]))
except OSError as exc:
    print(type(exc).__name__, exc)
"""


@pytest.mark.parametrize("kind", ["fifo", "link-to-dev-zero"])
def test_a_skill_md_that_is_no_regular_file_is_refused_unread(kind, tmp_path):
    """A named pipe would wait for a writer for ever, a device feed bytes without end."""
    skill_md = tmp_path / "SKILL.md"
    if kind == "fifo":
        os.mkfifo(skill_md)
    else:
        skill_md.symlink_to("/dev/zero")
    out = subprocess.run(
        [sys.executable, "-c", SPECIAL_READ, str(skill_md)], capture_output=True, text=True, timeout=20, check=True
    )
    assert out.stdout == f"SpecialFileError Not a regular file: {skill_md}\n"
