"""The two ready-made extractors: the default one over litellm, and one over a halvo_inference invoker."""

import asyncio
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from vorel_connectors_tools.skills._environment import transport
from vorel_connectors_tools.skills._environment.loops import run_on_own_loop
from vorel_connectors_tools.skills._environment.masking import SecretMasker
from vorel_connectors_tools.skills._environment.prompt import build_requirements_prompt, parse_requirements_response
from vorel_connectors_tools.skills._environment.records import ExtractedRequirement
from vorel_connectors_tools.skills.exceptions.exception import SkillLLMUnavailableException

_HALVO_INSTALL_HINT = (
    "halvo-inference is not installed; pass an already-built lm_invoker to "
    "HalvoInferenceRequirementExtractor, or install halvo-inference"
)


@dataclass(frozen=True)
class LiteLLMRequirementExtractor:
    """The default extractor: one chat completion through ``litellm``.

    Each attempt at the request, reply included, is bounded as a whole by the
    "timeout" of dictionary credentials (120 seconds when they name none), and a
    failed attempt is repeated at most "max_retries" times (two when they name
    none). The provider is asked for a short answer: "max_tokens" is 4,096 unless
    dictionary credentials set "max_tokens" or "max_completion_tokens". Secret
    values of the credentials, and the query values and password of the
    endpoint, never appear in what a failure raises.

    Attributes:
        llm_name: Model name, for example "gpt-4o-mini".
        llm_provider: Provider name, for example "openai".
        llm_url: Custom endpoint, sent as ``api_base``.
        credentials: An API key, or a dictionary of provider keyword arguments
            (a mapping of another kind is not read); None leaves credential
            lookup to ``litellm``. Left out of the representation, which shows
            ``llm_url`` with the values of its query and its password masked.
        temperature: Sampling temperature; None omits it from the request.
    """

    llm_name: str
    llm_provider: str
    llm_url: str | None = None
    credentials: str | Mapping[str, Any] | None = field(default=None, repr=False)
    temperature: float | None = 0

    def __repr__(self) -> str:
        """Name the class and its fields; the endpoint's secret parts are masked and the credentials left out."""
        llm_url = self.llm_url
        if isinstance(llm_url, str):
            llm_url = SecretMasker.of(self.credentials, llm_url).mask(llm_url)
        return (
            f"{type(self).__qualname__}(llm_name={self.llm_name!r}, llm_provider={self.llm_provider!r}, "
            f"llm_url={llm_url!r}, temperature={self.temperature!r})"
        )

    def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Ask the model which programs and variables the declaration names (blocking).

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Screened, deduplicated candidates, programs first.

        Raises:
            SkillLLMUnavailableException: When ``litellm`` is not installed.
            SkillLLMException: When the request fails, or the reply is empty,
                too long or not a JSON object, or proposes more requirements
                than the check takes.
        """
        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        content = self._request_completion(self._model(), system_prompt, user_prompt, skill_name)
        return parse_requirements_response(content, skill_name)

    async def _aextract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Do what `extract` does on the running loop, so that cancelling the caller cancels the request."""
        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        # The first import of litellm takes seconds: it must not hold up the caller's loop.
        litellm = await asyncio.to_thread(transport.import_litellm)
        content = await self._complete(litellm, self._model(), system_prompt, user_prompt, skill_name)
        # A long reply takes seconds to read and screen: off the caller's loop.
        return await asyncio.to_thread(parse_requirements_response, content, skill_name)

    def _model(self) -> str:
        """The litellm model string "{provider}/{name}"."""
        return f"{self.llm_provider.strip()}/{self.llm_name.strip()}"

    def _request_completion(self, model: str, system_prompt: str, user_prompt: str, skill_name: str) -> str:
        """Send the completion request and return the reply text unchanged (blocking).

        The request runs on an event loop of its own, so that each attempt can be
        bounded as a whole; when the calling thread already runs a loop, that
        loop is left alone and the request runs on another thread. Either way
        Ctrl-C ends the call within moments: the request in flight is cut and no
        further attempt starts.

        Args:
            model: The ``litellm`` model string "{provider}/{name}".
            system_prompt: The system message.
            user_prompt: The user message.
            skill_name: The skill concerned, for messages.

        Returns:
            The assistant's reply text.

        Raises:
            SkillLLMUnavailableException: When ``litellm`` is not installed.
            SkillLLMException: When the request fails or the reply is empty.
        """
        litellm = transport.import_litellm()

        async def complete() -> str:
            try:
                return await self._complete(litellm, model, system_prompt, user_prompt, skill_name)
            finally:
                await transport.settle_litellm_logging()

        return run_on_own_loop(complete)

    def _build_request(self, model: str, system_prompt: str, user_prompt: str) -> dict[str, Any]:
        """The keyword arguments of one attempt, credentials merged in."""
        request: dict[str, Any] = {
            "model": model,
            "messages": [
                {"role": "system", "content": system_prompt},
                {"role": "user", "content": user_prompt},
            ],
        }
        if self.temperature is not None:
            request["temperature"] = self.temperature
        if self.llm_url:
            request["api_base"] = self.llm_url
        if isinstance(self.credentials, str) and self.credentials:
            request["api_key"] = self.credentials
        elif isinstance(self.credentials, dict):
            merged = dict(self.credentials)
            merged.update(request)
            request = merged
        # A "timeout" among dictionary credentials has just been merged in; it bounds each read.
        request.setdefault("timeout", transport.LLM_TIMEOUT_SECONDS)
        # A short answer is all the check needs: the provider is told so, unless the credentials set a bound.
        if "max_tokens" not in request and "max_completion_tokens" not in request:
            request["max_tokens"] = transport.LLM_MAX_TOKENS
        # Attempts are repeated here, each under its own bound, never inside litellm.
        request["max_retries"] = 0
        return request

    async def _complete(self, litellm: Any, model: str, system_prompt: str, user_prompt: str, skill_name: str) -> str:
        """Request the completion on the running loop, attempt after attempt, and return its text."""
        return await transport.complete(
            litellm,
            lambda: self._build_request(model, system_prompt, user_prompt),
            self.credentials,
            SecretMasker.of(self.credentials, self.llm_url),
            skill_name,
        )


