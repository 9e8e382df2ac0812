"""Every operation of large public OpenAPI documents goes out as its document declares it, or is refused by name.

The documents under tests/fixtures/openapi (the README there gives their origin and licence) are imported with
the README's recipe. For every operation the import either raises a ValueError naming the operation, or the tool,
called with a value for every declared parameter and body field, sends each value to its declared place in its
declared wire form, on every road: `run`, `arun`, LangChain's `StructuredTool.invoke`, the kit's ADK callable and
google-adk's own `FunctionTool`. The request each call must make is worked out here from the document alone, by
OpenAPI's serialization rules, and compared with what a local server received.
"""

import copy
import inspect
import json
import re
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl, unquote, unquote_plus, urlsplit

import pytest
from helpers import as_gemini_gives
from openapi_documents import OPENAPI_FIXTURES, document_operations, load_document, readme_recipe
from servers.rest import multipart_parts

from vorel_connectors_tools.predefined import RestApiTool

# The large documents, then the small ones that other tests use too.
DOCUMENTS = [
    "openai-v3.1.yaml",
    "airflow-v3.1.yaml",
    "azure-openai-preview-v3.1.json",
    "azure-openai-v3.0.json",
    "petstore-v3.json",
    "petstore-expanded-v3.0.yaml",
    "uspto-v3.0.yaml",
    "museum-v3.1.yaml",
    "galaxy-v3.1.yaml",
]
ROADS = ["run", "arun", "langchain", "adk-callable", "adk-function-tool"]


# ---------------------------------------------------------------------------
# Variants: a published document with one shape applied everywhere it fits.


def query_arrays_styled(style, explode):
    def apply(document):
        for _, _, operation in document_operations(document):
            for param in operation["parameters"]:
                if param.get("in") == "query" and json_type(param.get("schema", {})) == "array":
                    param["style"], param["explode"] = style, explode
        return document

    return apply


def bodies_without_type(document):
    """Leave `type: object` out of every request body schema that gives properties, as many 3.1 documents do."""
    for _, _, operation in document_operations(document):
        for media in ((operation.get("requestBody") or {}).get("content") or {}).values():
            schema = media.get("schema") or {}
            if "properties" in schema and schema.get("type") == "object":
                del schema["type"]
    return document


# Header and cookie parameters given to every path of a document, as few published documents have them.
SESSION_PARAMETERS = [
    {"name": "X-Request-Id", "in": "header", "required": True, "schema": {"type": "string", "format": "uuid"}},
    {"name": "X-Page-Size", "in": "header", "schema": {"type": "integer", "minimum": 1}},
    {"name": "X-Dry-Run", "in": "header", "schema": {"type": "boolean"}},
    {"name": "session", "in": "cookie", "required": True, "schema": {"type": "string"}},
    {"name": "visits", "in": "cookie", "schema": {"type": "integer"}},
    {"name": "consent", "in": "cookie", "schema": {"type": "boolean"}},
]


def with_header_and_cookie_parameters(document):
    for path_item in document["paths"].values():
        path_item["parameters"] = [*path_item.get("parameters", []), *copy.deepcopy(SESSION_PARAMETERS)]
    return document


# Names that a framework keeps for itself: Python's `self`, LangChain's own arguments, google-adk's context and
# live input. A document may name a parameter so all the same.
FRAMEWORK_NAMES = ["self", "config", "run_manager", "callbacks", "tool_context", "input_stream"]


def with_framework_names(document):
    for path_item in document["paths"].values():
        path_item["parameters"] = [
            *path_item.get("parameters", []),
            *({"name": name, "in": "query", "schema": {"type": "string"}} for name in FRAMEWORK_NAMES),
        ]
    return document


def with_path_fragments(document):
    """Give every path key a fragment, as documents that tell several operations on one path apart by it do."""
    document["paths"] = {
        f"{path}#variant_{index}": item for index, (path, item) in enumerate(document["paths"].items())
    }
    return document


# Header parameters that documents declare and the request never takes a value for (see `IGNORED_HEADERS`).
OWNED_HEADER_PARAMETERS = [
    {"name": name, "in": "header", "required": True, "schema": {"type": "string"}}
    for name in ["Accept", "Content-Type", "Authorization", "Content-Length", "Transfer-Encoding", "Host", "Connection"]
]


def with_owned_header_parameters(document):
    for path_item in document["paths"].values():
        path_item["parameters"] = [*path_item.get("parameters", []), *copy.deepcopy(OWNED_HEADER_PARAMETERS)]
    return document


def field_schemas(document):
    """Every parameter schema and body field schema of a document, each once, with the items of arrays at every
    depth: (the mapping that holds it, its key)."""
    seen = set()

    def within(holder, key):
        schema = holder[key]
        if not isinstance(schema, dict) or id(schema) in seen:
            return
        seen.add(id(schema))
        yield holder, key
        if isinstance(schema.get("items"), dict):
            yield from within(schema, "items")

    for _, _, operation in document_operations(document):
        for param in operation["parameters"]:
            yield from within(param, "schema")
        for media in ((operation.get("requestBody") or {}).get("content") or {}).values():
            properties = (media.get("schema") or {}).get("properties") or {}
            for name in properties:
                yield from within(properties, name)


def items_spelled_through_all_of_and_any_of(document):
    """Spell the items of every array field through `allOf` (query, header and path arrays) or `anyOf` (body
    fields), as documents that annotate a shared item schema do: `{allOf: [X, {description}]}`, or `{anyOf: [X,
    X']}` where X' is X described anew."""
    for holder, key in list(field_schemas(document)):
        items = holder[key].get("items")
        if isinstance(items, dict):
            if "in" in holder:
                holder[key]["items"] = {"allOf": [items, {"description": "One of the values."}]}
            else:
                holder[key]["items"] = {"anyOf": [items, {**items, "description": "One of the values."}]}
    return document


