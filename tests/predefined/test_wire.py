"""RestApiTool on the wire: each value in the form its operation declares, at its own place, or refused by name.

Every case is checked at the local REST server, on the raw request line, headers and body it received.
"""

import json

import pytest

from vorel_connectors_tools.predefined import ApiParameter, RestApiTool, _wire

FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data"


def imported(operation, base_url="http://h", path="/json/op", method="POST"):
    return RestApiTool.from_openapi_operation(
        {"operationId": "op", **operation}, {"base_url": base_url, "path": path, "method": method}
    )


def query_param(schema, **declared):
    return {"name": "opt_fields", "in": "query", "schema": schema, **declared}


def target(request):
    """The request target as sent: the raw path and query of the request line."""
    return request.raw_line.split(" ")[1]


def body_of(schema, media_type, **media):
    return {"requestBody": {"content": {media_type: {"schema": schema, **media}}}}


STRINGS = {"type": "array", "items": {"type": "string"}}

# ---------------------------------------------------------------------------
# Query styles


@pytest.mark.parametrize(
    ("declared", "value", "query"),
    [
        ({}, ["name", "notes"], "opt_fields=name&opt_fields=notes"),
        ({"style": "form"}, ["name", "notes"], "opt_fields=name&opt_fields=notes"),
        ({"explode": True}, ["name", "notes"], "opt_fields=name&opt_fields=notes"),
        ({"style": "form", "explode": False}, ["name", "notes"], "opt_fields=name,notes"),
        ({"explode": False}, ["a,b", "c d", "e|f"], "opt_fields=a%2Cb,c+d,e%7Cf"),
        ({"style": "spaceDelimited"}, ["name", "notes"], "opt_fields=name%20notes"),
        ({"style": "spaceDelimited", "explode": True}, ["name", "notes"], "opt_fields=name&opt_fields=notes"),
        ({"style": "pipeDelimited"}, ["name", "notes"], "opt_fields=name|notes"),
        ({"style": "pipeDelimited", "explode": False}, ["a|b", "c"], "opt_fields=a%7Cb|c"),
        ({"explode": False}, [True, 2, 2.5], "opt_fields=true,2,2.5"),
        ({"explode": False}, [], "opt_fields="),
        ({}, [], ""),
        ({"explode": False}, "name,notes", "opt_fields=name%2Cnotes"),
    ],
    ids=[
        "default-form-exploded",
        "form",
        "explode-true",
        "form-not-exploded",
        "items-keep-their-delimiters-encoded",
        "space-delimited",
        "space-delimited-exploded",
        "pipe-delimited",
        "pipe-delimited-items-encoded",
        "booleans-and-numbers-as-json-writes-them",
        "empty-array-not-exploded",
        "empty-array-exploded",
        "a-text-is-one-value",
    ],
)
async def test_query_arrays_go_out_in_their_declared_style(server, received, call, declared, value, query):
    tool = imported({"parameters": [query_param(STRINGS, **declared)]}, server.url, method="GET")
    result = await call(tool, opt_fields=value)
    assert "error" not in result
    assert target(received[0]) == "/json/op" + (f"?{query}" if query else "")


async def test_query_pieces_follow_a_query_the_path_already_holds(server, received, call):
    tool = imported({"parameters": [query_param(STRINGS, explode=False)]}, server.url, path="/json/op?v=2")
    await call(tool, opt_fields=["a", "b"])
    assert target(received[0]) == "/json/op?v=2&opt_fields=a,b"


# A path key may hold a fragment that tells operations on one path apart; no request carries it.
FIELDS_QUERY = {"name": "fields", "in": "query", "required": True, "schema": {"type": "string"}}
FILE_ID = {"name": "file_id", "in": "path", "required": True, "schema": {"type": "string"}}


@pytest.mark.parametrize(
    ("path", "target_sent"),
    [
        ("/json/files/{file_id}#get_shared_link", "/json/files/12345?fields=shared_link"),
        ("/json/files/{file_id}#", "/json/files/12345?fields=shared_link"),
        ("/json/files/{file_id}#a?b=c", "/json/files/12345?fields=shared_link"),
        ("/json/files/{file_id}?beta=true", "/json/files/12345?beta=true&fields=shared_link"),
        ("/json/files/{file_id}?beta=true#v2", "/json/files/12345?beta=true&fields=shared_link"),
        ("/json/files/{file_id}?", "/json/files/12345?fields=shared_link"),
    ],
    ids=[
        "fragment",
        "empty-fragment",
        "query-inside-the-fragment",
        "query-in-the-path-key",
        "query-then-fragment",
        "empty-query",
    ],
)
async def test_the_declared_query_follows_the_path_whatever_the_path_key_holds(
    server, received, road, path, target_sent
):
    tool = imported({"parameters": [FILE_ID, FIELDS_QUERY]}, server.url, path=path, method="GET")
    result = await road(tool, file_id="12345", fields="shared_link")
    assert "error" not in result, result
    assert len(received) == 1 and target(received[0]) == target_sent


