"""Chunked mining on several threads: results independent of the thread count, warm start, the adaptive
probe and its sequential retry, errors and interrupts ending the call with every worker joined."""

import gzip
import json
import os
import random
import shutil
import subprocess
import time

import pytest

from conftest import make_request, sigint_midway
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
    texts = [[corpus(layout, rng, rng.randrange(150, 400)) for f in range(3)] for r in range(2)]
    runs = [[write(tmp_path / f"r{r}f{f}.log", text, compression) for f, text in enumerate(run)]
            for r, run in enumerate(texts)]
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
            # However a file is cut, its items cover its decoded bytes exactly once.
            assert [r["decompressed_bytes"] for r in one["runs"]] == [sum(map(len, run)) for run in texts], chunk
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


def parallel_call(kind, write_log, tmp_path):
    """`mine`, or `match_state` against a state that knows the lines of big_log; returns (function, state keys)."""
    if kind == "mine":
        return _core.mine, {}
    path = str(tmp_path / "big.json")
    _core.mine(make_request([[write_log("2024-05-01 worker 7 processed batch 1 in 2 ms from 10.0.0.1\n")]],
                            state=dict(STATE, save=path)))
    return _core.match_state, {"state": dict(STATE, load=path)}


@pytest.mark.parametrize("kind", ["mine", "match_state"])
def test_ctrl_c_while_every_worker_is_busy(write_log, tmp_path, kind):
    function, state = parallel_call(kind, write_log, tmp_path)
    logs = [big_log(write_log, 64, i) for i in range(4)]
    request = make_request([logs], execution={"strategy": "chunked", "threads": 2}, **state)
    before = native_threads()
    with sigint_midway(sum(os.path.getsize(log) for log in logs)) as (progress, sent):
        with pytest.raises(KeyboardInterrupt):
            function(request, progress)
        ended = time.monotonic()
    assert sent, "the run ended before the interrupt"
    # The collecting thread looks every 100 ms and readers stop at their next progress test; the
    # margin is for a loaded machine.
    assert ended - sent[0] < 1.5
    assert native_threads() == before


@pytest.mark.parametrize("kind", ["mine", "match_state"])
def test_a_failing_item_ends_the_call_with_its_error(write_log, tmp_path, kind):
    function, state = parallel_call(kind, write_log, tmp_path)
    good = [big_log(write_log, 8, i) for i in range(3)]
    bad = tmp_path / "broken.gz"
    bad.write_bytes(b"\x1f\x8b\x08\x00" + bytes(range(256)) * 64)
    before = native_threads()
    for position in (0, 2, 3):
        inputs = good[:position] + [str(bad)] + good[position:]
        request = make_request([inputs], execution={"strategy": "chunked", "threads": 2, "chunk_bytes": 1 << 20},
                               **state)
        with pytest.raises(_core.CoreSourceError, match="broken.gz"):
            function(request)
        assert native_threads() == before


# With a loaded state: chunked mining folds every item into the restored miner, each item mined from a fork of
# it, and match_state counts the items on worker threads against the frozen state.

STATE = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}


def saved_state(tmp_path, runs, fmt, name="state.json"):
    """Mines `runs` sequentially and saves the miner; returns the state path."""
    path = str(tmp_path / name)
    request = make_request(runs, format=fmt, state=dict(STATE, save=path))
    request["mining"]["max_templates"] = 60
    _core.mine(request)
    return path


def novel_lines(rng, n):
    """Shapes the generator of plain_lines never writes, so a state mined from it does not know them."""
    return [f"cache {rng.choice(['hit', 'miss'])} for key k{rng.randrange(50)} in shard {rng.choice('xyz')}"
            for _ in range(n)]


