"""Schemas that refer to themselves, how deep a schema may go, and how large it may grow written out.

A JSON schema can refer to itself in two ways: by name, a `$ref` into its
`$defs` that leads back to the definition it sits in (what pydantic writes for
a model with a field of its own type), or in memory, a mapping that holds
itself, directly or through other mappings and lists (what a resolver such as
`jsonref.replace_refs(..., proxies=False)` leaves where it replaced such a
reference by its target). The second form is turned into the first, so that
the other rules see references by name only. A schema that goes deeper than
`MAX_DEPTH` levels, references followed, is refused: every walk over a schema,
ours and those of the frameworks it is handed to, recurses once per level.

A schema can also share a part: a definition referred to from several
places, or a mapping held in several places (what a resolver leaves for a
definition referred to twice). Written out, each place holds its own copy,
and copies of parts that share parts multiply: definitions that each refer
twice to the next one make a schema of a few dozen lines that would take
billions of mappings written out. Every walk is therefore bounded in size as
well: a schema that would grow past `MAX_NODES` mappings and lists written out
keeps its shared parts as definitions (see `kept_definitions`,
`acyclic_schema`), and what cannot be kept so is refused.
"""

from collections.abc import Collection, Iterable, Mapping
from typing import Any

# How many levels of mappings and lists a schema may nest, references into `$defs` followed (a reference back to a
# definition that the path went through ends the path), and how many definitions a path may follow at once. Real
# schemas stay far below: an object nested twenty objects deep takes about forty levels.
MAX_DEPTH = 128

# How many mappings and lists a schema may make written out, each definition inlined where it is referred to and
# each shared mapping copied where it is held. The schemas of public API documents make at most a few thousand, and
# the largest seen but one 29,228 (an event union); the largest, a query union that reaches hundreds of definitions,
# makes 743,790, which took 46 seconds and 36 MB to write out and is kept shared since (see `kept_definitions`).
MAX_NODES = 100_000

DEFS_PREFIX = "#/$defs/"

# Keys of a schema whose values map names to schemas: such a mapping is no schema itself, and a schema met again
# within itself is named after the nearest name around it.
_SCHEMA_MAPS = frozenset({"properties", "$defs", "definitions", "patternProperties", "dependentSchemas"})

# Keys of a schema whose values are values, not schemas: a mapping among them is never made a definition.
_VALUE_KEYS = frozenset({"default", "const", "enum", "example", "examples"})


def pointer(path: Iterable[Any]) -> str:
    """Return the JSON pointer, with its leading "#", of a path of keys and indexes."""
    return "#" + "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def too_deep(path: Iterable[Any]) -> ValueError:
    """Return the error for a schema that reaches below `MAX_DEPTH` levels at `path`."""
    return ValueError(
        f"JSON schema nests more than {MAX_DEPTH} levels deep (mappings and lists, references followed) "
        f"at {pointer(path)}"
    )


def too_large(size: int, what: str) -> ValueError:
    """Return the error for a schema that would make `size` mappings and lists, past `MAX_NODES`, as `what` says."""
    return ValueError(f"JSON schema would make {size} mappings and lists {what}, more than the {MAX_NODES} allowed")


def referenced_name(value: Any) -> str | None:
    """Return the definition name a mapping refers to with a `#/$defs/` reference, or None."""
    ref = value.get("$ref") if isinstance(value, Mapping) else None
    return ref[len(DEFS_PREFIX) :] if isinstance(ref, str) and ref.startswith(DEFS_PREFIX) else None


def recursive_definitions(defs: Mapping[str, Any]) -> set[str]:
    """Return the names of the definitions that refer to themselves, directly or through others."""
    graph = _reference_graph(defs)
    components = _components(graph)
    sizes: dict[int, int] = {}
    for component in components.values():
        sizes[component] = sizes.get(component, 0) + 1
    return {name for name, component in components.items() if sizes[component] > 1 or name in graph[name]}


def _reference_graph(defs: Mapping[str, Any]) -> dict[str, set[str]]:
    """Map each definition's name to the names of the definitions of `defs` it refers to."""
    return {name: _referenced_names(definition) & defs.keys() for name, definition in defs.items()}


