"""Hostile input at every entry point: any call either returns a well-formed result
or raises one of the module's documented exception types. A crash, a SystemError,
an "internal error" RuntimeError or a hang is a fault.

The watchdog below ends the process with every thread's traceback if one test runs
far longer than it should, so a hang fails loudly instead of stalling the run."""

import faulthandler
import gzip
import itertools
import os
import random
import shutil
import subprocess
import weakref

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from conftest import make_request
from tessera import _core

DOCUMENTED = (
    _core.CoreConfigError,
    _core.CoreFormatError,
    _core.CoreSourceError,
    _core.CoreStateError,
    KeyError,
    TypeError,
    OverflowError,
    ValueError,
)

FAST = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
SLOW = settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(autouse=True)
def watchdog():
    # Generous: a sanitizer build runs several times slower than a release build.
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def attempt(fn, *args, **kwargs):
    """The call's result, or the documented exception it raised (returned, not raised)."""
    try:
        return fn(*args, **kwargs)
    except DOCUMENTED as e:
        if isinstance(e, ValueError):
            # The engine raises no ValueError of its own: only Python's, when a str
            # with a lone surrogate has no UTF-8 form, and open()'s for a path with a NUL.
            assert isinstance(e, UnicodeError) or e.args == ("embedded null byte",), repr(e)
        assert e.args and isinstance(e.args[0], str), repr(e)
        return e


# ---------------------------------------------------------------- value strategies

SURROGATES = st.text(st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), min_size=1, max_size=2)
TEXT = st.one_of(
    st.text(max_size=24),
    st.text(st.characters(exclude_categories=()), max_size=8),
    st.sampled_from(["", " ", "\n", "\r\n", "<*>", "a <*> b", "@here", "`", "\x00", "\u00a0", "\x1b[0m"]),
    st.tuples(st.text(max_size=4), SURROGATES, st.text(max_size=4)).map("".join),
)
INTS = st.one_of(
    st.integers(min_value=-3, max_value=70),
    st.sampled_from([0, 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1]),
)
FLOATS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, -0.0, 0.5, 1.0, 1e-300, 1e308])
)
SCALAR = st.one_of(st.none(), st.booleans(), INTS, FLOATS, TEXT, st.binary(max_size=4))
ANY = st.recursive(
    SCALAR,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
        st.dictionaries(TEXT, inner, max_size=3),
    ),
    max_leaves=6,
)


def mutated(base, keys, values=ANY):
    """`base` with some of `keys` replaced by random values and some removed."""
    return st.tuples(
        st.dictionaries(st.sampled_from(keys), values, max_size=3),
        st.sets(st.sampled_from(keys), max_size=2),
    ).map(lambda t: {**{k: v for k, v in base.items() if k not in t[1]}, **t[0]})


# ---------------------------------------------------------------- regex patterns

GROUP_NAMES = ["msg", "time", "level", "a", "_1", "1x", "", "é"]
REPEATS = ["*", "+", "?", "*?", "+?", "??"] + [
    f"{{{a}{b}}}" for a in (0, 1, 2, 999, 1000, 1001, 100000, 100001, 2**31, 10**30) for b in ("", ",")
] + ["{2,1}", "{1,1000}", "{0,100000}", "{", "{,3}", "{1,x}"]
ATOMS = st.one_of(
    st.characters(exclude_categories=("Cs",)).filter(lambda c: c not in "()[]{}\\|*+?"),
    st.sampled_from([
        ".", "^", "$", r"\d", r"\w", r"\s", r"\D", r"\W", r"\S", r"\b", r"\B", r"\A", r"\z", r"\n", r"\t",
        "[a-z]", "[^0-9]", "[[:alpha:]]", "[[:^digit:]]", "[[:nope:]]", r"[\d\W]", r"[^\W]", "[z-a]", "[]]",
        "[a&&b]", "[", "]", "(", ")", "\\", "|", "{", "}", r"\p{L}", r"\P{Greek}", r"\pN", r"\p{}", r"\p{^Lu}",
        r"\x41", r"\xff", r"\x{10FFFF}", r"\x{110000}", r"\x{D800}", r"\u00e9", r"\U0001F600", r"\1", r"\q",
        "(?i)", "(?-u)", "(?x)", "(?s)", "(?m)", "(?U)", "(?)", "(?z)", "(?--i)", "(?=a)", "(?<!a)", "(?P=a)",
        "\u00e9", "\U0001F600", "\ud800", "#", " ",
    ]),
)