def enums_as_const_alternatives(document):
    """Write every enum of a field or of its items member by member, each value a `const` with a title of its own,
    as OpenAPI 3.1 documents do: `{type: integer, oneOf: [{const: 1, title: ...}, ...]}` (null as its own member)."""
    for holder, key in list(field_schemas(document)):
        schema = holder[key]
        values = schema.get("enum")
        if isinstance(values, list) and values and not ({"oneOf", "anyOf"} & schema.keys()):
            del schema["enum"]
            members = [{"const": value, "title": f"The value {value}"} for value in values if value is not None]
            schema["oneOf"] = members + ([{"type": "null"}] if None in values else [])
    return document


VARIANTS = {
    "as-published": None,
    "with-header-and-cookie-parameters": with_header_and_cookie_parameters,
    "query-arrays-explode-false": query_arrays_styled("form", False),
    "query-arrays-space-delimited": query_arrays_styled("spaceDelimited", False),
    "query-arrays-pipe-delimited": query_arrays_styled("pipeDelimited", False),
    "bodies-without-type": bodies_without_type,
    "with-framework-names": with_framework_names,
    "with-path-fragments": with_path_fragments,
    "with-owned-header-parameters": with_owned_header_parameters,
    "items-spelled-through-all-of-and-any-of": items_spelled_through_all_of_and_any_of,
    "enums-as-const-alternatives": enums_as_const_alternatives,
}
CASES = [(file_name, "as-published") for file_name in DOCUMENTS] + [
    ("airflow-v3.1.yaml", "with-header-and-cookie-parameters"),
    ("azure-openai-preview-v3.1.json", "with-header-and-cookie-parameters"),
    ("airflow-v3.1.yaml", "query-arrays-explode-false"),
    ("openai-v3.1.yaml", "query-arrays-explode-false"),
    ("airflow-v3.1.yaml", "query-arrays-space-delimited"),
    ("airflow-v3.1.yaml", "query-arrays-pipe-delimited"),
    ("airflow-v3.1.yaml", "bodies-without-type"),
    ("openai-v3.1.yaml", "bodies-without-type"),
    ("azure-openai-preview-v3.1.json", "with-framework-names"),
    ("airflow-v3.1.yaml", "with-path-fragments"),
    ("openai-v3.1.yaml", "with-path-fragments"),
    ("airflow-v3.1.yaml", "with-owned-header-parameters"),
    ("azure-openai-preview-v3.1.json", "with-owned-header-parameters"),
    ("airflow-v3.1.yaml", "items-spelled-through-all-of-and-any-of"),
    ("openai-v3.1.yaml", "items-spelled-through-all-of-and-any-of"),
    ("airflow-v3.1.yaml", "enums-as-const-alternatives"),
    ("openai-v3.1.yaml", "enums-as-const-alternatives"),
]


# Each published document on every road; a variant, which changes how operations are imported and sent rather
# than how a road hands arguments over, on the synchronous roads (names that a framework keeps on every road).
VARIANT_ROADS = ["run", "langchain", "adk-callable"]
RUNS = [
    (file_name, variant, road)
    for file_name, variant in CASES
    for road in (ROADS if variant in ("as-published", "with-framework-names") else VARIANT_ROADS)
]

_documents: dict[tuple[str, str], Any] = {}


def document_for(file_name, variant):
    """The dereferenced document of a case, read once per test session."""
    if (file_name, variant) not in _documents:
        if (file_name, "as-published") not in _documents:
            _documents[file_name, "as-published"] = load_document(file_name)
        change = VARIANTS[variant]
        if change:
            _documents[file_name, variant] = change(copy.deepcopy(_documents[file_name, "as-published"]))
    return _documents[file_name, variant]


# ---------------------------------------------------------------------------
# Schemas as the document gives them


def merged(schema):
    """The schema with its `allOf` members merged in: properties and required names united, other keys the first."""
    if not isinstance(schema, dict):
        return {}
    if "allOf" not in schema:
        return schema
    result = {key: value for key, value in schema.items() if key != "allOf"}
    properties = dict(result.get("properties") or {})
    required = list(result.get("required") or [])
    for member in schema["allOf"]:
        for key, value in merged(member).items():
            if key == "properties":
                for name, prop in value.items():
                    properties.setdefault(name, prop)
            elif key == "required":
                required += value
            else:
                result.setdefault(key, value)
    if properties:
        result["properties"] = properties
    if required:
        result["required"] = required
    return result


def alternatives(schema):
    """The members of an `anyOf` or `oneOf` that accept more than null."""
    members = (schema.get("anyOf") or []) + (schema.get("oneOf") or [])
    return [member for member in members if json_type(member, alternatives_too=False) != "null"]


JSON_TYPES = {bool: "boolean", int: "integer", float: "number", str: "string", list: "array", dict: "object"}


def json_type(schema, alternatives_too=True):
    """The JSON type a schema's values have: its type (null aside), else what its keywords imply."""
    schema = merged(schema)
    declared = schema.get("type")
    if isinstance(declared, list):
        declared = next((name for name in declared if name != "null"), "null")
    if declared:
        return declared
    if alternatives_too and (members := alternatives(schema)):
        return json_type(members[0])
    if "properties" in schema or "additionalProperties" in schema:
        return "object"
    if "items" in schema:
        return "array"
    values = [value for value in schema.get("enum") or [schema.get("const")] if value is not None]
    return JSON_TYPES.get(type(values[0]), "string") if values else "string"


def is_binary(schema):
    schema = merged(schema)
    return schema.get("format") == "binary" or "contentEncoding" in schema or "contentMediaType" in schema


# ---------------------------------------------------------------------------
# Values: one for each declared parameter and body field, valid by its schema


STRING_FORMATS = {
    "date-time": "2024-01-02T03:04:05Z",
    "date": "2024-01-02",
    "time": "03:04:05",
    "uuid": "0b5a7e46-1c47-4ad4-9d3e-6c1a2b3c4d5e",
    "email": "{token}@example.com",
    "uri": "https://example.com/{token}",
    "url": "https://example.com/{token}",
}


