"""Sample inspection: reading, assembly and parsing of an in-memory sample, and the
decoding of the format dict."""

import gzip
import inspect

import pytest
from hypothesis import given, settings, strategies as st

from tessera import _core

PLAIN = {"kind": "plain", "multiline": False}
STACK = {"kind": "plain", "record_start": r"^\d{4}-\d\d-\d\d", "multiline": True}
REGEX = {
    "kind": "regex",
    "pattern": r"^(?P<ts>\S+ \S+) (?P<lvl>[A-Z]+) (?P<msg>.*)$",
    "time_group": "ts",
    "level_group": "lvl",
    "message_group": "msg",
    "multiline": True,
}
JSON = {
    "kind": "json",
    "message_keys": ["msg"],
    "time_keys": ["ts"],
    "level_keys": ["level"],
    "join_unterminated": True,
    "multiline": False,
}

SEC = 1_000_000


def test_signature_and_docstring():
    assert str(inspect.signature(_core.inspect_sample)) == "(sample, format, keep)"
    assert _core.inspect_sample.__doc__ == (
        "Reads `sample` with the format given as a dict and reports the counts and the first `keep` records."
    )


def test_empty_sample():
    assert _core.inspect_sample(b"", PLAIN, 10) == {
        "shown": [],
        "lines": 0,
        "records": 0,
        "unparsed": 0,
        "levels": {},
        "no_level": 0,
        "first": None,
        "last": None,
        "tz_aware": False,
    }


def test_multiline_regex_sample_layout_and_counts():
    sample = (
        b"\xef\xbb\xbf  orphan line\n"
        b"2024-01-02 03:04:05 ERROR boom\r\n"
        b"  at a\n  at b\n  at c\n"
        b"\n"
        b"2024-01-02 03:04:06+01:00 INFO fine\n"
        b"2024-01-01 00:00:00 NOISE later\n"
    )
    r = _core.inspect_sample(sample, REGEX, 2)
    assert list(r) == ["shown", "lines", "records", "unparsed", "levels", "no_level", "first", "last", "tz_aware"]
    assert r["lines"] == 8 and r["records"] == 3 and r["unparsed"] == 1
    first = r["shown"][0]
    assert list(first) == ["message", "time", "tz_aware", "level", "lines"]
    assert first == {
        "message": "boom\n  at a\n  at b\n  at c",
        "time": 1704164645 * SEC,
        "tz_aware": False,
        "level": "ERROR",
        "lines": 4,
    }
    assert r["shown"][1]["tz_aware"] is True and r["shown"][1]["time"] == 1704164646 * SEC - 3600 * SEC
    assert len(r["shown"]) == 2
    assert list(r["levels"].items()) == [("INFO", 1), ("ERROR", 1)]
    assert r["no_level"] == 1
    assert r["first"] == 1704067200 * SEC and r["last"] == 1704164645 * SEC
    assert r["tz_aware"] is True


def test_keep_zero_still_counts_and_lines_are_one_without_multiline():
    sample = b"a\nb\n\nc"
    assert _core.inspect_sample(sample, PLAIN, 0)["shown"] == []
    r = _core.inspect_sample(sample, PLAIN, 5)
    assert [s["message"] for s in r["shown"]] == ["a", "b", "c"]
    assert r["lines"] == 4 and r["records"] == 3
    stacked = _core.inspect_sample(b"2024-01-01 x\n  y\n", STACK, 5)["shown"]
    assert stacked[0]["lines"] == 2
    # Without multiline, an embedded line feed in a JSON message is still one line.
    one = _core.inspect_sample(b'{"msg":"a\\nb"}\n', dict(JSON, join_unterminated=False), 5)["shown"]
    assert one[0]["message"] == "a\nb" and one[0]["lines"] == 1


def test_json_sample_joins_pieces_and_counts_garbage():
    sample = (
        b'{"msg":"part-one ","ts":1700000000,"level":"warn"}\n'
        b'{"msg":"part-two ","ts":1,"level":"error"}\n'
        b'{"msg":"end\\n"}\n'
        b"not json\n"
        b'{"msg":"caf\xe9"}\n'
    )
    r = _core.inspect_sample(sample, JSON, 5)
    assert [s["message"] for s in r["shown"]] == ["part-one part-two end", "caf\ufffd"]
    assert r["shown"][0]["time"] == 1700000000 * SEC and r["shown"][0]["level"] == "WARN"
    assert r["lines"] == 5 and r["records"] == 2 and r["unparsed"] == 1


def test_invalid_utf8_messages_are_decoded_with_replacement():
    r = _core.inspect_sample(b"ok \xff\xfe end\n", PLAIN, 1)
    assert r["shown"][0]["message"] == "ok \ufffd\ufffd end"


