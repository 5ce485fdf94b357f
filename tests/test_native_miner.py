"""NativeMiner: batches of records and lines, flush, matching, new templates and the result."""

import pytest

from conftest import make_request
from tessera import _core

STATE = {"load": None, "save": None, "format": None, "config_hash": "h", "masks": "m",
         "tessera_version": "0.5.0", "log_format": "plain"}


def miner(fmt=None, **mining):
    request = make_request([["unused"]], state=dict(STATE))
    if fmt is not None:
        request["format"] = fmt
    request["mining"].update(mining)
    return _core.NativeMiner(request)


MULTILINE = {"kind": "plain", "record_start": r"^\d{4}-", "ts_format": None, "multiline": True}


def test_construction_errors():
    with pytest.raises(KeyError, match="state"):
        _core.NativeMiner({k: v for k, v in make_request([["x"]]).items()})
    with pytest.raises(TypeError):
        _core.NativeMiner(dict(make_request([["x"]]), state=None))
    with pytest.raises(_core.CoreConfigError, match="depth must be at least 3"):
        miner(depth=2)
    with pytest.raises(_core.CoreFormatError, match="^invalid format: "):
        miner({"kind": "plain", "record_start": None, "ts_format": None, "multiline": True})


def test_add_many_counts_and_truncates():
    m = miner()
    assert m.add_many(["user ann logged in", "user bob logged in", "", "   ", "two\nlines"]) == 3
    big = "x" * (2 << 20)
    assert m.add_many([big]) == 1
    run = m.result()["runs"][0]
    # Lines: 1 + 1 + 1 (empty) + 1 (blank) + 2 + 1.
    assert run["lines"] == 7
    assert run["records"] == 4
    assert run["bytes"] == 18 + 18 + 0 + 3 + 9 + (1 << 20)
    with pytest.raises(TypeError):
        m.add_many("a single string")
    with pytest.raises(TypeError):
        m.add_many(["ok", 3])


def test_add_lines_joins_continuations_until_flush():
    m = miner(MULTILINE)
    assert m.add_lines(["2024-01-01 boom\n", "  at a.b(c.java:1)\r\n", "  at d.e(f.java:2)"]) == 0
    assert m.flush() == 1
    assert m.flush() == 0
    result = m.result()
    assert result["runs"][0]["lines"] == 3 and result["runs"][0]["records"] == 1
    assert result["templates"]["runs"][0]["examples"] == ["2024-01-01 boom\n  at a.b(c.java:1)\n  at d.e(f.java:2)"]
    # A start line completes the open record.
    assert m.add_lines(["2024-01-02 first", "continued"]) == 0
    assert m.add_lines(["2024-01-03 second"]) == 1


def test_new_templates_and_matching():
    m = miner()
    m.add_many(["disk sda is full", "cpu load is high", "user ann logged in"])
    assert m.new_templates() == ["disk sda is full", "cpu load is high", "user ann logged in"]
    assert m.new_templates() == []
    m.add_many(["disk sdb is full"])
    assert m.new_templates() == []  # generalised, not created

    hits, indexes = m.match_many(["disk sdc is full", "", "nothing like it at all here",
                                  "disk sdd is full", "user bob logged in"])
    texts = [t for _, t in hits]
    assert texts == ["disk <*> is full", "user ann logged in"]
    assert indexes == [0, None, None, 0, 1]
    ids = m.result()["templates"]["ids"]
    assert all(i in ids for i, _ in hits)
    # Exact: every constant token must be equal.
    hits, indexes = m.match_many(["user bob logged in", "disk sde is full"], exact=True)
    assert [t for _, t in hits] == ["disk <*> is full"] and indexes == [None, 0]
    # Matching learns nothing and counts nothing.
    assert m.result()["runs"][0]["records"] == 4


def test_result_layout_has_only_the_mining_keys():
    m = miner()
    result = m.result()
    assert list(result) == ["runs", "templates", "metrics", "level_names"]
    assert result["templates"] == {"ids": [], "texts": [], "runs": [{"counts": [], "first": [], "last": [],
                                                                      "levels": [], "level": [], "examples": []}]}
    metrics = result["metrics"]
    assert (metrics["strategy"], metrics["threads"], metrics["chunks"]) == ("sequential", 1, 0)
    assert metrics["wall_mine_s"] == 0.0 and metrics["wall_total_s"] >= 0.0


def test_save_state_refuses_unknown_format(tmp_path):
    m = miner()
    with pytest.raises(_core.CoreConfigError, match="^unknown state format 'xml'$"):
        m.save_state(str(tmp_path / "s.json"), "xml")
    assert not (tmp_path / "s.json").exists()
    with pytest.raises(TypeError):
        m.save_state(3)


def test_new_templates_after_an_eviction():
    m = miner(on_full="evict", max_templates=2)
    m.add_many(["alpha one", "beta one two"])
    assert m.new_templates() == ["alpha one", "beta one two"]
    # A third template evicts the least recently used one and takes its place.
    m.add_many(["gamma four five six"])
    assert m.new_templates() == ["gamma four five six"]
    assert m.result()["runs"][0]["evicted"] == 1
