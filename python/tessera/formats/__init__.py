"""Log formats: `Format`, the log format of a mining call, built from a few keywords instead of a request dict.

    Format.plain()                                      one record per line
    Format.plain(record_start=r"^\\d{4}-")               multi-line records starting at lines that match
    Format.regex(r"^(?P<time>\\S+) (?P<level>[A-Z]+) (?P<message>.*)$", multiline=True)
    Format.json(message_keys=["msg"])                   JSON lines
    Format.detect("app.log")                            recognised from the start of a file
"""

from tessera.formats.fields import DEFAULT_LEVEL_KEYS as DEFAULT_LEVEL_KEYS
from tessera.formats.fields import DEFAULT_MESSAGE_KEYS as DEFAULT_MESSAGE_KEYS
from tessera.formats.fields import DEFAULT_TIME_KEYS as DEFAULT_TIME_KEYS
from tessera.formats.format import Format, FormatKind

__all__ = ["Format", "FormatKind"]
