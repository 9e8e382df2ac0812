"""How a REST tool's values go on the wire: the rules that the OpenAPI import and the request building share.

The import reads what an operation declares and refuses what the tool could
not send as declared; the request building then sends each value by the same
rules. Here: the serialisation styles each location takes (OpenAPI's `style`
and `explode`, with OpenAPI's defaults) and how a value is written in each;
how a path template is filled; which names and values a header or a cookie
can carry and how the Cookie header is written; and which media types a body
can be encoded in and how a form carries its fields.

Locations are named by their OpenAPI names ("path", "query", "header",
"cookie") and "body" for a field of a form body.
"""

import json
import math
import re
import string
from collections.abc import Iterator, Mapping
from typing import Any, Literal
from urllib.parse import quote, quote_plus

# ---------------------------------------------------------------------------
# Styles

# The styles the tool sends, by location; the first is OpenAPI's default there. A form body's fields take the
# query's styles. Any other style (deepObject, label, matrix) is not sent.
STYLES: dict[str, tuple[str, ...]] = {
    "path": ("simple",),
    "query": ("form", "spaceDelimited", "pipeDelimited"),
    "header": ("simple",),
    "cookie": ("form",),
    "body": ("form", "spaceDelimited", "pipeDelimited"),
}

# The text between the items of an array that is not exploded, by style, as it stands in the request (the
# items themselves are percent-encoded where the location needs it).
_DELIMITERS = {"form": ",", "simple": ",", "spaceDelimited": "%20", "pipeDelimited": "|"}


def location_name(location: Any) -> str:
    """The OpenAPI name of a location: the value of a `ParameterLocation` member, or the text itself."""
    return str(getattr(location, "value", location))


def wire_form(location: Any, style: str | None, explode: bool | None) -> tuple[str, bool]:
    """The style and explode flag a value goes out with, OpenAPI's defaults filled in.

    The default style is the location's first in `STYLES`; `explode` is true
    by default for the "form" style and false for any other, as in OpenAPI.

    Raises:
        ValueError: If the style is none that the location's values are sent in.
    """
    place = location_name(location)
    styles = STYLES.get(place, ())
    if style is None:
        style = styles[0] if styles else "form"
    elif style not in styles:
        raise ValueError(f"style {style!r}, which the tool does not send in the {place}")
    return style, (style == "form") if explode is None else explode


def styles_text(location: Any) -> str:
    """Name the styles a location's values are sent in, for a message."""
    return " or ".join(repr(style) for style in STYLES[location_name(location)])


# ---------------------------------------------------------------------------
# Values


def is_list(value: Any) -> bool:
    """Tell whether a value is sent as an array."""
    return isinstance(value, list | tuple)


def unsendable_shape(value: Any) -> str | None:
    """Say what makes a value unfit for any place but a JSON body, or None when it is fit.

    A value outside a JSON body is one text, number or boolean, or an array
    of them; an object, or an array holding an object or an array, would go
    out as its Python text form.
    """
    items = value if is_list(value) else (value,)
    if any(isinstance(item, Mapping) for item in items):
        return "holds an object"
    if is_list(value) and any(is_list(item) for item in value):
        return "holds a list of lists"
    return None


# A surrogate code point: a str holds one when a JSON text escapes half a pair ("\ud800"); UTF-8 cannot encode it.
_SURROGATE = re.compile(r"[\ud800-\udfff]")


def _leaves(value: Any) -> Iterator[Any]:
    """Every value a value holds that is neither an object nor an array, at any depth, an object's keys included.

    A value that holds itself is walked once.
    """
    pending = [value]
    seen: set[int] = set()
    while pending:
        item = pending.pop()
        if isinstance(item, Mapping | list | tuple):
            if id(item) not in seen:
                seen.add(id(item))
                pending.extend([*item.keys(), *item.values()] if isinstance(item, Mapping) else item)
        else:
            yield item


def holds_unencodable_text(value: Any) -> bool:
    """Tell whether a value holds, at any depth and in an object's keys too, a text that UTF-8 cannot encode.

    Such a text holds a surrogate code point, which a language model's JSON
    can carry as an escape ("\\ud800") and which no URL or body can.
    """
    return any(isinstance(leaf, str) and not leaf.isascii() and _SURROGATE.search(leaf) for leaf in _leaves(value))


