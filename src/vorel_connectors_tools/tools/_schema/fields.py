"""Field names, aliases and defaults: how a parameter becomes a model field, and back.

Pydantic keeps some names out of a model (a leading underscore, its own
members); such a parameter gets a substitute field that carries the name as
its alias. Two markers stand for defaults: `REQUIRED` for a field a call must
supply and `OMITTED` for an optional field without a default of its own.
"""

import keyword
import re
from collections.abc import Callable
from typing import Any

from pydantic import BaseModel, Field

REQUIRED: Any = ...
"""The default of a field that a call must supply (pydantic's required marker)."""


LANGCHAIN_ARGUMENTS = ("callbacks", "config", "run_manager", "self")
"""The keywords LangChain takes for itself when it calls a tool's function.

A structured tool's own ``_run`` takes the tool as ``self``, the run
configuration as ``config`` and the callback manager as ``run_manager``, and
hands a function that names ``callbacks`` its child callbacks: a model field
of such a name would be shown to a language model, but its value replaced,
dropped or collide. LangChain passes a call's values under the field names of
its ``args_schema``, so such a field gets a substitute name on that road.
"""

ADK_ARGUMENTS = ("tool_context", "input_stream")
"""The parameters google-adk's ``FunctionTool`` takes for itself.

It leaves them out of the declaration it makes of a function and fills them
itself, with its ``ToolContext`` and, for a streaming tool, the live input
stream. google-adk passes a call's values under a function's parameter names,
so a field of such a name gets a substitute parameter on that road.
"""


def field_name(name: str, taken: set[str]) -> str:
    """Return the model field name under which a parameter is kept.

    Pydantic treats names with a leading underscore as private attributes and
    leaves them out of a model, refuses "model_config" and the names of its
    own "model_" members, and warns about any other name of a `BaseModel`
    member ("json", "schema", "copy", ...). A name that no Python parameter
    can have (a keyword such as "from", or "$top", "filter[status]") is kept
    as a field but left out of the model's signature, from which LangChain
    takes the arguments it shows a language model; and LangChain takes the
    names of `LANGCHAIN_ARGUMENTS` for its own objects, in place of a
    value the model gave under that name. Such a parameter gets a
    field named "param" + its name, or "param_" + its name when that has no
    leading underscore, every character other than an ASCII letter, digit or
    "_" replaced by "_" (made unique within `taken`), with the parameter's
    own name as the field's alias: the JSON schema still shows the original
    name.

    Args:
        name: The parameter name.
        taken: Names already in use; the chosen name is added to it.

    Returns:
        `name` itself, or the substitute field name.
    """
    if is_signature_name(name) and name not in LANGCHAIN_ARGUMENTS:
        return name
    return substitute_name(name, taken)


def is_signature_name(name: str) -> bool:
    """Tell whether pydantic keeps `name` as a field and shows it in the model's signature under that name.

    Args:
        name: A field or parameter name.

    Returns:
        False for a name that is no identifier or is a keyword, has a leading
        underscore or names a member of pydantic's `BaseModel`; True otherwise.
    """
    return (
        name.isidentifier()
        and not keyword.iskeyword(name)
        and not name.startswith("_")
        and not hasattr(BaseModel, name)
    )


def substitute_name(name: str, taken: set[str]) -> str:
    """Make a name that can stand for `name` as a model field and as a keyword parameter.

    Args:
        name: The name that cannot.
        taken: Names already in use; the substitute is added to it.

    Returns:
        "param" + `name`, or "param_" + `name` when that has no leading
        underscore, every character other than an ASCII letter, digit or "_"
        replaced by "_", with "_" appended until no name of `taken` is equal.
    """
    plain = re.sub(r"[^0-9A-Za-z_]", "_", name)
    candidate = "param" + plain if plain.startswith("_") else "param_" + plain
    while candidate in taken:
        candidate += "_"
    taken.add(candidate)
    return candidate


def field_spec(field_name: str, name: str, *, factory: Callable[..., Any] = Field, **options: Any) -> Any:
    """Return the field definition of a parameter, aliased when renamed.

    Args:
        field_name: The model field name.
        name: The parameter name.
        factory: Makes the definition (pydantic's `Field`, as the caller names it).
        **options: Further `Field` arguments (default, description, ...).

    Returns:
        A `Field` value, or `...` for a required field without any option.
    """
    if field_name != name:
        return factory(alias=name, **options)
    return factory(**options) if options else REQUIRED


def restore_aliases(schema: Any, arguments: dict[str, Any]) -> dict[str, Any]:
    """Give arguments delivered under a substitute field name their parameter name back.

    Frameworks that validate with the input schema hand arguments over under
    the model's field names; see `field_name`.

    Args:
        schema: The tool's input schema (a model class), or anything else,
            which renames nothing.
        arguments: The call's keyword arguments.

    Returns:
        `arguments` itself when nothing is renamed, otherwise a renamed copy.
    """
    fields = getattr(schema, "model_fields", None) if isinstance(schema, type) else None
    if not fields:
        return arguments
    return rename_keys(arguments, {name: field.alias for name, field in fields.items() if field.alias})


def rename_keys(arguments: dict[str, Any], renames: dict[str, str]) -> dict[str, Any]:
    """Give arguments the keys that `renames` maps their keys to, keeping their order.

    A key is renamed only when the call doesn't give its new key as well.

    Args:
        arguments: The call's keyword arguments.
        renames: New keys by old key.

    Returns:
        `arguments` itself when nothing is renamed, otherwise a renamed copy.
    """
    if all(key not in renames or renames[key] == key or renames[key] in arguments for key in arguments):
        return arguments
    return {
        renames[key] if key in renames and renames[key] not in arguments else key: value
        for key, value in arguments.items()
    }


class _Omitted:
    """The value of an optional field without a default of its own that a call left out.

    Frameworks that validate with an input model (LangChain among them) hand a
    tool every optional field, its default filled in where the caller gave
    none. A field built from a JSON-schema property without a default gets
    this marker as its default, so that `call_arguments` can tell the gap from
    an explicit null and leave only the gap out. The field makes it with a
    default factory, which JSON schemas never show (also where LangChain
    copies the field for a language model), and serialises it as null.
    """

    _instance: "_Omitted | None" = None

    def __new__(cls) -> "_Omitted":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "<omitted>"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> str:
        return "OMITTED"


OMITTED = _Omitted()
"""The default of an optional field without one of its own (see `_Omitted`)."""
