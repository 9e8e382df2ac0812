"""Models of the platform client stand-in."""
