"""Reading platform replies: status boundaries, redaction, error texts and message ids."""

import copy

import pytest

from vorel_connectors_tools.shared.email.send_email.adapters import responses
from vorel_connectors_tools.shared.email.send_email.adapters.responses import (
    MAX_ERROR_LENGTH,
    _redact,
    extract_internet_message_id,
    extract_message_id,
    is_success,
    summarize,
    to_send_result,
)


class Body(dict):
    """A dict subclass, as a client might return."""


@pytest.mark.parametrize(
    ("status_code", "expected"),
    [(200, True), (204, True), (299, True), (199, False), (300, False), (302, False), (404, False), (500, False)],
)
def test_is_success_is_strict_2xx(status_code, expected):
    assert is_success(status_code) is expected


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (
            {"input": 1, "a": 1, "b": {"input": {"secret": 1}, "c": 2}, "d": [{"input": 3, "e": 4}, 5]},
            {"a": 1, "b": {"c": 2}, "d": [{"e": 4}, 5]},
        ),
        ({"a": ({"input": "kept"},)}, {"a": ({"input": "kept"},)}),
        (Body(input=1, x=Body(input=2, y=3)), {"x": {"y": 3}}),
        ({1: "int key", None: "none key", "input": "gone"}, {1: "int key", None: "none key"}),
        ([[{"input": 1}], "input"], [[{}], "input"]),
        ({"a": 1}, {"a": 1}),
    ],
    ids=[
        "every-depth",
        "tuple-not-searched",
        "dict-subclass",
        "non-string-keys",
        "lists-and-strings",
        "nothing-dropped",
    ],
)
def test_redact_drops_input_keys_and_keeps_order(body, expected):
    before = copy.deepcopy(body)
    redacted = _redact(body)
    assert redacted == expected
    assert repr(redacted) == repr(expected)  # same entries in the same order
    assert body == before
    assert redacted is not body
    if isinstance(body, dict):
        assert type(redacted) is dict


@pytest.mark.parametrize(
    "value", ["text", 3, None, (1, {"input": 2}), ValueError("x")], ids=["str", "int", "none", "tuple", "exception"]
)
def test_redact_returns_plain_values_themselves(value):
    assert _redact(value) is value


def nested(depth, make):
    body = leaf = make()
    for _ in range(depth):
        child = make()
        if isinstance(leaf, dict):
            leaf["input"] = "secret"
            leaf["a"] = child
        else:
            leaf.append(child)
        leaf = child
    return body


@pytest.mark.parametrize(
    ("make", "unit"),
    [(dict, "{'a': "), (list, "[")],
    ids=["dicts", "lists"],
)
@pytest.mark.parametrize("depth", [10, 50_000], ids=["shallow", "deeper-than-recursion-limit"])
def test_summarize_of_nested_bodies_never_raises(make, unit, depth):
    body = nested(depth, make)
    if depth > 10:
        with pytest.raises(RecursionError):
            str(body)  # so the plain conversion cannot serve here
    text = summarize(body)
    assert "secret" not in text and "input" not in text
    full = unit * depth + ("{}" if make is dict else "[]") + ("}" if make is dict else "]") * depth
    expected = full if len(full) <= MAX_ERROR_LENGTH else full[:MAX_ERROR_LENGTH] + "..."
    assert text == expected


def test_redact_of_deep_mixed_nesting_without_recursion():
    body = nested(100_000, dict)
    body["a"]["a"]["x"] = [{"input": 1, "y": 2}]
    redacted = _redact(body)
    depth, node = 0, redacted
    while "a" in node:
        assert "input" not in node
        node, depth = node["a"], depth + 1
    assert depth == 100_000
    assert redacted["a"]["a"]["x"] == [{"y": 2}]


