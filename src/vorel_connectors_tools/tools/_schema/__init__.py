"""Input models and declaration schemas, built by one set of rules for every tool and adapter.

The ready-made tools derive their input models from a function's signature or
from a list of REST parameters, and the adapters rebuild models from the JSON
schemas that other frameworks hand over and turn models into the schemas of
google-genai function declarations. All of them meet here, so that a name
that needs an alias, a postponed annotation, an optional member or a default
is treated alike on every road; and so do the calls, whose arguments are
checked against a tool's input model by one rule, whichever road they come by.

One module per job:

- `fields`: field names, aliases and the default markers;
- `annotations`: signatures with their annotation texts evaluated, and the
  types an annotation declares;
- `signatures`: models from a list of parameters or a callable's signature,
  and the signature of a callable that takes a model's fields;
- `references`: schemas that refer to themselves, and how deep a schema
  may go;
- `json_schemas`: models from JSON schemas;
- `declarations`: declaration schemas for google-genai;
- `calls`: the arguments a tool's code receives.

Nothing here is public. The package root does not import this package: it is
loaded by the first tool or adapter that needs it.
"""

from vorel_connectors_tools.tools._schema.annotations import (
    VARIADIC,
    complete_model,
    core_type,
    is_callable_object,
    is_model_class,
    model_holding_adapter,
    require_resolved,
    signature,
)
from vorel_connectors_tools.tools._schema.calls import (
    CONTEXT_PARAMETER,
    call_arguments,
    check_arguments,
    checking_callable,
    context_parameter,
    convert_model_arguments,
    is_asynchronous,
    renaming_operation,
    validated_operations,
)
from vorel_connectors_tools.tools._schema.declarations import declaration_schema, dereference_defs
from vorel_connectors_tools.tools._schema.fields import (
    ADK_ARGUMENTS,
    LANGCHAIN_ARGUMENTS,
    OMITTED,
    REQUIRED,
    field_name,
    field_spec,
    restore_aliases,
)
from vorel_connectors_tools.tools._schema.json_schemas import (
    json_form,
    json_schema_type,
    list_type,
    model_from_json_schema,
)
from vorel_connectors_tools.tools._schema.signatures import (
    Param,
    build_model,
    default_param,
    model_arguments,
    model_from_signature,
    model_signature,
    model_without_names,
    takes_only_keywords,
)

__all__ = [
    "ADK_ARGUMENTS",
    "CONTEXT_PARAMETER",
    "LANGCHAIN_ARGUMENTS",
    "OMITTED",
    "REQUIRED",
    "VARIADIC",
    "Param",
    "build_model",
    "call_arguments",
    "check_arguments",
    "checking_callable",
    "complete_model",
    "context_parameter",
    "convert_model_arguments",
    "core_type",
    "declaration_schema",
    "default_param",
    "dereference_defs",
    "field_name",
    "field_spec",
    "is_asynchronous",
    "is_callable_object",
    "is_model_class",
    "json_form",
    "json_schema_type",
    "list_type",
    "model_arguments",
    "model_from_json_schema",
    "model_from_signature",
    "model_holding_adapter",
    "model_signature",
    "model_without_names",
    "renaming_operation",
    "require_resolved",
    "restore_aliases",
    "signature",
    "takes_only_keywords",
    "validated_operations",
]
