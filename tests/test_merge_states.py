"""Merging saved states in order: the states mined from the work items of a job, one item each (`execution.item`),
merge into what the chunked strategy gives over the same items; errors name the state file."""

import os
import random

import pytest

from conftest import make_request
from test_chunked import STACK, corpus, write
from tessera import _core

STATE = {"config_hash": "fp1", "masks": "default", "tessera_version": "0.5.0", "log_format": "plain"}


def chunked(runs, chunk, **overrides):
    request = make_request(runs, execution={"strategy": "chunked", "threads": 2, "chunk_bytes": chunk}, **overrides)
    return request


def mine_items(tmp_path, request, tag="s"):
    """Mines every work item of the request's one run by itself into a state file; returns the state paths and, per
    state, its examples by template text."""
    chunk = request["execution"]["chunk_bytes"]
    paths, examples = [], []
    for path in request["runs"][0]:
        j = 0
        while True:
            save = str(tmp_path / f"{tag}{len(paths)}.state")
            one = {**request, "runs": [[path]], "state": {**STATE, "save": save, "format": "binary"},
                   "execution": {"strategy": "chunked", "chunk_bytes": chunk, "threads": 1, "item": j}}
            try:
                result = _core.mine(one)
            except _core.CoreConfigError as e:
                assert "beyond" in str(e)
                break
            paths.append(save)
            columns = result["templates"]
            examples.append(dict(zip(columns["texts"], columns["runs"][0]["examples"])))
            j += 1
            assert result["metrics"]["chunks"] >= j
    return paths, examples


def merged_request(request, **state):
    return {**request, "state": {**STATE, **state}}


CASES = [
    # (layout, compression, chunk, max_templates)
    ("plain", None, 900, 1000),
    ("plain", None, 2500, 8),  # the merge fills the table: the rest goes to the overflow pool
    ("stack", None, 1200, 1000),
    ("json", "gzip", 1 << 26, 1000),
]


@pytest.mark.parametrize("layout,compression,chunk,max_templates", CASES)
def test_merged_item_states_equal_the_chunked_strategy(tmp_path, layout, compression, chunk, max_templates):
    rng = random.Random(f"{layout}{chunk}")
    files = [write(tmp_path / f"in{f}.log", corpus(layout, rng, rng.randrange(100, 300)), compression)
             for f in range(3)]
    fmt = {"stack": STACK}.get(layout)
    if layout == "json":
        from test_chunked import JSON as fmt
    request = chunked([files], chunk, **({"format": fmt} if fmt else {}))
    request["mining"]["max_templates"] = max_templates
    expected = _core.mine(request)
    states, examples = mine_items(tmp_path, request)
    assert len(states) == expected["metrics"]["chunks"] > 2

    # In one go, and in steps that continue from the saved merge of the earlier states.
    whole = _core.merge_states(merged_request(request, save=str(tmp_path / "all.json")), states, examples)
    assert whole["templates"] == expected["templates"]
    assert whole["overflowed"] == expected["runs"][0]["overflowed"] == (max_templates < 10)
    so_far, so_far_examples = None, []
    for i, state in enumerate(states):
        target = str(tmp_path / f"step{i}.state")
        step = _core.merge_states(merged_request(request, save=target, **({"load": so_far} if so_far else {})),
                                  [state], so_far_examples + [examples[i]])
        columns = step["templates"]
        so_far, so_far_examples = target, [dict(zip(columns["texts"], columns["runs"][0]["examples"]))]
    assert step["templates"] == expected["templates"]

    # The saved merge holds every count: matching the input against it finds every record.
    again = _core.merge_states(merged_request(request, load=str(tmp_path / "all.json")), [])
    assert again["templates"]["runs"][0]["counts"] == expected["templates"]["runs"][0]["counts"]
    assert sum(again["templates"]["runs"][0]["counts"]) == expected["runs"][0]["records"]


