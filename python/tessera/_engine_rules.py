"""Rules the engine owns that the Python side must follow without an engine call to ask: each is copied here once,
and a test pins it to the engine's own output, so a change in the engine that this copy misses fails there.

- the severity levels and the most severe of a level count;
- the magic bytes by which the engine recognises gzip and zstd input;
- the plan's cut of a run into work items (whole files, byte ranges of large plain files);
- the counting pass's fold of item counts into one run, and the key order of a counting result.
"""

from __future__ import annotations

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
XZ_MAGIC = b"\xfd7zXZ\x00"
# bzip2: "BZh", the block size digit, then the magic of the first block or of an empty stream's end.
BZIP2_BLOCKS = (b"\x31\x41\x59\x26\x53\x59", b"\x17\x72\x45\x38\x50\x90")
# The engine tells a source's compression from this many first bytes.
MAGIC_BYTES = 10


def compression_of(head: bytes) -> str | None:
    """The compression the engine reads `head` (a file's first `MAGIC_BYTES` bytes) as: "gzip", "zstd", "xz",
    "bzip2", or None for plain text."""
    if head.startswith(GZIP_MAGIC):
        return "gzip"
    if head.startswith(ZSTD_MAGIC):
        return "zstd"
    if head.startswith(XZ_MAGIC):
        return "xz"
    if len(head) >= 10 and head.startswith(b"BZh") and 0x31 <= head[3] <= 0x39 and head[4:10] in BZIP2_BLOCKS:
        return "bzip2"
    return None


def most_severe(levels: Mapping[str, int]) -> str | None:
    """The most severe level with records, None when none has any."""
    for name in reversed(LEVELS):
        if levels.get(name):
            return name
    return None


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
            head = f.read(MAGIC_BYTES)
    except OSError:
        # Left to the worker's engine, whose error names the file.
        return 1, 0
    size = st.st_size
    if compression_of(head) is not None or len(head) > size:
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
        self.rows: dict[str, list[Any]] = {}  # id -> [text, count, first, last, levels, example, display]
        self.displays = False
        self.unmatched: dict[int, int] = {}

    def add(self, columns: TemplateColumns, unmatched: Sequence[tuple[int, int]] | None) -> None:
        run = columns["runs"][0]
        shown = columns.get("displays", columns["texts"])
        self.displays = self.displays or "displays" in columns
        for i, tid in enumerate(columns["ids"]):
            first, last, example = run["first"][i], run["last"][i], run["examples"][i]
            row = self.rows.get(tid)
            if row is None:
                self.rows[tid] = [columns["texts"][i], run["counts"][i], first, last, dict(run["levels"][i]), example,
                                  shown[i]]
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
        displays = {"displays": [r[6] for _, r in order]} if self.displays and order else {}
        return cast(
            "TemplateColumns",
            {
                "ids": [tid for tid, _ in order],
                "texts": [r[0] for _, r in order],
                **displays,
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
