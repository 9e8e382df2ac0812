"""Shared response interpretation for email adapters reached via the Vorel Doviruviru SDK."""

from typing import Any

from vorel_connectors_tools.shared.email.send_email.adapters import _display
from vorel_connectors_tools.shared.email.send_email.models import SendEmailResult

MAX_ERROR_LENGTH = 500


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
    root = _display.copy_of(value, copies, pending)
    while pending:
        source, target = pending.pop()
        if isinstance(source, dict):
            for key, item in source.items():
                if key == "input":
                    continue
                target[key] = _display.copy_of(item, copies, pending)
        else:
            target.extend([_display.copy_of(item, copies, pending) for item in source])
    return root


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
        text = _display.bounded_text(value, MAX_ERROR_LENGTH)
    if len(text) <= MAX_ERROR_LENGTH:
        return text
    return text[:MAX_ERROR_LENGTH] + "..."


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