# ---------------------------------------------------------------------------
# Path and header arrays (style "simple")


async def test_path_and_header_arrays_are_joined_by_commas(server, received, call):
    operation = {
        "parameters": [
            {"name": "ids", "in": "path", "required": True, "schema": STRINGS},
            {"name": "X-Tags", "in": "header", "schema": {"type": "array", "items": {"type": "integer"}}},
        ]
    }
    tool = imported(operation, server.url, path="/json/items/{ids}", method="GET")
    await call(tool, ids=["a/b", "c,d", "e"], X_Tags=[1, 2])
    assert target(received[0]) == "/json/items/a%2Fb,c%2Cd,e"
    assert received[0].headers["x-tags"] == "1,2"


# ---------------------------------------------------------------------------
# Form bodies


@pytest.mark.parametrize(
    ("encoding", "body"),
    [
        ({}, b"fields=a&fields=b&n=1"),
        ({"fields": {"explode": False}}, b"fields=a,b&n=1"),
        ({"fields": {"style": "pipeDelimited"}}, b"fields=a|b&n=1"),
        ({"fields": {"style": "spaceDelimited"}}, b"fields=a%20b&n=1"),
    ],
    ids=["default", "form-not-exploded", "pipe-delimited", "space-delimited"],
)
async def test_form_body_fields_go_out_in_the_style_their_encoding_declares(server, received, call, encoding, body):
    schema = {"type": "object", "properties": {"fields": STRINGS, "n": {"type": "integer"}}}
    tool = imported(body_of(schema, FORM, encoding=encoding), server.url)
    await call(tool, fields=["a", "b"], n=1)
    assert (received[0].headers["content-type"], received[0].body) == (FORM, body)


# ---------------------------------------------------------------------------
# Refused at import, by name


def refusal(operation, path="/p"):
    with pytest.raises(ValueError) as caught:
        imported(operation, path=path)
    return str(caught.value)


OBJECT = {"type": "object", "properties": {"a": {"type": "string"}}}
ITEMS_THAT_ARE_OBJECTS = {
    "typed": OBJECT,
    "properties-only": {"properties": {"a": {}}},
    "additional-properties": {"additionalProperties": {"type": "string"}},
    "all-of": {"allOf": [{"properties": {"a": {}}}, {"required": ["a"]}]},
    "one-of": {"oneOf": [{"type": "string"}, OBJECT]},
    "any-of-all-of": {"anyOf": [{"allOf": [OBJECT]}, {"type": "integer"}]},
    "type-list": {"type": ["object", "null"]},
}


@pytest.mark.parametrize("items", list(ITEMS_THAT_ARE_OBJECTS.values()), ids=list(ITEMS_THAT_ARE_OBJECTS))
@pytest.mark.parametrize("place", ["query", "header", "path", "form", "multipart"])
def test_arrays_of_objects_outside_a_json_body_are_refused_however_spelled(place, items):
    schema = {"type": "array", "items": items}
    if place in ("form", "multipart"):
        operation = body_of({"type": "object", "properties": {"x": schema}}, FORM if place == "form" else MULTIPART)
        where = (
            f"'requestBody/content/{(FORM if place == 'form' else MULTIPART).replace('/', '~1')}/schema/properties/x'"
        )
    else:
        operation = {"parameters": [{"name": "x", "in": place, "required": True, "schema": schema}]}
        where = "'parameters/0'"
    message = refusal(operation, path="/p/{x}" if place == "path" else "/p")
    assert message.startswith("OpenAPI operation 'op' has ") and f"'x' at {where} that" in message
    assert "gives objects" in message