def bounded(value, schema):
    low, high = schema.get("minimum"), schema.get("maximum")
    if isinstance(schema.get("exclusiveMinimum"), int | float) and not isinstance(schema["exclusiveMinimum"], bool):
        low = schema["exclusiveMinimum"] + 1
    if isinstance(schema.get("exclusiveMaximum"), int | float) and not isinstance(schema["exclusiveMaximum"], bool):
        high = schema["exclusiveMaximum"] - 1
    if high is not None and value > high:
        value = high
    if low is not None and value < low:
        value = low
    return type(value)(value)


def sample(schema, token, depth=0):
    """A value the schema accepts, its texts made of `token` (letters and digits only), never None."""
    schema = merged(schema)
    if schema.get("const") is not None:
        return schema["const"]
    consts = [member["const"] for member in alternatives(schema) if member.get("const") is not None]
    enum = [value for value in schema.get("enum") or [] if value is not None] or consts
    if enum:
        return enum[0]
    if not schema.get("type") and (members := alternatives(schema)):
        return sample(members[0], token, depth)
    kind = json_type(schema)
    if kind == "integer":
        return int(bounded(100 + len(token), schema))
    if kind == "number":
        return float(bounded(2.5, schema))
    if kind == "boolean":
        return True
    if kind == "array":
        items = merged(schema.get("items") if isinstance(schema.get("items"), dict) else {})
        count = max(1, min(2, schema.get("maxItems", 2)))
        choices = [value for value in items.get("enum") or [] if value is not None]
        if choices:
            return choices[:count]
        return [sample(items, f"{token}{letter}", depth + 1) for letter in "ab"[:count]]
    if kind == "object":
        properties = schema.get("properties") or {}
        extra = schema.get("additionalProperties")
        if depth >= 3 or not properties:
            nested = depth < 3 and isinstance(extra, dict) and extra
            return {"key": sample(extra, token, depth + 1) if nested else token}
        names = [name for name in schema.get("required") or [] if name in properties] or list(properties)[:1]
        return {name: sample(properties[name], f"{token}k{i}", depth + 1) for i, name in enumerate(names)}
    text = STRING_FORMATS.get(schema.get("format"), "{token}").format(token=token)
    text = text[: schema["maxLength"]] if schema.get("maxLength") else text
    return text.ljust(schema.get("minLength") or 0, "x")


# ---------------------------------------------------------------------------
# What the document declares, and the request it makes of given values


@dataclass(eq=False)
class Declared:
    name: str
    location: str  # path, query, header, cookie or body
    schema: dict
    param: dict = field(default_factory=dict)  # the parameter object; for a body field, its encoding object
    media_type: str = ""


def media_essence(media_type):
    return media_type.split(";")[0].strip().lower()


def body_kind(media_type):
    essence = media_essence(media_type)
    if essence == "application/x-www-form-urlencoded":
        return "form"
    if essence == "multipart/form-data":
        return "multipart"
    return "json"


# Header parameters that are no field of the tool: Accept, Content-Type and Authorization, which OpenAPI says to
# ignore, and the headers an HTTP client writes of its own from the message (its framing and coding, RFC 9112) and
# its connection (RFC 9110's Connection and the fields it names, Host, Expect).
IGNORED_HEADERS = {
    "accept",
    "content-type",
    "authorization",
    "content-length",
    "transfer-encoding",
    "content-encoding",
    "connection",
    "keep-alive",
    "proxy-connection",
    "te",
    "trailer",
    "upgrade",
    "host",
    "expect",
}


def declared_fields(operation):
    """Every parameter and body field the operation declares (the body's first media type, as the tool reads it).

    Header parameters in `IGNORED_HEADERS` are left out: the request takes none of their values.
    """
    fields = [
        Declared(p["name"], p.get("in", "query"), p.get("schema") or {}, p)
        for p in operation.get("parameters", [])
        if not (p.get("in") == "header" and p["name"].lower() in IGNORED_HEADERS)
    ]
    content = (operation.get("requestBody") or {}).get("content") or {}
    if content:
        media_type, media = next(iter(content.items()))
        body = merged(media.get("schema") or {})
        members = alternatives(body)
        if "properties" not in body and len(members) == 1:
            body = merged(members[0])
        encodings = media.get("encoding") or {}
        for name, schema in (body.get("properties") or {}).items():
            fields.append(Declared(name, "body", schema or {}, encodings.get(name) or {}, media_type))
    return fields


class NotSendable(Exception):
    """OpenAPI gives no serialization for this value in this place: the operation must be refused."""


def text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def scalar_texts(values, what):
    if any(isinstance(value, list | dict) for value in values):
        raise NotSendable(f"{what} holds nested values")
    return [text(value) for value in values]


DELIMITERS = {"form": ",", "spaceDelimited": " ", "pipeDelimited": "|"}


def query_pairs(declared, value):
    """The (key, text) pairs of a query parameter, by its style and explode."""
    param, name = declared.param, declared.name
    if "content" in param:
        return [(name, ("json", value))]
    style = param.get("style", "form")
    explode = param.get("explode", style == "form")
    if isinstance(value, list):
        items = scalar_texts(value, f"query array {name!r}")
        if style not in DELIMITERS:
            raise NotSendable(f"query array {name!r} in style {style!r}")
        return [(name, item) for item in items] if explode else [(name, DELIMITERS[style].join(items))]
    if isinstance(value, dict):
        texts = scalar_texts(value.values(), f"query object {name!r}")
        if style == "deepObject":
            return [(f"{name}[{key}]", item) for key, item in zip(value, texts, strict=True)]
        if style == "form" and explode:
            return list(zip(value, texts, strict=True))
        if style in DELIMITERS and not explode:
            return [(name, DELIMITERS[style].join(part for pair in zip(value, texts, strict=True) for part in pair))]
        raise NotSendable(f"query object {name!r} in style {style!r}")
    return [(name, text(value))]


