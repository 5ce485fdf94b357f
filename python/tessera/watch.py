"""Watching growing log files: records are mined (or checked against a saved state) as they are written.

`Follower` follows one path as `tail -F` does. It reads what was appended since its last look, up to the last line
feed (a line still being written waits for its end). When the path comes to name another file (the log was
rotated by renaming it and creating a new one), the old file is first read to its end, then the new one from its
first byte; when the file shrinks below what was read (truncated in place, as `copytruncate` does), it is read
again from its first byte. A path that does not exist yet is waited for. So no line written before a rotation is
lost, and none is read twice.

`Watcher` feeds the lines of its followers, in the order of the paths, to one incremental miner (`NativeMiner`):
one run, as `mine` reads the files of one run. After each round it tells the templates that appeared, each with its
level and its first record. A multi-line record is closed when the next record starts; at a switch between files and
at the end of a watch the open record is closed too, since its lines cannot continue in another file.

Lines reach the miner as text: bytes that are not UTF-8 become U+FFFD, as they do in every text the engine returns.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from tessera import _core

if TYPE_CHECKING:
    from tessera.types import MinerRequest

__all__ = ["Follower", "NewTemplate", "Watcher"]

# Bytes read from a file at a time, and the longest line kept (the engine's limit: the rest of a longer line is
# dropped up to its line feed).
READ_BYTES = 1 << 20
MAX_LINE = 16 << 20


class Follower:
    """One followed path: its open file, the position read up to, and the start of a line not yet ended."""

    def __init__(self, path: str, from_start: bool = True) -> None:
        self.path = path
        self._fd: Optional[int] = None
        self._id: Optional[tuple[int, int]] = None
        self._pos = 0
        self._partial = b""
        self._skipping = False
        self._open(from_start)

    def _open(self, from_start: bool) -> bool:
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return False
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            os.close(fd)
            raise IsADirectoryError(f"cannot watch '{self.path}': it is a directory")
        self._fd, self._id = fd, (st.st_dev, st.st_ino)
        self._pos = 0 if from_start or not stat.S_ISREG(st.st_mode) else st.st_size
        self._partial, self._skipping = b"", False
        return True

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def poll(self) -> tuple[list[str], bool]:
        """The complete lines written since the last poll (without their line feeds; bytes that are not UTF-8 as
        U+FFFD), and whether the lines came from another file than the previous poll's last lines (a rotation or
        truncation happened before them)."""
        lines: list[str] = []
        switched = False
        if self._fd is None:
            if not self._open(True):
                return lines, False
            switched = True
        assert self._fd is not None
        st = os.fstat(self._fd)
        if stat.S_ISREG(st.st_mode) and st.st_size < self._pos:
            # Truncated in place: what is there now was written after the truncation.
            self._pos, self._partial, self._skipping = 0, b"", False
            switched = True
        self._read(lines)
        try:
            now = os.stat(self.path)
            renamed = (now.st_dev, now.st_ino) != self._id
        except FileNotFoundError:
            renamed = False  # rotated away, its successor not created yet: keep reading the old file
        if renamed:
            # Read the old file to its end (lines written before the rotation), then take the new one.
            self._read(lines)
            if self._partial and not self._skipping:
                lines.append(_text(self._partial))
            self.close()
            if self._open(True):
                self._read(lines)
            switched = True
        return lines, switched

    def _read(self, lines: list[str]) -> None:
        assert self._fd is not None
        while True:
            data = os.pread(self._fd, READ_BYTES, self._pos)
            if not data:
                return
            self._pos += len(data)
            self._cut(data, lines)
            if len(data) < READ_BYTES:
                return

    def _cut(self, data: bytes, lines: list[str]) -> None:
        start = 0
        if self._partial or self._skipping:
            nl = data.find(b"\n")
            if nl < 0:
                if not self._skipping:
                    self._partial += data
                    if len(self._partial) > MAX_LINE:
                        lines.append(_text(self._partial[:MAX_LINE]))
                        self._partial, self._skipping = b"", True
                return
            if not self._skipping:
                lines.append(_text((self._partial + data[:nl])[:MAX_LINE]))
            self._partial, self._skipping = b"", False
            start = nl + 1
        last = data.rfind(b"\n", start)
        if last >= start:
            # The whole block decoded and cut at once (a line feed never falls inside a UTF-8 sequence); the miner
            # keeps the first MAX_LINE bytes of a longer line, as the engine's reader does.
            lines.extend(data[start:last].decode("utf-8", "replace").split("\n"))
            start = last + 1
        if start < len(data):
            self._partial = data[start:]
            if len(self._partial) > MAX_LINE:
                lines.append(_text(self._partial[:MAX_LINE]))
                self._partial, self._skipping = b"", True


def _text(line: bytes) -> str:
    return line.decode("utf-8", "replace")


@dataclass(frozen=True)
class NewTemplate:
    """A template that appeared while watching: its id, text, level (None without one) and first record."""

    id: str
    text: str
    level: Optional[str]
    example: Optional[str]


class Watcher:
    """Followers of `paths` feeding one `NativeMiner` built from `request`."""

    def __init__(self, request: MinerRequest, paths: Sequence[str], from_start: bool = True) -> None:
        self.miner = _core.NativeMiner(request)
        self.followers = [Follower(p, from_start) for p in paths]
        self.lines = 0
        self._last: Optional[int] = None
        # The templates of a loaded state are not new.
        self.miner.new_templates()

    def step(self) -> int:
        """Reads every path once and mines the complete lines; returns the number of lines read."""
        count = 0
        for i, follower in enumerate(self.followers):
            lines, switched = follower.poll()
            if not lines:
                continue
            if self._last != i or switched:
                # A record cannot continue across files.
                self.miner.flush()
            self._last = i
            self.miner.add_lines(lines)
            count += len(lines)
        self.lines += count
        return count

    def new_templates(self) -> list[NewTemplate]:
        """The templates created since the previous call, in creation order, with their level and first record."""
        texts = self.miner.new_templates()
        if not texts:
            return []
        raw: Any = self.miner.result()
        columns = raw["templates"]
        run = columns["runs"][0]
        by_text = {t: i for i, t in enumerate(columns["texts"])}
        out = []
        for text in texts:
            i = by_text.get(text)
            if i is None:
                continue  # evicted again within the round
            out.append(NewTemplate(columns["ids"][i], text, run["level"][i], run["examples"][i]))
        return out

    def finish(self) -> None:
        """Mines the open record and closes the files."""
        self.miner.flush()
        for follower in self.followers:
            follower.close()

    def save(self, path: str, state_format: Optional[str] = None) -> None:
        """Writes the miner to `path` atomically (the engine writes a temporary file and renames it)."""
        self.miner.save_state(path, state_format)  # type: ignore[arg-type]


def watch_loop(watcher: Watcher, *, interval: float, on_new: Callable[[NewTemplate], bool],
               on_save: Callable[[], None], save_every: float, stop: Callable[[], bool]) -> bool:
    """Steps `watcher` every `interval` seconds (at once again while lines keep coming) until `stop()` answers true
    or `on_new` answers false for a new template (then returns False); calls `on_save` every `save_every` seconds
    when something was mined since the last save."""
    import time

    last_save = time.monotonic()
    dirty = False
    while not stop():
        count = watcher.step()
        dirty = dirty or count > 0
        for template in watcher.new_templates():
            if not on_new(template):
                return False
        now = time.monotonic()
        if dirty and now - last_save >= save_every:
            on_save()
            last_save, dirty = now, False
        if count == 0:
            time.sleep(interval)
    return True
