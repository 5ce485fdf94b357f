"""`mine`, `match_state` and `check_state`: request decoding, the result layout, windows, progress and
cancellation."""

import os
import threading
import time

import pytest

from conftest import make_request, sigint_midway
from tessera import _core

REGEX_FORMAT = {
    "kind": "regex",
    "pattern": r"^(?P<time>\S+) (?P<level>\w+) (?P<msg>.*)$",
    "message_group": "msg",
    "time_group": "time",
    "level_group": "level",
    "ts_format": None,
    "multiline": False,
}


def with_key(request, path, value):
    """A copy of `request` with the nested key at `path` set to `value` (or removed for `...`)."""
    request = {k: (dict(v) if isinstance(v, dict) else v) for k, v in request.items()}
    target = request
    for key in path[:-1]:
        target = target[key]
    if value is ...:
        target.pop(path[-1], None)
    else:
        target[path[-1]] = value
    return request


STATE_STRINGS = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}

DECODING_ERRORS = [
    # (path in the request, value, exception, message or None)
    (("runs",), ..., KeyError, "missing request key 'runs'"),
    (("runs",), "a.log", TypeError, None),
    (("runs",), [["a.log"], "b.log"], TypeError, None),
    (("runs",), [], _core.CoreConfigError, "every run needs at least one input"),
    (("runs",), [["LOG"], []], _core.CoreConfigError, "every run needs at least one input"),
    (("state",), {"load": None, "save": None}, KeyError, "missing request key 'config_hash'"),
    (("state",), dict(STATE_STRINGS, format="xml"), _core.CoreConfigError, "unknown state format 'xml'"),
    (("windows",), [[None, None]], TypeError, None),
    (("windows",), [(None, None, None)], TypeError, None),
    (("windows",), [(None, None), (None, None)], _core.CoreConfigError,
     "there must be one time window per run"),
    (("format",), "plain", TypeError, None),
    (("format",), None, TypeError, None),
    (("format",), {"kind": "csv"}, _core.CoreConfigError, "unknown format kind 'csv'"),
    (("format",), {"kind": "regex", "multiline": False}, KeyError, "missing request key 'pattern'"),
    (("masks",), ..., KeyError, "missing request key 'masks'"),
    (("mining", "on_full"), "Evict", _core.CoreConfigError, "unknown on_full 'Evict'"),
    (("mining", "depth"), -1, OverflowError, None),
    (("mining", "sim_th"), "0.5", TypeError, None),
    (("mining", "delimiters"), "", _core.CoreConfigError, "invalid configuration: delimiters must not be empty"),
    (("mining", "depth"), 2, _core.CoreConfigError, "invalid configuration: depth must be at least 3"),
    (("execution",), {"strategy": "fast", "threads": -1}, OverflowError, None),
    (("execution",), {"strategy": "fast"}, _core.CoreConfigError, "unknown strategy 'fast'"),
    (("recount",), 1, TypeError, None),
    (("recount",), ..., KeyError, "missing request key 'recount'"),
    (("values",), -1, OverflowError, None),
]


@pytest.mark.parametrize("path,value,exc,message", DECODING_ERRORS)
def test_decoding_errors(write_log, path, value, exc, message):
    log = write_log("a line\n")
    if value == [["LOG"], []]:
        value = [[log], []]
    request = with_key(make_request([[log]]), path, value)
    with pytest.raises(exc) as info:
        _core.mine(request)
    if message is not None:
        assert info.value.args[0] == message


def test_earlier_key_is_reported_first(write_log):
    # A bad format and a bad mining dict: the format comes first in key order.
    request = make_request([[write_log("x\n")]], format={"kind": "csv"}, mining={})
    with pytest.raises(_core.CoreConfigError, match="unknown format kind"):
        _core.mine(request)
    with pytest.raises(TypeError):
        _core.mine(["not", "a", "dict"])


def test_match_and_check_need_a_state(write_log):
    request = make_request([[write_log("x\n")]])
    with pytest.raises(_core.CoreConfigError, match="^matching needs a saved state$"):
        _core.match_state(request)
    with pytest.raises(_core.CoreConfigError, match="^checking needs a saved state$"):
        _core.check_state(request)
    # `exact` is looked at before anything else of the request.
    with pytest.raises(TypeError):
        _core.match_state({"exact": "yes"})
    with pytest.raises(TypeError):
        _core.match_state(dict(request, exact=None))


def test_values_compare_alone_turns_nothing_on(write_log):
    result = _core.mine(make_request([[write_log("x 1\n")]], values_compare=True))
    assert "values" not in result and "value_changes" not in result


