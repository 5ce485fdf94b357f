"""Formats that are not in the layout library: JSON lines, logfmt lines, and a header inferred from the shapes of
the leading fields of the lines."""

from __future__ import annotations

import json
import re
from collections import Counter
from typing import Iterable, Optional, Sequence

from tessera.detect.detected import DetectedFormat
from tessera.detect.layouts import CONTINUATION, ISO, LEVEL, Layout, _compiled
from tessera.detect.score import MAJORITY

# The inferred header is learnt from this many lines.
INFER_LINES = 500

# JSON member names tried for the message, the time and the level, in order of preference.
JSON_MESSAGE_KEYS = ("message", "msg", "MESSAGE", "log", "@message", "short_message", "@m", "text", "body",
                     "event", "Message", "@mt")
JSON_TIME_KEYS = ("time", "timestamp", "ts", "@timestamp", "__REALTIME_TIMESTAMP", "datetime", "date", "@t", "t",
                  "Timestamp", "asctime", "time_local")
JSON_LEVEL_KEYS = ("level", "severity", "lvl", "levelname", "loglevel", "PRIORITY", "log.level", "@l", "Level",
                   "severity_text")

_LOGFMT_PAIR = re.compile(r'([\w.@/-]+)=("(?:[^"\\]|\\.)*"|[^\s"]*)(?:\s+|$)')
_LOGFMT_START = re.compile(r"[\w.@/-]+=")
_LOGFMT_TIME_KEYS = ("time", "ts", "t", "timestamp", "date", "datetime", "@timestamp")
_LOGFMT_LEVEL_KEYS = ("level", "lvl", "severity", "loglevel")


def _detect_json(lines: Sequence[str]) -> Optional[DetectedFormat]:
    objects = []
    for line in lines:
        s = line.strip()
        if not s.startswith("{"):
            continue
        try:
            value = json.loads(s)
        except ValueError:
            continue
        if isinstance(value, dict):
            objects.append(value)
    if len(objects) < MAJORITY * len(lines):
        return None

    def best(keys: Iterable[str]) -> Optional[str]:
        counts = Counter(k for obj in objects for k in keys if k in obj)
        if not counts:
            return None
        top = max(counts.values())
        return next(k for k in keys if counts.get(k) == top)

    message = best(JSON_MESSAGE_KEYS)
    if message is None:
        return None
    with_message = [obj for obj in objects if message in obj]
    time_key, level_key = best(JSON_TIME_KEYS), best(JSON_LEVEL_KEYS)
    texts = [obj[message] for obj in with_message if isinstance(obj[message], str)]
    # Writers that split long messages end every complete one with a line feed.
    join = bool(texts) and sum(t.endswith("\n") for t in texts) * 2 > len(texts)
    return DetectedFormat(
        name="json", kind="json", description="JSON lines",
        message_keys=[message], time_keys=[time_key] if time_key else [], level_keys=[level_key] if level_key else [],
        join_unterminated=join, explained=len(with_message), lines=len(lines))


def _detect_logfmt(lines: Sequence[str]) -> Optional[Layout]:
    leads: list[tuple[str, ...]] = []
    quoted: dict[str, Counter[bool]] = {}
    pairs = 0
    for line in lines:
        pos, keys = 0, []
        lead_done = False
        lead: list[str] = []
        while True:
            m = _LOGFMT_PAIR.match(line, pos)
            if not m:
                break
            key, value = m.group(1), m.group(2)
            keys.append(key)
            if not lead_done and (key in _LOGFMT_TIME_KEYS or key in _LOGFMT_LEVEL_KEYS):
                lead.append(key)
                quoted.setdefault(key, Counter())[value.startswith('"')] += 1
            else:
                lead_done = True
            pos = m.end()
        if len(keys) >= 2:
            pairs += 1
            leads.append(tuple(lead))
    if pairs < MAJORITY * len(lines):
        return None
    header_keys, count = Counter(leads).most_common(1)[0]
    # Only a run of header keys shared by nearly every line makes a header.
    if count < 0.9 * len(leads):
        header_keys = ()
    parts = ["^"]
    seen_time = seen_level = False
    for key in header_keys:
        group = None
        if key in _LOGFMT_TIME_KEYS and not seen_time:
            group, seen_time = "time", True
        elif key in _LOGFMT_LEVEL_KEYS and not seen_level:
            group, seen_level = "level", True
        value_quoted = quoted[key][True] > quoted[key][False]
        inner = r'[^"]*' if value_quoted else r"[^\s\"]*"
        capture = f"(?P<{group}>{inner})" if group else inner
        parts.append(re.escape(key) + "=" + (f'"{capture}"' if value_quoted else capture) + r"\s+")
    parts.append(r"(?P<message>[\w.@/-]+=.*)")
    return Layout("logfmt", "".join(parts), description="logfmt key=value lines")


