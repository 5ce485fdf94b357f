"""Masking: default_masks, NativeMasker, the rule decoder and the default-rule scanner."""

import inspect
import re
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessera import _core

DEFAULT_NAMES = ["uuid", "ts", "ip", "hex", "path", "num"]


def rule(name="r", pattern="x", token="<X>", ascii=False, **extra):
    d = {"name": name, "pattern": pattern, "token": token, "ascii": ascii}
    d.update(extra)
    return d


def test_default_masks_is_the_request_form_of_the_six_rules():
    masks = _core.default_masks()
    assert [m["name"] for m in masks] == DEFAULT_NAMES
    for m in masks:
        assert list(m) == ["name", "pattern", "token", "ascii", "check"]
        assert m["ascii"] is True and m["check"] is None
    assert masks[5] == {"name": "num", "pattern": r"\b\d+(?:\.\d+)?\b", "token": "<NUM>",
                        "ascii": True, "check": None}
    assert _core.default_masks() is not masks  # a fresh list each time
    masker = _core.NativeMasker(masks)
    assert masker.first_layer_is_gated() is False


def test_surface():
    assert _core.NativeMasker.__module__ == "tessera._core"
    assert _core.NativeMasker.__qualname__ == "NativeMasker"
    assert _core.NativeMasker.__doc__ == "The compiled masking rules of a mining configuration."
    assert str(inspect.signature(_core.NativeMasker)) == "(masks)"
    assert str(inspect.signature(_core.NativeMasker.mask_many)) == "(self, /, texts)"
    assert str(inspect.signature(_core.default_masks)) == "()"
    masker = _core.NativeMasker(masks=[])
    assert masker.mask_many(texts=["a 1"]) == ["a 1"]
    with pytest.raises(TypeError):
        _core.NativeMasker()
    with pytest.raises(TypeError):
        _core.NativeMasker([], [])


def test_mask_many():
    masker = _core.NativeMasker([rule("key", r"key=\w+", "key=<K>")] + _core.default_masks())
    assert masker.first_layer_is_gated() is True
    assert masker.mask_many([]) == []
    texts = ["no variable part", "key=abc took 42 ms", "café 7 naïve", "", "x" * 100000 + " 5"]
    assert masker.mask_many(texts) == [
        "no variable part", "key=<K> took <NUM> ms", "café <NUM> naïve", "", "x" * 100000 + " <NUM>"]
    assert masker.mask_many(("1.2.3.4",)) == ["<IP>"]  # any sequence


def test_mask_many_rejects_what_is_not_a_sequence_of_str():
    masker = _core.NativeMasker([])
    for bad in ["a text", ["ok", 3], 42, {"a", "b"}]:
        with pytest.raises(TypeError):
            masker.mask_many(bad)


def test_mask_many_replaces_invalid_utf8_of_the_output():
    # A custom ASCII rule can cut a multi-byte character; the cut bytes come back as
    # U+FFFD instead of failing.
    masker = _core.NativeMasker([rule("half", r"\xc3", "", ascii=True)])
    assert masker.mask_many(["é"]) == ["\ufffd"]


def test_masking_from_several_threads():
    masker = _core.NativeMasker(_core.default_masks())
    texts = [f"req {i} from 10.0.0.{i % 256} took {i}.5 ms" for i in range(2000)]
    want = masker.mask_many(texts)
    results = []

    def work():
        results.append(masker.mask_many(texts))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4
    assert want[3] == "req <NUM> from <IP> took <NUM> ms"


@pytest.mark.parametrize("masks,exc,message", [
    ([rule(check="crc")], _core.CoreConfigError, "mask rule 'r': unknown check 'crc'"),
    ([rule(check="Luhn")], _core.CoreConfigError, "mask rule 'r': unknown check 'Luhn'"),
    # The check is read before the pattern: an unknown check wins over a missing key.
    ([{"name": "r", "check": "crc"}], _core.CoreConfigError, "mask rule 'r': unknown check 'crc'"),
    ([{"pattern": "x"}], KeyError, "missing request key 'name'"),
    ([{"name": "r", "token": "t", "ascii": False}], KeyError, "missing request key 'pattern'"),
    ([{"name": "r", "pattern": "x", "ascii": False}], KeyError, "missing request key 'token'"),
    ([{"name": "r", "pattern": "x", "token": "t"}], KeyError, "missing request key 'ascii'"),
    ([rule(ascii=1)], TypeError, None),
    ([rule(name=3)], TypeError, None),
    ([rule(check=1)], TypeError, None),
    ([["name", "r"]], TypeError, None),
    (5, TypeError, None),
])
def test_rule_decoding_errors(masks, exc, message):
    with pytest.raises(exc) as info:
        _core.NativeMasker(masks)
    if message is not None:
        assert info.value.args[0] == message


