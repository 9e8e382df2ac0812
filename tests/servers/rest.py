"""A small REST API on 127.0.0.1, over plain HTTP or over HTTPS with a test CA.

Routes (any method):
- /json/...      200, a JSON echo of the request (method, raw request line, path, query, headers, and the
                 body: as "form" pairs when form-encoded, as "multipart" parts when a multipart form, else
                 parsed as "json")
- /array         200, a JSON array
- /text          200, "plain words" as text/plain
- /empty         200 with an empty body
- /status/<code> that status, body "status <code> body"
- /redirect      302 to /json/target
- /slow          answers after `SLOW_SECONDS`
Anything else is echoed like /json.
"""

from __future__ import annotations

import contextlib
import json
import time
from collections.abc import Iterator
from dataclasses import dataclass
from email import policy
from email.parser import BytesParser
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

import trustme
from servers.base import RecordingHandler, RunningServer, issue_authority, serve

SLOW_SECONDS = 1.0
DEEP_JSON = b"[" * 100_000 + b"]" * 100_000  # valid JSON, nested deeper than a parser's recursion allows


def multipart_parts(content_type: str, body: bytes) -> list[dict]:
    """Read the parts of a multipart form: each part's field name, file name (None without one), own Content-Type
    (None without one) and content as UTF-8 text."""
    message = BytesParser(policy=policy.HTTP).parsebytes(f"Content-Type: {content_type}\r\n\r\n".encode() + body)
    boundary = message.get_boundary()
    if boundary is not None and body == f"--{boundary}--\r\n".encode():
        return []  # a form of no fields, as browsers send one: the closing boundary alone
    if not message.is_multipart():
        raise ValueError(f"not a multipart body: {body[:80]!r}")
    return [
        {
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part["content-type"],
            "text": part.get_payload(decode=True).decode(),
        }
        for part in message.iter_parts()
    ]


class RestHandler(RecordingHandler):
    def handle_any(self) -> None:
        request = self.record()
        route = urlsplit(self.path).path
        if route == "/array":
            self.reply(200, b'[1, "two", {"three": 3}]')
        elif route == "/text":
            self.reply(200, b"plain words", content_type="text/plain")
        elif route == "/empty":
            self.reply(200, b"", content_type="text/plain")
        elif route == "/deep":
            self.reply(200, DEEP_JSON)
        elif route.startswith("/status/"):
            code = int(route.rsplit("/", 1)[1])
            self.reply(code, f"status {code} body".encode(), content_type="text/plain")
        elif route == "/redirect":
            self.reply(302, b"moved", content_type="text/plain", headers={"Location": "/json/target"})
        elif route == "/slow":
            time.sleep(SLOW_SECONDS)
            self.reply(200, b"{}")
        else:
            split = urlsplit(self.path)
            content_type = request.headers.get("content-type", "")
            form = content_type.startswith("application/x-www-form-urlencoded")
            multipart = content_type.startswith("multipart/form-data")
            echo = {
                "method": request.method,
                "raw_line": request.raw_line,
                "path": split.path,
                "query": parse_qsl(split.query, keep_blank_values=True),
                "headers": request.headers,
                "json": json.loads(request.body) if request.body and not (form or multipart) else None,
                "form": parse_qsl(request.body.decode(), keep_blank_values=True) if form else None,
                "multipart": multipart_parts(content_type, request.body) if multipart else None,
            }
            self.reply(200, json.dumps(echo).encode())

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


@contextlib.contextmanager
def rest_server() -> Iterator[RunningServer]:
    """Serve the REST API over plain HTTP."""
    with serve(RestHandler) as server:
        yield server


@dataclass
class TlsServer:
    server: RunningServer
    ca: trustme.CA
    ca_bundle: str  # path of the CA certificate in PEM form

    @property
    def url(self) -> str:
        return self.server.url


@contextlib.contextmanager
def rest_tls_server(folder: Path) -> Iterator[TlsServer]:
    """Serve the REST API over HTTPS with a certificate for 127.0.0.1 from a fresh test CA.

    The CA certificate is written to `folder`; clients trust it only when told to.
    """
    bundle = folder / "test-ca.pem"
    ca, server_context = issue_authority(bundle, "127.0.0.1", "localhost")
    with serve(RestHandler, ssl_context=server_context) as server:
        yield TlsServer(server=server, ca=ca, ca_bundle=str(bundle))
