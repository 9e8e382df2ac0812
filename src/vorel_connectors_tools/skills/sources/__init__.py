"""Skill sourcing mechanisms."""

from vorel_connectors_tools.skills.sources.skill_source import SkillSource

__all__ = ["SkillSource"]
