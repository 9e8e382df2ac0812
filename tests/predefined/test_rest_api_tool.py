"""RestApiTool: records, schema, OpenAPI import, request building and calls against local servers."""

import copy
import json
import ssl
import subprocess
import sys
from pathlib import Path
from unittest import mock
from urllib.parse import unquote, urlencode

import httpx
import jsonref
import pytest
import yaml
from hostile import TRAVERSAL, TRAVERSAL_IDS
from openapi_documents import (
    OPENAPI_FIXTURES,
    document_operations,
    import_document,
    load_document,
    readme_naming_example,
    readme_recipe,
)
from pydantic import ValidationError
from servers import rest
from servers.base import serve
from servers.rest import RestHandler, rest_tls_server

from vorel_connectors_tools.predefined import (
    ApiParameter,
    AuthConfig,
    HttpMethod,
    ParameterLocation,
    RestApiEndpoint,
    RestApiTool,
)
from vorel_connectors_tools.predefined.rest_api_tool import (
    _create_schema_from_parameters,
    _python_safe_name,
    _to_snake_case,
    _type_str_to_python,
)

TOKEN = "sentinel-token-4f1c"


def param(name, location, **extra):
    return ApiParameter(name=name, py_name=extra.pop("py_name", name), location=location, **extra)


def make_tool(base_url, path="/json/echo", method="GET", parameters=(), **options):
    return RestApiTool(
        "test_tool", "A test tool.", {"base_url": base_url, "path": path, "method": method}, list(parameters), **options
    )


def body_as_received(result):
    """The body the echo server got, as (encoding, content): the JSON value, or the form's [name, text] pairs.

    A multipart form must hold text fields only: no file name, no content type of their own.
    """
    encodings = [encoding for encoding in ("json", "form", "multipart") if result[encoding] is not None]
    assert len(encodings) <= 1, result
    if not encodings:
        return None, None
    if encodings == ["multipart"]:
        parts = result["multipart"]
        assert all(part["filename"] is None and part["content_type"] is None for part in parts), parts
        return "multipart", [[part["name"], part["text"]] for part in parts]
    return encodings[0], result[encodings[0]]


# ---------------------------------------------------------------------------
# Records and module functions


def test_record_defaults_and_validation():
    assert HttpMethod("GET") is HttpMethod.GET and HttpMethod.GET == "GET"
    assert ParameterLocation("path") is ParameterLocation.PATH
    with pytest.raises(ValueError):
        ParameterLocation("PATH")
    assert RestApiEndpoint(base_url="http://x", path="/").method is HttpMethod.GET
    with pytest.raises(ValidationError):
        RestApiEndpoint(base_url="http://x", path="/", method="get")
    p = ApiParameter(name="n", py_name="n", location="path")
    assert (p.location, p.required, p.description, p.param_type, p.default) == (
        ParameterLocation.PATH,
        False,
        "",
        "string",
        None,
    )
    auth = AuthConfig()
    assert (auth.auth_type, auth.token, auth.api_key_header, auth.username, auth.password) == (
        "none",
        None,
        "X-API-Key",
        None,
        None,
    )
    with pytest.raises(ValidationError):
        AuthConfig(auth_type="oauth")
    assert ApiParameter.model_fields["py_name"].description == "Python-safe parameter name"
    assert RestApiEndpoint.model_fields["path"].description == "Path template (e.g., '/users/{user_id}')"
    assert AuthConfig.model_fields["api_key_header"].description == "Header name for API key auth"


def test_auth_secrets_stay_out_of_text_forms():
    auth = AuthConfig(auth_type="basic", token=TOKEN, username="someone", password=TOKEN + "-pw")
    for text in (repr(auth), str(auth), f"{auth!r}", repr([auth])):
        assert TOKEN not in text and "someone" in text
    assert auth == AuthConfig(auth_type="basic", token=TOKEN, username="someone", password=TOKEN + "-pw")
    assert auth.model_dump()["token"] == TOKEN and auth.password == TOKEN + "-pw"


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("get-user.info all", "get_user_info_all"),
        ("2fa-code", "param_2fa_code"),
        ("X-API-Key", "X_API_Key"),
        ("a/b", "a/b"),
        ("", ""),
    ],
)
def test_python_safe_name(name, expected):
    assert _python_safe_name(name) == expected


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("getUserById", "get_user_by_id"),
        ("HTTPResponse", "http_response"),
        ("listV2Items", "list_v2_items"),
        ("user_ID", "user_id"),
        ("already_snake", "already_snake"),
        ("X_API_Key", "x_api__key"),
        ("get-user", "get-user"),
    ],
)
def test_to_snake_case(name, expected):
    assert _to_snake_case(name) == expected


@pytest.mark.parametrize(
    ("type_str", "expected"),
    [
        ("string", str),
        ("integer", int),
        ("number", float),
        ("boolean", bool),
        ("array", list),
        ("object", dict),
        ("Integer", str),
        ("file", str),
        ("", str),
    ],
)
def test_type_str_to_python(type_str, expected):
    assert _type_str_to_python(type_str) is expected


# ---------------------------------------------------------------------------
# Input schema


@pytest.mark.parametrize(
    ("tool_name", "model_name"),
    [
        ("get_user", "GetUserInput"),
        ("getUser", "GetuserInput"),
        ("v2_items", "V2ItemsInput"),
        ("list-items", "List-ItemsInput"),
    ],
)
def test_schema_model_name(tool_name, model_name):
    assert _create_schema_from_parameters([], tool_name).__name__ == model_name


def test_schema_fields():
    model = _create_schema_from_parameters(
        [
            param("id", "path", required=True, description="The id."),
            param("n", "query", required=True, default=5, param_type="integer"),
            param("tags", "query", param_type="array"),
            param("meta", "body", param_type="object", description="Meta."),
            param("flag", "header", required=True, param_type="boolean"),
        ],
        "t",
    )
    schema = model.model_json_schema()
    assert list(schema["properties"]) == ["id", "n", "tags", "meta", "flag"]
    assert schema["required"] == ["id", "flag"]
    assert schema["properties"]["id"] == {"description": "The id.", "title": "Id", "type": "string"}
    assert "description" not in schema["properties"]["flag"]
    fields = model.model_fields
    assert (fields["n"].annotation, fields["n"].default) == (int | None, 5)
    assert (fields["tags"].annotation, fields["tags"].default) == (list | None, None)
    assert fields["meta"].annotation == dict | None


def test_empty_parameter_list_gives_the_placeholder():
    model = _create_schema_from_parameters([], "none")
    assert list(model.model_fields) == ["placeholder"]
    assert model.model_fields["placeholder"].description == "No parameters"
    assert model().placeholder is None


@pytest.mark.parametrize(
    ("first", "second", "required", "description"),
    [
        ({"location": "path", "required": True}, {"location": "body"}, True, None),
        ({"location": "query"}, {"location": "body", "required": True}, True, None),
        ({"location": "query"}, {"location": "body", "param_type": "integer"}, False, ""),
        ({"location": "path", "required": True, "description": "Path id."}, {"location": "body"}, True, None),
        (
            {"location": "query", "description": "Query id."},
            {"location": "body", "description": "Body id."},
            False,
            "Body id.",
        ),
    ],
    ids=[
        "path-then-optional-body",
        "optional-then-required",
        "both-optional",
        "earlier-description-replaced",
        "later-description-wins",
    ],
)
def test_shared_py_name_makes_one_field_required_if_any(first, second, required, description):
    model = _create_schema_from_parameters(
        [
            param("x", "query", py_name="before"),
            ApiParameter(name="id", py_name="id", **first),
            param("y", "query", py_name="after"),
            ApiParameter(name="id", py_name="id", **second),
        ],
        "t",
    )
    assert list(model.model_fields) == ["before", "id", "after"]
    assert model.model_fields["id"].is_required() is required
    assert model.model_fields["id"].description == description


def test_underscore_py_names_stay_reachable():
    tool = make_tool(
        "http://127.0.0.1:9",
        parameters=[param("_page", "query", required=True), param("-size", "query", py_name="_size")],
    )
    schema = tool.input_schema.model_json_schema()
    assert list(schema["properties"]) == ["_page", "_size"]
    assert schema["required"] == ["_page"]
    request = tool._prepare_request({"_page": 2, "_size": 10})
    assert request["url"] == "http://127.0.0.1:9/json/echo?_page=2&-size=10"


# ---------------------------------------------------------------------------
# Construction


def test_constructor():
    long_name = "n" * 75
    headers: dict = {}
    tool = RestApiTool(long_name, "d", {"base_url": "http://h", "path": "/p"}, None, default_headers=headers)
    assert tool.name == "n" * 60
    assert tool.input_schema.__name__ == "N" + "n" * 74 + "Input"
    assert tool._default_headers == {} and tool._default_headers is not headers
    assert isinstance(tool._endpoint, RestApiEndpoint) and isinstance(tool._auth_config, AuthConfig)
    assert (tool._ssl_verify, tool._timeout, tool._header_provider, tool._parameters) == (None, 30.0, None, [])
    given = {"X-A": "1"}
    tool = RestApiTool(
        "t",
        "d",
        RestApiEndpoint(base_url="http://h", path="/p"),
        [{"name": "q", "py_name": "q", "location": "query"}],
        auth_config={"auth_type": "bearer", "token": TOKEN},
        default_headers=given,
    )
    assert tool._default_headers is given
    assert tool._parameters == [param("q", "query")]
    assert tool._auth_config.token == TOKEN
    with pytest.raises(ValidationError):
        RestApiTool("t", "d", {"base_url": "http://h", "path": "/p", "method": "FETCH"})
    with pytest.raises(TypeError):
        RestApiTool("t", "d", {"base_url": "http://h", "path": "/p"}, [], None)


def test_text_forms_and_setters():
    tool = RestApiTool(
        "get_user",
        "0123456789",
        {"base_url": "http://h/api", "path": "/users/{id}"},
        [param("id", "path")],
        auth_config={"auth_type": "bearer", "token": TOKEN},
    )
    assert str(tool) == 'RestApiTool(name="get_user", description="0123456789...", endpoint="http://h/api/users/{id}")'
    text = repr(tool)
    assert text.startswith("RestApiTool(name='get_user', description='0123456789', endpoint=RestApiEndpoint(")
    assert "parameters=[ApiParameter(name='id'" in text and TOKEN not in text
    tool.set_auth({"auth_type": "api_key", "token": "k"})
    assert tool._prepare_auth_headers() == {"X-API-Key": "k"}
    headers = {"X-Default": "1"}
    tool.set_default_headers(headers)
    headers["X-Later"] = "2"
    assert tool._prepare_request({"id": 1})["headers"] == {"X-Default": "1", "X-Later": "2", "X-API-Key": "k"}


# ---------------------------------------------------------------------------
# Names of the module that a patch replaces

REST_MODULE = "vorel_connectors_tools.predefined.rest_api_tool"
PATCHED_OPERATION = {
    "operationId": "getUserById",
    "parameters": [{"name": "user-id", "in": "path", "required": True}],
}
PATCHED_ENDPOINT = {"base_url": "http://h", "path": "/u/{user-id}"}


def imported_names():
    tool = RestApiTool.from_openapi_operation(PATCHED_OPERATION, PATCHED_ENDPOINT)
    return tool.name, [p.py_name for p in tool._parameters]


@pytest.mark.parametrize(
    ("target", "replacement", "patched"),
    [
        ("_python_safe_name", lambda name: "safe_" + name.replace("-", "_"), ("safe_get_user_by_id", ["safe_user_id"])),
        ("_to_snake_case", lambda name: "snake_" + name, ("snake_getUserById", ["user_id"])),
    ],
    ids=["python-safe-name", "to-snake-case"],
)
def test_patched_name_functions_apply_to_the_import_and_end_with_the_patch(target, replacement, patched):
    original = imported_names()
    assert original == ("get_user_by_id", ["user_id"])
    with mock.patch(f"{REST_MODULE}.{target}", side_effect=replacement) as spy:
        assert imported_names() == patched
        assert spy.called
    assert imported_names() == original


def test_patched_create_model_builds_every_input_schema_and_ends_with_the_patch():
    from vorel_connectors_tools.predefined import rest_api_tool

    real = rest_api_tool.create_model
    built = []

    def recording(model_name, **fields):
        built.append(real(model_name, **fields))
        return built[-1]

    with mock.patch(f"{REST_MODULE}.create_model", side_effect=recording):
        direct = make_tool("http://h", parameters=[param("q", "query")])
        imported = RestApiTool.from_openapi_operation(PATCHED_OPERATION, PATCHED_ENDPOINT)
    assert [model.__name__ for model in built] == ["TestToolInput", "GetUserByIdInput"]
    assert [direct.input_schema, imported.input_schema] == built
    make_tool("http://h")
    assert len(built) == 2 and rest_api_tool.create_model is real


