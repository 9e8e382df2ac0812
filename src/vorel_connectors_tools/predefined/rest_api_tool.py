"""REST API tool implementation.

A generic tool that interacts with REST APIs. It supports OpenAPI
specifications for automatic parameter handling and request construction, and
is adapted to this kit's `BaseTool` interface.
"""

from __future__ import annotations

import os
import re
import ssl
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from enum import Enum
from typing import Annotated, Any, Literal

import httpx
from pydantic import AfterValidator, BaseModel, Field, create_model

from vorel_connectors_tools.predefined import _integers, _wire
from vorel_connectors_tools.tools import BaseTool, _schema
from vorel_connectors_tools.tools._schema import references


class HttpMethod(str, Enum):
    """HTTP methods supported by the REST API tool."""

    GET = "GET"
    POST = "POST"
    PUT = "PUT"
    PATCH = "PATCH"
    DELETE = "DELETE"
    HEAD = "HEAD"
    OPTIONS = "OPTIONS"


class ParameterLocation(str, Enum):
    """Location of API parameters."""

    PATH = "path"
    QUERY = "query"
    HEADER = "header"
    COOKIE = "cookie"
    BODY = "body"


class ApiParameter(BaseModel):
    """Represents an API parameter with its metadata."""

    name: str = Field(description="Original parameter name in the API")
    py_name: str = Field(description="Python-safe parameter name")
    location: ParameterLocation = Field(description="Where the parameter goes")
    required: bool = Field(default=False, description="Whether the parameter is required")
    description: str = Field(default="", description="Parameter description")
    param_type: str = Field(default="string", description="Parameter type")
    default: Any = Field(default=None, description="Default value if any")
    # How the value is written on the wire, as OpenAPI's parameter (or form-encoding) object says; None takes
    # OpenAPI's default for the location, which is also how a parameter that declares neither has always gone out.
    style: str | None = Field(
        default=None, description="Serialisation style (OpenAPI's 'style'); None for the location's default"
    )
    explode: bool | None = Field(
        default=None,
        description="Whether an array goes out item by item (OpenAPI's 'explode'); None for the style's default",
    )
    items: dict[str, Any] | None = Field(default=None, description="Schema of an array's items")
    # An object's schema, or an array's: by it a whole number that a framework gives as a float (Gemini's 7.0)
    # becomes an integer wherever it says so, at any depth inside the value (see `_integers`).
    value_schema: dict[str, Any] | None = Field(
        default=None,
        description="Schema of an object's or array's value, by which whole numbers inside it are integers",
    )

    def __repr_args__(self) -> Iterator[tuple[str | None, Any]]:
        """The fields the record's text form shows; a schema too large to write out is shown by its size.

        An imported schema keeps each part it shares as one object (as a
        resolver leaves a definition referred to in several places); written
        out, parts that share parts multiply without end. Past
        `references.MAX_NODES` mappings and lists, the size stands for it.
        """
        for name, value in super().__repr_args__():
            if name in ("items", "value_schema") and value is not None:
                size = references.expansion_size(value)
                if size > references.MAX_NODES:
                    value = _Unwritten(size)
            yield name, value


class _Unwritten:
    """Stands for a schema in a record's text form where it would be too large written out."""

    def __init__(self, size: int) -> None:
        self.size = size

    def __repr__(self) -> str:
        return f"<a schema of {self.size} mappings and lists written out>"


class RestApiEndpoint(BaseModel):
    """Defines a REST API endpoint configuration."""

    base_url: str = Field(description="Base URL for the API")
    path: str = Field(description="Path template (e.g., '/users/{user_id}')")
    method: HttpMethod = Field(default=HttpMethod.GET, description="HTTP method")


class AuthConfig(BaseModel):
    """Authentication configuration for the REST API."""

    # The token and the password are left out of the representation, which
    # ends up in tracebacks and log lines.
    auth_type: Literal["none", "bearer", "api_key", "basic"] = Field(
        default="none", description="Type of authentication"
    )
    token: str | None = Field(default=None, description="Bearer token or API key", repr=False)
    api_key_header: str = Field(default="X-API-Key", description="Header name for API key auth")
    username: str | None = Field(default=None, description="Username for basic auth")
    password: str | None = Field(default=None, description="Password for basic auth", repr=False)


def _python_safe_name(name: str) -> str:
    """Convert a parameter name to a Python-safe identifier."""
    safe = name.replace("-", "_").replace(".", "_").replace(" ", "_")
    if safe and safe[0].isdigit():
        safe = "param_" + safe
    return safe


def _to_snake_case(name: str) -> str:
    """Convert camelCase or PascalCase to snake_case."""
    s1 = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", name)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", s1).lower()


