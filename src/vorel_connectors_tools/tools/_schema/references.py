"""Schemas that refer to themselves, and how deep a schema may go.

A JSON schema can refer to itself in two ways: by name, a `$ref` into its
`$defs` that leads back to the definition it sits in (what pydantic writes for
a model with a field of its own type), or in memory, a mapping that holds
itself, directly or through other mappings and lists (what a resolver such as
`jsonref.replace_refs(..., proxies=False)` leaves where it replaced such a
reference by its target). The second form is turned into the first, so that
the other rules see references by name only. A schema that goes deeper than
`MAX_DEPTH` levels, references followed, is refused: every walk over a schema,
ours and those of the frameworks it is handed to, recurses once per level.
"""

from collections.abc import Iterable, Mapping
from typing import Any

# How many levels of mappings and lists a schema may nest, references into `$defs` followed (a reference back to a
# definition that the path went through ends the path). Real schemas stay far below: an object nested twenty objects
# deep takes about forty levels.
MAX_DEPTH = 128

DEFS_PREFIX = "#/$defs/"

# Keys of a schema whose values map names to schemas: such a mapping is no schema itself, and a schema met again
# within itself is named after the nearest name around it.
_SCHEMA_MAPS = frozenset({"properties", "$defs", "definitions", "patternProperties", "dependentSchemas"})


def pointer(path: Iterable[Any]) -> str:
    """Return the JSON pointer, with its leading "#", of a path of keys and indexes."""
    return "#" + "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def too_deep(path: Iterable[Any]) -> ValueError:
    """Return the error for a schema that reaches below `MAX_DEPTH` levels at `path`."""
    return ValueError(
        f"JSON schema nests more than {MAX_DEPTH} levels deep (mappings and lists, references followed) "
        f"at {pointer(path)}"
    )


def referenced_name(value: Any) -> str | None:
    """Return the definition name a mapping refers to with a `#/$defs/` reference, or None."""
    ref = value.get("$ref") if isinstance(value, Mapping) else None
    return ref[len(DEFS_PREFIX) :] if isinstance(ref, str) and ref.startswith(DEFS_PREFIX) else None


def recursive_definitions(defs: Mapping[str, Any]) -> set[str]:
    """Return the names of the definitions that refer to themselves, directly or through others."""
    graph = {name: _referenced_names(definition) for name, definition in defs.items()}
    recursive = set()
    for name in graph:
        seen, pending = set(), list(graph[name])
        while pending:
            current = pending.pop()
            if current == name:
                recursive.add(name)
                break
            if current not in seen:
                seen.add(current)
                pending.extend(graph.get(current, ()))
    return recursive


def _referenced_names(value: Any) -> set[str]:
    """Return the definition names referred to anywhere inside `value`."""
    found: set[str] = set()
    pending, seen = [value], set()
    while pending:
        current = pending.pop()
        if isinstance(current, Mapping | list) and id(current) not in seen:
            seen.add(id(current))
            name = referenced_name(current)
            if name is not None:
                found.add(name)
            pending.extend(current.values() if isinstance(current, Mapping) else current)
    return found


def acyclic_schema(schema: Mapping[str, Any]) -> dict[str, Any]:
    """Return a copy of a JSON schema that refers to itself by name only, checked to end within `MAX_DEPTH` levels.

    A mapping met again within itself becomes a definition: its copy goes
    into the top-level `$defs`, under the name it has there where the schema
    lists it there (as a resolved document does), else under its "title" or
    the name of the nearest property or definition around it, made unique;
    every place that holds it holds `{"$ref": "#/$defs/<name>"}` instead. The
    top-level schema stays in place and is also copied into `$defs` when it
    holds itself. A mapping met more than once without holding itself is
    copied once, the copy shared. Other values are kept as they are.

    Args:
        schema: A JSON schema mapping (left unchanged).

    Returns:
        A new mapping in which no mapping holds itself.

    Raises:
        ValueError: If the schema nests more than `MAX_DEPTH` levels,
            references into `$defs` followed (a list that holds itself with
            no mapping between goes without end), with the JSON pointer of
            the place where it crosses the bound.
    """
    copied = _Acyclic(schema).run()
    check_depth(copied)
    return copied


