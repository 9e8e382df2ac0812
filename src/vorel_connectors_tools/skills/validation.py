"""Checking modes of a skill installation and strict SKILL.md frontmatter validation.

A skill installation runs under one of two checking modes:

- ``ValidationMode.LAX``: the skill's ``SKILL.md`` must exist and be non-empty.
  This is the behaviour installations had before strict checking existed.
- ``ValidationMode.STRICT``: everything LAX requires, plus the YAML frontmatter
  of ``SKILL.md`` must satisfy the Agent Skills specification: the required
  fields ``name`` and ``description`` and, only when present, the optional
  fields ``license``, ``compatibility``, ``metadata`` and ``allowed-tools``.

Absent optional fields and fields that no rule owns (agent-specific
extensions such as ``model`` or ``context``) are not validated in either mode.
"""

import codecs
import io
import os
import re
import shutil
import stat
import unicodedata
from abc import ABC, abstractmethod
from enum import StrEnum
from typing import Any, NoReturn

import yaml

from vorel_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
)

_NAME_MAX_LENGTH = 64
_DESCRIPTION_MAX_LENGTH = 1024
_COMPATIBILITY_MAX_LENGTH = 500

_FRONTMATTER_PATTERN = re.compile(r"\A---[ \t]*\r?\n(.*?)^---[ \t]*\r?(?:\n|\Z)", re.DOTALL | re.MULTILINE)
_OPENING_LINE_PATTERN = re.compile(r"---[ \t]*\r?")
# A first line read in part that a later part may still complete into an opening line.
_OPENING_LINE_START = re.compile(r"---[ \t]*")

# The frontmatter, from its opening line to the end of its closing line, lies within
# the first MiB of SKILL.md, or the file is refused unread beyond that; the rest of
# the file is only checked to be UTF-8.
_FRONTMATTER_MAX_BYTES = 1024 * 1024
_READ_CHUNK_BYTES = 256 * 1024
_FRONTMATTER_TOO_LARGE = "SKILL.md frontmatter is too large"
_NOT_UTF8 = "SKILL.md is not valid UTF-8"

# libyaml's loader gives yaml.safe_load's result many times faster, except on what the
# two read differently: a tab (libyaml takes one after a colon), a byte-order mark
# inside the text, a comment right after a block scalar's header, a lone "!" tag
# (libyaml makes its empty node "", the pure loader None, and takes it before a ","),
# a verbatim tag (an empty "!<!>" node is "" to libyaml, as for a lone "!"), a tag in a
# text with flow collections (libyaml ends a tag at a "," in one, where the pure loader
# takes the "," into the tag, and takes a lone "!" right after a ":" there), a "?" in a
# text with flow collections (libyaml lets a plain scalar in one hold it), and nesting
# deep enough that the pure loader's recursion gives out. Those texts, and every text
# libyaml refuses, go to the pure loader, so results and error texts stay its own.
_C_SAFE_LOADER = getattr(yaml, "CSafeLoader", None) if getattr(yaml, "__with_libyaml__", False) else None
_BLOCK_HEADER_COMMENT = re.compile(r"[|>][-+0-9]*#")
_LONE_TAG = re.compile(r"(?<![^\s\[\]{},])!(?![^\s\[\]{},])")
# Where a tag may start: at the start of the text, after white space or a flow indicator,
# or after the ":" of a quoted key written right before its value in a flow collection.
_TAG_START = re.compile(r"!(?<![^\s\[\]{},:]!)")
_C_LOADER_MAX_DEPTH = 64

# Two YAML forms cost far more to build than their size: a merge key ("<<") copies the
# entries of the mappings it names into its own mapping, at every use, so a chain of
# merges grows with the square of its length; and a sexagesimal integer ("1:30:00") is
# summed in a loop whose cost grows with the square of its parts. A frontmatter within
# the MiB bound could so take gigabytes or minutes; both are bounded before building.
_MERGE_COPIES_MAX = 100_000
# Past this many parts the integer has over 4,300 decimal digits, Python's own bound
# for turning text into an integer.
_SEXAGESIMAL_MAX_PARTS = 2_400
_MERGE_TAG = "tag:yaml.org,2002:merge"
_INT_TAG = "tag:yaml.org,2002:int"


class ValidationMode(StrEnum):
    """Checking mode applied to a skill during installation."""

    LAX = "lax"
    STRICT = "strict"


