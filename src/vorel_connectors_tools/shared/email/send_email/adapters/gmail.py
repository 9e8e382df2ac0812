"""Gmail email adapter, backed by the `google_mail` Vorel Doviruviru connector."""

import base64
import binascii
import re
from typing import Any

from vorel_connectors_tools.shared.email.send_email.adapter import PROPAGATED_ERRORS, EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters.responses import summarize, to_send_result
from vorel_connectors_tools.shared.email.send_email.models import EmailAttachment, SendEmailInput, SendEmailResult

SERVICE = "google_mail"
SEND_EMAIL_ACTION = "send_email"

# RFC 4648 base64, standard alphabet, padded: complete groups of four, the last
# of which may be two characters and "==" or three and "=". Checked here, and
# the checked text then decoded without the decoder's own strict mode, so that
# the result doesn't depend on the interpreter's version: decoders differ in
# the excess padding they forgive and, in strict mode, in whether the unused
# low bits of the last character must be zero (they are ignored here).
_STRICT_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def _decode_strict_base64(text: str) -> bytes:
    if _STRICT_BASE64.fullmatch(text) is None:
        raise binascii.Error("not padded RFC 4648 base64 in the standard alphabet")
    return base64.b64decode(text)


class GmailEmailAdapter(EmailAdapter):
    """Sends an email through a Gmail mailbox connected to the platform.

    Gmail composes and sends in one action, so every send makes exactly one
    platform request. This is the only adapter that carries attachments.
    """

    def __init__(self, connector: Any, integration_identifier: str | None = None, token: str | None = None) -> None:
        """Store the client and the per-request credentials.

        Args:
            connector: A `VorelConnectors`-shaped client; borrowed, never closed here.
            integration_identifier: Which connected `google_mail` integration to
                send through; None means the account's default integration.
            token: User token for user-level authentication.
        """
        self._connector = connector
        self._integration_identifier = integration_identifier
        self._token = token

    def send(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email synchronously.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result.

        Raises:
            ValueError: If an attachment is not strict base64, or the platform
                call raises it (also for a reply that is not a pair).
            TypeError: If the platform call raises it (also for a reply that is not a pair).
            AttributeError: If the platform call raises it.
        """
        executor = self._executor(email)
        try:
            data, status_code = executor.execute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return SendEmailResult(status="error", error=summarize(exc))
        return to_send_result(data, status_code)

    async def asend(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email asynchronously.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result.

        Raises:
            ValueError: If an attachment is not strict base64, or the platform
                call raises it (also for a reply that is not a pair).
            TypeError: If the platform call raises it (also for a reply that is not a pair).
            AttributeError: If the platform call raises it.
        """
        executor = await self._aexecutor(email)
        try:
            data, status_code = await executor.aexecute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return SendEmailResult(status="error", error=summarize(exc))
        return to_send_result(data, status_code)

    def _params(self, email: SendEmailInput) -> dict[str, Any]:
        """Build the wire parameters of the `send_email` action."""
        params: dict[str, Any] = {
            "mail_to": email.to,
            "mail_cc": email.cc,
            "mail_bcc": email.bcc,
            "mail_subject": email.subject,
            "mail_body": email.body_html,
        }
        if email.attachments:
            params["mail_attachments"] = [self._to_connector_file(attachment) for attachment in email.attachments]
        return params

    def _to_connector_file(self, attachment: EmailAttachment) -> Any:
        """Decode one attachment into the platform's file value.

        Raises:
            ValueError: If `content_base64` is not strict RFC 4648 base64.
        """
        from vorel_connectors_sdk.models.file import ConnectorFile

        try:
            content = _decode_strict_base64(attachment.content_base64)
        except ValueError as exc:
            raise ValueError(f"invalid base64 in attachment {attachment.filename!r}") from exc
        return ConnectorFile(file=content, filename=attachment.filename, content_type=attachment.mime_type)

    def _executor(self, email: SendEmailInput) -> Any:
        """Build the synchronous request chain; sends nothing."""
        builder = self._connector.connect(SERVICE)
        return self._finish_chain(builder, email)

    async def _aexecutor(self, email: SendEmailInput) -> Any:
        """Build the asynchronous request chain; sends nothing."""
        builder = await self._connector.aconnect(SERVICE)
        return self._finish_chain(builder, email)

    def _finish_chain(self, builder: Any, email: SendEmailInput) -> Any:
        builder = builder.action(SEND_EMAIL_ACTION).identifier(self._integration_identifier).token(self._token)
        return builder.params(self._params(email))