def path_text(declared, value):
    """The text of a path parameter, by its style (simple, label or matrix) and explode."""
    param, name = declared.param, declared.name
    style, explode = param.get("style", "simple"), param.get("explode", False)
    if isinstance(value, dict):
        texts = scalar_texts(value.values(), f"path object {name!r}")
        if explode:
            items = [f"{key}={item}" for key, item in zip(value, texts, strict=True)]
            if style == "matrix":
                return "".join(f";{item}" for item in items)
        else:
            items = [part for pair in zip(value, texts, strict=True) for part in pair]
        joiner = "," if style == "simple" or not explode else "."
    elif isinstance(value, list):
        items = scalar_texts(value, f"path array {name!r}")
        joiner = "," if style == "simple" or not explode else {"label": ".", "matrix": f";{name}="}.get(style, ",")
    else:
        items, joiner = [text(value)], ","
    joined = joiner.join(items)
    if style == "label":
        return "." + joined
    if style == "matrix":
        return f";{name}={joined}"
    return joined


def header_text(declared, value):
    """The text of a header parameter: style simple, arrays and objects comma-joined."""
    if isinstance(value, dict):
        texts = scalar_texts(value.values(), f"header object {declared.name!r}")
        pairs = zip(value, texts, strict=True)
        if declared.param.get("explode", False):
            return ",".join(f"{key}={item}" for key, item in pairs)
        return ",".join(part for pair in pairs for part in pair)
    if isinstance(value, list):
        return ",".join(scalar_texts(value, f"header array {declared.name!r}"))
    return text(value)


def cookie_pairs(declared, value):
    """The (name, text) cookies of a cookie parameter: style form, explode true unless it says otherwise."""
    explode = declared.param.get("explode", True)
    if isinstance(value, list):
        items = scalar_texts(value, f"cookie array {declared.name!r}")
        return [(declared.name, item) for item in items] if explode else [(declared.name, ",".join(items))]
    if isinstance(value, dict):
        raise NotSendable(f"cookie object {declared.name!r}")
    return [(declared.name, text(value))]


def form_pairs(declared, value):
    """The pairs of a form-encoded body field: style form, explode true unless its encoding says otherwise."""
    encoding = declared.param
    explode = encoding.get("explode", encoding.get("style", "form") == "form")
    if isinstance(value, dict):
        raise NotSendable(f"form field {declared.name!r} holds an object")
    if isinstance(value, list):
        items = scalar_texts(value, f"form field {declared.name!r}")
        return [(declared.name, item) for item in items] if explode else [(declared.name, ",".join(items))]
    return [(declared.name, text(value))]


def multipart_parts_of(declared, value):
    """The parts of a multipart field: (name, is a file, text, or ("json", value) for an object's JSON part)."""
    schema = merged(declared.schema)
    if isinstance(value, dict):
        return [(declared.name, False, ("json", value))]
    if isinstance(value, list):
        items = merged(schema.get("items") if isinstance(schema.get("items"), dict) else {})
        texts = scalar_texts(value, f"multipart field {declared.name!r}")
        return [(declared.name, is_binary(items), item) for item in texts]
    return [(declared.name, is_binary(schema), text(value))]


# A value's Python text form: a dict or list written by str() or repr().
PYTHON_TEXT = re.compile(r"\{'|\['|'\]|'\}|\[-?\d+(?:\.\d+)?, |\bNone\b")
# Headers an HTTP client adds of its own.
CLIENT_HEADERS = {"host", "accept", "accept-encoding", "connection", "user-agent", "content-length", "content-type"}


def json_equal(expected, got, as_given=False):
    """Equal as JSON values, booleans apart from numbers.

    A whole number given for an integer goes out as one (7, not 7.0, which a server that reads integers refuses),
    in a field and in its items at every depth; inside an object, which goes out as given (`as_given`, for the
    values below the body's own fields), numbers are compared by value.
    """
    if isinstance(expected, bool) or isinstance(got, bool):
        return type(expected) is type(got) and expected == got
    if isinstance(expected, int | float) and isinstance(got, int | float):
        return expected == got and (as_given or not (isinstance(expected, int) and isinstance(got, float)))
    if isinstance(expected, dict) and isinstance(got, dict):
        return expected.keys() == got.keys() and all(json_equal(expected[k], got[k], True) for k in expected)
    if isinstance(expected, list) and isinstance(got, list):
        return len(expected) == len(got) and all(json_equal(a, b, as_given) for a, b in zip(expected, got, strict=True))
    return type(expected) is type(got) and expected == got


def same_pairs(expected, got):
    """Compare (name, text) pairs, order kept per name; a ("json", value) text matches the JSON text of `value`."""

    def matches(want, have):
        if isinstance(want, tuple):
            try:
                return json_equal(want[1], json.loads(have))
            except ValueError:
                return False
        return want == have

    def grouped(pairs):
        groups: dict[str, list] = {}
        for name, value in pairs:
            groups.setdefault(name, []).append(value)
        return groups

    want, have = grouped(expected), grouped(got)
    return want.keys() == have.keys() and all(
        len(want[k]) == len(have[k]) and all(matches(a, b) for a, b in zip(want[k], have[k], strict=True)) for k in want
    )


def differing(got, expected):
    """The pairs of the names whose texts differ, as sent and as declared."""
    names = {name for name, _ in got} ^ {name for name, _ in expected} | {
        name
        for name, _ in expected
        if not same_pairs([p for p in expected if p[0] == name], [p for p in got if p[0] == name])
    }
    return f"sent {[p for p in got if p[0] in names]}, declared {[p for p in expected if p[0] in names]}"


def boolean_spelling(expected, got, schema):
    """Whether a header, path or cookie text matches, OpenAPI leaving a boolean's spelling open (true or True)."""
    if expected == got:
        return True
    kind = json_type(schema)
    if kind == "array":
        kind = json_type(merged(schema).get("items") or {})
    return kind == "boolean" and expected == got.replace("True", "true").replace("False", "false")


