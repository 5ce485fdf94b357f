"""Templates that differ only by the length of a run of "<*>" reported as one (`merge_runs`), through the engine:
mining, the state files, and every pass that counts against a saved state."""

import pytest

from conftest import make_request
from test_merge_states import merged_request, mine_items
from tessera import _core

STATE_STRINGS = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}
NAMES = ["bob", "alice", "carol smith", "dave jones", "eve mary ann", "mallory x y"]


def with_runs(request, on=True):
    request["mining"] = dict(request["mining"], merge_runs=on)
    return request


def counts(result, run=0):
    cols = result["templates"]
    return dict(zip(cols["texts"], cols["runs"][run]["counts"]))


def rows(result):
    cols = result["templates"]
    return sorted(zip(cols["ids"], cols["texts"], cols["runs"][0]["counts"]))


# (lines, merge_runs, expected {template: count})
CASES = [
    # User names of one, two and three words: one template, shown with the shortest run.
    ([f"Invalid user {NAMES[i % 6]} from 10.0.{i % 7}.{i % 5}" for i in range(60)], True,
     {"Invalid user <*> from <IP>": 60}),
    ([f"Invalid user {NAMES[i % 6]} from 10.0.{i % 7}.{i % 5}" for i in range(60)], False,
     {"Invalid user <*> from <IP>": 20, "Invalid user <*> <*> from <IP>": 20,
      "Invalid user <*> <*> <*> from <IP>": 20}),
    # Other constants around the run: apart.
    ([f"{'login' if i % 8 < 4 else 'logout'} {NAMES[i % 4]} accepted" for i in range(40)], True,
     {"login <*> accepted": 20, "logout <*> accepted": 20}),
    # Runs at two places: every form with the same constants is one.
    ([f"copy file {NAMES[i % 6]} to folder {NAMES[(i % 6) ^ 1]} done ok" for i in range(72)], True,
     {"copy file <*> to folder <*> done ok": 72}),
]


@pytest.mark.parametrize("lines,on,expected", CASES)
def test_forms_of_a_run_are_one_template(write_log, lines, on, expected):
    log = write_log("".join(line + "\n" for line in lines))
    assert counts(_core.mine(with_runs(make_request([[log]]), on))) == expected


def test_the_merged_template_is_shown_with_the_separators_of_its_shown_form(write_log):
    log = write_log("".join(f"login(user={NAMES[i % 4]}) failed;\n" for i in range(40)))
    request = with_runs(make_request([[log]]))
    request["mining"].update(separators=True, delimiters=" ()=;")
    cols = _core.mine(request)["templates"]
    assert (cols["texts"], cols["displays"], cols["runs"][0]["counts"]) == (
        ["login user <*> failed"], ["login(user=<*>) failed;"], [40])


def test_values_of_a_merged_template_are_at_the_positions_of_its_text(write_log):
    # The two-word form has most records, yet the values are those of the text shown: records of the one-word form.
    lines = [f"Invalid user {NAMES[i % 2]} from 10.0.0.{i}" for i in range(10)]
    lines += [f"Invalid user {NAMES[2 + i % 2]} from 10.0.1.{i}" for i in range(30)]
    result = _core.mine(with_runs(make_request([[write_log("".join(line + "\n" for line in lines))]], values=1)))
    assert result["templates"]["texts"] == ["Invalid user <*> from <IP>"]
    (valued,) = result["values"]
    assert valued["id"] == result["templates"]["ids"][0]
    assert [(p["position"], p["count"]) for p in valued["runs"][0]] == [(2, 10), (4, 10)]
    assert valued["runs"][0][0]["top"] == [("alice", 5), ("bob", 5)]


LOG = "".join(
    f"Invalid user {NAMES[i % 6]} from 10.0.{i % 5}.{i % 9}\n"
    f"copy file {NAMES[i % 6]} to folder {NAMES[(i % 6) ^ 1]} done ok\n"
    f"worker {i} started\n" for i in range(120))


