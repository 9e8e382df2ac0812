"""Skill-related helpers."""
