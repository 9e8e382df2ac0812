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
inlining its definitions before it goes into a declaration.

Example::

    from vorel_connectors_tools.adapters import from_adk_function, to_adk_function

    declaration, func = to_adk_function(my_tool)
    tool = from_adk_function(declaration, func)
"""

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from google.genai.types import FunctionDeclaration
    from pydantic import BaseModel

    from vorel_connectors_tools.tools.base import BaseTool

_DEFS_PREFIX = "#/$defs/"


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
            definitions, so that it can't be inlined.
        TypeError: If a resolved definition is not a mapping.
    """
    defs = schema.pop("$defs", {})
    expanding: list[str] = []

    def resolve(value: Any) -> Any:
        if isinstance(value, dict):
            if "$ref" in value:
                ref = value["$ref"]
                if not ref.startswith(_DEFS_PREFIX):
                    return value
                def_name = ref[len(_DEFS_PREFIX) :]
                definition = defs[def_name]
                if def_name in expanding:
                    chain = " -> ".join([*expanding[expanding.index(def_name) :], def_name])
                    raise ValueError(f"Definition '{def_name}' is recursive and can't be inlined ({chain})")
                expanding.append(def_name)
                try:
                    resolved = resolve(definition)
                finally:
                    expanding.pop()
                siblings = resolve({key: item for key, item in value.items() if key != "$ref"})
                return {**resolved, **siblings}
            return {key: resolve(item) for key, item in value.items()}
        if isinstance(value, list):
            return [resolve(item) for item in value]
        return value

    return resolve(schema)


def to_adk_function(tool: "BaseTool") -> "tuple[FunctionDeclaration, Callable[..., Any]]":
    """Convert an SDK BaseTool to a Google ADK FunctionDeclaration and callable.

    The callable is the tool's bound ``run``; a tool implemented only
    asynchronously (``arun`` or ``_arun`` of its own, no ``run`` or ``_run``),
    and a ``FunctionTool`` over a coroutine function, whose ``run`` gives back
    an un-awaited coroutine, are paired with their bound ``arun`` instead.

    Args:
        tool: The SDK tool to convert.

    Returns:
        A pair of the declaration (name, description and the tool's JSON schema
        with every definition inlined) and the callable that runs the tool.

    Raises:
        ImportError: If google-genai is not installed.
        ValueError: If the tool defines no input schema, or its schema holds a
            recursive definition.
    """
    from google.genai.types import FunctionDeclaration

    from vorel_connectors_tools.adapters.halvo import _runs_only_asynchronously, _wraps_coroutine_function
    from vorel_connectors_tools.tools.base import BaseTool as SDKBaseTool

    name = tool.name
    description = tool.description
    parameters = _dereference_defs(tool.get_input_schema().model_json_schema())
    # The declaration validates a JSON-schema mapping into its Schema model; its constructor's types name only the model.
    declaration = FunctionDeclaration(name=name, description=description, parameters=parameters)  # type: ignore[arg-type]
    if _runs_only_asynchronously(tool, SDKBaseTool) or _wraps_coroutine_function(tool):
        return declaration, tool.arun
    return declaration, tool.run


def to_adk_functions(tools: "list[BaseTool]") -> "list[tuple[FunctionDeclaration, Callable[..., Any]]]":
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
        A new SDK tool whose ``run`` and ``arun`` call ``func``.

    Raises:
        AttributeError: If the declaration lacks one of the attributes read.
    """
    import inspect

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

        def run(self, **kwargs: Any) -> Any:
            """Execute the provided function."""
            return self._func(**kwargs)

        async def arun(self, **kwargs: Any) -> Any:
            """Execute the provided function asynchronously if possible."""
            if inspect.iscoroutinefunction(self._func):
                return await self._func(**kwargs)
            return self._func(**kwargs)

    return ConvertedTool(func)


def from_adk_functions(
    function_declarations: "list[tuple[FunctionDeclaration, Callable[..., Any]]]",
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
    if isinstance(json_type, list):
        json_type = next((member for member in json_type if member.lower() != "null"), "null")
    type_mapping = {
        "string": str,
        "number": float,
        "integer": int,
        "boolean": bool,
        "array": list,
        "object": dict,
    }
    return type_mapping.get(json_type.lower(), Any)


def _model_from_json_schema(schema: dict[str, Any], tool_name: str) -> "type[BaseModel]":
    """Build an input model from the top level of a JSON schema.

    Each entry of "properties" becomes a field typed by its "type" ("string"
    when it has none), required when "required" lists it, else defaulting to
    ``None``. No other key is read.

    Args:
        schema: A JSON schema mapping.
        tool_name: The tool's name; the model is named after it.

    Returns:
        A new pydantic model class.
    """
    from pydantic import BaseModel, create_model

    properties = schema.get("properties", {})
    required = schema.get("required", [])
    fields: dict[str, Any] = {
        field_name: (
            _json_schema_type_to_python(prop.get("type", "string")),
            ... if field_name in required else None,
        )
        for field_name, prop in properties.items()
    }
    return create_model(f"{tool_name}_input", __base__=BaseModel, **fields)


def _build_input_schema(params_schema: Any, tool_name: str, func: Callable[..., Any]) -> "type[BaseModel]":
    """Build the input model of a tool that comes from ADK.

    A non-empty JSON-schema mapping gives the model's fields, and so does a
    google-genai ``Schema`` object (what a declaration built with
    ``parameters`` holds), read through its JSON form; anything else (``None``,
    an empty mapping or schema) leaves the callable's signature to give them.

    Args:
        params_schema: The declaration's parameter schema.
        tool_name: The tool's name; the model is named after it.
        func: The callable that implements the tool.

    Returns:
        A new pydantic model class named after the tool with "_input" appended.
    """
    import inspect

    from pydantic import BaseModel, create_model

    if hasattr(params_schema, "model_dump") and not isinstance(params_schema, (dict, type)):
        params_schema = params_schema.model_dump(mode="json", exclude_none=True)
    if params_schema and isinstance(params_schema, dict):
        return _model_from_json_schema(params_schema, tool_name)
    fields: dict[str, Any] = {
        param_name: (
            param.annotation if param.annotation != inspect.Parameter.empty else Any,
            ... if param.default == inspect.Parameter.empty else param.default,
        )
        for param_name, param in inspect.signature(func).parameters.items()
    }
    return create_model(f"{tool_name}_input", __base__=BaseModel, **fields)