def test_item_selection_cuts_like_the_plan(write_log):
    path = write_log("".join(f"line {i} of the file\n" for i in range(100)))
    size = os.path.getsize(path)
    table = [
        # (chunk, item, records of that item or None for an error)
        (size, 0, 100),  # not cut: one item
        (size - 1, 1, 0),  # the last byte: the rest of a line that began in item 0
        (1 << 20, 1, None),
    ]
    for chunk, item, records in table:
        request = make_request([[path]], execution={"strategy": "sequential", "chunk_bytes": chunk, "item": item})
        if records is None:
            with pytest.raises(_core.CoreConfigError, match="work item 1 is beyond the 1 items of the plan"):
                _core.mine(request)
            continue
        result = _core.mine(request)
        assert result["runs"][0]["records"] == records
        assert result["metrics"]["chunks"] == (1 if chunk >= size else 2)
    # Items of a cut file add up to the whole file, for matching as for mining.
    request = make_request([[path]], execution={"strategy": "sequential", "chunk_bytes": 300})
    pieces = _core.mine(request)["metrics"]["chunks"]
    assert pieces == 1  # sequential mining never cuts
    cut = [_core.mine(make_request([[path]], execution={"strategy": "chunked", "chunk_bytes": 300, "item": j}))
           for j in range(-(-size // 300))]
    assert sum(r["runs"][0]["records"] for r in cut) == 100
    assert {r["metrics"]["chunks"] for r in cut} == {-(-size // 300)}


def test_states_that_cannot_be_merged_are_named(tmp_path, write_log):
    log = write_log("alpha beta 1\nalpha beta 2\ngamma delta\n")
    request = make_request([[log]])
    good = str(tmp_path / "good.state")
    _core.mine({**request, "state": {**STATE, "save": good}})
    other = str(tmp_path / "other.state")
    _core.mine({**request, "state": {**STATE, "config_hash": "fp2", "save": other}})
    damaged = str(tmp_path / "damaged.state")
    data = open(good, "rb").read()
    open(damaged, "wb").write(data[:-10])
    missing = str(tmp_path / "missing.state")
    table = [
        ([good, damaged], _core.CoreStateError, f"cannot merge '{damaged}': "),
        ([good, other], _core.CoreStateError, f"cannot merge '{other}': the state was mined with other masks"),
        ([missing], _core.CoreStateError, f"cannot read '{missing}'"),
    ]
    for paths, error, message in table:
        with pytest.raises(error) as caught:
            _core.merge_states(merged_request(request), paths)
        assert str(caught.value).startswith(message), str(caught.value)
    # Other parameters, the evicting policy, no fingerprint, a miscounted examples list.
    wider = merged_request(request)
    wider["mining"] = {**wider["mining"], "depth": 5}
    with pytest.raises(_core.CoreConfigError, match=f"cannot merge '{good}': the saved state was mined with other"):
        _core.merge_states(wider, [good])
    evict = merged_request(request)
    evict["mining"] = {**evict["mining"], "on_full": "evict"}
    with pytest.raises(_core.CoreConfigError, match="merging states needs on_full='pool'"):
        _core.merge_states(evict, [good])
    with pytest.raises(_core.CoreConfigError, match="needs the request's state entry"):
        _core.merge_states(request, [good])
    with pytest.raises(_core.CoreConfigError, match="one entry of examples per state: 1 for 2"):
        _core.merge_states(merged_request(request), [good, good], [None])
    with pytest.raises(TypeError):
        _core.merge_states(merged_request(request), good)
    # A failed merge writes nothing.
    target = tmp_path / "never.state"
    with pytest.raises(_core.CoreStateError):
        _core.merge_states(merged_request(request, save=str(target)), [good, damaged])
    assert not target.exists()


def test_a_state_merged_twice_counts_twice_and_keeps_its_examples(tmp_path, write_log):
    log = write_log("open file a.txt\nopen file b.txt\nclose now\n")
    request = make_request([[log]])
    state = str(tmp_path / "s.state")
    _core.mine({**request, "state": {**STATE, "save": state}})
    merged = _core.merge_states(merged_request(request), [state, state],
                                [{"open file <*>": "open file a.txt"}, None])
    columns = merged["templates"]
    assert columns["texts"] == ["open file <*>", "close now"]
    assert columns["runs"][0]["counts"] == [4, 2]
    assert columns["runs"][0]["examples"] == ["open file a.txt", None]


def test_a_check_saves_the_miner_of_its_new_templates(tmp_path, write_log):
    known = write_log("open file a.txt\nclose now\n")
    checked = write_log("open file c.txt\nbrand new thing 1\nbrand new thing 2\n")
    request = make_request([[known]])
    state = str(tmp_path / "known.state")
    _core.mine({**request, "state": {**STATE, "save": state}})
    news = str(tmp_path / "new.state")
    result = _core.check_state({**request, "runs": [[checked]],
                                "state": {**STATE, "load": state, "_new_templates": news}})
    assert result["new_templates"]["texts"] == ["brand new thing <NUM>"]
    # Counting produces no snapshot of its own: a save is refused in the contract's words, and nothing is written.
    for count in (_core.check_state, _core.match_state):
        target = tmp_path / "refused.state"
        with pytest.raises(_core.CoreConfigError) as e:
            count({**request, "runs": [[checked]], "state": {**STATE, "load": state, "save": str(target)}})
        assert str(e.value) == "the engine returned no snapshot"
        assert not target.exists()
    merged = _core.merge_states(merged_request(request), [news])
    assert merged["templates"]["texts"] == result["new_templates"]["texts"]
    assert merged["templates"]["runs"][0]["counts"] == [2]