@pytest.mark.parametrize(
    ("operation", "says"),
    [
        (
            {"parameters": [query_param({"type": "array", "items": STRINGS})]},
            "parameter 'opt_fields' at 'parameters/0' that is a query parameter that gives lists of lists",
        ),
        (
            {"parameters": [query_param({"type": "array", "prefixItems": [{"type": "string"}, STRINGS]})]},
            "that is a query parameter that gives lists of lists",
        ),
        (
            body_of({"type": "object", "properties": {"m": {"type": "array", "items": STRINGS}}}, MULTIPART),
            "body field 'm' at 'requestBody/content/multipart~1form-data/schema/properties/m' that gives lists",
        ),
        (
            {"parameters": [query_param({"type": "object", "additionalProperties": True}, style="deepObject")]},
            "that is a query parameter of type 'object'",
        ),
        (
            {"parameters": [query_param(STRINGS, style="deepObject")]},
            "that is a query parameter of style 'deepObject', which the tool does not send; a query parameter "
            "goes out in style 'form' or 'spaceDelimited' or 'pipeDelimited'",
        ),
        (
            {"parameters": [{"name": "id", "in": "path", "required": True, "style": "label"}]},
            "that is a path parameter of style 'label'",
        ),
        (
            {"parameters": [{"name": "id", "in": "path", "required": True, "style": "matrix"}]},
            "that is a path parameter of style 'matrix'",
        ),
        ({"parameters": [{"name": "X-A", "in": "header", "style": "form"}]}, "that is a header parameter of style"),
        ({"parameters": [{"name": "c", "in": "cookie", "style": "simple"}]}, "that is a cookie of style 'simple'"),
        ({"parameters": [query_param(STRINGS, explode="no")]}, "that has an explode of 'no', which is no boolean"),
        (
            body_of({"type": "object", "properties": {"f": STRINGS}}, FORM, encoding={"f": {"style": "deepObject"}}),
            "body field 'f' at 'requestBody/content/application~1x-www-form-urlencoded/encoding/f' that is a form "
            "field of style 'deepObject'",
        ),
        (
            {"parameters": [{"name": "filter[status]", "in": "header"}]},
            "parameter 'filter[status]' at 'parameters/0' that is a header parameter whose name cannot name a header",
        ),
        (
            {"parameters": [{"name": "q", "in": "query"}, {"name": "q", "in": "query"}]},
            "parameter 'q' at 'parameters/1' that is declared in 'query' a second time",
        ),
        (
            {"parameters": [{"name": "X-Id", "in": "header"}, {"name": "x-id", "in": "header"}]},
            "parameter 'x-id' at 'parameters/1' that is declared in 'header' a second time",
        ),
        (
            {"parameters": [{"name": "q", "in": "query", "content": {"application/json": {"schema": STRINGS}}}]},
            "parameter 'q' at 'parameters/0' that is given by 'content' (a media type), which the tool does not send",
        ),
        (
            {
                "parameters": [
                    {"name": "X-Q", "in": "header", "content": {"text/plain": {"schema": {"type": "string"}}}}
                ]
            },
            "parameter 'X-Q' at 'parameters/0' that is given by 'content' (a media type), which the tool does not send",
        ),
    ],
    ids=[
        "query-array-of-arrays",
        "query-tuple-holding-an-array",
        "multipart-array-of-arrays",
        "query-deep-object",
        "query-array-deep-object",
        "path-label",
        "path-matrix",
        "header-form",
        "cookie-simple",
        "explode-no-boolean",
        "form-field-deep-object",
        "header-name-no-token",
        "query-declared-twice",
        "header-declared-twice-in-other-case",
        "query-given-by-json-content",
        "header-given-by-text-content",
    ],
)
def test_forms_the_tool_does_not_send_are_refused_by_name(operation, says):
    has_path = any(p.get("in") == "path" for p in operation.get("parameters", []))
    message = refusal(operation, path="/p/{id}" if has_path else "/p")
    assert message.startswith("OpenAPI operation 'op' has ") and says in message


BINARY_FIELDS = {
    "format-binary": {"type": "string", "format": "binary"},
    "content-encoding": {"type": "string", "contentEncoding": "base64"},
    "content-media-type": {"type": "string", "contentMediaType": "image/png"},
    "array-of-files": {"type": "array", "items": {"type": "string", "format": "binary"}},
    "all-of-binary": {"allOf": [{"type": "string"}, {"format": "binary"}]},
}


