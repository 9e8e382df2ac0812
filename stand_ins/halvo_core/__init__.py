"""Test-only stand-in for the Halvo Core agent library (only what the adapters use)."""