def _components(graph: Mapping[str, Collection[str]]) -> dict[str, int]:
    """Number the definitions that refer to one another, directly or not, alike (strongly connected components).

    Tarjan's algorithm, without recursion: a definition's number is the
    visiting index of the first of its component to be visited.
    """
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    components: dict[str, int] = {}
    stack: list[str] = []
    for root in graph:
        if root in index:
            continue
        index[root] = low[root] = len(index)
        stack.append(root)
        work = [(root, iter(graph[root]))]
        while work:
            name, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    work.append((successor, iter(graph[successor])))
                    break
                if successor not in components:  # still on the stack: in the component being built
                    low[name] = min(low[name], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[name])
                if low[name] == index[name]:
                    while True:
                        member = stack.pop()
                        components[member] = index[name]
                        if member == name:
                            break
    return components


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


def expansion_size(value: Any, defs: Mapping[str, Any] | None = None, keep: Collection[str] = ()) -> int:
    """Return how many mappings and lists a schema makes written out.

    A mapping or list held in several places counts in each, and a reference
    to a definition of `defs` (but for the names in `keep`) counts as the
    definition inlined there. The count takes one visit per mapping and list
    however often it is shared, and never goes past `MAX_DEPTH` levels or
    definitions: what holds itself, a definition met again within itself and
    what lies deeper count as one, since inlining refuses those anyway. A
    part that reaches past that bound where it is met is counted anew at
    each depth it is met at, so that a shared part met first at the end of a
    deep path still counts whole where it stands near the top.

    Args:
        value: The schema, or a part of it.
        defs: The definitions references are inlined from; None to count
            references as they stand.
        keep: Names of definitions whose references stay references.

    Returns:
        The number.
    """
    sizes: dict[int, int] = {}  # by id: the counts that the bound cut nowhere, good wherever the part is met
    # By id, level and number of definitions followed: the counts that the bound cut short, good only there.
    cut_sizes: dict[tuple[int, int, int], int] = {}
    cuts = 0  # how often the bound has cut a count short so far
    open_ids: set[int] = set()
    expanding: list[str] = []

    def size(item: Any, level: int) -> int:
        nonlocal cuts
        if not isinstance(item, Mapping | list):
            return 0
        key = id(item)
        if key in sizes:
            return sizes[key]
        if key in open_ids:
            return 1
        place = (key, level, len(expanding))
        if level > MAX_DEPTH or len(expanding) > MAX_DEPTH or place in cut_sizes:
            cuts += 1
            return cut_sizes.get(place, 1)
        cuts_before = cuts
        open_ids.add(key)
        total = 1 + sum(size(child, level + 1) for child in (item.values() if isinstance(item, Mapping) else item))
        name = referenced_name(item)
        if defs is not None and name is not None and name not in keep and name not in expanding:
            expanding.append(name)
            total += size(defs.get(name), level) - 1  # the reference's siblings are merged into the definition
            expanding.pop()
        open_ids.discard(key)
        if cuts == cuts_before:
            sizes[key] = total
        else:
            cut_sizes[place] = total
        return total

    return size(value, 1)


def kept_definitions(schema: Mapping[str, Any]) -> set[str]:
    """Return the names of the definitions of a schema that stay references where it is made self-contained.

    A definition that refers to itself can't be inlined. Nor, in a schema
    that would make more than `MAX_NODES` mappings and lists with its other
    definitions inlined, can a definition referred to from more than one
    place: such a schema keeps each as a definition, as pydantic does for a
    model used twice, and then makes at most as many as it holds.

    Args:
        schema: A JSON schema in which no mapping holds itself (see
            `acyclic_schema`), its definitions under "$defs".

    Returns:
        The names.
    """
    defs = schema.get("$defs")
    if not isinstance(defs, Mapping):
        return set()
    kept = recursive_definitions(defs)
    body = {key: value for key, value in schema.items() if key != "$defs"}
    inlined = expansion_size(body, defs, kept) + sum(expansion_size(defs[name], defs, kept) for name in kept)
    if inlined > MAX_NODES:
        kept |= {name for name, count in _reference_counts(schema).items() if count > 1 and name in defs}
    return kept


def _reference_counts(schema: Mapping[str, Any]) -> dict[str, int]:
    """Count the references to each definition name in a schema, a shared part counted wherever it is held."""
    counts: dict[str, int] = {}
    pending: list[Any] = [schema]
    while pending:
        current = pending.pop()
        if isinstance(current, Mapping | list):
            name = referenced_name(current)
            if name is not None:
                counts[name] = counts.get(name, 0) + 1
            pending.extend(current.values() if isinstance(current, Mapping) else current)
    return counts