def test_name_functions_patched_while_the_reader_first_loads_end_with_the_patch():
    # The reader is loaded by the first import of an operation; a patch in force then must not stay behind.
    script = f"""
import sys
from unittest import mock
from vorel_connectors_tools.predefined import RestApiTool
assert "vorel_connectors_tools.predefined._openapi" not in sys.modules
operation = {PATCHED_OPERATION!r}
endpoint = {PATCHED_ENDPOINT!r}
def names():
    tool = RestApiTool.from_openapi_operation(operation, endpoint)
    return [tool.name, [p.py_name for p in tool._parameters]]
with mock.patch("{REST_MODULE}._python_safe_name", side_effect=lambda n: "safe_" + n.replace("-", "_")), \
        mock.patch("{REST_MODULE}._to_snake_case", side_effect=lambda n: "snake_" + n):
    print(names())
print(names())
"""
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.splitlines() == [
        "['snake_safe_getUserById', ['safe_user_id']]",
        "['get_user_by_id', ['user_id']]",
    ]


# ---------------------------------------------------------------------------
# OpenAPI import

OPENAPI = {
    "openapi": "3.0.3",
    "info": {"title": "Users", "version": "1"},
    "paths": {
        "/json/users": {
            "get": {
                "operationId": "listUsers",
                "summary": "List users",
                "description": "",
                "parameters": [
                    {
                        "name": "page-size",
                        "in": "query",
                        "schema": {"type": "integer", "default": 20},
                        "description": "Page size.",
                    },
                    {"name": "X-Request-Id", "in": "header", "required": True, "schema": {"type": "string"}},
                    {"name": "theme", "in": "cookie", "schema": {"type": "string", "default": "dark"}},
                    {"name": "session", "in": "cookie", "schema": {"type": "string"}},
                ],
            },
            "post": {
                "operationId": "createUser",
                "description": "Create a user.",
                "requestBody": {
                    "content": {
                        "application/json": {
                            "schema": {
                                "type": "object",
                                "required": ["name"],
                                "properties": {
                                    "name": {"type": "string", "description": "Full name."},
                                    "age": {"type": "integer"},
                                    "admin": {"type": "boolean", "default": False},
                                },
                            }
                        }
                    }
                },
            },
        },
        "/json/users/{id}": {
            "get": {
                "operationId": "getUserById",
                "summary": "Get a user",
                "parameters": [
                    {"name": "id", "in": "path", "required": True, "schema": {"type": "string"}},
                    {"name": "expand", "schema": {"enum": ["all", "none"]}},
                ],
            },
            "put": {
                "operationId": "replaceUser",
                "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}],
                "requestBody": {
                    "content": {
                        "application/json": {
                            "schema": {
                                "type": "object",
                                "properties": {"id": {"type": "integer"}, "name": {"type": "string"}},
                            }
                        }
                    }
                },
            },
            "delete": {
                "parameters": [
                    {"name": "id", "in": "path", "required": True},
                    {"name": "reason", "in": "query", "description": "Why."},
                ],
            },
        },
    },
}

# (method, path, operation id) -> (tool name, description, arguments, what the server must see)
EXPECTED_CALLS = {
    ("GET", "/json/users"): (
        "list_users",
        "List users",
        {"page_size": 5, "X_Request_Id": "r-1", "session": "s"},
        {
            "path": "/json/users",
            "query": [["page-size", "5"]],
            # Cookies in parameter order, the left-out one with its default.
            "headers": {"x-request-id": "r-1", "cookie": "theme=dark; session=s"},
            "json": None,
        },
    ),
    ("POST", "/json/users"): (
        "create_user",
        "Create a user.",
        {"name": "Ann", "age": 30},
        {
            "path": "/json/users",
            "query": [],
            "headers": {"content-type": "application/json"},
            "json": {"name": "Ann", "age": 30, "admin": False},
        },
    ),
    ("GET", "/json/users/{id}"): (
        "get_user_by_id",
        "Get a user",
        {"id": "a/b", "expand": "all"},
        {"path": "/json/users/a%2Fb", "query": [["expand", "all"]], "headers": {}, "json": None},
    ),
    ("PUT", "/json/users/{id}"): (
        "replace_user",
        "",
        # The body's "id" has a keyword of its own: each value goes only to its own place.
        {"id": 42, "id_body": 43, "name": "Bo"},
        {"path": "/json/users/42", "query": [], "headers": {}, "json": {"id": 43, "name": "Bo"}},
    ),
    ("DELETE", "/json/users/{id}"): (
        "api_call",
        "",
        {"id": 7, "reason": "spam"},
        {"path": "/json/users/7", "query": [["reason", "spam"]], "headers": {}, "json": None},
    ),
}


def openapi_tools(base_url, **options):
    document = copy.deepcopy(OPENAPI)
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            endpoint = {"base_url": base_url, "path": path, "method": method.upper()}
            yield (method.upper(), path), RestApiTool.from_openapi_operation(operation, endpoint, **options)


@pytest.mark.parametrize("key", list(EXPECTED_CALLS), ids=[f"{m} {p}" for m, p in EXPECTED_CALLS])
async def test_every_openapi_operation_calls_the_server(server, received, call, key):
    tool = dict(openapi_tools(server.url, auth_config={"auth_type": "bearer", "token": TOKEN}))[key]
    name, description, arguments, seen = EXPECTED_CALLS[key]
    assert (tool.name, tool.description) == (name, description)
    result = await call(tool, **arguments)
    assert result["method"] == key[0]
    assert result["raw_line"].split()[1].split("?")[0] == seen["path"]
    assert (result["path"], result["query"], result["json"]) == (seen["path"], seen["query"], seen["json"])
    assert result["headers"]["authorization"] == f"Bearer {TOKEN}"
    assert result["headers"].get("cookie") == seen["headers"].get("cookie")
    for header, value in seen["headers"].items():
        assert result["headers"][header] == value
    assert len(received) == 1


def test_openapi_parameters():
    tools = dict(openapi_tools("http://h"))
    listing = tools[("GET", "/json/users")]
    assert [(p.name, p.py_name, p.location, p.required, p.param_type, p.default) for p in listing._parameters] == [
        ("page-size", "page_size", ParameterLocation.QUERY, False, "integer", 20),
        ("X-Request-Id", "X_Request_Id", ParameterLocation.HEADER, True, "string", None),
        ("theme", "theme", ParameterLocation.COOKIE, False, "string", "dark"),
        ("session", "session", ParameterLocation.COOKIE, False, "string", None),
    ]
    create = tools[("POST", "/json/users")]
    assert [(p.name, p.location, p.required, p.param_type, p.default, p.description) for p in create._parameters] == [
        ("name", ParameterLocation.BODY, True, "string", None, "Full name."),
        ("age", ParameterLocation.BODY, False, "integer", None, ""),
        ("admin", ParameterLocation.BODY, False, "boolean", False, ""),
    ]
    get_user = tools[("GET", "/json/users/{id}")]
    assert (
        get_user._parameters[1].location is ParameterLocation.QUERY and get_user._parameters[1].param_type == "string"
    )
    replace = tools[("PUT", "/json/users/{id}")]
    assert [(p.py_name, p.location) for p in replace._parameters] == [
        ("id", "path"),
        ("id_body", "body"),
        ("name", "body"),
    ]
    assert replace.input_schema.model_json_schema()["required"] == ["id"]


@pytest.mark.parametrize(
    ("operation", "check"),
    [
        ({"operationId": ""}, lambda t: t.name == ""),
        ({"operationId": "X-Fetch.Items"}, lambda t: t.name == "x__fetch__items"),
        ({"summary": "S"}, lambda t: t.description == "S"),
        ({"parameters": [{"name": "q"}]}, lambda t: t._parameters[0].location is ParameterLocation.QUERY),
        (
            {"requestBody": {"content": {"application/json": {"schema": {"type": "object", "properties": {"a": {}}}}}}},
            lambda t: [(p.name, p.location, p.param_type) for p in t._parameters] == [("a", "body", "string")],
        ),
        (
            {
                "requestBody": {
                    "content": {"application/json": {"schema": {"type": "object", "properties": {"a": {}, "b": {}}}}}
                }
            },
            lambda t: [p.required for p in t._parameters] == [False, False],
        ),
        ({"parameters": None}, lambda t: t._parameters == []),  # "parameters:" left empty in YAML
        (
            {
                "parameters": [
                    {
                        "name": "count",
                        "in": "query",
                        "schema": {
                            "anyOf": [{"type": "integer", "default": 5, "description": "How many."}, {"type": "null"}]
                        },
                    }
                ]
            },
            lambda t: (
                (t._parameters[0].param_type, t._parameters[0].default, t.input_schema().model_dump())
                == ("integer", 5, {"count": 5})
            ),
        ),
        (
            {
                "requestBody": {
                    "content": {
                        "application/json": {
                            "schema": {
                                "type": "object",
                                "properties": {
                                    "note": {
                                        "description": "Outer.",
                                        "oneOf": [{"type": "null"}, {"type": "string", "description": "In."}],
                                    }
                                },
                            }
                        }
                    }
                }
            },
            lambda t: t._parameters[0].description == "Outer.",
        ),
    ],
    ids=[
        "empty-operation-id",
        "operation-id-normalised",
        "summary",
        "no-in",
        "untyped-property",
        "no-required-list",
        "parameters-null",
        "default-inside-a-nullable-any-of",
        "description-beside-a-nullable-one-of",
    ],
)
def test_openapi_edge_cases(operation, check):
    assert check(RestApiTool.from_openapi_operation(operation, {"base_url": "http://h", "path": "/p"}))


def test_openapi_failures_and_subclasses():
    endpoint = {"base_url": "http://h", "path": "/p"}
    with pytest.raises(ValueError):
        RestApiTool.from_openapi_operation({"parameters": [{"name": "f", "in": "formData"}]}, endpoint)
    with pytest.raises(ValueError, match=r"^OpenAPI operation 42 has an operationId that is no text$"):
        RestApiTool.from_openapi_operation({"operationId": 42}, endpoint)
    with pytest.raises(TypeError):
        RestApiTool.from_openapi_operation({}, endpoint, parameters=[])
    with pytest.raises(TypeError):
        RestApiTool.from_openapi_operation({}, endpoint, retries=3)

    class MyTool(RestApiTool):
        pass

    tool = MyTool.from_openapi_operation({}, endpoint, timeout=1.5, default_headers={"X-A": "1"})
    assert type(tool) is MyTool and tool._timeout == 1.5 and tool._default_headers == {"X-A": "1"}


NOTES_OPERATION = {
    "operationId": "listNotes",
    "summary": "List notes",
    "parameters": [{"name": "tag", "in": "query", "schema": {"type": "string"}}],
}


@pytest.mark.parametrize(
    ("operation", "given", "name", "description", "model"),
    [
        (NOTES_OPERATION, {}, "list_notes", "List notes", "ListNotesInput"),
        (NOTES_OPERATION, {"name": "notes_list"}, "notes_list", "List notes", "NotesListInput"),
        (NOTES_OPERATION, {"description": "The user's notes."}, "list_notes", "The user's notes.", "ListNotesInput"),
        ({}, {"name": "notes_list", "description": ""}, "notes_list", "", "NotesListInput"),
        ({}, {"name": "n" * 75}, "n" * 60, "", "N" + "n" * 74 + "Input"),
    ],
    ids=["derived", "name", "description", "both-without-operation-id", "long-name-cut"],
)
def test_an_explicit_name_or_description_replaces_the_derived_one(operation, given, name, description, model):
    class NotesTool(RestApiTool):
        pass

    endpoint = {"base_url": "http://h", "path": "/notes"}
    tool = NotesTool.from_openapi_operation(operation, endpoint, timeout=2.0, **given)
    assert type(tool) is NotesTool and tool._timeout == 2.0
    assert (tool.name, tool.description, tool.input_schema.__name__) == (name, description, model)


def json_body(schema, media_type="application/json"):
    return {"requestBody": {"content": {media_type: {"schema": schema}}}}


FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data"
PET_REF = {"$ref": "#/components/schemas/Pet"}
DEREFERENCE = "the operation must be dereferenced first"
BODY_SCHEMA = "requestBody/content/application~1json/schema"
OBJECT_A = {"type": "object", "properties": {"a": {"type": "string"}}}
NULL = {"type": "null"}


def query_schema(schema, name="q"):
    return {"parameters": [{"name": name, "in": "query", "schema": schema}]}


