"""Per-call cost of a tool handed to LangChain through `to_langchain_tool`.

The same function is invoked through LangChain's `StructuredTool.invoke` (and
`ainvoke`) in three forms:

- anchor: `StructuredTool.from_function(add)`, LangChain's own wrapping;
- `to_langchain_tool(FunctionTool(add))`;
- `to_langchain_tool(AddTool())`, a hand-written `BaseTool` subclass over `add`.

Batches of calls alternate between the forms within one run; the script prints
the median per-call time of each form and its ratio to the anchor.

Run with the environment's interpreter: .venv/bin/python bench/adapters.py [rounds] [calls-per-batch]
"""

import asyncio
import statistics
import sys
import time

from langchain_core.tools import StructuredTool
from pydantic import BaseModel

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import to_langchain_tool
from vorel_connectors_tools.predefined import FunctionTool


def add(a: int, b: int) -> int:
    """Add two integers.

    Args:
        a: First addend.
        b: Second addend.
    """
    return a + b


class AddInput(BaseModel):
    a: int
    b: int


class AddTool(BaseTool):
    name = "add"
    description = "Add two integers."
    input_schema = AddInput

    def run(self, **kwargs):
        return add(**kwargs)


ARGS = {"a": 2, "b": 3}


def sync_batch(tool: StructuredTool, calls: int) -> float:
    invoke = tool.invoke
    start = time.perf_counter()
    for _ in range(calls):
        invoke(ARGS)
    return (time.perf_counter() - start) / calls


async def async_batch(tool: StructuredTool, calls: int) -> float:
    ainvoke = tool.ainvoke
    start = time.perf_counter()
    for _ in range(calls):
        await ainvoke(ARGS)
    return (time.perf_counter() - start) / calls


def measure(tools: dict[str, StructuredTool], batch, rounds: int, calls: int) -> dict[str, float]:
    samples: dict[str, list[float]] = {label: [] for label in tools}
    for tool in tools.values():  # warm-up
        batch(tool, calls)
    for _ in range(rounds):
        for label, tool in tools.items():
            samples[label].append(batch(tool, calls))
    return {label: statistics.median(values) for label, values in samples.items()}


def report(title: str, medians: dict[str, float]) -> None:
    anchor = medians["StructuredTool.from_function(add)"]
    print(f"\n{title}")
    print(f"{'form':45} {'median per call':>16} {'ratio':>7}")
    for label, value in medians.items():
        print(f"{label:45} {value * 1e6:13.1f} us {value / anchor:7.3f}")


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    tools = {
        "StructuredTool.from_function(add)": StructuredTool.from_function(add),
        "to_langchain_tool(FunctionTool(add))": to_langchain_tool(FunctionTool(add)),
        "to_langchain_tool(AddTool())": to_langchain_tool(AddTool()),
    }
    for tool in tools.values():
        assert tool.invoke(ARGS) == 5 and asyncio.run(tool.ainvoke(ARGS)) == 5
    print(f"{rounds} alternating rounds of {calls} calls each")
    report("invoke", measure(tools, sync_batch, rounds, calls))

    loop = asyncio.new_event_loop()
    try:
        medians = measure(tools, lambda tool, n: loop.run_until_complete(async_batch(tool, n)), rounds, calls)
    finally:
        loop.close()
    report("ainvoke", medians)


if __name__ == "__main__":
    main()
