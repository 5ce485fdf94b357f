"""Rules the engine owns that the Python side must follow without an engine call to ask: each is copied here once,
and a test pins it to the engine's own output, so a change in the engine that this copy misses fails there.

- the severity levels and the most severe of a level count;
- the magic bytes by which the engine recognises gzip and zstd input;
- the state file's header: where a save through this package keeps the log format;
- the plan's cut of a run into work items (whole files, byte ranges of large plain files);
- the counting pass's fold of item counts into one run, and the key order of a counting result.
"""

from __future__ import annotations

import gzip
from dataclasses import dataclass
import json
import os
import stat
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    from tessera.types import TemplateColumns

# Severity levels, least severe first: the engine's `level_names`.
LEVELS = ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL")

GZIP_MAGIC = b"\x1f\x8b"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def most_severe(levels: Mapping[str, int]) -> str | None:
    """The most severe level with records, None when none has any."""
    for name in reversed(LEVELS):
        if levels.get(name):
            return name
    return None


# ---------------------------------------------------------------------------------------------------------------
# State header

# Header bytes read from a state file: the JSON header line is at most 64 KiB, and the binary header texts are at
# most 4 KiB each.
STATE_HEADER_MAX = 1 << 17
BINARY_STATE_MAGIC = b"TSSTATE\0"


@dataclass(frozen=True)
class SavedHeader:
    """What a state file's header tells: its `format` text and the miner parameters it was mined with (`depth`,
    `sim_th`, `max_children`, `max_templates`), and its template and overflow-template counts."""

    format_text: bytes | None
    miner: dict[str, int | float]
    templates: int
    overflow: int


def _leb128(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while pos < len(data) and shift < 64:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return value, pos


def saved_header(path: str) -> SavedHeader | None:
    """The header of a state file (gzip-compressed or not, JSON or binary), or None when the file cannot be read or
    its header is not one (the engine reports an unreadable state in its own words)."""
    try:
        with open(path, "rb") as f:
            head = f.read(2)
            f.seek(0)
            if head == GZIP_MAGIC:
                with gzip.GzipFile(fileobj=f) as z:
                    data = z.read(STATE_HEADER_MAX)
            else:
                data = f.read(STATE_HEADER_MAX)
    except (OSError, EOFError):
        return None
    if data.startswith(BINARY_STATE_MAGIC):
        # Magic, schema u16, algo_version u32, contract u32, then four texts, each a LEB128 length and its bytes:
        # tessera_version, config_hash, masks, format; then depth, threshold_micro, max_children, max_templates,
        # node, template and overflow counts as LEB128 numbers.
        pos = 18
        text = b""
        for _ in range(4):
            size, pos = _leb128(data, pos)
            text = data[pos:pos + size]
            pos += size
        numbers = []
        for _ in range(7):
            value, pos = _leb128(data, pos)
            numbers.append(value)
        depth, micro, children, limit, _, templates, overflow = numbers
        return SavedHeader(text, _miner(depth, micro, children, limit), templates, overflow)
    if data.startswith(b"{"):
        try:
            header = json.loads(data.split(b"\n", 1)[0])
        except (ValueError, RecursionError):
            return None
        if not isinstance(header, dict):
            return None
        described = header.get("format")
        format_text = described.encode("utf-8", "surrogatepass") if isinstance(described, str) else None
        try:
            miner, counts = header["miner"], header["counts"]
            return SavedHeader(format_text, _miner(int(miner["depth"]), int(miner["threshold_micro"]),
                                            int(miner["max_children"]), int(miner["max_templates"])),
                               int(counts["clusters"]), int(counts["overflow"]))
        except (KeyError, TypeError, ValueError):
            return SavedHeader(format_text, {}, 0, 0)
    return None


def _miner(depth: int, threshold_micro: int, max_children: int, max_templates: int) -> dict[str, int | float]:
    return {"depth": depth, "sim_th": threshold_micro / 1e6, "max_children": max_children,
            "max_templates": max_templates}


def saved_format_text(path: str) -> bytes | None:
    """The `format` text of a state file's header (gzip-compressed or not, JSON or binary), or None when the file
    cannot be read or its header has none."""
    header = saved_header(path)
    return header.format_text if header is not None else None


# ---------------------------------------------------------------------------------------------------------------
# The plan's cut

# The chunked strategy's default cut of large plain files.
DEFAULT_CHUNK_BYTES = 67108864


def plan_cut(path: str, chunk_bytes: int) -> tuple[int, int]:
    """(items, size) of `path` as the engine's plan cuts it: compressed files, streams and files that hold more than
    they report are one item; a sized plain file of n bytes is ceil(n / chunk_bytes) items, none when empty."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            return 1, 0
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        # Left to the worker's engine, whose error names the file.
        return 1, 0
    size = st.st_size
    if head.startswith(GZIP_MAGIC) or head == ZSTD_MAGIC or len(head) > size:
        return 1, size
    if size == 0:
        return 0, 0
    return (size + chunk_bytes - 1) // chunk_bytes, size


# ---------------------------------------------------------------------------------------------------------------
# The counting fold

# The key order of a counting result (`match_state`, `check_state`).
COUNTING_KEYS = ("runs", "templates", "unmatched", "pooled", "model", "new_templates", "unparsed_templates", "metrics",
                 "level_names")


class CountTotals:
    """Counts of one run added by template id, as the engine's counting pass would have gathered them in item
    order: counts and levels added, first the smallest, last the largest, the example of the earliest item."""

    def __init__(self) -> None:
        self.rows: dict[str, list[Any]] = {}  # id -> [text, count, first, last, levels, example]
        self.unmatched: dict[int, int] = {}

    def add(self, columns: TemplateColumns, unmatched: Sequence[tuple[int, int]] | None) -> None:
        run = columns["runs"][0]
        for i, tid in enumerate(columns["ids"]):
            first, last, example = run["first"][i], run["last"][i], run["examples"][i]
            row = self.rows.get(tid)
            if row is None:
                self.rows[tid] = [columns["texts"][i], run["counts"][i], first, last, dict(run["levels"][i]), example]
                continue
            row[1] += run["counts"][i]
            if first is not None:
                row[2] = first if row[2] is None else min(row[2], first)
                row[3] = last if row[3] is None else max(row[3], last)
            for name, n in run["levels"][i].items():
                row[4][name] = row[4].get(name, 0) + n
            if row[5] is None:
                row[5] = example
        for tokens, records in unmatched or ():
            self.unmatched[tokens] = self.unmatched.get(tokens, 0) + records

    def columns(self) -> TemplateColumns:
        # The result's order: total count, largest first, then text byte-wise.
        order = sorted(self.rows.items(), key=lambda kv: (-kv[1][1], kv[1][0].encode()))
        levels = [{name: r[4][name] for name in LEVELS if r[4].get(name)} for _, r in order]
        return cast(
            "TemplateColumns",
            {
                "ids": [tid for tid, _ in order],
                "texts": [r[0] for _, r in order],
                "runs": [
                    {
                        "counts": [r[1] for _, r in order],
                        "first": [r[2] for _, r in order],
                        "last": [r[3] for _, r in order],
                        "levels": levels,
                        "level": [most_severe(lv) for lv in levels],
                        "examples": [r[5] for _, r in order],
                    }
                ],
            },
        )