def _group(t):
    kind, name, body = t
    return {
        0: f"({body})",
        1: f"(?:{body})",
        2: f"(?P<{name}>{body})",
        3: f"(?<{name}>{body})",
        4: f"(?i:{body})",
        5: f"(?-u:{body})",
        6: f"(?s-m:{body})",
        7: f"(?x:{body})",
    }[kind]


PATTERNS = st.one_of(
    st.recursive(
        ATOMS,
        lambda inner: st.one_of(
            st.lists(inner, min_size=1, max_size=4).map("".join),
            st.lists(inner, min_size=2, max_size=3).map("|".join),
            st.tuples(st.integers(0, 7), st.sampled_from(GROUP_NAMES), inner).map(_group),
            st.tuples(inner, st.sampled_from(REPEATS)).map("".join),
        ),
        max_leaves=8,
    ),
    # Deep nesting, around and far beyond the parser's depth budget.
    st.tuples(st.sampled_from(["(", "(?:", "(?i:", "(?P<a>"]), st.sampled_from([200, 249, 250, 251, 5000])).map(
        lambda t: t[0] * t[1] + "x" + ")" * t[1]
    ),
    # Products of counted repetitions around the size limit.
    st.tuples(st.sampled_from(["a", r"\w", r"\p{L}", "(?:ab|cd)", "(x)"]), st.lists(st.sampled_from(
        ["{1000}", "{1001}", "{2,3000}", "{100000}", "{0,}", "*"]), min_size=1, max_size=3)).map(
        lambda t: "".join("(?:" for _ in t[1]) + t[0] + "".join(")" + r for r in t[1])
    ),
)


# ---------------------------------------------------------------- log formats

PLAIN = {"kind": "plain", "record_start": None, "ts_format": None, "multiline": False}
STACK = {"kind": "plain", "record_start": r"^\d{4}-\d\d-\d\d", "ts_format": None, "multiline": True}
REGEX = {
    "kind": "regex",
    "pattern": r"^(?P<time>\S+ \S+) (?P<level>[A-Z]+) (?P<msg>.*)$",
    "message_group": "msg",
    "time_group": "time",
    "level_group": "level",
    "ts_format": None,
    "multiline": True,
}
JSON = {
    "kind": "json",
    "message_keys": ["msg", "message"],
    "time_keys": ["ts"],
    "level_keys": ["level"],
    "join_unterminated": True,
    "ts_format": None,
    "multiline": False,
}
FORMATS = [PLAIN, STACK, REGEX, JSON, dict(JSON, join_unterminated=False), dict(REGEX, multiline=False)]
FORMAT_KEYS = sorted({k for f in FORMATS for k in f})
TS_FORMATS = st.one_of(
    st.lists(st.sampled_from(["%Y", "%y", "%m", "%d", "%e", "%H", "%M", "%S", "%T", "%f", "%z", "%b", "%B", "%j",
                              "%%", "%", "%Q", "%\u00e9", "-", " ", "  ", ":", "T", "."]), max_size=8).map("".join),
    TEXT,
)
FORMAT_VALUES = st.one_of(
    ANY, PATTERNS, TS_FORMATS, st.sampled_from(["plain", "regex", "json", "csv"]),
    st.lists(st.sampled_from(["msg", "ts", "level", "", "\u00e9"]), max_size=3),
)
HOSTILE_FORMATS = st.one_of(
    st.sampled_from(FORMATS).flatmap(lambda f: mutated(f, FORMAT_KEYS, FORMAT_VALUES)),
    st.tuples(st.sampled_from(FORMATS), st.sampled_from(["pattern", "record_start"]), PATTERNS).map(
        lambda t: {**t[0], t[1]: t[2]}
    ),
    st.tuples(st.sampled_from(FORMATS), TS_FORMATS).map(lambda t: {**t[0], "ts_format": t[1]}),
    ANY,
)

