"""Package of all predefined tools of the Vorel connector tool kit."""

from vorel_connectors_tools.predefined.function_tool import FunctionTool
from vorel_connectors_tools.predefined.rest_api_tool import (
    ApiParameter,
    AuthConfig,
    HttpMethod,
    ParameterLocation,
    RestApiEndpoint,
    RestApiTool,
)
from vorel_connectors_tools.predefined.time_tool import TimeTool, TimeToolInput

__all__ = [
    "ApiParameter",
    "AuthConfig",
    "FunctionTool",
    "HttpMethod",
    "ParameterLocation",
    "RestApiEndpoint",
    "RestApiTool",
    "TimeTool",
    "TimeToolInput",
]