def _type_str_to_python(type_str: str) -> type:
    """Convert OpenAPI type string to Python type."""
    type_map = {
        "string": str,
        "integer": int,
        "number": float,
        "boolean": bool,
        "array": list,
        "object": dict,
    }
    return type_map.get(type_str, str)


def _is_required(group: list[ApiParameter]) -> bool:
    """Tell whether the field of the parameters sharing one `py_name` is required: one of them is, without a default."""
    return any(param.required and param.default is None for param in group)


def _nested_schema(param: ApiParameter) -> dict[str, Any] | None:
    """The schema by which the whole numbers inside an object or array field's value become integers, if any.

    An object's is its `value_schema`; an array's its `value_schema`, else
    one made of its `items`.
    """
    if param.param_type == "object":
        return param.value_schema
    if param.param_type == "array":
        if param.value_schema is not None:
            return param.value_schema
        return {"type": "array", "items": param.items} if param.items else None
    return None


def _integers_within(schema: dict[str, Any]) -> AfterValidator:
    """The check, run after a field's own, that makes the whole numbers inside its value integers (see `_integers`)."""

    def as_integers(value: Any) -> Any:
        return _integers.as_integers(schema, value)

    return AfterValidator(as_integers)


def _create_schema_from_parameters(parameters: list[ApiParameter], tool_name: str) -> type[BaseModel]:
    """Create a Pydantic model from API parameters.

    Parameters that share a `py_name` (a path parameter and a body property of
    the same name, say) make one field at the place of the first of them,
    defined by the last of them except that it is required when any of them is.
    An array whose items declare a type is a list of that type, nested arrays
    alike (see `list_type`). An object, and an array, whose record carries its
    schema (see `_nested_schema`) is offered as before, and a whole float
    inside its value becomes an integer where that schema says integer, when
    the arguments are checked against the model.

    Args:
        parameters: List of API parameters.
        tool_name: Name of the tool for the model name.

    Returns:
        A dynamically created Pydantic model class.
    """
    grouped: dict[str, list[ApiParameter]] = {}
    for param in parameters:
        grouped.setdefault(param.py_name, []).append(param)

    params: list[_schema.Param] = []
    for py_name, group in grouped.items():
        last = group[-1]
        py_type = _type_str_to_python(last.param_type)
        if py_type is list and last.items:
            py_type = _schema.list_type(last.items)  # items keep their type: Gemini gives 7002.0 for 7002
        nested = _nested_schema(last)
        if _is_required(group):
            annotation: Any = py_type if nested is None else Annotated[py_type, _integers_within(nested)]
            params.append(_schema.Param(py_name, annotation, description=last.description))
        else:
            annotation = py_type | None if nested is None else Annotated[py_type | None, _integers_within(nested)]
            params.append(_schema.Param(py_name, annotation, last.default, last.description))

    model_name = tool_name.title().replace("_", "") + "Input"
    if not params:
        params.append(_schema.Param("placeholder", str | None, None, "No parameters"))
    return create_model(model_name, **_schema.model_arguments(params))


def _merge_headers(headers: dict[str, str], source: Mapping[str, str]) -> None:
    """Merge `source` into `headers`, header names compared ignoring case.

    A later name replaces every earlier one equal to it ignoring case, and its
    own spelling is kept. A Cookie header is the exception: it is combined
    with the one merged so far, cookie by cookie (see `_merge_cookies`).
    """
    for key, value in source.items():
        lowered = key.lower()
        existing = [name for name in headers if name.lower() == lowered]
        if lowered == "cookie" and existing and isinstance(value, str) and isinstance(headers[existing[-1]], str):
            value = _merge_cookies(headers[existing[-1]], value)
        for name in existing:
            del headers[name]
        headers[key] = value


def _cookie_pairs(header: str) -> list[tuple[str, str]]:
    """Split the value of a Cookie header into (cookie name, "name=value" text) pairs, empty pieces dropped."""
    pieces = (piece.strip() for piece in header.split(";"))
    return [(piece.partition("=")[0].strip(), piece) for piece in pieces if piece]


def _merge_cookies(earlier: str, later: str) -> str:
    """Combine two values of a Cookie header into one.

    A cookie that `later` names replaces every cookie of that name in
    `earlier`; the other cookies of `earlier` come first, in their order, then
    those of `later`.
    """
    later_pairs = _cookie_pairs(later)
    replaced = {name for name, _ in later_pairs}
    kept = [pair for pair in _cookie_pairs(earlier) if pair[0] not in replaced]
    return "; ".join(text for _, text in [*kept, *later_pairs])


