"""Shared utilities grouped by domain, one subpackage per reusable-utility domain.

A domain that needs a dependency beyond the package's base dependencies puts it
behind an optional extra named after the domain (``shared.email`` uses the
extra ``email``), imports it lazily at the point of use, and raises
``OptionalDependencyError`` when that import fails. Importing ``shared``, or an
unrelated domain, therefore never pulls the dependency in.
"""
