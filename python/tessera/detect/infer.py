"""Formats that are not in the layout library: JSON lines, logfmt lines, and a header inferred from the shapes of
the leading fields of the lines (`tessera.detect.header`)."""

from __future__ import annotations

import json
import re
from collections import Counter
from typing import Iterable, Optional, Sequence

from tessera.detect.detected import DetectedFormat
from tessera.detect.header import INFER_LINES, infer_header
from tessera.detect.layouts import CONTINUATION, Layout
from tessera.detect.score import MAJORITY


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


def _reads(layout: Layout) -> set[str]:
    """Which of the time and the level a layout reads."""
    return {name for name in ("time", "level") if name in layout.regex.groupindex}


def _infer_header(lines: Sequence[str]) -> Optional[Layout]:
    """The header nearly every line (that is not a continuation) shares, as a layout."""
    starts = [ln for ln in lines[:INFER_LINES] if not CONTINUATION.match(ln)]
    header = infer_header(starts)
    if header is None:
        return None
    return Layout("inferred", header.pattern, header.ts_formats,
                  "header inferred from the sample: " + " ".join(header.names), levels=header.levels)