@pytest.mark.parametrize("schema", list(BINARY_FIELDS.values()), ids=list(BINARY_FIELDS))
def test_multipart_fields_declared_as_bytes_are_refused(schema):
    message = refusal(
        body_of({"type": "object", "properties": {"file": schema, "note": {"type": "string"}}}, MULTIPART)
    )
    assert message.startswith(
        "OpenAPI operation 'op' has a schema for body field 'file' at "
        "'requestBody/content/multipart~1form-data/schema/properties/file' that declares bytes (a file)"
    )


def test_multipart_part_of_another_content_type_is_refused():
    operation = body_of(
        {"type": "object", "properties": {"pic": {"type": "string"}}},
        MULTIPART,
        encoding={"pic": {"contentType": "image/png"}},
    )
    assert "body field 'pic' at 'requestBody/content/multipart~1form-data/encoding/pic' that is a part of content " in (
        refusal(operation)
    )


async def test_multipart_text_fields_and_a_text_plain_part_are_sent(server, received, call):
    operation = body_of(
        {"type": "object", "properties": {"note": {"type": "string"}, "tags": STRINGS}},
        MULTIPART,
        encoding={"note": {"contentType": "text/plain; charset=utf-8"}},
    )
    result = await call(imported(operation, server.url), note="hi", tags=["a", "b"])
    assert [(part["name"], part["text"], part["filename"]) for part in result["multipart"]] == [
        ("note", "hi", None),
        ("tags", "a", None),
        ("tags", "b", None),
    ]


# ---------------------------------------------------------------------------
# Path templates


@pytest.mark.parametrize("name", ["x:y", "x!r", "a:b:c", "v!s:>3"], ids=["colon", "conversion", "colons", "both"])
async def test_path_parameters_named_like_format_specifications_are_filled(server, received, call, name):
    tool = imported(
        {"parameters": [{"name": name, "in": "path", "required": True}]}, server.url, path="/json/i/{" + name + "}"
    )
    result = await call(tool, **{tool._parameters[0].py_name: "v 1"})
    assert "error" not in result and target(received[0]) == "/json/i/v%201"


@pytest.mark.parametrize(
    ("path", "parameters", "says"),
    [
        ("/p/{id}", [], "has a path template '/p/{id}' whose field 'id' no path parameter fills"),
        (
            "/p/{id:int}",
            [{"name": "id", "in": "path", "required": True}],
            "whose field 'id:int' no path parameter fills",
        ),
        (
            "/p",
            [{"name": "id", "in": "path", "required": True}],
            "parameter 'id' at 'parameters/0' that is a path parameter that the path template '/p' has no field for",
        ),
        ("/p/{", [], "has a path template '/p/{' that is malformed"),
        (
            "/p/{id}#{part}",
            [{"name": "id", "in": "path", "required": True}, {"name": "part", "in": "path", "required": True}],
            "parameter 'part' at 'parameters/1' that is a path parameter that the path template '/p/{id}#{part}' has "
            "no field for",
        ),
    ],
    ids=[
        "field-without-parameter",
        "field-with-a-format-specification",
        "parameter-without-field",
        "malformed",
        "field-in-the-fragment",
    ],
)
def test_path_templates_and_path_parameters_must_fill_each_other(path, parameters, says):
    message = refusal({"parameters": parameters}, path=path)
    assert message.startswith("OpenAPI operation 'op' has ") and says in message


# ---------------------------------------------------------------------------
# Values that cannot go out: refused at the call, nothing sent


def direct(server, *parameters, path="/json/d", content_type=None):
    return RestApiTool(
        "direct",
        "d",
        {"base_url": server.url, "path": path, "method": "POST"},
        list(parameters),
        default_headers={"Content-Type": content_type} if content_type else None,
    )


@pytest.mark.parametrize(
    ("location", "value", "content_type", "error"),
    [
        ("query", {"a": "v"}, None, "Query parameter 'x' holds an object, which a query cannot carry"),
        ("query", [{"a": "v"}], None, "Query parameter 'x' holds an object, which a query cannot carry"),
        ("query", [[1, 2]], None, "Query parameter 'x' holds a list of lists, which a query cannot carry"),
        ("body", [[1, 2]], FORM, "Body field 'x' holds a list of lists, which a form-encoded body cannot carry"),
        ("body", [[1, 2]], MULTIPART, "Body field 'x' holds a list of lists, which a multipart body cannot carry"),
        ("path", {"a": "v"}, None, "A path parameter holds an object, which a path segment cannot carry"),
        ("path", [[1], [2]], None, "A path parameter holds a list of lists, which a path segment cannot carry"),
        ("header", {"a": "v"}, None, "Header parameter 'x' holds an object, which a header cannot carry"),
    ],
    ids=[
        "query-object",
        "query-list-of-objects",
        "query-list-of-lists",
        "form-list-of-lists",
        "multipart-list-of-lists",
        "path-object",
        "path-list-of-lists",
        "header-object",
    ],
)
async def test_values_that_would_go_out_as_python_text_send_nothing(
    server, received, call, location, value, content_type, error
):
    parameter = ApiParameter(name="x", py_name="x", location=location)
    tool = direct(server, parameter, path="/json/{x}" if location == "path" else "/json/d", content_type=content_type)
    assert await call(tool, x=value) == {"error": error}
    assert received == []


