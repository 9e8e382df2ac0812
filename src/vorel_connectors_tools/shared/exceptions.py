"""Exceptions shared by every `vorel_connectors_tools.shared` utility domain."""


class OptionalDependencyError(ImportError):
    """Raised when a package behind an optional extra is missing or unusable.

    It subclasses ``ImportError`` rather than plain ``Exception`` so that the
    usual ``except ImportError`` handling catches it.

    Args:
        extra: The optional extra that provides ``package`` (for example
            "email"), or None for a package that no extra provides (a platform
            package such as "halvo-core"), which is then named for installing
            on its own.
        package: The distribution name that failed to import.
        cause: The underlying ``ImportError`` or ``OSError``.
    """

    def __init__(self, extra: str | None, package: str, cause: Exception) -> None:
        install = f"{package!s}" if extra is None else f"vorel-connectors-tools[{extra!s}]"
        message = (
            f"'{package!s}' is required for this feature but is not usable in this environment.\n"
            f"Install it with:\n"
            f"    uv add '{install}'\n"
            f"Original error: {type(cause).__name__}: {cause!s}"
        )
        super().__init__(message)
