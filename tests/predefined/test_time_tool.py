"""TimeTool: offsets, zone names, formatting and its schema."""

import re
import shutil
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from dateutil import tz
from hostile import TRAVERSAL, TRAVERSAL_IDS

from vorel_connectors_tools.predefined import TimeTool, TimeToolInput, time_tool
from vorel_connectors_tools.predefined.time_tool import DEFAULT_TIMEZONE, FORMAT_STRING, _parse_timezone


def block(lines: list[str], indent: str) -> str:
    return "\n" + "".join((indent + line if line else "") + "\n" for line in lines) + indent


@pytest.mark.parametrize(
    ("text", "offset"),
    [
        ("UTC+7", timedelta(hours=7)),
        ("utc+7", timedelta(hours=7)),
        ("Utc+07", timedelta(hours=7)),
        ("UTC+7:00", timedelta(hours=7)),
        ("UTC+0700", timedelta(hours=7)),
        (" UTC+7 ", timedelta(hours=7)),
        ("UTC+730", timedelta(hours=7, minutes=30)),
        ("UTC-04:30", -timedelta(hours=4, minutes=30)),
        ("UTC-5:30", -timedelta(hours=5, minutes=30)),
        ("UTC-0:30", -timedelta(minutes=30)),
        ("UTC+0", timedelta(0)),
        ("UTC-0", timedelta(0)),
        ("UTC+12:45", timedelta(hours=12, minutes=45)),
        ("UTC-12:45", -timedelta(hours=12, minutes=45)),
        ("UTC+13", timedelta(hours=13)),
        ("UTC+13:45", timedelta(hours=13, minutes=45)),
        ("UTC+14", timedelta(hours=14)),
        ("UTC-14", -timedelta(hours=14)),
    ],
)
def test_offsets(text, offset):
    assert _parse_timezone(text) == timezone(offset)


@pytest.mark.parametrize(
    "text",
    ["UTC+15", "UTC-15", "UTC+99", "UTC+5:15", "UTC+123", "UTC+1234", "UTC+7:60", " utc+15 ", "uTc-5:20"],
)
def test_invalid_offsets_quote_the_argument_as_passed(text):
    with pytest.raises(ValueError) as caught:
        _parse_timezone(text)
    assert str(caught.value) == "Invalid timezone offset: " + text


@pytest.mark.parametrize("text", [None, "", "   ", "\t\n"], ids=["none", "empty", "blanks", "whitespace"])
def test_no_timezone(text):
    assert _parse_timezone(text) is None


def test_zone_names():
    jakarta = _parse_timezone(" Asia/Jakarta ")
    assert jakarta is tz.gettz("Asia/Jakarta")
    assert datetime(2024, 1, 1, tzinfo=jakarta).utcoffset() == timedelta(hours=7)
    assert _parse_timezone("America/New_York") is not None


@pytest.mark.parametrize(
    "text",
    ["Mars/Olympus", "Asia", "zone.tab", "../../../../etc/passwd", "Asia/../../../etc/hostname"],
)
def test_unknown_names(text):
    with pytest.raises(ValueError) as caught:
        _parse_timezone(text)
    assert str(caught.value) == "Unknown timezone: " + text


@pytest.mark.parametrize("text", TRAVERSAL, ids=TRAVERSAL_IDS)
def test_hostile_texts_are_unknown_timezones(text):
    if not text.strip():
        assert _parse_timezone(text) is None
        return
    with pytest.raises(ValueError, match="^Unknown timezone: "):
        _parse_timezone(text)


@pytest.fixture
def zone_file_outside_database(tmp_path: Path) -> Path:
    """A real, readable zone file in a folder of our own."""
    source = Path(tz.gettz("Asia/Jakarta")._filename)
    target = tmp_path / "Jakarta"
    shutil.copyfile(source, target)
    assert tz.gettz(str(target)) is not None  # the lookup itself would open it
    return target


def test_file_paths_are_never_opened(zone_file_outside_database, monkeypatch):
    path = str(zone_file_outside_database)
    relative = "../" * 12 + path.lstrip("/")
    looked_up = []
    real = time_tool.tz.gettz
    monkeypatch.setattr(time_tool.tz, "gettz", lambda name: looked_up.append(name) or real(name))
    for text in [path, ":" + path, relative, "Asia/..\\..\\x", "Asia/Jakarta\x00"]:
        with pytest.raises(ValueError) as caught:
            _parse_timezone(text)
        assert str(caught.value) == "Unknown timezone: " + text
    assert looked_up == []


