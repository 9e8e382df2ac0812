"""JSON schemas that share their parts at every level, shared by the tests of every road they take.

Each level refers twice to the next one, so a schema of a few dozen lines makes
about three times two to the power `LEVELS` mappings written out: 3 * 2**40 is
some three thousand billion, which no walk that writes shared parts out where
they stand ever finishes. `LEVELS` stays far within the depth bound (two levels
of mappings per level of the chain).
"""

import jsonref

LEVELS = 40


def definitions_doubling(levels=LEVELS, prefix="#/$defs/"):
    """Definitions d0 .. d<levels>, each an object whose "a" and "b" are both the next one; the last an integer.

    The tool's one property "x" is d0; with `prefix` "#/components/schemas/" the
    definitions are those of an OpenAPI document (the caller puts them there).
    """
    defs = {
        f"d{i}": {
            "type": "object",
            "properties": {"a": {"$ref": f"{prefix}d{i + 1}"}, "b": {"$ref": f"{prefix}d{i + 1}"}},
        }
        for i in range(levels)
    }
    defs[f"d{levels}"] = {"type": "integer"}
    return {"type": "object", "properties": {"x": {"$ref": f"{prefix}d0"}}, "$defs": defs}


def mappings_doubling(levels=LEVELS):
    """The same chain as mappings, each held twice by the one above it, with no "$defs" at all."""
    node: dict = {"type": "integer"}
    for _ in range(levels):
        node = {"type": "object", "properties": {"a": node, "b": node}}
    return {"type": "object", "properties": {"x": node}}


def resolved_doubling(levels=LEVELS):
    """The definitions as `jsonref` resolves them: each reference replaced by the very mapping it names."""
    return jsonref.replace_refs(definitions_doubling(levels), proxies=False)


def doubling_through_a_recursive_definition(levels=LEVELS):
    """A recursive definition R whose "down" is d0, the last definition's "back" R again: every d is recursive.

    Measuring how deep such a schema goes follows every path back to R.
    """
    schema = definitions_doubling(levels)
    schema["$defs"][f"d{levels}"] = {"type": "object", "properties": {"back": {"$ref": "#/$defs/R"}}}
    schema["$defs"]["R"] = {"type": "object", "properties": {"down": {"$ref": "#/$defs/d0"}}}
    schema["properties"]["x"] = {"$ref": "#/$defs/R"}
    return schema


def value_doubling(levels=LEVELS):
    """A property's default, a list that holds the next one twice: values can't be kept as definitions."""
    value: list = [1]
    for _ in range(levels):
        value = [value, value]
    return {"type": "object", "properties": {"x": {"type": "array", "default": value}}}


# A value for "x" of each schema above: the chain's first levels, its leaf where "b" ends.
X_VALUE = {"a": {"b": {}}, "b": {"a": {}}}
