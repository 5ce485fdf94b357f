"""The format a log was recognised in: what `detect_format` returns."""

from __future__ import annotations

import shlex
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Optional, cast

from tessera.formats.fields import json_fields, plain_fields, regex_fields

if TYPE_CHECKING:
    from tessera.types import LogFormat


@dataclass
class DetectedFormat:
    """The format chosen for a log: its layout name, the request `format` dict it stands for, and how well it
    explained the sample."""

    name: str
    kind: str
    description: str = ""
    pattern: Optional[str] = None
    time_group: Optional[str] = None
    level_group: Optional[str] = None
    message_keys: list[str] = field(default_factory=list)
    time_keys: list[str] = field(default_factory=list)
    level_keys: list[str] = field(default_factory=list)
    join_unterminated: bool = False
    ts_format: Optional[str] = None
    multiline: bool = False
    # Level words of the layout that the engine does not read by itself (alias -> level name).
    level_aliases: dict[str, str] = field(default_factory=dict)
    explained: int = 0
    lines: int = 0
    note: str = ""

    @property
    def message_group(self) -> Optional[str]:
        return "message" if self.kind == "regex" else None

    @property
    def share(self) -> float:
        return self.explained / self.lines if self.lines else 0.0

    def to_request(self) -> LogFormat:
        """The `format` dict of a mining request."""
        if self.kind == "regex":
            return regex_fields(cast(str, self.pattern), "message", self.time_group, self.level_group,
                                self.ts_format, self.multiline, level_aliases=self.level_aliases)
        if self.kind == "json":
            return json_fields(self.message_keys, self.time_keys, self.level_keys, self.join_unterminated,
                               self.ts_format, self.multiline, level_aliases=self.level_aliases)
        return plain_fields(None, self.ts_format, self.multiline)

    def command_line(self) -> list[str]:
        """The `tessera mine` options that give this format explicitly (and skip detection)."""
        if self.kind == "regex":
            args = ["--format", "regex", "--pattern", cast(str, self.pattern), "--message-group", "message"]
            if self.time_group:
                args += ["--time-group", self.time_group]
            if self.level_group:
                args += ["--level-group", self.level_group]
        elif self.kind == "json":
            args = ["--format", "json"]
            for option, keys in (("--message-key", self.message_keys), ("--time-key", self.time_keys),
                                 ("--level-key", self.level_keys)):
                for key in keys:
                    args += [option, key]
            if self.join_unterminated:
                args.append("--join-unterminated")
        else:
            args = ["--format", "plain"]
        if self.ts_format:
            args += ["--ts-format", self.ts_format]
        if self.multiline:
            args.append("--multiline")
        return args

    def describe(self) -> str:
        """Several lines for a person: the layout, what it explained, the regex and the explicit options."""
        head = f"format     {self.name}"
        if self.description:
            head += f" ({self.description})"
        lines = [head]
        if self.kind == "plain":
            lines.append(f"           {self.note or 'no layout explains a clear majority of the sample'}: "
                         "each line is a record")
        else:
            lines.append(f"           explains {self.share:.1%} of {self.lines:,} sample lines"
                         + (", multi-line records" if self.multiline else ""))
        if self.pattern:
            lines.append(f"           regex {self.pattern}")
        if self.kind == "json":
            keys = [f"{what} {', '.join(names)}" for what, names in (
                ("message", self.message_keys), ("time", self.time_keys), ("level", self.level_keys)) if names]
            lines.append("           members " + "; ".join(keys)
                         + ("; pieces joined until a message ends in a line feed" if self.join_unterminated else ""))
        if self.ts_format:
            lines.append(f"           time format {self.ts_format}")
        if self.level_aliases:
            lines.append("           level words " + ", ".join(f"{alias} {level}"
                                                              for alias, level in self.level_aliases.items()))
        lines.append("           to skip detection: " + " ".join(shlex.quote(a) for a in self.command_line()))
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.describe()