def acyclic_schema(schema: Mapping[str, Any]) -> dict[str, Any]:
    """Return a copy of a JSON schema that refers to itself by name only, checked to end within `MAX_DEPTH` levels.

    A mapping met again within itself becomes a definition: its copy goes
    into the top-level `$defs`, under the name it has there where the schema
    lists it there (as a resolved document does), else under its "title" or
    the name of the nearest property or definition around it, made unique;
    every place that holds it holds `{"$ref": "#/$defs/<name>"}` instead. The
    top-level schema stays in place and is also copied into `$defs` when it
    holds itself. A mapping met more than once without holding itself is
    copied once, the copy shared; when the copies would make more than
    `MAX_NODES` mappings and lists written out, each such mapping becomes a
    definition as well. Other values are kept as they are.

    Args:
        schema: A JSON schema mapping (left unchanged).

    Returns:
        A new mapping in which no mapping holds itself.

    Raises:
        ValueError: If the schema nests more than `MAX_DEPTH` levels,
            references into `$defs` followed (a list that holds itself with
            no mapping between goes without end), with the JSON pointer of
            the place where it crosses the bound; if its definitions refer
            to one another in more ways than its depth can be measured in
            (see `check_depth`); or if it would still make more than
            `MAX_NODES` mappings and lists written out with each shared
            schema a definition (values, such as defaults or examples, that
            share parts), saying so.
    """
    first = _Acyclic(schema)
    copied = first.run()
    if expansion_size(copied) > MAX_NODES:
        copied = _Acyclic(schema, first.shared()).run()
        size = expansion_size(copied)
        if size > MAX_NODES:
            raise too_large(size, "written out, each shared schema made a definition")
    check_depth(copied)
    return copied


def _holds_value(key: Any) -> bool:
    """Tell whether a schema's key holds a value rather than schemas (a default, an example, an extension)."""
    return key in _VALUE_KEYS or (isinstance(key, str) and key.startswith("x-"))