def test_cyclic_bodies_are_summarized():
    body = {"input": 1, "a": [1]}
    body["a"].append(body)
    body["self"] = body
    assert summarize(body) == "{'a': [1, {...}], 'self': {...}}"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (Unprintable("x"), "<unprintable Unprintable>"),
        ({"input": 1, "a": BadRepr(), "b": [2]}, "{'a': <unprintable BadRepr>, 'b': [2]}"),
        ([BadRepr(), "x" * 600], "[<unprintable BadRepr>, '" + "x" * (MAX_ERROR_LENGTH - 25) + "..."),
    ],
    ids=["exception-str-raises", "item-repr-raises", "long-after-bad-item"],
)
def test_summarize_falls_back_when_str_fails(value, expected):
    assert summarize(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("x" * 500, "x" * 500),
        ("x" * 499 + "yz", "x" * 499 + "y..."),
        (RuntimeError("boom"), "boom"),
        (RuntimeError(), ""),
        (KeyError("k"), "'k'"),
        ({"input": "x" * 1000, "a": 1}, "{'a': 1}"),
        ([], "[]"),
        (None, "None"),
    ],
    ids=[
        "exactly-500",
        "501-cut-to-503",
        "exception",
        "exception-without-message",
        "key-error",
        "redacted-before-length",
        "empty-list",
        "none",
    ],
)
def test_summarize_texts_and_length_boundary(value, expected):
    text = summarize(value)
    assert text == expected
    assert len(text) <= MAX_ERROR_LENGTH + 3


def test_max_error_length():
    assert MAX_ERROR_LENGTH == 500
    assert len(summarize("x" * 10_000)) == 503


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        ({"data": {"id": "m1"}, "meta": None}, "m1"),
        ({"data": {"id": ""}}, ""),
        (Body(data=Body(id="sub")), "sub"),
        ({"data": {"id": 7}}, None),
        ({"id": "top"}, None),
        ({"data": None}, None),
        ({"data": [{"id": "x"}]}, None),
        ([{"data": {"id": "x"}}], None),
        ("data", None),
        (None, None),
    ],
    ids=[
        "envelope",
        "empty-id",
        "dict-subclasses",
        "integer-id",
        "top-level-only",
        "data-none",
        "data-list",
        "body-list",
        "body-str",
        "body-none",
    ],
)
def test_extract_message_id(body, expected):
    assert extract_message_id(body) == expected


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        ({"data": {"id": "d", "internet_message_id": "<i@x>"}}, "<i@x>"),
        ({"internet_message_id": "<top@x>"}, "<top@x>"),
        ({"data": "text", "internet_message_id": "<top@x>"}, "<top@x>"),
        ({"data": {"id": "d"}, "internet_message_id": "<top@x>"}, None),
        ({"data": {"internet_message_id": 5}}, None),
        ([], None),
    ],
    ids=["nested", "no-data", "data-not-dict", "data-dict-lacking-it", "not-a-string", "body-list"],
)
def test_extract_internet_message_id(body, expected):
    assert extract_internet_message_id(body) == expected


@pytest.mark.parametrize(
    ("body", "status_code", "expected"),
    [
        ({"data": {"id": "m1"}}, 200, {"status": "sent", "message_id": "m1", "error": None}),
        ({"data": {"id": ""}}, 299, {"status": "sent", "message_id": "", "error": None}),
        (
            {"data": {"id": "m1"}, "input": {"to": "x"}},
            404,
            {"status": "error", "message_id": None, "error": "{'data': {'id': 'm1'}}"},
        ),
        ({"meta": None}, 200, {"status": "error", "message_id": None, "error": "send succeeded without a message id"}),
        (
            {"data": {"id": 3}},
            201,
            {"status": "error", "message_id": None, "error": "send succeeded without a message id"},
        ),
        (None, 500, {"status": "error", "message_id": None, "error": "None"}),
        ({"data": {"id": "m1"}}, 300, {"status": "error", "message_id": None, "error": "{'data': {'id': 'm1'}}"}),
    ],
    ids=["sent", "empty-id-sent", "404-with-id", "2xx-no-data", "2xx-integer-id", "500-no-body", "300"],
)
def test_to_send_result(body, status_code, expected):
    assert to_send_result(body, status_code).model_dump() == expected


def test_module_docstring_and_no_all():
    assert (
        responses.__doc__ == "Shared response interpretation for email adapters reached via the Vorel Doviruviru SDK."
    )
    assert not hasattr(responses, "__all__")
