"""Google ADK adapter for SDK tools.

Google's Agent Development Kit describes a tool to a model with a google-genai
``FunctionDeclaration`` (name, description, parameter schema) and runs it
through a separate callable. This module converts an SDK ``BaseTool`` into
such a (declaration, callable) pair and back.

Note:
    ADK FunctionDeclarations only contain metadata, not the actual callable.
    Converting from ADK therefore takes the callable together with its
    declaration.

Declarations refuse parameter schemas that reference ``$defs`` through
``$ref``, which pydantic emits for every nested model (the attachments of the
e-mail tool, for instance), so a tool's JSON schema is made self-contained by
inlining its definitions before it goes into a declaration (a definition that
refers to itself becomes a ``ref`` into the declaration's own root ``defs``),
and keys that the declaration's schema type doesn't know are mapped to their
equivalents or left out.

The callable carries the tool's name, description and input schema as its
own name, documentation and signature, so google-adk's ``FunctionTool`` and
agents take it as they take any function.

Example::

    from google.adk.agents import LlmAgent

    from vorel_connectors_tools.adapters import from_adk_function, to_adk_function

    declaration, func = to_adk_function(my_tool)
    agent = LlmAgent(name="assistant", model="gemini-2.5-flash", tools=[func])
    tool = from_adk_function(declaration, func)
"""

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Sequence

    from google.genai.types import FunctionDeclaration
    from pydantic import BaseModel

    from vorel_connectors_tools.tools.base import BaseTool


def _dereference_defs(schema: dict[str, Any]) -> dict[str, Any]:
    """Inline every ``#/$defs/`` reference of a JSON schema.

    The top-level ``$defs`` entry is removed from ``schema`` itself and used as
    the definition table; every reference into it is replaced by a fresh copy of
    the resolved definition, with the reference's sibling keys merged over it.
    References that don't start with ``#/$defs/`` are kept as they are.

    Args:
        schema: A JSON schema as pydantic's ``model_json_schema()`` gives it.

    Returns:
        A new schema without ``$defs`` and without ``#/$defs/`` references.

    Raises:
        KeyError: If a reference names a definition that ``$defs`` lacks.
        ValueError: If a definition refers to itself, directly or through other
            definitions, or a mapping holds itself, so that it can't be
            inlined; if the inlined schema would nest more than 128
            levels of mappings and lists (the message names the definition
            or gives the JSON pointer of the place); or if it would make
            more than 100,000 mappings and lists (definitions referred to
            twice that each refer twice to the next double at every step),
            which is told before anything is inlined.
        TypeError: If a resolved definition is not a mapping.
    """
    from vorel_connectors_tools.tools import _schema

    return _schema.dereference_defs(schema)