# Log text: fragments that exercise lines, records, JSON pieces and timestamps.
LOG_BYTES = st.one_of(
    st.lists(
        st.one_of(
            st.binary(max_size=12),
            st.sampled_from([
                b"\n", b"\r\n", b"\r", b" ", b"\t", b"\xef\xbb\xbf", b"\xff", b"\xc3", b"\xe2\x82", b"\x00",
                b"2024-01-01 ", b"2024-02-30 25:61:61 ", b"9999-12-31T23:59:59.999999999+23:59 ", b"INFO ",
                b"ERROR ", b"12.5 ", b"0x1F ", b"4111111111111111 ", b"DE89370400440532013000 ",
                b'{"msg":"a', b'\\n"}', b"}", b'{"ts":1e400,"msg":1}', b'{"ts":-9223372036854775809,"msg":"x"}',
                b'{"msg":[' * 3, b'"\\ud800"', b"[" * 200, b"<*> ",
            ]),
        ),
        max_size=40,
    ).map(b"".join),
    st.binary(max_size=300),
)


def well_formed_result(result, run_count):
    assert isinstance(result, dict)
    assert list(result)[:2] == ["runs", "templates"] and list(result)[-2:] == ["metrics", "level_names"]
    assert len(result["runs"]) == run_count
    templates = result["templates"]
    n = len(templates["ids"])
    assert len(templates["texts"]) == n and len(set(templates["ids"])) == n
    assert len(templates["runs"]) == run_count
    for run, columns in zip(result["runs"], templates["runs"]):
        for key in ("counts", "first", "last", "levels", "level", "examples"):
            assert len(columns[key]) == n
        assert all(c >= 0 for c in columns["counts"])
        assert sum(columns["counts"]) <= run["records"]
        for first, last in zip(columns["first"], columns["last"]):
            assert (first is None) == (last is None)
            assert first is None or first <= last


# ---------------------------------------------------------------- log files

@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    directory = tmp_path_factory.mktemp("hostile")
    names = itertools.count()
    return lambda data: _write(directory / f"f{next(names)}", data)


def _write(path, data):
    path.write_bytes(data)
    return str(path)


@FAST
@given(data=LOG_BYTES, fmt=st.sampled_from(FORMATS))
def test_any_bytes_mine_like_inspection(scratch, data, fmt):
    # Mining reads exactly the records that inspecting the same bytes reads; a file that starts with a gzip, zstd,
    # xz or bzip2 magic number is decoded instead.
    assume(not data.startswith((b"\x1f\x8b", b"\x28\xb5\x2f\xfd", b"\xfd7zXZ\x00", b"BZh")))
    request = make_request([[scratch(data)]], format=fmt)
    result = _core.mine(request)
    well_formed_result(result, 1)
    inspected = _core.inspect_sample(data, fmt, 0)
    run = result["runs"][0]
    assert (run["lines"], run["records"], run["unparsed"]) == (
        inspected["lines"], inspected["records"], inspected["unparsed"])
    assert sum(result["templates"]["runs"][0]["counts"]) == run["records"]
    assert run["bytes"] == len(data)


ZSTD = shutil.which("zstd")


