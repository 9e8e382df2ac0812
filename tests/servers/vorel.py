"""A Vorel Doviruviru platform stand-in on 127.0.0.1 for the platform client stand-in.

It answers ``POST /connectors/{service}/actions/{action}`` with the reply
scripted for the action in ``state.data["replies"]`` (status, JSON body or None
for an empty body), falling back to `REPLIES`.
"""

from __future__ import annotations

import json

from servers.base import RecordingHandler

REPLIES = {
    "send_email": (200, {"data": {"id": "gm-1"}, "meta": None}),
    "create_draft_message": (201, {"data": {"id": "d-1", "internet_message_id": "<i-1@x>"}, "meta": None}),
    "send": (202, None),
}


class VorelHandler(RecordingHandler):
    def do_POST(self) -> None:
        self.record()
        action = self.path.rsplit("/", 1)[-1]
        status, body = self.state.data.get("replies", {}).get(
            action, REPLIES.get(action, (404, {"error": "no such action"}))
        )
        self.reply(status, b"" if body is None else json.dumps(body).encode())
