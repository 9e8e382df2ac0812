"""Per-provider email adapters."""

from vorel_connectors_tools.shared.email.send_email.adapters.gmail import GmailEmailAdapter
from vorel_connectors_tools.shared.email.send_email.adapters.outlook import OutlookEmailAdapter

__all__ = ["GmailEmailAdapter", "OutlookEmailAdapter"]
