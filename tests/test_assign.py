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
