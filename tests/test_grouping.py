"""Word positions of a few constants split back into templates (`split_constants`), through the engine."""

import pytest

from tessera import Format, _core

from conftest import make_request

STATE_STRINGS = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa"]


def mine(path, split, **extra):
    request = make_request([[path]], **extra)
    request["mining"] = dict(request["mining"], split_constants=split)
    return _core.mine(request)


def counts(result, run=0):
    cols = result["templates"]
    return dict(zip(cols["texts"], cols["runs"][run]["counts"]))


# (lines, split_constants, expected {template: count})
CASES = [
    # One word of two values, each on many records: one template per value.
    ([f"block {i} {'exiting' if i % 3 else 'terminating'} now" for i in range(30)], 3,
     {"block <NUM> exiting now": 20, "block <NUM> terminating now": 10}),
    # The same log without the option: one template.
    ([f"block {i} {'exiting' if i % 3 else 'terminating'} now" for i in range(30)], 0,
     {"block <NUM> <*> now": 30}),
    # More distinct words than the limit: a variable.
    ([f"user {WORDS[i % 5]} logged in" for i in range(30)], 4, {"user <*> logged in": 30}),
    ([f"user {WORDS[i % 5]} logged in" for i in range(30)], 5,
     {f"user {w} logged in": 6 for w in WORDS[:5]}),
    # A value met once is no evidence of a constant.
    ([f"job {'done' if i else 'failed'} at stage" for i in range(20)], 3, {"job <*> at stage": 20}),
    # A token with a digit at the position makes it a variable, whenever it comes.
    ([f"disk {['sda', 'sdb', 'x1'][i % 3] if i > 20 else ['sda', 'sdb'][i % 2]} is full" for i in range(30)], 3,
     {"disk <*> is full": 30}),
    # The rest of a masked variable is no word: "+<NUM>" and "-<NUM>" are one variable.
    ([f"offset {'+' if i % 2 else '-'}{i:04d} applied" for i in range(30)], 3, {"offset <*> applied": 30}),
    # Two positions: one template per combination met.
    ([f"link {['up', 'down'][i % 2]} on {['eth', 'wlan'][(i // 2) % 2]} port" for i in range(40)], 3,
     {f"link {a} on {b} port": 10 for a in ("up", "down") for b in ("eth", "wlan")}),
    # Of two positions, the one past the limit stays "<*>" and the other is split.
    ([f"cache {['hit', 'miss'][i % 2]} for {WORDS[i % 7]} key" for i in range(42)], 3,
     {"cache hit for <*> key": 21, "cache miss for <*> key": 21}),
]


@pytest.mark.parametrize("lines,split,expected", CASES)
def test_few_constants_become_templates_of_their_own(write_log, lines, split, expected):
    assert counts(mine(write_log("".join(line + "\n" for line in lines)), split)) == expected


def test_split_templates_keep_their_runs_levels_times_and_examples(write_log):
    first = write_log("".join(f"2024-01-0{1 + i % 2}T00:00:0{i % 10}Z {'WARN' if i % 2 else 'INFO'} "
                              f"worker {i} {'stopped' if i % 2 else 'started'} cleanly\n" for i in range(20)))
    second = write_log("".join(f"2024-02-01T00:00:00Z ERROR worker {i} stopped cleanly\n" for i in range(5)))
    fmt = Format.regex(r"^(?P<time>\S+) (?P<level>[A-Z]+) (?P<message>.*)$")
    request = make_request([[first], [second]], format=fmt.request())
    request["mining"] = dict(request["mining"], split_constants=3)
    cols = _core.mine(request)["templates"]
    by_text = {t: i for i, t in enumerate(cols["texts"])}
    assert set(by_text) == {"worker <NUM> started cleanly", "worker <NUM> stopped cleanly"}
    started, stopped = by_text["worker <NUM> started cleanly"], by_text["worker <NUM> stopped cleanly"]
    runs = cols["runs"]
    assert [runs[0]["counts"][started], runs[0]["counts"][stopped]] == [10, 10]
    assert [runs[1]["counts"][started], runs[1]["counts"][stopped]] == [0, 5]
    assert "started" in runs[0]["examples"][started] and "stopped" in runs[0]["examples"][stopped]
    assert "stopped" in runs[1]["examples"][stopped]
    assert [runs[0]["levels"][started], runs[0]["levels"][stopped]] == [{"INFO": 10}, {"WARN": 10}]
    assert runs[1]["levels"][stopped] == {"ERROR": 5}
    firsts = dict(zip(cols["texts"], runs[0]["first"]))
    assert firsts["worker <NUM> started cleanly"] < firsts["worker <NUM> stopped cleanly"]