def check_request(path, method, fields, values, recorded):
    """What is wrong with the recorded request, against the one the document declares for these values."""
    problems = []
    target = recorded.raw_line.split(" ")[1]
    split = urlsplit(target)
    if recorded.method != method.upper():
        problems.append(f"method {recorded.method}, declared {method.upper()}")

    # Path: every template field filled by its style; a fragment is no part of a request.
    filled = path.split("#", 1)[0]
    for declared in fields:
        if declared.location == "path":
            filled = filled.replace("{" + declared.name + "}", path_text(declared, values[declared]))
    if unquote(split.path) != "/doc" + filled:
        problems.append(f"path {unquote(split.path)!r}, declared {'/doc' + filled!r}")

    # Query: exactly the declared pairs.
    expected_query = [pair for d in fields if d.location == "query" for pair in query_pairs(d, values[d])]
    got_query = parse_qsl(split.query, keep_blank_values=True)
    if not same_pairs(expected_query, got_query):
        problems.append(f"query {differing(got_query, expected_query)}")

    # Headers: each declared one with its text, none beside them but the client's own.
    headers = recorded.headers
    declared_headers = {d.name.lower(): d for d in fields if d.location == "header"}
    for name, declared in declared_headers.items():
        if name in CLIENT_HEADERS - {"user-agent"}:
            continue  # OpenAPI ignores Accept, Content-Type (and Authorization) header parameters
        want = header_text(declared, values[declared])
        if not boolean_spelling(want, headers.get(name, "<missing>"), declared.schema):
            problems.append(f"header {declared.name!r} is {headers.get(name)!r}, declared {want!r}")
    extra = set(headers) - CLIENT_HEADERS - set(declared_headers) - {"cookie"}
    if extra:
        problems.append(f"headers not declared: {sorted(extra)}")

    # Cookies: one Cookie header of exactly the declared cookies.
    cookie_fields = [d for d in fields if d.location == "cookie"]
    expected_cookies = [pair for d in cookie_fields for pair in cookie_pairs(d, values[d])]
    got_cookies = [
        tuple(part.strip().split("=", 1)) if "=" in part else (part.strip(), "")
        for part in headers.get("cookie", "").split(";")
        if part.strip()
    ]
    schemas = {d.name: d.schema for d in cookie_fields}
    if sorted(n for n, _ in expected_cookies) != sorted(n for n, _ in got_cookies) or not all(
        any(n == m and boolean_spelling(t, u, schemas[n]) for m, u in got_cookies) for n, t in expected_cookies
    ):
        problems.append(f"cookies {got_cookies}, declared {expected_cookies}")

    # Body: the declared fields, in the encoding of the declared media type.
    body_fields = [d for d in fields if d.location == "body"]
    content_type = headers.get("content-type", "")
    if not body_fields:
        if recorded.body:
            problems.append(f"a body was sent, none declared: {recorded.body[:80]!r}")
    else:
        kind = body_kind(body_fields[0].media_type)
        problems += check_body(kind, body_fields, values, content_type, recorded.body, body_fields[0].media_type)

    # Nothing anywhere in Python's text form.
    wire = " ".join([unquote_plus(target), *headers.values(), recorded.body.decode("utf-8", "replace")])
    if match := PYTHON_TEXT.search(unquote_plus(wire)):
        problems.append(f"Python text on the wire: ...{wire[max(0, match.start() - 30) : match.end() + 30]}...")
    return problems


def check_body(kind, body_fields, values, content_type, body, media_type):
    problems = []
    essence = media_essence(content_type)
    if kind == "json":
        declared_essence = media_essence(media_type)
        wanted = "application/json" if "*" in declared_essence else declared_essence
        if essence != wanted:
            return [f"body sent as {content_type!r}, declared {media_type!r}"]
        try:
            got = json.loads(body)
        except ValueError:
            return [f"body is no JSON: {body[:80]!r}"]
        expected = {d.name: values[d] for d in body_fields}
        if not (
            isinstance(got, dict)
            and got.keys() == expected.keys()
            and all(json_equal(expected[k], got[k]) for k in expected)
        ):
            problems.append(f"JSON body {got}, declared {expected}")
    elif kind == "form":
        if essence != "application/x-www-form-urlencoded":
            return [f"body sent as {content_type!r}, declared {media_type!r}"]
        expected = [pair for d in body_fields for pair in form_pairs(d, values[d])]
        got = parse_qsl(body.decode(), keep_blank_values=True)
        if not same_pairs(expected, got):
            problems.append(f"form body {differing(got, expected)}")
    else:
        if essence != "multipart/form-data":
            return [f"body sent as {content_type!r}, declared {media_type!r}"]
        parts = multipart_parts(content_type, body)
        expected = [part for d in body_fields for part in multipart_parts_of(d, values[d])]
        for name, is_file, want in expected:
            mine = [part for part in parts if part["name"] == name]
            if not mine:
                problems.append(f"multipart field {name!r} missing")
                continue
            part = mine.pop(0)
            parts.remove(part)
            if is_file and part["filename"] is None:
                problems.append(f"multipart field {name!r} is binary but went out as a text part")
            if not is_file and part["filename"] is not None:
                problems.append(f"multipart field {name!r} went out as a file")
            if not same_pairs([(name, want)], [(name, part["text"])]):
                problems.append(f"multipart field {name!r} is {part['text']!r}, declared {want!r}")
        if parts:
            problems.append(f"multipart parts not declared: {[part['name'] for part in parts]}")
    return problems