@pytest.mark.parametrize(
    ("operation", "location", "says"),
    [
        (
            {"parameters": [{"name": "q", "in": "query"}, {"$ref": "#/components/parameters/limit"}]},
            "parameters/1",
            DEREFERENCE,
        ),
        ({"parameters": [{"name": "q", "in": "query", "schema": PET_REF}]}, "parameters/0/schema", DEREFERENCE),
        ({"requestBody": {"$ref": "#/components/requestBodies/Pet"}}, "requestBody", DEREFERENCE),
        (
            {"requestBody": {"content": {"application/json": PET_REF}}},
            "requestBody/content/application~1json",
            DEREFERENCE,
        ),
        (json_body(PET_REF), "requestBody/content/application~1json/schema", DEREFERENCE),
        (
            json_body({"type": "object", "properties": {"name": {"type": "string"}, "category": PET_REF}}),
            "requestBody/content/application~1json/schema/properties/category",
            DEREFERENCE,
        ),
        (
            json_body({"type": "array", "items": {"type": "object"}}),
            "requestBody/content/application~1json/schema",
            "of type 'array'",
        ),
        (
            {
                "requestBody": {
                    "content": {
                        "application/json": {"schema": {"type": "string"}},
                        FORM: {"schema": {"type": "object", "properties": {"a": {}}}},
                    }
                }
            },
            "requestBody/content/application~1json/schema",
            "of type 'string'",
        ),
        ({"requestBody": {"content": {"application/json": {}}}}, BODY_SCHEMA, "without a type"),
        ({"requestBody": {"content": {"application/json": None}}}, BODY_SCHEMA, "without a type"),
        (
            {
                "requestBody": {
                    "content": {
                        "application/xml": {"schema": OBJECT_A},
                        "application/json": {"schema": OBJECT_A},
                    }
                }
            },
            "requestBody/content/application~1xml",
            "a request body of media type 'application/xml' at 'requestBody/content/application~1xml' that the "
            "tool cannot send: it sends JSON, application/x-www-form-urlencoded and multipart/form-data bodies only",
        ),
        (json_body(OBJECT_A, "text/plain"), "requestBody/content/text~1plain", "of media type 'text/plain'"),
        (json_body(OBJECT_A, "text/json"), "requestBody/content/text~1json", "of media type 'text/json'"),
        (
            {"requestBody": {"content": {"application/octet-stream": {}}}},
            "requestBody/content/application~1octet-stream",
            "of media type 'application/octet-stream'",
        ),
        (json_body(OBJECT_A, "multipart/mixed"), "requestBody/content/multipart~1mixed", "that the tool cannot send"),
        (
            json_body({"type": "object", "properties": {"meta": {"type": "object"}}}, FORM),
            "requestBody/content/application~1x-www-form-urlencoded/schema/properties/meta",
            "a schema for body field 'meta' at 'requestBody/content/application~1x-www-form-urlencoded/schema/"
            "properties/meta' that gives objects, which a body of media type 'application/x-www-form-urlencoded' "
            "cannot carry",
        ),
        (
            json_body(
                {
                    "type": "object",
                    "properties": {
                        "name": {"type": "string"},
                        "tags": {"type": "array", "items": {"type": "object", "properties": {"k": {}}}},
                    },
                },
                MULTIPART,
            ),
            "requestBody/content/multipart~1form-data/schema/properties/tags",
            "field 'tags' at 'requestBody/content/multipart~1form-data/schema/properties/tags' that gives objects",
        ),
        (
            json_body(
                {"type": "object", "properties": {"pairs": {"type": "array", "items": {"properties": {}}}}}, FORM
            ),
            "requestBody/content/application~1x-www-form-urlencoded/schema/properties/pairs",
            "that gives objects",
        ),
        (
            json_body(
                {"type": "object", "properties": {"pairs": {"anyOf": [{"type": "array", "items": OBJECT_A}, NULL]}}},
                MULTIPART,
            ),
            "requestBody/content/multipart~1form-data/schema/properties/pairs",
            "that gives objects",
        ),
        (
            json_body({"type": "object", "properties": {"where": {"properties": {"city": {}}}}}, FORM),
            "requestBody/content/application~1x-www-form-urlencoded/schema/properties/where",
            "that gives objects",
        ),
        (json_body({"items": {"properties": {"a": {}}}}), BODY_SCHEMA, "that is of type 'array'"),
        (
            json_body({"type": "object", "additionalProperties": True}),
            BODY_SCHEMA,
            "that is an object that declares no properties but admits others",
        ),
        (
            json_body({"type": "object", "additionalProperties": {"type": "string"}}),
            BODY_SCHEMA,
            "that is an object that declares no properties but admits others",
        ),
        (
            json_body({"oneOf": [OBJECT_A, {"type": "object", "properties": {"b": {}}}]}),
            BODY_SCHEMA,
            "that is built with 'oneOf'",
        ),
        (
            json_body({**OBJECT_A, "anyOf": [{"required": ["a"]}, {"required": ["b"], "minProperties": 2}]}),
            BODY_SCHEMA,
            "that is built with 'anyOf'",
        ),
        (json_body({**OBJECT_A, "not": {"required": ["a"]}}), BODY_SCHEMA, "that is built with 'not'"),
        (
            json_body({"type": "object", "allOf": [OBJECT_A, {"type": "string"}]}),
            BODY_SCHEMA,
            "that has allOf members of different types ('object' and 'string')",
        ),
        (json_body({"allOf": [{"type": "string"}, {"maxLength": 3}]}), BODY_SCHEMA, "of type 'string'"),
        (
            json_body({"allOf": [OBJECT_A, {"type": "object", "properties": {"a": {"type": "integer"}}}]}),
            BODY_SCHEMA,
            "that has allOf members that define property 'a' of different types ('string' and 'integer'), which no "
            "value can satisfy",
        ),
        (
            json_body({"type": "object", "allOf": [{"allOf": [OBJECT_A]}, {"properties": {"a": {"type": "integer"}}}]}),
            BODY_SCHEMA,
            "that has allOf members that define property 'a' of different types",
        ),
        (
            json_body(
                {
                    "type": "object",
                    "allOf": [OBJECT_A, {"oneOf": [{"required": ["a"]}, {**OBJECT_A, "required": ["b"]}]}],
                }
            ),
            BODY_SCHEMA,
            "that is built with 'oneOf'; the tool cannot tell which fields to send",
        ),
        (json_body({"type": "object", "allOf": [OBJECT_A, PET_REF]}), BODY_SCHEMA + "/allOf/1", DEREFERENCE),
        (
            json_body({"type": "object", "allOf": [OBJECT_A, "Pet"]}),
            BODY_SCHEMA + "/allOf/1",
            "that is no schema object",
        ),
        (
            json_body({"type": ["object", "array"], "properties": {"a": {}}}),
            BODY_SCHEMA,
            "a request body schema at '" + BODY_SCHEMA + "' that has the type ['object', 'array']",
        ),
        (
            json_body({"type": "object", "properties": {"a": {"type": ["string", "integer", "null"]}}}),
            BODY_SCHEMA + "/properties/a",
            "a schema for body field 'a' at '" + BODY_SCHEMA + "/properties/a' that has the type "
            "['string', 'integer', 'null']",
        ),
        (
            json_body({"type": "object", "properties": {"a": {"anyOf": [{"type": "string"}, {"type": "array"}]}}}),
            BODY_SCHEMA + "/properties/a",
            "a schema for body field 'a' at '" + BODY_SCHEMA + "/properties/a' that is built with 'anyOf'",
        ),
        (
            json_body({"type": "object", "properties": {"a": True}}),
            BODY_SCHEMA + "/properties/a",
            "a schema for body field 'a' at '" + BODY_SCHEMA + "/properties/a' that is no schema object",
        ),
        (
            query_schema({"type": ["string", "integer"]}),
            "parameters/0/schema",
            "a schema for parameter 'q' at 'parameters/0/schema' that has the type ['string', 'integer']",
        ),
        (query_schema({"type": ["null"]}), "parameters/0/schema", "parameter 'q' at 'parameters/0/schema' that has"),
        (
            query_schema({"oneOf": [{"type": "string"}, {"type": "integer"}]}),
            "parameters/0/schema",
            "a schema for parameter 'q' at 'parameters/0/schema' that is built with 'oneOf'",
        ),
        (
            query_schema({"anyOf": [{"type": "null"}, {"type": "null"}]}),
            "parameters/0/schema",
            "parameter 'q' at 'parameters/0/schema' that is built with 'anyOf'",
        ),
        (
            query_schema({"type": "string", "not": {"enum": ["x"]}}),
            "parameters/0/schema",
            "parameter 'q' at 'parameters/0/schema' that is built with 'not'",
        ),
        (
            query_schema({"allOf": [{"type": "string"}, {"type": "integer"}]}),
            "parameters/0/schema",
            "parameter 'q' at 'parameters/0/schema' that has allOf members of different types",
        ),
        (
            query_schema({"allOf": [{"type": ["string", "null"]}, {"type": ["integer", "null"]}]}),
            "parameters/0/schema",
            "parameter 'q' at 'parameters/0/schema' that has allOf members of different types",
        ),
        (
            query_schema({"anyOf": [{"type": ["string", "integer"]}, {"type": "null"}]}),
            "parameters/0/schema",
            "parameter 'q' at 'parameters/0/schema' that has the type ['string', 'integer', 'null']",
        ),
        (
            {"parameters": [{"name": "f", "in": "formData"}]},
            "parameters/0",
            "parameter 'f' at 'parameters/0' that is in 'formData', which is none of 'path', 'query'",
        ),
        (
            {"parameters": [{"name": "ids", "in": "cookie", "schema": {"type": "array", "items": {"type": "string"}}}]},
            "parameters/0",
            "parameter 'ids' at 'parameters/0' that is a cookie of type 'array'; a cookie carries one text value",
        ),
        (
            {"parameters": [{"name": "prefs", "in": "cookie", "schema": {"type": "object"}}]},
            "parameters/0",
            "parameter 'prefs' at 'parameters/0' that is a cookie of type 'object'",
        ),
        (
            {"parameters": [{"name": "filter", "in": "query", "schema": {"type": "object", "properties": {"a": {}}}}]},
            "parameters/0",
            "parameter 'filter' at 'parameters/0' that is a query parameter of type 'object'; a query parameter "
            "carries texts, numbers, booleans and lists of them",
        ),
        (
            {"parameters": [{"name": "where", "in": "query", "schema": {"properties": {"city": {}}}}]},
            "parameters/0",
            "that is a query parameter of type 'object'",
        ),
        (
            {"parameters": [{"name": "filters", "in": "query", "schema": {"type": "array", "items": OBJECT_A}}]},
            "parameters/0",
            "parameter 'filters' at 'parameters/0' that is a query parameter that gives objects; a query parameter "
            "carries texts, numbers, booleans and lists of them",
        ),
        (
            {"parameters": [{"name": "pairs", "in": "query", "schema": {"items": {"properties": {"k": {}}}}}]},
            "parameters/0",
            "that is a query parameter that gives objects",
        ),
        (
            {"parameters": [{"name": "q", "in": "query"}, {"name": "my session", "in": "cookie"}]},
            "parameters/1",
            "parameter 'my session' at 'parameters/1' that is a cookie whose name cannot stand in a Cookie header",
        ),
        ({"parameters": [None]}, "parameters/0", "a parameter at 'parameters/0' that is no parameter object"),
        ({"requestBody": "a pet"}, "requestBody", "a request body at 'requestBody' that is no request body object"),
        ({"requestBody": {"content": ["application/json"]}}, "requestBody", "that has a content that is no map"),
        (
            {"requestBody": {"content": {"application/json": "Pet"}}},
            "requestBody/content/application~1json",
            "a media type at 'requestBody/content/application~1json' that is no media type object",
        ),
        ({"parameters": [{"name": 7, "in": "query"}]}, "parameters/0", "that is no parameter object with a name"),
        (
            {"parameters": [{"name": "q", "description": None}]},
            "parameters/0",
            "parameter 'q' at 'parameters/0' that cannot be read (description: Input should be a valid string)",
        ),
        ({"parameters": {"q": {"in": "query"}}}, "parameters", "that is no list of parameter objects"),
        (
            json_body({"type": "object", "required": True, "properties": {"a": {"type": "string"}}}),
            BODY_SCHEMA,
            "a request body schema at '" + BODY_SCHEMA + "' that has a 'required' that is no list of property names",
        ),
        (
            json_body({"type": "object", "required": "name", "properties": {"na": {}, "name": {}}}),
            BODY_SCHEMA,
            "that has a 'required' that is no list of property names",
        ),
        (
            # YAML reads the property names on, yes and 404 as a boolean and a number.
            json_body({"type": "object", "properties": {"a": {}, True: {"type": "boolean"}}}),
            BODY_SCHEMA + "/properties/True",
            "a body field at '" + BODY_SCHEMA + "/properties/True' that is named True, which is no text",
        ),
        (
            json_body({"type": "object", "properties": {404: {"type": "string"}}}),
            BODY_SCHEMA + "/properties/404",
            "that is named 404, which is no text",
        ),
        (
            json_body({"type": "object", "required": True, "properties": {"a": {}}, "allOf": [{"required": ["a"]}]}),
            BODY_SCHEMA,
            "a request body schema at '" + BODY_SCHEMA + "' that has a 'required' that is no list of property names",
        ),
        (
            json_body(
                {"type": "object", "required": "name", "properties": {"n": {}}, "allOf": [{"required": ["name"]}]}
            ),
            BODY_SCHEMA,
            "that has a 'required' that is no list of property names",
        ),
        (
            json_body({**OBJECT_A, "required": ["a"], "allOf": [{"properties": {"b": {}}, "required": "b"}]}),
            BODY_SCHEMA,
            "that has a 'required' that is no list of property names",
        ),
        (
            json_body({"type": "object", "properties": ["a"], "allOf": [OBJECT_A]}),
            BODY_SCHEMA,
            "a request body schema at '" + BODY_SCHEMA + "' that has 'properties' that are no map of property schemas",
        ),
        (
            json_body({**OBJECT_A, "allOf": [{"properties": ["b"]}]}),
            BODY_SCHEMA,
            "that has 'properties' that are no map of property schemas",
        ),
    ],
    ids=[
        "parameter",
        "parameter-schema",
        "request-body",
        "media-type-object",
        "body-schema",
        "property-schema",
        "array-body",
        "first-media-type-not-an-object",
        "body-without-schema",
        "empty-media-type-object",
        "first-media-type-xml",
        "text-plain-body",
        "text-json-body",
        "octet-stream-body",
        "multipart-mixed-body",
        "form-field-of-objects",
        "multipart-field-of-a-list-of-objects",
        "form-field-of-a-list-of-untyped-objects",
        "multipart-field-of-a-nullable-list-of-objects",
        "form-field-of-an-untyped-object",
        "body-schema-of-untyped-items",
        "object-body-without-properties",
        "object-body-with-additional-properties-only",
        "one-of-body",
        "any-of-body",
        "not-body",
        "all-of-member-not-an-object",
        "all-of-of-text",
        "all-of-members-define-a-property-differently",
        "nested-all-of-defines-a-property-differently",
        "all-of-member-with-one-of",
        "all-of-member-reference",
        "all-of-member-no-schema",
        "body-type-list-of-two-types",
        "body-field-type-list-of-two-types",
        "body-field-any-of",
        "body-field-boolean-schema",
        "parameter-type-list-of-two-types",
        "parameter-type-list-of-null-only",
        "parameter-one-of",
        "parameter-any-of-null-only",
        "parameter-not",
        "parameter-all-of-of-two-types",
        "parameter-all-of-of-two-types-or-null",
        "parameter-any-of-null-and-two-types",
        "parameter-in-form-data",
        "cookie-array",
        "cookie-object",
        "query-object",
        "query-untyped-object",
        "query-array-of-objects",
        "query-untyped-array-of-untyped-objects",
        "cookie-name-with-blank",
        "parameter-no-object",
        "request-body-no-object",
        "content-no-map",
        "media-type-no-object",
        "parameter-name-no-text",
        "parameter-description-no-text",
        "parameters-no-list",
        "body-required-no-list",
        "body-required-a-text",
        "body-field-name-a-boolean",
        "body-field-name-a-number",
        "all-of-beside-a-required-that-is-no-list",
        "all-of-beside-a-required-text",
        "all-of-member-with-a-required-text",
        "all-of-beside-properties-that-are-no-map",
        "all-of-member-with-properties-that-are-no-map",
    ],
)
def test_openapi_operations_that_would_lose_data_are_refused(operation, location, says):
    endpoint = {"base_url": "http://h", "path": "/p", "method": "POST"}
    with pytest.raises(ValueError) as caught:
        RestApiTool.from_openapi_operation({"operationId": "doIt", **operation}, endpoint)
    message = str(caught.value)
    assert message.startswith("OpenAPI operation 'doIt' ")
    assert f"at '{location}'" in message and says in message
    # Without an operation id, the operation is named by its method and path.
    with pytest.raises(ValueError, match=r"^OpenAPI operation POST /p (holds|has) "):
        RestApiTool.from_openapi_operation(operation, endpoint)


