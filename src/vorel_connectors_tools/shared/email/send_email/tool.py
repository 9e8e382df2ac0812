"""The send-email tool: one HTML email through a mailbox connected to the Vorel Doviruviru platform.

The platform SDK (``vorel-connectors-sdk``, extra ``email``) is loaded when a
tool is constructed, never when this module is imported.
"""

import logging
from types import TracebackType
from typing import Any, Literal, cast

from vorel_connectors_tools.shared.email.send_email.adapter import EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters import GmailEmailAdapter, OutlookEmailAdapter
from vorel_connectors_tools.shared.email.send_email.models import EmailProvider, SendEmailInput, SendEmailResult
from vorel_connectors_tools.shared.exceptions import OptionalDependencyError
from vorel_connectors_tools.tools import BaseTool


class SendEmailTool(BaseTool):
    """Sends an HTML email through a Vorel Doviruviru mailbox, fixed to one provider.

    The tool validates its keyword arguments into a `SendEmailInput` and hands
    it to the adapter of its provider, which talks to the platform. A client
    passed in as ``connector`` is borrowed and never closed; a client the tool
    builds itself is closed by `close`/`aclose` or at the end of a
    ``with``/``async with`` block. Asynchronous use binds the tool to the first
    event loop it runs on: use one tool per loop.

    Example::

        async with SendEmailTool(api_url, user_token, "gmail") as tool:
            result = await tool.arun(to=["a@example.com"], subject="Hi", body_html="<p>Hi</p>")
    """

    name = "send_email"
    description = "Send an email through a Vorel Doviruviru-backed provider"
    input_schema = SendEmailInput
    _ADAPTERS: dict[EmailProvider, type[EmailAdapter]] = {
        EmailProvider.GMAIL: GmailEmailAdapter,
        EmailProvider.OUTLOOK: OutlookEmailAdapter,
    }

    def __init__(
        self,
        vorel_connectors_api_base_url: str,
        vorel_connectors_token: str,
        provider: EmailProvider | Literal["gmail", "outlook"],
        integration_identifier: str | None = None,
        connector: Any | None = None,
    ) -> None:
        """Load the platform SDK, choose the client and build the provider's adapter.

        Args:
            vorel_connectors_api_base_url: Base URL of the platform API; used only
                when the tool builds its own client.
            vorel_connectors_token: The user's token, attached by the adapter to
                every platform call as a bearer credential.
            provider: An `EmailProvider` member or its value string ("gmail" or "outlook").
            integration_identifier: Which connected integration of `provider` to
                send through when the account has more than one.
            connector: An externally owned client to borrow; None makes the tool
                build and own one.

        Raises:
            OptionalDependencyError: If the platform SDK is missing or unusable.
            ValueError: If `provider` is not an `EmailProvider` value, or no
                adapter is registered for it.
        """
        try:
            from vorel_connectors_sdk import VorelConnectors
        except (ImportError, OSError) as exc:
            raise OptionalDependencyError("email", "vorel-connectors-sdk", exc) from exc
        provider = EmailProvider(provider)
        if connector is not None:
            self._connector = connector
            self._owns_connector = False
        else:
            self._connector = VorelConnectors(api_base_url=vorel_connectors_api_base_url, api_key=None)
            self._owns_connector = True
        try:
            self._adapter = self._build_adapter(provider, integration_identifier, vorel_connectors_token)
        except BaseException:
            # A client built here has no other owner yet: release it before giving up.
            if self._owns_connector:
                self._close_abandoned_connector()
            raise
        description = f"Send an email through {provider.value}"
        if provider is EmailProvider.OUTLOOK:
            description += " (attachments are not supported)"
        self.description = description

    def _build_adapter(self, provider: EmailProvider, integration_identifier: str | None, token: str) -> EmailAdapter:
        try:
            adapter_class = self._ADAPTERS[provider]
        except KeyError:
            raise ValueError(f"No adapter registered for provider {provider!r}") from None
        return adapter_class(self._connector, integration_identifier=integration_identifier, token=token)

    def _close_abandoned_connector(self) -> None:
        try:
            self._connector.close()
        except Exception as exc:
            logging.getLogger().warning(
                "Closing the Vorel Doviruviru client after a failed tool construction failed too: %s: %s",
                type(exc).__name__,
                exc,
            )

    def close(self) -> None:
        """Close the owned client; a borrowed client is left open."""
        if self._owns_connector:
            self._connector.close()

    async def aclose(self) -> None:
        """Close the owned client's asynchronous resources; a borrowed client is left open."""
        if self._owns_connector:
            await self._connector.aclose()

    def __enter__(self) -> "SendEmailTool":
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    async def __aenter__(self) -> "SendEmailTool":
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    def run(self, /, **kwargs: Any) -> SendEmailResult:
        """Send an email synchronously.

        Args:
            **kwargs: The fields of `SendEmailInput`: `to`, `subject`,
                `body_html`, and optionally `cc`, `bcc`, `attachments`.

        Returns:
            The adapter's result, unchanged.

        Raises:
            pydantic.ValidationError: If the arguments don't fit `SendEmailInput`.
        """
        email = cast(SendEmailInput, self.validate_input(**kwargs))  # input_schema is SendEmailInput
        return self._adapter.send(email)

    async def arun(self, /, **kwargs: Any) -> SendEmailResult:
        """Send an email asynchronously.

        Args:
            **kwargs: The fields of `SendEmailInput`: `to`, `subject`,
                `body_html`, and optionally `cc`, `bcc`, `attachments`.

        Returns:
            The adapter's result, unchanged.

        Raises:
            pydantic.ValidationError: If the arguments don't fit `SendEmailInput`.
        """
        email = cast(SendEmailInput, self.validate_input(**kwargs))  # input_schema is SendEmailInput
        return await self._adapter.asend(email)
