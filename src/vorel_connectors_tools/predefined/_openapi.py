"""Reading OpenAPI operation objects into what a REST tool is built from.

`RestApiTool.from_openapi_operation` hands an operation object here and gets
back the tool's name, description and parameters (the operation's parameters,
then the body fields) and the media type of its request body. Whatever the
tool could not send without losing a value the operation declares, or
sending it in another form than declared, is refused with a `ValueError` that
names the operation and the place in it. How a schema is read (its allOf
members merged, its alternatives, the type of its values) is `_schemas`'s;
how each value goes on the wire is `_wire`'s, shared with the request
building; the records and the name functions are the tool module's, looked
up there at every import.
"""

from collections.abc import Mapping
from typing import Any, NamedTuple

from pydantic import ValidationError

from vorel_connectors_tools.predefined import _schemas, _wire, rest_api_tool

# A parameter or body field as read, with the keys that lead to it in the operation (which messages name).
_ReadParameter = tuple[rest_api_tool.ApiParameter, tuple[str | int, ...]]


class ImportedOperation(NamedTuple):
    """What a tool is made of, as read from one operation object."""

    name: str
    description: Any
    parameters: list[rest_api_tool.ApiParameter]
    # The first media type of the request body; None without a request body.
    body_media_type: str | None
    # Whether the request body is required: a call then sends one, empty when it has no body values.
    body_required: bool = False


def read_operation(operation: Mapping[str, Any], endpoint: Any) -> ImportedOperation:
    """Read an OpenAPI operation object.

    Args:
        operation: The operation object, as parsed from an OpenAPI document.
        endpoint: The endpoint it is imported for (a record or a mapping);
            it names an operation without an id in error messages.

    Returns:
        The tool's name (the snake-cased operation id, "api_call" without
        one), its description (the description, else the summary), its
        parameters with the body fields after the operation's parameters, the
        body's first media type, and whether the body is required.

    Raises:
        ValueError: If the operation cannot be imported without losing a
            parameter or a body field; the message names the operation.
    """
    label = _operation_label(operation, endpoint)
    operation_id = operation.get("operationId", "api_call")
    if not isinstance(operation_id, str):
        raise ValueError(f"OpenAPI operation{label} has an operationId that is no text")
    # The name functions are looked up in the tool's module at every import, so that a patch of them applies.
    name = rest_api_tool._to_snake_case(rest_api_tool._python_safe_name(operation_id))
    description = operation.get("description") or operation.get("summary") or ""
    try:
        parameters = _operation_parameters(label, operation)
        body_media_type, body_required, body_parameters = _body_parameters(label, operation)
    except RecursionError as error:
        # A resolver turns a schema that refers to itself into a cycle of objects; reading or comparing one
        # that composes itself (an allOf or oneOf holding itself) would never end. Schemas nested hundreds of
        # levels deep (allOf in allOf, arrays of arrays) run out of the interpreter's recursion too.
        raise ValueError(
            f"OpenAPI operation{label} has schemas that refer to themselves or nest too deep for the import to "
            "read to an end: a schema among its own allOf, oneOf or anyOf members, one property defined by two "
            "recursive schemas, or schemas nested hundreds of levels deep"
        ) from error
    # Body fields come after all operation parameters.
    declared = [*parameters, *body_parameters]
    _check_path_template(label, endpoint, declared)
    _give_distinct_py_names(declared)
    return ImportedOperation(name, description, [param for param, _ in declared], body_media_type, body_required)


def _endpoint_path(endpoint: Any) -> Any:
    """The path template of the endpoint an operation is imported for (None when it gives none)."""
    if isinstance(endpoint, rest_api_tool.RestApiEndpoint):
        return endpoint.path
    return endpoint.get("path") if isinstance(endpoint, Mapping) else None


