"""The `format` dict of a request, one builder per kind: `Format`, format detection and the command line all build
it here, so that every format dict has the same keys whatever made it. The values are taken as given: the
defaults and checks of each caller come before."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tessera.types import JsonFormat, PlainFormat, RegexFormat

# The JSON members a json format reads when none are named.
DEFAULT_MESSAGE_KEYS = ("message", "msg")
DEFAULT_TIME_KEYS = ("time", "timestamp", "ts")
DEFAULT_LEVEL_KEYS = ("level", "severity")


def plain_fields(record_start: str | None, ts_format: str | None, multiline: bool) -> PlainFormat:
    """One record per line, or with `multiline` records that start at the lines matching `record_start`."""
    return {"kind": "plain", "record_start": record_start, "ts_format": ts_format, "multiline": multiline}


def regex_fields(pattern: str, message_group: str | None, time_group: str | None, level_group: str | None,
                 ts_format: str | None, multiline: bool) -> RegexFormat:
    """Records parsed by `pattern`, with the named groups that hold the message, the time and the level."""
    return {
        "kind": "regex",
        "pattern": pattern,
        "message_group": message_group,
        "time_group": time_group,
        "level_group": level_group,
        "ts_format": ts_format,
        "multiline": multiline,
    }


def json_fields(message_keys: Sequence[str], time_keys: Sequence[str], level_keys: Sequence[str],
                join_unterminated: bool, ts_format: str | None, multiline: bool = False) -> JsonFormat:
    """JSON lines: the first member present of each key list gives the message, the time and the level."""
    return {
        "kind": "json",
        "message_keys": list(message_keys),
        "time_keys": list(time_keys),
        "level_keys": list(level_keys),
        "join_unterminated": join_unterminated,
        "ts_format": ts_format,
        "multiline": multiline,
    }
