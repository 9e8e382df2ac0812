"""How a REST tool's values go on the wire: the rules that the OpenAPI import and the request building share.

The import reads what an operation declares and refuses what the tool could
not send as declared; the request building then sends each value by the same
rules. Here: how a path template is filled, which names and values a cookie
can carry and how the Cookie header is written, and which media types a body
can be encoded in and how a form carries its fields.
"""

import re
import string
from collections.abc import Mapping
from typing import Any, Literal
from urllib.parse import quote

JSON_MEDIA_TYPE = "application/json"
FORM_MEDIA_TYPE = "application/x-www-form-urlencoded"
MULTIPART_MEDIA_TYPE = "multipart/form-data"
# The encodings of a request body, by what `body_encoding` answers.
BodyEncoding = Literal["json", "form", "multipart"]


def media_type_essence(media_type: str) -> str:
    """The type and subtype of a media type, lower-cased, its parameters (a charset, a boundary) left out."""
    return media_type.split(";", 1)[0].strip().lower()


def body_encoding(media_type: str) -> BodyEncoding | None:
    """Tell how a request body of a media type is encoded, or None when the tool cannot encode it.

    The one rule for both the media type an imported operation declares and
    the Content-Type a request is sent with: JSON for application/json, any
    type with a "+json" suffix, the wildcards "*/*" and "application/*", and
    an empty media type; form-encoded for application/x-www-form-urlencoded;
    a multipart form for multipart/form-data. Any other (XML, plain text,
    octet streams...) would reach the server in an encoding it did not ask for.
    """
    essence = media_type_essence(media_type)
    if essence in ("", JSON_MEDIA_TYPE, "*/*", "application/*") or essence.endswith("+json"):
        return "json"
    if essence == FORM_MEDIA_TYPE:
        return "form"
    if essence == MULTIPART_MEDIA_TYPE:
        return "multipart"
    return None


def content_type_of(media_type: str) -> str:
    """The Content-Type for a body of a declared media type: the type itself, application/json for a wildcard or none."""
    essence = media_type_essence(media_type)
    return JSON_MEDIA_TYPE if not essence or "*" in essence else media_type


def form_fields(body_values: dict[str, Any], kind: str = "form-encoded") -> dict[str, Any]:
    """Check that body values can be sent in a form and return them.

    A form body carries texts, numbers, booleans and lists of them; an object
    would reach the server as its Python text form, so it is refused.

    Args:
        body_values: The body values by field name.
        kind: The kind of form, as the error message names it.

    Raises:
        ValueError: If a value is a mapping or a list holding one.
    """
    for name, value in body_values.items():
        items = value if isinstance(value, list | tuple) else (value,)
        if any(isinstance(item, Mapping) for item in items):
            raise ValueError(f"Body field {name!r} holds an object, which a {kind} body cannot carry")
    return body_values


def form_text(value: Any) -> str:
    """The text of a value in a form, as the HTTP client writes form-encoded values (true, false, numbers)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else str(value)


def multipart_fields(body_values: dict[str, Any]) -> list[tuple[str, tuple[None, str]]]:
    """Turn body values into the fields of a multipart form, as the HTTP client takes them.

    Each value becomes one text field (no file name, no content type of its
    own), a list one field per item, as in a form-encoded body.

    Raises:
        ValueError: If a value is a mapping or a list holding one.
    """
    fields: list[tuple[str, tuple[None, str]]] = []
    for name, value in form_fields(body_values, "multipart").items():
        for item in value if isinstance(value, list | tuple) else (value,):
            fields.append((name, (None, form_text(item))))
    return fields


# A cookie's name is a token; its value is sent unquoted, so it may hold
# printable ASCII characters other than the double quote, the comma, the
# semicolon and the backslash, and no white space.
_COOKIE_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_COOKIE_VALUE = re.compile(r"[\x21\x23-\x2b\x2d-\x3a\x3c-\x5b\x5d-\x7e]*")


def is_cookie_name(name: str) -> bool:
    """Tell whether a parameter name can name a cookie in a Cookie header."""
    return _COOKIE_NAME.fullmatch(name) is not None


def cookie_header(cookies: Mapping[str, Any]) -> str:
    """Make the value of the Cookie header that carries the cookie parameters of one call.

    Each value is sent in its default text form, as header values are; the
    value itself never appears in an error message, since cookies often
    carry credentials.

    Args:
        cookies: The cookie values by cookie name, in parameter order.

    Returns:
        The "name=value" pairs joined by "; ".

    Raises:
        ValueError: If a name cannot name a cookie, or a value is an object
            or a list, or its text holds white space, a control character, a
            double quote, a comma, a semicolon, a backslash or a character
            outside ASCII, any of which would corrupt the header.
    """
    pairs: list[str] = []
    for name, value in cookies.items():
        if not is_cookie_name(name):
            raise ValueError(f"Cookie parameter {name!r} has a name that cannot stand in a Cookie header")
        if isinstance(value, Mapping | list | tuple):
            raise ValueError(f"Cookie parameter {name!r} holds an object or a list, which a cookie cannot carry")
        text = str(value)
        if not _COOKIE_VALUE.fullmatch(text):
            raise ValueError(
                f"Cookie parameter {name!r} has a value that cannot stand in a Cookie header: it holds white "
                "space, a control character, a double quote, a comma, a semicolon, a backslash or a character "
                "outside ASCII"
            )
        pairs.append(f"{name}={text}")
    return "; ".join(pairs)


class PathFormatter(string.Formatter):
    """Fills a path template with each value percent-encoded as one path segment.

    Slashes, "?", "#" and every other reserved character are encoded, and a
    value made of dots only has its dots encoded too, so that no value can form
    a "." or ".." segment that a client or server would resolve. An empty
    string counts as no value: an empty segment ("/users/" for "/users/{id}",
    "/users//posts", which servers often fold into "/users/posts") would name
    another resource. So the request always stays on the endpoint's path.

    A field is first looked up by its whole name, so that a parameter named
    "item.id", "items[0]" or "0" (an OpenAPI path template may use any
    character but a brace) fills its own field rather than being read as an
    attribute, an index or a position.
    """

    def get_field(self, field_name: str, args: Any, kwargs: Any) -> Any:
        if field_name in kwargs:
            return self.get_value(field_name, args, kwargs), field_name
        return super().get_field(field_name, args, kwargs)

    def get_value(self, key: int | str, args: Any, kwargs: Any) -> Any:
        value = super().get_value(key, args, kwargs)
        if isinstance(value, str) and not value:
            raise KeyError(key)
        return value

    def format_field(self, value: Any, format_spec: str) -> str:
        encoded = quote(format(value, format_spec), safe="")
        if encoded and not encoded.strip("."):
            encoded = encoded.replace(".", "%2E")
        return encoded


PATH_FORMATTER = PathFormatter()
