"""Sampling standard input: its first bytes are read for detection and then handed to the engine ahead of the rest,
so that nothing is lost or read twice.

Standard input is one per process, and so is its sample: `stdin_head()` reads it once and keeps it until a call
that reads standard input takes it back with `stdin_replayed()`. There, a regular file (`tessera mine - < log`) is
only sought back to where the sample began; a pipe or a terminal is put behind a new pipe for the length of the
call: a thread writes the sample into it and then copies the rest of the original input, and the engine reads that
pipe as its standard input.
"""

from __future__ import annotations

import os
import select
import stat
import threading
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from typing import Optional

from tessera.detect.sample import SAMPLE_BYTES, SAMPLE_LINES

# A live stream (`kubectl logs -f`) may never fill the sample: detection takes what came within this time.
SAMPLE_WAIT_S = 2.0
_COPY = 1 << 20

_lock = threading.Lock()
_head: Optional[bytes] = None
# For a regular file: where the sample began.
_seek_back: Optional[int] = None


def stdin_head(limit: int = SAMPLE_BYTES) -> bytes:
    """The first bytes of standard input (at most `limit`, `SAMPLE_LINES` lines, or what came within
    `SAMPLE_WAIT_S`), read once; they stay due to the next call that reads standard input."""
    global _head, _seek_back
    with _lock:
        if _head is None:
            fd = 0
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode):
                _seek_back = os.lseek(fd, 0, os.SEEK_CUR)
                _head = os.read(fd, limit)
                os.lseek(fd, _seek_back, os.SEEK_SET)
            else:
                _head = _read_stream(fd, limit)
        return _head


def _read_stream(fd: int, limit: int) -> bytes:
    out = bytearray()
    deadline = time.monotonic() + SAMPLE_WAIT_S
    while len(out) < limit and out.count(b"\n") < SAMPLE_LINES:
        wait = deadline - time.monotonic()
        if wait <= 0 or not select.select([fd], [], [], wait)[0]:
            break
        chunk = os.read(fd, min(limit - len(out), _COPY))
        if not chunk:
            break
        out += chunk
    return bytes(out)


@contextmanager
def stdin_replayed(paths: Iterable[str]) -> Iterator[None]:
    """For the length of a call that reads `paths`: when one of them is standard input and its sample was taken,
    standard input reads the sample and then the rest of the original input."""
    global _head, _seek_back
    with _lock:
        head, seek_back = _head, _seek_back
        if head is None or "-" not in paths:
            head = None
        else:
            _head = _seek_back = None
    if head is None or seek_back is not None:
        # Nothing sampled, or a file already sought back to the sample's start.
        yield
        return
    saved = os.dup(0)
    r, w = os.pipe()
    os.dup2(r, 0)
    os.close(r)
    thread = threading.Thread(target=_feed, args=(head, os.dup(saved), w), name="tessera-stdin", daemon=True)
    thread.start()
    try:
        yield
    finally:
        # The engine is done with the pipe: closing its reading end stops the feeder at its next write.
        os.dup2(saved, 0)
        os.close(saved)
        thread.join(timeout=1.0)


def _feed(head: bytes, source: int, sink: int) -> None:
    try:
        _write_all(sink, head)
        while True:
            chunk = os.read(source, _COPY)
            if not chunk:
                break
            _write_all(sink, chunk)
    except OSError:
        # The reader went away (the call ended early): what is left stays unread.
        pass
    finally:
        os.close(sink)
        os.close(source)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
