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
