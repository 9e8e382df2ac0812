"""Secret values of language-model credentials, masked wherever a failure could show them.

A provider's error often repeats what the request carried; only a masked copy
of such an error may leave the environment check.
"""

import base64
import json
import re
import urllib.parse
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any

# Keys of dictionary credentials whose values are not secret as a whole.
_PUBLIC_CREDENTIAL_KEYS = frozenset({"model", "api_base", "base_url"})
# Keys of dictionary credentials that hold a base URL, whose query and user information are secret.
_BASE_URL_KEYS = frozenset({"api_base", "base_url"})
MASK = "***"
"""What stands in the place of a secret."""
# Secret values shorter than this are masked only where they stand alone.
_SHORT_SECRET_LENGTH = 4
# A run of base64 text, in either alphabet, long enough to hold a secret; it may be padded.
_BASE64_RUN = re.compile(r"(?<![A-Za-z0-9+/_-])[A-Za-z0-9+/_-]{8,}={0,2}")
_PERCENT_ESCAPE = re.compile("%[0-9A-F]{2}")


def url_secrets(url: Any) -> list[str]:
    """The secret parts of a base URL, each as written and percent-decoded.

    They are the values of its query (a part without "=" counts as a value) and
    the password of its user information, or its user name when it holds no
    password: a token given as the user.

    Args:
        url: The base URL; anything but a string holds no secret.

    Returns:
        The secret parts, possibly with repetitions.
    """
    if not isinstance(url, str):
        return []
    try:
        parts = urllib.parse.urlsplit(url.strip())
    except ValueError:
        return []
    written = [piece.partition("=")[2] if "=" in piece else piece for piece in parts.query.split("&")]
    user_info, at, _ = parts.netloc.rpartition("@")
    if at:
        user, colon, password = user_info.partition(":")
        written.append(password if colon else user)
    return [
        form for value in written for form in (value, urllib.parse.unquote_plus(value), urllib.parse.unquote(value))
    ]


def _written_forms(secret: str) -> set[str]:
    """The forms ``secret`` takes in text: as given, as string literals write it, and percent-encoded."""
    literals = {
        secret,
        json.dumps(secret)[1:-1],
        json.dumps(secret, ensure_ascii=False)[1:-1],
        repr(secret)[1:-1],
        repr(secret.encode())[2:-1],
    }
    # JSON may escape "/" (PHP's encoder and some gateways do).
    literals |= {literal.replace("/", "\\/") for literal in literals}
    encoded = {
        urllib.parse.quote(secret, safe=""),
        urllib.parse.quote(secret),
        urllib.parse.quote_plus(secret),
        urllib.parse.quote_plus(secret, safe="/"),
    }
    encoded |= {_PERCENT_ESCAPE.sub(lambda escape: escape.group().lower(), form) for form in encoded}
    return literals | encoded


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
    except the model name and the base URL; and of each base URL (``llm_url``,
    and the "api_base" or "base_url" of dictionary credentials) the values of
    its query and the password of its user information (its user name when it
    holds no password), each as written and decoded.

    Each is masked in the forms a provider may echo it in: as given, as a JSON
    or Python string literal would write it (also with "/" escaped as "\\/"),
    percent-encoded as in a URL with its escapes in either case, and inside
    base64 text (a Basic authorization header). A value shorter than
    `_SHORT_SECRET_LENGTH` is masked only where it stands alone, not inside a
    longer word or number (nor inside base64), which would leave the text unreadable.
    """

    def __init__(self, secrets: Iterable[str]) -> None:
        forms: dict[str, bool] = {}
        for secret in secrets:
            if not secret.strip():
                continue
            short = len(secret) < _SHORT_SECRET_LENGTH
            for form in _written_forms(secret):
                forms[form] = forms.get(form, True) and short
        # Longest first, so that a secret holding another one is masked whole.
        alternatives = [
            rf"(?<![^\W_]){re.escape(form)}(?![^\W_])" if short else re.escape(form)
            for form, short in sorted(forms.items(), key=lambda item: len(item[0]), reverse=True)
        ]
        self._pattern = re.compile("|".join(alternatives)) if alternatives else None
        # What base64 text must not decode to hold.
        self._encoded = [form.encode() for form, short in forms.items() if not short]

    @classmethod
    def of(cls, credentials: Any, llm_url: Any = None) -> "SecretMasker":
        """The masker for the credentials and the endpoint of a `LiteLLMRequirementExtractor`.

        Args:
            credentials: An API key, a dictionary of provider keyword arguments, or anything else (no secret).
            llm_url: The custom endpoint, or None.

        Returns:
            The masker.
        """
        secrets = url_secrets(llm_url)
        if isinstance(credentials, str):
            secrets.append(credentials)
        elif isinstance(credentials, dict):
            for key, value in credentials.items():
                if key in _BASE_URL_KEYS:
                    secrets += url_secrets(value)
                elif key not in _PUBLIC_CREDENTIAL_KEYS:
                    secrets += _strings_in(value)
        return cls(secrets)

    def mask(self, text: str) -> str:
        """Return ``text`` with every secret replaced by the mask, and every base64 run that decodes to hold one."""
        if self._pattern is None:
            return text
        if self._encoded:
            text = _BASE64_RUN.sub(lambda run: MASK if self._hides_secret(run.group()) else run.group(), text)
        return self._pattern.sub(MASK, text)

    def _hides_secret(self, run: str) -> bool:
        """Whether base64 text decodes to bytes that hold a secret, read from any of its first four characters."""
        altchars = b"-_" if "-" in run or "_" in run else None
        for start in range(4):
            chunk = run[start:].rstrip("=")
            if len(chunk) % 4 == 1:
                chunk = chunk[:-1]  # a lone character encodes nothing whole
            chunk += "=" * (-len(chunk) % 4)
            try:
                decoded = base64.b64decode(chunk, altchars=altchars, validate=True)
            except ValueError:
                continue
            if any(form in decoded for form in self._encoded):
                return True
        return False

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