def coerce_validation_mode(checking: ValidationMode | str) -> ValidationMode:
    """Normalize a user-supplied checking mode to a ValidationMode.

    Strings are matched case-insensitively against the mode values; nothing
    else (such as surrounding white space) is forgiven.

    Args:
        checking: A ``ValidationMode`` member or its value in any letter case.

    Returns:
        The matching member; a member passed in is returned as it is.

    Raises:
        InvalidSkillException: When ``checking`` names no checking mode.
    """
    if isinstance(checking, ValidationMode):
        return checking
    text = checking if isinstance(checking, str) else str(checking)
    try:
        return ValidationMode(text.lower())
    except ValueError:
        raise InvalidSkillException(f"Invalid checking mode: {checking!r}; expected 'lax' or 'strict'") from None


class FieldValidator(ABC):
    """Validates one frontmatter field against the Agent Skills specification.

    It decides whether the field must be present and leaves the checks of a
    present value to ``validate_value``.

    Args:
        field: The frontmatter key this validator owns, also named in every message.
        required: Whether the key must be present.
    """

    def __init__(self, field: str, required: bool = False) -> None:
        self.field = field
        self.required = required

    def validate(self, frontmatter: dict[str, Any]) -> None:
        """Check the field in a parsed frontmatter mapping.

        A present key is always validated, also when its value is null.

        Args:
            frontmatter: The parsed frontmatter; it is not modified.

        Raises:
            InvalidSkillFrontmatterException: When a required key is absent or
                the value breaks a rule.
        """
        if self.field not in frontmatter:
            if self.required:
                raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is missing required field '{self.field}'")
            return
        self.validate_value(frontmatter[self.field])

    @abstractmethod
    def validate_value(self, value: Any) -> None:
        """Check one raw value found under the field's key.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: When the value breaks a rule.
        """

    def _fail(self, detail: str) -> NoReturn:
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter field '{self.field}' {detail}")


class StringFieldValidator(FieldValidator):
    """Validates a frontmatter field that must be a YAML string.

    Args:
        field: The frontmatter key this validator owns.
        required: Whether the key must be present.
        max_length: Largest accepted length of the normalised value in code
            points; None for no limit.
        allow_blank: Whether an empty or white-space-only value is accepted.
    """

    def __init__(
        self,
        field: str,
        required: bool = False,
        max_length: int | None = None,
        allow_blank: bool = True,
    ) -> None:
        super().__init__(field, required)
        self.max_length = max_length
        self.allow_blank = allow_blank

    def validate_value(self, value: Any) -> None:
        """Check that the value is a string, then its blankness, length and own rules.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: On the first rule that fails.
        """
        if not isinstance(value, str):
            self._fail("must be a string")
        value = self._normalize(value)
        if not self.allow_blank and not value.strip():
            self._fail("cannot be empty")
        if self.max_length is not None and len(value) > self.max_length:
            self._fail(f"must be at most {self.max_length} characters")
        self._validate_normalized(value)

    def _normalize(self, value: str) -> str:
        return value

    def _validate_normalized(self, value: str) -> None:
        return None


class NameFieldValidator(StringFieldValidator):
    """Validates the required 'name' field, mirroring skills-ref semantics.

    The value is stripped and NFKC-normalised before the rules run; it must
    then be non-blank, at most 64 code points, lower case, free of leading,
    trailing and consecutive hyphens, and made of letters, numbers and hyphens.

    Args:
        field: The frontmatter key this validator owns.
        required: Whether the key must be present.
    """

    def __init__(self, field: str, required: bool = False) -> None:
        super().__init__(field, required, _NAME_MAX_LENGTH, False)

    def _normalize(self, value: str) -> str:
        return unicodedata.normalize("NFKC", value.strip())

    def _validate_normalized(self, value: str) -> None:
        if value != value.lower():
            self._fail("must be lowercase")
        if value.startswith("-") or value.endswith("-"):
            self._fail("cannot start or end with a hyphen")
        if "--" in value:
            self._fail("cannot contain consecutive hyphens")
        for char in value:
            # str.isalnum() is exactly: category Lu/Ll/Lt/Lm/Lo, or numeric
            # type Decimal/Digit/Numeric.
            if not (char.isalnum() or char == "-"):
                self._fail("may only contain letters, numbers, and hyphens")


