"""Reading the sample of a log: the first bytes of a file, decompressed when it is gzip, zstd, xz or bzip2, cut into
lines as the engine cuts them; a sample that is not text is refused."""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
from typing import Any, BinaryIO, cast

from tessera import _core
from tessera._engine_rules import MAGIC_BYTES, compression_of
from tessera.detect._zstd import read_zstd

# How much of the input is looked at: whichever limit comes first.
SAMPLE_BYTES = 1 << 20
SAMPLE_LINES = 2000
# Only this many bytes of each line are scored.
MAX_SCORED_LINE = 4096



def read_sample(path: str, limit: int = SAMPLE_BYTES) -> bytes:
    """The first `limit` bytes of a log file's content, decompressed when the file is gzip, zstd, xz or bzip2
    (recognised by their magic bytes, as the engine does). Only the start of the file is read."""
    with _opened(path) as f:
        # Peeked, not read, so that a pipe (which cannot seek back) is read from its first byte all the same.
        kind = compression_of(f.peek(MAGIC_BYTES)[:MAGIC_BYTES])
        if kind == "gzip":
            head = f.read(limit + (1 << 16)) if not f.seekable() else b""
            source: BinaryIO = io.BytesIO(head) if head else f
            try:
                with gzip.GzipFile(fileobj=source) as z:
                    return z.read(limit)
            except (OSError, EOFError):
                # A truncated or corrupt stream: keep what decodes.
                source.seek(0)
                return _read_gzip_prefix(source, limit)
        if kind == "zstd":
            return read_zstd(f, limit)
        if kind in ("xz", "bzip2"):
            return _read_prefix(lzma.LZMADecompressor() if kind == "xz" else bz2.BZ2Decompressor(), f, limit)
        return f.read(limit)


def _opened(path: str) -> io.BufferedReader:
    from tessera.inputs import is_url

    if not is_url(path):
        return open(path, "rb")
    from tessera.remote import open_object

    # Buffered for its peek; only the first blocks of the object are transferred.
    return cast(io.BufferedReader, open_object(path, 1 << 20))


def _read_prefix(d: "lzma.LZMADecompressor | bz2.BZ2Decompressor", f: BinaryIO, limit: int) -> bytes:
    """Up to `limit` decoded bytes of an xz or bzip2 stream; a damaged stream keeps what decodes before the fault."""
    out = bytearray()
    while len(out) < limit:
        if d.needs_input:
            chunk = f.read(1 << 16)
            if not chunk:
                break
        else:
            chunk = b""
        try:
            out += d.decompress(chunk, limit - len(out))
        except (OSError, EOFError, ValueError):
            break
        if d.eof:
            # The next stream of a concatenated file starts in the unused input.
            rest = d.unused_data
            d = lzma.LZMADecompressor() if isinstance(d, lzma.LZMADecompressor) else bz2.BZ2Decompressor()
            if rest:
                try:
                    out += d.decompress(rest, limit - len(out))
                except (OSError, EOFError, ValueError):
                    break
    return bytes(out[:limit])


# A sample is refused as binary when more than this share of its lines hold a NUL byte or invalid UTF-8.
BINARY_SHARE = 0.5


def check_text(data: bytes, name: str) -> None:
    """Raise `CoreSourceError` ("cannot read '{name}': ...") when the sample is not log text: most of its lines
    (blank lines aside) hold NUL bytes or are not valid UTF-8."""
    if b"\0" not in data:
        try:
            data.decode("utf-8")
            return
        except UnicodeDecodeError:
            pass
    lines = [ln for ln in data.split(b"\n") if ln.strip()]
    if not lines:
        return
    bad = 0
    for line in lines:
        if b"\0" in line:
            bad += 1
            continue
        try:
            line.decode("utf-8")
        except UnicodeDecodeError as e:
            # A sample cut inside a character is not a fault of the text.
            if e.start < len(line) - 3:
                bad += 1
    if bad > BINARY_SHARE * len(lines):
        raise _core.CoreSourceError(
            f"cannot read '{name}': binary data, not log text ({bad} of the first {len(lines)} lines hold NUL "
            "bytes or invalid UTF-8)")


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
