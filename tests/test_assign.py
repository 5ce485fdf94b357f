"""`tessera.assign`: the template of every record, in input order, against what match_state counts and what the
generator of test_timeline knows of every record."""

from collections import Counter

import pytest

from conftest import make_request
from test_timeline import FORMATS, HOUR, write_runs
from tessera import _core, assign

pa = pytest.importorskip("pyarrow")


@pytest.fixture(params=[("stack", "gzip"), ("json", None), ("plain", None)])
def saved(request, tmp_path):
    """Two runs of generated files, a state mined from them, and the generator's records per run."""
    layout, compression = request.param
    runs, records = write_runs(tmp_path, layout, compression, (2, 1), f"assign-{layout}")
    records = [list(zip(paths, recs)) for paths, recs in zip(runs, records)]
    state = {"save": str(tmp_path / "state.json"), "config_hash": "h", "masks": "m", "tessera_version": "t",
             "log_format": "f"}
    # Mined from the first run only: records of the second may fit no template.
    _core.mine(make_request(runs[:1], format=FORMATS[layout], state=state))
    return FORMATS[layout], runs, records, {**state, "load": state["save"], "save": None}


def assigned(fmt, runs, state, **keys):
    """The rows of _core.assign as one table, through the package's batch conversion."""
    from tessera.assign import Assignment

    return Assignment({**make_request(runs, format=fmt, state=state), **keys}, None).to_table()


def test_rows_follow_the_input_and_name_the_templates_match_counts(saved):
    fmt, runs, records, state = saved
    table = assigned(fmt, runs, state, batch_rows=97)
    # Every record, in input order, at the file, line and offset the generator wrote it.
    want = [(path, line, offset, t) for run in records for path, recs in run for _, line, offset, t in recs]
    got = list(zip(table["file"].to_pylist(), table["line"].to_pylist(), table["offset"].to_pylist(),
                   [None if t is None else int(t.timestamp()) for t in table["time"].to_pylist()]))
    assert got == want
    # Grouped by template and run, the rows are match_state's counts.
    counted = _core.match_state(make_request(runs, format=fmt, state=state))
    t = counted["templates"]
    want_counts = Counter({(i, r): run["counts"][k] for r, run in enumerate(t["runs"])
                           for k, i in enumerate(t["ids"]) if run["counts"][k]})
    assert Counter(zip(table["template"].to_pylist(), table["run"].to_pylist())) == want_counts
    assert dict(zip(table["template"].to_pylist(), table["text"].to_pylist())) == \
        {i: text for i, text in zip(t["ids"], t["texts"]) if i in set(table["template"].to_pylist())}