def shape_words(s):
    """Six words of shape `s` that no other shape has."""
    return " ".join(f"{k}{chr(97 + s // 26)}{chr(97 + s % 26)}" for k in "pqrstu")


def test_match_and_check_of_a_split_state_count_as_mining_did(write_log, tmp_path):
    log = write_log("".join(
        f"PacketResponder {i % 4} for block blk_{i * 7919} {['exiting', 'terminating'][i % 2]}\n"
        f"Invalid user {WORDS[i % 6]} from 10.0.{i % 5}.{i % 9}\n"
        f"session {['opened', 'closed'][(i // 3) % 2]} for user {WORDS[i % 5]} by uid {i}\n"
        f"lease {['granted', 'renewed', 'released'][i % 3]} to host{i}\n"
        # Twenty shapes in one leaf, which has an inverted index before the split adds to it.
        f"event {shape_words(i % 20)} {['ok', 'failed'][(i // 20) % 2]}\n" for i in range(160)))
    for name, encoding in [("s.json", "json"), ("s.bin.gz", "binary")]:
        state = dict(STATE_STRINGS, load=None, save=str(tmp_path / name), format=encoding)
        mined = mine(log, 3, state=state)
        rows = sorted(zip(mined["templates"]["ids"], mined["templates"]["texts"],
                          mined["templates"]["runs"][0]["counts"]))
        assert len(rows) == 2 + 1 + 2 + 3 + 20 * 2
        loaded = dict(state, load=state["save"], save=None)
        recounted = mine(log, 3, recount=True)
        assert sorted(zip(recounted["templates"]["ids"], recounted["templates"]["texts"],
                          recounted["templates"]["runs"][0]["counts"])) == rows
        for step, exact in [(_core.match_state, False), (_core.match_state, True), (_core.check_state, False)]:
            request = make_request([[log]], state=loaded, exact=exact)
            request["mining"] = dict(request["mining"], split_constants=3)
            got = step(request)
            assert sorted(zip(got["templates"]["ids"], got["templates"]["texts"],
                              got["templates"]["runs"][0]["counts"])) == rows, step
            assert got["unmatched"] == [[]]
        # A state mined without the option loads and checks with it.
        plain = dict(state, save=str(tmp_path / ("plain-" + name)))
        mine(log, 0, state=plain)
        request = make_request([[log]], state=dict(plain, load=plain["save"], save=None))
        request["mining"] = dict(request["mining"], split_constants=3)
        assert _core.check_state(request)["unmatched"] == [[]]


def test_native_miner_matches_and_saves_the_split_templates(tmp_path):
    request = make_request([["-"]], state=dict(STATE_STRINGS, load=None, save=None, format=None))
    request["mining"] = dict(request["mining"], split_constants=3)
    miner = _core.NativeMiner(request)
    lines = [f"task {i} {['queued', 'running'][i % 2]} on node" for i in range(20)]
    miner.add_many(lines)
    hits, indexes = miner.match_many(lines)
    assert sorted(text for _, text in hits) == ["task <NUM> queued on node", "task <NUM> running on node"]
    assert [hits[k][1].split()[2] for k in indexes] == [line.split()[2] for line in lines]
    cols = miner.result()["templates"]
    assert sorted(zip(cols["texts"], cols["runs"][0]["counts"])) == [
        ("task <NUM> queued on node", 10), ("task <NUM> running on node", 10)]
    # Learning goes on after the split: a third value joins a split template, which follows its values again.
    miner.add_many([f"task {i} failed on node" for i in range(3)])
    cols = miner.result()["templates"]
    assert sorted(zip(cols["texts"], cols["runs"][0]["counts"])) == [
        ("task <NUM> failed on node", 3), ("task <NUM> queued on node", 10), ("task <NUM> running on node", 10)]
    path = tmp_path / "n.json"
    miner.save_state(str(path))
    assert path.stat().st_size > 0


@pytest.mark.parametrize("value,error,message", [
    (17, _core.CoreConfigError, "invalid configuration: split_constants must be at most 16"),
    (-1, OverflowError, None),
    ("3", TypeError, None),
])
def test_split_constants_is_checked(write_log, value, error, message):
    with pytest.raises(error) as e:
        mine(write_log("a b\n"), value)
    if message:
        assert str(e.value) == message