def self_extending():
    """A schema that lists itself among its allOf members, as a resolver makes of `{allOf: [{$ref: <itself>}]}`."""
    schema = {"type": "object", "properties": {"a": {"type": "string"}}}
    schema["allOf"] = [schema]
    return json_body(schema)


def two_equal_trees():
    """Two allOf members, each a tree whose children are trees of its own kind, alike but not the same objects."""

    def tree():
        node = {"type": "object", "properties": {"value": {"type": "string"}}}
        node["properties"]["children"] = {"type": "array", "items": node}
        return node

    return json_body({"allOf": [tree(), tree()]})


def self_or_null():
    """A field whose schema is a oneOf of itself and null."""
    field = {}
    field["oneOf"] = [field, {"type": "null"}]
    return json_body({"type": "object", "properties": {"next": field}})


@pytest.mark.parametrize("operation", [self_extending, two_equal_trees, self_or_null], ids=lambda make: make.__name__)
def test_schemas_that_refer_to_themselves_endlessly_are_refused_by_name(operation):
    with pytest.raises(ValueError, match=r"^OpenAPI operation 'grow' has schemas that refer to themselves"):
        RestApiTool.from_openapi_operation(
            {"operationId": "grow", **operation()}, {"base_url": "http://h", "path": "/p"}
        )


def nested(depth, wrap):
    """A schema `depth` levels deep, no level of it referring to another: `wrap` makes each level of the one below."""
    schema = {"type": "integer"}
    for _ in range(depth):
        schema = wrap(schema)
    return schema


@pytest.mark.parametrize(
    "operation",
    [
        {"parameters": [{"name": "q", "in": "query", "schema": nested(5_000, lambda inner: {"allOf": [inner]})}]},
        json_body(
            {"type": "object", "properties": {"x": nested(5_000, lambda inner: {"type": "array", "items": inner})}}
        ),
        json_body(
            {"type": "object", "properties": {"x": nested(5_000, lambda inner: {"anyOf": [inner, {"type": "null"}]})}}
        ),
    ],
    ids=["allOf-chain", "arrays-of-arrays", "alternatives-of-alternatives"],
)
def test_schemas_nested_too_deep_to_read_are_refused_for_their_depth(operation):
    # Nothing here refers to itself: the refusal must not say it does.
    with pytest.raises(ValueError, match=r"^OpenAPI operation 'deep' has schemas that .* nest too deep .* nested "):
        RestApiTool.from_openapi_operation({"operationId": "deep", **operation}, {"base_url": "http://h", "path": "/p"})


def test_reference_refusal_names_the_reference():
    with pytest.raises(ValueError) as caught:
        RestApiTool.from_openapi_operation(
            {"operationId": "addPet", **json_body(PET_REF)}, {"base_url": "http://h", "path": "/pet"}
        )
    assert str(caught.value) == (
        "OpenAPI operation 'addPet' holds a reference object ($ref '#/components/schemas/Pet') at "
        "'requestBody/content/application~1json/schema'; the operation must be dereferenced first "
        "(every $ref replaced by what it refers to) before it can be imported"
    )


TICKET = {
    "type": "object",
    "properties": {"ticketDate": {"type": "string"}, "ticketType": {"type": "string", "enum": ["event", "general"]}},
    "required": ["ticketType", "ticketDate"],
}
EMAIL = {"type": "object", "properties": {"email": {"type": "string"}}, "required": ["email"]}
PURCHASE = {"ticketType": "general", "ticketDate": "2023-09-07", "email": "todd@example.com"}


def body_fields(properties, required=()):
    return json_body({"type": "object", "properties": properties, "required": list(required)})


# operation -> ({field: (annotation, required)}, arguments, query the server sees, body the server sees)
@pytest.mark.parametrize(
    ("operation", "fields", "arguments", "query", "body"),
    [
        (
            json_body({"type": "object", "allOf": [TICKET, EMAIL]}),
            {"ticketDate": (str, True), "ticketType": (str, True), "email": (str, True)},
            PURCHASE,
            [],
            PURCHASE,
        ),
        (
            json_body({"allOf": [{"type": "object", "properties": {"email": {"type": "string"}}}, TICKET]}),
            {"email": (str | None, False), "ticketDate": (str, True), "ticketType": (str, True)},
            PURCHASE,
            [],
            PURCHASE,
        ),
        (
            json_body(
                {
                    "properties": {"note": {"type": "string"}},
                    "allOf": [{"allOf": [TICKET]}, {"allOf": [EMAIL, {"required": ["note"]}]}],
                }
            ),
            {"note": (str, True), "ticketDate": (str, True), "ticketType": (str, True), "email": (str, True)},
            {**PURCHASE, "note": "window seat"},
            [],
            {**PURCHASE, "note": "window seat"},
        ),
        (
            json_body({"allOf": [TICKET, {"type": "object", "properties": {"ticketDate": {"type": "string"}}}]}),
            {"ticketDate": (str, True), "ticketType": (str, True)},
            {"ticketDate": "2023-09-07", "ticketType": "event"},
            [],
            {"ticketDate": "2023-09-07", "ticketType": "event"},
        ),
        (
            json_body({"type": ["object", "null"], "properties": {"a": {"type": "string"}}}),
            {"a": (str | None, False)},
            {"a": "x"},
            [],
            {"a": "x"},
        ),
        (
            body_fields(
                {
                    "listed": {"type": ["string", "null"]},
                    "single": {"type": ["integer"]},
                    "nullable": {"type": "integer", "nullable": True},
                    "any_of": {"anyOf": [{"type": "number"}, {"type": "null"}]},
                    "one_of": {"oneOf": [{"type": "null"}, {"type": "array", "items": {"type": "string"}}]},
                    "all_of": {"allOf": [{"type": "integer"}, {"minimum": 1}], "description": "At least one."},
                },
                required=["listed", "single", "nullable", "any_of", "one_of", "all_of"],
            ),
            {
                "listed": (str | None, False),
                "single": (int, True),
                "nullable": (int | None, False),
                "any_of": (float | None, False),
                "one_of": (list[str] | None, False),
                "all_of": (int, True),
            },
            {"listed": None, "single": 3, "nullable": None, "any_of": 1.5, "one_of": ["a"], "all_of": 2},
            [],
            {"single": 3, "any_of": 1.5, "one_of": ["a"], "all_of": 2},
        ),
        (
            {
                "parameters": [
                    {"name": "q", "in": "query", "required": True, "schema": {"type": ["string", "null"]}},
                    {"name": "page", "in": "query", "required": True, "schema": {"type": "integer", "nullable": True}},
                    {"name": "size", "in": "query", "schema": {"allOf": [{"type": "integer"}, {"maximum": 50}]}},
                ]
            },
            {"q": (str | None, False), "page": (int | None, False), "size": (int | None, False)},
            {"q": "red", "page": None, "size": 5},
            [["q", "red"], ["size", "5"]],
            None,
        ),
        (
            {
                "parameters": [
                    {
                        "name": "limit",
                        "in": "query",
                        "required": True,
                        "schema": {"allOf": [{"type": ["integer", "null"]}, {"type": "integer", "minimum": 1}]},
                    }
                ],
                **json_body(
                    {
                        "type": "object",
                        "allOf": [
                            {"type": ["object", "null"], "properties": {"a": {"type": "string"}}, "required": ["a"]},
                            {"type": ["object"], "properties": {"b": {"type": "integer"}}},
                        ],
                    }
                ),
            },
            {"limit": (int, True), "a": (str, True), "b": (int | None, False)},
            {"limit": 5, "a": "x", "b": 2},
            [["limit", "5"]],
            {"a": "x", "b": 2},
        ),
        (
            # Schemas that leave out "type" but give the properties of an object or the items of an array.
            {
                "parameters": [{"name": "ids", "in": "query", "schema": {"items": {"type": "string"}}}],
                **body_fields(
                    {
                        "address": {"properties": {"city": {"type": "string"}}, "required": ["city"]},
                        "labels": {"additionalProperties": {"type": "string"}},
                        "tags": {"items": {"type": "string"}, "maxItems": 3},
                        "note": {"description": "Anything."},
                    },
                    required=["address"],
                ),
            },
            {"ids": (list[str] | None, False), "address": (dict, True), "labels": (dict | None, False)}
            | {"tags": (list[str] | None, False), "note": (str | None, False)},
            {"ids": ["a", "b"], "address": {"city": "Oslo"}, "labels": {"k": "v"}, "tags": ["t"], "note": "n"},
            [["ids", "a"], ["ids", "b"]],
            {"address": {"city": "Oslo"}, "labels": {"k": "v"}, "tags": ["t"], "note": "n"},
        ),
    ],
    ids=[
        "all-of-object-body",
        "all-of-body-without-type",
        "nested-all-of-body",
        "all-of-members-sharing-a-property",
        "nullable-object-body",
        "body-fields-admitting-null",
        "query-parameters-admitting-null",
        "all-of-members-giving-type-lists",
        "untyped-object-and-array-schemas",
    ],
)
async def test_composed_and_nullable_schemas_import_and_send_every_field(
    server, received, call, operation, fields, arguments, query, body
):
    endpoint = {"base_url": server.url, "path": "/json/op", "method": "POST"}
    tool = RestApiTool.from_openapi_operation({"operationId": "op", **operation}, endpoint)
    model_fields = tool.input_schema.model_fields
    assert {name: (field.annotation, field.is_required()) for name, field in model_fields.items()} == fields
    assert tool.input_schema.model_validate(arguments).model_dump() == {**dict.fromkeys(fields), **arguments}
    result = await call(tool, **arguments)
    assert (result["query"], result["json"]) == (query, body)
    assert len(received) == 1


