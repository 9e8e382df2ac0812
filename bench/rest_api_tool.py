"""Per-call time of `RestApiTool.run` against a bare httpx request to the same local endpoint.

Both send the same request (a path value, one query parameter and a bearer
token) to a JSON endpoint of the test REST server on 127.0.0.1, each through a
new `httpx.Client` per call as the tool does, and parse the JSON reply.
Batches alternate within one run; the script prints the medians and the ratio
(tool / bare; the goal is 1.2 or less).

Then the request building for a large JSON body (5,000 small objects): the
tool's `_prepare_request` against `json.dumps` of the same body, the least
that any sender of it does; batches alternate, and the script prints the
medians and the ratio (building / encoding; the goal is 2 or less: the checks
of what JSON can write ask the encoder once, and the HTTP client encodes the
body once more).

Run with the environment's interpreter: .venv/bin/python bench/rest_api_tool.py [rounds] [calls-per-batch]
"""

import json
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from servers.rest import rest_server

from vorel_connectors_tools.predefined import RestApiTool

TOKEN = "bench-token"


def make_tool(base_url: str) -> RestApiTool:
    return RestApiTool(
        "get_item",
        "Get an item.",
        {"base_url": base_url, "path": "/json/items/{item_id}", "method": "GET"},
        [
            {"name": "item_id", "py_name": "item_id", "location": "path", "required": True},
            {"name": "fields", "py_name": "fields", "location": "query"},
        ],
        auth_config={"auth_type": "bearer", "token": TOKEN},
    )


def batch_tool(tool: RestApiTool, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        tool.run(item_id="42", fields="name")
    return (time.perf_counter() - start) / calls


def batch_bare(base_url: str, calls: int) -> float:
    url = base_url + "/json/items/42"
    headers = {"Authorization": f"Bearer {TOKEN}"}
    start = time.perf_counter()
    for _ in range(calls):
        with httpx.Client() as client:
            response = client.request("GET", url, params={"fields": "name"}, headers=headers, timeout=30.0)
            response.raise_for_status()
            response.json()
    return (time.perf_counter() - start) / calls


BODY = [{"id": index, "name": f"item {index}", "tags": ["a", "b"], "score": 1.5} for index in range(5_000)]


def make_body_tool() -> RestApiTool:
    return RestApiTool(
        "create_items",
        "Create items.",
        {"base_url": "http://127.0.0.1:9", "path": "/json/items", "method": "POST"},
        [{"name": "items", "py_name": "items", "location": "body", "param_type": "array", "required": True}],
    )


def batch_building(tool: RestApiTool, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        tool._prepare_request({"items": BODY})
    return (time.perf_counter() - start) / calls


def batch_encoding(calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        json.dumps({"items": BODY}, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
    return (time.perf_counter() - start) / calls


def alternated_medians(forms: dict[str, Callable[[], float]], rounds: int) -> dict[str, float]:
    """Run each form once to warm up, then `rounds` times, alternating; the median of each form's times."""
    samples: dict[str, list[float]] = {label: [] for label in forms}
    for batch in forms.values():
        batch()
    for _ in range(rounds):
        for label, batch in forms.items():
            samples[label].append(batch())
    return {label: statistics.median(values) for label, values in samples.items()}


def compare_body_building(rounds: int) -> None:
    tool = make_body_tool()
    forms = {"json.dumps": lambda: batch_encoding(5), "building": lambda: batch_building(tool, 5)}
    median = alternated_medians(forms, rounds)
    print(f"\n{rounds} rounds x 5 requests with a JSON body of {len(BODY):,} objects, medians per request")
    for label, value in median.items():
        print(f"  {label:12s} {value * 1e3:8.3f} ms")
    print(f"ratio building / json.dumps: {median['building'] / median['json.dumps']:.3f}")


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    with rest_server() as server:
        tool = make_tool(server.url)
        assert tool.run(item_id="42", fields="name")["path"] == "/json/items/42"
        forms = {"bare httpx": lambda: batch_bare(server.url, calls), "RestApiTool": lambda: batch_tool(tool, calls)}
        median = alternated_medians(forms, rounds)
    print(f"{rounds} rounds x {calls} calls, medians per call")
    for label, value in median.items():
        print(f"  {label:12s} {value * 1e3:8.3f} ms")
    print(f"ratio RestApiTool / bare httpx: {median['RestApiTool'] / median['bare httpx']:.3f}")
    compare_body_building(rounds)


if __name__ == "__main__":
    main()
