"""The `format` dict of a request, one builder per kind: `Format`, format detection and the command line all build
it here, so that every format dict has the same keys whatever made it. The values are taken as given: the
defaults and checks of each caller come before."""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Optional, TypeVar

if TYPE_CHECKING:
    from tessera.types import JsonFormat, LogFormat, PlainFormat, RegexFormat

# Named groups in both spellings the engine accepts: (?P<name>...) and (?<name>...).
_GROUP = re.compile(r"\(\?P?<([A-Za-z_][A-Za-z0-9_]*)>")


def group_names(pattern: str) -> list[str]:
    """The named groups of `pattern`, in the order they open."""
    return list(dict.fromkeys(_GROUP.findall(pattern)))


_F = TypeVar("_F", "PlainFormat", "RegexFormat", "JsonFormat")

# The JSON members a json format reads when none are named.
DEFAULT_MESSAGE_KEYS = ("message", "msg")
DEFAULT_TIME_KEYS = ("time", "timestamp", "ts")
DEFAULT_LEVEL_KEYS = ("level", "severity")


def plain_fields(record_start: str | None, ts_format: str | None, multiline: bool,
                 level_aliases: Optional[Mapping[str, str]] = None) -> PlainFormat:
    """One record per line, or with `multiline` records that start at the lines matching `record_start`."""
    fields: PlainFormat = {"kind": "plain", "record_start": record_start, "ts_format": ts_format,
                           "multiline": multiline}
    return with_level_aliases(fields, level_aliases)


def regex_fields(pattern: str, message_group: str | None, time_group: str | None, level_group: str | None,
                 ts_format: str | None, multiline: bool, key_groups: Optional[Sequence[str]] = None,
                 level_aliases: Optional[Mapping[str, str]] = None) -> RegexFormat:
    """Records parsed by `pattern`, with the named groups that hold the message, the time and the level, and those
    whose values stand in front of the message (`key_groups`)."""
    fields: RegexFormat = {
        "kind": "regex",
        "pattern": pattern,
        "message_group": message_group,
        "time_group": time_group,
        "level_group": level_group,
        "ts_format": ts_format,
        "multiline": multiline,
    }
    if key_groups:
        fields["key_groups"] = list(key_groups)
    return with_level_aliases(fields, level_aliases)


def json_fields(message_keys: Sequence[str], time_keys: Sequence[str], level_keys: Sequence[str],
                join_unterminated: bool, ts_format: str | None, multiline: bool = False,
                level_aliases: Optional[Mapping[str, str]] = None) -> JsonFormat:
    """JSON lines: the first member present of each key list gives the message, the time and the level."""
    fields: JsonFormat = {
        "kind": "json",
        "message_keys": list(message_keys),
        "time_keys": list(time_keys),
        "level_keys": list(level_keys),
        "join_unterminated": join_unterminated,
        "ts_format": ts_format,
        "multiline": multiline,
    }
    return with_level_aliases(fields, level_aliases)


# The engine's level names, in severity order.
LEVEL_NAMES = ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL")


def with_level_aliases(fields: _F, level_aliases: Optional[Mapping[str, str]]) -> _F:
    """`fields` with the format's own level words (alias -> level name), which the engine reads before its own.
    Absent when there are none, so that a format without them keeps the dict (and a state's header) it always
    had."""
    if level_aliases:
        fields["level_aliases"] = dict(level_aliases)
    return fields


def with_key_groups(fields: LogFormat, key_groups: Sequence[str]) -> LogFormat:
    """A regex format with the named groups `key_groups` in front of its message, in this order (none: the format
    as it is). The groups must be named in the pattern: a ValueError lists those it names otherwise."""
    keys = list(key_groups)
    if not keys:
        return fields
    if fields["kind"] != "regex":
        raise ValueError(f"a key field is a named group of a regex format; the {fields['kind']} format has none")
    names = group_names(fields["pattern"])
    missing = [k for k in keys if k not in names]
    if missing:
        raise ValueError(f"the format has no group named {missing[0]!r} to key templates by (its groups: "
                         f"{', '.join(names) or 'none'})")
    return {**fields, "key_groups": keys}