def test_a_log_file_read_as_its_bytes(tmp_path):
    lines = [f"2024-03-0{1 + i % 9} 10:00:0{i % 10} INFO request {i} served" for i in range(5000)]
    path = tmp_path / "app.log.gz"
    path.write_bytes(gzip.compress(("\n".join(lines) + "\n").encode()))
    r = _core.inspect_sample(gzip.decompress(path.read_bytes()), REGEX, 3)
    assert r["records"] == 5000 and r["unparsed"] == 0 and r["levels"] == {"INFO": 5000}
    assert [s["message"] for s in r["shown"]] == ["request 0 served", "request 1 served", "request 2 served"]


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (("text", PLAIN, 1), TypeError, "bytes"),
        ((bytearray(b"x"), PLAIN, 1), TypeError, "bytes"),
        ((b"x", [], 1), TypeError, "format"),
        ((b"x", PLAIN, -1), OverflowError, None),
        ((b"x", PLAIN, "1"), TypeError, "keep"),
        ((b"x", {"multiline": False}, 1), KeyError, "missing request key 'kind'"),
        ((b"x", {"kind": "csv", "multiline": False}, 1), _core.CoreConfigError, "unknown format kind 'csv'"),
        ((b"x", {"kind": "Plain", "multiline": False}, 1), _core.CoreConfigError, "unknown format kind 'Plain'"),
        ((b"x", {"kind": "regex"}, 1), KeyError, "missing request key 'pattern'"),
        ((b"x", {"kind": "json", "message_keys": ["m"], "time_keys": [], "level_keys": [], "multiline": False}, 1),
         KeyError, "missing request key 'join_unterminated'"),
        ((b"x", dict(JSON, message_keys="msg"), 1), TypeError, "message_keys"),
        ((b"x", dict(PLAIN, multiline=0), 1), TypeError, "multiline"),
        ((b"x", dict(PLAIN, record_start=3), 1), TypeError, "record_start"),
        ((b"x", {"kind": "plain"}, 1), KeyError, "missing request key 'multiline'"),
        ((b"x", dict(PLAIN, ts_format="%Q"), 1), _core.CoreFormatError, "invalid format: unsupported directive '%Q'"),
        ((b"x", dict(PLAIN, multiline=True), 1), _core.CoreFormatError,
         "invalid format: multiline plain format requires record_start"),
        ((b"x", dict(REGEX, pattern="(unclosed"), 1), _core.CoreFormatError, "invalid format: pattern: "),
        ((b"x", dict(JSON, multiline=True), 1), _core.CoreFormatError,
         "invalid format: json format does not support multiline"),
    ],
)
def test_argument_and_format_errors(args, exc, text):
    with pytest.raises(exc) as info:
        _core.inspect_sample(*args)
    if text is not None:
        message = info.value.args[0]
        assert text in message
        if exc is not TypeError:
            assert message.startswith(text)


def test_keywords_and_optional_keys_given_as_none():
    fmt = dict(REGEX, message_group=None, time_group=None, level_group=None, ts_format=None, multiline=False)
    r = _core.inspect_sample(keep=1, format=fmt, sample=b"2024-01-01 00:00:00 INFO x\n")
    assert r["shown"][0]["message"] == "2024-01-01 00:00:00 INFO x"
    assert r["shown"][0]["time"] is None and r["shown"][0]["level"] is None


def reference_lines(sample: bytes) -> list[bytes]:
    """Physical lines as the reader cuts them: one carriage return before the line
    feed removed, a byte-order mark removed from the first line."""
    if not sample:
        return []
    parts = sample.split(b"\n")
    if parts[-1] == b"":
        parts.pop()
    lines = [p[:-1] if p.endswith(b"\r") else p for p in parts]
    if lines and lines[0].startswith(b"\xef\xbb\xbf"):
        lines[0] = lines[0][3:]
    return lines


def is_blank(line: bytes) -> bool:
    return all(b in b"\t\n\x0c\r " for b in line)


SAMPLE = st.lists(
    st.one_of(
        st.binary(max_size=12),
        st.sampled_from([b"\n", b"\r\n", b"\r", b" ", b"\xef\xbb\xbf", b"2024-01-01 ", b'{"msg":"a', b'\\n"}', b"}"]),
    ),
    max_size=30,
).map(b"".join)


@settings(max_examples=300, deadline=None)
@given(SAMPLE)
def test_any_bytes_are_log_text(sample):
    lines = reference_lines(sample)
    plain = _core.inspect_sample(sample, PLAIN, 1000)
    assert plain["lines"] == len(lines)
    kept = [line for line in lines if not is_blank(line)]
    assert [s["message"] for s in plain["shown"]] == [k.decode("utf-8", "replace") for k in kept]
    assert plain["unparsed"] == 0
    for fmt in (STACK, REGEX, JSON, dict(JSON, join_unterminated=False)):
        r = _core.inspect_sample(sample, fmt, 3)
        assert r["lines"] == len(lines)
        assert r["records"] + r["unparsed"] <= len(kept)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.binary(max_size=8).filter(lambda b: b"\n" not in b), max_size=8))
def test_patterns_retry_on_the_text_decoded_like_python(pieces):
    # `.` does not match an invalid byte, so a line that is not UTF-8 matches only
    # after its decoding with U+FFFD, which must be Python's.
    line = b"\xff".join(pieces)
    fmt = {"kind": "regex", "pattern": r"^(?P<msg>.*)$", "message_group": "msg", "multiline": False}
    r = _core.inspect_sample(line + b"\n", fmt, 1)
    want = reference_lines(line + b"\n")
    if not want or is_blank(want[0]):
        assert r["records"] == 0
    else:
        assert r["shown"][0]["message"] == want[0].decode("utf-8", "replace")
