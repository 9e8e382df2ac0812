"""Email utilities: provider-agnostic tools over a Vorel Doviruviru mailbox.

This domain requires the optional extra ``email``
(``uv add 'vorel-connectors-tools[email]'``).

``vorel-connectors-sdk`` is imported lazily, so importing this package
succeeds even when the SDK is not installed.

A missing SDK surfaces as ``OptionalDependencyError`` when a tool is
constructed.

Every tool of this domain is fixed to one provider (Gmail or Outlook) at
construction.
"""

from vorel_connectors_tools.shared.email.send_email import (
    EmailAdapter,
    EmailAttachment,
    EmailProvider,
    GmailEmailAdapter,
    OutlookEmailAdapter,
    SendEmailInput,
    SendEmailResult,
    SendEmailTool,
)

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