# The examples of OpenAPI's own table of styles (a parameter "color"; RFC 6570 where the table once erred).
COLOR_ARRAY, COLOR_OBJECT = ["blue", "black", "brown"], {"R": 100, "G": 200, "B": 150}
STYLE_EXAMPLES = [
    ("path", "simple", False, COLOR_ARRAY, "blue,black,brown"),
    ("path", "simple", True, COLOR_OBJECT, "R=100,G=200,B=150"),
    ("path", "simple", False, COLOR_OBJECT, "R,100,G,200,B,150"),
    ("path", "label", False, COLOR_ARRAY, ".blue,black,brown"),
    ("path", "label", True, COLOR_ARRAY, ".blue.black.brown"),
    ("path", "label", True, COLOR_OBJECT, ".R=100.G=200.B=150"),
    ("path", "matrix", False, "blue", ";color=blue"),
    ("path", "matrix", False, COLOR_ARRAY, ";color=blue,black,brown"),
    ("path", "matrix", True, COLOR_ARRAY, ";color=blue;color=black;color=brown"),
    ("path", "matrix", True, COLOR_OBJECT, ";R=100;G=200;B=150"),
    ("query", "form", True, COLOR_ARRAY, [("color", "blue"), ("color", "black"), ("color", "brown")]),
    ("query", "form", False, COLOR_ARRAY, [("color", "blue,black,brown")]),
    ("query", "form", True, COLOR_OBJECT, [("R", "100"), ("G", "200"), ("B", "150")]),
    ("query", "form", False, COLOR_OBJECT, [("color", "R,100,G,200,B,150")]),
    ("query", "spaceDelimited", False, COLOR_ARRAY, [("color", "blue black brown")]),
    ("query", "pipeDelimited", False, COLOR_ARRAY, [("color", "blue|black|brown")]),
    ("query", "deepObject", True, COLOR_OBJECT, [("color[R]", "100"), ("color[G]", "200"), ("color[B]", "150")]),
    ("header", "simple", False, COLOR_ARRAY, "blue,black,brown"),
    ("header", "simple", True, COLOR_OBJECT, "R=100,G=200,B=150"),
    ("cookie", "form", True, "blue", [("color", "blue")]),
    ("cookie", "form", False, COLOR_ARRAY, [("color", "blue,black,brown")]),
]


@pytest.mark.parametrize(
    ("location", "style", "explode", "value", "wire"),
    STYLE_EXAMPLES,
    ids=[f"{loc}-{style}-{explode}-{type(value).__name__}" for loc, style, explode, value, _ in STYLE_EXAMPLES],
)
def test_the_expected_wire_forms_are_openapis_own_examples(location, style, explode, value, wire):
    declared = Declared("color", location, {}, {"name": "color", "in": location, "style": style, "explode": explode})
    form = {"path": path_text, "query": query_pairs, "header": header_text, "cookie": cookie_pairs}[location]
    assert form(declared, value) == wire


def test_values_that_have_no_wire_form_outside_a_body_are_told_apart():
    for location, value in [("query", [["a"]]), ("query", [{"a": 1}]), ("header", {"a": [1]}), ("cookie", {"a": 1})]:
        declared = Declared("n", location, {}, {"name": "n", "in": location})
        form = {"query": query_pairs, "header": header_text, "cookie": cookie_pairs}[location]
        with pytest.raises(NotSendable):
            form(declared, value)


# ---------------------------------------------------------------------------
# The roads


def operation_label(path, method, operation):
    return operation.get("operationId") or f"{method.upper()} {path}"


def names_the_operation(message, path, method, operation):
    if operation.get("operationId"):
        return operation["operationId"] in message
    return method.upper() in message and path in message


def shown_names(tool, road):
    """The argument names a road shows a language model, in the order of the tool's parameters."""
    if road == "langchain":
        from langchain_core.utils.function_calling import convert_to_openai_tool

        from vorel_connectors_tools.adapters import to_langchain_tool

        runner = to_langchain_tool(tool)
        return runner, list(convert_to_openai_tool(runner)["function"]["parameters"].get("properties", {}))
    from vorel_connectors_tools.adapters import to_adk_function

    declaration, runner = to_adk_function(tool)
    if road == "adk-callable":
        return runner, list((declaration.parameters.properties or {}) if declaration.parameters else {})
    from google.adk.tools import FunctionTool as AdkFunctionTool

    adk_tool = AdkFunctionTool(runner)
    adk_declaration = adk_tool._get_declaration()
    schema = adk_declaration.parameters_json_schema
    if schema is None and adk_declaration.parameters is not None:
        schema = {"properties": adk_declaration.parameters.properties or {}}
    return adk_tool, list((schema or {}).get("properties") or {})


async def call_on(road, tool, by_param):
    """Call the tool on one road with a value for each of its parameters, given as (record, value) in their order."""
    if road in ("run", "arun"):
        arguments = {param.py_name: value for param, value in by_param}
        return tool.run(**arguments) if road == "run" else await tool.arun(**arguments)
    runner, names = shown_names(tool, road)
    if not tool._parameters and names == ["placeholder"]:
        names = []  # the input model of a tool without parameters has one optional field of that name
    if len(names) != len(tool._parameters):
        raise AssertionError(f"the {road} road shows {names}, the tool has {[p.name for p in tool._parameters]}")
    arguments = {name: value for name, (_, value) in zip(names, by_param, strict=True)}
    if road == "langchain":
        return runner.invoke(arguments)
    arguments = as_gemini_gives(arguments)
    if road == "adk-callable":
        result = runner(**arguments)
        return await result if inspect.isawaitable(result) else result
    return await runner.run_async(args=arguments, tool_context=None)


async def exercise(tool, path, method, operation, road, server):
    """Call one imported operation on one road; the problems found, as texts."""
    fields = declared_fields(operation)
    declared = {(d.name, d.location): d for d in fields}
    own = {(p.name, p.location.value): p for p in tool._parameters}
    if declared.keys() != own.keys():
        return [
            f"declares {sorted(declared.keys() - own.keys())} that the tool lacks, "
            f"and the tool has {sorted(own.keys() - declared.keys())} undeclared"
        ]
    py_names = [p.py_name for p in tool._parameters]
    shared = sorted({name for name in py_names if py_names.count(name) > 1})
    if shared:
        return [f"parameters share the fields {shared}: a value cannot reach only its own place"]

    values = {d: sample(d.schema, f"t{i}") for i, d in enumerate(fields)}
    by_param = [(param, values[declared[param.name, param.location.value]]) for param in tool._parameters]
    server.state.requests.clear()
    try:
        result = await call_on(road, tool, by_param)
    except Exception as error:
        return [f"raised {type(error).__name__}: {str(error)[:300]}"]
    requests = list(server.state.requests)
    if isinstance(result, dict) and set(result) == {"error"}:
        return [f"returned the error {result['error'][:300]!r}"]
    if len(requests) != 1:
        return [f"sent {len(requests)} requests"]
    try:
        return check_request(path, method, fields, {d: values[d] for d in fields}, requests[0])
    except NotSendable as reason:
        return [f"imported, though OpenAPI gives no wire form for its {reason}"]


