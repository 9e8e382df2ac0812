"""Public exports for the send email tool."""

from vorel_connectors_tools.shared.email.send_email.adapter import EmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters import GmailEmailAdapter, OutlookEmailAdapter
from vorel_connectors_tools.shared.email.send_email.models import (
    EmailAttachment,
    EmailProvider,
    SendEmailInput,
    SendEmailResult,
)
from vorel_connectors_tools.shared.email.send_email.tool import SendEmailTool

__all__ = [
    "EmailAdapter",
    "EmailAttachment",
    "EmailProvider",
    "GmailEmailAdapter",
    "OutlookEmailAdapter",
    "SendEmailInput",
    "SendEmailResult",
    "SendEmailTool",
]