_TLS_CONTEXTS: dict[tuple[bool, str | None, str | None], ssl.SSLContext] = {}
_TLS_CONTEXTS_LOCK = threading.Lock()


def _shared_tls_context(verify: bool) -> ssl.SSLContext:
    """The TLS context that the HTTP client would build for a verification flag, built once.

    Building one loads the CA store, which costs tens of milliseconds; the clients
    opened for every call share one context per flag instead. The key includes
    the certificate locations that the client reads from the environment, so a
    change there still takes effect.
    """
    key = (verify, os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR"))
    context = _TLS_CONTEXTS.get(key)
    if context is None:
        with _TLS_CONTEXTS_LOCK:
            context = _TLS_CONTEXTS.get(key)
            if context is None:
                context = _TLS_CONTEXTS[key] = httpx.create_ssl_context(verify=verify)
    return context


def _client_options(request: dict[str, Any]) -> dict[str, Any]:
    """Take the TLS setting out of a request mapping and return the client's options.

    A CA bundle path (a file or a folder of certificates, as text or as a path
    object) is turned into a TLS context here, which is what the HTTP client
    does with a text path too; a flag, or no setting (verification on), gets
    the shared context for that flag.
    """
    verify = request.pop("verify", True)
    if isinstance(verify, bool):
        return {"verify": _shared_tls_context(verify)}
    if isinstance(verify, os.PathLike):
        # The HTTP client takes only a text path; given a path object, it fails
        # deep inside the TLS handshake and leaves the connection open.
        verify = os.fspath(verify)
    if isinstance(verify, str):
        verify = (
            ssl.create_default_context(capath=verify)
            if os.path.isdir(verify)
            else ssl.create_default_context(cafile=verify)
        )
    return {"verify": verify}


def _read_response(response: httpx.Response) -> Any:
    """Return the parsed JSON body of a success response, or its text in a mapping.

    A body nested too deeply for the JSON parser does not parse either, and is
    returned as text like any other.
    """
    response.raise_for_status()
    try:
        return response.json()
    except (ValueError, RecursionError):
        return {"text": response.text}


_ILLEGAL_HEADER_VALUE = re.compile(r"(Illegal header value) .*", re.DOTALL)


def _transport_error(error: httpx.RequestError) -> dict[str, str]:
    """Return the error mapping of a transport failure.

    A header value that the HTTP client refuses (a token read from a file with
    its line feed, say) is named by the client in its message; the value is
    cut from the text, since it is usually a credential and the text goes back
    to the caller, and often on to a language model.
    """
    return {"error": f"Request failed: {_ILLEGAL_HEADER_VALUE.sub(r'\1', str(error))}"}


def _status_error(tool_name: str, error: httpx.HTTPStatusError) -> dict[str, str]:
    """Return the error mapping of a response whose status is not a success."""
    response = error.response
    return {"error": f"Tool {tool_name} execution failed. Status Code: {response.status_code}, {response.text}"}


def _add_body(
    request: dict[str, Any], body_values: dict[str, Any], body_params: dict[str, ApiParameter], media_type: str
) -> None:
    """Add the body to a request mapping, encoded as its Content-Type says.

    The Content-Type is the one among the request's headers, else
    `media_type` (the tool's own), which is then added to the headers. A
    multipart form goes out under the Content-Type that the HTTP client
    writes for it, which names the boundary between the fields, in place of
    the one given.

    A form-encoded body writes each field in the style of its parameter
    (`body_params`, see `_wire.form_body`). Without body values the body is
    empty in its media type: `{}`, an empty form, or a multipart form of no
    parts, which is its closing boundary alone (as browsers send one; the
    HTTP client writes none).

    Raises:
        ValueError: If the Content-Type names a media type the tool cannot
            encode a body in (see `_wire.body_encoding`), a form field holds
            an object or an array of objects or arrays, a field holds a text
            that UTF-8 cannot encode, or a JSON body holds NaN or an
            infinity.
    """
    headers: dict[str, Any] = request["headers"]
    header_name = next((name for name in headers if name.lower() == "content-type"), None)
    content_type = media_type if header_name is None else headers[header_name]
    # A Content-Type that is no text (which the client sends as it is) leaves the body in JSON.
    encoding = _wire.body_encoding(content_type) if isinstance(content_type, str) else "json"
    if encoding is None:
        raise ValueError(
            f"The request body cannot be sent as {content_type!r}: the tool sends JSON, "
            f"{_wire.FORM_MEDIA_TYPE} and {_wire.MULTIPART_MEDIA_TYPE} bodies only"
        )
    if encoding != "json" or not _wire.json_writes(body_values):
        # A JSON body is walked only when the encoder cannot write it, to name the field at fault; the fields of
        # a form are texts, numbers and short lists.
        for name, value in body_values.items():
            _refuse_unencodable_text(body_params[name], value)
            if encoding == "json" and _wire.holds_non_finite_number(value):
                raise ValueError(f"Body field {name!r} holds a number that JSON cannot write (NaN or an infinity)")
    if encoding == "multipart":
        if header_name is not None:
            del headers[header_name]
        if not body_values:
            # A form of no fields, which the HTTP client does not write: the closing boundary alone.
            boundary = os.urandom(16).hex()
            headers["Content-Type"] = f"{_wire.MULTIPART_MEDIA_TYPE}; boundary={boundary}"
            request["content"] = f"--{boundary}--\r\n"
            return
        request["files"] = _wire.multipart_fields(body_values)
        return
    if header_name is None:
        headers["Content-Type"] = content_type
    if encoding == "form":
        forms = {name: _wire_form(param) for name, param in body_params.items()}
        request["content"] = _wire.form_body(body_values, forms)
    else:
        request["json"] = body_values


def _refuse_non_ascii_headers(headers: Mapping[str, Any]) -> None:
    """Refuse a header whose name or text value holds a character outside ASCII, which the HTTP client cannot encode.

    The value never appears in the message: headers often carry credentials.

    Raises:
        ValueError: Naming the header (a name outside ASCII in its escaped form).
    """
    for name, value in headers.items():
        if not name.isascii() or (isinstance(value, str) and not value.isascii()):
            raise ValueError(
                f"Header {name.encode('ascii', 'backslashreplace').decode()!r} cannot be sent: its name or "
                "value holds a character outside ASCII"
            )


# How an error message names a parameter whose value goes into the URL or the body, by its location.
_VALUE_NOUNS = {
    ParameterLocation.PATH: "Path parameter",
    ParameterLocation.QUERY: "Query parameter",
    ParameterLocation.BODY: "Body field",
}


def _refuse_unencodable_text(param: ApiParameter, value: Any) -> None:
    """Refuse a path, query or body value holding a text that UTF-8 cannot encode (see `_wire.holds_unencodable_text`).

    Header and cookie values, which hold ASCII only, are checked where they are written.

    Raises:
        ValueError: Naming the parameter.
    """
    if _wire.holds_unencodable_text(value):
        raise ValueError(
            f"{_VALUE_NOUNS[param.location]} {param.name!r} holds a text that UTF-8 cannot encode (a lone surrogate "
            "such as '\\ud800'), which no request can carry"
        )


def _refuse_invalid_url(url: str) -> None:
    """Refuse a request URL that the HTTP client would not take, as it would: one too long, or malformed.

    The client takes URLs of at most 65,536 characters; a long query or path
    value can make a longer one, all the sooner when it is outside ASCII
    (percent-encoded, each byte of its UTF-8 takes three characters).

    Raises:
        ValueError: Saying why.
    """
    try:
        httpx.URL(url)
    except httpx.InvalidURL as error:
        reason = str(error)
        if "too long" in reason:
            reason += "; the path and query values of this call make it longer than the HTTP client takes"
        raise ValueError(f"The request URL cannot be sent: {reason}") from None


def _wire_form(param: ApiParameter) -> tuple[str, bool]:
    """The style and explode flag a parameter's value goes out with (see `_wire.wire_form`).

    Raises:
        ValueError: If the parameter declares a style the tool does not send in its location.
    """
    try:
        return _wire.wire_form(param.location, param.style, param.explode)
    except ValueError as error:
        raise ValueError(f"Parameter {param.name!r} has the {error}") from None


def _query_pieces(query_values: dict[str, tuple[Any, ApiParameter]]) -> list[str]:
    """Write the query values of one call as "name=value" pieces, each in its parameter's style.

    Raises:
        ValueError: If a parameter's style is none a query takes, or a value
            is an object or an array holding objects or arrays, which would
            go out as its Python text form.
    """
    pieces: list[str] = []
    for name, (value, param) in query_values.items():
        style, explode = _wire_form(param)
        try:
            pieces.extend(_wire.form_pairs(name, value, style, explode))
        except ValueError as error:
            raise ValueError(f"Query parameter {name!r} {error}, which a query cannot carry") from None
    return pieces


def _applied_default(group: list[ApiParameter]) -> Any:
    """The value sent for a parameter name the caller left out: its input-schema default.

    Mirrors the field that `_create_schema_from_parameters` makes of the
    parameters sharing one `py_name`, so that a call through `run` sends what
    a framework that fills in defaults from the schema would send.
    """
    return None if _is_required(group) else group[-1].default


class RestApiTool(BaseTool):
    """A generic tool that interacts with REST APIs.

    It generates request params and body from the call's arguments, handles
    authentication and makes HTTP requests to REST API endpoints.

    The records hold enum members (``HttpMethod.GET``,
    ``ParameterLocation.PATH``); the same records given as mappings take the
    members' values ("GET", "path").

    Example::

        from vorel_connectors_tools.adapters import to_halvo_tool, to_langchain_tool
        from vorel_connectors_tools.predefined.rest_api_tool import (
            ApiParameter,
            HttpMethod,
            ParameterLocation,
            RestApiEndpoint,
            RestApiTool,
        )

        # api.example.com stands for your API's host; run calls it.
        endpoint = RestApiEndpoint(base_url="https://api.example.com", path="/users/{user_id}", method=HttpMethod.GET)
        parameters = [
            ApiParameter(
                name="user_id",
                py_name="user_id",
                location=ParameterLocation.PATH,
                required=True,
                description="The user's ID",
                param_type="string",
            ),
            ApiParameter(
                name="include_details",
                py_name="include_details",
                location=ParameterLocation.QUERY,
                required=False,
                description="Include extra details",
                param_type="boolean",
            ),
        ]
        tool = RestApiTool(
            name="get_user", description="Get user information by ID", endpoint=endpoint, parameters=parameters
        )
        result = tool.run(user_id="123", include_details=True)

        # Halvo Core is a platform package, not on the public registry: without it
        # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
        # names the package to install from the platform (see the README).
        halvo_tool = to_halvo_tool(tool)
        langchain_tool = to_langchain_tool(tool)
    """

    name: str = ""
    description: str = ""
    input_schema: type[BaseModel] | None = None

    _endpoint: RestApiEndpoint
    _parameters: list[ApiParameter]
    _auth_config: AuthConfig
    _default_headers: dict[str, str]
    _ssl_verify: bool | str | ssl.SSLContext | None
    _timeout: float
    _header_provider: Callable[[], dict[str, str]] | None
    # The media type in which body values are sent when no header names one:
    # an imported operation sends its body in the media type it declares.
    _body_media_type: str = _wire.JSON_MEDIA_TYPE
    # Whether every request carries a body, empty when the call gives no body
    # values: an imported operation whose request body is required.
    _body_required: bool = False

    def __init__(
        self,
        name: str,
        description: str,
        endpoint: RestApiEndpoint | dict[str, Any],
        parameters: Sequence[ApiParameter | dict[str, Any]] | None = None,
        *,
        auth_config: AuthConfig | dict[str, Any] | None = None,
        default_headers: dict[str, str] | None = None,
        ssl_verify: bool | str | ssl.SSLContext | None = None,
        timeout: float = 30.0,
        header_provider: Callable[[], dict[str, str]] | None = None,
    ) -> None:
        """Initialize the RestApiTool.

        Args:
            name: The tool's name; only its first 60 characters are kept.
            description: The tool's description.
            endpoint: The endpoint, as a record or a mapping.
            parameters: The endpoint's parameters, as records or mappings.
            auth_config: Authentication settings, as a record or a mapping.
            default_headers: Headers sent with every request; every other
                source of headers wins over them, and a Cookie header among
                them is combined with the cookie parameters (see
                `_prepare_request`).
            ssl_verify: TLS verification: a flag, a CA bundle path, a TLS
                context, or None for the HTTP client's default.
            timeout: Request time-out in seconds.
            header_provider: Called for every request; its headers win over
                all others, and its cookies over cookies of the same name
                from other sources.

        Raises:
            TypeError: If the endpoint is neither a record nor a mapping.
            pydantic.ValidationError: If a mapping doesn't fit its record.
        """
        if isinstance(endpoint, dict):
            endpoint = RestApiEndpoint.model_validate(endpoint)
        elif not isinstance(endpoint, RestApiEndpoint):
            # A URL given alone would otherwise be taken and fail at the first
            # call, far from the mistake.
            raise TypeError(
                "endpoint must be a RestApiEndpoint or a dict of its fields, such as "
                "{'base_url': 'https://api.example.com', 'path': '/users/{user_id}', 'method': 'GET'}; "
                f"got {type(endpoint).__name__} {endpoint!r}"
            )
        self.name = name[:60]
        self.description = description
        self._endpoint = endpoint
        self._parameters = []
        if parameters:
            for param in parameters:
                self._parameters.append(ApiParameter.model_validate(param) if isinstance(param, dict) else param)
        if auth_config is None:
            self._auth_config = AuthConfig()
        else:
            self._auth_config = AuthConfig.model_validate(auth_config) if isinstance(auth_config, dict) else auth_config
        self._default_headers = default_headers if default_headers else {}
        self._ssl_verify = ssl_verify
        self._timeout = timeout
        self._header_provider = header_provider
        self.input_schema = _create_schema_from_parameters(self._parameters, name)

    @classmethod
    def from_openapi_operation(
        cls,
        operation: dict[str, Any],
        endpoint: RestApiEndpoint | dict[str, Any],
        *,
        auth_config: AuthConfig | dict[str, Any] | None = None,
        name: str | None = None,
        description: str | None = None,
        **kwargs: Any,
    ) -> RestApiTool:
        """Create a RestApiTool from an OpenAPI operation object.

        The tool is named after the operation id in snake case ("api_call"
        for an operation without one) and described by the operation's
        description, else its summary; `name` and `description` replace
        them. Tools that go to one agent need distinct names.

        Each parameter becomes a tool parameter (cookie parameters are sent
        in the Cookie header), and each property of the first media type's
        body schema a body field, sent in that media type: as JSON, a
        form-encoded body or a multipart form; a required body is sent with
        every call, empty (`{}`, an empty form) when the call gives none of
        its fields, and one that declares no fields only then. Every field
        is typed from its schema as read at every depth (allOf members
        merged, alternatives reduced), so the items of an array keep the
        integer type however it is spelled, and an object field (or an
        array of objects) keeps its schema, by which a whole float inside
        its value becomes an integer where it says integer once a framework
        has checked the arguments. Alternatives (oneOf, anyOf) whose members
        only say which properties are required are left out: the fields are
        the declared properties. A body schema built with
        allOf is read with its members merged; a parameter or field whose
        type is a list of one type and "null" (or that is `nullable`) is that
        type, optional and accepting None; one without a type is the object
        or array that its properties or items describe, else text; a default
        that YAML read as a date or time is its ISO 8601 text. Each value
        goes out in the style and explode its parameter (or its form field's
        encoding) declares, OpenAPI's defaults where it declares none. Every
        parameter and body field gets a keyword of its own: where several
        would share one, the one whose own name it is keeps it and each other
        gets its location appended ("ids" and "ids_body"; see the README).
        An operation that the tool could not call without losing a parameter
        or a body field, or sending one in another form than declared, is
        refused.

        Args:
            operation: The operation object, as parsed from an OpenAPI document.
            endpoint: The endpoint (base URL, path and method) of the operation,
                as a record or a mapping.
            auth_config: Authentication settings.
            name: The tool's name, in place of the one derived from the
                operation id.
            description: The tool's description, in place of the
                operation's.
            **kwargs: Further constructor arguments (default_headers,
                ssl_verify, timeout, header_provider).

        Returns:
            A new tool of the class this method is called on.

        Raises:
            ValueError: If the operation cannot be imported; the message
                names the operation (by its id, else by the endpoint's method
                and path) and the place in it. So: a parameter's "in" is no
                known location, or the parameters are no list; a parameter,
                the request body or a schema that the import reads is a
                reference object (the operation must be dereferenced first);
                a schema holds itself among its allOf, oneOf or anyOf
                members, or schemas nest hundreds of levels deep; the
                body's first media type is none of JSON (application/json,
                a "+json" type, "*/*", "application/*"),
                application/x-www-form-urlencoded and
                multipart/form-data, or a field of a form body gives objects;
                the body schema is no object, an object that declares no
                properties but admits others (additionalProperties,
                patternProperties), or built with not, or with oneOf or
                anyOf other than alternatives that only choose required
                properties, its
                "required" is no list, or a field's name is no text (as YAML
                reads an unquoted on, yes or number);
                allOf members disagree on a type or a property, or one of
                them, or the schema beside them, gives properties that are no
                map or a "required" that is no list; a parameter's or field's
                schema offers alternatives that come down to no one schema
                and are not all objects, or lists several types; a parameter
                outside the body, or a field of a form
                body, is an object or an array whose items may be objects or
                arrays, or a cookie is an array; a style the tool does not
                send (deepObject, label, matrix...); a multipart field
                declared as bytes or as a part of another content type than
                text/plain; a header or cookie parameter whose name is no
                token; one location declaring one name twice; a path template
                field that no path parameter fills, or a path parameter that
                fills no field; a schema's default, enum or const would make
                more than 100,000 mappings and lists written out (a YAML
                document's aliases can share one list many times over).
            pydantic.ValidationError: If the endpoint or the authentication
                settings, given as mappings, don't fit their records.
        """
        # The reader builds on this module's records, so it is loaded here,
        # once this module is complete, and only by a program that imports.
        from vorel_connectors_tools.predefined import _openapi

        imported = _openapi.read_operation(operation, endpoint)
        tool = cls(
            name=imported.name if name is None else name,
            description=imported.description if description is None else description,
            endpoint=endpoint,
            parameters=imported.parameters,
            auth_config=auth_config,
            **kwargs,
        )
        if imported.body_media_type is not None:
            tool._body_media_type = _wire.content_type_of(imported.body_media_type)
        tool._body_required = imported.body_required
        return tool

    def _prepare_auth_headers(self) -> dict[str, str]:
        """Build the authentication headers.

        Returns:
            "Authorization: Bearer <token>" for bearer authentication, the
            token under the API-key header for API-key authentication, and
            nothing otherwise.
        """
        headers: dict[str, str] = {}
        auth = self._auth_config
        if auth.auth_type == "bearer" and auth.token:
            headers["Authorization"] = f"Bearer {auth.token}"
        elif auth.auth_type == "api_key" and auth.token:
            headers[auth.api_key_header] = auth.token
        return headers

    def _prepare_request(self, kwargs: dict[str, Any]) -> dict[str, Any]:
        """Build the HTTP request for one call.

        A parameter the call leaves out is sent with its default when it has
        one; a value of None is never sent. The path template's fragment
        (from a "#" on) is no part of the request: the query follows the
        path, after any query the template itself holds. Body values are
        encoded as the Content-Type says, the tool's own media type when no
        header gives one (an imported operation's is the one its body
        declares): as JSON, form-encoded, or as a multipart form of text
        fields (see `_add_body`).

        Each parameter goes out in its style (OpenAPI's, defaults included;
        see `_wire`): a query value as "name=value" pieces appended to the
        URL, an array as repeated pieces (style "form", exploded, the
        default) or as one piece with its items joined by ",", "%20" or "|"
        ("form" not exploded, "spaceDelimited", "pipeDelimited"); a path or
        header array with its items joined by ",". Outside a JSON body, a
        value that is an object, or an array holding objects or arrays, is
        refused rather than sent as its Python text form.

        Headers come from five sources; under one name (compared ignoring
        case) a later source replaces an earlier one: the default headers,
        the header parameters, the cookie parameters, the authentication
        headers, the header provider. Cookies are the exception: the cookie
        parameters go out as one Cookie header ("name=value" pairs joined by
        "; ", in parameter order), and a Cookie header from any source is
        combined with the others cookie by cookie, a cookie of the same name
        taking the value of the later source. So a session cookie in the
        default headers is kept beside the cookie parameters, a cookie
        parameter replaces a default cookie of its name, and the header
        provider's cookies win over both.

        The HTTP client frames the body: Content-Length, Transfer-Encoding
        and (the body going out uncoded) Content-Encoding are taken from no
        source. A header parameter naming one of them, a header that manages
        the connection (Connection, Host, Upgrade...; see
        `_wire.UNSENT_HEADER_PARAMETERS`) or Content-Type is not sent: the
        Content-Type, and with it the body's encoding, comes from the other
        sources or the tool's media type, never from a value the model gives.

        Args:
            kwargs: The call's arguments, keyed by the parameters' `py_name`.

        Returns:
            The request mapping: method, url (the query included), headers,
            timeout, and json (or content for a form-encoded body, files for
            a multipart one) and verify when they apply.

        Raises:
            ValueError: If a path-template field has no value; a value outside
                a JSON body is an object or an array holding objects or
                arrays; a parameter declares a style its location is not sent
                in; the Content-Type names a media type that the tool cannot
                encode a body in; a header parameter's name or value cannot
                stand in a header (see `_wire.header_text`), or a cookie
                parameter's in a Cookie header (see `_wire.cookie_header`); a
                header from any source has a name or value outside ASCII; a
                path, query or body value holds a text that UTF-8 cannot
                encode; or the URL is one the HTTP client would refuse (longer
                than it takes, say). No message holds a header's or a
                cookie's value.
        """
        method = self._endpoint.method.value
        path_values: dict[str, Any] = {}
        query_values: dict[str, tuple[Any, ApiParameter]] = {}
        header_values: dict[str, str] = {}
        body_values: dict[str, Any] = {}
        body_params: dict[str, ApiParameter] = {}
        cookie_values: dict[str, Any] = {}

        lookup: dict[str, list[ApiParameter]] = {}
        for param in self._parameters:
            lookup.setdefault(param.py_name, []).append(param)

        arguments = _schema.restore_aliases(self.input_schema, kwargs)
        # A parameter left out gets its default, as the input schema shows it.
        defaults = {
            py_name: default
            for py_name, group in lookup.items()
            if py_name not in arguments and (default := _applied_default(group)) is not None
        }
        if defaults:
            arguments = {**arguments, **defaults}

        for key, value in arguments.items():
            if value is None:
                continue
            for param in lookup.get(key, ()):
                location = param.location
                if location == ParameterLocation.PATH:
                    _refuse_unencodable_text(param, value)
                    _wire_form(param)
                    path_values[param.name] = value
                elif location == ParameterLocation.QUERY:
                    _refuse_unencodable_text(param, value)
                    query_values[param.name] = (value, param)
                elif location == ParameterLocation.HEADER:
                    if not _wire.is_sent_header_parameter(param.name):
                        continue  # the HTTP client or the body's media type sets it
                    _wire_form(param)
                    header_values[param.name] = _wire.header_text(param.name, value)
                elif location == ParameterLocation.BODY:
                    body_values[param.name] = value
                    body_params[param.name] = param
                elif location == ParameterLocation.COOKIE:
                    _wire_form(param)
                    cookie_values[param.name] = value

        base_url = self._endpoint.base_url.rstrip("/")
        try:
            path = _wire.fill_path(self._endpoint.path, path_values)
        except KeyError as error:
            raise ValueError(f"Missing required path parameter: {error}") from error
        url = _wire.join_query(base_url + path, _query_pieces(query_values))
        _refuse_invalid_url(url)

        headers: dict[str, str] = {}
        _merge_headers(headers, self._default_headers)
        _merge_headers(headers, header_values)
        if cookie_values:
            # The cookies go out in the order of the parameters, not of the arguments.
            cookies = {
                param.name: cookie_values[param.name]
                for param in self._parameters
                if param.location == ParameterLocation.COOKIE and param.name in cookie_values
            }
            _merge_headers(headers, {"Cookie": _wire.cookie_header(cookies)})
        _merge_headers(headers, self._prepare_auth_headers())
        if self._header_provider:
            _merge_headers(headers, self._header_provider())
        _wire.drop_framing_headers(headers)
        _refuse_non_ascii_headers(headers)

        request: dict[str, Any] = {"method": method, "url": url, "headers": headers, "timeout": self._timeout}
        if body_values or self._body_required:
            _add_body(request, body_values, body_params, self._body_media_type)
        if self._ssl_verify is not None:
            request["verify"] = self._ssl_verify
        return request

    def run(self, /, **kwargs: Any) -> Any:
        """Send the request for one call and return the result.

        Args:
            **kwargs: The tool's arguments, keyed by the parameters' `py_name`.

        Returns:
            The parsed JSON body, any JSON value (an object, an array, a
            string, a number, a boolean or None); {"text": body} for a success
            body that is not JSON; {"error": message} when the request can't
            be built, the status is not a success or the transport fails.
        """
        try:
            request = self._prepare_request(kwargs)
        except ValueError as error:
            return {"error": str(error)}
        options = _client_options(request)
        try:
            with httpx.Client(**options) as client:
                return _read_response(client.request(**request))
        except httpx.HTTPStatusError as error:
            return _status_error(self.name, error)
        except httpx.RequestError as error:
            return _transport_error(error)

    async def arun(self, /, **kwargs: Any) -> Any:
        """Send the request for one call asynchronously and return the result.

        Args:
            **kwargs: The tool's arguments, keyed by the parameters' `py_name`.

        Returns:
            The same results as `run`.
        """
        try:
            request = self._prepare_request(kwargs)
        except ValueError as error:
            return {"error": str(error)}
        options = _client_options(request)
        try:
            async with httpx.AsyncClient(**options) as client:
                return _read_response(await client.request(**request))
        except httpx.HTTPStatusError as error:
            return _status_error(self.name, error)
        except httpx.RequestError as error:
            return _transport_error(error)

    def set_auth(self, auth_config: AuthConfig | dict[str, Any]) -> None:
        """Replace the authentication settings.

        Args:
            auth_config: The new settings, as a record or a mapping.
        """
        self._auth_config = AuthConfig.model_validate(auth_config) if isinstance(auth_config, dict) else auth_config

    def set_default_headers(self, headers: dict[str, str]) -> None:
        """Replace the default headers.

        Args:
            headers: The headers sent with every request (stored as given).
        """
        self._default_headers = headers

    def __str__(self) -> str:
        endpoint = self._endpoint
        return f'RestApiTool(name="{self.name}", description="{self.description[:50]}...", endpoint="{endpoint.base_url}{endpoint.path}")'

    def __repr__(self) -> str:
        return (
            f"RestApiTool(name={self.name!r}, description={self.description!r}, "
            f"endpoint={self._endpoint!r}, parameters={self._parameters!r})"
        )