def test_timelines_and_places_are_those_of_the_assigned_rows(saved):
    # The counts per hour and the first and last places that one counting pass keeps, for any thread count,
    # are those of the rows grouped by template, run and hour.
    fmt, runs, records, state = saved
    table = assigned(fmt, runs, state)
    rows = list(zip(table["template"].to_pylist(), table["run"].to_pylist(), table["time"].to_pylist(),
                    table["file"].to_pylist(), table["line"].to_pylist(), table["offset"].to_pylist()))
    buckets, untimed, first, last = Counter(), Counter(), {}, {}
    for tid, run, t, path, line, offset in rows:
        if t is None:
            untimed[tid, run] += 1
        else:
            buckets[tid, run, int(t.timestamp()) // HOUR * HOUR * 1_000_000] += 1
        first.setdefault((tid, run), (path, line, offset))
        last[tid, run] = (path, line, offset)
    for execution in [{"strategy": "sequential"}] + [
            {"strategy": "chunked", "threads": n, "chunk_bytes": 900} for n in (1, 2, 8)]:
        result = _core.match_state(make_request(runs, format=fmt, state=state, execution=execution, timeline=HOUR,
                                                locations=True))
        t = result["templates"]
        got_buckets, got_untimed, got_first, got_last = Counter(), Counter(), {}, {}
        for r, run in enumerate(t["runs"]):
            for k, tid in enumerate(t["ids"]):
                if not run["counts"][k]:
                    continue
                for start, n in run["timeline"][k]:
                    got_buckets[tid, r, start] += n
                if run["untimed"][k]:
                    got_untimed[tid, r] = run["untimed"][k]
                got_first[tid, r] = run["first_at"][k]
                got_last[tid, r] = run["last_at"][k]
        assert (got_buckets, got_untimed, got_first, got_last) == (buckets, untimed, first, last), execution


def test_messages_windows_and_a_reader_that_stops_early(saved, tmp_path):
    fmt, runs, records, state = saved
    table = assigned(fmt, runs[:1], state, messages=True)
    assert all(m.startswith("kind") for m in table["message"].to_pylist())
    # A window keeps the records inside it, as match_state does.
    start = 1_700_000_000 * 1_000_000
    windowed = assigned(fmt, runs[:1], state, windows=[(start, None)])
    assert windowed.num_rows == _core.match_state(make_request(runs[:1], format=fmt, state=state,
                                                               windows=[(start, None)]))["runs"][0]["records"]
    assert all(t.timestamp() >= 1_700_000_000 for t in windowed["time"].to_pylist())
    # Leaving the loop after the first batch ends the engine's reading; the rows can be read only once.
    rows = assign(runs, state=state["load"], format=fmt, batch_rows=10, masks=_core.default_masks(),
                  delimiters=" ", depth=4, sim_th=0.4, max_children=100, max_templates=1000)
    with pytest.raises(_core.CoreStateError):
        next(iter(rows))  # the package's fingerprint of these settings is not the test's "h"
    with pytest.raises(_core.CoreConfigError, match="assignment needs a saved state"):
        _core.assign(make_request(runs, format=fmt), lambda batch: None)
    seen = []

    def stop(batch):
        seen.append(batch["rows"])
        raise KeyError("enough")

    with pytest.raises(KeyError, match="enough"):
        _core.assign(make_request(runs, format=fmt, state=state, batch_rows=10), stop)
    assert seen == [10]


def test_timeline_frame_is_the_rows_grouped_by_time(saved):
    pd = pytest.importorskip("pandas")
    import tessera

    fmt, runs, records, state = saved
    rows = assigned(fmt, runs, state).to_pandas()
    want = rows.dropna(subset=["time"]).groupby([pd.Grouper(key="time", freq="2h"), "template"]).size()
    request = make_request(runs, format=fmt, state=state, timeline=HOUR)
    result = tessera.MatchResult(_core.match_state(request))
    frame = result.timeline("2h")
    got = frame.stack()
    assert got[got > 0].to_dict() == want[want > 0].to_dict()
    assert result.timeline().index.freq is None and len(result.timeline(run=1).columns) > 0
    with pytest.raises(ValueError, match="timeline=SECONDS"):
        tessera.MatchResult(_core.match_state(make_request(runs, format=fmt, state=state))).timeline()


def test_show_prints_the_records_assign_gives_a_template(tmp_path):
    import subprocess
    import sys

    import tessera

    path = tmp_path / "app.log"
    path.write_text("".join(f"2024-01-01T00:00:{i % 60:02d}Z {'open' if i % 3 else 'close'} door {i}\n"
                            for i in range(40)))
    state = tmp_path / "s.json"
    tessera.mine(str(path), save=str(state))
    table = tessera.assign(str(path), state=str(state), messages=True).to_table()
    tid = table["template"][1].as_py()
    want = [f"{f}:{n}: {m}" for f, n, t, m in zip(*(table[c].to_pylist() for c in ("file", "line", "template",
                                                                                       "message"))) if t == tid]
    assert 0 < len(want) < table.num_rows

    def show(*args):
        out = subprocess.run([sys.executable, "-m", "tessera", "show", "--state", str(state), *args, str(path)],
                             capture_output=True, text=True, check=True)
        return out.stdout.splitlines()

    assert show(tid) == want
    assert show("--limit", "2", table["text"][1].as_py()) == want[:2]


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_chunked_rows_are_the_sequential_rows_in_the_same_order(saved, threads):
    # Files cut into ranges of a few hundred bytes, read on worker threads: every row, its line across the cuts,
    # its template (unmatched ones named in the same order) and its parameters are those of one thread reading
    # each file whole.
    fmt, runs, _, state = saved
    keys = {"messages": True, "parameters": True, "batch_rows": 37}
    want = assigned(fmt, runs, state, **keys)
    execution = {"strategy": "chunked", "threads": threads, "chunk_bytes": 700, "warm_start": False}
    got = assigned(fmt, runs, state, execution=execution, **keys)
    assert got.equals(want)
    # Stopping after a batch ends the workers too.
    seen = []

    def stop(batch):
        seen.append(batch["rows"])
        raise KeyError("enough")

    with pytest.raises(KeyError, match="enough"):
        _core.assign(make_request(runs, format=fmt, state=state, execution=execution, batch_rows=10), stop)
    assert seen == [10]


def test_parameters_are_the_values_under_the_template(tmp_path):
    import tessera

    mined, other = tmp_path / "mined.log", tmp_path / "other.log"
    mined.write_text("user alice logged in from 10.0.0.7\nuser bob logged in from 10.0.0.8\n")
    other.write_text("user alice logged in from 10.0.0.9\nuser carol logged out from 10.0.0.9\ndisk sda1 full\n")
    state = str(tmp_path / "auth.json")
    tessera.mine(str(mined), format="plain", save=state)

    def params(**keys):
        rows = tessera.assign(str(other), state=state, format="plain", parameters=True, messages=True,
                              **keys).to_table().to_pylist()
        return rows, [None if r["parameters"] is None else [(p["position"], p["name"], p["value"])
                                                            for p in r["parameters"]] for r in rows]

    rows, got = params()
    assert got == [
        [(1, "*", "alice"), (5, "ip", "10.0.0.9")],
        None,  # joined "user <*> logged in from <IP>" by similarity: its "out" is no value of the template
        [(0, "*", "disk"), (1, "*", "sda1"), (2, "*", "full")],  # fits no template: every token is a value
    ]
    # Each row's parameters are those the extractor gives for its template and message.
    extractor = _core.NativeExtractor(_core.default_masks(), tessera.DEFAULT_DELIMITERS)
    for row, values in zip(rows, got):
        (found,) = extractor.extract(row["text"], [row["message"]])
        normal = None if found is None else [(p, n, v) if isinstance(p, int) else (n, p, v) for p, n, v in found]
        assert normal == values, row
    # Exact matching: the record that fitted by similarity only fits no template, every token a value.
    _, exact = params(exact=True)
    assert exact[1] == [(i, "*", v) for i, v in enumerate("user carol logged out from 10.0.0.9".split())]
    assert "parameters" not in tessera.assign(str(other), state=state, format="plain").to_table().column_names
