"""Chunked mining on several threads: results independent of the thread count, warm start, the adaptive
probe and its sequential retry, errors and interrupts ending the call with every worker joined."""

import gzip
import json
import os
import random
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import make_request
from tessera import _core

STACK = {"kind": "plain", "record_start": r"^\d{4}-\d\d-\d\d", "ts_format": None, "multiline": True}
JSON = {
    "kind": "json",
    "message_keys": ["msg"],
    "time_keys": ["ts"],
    "level_keys": ["level"],
    "join_unterminated": True,
    "multiline": False,
}
ZSTD = shutil.which("zstd")


def native_threads():
    return len(os.listdir("/proc/self/task"))


def plain_lines(rng, n):
    verbs = ["opened", "closed", "moved", "failed", "retried"]
    out = []
    for i in range(n):
        v = rng.choice(verbs)
        k = rng.randrange(6)
        if k == 0:
            out.append(f"user u{rng.randrange(40)} {v} session {rng.randrange(10**6)}")
        elif k == 1:
            out.append(f"disk {rng.choice('abcdef')}x {v} at block {rng.randrange(999)}")
        elif k == 2:
            out.append(f"shape{rng.randrange(200)} alpha{rng.randrange(3)} beta {v}")
        elif k == 3:
            out.append(f"{v} {rng.choice(verbs)} {rng.choice(verbs)} end")
        else:
            out.append(f"job {i} {v} on node n{rng.randrange(9)} after {rng.randrange(100)} ms")
    return out


def corpus(kind, rng, n):
    """One generated file's bytes in the given layout."""
    lines = plain_lines(rng, n)
    if kind == "plain":
        return "".join(line + "\n" for line in lines).encode()
    if kind == "stack":
        out = []
        for i, line in enumerate(lines):
            out.append(f"2024-01-{1 + i % 28:02d} 10:00:{i % 60:02d} {line}\n")
            for d in range(rng.randrange(3)):
                out.append(f"    at frame{d} in module m{rng.randrange(4)}\n")
        return "".join(out).encode()
    assert kind == "json"
    out = []
    for i, line in enumerate(lines):
        record = json.dumps({"ts": 1700000000 + i, "level": rng.choice(["INFO", "WARN", "ERROR"]), "msg": line})
        if rng.randrange(10) == 0:  # a record split over two lines, joined again by the reader
            cut = len(record) // 2
            out.append(record[:cut] + "\n" + record[cut:] + "\n")
        else:
            out.append(record + "\n")
    return "".join(out).encode()


FORMATS = {"plain": None, "stack": STACK, "json": JSON}


def write(path, data, compression):
    if compression == "gzip":
        path = path.with_suffix(".gz")
        path.write_bytes(gzip.compress(data))
    elif compression == "zstd":
        raw = path.with_suffix(".raw")
        raw.write_bytes(data)
        subprocess.run([ZSTD, "-q", "-f", str(raw), "-o", str(path.with_suffix(".zst"))], check=True)
        path = path.with_suffix(".zst")
    else:
        path.write_bytes(data)
    return str(path)


def comparable(result):
    """The result without what may differ between thread counts: wall times and the worker count."""
    metrics = {k: v for k, v in result["metrics"].items() if not k.startswith("wall_") and k != "threads"}
    return {**{k: v for k, v in result.items() if k != "metrics"}, "metrics": metrics}


CASES = [
    # (layout, compression, chunk sizes)
    ("plain", None, [700, 4096, 1 << 26]),
    ("stack", None, [1000, 9000]),
    ("json", None, [1500, 20000]),
    ("plain", "gzip", [1 << 26]),
    ("json", "zstd", [1 << 26]),
]


@pytest.mark.parametrize("layout,compression,chunk_sizes", CASES)
def test_thread_count_never_changes_the_result(tmp_path, layout, compression, chunk_sizes):
    if compression == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    rng = random.Random(f"{layout}-{compression}")
    # Two runs of several files each; compressed files are one item each, plain ones are cut.
    runs = [[write(tmp_path / f"r{r}f{f}.log", corpus(layout, rng, rng.randrange(150, 400)), compression)
             for f in range(3)] for r in range(2)]
    fmt = FORMATS[layout] or make_request([])["format"]
    for chunk in chunk_sizes:
        for warm in (False, True):
            results = {}
            for threads in (1, 2, 8):
                request = make_request(runs, format=fmt, execution={
                    "strategy": "chunked", "threads": threads, "chunk_bytes": chunk, "warm_start": warm})
                request["mining"]["max_templates"] = 60  # some items overflow the pool
                request["recount"] = warm  # the second pass runs on as many threads
                results[threads] = _core.mine(request)
            one = results[1]
            assert one["metrics"]["strategy"] == "chunked"
            assert one["metrics"]["threads"] == 1
            assert results[8]["metrics"]["threads"] == max(1, min(8, one["metrics"]["chunks"] - warm))
            assert sum(r["records"] for r in one["runs"]) > 0
            for threads in (2, 8):
                assert comparable(results[threads]) == comparable(one), (chunk, warm, threads)


