"""Blocking calls that run a coroutine to its end on an event loop of their own.

Where the calling thread runs no loop, the work runs on a new loop on that
thread, and `asyncio.Runner` turns Ctrl-C into the cancellation of the work
followed by `KeyboardInterrupt`. Where the thread already runs a loop (synchronous
code called from a coroutine, a notebook cell), that loop is left alone: the
work runs on a new loop in a thread of its own, and the caller waits for it in
short slices, so that Ctrl-C still ends the wait. Either way an interrupted
caller cancels the work (its requests are cut, no further attempt starts) and
waits for it to wind down before the interruption goes on.
"""

import asyncio
import concurrent.futures
import contextlib
import contextvars
import threading
from collections.abc import Callable, Coroutine
from typing import Any

# How long one slice of the wait for work on another thread lasts: after each, the waiting
# caller looks whether its own task was cancelled meanwhile.
_WAIT_SLICE_SECONDS = 0.1
# How long an interrupted caller lets the cancelled work wind down (close its connections, end its
# loop) before it goes on without it; the work's thread is a daemon, so it never holds up the exit.
_WIND_DOWN_SECONDS = 2.0


def run_on_own_loop[T](work: Callable[[], Coroutine[Any, Any, T]]) -> T:
    """Run ``work()`` to its end on a new event loop and close the loop.

    The thread's own loop, if it has one, is left alone; when this thread is
    running a loop already (a blocking call made from asynchronous code), the
    new loop runs on another thread while this one waits.

    Args:
        work: Makes the coroutine to run.

    Returns:
        What the coroutine returns.

    Raises:
        KeyboardInterrupt: When Ctrl-C interrupts the wait; the work is cancelled first.
        asyncio.CancelledError: When the task that called this, on the thread's
            running loop, is cancelled meanwhile (as `asyncio.run` does on Ctrl-C);
            the work is cancelled first.
        BaseException: Whatever the coroutine raises.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        # A loop factory keeps the runner from replacing the thread's current loop.
        with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
            return runner.run(work())
    return _run_on_another_thread(work)


def _run_on_another_thread[T](work: Callable[[], Coroutine[Any, Any, T]]) -> T:
    """Run ``work()`` on a new loop in a thread of its own, and wait for it so that an interruption ends the wait."""
    loop = asyncio.new_event_loop()
    outcome: concurrent.futures.Future[T] = concurrent.futures.Future()
    # The work sees the caller's context variables, as it would on the caller's own thread.
    context = contextvars.copy_context()

    def drive() -> None:
        try:
            with asyncio.Runner(loop_factory=lambda: loop) as runner:
                result = runner.run(work(), context=context)
        except BaseException as exc:
            outcome.set_exception(exc)
        else:
            outcome.set_result(result)

    thread = threading.Thread(target=drive, name="vorel-skills-own-loop", daemon=True)
    thread.start()
    try:
        _wait_for(outcome)
    except BaseException:
        _cancel_work(loop)
        thread.join(_WIND_DOWN_SECONDS)
        raise
    thread.join()
    return outcome.result()


def _wait_for(outcome: concurrent.futures.Future[Any]) -> None:
    """Wait until ``outcome`` is settled, in slices that let Ctrl-C and a cancelled caller end the wait.

    A ``KeyboardInterrupt`` raised by Ctrl-C passes out of the wait. A signal handler that
    cancels the caller's task instead (as `asyncio.run` does on the first Ctrl-C) cannot reach
    a task that is blocked here, so the wait ends with `asyncio.CancelledError` on its behalf.
    """
    task = asyncio.current_task()
    cancels = task.cancelling() if task is not None else 0
    while not concurrent.futures.wait([outcome], timeout=_WAIT_SLICE_SECONDS).done:
        if task is not None and task.cancelling() > cancels:
            raise asyncio.CancelledError()


def _cancel_work(loop: asyncio.AbstractEventLoop) -> None:
    """Cancel every task of ``loop`` from another thread; a loop already closed has nothing left to cancel."""

    def cancel_tasks() -> None:
        for task in asyncio.all_tasks(loop):
            task.cancel()

    with contextlib.suppress(RuntimeError):
        loop.call_soon_threadsafe(cancel_tasks)
