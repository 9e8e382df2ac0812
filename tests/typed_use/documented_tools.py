"""Tools written the documented ways, as a user's module: `mypy --strict` must find nothing here.

Type-checked against the installed package and its stubs by tests/test_typing.py.
"""

import asyncio

from langchain_core.tools import StructuredTool
from pydantic import BaseModel, Field

from vorel_connectors_tools import BaseTool
from vorel_connectors_tools.adapters import (
    from_langchain_tool,
    from_langchain_tools,
    to_adk_function,
    to_adk_functions,
    to_langchain_tool,
    to_langchain_tools,
)
from vorel_connectors_tools.predefined import FunctionTool, RestApiTool, TimeTool
from vorel_connectors_tools.predefined.rest_api_tool import ApiParameter, AuthConfig, ParameterLocation, RestApiEndpoint
from vorel_connectors_tools.predefined.time_tool import TimeToolInput
from vorel_connectors_tools.shared.email.send_email import SendEmailResult, SendEmailTool
from vorel_connectors_tools.skills.exceptions.exception import SkillEnvironmentException


class GreetInput(BaseModel):
    name: str = Field(description="Name to greet")
    punctuation: str = "!"


class GreetTool(BaseTool):
    """The package's own style: `input_schema`, `run` and `arun` with the tool's parameters."""

    name = "greet"
    description = "Greets a person by name"
    input_schema = GreetInput

    def run(self, name: str, punctuation: str = "!") -> str:
        return f"Hello, {name}{punctuation}"

    async def arun(self, name: str, punctuation: str = "!") -> str:
        return self.run(name=name, punctuation=punctuation)


class LangChainGreetTool(BaseTool):
    """LangChain's style: only the `BaseTool` import differs from a LangChain tool."""

    name: str = "greet"
    description: str = "Greets a person by name"
    args_schema: type[BaseModel] | None = GreetInput

    def _run(self, name: str, punctuation: str = "!") -> str:
        return f"Hello, {name}{punctuation}"

    async def _arun(self, name: str, punctuation: str = "!") -> str:
        return self._run(name, punctuation)


class ZonedTimeTool(TimeTool):
    """A ready-made tool with its default changed."""

    def run(self, datetime_format: str = "%H:%M", timezone: str | None = "UTC") -> str:
        return super().run(datetime_format=datetime_format, timezone=timezone)


def word_count(text: str, minimum_length: int = 1) -> int:
    """Count the words of a text.

    Args:
        text: The text to count.
        minimum_length: Words shorter than this are not counted.
    """
    return sum(1 for word in text.split() if len(word) >= minimum_length)


def rest_tool(endpoint: RestApiEndpoint) -> RestApiTool:
    """A REST tool from models given only their required fields; the rest keep their defaults."""
    return RestApiTool(
        "get_user",
        "Get a user by id",
        endpoint,
        [ApiParameter(name="user-id", py_name="user_id", location=ParameterLocation.PATH, required=True)],
        auth_config=AuthConfig(auth_type="bearer", token="secret"),
    )


def unmet_skills(error: SkillEnvironmentException) -> list[str]:
    return [name for name, report in error.reports.items() if report.skill_name == name]


def documented_rest_tool() -> None:
    """The RestApiTool docstring's example, as written there (tests/test_typing.py compares the two)."""
    from vorel_connectors_tools.adapters import to_halvo_tool, to_langchain_tool
    from vorel_connectors_tools.predefined.rest_api_tool import (
        ApiParameter,
        HttpMethod,
        ParameterLocation,
        RestApiEndpoint,
        RestApiTool,
    )

    # api.example.com stands for your API's host; run calls it.
    endpoint = RestApiEndpoint(base_url="https://api.example.com", path="/users/{user_id}", method=HttpMethod.GET)
    parameters = [
        ApiParameter(
            name="user_id",
            py_name="user_id",
            location=ParameterLocation.PATH,
            required=True,
            description="The user's ID",
            param_type="string",
        ),
        ApiParameter(
            name="include_details",
            py_name="include_details",
            location=ParameterLocation.QUERY,
            required=False,
            description="Include extra details",
            param_type="boolean",
        ),
    ]
    tool = RestApiTool(
        name="get_user", description="Get user information by ID", endpoint=endpoint, parameters=parameters
    )
    result = tool.run(user_id="123", include_details=True)

    # Halvo Core is a platform package, not on the public registry: without it
    # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
    # names the package to install from the platform (see the README).
    halvo_tool = to_halvo_tool(tool)
    langchain_tool = to_langchain_tool(tool)
    print(result, halvo_tool, langchain_tool)