RUN_KEYS = ["files", "lines", "records", "unparsed", "out_of_range", "untimed", "bytes", "tz_aware",
            "overflowed", "evicted", "decompressed_bytes"]
TEMPLATE_RUN_KEYS = ["counts", "first", "last", "levels", "level", "examples"]
METRIC_KEYS = ["engine", "strategy", "threads", "chunks", "wall_total_s", "wall_mine_s", "wall_merge_s",
               "wall_recount_s", "wall_freeze_s"]


def test_result_layout(write_log):
    run0 = write_log(
        "2024-05-01T10:00:00Z INFO disk sda ok\n"
        "2024-05-01T10:00:01Z INFO disk sdb ok\n"
        "2024-05-01T10:00:02Z ERROR disk sdc ok\n"
        "2024-05-01T10:00:03Z INFO disk sdd ok\n"
        "unparsable\n"
    )
    run1 = write_log(b"2024-05-01T11:00:00 WARN bad \xff\xfe bytes\n")
    result = _core.mine(make_request([[run0], [run1]], format=REGEX_FORMAT))
    assert list(result) == ["runs", "templates", "metrics", "level_names"]
    assert result["level_names"] == ["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"]
    runs = result["runs"]
    assert [list(r) for r in runs] == [RUN_KEYS, RUN_KEYS]
    assert runs[0]["files"] == 1 and runs[0]["lines"] == 5
    assert runs[0]["records"] == 4 and runs[0]["unparsed"] == 1
    assert runs[0]["bytes"] == os.path.getsize(run0)
    assert runs[0]["tz_aware"] is True and runs[1]["tz_aware"] is False

    t = result["templates"]
    assert list(t) == ["ids", "texts", "runs"]
    assert len(t["runs"]) == 2 and all(list(r) == TEMPLATE_RUN_KEYS for r in t["runs"])
    assert all(len(i) == 16 and int(i, 16) >= 0 for i in t["ids"])
    disk = t["texts"].index("disk <*> ok")
    r0, r1 = t["runs"]
    assert r0["counts"][disk] == 4 and r1["counts"][disk] == 0
    assert list(r0["levels"][disk].items()) == [("INFO", 3), ("ERROR", 1)]
    assert r0["level"][disk] == "ERROR"
    assert r0["first"][disk] == 1714557600000000 and r0["last"][disk] == 1714557603000000
    assert r0["examples"][disk] == "disk sda ok"
    # The run without records of this template: zero, None, None, {}, None, None.
    assert (r1["counts"][disk], r1["first"][disk], r1["last"][disk], r1["levels"][disk],
            r1["level"][disk], r1["examples"][disk]) == (0, None, None, {}, None, None)
    bad = t["texts"].index("bad \ufffd\ufffd bytes")
    assert r1["examples"][bad] == "bad \ufffd\ufffd bytes"

    m = result["metrics"]
    assert list(m) == METRIC_KEYS
    assert (m["engine"], m["strategy"], m["threads"], m["chunks"]) == ("native", "sequential", 1, 2)
    assert all(isinstance(m[k], float) for k in METRIC_KEYS[4:])


def test_templates_order_and_ids_are_stable(write_log):
    log = write_log("".join(f"user {u} logged in\n" for u in ["ann", "bob", "cy"]) + "disk full\n" * 5)
    a = _core.mine(make_request([[log]]))
    b = _core.mine(make_request([[log]]))
    assert a["templates"] == b["templates"]
    counts = a["templates"]["runs"][0]["counts"]
    assert counts == sorted(counts, reverse=True)


def test_windows(write_log):
    log = write_log(
        "1970-01-01T00:00:01Z INFO at start\n"      # 1_000_000: inside (start is inclusive)
        "1970-01-01T00:00:02Z INFO at end\n"        # 2_000_000: outside (end is exclusive)
        "1970-01-01T00:00:00Z INFO before\n"
        "untimed line here\n"
    )
    fmt = dict(REGEX_FORMAT, pattern=r"^(?:(?P<time>\S+Z) (?P<level>\w+) )?(?P<msg>.*)$")
    result = _core.mine(make_request([[log]], format=fmt, windows=[(1_000_000, 2_000_000)]))
    run = result["runs"][0]
    assert (run["records"], run["out_of_range"], run["untimed"]) == (1, 2, 1)
    assert result["templates"]["texts"] == ["at start"]
    # Without a window the same records are all mined; (None, None) bounds nothing.
    for windows in (None, [], [(None, None)]):
        run = _core.mine(make_request([[log]], format=fmt, windows=windows))["runs"][0]
        assert (run["records"], run["out_of_range"], run["untimed"]) == (4, 0, 0)


