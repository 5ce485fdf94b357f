"""Ctrl-C and a failing progress callable end a call promptly, whatever the input is doing: silent pipes,
FIFOs without a writer, input without line feeds, the very end of the input."""

import inspect
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import make_request
from tessera import _core


def interrupted_within(seconds, call, *args):
    """Runs `call` with SIGINT sent after 0.3 s; asserts it raises KeyboardInterrupt within `seconds`."""
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(*args)
    finally:
        timer.cancel()
    # The sanitizer run (the module under AddressSanitizer, preloaded) is several times slower.
    slower = 4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1
    assert time.monotonic() - started < seconds * slower


def silent_pipe(tmp_path):
    r, w = os.pipe()  # the write end stays open and silent, like `sleep 12 | tessera mine -`
    return f"/dev/fd/{r}", lambda: (os.close(r), os.close(w))


def fifo_without_writer(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    return path, lambda: None


def endless_zeros(tmp_path):
    return "/dev/zero", lambda: None  # no line feed ever: one over-long line skipped forever


@pytest.mark.parametrize("source", [silent_pipe, fifo_without_writer, endless_zeros])
def test_ctrl_c_stops_reading_a_source_that_never_ends(tmp_path, source):
    path, close = source(tmp_path)
    try:
        interrupted_within(5, _core.mine, make_request([[path]]))
    finally:
        close()


def test_ctrl_c_is_honoured_while_standard_input_waits():
    proc = subprocess.Popen([sys.executable, "-m", "tessera", "mine", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Once the engine is loaded the command is about to read: a signal then reaches the command rather
        # than an interpreter still starting on a loaded machine. Then it waits on its input.
        maps, deadline = f"/proc/{proc.pid}/maps", time.monotonic() + 60
        while os.path.exists(maps) and "_core" not in open(maps).read():
            assert time.monotonic() < deadline, "the engine was not loaded within 60 s"
            time.sleep(0.01)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 130, (out, err)
    assert out == "" and "Traceback" not in err


@pytest.mark.parametrize("progress, exc", [
    (3, TypeError),  # not callable: fails at its only call, the final report of a small input
    (lambda n: 1 / 0, ZeroDivisionError),
    (lambda n: os.kill(os.getpid(), signal.SIGINT), KeyboardInterrupt),  # Ctrl-C during the last stretch
])
def test_the_first_error_of_the_progress_callable_ends_even_a_small_call(write_log, progress, exc):
    log = write_log("user ann logged in\n")
    with pytest.raises(exc):
        _core.mine(make_request([[log]]), progress)


def test_a_recursion_error_from_nested_calls_is_raised(write_log):
    # Each progress call mines again with the same callable, until Python's recursion limit is reached: the
    # RecursionError must come back out through every level.
    log = write_log("user ann logged in\n")

    def nested(n):
        _core.mine(make_request([[log]]), nested)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 60)
    try:
        with pytest.raises(RecursionError):
            nested(0)
    finally:
        sys.setrecursionlimit(limit)


def binary_coded_templates(n, side):
    # Template i spells i in binary, one token per bit: every template differs from every other in tokens that
    # half of them hold, so no token is rare and the set matchers score about n * n pairs.
    bits = max(1, (n - 1).bit_length())
    return [f"{side}{i} request took <*> ms " + " ".join(f"f{b}={(i >> b) & 1}" for b in range(bits))
            for i in range(n)]


def test_ctrl_c_stops_the_matchers():
    # Large enough to run for seconds.
    before, after = binary_coded_templates(20000, "b"), binary_coded_templates(20000, "a")
    interrupted_within(3, _core.match_templates, "jaccard", before, after, 0.05)
    interrupted_within(3, _core.compare_runs, before, [1] * len(before), len(before), after, [1] * len(after),
                       len(after), 2.0, 1, 1, "overlap", 0.05)


@pytest.mark.parametrize("strategy", ["sequential", "chunked"])
def test_ctrl_c_stops_masking_one_long_record_under_a_costly_rule(write_log, strategy):
    # One 3 MB line under a rule whose search keeps 900 copies alive at every byte, and whose DFA never settles
    # (its state is the last 900 bytes): masking it takes minutes, all inside one record.
    a_or_b = bytes(b"ab"[i % 2] for i in range(256))
    log = write_log(random.Random(3).randbytes(3_000_000).translate(a_or_b) + b"\n")
    rule = {"name": "run", "pattern": "a[ab]{1,900}c", "token": "<RUN>", "ascii": True, "check": None}
    request = make_request([[log]], masks=[rule], execution={"strategy": strategy, "threads": 2})
    interrupted_within(5, _core.mine, request)