def test_chunked_counts_every_record_of_a_sequential_run(tmp_path):
    # Merging never loses a record: per run the line and record counts, and the template counts summed
    # over all templates, equal the sequential run's.
    rng = random.Random(5)
    runs = [[write(tmp_path / f"r{r}.log", corpus("plain", rng, 2000), None)] for r in range(2)]
    seq = _core.mine(make_request(runs))
    par = _core.mine(make_request(runs, execution={"strategy": "chunked", "threads": 4, "chunk_bytes": 3000}))
    assert par["metrics"]["chunks"] > 10
    assert par["runs"] == seq["runs"]

    def totals(result):
        return [sum(run["counts"]) for run in result["templates"]["runs"]]

    assert totals(par) == totals(seq) == [r["records"] for r in seq["runs"]]


def test_parallel_recount_counts_like_a_sequential_one(tmp_path):
    # The second pass, split over items and threads, gives the counts of a sequential pass over the same miner.
    rng = random.Random(9)
    runs = [[write(tmp_path / f"r{r}.log", corpus("plain", rng, 1500), None)] for r in range(2)]
    chunked = _core.mine(make_request(runs, recount=True, execution={
        "strategy": "chunked", "threads": 4, "chunk_bytes": 5000}))
    single = _core.mine(make_request(runs, recount=True, execution={
        "strategy": "chunked", "threads": 1, "chunk_bytes": 5000}))
    assert chunked["metrics"]["chunks"] > 10
    assert comparable(chunked) == comparable(single)
    assert [sum(run["counts"]) for run in chunked["templates"]["runs"]] == [r["records"] for r in chunked["runs"]]


def test_workers_and_warm_start_follow_the_item_count(write_log):
    three = [write_log(f"event {name} done\n") for name in ("ann", "bob", "cy")]
    table = [
        # (inputs, threads, warm start, workers reported)
        (three, 8, False, 3),
        (three, 8, True, 2),  # item 0 is mined first alone, two jobs remain
        (three[:1], 8, True, 1),  # a single item: no warm start, one job
        (three, 0, False, 1),
    ]
    for inputs, threads, warm, workers in table:
        result = _core.mine(make_request([inputs], execution={
            "strategy": "chunked", "threads": threads, "warm_start": warm}))
        assert (result["metrics"]["strategy"], result["metrics"]["threads"]) == ("chunked", workers), (threads, warm)
        assert result["templates"]["texts"] == (["event <*> done"] if len(inputs) > 1 else ["event ann done"])
        assert result["templates"]["runs"][0]["counts"] == [len(inputs)]


def letters(i):
    out = ""
    for _ in range(4):
        out += chr(ord("a") + i % 26)
        i //= 26
    return out


@pytest.mark.parametrize("distinct,records,strategy", [
    (3001, 10000, "sequential"),  # 3001 templates right after the 10000th record: the probe trips
    (3000, 10000, "chunked"),
    (9999, 9999, "chunked"),  # fewer than 10000 records never trip it
])
def test_adaptive_probe_on_the_first_item(write_log, distinct, records, strategy):
    shapes = [f"{letters(i)}q {letters(i)}r {letters(i)}s" for i in range(distinct)]
    first = write_log("".join(shapes[i] + "\n" if i < distinct else shapes[0] + "\n" for i in range(records)))
    second = write_log("tail line here\n" * 50)
    request = make_request([[first, second]], execution={"strategy": "adaptive", "threads": 2})
    request["mining"]["max_templates"] = 50000
    seen = []
    before = native_threads()
    result = _core.mine(request, seen.append)
    assert native_threads() == before
    assert (result["metrics"]["strategy"], result["metrics"]["threads"]) == (strategy, 1 if strategy == "sequential" else 2)
    assert result["metrics"]["chunks"] == 2
    assert result["runs"][0]["records"] == records + 50
    assert len(result["templates"]["texts"]) == distinct + 1
    # Over both attempts progress reaches the input size once, never the sum of the attempts.
    assert sum(seen) == os.path.getsize(first) + os.path.getsize(second)


def big_log(write_log, mib, tag):
    line = f"2024-05-01 worker {tag} processed batch 4411 in 35 ms from 10.1.2.3\n".encode()
    return write_log(line * ((mib << 20) // len(line) + 1))


def test_ctrl_c_while_every_worker_is_busy(write_log):
    logs = [big_log(write_log, 64, i) for i in range(4)]
    request = make_request([logs], execution={"strategy": "chunked", "threads": 2})
    before = native_threads()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _core.mine(request)
    finally:
        ended = time.monotonic()
        timer.cancel()
        timer.join()
    assert sent, "the run ended before the interrupt"
    # The collecting thread looks every 100 ms and readers stop at their next progress test; the
    # margin is for a loaded machine.
    assert ended - sent[0] < 1.5
    assert native_threads() == before


def test_a_failing_item_ends_the_call_with_its_error(write_log, tmp_path):
    good = [big_log(write_log, 8, i) for i in range(3)]
    bad = tmp_path / "broken.gz"
    bad.write_bytes(b"\x1f\x8b\x08\x00" + bytes(range(256)) * 64)
    before = native_threads()
    for position in (0, 2, 3):
        inputs = good[:position] + [str(bad)] + good[position:]
        request = make_request([inputs], execution={"strategy": "chunked", "threads": 2, "chunk_bytes": 1 << 20})
        with pytest.raises(_core.CoreSourceError, match="broken.gz"):
            _core.mine(request)
        assert native_threads() == before