# A YAML document loaded with yaml.safe_load, as the README suggests: unquoted dates and times become date and
# datetime objects, which neither a query string nor a JSON body can carry as they are.
DATED_OPERATION = """
operationId: listEvents
parameters:
  - {name: since, in: query, schema: {type: string, format: date, default: 2024-01-01}}
requestBody:
  content:
    application/json:
      schema:
        type: object
        properties:
          day: {type: string, format: date, default: 2024-02-03}
          at: {type: string, format: date-time, default: 2024-02-03T10:00:00Z}
          days: {type: array, items: {type: string, format: date}, default: [2024-03-01]}
"""


async def test_dates_that_yaml_reads_as_objects_are_sent_as_the_text_the_document_gives(server, received, call):
    operation = yaml.safe_load(DATED_OPERATION)
    endpoint = {"base_url": server.url, "path": "/json/events", "method": "POST"}
    tool = RestApiTool.from_openapi_operation(operation, endpoint)
    result = await call(tool)
    assert result["query"] == [["since", "2024-01-01"]]
    assert result["json"] == {"day": "2024-02-03", "at": "2024-02-03T10:00:00+00:00", "days": ["2024-03-01"]}
    assert tool.input_schema().model_dump() == {"since": "2024-01-01", **result["json"]}
    assert len(received) == 1


@pytest.mark.parametrize(
    ("arguments", "query"),
    [({"color": "red"}, [["color", "red"]]), ({"color": None}, []), ({}, [])],
    ids=["given", "none", "left-out"],
)
@pytest.mark.parametrize("required", [True, False], ids=["required", "optional"])
async def test_string_or_null_query_parameter_is_an_optional_string(server, received, required, arguments, query):
    from vorel_connectors_tools.adapters import to_langchain_tool

    operation = {
        "operationId": "listThings",
        "parameters": [{"name": "color", "in": "query", "required": required, "schema": {"type": ["string", "null"]}}],
    }
    tool = RestApiTool.from_openapi_operation(operation, {"base_url": server.url, "path": "/json/things"})
    field = tool.input_schema.model_fields["color"]
    assert (field.annotation, field.is_required(), field.default) == (str | None, False, None)
    assert tool.input_schema.model_json_schema()["properties"]["color"]["anyOf"] == [
        {"type": "string"},
        {"type": "null"},
    ]
    result = await to_langchain_tool(tool).ainvoke(arguments)
    assert (result["path"], result["query"]) == ("/json/things", query)
    assert len(received) == 1


@pytest.mark.parametrize(
    "endpoint",
    ["http://127.0.0.1:9/users", None, ("http://h", "/p"), b"http://h", ["http://h", "/p"]],
    ids=["url-text", "none", "tuple", "bytes", "list"],
)
def test_an_endpoint_that_is_no_endpoint_description_is_refused_at_construction(endpoint):
    with pytest.raises(TypeError, match=r"^endpoint must be a RestApiEndpoint or a dict of its fields"):
        RestApiTool("t", "d", endpoint)
    with pytest.raises(TypeError, match=r"^endpoint must be a RestApiEndpoint or a dict of its fields"):
        RestApiTool.from_openapi_operation({"operationId": "listThings"}, endpoint)


def test_openapi_schemas_are_accepted_by_frameworks():
    from google.genai.types import FunctionDeclaration
    from langchain_core.tools import StructuredTool
    from langchain_core.utils.function_calling import convert_to_openai_tool

    for _, tool in openapi_tools("http://h"):
        schema = tool.input_schema.model_json_schema()
        declaration = FunctionDeclaration(name=tool.name, description=tool.description, parameters=schema)
        assert list(declaration.parameters.properties) == list(schema["properties"])
        lc_tool = StructuredTool(
            name=tool.name or "unnamed",
            description=tool.description or "-",
            args_schema=tool.input_schema,
            func=tool.run,
        )
        assert (
            convert_to_openai_tool(lc_tool)["function"]["parameters"]["properties"].keys()
            == schema["properties"].keys()
        )


def test_parameters_named_like_model_members_through_langchain(server, recwarn):
    from langchain_core.tools import StructuredTool

    names = ["model_config", "json", "copy", "model_dump"]
    tool = make_tool(server.url, parameters=[param(name, "query") for name in names])
    assert list(tool.input_schema.model_json_schema()["properties"]) == names
    lc_tool = StructuredTool(name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run)
    assert lc_tool.invoke({name: str(i) for i, name in enumerate(names)})["query"] == [
        [n, str(i)] for i, n in enumerate(names)
    ]
    assert [str(w.message) for w in recwarn] == []


def test_underscore_parameters_through_langchain(server, received):
    from langchain_core.tools import StructuredTool

    tool = make_tool(server.url, parameters=[param("_page", "query", required=True), param("size", "query")])
    lc_tool = StructuredTool(name=tool.name, description=tool.description, args_schema=tool.input_schema, func=tool.run)
    assert lc_tool.invoke({"_page": "3", "size": "1"})["query"] == [["_page", "3"], ["size", "1"]]


# ---------------------------------------------------------------------------
# Whole OpenAPI documents


@pytest.fixture(scope="module")
def petstore():
    return json.loads((OPENAPI_FIXTURES / "petstore-v3.json").read_text())


# Operations whose request body the tool could not send: a reference, or a schema that is no object.
PETSTORE_REFUSED = {
    "updatePet": (BODY_SCHEMA, DEREFERENCE),
    "addPet": (BODY_SCHEMA, DEREFERENCE),
    "placeOrder": (BODY_SCHEMA, DEREFERENCE),
    "createUser": (BODY_SCHEMA, DEREFERENCE),
    "updateUser": (BODY_SCHEMA, DEREFERENCE),
    "createUsersWithListInput": (BODY_SCHEMA, "of type 'array'"),
    "uploadFile": ("requestBody/content/application~1octet-stream", "of media type 'application/octet-stream'"),
}
NOT_OBJECT_BODIES = {"createUsersWithListInput", "uploadFile"}


@pytest.mark.parametrize("dereferenced", [False, True], ids=["as-written", "dereferenced"])
def test_petstore_import_refuses_exactly_the_operations_that_would_lose_their_body(petstore, dereferenced):
    document = jsonref.replace_refs(petstore, proxies=False) if dereferenced else petstore
    imported = import_document(document, "http://h/api/v3")
    assert len(imported) == 19
    refused = {op_id: str(result) for op_id, result in imported.items() if isinstance(result, ValueError)}
    expected = NOT_OBJECT_BODIES if dereferenced else set(PETSTORE_REFUSED)
    assert set(refused) == expected
    for op_id, message in refused.items():
        location, says = PETSTORE_REFUSED[op_id]
        assert message.startswith(f"OpenAPI operation {op_id!r} ")
        assert f"at '{location}'" in message and says in message
    assert all(isinstance(tool, RestApiTool) for op_id, tool in imported.items() if op_id not in refused)


@pytest.fixture(scope="module")
def petstore_tools(petstore, server):
    imported = import_document(jsonref.replace_refs(petstore, proxies=False), server.url + "/api/v3")
    return {op_id: tool for op_id, tool in imported.items() if isinstance(tool, RestApiTool)}


PET = {
    "id": 10,
    "name": "doggie",
    "category": {"id": 1, "name": "Dogs"},
    "photoUrls": ["https://example.com/doggie.png"],
    "tags": [{"id": 3, "name": "friendly"}],
    "status": "available",
}


@pytest.mark.parametrize(
    ("op_id", "arguments", "method", "path", "query", "body"),
    [
        ("addPet", PET, "POST", "/api/v3/pet", [], PET),
        ("updatePet", {**PET, "status": "sold"}, "PUT", "/api/v3/pet", [], {**PET, "status": "sold"}),
        (
            # The path's username and the body's each have a field: the new name goes only to the body.
            "updateUser",
            {
                "username": "theUser",
                "username_body": "newName",
                "firstName": "John",
                "email": "john@email.com",
                "userStatus": 1,
            },
            "PUT",
            "/api/v3/user/theUser",
            [],
            {"username": "newName", "firstName": "John", "email": "john@email.com", "userStatus": 1},
        ),
        (
            "placeOrder",
            {"petId": 198772, "quantity": 7, "complete": False},
            "POST",
            "/api/v3/store/order",
            [],
            {"petId": 198772, "quantity": 7, "complete": False},
        ),
        ("findPetsByStatus", {}, "GET", "/api/v3/pet/findByStatus", [["status", "available"]], None),
        ("findPetsByTags", {"tags": ["a", "b"]}, "GET", "/api/v3/pet/findByTags", [["tags", "a"], ["tags", "b"]], None),
        ("getPetById", {"petId": 10}, "GET", "/api/v3/pet/10", [], None),
    ],
    ids=["addPet", "updatePet", "updateUser", "placeOrder", "findPetsByStatus-default", "findPetsByTags", "getPetById"],
)
async def test_dereferenced_petstore_operations_send_what_they_are_given(
    petstore_tools, received, call, op_id, arguments, method, path, query, body
):
    tool = petstore_tools[op_id]
    result = await call(tool, **arguments)
    assert (result["method"], result["path"], result["query"], result["json"]) == (method, path, query, body)
    if body is not None:
        assert result["headers"]["content-type"] == "application/json"
    assert len(received) == 1


def test_dereferenced_petstore_schemas_show_the_body_fields(petstore_tools):
    schema = petstore_tools["addPet"].input_schema.model_json_schema()
    assert list(schema["properties"]) == ["id", "name", "category", "photoUrls", "tags", "status"]
    assert schema["required"] == ["name", "photoUrls"]
    assert schema["properties"]["status"]["description"] == "pet status in the store"
    fields = petstore_tools["addPet"].input_schema.model_fields
    assert (fields["category"].annotation, fields["tags"].annotation) == (dict | None, list[dict] | None)
    update = petstore_tools["updateUser"].input_schema.model_json_schema()
    assert update["required"] == ["username"] and "firstName" in update["properties"]


def test_every_dereferenced_petstore_tool_converts_for_the_frameworks(petstore_tools):
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    assert len(petstore_tools) == 17
    for tool in petstore_tools.values():
        declaration, _ = to_adk_function(tool)
        properties = tool.input_schema.model_json_schema()["properties"]
        assert list(declaration.parameters.properties) == list(properties)
        assert to_langchain_tool(tool).args.keys() == properties.keys()


# The public documents under tests/fixtures/openapi (see the README there), with the operations that the import
# refuses and what the refusal says: every other operation must become a tool.
DOCUMENTS = {
    "petstore-v3.json": {
        "createUsersWithListInput": "of type 'array'",
        "uploadFile": "of media type 'application/octet-stream'",
    },
    "petstore-expanded-v3.0.yaml": {},
    "uspto-v3.0.yaml": {},
    "museum-v3.1.yaml": {},
    "galaxy-v3.1.yaml": {
        "uploadImage": "body field 'image' at 'requestBody/content/multipart~1form-data/schema/"
        "properties/image' that declares bytes (a file)"
    },
}
# A value of each type for a call; a text value carries its field's name, so that crossed fields show.
SAMPLE_VALUES = {"integer": 7, "number": 2.5, "boolean": True, "array": ["a", "b"], "object": {"k": "v"}}


def sample_value(param):
    """A value for a parameter of the type it declares: an array of the type its items declare, or of texts."""
    if param.param_type != "array":
        return SAMPLE_VALUES.get(param.param_type, f"{param.py_name}-value")
    item_type = (param.items or {}).get("type")
    return [SAMPLE_VALUES[item_type]] * 2 if isinstance(item_type, str) and item_type in SAMPLE_VALUES else ["a", "b"]


def declared_fields(operation):
    """The (name, location) of every parameter and body field an operation declares, read without the tool."""

    def property_names(schema):
        names = set(schema.get("properties", {}))
        for member in schema.get("allOf", []):
            names |= property_names(member)
        return names

    declared = {(param["name"], param.get("in", "query")) for param in operation.get("parameters", [])}
    content = (operation.get("requestBody") or {}).get("content") or {}
    if content:
        body_schema = next(iter(content.values())).get("schema", {})
        declared |= {(name, "body") for name in property_names(body_schema)}
    return declared


# Cookie parameters given to every operation of a document, at the path level, since none of the documents has one.
SESSION_COOKIES = [
    {"name": "session", "in": "cookie", "required": True, "schema": {"type": "string"}},
    {"name": "visits", "in": "cookie", "schema": {"type": "integer"}},
]


def with_session_cookies(document):
    for path_item in document["paths"].values():
        path_item["parameters"] = [*path_item.get("parameters", []), *SESSION_COOKIES]
    return document


def declared_body_encoding(operation):
    """How the operation's body must arrive, by its first media type, read without the tool."""
    content = (operation.get("requestBody") or {}).get("content") or {}
    media_type = next(iter(content), "").split(";")[0].strip().lower()
    return {FORM: "form", MULTIPART: "multipart"}.get(media_type, "json")


