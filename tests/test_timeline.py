"""Counts per time bucket and the places of each template's first and last record (request keys
`timeline` and `locations`), checked against what the generator knows of every record it wrote."""

import datetime
import gzip
import json
import random

import pytest

from conftest import make_request
from tessera import _core

HOUR = 3600
T0 = 1_700_000_000  # seconds

REGEX = {"kind": "regex", "pattern": r"^(?:(?P<t>\S+Z) )?(?P<m>kind.*)$", "message_group": "m",
         "time_group": "t", "level_group": None, "ts_format": None, "multiline": False}
STACK = {**REGEX, "multiline": True}
JSON = {"kind": "json", "message_keys": ["msg"], "time_keys": ["ts"], "level_keys": [],
        "join_unterminated": True, "ts_format": None, "multiline": False}
FORMATS = {"plain": REGEX, "stack": STACK, "json": JSON}


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def words(kind):
    """The constant words of a record of `kind`: each kind has its own token count, so no two kinds
    can share a template however the miner generalises."""
    return [f"kind{kind}"] + [f"pad{kind}x{i}" for i in range(3 * kind)]


def generate(layout, rng, n):
    """(bytes, records) of one file: each record as (kind, first line from 1, offset, time in seconds or
    None). Some records have no time; times wander back and forth over several hours."""
    out, records, line, offset = [], [], 1, 0
    for i in range(n):
        kind = rng.randrange(5)
        t = None if rng.randrange(7) == 0 else T0 + rng.randrange(-4 * HOUR, 6 * HOUR)
        text = " ".join(words(kind) + [str(rng.randrange(10**6))])
        if layout == "json":
            piece = {"msg": text + ("\n" if kind % 2 == 0 else " ")}
            if t is not None:
                piece["ts"] = t
            chunk = [json.dumps(piece)]
            if kind % 2:  # an unterminated piece: the record goes on over a second line
                chunk.append(json.dumps({"msg": "tail\n", "ts": 5}))
        else:
            chunk = [(f"{stamp(t)} " if t is not None else "") + text]
            if layout == "stack":
                chunk += ["    at frame"] * (kind % 2)  # fixed continuation lines: the tokens stay per kind
        if rng.randrange(9) == 0:
            chunk.append("")  # a blank line: counted, never a record
        records.append((kind, line, offset, t))
        for c in chunk:
            data = (c + "\n").encode()
            out.append(data)
            line += 1
            offset += len(data)
    return b"".join(out), records


