"""Skill sourcing mechanisms."""

from vorel_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from vorel_connectors_tools.skills.sources.github_source import GitHubSource
from vorel_connectors_tools.skills.sources.skill_source import SkillSource

__all__ = ["ClawHubSource", "GitHubSource", "SkillSource"]
