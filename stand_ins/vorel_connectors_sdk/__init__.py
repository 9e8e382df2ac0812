"""Test-only stand-in for the Vorel Doviruviru platform client.

It offers what the e-mail tools rely on: ``VorelConnectors`` with the chain
``connect``/``aconnect`` -> ``action`` -> ``identifier`` -> ``token`` ->
``params`` -> ``execute``/``aexecute`` returning ``(data, status_code)``, and
``close``/``aclose``. Requests go over HTTP (httpx) to
``{api_base_url}/connectors/{service}/actions/{action}``: the parameters as a
JSON body, or, when they hold ``ConnectorFile`` values, as a multipart form
whose "params" part is the JSON with each file replaced by its file name.
"""

from __future__ import annotations

import json
from typing import Any

import httpx

from vorel_connectors_sdk.models.file import ConnectorFile

__all__ = ["ConnectorActionBuilder", "ConnectorExecutor", "VorelConnectors"]


class VorelConnectors:
    def __init__(self, api_base_url: str, api_key: str | None = None) -> None:
        self.api_base_url = api_base_url.rstrip("/")
        self.api_key = api_key
        self._client: httpx.Client | None = None
        self._async_client: httpx.AsyncClient | None = None

    def connect(self, service: str) -> ConnectorActionBuilder:
        return ConnectorActionBuilder(self, service)

    async def aconnect(self, service: str) -> ConnectorActionBuilder:
        return ConnectorActionBuilder(self, service)

    def close(self) -> None:
        if self._client is not None:
            self._client.close()
            self._client = None

    async def aclose(self) -> None:
        if self._async_client is not None:
            await self._async_client.aclose()
            self._async_client = None

    def _sync_client(self) -> httpx.Client:
        if self._client is None:
            self._client = httpx.Client(trust_env=False)
        return self._client

    def _async(self) -> httpx.AsyncClient:
        if self._async_client is None:
            self._async_client = httpx.AsyncClient(trust_env=False)
        return self._async_client


class ConnectorActionBuilder:
    def __init__(self, client: VorelConnectors, service: str) -> None:
        self._client = client
        self._service = service
        self._action: str | None = None
        self._identifier: str | None = None
        self._token: str | None = None

    def action(self, name: str) -> ConnectorActionBuilder:
        self._action = name
        return self

    def identifier(self, identifier: str | None) -> ConnectorActionBuilder:
        self._identifier = identifier
        return self

    def token(self, token: str | None) -> ConnectorActionBuilder:
        self._token = token
        return self

    def params(self, params: dict[str, Any]) -> ConnectorExecutor:
        if self._action is None:
            raise ValueError("an action must be chosen before the parameters")
        url = f"{self._client.api_base_url}/connectors/{self._service}/actions/{self._action}"
        headers = {}
        if self._identifier is not None:
            headers["X-Integration"] = self._identifier
        if self._token is not None:
            headers["Authorization"] = f"Bearer {self._token}"
        if self._client.api_key is not None:
            headers["X-Api-Key"] = self._client.api_key
        return ConnectorExecutor(self._client, url, headers, params)


class ConnectorExecutor:
    def __init__(self, client: VorelConnectors, url: str, headers: dict[str, str], params: dict[str, Any]) -> None:
        self._client = client
        self._url = url
        self._headers = headers
        self._request = _encode(params)

    def execute(self) -> tuple[Any, int]:
        return _decode(self._client._sync_client().post(self._url, headers=self._headers, **self._request))

    async def aexecute(self) -> tuple[Any, int]:
        return _decode(await self._client._async().post(self._url, headers=self._headers, **self._request))


def _encode(params: dict[str, Any]) -> dict[str, Any]:
    files: list[tuple[str, tuple[str, bytes, str]]] = []

    def plain(value: Any, key: str) -> Any:
        if isinstance(value, ConnectorFile):
            files.append((key, (value.filename, value.file, value.content_type)))
            return value.filename
        if isinstance(value, list):
            return [plain(item, key) for item in value]
        if isinstance(value, dict):
            return {k: plain(v, k) for k, v in value.items()}
        return value

    body = plain(params, "params")
    if not files:
        return {"json": body}
    return {"data": {"params": json.dumps(body)}, "files": files}


def _decode(response: httpx.Response) -> tuple[Any, int]:
    data = response.json() if response.content else None
    return data, response.status_code
