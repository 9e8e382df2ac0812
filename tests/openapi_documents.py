"""The public OpenAPI documents under tests/fixtures/openapi, read and imported as the README's recipe does."""

import json
from pathlib import Path

import jsonref
import yaml
from helpers import readme_block

from vorel_connectors_tools.predefined import HttpMethod, RestApiTool

OPENAPI_FIXTURES = Path(__file__).resolve().parent / "fixtures" / "openapi"
OPERATION_METHODS = {method.value.lower() for method in HttpMethod}


def read_document(file_name):
    """A document as published: `json.loads` for a JSON file, `yaml.safe_load` for a YAML one."""
    text = (OPENAPI_FIXTURES / file_name).read_text(encoding="utf-8")
    return json.loads(text) if file_name.endswith(".json") else yaml.safe_load(text)


def load_document(file_name, dereferenced=True):
    document = read_document(file_name)
    return jsonref.replace_refs(document, proxies=False) if dereferenced else document


def document_operations(document):
    """Each operation of a document as the README recipe imports it: (path, method, operation with merged parameters)."""
    for path, path_item in document["paths"].items():
        shared = path_item.get("parameters", [])
        for method, operation in path_item.items():
            if method in OPERATION_METHODS:
                own = operation.get("parameters", [])
                overridden = {(p.get("name"), p.get("in")) for p in own}
                parameters = [p for p in shared if (p.get("name"), p.get("in")) not in overridden] + own
                yield path, method, {**operation, "parameters": parameters}


def import_document(document, base_url, **options):
    """Import every operation of a document, path-level parameters merged in, as a user would.

    Returns {operationId: tool, or the ValueError its import raised}.
    """
    imported = {}
    for path, method, operation in document_operations(document):
        endpoint = {"base_url": base_url, "path": path, "method": method.upper()}
        try:
            imported[operation["operationId"]] = RestApiTool.from_openapi_operation(operation, endpoint, **options)
        except ValueError as error:
            imported[operation["operationId"]] = error
    return imported


def readme_recipe():
    """The code block of the README's section on importing a whole OpenAPI document."""
    return readme_block("Importing a whole OpenAPI document")


def readme_naming_example():
    """The code block of the README's section on how imported tools are named."""
    return readme_block("Naming imported tools")