@dataclass(frozen=True)
class HalvoInferenceRequirementExtractor:
    """Asynchronous extractor over a ``halvo_inference`` invoker built by the caller.

    The caller's credentials, retry policy and tracing stay in force. Usable only
    with `avalidate_environment`, which awaits ``extract`` on the caller's loop.

    Attributes:
        lm_invoker: An already-built language-model invoker.
    """

    lm_invoker: Any

    async def extract(self, skill_name: str, compatibility: str) -> list[ExtractedRequirement]:
        """Ask the invoker which programs and variables the declaration names.

        Args:
            skill_name: The resolved skill name, for messages.
            compatibility: The skill's stripped, non-blank declaration.

        Returns:
            Screened, deduplicated candidates, programs first.

        Raises:
            ImportError: When ``halvo_inference`` is not installed.
            SkillLLMException: When the reply is too long or not a JSON object,
                or proposes more requirements than the check takes.
        """
        from halvo_inference.schema import Message

        system_prompt, user_prompt = build_requirements_prompt(skill_name, compatibility)
        invoke = self.lm_invoker.invoke
        output = await invoke([Message.system(system_prompt), Message.user(user_prompt)])
        # A long reply takes seconds to read and screen: off the caller's loop.
        return await asyncio.to_thread(parse_requirements_response, read_invoker_output(output), skill_name)

    @classmethod
    def from_model_id(
        cls,
        model_id: str,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
    ) -> "HalvoInferenceRequirementExtractor":
        """Build the extractor over a new invoker for ``model_id``.

        The invoker's configuration gets a "timeout": the one ``config`` already
        holds, else the "timeout" of dictionary credentials, else 120 seconds.

        Args:
            model_id: The model, as "{provider}/{name}" (for example "openai/gpt-4o-mini").
            credentials: An API key, a credential dictionary, or None.
            config: Extra invoker configuration, or None; it is not modified.

        Returns:
            An instance of the class on which the method is called.

        Raises:
            SkillLLMUnavailableException: When ``halvo_inference`` is not installed.
        """
        try:
            from halvo_inference.builder import build_lm_invoker
        except ImportError as exc:
            raise SkillLLMUnavailableException(_HALVO_INSTALL_HINT) from exc
        settings = dict(config or {})
        if "timeout" not in settings:
            if isinstance(credentials, dict) and "timeout" in credentials:
                settings["timeout"] = credentials["timeout"]
            else:
                settings["timeout"] = transport.LLM_TIMEOUT_SECONDS
        invoker = build_lm_invoker(model_id=model_id, credentials=credentials, config=settings)
        return cls(lm_invoker=invoker)


def read_invoker_output(output: Any) -> str:
    """Return the reply text of an invoker's result: a string, or its ``text`` or ``response``."""
    if isinstance(output, str):
        return output
    text = getattr(output, "text", None)
    if text:
        return text
    response = getattr(output, "response", "")
    if response:
        return response
    return ""