# Values whose URL passes the HTTP client's limit of 65,536 characters; each non-ASCII character takes six once
# percent-encoded.
LONG_VALUES = {"70000-characters": "a" * 70_000, "20000-non-ascii-characters": "\u00e9" * 20_000}


@pytest.mark.parametrize("location", ["query", "path"])
@pytest.mark.parametrize("value", list(LONG_VALUES.values()), ids=list(LONG_VALUES))
async def test_a_value_too_long_for_a_url_returns_the_error_and_sends_nothing(server, received, road, location, value):
    connections = len(server.state.connections)
    parameter = ApiParameter(name="x", py_name="x", location=location, required=True)
    tool = direct(server, parameter, path="/json/{x}" if location == "path" else "/json/d")
    assert await road(tool, x=value) == {
        "error": "The request URL cannot be sent: URL too long; the path and query values of this call make it "
        "longer than the HTTP client takes"
    }
    assert received == [] and len(server.state.connections) == connections  # not even a connection


async def test_a_long_value_within_the_url_limit_is_sent_whole(server, received, call):
    tool = direct(server, ApiParameter(name="x", py_name="x", location="query"))
    await call(tool, x="a" * 60_000)
    assert received[0].raw_line.split(" ")[1] == "/json/d?x=" + "a" * 60_000


@pytest.mark.parametrize(
    ("location", "param_type", "content_type", "value"),
    [
        ("path", "string", None, "a\ud800b"),
        ("query", "array", None, ["fine", "a\udfffb"]),
        ("body", "object", None, {"nested": [{"deeper": "a\ud800"}]}),
        ("body", "object", None, {"key\udc00": 1}),
        ("body", "string", FORM, "a\ud800"),
        ("body", "array", MULTIPART, ["a\ud800"]),
    ],
    ids=["path", "query-array-item", "json-nested", "json-key", "form", "multipart"],
)
async def test_a_text_utf8_cannot_encode_returns_the_error_and_sends_nothing(
    server, received, road, location, param_type, content_type, value
):
    # A model's JSON can escape half a surrogate pair ("\ud800"); no URL or body can carry it.
    parameter = ApiParameter(name="x", py_name="x", location=location, param_type=param_type, required=True)
    tool = direct(server, parameter, path="/json/{x}" if location == "path" else "/json/d", content_type=content_type)
    noun = {"path": "Path parameter", "query": "Query parameter", "body": "Body field"}[location]
    assert await road(tool, x=value) == {
        "error": f"{noun} 'x' holds a text that UTF-8 cannot encode (a lone surrogate such as '\\ud800'), which no "
        "request can carry"
    }
    assert received == []


@pytest.mark.parametrize(
    ("param_type", "value"),
    [("number", float("nan")), ("number", float("-inf")), ("object", {"scores": [1.5, float("inf")]})],
    ids=["nan", "minus-infinity", "nested-infinity"],
)
async def test_a_number_json_cannot_write_returns_the_error_and_sends_nothing(
    server, received, road, param_type, value
):
    # Python's JSON reader, which frameworks parse a model's arguments with, takes NaN and Infinity.
    tool = direct(server, ApiParameter(name="x", py_name="x", location="body", param_type=param_type, required=True))
    assert await road(tool, x=value) == {
        "error": "Body field 'x' holds a number that JSON cannot write (NaN or an infinity)"
    }
    assert received == []