def import_case(file_name, variant, base_url):
    """Import every operation of a case: (path, method, operation, tool or ValueError) each, and bare exceptions."""
    imported, bare = [], []
    for path, method, operation in document_operations(document_for(file_name, variant)):
        endpoint = {"base_url": base_url, "path": path, "method": method.upper()}
        try:
            imported.append((path, method, operation, RestApiTool.from_openapi_operation(operation, endpoint)))
        except ValueError as error:
            imported.append((path, method, operation, error))
        except Exception as error:
            bare.append(f"{operation_label(path, method, operation)}: import raised {type(error).__name__}: {error}")
    return imported, bare


@pytest.fixture(scope="module")
def imports(server):
    cache: dict[tuple[str, str], Any] = {}

    def get(file_name, variant):
        if (file_name, variant) not in cache:
            cache[file_name, variant] = import_case(file_name, variant, server.url + "/doc")
        return cache[file_name, variant]

    return get


@pytest.mark.parametrize(("file_name", "variant", "road"), RUNS, ids=["-".join(run) for run in RUNS])
async def test_every_operation_goes_out_as_declared_or_is_refused_by_name(
    server, received, imports, file_name, variant, road
):
    imported, bare = imports(file_name, variant)
    problems = list(bare)
    called = 0
    for path, method, operation, tool in imported:
        label = operation_label(path, method, operation)
        if isinstance(tool, ValueError):
            if not names_the_operation(str(tool), path, method, operation):
                problems.append(f"{label}: refused without naming the operation: {tool}")
            continue
        problems += [f"{label}: {problem}" for problem in await exercise(tool, path, method, operation, road, server)]
        called += 1
    assert called, "no operation of the document was imported"
    assert not problems, f"{len(problems)} problems on {road}:\n" + "\n".join(problems[:60])


# ---------------------------------------------------------------------------
# The shapes that once cost whole groups of operations


def has_explode_false_query_array(operation):
    return any(
        param.get("in") == "query" and param.get("explode") is False and json_type(param.get("schema", {})) == "array"
        for param in operation["parameters"]
    )


@pytest.mark.parametrize("file_name", ["airflow-v3.1.yaml", "openai-v3.1.yaml"])
def test_query_arrays_that_say_explode_false_lose_no_operation(imports, file_name):
    published = {operation_label(p, m, o): tool for p, m, o, tool in imports(file_name, "as-published")[0]}
    styled = imports(file_name, "query-arrays-explode-false")[0]
    with_arrays = [(operation_label(p, m, o), tool) for p, m, o, tool in styled if has_explode_false_query_array(o)]
    assert len(with_arrays) >= 10
    imported = [label for label, tool in with_arrays if isinstance(tool, RestApiTool)]
    lost = [
        label
        for label, tool in with_arrays
        if isinstance(tool, ValueError) and isinstance(published[label], RestApiTool)
    ]
    assert not lost, f"refused with explode: false, imported as published: {lost}"
    assert len(imported) >= 0.9 * len(with_arrays), f"{len(imported)} of {len(with_arrays)} imported"


async def test_query_arrays_that_say_explode_false_go_out_comma_joined(server, imports):
    operation = next(
        o
        for p, m, o, _ in imports("airflow-v3.1.yaml", "query-arrays-explode-false")[0]
        if o["operationId"] == "get_dags"
    )
    tool = next(t for p, m, o, t in imports("airflow-v3.1.yaml", "query-arrays-explode-false")[0] if o is operation)
    assert isinstance(tool, RestApiTool), tool
    tags = next(p for p in tool._parameters if p.name == "tags")
    server.state.requests.clear()
    tool.run(**{tags.py_name: ["alpha", "beta"]})
    query = parse_qsl(urlsplit(server.state.requests[0].raw_line.split(" ")[1]).query)
    assert [pair for pair in query if pair[0] == "tags"] == [("tags", "alpha,beta")]


@pytest.mark.parametrize(
    ("file_name", "variant"),
    [
        ("airflow-v3.1.yaml", "with-path-fragments"),
        ("openai-v3.1.yaml", "with-path-fragments"),
        ("airflow-v3.1.yaml", "with-owned-header-parameters"),
        ("azure-openai-preview-v3.1.json", "with-owned-header-parameters"),
    ],
)
def test_the_variant_costs_no_operation_imported_as_published(imports, file_name, variant):
    published = [isinstance(tool, RestApiTool) for *_, tool in imports(file_name, "as-published")[0]]
    changed = imports(file_name, variant)[0]
    assert [isinstance(tool, RestApiTool) for *_, tool in changed] == published
    assert sum(published) >= 20


SPELLINGS = [
    (file_name, variant)
    for variant in ("items-spelled-through-all-of-and-any-of", "enums-as-const-alternatives")
    for file_name in ("airflow-v3.1.yaml", "openai-v3.1.yaml")
]


def reading(param):
    """What a tool makes of a parameter: its place, its type and the type of its items."""
    return param.name, param.location, param.param_type, (param.items or {}).get("type")


@pytest.mark.parametrize(("file_name", "variant"), SPELLINGS, ids=["-".join(case) for case in SPELLINGS])
def test_a_schema_spelled_another_way_loses_no_operation(imports, file_name, variant):
    published = imports(file_name, "as-published")[0]
    spelled = imports(file_name, variant)[0]
    lost, changed = [], []
    for (path, method, operation, tool), (*_, other) in zip(published, spelled, strict=True):
        if not isinstance(tool, RestApiTool):
            continue
        label = operation_label(path, method, operation)
        if not isinstance(other, RestApiTool):
            lost.append(f"{label}: {other}")
        elif [reading(p) for p in other._parameters] != [reading(p) for p in tool._parameters]:
            changed.append(label)
    assert not lost, f"imported as published, refused as {variant}:\n" + "\n".join(lost[:20])
    assert not changed, f"parameters read otherwise as {variant}: {changed[:20]}"


