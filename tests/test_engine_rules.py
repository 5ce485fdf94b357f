"""The engine's rules that the Python side copies (tessera._engine_rules), each held against the engine's own output:
a change in the engine that the copy misses fails here."""

import gzip
import random
import shutil
import subprocess

import pytest

import tessera
from conftest import make_request
from tessera import _core
from tessera._engine_rules import (
    COUNTING_KEYS,
    LEVELS,
    CountTotals,
    most_severe,
    plan_cut,
    saved_format_text,
)

ZSTD = shutil.which("zstd")
PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) (?P<message>.*)$"
# Long enough that the header's format text needs a two-byte length.
LONG_PATTERN = r"^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z?) (?P<level>[A-Z]+) " + "(?:x)?" * 40 + \
    r"(?P<message>.*)$"


def timed(day, clock, level, text):
    return f"2026-12-{day:02d}T{clock}Z {level} {text}\n"


@pytest.mark.parametrize("state_format", ["json", "binary"])
@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_the_header_format_is_where_the_engine_writes_it(tmp_path, write_log, state_format, suffix):
    log = write_log(timed(1, "08:00:00", "INFO", "user ann logged in"))
    fmt = tessera.Format.regex(LONG_PATTERN, ts_format="%Y")
    path = tmp_path / f"state.{state_format}{suffix}"
    tessera.mine(log, format=fmt, save=path, state_format=state_format)
    assert saved_format_text(str(path)) == fmt.describe().encode()
    assert tessera.api.saved_format(path) == fmt.request()


def test_the_header_of_a_damaged_or_foreign_file_gives_no_format(tmp_path, write_log):
    log = write_log(timed(1, "08:00:00", "INFO", "user ann logged in"))
    path = tmp_path / "state.bin"
    tessera.mine(log, format=tessera.Format.regex(PATTERN), save=path, state_format="binary")
    data = path.read_bytes()
    cases = {
        "cut in its first length": data[:19],
        "not a state": b"plain text\n",
        "a JSON line without format": b'{"schema": 1}\n',
        "a broken gzip stream": gzip.compress(data)[:12],
    }
    for name, content in cases.items():
        broken = tmp_path / "broken"
        broken.write_bytes(content)
        assert tessera.api.saved_format(broken) is None, name


def cut_files(tmp_path, chunk):
    line = b"worker 7 finished job 1234 in 56 ms\n"
    # Compressed files several chunks long: the engine reads each as one item all the same.
    rng = random.Random(7)
    varied = b"".join(b"job %032x done\n" % rng.getrandbits(128) for _ in range(8 * chunk // 40))
    files = {
        "empty": b"",
        "one line": line,
        "exactly one chunk": line * (chunk // len(line)) + b"x" * (chunk % len(line)),
        "one byte over": line * (chunk // len(line)) + b"x" * (chunk % len(line) + 1),
        "several chunks": line * (3 * chunk // len(line) + 5),
        "gzip": gzip.compress(varied),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = tmp_path / f"{name.replace(' ', '_')}.log"
        paths[name].write_bytes(data)
    if ZSTD:
        plain = tmp_path / "for_zstd.log"
        plain.write_bytes(varied)
        subprocess.run([ZSTD, "-q", str(plain), "-o", str(tmp_path / "zstd.log")], check=True)
        paths["zstd"] = tmp_path / "zstd.log"
    return paths


def test_the_plan_cut_counts_the_items_the_engine_cuts(tmp_path):
    chunk = 1000
    for name, path in cut_files(tmp_path, chunk).items():
        items, size = plan_cut(str(path), chunk)
        raw = _core.mine(make_request([[str(path)]], execution={"strategy": "chunked", "threads": 1,
                                                                "chunk_bytes": chunk}))
        assert (items, size) == (raw["metrics"]["chunks"], raw["runs"][0]["bytes"]), name
        assert name not in ("gzip", "zstd") or size > 2 * chunk
    assert plan_cut(str(tmp_path / "missing.log"), chunk) == (1, 0)


def counting_files(write_log):
    """Three files of one run: the later file holds the earlier times, levels differ from file to file, one
    template has no record in the middle file, and some records fit no template of the state."""
    return [
        write_log(timed(3, "09:00:00", "INFO", "user ann logged in") + timed(3, "09:00:05", "WARN", "disk sda at 91%")
                  + timed(3, "09:00:06", "INFO", "cache warmed with 12 entries")
                  + timed(3, "09:00:07", "ERROR", "payment 5 failed after 3 retries on gateway eu-1")),
        write_log(timed(2, "07:00:00", "ERROR", "user bob logged in") + timed(2, "07:00:01", "FATAL", "disk sdb at 99%")
                  + timed(2, "07:00:02", "DEBUG", "something else entirely happened here")),
        write_log(timed(4, "10:00:00", "INFO", "user cy logged in") + timed(1, "01:00:00", "TRACE", "disk sdc at 10%")
                  + timed(4, "10:00:02", "INFO", "cache warmed with 40 entries")),
    ]


def test_the_counting_fold_adds_items_as_the_engine_counts_one_run(tmp_path, write_log):
    fmt = tessera.Format.regex(PATTERN)
    state = tmp_path / "state.json"
    tessera.mine(write_log(timed(1, "00:00:00", "INFO", "user dee logged in")
                           + timed(1, "00:00:01", "WARN", "disk sdd at 50%")
                           + timed(1, "00:00:02", "INFO", "cache warmed with 1 entries")), format=fmt, save=state)
    files = counting_files(write_log)

    def request(runs):
        return tessera.api.counting_request(
            runs, state, format=fmt, masks=None, delimiters=tessera.DEFAULT_DELIMITERS, on_full="pool", depth=4,
            sim_th=0.4, max_children=100, max_templates=50000, strategy="sequential", threads=None,
            chunk_bytes=None, values=None, values_compare=False, windows=None)

    for count in (_core.match_state, _core.check_state):
        whole = count(request([files]))
        totals = CountTotals()
        for path in files:
            part = count(request([[path]]))
            totals.add(part["templates"], part["unmatched"][0])
        assert totals.columns() == whole["templates"]
        assert [sorted(totals.unmatched.items())] == whole["unmatched"]
        assert list(whole) == [key for key in COUNTING_KEYS if key in whole]
    # The fold saw every level, the times out of file order and a template missing from one file.
    levels = {name for run_levels in whole["templates"]["runs"][0]["levels"] for name in run_levels}
    assert levels == set(LEVELS)
    assert whole["unmatched"] == [[(5, 1), (9, 1)]]


def test_the_level_list_and_the_most_severe_level_are_the_engines(write_log):
    lines = [timed(1, f"08:00:0{i}", level, "job done") for i, level in enumerate(LEVELS)]
    runs = [[write_log("".join(lines[:n]))] for n in range(1, len(lines) + 1)]
    raw = tessera.mine(runs, format=tessera.Format.regex(PATTERN)).raw
    assert tuple(raw["level_names"]) == LEVELS
    per_run = raw["templates"]["runs"]
    assert [run["level"][0] for run in per_run] == list(LEVELS)
    assert [most_severe(run["levels"][0]) for run in per_run] == list(LEVELS)
    assert most_severe({}) is None
