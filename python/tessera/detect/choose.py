"""Choosing the format of a sample: the library's layouts, JSON, logfmt and the inferred header scored against each
other, and the winner checked in the engine."""

from __future__ import annotations

import os
from typing import Optional, Sequence

from tessera.detect.detected import DetectedFormat
from tessera.detect.header import SHARED
from tessera.detect.infer import _detect_json, _detect_logfmt, _infer_header, _LOGFMT_START, _reads
from tessera.detect.layouts import LAYOUTS, Layout
from tessera.detect.sample import SAMPLE_BYTES, _cut_sample, check_text, read_sample, sample_lines
from tessera.detect.score import MAJORITY, _fits, _Score, _score
from tessera.formats.fields import regex_fields

# Layouts are first scored on the head of the sample; the best few are then scored on all of it.
HEAD_LINES = 200
FINALISTS = 6
# The engine checks the chosen layout's time formats on this head of the sample.
ENGINE_LINES = 256
ENGINE_BYTES = 64 << 10


def _engine_check(layout: Layout, data: bytes, multiline: bool) -> tuple[Optional[str], bool]:
    """Compile the layout in the engine and pick the time format that reads the most sample times. Returns the
    time format and whether the engine accepted the pattern."""
    from tessera import _core

    time_group, level_group = layout.groups()
    best, best_timed = layout.ts_formats[0], -1
    # The head of the sample is enough to compare time formats.
    end = -1
    for _ in range(ENGINE_LINES):
        end = data.find(b"\n", end + 1)
        if end < 0 or end >= ENGINE_BYTES:
            break
    if 0 <= end < len(data) - 1:
        data = data[: end + 1]
    if len(data) > ENGINE_BYTES:
        cut = data.rfind(b"\n", 0, ENGINE_BYTES)
        data = data[: cut + 1] if cut >= 0 else data[:ENGINE_BYTES]
    if layout in LAYOUTS and (time_group is None or len(layout.ts_formats) == 1):
        # The library's patterns are known to compile; nothing to choose.
        return best, True
    for ts in layout.ts_formats:
        fmt = regex_fields(layout.pattern, "message", time_group, level_group, ts, multiline,
                           level_aliases=layout.level_aliases)
        try:
            report = _core.inspect_sample(data, fmt, 200)
        except _core.CoreFormatError:
            return None, False
        if time_group is None or len(layout.ts_formats) == 1:
            return ts, True
        timed = sum(1 for r in report["shown"] if r["time"] is not None)
        if timed > best_timed:
            best, best_timed = ts, timed
    return best, True


def _cuts_further(a: Layout, b: Layout, lines: Sequence[str]) -> bool:
    """Whether layout `a` starts the message later than layout `b` on nearly every line both explain, and never
    earlier."""
    later = both = 0
    for line in lines:
        ma, mb = a.regex.match(line), b.regex.match(line)
        if ma and mb:
            both += 1
            if ma.start("message") < mb.start("message"):
                return False
            later += ma.start("message") > mb.start("message")
    return both > 0 and later >= SHARED * both


def detect_sample(data: bytes, truncated: bool = False,
                  layouts: Sequence[Layout] = LAYOUTS) -> DetectedFormat:
    """Choose the format of a log from a sample of its first bytes (already decompressed)."""
    data = _cut_sample(data, truncated)
    lines = sample_lines(data, False)
    n = len(lines)
    if n == 0:
        return DetectedFormat(name="plain", kind="plain", note="the sample is empty", lines=0)

    json_format = _detect_json(lines) if lines[0].lstrip().startswith("{") or \
        sum(ln.lstrip().startswith("{") for ln in lines[:50]) * 2 > min(n, 50) else None
    if json_format is not None and json_format.explained >= MAJORITY * n:
        return json_format

    candidates: list[tuple[_Score, int, Layout]] = []
    # A first pass on the head of the sample keeps the scoring cheap: only the layouts that explain the most of the
    # first lines are scored on the whole sample.
    head = lines[:HEAD_LINES]
    ranked = []
    for rank, layout in enumerate(layouts):
        s = _score(layout.regex, head)
        if s.header and s.explained >= 0.3 * len(head):
            ranked.append((s.explained, rank, layout))
    ranked.sort(key=lambda c: (-c[0], c[1]))
    for _, rank, layout in ranked[:FINALISTS] if len(head) < n else ranked:
        s = _score(layout.regex, lines)
        if _fits(s, n):
            candidates.append((s, rank, layout))

    logfmt = _detect_logfmt(lines) if sum(1 for ln in head if _LOGFMT_START.match(ln)) * 2 > len(head) else None
    if logfmt is not None:
        s = _score(logfmt.regex, lines)
        if _fits(s, n):
            candidates.append((s, len(layouts), logfmt))

    best = max(candidates, key=lambda c: (c[0].explained, -c[1])) if candidates else None
    # The inferred header replaces the best library layout when it explains more lines, or as many and reads a
    # time or a level that the library layout leaves in the message, or reads as much and cuts more of the header
    # off the message on nearly every line.
    inferred = _infer_header(lines)
    if inferred is not None:
        s = _score(inferred.regex, lines)
        if _fits(s, n) and (best is None or s.explained > best[0].explained or (
                s.explained == best[0].explained and (_reads(inferred) > _reads(best[2]) or (
                    _reads(inferred) >= _reads(best[2]) and _cuts_further(inferred, best[2], head))))):
            best = (s, len(layouts) + 1, inferred)

    if best is None:
        return DetectedFormat(name="plain", kind="plain", lines=n,
                              note="no layout explains a clear majority of the sample")
    score, _, layout = best
    multiline = score.continuation > 0 or layout.multiline
    ts_format, ok = _engine_check(layout, data, multiline)
    if not ok:
        return DetectedFormat(name="plain", kind="plain", lines=n,
                              note=f"the engine refused the {layout.name} layout")
    time_group, level_group = layout.groups()
    return DetectedFormat(name=layout.name, kind="regex", description=layout.description, pattern=layout.pattern,
                          time_group=time_group, level_group=level_group, ts_format=ts_format, multiline=multiline,
                          level_aliases=layout.level_aliases, explained=score.explained, lines=n)


def detect_stdin() -> DetectedFormat:
    """Recognise the format of standard input from its first bytes, which the next call that reads standard input
    reads again (`tessera.detect.stream`)."""
    from tessera.detect.stream import stdin_head
    from tessera.formats.named import user_layouts

    data = stdin_head(SAMPLE_BYTES + 1)
    truncated = len(data) > SAMPLE_BYTES
    if truncated:
        data = data[:SAMPLE_BYTES]
    check_text(data, "-")
    return detect_sample(data, truncated, layouts=(*user_layouts(), *LAYOUTS))


def detect_format(path: str | os.PathLike[str]) -> DetectedFormat:
    """Recognise the format of the log file at `path` (plain, gzip, zstd, xz or bzip2) from a sample of its first
    lines. Returns a `DetectedFormat`; its `to_request()` is the `format` dict of a mining request. A file that
    holds binary data rather than text raises `CoreSourceError`."""
    data = read_sample(os.fspath(path), SAMPLE_BYTES + 1)
    truncated = len(data) > SAMPLE_BYTES
    if truncated:
        data = data[:SAMPLE_BYTES]
    check_text(data, os.fspath(path))
    from tessera.formats.named import user_layouts

    return detect_sample(data, truncated, layouts=(*user_layouts(), *LAYOUTS))
