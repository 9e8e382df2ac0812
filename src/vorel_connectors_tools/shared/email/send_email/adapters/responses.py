"""Shared response interpretation for email adapters reached via the Vorel Doviruviru SDK."""

from collections.abc import Callable, Iterator
from typing import Any

from vorel_connectors_tools.shared.email.send_email.models import SendEmailResult

MAX_ERROR_LENGTH = 500

_END = object()


class _Literal(str):
    """Punctuation of a rendered container, emitted as it stands."""


def is_success(status_code: int) -> bool:
    """Return whether an HTTP status code is a strict 2xx success.

    Args:
        status_code: The HTTP status of a reply.

    Returns:
        True exactly for 200 to 299.
    """
    return 200 <= status_code < 300


def _redact(value: Any) -> Any:
    """Recursively drop `input` keys from a response body.

    Dictionaries (subclasses included) become new plain dictionaries without
    their "input" entries, lists become new lists, and every other value comes
    back as it is. The walk keeps its own stack instead of recursing, so no
    nesting depth reaches the interpreter's recursion limit; a container met
    twice (shared or cyclic) maps to the same copy.

    Args:
        value: A decoded reply body, or any other value.

    Returns:
        The redacted copy; `value` itself is left untouched.
    """
    if not isinstance(value, (dict, list)):
        return value
    copies: dict[int, Any] = {}
    pending: list[tuple[Any, Any]] = []
    root = _copy_of(value, copies, pending)
    while pending:
        source, target = pending.pop()
        if isinstance(source, dict):
            for key, item in source.items():
                if key == "input":
                    continue
                target[key] = _copy_of(item, copies, pending)
        else:
            target.extend([_copy_of(item, copies, pending) for item in source])
    return root


def _copy_of(item: Any, copies: dict[int, Any], pending: list[tuple[Any, Any]]) -> Any:
    """Return the (still empty) copy of a container, queueing it for filling, or a plain value itself."""
    if not isinstance(item, (dict, list)):
        return item
    copy = copies.get(id(item))
    if copy is None:
        copy = {} if isinstance(item, dict) else []
        copies[id(item)] = copy
        pending.append((item, copy))
    return copy


def summarize(value: Any) -> str:
    """Stringify a response body for an error message, redacted and truncated.

    The text is ``str`` of the redacted value. When that conversion fails (a
    body nested deeper than ``str`` can display, or a value whose own
    conversion raises), the same display form is built without recursion,
    only as far as the length limit.

    Args:
        value: A reply body or an exception.

    Returns:
        At most `MAX_ERROR_LENGTH` characters of the text, followed by "..."
        when the text was longer.
    """
    try:
        text = str(_redact(value))
    except Exception:
        text = _bounded_text(value)
    if len(text) <= MAX_ERROR_LENGTH:
        return text
    return text[:MAX_ERROR_LENGTH] + "..."


def _bounded_text(value: Any) -> str:
    """Render the redacted display form of `value` iteratively, stopping past `MAX_ERROR_LENGTH` characters.

    Containers are rendered as ``str`` renders dictionaries and lists, other
    values through ``repr`` (through ``str`` at the top level); a value whose
    conversion raises shows as ``<unprintable TYPE>``.
    """
    pieces: list[str] = []
    size = 0
    stack: list[Iterator[Any]] = [iter((value,))]
    while stack and size <= MAX_ERROR_LENGTH:
        top_level = len(stack) == 1
        try:
            piece = next(stack[-1], _END)
        except Exception:
            stack.pop()
            piece = _Literal("<unprintable container>")
        if piece is _END:
            stack.pop()
            continue
        if isinstance(piece, _Literal):
            text = str(piece)
        elif isinstance(piece, dict):
            stack.append(_dict_pieces(piece))
            continue
        elif isinstance(piece, list):
            stack.append(_list_pieces(piece))
            continue
        else:
            text = _leaf_text(piece, str if top_level else repr)
        pieces.append(text)
        size += len(text)
    return "".join(pieces)


def _dict_pieces(mapping: dict[Any, Any]) -> Iterator[Any]:
    yield _Literal("{")
    separator = ""
    for key, item in mapping.items():
        if key == "input":
            continue
        yield _Literal(separator)
        yield _Literal(_leaf_text(key, repr))
        yield _Literal(": ")
        yield item
        separator = ", "
    yield _Literal("}")


def _list_pieces(items: list[Any]) -> Iterator[Any]:
    yield _Literal("[")
    separator = ""
    for item in items:
        yield _Literal(separator)
        yield item
        separator = ", "
    yield _Literal("]")


def _leaf_text(value: Any, render: Callable[[Any], str]) -> str:
    try:
        return render(value)
    except Exception:
        return f"<unprintable {type(value).__name__}>"


def extract_message_id(data: Any) -> str | None:
    """Extract the provider message id from a Vorel Doviruviru action response body.

    Args:
        data: The decoded reply body, normally ``{"data": {"id": ...}, "meta": ...}``.

    Returns:
        The string "id" inside the body's "data" dictionary (the empty string
        included), or None when the body has no such string.
    """
    if not isinstance(data, dict):
        return None
    nested = data.get("data")
    if isinstance(nested, dict):
        message_id = nested.get("id")
        if isinstance(message_id, str):
            return message_id
    return None


def extract_internet_message_id(data: Any) -> str | None:
    """Extract the connector's `internet_message_id` from an Outlook response body.

    Args:
        data: The decoded reply body.

    Returns:
        The string "internet_message_id" of the body's "data" dictionary, or of
        the body itself when "data" is not a dictionary; None otherwise.
    """
    if not isinstance(data, dict):
        return None
    nested = data.get("data")
    target = nested if isinstance(nested, dict) else data
    internet_message_id = target.get("internet_message_id")
    return internet_message_id if isinstance(internet_message_id, str) else None


def to_send_result(data: Any, status_code: int) -> SendEmailResult:
    """Translate a Vorel Doviruviru action response into a `SendEmailResult`.

    Only a strict 2xx reply that carries a message id counts as sent.

    Args:
        data: The decoded reply body.
        status_code: The HTTP status of the reply.

    Returns:
        Status "sent" with the message id, or status "error" with the
        summarized body (non-2xx) or "send succeeded without a message id".
    """
    if not is_success(status_code):
        return SendEmailResult(status="error", error=summarize(data))
    message_id = extract_message_id(data)
    if message_id is None:
        return SendEmailResult(status="error", error="send succeeded without a message id")
    return SendEmailResult(status="sent", message_id=message_id)
