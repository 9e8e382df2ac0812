"""A file value that a parameter mapping sends as a multipart upload part."""

from dataclasses import dataclass


@dataclass(frozen=True, kw_only=True)
class ConnectorFile:
    file: bytes
    filename: str
    content_type: str
