"""Reading the sample of a log: the first bytes of a file, decompressed when it is gzip or zstd, cut into lines as
the engine cuts them."""

from __future__ import annotations

import gzip
from typing import BinaryIO

from tessera._engine_rules import GZIP_MAGIC, ZSTD_MAGIC
from tessera.detect._zstd import read_zstd

# How much of the input is looked at: whichever limit comes first.
SAMPLE_BYTES = 1 << 20
SAMPLE_LINES = 2000
# Only this many bytes of each line are scored.
MAX_SCORED_LINE = 4096



def read_sample(path: str, limit: int = SAMPLE_BYTES) -> bytes:
    """The first `limit` bytes of a log file's content, decompressed when the file is gzip or zstd (recognised by
    their magic bytes, as the engine does). Only the start of the file is read."""
    with open(path, "rb") as f:
        magic = f.read(4)
        f.seek(0)
        if magic[:2] == GZIP_MAGIC:
            try:
                with gzip.GzipFile(fileobj=f) as z:
                    return z.read(limit)
            except (OSError, EOFError):
                # A truncated or corrupt stream: keep what decodes.
                f.seek(0)
                return _read_gzip_prefix(f, limit)
        if magic == ZSTD_MAGIC:
            return read_zstd(f, limit)
        return f.read(limit)


def _read_gzip_prefix(f: BinaryIO, limit: int) -> bytes:
    import zlib

    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = bytearray()
    while len(out) < limit:
        chunk = f.read(1 << 16)
        if not chunk:
            break
        try:
            out += d.decompress(chunk, limit - len(out))
        except zlib.error:
            break
    return bytes(out[:limit])


def sample_lines(data: bytes, truncated: bool, max_lines: int = SAMPLE_LINES) -> list[str]:
    """The sample cut into lines as the engine cuts them (byte-order mark and carriage returns removed), blank
    lines dropped; an incomplete last line is dropped when the sample was cut short."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    raw = data.split(b"\n")
    if truncated and len(raw) > 1:
        raw.pop()
    lines = []
    for line in raw[: max_lines]:
        if line.endswith(b"\r"):
            line = line[:-1]
        if line.strip(b" \t\n\x0b\x0c\r"):
            # Headers sit at the start of a line; a bounded prefix keeps the backtracking matcher cheap on
            # pathological lines.
            lines.append(line[:MAX_SCORED_LINE].decode("utf-8", "replace"))
    return lines


def _cut_sample(data: bytes, truncated: bool) -> bytes:
    """The sample up to its `SAMPLE_LINES`-th line feed, without an incomplete last line when it was cut short, so
    that the engine reads exactly the lines that were scored."""
    end = -1
    for _ in range(SAMPLE_LINES):
        end = data.find(b"\n", end + 1)
        if end < 0:
            break
    else:
        return data[: end + 1]
    if truncated:
        cut = data.rfind(b"\n")
        return data[: cut + 1] if cut >= 0 else data
    return data