class _Acyclic:
    """One copy of a schema with the mappings that hold themselves made definitions (see `acyclic_schema`).

    The copy stops at `MAX_DEPTH` levels, so that it ends; `check_depth`
    then measures it with its references followed.
    """

    def __init__(self, schema: Mapping[str, Any]) -> None:
        self.schema = schema
        defs = schema.get("$defs")
        self.defs: Mapping[str, Any] | None = defs if isinstance(defs, Mapping) else None
        listed = list((self.defs or {}).items())
        self.listed = {id(value): name for name, value in reversed(listed)}  # a mapping listed twice: the first name
        self.taken = {name for name, _ in listed}
        self.open: dict[int, str] = {}  # mappings being copied, with the name of the place they were met at
        self.names: dict[int, str] = {}  # mappings that hold themselves, with their definition names
        self.bodies: dict[int, dict[str, Any]] = {}
        self.copies: dict[int, Any] = {}
        self.path: list[Any] = []

    def run(self) -> dict[str, Any]:
        root: dict[str, Any] = {}
        self.open[id(self.schema)] = "Schema"
        for key, value in self.schema.items():
            if key == "$defs" and self.defs is not None:
                root[key] = None  # its place, filled below
            else:
                root[key] = self.copy(value, key, names_schemas=key in _SCHEMA_MAPS)
        defs = {name: self.copy(value, "$defs", name) for name, value in (self.defs or {}).items()}
        del self.open[id(self.schema)]
        if id(self.schema) in self.names:
            self.bodies[id(self.schema)] = {key: value for key, value in root.items() if key != "$defs"}
        for held, name in self.names.items():
            defs[name] = self.bodies[held]
        if self.defs is not None or defs:
            root["$defs"] = defs
        return root

    def copy(self, value: Any, *keys: Any, names_schemas: bool = False) -> Any:
        """Return the copy of `value`, met under `keys` below the current path.

        `names_schemas` tells that `value` maps names to schemas (the
        "properties" of a schema, say) rather than being a schema.
        """
        if not isinstance(value, Mapping | list):
            return value
        self.path.extend(keys)
        try:
            return self.copy_container(value, names_schemas)
        finally:
            del self.path[len(self.path) - len(keys) :]

    def copy_container(self, value: Mapping[str, Any] | list[Any], names_schemas: bool) -> Any:
        """Return the copy of a mapping or list, or a reference where a mapping holds itself."""
        key = id(value)
        if key in self.open:
            return {"$ref": DEFS_PREFIX + self.name(value)}
        if key in self.copies:
            return self.copies[key]
        if len(self.path) >= MAX_DEPTH:
            raise too_deep(self.path)
        # Only a schema is tracked: a list, or a mapping of names to schemas, met again within itself is copied
        # again, down to a schema (or to the bound). A resolver's proxies, one per reference, share such mappings.
        tracked = isinstance(value, Mapping) and not names_schemas
        if tracked:
            self.open[key] = self.place()
        try:
            if isinstance(value, Mapping):
                result: Any = {
                    name: self.copy(item, name, names_schemas=tracked and name in _SCHEMA_MAPS)
                    for name, item in value.items()
                }
            else:
                result = [self.copy(item, index) for index, item in enumerate(value)]
        finally:
            if tracked:
                del self.open[key]
        if key in self.names:
            self.bodies[key] = result
            result = {"$ref": DEFS_PREFIX + self.names[key]}
        self.copies[key] = result
        return result

    def place(self) -> str:
        """Return the name of the nearest property or definition around the current path, or "Schema"."""
        for index in range(len(self.path) - 1, 0, -1):
            if self.path[index - 1] in _SCHEMA_MAPS and isinstance(self.path[index], str):
                return str(self.path[index])
        return "Schema"

    def name(self, value: Mapping[str, Any] | list[Any]) -> str:
        """Return the definition name of a mapping that holds itself, choosing it the first time."""
        key = id(value)
        if key not in self.names:
            name = self.listed.get(key)
            if name is None:
                title = value.get("title") if isinstance(value, Mapping) else None  # only mappings are open
                base = title if isinstance(title, str) and title else self.open[key]
                name, number = base, 2
                while name in self.taken:
                    name, number = f"{base}{number}", number + 1
                self.taken.add(name)
            self.names[key] = name
        return self.names[key]


def check_depth(schema: Mapping[str, Any]) -> None:
    """Refuse a schema that nests more than `MAX_DEPTH` levels, references into `$defs` followed.

    A reference is followed where it stands, as if its definition stood
    there; a reference back to a definition that the path already went
    through ends the path.

    Args:
        schema: A JSON schema in which no mapping holds itself.

    Raises:
        ValueError: If the schema goes deeper, with the JSON pointer (in the
            schema, or in the definition reached) of the place where it
            crosses the bound.
    """
    defs = schema.get("$defs")
    _Depth(defs if isinstance(defs, Mapping) else {}).height(schema, 1)


class _Depth:
    """The depth of a schema with its references followed (see `check_depth`)."""

    def __init__(self, defs: Mapping[str, Any]) -> None:
        self.defs = defs
        self.expanding: list[str] = []
        self.heights: dict[str, int] = {}  # of the definitions whose height doesn't depend on the way they're reached
        self.lowest_cut = 0  # how many definitions were being followed below the outermost one a path ended at
        self.path: list[Any] = []

    def height(self, value: Any, level: int) -> int:
        """Return the height of `value` at `level`, refusing it when it reaches below `MAX_DEPTH`."""
        if not isinstance(value, Mapping | list):
            return 0
        if level > MAX_DEPTH:
            raise too_deep(self.path)
        items = value.items() if isinstance(value, Mapping) else enumerate(value)
        height = 1
        for key, item in items:
            self.path.append(key)
            height = max(height, 1 + self.height(item, level + 1))
            self.path.pop()
        name = referenced_name(value)
        if name is not None and name in self.defs:
            height = max(height, self.follow(name, level))
        return height

    def follow(self, name: str, level: int) -> int:
        """Return the height of the definition `name`, reached at `level`."""
        if name in self.expanding:
            self.lowest_cut = min(self.lowest_cut, self.expanding.index(name))
            return 1
        outer_path, self.path = self.path, ["$defs", name]
        try:
            if name in self.heights:
                if level + self.heights[name] - 1 > MAX_DEPTH:
                    raise too_deep(self.path)
                return self.heights[name]
            outer_cut, self.lowest_cut = self.lowest_cut, len(self.expanding)
            self.expanding.append(name)
            height = self.height(self.defs[name], level)
            self.expanding.pop()
            if self.lowest_cut >= len(self.expanding):  # no path ended at a definition followed before this one
                self.heights[name] = height
            self.lowest_cut = min(outer_cut, self.lowest_cut)
            return height
        finally:
            self.path = outer_path
