"""Tool-facing adapter contract for email providers."""

from abc import ABC, abstractmethod
from typing import Any

from vorel_connectors_tools.shared.email.send_email.models import SendEmailInput, SendEmailResult

# Raised by a platform call, these point at the caller's input or at the
# installation rather than at the remote side, so adapters let them propagate.
PROPAGATED_ERRORS: tuple[type[Exception], ...] = (ValueError, TypeError, AttributeError)


class EmailAdapter(ABC):
    """Contract of the per-provider email adapters.

    A concrete adapter owns the sequence of platform calls of its provider and
    shows its caller a single `send` and a single `asend`. It defines its own
    constructor with the signature below and never calls this one.

    Platform failures are returned as results with status "error"; only
    `ValueError`, `TypeError` and `AttributeError` raised by a platform call,
    and exceptions outside the `Exception` family, propagate.
    """

    def __init__(self, connector: Any, integration_identifier: str | None = None, token: str | None = None) -> None:
        """Constructor contract for all adapters; subclasses override it.

        Args:
            connector: A `VorelConnectors`-shaped client.
            integration_identifier: The connected integration to send through,
                when the account has more than one; None means the default one.
            token: The user token, sent as `Authorization: Bearer` on every call.

        Raises:
            NotImplementedError: Always.
        """
        raise NotImplementedError

    @abstractmethod
    def send(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email synchronously.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result.
        """

    @abstractmethod
    async def asend(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email asynchronously.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result.
        """