async def test_a_json_body_the_encoder_writes_is_not_walked_value_by_value(server, received, call, monkeypatch):
    # Walking every value of a body in Python, to find NaN or a lone surrogate before the JSON encoder does, made a
    # body of 5,000 small objects cost some 50 ms per call; the encoder tells whether it can write the body at its
    # own speed, and only a body it cannot write is walked, to name the field (see the two tests above).
    walked = []
    monkeypatch.setattr(_wire, "holds_unencodable_text", lambda value: walked.append(value) or False)
    monkeypatch.setattr(_wire, "holds_non_finite_number", lambda value: walked.append(value) or False)
    tool = direct(server, ApiParameter(name="x", py_name="x", location="body", param_type="array", required=True))
    items = [{"id": index, "tags": ["a", "\u00e9"], "score": 1.5} for index in range(50)]
    await call(tool, x=items)
    assert walked == [] and json.loads(received[0].body) == {"x": items}


async def test_a_body_that_holds_itself_is_not_walked_forever(server, received, call):
    # `run` checks no types; a value holding itself still fails as the JSON encoder fails it, not in a loop.
    looped: list = ["a"]
    looped.append(looped)
    tool = direct(server, ApiParameter(name="x", py_name="x", location="body"))
    with pytest.raises(ValueError, match="Circular reference"):
        await call(tool, x=looped)
    assert received == []


HEADER_VALUES = {
    "non-ascii": "caf\u00e9-secret",
    "line-feed": "a\nInjected: secret",
    "carriage-return": "a\rsecret",
    "nul": "a\x00secret",
    "leading-blank": " secret",
}


@pytest.mark.parametrize("value", list(HEADER_VALUES.values()), ids=list(HEADER_VALUES))
async def test_header_value_a_header_cannot_carry_sends_nothing_and_is_not_echoed(server, received, call, value):
    tool = imported({"parameters": [{"name": "X-Token", "in": "header"}]}, server.url)
    result = await call(tool, X_Token=value)
    assert result == {
        "error": "Header parameter 'X-Token' has a value that cannot stand in a header: it holds a line break, "
        "another control character or a character outside ASCII, or white space at either end"
    }
    assert "secret" not in result["error"] and received == []


async def test_header_name_a_header_cannot_have_sends_nothing(server, received, call):
    tool = direct(server, ApiParameter(name="filter[status]", py_name="status", location="header"))
    assert await call(tool, status="open") == {
        "error": "Header parameter 'filter[status]' has a name that cannot name a header"
    }
    assert received == []


async def test_a_style_the_location_does_not_take_sends_nothing(server, received, call):
    tool = direct(server, ApiParameter(name="x", py_name="x", location="query", style="deepObject"))
    assert await call(tool, x={"a": 1}) == {
        "error": "Parameter 'x' has the style 'deepObject', which the tool does not send in the query"
    }
    assert received == []


async def test_parameters_without_a_style_go_out_as_they_always_have(server, received, call):
    tool = direct(
        server,
        ApiParameter(name="q", py_name="q", location="query", param_type="array"),
        ApiParameter(name="X-Flag", py_name="flag", location="header", param_type="boolean"),
        ApiParameter(name="id", py_name="id", location="path"),
    )
    tool._endpoint.path = "/json/{id}"
    await call(tool, q=["a b", True], flag=True, id=5)
    assert target(received[0]) == "/json/5?q=a+b&q=true"
    assert received[0].headers["x-flag"] == "True"


# ---------------------------------------------------------------------------
# Headers the HTTP layer owns: no value from a parameter frames the body, sets its encoding or moves the request

