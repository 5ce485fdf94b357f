"""`Format`: the log format of a mining call, built from a few keywords instead of a request dict.

    Format.plain()                                      one record per line
    Format.plain(record_start=r"^\\d{4}-")               multi-line records starting at lines that match
    Format.regex(r"^(?P<time>\\S+) (?P<level>[A-Z]+) (?P<message>.*)$", multiline=True)
    Format.json(message_keys=["msg"])                   JSON lines
    Format.detect("app.log")                            recognised from the start of a file
    Format.of("syslog").keyed(["program"])              the program in front of each message

A regex format takes the groups named `message`, `time` and `level` unless other names are given. Its key groups
(`key_groups`, `keyed`) stand in front of the message, each followed by a space, so that the same words written by
two programs make two templates. `level_aliases` maps a format's own level words to the engine's level names
("TRACE" ... "FATAL"), read before the engine's words.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, cast

from tessera.formats.fields import (
    DEFAULT_LEVEL_KEYS,
    DEFAULT_MESSAGE_KEYS,
    DEFAULT_TIME_KEYS,
    group_names,
    json_fields,
    plain_fields,
    regex_fields,
    with_key_groups,
)

if TYPE_CHECKING:
    from tessera.types import LogFormat

__all__ = ["Format", "FormatKind"]

FormatKind = Literal["plain", "regex", "json"]



def _group(pattern: str, given: str | None, default: str) -> str | None:
    if given is not None:
        return given
    return default if default in group_names(pattern) else None


def _keys(value: Sequence[str] | str, what: str) -> list[str]:
    if isinstance(value, str):
        raise TypeError(f"{what} must be a sequence of member names, not a str")
    return [str(k) for k in value]


@dataclass(frozen=True)
class Format:
    """A log format: the `format` dict of a request (`request()`) with a name for state files and messages."""

    fields: Mapping[str, Any]
    name: str = ""

    @property
    def kind(self) -> FormatKind:
        return cast(FormatKind, self.fields["kind"])

    def request(self) -> LogFormat:
        """The `format` dict of an engine request (a fresh copy)."""
        return cast("LogFormat", dict(self.fields))

    def describe(self) -> str:
        """A canonical text of the format (sorted JSON), as a state file's header keeps it."""
        return json.dumps(dict(self.fields), sort_keys=True)

    def keyed(self, key_groups: Sequence[str] | str) -> Format:
        """This regex format with the named groups `key_groups` in front of the message (replacing any it had);
        ValueError when the pattern does not name one of them."""
        keys = [key_groups] if isinstance(key_groups, str) else list(key_groups)
        fields = {k: v for k, v in self.fields.items() if k != "key_groups"}
        return Format(with_key_groups(cast("LogFormat", fields), keys), self.name)

    @property
    def key_groups(self) -> list[str]:
        return list(self.fields.get("key_groups") or [])

    @classmethod
    def plain(cls, record_start: str | None = None, ts_format: str | None = None, *,
              level_aliases: Mapping[str, str] | None = None) -> Format:
        """One record per line; with `record_start`, a record starts at each line that matches it and takes the
        following lines that do not."""
        return cls(plain_fields(record_start, ts_format, record_start is not None, level_aliases), "plain")

    @classmethod
    def regex(cls, pattern: str, *, message_group: str | None = None, time_group: str | None = None,
              level_group: str | None = None, ts_format: str | None = None, multiline: bool = False,
              key_groups: Sequence[str] = (), level_aliases: Mapping[str, str] | None = None) -> Format:
        """Records parsed by a regular expression with named groups. The groups named `message`, `time` and
        `level` are used unless other names are given. With `multiline`, a line that the pattern does not match
        continues the record before it."""
        fields = regex_fields(pattern, _group(pattern, message_group, "message"), _group(pattern, time_group, "time"),
                              _group(pattern, level_group, "level"), ts_format, multiline,
                              level_aliases=level_aliases)
        return cls(fields, "regex").keyed(_keys(key_groups, "key_groups"))

    @classmethod
    def json(cls, message_keys: Sequence[str] = DEFAULT_MESSAGE_KEYS, time_keys: Sequence[str] = DEFAULT_TIME_KEYS,
             level_keys: Sequence[str] = DEFAULT_LEVEL_KEYS, *, join_unterminated: bool = False,
             ts_format: str | None = None, level_aliases: Mapping[str, str] | None = None) -> Format:
        """JSON lines: the first member present of each key list gives the message, time and level."""
        fields = json_fields(_keys(message_keys, "message_keys"), _keys(time_keys, "time_keys"),
                             _keys(level_keys, "level_keys"), join_unterminated, ts_format,
                             level_aliases=level_aliases)
        return cls(fields, "json")

    @classmethod
    def detect(cls, path: str | os.PathLike[str]) -> Format:
        """The format recognised from the start of the file (plain, gzip or zstd); the plain format when no
        layout explains a clear majority of its first lines."""
        from tessera.detect import detect_format

        found = detect_format(path)
        return cls(found.to_request(), found.name)

    @classmethod
    def of(cls, value: Format | LogFormat | Mapping[str, Any] | str) -> Format:
        """A `Format` from a `Format`, a request's `format` dict, a kind name ("plain", "json"), or the name of a
        library layout ("syslog") or of a user's format from a format file (`tessera.formats.named`)."""
        if isinstance(value, Format):
            return value
        if isinstance(value, str):
            if value == "plain":
                return cls.plain()
            if value == "json":
                return cls.json()
            if value == "regex":
                raise ValueError("the regex format needs a pattern: use Format.regex(pattern)")
            from tessera.formats.named import named_formats

            found = named_formats().get(value)
            if found is None:
                raise ValueError(f"unknown format {value!r}: use 'plain', 'json', a format by name (`tessera "
                                 "formats` lists them), Format.regex(...) or Format.detect(path)")
            return cls(found.request(), found.name)
        if isinstance(value, Mapping):
            return cls(dict(value), str(value.get("kind", "")))
        raise TypeError(f"a format must be a Format, a dict or a kind name, not {type(value).__name__}")