def to_adk_function(tool: "BaseTool") -> "tuple[FunctionDeclaration, Callable[..., Any]]":
    """Convert an SDK BaseTool to a Google ADK FunctionDeclaration and callable.

    The declaration's parameters are the tool's JSON schema, made
    self-contained and reduced to what google-genai's ``Schema`` accepts
    (``const`` becomes a one-value ``enum``, an exclusive bound the inclusive
    one, a tuple or set an array; keys without an equivalent are left out).
    The callable runs the tool's bound ``run``; a tool that runs only
    asynchronously (a tool implemented only by ``arun`` or ``_arun``, a
    ``FunctionTool`` over a coroutine function) is paired with a coroutine
    function that awaits its bound ``arun`` instead. ADK hands the callable
    the model's JSON arguments as they come, so the callable first checks
    and converts them against the tool's input schema, as LangChain does
    (a ``FunctionTool`` checks its own arguments).

    The callable is named and documented as the tool and has the signature
    of its input schema: one keyword parameter per field, named as the
    schema shows it, annotated with the field's type and carrying its
    default. So google-adk's own ``FunctionTool(callable)``, which declares
    a function by its signature and passes it only the arguments the
    signature names, declares the tool's parameters and runs it, and an ADK
    agent takes the callable among its tools as it is.

    A tool whose operation takes a ``tool_context`` (a ``FunctionTool``, or
    a tool made by `from_adk_function`, over a function that names one; a
    tool whose ``run`` or ``_run`` names one) gets a callable whose
    signature also ends with ``tool_context=None``: google-adk leaves that
    parameter out of the declaration it builds and passes its
    ``ToolContext`` there, and the callable hands it on to the tool
    unchecked. Called without it, the tool's own default applies, or
    None when it has none.

    Args:
        tool: The SDK tool to convert.

    Returns:
        A pair of the declaration (name, description and the tool's JSON schema
        with every definition inlined, a recursive one as a reference into the
        declaration's root ``defs``, as is each definition used in several
        places of a schema that would make more than 100,000 mappings and
        lists with them inlined) and the callable that runs the tool (its
        ``__wrapped__`` is the bound method it calls). Called, the callable
        raises pydantic's ``ValidationError`` for an argument the input schema
        refuses, before any of the tool's code runs.

    Raises:
        TypeError: If ``tool`` is a function or a class where a tool
            instance belongs.
        ImportError: If google-genai is not installed.
        ValueError: If the tool defines no input schema, or its JSON schema
            nests more than 128 levels of mappings and lists, references
            followed.
    """
    from vorel_connectors_tools.adapters import _checks

    _checks.require_tool(tool, "to_adk_function")
    try:
        from google.genai.types import FunctionDeclaration
    except (ImportError, OSError) as exc:
        from vorel_connectors_tools.shared.exceptions import OptionalDependencyError

        raise OptionalDependencyError("adk", "google-genai", exc) from exc

    from vorel_connectors_tools.tools import _schema

    name = tool.name
    description = tool.description
    parameters = _schema.declaration_schema(tool.get_input_schema().model_json_schema(), dereference=_dereference_defs)
    # The declaration validates a JSON-schema mapping into its Schema model; its constructor's types name only the model.
    declaration = FunctionDeclaration(name=name, description=description, parameters=parameters)  # type: ignore[arg-type]
    method = tool.arun if getattr(tool, "_runs_only_asynchronously", bool)() else tool.run
    return declaration, _schema.checking_callable(tool, method)


def to_adk_functions(tools: "Sequence[BaseTool]") -> "list[tuple[FunctionDeclaration, Callable[..., Any]]]":
    """Convert multiple SDK BaseTools to ADK FunctionDeclarations.

    Args:
        tools: The SDK tools to convert.

    Returns:
        One (declaration, callable) pair per tool, in input order.
    """
    return [to_adk_function(tool) for tool in tools]