# In spellings documents give them: OpenAPI's three ignored names, then those the HTTP client writes.
OWNED_HEADERS = [
    "Accept",
    "content-type",
    "AUTHORIZATION",
    "Content-Length",
    "Transfer-Encoding",
    "Content-Encoding",
    "Connection",
    "Keep-Alive",
    "Proxy-Connection",
    "TE",
    "Trailer",
    "Upgrade",
    "host",
    "Expect",
]
TRACE_HEADER = {"name": "X-Trace", "in": "header", "schema": {"type": "string"}}
NOTE_BODY = body_of(
    {"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}, "pinned": {"type": "boolean"}}},
    "application/json",
)


def owned_header(name):
    return {"name": name, "in": "header", "required": True, "schema": {"type": "string"}}


def check_framing(request, server):
    """The request's framing and target are the HTTP client's own: its body whole, under its length, at the server."""
    headers = request.headers
    assert "transfer-encoding" not in headers and "content-encoding" not in headers
    assert headers.get("content-length", "0") == str(len(request.body))
    assert headers["host"] == f"127.0.0.1:{server.port}"


@pytest.mark.parametrize("name", OWNED_HEADERS)
def test_header_parameters_the_http_layer_owns_are_not_offered(name):
    tool = imported({"parameters": [owned_header(name), TRACE_HEADER], **NOTE_BODY})
    assert [(p.name, p.location.value) for p in tool._parameters] == [
        ("X-Trace", "header"),
        ("text", "body"),
        ("pinned", "body"),
    ]
    assert list(tool.input_schema.model_fields) == ["X_Trace", "text", "pinned"]


async def test_an_operation_declaring_every_owned_header_sends_its_body_as_declared(server, received, road):
    operation = {"parameters": [*map(owned_header, OWNED_HEADERS), TRACE_HEADER], **NOTE_BODY}
    result = await road(imported(operation, server.url), X_Trace="t-1", text="hello", pinned=True)
    assert "error" not in result, result
    (request,) = received
    assert request.body == b'{"text":"hello","pinned":true}'
    assert request.headers["content-type"] == "application/json" and request.headers["x-trace"] == "t-1"
    assert "authorization" not in request.headers
    check_framing(request, server)


@pytest.mark.parametrize(
    ("name", "value", "body"),
    [
        ("Content-Length", "5", {"text": "hello world"}),
        ("Content-Length", "999", {"text": "hello"}),
        ("Content-Length", "5", {}),
        ("Transfer-Encoding", "chunked", {"text": "hello"}),
        ("Content-Encoding", "gzip", {"text": "hello"}),
        ("Content-Type", FORM, {"text": "hello"}),
        ("content-type", MULTIPART, {"text": "hello"}),
        ("Content-Type", "text/xml", {"text": "hello"}),
        ("Host", "internal.example", {"text": "hello"}),
        ("Connection", "close", {"text": "hello"}),
        ("Upgrade", "websocket", {"text": "hello"}),
        ("Expect", "100-continue", {"text": "hello"}),
        ("TE", "gzip", {}),
    ],
    ids=[
        "content-length-short",
        "content-length-long",
        "content-length-without-body",
        "transfer-encoding",
        "content-encoding",
        "content-type-form",
        "content-type-multipart",
        "content-type-unencodable",
        "host",
        "connection",
        "upgrade",
        "expect",
        "te",
    ],
)
async def test_a_header_parameter_the_http_layer_owns_is_not_sent_from_a_value(
    server, received, road, name, value, body
):
    # A tool built directly offers such a parameter; the value a model gives it goes nowhere.
    tool = direct(
        server,
        ApiParameter(name=name, py_name="h", location="header"),
        ApiParameter(name="text", py_name="text", location="body"),
    )
    result = await road(tool, h=value, **body)
    assert "error" not in result, result
    (request,) = received
    assert request.headers.get(name.lower()) != value
    assert request.body == (b'{"text":"' + body["text"].encode() + b'"}' if body else b"")
    if body:
        assert request.headers["content-type"] == "application/json"
    check_framing(request, server)


@pytest.mark.parametrize(
    ("options", "content_type", "headers", "body"),
    [
        ({"default_headers": {"Content-Length": "5"}}, None, {}, ("json", {"text": "hello world"})),
        ({"header_provider": lambda: {"transfer-encoding": "chunked"}}, None, {}, ("json", {"text": "hello world"})),
        ({"default_headers": {"Content-Encoding": "gzip"}}, None, {}, ("json", {"text": "hello world"})),
        (
            {"auth_config": {"auth_type": "api_key", "token": "5", "api_key_header": "Content-Length"}},
            None,
            {},
            ("json", {"text": "hello world"}),
        ),
        (
            {"default_headers": {"Content-Type": "application/vnd.api+json"}},
            FORM,
            {"content-type": "application/vnd.api+json"},
            ("json", {"text": "hello world"}),
        ),
        (
            {"header_provider": lambda: {"Content-Type": FORM}},
            "application/json",
            {"content-type": FORM},
            ("form", [["text", "hello world"]]),
        ),
        (
            {"default_headers": {"Host": "api.internal"}},
            None,
            {"host": "api.internal"},
            ("json", {"text": "hello world"}),
        ),
    ],
    ids=[
        "default-content-length",
        "provider-transfer-encoding",
        "default-content-encoding",
        "api-key-under-content-length",
        "default-content-type-over-the-models",
        "provider-content-type-over-the-models",
        "default-host-kept",
    ],
)
async def test_headers_the_caller_configures(server, received, call, options, content_type, headers, body):
    # Framing and coding headers are dropped from every source; a Content-Type and a Host the caller gives are kept,
    # and the caller's Content-Type decides the body's encoding, whatever Content-Type a model gives.
    tool = RestApiTool(
        "configured",
        "c",
        {"base_url": server.url, "path": "/json/c", "method": "POST"},
        [
            {"name": "Content-Type", "py_name": "content_type", "location": "header"},
            {"name": "text", "py_name": "text", "location": "body"},
        ],
        **options,
    )
    result = await call(tool, content_type=content_type, text="hello world")
    assert "error" not in result, result
    (request,) = received
    for name, value in headers.items():
        assert request.headers[name] == value
    encoding, content = body
    assert (encoding, result["json"] if encoding == "json" else result["form"]) == (encoding, content)
    assert "transfer-encoding" not in request.headers and "content-encoding" not in request.headers
    assert request.headers["content-length"] == str(len(request.body))


# ---------------------------------------------------------------------------
# Names that would collide: each value to its own place


def collided_tool(base_url):
    operation = {
        "parameters": [
            {"name": "ids", "in": "query", "schema": {"type": "string"}},
            {"name": "a-b", "in": "query"},
            {"name": "a_b", "in": "query"},
            {"name": "a.b", "in": "query"},
            {"name": "X-Id", "in": "header"},
            {"name": "X_Id", "in": "header"},
        ],
        **body_of({"type": "object", "properties": {"ids": STRINGS, "a_b": {"type": "integer"}}}, "application/json"),
    }
    return imported(operation, base_url)


def test_every_parameter_and_body_field_gets_a_field_of_its_own():
    tool = collided_tool("http://h")
    assert [(p.name, p.location.value, p.py_name) for p in tool._parameters] == [
        ("ids", "query", "ids"),
        ("a-b", "query", "a_b_query"),
        ("a_b", "query", "a_b"),
        ("a.b", "query", "a_b_query_2"),
        ("X-Id", "header", "X_Id_header"),
        ("X_Id", "header", "X_Id"),
        ("ids", "body", "ids_body"),
        ("a_b", "body", "a_b_body"),
    ]
    assert list(tool.input_schema.model_fields) == [p.py_name for p in tool._parameters]


ARGUMENTS = {
    "ids": "1,2",
    "a_b_query": "hyphen",
    "a_b": "underscore",
    "a_b_query_2": "dot",
    "X_Id_header": "h1",
    "X_Id": "h2",
    "ids_body": ["x", "y"],
    "a_b_body": 3,
}


def check_own_places(request):
    assert target(request) == "/json/op?ids=1%2C2&a-b=hyphen&a_b=underscore&a.b=dot"
    assert (request.headers["x-id"], request.headers["x_id"]) == ("h1", "h2")
    assert request.body == b'{"ids":["x","y"],"a_b":3}'


async def test_values_of_collided_names_go_only_to_their_own_places(server, received, call):
    await call(collided_tool(server.url), **ARGUMENTS)
    check_own_places(received[0])


async def test_values_of_collided_names_go_only_to_their_own_places_through_the_frameworks(server, received):
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    tool = collided_tool(server.url)
    to_langchain_tool(tool).invoke(ARGUMENTS)
    await to_langchain_tool(tool).ainvoke(ARGUMENTS)
    _, adk_callable = to_adk_function(tool)
    adk_callable(**ARGUMENTS)
    assert len(received) == 3
    for request in received:
        check_own_places(request)


@pytest.mark.parametrize(
    ("options", "header"),
    [
        ({"auth_config": {"auth_type": "bearer", "token": "caf\u00e9-secret"}}, "Authorization"),
        ({"auth_config": {"auth_type": "api_key", "token": "caf\u00e9-secret"}}, "X-API-Key"),
        ({"default_headers": {"X-Key": "caf\u00e9-secret"}}, "X-Key"),
        ({"header_provider": lambda: {"X-Session": "caf\u00e9-secret"}}, "X-Session"),
        ({"default_headers": {"X-K\u00e9y": "secret"}}, "X-K\\xe9y"),
    ],
    ids=["bearer-token", "api-key", "default-header", "provider-header", "default-header-name"],
)
async def test_header_outside_ascii_from_any_source_sends_nothing(server, received, call, options, header):
    tool = RestApiTool("t", "d", {"base_url": server.url, "path": "/json/t"}, **options)
    result = await call(tool)
    assert result == {"error": f"Header {header!r} cannot be sent: its name or value holds a character outside ASCII"}
    assert "secret" not in result["error"] and received == []
