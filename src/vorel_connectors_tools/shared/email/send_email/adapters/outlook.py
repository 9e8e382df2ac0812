"""Outlook email adapter, backed by the `microsoft_outlook` Vorel Doviruviru connector."""

from typing import Any

from vorel_connectors_tools.shared.email.send_email.adapter import PROPAGATED_ERRORS, EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters.responses import (
    extract_internet_message_id,
    extract_message_id,
    is_success,
    summarize,
)
from vorel_connectors_tools.shared.email.send_email.models import SendEmailInput, SendEmailResult

SERVICE = "microsoft_outlook"
CREATE_DRAFT_ACTION = "create_draft_message"
SEND_ACTION = "send"
ATTACHMENTS_UNSUPPORTED_ERROR = "attachments are not supported by the outlook adapter yet"
MISSING_DRAFT_ID_ERROR = "draft creation succeeded without a message id"


class OutlookEmailAdapter(EmailAdapter):
    """Sends an email through an Outlook mailbox connected to the platform.

    As in Microsoft Graph, a send takes two platform calls: a draft is created
    from a Graph `message` resource, then sent by its id. A draft left behind
    by a failure is named in the error text when its id is known; the adapter
    never deletes one. Attachments are not supported.
    """

    def __init__(self, connector: Any, integration_identifier: str | None = None, token: str | None = None) -> None:
        """Store the client and the per-request credentials.

        Args:
            connector: A `VorelConnectors`-shaped client; borrowed, never closed here.
            integration_identifier: Which connected `microsoft_outlook`
                integration to send through; None means the account's default.
            token: User token for user-level authentication.
        """
        self._connector = connector
        self._integration_identifier = integration_identifier
        self._token = token

    def _executor(self, action: str, params: dict[str, Any]) -> Any:
        """Build the synchronous request chain of one action; sends nothing."""
        builder = self._connector.connect(SERVICE)
        return builder.action(action).identifier(self._integration_identifier).token(self._token).params(params)

    async def _aexecutor(self, action: str, params: dict[str, Any]) -> Any:
        """Build the asynchronous request chain of one action; sends nothing."""
        builder = await self._connector.aconnect(SERVICE)
        return builder.action(action).identifier(self._integration_identifier).token(self._token).params(params)

    @staticmethod
    def _graph_message(email: SendEmailInput) -> dict[str, Any]:
        """Build the Microsoft Graph `message` resource of an email."""
        message: dict[str, Any] = {
            "subject": email.subject,
            "body": {"contentType": "html", "content": email.body_html},
            "toRecipients": _recipients(email.to),
        }
        if email.cc:
            message["ccRecipients"] = _recipients(email.cc)
        if email.bcc:
            message["bccRecipients"] = _recipients(email.bcc)
        return message

    @staticmethod
    def _draft_failure(draft_id: str | None, reason: str, draft_may_exist: bool = True) -> SendEmailResult:
        """Build the error result of a failed send, naming a draft that may be left behind.

        Args:
            draft_id: The id of the created draft, when known.
            reason: What went wrong.
            draft_may_exist: Whether a draft may exist although its id is unknown.

        Returns:
            A result with status "error".
        """
        if draft_id:
            error = f"{reason}; draft {draft_id} left in Drafts"
        elif draft_may_exist:
            error = f"{reason}; a draft may be left in Drafts"
        else:
            error = reason
        return SendEmailResult(status="error", error=error)

    def send(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email synchronously: create a draft, then send it.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result; on success its message id is the
            draft's internet message id, or None when the reply has none.

        Raises:
            ValueError: If a platform call raises it (also for a reply that is not a pair).
            TypeError: If a platform call raises it (also for a reply that is not a pair).
            AttributeError: If a platform call raises it.
        """
        if email.attachments:
            return SendEmailResult(status="error", error=ATTACHMENTS_UNSUPPORTED_ERROR)
        draft_executor = self._executor(CREATE_DRAFT_ACTION, {"body": self._graph_message(email)})
        try:
            draft_data, draft_status_code = draft_executor.execute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return self._draft_failure(None, summarize(exc))
        draft_id = _judge_draft(draft_data, draft_status_code)
        if isinstance(draft_id, SendEmailResult):
            return draft_id
        send_executor = self._executor(SEND_ACTION, {"path": {"message_id": draft_id}})
        try:
            send_data, send_status_code = send_executor.execute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return self._draft_failure(draft_id, summarize(exc))
        return _judge_send(draft_id, draft_data, send_data, send_status_code)

    async def asend(self, email: SendEmailInput) -> SendEmailResult:
        """Send an email asynchronously: create a draft, then send it.

        Args:
            email: Validated email to send.

        Returns:
            The normalized send result; on success its message id is the
            draft's internet message id, or None when the reply has none.

        Raises:
            ValueError: If a platform call raises it (also for a reply that is not a pair).
            TypeError: If a platform call raises it (also for a reply that is not a pair).
            AttributeError: If a platform call raises it.
        """
        if email.attachments:
            return SendEmailResult(status="error", error=ATTACHMENTS_UNSUPPORTED_ERROR)
        draft_executor = await self._aexecutor(CREATE_DRAFT_ACTION, {"body": self._graph_message(email)})
        try:
            draft_data, draft_status_code = await draft_executor.aexecute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return self._draft_failure(None, summarize(exc))
        draft_id = _judge_draft(draft_data, draft_status_code)
        if isinstance(draft_id, SendEmailResult):
            return draft_id
        send_executor = await self._aexecutor(SEND_ACTION, {"path": {"message_id": draft_id}})
        try:
            send_data, send_status_code = await send_executor.aexecute()
        except PROPAGATED_ERRORS:
            raise
        except Exception as exc:
            return self._draft_failure(draft_id, summarize(exc))
        return _judge_send(draft_id, draft_data, send_data, send_status_code)


def _recipients(addresses: list[str]) -> list[dict[str, Any]]:
    return [{"emailAddress": {"address": address}} for address in addresses]


def _judge_draft(draft_data: Any, draft_status_code: int) -> str | SendEmailResult:
    """Read the draft reply: its id, or the error result when the draft step failed."""
    draft_id = extract_message_id(draft_data)
    succeeded = is_success(draft_status_code)
    if not succeeded or draft_id is None:
        reason = MISSING_DRAFT_ID_ERROR if succeeded else summarize(draft_data)
        return OutlookEmailAdapter._draft_failure(None, reason, draft_may_exist=succeeded)
    return draft_id


def _judge_send(draft_id: str, draft_data: Any, send_data: Any, send_status_code: int) -> SendEmailResult:
    """Read the send reply into the final result."""
    if not is_success(send_status_code):
        return OutlookEmailAdapter._draft_failure(draft_id, summarize(send_data))
    return SendEmailResult(status="sent", message_id=extract_internet_message_id(draft_data))
