"""Parameters and values: NativeExtractor, and the value statistics of `mine`."""

import inspect
import threading

import pytest

from tessera import _core

UUID = "123e4567-e89b-12d3-a456-426614174000"


def extractor(masks=None, delimiters=" "):
    return _core.NativeExtractor(_core.default_masks() if masks is None else masks, delimiters)


@pytest.mark.parametrize(
    ("template", "message", "expected"),
    [
        ("user <*> logged in from <IP>", "user alice logged in from 10.0.0.7",
         [(1, "*", "alice"), (5, "ip", "10.0.0.7")]),
        ("user <*> logged in from <IP>", "user alice logged out from 10.0.0.7", None),
        ("user <*> logged in from <IP>", "user alice logged in from 10.0.0.7 now", None),
        ("user <*> logged in from <IP>", "user alice logged in", None),
        # A wildcard over a masked number gives the number as "*", and no "num".
        ("took <*> ms", "took 42 ms", [(1, "*", "42")]),
        # A constant token made of a literal and a replacement.
        ("request id=<NUM> done", "request id=17 done", [(1, "num", "17")]),
        # Several replacements in one token, in text order.
        ("at <NUM>:<NUM>", "at 12:34", [(1, "num", "12"), (1, "num", "34")]),
        ("service started", "service started", []),
        ("", "", []),
        # Offsets after a long replacement shift back to the message; a wildcard ending
        # in a replacement takes the replaced text.
        ("<UUID> <*> end", f"{UUID} a-42 end", [(0, "uuid", UUID), (1, "*", "a-42")]),
        ("café <NUM> naïve", "café 7 naïve", [(1, "num", "7")]),
    ],
)
def test_extract(template, message, expected):
    assert extractor().extract(template, [message]) == [expected]


def test_extract_maps_tokens_inside_a_replacement_to_all_of_it():
    # The rule's token holds a delimiter, so one replacement makes two tokens: each
    # maps back to the whole replaced text.
    rule = {"name": "range", "pattern": r"\d+-\d+", "token": "<A B>", "ascii": True}
    ex = extractor([rule])
    assert ex.extract("range <*> <*>", ["range 1-5"]) == [[(1, "*", "1-5"), (2, "*", "1-5")]]
    assert ex.extract("range <A B>", ["range 1-5"]) == [[(1, "range", "1-5")]]
    # A delimiter starts the mask token: the token before it ends where the replacement begins and keeps its own
    # text only.
    ex = extractor(delimiters=" <")
    assert ex.extract("<*> <*>", ["x:12"]) == [[(0, "*", "x:"), (1, "*", "12")]]


def test_extract_many_messages_in_order():
    ex = extractor(delimiters=" =")
    messages = ["get k=1", "get k=22", "put k=3", "get k", "get  k=4"]
    assert ex.extract("get k <NUM>", messages) == [
        [(2, "num", "1")], [(2, "num", "22")], None, None, [(2, "num", "4")]]
    assert ex.extract("get k <NUM>", ()) == []
    assert ex.extract(template="get k <*>", messages=("get k x",)) == [[(2, "*", "x")]]


def test_extractor_surface_and_errors():
    assert _core.NativeExtractor.__doc__ == "The compiled masks and delimiters of a mining configuration."
    assert str(inspect.signature(_core.NativeExtractor)) == "(masks, delimiters)"
    assert str(inspect.signature(_core.NativeExtractor.extract)) == "(self, /, template, messages)"
    assert _core.NativeExtractor.extract.__doc__.startswith("Gives, for every message, the parameters")
    for delimiters, message in [("", "delimiters must not be empty"), (" é", "delimiters must be ASCII")]:
        with pytest.raises(_core.CoreConfigError) as err:
            _core.NativeExtractor([], delimiters)
        assert str(err.value) == "invalid configuration: " + message
    # The rules are compiled first: their error comes before the delimiters'.
    bad = {"name": "b", "pattern": "x", "token": "<B>", "ascii": True, "check": "crc"}
    with pytest.raises(_core.CoreConfigError, match="mask rule 'b': unknown check 'crc'"):
        _core.NativeExtractor([bad], "")
    with pytest.raises(TypeError):
        _core.NativeExtractor([], 5)
    ex = extractor()
    with pytest.raises(TypeError):
        ex.extract("a <*>", "a b")  # a str is not a sequence of messages
    with pytest.raises(TypeError):
        ex.extract(None, ["a b"])