@pytest.mark.parametrize("file_name", ["airflow-v3.1.yaml", "openai-v3.1.yaml"])
def test_request_bodies_that_give_properties_without_a_type_are_read_as_objects(imports, file_name):
    published = imports(file_name, "as-published")[0]
    untyped = imports(file_name, "bodies-without-type")[0]
    with_body = 0
    for (path, method, operation, tool), (_, _, _, plain) in zip(published, untyped, strict=True):
        if not isinstance(tool, RestApiTool) or not any(p.location.value == "body" for p in tool._parameters):
            continue
        with_body += 1
        label = operation_label(path, method, operation)
        assert isinstance(plain, RestApiTool), f"{label}: {plain}"
        assert [(p.name, p.location) for p in plain._parameters] == [(p.name, p.location) for p in tool._parameters]
    assert with_body >= 10


def test_the_published_body_without_a_type_is_imported(imports):
    # The AI provider's document itself gives one request body as properties without a type.
    ((operation, tool),) = [
        (o, t)
        for _, _, o, t in imports("openai-v3.1.yaml", "as-published")[0]
        if o["operationId"] == "createConversationItems"
    ]
    schema = next(iter(operation["requestBody"]["content"].values()))["schema"]
    assert "type" not in schema and "properties" in schema
    assert isinstance(tool, RestApiTool), tool
    assert {p.name for p in tool._parameters if p.location.value == "body"} == set(schema["properties"])


# Fields whose refusal loses nothing: an `anyOf` whose members all accept text (any model name, or one of a list),
# or `allOf` members that differ only in annotations or in accepting null. Such a field is no reason to refuse its
# operation (another field may still be).
NOTHING_LOST = [
    *[
        ("openai-v3.1.yaml", op_id, "model")
        for op_id in [
            "createAssistant",
            "modifyAssistant",
            "createSpeech",
            "createTranscription",
            "createTranslation",
            "createCompletion",
            "createFineTuningJob",
            "createImage",
            "createImageVariation",
            "accept-realtime-call",
            "createThreadAndRun",
            "createRun",
            "createVideo",
            "Compactconversation",
        ]
    ],
    ("openai-v3.1.yaml", "createChatCompletion", "top_logprobs"),
    ("openai-v3.1.yaml", "createResponse", "top_logprobs"),
    ("azure-openai-v3.0.json", "ChatCompletions_Create", "frequency_penalty"),
    ("azure-openai-preview-v3.1.json", "ChatCompletions_Create", "frequency_penalty"),
    ("azure-openai-preview-v3.1.json", "Create_Assistant", "model"),
    ("azure-openai-preview-v3.1.json", "Modify_Assistant", "model"),
    ("azure-openai-preview-v3.1.json", "create_realtimeSession", "voice"),
]
# Alternatives of one JSON type none of which accepts every value of the others (one of a list of texts or a text
# of a pattern; a date-time or the text "default"): no member can stand for the rest, so they stay refused by name.
NO_WIDEST_MEMBER = [
    ("airflow-v3.1.yaml", "list_dag_warnings", "warning_type"),
    ("airflow-v3.1.yaml", "set_task_state_store", "expires_at"),
]


def leaf_types(schema):
    """The JSON types of a schema's non-null alternatives, nested `anyOf`/`oneOf` flattened."""
    schema = merged(schema)
    members = (schema.get("anyOf") or []) + (schema.get("oneOf") or [])
    if members and not schema.get("type"):
        return {kind for member in members for kind in leaf_types(member)}
    kind = json_type(schema)
    return set() if kind == "null" else {kind}


@pytest.mark.parametrize(
    ("file_name", "op_id", "field"), NOTHING_LOST, ids=[f"{f}-{o}-{n}" for f, o, n in NOTHING_LOST]
)
def test_no_operation_is_refused_for_a_field_whose_refusal_loses_nothing(imports, file_name, op_id, field):
    ((operation, tool),) = [
        (o, t) for _, _, o, t in imports(file_name, "as-published")[0] if o.get("operationId") == op_id
    ]
    (declared,) = [d for d in declared_fields(operation) if d.name == field]
    assert len(leaf_types(declared.schema)) == 1  # one JSON type, however the schema spells it
    if isinstance(tool, ValueError):
        assert f"'{field}'" not in str(tool), str(tool)


@pytest.mark.parametrize(
    ("file_name", "op_id", "field"), NO_WIDEST_MEMBER, ids=[f"{f}-{o}-{n}" for f, o, n in NO_WIDEST_MEMBER]
)
def test_alternatives_that_no_member_stands_for_stay_refused_by_name(imports, file_name, op_id, field):
    (tool,) = [t for _, _, o, t in imports(file_name, "as-published")[0] if o.get("operationId") == op_id]
    assert isinstance(tool, ValueError)
    assert f"'{op_id}'" in str(tool) and f"'{field}'" in str(tool) and "'anyOf'" in str(tool), str(tool)


@pytest.mark.parametrize("file_name", DOCUMENTS[:4])
def test_the_readme_recipe_imports_each_document_as_printed(imports, capsys, file_name):
    recipe = readme_recipe()
    assert '"openapi.json"' in recipe and "json.load(file)" in recipe
    recipe = recipe.replace('"openapi.json"', repr(str(OPENAPI_FIXTURES / file_name)))
    if not file_name.endswith(".json"):  # "A YAML document loads the same way with yaml.safe_load"
        recipe = "import yaml\n" + recipe.replace("json.load(file)", "yaml.safe_load(file)")
    namespace: dict[str, Any] = {}
    exec(compile(recipe, "README.md", "exec"), namespace)
    imported = imports(file_name, "as-published")[0]
    assert [tool.name for tool in namespace["tools"]] == [t.name for *_, t in imported if isinstance(t, RestApiTool)]
    refused = [(path, method, operation) for path, method, operation, t in imported if isinstance(t, ValueError)]
    skipped = capsys.readouterr().out.splitlines()
    assert len(skipped) == len(refused)
    for line, (path, method, operation) in zip(skipped, refused, strict=True):
        assert line.startswith(f"skipped {method.upper()} {path}: ")
        assert names_the_operation(line.split(": ", 1)[1], path, method, operation)
