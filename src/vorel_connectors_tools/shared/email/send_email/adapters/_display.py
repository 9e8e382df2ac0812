"""The display form of a reply body, built without recursion: what `responses.summarize` falls back on.

A body nested deeper than ``str`` can display, or holding a value whose own
conversion raises, is rendered here piece by piece, only as far as the text
is kept.
"""

from collections.abc import Callable, Iterator
from typing import Any

_END = object()


class _Literal(str):
    """Punctuation of a rendered container, emitted as it stands."""


def copy_of(item: Any, copies: dict[int, Any], pending: list[tuple[Any, Any]]) -> Any:
    """Return the (still empty) copy of a container, queueing it for filling, or a plain value itself."""
    if not isinstance(item, (dict, list)):
        return item
    copy = copies.get(id(item))
    if copy is None:
        copy = {} if isinstance(item, dict) else []
        copies[id(item)] = copy
        pending.append((item, copy))
    return copy


def bounded_text(value: Any, limit: int) -> str:
    """Render the redacted display form of `value` iteratively, stopping past `limit` characters.

    Containers are rendered as ``str`` renders dictionaries and lists, other
    values through ``repr`` (through ``str`` at the top level); a value whose
    conversion raises shows as ``<unprintable TYPE>``.
    """
    pieces: list[str] = []
    size = 0
    stack: list[Iterator[Any]] = [iter((value,))]
    while stack and size <= limit:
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