def _check_path_template(label: str, endpoint: Any, declared: list[_ReadParameter]) -> None:
    """Refuse an operation whose path template and path parameters do not fill each other.

    Every field of the template (the whole text between its braces, as
    OpenAPI names a path parameter, so "x:y" or "a.b" too) must be filled by
    a path parameter of that name, and every path parameter must fill a
    field: a field without one would fail every call, and a parameter without
    a field would have its value dropped.

    Raises:
        ValueError: Naming the operation and the field or the parameter.
    """
    template = _endpoint_path(endpoint)
    if not isinstance(template, str):
        return
    path_params = [
        (param, where) for param, where in declared if param.location == rest_api_tool.ParameterLocation.PATH
    ]
    names = {param.name for param, _ in path_params}
    try:
        fields = _wire.template_fields(template)
    except ValueError as error:
        raise ValueError(
            f"OpenAPI operation{label} has a path template {template!r} that is malformed ({error})"
        ) from error
    for field in fields:
        if field not in names:
            raise ValueError(
                f"OpenAPI operation{label} has a path template {template!r} whose field {field!r} no path "
                "parameter fills; every call would fail"
            )
    for param, where in path_params:
        if param.name not in fields:
            raise _schemas._import_error(
                label,
                f"parameter {param.name!r}",
                f"is a path parameter that the path template {template!r} has no field for; its value could "
                "not be sent",
                *where,
            )


def _give_distinct_py_names(declared: list[_ReadParameter]) -> None:
    """Give every parameter and body field a keyword (`py_name`) of its own, so each value goes only to its place.

    Each is offered under `_python_safe_name` of its name. Where several
    would share one keyword, the one whose own name it is keeps it (else the
    first; parameters come before body fields, in the operation's order),
    and each other gets its location appended after "_" (`ids` and
    `ids_body`; `a_b` and `a_b_query` for the query parameter "a-b"); a
    keyword so made that is taken too gets "_2", "_3"... appended. Names on
    the wire are unchanged.
    """
    groups: dict[str, list[rest_api_tool.ApiParameter]] = {}
    for param, _ in declared:
        groups.setdefault(param.py_name, []).append(param)
    taken = set(groups)
    for py_name, group in groups.items():
        if len(group) == 1:
            continue
        keeper = next((param for param in group if param.name == py_name), group[0])
        for param in group:
            if param is keeper:
                continue
            candidate = base = f"{py_name}_{param.location.value}"
            number = 1
            while candidate in taken:
                number += 1
                candidate = f"{base}_{number}"
            taken.add(candidate)
            param.py_name = candidate


def _operation_label(operation: Mapping[str, Any], endpoint: Any) -> str:
    """Name an operation as the import's error messages do, with a leading blank.

    The quoted operation id when the operation has one, else the method and
    path of the endpoint it is imported for, else nothing.
    """
    if "operationId" in operation:
        return f" {operation['operationId']!r}"
    if isinstance(endpoint, rest_api_tool.RestApiEndpoint):
        return f" {endpoint.method.value} {endpoint.path}"
    if isinstance(endpoint, Mapping) and isinstance(endpoint.get("path"), str):
        method = endpoint.get("method", rest_api_tool.HttpMethod.GET)
        return f" {getattr(method, 'value', method)} {endpoint['path']}"
    return ""


def _api_parameter(
    label: str,
    subject: str,
    where: tuple[str | int, ...],
    name: str,
    param_type: str,
    schema: Mapping[str, Any],
    merged: Mapping[str, Any],
    **fields: Any,
) -> _ReadParameter:
    """Build the record of one imported parameter or body field, with the keys that lead to it.

    Its keyword is `_python_safe_name` of its name (made distinct from the
    others' later, see `_give_distinct_py_names`); its default is its
    schema's, taken in its JSON form (see `_schemas._json_value`); an array
    keeps the schema of its items as typed (`schema`, see `_items_schema`),
    and an object or an array its schema merged (`merged`), by which the
    whole numbers inside its value become integers where it says so.

    Raises:
        ValueError: If a value read from the operation doesn't fit the record
            (a description that is no text, say); the message names the
            operation and the parameter, where pydantic's would name neither.
    """
    try:
        record = rest_api_tool.ApiParameter(
            **fields,
            name=name,
            py_name=rest_api_tool._python_safe_name(name),
            param_type=param_type,
            default=_schemas._json_value(schema.get("default")),
            items=_items_schema(param_type, schema),
            value_schema=dict(merged) if param_type in ("object", "array") else None,
        )
    except ValidationError as error:
        details = "; ".join(f"{'.'.join(map(str, item['loc']))}: {item['msg']}" for item in error.errors())
        raise _schemas._import_error(label, subject, f"cannot be read ({details})", *where) from error
    return record, where