class _Acyclic:
    """One copy of a schema with the mappings that hold themselves made definitions (see `acyclic_schema`).

    The copy stops at `MAX_DEPTH` levels, so that it ends; `check_depth`
    then measures it with its references followed. The mappings whose ids
    `shared` holds become definitions too; `shared()` tells which schemas the
    copy met in more than one place.
    """

    def __init__(self, schema: Mapping[str, Any], shared: Collection[int] = ()) -> None:
        self.schema = schema
        defs = schema.get("$defs")
        self.defs: Mapping[str, Any] | None = defs if isinstance(defs, Mapping) else None
        listed = list((self.defs or {}).items())
        self.listed = {id(value): name for name, value in reversed(listed)}  # a mapping listed twice: the first name
        self.taken = {name for name, _ in listed}
        self.open: dict[int, str] = {}  # mappings being copied, with the name of the place they were met at
        self.names: dict[int, str] = {}  # mappings made definitions, with their names
        self.bodies: dict[int, dict[str, Any]] = {}
        self.copies: dict[int, Any] = {}
        self.path: list[Any] = []
        self.to_share = shared
        self.meetings: dict[int, int] = {}  # how many places hold each schema

    def shared(self) -> set[int]:
        """Return the ids of the schemas (values such as defaults aside) that the copy met in more than one place."""
        return {key for key, count in self.meetings.items() if count > 1}

    def run(self) -> dict[str, Any]:
        root: dict[str, Any] = {}
        self.open[id(self.schema)] = "Schema"
        for key, value in self.schema.items():
            if key == "$defs" and self.defs is not None:
                root[key] = None  # its place, filled below
            else:
                root[key] = self.copy(value, key, names_schemas=key in _SCHEMA_MAPS, is_value=_holds_value(key))
        defs = {name: self.copy(value, "$defs", name) for name, value in (self.defs or {}).items()}
        del self.open[id(self.schema)]
        if id(self.schema) in self.names:
            self.bodies[id(self.schema)] = {key: value for key, value in root.items() if key != "$defs"}
        for held, name in self.names.items():
            defs[name] = self.bodies[held]
        if self.defs is not None or defs:
            root["$defs"] = defs
        return root

    def copy(self, value: Any, *keys: Any, names_schemas: bool = False, is_value: bool = False) -> Any:
        """Return the copy of `value`, met under `keys` below the current path.

        `names_schemas` tells that `value` maps names to schemas (the
        "properties" of a schema, say) rather than being a schema;
        `is_value` that it is a value held by a schema (a default, say).
        """
        if not isinstance(value, Mapping | list):
            return value
        self.path.extend(keys)
        try:
            return self.copy_container(value, names_schemas, is_value)
        finally:
            del self.path[len(self.path) - len(keys) :]

    def copy_container(self, value: Mapping[str, Any] | list[Any], names_schemas: bool, is_value: bool) -> Any:
        """Return the copy of a mapping or list, or a reference where a mapping holds itself or is shared."""
        key = id(value)
        # Only a schema is tracked: a list, or a mapping of names to schemas, met again within itself is copied
        # again, down to a schema (or to the bound). A resolver's proxies, one per reference, share such mappings.
        tracked = isinstance(value, Mapping) and not names_schemas
        if tracked and not is_value:
            self.meetings[key] = self.meetings.get(key, 0) + 1
        if key in self.open:
            return {"$ref": DEFS_PREFIX + self.name(value)}
        if key in self.copies:
            return self.copies[key]
        if len(self.path) >= MAX_DEPTH:
            raise too_deep(self.path)
        if tracked:
            self.open[key] = self.place()
            if key in self.to_share and not is_value:
                self.name(value)
        try:
            if isinstance(value, Mapping):
                result: Any = {
                    name: self.copy(
                        item,
                        name,
                        names_schemas=tracked and name in _SCHEMA_MAPS,
                        is_value=is_value or (tracked and _holds_value(name)),
                    )
                    for name, item in value.items()
                }
            else:
                result = [self.copy(item, index, is_value=is_value) for index, item in enumerate(value)]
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
        """Return the definition name of a mapping that holds itself or is shared, choosing it the first time."""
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
    through ends the path. A path may follow at most `MAX_DEPTH` definitions
    at once (definitions that are each a reference to the next add no
    level, but every walk that follows them recurses).

    Args:
        schema: A JSON schema in which no mapping holds itself.

    Raises:
        ValueError: If the schema goes deeper, with the JSON pointer (in the
            schema, or in the definition reached) of the place where it
            crosses the bound; or if its definitions refer to one another in
            so many ways that measuring takes more than `MAX_NODES` times four
            steps (definitions that refer to themselves through one another
            are measured once for each set of them a path can arrive through),
            saying so.
    """
    defs = schema.get("$defs")
    _Depth(defs if isinstance(defs, Mapping) else {}).height(schema, 1)


class _Depth:
    """The depth of a schema with its references followed (see `check_depth`).

    The height of a definition depends only on the definitions being
    followed that it can lead back to, those of its own component (see
    `_components`): it is kept per definition and such set, so that a
    definition shared by many paths is measured once per set.
    """

    STEPS = 4 * MAX_NODES

    def __init__(self, defs: Mapping[str, Any]) -> None:
        self.defs = defs
        self.components = _components(_reference_graph(defs))
        self.expanding: list[str] = []
        self.heights: dict[tuple[str, frozenset[str]], int] = {}
        self.path: list[Any] = []
        self.steps = 0

    def height(self, value: Any, level: int) -> int:
        """Return the height of `value` at `level`, refusing it when it reaches below `MAX_DEPTH`."""
        if not isinstance(value, Mapping | list):
            return 0
        if level > MAX_DEPTH:
            raise too_deep(self.path)
        self.steps += 1
        if self.steps > self.STEPS:
            raise ValueError(
                f"JSON schema's definitions refer to one another in too many ways to measure how deep it goes "
                f"(more than {self.STEPS} steps)"
            )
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
            return 1
        outer_path, self.path = self.path, ["$defs", name]
        try:
            if len(self.expanding) >= MAX_DEPTH:
                raise too_deep(self.path)
            component = self.components[name]
            key = (name, frozenset(other for other in self.expanding if self.components[other] == component))
            if key in self.heights:
                if level + self.heights[key] - 1 > MAX_DEPTH:
                    raise too_deep(self.path)
                return self.heights[key]
            self.expanding.append(name)
            height = self.height(self.defs[name], level)
            self.expanding.pop()
            self.heights[key] = height
            return height
        finally:
            self.path = outer_path