def test_extract_from_several_threads_at_once():
    ex = extractor()
    messages = [f"job {i} took {i * 3} ms on 10.0.{i % 256}.1" for i in range(2000)]
    expected = [[(1, "*", str(i)), (3, "*", str(i * 3)), (6, "ip", f"10.0.{i % 256}.1")] for i in range(2000)]
    results = []

    def work():
        results.append(ex.extract("job <*> took <*> ms on <IP>", messages))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


# --- value statistics of `mine` -------------------------------------------------------------------------------------

from conftest import make_request  # noqa: E402


def mine(runs, **overrides):
    return _core.mine(make_request(runs, **overrides))


def by_text(result):
    """The value dicts of a result keyed by their template's text."""
    texts = dict(zip(result["templates"]["ids"], result["templates"]["texts"]))
    return {texts[v["id"]]: v for v in result["values"]}


def test_values_summarise_the_most_frequent_templates(write_log):
    lines = [f"request took {n} ms for user u{n % 3}" for n in range(1, 101)]
    lines += [f"disk sda{n} is full" for n in range(5)]
    lines += ["service started"] * 3
    result = mine([[write_log("\n".join(lines) + "\n")]], values=2)
    assert "value_changes" not in result
    values = by_text(result)
    assert list(values) == ["request took <NUM> ms for user <*>", "disk <*> is full"]
    took, user = values["request took <NUM> ms for user <*>"]["runs"][0]
    assert took["position"] == 2 and took["name"] == "num" and took["count"] == 100
    assert took["distinct"] == 100 and took["other"] == 0 and took["capped"] is False
    assert len(took["top"]) == 10 and took["top"][0] == ("1", 1) and took["top"][1] == ("10", 1)
    numeric = took["numeric"]
    assert list(numeric) == ["count", "min", "max", "mean", "p50", "p90", "p99"]
    assert (numeric["count"], numeric["min"], numeric["max"], numeric["mean"]) == (100, 1.0, 100.0, 50.5)
    for key, exact in [("p50", 50), ("p90", 90), ("p99", 99)]:
        assert abs(numeric[key] - exact) <= 0.025 * exact
    assert user == {"position": 6, "name": "*", "count": 100, "top": [("u1", 34), ("u0", 33), ("u2", 33)],
                    "distinct": 3, "capped": False, "other": 0, "numeric": None}
    assert list(user) == ["position", "name", "count", "top", "distinct", "capped", "other", "numeric"]
    disk = values["disk <*> is full"]["runs"][0]
    assert [p["top"] for p in disk] == [[("sda0", 1), ("sda1", 1), ("sda2", 1), ("sda3", 1), ("sda4", 1)]]


@pytest.mark.parametrize(("n", "valued"), [(0, 0), (1, 1), (3, 2), (None, None)])
def test_how_many_templates_are_valued(write_log, n, valued):
    path = write_log("a 1 x\na 2 x\na 3 x\nb is 4\nb is 5\n")
    result = mine([[path]], values=n, values_compare=False)
    if valued is None:
        assert "values" not in result and "value_changes" not in result
    else:
        assert len(result["values"]) == valued
    # values_compare without values turns nothing on.
    assert "value_changes" not in mine([[path]], values_compare=True)