def mixed_corpus(layout, rng, n):
    data = corpus(layout, rng, n)
    extra = novel_lines(rng, n // 4)
    if layout == "json":
        return data + "".join(json.dumps({"ts": 1, "level": "INFO", "msg": m}) + "\n" for m in extra).encode()
    if layout == "stack":
        return data + "".join(f"2024-02-01 10:00:00 {m}\n" for m in extra).encode()
    return data + "".join(m + "\n" for m in extra).encode()


@pytest.mark.parametrize("layout,compression,chunk_sizes", CASES)
def test_thread_count_never_changes_a_run_over_a_loaded_state(tmp_path, layout, compression, chunk_sizes):
    if compression == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    rng = random.Random(f"state-{layout}-{compression}")
    fmt = FORMATS[layout] or make_request([])["format"]
    state = saved_state(tmp_path, [[write(tmp_path / "seed.log", corpus(layout, rng, 300), None)]], fmt)
    runs = [[write(tmp_path / f"r{r}f{f}.log", mixed_corpus(layout, rng, rng.randrange(150, 400)), compression)
             for f in range(3)] for r in range(2)]

    def request(strategy, threads, chunk, **overrides):
        r = make_request(runs, format=fmt, state=dict(STATE, load=state), execution={
            "strategy": strategy, "threads": threads, "chunk_bytes": chunk, "warm_start": True}, **overrides)
        r["mining"]["max_templates"] = 60
        return r

    for chunk in chunk_sizes:
        calls = {
            "mine": lambda t: _core.mine(request("chunked", t, chunk)),
            "mine+recount": lambda t: _core.mine(request("adaptive", t, chunk, recount=True)),
            "match": lambda t: _core.match_state(request("chunked", t, chunk)),
            "match exact": lambda t: _core.match_state(request("adaptive", t, chunk, exact=True)),
        }
        for name, call in calls.items():
            results = {t: call(t) for t in (1, 2, 8)}
            one = results[1]
            assert one["metrics"]["strategy"] == "chunked", name
            assert one["metrics"]["chunks"] >= 6
            for threads in (2, 8):
                assert comparable(results[threads]) == comparable(one), (name, chunk, threads)
            if name.startswith("match"):
                # The parallel pass counts exactly like a sequential one over the unsplit files.
                sequential = _core.match_state(request("sequential", 8, chunk, exact=name == "match exact"))
                assert sequential["metrics"]["strategy"] == "sequential"
                assert {k: v for k, v in one.items() if k != "metrics"} == \
                    {k: v for k, v in sequential.items() if k != "metrics"}, (name, chunk)
                assert one["metrics"]["threads"] == 1 and results[8]["metrics"]["threads"] == 8
                assert any(one["unmatched"]), "the runs hold shapes the state does not know"
            else:
                # Nothing is lost in merging: the templates count every record once.
                assert [sum(run["counts"]) for run in one["templates"]["runs"]] == [r["records"] for r in one["runs"]]


def test_chunked_mining_continues_the_loaded_state(write_log, tmp_path):
    # Every item starts from a fork of the state: the state's template keeps its id, is generalised by what the
    # items saw, and holds the counts of every item; a shape new to the state is learned once across items.
    seed = write_log("job alpha done\n")
    path = str(tmp_path / "s.json")
    _core.mine(make_request([[seed]], state=dict(STATE, save=path)))
    items = [write_log(f"job {name} done\nfan {name} spinning at speed\n") for name in ("beta", "gamma", "delta")]
    for strategy in ("sequential", "chunked"):
        result = _core.mine(make_request([items], state=dict(STATE, load=path),
                                         execution={"strategy": strategy, "threads": 2}))
        assert result["metrics"]["strategy"] == strategy
        assert counts_by_text(result) == {"job <*> done": 3, "fan <*> spinning at speed": 3}, strategy


def counts_by_text(result, run=0):
    t = result["templates"]
    return dict(zip(t["texts"], t["runs"][run]["counts"]))


def test_strategy_and_threads_reported_over_a_loaded_state(write_log, tmp_path):
    seed = write_log("event ann done\n")
    path = str(tmp_path / "s.json")
    _core.mine(make_request([[seed]], state=dict(STATE, save=path)))
    three = [write_log(f"event {name} done\n") for name in ("bob", "cy", "dan")]
    table = [
        # (function, inputs, strategy, threads, reported strategy and threads)
        (_core.mine, three, "chunked", 8, ("chunked", 3)),  # one worker per item at most
        (_core.mine, three[:1], "chunked", 8, ("sequential", 1)),  # a single item continues on this thread
        (_core.mine, three, "adaptive", 2, ("chunked", 2)),
        (_core.match_state, three[:1], "adaptive", 8, ("chunked", 8)),  # the request's threads, even for one file
        (_core.match_state, three, "sequential", 8, ("sequential", 1)),
        (_core.check_state, three, "chunked", 8, ("sequential", 1)),  # checking always reads sequentially
    ]
    for function, inputs, strategy, threads, reported in table:
        result = function(make_request([inputs], state=dict(STATE, load=path),
                                       execution={"strategy": strategy, "threads": threads}))
        assert (result["metrics"]["strategy"], result["metrics"]["threads"]) == reported, (function, strategy)
        assert sum(result["templates"]["runs"][0]["counts"]) == len(inputs)


@pytest.mark.parametrize("layout", ["plain", "stack"])
def test_an_item_read_from_a_stream_of_its_stretch_is_the_item_of_the_file(tmp_path, layout):
    """A worker that holds only the bytes of its item from the byte before its range on (an object's stretch in
    remote storage) mines exactly what the same item of the whole file gives, the records at the cuts included;
    the input named is never opened."""
    data = corpus(layout, random.Random(f"stretch-{layout}"), 300)
    path = write(tmp_path / "a.log", data, None)
    fmt = {"format": STACK} if layout == "stack" else {}
    chunk = 1000
    for j in range(-(-len(data) // chunk)):
        at = j * chunk - 1 if j else 0
        stretch = tmp_path / f"stretch{j}"
        stretch.write_bytes(data[at:])
        execution = {"strategy": "chunked", "chunk_bytes": chunk, "item": j}
        want = _core.mine(make_request([[path]], execution=execution, **fmt))
        got = _core.mine(make_request([[str(tmp_path / "elsewhere.log")]], **fmt,
                                      execution={**execution, "item_size": len(data), "item_stream": str(stretch)}))
        assert got["runs"] == want["runs"]
        assert got["templates"] == want["templates"]
        assert got["metrics"]["chunks"] == want["metrics"]["chunks"]


def test_what_an_item_read_from_a_stream_refuses(tmp_path, write_log):
    log = write_log("alpha beta 1\n" * 50)
    stream = str(tmp_path / "stream")
    with open(stream, "wb") as f:
        f.write(b"alpha beta 2\n" * 50)
    item = {"strategy": "chunked", "chunk_bytes": 100, "item": 1, "item_size": 650, "item_stream": stream}
    needs = "a work item read from a stream needs item, item_size and a request of one input"
    table = [
        ({"strategy": "chunked", "item_stream": stream}, {}, needs),
        ({**item, "item_size": None}, {}, needs),
        (item, {"runs": [[log, log]]}, needs),
        # A second pass would wait for bytes that never come again.
        (item, {"recount": True}, "a work item read from a stream is read once"),
        # A range that joins JSON records looks back before its start.
        (item, {"format": JSON}, "cannot be read from a stream"),
    ]
    for execution, overrides, message in table:
        with pytest.raises(_core.CoreConfigError, match=message):
            _core.mine({**make_request([[log]], execution=execution), **overrides})
