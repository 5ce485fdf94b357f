"""`tessera watch` on files that grow, rotate and are truncated while watched: every record is mined once, and the
watched state equals the state of mining the final files; `--check` ends at the first new template at its level."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import tessera
from tessera.watch import Follower


def _lines(tag, n):
    return "".join(f"request {tag}{i} served in {i % 97} ms by worker {i % 7}\n" for i in range(n))


def _marker(k):
    # A new template per phase: each marker has its own token count.
    return "phase reached" + " again" * k + "\n"


class _Watch:
    """A `tessera watch` process whose standard output is read line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "tessera", "watch", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.out = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.seen = []
        # Its files are open (and their ends taken) once it says so.
        self.wait_for("watching")

    def _read(self):
        for line in self.proc.stdout:
            self.out.put(line)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)
            self.out.put(line)

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.seen):
            try:
                self.seen.append(self.out.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                self.proc.kill()
                pytest.fail(f"the watch did not print {text!r}: {self.seen}")

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        time.sleep(0.2)
        return code, "".join(self.err)


def _state_body(path):
    """A state file's snapshot lines (its header names the time of the save)."""
    with open(path, encoding="utf-8") as f:
        header, *rest = f.read().split("\n")
    fields = json.loads(header)
    fields.pop("saved_at", None)
    fields.pop("created", None)
    return fields, rest[:-1] if rest and rest[-1] == "" else rest


def test_rotation_and_truncation_lose_nothing_and_count_nothing_twice(tmp_path):
    log = tmp_path / "app.log"
    state = tmp_path / "watched.json"
    log.write_text(_lines("a", 500) + _marker(1))
    w = _Watch(str(log), "--state", str(state), "--format", "plain", "--from-start", "--interval", "0.02",
               "--save-every", "0.5")
    w.wait_for("phase reached again")
    # Rotation by renaming: a writer that still holds the old file adds to it, then the new file starts.
    os.rename(log, tmp_path / "app.log.2")
    with open(tmp_path / "app.log.2", "a") as f:
        f.write(_lines("late", 40))
    with open(log, "w") as f:
        f.write(_lines("b", 300) + "a line written in two ")
        f.flush()
        time.sleep(0.2)
        f.write("parts ends here\n" + _marker(2))
    w.wait_for("phase reached again again")
    # Truncation in place (copytruncate): the copy keeps what was written, the file starts again, shorter.
    shutil.copyfile(log, tmp_path / "app.log.1")
    with open(log, "r+") as f:
        f.truncate(0)
    with open(log, "a") as f:
        f.write(_lines("c", 50) + _marker(3))
    w.wait_for("phase reached again again again")
    code, err = w.stop()
    assert code == 0, err
    assert "watch ended" in err
    # Mining the final files, rotated ones first, gives the same state.
    mined = tmp_path / "mined.json"
    result = tessera.mine(str(tmp_path / "app.log*"), format="plain", save=str(mined))
    assert result.run.records == 500 + 40 + 300 + 1 + 50 + 3
    assert _state_body(state) == _state_body(mined)


def test_check_exits_at_the_first_new_template_at_its_level(tmp_path):
    log = tmp_path / "svc.log"
    base = "".join(f"2026-12-01T08:00:{i % 60:02d}Z INFO job {i} done in {i % 13} ms\n" for i in range(200))
    log.write_text(base)
    state = tmp_path / "baseline.json"
    fmt = ["--format", "regex", "--pattern", r"^(?P<time>\S+) (?P<level>[A-Z]+) (?P<message>.*)$",
           "--time-group", "time", "--level-group", "level"]
    assert subprocess.run([sys.executable, "-m", "tessera", "mine", str(log), *fmt, "--save", str(state)],
                          capture_output=True).returncode == 0
    before = state.read_bytes()
    w = _Watch(str(log), "--state", str(state), "--check", "warn", "--interval", "0.02")
    with open(log, "a") as f:
        f.write("2026-12-01T08:01:00Z INFO job 7 done in 3 ms\n")
        f.write("2026-12-01T08:01:01Z INFO cache resized to 512 entries\n")
        f.flush()
    # An INFO template is told but does not end the check.
    w.wait_for("cache resized to")
    assert w.proc.poll() is None
    with open(log, "a") as f:
        f.write("2026-12-01T08:01:02Z ERROR disk /dev/sda1 failed\n")
    w.wait_for("new template at ERROR")
    assert w.proc.wait(timeout=60) == 1
    assert state.read_bytes() == before


def test_follower_waits_for_a_file_and_for_the_end_of_a_line(tmp_path):
    path = tmp_path / "late.log"
    f = Follower(str(path))
    assert f.poll() == ([], False)
    path.write_bytes(b"first\nsecond without end")
    assert f.poll() == (["first"], True)
    with open(path, "ab") as out:
        out.write(b" now\r\n\n\xff\xfe x\n")
    assert f.poll() == (["second without end now\r", "", "\ufffd\ufffd x"], False)
    f.close()