@pytest.mark.parametrize("cookies", [False, True], ids=["as-published", "with-cookie-parameters"])
@pytest.mark.parametrize("file_name", list(DOCUMENTS))
async def test_every_operation_of_a_public_document_sends_all_it_declares_or_is_refused(
    server, received, call, file_name, cookies
):
    document = load_document(file_name)
    if cookies:
        document = with_session_cookies(document)
    imported = import_document(document, server.url + "/doc")
    refused = {op_id: str(error) for op_id, error in imported.items() if isinstance(error, ValueError)}
    assert refused.keys() == DOCUMENTS[file_name].keys()
    for op_id, message in refused.items():
        assert message.startswith(f"OpenAPI operation {op_id!r} ") and DOCUMENTS[file_name][op_id] in message

    called = 0
    for path, method, operation in document_operations(document):
        op_id = operation["operationId"]
        if op_id in refused:
            continue
        tool = imported[op_id]
        parameters = tool._parameters
        assert {(p.name, p.location.value) for p in parameters} == declared_fields(operation), op_id
        arguments = {p.py_name: sample_value(p) for p in parameters}
        tool.input_schema.model_validate(arguments)  # the tool's input model carries every value

        received.clear()
        result = await call(tool, **arguments)
        assert "error" not in result, (op_id, result)
        sent = {
            location: {p.name: arguments[p.py_name] for p in parameters if p.location == location}
            for location in ParameterLocation
        }
        assert result["method"] == method.upper()
        assert result["path"] == "/doc" + path.format(**sent[ParameterLocation.PATH])
        assert result["query"] == [
            list(pair) for pair in httpx.QueryParams(sent[ParameterLocation.QUERY]).multi_items()
        ]
        for name, value in sent[ParameterLocation.HEADER].items():
            assert result["headers"][name.lower()] == str(value)

        # Every cookie parameter, in the order the operation declares them, in one Cookie header.
        cookie_names = [p["name"] for p in operation["parameters"] if p.get("in") == "cookie"]
        cookies_sent = [f"{name}={sent[ParameterLocation.COOKIE][name]}" for name in cookie_names]
        assert result["headers"].get("cookie") == ("; ".join(cookies_sent) or None), op_id

        # Every body field, in the encoding of the media type the operation declares.
        body = sent[ParameterLocation.BODY]
        if body:
            encoding = declared_body_encoding(operation)
            pairs = [list(pair) for pair in httpx.QueryParams(body).multi_items()]
            expected = {"json": body, "form": pairs, "multipart": pairs}[encoding]
            assert body_as_received(result) == (encoding, expected), op_id
        else:
            assert body_as_received(result) == (None, None), op_id
        assert len(received) == 1
        called += 1
    assert called == len(imported) - len(refused) > 0


@pytest.mark.parametrize("file_name", list(DOCUMENTS))
def test_every_tool_of_a_public_document_converts_for_the_frameworks(file_name):
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    imported = import_document(load_document(file_name), "http://h").values()
    for tool in [tool for tool in imported if not isinstance(tool, ValueError)]:
        properties = tool.input_schema.model_json_schema()["properties"]
        declaration, _ = to_adk_function(tool)
        assert list(declaration.parameters.properties) == list(properties)
        assert to_langchain_tool(tool).args.keys() == properties.keys()


@pytest.mark.parametrize("type_object", [False, True], ids=["as-kept", "with-type-object"])
async def test_museum_ticket_purchase_sends_its_all_of_body(server, received, call, type_object):
    # The museum's published document writes "type: object" beside the allOf; the copy kept here has it
    # commented out. Both shapes must send the same body.
    document = load_document("museum-v3.1.yaml", dereferenced=False)
    if type_object:
        document["components"]["schemas"]["BuyMuseumTickets"]["type"] = "object"
    tool = import_document(jsonref.replace_refs(document, proxies=False), server.url + "/v1")["buyMuseumTickets"]
    schema = tool.input_schema.model_json_schema()
    assert list(schema["properties"]) == ["email", "ticketId", "ticketDate", "ticketType", "eventId"]
    assert schema["required"] == ["ticketDate", "ticketType"]
    result = await call(tool, **PURCHASE)
    assert (result["method"], result["path"], result["json"]) == ("POST", "/v1/tickets", PURCHASE)
    assert result["headers"]["content-type"] == "application/json"
    assert len(received) == 1


def test_galaxy_type_lists_and_nullable_fields_are_optional_and_accept_none():
    tools = import_document(load_document("galaxy-v3.1.yaml"), "http://h")
    planet = tools["createPlanet"].input_schema
    for name in ("description", "image"):
        assert planet.model_fields[name].annotation == str | None
        assert planet.model_validate({"id": 1, "name": "Mars", name: None}).model_dump()[name] is None
    signup = tools["createUser"].input_schema.model_json_schema()
    assert list(signup["properties"]) == ["id", "name", "email", "password"]
    assert signup["required"] == ["email", "password"]


@pytest.mark.parametrize("file_name", list(DOCUMENTS))
def test_readme_recipe_runs_as_written(tmp_path, monkeypatch, capsys, file_name):
    (tmp_path / "openapi.json").write_text(json.dumps(load_document(file_name, dereferenced=False)))
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(readme_recipe(), "README.md", "exec"), namespace)
    operations = [operation["operationId"] for _, _, operation in document_operations(load_document(file_name))]
    refused = DOCUMENTS[file_name]
    assert [tool.name for tool in namespace["tools"]] == [
        _to_snake_case(_python_safe_name(op_id))[:60] for op_id in operations if op_id not in refused
    ]
    skipped = capsys.readouterr().out.splitlines()
    assert len(skipped) == len(refused)
    for line, op_id in zip(skipped, [op_id for op_id in operations if op_id in refused], strict=True):
        assert line.startswith("skipped ") and f"OpenAPI operation {op_id!r} " in line


def test_readme_naming_example_runs_as_printed(capsys, caplog):
    example = readme_naming_example()
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    # Each print shows what it prints in the comment beside it.
    shown = [line.split("  # ", 1)[1] for line in example.splitlines() if line.startswith("print(")]
    assert capsys.readouterr().out.splitlines() == shown == ["list_notes", "notes_list List the notes."]

    # As the paragraph says: ADK shadows all but the last of two tools of one name; named apart, both are called.
    from google.adk.models.llm_request import LlmRequest
    from google.adk.tools import FunctionTool as AdkFunctionTool

    from vorel_connectors_tools.adapters import to_adk_function

    endpoint = {"base_url": "https://api.example.com", "path": "/notes"}
    unnamed = [RestApiTool.from_openapi_operation({"summary": summary}, endpoint) for summary in ("List", "Count")]
    for tools, names in [
        (unnamed, {"api_call"}),
        ([namespace["listing"], namespace["notes"]], {"list_notes", "notes_list"}),
    ]:
        caplog.clear()
        request = LlmRequest()
        request.append_tools([AdkFunctionTool(to_adk_function(tool)[1]) for tool in tools])
        assert set(request.tools_dict) == names
        assert ("Duplicate tool name 'api_call'" in caplog.text) is (len(names) == 1)


# A search API in the style of a public patent-data service: the path's optional parts have defaults,
# given once for the path and by reference, and the search is a form-encoded body.
SEARCH_API = {
    "openapi": "3.0.1",
    "info": {"title": "Data Set API", "version": "1.0.0"},
    "paths": {
        "/{dataset}/{version}/records": {
            "parameters": [
                {"$ref": "#/components/parameters/dataset"},
                {"$ref": "#/components/parameters/version"},
            ],
            "post": {
                "operationId": "perform-search",
                "summary": "Provides search capability for the data set with the given search criteria.",
                "requestBody": {
                    "content": {
                        "application/x-www-form-urlencoded": {
                            "schema": {
                                "type": "object",
                                "required": ["criteria"],
                                "properties": {
                                    "criteria": {
                                        "type": "string",
                                        "description": "Search criteria in Lucene query syntax.",
                                        "default": "*:*",
                                    },
                                    "start": {"type": "integer", "description": "Starting record.", "default": 0},
                                    "rows": {"type": "integer", "description": "Records to return.", "default": 100},
                                },
                            }
                        }
                    }
                },
            },
        },
        "/{dataset}/{version}/fields": {
            "get": {
                "operationId": "list-searchable-fields",
                "parameters": [
                    {"$ref": "#/components/parameters/dataset"},
                    {"name": "version", "in": "path", "required": True, "schema": {"type": "string", "default": "v2"}},
                ],
            }
        },
    },
    "components": {
        "parameters": {
            "dataset": {
                "name": "dataset",
                "in": "path",
                "required": True,
                "description": "Name of the data set.",
                "schema": {"type": "string", "default": "oa_citations"},
            },
            "version": {
                "name": "version",
                "in": "path",
                "required": True,
                "description": "Version of the data set.",
                "schema": {"type": "string", "default": "v1"},
            },
        }
    },
}


def test_search_api_as_written_is_refused_for_its_parameter_references():
    imported = import_document(copy.deepcopy(SEARCH_API), "http://h")
    assert {op_id: str(error).split(";")[0] for op_id, error in imported.items()} == {
        "perform-search": "OpenAPI operation 'perform-search' holds a reference object "
        "($ref '#/components/parameters/dataset') at 'parameters/0'",
        "list-searchable-fields": "OpenAPI operation 'list-searchable-fields' holds a reference object "
        "($ref '#/components/parameters/dataset') at 'parameters/0'",
    }


@pytest.mark.parametrize(
    ("op_id", "arguments", "path", "form"),
    [
        (
            "perform-search",
            {"criteria": "patentNumber:7654321"},
            "/oa_citations/v1/records",
            [["criteria", "patentNumber:7654321"], ["start", "0"], ["rows", "100"]],
        ),
        ("perform-search", {}, "/oa_citations/v1/records", [["criteria", "*:*"], ["start", "0"], ["rows", "100"]]),
        (
            "perform-search",
            {"version": "v2", "rows": 5, "criteria": "a b&c=d"},
            "/oa_citations/v2/records",
            [["rows", "5"], ["criteria", "a b&c=d"], ["start", "0"]],
        ),
        ("list-searchable-fields", {}, "/oa_citations/v2/fields", None),
    ],
    ids=["criteria-only", "nothing-given", "overrides", "operation-parameter-overrides-path-level"],
)
async def test_search_api_sends_the_defaults_and_a_form_body(server, received, call, op_id, arguments, path, form):
    tool = import_document(jsonref.replace_refs(SEARCH_API, proxies=False), server.url)[op_id]
    result = await call(tool, **arguments)
    assert (result["path"], result["form"], result["json"]) == (path, form, None)
    if form is not None:
        assert result["headers"]["content-type"] == "application/x-www-form-urlencoded"
        assert received[0].body == urlencode([tuple(pair) for pair in form]).encode()
    assert len(received) == 1


# ---------------------------------------------------------------------------
# Request building


def test_request_mapping():
    tool = make_tool(
        "http://h//",
        path="/items/{id}",
        method="POST",
        timeout=2.5,
        ssl_verify=False,
        parameters=[
            param("id", "path"),
            param("q", "query"),
            param("X-Flag", "header", py_name="flag"),
            param("n", "header"),
            param("data", "body"),
            param("c", "cookie"),
        ],
    )
    request = tool._prepare_request(
        {"id": 1, "q": [1, 2], "flag": True, "n": 5, "data": {"k": None}, "c": "x", "zzz": 1, "unused": None}
    )
    assert list(request) == ["method", "url", "headers", "timeout", "json", "verify"]
    assert request["method"] == "POST" and request["url"] == "http://h/items/1?q=1&q=2"
    assert request["headers"] == {"X-Flag": "True", "n": "5", "Cookie": "c=x", "Content-Type": "application/json"}
    assert (request["timeout"], request["json"], request["verify"]) == (2.5, {"data": {"k": None}}, False)
    bare = tool._prepare_request({"id": "x", "q": None, "data": None})
    assert list(bare) == ["method", "url", "headers", "timeout", "verify"] and bare["headers"] == {}


@pytest.mark.parametrize(
    ("base_url", "path", "url"),
    [
        ("http://h/", "/a", "http://h/a"),
        ("http://h///", "/a", "http://h/a"),
        ("http://h", "a", "http://ha"),
        ("http://h/v1", "", "http://h/v1"),
    ],
)
def test_url_seam(base_url, path, url):
    assert make_tool(base_url, path=path)._prepare_request({})["url"] == url


@pytest.mark.parametrize(
    ("value", "segment"),
    [
        ("../admin", "..%2Fadmin"),
        ("a?b#c", "a%3Fb%23c"),
        ("..", "%2E%2E"),
        (".", "%2E"),
        ("a b/c", "a%20b%2Fc"),
        ("%2e%2e", "%252e%252e"),
        ("ünï", "%C3%BCn%C3%AF"),
        ("v1.2", "v1.2"),
        (12, "12"),
    ],
)
def test_path_values_are_encoded_as_one_segment(value, segment):
    tool = make_tool("http://h", path="/files/{name}/raw", parameters=[param("name", "path")])
    assert tool._prepare_request({"name": value})["url"] == f"http://h/files/{segment}/raw"


