"""Secret values of language-model credentials, masked wherever a failure could show them.

A provider's error often repeats what the request carried; only a masked copy
of such an error may leave the environment check.
"""

import json
import re
import urllib.parse
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any

# Keys of dictionary credentials whose values are not secret.
_PUBLIC_CREDENTIAL_KEYS = frozenset({"model", "api_base", "base_url"})
MASK = "***"
"""What stands in the place of a secret."""
# Secret values shorter than this are masked only where they stand alone.
_SHORT_SECRET_LENGTH = 4


def _strings_in(value: Any) -> Iterator[str]:
    """Every string inside ``value``: itself, or the values of a mapping and the items of a list, at any depth."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, Mapping):
        for item in value.values():
            yield from _strings_in(item)
    elif isinstance(value, list | tuple | set | frozenset):
        for item in value:
            yield from _strings_in(item)


class ProviderError(Exception):
    """A provider's failure retold, with the credentials' secret values masked, where no copy could be made."""


class SecretMasker:
    """Replaces the secret values of language-model credentials with a mask.

    The secrets are an API key given as a string, or every string value of
    dictionary credentials (header values and other nested values included)
    except the model name and the base URL. Each is masked as given, as a JSON
    or Python string literal would write it, and percent-encoded as in a URL.
    A value shorter than `_SHORT_SECRET_LENGTH` is masked only where it stands
    alone, not inside a longer word or number, which would leave the text unreadable.
    """

    def __init__(self, secrets: Iterable[str]) -> None:
        forms: dict[str, bool] = {}
        for secret in secrets:
            if not secret.strip():
                continue
            short = len(secret) < _SHORT_SECRET_LENGTH
            for form in (
                secret,
                json.dumps(secret)[1:-1],
                json.dumps(secret, ensure_ascii=False)[1:-1],
                repr(secret)[1:-1],
                repr(secret.encode())[2:-1],
                urllib.parse.quote(secret, safe=""),
                urllib.parse.quote(secret),
                urllib.parse.quote_plus(secret),
                urllib.parse.quote_plus(secret, safe="/"),
            ):
                forms[form] = forms.get(form, True) and short
        # Longest first, so that a secret holding another one is masked whole.
        alternatives = [
            rf"(?<![^\W_]){re.escape(form)}(?![^\W_])" if short else re.escape(form)
            for form, short in sorted(forms.items(), key=lambda item: len(item[0]), reverse=True)
        ]
        self._pattern = re.compile("|".join(alternatives)) if alternatives else None

    @classmethod
    def of(cls, credentials: Any) -> "SecretMasker":
        """The masker for the credentials of a `LiteLLMRequirementExtractor`."""
        if isinstance(credentials, str):
            return cls([credentials])
        if isinstance(credentials, dict):
            return cls(
                secret
                for key, value in credentials.items()
                if key not in _PUBLIC_CREDENTIAL_KEYS
                for secret in _strings_in(value)
            )
        return cls(())

    def mask(self, text: str) -> str:
        """Return ``text`` with every secret replaced by the mask."""
        return text if self._pattern is None else self._pattern.sub(MASK, text)

    def _masked(self, value: Any, other: Callable[[Any], Any]) -> Any:
        """A string masked, a number or None as it is, a list or tuple item by item; anything else ``other(value)``."""
        if isinstance(value, str):
            return self.mask(value)
        if value is None or isinstance(value, int | float):
            return value
        if isinstance(value, list | tuple):
            return type(value)(self._masked(item, other) for item in value)
        return other(value)

    def copy_exception(self, exc: Exception) -> Exception:
        """A copy of ``exc`` that holds its texts masked and nothing more: no response, request, cause or traceback.

        The copy is of the same type where one can be made and shown; otherwise it
        is a `ProviderError` that names the type.
        """
        try:
            # Other objects among the arguments (bytes, a mapping) keep their text; among the attributes
            # (a response, a request) they are left out.
            args = tuple(self._masked(arg, lambda value: self.mask(repr(value))) for arg in exc.args)
            copy = type(exc).__new__(type(exc), *args)
            copy.args = args
            for name, value in vars(exc).items():
                setattr(copy, name, self._masked(value, lambda value: None))
            shown = str(copy) + repr(copy)
        except Exception:
            shown = None
        if shown is not None and self.mask(shown) == shown:
            return copy
        try:
            text = self.mask(str(exc))
        except Exception:
            text = ""
        return ProviderError(f"{type(exc).__module__}.{type(exc).__qualname__}: {text}")
