"""Shared models for the send email tool."""

from enum import Enum
from typing import Literal

from pydantic import BaseModel, Field


class EmailProvider(str, Enum):
    """Email providers with a registered adapter.

    Either a member or its value string is accepted (for example ``"gmail"``);
    value strings are case-sensitive.
    """

    GMAIL = "gmail"
    OUTLOOK = "outlook"


class EmailAttachment(BaseModel):
    """A single file attachment, encoded for wire transport."""

    filename: str = Field(description="Name of the attached file")
    content_base64: str = Field(description="Base64-encoded file content")
    mime_type: str = Field(description="MIME type of the attached file, e.g. application/pdf")


class SendEmailInput(BaseModel):
    """Input schema for SendEmailTool."""

    to: list[str] = Field(description="Recipient email addresses")
    cc: list[str] = Field(default_factory=list, description="CC email addresses")
    bcc: list[str] = Field(default_factory=list, description="BCC email addresses")
    subject: str = Field(description="Email subject")
    body_html: str = Field(description="Email body, as HTML")
    attachments: list[EmailAttachment] = Field(default_factory=list, description="Files to attach to the email")


class SendEmailResult(BaseModel):
    """Normalized result of a send attempt, common across all providers."""

    status: Literal["sent", "error"] = Field(description="Whether the email was sent")
    message_id: str | None = Field(
        default=None,
        description="Id of the sent message, populated when status is sent and the provider returns one",
    )
    error: str | None = Field(default=None, description="Error message, populated when status is error")
