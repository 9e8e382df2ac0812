"""A recording fake of the platform client, for tests that must see every call.

Every call on the client, its builders and its executors is appended to one
log, ``calls``, as a tuple ``(name, *args)``, in the order it was made;
``aconnect``, ``aexecute`` and ``aclose`` are logged only once awaited.
``execute``/``aexecute`` answer from ``replies`` in order: an exception
instance is raised, anything else is returned as it is. A call can be made to
raise through ``failures``: keyed by the call name (every occurrence) or by
``(name, n)`` (its n-th occurrence, counting from 1), where the synchronous
name also stands for its asynchronous twin ("connect" for "aconnect"), so one
script serves both paths. Builder methods take positional arguments only, as
the real chain is called.
"""

from __future__ import annotations

from collections import Counter
from typing import Any

ASYNC_NAMES = {"connect": "aconnect", "execute": "aexecute", "close": "aclose"}
SYNC_NAMES = {twin: name for name, twin in ASYNC_NAMES.items()}


class Unscripted(BaseException):
    """An execution the test gave no reply for; outside `Exception` so that no adapter absorbs it."""


class RecordingConnectors:
    def __init__(
        self,
        *args: Any,
        replies: list[Any] | None = None,
        failures: dict[Any, BaseException] | None = None,
        **kwargs: Any,
    ) -> None:
        self.init_args = args
        self.init_kwargs = kwargs
        self.calls: list[tuple[Any, ...]] = []
        self.replies = list(replies or [])
        self.failures = dict(failures or {})
        self._counts: Counter[str] = Counter()

    def record(self, name: str, *args: Any) -> None:
        self.calls.append((name, *args))
        key = SYNC_NAMES.get(name, name)
        self._counts[key] += 1
        failure = self.failures.get((key, self._counts[key]), self.failures.get(key))
        if failure is not None:
            raise failure

    def names(self) -> list[str]:
        return [call[0] for call in self.calls]

    def connect(self, service: str, /) -> _Builder:
        self.record("connect", service)
        return _Builder(self)

    async def aconnect(self, service: str, /) -> _Builder:
        self.record("aconnect", service)
        return _Builder(self)

    def close(self) -> None:
        self.record("close")

    async def aclose(self) -> None:
        self.record("aclose")

    def reply(self) -> Any:
        if not self.replies:
            raise Unscripted(f"no reply scripted for call {len(self.calls)}: {self.calls[-1]!r}")
        outcome = self.replies.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


class _Builder:
    def __init__(self, log: RecordingConnectors) -> None:
        self._log = log

    def action(self, name: str, /) -> _Builder:
        self._log.record("action", name)
        return _Builder(self._log)

    def identifier(self, identifier: str | None, /) -> _Builder:
        self._log.record("identifier", identifier)
        return _Builder(self._log)

    def token(self, token: str | None, /) -> _Builder:
        self._log.record("token", token)
        return _Builder(self._log)

    def params(self, params: dict[str, Any], /) -> _Executor:
        self._log.record("params", params)
        return _Executor(self._log)


class _Executor:
    def __init__(self, log: RecordingConnectors) -> None:
        self._log = log

    def execute(self) -> Any:
        self._log.record("execute")
        return self._log.reply()

    async def aexecute(self) -> Any:
        self._log.record("aexecute")
        return self._log.reply()