# Where a parameter outside the body goes: how its message names it, the types of value it cannot carry (the tool
# would send their Python text form) and what it carries instead.
_PARAMETER_CARRIES: dict[str, tuple[str, tuple[str, ...], str]] = {
    "path": ("path parameter", ("object",), "texts, numbers, booleans and lists of them"),
    "query": ("query parameter", ("object",), "texts, numbers, booleans and lists of them"),
    "header": ("header parameter", ("object",), "texts, numbers, booleans and lists of them"),
    "cookie": ("cookie", ("array", "object"), "one text value"),
}


def _unsendable_shape(param_type: str, schema: Mapping[str, Any]) -> str | None:
    """Say why a value of this schema can go nowhere but in a JSON body, or None when it can go elsewhere.

    An object cannot, nor an array whose items may be objects or arrays
    (`items` or, for a tuple, `prefixItems`), read as the field's type reads
    them (`schema` is read by `_schemas._typed_schema`); a text, number or
    boolean, or an array of them, can. The message says "gives objects" for
    both kinds of objects.
    """
    if param_type == "object":
        return "gives objects"
    items = schema.get("items")
    allowed = _schemas._type_list(items) if param_type == "array" and isinstance(items, Mapping) else []
    if "object" in allowed:
        return "gives objects"
    if "array" in allowed:
        return "gives lists of lists"
    return None


def _wire_form(
    label: str, subject: str, noun: str, declared: Mapping[str, Any], place: str, *where: str | int
) -> tuple[str | None, bool | None]:
    """Read the "style" and "explode" of a parameter (or form field's encoding), as declared.

    Returns:
        The declared style and explode flag, each None when not declared
        (OpenAPI's default then applies, see `_wire.wire_form`).

    Raises:
        ValueError: If the style is none the tool sends in `place` (such as
            deepObject, label or matrix), or explode is no boolean.
    """
    style = declared.get("style")
    explode = declared.get("explode")
    if style is not None and (not isinstance(style, str) or style not in _wire.STYLES[place]):
        raise _schemas._import_error(
            label,
            subject,
            f"is a {noun} of style {style!r}, which the tool does not send; a {noun} goes out in style "
            f"{_wire.styles_text(place)}",
            *where,
        )
    if explode is not None and not isinstance(explode, bool):
        raise _schemas._import_error(label, subject, f"has an explode of {explode!r}, which is no boolean", *where)
    return style, explode


def _refuse_unsendable_parameter(
    label: str,
    subject: str,
    param_name: str,
    location: rest_api_tool.ParameterLocation,
    param_type: str,
    schema: Mapping[str, Any],
    where: tuple[str | int, ...],
) -> None:
    """Raise `ValueError` for a parameter whose value its location could not carry as the operation declares it.

    Such is an object, or an array whose items may be objects or arrays,
    anywhere but in the body, and an array in a cookie (the tool would send
    the value's Python text form); and a header or a cookie whose name is no
    token, which no request could carry.
    """
    noun, refused_types, carries = _PARAMETER_CARRIES[location.value]
    if location == rest_api_tool.ParameterLocation.COOKIE and not _wire.is_token(param_name):
        raise _schemas._import_error(label, subject, "is a cookie whose name cannot stand in a Cookie header", *where)
    if location == rest_api_tool.ParameterLocation.HEADER and not _wire.is_token(param_name):
        raise _schemas._import_error(label, subject, "is a header parameter whose name cannot name a header", *where)
    if param_type in refused_types:
        raise _schemas._import_error(
            label, subject, f"is a {noun} of type {param_type!r}; a {noun} carries {carries}", *where
        )
    shape = _unsendable_shape(param_type, schema)
    if shape is not None:
        raise _schemas._import_error(label, subject, f"is a {noun} that {shape}; a {noun} carries {carries}", *where)


