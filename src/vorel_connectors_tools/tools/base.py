"""Framework-agnostic base class for tools.

`BaseTool` is the layer between tool implementations and the frameworks that
execute them (LangChain, Google ADK, Halvo Core): a tool written against it is
handed to any of them through the adapters.
"""

from abc import ABC
from typing import Any

from pydantic import BaseModel


class BaseTool(ABC):
    """Framework-agnostic base class for all SDK tools.

    Members that exist under two names, the SDK's own and LangChain's, are both
    supported, so a tool class written for LangChain works after only its
    ``BaseTool`` import is changed (zero-change migration):

    - ``input_schema`` (SDK) or ``args_schema`` (LangChain): the input schema;
      ``input_schema`` wins whenever it is truthy.
    - ``run`` (SDK) or ``_run`` (LangChain): synchronous execution; an
      overriding ``run`` wins, only the base ``run`` routes to ``_run``.
    - ``arun`` (SDK) or ``_arun`` (LangChain): asynchronous execution; an
      overriding ``arun`` wins, only the base ``arun`` routes to ``_arun``.

    The operations take the instance by position only, so that an argument
    may have any name, ``self`` included; an override that takes arbitrary
    keywords does the same: ``def run(self, /, **kwargs)``.

    Attributes:
        name: Unique identifier for the tool.
        description: Human-readable description of what the tool does.
        input_schema: Pydantic model class whose fields are the tool's keyword
            arguments.

    Example (SDK style)::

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

    Example (LangChain style; only the ``BaseTool`` import differs from the
    same tool written for LangChain, whose tools are pydantic models and so
    annotate the attributes they set)::

        from vorel_connectors_tools import BaseTool  # for LangChain: from langchain_core.tools import BaseTool

        class GreetTool(BaseTool):
            name: str = "greet"
            description: str = "Greets a person by name"
            args_schema: type[BaseModel] | None = GreetInput

            def _run(self, name: str) -> str:
                return f"Hello, {name}!"
    """

    name: str
    description: str
    input_schema: type[BaseModel] | None = None
    args_schema: type[BaseModel] | None = None

    def get_input_schema(self) -> type[BaseModel]:
        """Get the input schema, supporting both SDK and LangChain naming.

        Returns:
            ``input_schema`` when it is truthy, otherwise ``args_schema``.

        Raises:
            ValueError: If neither schema is defined.
        """
        schema = self.input_schema
        if not schema:
            schema = self.args_schema
        if schema is None:
            raise ValueError(f"Tool '{self.name}' must define either 'input_schema' or 'args_schema'")
        return schema

    def run(self, /, *args: Any, **kwargs: Any) -> Any:
        """Execute the tool synchronously.

        The base version routes to an overriding ``_run``.

        Args:
            *args: Refused: a tool takes keyword arguments only. Declared so
                that an override may name its own parameters.
            **kwargs: The tool's arguments, under any names (``self``
                among them: the instance is taken by position only).

        Returns:
            The tool's result, unchanged.

        Raises:
            TypeError: If a positional argument is given.
            NotImplementedError: If neither ``run`` nor ``_run`` is overridden.
        """
        if args:
            raise TypeError(f"BaseTool.run() takes 1 positional argument but {len(args) + 1} were given")
        if self._has_custom_run():
            return self._run(**kwargs)
        raise NotImplementedError(f"Tool '{self.name}' must implement either 'run' or '_run' method")

    def _run(self, /, *args: Any, **kwargs: Any) -> Any:
        """LangChain-compatible sync execution method.

        Args:
            *args: Refused, as by ``run``.
            **kwargs: The tool's arguments.

        Raises:
            TypeError: If a positional argument is given.
            NotImplementedError: Always otherwise, unless a subclass overrides it.
        """
        if args:
            raise TypeError(f"BaseTool._run() takes 1 positional argument but {len(args) + 1} were given")
        raise NotImplementedError(f"Tool '{self.name}' must implement either 'run' or '_run' method")

    def _has_custom_run(self) -> bool:
        """Check if _run is overridden in a subclass.

        Returns:
            True when the class's ``_run`` is not ``BaseTool._run`` itself.
        """
        return type(self)._run is not BaseTool._run

    def _has_custom_arun(self) -> bool:
        """Check if _arun is overridden in a subclass.

        Returns:
            True when the class's ``_arun`` is not ``BaseTool._arun`` itself.
        """
        return type(self)._arun is not BaseTool._arun

    def _runs_only_asynchronously(self) -> bool:
        """Tell whether the tool can run only asynchronously.

        Such a tool's ``run`` can't do its work (it raises, or hands back an
        un-awaited coroutine), so the adapters hand frameworks its ``arun``
        instead. Overrides are recognised by identity against this class.

        Returns:
            True when the tool's ``run`` is a coroutine function (its caller
            gets a coroutine, not a result), or when neither ``run`` nor
            ``_run`` is the tool's own, ``arun`` or ``_arun`` is, and the
            tool's ``arun`` is a coroutine function.
        """
        import inspect

        if inspect.iscoroutinefunction(self.run):
            return True
        if getattr(self.run, "__func__", None) is not BaseTool.run or type(self)._run is not BaseTool._run:
            return False
        has_async = getattr(self.arun, "__func__", None) is not BaseTool.arun or self._has_custom_arun()
        return has_async and inspect.iscoroutinefunction(self.arun)

    async def arun(self, /, *args: Any, **kwargs: Any) -> Any:
        """Execute the tool asynchronously.

        The base version awaits an overriding ``_arun``; otherwise it calls
        ``run`` inside the coroutine, on the caller's event loop, and awaits
        what it returns when that is awaitable (a ``run`` written as a
        coroutine function).

        Args:
            *args: Refused, as by ``run``.
            **kwargs: The tool's arguments.

        Returns:
            The tool's result.

        Raises:
            TypeError: If a positional argument is given.
            NotImplementedError: If no implementation is available.
        """
        if args:
            raise TypeError(f"BaseTool.arun() takes 1 positional argument but {len(args) + 1} were given")
        if self._has_custom_arun():
            return await self._arun(**kwargs)
        import inspect

        result = self.run(**kwargs)
        if inspect.isawaitable(result):
            return await result
        return result

    async def _arun(self, /, *args: Any, **kwargs: Any) -> Any:
        """LangChain-compatible async execution method.

        The base version calls ``run`` inside the coroutine.

        Args:
            *args: Refused, as by ``run``.
            **kwargs: The tool's arguments.

        Returns:
            What ``run`` returns, not awaited.

        Raises:
            TypeError: If a positional argument is given.
        """
        if args:
            raise TypeError(f"BaseTool._arun() takes 1 positional argument but {len(args) + 1} were given")
        return self.run(**kwargs)

    def validate_input(self, /, **kwargs: Any) -> BaseModel:
        """Validate input against the input_schema.

        Args:
            **kwargs: The arguments to validate.

        Returns:
            An instance of the input schema class.

        Raises:
            ValueError: If the tool defines no schema.
            pydantic.ValidationError: If the arguments don't fit the schema.
        """
        return self.get_input_schema()(**kwargs)
