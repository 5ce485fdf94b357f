"""The counting pass: `mine` with `recount`, `match_state` and `check_state`."""

import pytest

from conftest import make_request
from tessera import _core

# At the end of this stream "alpha beta gamma delta" fits "<*> beta gamma delta" (3 constants equal) better
# than the template it joined while mining, "alpha beta <*> <*>" (2 constants).
REGROUPED = "alpha beta gamma delta\nalpha beta eta theta\nomega beta gamma delta\nsigma beta gamma delta\n"


def counts_by_text(result, run=0):
    t = result["templates"]
    return dict(zip(t["texts"], t["runs"][run]["counts"]))


def test_recount_assigns_every_record_to_its_final_template(write_log):
    log = write_log(REGROUPED)
    mining = {"delimiters": " ", "depth": 3, "sim_th": 0.5, "max_children": 100, "max_templates": 100}
    mined = _core.mine(make_request([[log]], mining=mining))
    recounted = _core.mine(make_request([[log]], mining=mining, recount=True))
    assert counts_by_text(mined) == {"alpha beta <*> <*>": 2, "<*> beta gamma delta": 2}
    assert counts_by_text(recounted) == {"<*> beta gamma delta": 3, "alpha beta <*> <*>": 1}
    # The first record is the example of the template it is recounted into.
    t = recounted["templates"]
    assert t["runs"][0]["examples"][t["texts"].index("<*> beta gamma delta")] == "alpha beta gamma delta"
    # Run counters come from the mining pass; the second pass is timed.
    assert recounted["runs"] == mined["runs"]
    assert "unmatched" not in recounted


def test_recount_counts_pooled_records_as_unmatched_wildcards(write_log):
    # max_templates 1: the second shape goes to the pool while mining, and fits no template when recounted.
    log = write_log("disk full\nuser ann logged in\ndisk full\nuser bob logged in\n")
    mining = {"delimiters": " ", "depth": 4, "sim_th": 0.4, "max_children": 100, "max_templates": 1}
    result = _core.mine(make_request([[log]], mining=mining, recount=True))
    assert counts_by_text(result) == {"<*> <*> <*> <*>": 2, "disk full": 2}
    assert result["runs"][0]["overflowed"] is True
    assert result["templates"]["runs"][0]["examples"][0] == "user ann logged in"


@pytest.mark.parametrize("on_full, message", [
    ("pool", "checking needs a saved state"),
    ("evict", "checking needs a state mined with on_full='pool': the identifier of a template that is evicted and "
              "mined again is not stable"),
])
def test_check_state_refuses_evict_before_looking_for_a_state(write_log, on_full, message):
    mining = dict(make_request([])["mining"], on_full=on_full)
    with pytest.raises(_core.CoreConfigError) as e:
        _core.check_state(make_request([[write_log("x\n")]], mining=mining))
    assert str(e.value) == message


STATE = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}
SHAPES = ["user {} logged in from 10.0.0.{}", "disk {} is {}% full", "job {} finished in {} ms", "cache miss for {}"]


def shaped_log(lines, seed):
    words = ["ann", "bob", "sda", "eve", "k-9"]
    return "".join(SHAPES[(i * 7 + seed) % len(SHAPES)].format(words[(i + seed) % 5], i % 97) + "\n"
                   for i in range(lines))


@pytest.fixture
def saved_state(write_log, tmp_path):
    """A state mined and saved from a log; returns (state path, log path, mine result)."""
    log = write_log(shaped_log(400, 1))
    path = str(tmp_path / "s.json")
    mined = _core.mine(make_request([[log]], state=dict(STATE, save=path)))
    return path, log, mined


@pytest.mark.parametrize("exact", [False, True])
def test_match_state_of_the_mined_input_matches_every_record(saved_state, exact):
    path, log, mined = saved_state
    result = _core.match_state(make_request([[log]], state=dict(STATE, load=path), exact=exact))
    assert result["unmatched"] == [[]]
    assert sum(result["templates"]["runs"][0]["counts"]) == mined["runs"][0]["records"] == 400
    assert set(result["templates"]["ids"]) <= set(mined["templates"]["ids"])
    assert list(result)[:3] == ["runs", "templates", "unmatched"] and "model" not in result


def test_match_state_reports_unmatched_per_run_and_token_count(saved_state, write_log):
    path, _, _ = saved_state
    known = write_log(shaped_log(50, 2))
    new = write_log("alpha beta gamma\nalpha beta delta\nkernel panic now in module x\n" + shaped_log(10, 3))
    result = _core.match_state(make_request([[known], [new]], state=dict(STATE, load=path)))
    assert result["unmatched"] == [[], [(3, 2), (6, 1)]]
    assert [r["overflowed"] for r in result["runs"]] == [False, True]
    texts = result["templates"]["texts"]
    assert result["templates"]["runs"][1]["counts"][texts.index("<*> <*> <*>")] == 2


def test_check_state_mines_what_the_state_does_not_know(saved_state, write_log):
    path, _, mined = saved_state
    new = write_log(shaped_log(30, 4) + "alpha beta gamma\nalpha beta delta\n")
    result = _core.check_state(make_request([[new]], state=dict(STATE, load=path)))
    assert list(result) == ["runs", "templates", "unmatched", "model", "new_templates", "unparsed_templates", "metrics",
                            "level_names"]
    assert result["new_templates"]["texts"] == ["alpha beta <*>"]
    assert result["new_templates"]["runs"][0]["counts"] == [2]
    assert result["unmatched"] == [[(3, 2)]]
    # The model is the state as saved: every template with its saved counts, one run, no examples.
    model = result["model"]
    assert sorted(model["texts"]) == sorted(mined["templates"]["texts"])
    assert sum(model["runs"][0]["counts"]) == 400 and len(model["runs"]) == 1
    assert set(model["runs"][0]["examples"]) == {None}