class MetadataFieldValidator(FieldValidator):
    """Validates the optional 'metadata' field (string-to-string mapping)."""

    def validate_value(self, value: Any) -> None:
        """Check that the value is a mapping whose keys and values are all strings.

        Args:
            value: The value as the YAML safe loader produced it.

        Raises:
            InvalidSkillFrontmatterException: When the value is not a mapping or
                holds a key or value that is not a string.
        """
        if not isinstance(value, dict):
            self._fail("must be a mapping")
        for key, item in value.items():
            if not isinstance(key, str) or not isinstance(item, str):
                self._fail("keys and values must be strings")


_FIELD_VALIDATORS: tuple[FieldValidator, ...] = (
    NameFieldValidator("name", required=True),
    StringFieldValidator("description", required=True, max_length=_DESCRIPTION_MAX_LENGTH, allow_blank=False),
    StringFieldValidator("license"),
    StringFieldValidator("compatibility", max_length=_COMPATIBILITY_MAX_LENGTH, allow_blank=False),
    MetadataFieldValidator("metadata"),
    StringFieldValidator("allowed-tools"),
)


def _extract_frontmatter(content: str) -> dict[str, Any]:
    """Cut the YAML frontmatter block out of a SKILL.md text and parse it.

    Args:
        content: The whole text of a ``SKILL.md``.

    Returns:
        The parsed frontmatter mapping.

    Raises:
        InvalidSkillFrontmatterException: When the block is missing or
            malformed, is not valid YAML, or is not a mapping.
    """
    if not content.startswith("---"):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter not found: first line must be '---'")
    first_line = content.split("\n", 1)[0]
    if _OPENING_LINE_PATTERN.fullmatch(first_line) is None:
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter opening line must be exactly '---'")
    match = _FRONTMATTER_PATTERN.match(content)
    if match is None:
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter is missing its closing '---'")
    try:
        parsed = _safe_load(match.group(1))
    except Exception as exc:
        # Beside YAMLError the loader lets ValueError (impossible dates),
        # KeyError and AttributeError (bad explicit tags) and RecursionError
        # (deep nesting) escape; each of them is a fault of this one file.
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is not valid YAML: {exc}") from exc
    if not isinstance(parsed, dict):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter must be a YAML mapping of fields")
    return parsed


def validate_skill_frontmatter(skill_md_path: str | os.PathLike[str]) -> dict[str, Any]:
    """Validate a SKILL.md file's frontmatter against the Agent Skills specification.

    The file is read as strict UTF-8 (one leading byte-order mark dropped, line
    ends translated), its frontmatter block parsed with the YAML safe loader
    and checked field by field: ``name``, ``description``, ``license``,
    ``compatibility``, ``metadata`` and ``allowed-tools``, stopping at the
    first failure. The frontmatter must end within the file's first MiB; the
    rest is read in pieces, only to check that it is UTF-8, so a file of any
    size costs the same memory.

    Args:
        skill_md_path: Path of the ``SKILL.md`` file, as a path text or a
            path object.

    Returns:
        The parsed frontmatter mapping, unchanged: every key, including keys no
        rule owns, with its raw value.

    Raises:
        InvalidSkillFrontmatterException: For every encoding, layout, size,
            parse and field fault.
        OSError: When the file cannot be opened or read, unchanged;
            ``shutil.SpecialFileError`` when it is a pipe, a device or another
            file that is not a regular one (it is not read).
    """
    frontmatter = _extract_frontmatter(_read_frontmatter_text(skill_md_path))
    for validator in _FIELD_VALIDATORS:
        validator.validate(frontmatter)
    return frontmatter


