"""Test-wide set-up.

pytest puts tests/ and stand_ins/ on sys.path (see pyproject.toml); the package
under test is always the built module installed in the environment.
"""

# Server fixtures (the ClawHub registry) are shared by several test modules.
pytest_plugins = ["servers.clawhub"]