def compress(kind, data, level):
    if kind == "gzip":
        return gzip.compress(data, compresslevel=level)
    return subprocess.run([ZSTD, f"-{level}", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def damage(blob, seed, flips, cut, tail):
    rng = random.Random(seed)
    blob = bytearray(blob)
    for _ in range(flips):
        i = rng.randrange(len(blob))
        blob[i] ^= 1 << rng.randrange(8)
    if cut is not None:
        del blob[max(2, len(blob) * cut // 100):]
    return bytes(blob) + tail


@SLOW
@given(
    data=LOG_BYTES,
    kind=st.sampled_from(["gzip", "zstd"]),
    level=st.sampled_from([1, 9]),
    members=st.integers(1, 3),
    seed=st.integers(0, 2**32),
    flips=st.integers(0, 4),
    cut=st.none() | st.integers(0, 99),
    tail=st.sampled_from([b"", b"\x00", b"\x1f\x8b", b"(\xb5/\xfd", b"garbage"]),
)
def test_damaged_compressed_sources(scratch, data, kind, level, members, seed, flips, cut, tail):
    if kind == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    # Several members or frames, each the compressed form of one part of the text.
    bounds = sorted(random.Random(seed).sample(range(len(data) + 1), k=min(members - 1, len(data) + 1)))
    parts = [data[a:b] for a, b in zip([0] + bounds, bounds + [len(data)])]
    blob = b"".join(compress(kind, p, level) for p in parts)
    broken = damage(blob, seed, flips, cut, tail)
    result = attempt(_core.mine, make_request([[scratch(broken)]]))
    if isinstance(result, Exception):
        assert isinstance(result, _core.CoreSourceError), repr(result)
        assert result.args[0].startswith("cannot read '")
        return
    well_formed_result(result, 1)
    if broken == blob:
        assert result["runs"][0]["lines"] == _core.inspect_sample(data, PLAIN, 0)["lines"]


# ---------------------------------------------------------------- formats and patterns

@FAST
@given(sample=LOG_BYTES, fmt=HOSTILE_FORMATS, keep=INTS)
def test_inspect_sample_with_any_format(sample, fmt, keep):
    report = attempt(_core.inspect_sample, sample, fmt, keep)
    if isinstance(report, Exception):
        return
    assert report["records"] + report["unparsed"] <= report["lines"]
    assert len(report["shown"]) == min(keep, report["records"])
    assert sum(report["levels"].values()) + report["no_level"] == report["records"]
    assert (report["first"] is None) == (report["last"] is None)
    assert report["first"] is None or report["first"] <= report["last"]


@FAST
@given(fmt=HOSTILE_FORMATS)
def test_mine_and_matching_functions_with_any_format(scratch, fmt):
    path = scratch(b"2024-01-01 00:00:00 INFO a 1\n  at x\n{\"msg\":\"b\"}\n")
    for fn in (_core.mine, _core.match_state, _core.check_state):
        result = attempt(fn, make_request([[path]], format=fmt))
        if not isinstance(result, Exception):
            assert fn is _core.mine
            well_formed_result(result, 1)


@SLOW
@given(pattern=PATTERNS, message_group=st.sampled_from([None, "msg", "a"]), ascii=st.booleans(),
       texts=st.lists(TEXT, max_size=4))
def test_any_pattern_in_a_format_and_a_mask_rule(pattern, message_group, ascii, texts):
    fmt = {"kind": "regex", "pattern": pattern, "message_group": message_group, "multiline": False}
    report = attempt(_core.inspect_sample, b"a1 b2\n\xff\xfe x\n" + "\u00e9t\u00e9\n".encode(), fmt, 5)
    if isinstance(report, Exception):
        assert isinstance(report, (_core.CoreFormatError, UnicodeError)), repr(report)
    rule = {"name": "r", "pattern": pattern, "token": "<R>", "ascii": ascii, "check": None}
    masker = attempt(_core.NativeMasker, [rule])
    if isinstance(masker, Exception):
        assert isinstance(masker, (_core.CoreConfigError, UnicodeError)), repr(masker)
        return
    masked = attempt(masker.mask_many, texts)
    if not isinstance(masked, Exception):
        assert len(masked) == len(texts) and all(isinstance(m, str) for m in masked)


MASK_KEYS = ["name", "pattern", "token", "ascii", "check"]
MASK_VALUES = st.one_of(ANY, PATTERNS, st.sampled_from(["luhn", "iban", "LUHN", "<NUM>", "", "<*>"]))
MASK_RULES = st.one_of(
    st.lists(
        st.one_of(
            st.sampled_from(_core.default_masks()).flatmap(lambda r: mutated(r, MASK_KEYS, MASK_VALUES)),
            st.builds(lambda p, t, a, c: {"name": "r", "pattern": p, "token": t, "ascii": a, "check": c},
                      PATTERNS, TEXT, st.booleans(), st.sampled_from([None, "luhn", "iban"])),
            ANY,
        ),
        max_size=4,
    ),
    ANY,
)


@SLOW
@given(rules=MASK_RULES, texts=st.lists(st.one_of(TEXT, st.sampled_from([
    "card 4111 1111 1111 1111 iban DE89 3704 0044 0532 0130 00", "ip 10.0.0.1:80 id 123e4567-e89b-12d3-a456-426614174000",
    "0x" + "f" * 5000, "1" * 3000, "a.b" * 1000])), max_size=5))
def test_any_mask_rules(scratch, rules, texts):
    masker = attempt(_core.NativeMasker, rules)
    if not isinstance(masker, Exception):
        assert isinstance(masker.first_layer_is_gated(), bool)
        masked = attempt(masker.mask_many, texts)
        if not isinstance(masked, Exception):
            assert len(masked) == len(texts)
    path = scratch("\n".join(texts).encode("utf-8", "surrogatepass"))
    result = attempt(_core.mine, make_request([[path]], masks=rules))
    if not isinstance(result, Exception):
        well_formed_result(result, 1)


# ---------------------------------------------------------------- whole requests

REQUEST_KEYS = ["runs", "state", "windows", "format", "masks", "mining", "execution", "recount", "values",
                "values_compare", "exact"]
MINING_KEYS = ["delimiters", "on_full", "depth", "sim_th", "max_children", "max_templates"]
EXECUTION_KEYS = ["strategy", "chunk_bytes", "threads", "warm_start"]
STATE = {"load": None, "save": None, "format": None, "config_hash": "h", "masks": "m", "tessera_version": "0.5.0",
         "log_format": "plain"}


@FAST
@given(
    top=st.dictionaries(st.sampled_from(REQUEST_KEYS), ANY, max_size=2),
    dropped=st.sets(st.sampled_from(REQUEST_KEYS), max_size=1),
    mining=st.dictionaries(st.sampled_from(MINING_KEYS), st.one_of(ANY, st.sampled_from(["pool", "evict"])),
                           max_size=3),
    execution=st.dictionaries(st.sampled_from(EXECUTION_KEYS),
                              st.one_of(ANY, st.sampled_from(["sequential", "chunked", "adaptive"])), max_size=3),
    state=st.none() | mutated(STATE, list(STATE), st.one_of(ANY, st.sampled_from(["json", "binary", "/nonexistent/x"]))),
    windows=st.none() | st.lists(st.tuples(st.none() | INTS, st.none() | INTS), max_size=3),
)
def test_any_request(scratch, top, dropped, mining, execution, state, windows):
    path = scratch(b"2024-01-01 00:00:00 x 1\n2024-01-02 00:00:00 x 2\n\xff y\n")
    request = make_request([[path], [path, path]])
    request["mining"] = {**request["mining"], **mining}
    request["execution"] = {**request["execution"], **execution}
    request["windows"] = windows
    request["state"] = state
    request.update(top)
    for key in dropped:
        request.pop(key, None)
    # A drawn state may name a relative file ("json") to save to: keep it in the scratch folder.
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        for fn in (_core.mine, _core.match_state, _core.check_state):
            result = attempt(fn, request, progress=lambda n: None)
            if not isinstance(result, Exception):
                well_formed_result(result, len(request["runs"]))
    finally:
        os.chdir(here)


def test_a_request_whose_format_or_masks_are_not_dicts_raise_type_error(scratch):
    path = scratch(b"x\n")
    for key, value in [("format", "plain"), ("format", ["kind", "plain"]), ("masks", [["name", "r"]]),
                       ("masks", 3), ("mining", None), ("execution", []), ("state", "x")]:
        for fn in (_core.mine, _core.match_state, _core.check_state):
            with pytest.raises(TypeError):
                fn(make_request([[path]], **{key: value}))
        if key != "execution":
            with pytest.raises(TypeError):
                _core.NativeMiner({**make_request([]), "state": STATE, key: value})


class Iterating(list):
    """A list that runs `hook` when iterated, as a conversion reads it."""

    def __init__(self, items, hook):
        super().__init__(items)
        self.hook = hook

    def __iter__(self):
        self.hook()
        return super().__iter__()


class Converting:
    """An object whose conversion to int or float runs `hook` first (no float: TypeError)."""

    def __init__(self, hook, value=None):
        self.hook, self.value = hook, value

    def __index__(self):
        self.hook()
        return self.value

    def __float__(self):
        self.hook()
        if self.value is None:
            raise TypeError("no float")
        return self.value


class Watched(dict):
    """A dict whose end can be observed through a weak reference."""


def dropping(owner, key, inner):
    """Puts `inner` (a Watched dict built by `inner(drop, check)`) at owner[key]. `drop`
    removes owner's reference to it; `check`, run by a later conversion of the same
    dict, fails unless the decoder still holds the dict."""
    ref = None

    def drop():
        owner[key] = None

    def check():
        assert ref() is not None, f"the {key} dict was freed while it was being decoded"

    value = inner(drop, check)
    ref = weakref.ref(value)
    owner[key] = value


def _format(owner, key):
    dropping(owner, key, lambda drop, check: Watched(
        kind="json", message_keys=Iterating(["m"], drop), time_keys=Iterating([], check), level_keys=[],
        join_unterminated=False, multiline=False))


def _case_format(path):
    request = make_request([[path]])
    _format(request, "format")
    return lambda: _core.mine(request), dict


def _case_miner_format(path):
    request = make_request([], state=STATE)
    _format(request, "format")
    return lambda: _core.NativeMiner(request), _core.NativeMiner


def _case_mining(path):
    request = make_request([[path]])
    mining = dict(request["mining"])
    dropping(request, "mining", lambda drop, check: Watched(
        mining, depth=Converting(drop, 4), max_children=Converting(check, 100)))
    return lambda: _core.mine(request), dict


def _case_execution(path):
    request = make_request([[path]])
    dropping(request, "execution", lambda drop, check: Watched(
        strategy="sequential", chunk_bytes=Converting(drop, 1 << 20), threads=Converting(check, 1)))
    return lambda: _core.mine(request), dict


def _case_columns(path):
    data = {"kind": "analysis", "run": {"name": "r", "records": 1}, "levels": []}
    dropping(data, "templates", lambda drop, check: Watched(
        texts=Iterating(["t"], drop), ids=Iterating(["i"], check)))
    return lambda: _core.render_report("prometheus", data, {"top": 5}), str


def _case_run(path):
    data = {"kind": "analysis", "templates": {"texts": ["t"]}, "levels": []}
    dropping(data, "run", lambda drop, check: Watched(
        name="r", records=Converting(drop, 3), unparsed=Converting(check, 2)))
    return lambda: _core.render_report("prometheus", data, {"top": 5}), str


def _case_value_itself(path):
    # The value's own last reference goes while it is converted; the TypeError then
    # names its type (a sanitizer build sees the difference).
    request = make_request([[path]])
    request["mining"]["sim_th"] = Converting(lambda: request["mining"].update(sim_th=0.5))
    return lambda: _core.mine(request), TypeError


@pytest.mark.parametrize("case", [_case_format, _case_miner_format, _case_mining, _case_execution, _case_columns,
                                  _case_run, _case_value_itself], ids=lambda case: case.__name__[6:])
def test_python_code_run_by_a_conversion_may_drop_what_is_being_decoded(scratch, case):
    # Conversions (__iter__, __index__, __float__) run Python code in the middle of
    # decoding; code that drops the dict being decoded, or the value being converted,
    # must not leave the decoder reading freed objects.
    call, expected = case(scratch(b"a b\n"))
    if issubclass(expected, Exception):
        with pytest.raises(expected):
            call()
    else:
        assert isinstance(call(), expected)


# ---------------------------------------------------------------- NativeMiner

RECORDS = st.lists(st.one_of(
    TEXT,
    LOG_BYTES.map(lambda b: b.decode("utf-8", "replace")),
    st.sampled_from(["2024-01-01 00:00:00 INFO user 1 logged in", "  at frame 3", '{"msg":"a', 'b\\n"}',
                     '{"msg":"x","level":"error"}', "x" * 3000, "a\nb\n", "\n"]),
), max_size=6)


class NativeMinerMachine(RuleBasedStateMachine):
    """Random call sequences on one NativeMiner: the counters stay consistent with
    what the calls returned, and every answer is well formed."""

    @initialize(
        fmt=st.sampled_from(FORMATS),
        depth=st.sampled_from([3, 4, 10, 2**64 - 1]),
        sim_th=st.sampled_from([0.0, 0.4, 1.0]),
        max_children=st.sampled_from([1, 2, 100, 2**64 - 1]),
        max_templates=st.sampled_from([1, 2, 5, 2**64 - 1]),
        on_full=st.sampled_from(["pool", "evict"]),
        delimiters=st.sampled_from([" ", " =:,", "\t\n\r !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"]),
    )
    def build(self, fmt, depth, sim_th, max_children, max_templates, on_full, delimiters):
        request = make_request([], format=fmt, state=STATE)
        request["mining"] = dict(depth=depth, sim_th=sim_th, max_children=max_children, max_templates=max_templates,
                                 on_full=on_full, delimiters=delimiters)
        self.miner = _core.NativeMiner(request)
        self.mined = 0
        self.lossy = on_full == "evict"

    def feed(self, method, items):
        got = attempt(method, items)
        if isinstance(got, Exception):
            assert isinstance(got, (TypeError, UnicodeError)), repr(got)
        else:
            assert got >= 0
            self.mined += got

    @rule(records=RECORDS)
    def add_many(self, records):
        self.feed(self.miner.add_many, records)

    @rule(lines=RECORDS)
    def add_lines(self, lines):
        self.feed(self.miner.add_lines, lines)

    @rule()
    def flush(self):
        got = self.miner.flush()
        assert got in (0, 1)
        self.mined += got
        assert self.miner.flush() == 0

    @rule(records=RECORDS, exact=st.sampled_from([None, False, True]))
    def match_many(self, records, exact):
        got = attempt(self.miner.match_many, records, exact)
        if isinstance(got, Exception):
            assert isinstance(got, UnicodeError), repr(got)
            return
        hits, indexes = got
        assert len(indexes) == len(records)
        assert len({h[0] for h in hits}) == len(hits)
        assert all(i is None or 0 <= i < len(hits) for i in indexes)
        assert set(i for i in indexes if i is not None) == set(range(len(hits)))

    @rule()
    def new_templates(self):
        texts = self.miner.new_templates()
        assert all(isinstance(t, str) for t in texts)

    @rule(value=ANY)
    def wrong_argument(self, value):
        self.feed(self.miner.add_many, value)
        self.feed(self.miner.add_lines, value)
        got = attempt(self.miner.match_many, value)
        assert isinstance(got, (tuple, TypeError, UnicodeError)), repr(got)

    @invariant()
    def counters_agree(self):
        result = self.miner.result()
        well_formed_result(result, 1)
        run = result["runs"][0]
        assert run["records"] == self.mined
        if not self.lossy and not run["overflowed"]:
            assert sum(result["templates"]["runs"][0]["counts"]) == self.mined


TestNativeMinerMachine = NativeMinerMachine.TestCase
TestNativeMinerMachine.settings = settings(max_examples=25, stateful_step_count=12, deadline=None,
                                           suppress_health_check=[HealthCheck.too_slow])


# ---------------------------------------------------------------- comparison

KINDS = st.sampled_from(["exact", "token_subset", "jaccard", "jaccard_idf", "overlap", "rules", "fuzzy", "",
                         "\ud800"])
TEMPLATES = st.lists(st.one_of(
    TEXT,
    st.lists(st.sampled_from(["a", "b", "c", "<*>", "", "x y", "\u00e9", "\u3000"]), max_size=6).map(" ".join),
), max_size=8)
THRESHOLDS = st.none() | FLOATS | st.sampled_from([0, 1, 2**70, "0.5"])
RULES = st.none() | st.lists(st.one_of(st.tuples(TEMPLATES.map(lambda t: " ".join(t)), st.sampled_from(
    ["a <*>", "<*> b", "", "<*>"])), st.lists(TEXT, max_size=3), ANY), max_size=3) | ANY


@FAST
@given(kind=KINDS, before=TEMPLATES, after=TEMPLATES, threshold=THRESHOLDS, rules=RULES)
def test_match_templates_with_any_texts(kind, before, after, threshold, rules):
    pairs = attempt(_core.match_templates, kind, before, after, threshold, rules)
    if isinstance(pairs, Exception):
        return
    assert all(0 <= b < len(before) and 0 <= a < len(after) for b, a in pairs)
    assert len({b for b, _ in pairs}) == len(pairs) and len({a for _, a in pairs}) == len(pairs)
    if kind == "exact":
        assert pairs == []


@FAST
@given(
    before=TEMPLATES, after=TEMPLATES,
    counts=st.lists(INTS, max_size=10), totals=st.tuples(INTS, INTS),
    ratio=FLOATS | INTS, min_count=INTS, min_new_count=INTS,
    matcher=KINDS, threshold=THRESHOLDS, rules=RULES, aligned=st.booleans(),
)
def test_compare_runs_with_any_columns(before, after, counts, totals, ratio, min_count, min_new_count, matcher,
                                       threshold, rules, aligned):
    before_counts, after_counts = counts[: len(before)], counts[len(before):]
    if aligned:
        before_counts = [abs(c) % 2**64 for c in (before_counts + [1] * len(before))[: len(before)]]
        after_counts = [abs(c) % 2**64 for c in (after_counts + [2] * len(after))[: len(after)]]
    got = attempt(_core.compare_runs, before, before_counts, totals[0], after, after_counts, totals[1], ratio,
                  min_count, min_new_count, matcher, threshold, rules)
    if isinstance(got, Exception):
        return
    new, disappeared, changed, unchanged = got
    assert all(0 <= i < len(after) and after_counts[i] > 0 for i in new)
    assert all(0 <= i < len(before) and before_counts[i] > 0 for i in disappeared)
    assert all(0 <= b < len(before) and 0 <= a < len(after) for b, a, *_ in changed)
    paired_before = [b for b, *_ in changed]
    assert len(set(paired_before) | set(disappeared)) == len(paired_before) + len(disappeared)
    present = sum(1 for c in before_counts if c > 0)
    assert len(changed) + unchanged + len(disappeared) <= present


# ---------------------------------------------------------------- reports

COLUMN_KEYS = ["texts", "ids", "levels", "before", "after", "ratios", "first", "last"]


def columns(n):
    return st.fixed_dictionaries({
        "texts": st.lists(st.none() | TEXT, min_size=n, max_size=n),
        "ids": st.none() | st.lists(st.none() | TEXT, min_size=n, max_size=n),
        "levels": st.none() | st.lists(st.none() | st.sampled_from(["WARN", "ERROR", "info", "FATAL"]) | TEXT,
                                       min_size=n, max_size=n),
        "before": st.none() | st.lists(INTS, min_size=n, max_size=n),
        "after": st.none() | st.lists(INTS, min_size=n, max_size=n),
        "ratios": st.none() | st.lists(st.none() | FLOATS, min_size=n, max_size=n),
        "first": st.none() | st.lists(st.none() | TEXT, min_size=n, max_size=n),
        "last": st.none() | st.lists(st.none() | TEXT, min_size=n, max_size=n),
    })


COLUMNS = st.integers(0, 6).flatmap(columns).flatmap(lambda c: mutated(c, COLUMN_KEYS))
RUN = mutated({"name": "run.log", "records": 10, "unparsed": 0}, ["name", "records", "unparsed"],
              st.one_of(ANY, st.just("@channel " + "x" * 200)))
DATA = st.one_of(
    st.fixed_dictionaries({"kind": st.just("analysis"), "run": RUN, "templates": COLUMNS,
                           "levels": st.lists(st.tuples(TEXT, INTS), max_size=4) | ANY,
                           "warnings": st.none() | st.lists(TEXT, max_size=2) | ANY}),
    st.fixed_dictionaries({"kind": st.just("diff"), "before": RUN, "after": RUN, "new": COLUMNS,
                           "changed": COLUMNS, "disappeared": COLUMNS, "unchanged": INTS,
                           "warnings": st.none() | st.lists(TEXT, max_size=2)}),
).flatmap(lambda d: mutated(d, list(d), st.one_of(ANY, COLUMNS, RUN, st.sampled_from(["analysis", "diff", "x"]))))


@FAST
@given(report=st.sampled_from(["github-summary", "junit", "chat-message", "prometheus", "html"]) | TEXT,
       data=DATA,
       options=mutated({"top": 10, "max_bytes": 65536, "max_chars": 4000}, ["top", "max_bytes", "max_chars"],
                       INTS))
def test_render_report_with_any_columns(report, data, options):
    text = attempt(_core.render_report, report, data, options)
    if isinstance(text, Exception):
        return
    assert isinstance(text, str)
    text.encode("utf-8")  # no lone surrogate
    if report == "junit":
        assert text.startswith("<?xml")