def test_lookup_errors_become_unknown_timezone(monkeypatch):
    def broken(name):
        raise OSError("zone database unreadable")

    monkeypatch.setattr(time_tool.tz, "gettz", broken)
    with pytest.raises(ValueError, match="^Unknown timezone: Asia/Jakarta$") as caught:
        _parse_timezone("Asia/Jakarta")
    assert isinstance(caught.value.__cause__, OSError)


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"datetime_format": "%Z"}, "UTC+07:00"),
        ({"datetime_format": "%Z", "timezone": "UTC+0"}, "UTC"),
        ({"datetime_format": "%Z", "timezone": "UTC-0"}, "UTC"),
        ({"datetime_format": "%Z", "timezone": "UTC+14"}, "UTC+14:00"),
        ({"datetime_format": "%Z", "timezone": "UTC-04:30"}, "UTC-04:30"),
        ({"datetime_format": "%Z", "timezone": "Asia/Jakarta"}, "WIB"),
        ({"datetime_format": "%Z", "timezone": None}, ""),
        ({"datetime_format": "%Z", "timezone": "  "}, ""),
        ({"datetime_format": ""}, ""),
    ],
)
def test_zone_rendering(kwargs, expected):
    assert TimeTool().run(**kwargs) == expected


def test_default_run_tells_the_time_at_utc_plus_7():
    before = datetime.now(timezone(timedelta(hours=7))).replace(microsecond=0, tzinfo=None)
    text = TimeTool().run()
    after = datetime.now(timezone(timedelta(hours=7))).replace(microsecond=0, tzinfo=None)
    assert re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", text)
    assert before <= datetime.strptime(text, FORMAT_STRING) <= after


def test_offset_changes_the_wall_clock():
    fmt = "%Y-%m-%d %H:%M"
    plus = datetime.strptime(TimeTool().run(datetime_format=fmt, timezone="UTC+14"), fmt)
    minus = datetime.strptime(TimeTool().run(datetime_format=fmt, timezone="UTC-10"), fmt)
    assert timedelta(hours=23, minutes=59) <= plus - minus <= timedelta(hours=24, minutes=1)


async def test_arun_is_run():
    tool = TimeTool()
    assert await tool.arun(datetime_format="%Z", timezone="UTC+5:45") == "UTC+05:45"
    with pytest.raises(ValueError, match="^Invalid timezone offset: UTC\\+15$"):
        await tool.arun(timezone="UTC+15")
    with pytest.raises(ValueError, match="^Unknown timezone: /etc/passwd$"):
        tool.run(timezone="/etc/passwd")


def test_schema_and_texts():
    assert (FORMAT_STRING, DEFAULT_TIMEZONE) == ("%m/%d/%y %H:%M:%S", "UTC+7")
    tool = TimeTool()
    assert tool.name == "time_tool"
    assert tool.get_input_schema() is TimeToolInput
    assert tool.validate_input(timezone="UTC+1") == TimeToolInput(datetime_format=FORMAT_STRING, timezone="UTC+1")
    assert tool.description == block(
        [
            "Useful for getting the current time in a specified format and timezone.",
            "Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')",
            "",
            "Supports timezone specification to get the current time in any timezone.",
            "It is highly recommended to specify a timezone to ensure accurate results.",
        ],
        " " * 4,
    )
    schema = TimeToolInput.model_json_schema()
    assert schema["title"] == "TimeToolInput"
    assert schema["description"] == "Input schema for the TimeTool."
    assert "required" not in schema
    assert schema["properties"]["datetime_format"]["default"] == FORMAT_STRING
    assert schema["properties"]["timezone"]["anyOf"] == [{"type": "string"}, {"type": "null"}]
    assert schema["properties"]["datetime_format"]["description"] == block(
        [
            "Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'",
            "",
            "Common format codes:",
            "%Y: Year with century (2024)",
            "%m: Month as number (01-12)",
            "%d: Day of month (01-31)",
            "%A: Full weekday name (Wednesday)",
            "%a: Short weekday name (Wed)",
            "%H: Hour (00-23)",
            "%M: Minute (00-59)",
            "%S: Second (00-59)",
            "%Z: Timezone name",
            "%j: Day of year (001-366)",
            "%W: Week number (00-53, Monday first)",
            "%U: Week number (00-53, Sunday first)",
            "%c: Locale's date and time",
            "%x: Locale's date",
            "%X: Locale's time",
        ],
        " " * 8,
    )
    assert schema["properties"]["timezone"]["description"] == block(
        [
            "Optional timezone identifier. Supports IANA names (e.g., 'Asia/Jakarta')",
            "or offsets (e.g., 'UTC+7', 'UTC-04:30'). Default: 'UTC+7' (Asia/Jakarta).",
            "Highly recommended to be filled when getting the current time to ensure",
            "the time is in the correct timezone.",
        ],
        " " * 8,
    )
