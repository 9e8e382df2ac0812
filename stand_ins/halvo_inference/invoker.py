"""Language-model invokers of the stand-in."""

from typing import Any

import httpx

from halvo_inference.schema import LMOutput, Message


class BaseLMInvoker:
    async def invoke(self, messages: list[Message]) -> LMOutput:
        raise NotImplementedError


class OpenAICompatibleLMInvoker(BaseLMInvoker):
    """Sends one chat completion per `invoke` to `config["base_url"]` + "/chat/completions".

    `config["timeout"]` (seconds), when given, bounds the request; httpx's default holds otherwise.
    """

    def __init__(self, model_id: str, credentials: str | dict[str, Any] | None, config: dict[str, Any] | None) -> None:
        self.model_id = model_id
        self.credentials = credentials
        self.config = config

    def __repr__(self) -> str:
        return f"OpenAICompatibleLMInvoker(model_id={self.model_id!r})"

    async def invoke(self, messages: list[Message]) -> LMOutput:
        if not all(isinstance(message, Message) for message in messages):
            raise TypeError("invoke expects a list of Message")
        headers = {}
        if isinstance(self.credentials, str):
            headers["Authorization"] = f"Bearer {self.credentials}"
        model = self.model_id.split("/", 1)[-1]
        payload = {"model": model, "messages": [{"role": m.role, "content": m.content} for m in messages]}
        config = self.config or {}
        timeout = config.get("timeout", httpx.USE_CLIENT_DEFAULT)
        async with httpx.AsyncClient(base_url=config["base_url"], trust_env=False) as client:
            reply = await client.post("/chat/completions", json=payload, headers=headers, timeout=timeout)
        reply.raise_for_status()
        return LMOutput(text=reply.json()["choices"][0]["message"]["content"] or "")