@pytest.mark.parametrize("name", ["item.id", "items[0]", "0", "item-id"], ids=["dot", "brackets", "digit", "hyphen"])
async def test_path_parameters_named_with_format_characters_are_filled(server, received, call, name):
    # An OpenAPI path template may name its parameters with any character but a brace.
    operation = {"operationId": "getItem", "parameters": [{"name": name, "in": "path", "required": True}]}
    tool = RestApiTool.from_openapi_operation(operation, {"base_url": server.url, "path": "/json/items/{" + name + "}"})
    result = await call(tool, **{tool._parameters[0].py_name: "v1"})
    assert result["path"] == "/json/items/v1"
    assert len(received) == 1


@pytest.mark.parametrize(
    "value",
    [*TRAVERSAL, "..", ".", "a?b#c", "../admin?x=1#f", "%2F..%2F"],
    ids=[*TRAVERSAL_IDS, "dotdot-bare", "dot-bare", "query-fragment", "admin-query", "pre-encoded"],
)
def test_hostile_path_values_never_leave_the_template(server, received, value):
    tool = make_tool(
        server.url,
        path="/json/files/{name}/raw",
        parameters=[param("name", "path")],
        auth_config={"auth_type": "bearer", "token": TOKEN},
    )
    result = tool.run(name=value)
    if value == "":
        assert result == {"error": "Missing required path parameter: 'name'"}, (
            "an empty segment would name another resource"
        )
        assert received == []
        return
    raw_path = received[0].raw_line.split(" ")[1]
    assert raw_path.startswith("/json/files/") and raw_path.endswith("/raw")
    segment = raw_path[len("/json/files/") : -len("/raw")]
    assert "/" not in segment and "?" not in raw_path and "#" not in raw_path
    assert unquote(segment) == value
    assert result["path"] == raw_path


@pytest.mark.parametrize(
    ("template", "error"),
    [
        ("/u/{user_id}", "Missing required path parameter: 'user_id'"),
        ("/u/{", "Single '{' encountered in format string"),
    ],
    ids=["missing", "malformed"],
)
async def test_request_building_errors_send_nothing(server, received, call, template, error):
    tool = make_tool(server.url, path=template, parameters=[param("user_id", "path", required=True)])
    assert await call(tool, user_id=None) == {"error": error}
    assert received == []


@pytest.mark.parametrize("template", ["/users/{user_id}", "/users/{user_id}/posts", "/users/{user_id:>3}"])
async def test_empty_path_value_sends_nothing(server, received, call, template):
    tool = make_tool(server.url, path=template, parameters=[param("user_id", "path", required=True)])
    assert await call(tool, user_id="") == {"error": "Missing required path parameter: 'user_id'"}
    assert received == []


def test_missing_path_value_chains_the_lookup_error():
    tool = make_tool("http://h", path="/u/{user_id}")
    with pytest.raises(ValueError) as caught:
        tool._prepare_request({})
    assert isinstance(caught.value.__cause__, KeyError)


def header_tool(auth=None, provider=None, default=None):
    return make_tool(
        "http://h",
        method="POST",
        parameters=[param("Authorization", "header", py_name="auth_param"), param("body", "body")],
        auth_config=auth,
        header_provider=provider,
        default_headers=default,
    )


@pytest.mark.parametrize(
    ("tool", "arguments", "expected"),
    [
        (header_tool(default={"Authorization": "default"}), {}, {"Authorization": "default"}),
        (header_tool(default={"Authorization": "default"}), {"auth_param": "param"}, {"Authorization": "param"}),
        (
            header_tool(auth={"auth_type": "bearer", "token": "t"}, default={"Authorization": "default"}),
            {"auth_param": "param"},
            {"Authorization": "Bearer t"},
        ),
        (
            header_tool(auth={"auth_type": "bearer", "token": "t"}, provider=lambda: {"Authorization": "provided"}),
            {"auth_param": "param"},
            {"Authorization": "provided"},
        ),
        (
            header_tool(auth={"auth_type": "bearer", "token": "t"}, default={"authorization": "default"}),
            {},
            {"Authorization": "Bearer t"},
        ),
        (
            header_tool(auth={"auth_type": "bearer", "token": "t"}, provider=lambda: {"AUTHORIZATION": "provided"}),
            {"auth_param": "p"},
            {"AUTHORIZATION": "provided"},
        ),
        (header_tool(default={"X-A": "1", "x-a": "2"}), {}, {"x-a": "2"}),
        (
            header_tool(default={"content-type": "application/vnd.api+json"}),
            {"body": 1},
            {"content-type": "application/vnd.api+json"},
        ),
        (
            header_tool(provider=lambda: {"CONTENT-TYPE": "application/merge-patch+json"}),
            {"body": 1},
            {"CONTENT-TYPE": "application/merge-patch+json"},
        ),
        (header_tool(), {"body": 1}, {"Content-Type": "application/json"}),
    ],
    ids=[
        "default",
        "param-over-default",
        "auth-over-param",
        "provider-over-auth",
        "auth-replaces-lowercase-default",
        "provider-spelling-kept",
        "within-one-source",
        "lowercase-content-type-counts",
        "provider-content-type",
        "content-type-added",
    ],
)
def test_header_merging_ignores_case(tool, arguments, expected):
    assert tool._prepare_request(arguments)["headers"] == expected


@pytest.mark.parametrize(
    ("auth", "expected"),
    [
        ({"auth_type": "bearer", "token": "t"}, {"Authorization": "Bearer t"}),
        ({"auth_type": "bearer", "token": ""}, {}),
        ({"auth_type": "bearer"}, {}),
        ({"auth_type": "api_key", "token": "k", "api_key_header": "X-Custom"}, {"X-Custom": "k"}),
        ({"auth_type": "api_key"}, {}),
        ({"auth_type": "basic", "username": "u", "password": "p"}, {}),
        ({"auth_type": "none", "token": "t"}, {}),
    ],
    ids=["bearer", "bearer-empty", "bearer-absent", "api-key", "api-key-absent", "basic", "none"],
)
def test_auth_headers(auth, expected):
    assert make_tool("http://h", auth_config=auth)._prepare_auth_headers() == expected


def test_default_headers_are_not_changed_and_provider_runs_per_request():
    defaults = {"X-Default": "1"}
    counter = iter(range(100))
    tool = make_tool(
        "http://h",
        method="POST",
        parameters=[param("b", "body")],
        default_headers=defaults,
        header_provider=lambda: {"X-Call": str(next(counter))},
    )
    first = tool._prepare_request({"b": 1})
    second = tool._prepare_request({"b": 1})
    assert (first["headers"]["X-Call"], second["headers"]["X-Call"]) == ("0", "1")
    assert defaults == {"X-Default": "1"}


def test_header_provider_errors():
    def value_error():
        raise ValueError("no token yet")

    def other_error():
        raise RuntimeError("broken")

    assert make_tool("http://h", header_provider=value_error).run() == {"error": "no token yet"}
    with pytest.raises(RuntimeError):
        make_tool("http://h", header_provider=other_error).run()


# ---------------------------------------------------------------------------
# Calls against a local server


@pytest.mark.parametrize(
    ("path", "method", "expected"),
    [
        ("/array", "GET", [1, "two", {"three": 3}]),
        ("/text", "GET", {"text": "plain words"}),
        ("/empty", "GET", {"text": ""}),
        ("/deep", "GET", {"text": rest.DEEP_JSON.decode()}),
        ("/json/x", "HEAD", {"text": ""}),
        ("/status/404", "GET", {"error": "Tool test_tool execution failed. Status Code: 404, status 404 body"}),
        ("/status/500", "DELETE", {"error": "Tool test_tool execution failed. Status Code: 500, status 500 body"}),
        ("/redirect", "GET", {"error": "Tool test_tool execution failed. Status Code: 302, moved"}),
    ],
    ids=["json-array", "text", "empty", "too-deep", "head", "not-found", "server-error", "redirect-not-followed"],
)
async def test_results(server, received, call, path, method, expected):
    assert await call(make_tool(server.url, path=path, method=method)) == expected
    assert [r.path for r in received] == [path]


async def test_json_echo_with_every_location(server, received, call):
    tool = make_tool(
        server.url,
        path="/json/items/{id}",
        method="PATCH",
        parameters=[
            param("id", "path"),
            param("tag", "query"),
            param("X-Trace", "header", py_name="trace"),
            param("name", "body"),
        ],
        auth_config={"auth_type": "api_key", "token": TOKEN, "api_key_header": "X-Key"},
        default_headers={"X-Default": "d"},
    )
    result = await call(tool, id=5, tag=["a", "b"], trace=True, name="new", ignored="x")
    assert result["method"] == "PATCH" and result["path"] == "/json/items/5"
    assert result["query"] == [["tag", "a"], ["tag", "b"]]
    assert result["json"] == {"name": "new"}
    headers = result["headers"]
    assert (headers["x-trace"], headers["x-key"], headers["x-default"], headers["content-type"]) == (
        "True",
        TOKEN,
        "d",
        "application/json",
    )
    assert "authorization" not in headers


UNFIT_VALUE = "has a value that cannot stand in a Cookie header"
COOKIES = [
    param("theme", "cookie", default="dark"),
    param("session", "cookie"),
    param("n", "cookie", param_type="integer"),
    param("flag", "cookie", param_type="boolean"),
]


@pytest.mark.parametrize(
    ("options", "arguments", "cookie"),
    [
        ({}, {"flag": True, "n": 5, "session": "s-1"}, "theme=dark; session=s-1; n=5; flag=True"),
        ({}, {"theme": "light"}, "theme=light"),
        ({}, {"theme": None, "session": None}, None),
        ({}, {"session": "a=b/c:d"}, "theme=dark; session=a=b/c:d"),
        ({"default_headers": {"Cookie": "sid=abc; theme=light"}}, {"n": 1}, "sid=abc; theme=dark; n=1"),
        ({"default_headers": {"cookie": "sid=abc"}}, {"theme": None}, "sid=abc"),
        (
            {"header_provider": lambda: {"Cookie": "theme=provided; csrf=t"}},
            {"session": "s-1"},
            "session=s-1; theme=provided; csrf=t",
        ),
        (
            {"default_headers": {"Cookie": "a=1"}, "header_provider": lambda: {"COOKIE": "b=2"}},
            {"theme": None},
            "a=1; b=2",
        ),
    ],
    ids=[
        "parameter-order-and-text-form",
        "given-replaces-default",
        "none-is-not-sent",
        "equals-sign-and-slash-in-value",
        "default-header-kept-beside-parameters",
        "lowercase-default-header-alone",
        "provider-wins-over-parameters",
        "default-and-provider-combined",
    ],
)
async def test_cookie_parameters_go_out_in_one_cookie_header(server, received, call, options, arguments, cookie):
    tool = make_tool(server.url, parameters=COOKIES, **options)
    result = await call(tool, **arguments)
    assert result["headers"].get("cookie") == cookie
    assert len(received) == 1


@pytest.mark.parametrize(
    ("parameter", "value", "says"),
    [
        (param("session", "cookie"), TOKEN + "; admin=1", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + ", admin=1", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + " x", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "\tx", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "\r\nX-Injected: 1", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "\x00", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "\x7f", UNFIT_VALUE),
        (param("session", "cookie"), '"' + TOKEN + '"', UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "\\", UNFIT_VALUE),
        (param("session", "cookie"), TOKEN + "é", UNFIT_VALUE),
        (param("session", "cookie", param_type="array"), [TOKEN], "holds an object or a list"),
        (param("session", "cookie", param_type="object"), {"k": TOKEN}, "holds an object or a list"),
        (param("my session", "cookie", py_name="session"), TOKEN, "has a name that cannot stand in a Cookie header"),
        (param("a=b", "cookie", py_name="session"), TOKEN, "has a name that cannot stand in a Cookie header"),
    ],
    ids=[
        "semicolon",
        "comma",
        "blank",
        "tab",
        "line-break",
        "nul",
        "delete",
        "double-quotes",
        "backslash",
        "non-ascii",
        "list",
        "object",
        "name-with-blank",
        "name-with-equals-sign",
    ],
)
async def test_cookie_that_cannot_stand_in_the_header_sends_nothing(server, received, call, parameter, value, says):
    tool = make_tool(server.url, parameters=[param("id", "query"), parameter], default_headers={"Cookie": "sid=1"})
    result = await call(tool, id="1", session=value)
    assert list(result) == ["error"]
    assert result["error"].startswith(f"Cookie parameter {parameter.name!r} {says}")
    assert TOKEN not in result["error"]
    assert received == [], "nothing is sent"


async def test_bearer_and_lowercase_default_send_one_authorization_header(call):
    """The recorder folds duplicate names, so look at the raw header list the server parsed."""
    seen = []

    class Raw(RestHandler):
        def handle_any(self):
            seen.append(self.headers.get_all("Authorization"))
            super().handle_any()

        do_GET = handle_any

    with serve(Raw) as raw_server:
        tool = make_tool(
            raw_server.url,
            default_headers={"authorization": "Basic old"},
            auth_config={"auth_type": "bearer", "token": TOKEN},
        )
        await call(tool)
    assert seen == [[f"Bearer {TOKEN}"]]


async def test_connection_refused(call):
    with serve(RestHandler) as closed:
        url = closed.url
    result = await call(make_tool(url))
    assert result["error"].startswith("Request failed: ")