def _read_frontmatter_text(skill_md_path: str | os.PathLike[str]) -> str:
    """Read a SKILL.md's text as far as its frontmatter, checking that the whole file is UTF-8.

    The text returned holds the opening line, the block and the closing line, or
    everything read up to the point where a layout fault shows, which is what
    `_extract_frontmatter` needs to give the same result as on the whole text.

    Args:
        skill_md_path: Path of the ``SKILL.md`` file.

    Returns:
        The head of the file's text, byte-order mark dropped and line ends translated.

    Raises:
        InvalidSkillFrontmatterException: When a byte of the file is not UTF-8,
            or when the frontmatter does not end within the first MiB (the
            file is then not read further).
        OSError: When the file cannot be opened or read, unchanged;
            ``shutil.SpecialFileError`` when it is not a regular file (a pipe
            or a device), which is then not read.
    """
    decoder = codecs.getincrementaldecoder("utf-8-sig")("strict")
    lines = io.IncrementalNewlineDecoder(decoder, translate=True)
    head = ""
    end: int | None = None
    with open(skill_md_path, "rb", opener=_open_without_waiting) as stream:
        if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            # A pipe could keep the reader waiting, a device feed it without end.
            raise shutil.SpecialFileError(f"Not a regular file: {skill_md_path}")
        try:
            budget = _FRONTMATTER_MAX_BYTES
            while end is None and budget > 0:
                chunk = stream.read(min(_READ_CHUNK_BYTES, budget))
                budget -= len(chunk)
                head += lines.decode(chunk, final=not chunk)
                end = _frontmatter_end(head, complete=not chunk)
            if end is None:
                # Refused before the rest is read, unless the file ends exactly at the bound, or a carriage return
                # there ends the closing line: only the next byte tells that it is not the first half of a CR LF.
                after = stream.read(1)
                if after:
                    head += lines.decode(after)
                    end = _frontmatter_end(head, complete=False)
                    if end is None or end == len(head):
                        raise InvalidSkillFrontmatterException(_FRONTMATTER_TOO_LARGE)
                else:
                    head += lines.decode(b"", final=True)
                    end = len(head)
            # The rest is only decoded, to find bytes that are not UTF-8; pure ASCII
            # needs no decoding unless a sequence is left open before it.
            while chunk := stream.read(_READ_CHUNK_BYTES):
                if decoder.getstate()[0] or not chunk.isascii():
                    decoder.decode(chunk)
            decoder.decode(b"", final=True)
        except UnicodeDecodeError:
            raise InvalidSkillFrontmatterException(_NOT_UTF8) from None
    return head[:end]


def _open_without_waiting(path: str, flags: int) -> int:
    """Open a file as ``open`` does, but without waiting for a writer when it is a named pipe."""
    return os.open(path, flags | getattr(os, "O_NONBLOCK", 0))


def _frontmatter_end(text: str, complete: bool) -> int | None:
    """Tell how much of the text read so far decides the frontmatter.

    Args:
        text: The translated text from the start of the file.
        complete: Whether the text is the whole file.

    Returns:
        The end of the closing line; the length of the text when it already
        shows a layout fault or is the whole file; None when more is needed.
    """
    if complete:
        return len(text)
    if not text.startswith("---"):
        return None if "---".startswith(text) else len(text)
    newline = text.find("\n")
    if newline < 0:
        return None if _OPENING_LINE_START.fullmatch(text) else len(text)
    if _OPENING_LINE_PATTERN.fullmatch(text[:newline]) is None:
        return len(text)
    match = _FRONTMATTER_PATTERN.match(text, 0, text.rfind("\n") + 1)
    return None if match is None else match.end()


def _safe_load(block: str) -> Any:
    """Parse a frontmatter block exactly as ``yaml.safe_load`` does, through libyaml where it agrees.

    Args:
        block: The YAML text.

    Returns:
        What ``yaml.safe_load`` returns for the text.

    Raises:
        Exception: What ``yaml.safe_load`` raises for the text.
    """
    if _C_SAFE_LOADER is not None and not _libyaml_may_differ(block):
        loader = _C_SAFE_LOADER(block)
        try:
            node = loader.get_single_node()
            if node is None:
                return None
            if _nesting_bound(block) <= _C_LOADER_MAX_DEPTH or _nesting_within(node, _C_LOADER_MAX_DEPTH):
                _check_building_cost(node)
                return loader.construct_document(node)
        except _CostlyYAML:
            raise
        except Exception:
            pass  # the pure loader below reports it, in its own words
        finally:
            loader.dispose()
    # As yaml.safe_load, with the cost checked between composing and building.
    pure = yaml.SafeLoader(block)
    try:
        node = pure.get_single_node()
        if node is None:
            return None
        _check_building_cost(node)
        return pure.construct_document(node)
    finally:
        pure.dispose()


class _CostlyYAML(ValueError):
    """A YAML document whose building would cost far more than its size."""