def holds_non_finite_number(value: Any) -> bool:
    """Tell whether a value holds, at any depth, NaN or an infinity, which JSON cannot write (Python's JSON reads them)."""
    return any(isinstance(leaf, float) and not math.isfinite(leaf) for leaf in _leaves(value))


def json_writes(body: Any) -> bool:
    """Tell whether the HTTP client's JSON encoder writes a JSON body: as UTF-8, without NaN or an infinity.

    Asked of the encoder itself, at its own speed, in the client's options;
    a body it cannot write is the rare one, which `holds_unencodable_text`
    and `holds_non_finite_number` then walk to say where the fault lies.
    """
    try:
        json.dumps(body, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, TypeError, RecursionError):
        return False
    return True


def form_text(value: Any) -> str:
    """The text of a value in a query or a form, as the HTTP client writes one (true, false, numbers)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else str(value)


def _query_quote(text: str) -> str:
    """Percent-encode a name or an item for a query or a form body, as the HTTP client does ("+" for a blank)."""
    return quote_plus(text, safe="")


def form_pairs(name: str, value: Any, style: str, explode: bool) -> list[str]:
    """Write one value of a query or a form body as its "name=value" pieces, percent-encoded.

    A single value gives one piece. An array exploded gives one piece per
    item (`id=3&id=4`), an array not exploded one piece with its items joined
    by the style's delimiter (`id=3,4` for form, `id=3%204` for
    spaceDelimited, `id=3|4` for pipeDelimited); the delimiter is written as
    it is, an item's own commas, blanks and bars percent-encoded. An empty
    array exploded gives no piece, not exploded an empty value (`id=`).

    Raises:
        ValueError: If the value is an object, or an array holding objects or arrays.
    """
    problem = unsendable_shape(value)
    if problem is not None:
        raise ValueError(problem)
    key = _query_quote(name)
    if not is_list(value):
        return [f"{key}={_query_quote(form_text(value))}"]
    items = [_query_quote(form_text(item)) for item in value]
    if explode:
        return [f"{key}={item}" for item in items]
    return [f"{key}={_DELIMITERS[style].join(items)}"]


def join_query(url: str, pieces: list[str]) -> str:
    """Append query pieces to a URL (one without a fragment), after the query the URL already holds, if any."""
    if not pieces:
        return url
    separator = "?" if "?" not in url else "" if url.endswith(("?", "&")) else "&"
    return url + separator + "&".join(pieces)


# ---------------------------------------------------------------------------
# Headers and cookies

# A header's or a cookie's name is a token.
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
# A header value: visible ASCII characters, with blanks and tabs between them but not at either end.
_HEADER_VALUE = re.compile(r"(?:[\x21-\x7e](?:[ \t]*[\x21-\x7e])*)?")
# A cookie's value is sent unquoted, so it may hold printable ASCII characters other than the double quote, the
# comma, the semicolon and the backslash, and no white space.
_COOKIE_VALUE = re.compile(r"[\x21\x23-\x2b\x2d-\x3a\x3c-\x5b\x5d-\x7e]*")


def is_token(name: str) -> bool:
    """Tell whether a parameter name is a token: what can name a header, or a cookie in a Cookie header."""
    return _TOKEN.fullmatch(name) is not None


def header_text(name: str, value: Any) -> str:
    """Write the value of a header parameter (style "simple"): its default text form, an array's items joined by ",".

    The value itself never appears in an error message: headers often carry
    credentials.

    Raises:
        ValueError: If the name cannot name a header, the value is an object
            or an array holding objects or arrays, or its text holds a line
            break, another control character or a character outside ASCII, or
            white space at either end, any of which the header cannot carry.
    """
    if not is_token(name):
        raise ValueError(f"Header parameter {name!r} has a name that cannot name a header")
    problem = unsendable_shape(value)
    if problem is not None:
        raise ValueError(f"Header parameter {name!r} {problem}, which a header cannot carry")
    text = ",".join(str(item) for item in value) if is_list(value) else str(value)
    if not _HEADER_VALUE.fullmatch(text):
        raise ValueError(
            f"Header parameter {name!r} has a value that cannot stand in a header: it holds a line break, "
            "another control character or a character outside ASCII, or white space at either end"
        )
    return text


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
        if not is_token(name):
            raise ValueError(f"Cookie parameter {name!r} has a name that cannot stand in a Cookie header")
        if isinstance(value, Mapping) or is_list(value):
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


# Headers that frame the body or give its coding (RFC 9110 sections 8.4 and 8.6, RFC 9112 section 6.1): the HTTP
# client writes Content-Length and Transfer-Encoding from the body it sends, and the tool sends its body uncoded. A
# value from any source would make the client refuse the body or the server misread it, so none is ever taken.
BODY_FRAMING_HEADERS = frozenset({"content-length", "transfer-encoding", "content-encoding"})
# Headers that manage the connection and the delivery of the message, which the HTTP client handles: Connection and
# the hop-by-hop fields it names (RFC 9110 section 7.6.1, RFC 9112 section 9.6: Keep-Alive, Proxy-Connection, TE,
# Trailer, Upgrade), Host (RFC 9110 section 7.2, from the URL) and Expect (RFC 9110 section 10.1.1, a promise about
# how the body is sent that the client does not keep).
CONNECTION_HEADERS = frozenset(
    {"connection", "keep-alive", "proxy-connection", "te", "trailer", "upgrade", "host", "expect"}
)
# The header parameters that are never sent: those above, and Content-Type, which the body's media type sets. A
# value a model gives for one would change how the request is framed, delivered or read.
UNSENT_HEADER_PARAMETERS = BODY_FRAMING_HEADERS | CONNECTION_HEADERS | {"content-type"}
# The header parameters an imported operation does not offer: those never sent, and the two others that OpenAPI
# says to ignore, Accept and Authorization (the tool's authentication sets the latter).
IGNORED_HEADER_PARAMETERS = UNSENT_HEADER_PARAMETERS | {"accept", "authorization"}


def is_sent_header_parameter(name: str) -> bool:
    """Tell whether a header parameter of this name goes out (see `UNSENT_HEADER_PARAMETERS`; any letter case)."""
    return name.lower() not in UNSENT_HEADER_PARAMETERS


def is_imported_header_parameter(name: str) -> bool:
    """Tell whether an imported operation offers a header parameter of this name (see `IGNORED_HEADER_PARAMETERS`)."""
    return name.lower() not in IGNORED_HEADER_PARAMETERS


def drop_framing_headers(headers: dict[str, Any]) -> None:
    """Remove every header that frames the body or gives its coding (see `BODY_FRAMING_HEADERS`), whatever its source."""
    for name in [name for name in headers if name.lower() in BODY_FRAMING_HEADERS]:
        del headers[name]


# ---------------------------------------------------------------------------
# Path templates


def _whole_field(field: str, spec: str | None, conversion: str | None) -> str:
    """The whole text between the braces of a replacement field, as OpenAPI reads it: its name."""
    return field + ("" if conversion is None else "!" + conversion) + (":" + spec if spec else "")


class _PathFormatter(string.Formatter):
    """Fills a path template with each value percent-encoded as one path segment (style "simple").

    Slashes, "?", "#" and every other reserved character are encoded, and a
    value made of dots only has its dots encoded too, so that no value can form
    a "." or ".." segment that a client or server would resolve. An empty
    string (or array) counts as no value: an empty segment ("/users/" for
    "/users/{id}", "/users//posts", which servers often fold into
    "/users/posts") would name another resource. So the request always stays
    on the endpoint's path. An array's items are encoded one by one and
    joined by ",".

    A field is first looked up by its whole name, so that a parameter named
    "item.id", "items[0]", "0" or "x:y" (an OpenAPI path template may use any
    character but a brace) fills its own field rather than being read as an
    attribute, an index, a position, a format specification or a conversion.
    """

    def __init__(self, names: Any) -> None:
        super().__init__()
        self._names = names

    def parse(self, format_string: str) -> Iterator[tuple[str, str | None, str | None, str | None]]:
        for literal, field, spec, conversion in super().parse(format_string):
            if field is not None:
                whole = _whole_field(field, spec, conversion)
                if whole != field and whole in self._names:
                    yield literal, whole, "", None
                    continue
            yield literal, field, spec, conversion

    def get_field(self, field_name: str, args: Any, kwargs: Any) -> Any:
        if field_name in kwargs:
            return self.get_value(field_name, args, kwargs), field_name
        return super().get_field(field_name, args, kwargs)

    def get_value(self, key: int | str, args: Any, kwargs: Any) -> Any:
        value = super().get_value(key, args, kwargs)
        if (isinstance(value, str) or is_list(value)) and not value:
            raise KeyError(key)
        return value

    def format_field(self, value: Any, format_spec: str) -> str:
        if isinstance(value, Mapping) or is_list(value):
            problem = unsendable_shape(value)
            if problem is not None:
                raise ValueError(f"A path parameter {problem}, which a path segment cannot carry")
            encoded = ",".join(quote(format(item, format_spec), safe="") for item in value)
        else:
            encoded = quote(format(value, format_spec), safe="")
        if encoded and not encoded.strip("."):
            encoded = encoded.replace(".", "%2E")
        return encoded


def request_template(template: str) -> str:
    """The part of a path template that a request carries: all of it up to a "#" outside its fields.

    What follows a "#" is a fragment (documents write several operations on
    one path as `/files/{id}#shared_link`), which is never part of a request:
    a query appended after it would be sent nowhere. A "?" before it stays,
    with the query it starts. Doubled braces are a literal brace.
    """
    depth = 0
    index = 0
    while index < len(template):
        char = template[index]
        if depth == 0 and template.startswith(("{{", "}}"), index):
            index += 2
            continue
        if char == "{":
            depth += 1
        elif char == "}" and depth:
            depth -= 1
        elif char == "#" and depth == 0:
            return template[:index]
        index += 1
    return template


def fill_path(template: str, values: Mapping[str, Any]) -> str:
    """Fill the request part of a path template (see `request_template`) from the path values, by name.

    Each value goes in as one path segment (see `_PathFormatter`).

    Raises:
        KeyError: If a field has no value (or an empty one).
        ValueError: If the template is malformed, or a value is an object or
            an array holding objects or arrays.
    """
    return _PathFormatter(values).vformat(request_template(template), (), dict(values))


def template_fields(template: str) -> list[str]:
    """The names of the fields in the request part of a path template (see `request_template`).

    A field is read as OpenAPI reads it: the whole text between braces.

    Raises:
        ValueError: If the template is malformed.
    """
    return [
        _whole_field(field, spec, conversion)
        for _, field, spec, conversion in string.Formatter().parse(request_template(template))
        if field is not None
    ]


# ---------------------------------------------------------------------------
# Bodies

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


def _check_form_values(body_values: Mapping[str, Any], kind: str) -> None:
    """Refuse a body value that a form cannot carry: an object, or an array holding objects or arrays.

    Raises:
        ValueError: Naming the field and the kind of form.
    """
    for name, value in body_values.items():
        problem = unsendable_shape(value)
        if problem is not None:
            raise ValueError(f"Body field {name!r} {problem}, which a {kind} body cannot carry")


def form_body(body_values: Mapping[str, Any], forms: Mapping[str, tuple[str, bool]]) -> str:
    """Write body values as a form-encoded body, each field in its style (see `form_pairs`).

    Args:
        body_values: The body values by field name.
        forms: The style and explode flag of each field, by field name.

    Raises:
        ValueError: If a value is an object, or an array holding objects or arrays.
    """
    _check_form_values(body_values, "form-encoded")
    pieces: list[str] = []
    for name, value in body_values.items():
        pieces.extend(form_pairs(name, value, *forms[name]))
    return "&".join(pieces)


def multipart_fields(body_values: Mapping[str, Any]) -> list[tuple[str, tuple[None, str]]]:
    """Turn body values into the fields of a multipart form, as the HTTP client takes them.

    Each value becomes one text field (no file name, no content type of its
    own), a list one field per item.

    Raises:
        ValueError: If a value is an object, or an array holding objects or arrays.
    """
    _check_form_values(body_values, "multipart")
    fields: list[tuple[str, tuple[None, str]]] = []
    for name, value in body_values.items():
        for item in value if is_list(value) else (value,):
            fields.append((name, (None, form_text(item))))
    return fields