def test_patterns_that_backtrack_exponentially_elsewhere_run_in_linear_time():
    masker = _core.NativeMasker([rule("a", "(?:a|aa)+c", "<A>"), rule("x", "(?:x+x+)+y", "<X>")])
    texts = ["a" * 5000, "x" * 5000, "a" * 5000 + "c"]
    assert masker.mask_many(texts) == ["a" * 5000, "x" * 5000, "<A>"]


def test_rule_decoding_accepts_checks_and_any_iterable():
    masks = (m for m in [rule("card", r"\d{4}(?: \d{4}){3}", "<CARD>", True, check="luhn"),
                         rule("iban", r"[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){4}(?: ?[A-Z0-9]{2})", "<IBAN>",
                              check="iban"),
                         rule("n", "nothing", "<N>", check=None)])
    masker = _core.NativeMasker(masks)
    assert masker.mask_many(["4111 1111 1111 1111", "4111 1111 1111 1113", "GB82 WEST 1234 5698 7654 32"]) == [
        "<CARD>", "4111 1111 1111 1113", "<IBAN>"]


@pytest.mark.parametrize("masks,message", [
    ([rule("r", "(x")], "invalid mask rule 'r': syntax error at byte 0: unclosed group"),
    ([rule("r", "a*")], "invalid mask rule 'r': pattern matches the empty string"),
    ([rule("r", "x" * 4097)], "invalid mask rule 'r': the pattern is longer than 4096 bytes"),
    ([rule("r", r"\w{60000}")], "invalid mask rule 'r': Compiled regex exceeds size limit of 10485760 bytes."),
    ([rule("id", r"id=\d+", "<ID:42>")] + _core.default_masks(),
     "invalid mask rule 'id': the token would be changed by the default rules"),
    ([rule()] * 257, "invalid configuration: at most 256 mask rules are allowed"),
])
def test_compile_errors(masks, message):
    with pytest.raises(_core.CoreConfigError) as info:
        _core.NativeMasker(masks)
    assert info.value.args == (message,)


# A rule list as one leftmost-first alternation in Python's own engine, over bytes (so
# with ASCII classes and boundaries): an independent reference for the hand-written
# scanners.
def reference_of(rules):
    combined = re.compile(b"|".join(b"(?:" + m["pattern"].encode() + b")" for m in rules))
    single = [(re.compile(m["pattern"].encode()), m["token"].encode()) for m in rules]

    def mask(text: str) -> str:
        def replace(match):
            # The earliest rule that matches at this start with this length is the one
            # the alternation took.
            for pattern, token in single:
                m = pattern.match(match.string, match.start())
                if m and m.end() == match.end():
                    return token
            raise AssertionError(match)

        return combined.sub(replace, text.encode()).decode("utf-8", "replace")

    return mask


reference_mask = reference_of(_core.default_masks())
readable_reference = reference_of(_core.readable_masks())


FRAGMENTS = ["0", "1", "7", "12", "123", "1234", "99999", ".", ":", "-", "/", "x", "X", "0x", "a", "f",
             "F", "g", "z", "_", " ", "T", "Z", "+", ",", "é", "\t", "=", "2024-01-02", "10:20:30",
             "1.2.3.4", "deadbeef", "-1234-", "/var/log", "..", "::", "ab12", "255.255.255.255:8080",
             "123e4567-e89b-12d3-a456-426614174000", "2024-01-02T03:04:05.123+01:00"]


@settings(max_examples=600, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS), max_size=30).map("".join))
def test_scanner_agrees_with_an_independent_regex_engine(text):
    masker = _core.NativeMasker(_core.default_masks())
    assert masker.mask_many([text]) == [reference_mask(text)]


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from("0123456789abcdefxX.:-/ T+Z,_"), max_size=60))
def test_scanner_agrees_on_dense_texts(text):
    masker = _core.NativeMasker(_core.default_masks())
    assert masker.mask_many([text]) == [reference_mask(text)]


READABLE_FRAGMENTS = FRAGMENTS + [
    "http://", "web1.corp", "localhost", ":80", "10/Oct/2020:13:55:36", " +0000", "12 Mar 2019 13:55:36",
    "00:1a:2b:3c:4d:5e", "[::1]", "[2001:db8::", "]:443", "12ms", "3m20s", "1h", "1.5s", "h", "m", "s", "on/off",
    "/1/2", "[", "]", "Oct", "Mar 2019 ", "Dec 14 13:49:20", "Mon ", "Tue, ", "Jul  4", " UTC", " 2026", "CEST"]


@settings(max_examples=600, deadline=None)
@given(st.lists(st.sampled_from(READABLE_FRAGMENTS), max_size=30).map("".join))
def test_readable_scanner_agrees_with_an_independent_regex_engine(text):
    masker = _core.NativeMasker(_core.readable_masks())
    assert masker.mask_many([text]) == [readable_reference(text)]


