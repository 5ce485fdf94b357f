"""Formats by name: the layouts of the detection library (`syslog`, `nginx-error`, ...) and the user's own formats,
read from TOML files, which detection tries before the library's.

A format file holds one table per format:

    [formats.myapp]
    regex = '^(?P<time>\\S+ \\S+) (?P<level>[A-Z]+) (?P<message>.*)'
    time_format = "%Y-%m-%d %H:%M:%S"      # optional: the engine reads ISO times itself
    description = "my application"          # optional
    multiline = false                       # optional: lines the regex does not match continue a record
    levels = { WARN = ["W", "#"], FATAL = "SEV1" }   # optional: the format's own level words, by level

The regex names its groups `message` (required), `time` and `level`. `levels` gives, for any of the levels TRACE,
DEBUG, INFO, WARN, ERROR and FATAL, the words of the `level` group that mean it (letter case ignored); they are read
before the engine's own level words. Two files are read, when they exist: the
user's (`formats.toml` in the `tessera` folder of the configuration folder, `$XDG_CONFIG_HOME` or `~/.config`) and
the project's (`tessera.toml` in the working folder); a project format replaces a user format of the same name, and
both replace a library layout of that name.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from tessera.formats.fields import regex_fields

if TYPE_CHECKING:
    from tessera.detect.layouts import Layout
    from tessera.types import LogFormat

__all__ = ["FormatFileError", "NamedFormat", "format_files", "named_formats", "user_layouts"]

PROJECT_FILE = "tessera.toml"
USER_FILE = os.path.join("tessera", "formats.toml")
# The kinds a format dict names; no named format may take these names.
KINDS = ("auto", "plain", "json", "regex")
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")


class FormatFileError(ValueError):
    """A format file that cannot be read or holds a format that cannot be used; the message names the file."""


@dataclass(frozen=True)
class NamedFormat:
    """A format with a name: where it comes from ("library" or a file's path), and its layout."""

    name: str
    source: str
    layout: Layout

    def request(self, multiline: bool = False) -> LogFormat:
        """The `format` dict of a request that reads records in this format."""
        time_group, level_group = self.layout.groups()
        return regex_fields(self.layout.pattern, "message", time_group, level_group, self.layout.ts_formats[0],
                            multiline or self.multiline, level_aliases=self.layout.level_aliases)

    @property
    def multiline(self) -> bool:
        return self.layout.multiline


def format_files(cwd: Optional[str] = None) -> list[str]:
    """The format files read, in the order they are applied (a later one replaces formats of an earlier one)."""
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return [os.path.join(config, USER_FILE), os.path.join(cwd or os.getcwd(), PROJECT_FILE)]


def _toml_load(path: str) -> dict[str, Any]:
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - Python 3.10
        import tomli as tomllib  # type: ignore[import-not-found,unused-ignore]
    try:
        with open(path, "rb") as f:
            data: dict[str, Any] = tomllib.load(f)
            return data
    except tomllib.TOMLDecodeError as e:
        raise FormatFileError(f"{path}: {e}") from None


def _layout_of(path: str, name: str, table: Any) -> Layout:
    from tessera.detect.layouts import Layout

    where = f"{path}: format '{name}'"
    if not _NAME.fullmatch(name) or name in KINDS:
        raise FormatFileError(f"{where}: a name is letters, digits, '_', '.' and '-', and not one of {', '.join(KINDS)}")
    if not isinstance(table, dict):
        raise FormatFileError(f"{where}: expected a table")
    unknown = sorted(set(table) - {"regex", "time_format", "description", "multiline", "levels"})
    if unknown:
        raise FormatFileError(f"{where}: unknown key '{unknown[0]}'")
    regex, time_format = table.get("regex"), table.get("time_format")
    description, multiline = table.get("description", ""), table.get("multiline", False)
    if not isinstance(regex, str):
        raise FormatFileError(f"{where}: 'regex' must be a string")
    if time_format is not None and not isinstance(time_format, str):
        raise FormatFileError(f"{where}: 'time_format' must be a string")
    if not isinstance(description, str) or not isinstance(multiline, bool):
        raise FormatFileError(f"{where}: 'description' must be a string and 'multiline' true or false")
    try:
        groups = re.compile(regex).groupindex
    except re.error as e:
        raise FormatFileError(f"{where}: invalid regex: {e}") from None
    if "message" not in groups:
        raise FormatFileError(f"{where}: the regex needs a group named 'message'")
    return Layout(name, regex, (time_format,), description or f"from {path}", multiline,
                  _levels_of(where, table.get("levels", {})))


def _levels_of(where: str, table: Any) -> tuple[tuple[str, str], ...]:
    """The (alias, level) pairs of a format's `levels` table: level name -> a word or a list of words."""
    from tessera.formats.fields import LEVEL_NAMES

    if not isinstance(table, dict):
        raise FormatFileError(f"{where}: 'levels' must be a table of level names, each with its words")
    pairs: dict[str, str] = {}
    for level, words in table.items():
        if level not in LEVEL_NAMES:
            raise FormatFileError(f"{where}: unknown level '{level}' in 'levels' (the levels are "
                                  f"{', '.join(LEVEL_NAMES)})")
        for word in [words] if isinstance(words, str) else words if isinstance(words, list) else [None]:
            if not isinstance(word, str) or not word.strip():
                raise FormatFileError(f"{where}: the words of level {level} must be non-blank strings")
            folded = word.strip().lower()
            if folded in pairs and pairs[folded] != level:
                raise FormatFileError(f"{where}: the level word '{word}' is given for {pairs[folded]} and {level}")
            pairs[folded] = level
    return tuple(pairs.items())


def _file_formats(path: str) -> list[NamedFormat]:
    if not os.path.isfile(path):
        return []
    data = _toml_load(path)
    tables = data.get("formats", {})
    if not isinstance(tables, dict):
        raise FormatFileError(f"{path}: 'formats' must be a table of formats")
    return [NamedFormat(name, path, _layout_of(path, name, table)) for name, table in tables.items()]


def user_formats(cwd: Optional[str] = None) -> list[NamedFormat]:
    """The formats of the format files, a project format replacing a user format of the same name."""
    found: dict[str, NamedFormat] = {}
    for path in format_files(cwd):
        for f in _file_formats(path):
            found.pop(f.name, None)
            found[f.name] = f
    return list(found.values())


def user_layouts(cwd: Optional[str] = None) -> list[Layout]:
    """The layouts of the user's formats, which detection tries before the library's."""
    return [f.layout for f in user_formats(cwd)]


def named_formats(cwd: Optional[str] = None) -> dict[str, NamedFormat]:
    """Every format by name: the user's first, then the library's layouts they do not replace."""
    from tessera.detect.layouts import LAYOUTS

    out = {f.name: f for f in user_formats(cwd)}
    for layout in LAYOUTS:
        out.setdefault(layout.name, NamedFormat(layout.name, "library", layout))
    return out
