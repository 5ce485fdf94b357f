"""Shared fixtures: a valid request builder, small log files, and two days of an application's log."""

import contextlib
import gzip
import os
import signal
import threading
import time

import pytest

from tessera import Format, _core


def make_request(runs, **overrides):
    """A valid `mine` request over `runs`; `overrides` replace or add top-level keys."""
    request = {
        "runs": runs,
        "format": {"kind": "plain", "record_start": None, "ts_format": None, "multiline": False},
        "masks": _core.default_masks() if hasattr(_core, "default_masks") else [],
        "mining": {
            "delimiters": " ",
            "on_full": None,
            "depth": 4,
            "sim_th": 0.4,
            "max_children": 100,
            "max_templates": 1000,
        },
        "execution": {"strategy": "sequential"},
        "recount": False,
    }
    request.update(overrides)
    return request


def holds_open(pid, path):
    """Whether process `pid` has `path` open (on a system without /proc: after a second)."""
    fds = f"/proc/{pid}/fd"
    if not os.path.isdir(fds):
        time.sleep(1.0)
        return True
    try:
        return any(os.readlink(os.path.join(fds, fd)) == os.path.realpath(path) for fd in os.listdir(fds))
    except OSError:  # a descriptor closed while it was read, or the process ended
        return False


def wait_until_open(pid, path, timeout=60.0):
    """Waits until process `pid` has `path` open: a command that reads it is past its start-up, so a
    signal sent then reaches the command rather than an interpreter still starting on a loaded machine."""
    deadline = time.monotonic() + timeout
    while not holds_open(pid, path):
        assert time.monotonic() < deadline, f"{path} was not opened within {timeout} s"
        time.sleep(0.01)


@contextlib.contextmanager
def sigint_midway(total_bytes, fraction=0.05):
    """Yields `(progress, sent)`: a progress callable for the call under test, and a list that gets the
    monotonic time of the SIGINT. Once `progress` has counted `fraction` of `total_bytes`, another thread
    sends SIGINT to this process: the call is then known to be under way, however fast or loaded the
    machine, and the signal comes from outside the callable, so the engine's own signal test must see it."""
    consumed = [0]
    reached, done, sent = threading.Event(), threading.Event(), []

    def progress(n):
        consumed[0] += n
        if consumed[0] >= total_bytes * fraction:
            reached.set()

    def interrupt():
        if reached.wait(120) and not done.is_set():
            time.sleep(0.02)  # the callable returns to the engine first
            if not done.is_set():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        yield progress, sent
    finally:
        done.set()
        reached.set()
        thread.join()


@pytest.fixture
def write_log(tmp_path):
    """Writes `text` (str or bytes) to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(text, name=None):
        path = tmp_path / (name or f"log{next(counter)}.log")
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)

    return write


PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) \[(?P<thread>[^\]]+)\] (?P<message>.*)$"
REGEX = Format.regex(PATTERN, multiline=True)

# Two days of an application: yesterday's shapes, today's with one new ERROR shape, one gone, one much louder.
YESTERDAY = "".join(
    f"2026-12-01T08:{i // 60:02d}:{i % 60:02d}.000Z INFO [w{i % 3}] user u{i % 7} logged in from 10.0.0.{i % 9}\n"
    + (f"2026-12-01T08:{i // 60:02d}:{i % 60:02d}.500Z WARN [w1] slow query took {i}ms on table orders\n"
       if i % 4 == 0 else "")
    + (f"2026-12-01T08:{i // 60:02d}:{i % 60:02d}.700Z INFO [w2] cache warmed with {i} entries\n"
       if i % 10 == 0 else "")
    for i in range(120)
)
TODAY = "".join(
    f"2026-12-02T09:{i // 60:02d}:{i % 60:02d}.000Z INFO [w{i % 3}] user u{i % 5} logged in from 10.0.1.{i % 9}\n"
    + (f"2026-12-02T09:{i // 60:02d}:{i % 60:02d}.500Z WARN [w1] slow query took {i}ms on table orders\n")
    + (f"2026-12-02T09:{i // 60:02d}:{i % 60:02d}.900Z ERROR [w0] payment {i} failed\n"
       "Traceback (most recent call last):\n"
       '  File "pay.py", line 12, in charge\n'
       "ValueError: card declined\n" if i % 20 == 0 else "")
    for i in range(120)
)


@pytest.fixture
def days(tmp_path):
    """Yesterday's log gzip-compressed, today's plain (with multi-line tracebacks)."""
    before = tmp_path / "yesterday.log.gz"
    with gzip.open(before, "wt") as f:
        f.write(YESTERDAY)
    after = tmp_path / "today.log"
    after.write_text(TODAY)
    return str(before), str(after)
