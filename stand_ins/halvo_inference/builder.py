"""`build_lm_invoker` of the invoker stand-in."""

from typing import Any

from halvo_inference.invoker import BaseLMInvoker, OpenAICompatibleLMInvoker


def build_lm_invoker(
    model_id: str,
    credentials: str | dict[str, Any] | None = None,
    config: dict[str, Any] | None = None,
) -> BaseLMInvoker:
    """Build an invoker for `model_id` ("provider/name")."""
    return OpenAICompatibleLMInvoker(model_id=model_id, credentials=credentials, config=config)