def _operation_parameters(label: str, operation: Mapping[str, Any]) -> list[_ReadParameter]:
    """Read the parameters of an OpenAPI operation object, in order.

    A header parameter named Accept, Content-Type or Authorization is left
    out, as OpenAPI says, and so is one naming a header that frames the body
    or manages the connection, which the HTTP client writes (see
    `_wire.IGNORED_HEADER_PARAMETERS`). A parameter whose schema admits null
    (see `_schemas._value_type`) is optional, whatever its "required" says:
    the tool's field then accepts None. Its "style" and "explode" are kept
    for the request building.

    Returns:
        Each parameter's record, with the keys that lead to it in the operation.

    Raises:
        ValueError: If the parameters are no list, a parameter cannot be
            imported without losing its value or sending it in another form
            than declared, or one location holds two parameters of one name
            (two headers whose names differ only in case among them).
    """
    declared = operation.get("parameters") or []
    if not isinstance(declared, list | tuple):
        raise _schemas._import_error(label, "a parameter list", "is no list of parameter objects", "parameters")
    parameters: list[_ReadParameter] = []
    seen: set[tuple[rest_api_tool.ParameterLocation, str]] = set()
    for index, param in enumerate(declared):
        where = ("parameters", index)
        _schemas._refuse_reference(label, param, *where)
        if not isinstance(param, Mapping) or not isinstance(param.get("name", ""), str):
            raise _schemas._import_error(label, "a parameter", "is no parameter object with a name", *where)
        param_name = param.get("name", "")
        subject = f"parameter {param_name!r}"
        try:
            location = rest_api_tool.ParameterLocation(param.get("in", "query"))
        except ValueError as error:
            places = ", ".join(repr(member.value) for member in rest_api_tool.ParameterLocation)
            raise _schemas._import_error(
                label, subject, f"is in {param.get('in')!r}, which is none of {places}", *where
            ) from error
        if location == rest_api_tool.ParameterLocation.HEADER and not _wire.is_imported_header_parameter(param_name):
            # OpenAPI ignores Accept, Content-Type and Authorization; the HTTP client frames the body and manages
            # the connection (see `_wire.IGNORED_HEADER_PARAMETERS`).
            continue
        # Header names are compared ignoring case, as HTTP does.
        key = (location, param_name.lower() if location == rest_api_tool.ParameterLocation.HEADER else param_name)
        if key in seen:
            raise _schemas._import_error(
                label, subject, f"is declared in {location.value!r} a second time; the tool sends it once", *where
            )
        seen.add(key)
        if "content" in param:
            # A value serialized by a media type ("content": {"application/json": ...}) goes out as that media
            # type's text (a JSON string in quotes); the tool sends a parameter by its schema and style only.
            raise _schemas._import_error(
                label,
                subject,
                "is given by 'content' (a media type), which the tool does not send; a parameter goes out by its "
                "'schema' in its style",
                *where,
            )
        param_type, nullable, schema, merged = _schemas._value_type(
            label, f"a schema for parameter {param_name!r}", param.get("schema", {}), *where, "schema"
        )
        style: str | None = None
        explode: bool | None = None
        if location != rest_api_tool.ParameterLocation.BODY:
            _refuse_unsendable_parameter(label, subject, param_name, location, param_type, schema, where)
            noun = _PARAMETER_CARRIES[location.value][0]
            style, explode = _wire_form(label, subject, noun, param, location.value, *where)
        parameters.append(
            _api_parameter(
                label,
                subject,
                where,
                param_name,
                param_type,
                schema,
                merged,
                location=location,
                required=False if nullable else param.get("required", False),
                description=param.get("description", ""),
                style=style,
                explode=explode,
            )
        )
    return parameters


def _items_schema(param_type: str, schema: Mapping[str, Any]) -> dict[str, Any] | None:
    """Return the schema of an array's items, which the tool's field keeps the type of; None for anything else."""
    items = schema.get("items")
    return dict(items) if param_type == "array" and isinstance(items, Mapping) else None


