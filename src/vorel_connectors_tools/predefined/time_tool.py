"""Example predefined tool: the current date and time.

`TimeTool` shows the kit's tool interface at its simplest (an input model and
a `run` method) and how little a tool written for LangChain needs to change to
run on it.
"""

import os
import re
from datetime import datetime, timedelta, timezone, tzinfo

from dateutil import tz
from pydantic import BaseModel, Field

from vorel_connectors_tools.tools import BaseTool

FORMAT_STRING = "%m/%d/%y %H:%M:%S"
DEFAULT_TIMEZONE = "UTC+7"

_OFFSET_PATTERN = re.compile(r"UTC([+-])(\d{1,2})(?::?(\d{2}))?$")


class TimeToolInput(BaseModel):
    """Input schema for the TimeTool."""

    datetime_format: str = Field(
        default=FORMAT_STRING,
        description="""
        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'

        Common format codes:
        %Y: Year with century (2024)
        %m: Month as number (01-12)
        %d: Day of month (01-31)
        %A: Full weekday name (Wednesday)
        %a: Short weekday name (Wed)
        %H: Hour (00-23)
        %M: Minute (00-59)
        %S: Second (00-59)
        %Z: Timezone name
        %j: Day of year (001-366)
        %W: Week number (00-53, Monday first)
        %U: Week number (00-53, Sunday first)
        %c: Locale's date and time
        %x: Locale's date
        %X: Locale's time
        """,
    )
    timezone: str | None = Field(
        default=DEFAULT_TIMEZONE,
        description="""
        Optional timezone identifier. Supports IANA names (e.g., 'Asia/Jakarta')
        or offsets (e.g., 'UTC+7', 'UTC-04:30'). Default: 'UTC+7' (Asia/Jakarta).
        Highly recommended to be filled when getting the current time to ensure
        the time is in the correct timezone.
        """,
    )


def _is_unsafe_zone_name(name: str) -> bool:
    """Tell whether a zone name would make the zone lookup read a file outside the zone database.

    The lookup opens absolute paths and names starting with ":" as files and
    joins relative names to the database folder, so such names, ".."
    segments and NUL characters are never looked up.
    """
    return os.path.isabs(name) or name.startswith((":", "\\")) or "\x00" in name or ".." in re.split(r"[\\/]", name)


def _parse_timezone(timezone_value: str | None) -> tzinfo | None:
    """Return a tzinfo instance for a given timezone string.

    Accepts fixed offsets such as "UTC+7" or "UTC-5:30" (hours up to 14,
    minutes 0, 30 or 45) and IANA zone names such as "Asia/Jakarta".

    Args:
        timezone_value: The timezone text, or None.

    Returns:
        The timezone, or None when the text is None, empty or blank.

    Raises:
        ValueError: If the offset is out of range or the name is unknown.
    """
    MAX_HOURS_OFFSET = 14
    MINUTES_OFFSETS = [0, 30, 45]

    if timezone_value is None:
        return None
    text = timezone_value.strip()
    if not text:
        return None

    match = _OFFSET_PATTERN.match(text.upper())
    if match:
        sign, hours_text, minutes_text = match.groups()
        hours = int(hours_text)
        minutes = int(minutes_text) if minutes_text else 0
        if hours > MAX_HOURS_OFFSET or minutes not in MINUTES_OFFSETS:
            raise ValueError(f"Invalid timezone offset: {timezone_value}")
        delta = timedelta(hours=hours, minutes=minutes)
        if sign == "-":
            delta = -delta
        return timezone(delta)

    if _is_unsafe_zone_name(text):
        raise ValueError(f"Unknown timezone: {timezone_value}")
    try:
        zone = tz.gettz(text)
    except Exception as error:
        raise ValueError(f"Unknown timezone: {timezone_value}") from error
    if zone is None:
        raise ValueError(f"Unknown timezone: {timezone_value}")
    return zone


class TimeTool(BaseTool):
    """Tool to get the current time.

    Example::

        from vorel_connectors_tools.predefined import TimeTool
        from vorel_connectors_tools.adapters import to_halvo_tool, to_langchain_tool

        tool = TimeTool()
        tool.run(timezone="Asia/Jakarta")

        # Halvo Core is a platform package, not on the public registry: without it
        # to_halvo_tool raises OptionalDependencyError, whose "uv add 'halvo-core'"
        # names the package to install from the platform (see the README).
        halvo_tool = to_halvo_tool(tool)
        langchain_tool = to_langchain_tool(tool)
    """

    name: str = "time_tool"
    description: str = """
    Useful for getting the current time in a specified format and timezone.
    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')

    Supports timezone specification to get the current time in any timezone.
    It is highly recommended to specify a timezone to ensure accurate results.
    """
    input_schema: type[BaseModel] = TimeToolInput

    def run(self, datetime_format: str = FORMAT_STRING, timezone: str | None = DEFAULT_TIMEZONE) -> str:
        """Get current time formatted according to the specified format and timezone.

        Args:
            datetime_format: A strftime format.
            timezone: A UTC offset such as "UTC+7", an IANA zone name, or None
                for the local time without zone information.

        Returns:
            The current time, formatted.

        Raises:
            ValueError: If the timezone is an invalid offset or an unknown name.
        """
        tzinfo_value = _parse_timezone(timezone)
        current_time = datetime.now(tz=tzinfo_value)
        return current_time.strftime(datetime_format)