def _check_building_cost(root: yaml.Node) -> None:
    """Refuse a composed document whose merge keys copy too many entries, or that holds too long a sexagesimal integer.

    Raises:
        _CostlyYAML: Merges would copy more than ``_MERGE_COPIES_MAX`` entries in
            all, or a sexagesimal integer has more than ``_SEXAGESIMAL_MAX_PARTS`` parts.
    """
    flat_sizes: dict[int, int] = {}
    copies = 0
    seen: set[int] = set()
    pending: list[yaml.Node] = [root]
    while pending:
        node = pending.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, yaml.ScalarNode):
            if node.tag == _INT_TAG and node.value.count(":") >= _SEXAGESIMAL_MAX_PARTS:
                raise _CostlyYAML(
                    f"sexagesimal integer of more than {_SEXAGESIMAL_MAX_PARTS} parts, line {node.start_mark.line + 1}"
                )
        elif isinstance(node, yaml.SequenceNode):
            pending.extend(node.value)
        elif isinstance(node, yaml.MappingNode):
            copies += sum(_flat_size(source, flat_sizes) for source in _merge_sources(node))
            if copies > _MERGE_COPIES_MAX:
                raise _CostlyYAML(f"merge keys copy more than {_MERGE_COPIES_MAX} entries")
            pending.extend(child for pair in node.value for child in pair)


def _merge_sources(node: yaml.MappingNode) -> list[yaml.MappingNode]:
    """The mappings whose entries a mapping's merge keys copy into it, once per mention."""
    sources: list[yaml.MappingNode] = []
    for key, value in node.value:
        if key.tag != _MERGE_TAG:
            continue
        if isinstance(value, yaml.MappingNode):
            sources.append(value)
        elif isinstance(value, yaml.SequenceNode):
            sources.extend(item for item in value.value if isinstance(item, yaml.MappingNode))
    return sources


def _flat_size(node: yaml.MappingNode, sizes: dict[int, int]) -> int:
    """The number of entries a mapping holds once its merges are copied in, remembered in ``sizes``.

    A mapping that merges itself, directly or not, counts its own entries only:
    the loader refuses it anyway.
    """
    started: set[int] = set()
    stack = [node]
    while stack:
        current = stack[-1]
        if id(current) in sizes:
            stack.pop()
            continue
        sources = _merge_sources(current)
        waiting = [source for source in sources if id(source) not in sizes and id(source) not in started]
        if waiting and id(current) not in started:
            started.add(id(current))
            stack.extend(waiting)
            continue
        own = sum(1 for key, _ in current.value if key.tag != _MERGE_TAG)
        total = own + sum(sizes.get(id(source), 0) for source in sources)
        sizes[id(current)] = min(total, _MERGE_COPIES_MAX + 1)  # past the bound, the count no longer matters
        stack.pop()
    return sizes[id(node)]


def _libyaml_may_differ(block: str) -> bool:
    """Tell whether a text holds what libyaml reads otherwise than the pure loader."""
    # The plain membership tests go first: they cost next to nothing and spare most texts the searches.
    return (
        "\t" in block
        or "\ufeff" in block
        or ("#" in block and _BLOCK_HEADER_COMMENT.search(block) is not None)
        or ("!" in block and ("!<" in block or _LONE_TAG.search(block) is not None))
        or (("[" in block or "{" in block) and ("?" in block or _TAG_START.search(block) is not None))
    )


def _nesting_bound(block: str) -> int:
    """A quick upper bound of a YAML text's nesting depth.

    Below the top, a collection starts on a more indented line, or at an indicator
    before it: "[", "{", "-", "?", or a ":" that opens a line.
    """
    indicators = sum(block.count(indicator) for indicator in ("[", "{", "-", "?", "\n:"))
    return 2 + block.count("\n ") + indicators


def _nesting_within(root: yaml.Node, limit: int) -> bool:
    """Tell whether a composed YAML document nests collections at most ``limit`` deep.

    Each node counts once, at its first place in document order: where it is
    written, since an alias always comes after its anchor.
    """
    seen: set[int] = set()
    pending: list[tuple[yaml.Node, int]] = [(root, 1)]
    while pending:
        node, depth = pending.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, yaml.SequenceNode):
            children = node.value
        elif isinstance(node, yaml.MappingNode):
            children = [child for pair in node.value for child in pair]
        else:
            continue
        if depth > limit and children:
            return False
        pending.extend((child, depth + 1) for child in reversed(children))
    return True