def _body_parameters(label: str, operation: Mapping[str, Any]) -> tuple[str | None, bool, list[_ReadParameter]]:
    """Read the body fields of an OpenAPI operation object: the properties of its first media type's schema.

    The body schema must be an object, its allOf members merged (see
    `_schemas._merged_schema`); a field whose schema admits null is
    optional (see `_schemas._value_type`). An object that declares no
    properties and admits no others (`properties: {}` beside
    `additionalProperties: false`, or an object that gives neither) is a
    body without fields.

    Returns:
        The first media type (None without a request body), whether the body
        is required, and the fields, each with the keys that lead to it in
        the operation.

    Raises:
        ValueError: If the body cannot be imported without losing a field:
            its media type is none the tool can encode (see `_wire.body_encoding`),
            it is a reference object, offers alternatives (oneOf, anyOf, not)
            other than those that only choose required properties,
            is no object, or an object of undeclared properties only (see
            `_undeclared_properties`), its "required" is no list, a field's
            name is no text or its schema cannot be read, or a field of a
            form cannot be sent as declared (see `_form_field`).
    """
    request_body = operation.get("requestBody", {})
    if not request_body:
        return None, False, []
    _schemas._refuse_reference(label, request_body, "requestBody")
    if not isinstance(request_body, Mapping):
        raise _schemas._import_error(label, "a request body", "is no request body object", "requestBody")
    content = request_body.get("content", {})
    if not content:
        return None, False, []
    if not isinstance(content, Mapping):
        raise _schemas._import_error(
            label, "a request body", "has a content that is no map of media types", "requestBody"
        )
    # Only the first media type is read.
    media_type, media_object = next(iter(content.items()))
    encoding = _wire.body_encoding(media_type) if isinstance(media_type, str) else None
    if encoding is None:
        raise _schemas._import_error(
            label,
            f"a request body of media type {media_type!r}",
            f"the tool cannot send: it sends JSON, {_wire.FORM_MEDIA_TYPE} and {_wire.MULTIPART_MEDIA_TYPE} bodies only",
            "requestBody",
            "content",
            media_type,
        )
    _schemas._refuse_reference(label, media_object, "requestBody", "content", media_type)
    if media_object and not isinstance(media_object, Mapping):
        raise _schemas._import_error(
            label, "a media type", "is no media type object", "requestBody", "content", media_type
        )
    where = ("requestBody", "content", media_type, "schema")
    body_schema = media_object.get("schema", {}) if media_object else {}
    subject = "a request body schema"
    body_schema = _schemas._merged_schema(label, subject, body_schema, *where)
    _schemas._refuse_alternatives(label, subject, body_schema, "fields", *where)
    # Read as parameters and fields are: without a type, properties make an object.
    body_type = _schemas._schema_type(label, subject, body_schema, *where)[0]
    if body_type != "object":
        # Only an object's properties can become the tool's body fields;
        # anything else would be dropped and the request sent without the
        # body the operation needs.
        shown = f"is of type {body_type!r}" if body_type is not None else "is without a type"
        raise _schemas._import_error(
            label,
            subject,
            f"{shown}; only a body whose schema is an object can be sent, its properties as the tool's body fields",
            *where,
        )
    properties = _schemas._property_schemas(label, subject, body_schema.get("properties"), *where)
    undeclared = _undeclared_properties(body_schema)
    if not properties and undeclared is not None:
        raise _schemas._import_error(
            label,
            subject,
            f"is an object that declares no properties but admits others by {undeclared!r}; the tool's body fields "
            "are the properties a body schema declares, so it could send none of them",
            *where,
        )
    required_names = _schemas._required_names(label, subject, body_schema.get("required"), *where)
    encodings = media_object.get("encoding") if media_object else None
    if encodings is not None and not isinstance(encodings, Mapping):
        raise _schemas._import_error(
            label, "a media type", "has an encoding that is no map of field encodings", *where[:-1], "encoding"
        )
    parameters: list[_ReadParameter] = []
    for prop_name, prop_schema in properties.items():
        prop_where = (*where, "properties", prop_name)
        if not isinstance(prop_name, str):
            raise _schemas._import_error(
                label,
                "a body field",
                f"is named {prop_name!r}, which is no text (YAML reads an unquoted on, yes or number as such)",
                *prop_where,
            )
        field_subject = f"a schema for body field {prop_name!r}"
        param_type, nullable, schema, merged = _schemas._value_type(label, field_subject, prop_schema, *prop_where)
        style: str | None = None
        explode: bool | None = None
        if encoding != "json":
            style, explode = _form_field(
                label, field_subject, media_type, encoding, prop_name, param_type, schema, encodings, prop_where
            )
        parameters.append(
            _api_parameter(
                label,
                field_subject,
                prop_where,
                prop_name,
                param_type,
                schema,
                merged,
                location=rest_api_tool.ParameterLocation.BODY,
                required=prop_name in required_names and not nullable,
                description=schema.get("description", ""),
                style=style,
                explode=explode,
            )
        )
    return media_type, request_body.get("required") is True, parameters


