"""Worker threads for the blocking steps of the built-in sources.

A source runs its blocking requests and file work through `to_thread`: in the
event loop's default pool of worker threads, or, while a batch runs
(`for_batch`), in a pool of the batch's own with a thread for every installation
it runs at once (up to `MAX_BATCH_THREADS`), so that the installations of a
batch don't queue for the few threads of the default pool.
"""

import asyncio
import contextlib
import contextvars
import functools
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextvars import ContextVar

from vorel_connectors_tools.skills.sources import _scope

MAX_BATCH_THREADS = 32
"""Most worker threads of one batch."""


class _Workers:
    """A batch's worker threads; once closed, work goes to the default pool again."""

    def __init__(self, count: int) -> None:
        self.executor = ThreadPoolExecutor(max_workers=count, thread_name_prefix="vorel-skill-batch")
        self.open = True

    def close(self) -> None:
        """Start no further work; threads still working end with their work."""
        self.open = False
        self.executor.shutdown(wait=False)


_workers: ContextVar[_Workers | None] = ContextVar("vorel_connectors_tools_batch_workers", default=None)


async def to_thread[**P, T](func: Callable[P, T], /, *args: P.args, **kwargs: P.kwargs) -> T:
    """Run ``func`` in a worker thread with the caller's context variables, as `asyncio.to_thread` does.

    The thread comes from the running batch's pool, or from the event loop's
    default pool outside a batch.
    """
    workers = _workers.get()
    executor = workers.executor if workers is not None and workers.open else None
    context = contextvars.copy_context()
    call = functools.partial(context.run, func, *args, **kwargs)
    return await asyncio.get_running_loop().run_in_executor(executor, call)


@contextlib.contextmanager
def for_batch(concurrency: int) -> Iterator[None]:
    """Give the work started inside the block threads enough for ``concurrency`` installations at once."""
    workers = _Workers(max(1, min(concurrency, MAX_BATCH_THREADS)))
    try:
        with _scope.set_within(_workers, workers):
            yield
    finally:
        workers.close()