def test_match_check_recount_and_assign_count_as_mining_did(write_log, tmp_path):
    log = write_log(LOG)
    pa = pytest.importorskip("pyarrow")
    from tessera.assign import Assignment

    for name, encoding in [("s.json", "json"), ("s.bin.gz", "binary")]:
        state = dict(STATE_STRINGS, load=None, save=str(tmp_path / name), format=encoding)
        mined = _core.mine(with_runs(make_request([[log]], state=state)))
        assert counts(mined) == {"Invalid user <*> from <IP>": 120, "copy file <*> to folder <*> done ok": 120,
                                 "worker <NUM> started": 120}
        assert _core.state_header(state["save"])["schema_version"] == 4
        assert rows(_core.mine(with_runs(make_request([[log]], recount=True)))) == rows(mined)
        loaded = dict(state, load=state["save"], save=None)
        # The saved links decide, whatever the request says: the state's templates are what it reports.
        for on in (True, False):
            for step, exact in [(_core.match_state, False), (_core.match_state, True), (_core.check_state, False)]:
                got = step(with_runs(make_request([[log]], state=loaded, exact=exact), on))
                assert rows(got) == rows(mined), (step, exact, on)
                assert got["unmatched"] == [[]]
            checked = _core.check_state(with_runs(make_request([[log]], state=loaded), on))
            assert checked["new_templates"]["texts"] == []
            assert sorted(checked["model"]["texts"]) == sorted(mined["templates"]["texts"])
        # Every record's row names the template mining counted it in.
        table = Assignment(make_request([[log]], state=loaded), None).to_table()
        by_id = dict(zip(mined["templates"]["ids"], mined["templates"]["texts"]))
        assert set(zip(table["template"].to_pylist(), table["text"].to_pylist())) == set(by_id.items())
        assert isinstance(table, pa.Table)


def test_mining_on_from_a_state_relinks_and_an_older_state_checks(write_log, tmp_path):
    log = write_log(LOG)
    # A state mined without the option (an older schema: no links) loads and checks with it on.
    plain = dict(STATE_STRINGS, load=None, save=str(tmp_path / "plain.json"))
    apart = _core.mine(make_request([[log]], state=plain))
    assert _core.state_header(plain["save"])["schema_version"] == 1
    loaded = dict(plain, load=plain["save"], save=None)
    assert rows(_core.check_state(with_runs(make_request([[log]], state=loaded)))) == rows(apart)
    # Mining on from it with the option links its templates.
    again = dict(loaded, save=str(tmp_path / "linked.json"))
    continued = _core.mine(with_runs(make_request([[log]], state=again)))
    assert counts(continued)["Invalid user <*> from <IP>"] == 120
    assert len(continued["templates"]["texts"]) == 3
    assert _core.state_header(again["save"])["schema_version"] == 4


def test_native_miner_reports_and_matches_the_merged_template():
    request = with_runs(make_request([["-"]], state=dict(STATE_STRINGS, load=None, save=None, format=None)))
    miner = _core.NativeMiner(request)
    lines = [f"Invalid user {NAMES[i % 6]} from 10.0.0.{i}" for i in range(30)]
    miner.add_many(lines)
    hits, indexes = miner.match_many(lines)
    assert [text for _, text in hits] == ["Invalid user <*> from <IP>"]
    assert set(indexes) == {0}
    cols = miner.result()["templates"]
    assert list(zip(cols["ids"], cols["texts"], cols["runs"][0]["counts"])) == [
        (hits[0][0], "Invalid user <*> from <IP>", 30)]


def test_merged_item_states_equal_the_chunked_strategy(tmp_path):
    path = tmp_path / "in.log"
    path.write_text(LOG * 3)
    request = with_runs(make_request([[str(path)]],
                                     execution={"strategy": "chunked", "threads": 2, "chunk_bytes": 4000}))
    expected = _core.mine(request)
    assert counts(expected)["Invalid user <*> from <IP>"] == 360
    states, examples = mine_items(tmp_path, request)
    assert len(states) > 2
    whole = _core.merge_states(merged_request(request, save=str(tmp_path / "all.json")), states, examples)
    assert whole["templates"] == expected["templates"]