def from_adk_function(function_declaration: "FunctionDeclaration", func: Callable[..., Any]) -> "BaseTool":
    """Convert a Google ADK FunctionDeclaration and callable to an SDK BaseTool.

    Args:
        function_declaration: The declaration describing the tool.
        func: The callable that implements the declaration.

    Returns:
        A new SDK tool whose ``run`` and ``arun`` call ``func`` with the
        arguments the caller gave: fields renamed for pydantic get their
        names back, and an optional parameter without a default that the
        caller left out is left out (an explicit null is passed on);
        mappings given for the callable's model-typed parameters become
        models, as `FunctionTool` makes them. ``arun`` awaits whatever
        awaitable ``func`` returns; a tool over an asynchronous ``func`` (a
        coroutine function, or a synchronous decorator over one) is handed
        to frameworks by its ``arun``. A ``tool_context`` that ``func``
        takes, which a declaration built by google-adk leaves out, is passed
        on as given, and the callable that `to_adk_function` makes of the
        tool names it again. A parameter schema that refers to itself (a
        definition in ``$defs`` or ``defs`` that does, a mapping that holds
        itself as one that ``jsonref`` resolved does) keeps that shape in the
        input model's JSON schema, as a reference into its ``$defs``; so do
        the definitions and mappings used in several places of a schema that
        would make more than 100,000 mappings and lists with them written
        out.

    Raises:
        AttributeError: If the declaration lacks one of the attributes read.
        ValueError: If the parameter schema nests more than 128 levels of
            mappings and lists, references followed (the message gives the
            JSON pointer of the place), or holds values (defaults, examples)
            that would make more than 100,000 mappings and lists written out.
    """
    import inspect

    from vorel_connectors_tools.tools import _schema
    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    tool_name = function_declaration.name or "unnamed_tool"
    tool_description = function_declaration.description or ""
    params_schema = function_declaration.parameters_json_schema or function_declaration.parameters
    model = _build_input_schema(params_schema, tool_name, func)

    class ConvertedTool(SDKBaseTool):
        name: str = tool_name
        description: str = tool_description
        input_schema = model

        def __init__(self, fn: Callable[..., Any]) -> None:
            self._func = fn

        def run(self, /, **kwargs: Any) -> Any:
            """Execute the provided function."""
            return self._func(**_schema.call_arguments(self.input_schema, kwargs, self._func))

        async def arun(self, /, **kwargs: Any) -> Any:
            """Execute the provided function asynchronously if possible."""
            result = self._func(**_schema.call_arguments(self.input_schema, kwargs, self._func))
            if inspect.isawaitable(result):
                return await result
            return result

        def _context_parameter(self) -> inspect.Parameter | None:
            # The callable's tool_context, which a declaration that google-adk built leaves out: handed back to
            # ADK, the tool names it again, so that ADK passes its ToolContext.
            return _schema.context_parameter(self._func)

        def _runs_only_asynchronously(self) -> bool:
            # An asynchronous callable (a coroutine function, or a synchronous decorator over one) makes run hand
            # back an un-awaited coroutine: frameworks are given arun instead.
            return _schema.is_asynchronous(self._func)

    return ConvertedTool(func)


def from_adk_functions(
    function_declarations: "Sequence[tuple[FunctionDeclaration, Callable[..., Any]]]",
) -> "list[BaseTool]":
    """Convert multiple ADK FunctionDeclarations to SDK BaseTools.

    Args:
        function_declarations: (declaration, callable) pairs.

    Returns:
        One converted tool per pair, in input order.

    Raises:
        ValueError: If an element doesn't unpack into exactly two items.
        TypeError: If an element can't be iterated.
    """
    return [from_adk_function(declaration, func) for declaration, func in function_declarations]


def _json_schema_type_to_python(json_type: str | list[str]) -> type:
    """Map a JSON-schema type name to a Python type.

    Names are matched without regard to case. A list of names (such as
    ``["string", "null"]``) maps its first member other than "null"; an empty
    list, or one holding only "null", gives ``Any``.

    Args:
        json_type: The value of a property's "type".

    Returns:
        The matching type, or ``Any`` for a name not in the table.
    """
    from vorel_connectors_tools.tools import _schema

    result: type = _schema.json_schema_type(json_type)
    return result


def _build_input_schema(params_schema: Any, tool_name: str, func: Callable[..., Any]) -> "type[BaseModel]":
    """Build the input model of a tool that comes from ADK.

    A non-empty JSON-schema mapping gives the model's fields (see
    ``model_from_json_schema``: required fields, defaults, optional members
    and descriptions are kept, names pydantic refuses are aliased). A
    google-genai ``Schema`` object (what a declaration built with
    ``parameters`` holds) gives them only when the callable names none of its
    parameters and takes ``**kwargs`` (the bound ``run`` of an SDK tool, say);
    otherwise, and for no schema at all, the callable's signature gives them,
    with its defaults and its annotations (texts read where the callable was
    defined).

    Args:
        params_schema: The declaration's parameter schema.
        tool_name: The tool's name; the model is named after it.
        func: The callable that implements the tool.

    Returns:
        A new pydantic model class named after the tool with "_input" appended.
    """
    from vorel_connectors_tools.tools import _schema

    model_name = f"{tool_name}_input"
    if not isinstance(params_schema, dict) and params_schema is not None and _schema.takes_only_keywords(func):
        params_schema = _schema.json_form(params_schema)
    if params_schema and isinstance(params_schema, dict):
        return _schema.model_from_json_schema(params_schema, model_name, type_of=_json_schema_type_to_python)
    return _schema.model_from_signature(func, model_name)