def documented_sdk_style_tool() -> str:
    """BaseTool's first example, as written there (tests/test_typing.py compares the two)."""
    from pydantic import BaseModel, Field

    from vorel_connectors_tools import BaseTool

    class GreetInput(BaseModel):
        name: str = Field(description="Name to greet")

    class GreetTool(BaseTool):
        name = "greet"
        description = "Greets a person by name"
        input_schema = GreetInput

        def run(self, name: str) -> str:
            return f"Hello, {name}!"

    return GreetTool().run(name="Ada")


def documented_langchain_style_tool() -> str:
    """BaseTool's second example, as written there, beside the module's `GreetInput`."""
    from vorel_connectors_tools import BaseTool  # for LangChain: from langchain_core.tools import BaseTool

    class GreetTool(BaseTool):
        name: str = "greet"
        description: str = "Greets a person by name"
        args_schema: type[BaseModel] | None = GreetInput

        def _run(self, name: str) -> str:
            return f"Hello, {name}!"

    greeting: str = GreetTool().run(name="Grace")  # the base's run goes to the example's _run
    return greeting


async def documented_email_tool(api_url: str, user_token: str) -> SendEmailResult:
    """SendEmailTool's example, as written there: the provider given by its value string."""
    async with SendEmailTool(api_url, user_token, "gmail") as tool:
        result = await tool.arun(to=["a@example.com"], subject="Hi", body_html="<p>Hi</p>")
    return result


async def use_tools() -> dict[str, object]:
    greet, langchain_greet, clock, counter = (
        GreetTool(),
        LangChainGreetTool(),
        ZonedTimeTool(),
        FunctionTool(word_count),
    )
    tools: list[BaseTool] = [greet, langchain_greet, clock, counter]
    schemas: list[type[BaseModel]] = [tool.get_input_schema() for tool in tools]
    validated: BaseModel = greet.validate_input(name="Ada")
    greeting: str = greet.run(name="Ada")
    later: str = await greet.arun(name="Grace", punctuation=".")
    structured: StructuredTool = to_langchain_tool(langchain_greet)
    back: BaseTool = from_langchain_tool(structured)
    declaration, function = to_adk_function(counter)
    greeters: list[GreetTool] = [greet, GreetTool()]
    structured_greeters: list[StructuredTool] = to_langchain_tools(greeters)
    round_trip: list[BaseTool] = from_langchain_tools(structured_greeters)
    declarations = to_adk_functions(greeters)
    defaults = TimeToolInput()
    endpoint = RestApiEndpoint(base_url="http://127.0.0.1:9", path="/users/{user_id}")
    return {
        "schemas": schemas,
        "validated": validated,
        "greetings": [greeting, later, await langchain_greet.arun(name="Ada"), back.run(name="Lin")],
        "time": clock.run(),
        "counts": [counter.run(text="a bb ccc", minimum_length=2), function(text="a bb")],
        "declaration": declaration.name,
        "documented": [documented_sdk_style_tool(), documented_langchain_style_tool()],
        "lists": [len(round_trip), len(declarations)],
        "defaults": [
            defaults.datetime_format,
            endpoint.method.value,
            list(rest_tool(endpoint).get_input_schema().model_fields),
        ],
    }


if __name__ == "__main__":
    print(asyncio.run(use_tools()))