def test_a_full_slot_counts_the_rest_as_other(write_log):
    lines = [f"login by user{i}" for i in range(1000)] + ["login by late"] * 5 + ["login by user7"] * 2
    (login,) = mine([[write_log("\n".join(lines) + "\n")]], values=1)["values"]
    (slot,) = login["runs"][0]
    assert (slot["count"], slot["distinct"], slot["other"], slot["capped"]) == (1007, 1000, 5, True)
    assert slot["top"][0] == ("user7", 3)


def test_values_per_run(write_log):
    before = write_log("job 1 done\njob 2 done\n")
    after = write_log("job 3 done\n")
    (job,) = mine([[before], [after]], values=1)["values"]
    assert [[p["top"] for p in run] for run in job["runs"]] == [[[("1", 1), ("2", 1)]], [[("3", 1)]]]


def test_value_changes_between_two_runs(write_log):
    before = write_log("".join(f"user {u} logged in from 10.0.0.{h}\n" for u, h in
                               [("ann", 1), ("bob", 2), ("bob", 2), ("cid", 3)]))
    after = write_log("".join(f"user {u} logged in from 10.0.0.{h}\n" for u, h in
                              [("bob", 2), ("dan", 9), ("dan", 9), ("eve", 9)]))
    result = mine([[before], [after]], values=5, values_compare=True)
    assert "values" not in result
    (change,) = result["value_changes"]
    assert list(change) == ["id", "text", "positions"]
    assert change["text"] == "user <*> logged in from <IP>"
    assert change["id"] == result["templates"]["ids"][result["templates"]["texts"].index(change["text"])]
    user, ip = change["positions"]
    assert list(user) == ["position", "name", "new", "gone", "new_distinct", "gone_distinct", "shared_distinct",
                          "distinct", "capped"]
    assert user == {"position": 1, "name": "*", "new": [("dan", 2), ("eve", 1)], "gone": [("ann", 1), ("cid", 1)],
                    "new_distinct": 2, "gone_distinct": 2, "shared_distinct": 1, "distinct": (3, 3), "capped": False}
    assert (ip["position"], ip["name"], ip["new"], ip["gone"]) == (5, "ip", [("10.0.0.9", 3)],
                                                                   [("10.0.0.1", 1), ("10.0.0.3", 1)])
    assert (ip["shared_distinct"], ip["distinct"]) == (1, (3, 2))


def test_comparing_needs_two_runs_and_reads_everything_first(write_log):
    paths = [write_log(f"job {i} done\n" * 50) for i in range(3)]
    seen = []
    with pytest.raises(_core.CoreConfigError, match="comparing the values needs exactly two runs"):
        _core.mine(make_request([[p] for p in paths], values=1, values_compare=True), seen.append)
    # Both passes read the whole input before the runs were found wrong.
    assert sum(seen) == 2 * sum(len(f"job {i} done\n") * 50 for i in range(3))


def test_values_do_not_depend_on_the_thread_count(write_log):
    import random

    rng = random.Random(5)
    lines = []
    for i in range(60000):
        k = rng.random()
        if k < 0.5:
            lines.append(f"GET /api/item/{rng.randrange(3000)} status {rng.choice([200, 200, 404, 500])} "
                         f"in {rng.expovariate(0.01):.3f} ms")
        elif k < 0.8:
            lines.append(f"user u{rng.randrange(1500)} from 10.{rng.randrange(4)}.0.{rng.randrange(256)}")
        else:
            lines.append(f"cache miss key k{rng.randrange(100000)} size -{rng.randrange(10 ** 6)}")
    half = len(lines) // 2
    before = write_log("\n".join(lines[:half]) + "\n")
    after = write_log("\n".join(lines[half:]) + "\n")
    for compare in (False, True):
        results = []
        for threads in (1, 8):
            execution = {"strategy": "chunked", "threads": threads, "chunk_bytes": 65536}
            result = mine([[before], [after]], values=10, values_compare=compare, execution=execution)
            assert result["metrics"]["chunks"] > 20
            results.append(result.get("value_changes", result.get("values")))
        assert results[0] == results[1]
    assert results[0]  # the comparison found something
