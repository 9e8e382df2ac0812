"""Per-call overhead of `FunctionTool.run` against LangChain's `StructuredTool.invoke`.

The same function is called three ways, in alternating batches within one run:

- direct: `add(**kwargs)`, the baseline;
- ours: `FunctionTool(add).run(**kwargs)`;
- anchor: `StructuredTool.from_function(add).invoke(kwargs)`.

The overhead of a form is its median per-call time minus the direct call's. The
script prints the medians, both overheads and their ratio (ours / anchor; the
goal is 0.5 or less).

Run with the environment's interpreter: .venv/bin/python bench/function_tool.py [rounds] [calls-per-batch]
"""

import statistics
import sys
import time

from langchain_core.tools import StructuredTool

from vorel_connectors_tools.predefined import FunctionTool


def add(a: int, b: int = 0) -> int:
    """Add two integers.

    Args:
        a: First addend.
        b: Second addend.
    """
    return a + b


KWARGS = {"a": 2, "b": 3}


def batch_direct(calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        add(**KWARGS)
    return (time.perf_counter() - start) / calls


def batch_ours(calls: int) -> float:
    run = FunctionTool(add).run
    start = time.perf_counter()
    for _ in range(calls):
        run(**KWARGS)
    return (time.perf_counter() - start) / calls


def batch_anchor(calls: int) -> float:
    invoke = StructuredTool.from_function(add).invoke
    start = time.perf_counter()
    for _ in range(calls):
        invoke(KWARGS)
    return (time.perf_counter() - start) / calls


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 25
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    forms = {"direct": batch_direct, "ours": batch_ours, "anchor": batch_anchor}
    samples: dict[str, list[float]] = {label: [] for label in forms}
    for batch in forms.values():  # warm-up
        batch(calls)
    for _ in range(rounds):
        for label, batch in forms.items():
            samples[label].append(batch(calls))
    median = {label: statistics.median(values) for label, values in samples.items()}
    ours = median["ours"] - median["direct"]
    anchor = median["anchor"] - median["direct"]
    print(f"{rounds} rounds x {calls} calls, medians per call")
    for label, value in median.items():
        print(f"  {label:7s} {value * 1e6:9.2f} us")
    print(f"overhead ours   {ours * 1e6:9.2f} us")
    print(f"overhead anchor {anchor * 1e6:9.2f} us")
    print(f"ratio ours / anchor: {ours / anchor:.3f}")


if __name__ == "__main__":
    main()