def expected(runs_records, paths):
    """Per run, per kind: count, untimed, hourly buckets, first and last place, from the generator."""
    runs = []
    for run_records, run_paths in zip(runs_records, paths):
        kinds = {}
        for records, path in zip(run_records, run_paths):
            for kind, line, offset, t in records:
                k = kinds.setdefault(kind, {"count": 0, "untimed": 0, "buckets": {}, "first": None})
                k["count"] += 1
                if t is None:
                    k["untimed"] += 1
                else:
                    start = (t // HOUR) * HOUR * 1_000_000
                    k["buckets"][start] = k["buckets"].get(start, 0) + 1
                place = (path, line, offset)
                k["first"] = k["first"] or place
                k["last"] = place
        runs.append(kinds)
    return runs


def observed(result):
    """The same view of a result: per run, per kind (told by the template's first word)."""
    t = result["templates"]
    runs = []
    for run in t["runs"]:
        kinds = {}
        for i, text in enumerate(t["texts"]):
            if run["counts"][i] == 0 or set(text.split()) == {"<*>"}:
                continue  # records that fit no saved template: check_state mines them apart
            kind = int(text.split()[0][4:])
            assert kind not in kinds, text
            assert sum(n for _, n in run["timeline"][i]) + run["untimed"][i] + run["timeline_dropped"][i] == \
                run["counts"][i]
            kinds[kind] = {"count": run["counts"][i], "untimed": run["untimed"][i],
                           "buckets": dict(run["timeline"][i]), "first": run["first_at"][i],
                           "last": run["last_at"][i]}
        runs.append(kinds)
    return runs


def write_runs(tmp_path, layout, compression, files, seed):
    """Runs of generated files (`files`: the file count of each run): their paths and each file's records."""
    rng = random.Random(seed)
    paths, records = [], []
    for r, count in enumerate(files):
        paths.append([])
        records.append([])
        for f in range(count):
            data, recs = generate(layout, rng, rng.randrange(120, 300))
            path = tmp_path / f"r{r}f{f}.log"
            if compression == "gzip":
                path = path.with_suffix(".gz")
                data = gzip.compress(data)
            path.write_bytes(data)
            paths[-1].append(str(path))
            records[-1].append(recs)
    return paths, records


@pytest.fixture(params=[("plain", None), ("stack", None), ("json", None), ("stack", "gzip"), ("plain", "gzip")])
def written(request, tmp_path):
    layout, compression = request.param
    paths, records = write_runs(tmp_path, layout, compression, (3, 1), f"{layout}-{compression}")
    return FORMATS[layout], paths, expected(records, paths)


EXECUTIONS = [{"strategy": "sequential"}] + [
    {"strategy": "chunked", "threads": threads, "chunk_bytes": chunk, "warm_start": warm}
    for threads in (1, 2, 8) for chunk, warm in ((700, False), (2500, True))]


def test_mining_and_matching_count_every_record_in_its_bucket_and_place(written, tmp_path):
    fmt, paths, want = written
    state = {"save": str(tmp_path / "state.json"), "config_hash": "h", "masks": "m", "tessera_version": "t",
             "log_format": "f"}
    for execution in EXECUTIONS:
        request = make_request(paths, format=fmt, execution=execution, timeline=HOUR, locations=True,
                               recount=execution.get("warm_start", False), state=state)
        assert observed(_core.mine(request)) == want, execution
    state = {**state, "load": state["save"], "save": None}
    for execution in EXECUTIONS:
        request = make_request(paths, format=fmt, execution=execution, timeline=HOUR, locations=True, state=state)
        assert observed(_core.match_state(request)) == want, execution


def test_records_that_fit_no_saved_template_are_placed_by_check(tmp_path):
    rng = random.Random(5)
    old, _ = generate("plain", rng, 50)
    (tmp_path / "old.log").write_bytes(b"".join(line + b"\n" for line in old.splitlines() if b"kind1 " not in line))
    data, records = generate("plain", rng, 300)
    (tmp_path / "new.log").write_bytes(data)
    state = {"save": str(tmp_path / "s.json"), "config_hash": "h", "masks": "m", "tessera_version": "t",
             "log_format": "f"}
    _core.mine(make_request([[str(tmp_path / "old.log")]], format=REGEX, state=state))
    request = make_request([[str(tmp_path / "new.log")]], format=REGEX, timeline=HOUR, locations=True,
                           state={**state, "load": state["save"], "save": None})
    result = _core.check_state(request)
    want = expected([[records]], [[str(tmp_path / "new.log")]])[0]
    got = {**observed(result)[0], **observed({"templates": result["new_templates"]})[0]}
    assert got == want
    assert set(observed({"templates": result["new_templates"]})[0]) == {1}
    assert result["model"]["runs"][0]["first_at"] == [None] * len(result["model"]["ids"])


def test_a_template_keeps_its_earliest_buckets_past_the_cap(tmp_path):
    # 10100 one-second buckets of one template, in shuffled order over two files: whatever the reading
    # order, the 10000 earliest buckets are kept and the records of the others are counted as dropped.
    seconds = list(range(10100))
    random.Random(3).shuffle(seconds)
    paths = []
    for f, part in enumerate((seconds[:6000], seconds[6000:])):
        path = tmp_path / f"cap{f}.log"
        path.write_text("".join(f"{stamp(T0 + s)} kind0 {s}\n" * 2 for s in part))
        paths.append(str(path))
    results = [_core.mine(make_request([paths], format=REGEX, timeline=1, execution=execution))
               for execution in ({"strategy": "sequential"},
                                 {"strategy": "chunked", "threads": 8, "chunk_bytes": 20000})]
    for result in results:
        run = result["templates"]["runs"][0]
        assert run["counts"] == [20200]
        assert run["timeline"][0] == [((T0 + s) * 1_000_000, 2) for s in range(10000)]
        assert run["timeline_dropped"] == [200]


def test_the_new_keys_are_absent_unless_asked_and_checked_when_given(tmp_path):
    path = tmp_path / "a.log"
    path.write_text(f"{stamp(T0)} kind0 1\n")
    run = _core.mine(make_request([[str(path)]], format=REGEX))["templates"]["runs"][0]
    assert list(run) == ["counts", "first", "last", "levels", "level", "examples"]
    run = _core.mine(make_request([[str(path)]], format=REGEX, timeline=60, locations=True))["templates"]["runs"][0]
    assert list(run)[6:] == ["first_at", "last_at", "timeline", "untimed", "timeline_dropped"]
    assert run["timeline"] == [[(T0 // 60 * 60 * 1_000_000, 1)]]
    for value, error, message in [
        (0, _core.CoreConfigError, "timeline bucket must be at least one second"),
        (2**62, _core.CoreConfigError, "timeline bucket of 4611686018427387904 seconds is too wide"),
        (-1, OverflowError, None),
        ("1h", TypeError, None),
    ]:
        with pytest.raises(error) as caught:
            _core.mine(make_request([[str(path)]], format=REGEX, timeline=value))
        if message:
            assert str(caught.value) == message
    with pytest.raises(TypeError):
        _core.mine(make_request([[str(path)]], format=REGEX, locations=1))
