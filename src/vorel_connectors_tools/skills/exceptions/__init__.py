"""Skill-related exceptions."""