def test_readable_masks_keep_variables_whole():
    masks = _core.readable_masks()
    assert [m["name"] for m in masks] == ["uuid", "url", "ts", "mac", "date", "time", "ip", "ip6", "hostport", "hex",
                                          "path", "dur", "num"]
    assert all(list(m) == ["name", "pattern", "token", "ascii", "check"] and m["ascii"] for m in masks)
    masker = _core.NativeMasker(masks)
    cases = [
        ("GET http://web1.example.com:8080/a/b?x=1 from 10.0.0.1:8080", "GET <URL> from <IP>"),
        ("[10/Oct/2020:13:55:36 +0000] at 2015-10-18 18:01:47,123 on 2015-10-18", "[<TS>] at <TS> on <DATE>"),
        ("lifetime 00:01:23, took 1.5s then 3m20s", "lifetime <TIME>, took <DUR> then <DUR>"),
        ("volume /home mounted, on/off 1/2/3", "volume <PATH> mounted, on/off <NUM>/<NUM>/<NUM>"),
        ("peer [2001:db8::1]:443 via node12:80, uid:0", "peer <IP> via <HOSTPORT>, uid:<NUM>"),
    ]
    assert masker.mask_many([t for t, _ in cases]) == [want for _, want in cases]


def test_default_rules_as_custom_rules_give_the_same_text():
    # With one rule changed nothing is a default suffix: all six go through the regex
    # engine as first-layer rules; with the same tokens, the text is the same.
    masks = _core.default_masks()
    masks[0] = dict(masks[0], name="uuid2")
    texts = ["a 2024-01-02 03:04:05,5+0100 1.2.3.4:80x 0x1F /a/b 12.5x",
             "abc123e4567-e89b-12d3-a456-426614174000 1234.1.1.1 a//b/c 0x1G"]
    assert _core.NativeMasker(masks).mask_many(texts) == _core.NativeMasker(_core.default_masks()).mask_many(texts)


def luhn_passes(m):
    digits = [int(c) for c in m if c not in " -"] if all(c.isdigit() or c in " -" for c in m) else None
    if digits is None or not 13 <= len(digits) <= 19:
        return False
    total = sum(d if i % 2 == 0 else (2 * d - 9 if d > 4 else 2 * d) for i, d in enumerate(reversed(digits)))
    return total % 10 == 0


def iban_passes(m):
    s = m.replace(" ", "")
    if not (15 <= len(s) <= 34 and s[:2].isalpha() and s[2:4].isdigit() and s.isascii() and s.isalnum()):
        return False
    return int("".join(str(int(c, 36)) for c in s[4:] + s[:4])) % 97 == 1


CHECKED = [rule("card", r"\d[\d -]{11,}\d", "<CARD>", True, check="luhn"),
           rule("iban", r"[A-Z]{2}\d{2}[A-Z0-9 ]{11,}", "<IBAN>", True, check="iban"),
           rule("word", r"[a-z]{3,}", "<W>", True)]


def restart_reference(text, rules):
    """The restart rule, searched naively: a rejected match makes the search start again one byte later."""
    combined = re.compile("|".join(f"({r['pattern']})" for r in rules))
    checks = {"luhn": luhn_passes, "iban": iban_passes, None: lambda m: True}
    out, pos, start = [], 0, 0
    while (m := combined.search(text, start)) is not None:
        r = rules[m.lastindex - 1]
        if not checks[r.get("check")](m.group()):
            start = m.start() + 1
            continue
        out += [text[pos:m.start()], r["token"]]
        pos = start = m.end()
    return "".join(out + [text[pos:]])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["4111 1111 1111 1111", "79927398713", "GB82 WEST 1234 5698 7654 32", "0", "5",
                                 " ", "-", "x", "abc", "GB", "12", "4", "DE44"]), max_size=30).map("".join))
def test_checked_rules_keep_the_restart_rule(text):
    assert _core.NativeMasker(CHECKED).mask_many([text]) == [restart_reference(text, CHECKED)]


def test_checked_rules_run_in_linear_time():
    # A rejected candidate used to make the next search read the whole rest again: quadratic, hours for these.
    card = rule("card", r"\d[\d ]{11,}\d", "<CARD>", True, check="luhn")
    iban = rule("iban", r"[A-Z]{2}\d{2}[A-Z0-9 ]{11,}", "<IBAN>", True, check="iban")
    masker = _core.NativeMasker([card, iban])
    tail = " 4111 1111 1111 1111"
    # Only the last stretch can hold a candidate short enough to pass: the rest is as in a short text.
    assert masker.mask_many(["1" * 200_000 + tail, "GB00" * 50_000]) == [
        "1" * 199_960 + restart_reference("1" * 40 + tail, [card, iban]),
        "GB00" * 49_990 + restart_reference("GB00" * 10, [card, iban])]