def big_log(write_log, mib):
    line = b"2024-05-01 worker 17 processed batch 4411 in 35 ms from 10.1.2.3\n"
    return write_log(line * ((mib << 20) // len(line) + 1))


def test_progress_sums_to_the_input_size(write_log):
    small = write_log("a b c\n" * 10)
    big = big_log(write_log, 3)
    seen = []
    _core.mine(make_request([[small, big]]), seen.append)
    assert sum(seen) == os.path.getsize(small) + os.path.getsize(big)
    assert len(seen) >= 4  # three steps of a mebibyte in the big file, and each file's final report
    assert all(isinstance(n, int) and n > 0 for n in seen)
    # An input under a mebibyte is reported once, at its end; a larger one at most once a mebibyte.
    assert seen[0] == os.path.getsize(small)
    assert all(n >= 1 << 20 for n in seen[1:-1])


def test_raising_progress_ends_the_call_with_that_exception(write_log):
    def boom(n):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        _core.mine(make_request([[big_log(write_log, 2)]]), boom)
    # A non-callable fails at the first report of a large input.
    with pytest.raises(TypeError):
        _core.mine(make_request([[big_log(write_log, 2)]]), 3)


def test_ctrl_c_interrupts_a_long_mine(write_log):
    log = big_log(write_log, 256)
    with sigint_midway(os.path.getsize(log)) as (progress, sent):
        with pytest.raises(KeyboardInterrupt):
            _core.mine(make_request([[log]]), progress)
        ended = time.monotonic()
    assert sent, "the run ended before the interrupt"
    assert ended - sent[0] < 10


def test_other_threads_run_while_mining(write_log):
    log = big_log(write_log, 32)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        _core.mine(make_request([[log]]))
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 5


def test_missing_source_is_a_source_error(tmp_path):
    missing = str(tmp_path / "nope.log")
    with pytest.raises(_core.CoreSourceError, match=f"^cannot read '{missing}': "):
        _core.mine(make_request([[missing]]))


def test_empty_plain_file_counts_as_a_file_without_items(write_log):
    result = _core.mine(make_request([[write_log("")]]))
    assert result["runs"][0]["files"] == 1 and result["metrics"]["chunks"] == 0


def test_adaptive_with_a_single_item_runs_sequentially(write_log):
    logs = [write_log("user ann logged in\nuser bob logged in\n")]
    result = _core.mine(make_request([logs], execution={"strategy": "adaptive", "threads": 2}))
    assert (result["metrics"]["strategy"], result["metrics"]["threads"]) == ("sequential", 1)
    assert result["templates"]["texts"] == ["user <*> logged in"]


def test_standard_input_is_one_unsplit_item_of_no_size():
    import subprocess
    import sys

    # The child inherits the environment, so it imports the same module as this test
    # (installed, or put on the path by the caller); the request travels as its repr.
    request = make_request([["-"]], execution={"strategy": "adaptive", "chunk_bytes": 4})
    script = (
        "from tessera import _core\n"
        "seen = []\n"
        f"r = _core.mine({request!r}, seen.append)\n"
        "print(r['runs'][0]['lines'], r['runs'][0]['bytes'], r['metrics']['chunks'], r['templates']['texts'], seen)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], input=b"user ann logged in\nuser bob logged in\n",
                         capture_output=True, check=True, timeout=120).stdout.decode().strip()
    # Progress still reports the bytes read, while the run's size, taken from the plan, is 0.
    assert out == "2 0 1 ['user <*> logged in'] [38]"


DISPLAY_DELIMITERS = " \t=,;()[]{}\"'|"

DISPLAY_CASES = [
    # (records of one template, its token text, its display text)
    (["jk2_init() Found child 1 in slot 7", "jk2_init() Found child 22 in slot 8"],
     "jk2_init Found child <NUM> in slot <NUM>", "jk2_init() Found child <NUM> in slot <NUM>"),
    (["Can't find child 5", "Can't find child 6"], "Can t find child <NUM>", "Can't find child <NUM>"),
    # A gap that differs between records reads as one space; the others stay.
    (["uid=0 euid=3 tty=x", "uid=1 euid=4, tty=x"], "uid <NUM> euid <NUM> tty x", "uid=<NUM> euid=<NUM> tty=x"),
    (["uid=0 euid=3,tty=x", "uid=1 euid=4, tty=x"], "uid <NUM> euid <NUM> tty x", "uid=<NUM> euid=<NUM> tty=x"),
    # The separators before the first and after the last token are the log's too; differing ones are dropped.
    (["[client 1.2.3.4] denied (x)", "[client 1.2.3.5] denied (y)"], "client <IP> denied <*>",
     "[client <IP>] denied (<*>)"),
    (["(a b)", "(a c);"], "a <*>", "(a <*>"),
    (["[a] b", "(a] b"], "a b", "a] b"),
    # Gaps of the same length that differ in one byte, short and long, read as one space too.
    (["key = [ 1 ] end", "key [ = 2 ] end"], "key <NUM> end", "key <NUM> ] end"),
    (["go ((((( ;;;;; x", "go ((((( ;;;,; x"], "go x", "go x"),
]


@pytest.mark.parametrize("records, text, display", DISPLAY_CASES)
def test_display_texts_keep_the_separators_of_the_records(write_log, records, text, display):
    path = write_log("\n".join(records * 3) + "\n")
    request = make_request([[path]], mining=dict(make_request([])["mining"], delimiters=DISPLAY_DELIMITERS,
                                                 separators=True))
    templates = _core.mine(request)["templates"]
    assert (templates["texts"], templates["displays"]) == ([text], [display])
    # Without the option the layout is as before.
    plain = _core.mine(dict(request, mining=dict(request["mining"], separators=False)))["templates"]
    assert "displays" not in plain and plain["texts"] == [text]


def test_display_texts_agree_across_strategies_and_steps(write_log, tmp_path):
    lines = []
    for i in range(3000):
        lines.append(f"conn={i % 7} from host{i % 13}:{i} ok" if i % 3 else f"[job {i}] took {i % 50}ms, rc={i % 3}")
        lines.append(f"user u{i % 5} ({'ab' if i % 2 else 'a b'}) logged in" if i % 5 else f"Can't open /x/{i}/y")
    path = write_log("\n".join(lines) + "\n")
    mining = dict(make_request([])["mining"], delimiters=DISPLAY_DELIMITERS, separators=True)
    seq = _core.mine(make_request([[path]], mining=mining, recount=True))["templates"]
    assert len(seq["displays"]) == len(seq["texts"]) > 3
    for threads in (1, 4):
        chunked = _core.mine(make_request([[path]], mining=mining, recount=True, execution={
            "strategy": "chunked", "threads": threads, "chunk_bytes": 4096, "warm_start": None}))["templates"]
        assert dict(zip(chunked["ids"], chunked["displays"])) == dict(zip(seq["ids"], seq["displays"]))
    # A state keeps the separators, in either encoding: a loaded state shows the mined texts before it counts a
    # record, and matching and checking the mined log give the texts and counts that mining gave.
    mined = dict(zip(seq["ids"], zip(seq["displays"], seq["runs"][0]["counts"])))
    empty = write_log("")
    for name, encoding in [("s.json", "json"), ("s.bin.gz", "binary")]:
        state = dict(STATE_STRINGS, load=None, save=str(tmp_path / name), format=encoding)
        _core.mine(make_request([[path]], mining=mining, state=state))
        loaded = dict(state, load=state["save"], save=None)
        model = _core.check_state(make_request([[empty]], mining=mining, state=loaded))["model"]
        assert dict(zip(model["ids"], model["displays"])) == {i: d for i, (d, _) in mined.items()}
        for step in (_core.match_state, _core.check_state):
            counted = step(make_request([[path]], mining=mining, state=loaded))
            got = counted["templates"]
            assert dict(zip(got["ids"], zip(got["displays"], got["runs"][0]["counts"]))) == mined, step
            assert counted["unmatched"] == [[]]
    # A state saved without them, as before they were kept, loads into a miner that tracks them: matching shows
    # the token texts, and mining on learns the separators again from the records.
    state = dict(STATE_STRINGS, load=None, save=str(tmp_path / "old.json"), format=None)
    _core.mine(make_request([[path]], mining=dict(mining, separators=False), state=state))
    with open(state["save"], "rb") as f:
        assert b'"schema_version":1,' in f.readline()
    loaded = dict(state, load=state["save"], save=None)
    matched = _core.match_state(make_request([[path]], mining=mining, state=loaded))["templates"]
    assert matched["displays"] == matched["texts"]
    assert sorted(matched["ids"]) == sorted(seq["ids"])
    again = _core.mine(make_request([[path]], mining=mining, state=loaded))["templates"]
    assert dict(zip(again["ids"], again["displays"])) == {i: d for i, (d, _) in mined.items()}