def _undeclared_properties(schema: Mapping[str, Any]) -> str | None:
    """Name the keyword by which an object schema admits properties it does not declare, None when none does.

    That is `additionalProperties` or `unevaluatedProperties` given as
    anything but false (true, or a schema), or `patternProperties` that
    give any pattern. An object that gives none of them declares all it
    takes.
    """
    for keyword in ("additionalProperties", "unevaluatedProperties"):
        if keyword in schema and schema[keyword] is not False:
            return keyword
    return "patternProperties" if schema.get("patternProperties") else None


# Keywords by which a schema declares a text to be the content of a file or other bytes, not a text.
_BINARY_KEYWORDS = ("contentEncoding", "contentMediaType")


def _declares_binary(schema: Mapping[str, Any]) -> bool:
    """Tell whether a field's schema (or its items') declares bytes: `format: binary`, a content encoding or type.

    The schema is read by `_schemas._typed_schema`, its items merged too.
    """
    nodes: list[Mapping[str, Any]] = [schema]
    if isinstance(schema.get("items"), Mapping):
        nodes.append(schema["items"])
    return any(node.get("format") == "binary" or any(key in node for key in _BINARY_KEYWORDS) for node in nodes)


def _form_field(
    label: str,
    subject: str,
    media_type: str,
    encoding: str,
    field_name: str,
    param_type: str,
    schema: Mapping[str, Any],
    encodings: Mapping[str, Any] | None,
    where: tuple[str | int, ...],
) -> tuple[str | None, bool | None]:
    """Check that a field of a form body can be sent as declared, and read its style.

    A form's fields hold texts, numbers, booleans and arrays of them. A field
    of a form-encoded body goes out in the style its encoding object gives
    (form, spaceDelimited or pipeDelimited). A multipart field goes out as a
    text part, an array as one part per item: a field declared as bytes, as
    a part of another content type, or in another style is refused.

    Returns:
        The field's declared style and explode flag (None where not declared).

    Raises:
        ValueError: If the field cannot be sent as declared.
    """
    shape = _unsendable_shape(param_type, schema)
    if shape is not None:
        raise _schemas._import_error(
            label,
            subject,
            f"{shape}, which a body of media type {media_type!r} cannot carry: its fields hold "
            "texts, numbers, booleans and lists of them",
            *where,
        )
    declared = encodings.get(field_name) if encodings else None
    encoding_where = (*where[:-3], "encoding", field_name)
    if declared is not None and not isinstance(declared, Mapping):
        raise _schemas._import_error(label, subject, "has an encoding that is no encoding object", *encoding_where)
    declared = declared or {}
    if encoding == "form":
        return _wire_form(label, subject, "form field", declared, "body", *encoding_where)
    if _declares_binary(schema):
        raise _schemas._import_error(
            label,
            subject,
            "declares bytes (a file); the tool sends a multipart field as a text part only",
            *where,
        )
    content_type = declared.get("contentType")
    if content_type is not None and (
        not isinstance(content_type, str) or _wire.media_type_essence(content_type) != "text/plain"
    ):
        raise _schemas._import_error(
            label,
            subject,
            f"is a part of content type {content_type!r}; the tool sends a multipart field as a text part only",
            *encoding_where,
        )
    if declared.get("style", "form") != "form" or declared.get("explode", True) is not True:
        raise _schemas._import_error(
            label,
            subject,
            "declares a style or explode for a multipart field; the tool sends an array as one part per item",
            *encoding_where,
        )
    return None, None