# Shapes of the leading fields of a line, for the inferred header. Each has a regex (matched at the field's start)
# and the time format of its text where it is a date or a time.
_SHAPES: tuple[tuple[str, str], ...] = (
    ("datetime", ISO),
    ("date", r"\d{4}-\d{2}-\d{2}|\d{4}/\d{2}/\d{2}|\d{4}\.\d{2}\.\d{2}"),
    ("time", r"\d{1,2}:\d{2}:\d{2}(?:[.,]\d{1,9})?"),
    ("level", r"\[" + LEVEL + r"\]:?|" + LEVEL + r":?(?=\s)"),
    ("namepid", r"[\w./-]+\[\d+\]:"),
    ("bracket", r"\[[^\]]*\]:?|\([^)]*\):?|<[^>]*>:?"),
    ("number", r"\d+:?(?=\s)"),
    ("name", r"[\w.$/-]+:(?=\s)"),
    ("host", r"[A-Za-z][\w.-]*(?=\s)"),
)
_SHAPE_RX = [(name, re.compile(rx)) for name, rx in _SHAPES]
_SEP = re.compile(r"[ \t]+(?:[|-][ \t]+)?")
_MAX_FIELDS = 8


def _shapes_of(line: str) -> list[tuple[str, str]]:
    """The leading fields of a line as (shape, separator after it) pairs."""
    out: list[tuple[str, str]] = []
    pos = 0
    hosts = 0
    while len(out) < _MAX_FIELDS:
        for name, rx in _SHAPE_RX:
            m = rx.match(line, pos)
            if m and m.end() > pos:
                break
        else:
            break
        if name == "host":
            # A bare word is a host name only right after the time of a line; elsewhere it starts the message.
            if hosts or not out or out[-1][0] not in ("time", "datetime"):
                break
            hosts += 1
        sep = _SEP.match(line, m.end())
        if not sep:
            break
        # Padding differs from line to line ("INFO  " and "ERROR "); only a separator mark counts.
        out.append((name, sep.group(0).strip() or " "))
        pos = sep.end()
    return out


_SHAPE_REGEX = {
    "datetime": ISO,
    "date": r"\d{4}[-/.]\d{2}[-/.]\d{2}",
    "time": r"\d{1,2}:\d{2}:\d{2}(?:[.,]\d{1,9})?",
    "level": r"\[?" + LEVEL + r"\]?:?",
    "namepid": r"[\w./-]+\[\d+\]:",
    "bracket": r"(?:\[[^\]]*\]|\([^)]*\)|<[^>]*>):?",
    "number": r"\d+:?",
    "name": r"[\w.$/-]+:",
    "host": r"[A-Za-z][\w.-]*",
}


def _reads(layout: Layout) -> set[str]:
    """Which of the time and the level a layout reads."""
    return {name for name in ("time", "level") if name in layout.regex.groupindex}


def _infer_header(lines: Sequence[str]) -> Optional[Layout]:
    """The longest run of leading field shapes shared by nearly every line (that is not a continuation)."""
    starts = [ln for ln in lines[:INFER_LINES] if not CONTINUATION.match(ln)]
    if not starts:
        return None
    shapes = [_shapes_of(ln) for ln in starts]
    need = 0.9 * len(starts)
    run: list[tuple[str, str]] = []
    for i in range(_MAX_FIELDS):
        counts = Counter(s[i] for s in shapes if len(s) > i and s[: i] == run)
        if not counts:
            break
        (shape, count) = counts.most_common(1)[0]
        if count < need:
            break
        run.append(shape)
    names = [name for name, _ in run]
    # Only a header with a time, a level or a program tag says anything; numbers and words alone do not.
    if not any(n in ("datetime", "date", "time", "level", "namepid") for n in names):
        return None
    parts = ["^"]
    i = 0
    level_done = time_done = False
    while i < len(run):
        name, sep = run[i]
        if name in ("date", "datetime", "time") and not time_done:
            if name == "date" and not sep.strip() and i + 1 < len(run) and run[i + 1][0] == "time":
                # A date and a time apart by blanks form one time field.
                parts.append(rf"(?P<time>{_SHAPE_REGEX['date']}[ \t]+{_SHAPE_REGEX['time']})")
                i += 1
                sep = run[i][1]
            else:
                parts.append(f"(?P<time>{_SHAPE_REGEX[name]})")
            time_done = True
        elif name == "level" and not level_done:
            parts.append(r"\[?(?P<level>" + LEVEL + r")\]?:?")
            level_done = True
        else:
            field_no = sum(1 for p in parts if p.startswith("(?P<f"))
            parts.append(f"(?P<f{field_no + 1}>{_SHAPE_REGEX[name]})")
        parts.append(r"[ \t]+" + (r"[|-][ \t]+" if sep.strip() else ""))
        i += 1
    parts.append("(?P<message>.*)")
    pattern = "".join(parts)
    ts_formats = _ts_formats_for(starts, pattern)
    return Layout("inferred", pattern, ts_formats, "header inferred from the sample: " + " ".join(names))


def _ts_formats_for(lines: Sequence[str], pattern: str) -> tuple[Optional[str], ...]:
    """Time formats worth trying on the time field of an inferred header (the engine reads ISO times itself)."""
    rx = _compiled(pattern)
    t = next((m.group("time") for m in map(rx.match, lines) if m and "time" in rx.groupindex), None)
    if t is None:
        return (None,)
    m = re.match(r"\d{4}([/.])\d{2}[/.]\d{2}", t)
    if m:
        date = f"%Y{m.group(1)}%m{m.group(1)}%d"
        if len(t) == 10:
            return (date,)
        return (f"{date} %H:%M:%S.%f", f"{date} %H:%M:%S,%f", f"{date} %H:%M:%S")
    if re.match(r"\d{1,2}:", t):
        return ("%H:%M:%S.%f", "%H:%M:%S,%f", "%H:%M:%S")
    return (None,)
