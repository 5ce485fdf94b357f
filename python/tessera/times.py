"""Time bounds as users give them: `since` and `until` of every command and API call.

A bound is an absolute time or a duration before now. Absolute times are ISO 8601 ("2024-05-01",
"2024-05-01T12:00", "2024-05-01 12:00:00.5+02:00", a final "Z" for UTC); a time without an offset is UTC, as the
engine reads such times in logs. A duration is a number and a unit, several of them in a row ("90s", "30m", "2h",
"1d", "1h30m", "1.5h"; units us, ms, s, m, h, d, w) and means that long before now. The API also takes a datetime
(naive ones are UTC) or an int (microseconds since the epoch).

`since` and `until` make the half-open window the engine applies to every run: a record counts when
since <= time < until. Records without a time are left out under a window (counted as `untimed`).
"""

from __future__ import annotations

import re
import time
from datetime import datetime, timezone
from typing import Union

__all__ = ["TimeArg", "duration_micros", "micros_of", "parse_time", "window_of"]

TimeArg = Union[str, int, datetime, None]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)

_UNITS = {"us": 1, "ms": 1_000, "s": 1_000_000, "m": 60_000_000, "h": 3_600_000_000, "d": 86_400_000_000,
          "w": 604_800_000_000}
_PART = re.compile(r"(\d+(?:\.\d+)?)(us|ms|s|m|h|d|w)")
_DURATION = re.compile(r"(?:\d+(?:\.\d+)?(?:us|ms|s|m|h|d|w))+")

# Microseconds a signed 64-bit engine time can hold.
_I64 = (-(1 << 63), (1 << 63) - 1)


def micros_of(moment: datetime) -> int:
    """A datetime as microseconds since the epoch; a naive one is taken as UTC."""
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    delta = moment - _EPOCH
    return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds


def _duration(text: str) -> int:
    """Microseconds of a duration such as "1h30m"; the text matched `_DURATION`."""
    total = 0
    for number, unit in _PART.findall(text):
        # Whole numbers stay exact whatever their size; a fraction is rounded to the microsecond.
        amount = int(number) * _UNITS[unit] if "." not in number else round(float(number) * _UNITS[unit])
        total += amount
    return total


def duration_micros(text: str) -> int | None:
    """Microseconds of a duration such as "1h30m", or None when `text` is not one."""
    given = text.strip()
    return _duration(given) if _DURATION.fullmatch(given) else None


def parse_time(text: str, now: int | None = None) -> int:
    """The instant `text` names, in microseconds since the epoch: an ISO 8601 time, or a duration before `now`
    (microseconds; the current time when None). Raises ValueError naming what was given and what is accepted."""
    given = text.strip()
    if _DURATION.fullmatch(given):
        if now is None:
            now = time.time_ns() // 1000
        value = now - _duration(given)
    else:
        iso = given[:-1] + "+00:00" if given[-1:] in ("Z", "z") else given
        try:
            value = micros_of(datetime.fromisoformat(iso))
        except ValueError:
            raise ValueError(f"not a time or a duration: {text!r} (give an ISO 8601 time such as "
                             "2024-05-01T12:00:00Z, or a duration before now such as 30m, 2h, 1d)") from None
    if not _I64[0] <= value <= _I64[1]:
        raise ValueError(f"the time {text!r} is out of range")
    return value


def _bound(value: TimeArg, name: str, now: int) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a str, an int (microseconds), a datetime or None, not bool")
    if isinstance(value, int):
        return value
    if isinstance(value, datetime):
        return micros_of(value)
    if isinstance(value, str):
        return parse_time(value, now)
    raise TypeError(f"{name} must be a str, an int (microseconds), a datetime or None, not {type(value).__name__}")


def window_of(since: TimeArg, until: TimeArg, now: int | None = None) -> tuple[int | None, int | None] | None:
    """The window `[since, until)` in microseconds, or None when neither bound is given. Durations of both count
    back from the same `now`. A window whose start is not before its end is refused: it would hold no record."""
    if since is None and until is None:
        return None
    if now is None:
        now = time.time_ns() // 1000
    start, end = _bound(since, "since", now), _bound(until, "until", now)
    if start is not None and end is not None and start >= end:
        raise ValueError(f"since ({since}) must be before until ({until})")
    return (start, end)
