"""Agent Skills support: validation, catalogue, sources and installation."""
