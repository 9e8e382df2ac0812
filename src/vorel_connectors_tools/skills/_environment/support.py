"""What the environment check keeps besides the steps its public module names.

The bounds on what an extractor or a reply may hand the check, the tolerant
reading of a requirement's kind, the refusal of a probe that answers with a
coroutine, and warnings that stay one line however much is dropped. Nothing
here calls a step of `skills.environment`: those are looked up there, at call
time, by their callers.
"""

import inspect
import logging
import re
import reprlib
from collections.abc import Sequence
from typing import Any

REQUIREMENT_LIMIT = 256
"""The most requirements, after screening, that the check takes for one skill.

A declaration is read up to 500 characters, which cannot name more; an
extractor proposing more is not answering it, and each name would cost a probe
(a search of the executable path) on the caller's thread.
"""

REPLY_LIMIT_CHARACTERS = 16 * 1024 * 1024
"""The longest reply text that is read, in characters.

Far above what a provider writes when it keeps to the short answer it is asked
for, and low enough that a runaway reply is refused before it is parsed.
"""

FENCE_LANGUAGE = re.compile(r"[A-Za-z][A-Za-z0-9_+.-]*")
"""What may follow an opening fence mark on the same line: a language word such as json."""

# How many of the proposals ignored for one reason a warning names, and how much of each it shows.
_SHOWN_IGNORED = 5
_SHOWN = reprlib.Repr(maxstring=80, maxother=80, maxlevel=2, maxdict=4, maxlist=4, maxtuple=4, maxset=4)


def warn_ignored(ignored: Sequence[Any], singular: str, plural: str, skill_name: str) -> None:
    """Log one warning for the proposals of a skill ignored for one reason: their count and the first few.

    A reply that names thousands of bogus requirements gives one line, not one per name.

    Args:
        ignored: The ignored names or entries, in order; nothing is logged when it is empty.
        singular: What one of them is, for example "implausible requirement name".
        plural: What several of them are.
        skill_name: The skill concerned.
    """
    if not ignored:
        return
    shown = ", ".join(_SHOWN.repr(item) for item in ignored[:_SHOWN_IGNORED])
    if len(ignored) == 1:
        logging.getLogger().warning(f"Ignoring {singular} for skill '{skill_name}': {shown}")
        return
    more = f" and {len(ignored) - _SHOWN_IGNORED} more" if len(ignored) > _SHOWN_IGNORED else ""
    logging.getLogger().warning(f"Ignoring {len(ignored)} {plural} for skill '{skill_name}': {shown}{more}")


def known_kind(kind: Any, kinds: Any) -> Any:
    """Return the member of ``kinds`` that ``kind`` stands for (a member, or a string equal to a value), else None.

    Args:
        kind: A proposal's kind, as the extractor gave it.
        kinds: The enumeration of requirement kinds.

    Returns:
        The member, or None for an unknown kind.
    """
    if isinstance(kind, kinds):
        return kind
    if isinstance(kind, str):
        for member in kinds:
            if member.value == kind:
                return member
    return None


def ask_probe(method: Any, name: str) -> Any:
    """Call a probe method; an awaitable answer is refused, since a coroutine would read as "found"."""
    answer = method(name)
    if inspect.isawaitable(answer):
        close = getattr(answer, "close", None)
        if close is not None:
            close()
        raise TypeError("probe methods must be synchronous")
    return answer
