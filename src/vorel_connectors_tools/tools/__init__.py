"""Main package of the Vorel connector tool kit."""

from vorel_connectors_tools.tools.base import BaseTool

__all__ = ["BaseTool"]
