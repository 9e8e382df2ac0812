"""Blocking calls that run a coroutine to its end on an event loop of their own."""

import asyncio
import concurrent.futures
from collections.abc import Callable, Coroutine
from typing import Any


def run_on_own_loop[T](work: Callable[[], Coroutine[Any, Any, T]]) -> T:
    """Run ``work()`` to its end on a new event loop and close the loop.

    The thread's own loop, if it has one, is left alone; when this thread is
    running a loop already (a blocking call made from asynchronous code), the
    new loop runs on another thread while this one waits.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        # A loop factory keeps the runner from replacing the thread's current loop.
        with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
            return runner.run(work())
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        future: concurrent.futures.Future[T] = pool.submit(run_on_own_loop, work)
        return future.result()
