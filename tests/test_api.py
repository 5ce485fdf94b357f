"""The Python API: tessera.mine / match / check / diff on real files, their result objects, Format, reports and
data frames, and the fingerprint of a state file."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
from prometheus_client.parser import text_string_to_metric_families

import tessera
from tessera import Format, _core
from conftest import REGEX
from tessera.fingerprints import fingerprint

# The masked text of a multi-line record as a template shows it, its lines and separators kept; and its tokens
# joined by spaces, the form that ids, matching and the comparison of runs use.
PAYMENT = ('payment <NUM> failed\nTraceback (most recent call last):\n  File "pay.py", line <NUM>, in charge\n'
           "ValueError: card declined")
PAYMENT_TOKENS = ("payment <NUM> failed\nTraceback most recent call last :\n File pay.py line <NUM> in charge\n"
                  "ValueError: card declined")
CACHE = "cache warmed with <NUM> entries"
SLOW = "slow query took <*>ms on table orders"
LOGIN = "user u<*> logged in from <IP>"  # the users are u0, u1, ...


def core_request(runs, fmt=REGEX, **extra):
    request = {
        "runs": runs,
        "format": fmt.request(),
        "masks": _core.default_masks(),
        "mining": {"delimiters": tessera.DEFAULT_DELIMITERS, "on_full": "pool", "depth": 4, "sim_th": 0.4,
                   "max_children": 100, "max_templates": 50000, "separators": True,
                   "affixes": True},
        "execution": {"strategy": "sequential"},
        "recount": False,
    }
    request.update(extra)
    return request


def test_mine_agrees_with_the_engine_on_gzip_and_multiline_files(days):
    before, after = days
    result = tessera.mine([[before], [after]], format=REGEX)
    raw = _core.mine(core_request([[before], [after]]))
    cols = raw["templates"]
    assert [t.id for t in result.templates] == cols["ids"]
    assert [t.text for t in result.templates] == cols["displays"]
    assert [t.token_text for t in result.templates] == cols["texts"]
    assert [r.records for r in result.runs] == [r["records"] for r in raw["runs"]]
    for i, t in enumerate(result.templates):
        per_run = [run["counts"][i] for run in cols["runs"]]
        assert t.counts == tuple(per_run) and t.count == sum(per_run)
    # A template of both runs: levels added, the earliest first, the latest last, the earlier run's example.
    login = next(t for t in result.templates if t.text == LOGIN)
    assert (login.counts, login.levels, login.example) == ((120, 120), {"INFO": 240}, "user u0 logged in from 10.0.0.0")
    assert (login.first_time.isoformat(), login.last_time.isoformat()) == ("2026-12-01T08:00:00+00:00",
                                                                           "2026-12-02T09:01:59+00:00")
    # The tracebacks were joined into their records: one ERROR template, no template of a traceback line.
    errors = [t for t in result.templates if t.level == "ERROR"]
    assert [(t.text, t.counts) for t in errors] == [(PAYMENT, (0, 6))]
    assert errors[0].example.startswith("payment 0 failed\nTraceback") and errors[0].levels == {"ERROR": 6}
    assert errors[0].first_time.isoformat() == "2026-12-02T09:00:00.900000+00:00"
    assert sorted(t.text for t in result.templates) == sorted([LOGIN, SLOW, CACHE, PAYMENT])
    # Runs are named after their files; one run's view counts only that run.
    assert result.names == (before, after)
    assert [(t.text, t.count) for t in result.top(2, run=1)] == [(SLOW, 120), (LOGIN, 120)]  # ties by text
    assert result.top(1)[0].count == 240


def test_format_is_recognised_when_not_given(days):
    _, after = days
    result = tessera.mine(after)
    assert PAYMENT in {t.text for t in result.templates}
    assert result.run.records == 120 * 2 + 6


def test_several_files_are_one_run_and_a_path_one_file(days, tmp_path):
    before, after = days
    both = tessera.mine([before, after], format=REGEX)
    assert len(both.runs) == 1 and both.run.files == 2
    alone = tessera.mine(tmp_path / "today.log", format=REGEX)  # a PathLike
    assert alone.run.records == both.run.records - tessera.mine(before, format=REGEX).run.records


def test_every_path_argument_refuses_a_nul_and_keeps_bytes_names(days, tmp_path):
    """A NUL would cut the name where the system reads it, and another file would be written or read; bytes names
    that are not UTF-8 name their file."""
    before, _ = days
    state = tmp_path / "s.json"
    tessera.mine(before, format=REGEX, save=state)
    kept = state.read_bytes()
    calls = {
        "save": lambda: tessera.mine(before, format=REGEX, save=str(state) + "\0.bak"),
        "load": lambda: tessera.mine(before, format=REGEX, load=str(state) + "\0.bak"),
        "state of check": lambda: tessera.check(before, state=str(state) + "\0.bak"),
        "state of match": lambda: tessera.match(before, state=str(state) + "\0.bak", format=REGEX),
        "log": lambda: tessera.mine(str(before) + "\0.bak", format=REGEX),
        "bytes save": lambda: tessera.mine(before, format=REGEX, save=os.fsencode(state) + b"\0"),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match="NUL"):
            call()
        assert state.read_bytes() == kept, name
    odd = os.fsencode(tmp_path) + b"/s\xff.json"
    tessera.mine(before, format=REGEX, save=odd)
    assert tessera.check(before, state=odd).new_templates == tessera.check(before, state=state).new_templates
    with pytest.raises(TypeError):
        tessera.mine(before, save=3)


def test_save_load_match_and_check(days, tmp_path):
    before, after = days
    state = tmp_path / "state.json.gz"
    mined = tessera.mine(before, format=REGEX, save=state)
    with open(state, "rb") as f:
        assert f.read(2) == b"\x1f\x8b"

    matched = tessera.match(after, state=state, format=REGEX)
    raw = _core.match_state(core_request([[after]], state={
        "load": str(state), "config_hash": tessera.Settings(REGEX, tuple(_core.default_masks()),
                                                            core_request([])["mining"], {"strategy": "sequential"}
                                                            ).fingerprint,
        "masks": "", "tessera_version": "", "log_format": ""}))
    assert matched.raw["templates"] == raw["templates"] and matched.unmatched == raw["unmatched"]
    # The payment failures fit no saved template: the engine counts them under a wildcard template of their
    # token count.
    known = {t.id for t in mined.templates}
    assert [(t.text, t.count) for t in matched.templates if t.id not in known] == [(" ".join(["<*>"] * 16), 6)]
    assert matched.unmatched == [[(16, 6)]] and matched.unmatched_records == 6
    assert all(t.count for t in matched.top())

    checked = tessera.check(after, state=state, format=REGEX)
    assert not checked.passed
    assert [(t.text, t.count, t.level) for t in checked.new_templates] == [(PAYMENT, 6, "ERROR")]
    assert sum(t.count for t in checked.model) == mined.run.records
    diff = checked.comparison()
    assert [c.text for c in diff.new] == [PAYMENT]
    assert [c.text for c in diff.disappeared] == [CACHE]
    assert [c.text for c in diff.changed] == [SLOW]
    # The JUnit report of a check fails on the new ERROR template.
    suite = ET.fromstring(checked.report("junit")).find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("1", "1")
    assert tessera.check(before, state=state, format=REGEX).passed

    # Other settings than the state's: the engine refuses the state by its fingerprint.
    with pytest.raises(_core.CoreStateError, match="other masks or parameters"):
        tessera.check(after, state=state, format=REGEX, sim_th=0.5)
    # Continue mining from the state: both days' records in the saved templates.
    assert tessera.mine(after, format=REGEX, load=state, save=tmp_path / "s2.bin",
                        state_format="binary").run.records == 246


def test_diff_classifies_new_disappeared_and_changed_templates(days):
    before, after = days
    result = tessera.diff(before, after, format=REGEX, ratio=1.5, min_count=5)
    assert [(c.text, c.before_count, c.after_count) for c in result.new] == [(PAYMENT, 0, 6)]
    assert [(c.text, c.before_count, c.after_count) for c in result.disappeared] == [(CACHE, 12, 0)]
    # Shares of 162 records before and 246 after: 30/162 to 120/246 is x2.63, 120/162 to 120/246 is x0.66.
    assert [(c.text, c.before_count, c.after_count) for c in result.changed] == [(SLOW, 30, 120), (LOGIN, 120, 120)]
    assert [c.ratio for c in result.changed] == [pytest.approx(2.6341, abs=1e-4), pytest.approx(0.6585, abs=1e-4)]
    assert result.unchanged == 0
    assert [c.level for c in result.new_alerts()] == ["ERROR"]
    assert result.before.name == before and result.after.records == 246
    # Results of separate mining calls compare by text, and a matcher pairs reworded templates.
    renamed = tessera.diff(tessera.mine(before, format=REGEX), tessera.mine(after, format=REGEX),
                           ratio=1.5, min_count=5, names=["mon", "tue"])
    assert [c.text for c in renamed.new] == [c.text for c in result.new]
    assert (renamed.before.name, renamed.after.name) == ("mon", "tue")
    paired = tessera.diff(before, after, format=REGEX, matcher="rules",
                          rules=[(CACHE, PAYMENT_TOKENS)])
    assert not paired.new and not paired.disappeared


def test_reports_of_results_are_accepted_by_their_consumers(days):
    before, after = days
    mined = tessera.mine(after, format=REGEX)
    summary = mined.report("github-summary", top=2)
    assert summary.startswith("## tessera: `") and "### Most frequent templates (2 of 3)" in summary
    assert "Levels: ERROR 6, WARN 120, INFO 120" in summary
    families = {f.name: f for f in text_string_to_metric_families(mined.report("prometheus", top=2))}
    assert families["tessera_records"].samples[0].value == 246
    assert {s.labels["level"]: s.value for s in families["tessera_level_records"].samples} == {
        "INFO": 120, "WARN": 120, "ERROR": 6}
    chat = mined.report("chat-message", max_chars=200)
    assert len(chat) <= 200 and chat.startswith("tessera: ")
    with pytest.raises(_core.CoreConfigError, match="renders diff results"):
        mined.report("junit")
    with pytest.raises(ValueError, match="unknown report"):
        mined.report("pdf")  # type: ignore[arg-type]

    diff = tessera.diff(before, after, format=REGEX)
    suite = ET.fromstring(diff.report("junit")).find("testsuite")
    props = {p.get("name"): p.get("value") for p in suite.find("properties")}
    assert props["new_templates"] == "1" and props["disappeared_templates"] == "1"
    failure = suite.find("testcase/failure")
    assert failure.get("type") == "ERROR" and "first seen: 2026-12-02T09:00:00.900000Z" in failure.text
    diff_families = {f.name: f for f in text_string_to_metric_families(diff.report("prometheus"))}
    assert diff_families["tessera_diff_new_alerts"].samples[0].value == 1
    assert len(diff.report("github-summary", max_bytes=600).encode()) <= 600


def test_data_frames(days):
    before, after = days
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    result = tessera.mine([[before], [after]], format=REGEX)
    frame = result.to_pandas()
    assert list(frame["id"]) == [t.id for t in result.templates]
    assert list(frame["count"]) == [t.count for t in result.templates]
    errors = frame[frame["level"] == "ERROR"]
    assert errors["first"].iloc[0] == pd.Timestamp("2026-12-02T09:00:00.900", tz="UTC")
    assert list(result.to_pandas(run=0)["ERROR"]) == [0] * len(result)
    table = result.to_arrow(run=1)
    assert table.schema.field("first").type == pa.timestamp("us", tz="UTC")
    assert table.column("count").to_pylist() == [t.counts[1] for t in result.templates]
    rows = tessera.diff(before, after, format=REGEX).to_pandas()
    assert sorted(rows["change"]) == ["changed", "disappeared", "new"]


def test_missing_frame_libraries_are_named(monkeypatch, days):
    result = tessera.mine(days[1], format=REGEX)
    for module, method, extra in (("pandas", result.to_pandas, "pandas"), ("pyarrow", result.to_arrow, "arrow"),
                                  ("matplotlib", result.plot, "plot")):
        monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
        with pytest.raises(ImportError, match=rf"needs {module}, which is not installed: pip install 'tessera\[{extra}\]'"):
            method()


FORMATS = [
    (Format.plain(), {"kind": "plain", "record_start": None, "ts_format": None, "multiline": False}),
    (Format.plain(record_start=r"^\d"), {"kind": "plain", "record_start": r"^\d", "ts_format": None,
                                         "multiline": True}),
    (Format.regex(r"^(?P<ts>\S+) (?<level>\w+) (?P<message>.*)$", time_group="ts"),
     {"kind": "regex", "pattern": r"^(?P<ts>\S+) (?<level>\w+) (?P<message>.*)$", "message_group": "message",
      "time_group": "ts", "level_group": "level", "ts_format": None, "multiline": False}),
    (Format.regex(r"(?P<msg>.*)"), {"kind": "regex", "pattern": "(?P<msg>.*)", "message_group": None,
                                    "time_group": None, "level_group": None, "ts_format": None, "multiline": False}),
    (Format.json(["msg"], join_unterminated=True),
     {"kind": "json", "message_keys": ["msg"], "time_keys": ["time", "timestamp", "ts"],
      "level_keys": ["level", "severity"], "join_unterminated": True, "ts_format": None, "multiline": False}),
]


def test_format_helper_builds_engine_formats(write_log):
    for fmt, expected in FORMATS:
        assert fmt.request() == expected
    log = write_log('{"msg": "user ann logged in", "level": "warn"}\n{"msg": "user bob logged in"}\n')
    result = tessera.mine(log, format=Format.json(["msg"]))
    assert [(t.text, t.levels) for t in result.templates] == [("user <*> logged in", {"WARN": 1})]
    assert tessera.mine(log, format="json").run.records == 2
    plain = tessera.mine(log, format={"kind": "plain", "multiline": False}).templates
    assert plain[0].example.startswith('{"msg"') and plain[0].level is None
    for bad, error in (("regex", ValueError), ("csv", ValueError), (3, TypeError)):
        with pytest.raises(error):
            tessera.mine(log, format=bad)
    with pytest.raises(TypeError, match="sequence of member names"):
        Format.json("msg")


# ---------------------------------------------------------------------------------------------------------------
# Fingerprint

MASKS = [{"name": "num", "pattern": r"\d+", "token": "<num>", "ascii": True, "check": None},
         {"name": "card", "pattern": r"\d{16}", "token": "<card>", "ascii": False, "check": "luhn"}]
MINING = {"delimiters": " ", "depth": 4, "sim_th": 0.4, "max_children": 100, "max_templates": 50000}


def test_fingerprint_is_a_fixed_value_in_every_process():
    # The value is part of every saved state: a state saved by an earlier version must still load.
    assert fingerprint(MASKS, MINING) == "6f477217c56a2cbd"
    assert fingerprint(MASKS, {**MINING, "on_full": "evict"}) == "6f477217c56a2cbd"
    # A rule without `check` is the rule with check None; a threshold equal in millionths is equal.
    assert fingerprint([{k: v for k, v in MASKS[0].items() if k != "check"}, MASKS[1]],
                       {**MINING, "sim_th": 0.4000000001}) == "6f477217c56a2cbd"
    code = ("from tessera.fingerprints import fingerprint;"
            f"print(fingerprint({MASKS!r}, {MINING!r}))")
    for seed in ("0", "1", "random"):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                             env={**os.environ, "PYTHONHASHSEED": seed})
        assert out.stdout.strip() == "6f477217c56a2cbd", out.stderr


FINGERPRINT_CHANGES = [
    ("masks", lambda m, p: (m[1:], p)),
    ("mask order", lambda m, p: (m[::-1], p)),
    ("mask name", lambda m, p: ([{**m[0], "name": "n"}, m[1]], p)),
    ("mask pattern", lambda m, p: ([{**m[0], "pattern": r"\d"}, m[1]], p)),
    ("mask token", lambda m, p: ([{**m[0], "token": "<*>"}, m[1]], p)),
    ("mask ascii", lambda m, p: ([{**m[0], "ascii": False}, m[1]], p)),
    ("mask check", lambda m, p: ([m[0], {**m[1], "check": "iban"}], p)),
    ("delimiters", lambda m, p: (m, {**p, "delimiters": " ="})),
    ("depth", lambda m, p: (m, {**p, "depth": 5})),
    ("sim_th", lambda m, p: (m, {**p, "sim_th": 0.401})),
    ("max_children", lambda m, p: (m, {**p, "max_children": 99})),
    ("max_templates", lambda m, p: (m, {**p, "max_templates": 50001})),
]


def test_fingerprint_changes_with_every_mask_and_parameter():
    seen = {fingerprint(MASKS, MINING)}
    for what, change in FINGERPRINT_CHANGES:
        value = fingerprint(*change(MASKS, MINING))
        assert value not in seen, what
        seen.add(value)


def test_command_line_and_api_share_the_fingerprint(tmp_path, write_log):
    # A state saved by the command line is checked by the API with the same settings, and the default settings
    # keep the value that earlier versions wrote.
    log = write_log("user ann logged in\nuser bob logged in\n")
    state = tmp_path / "s.json"
    out = subprocess.run([sys.executable, "-m", "tessera", "mine", log, "--format", "plain", "--save", str(state)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert tessera.check(log, state=state, format="plain").passed
    defaults = {"delimiters": tessera.DEFAULT_DELIMITERS, "depth": 4, "sim_th": 0.4, "max_children": 100,
                "max_templates": 50000}
    assert f'"config_hash":"{fingerprint(_core.default_masks(), defaults)}"' in state.read_text().splitlines()[0]
    # The value that states saved by earlier versions with the default settings carry; it changes only when the
    # default mask rules change, and then no earlier state can be continued.
    assert fingerprint(_core.default_masks(), defaults) == "b69323475271c216"


def test_the_readme_examples_run(tmp_path):
    import re

    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    env = {k: v for k, v in os.environ.items() if k != "GITHUB_STEP_SUMMARY"}
    # The package this test imported, from whatever folder the examples run in.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(tessera.__file__)),
                                         env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", "\n".join(blocks)], capture_output=True, text=True, timeout=300,
                         cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert "exit status 0" in out.stdout and "<testsuites>" in out.stdout


def test_templates_read_as_the_log_wrote_them_and_compare_by_tokens(write_log):
    before = write_log("".join(f"jk2_init() Found child {i} in slot {i % 9}, uid={i}\n" for i in range(40)))
    # The same messages with other separators: other display texts, the same tokens.
    after = write_log("".join(f"jk2_init( ) Found child {i} in slot {i % 9}; uid= {i}\n" for i in range(40)))
    mined = tessera.mine(before, format="plain")
    [tpl] = mined.templates
    assert (tpl.text, tpl.token_text) == ("jk2_init() Found child <NUM> in slot <NUM>, uid=<NUM>",
                                          "jk2_init Found child <NUM> in slot <NUM> uid <NUM>")
    assert tpl.id == tessera.mine(after, format="plain").templates[0].id
    assert tpl.in_run(0).token_text == tpl.token_text
    diff = tessera.diff(before, after, format="plain")
    assert (diff.new, diff.disappeared, diff.unchanged) == ([], [], 1)


def test_matching_and_checking_a_mined_state_show_the_texts_and_counts_of_mining(write_log, tmp_path):
    log = write_log("".join(f"jk2_init() Found child {i} in slot {i % 9}, uid={i}\n"
                            f"[client 10.0.0.{i % 7}] File does not exist: /var/www/{i % 3}\n"
                            f"session opened for user u{i % 4}(uid={i})\n" for i in range(60)))
    for name, encoding in [("s.json", "json"), ("s.bin.gz", "binary")]:
        state = tmp_path / name
        mined = tessera.mine(log, format="plain", save=state, state_format=encoding, recount=True)
        rows = sorted((t.id, t.text, t.token_text, t.count) for t in mined.templates)
        assert any(text != tokens for _, text, tokens, _ in rows)
        matched = tessera.match(log, state=state)
        checked = tessera.check(log, state=state)
        assert sorted((t.id, t.text, t.token_text, t.count) for t in matched.templates) == rows
        assert sorted((t.id, t.text, t.token_text, t.count) for t in checked.templates) == rows
        assert checked.passed and not checked.new_templates
        assert sorted((t.id, t.text) for t in checked.model) == [(i, text) for i, text, _, _ in rows]


def test_a_state_mined_with_built_in_masks_is_read_with_them_when_no_masks_are_given(write_log, tmp_path):
    # A header keeps only the rule names and the fingerprint: a call without masks finds, among the built-in lists,
    # the one the state was mined with, for match, check, continued mining and the command line alike.
    log = write_log("".join(f"GET http://web{i % 3}.example.com:8080/a/{i} took {i % 7}ms at 12:00:{i % 60:02d}\n"
                            f"peer node{i % 5}:80 closed after 3m{i % 60}s\n" for i in range(40)))
    for masks in (_core.readable_masks(), _core.default_masks()):
        state = tmp_path / f"{masks[1]['name']}.json"
        mined = tessera.mine(log, format="plain", masks=masks, save=state, recount=True)
        rows = sorted((t.id, t.text, t.count) for t in mined.templates)
        assert sorted((t.id, t.text, t.count) for t in tessera.match(log, state=state).templates) == rows
        checked = tessera.check(log, state=state)
        assert checked.passed and sorted((t.id, t.text, t.count) for t in checked.templates) == rows
        again = tessera.mine(log, format="plain", load=state)
        assert sorted((t.id, t.text) for t in again.templates) == [(i, text) for i, text, _ in rows]
        cli = subprocess.run([sys.executable, "-m", "tessera", "check", str(log), "--state", str(state),
                              "--format", "plain"], capture_output=True, text=True, env={**os.environ})
        assert cli.returncode == 0, cli.stderr
    # The readable rules keep the URL, the duration, the time and the host with its port whole.
    readable = tessera.mine(log, format="plain", masks=_core.readable_masks())
    assert sorted(t.text for t in readable.templates) == ["GET <URL> took <DUR> at <TIME>",
                                                          "peer <HOSTPORT> closed after <DUR>"]
    # Masks given explicitly are the call's: other rules than the state's are refused with the cause named.
    with pytest.raises(_core.CoreStateError, match="other masks or parameters"):
        tessera.check(log, state=tmp_path / "url.json", masks=_core.default_masks())