async def test_time_out(server, received, call, monkeypatch):
    monkeypatch.setattr(rest, "SLOW_SECONDS", 0.5)
    result = await call(make_tool(server.url, path="/slow", timeout=0.05))
    assert result["error"].startswith("Request failed: ")


@pytest.mark.parametrize(
    "options",
    [
        {"auth_config": {"auth_type": "bearer", "token": TOKEN + "\n"}},
        {"auth_config": {"auth_type": "api_key", "token": TOKEN + "\r\nX-Injected: 1"}},
        {"header_provider": lambda: {"X-Session": " " + TOKEN}},
        {"default_headers": {"X-API-Key": TOKEN + "\x00"}},
    ],
    ids=["bearer-line-feed", "api-key-injection", "provider-blank", "default-nul"],
)
async def test_refused_header_value_stays_out_of_the_error(server, received, call, options):
    result = await call(make_tool(server.url, **options))
    assert result == {"error": "Request failed: Illegal header value"}
    assert received == [], "nothing is sent"


async def test_unserialisable_body_propagates(server, received, call):
    tool = make_tool(server.url, method="POST", parameters=[param("b", "body")])
    with pytest.raises(TypeError):
        await call(tool, b=object())


DEFAULTED = [
    param("kind", "path", required=True, default="books"),
    param("page", "query", param_type="integer", default=1),
    param("X-Locale", "header", py_name="locale", default="en"),
    param("limit", "body", param_type="integer", required=True, default=10),
    param("note", "body"),
    param("theme", "cookie", default="dark"),
]


def defaulted_tool(base_url):
    return make_tool(base_url, path="/json/{kind}/items", method="POST", parameters=DEFAULTED)


@pytest.mark.parametrize(
    ("arguments", "path", "query", "locale", "body"),
    [
        ({}, "/json/books/items", [["page", "1"]], "en", {"limit": 10}),
        (
            {"kind": "films", "page": 3, "locale": "de", "limit": 2, "note": "n"},
            "/json/films/items",
            [["page", "3"]],
            "de",
            {"limit": 2, "note": "n"},
        ),
        ({"page": None, "locale": None, "limit": None}, "/json/books/items", [], None, None),
    ],
    ids=["left-out", "given", "none-is-not-sent"],
)
async def test_left_out_parameters_are_sent_with_their_defaults(
    server, received, call, arguments, path, query, locale, body
):
    result = await call(defaulted_tool(server.url), **arguments)
    assert (result["path"], result["query"], result["headers"].get("x-locale"), result["json"]) == (
        path,
        query,
        locale,
        body,
    )


async def test_defaults_reach_the_server_on_every_road(server, received):
    from vorel_connectors_tools.adapters import to_adk_function, to_langchain_tool

    tool = defaulted_tool(server.url)
    _, adk_callable = to_adk_function(tool)
    lc_tool = to_langchain_tool(tool)
    results = {
        "run": tool.run(),
        "arun": await tool.arun(),
        "adk": adk_callable(),
        "langchain": lc_tool.invoke({}),
        "langchain-async": await lc_tool.ainvoke({}),
    }
    seen = {
        road: (r["path"], r["query"], r["headers"]["x-locale"], r["headers"]["cookie"], r["json"])
        for road, r in results.items()
    }
    expected = ("/json/books/items", [["page", "1"]], "en", "theme=dark", {"limit": 10})
    assert seen == dict.fromkeys(results, expected)


def test_required_parameter_without_default_is_not_invented():
    tool = make_tool("http://h", path="/u/{id}", parameters=[param("id", "path", required=True)])
    with pytest.raises(ValueError, match="Missing required path parameter: 'id'"):
        tool._prepare_request({})


BODY_AS_JSON = {"q": "a b&c", "n": 5, "flag": True, "tag": ["x", "y"]}
BODY_AS_FORM = [["q", "a b&c"], ["n", "5"], ["flag", "true"], ["tag", "x"], ["tag", "y"]]


@pytest.mark.parametrize(
    ("options", "content_type", "encoding"),
    [
        ({"default_headers": {"Content-Type": FORM}}, FORM, "form"),
        ({"header_provider": lambda: {"content-type": FORM + "; charset=utf-8"}}, FORM + "; charset=utf-8", "form"),
        ({"default_headers": {"Content-Type": "application/json"}}, "application/json", "json"),
        ({"default_headers": {"Content-Type": "application/problem+json"}}, "application/problem+json", "json"),
        ({}, "application/json", "json"),
        ({"default_headers": {"Content-Type": MULTIPART}}, MULTIPART + "; boundary=", "multipart"),
        (
            {"header_provider": lambda: {"CONTENT-TYPE": "Multipart/Form-Data; boundary=caller"}},
            MULTIPART + "; boundary=",
            "multipart",
        ),
    ],
    ids=[
        "default-header",
        "provider-with-charset",
        "json-header",
        "json-suffix-header",
        "no-header",
        "multipart-header-gets-its-boundary",
        "multipart-header-with-a-boundary-of-its-own",
    ],
)
async def test_body_is_encoded_as_its_content_type_says(server, received, call, options, content_type, encoding):
    tool = make_tool(
        server.url,
        method="POST",
        parameters=[param("q", "body"), param("n", "body"), param("flag", "body"), param("tag", "body")],
        **options,
    )
    result = await call(tool, q="a b&c", n=5, flag=True, tag=["x", "y"])
    if encoding == "multipart":
        # The Content-Type that goes out names the boundary the body is written with.
        assert result["headers"]["content-type"].startswith(content_type)
    else:
        assert result["headers"]["content-type"] == content_type
    expected = {"json": BODY_AS_JSON, "form": BODY_AS_FORM, "multipart": BODY_AS_FORM}[encoding]
    assert body_as_received(result) == (encoding, expected)


@pytest.mark.parametrize(
    "content_type", ["application/xml", "text/plain; charset=utf-8", "application/octet-stream", "text/json"]
)
async def test_body_under_a_content_type_the_tool_cannot_encode_sends_nothing(server, received, call, content_type):
    tool = make_tool(server.url, method="POST", parameters=[param("q", "query"), param("b", "body")])
    tool.set_default_headers({"Content-Type": content_type})
    assert await call(tool, q="1", b="x") == {
        "error": f"The request body cannot be sent as {content_type!r}: the tool sends JSON, "
        "application/x-www-form-urlencoded and multipart/form-data bodies only"
    }
    assert received == []
    # Without a body the header is sent as given.
    result = await call(tool, q="1")
    assert (result["headers"]["content-type"], body_as_received(result)) == (content_type, (None, None))


@pytest.mark.parametrize(
    ("media_type", "content_type", "encoding"),
    [
        ("application/json", "application/json", "json"),
        ("application/json; charset=utf-8", "application/json; charset=utf-8", "json"),
        ("Application/JSON", "Application/JSON", "json"),
        ("application/vnd.api+json", "application/vnd.api+json", "json"),
        ("application/merge-patch+json", "application/merge-patch+json", "json"),
        ("*/*", "application/json", "json"),
        ("application/*", "application/json", "json"),
        ("", "application/json", "json"),
        (FORM, FORM, "form"),
        (FORM + "; charset=UTF-8", FORM + "; charset=UTF-8", "form"),
        (MULTIPART, MULTIPART + "; boundary=", "multipart"),
    ],
    ids=[
        "json",
        "json-with-charset",
        "json-in-capitals",
        "json-suffix",
        "merge-patch",
        "any-type",
        "any-application-type",
        "empty",
        "form",
        "form-with-charset",
        "multipart",
    ],
)
async def test_imported_body_is_sent_in_the_media_type_it_declares(
    server, received, call, media_type, content_type, encoding
):
    schema = {
        "type": "object",
        "properties": {
            "q": {"type": "string"},
            "n": {"type": "integer"},
            "flag": {"type": "boolean"},
            "tag": {"type": "array", "items": {"type": "string"}},
        },
    }
    endpoint = {"base_url": server.url, "path": "/json/upload", "method": "POST"}
    tool = RestApiTool.from_openapi_operation({"operationId": "upload", **json_body(schema, media_type)}, endpoint)
    result = await call(tool, q="a b&c", n=5, flag=True, tag=["x", "y"])
    assert result["headers"]["content-type"].startswith(content_type)
    if encoding != "multipart":
        assert result["headers"]["content-type"] == content_type
    expected = {"json": BODY_AS_JSON, "form": BODY_AS_FORM, "multipart": BODY_AS_FORM}[encoding]
    assert body_as_received(result) == (encoding, expected)
    # A Content-Type given by the caller still decides.
    tool.set_default_headers({"Content-Type": "application/json"})
    assert body_as_received(await call(tool, q="x")) == ("json", {"q": "x"})
    assert len(received) == 2


def test_galaxy_image_upload_is_refused_for_its_file_field():
    # The image is declared as bytes; a text part would reach the server as no file at all.
    refused = import_document(load_document("galaxy-v3.1.yaml"), "http://h")["uploadImage"]
    assert isinstance(refused, ValueError)
    assert str(refused).startswith("OpenAPI operation 'uploadImage' has a schema for body field 'image' ")


async def test_imported_form_operation_sends_a_form_body(server, received, call):
    operation = {
        "operationId": "submitForm",
        "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}],
        **json_body(
            {"type": "object", "properties": {"name": {"type": "string"}, "size": {"type": "integer"}}},
            media_type="application/x-www-form-urlencoded",
        ),
    }
    endpoint = {"base_url": server.url, "path": "/json/forms/{id}", "method": "POST"}
    tool = RestApiTool.from_openapi_operation(operation, endpoint)
    request = tool._prepare_request({"id": 1, "name": "n"})
    assert list(request) == ["method", "url", "headers", "timeout", "content"]
    result = await call(tool, id=3, name="Ann", size=2)
    assert (result["path"], result["form"], result["headers"]["content-type"]) == (
        "/json/forms/3",
        [["name", "Ann"], ["size", "2"]],
        FORM,
    )
    bare = await call(tool, id=4)
    assert (bare["form"], bare["json"], "content-type" in bare["headers"]) == (None, None, False)


@pytest.mark.parametrize(("content_type", "kind"), [(FORM, "form-encoded"), (MULTIPART, "multipart")])
@pytest.mark.parametrize("value", [{"k": 1}, [{"k": 1}], ("a", {"k": 1})], ids=["mapping", "list-of-mappings", "tuple"])
async def test_form_body_refuses_objects_and_sends_nothing(server, received, call, value, content_type, kind):
    tool = make_tool(
        server.url,
        method="POST",
        parameters=[param("meta", "body")],
        default_headers={"Content-Type": content_type},
    )
    assert await call(tool, meta=value) == {
        "error": f"Body field 'meta' holds an object, which a {kind} body cannot carry"
    }
    assert received == []


# ---------------------------------------------------------------------------
# HTTPS with a test CA


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    with rest_tls_server(tmp_path_factory.mktemp("ca")) as running:
        yield running


@pytest.mark.parametrize(
    ("verify", "succeeds"),
    [
        (None, False),
        (True, False),
        (False, True),
        ("bundle", True),
        ("bundle-path-object", True),
        ("context", True),
        ("other-ca", False),
        ("other-ca-path-object", False),
    ],
    ids=[
        "default",
        "true",
        "false",
        "ca-bundle",
        "ca-bundle-path-object",
        "ssl-context",
        "other-ca-bundle",
        "other-ca-path-object",
    ],
)
async def test_ssl_verify(tls_server, call, tmp_path, verify, succeeds):
    import trustme

    if verify == "bundle":
        verify = tls_server.ca_bundle
    elif verify == "bundle-path-object":
        verify = Path(tls_server.ca_bundle)
    elif verify == "context":
        verify = ssl.create_default_context()
        tls_server.ca.configure_trust(verify)
    elif isinstance(verify, str) and verify.startswith("other-ca"):
        other = tmp_path / "other.pem"
        trustme.CA().cert_pem.write_to_path(str(other))
        verify = other if verify.endswith("path-object") else str(other)
    result = await call(make_tool(tls_server.url, path="/json/secure", ssl_verify=verify))
    if succeeds:
        assert result["path"] == "/json/secure"
    else:
        assert result["error"].startswith("Request failed: ")
        assert "CERTIFICATE_VERIFY_FAILED" in result["error"]


async def test_default_verification_follows_the_certificate_environment(tls_server, call, monkeypatch):
    """Clients share TLS contexts per flag, yet a CA bundle named by SSL_CERT_FILE still takes effect."""
    tool = make_tool(tls_server.url, path="/json/secure")
    assert "CERTIFICATE_VERIFY_FAILED" in (await call(tool))["error"]
    monkeypatch.setenv("SSL_CERT_FILE", tls_server.ca_bundle)
    assert (await call(tool))["path"] == "/json/secure"
    assert (await call(make_tool(tls_server.url, path="/json/secure", ssl_verify=True)))["path"] == "/json/secure"
    monkeypatch.delenv("SSL_CERT_FILE")
    assert "CERTIFICATE_VERIFY_FAILED" in (await call(tool))["error"]
