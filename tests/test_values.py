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

