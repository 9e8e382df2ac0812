"""Schema types of the Halvo Core stand-in."""
