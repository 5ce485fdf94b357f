"""render_report: decoding of the result columns and the four pipeline reports.

Every report is checked byte for byte on a small fixture, and the outputs are fed to
real consumers: Python's XML parser for JUnit, prometheus_client's text parser for
the exposition, and the byte limit of a GitHub job summary.
"""

import inspect
import re
import xml.etree.ElementTree as ET

import pytest
from prometheus_client.parser import text_string_to_metric_families

from tessera import _core

ZWSP = "\u200b"
BIG = 1 << 40


def render(report, data, top=10, **limits):
    return _core.render_report(report, data, {"top": top, **limits})


def github(data, top=10, max_bytes=BIG):
    return render("github-summary", data, top, max_bytes=max_bytes)


def chat(data, top=10, max_chars=BIG):
    return render("chat-message", data, top, max_chars=max_chars)


def analysis(texts=(), records=100, name="app.log", pairs=(), warnings=None, **columns):
    data = {
        "kind": "analysis",
        "run": {"name": name, "records": records},
        "templates": {"texts": list(texts), **columns},
        "levels": list(pairs),
    }
    if warnings is not None:
        data["warnings"] = warnings
    return data


def diff(new=None, changed=None, disappeared=None, unchanged=0, before=("old.log", 100),
         after=("new.log", 200), warnings=None):
    data = {
        "kind": "diff",
        "before": {"name": before[0], "records": before[1]},
        "after": {"name": after[0], "records": after[1]},
        "new": new or {"texts": []},
        "changed": changed or {"texts": []},
        "disappeared": disappeared or {"texts": []},
        "unchanged": unchanged,
    }
    if warnings is not None:
        data["warnings"] = warnings
    return data


def rows(n, level=None, prefix="t", count=1):
    return {"texts": [f"{prefix}{i}" for i in range(n)], "levels": [level] * n, "after": [count] * n}


def metrics(text):
    """Parses an exposition with prometheus_client: {name: [(labels, value), ...]}."""
    out = {}
    for family in text_string_to_metric_families(text):
        assert family.type == "gauge"
        out[family.name] = [(s.labels, s.value) for s in family.samples]
    return out


# --- decoding -----------------------------------------------------------------------

def test_signature():
    assert str(inspect.signature(_core.render_report)) == "(report, data, options)"
    assert _core.render_report.__doc__ == (
        "Renders a pipeline report (`github-summary`, `junit`, `chat-message` or `prometheus`) of a result given "
        "as columns\n(`docs/ALGORITHM.md` section 12). `options` holds `top` and, for `github-summary` and "
        "`chat-message`, the size limit\n`max_bytes` or `max_chars`. The text equals the one of the pure-Python "
        "reporter of the same name.")
    # Keywords work like positions.
    assert _core.render_report(report="prometheus", data=analysis(), options={"top": 0}).startswith("# HELP")


@pytest.mark.parametrize("report,data,options,error,message", [
    ("csv", analysis(), {"top": 1}, _core.CoreConfigError, 'unknown report "csv"'),
    ('a"b\n', analysis(), {"top": 1}, _core.CoreConfigError, r'unknown report "a\"b\n"'),
    # Order: top, then the report name, then the data.
    ("nope", {}, {}, KeyError, "missing request key 'top'"),
    ("nope", {}, {"top": 1}, _core.CoreConfigError, 'unknown report "nope"'),
    ("prometheus", {**analysis(), "kind": "run"}, {"top": 1}, _core.CoreConfigError,
     'unknown kind of result "run"'),
    ("junit", analysis(), {"top": 1}, _core.CoreConfigError, "the junit report renders diff results"),
    ("prometheus", analysis(["a", "b", "c"], ids=["x", "y"]), {"top": 1}, _core.CoreConfigError,
     "the column 'ids' has 2 items, expected 3"),
    # Columns are checked in their fixed order: ids before after.
    ("prometheus", analysis(["a"], after=[1, 2], ids=[]), {"top": 1}, _core.CoreConfigError,
     "the column 'ids' has 0 items, expected 1"),
    ("prometheus", diff(changed={"texts": ["a"], "ratios": [1.0, None]}), {"top": 1},
     _core.CoreConfigError, "the column 'ratios' has 2 items, expected 1"),
    ("prometheus", analysis(), {}, KeyError, "missing request key 'top'"),
    ("github-summary", analysis(), {"top": 1}, KeyError, "missing request key 'max_bytes'"),
    ("chat-message", analysis(), {"top": 1, "max_bytes": 9}, KeyError, "missing request key 'max_chars'"),
    ("prometheus", {"run": {}}, {"top": 1}, KeyError, "missing request key 'kind'"),
    ("prometheus", {"kind": "analysis"}, {"top": 1}, KeyError, "missing request key 'run'"),
    ("prometheus", {**analysis(), "run": {"records": 1}}, {"top": 1}, KeyError, "missing request key 'name'"),
    ("prometheus", {**analysis(), "run": {"name": "x"}}, {"top": 1}, KeyError, "missing request key 'records'"),
    ("prometheus", {**analysis(), "templates": {"ids": []}}, {"top": 1}, KeyError,
     "missing request key 'texts'"),
    ("prometheus", {k: v for k, v in analysis().items() if k != "levels"}, {"top": 1}, KeyError,
     "missing request key 'levels'"),
    ("junit", {k: v for k, v in diff().items() if k != "unchanged"}, {"top": 1}, KeyError,
     "missing request key 'unchanged'"),
    ("prometheus", analysis(), {"top": -1}, OverflowError, None),
    ("prometheus", analysis(["a"], after=[-3]), {"top": 1}, OverflowError, None),
    ("prometheus", analysis([1]), {"top": 1}, TypeError, "texts"),
    ("prometheus", {**analysis(), "templates": {"texts": "abc"}}, {"top": 1}, TypeError, "texts"),
    ("prometheus", {**analysis(), "run": "app.log"}, {"top": 1}, TypeError, "run"),
    ("prometheus", analysis(warnings="careful"), {"top": 1}, TypeError, "warnings"),
    ("prometheus", analysis(pairs=[("INFO", 1, 2)]), {"top": 1}, TypeError, "levels"),
    (b"junit", diff(), {"top": 1}, TypeError, "report"),
    ("junit", [], {"top": 1}, TypeError, "data"),
])
def test_decoding_errors(report, data, options, error, message):
    with pytest.raises(error) as info:
        _core.render_report(report, data, options)
    if message is not None:
        text = info.value.args[0]
        assert text == message if error is not TypeError else message in text


def test_optional_values_may_be_none():
    data = analysis(["a", "b"], ids=None, levels=["ERROR", None], after=[3, 1], first=None)
    data["run"]["unparsed"] = None
    data["warnings"] = None
    assert github(data).splitlines()[2] == "100 records, 2 templates, 0 unparsed lines."
    # Absent counts count as 0; other option keys are ignored.
    assert render("prometheus", analysis(["a"]), 5, max_bytes=1).endswith('template="a"} 0\n')


def test_columns_accept_any_sequence():
    data = analysis(("a", "b"), after=range(7, 9), levels=("INFO", "WARN"))
    assert "- **WARN** 8 (8.00%) `b`" in github(data)


# --- GitHub summary -----------------------------------------------------------------

def test_github_analysis_layout():
    data = analysis(
        ["GET <*> 200", "db `timeout` after <*> ms", "disk  full\n"], records=1234567, name="/var/log/app.log",
        pairs=[("INFO", 1000000), ("WARN", 234567)], warnings=["2 lines were too long"],
        levels=["INFO", "warning", "ERROR"], after=[1000000, 234567, 0], ids=["a", "b", "c"])
    data["run"]["unparsed"] = 12
    assert github(data) == (
        "## tessera: `/var/log/app.log`\n"
        "\n"
        "1,234,567 records, 3 templates, 12 unparsed lines.\n"
        "\n"
        "Levels: WARN 234,567, INFO 1,000,000\n"
        "\n"
        "> warning: `2 lines were too long`\n"
        "\n"
        "### Most frequent templates (3 of 3)\n"
        "\n"
        "- **INFO** 1,000,000 (81.00%) `GET <*> 200`\n"
        "- 234,567 (19.00%) `db 'timeout' after <*> ms`\n"
        "- **ERROR** 0 (0.00%) `disk full`\n")


def test_github_analysis_without_records_levels_or_warnings():
    text = github(analysis(["a"], records=0, name="x" * 23 + "y" * 77, after=[5]), top=4)
    assert text == (
        "## tessera: `..." + "y" * 77 + "`\n\n"
        "0 records, 1 templates, 0 unparsed lines.\n\n"
        "### Most frequent templates (1 of 1)\n\n"
        "- 5 (-) `a`\n")


def test_github_diff_layout():
    data = diff(
        new={"texts": ["started job", "user <*> failed"], "levels": ["INFO", "ERROR"], "after": [3000, 12]},
        changed={"texts": ["c1", "c2"], "levels": ["WARN", None], "before": [10, 20], "after": [30, 5],
                 "ratios": [3.0, None]},
        disappeared={"texts": ["gone"], "before": [1234]},
        unchanged=5, before=("@here", 100), after=("new.log", 1234567), warnings=["a\tb"])
    assert github(data) == (
        f"## tessera: `@{ZWSP}here` -> `new.log`\n"
        "\n"
        "**1 new WARN+ template.**\n"
        "\n"
        "| new | WARN+ | disappeared | changed | unchanged | records |\n"
        "|---:|---:|---:|---:|---:|---|\n"
        "| 2 | 1 | 1 | 2 | 5 | 100 -> 1,234,567 |\n"
        "\n"
        "> warning: `a b`\n"
        "\n"
        "### New templates (2 of 2)\n"
        "\n"
        "- **ERROR** 12 `user <*> failed`\n"
        "- **INFO** 3,000 `started job`\n"
        "\n"
        "<details><summary>Changed templates (2)</summary>\n"
        "\n"
        "- **WARN** x3.00 (10 -> 30) `c1`\n"
        "- 5 `c2`\n"
        "\n"
        "</details>\n"
        "\n"
        "<details><summary>Disappeared templates (1)</summary>\n"
        "\n"
        "- 1,234 -> 0 `gone`\n"
        "\n"
        "</details>\n")


def test_github_diff_without_rows():
    assert github(diff(new=rows(2, "ERROR"))).count("WARN+ templates.**") == 1
    text = github(diff())
    assert "**No new WARN+ templates.**" in text
    assert text.endswith("### New templates (0 of 0)\n\n")
    assert "<details>" not in text


@pytest.mark.parametrize("top,shown", [(0, 0), (2, 2), (50, 7)])
def test_github_list_limit_follows_top_and_longest_list(top, shown):
    data = diff(new=rows(3), changed=rows(7, prefix="c"), disappeared={"texts": ["d"], "before": [1]})
    text = github(data, top=top)
    assert f"### New templates ({min(shown, 3)} of 3)" in text
    assert len(re.findall(r"^- 1 `c\d`$", text, re.M)) == shown
    assert "shortened" not in text


LONG = analysis([f"{i} " + "x" * 400 for i in range(10)], after=[1] * 10)


def test_github_shortening_halves_the_list_limit():
    full = github(LONG)
    assert "(10 of 10)" in full and "shortened" not in full
    # Too small for anything: 10, 5, 2, 1, then 0, returned although still too long.
    tiny = github(LONG, max_bytes=10)
    assert "### Most frequent templates (0 of 10)" in tiny
    assert tiny.endswith("\n_Lists are shortened to 0 templates to fit the size limit of a job summary._\n")
    assert len(tiny.encode()) > 10
    # Each step of the halving: the text equals an unshortened rendering with that
    # many templates plus the note, and the note counts towards the limit.
    sizes = {limit: len(github(LONG, top=limit).encode()) for limit in (5, 2, 1, 0)}
    note = "\n_Lists are shortened to {} templates to fit the size limit of a job summary._\n"
    for limit in (5, 2, 1):
        fits = sizes[limit] + len(note.format(limit))
        for max_bytes, expected in [(fits, limit), (fits - 1, limit // 2 if limit > 1 else 0)]:
            text = github(LONG, max_bytes=max_bytes)
            assert text == github(LONG, top=expected) + note.format(expected)
            assert len(text.encode()) <= max_bytes or expected == 0
    # 3 is never tried: with room for 4 lines the text holds 2.
    assert "(2 of 10)" in github(LONG, max_bytes=sizes[5] - 1)


def test_github_stays_within_max_bytes_whenever_reachable():
    data = diff(new={"texts": ["é" * 300] * 40, "levels": ["ERROR"] * 40, "after": list(range(40))},
                changed={"texts": ["ü" * 300] * 40, "ratios": [2.5] * 40, "after": [1] * 40},
                disappeared={"texts": ["€" * 300] * 40, "before": [1] * 40})
    note = "\n_Lists are shortened to 0 templates to fit the size limit of a job summary._\n"
    floor = len(github(data, top=0).encode()) + len(note)
    for max_bytes in range(floor, len(github(data).encode()) + 2000, 997):
        assert len(github(data, top=40, max_bytes=max_bytes).encode()) <= max_bytes


# --- JUnit --------------------------------------------------------------------------

def junit(data, top=10):
    text = render("junit", data, top)
    root = ET.fromstring(text.encode())  # must be well-formed XML
    suite = root.find("testsuite")
    cases = suite.findall("testcase")
    failures = [c for c in cases if c.find("failure") is not None]
    assert int(suite.get("tests")) == len(cases)
    assert int(suite.get("failures")) == len(failures)
    return text, suite, cases


def test_junit_layout():
    data = diff(
        new={"texts": ['a <b> & "c"', "started", "x"], "ids": ["0123456789abcdef", None, "z"],
             "levels": ["INFO", "ERROR", None], "after": [3, 1234, 1],
             "first": ["2024-01-01T00:00:00Z", "t1", None], "last": [None, "t2 & <t3>", None]},
        changed=rows(2), disappeared=rows(1), unchanged=9, before=("old.log", 5), after=("new.log", 10000))
    text, _, _ = junit(data)
    assert text == (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        "<testsuites>\n"
        '  <testsuite name="tessera" tests="3" failures="1" errors="0" skipped="0" time="0">\n'
        "    <properties>\n"
        '      <property name="before" value="old.log" />\n'
        '      <property name="after" value="new.log" />\n'
        '      <property name="new_templates" value="3" />\n'
        '      <property name="disappeared_templates" value="1" />\n'
        '      <property name="changed_templates" value="2" />\n'
        '      <property name="unchanged_templates" value="9" />\n'
        "    </properties>\n"
        '    <testcase classname="tessera.new.ERROR" name="started []" time="0">\n'
        '      <failure message="new ERROR template, 1,234 records" type="ERROR">template: started\n'
        "records: 1,234 (12.34% of the run)\n"
        "first seen: t1\n"
        "last seen: t2 &amp; &lt;t3&gt;</failure>\n"
        "    </testcase>\n"
        '    <testcase classname="tessera.new.INFO" name="a &lt;b&gt; &amp; &quot;c&quot; [01234567]" time="0" />\n'
        '    <testcase classname="tessera.new.none" name="x [z]" time="0" />\n'
        "  </testsuite>\n"
        "</testsuites>\n")


def test_junit_failure_body_escapes_and_share():
    data = diff(new={"texts": ['q "x" <y> & ' + "z" * 300], "levels": ["FATAL"], "after": [12]},
                after=("new.log", 0))
    _, _, [case] = junit(data)
    assert case.get("name") == 'q "x" <y> & ' + "z" * 185 + "... []"
    body = case.find("failure").text
    assert body == f'template: q "x" <y> & {"z" * 300}\nrecords: 12 (- of the run)\nfirst seen: \nlast seen: '
    raw = render("junit", data)
    assert 'template: q "x" &lt;y&gt; &amp; ' in raw  # double quote unescaped in text


@pytest.mark.parametrize("data,top,tests,failures,names", [
    (diff(), 10, 1, 0, ["no new templates"]),
    (diff(new=rows(3, "INFO")), 0, 1, 0, ["no new templates"]),
    # Five WARN+ rows among ten others: all failures first, then the first two others.
    (diff(new={"texts": [f"i{i}" for i in range(3)] + ["w0", "w1", "e0", "f0", "w2"] + [f"n{i}" for i in range(7)],
               "levels": ["INFO"] * 3 + ["WARN", "WARN", "ERROR", "FATAL", "WARN"] + [None] * 7}),
     2, 7, 5, ["w0 []", "w1 []", "e0 []", "f0 []", "w2 []", "i0 []", "i1 []"]),
])
def test_junit_counts(data, top, tests, failures, names):
    text, suite, cases = junit(data, top)
    assert (int(suite.get("tests")), int(suite.get("failures"))) == (tests, failures)
    assert [c.get("name") for c in cases] == names
    props = {p.get("name"): p.get("value") for p in suite.find("properties")}
    assert props["new_templates"] == str(len(data["new"]["texts"]))
    if names == ["no new templates"]:
        assert '<testcase classname="tessera.new" name="no new templates" time="0" />' in text


# --- chat message -------------------------------------------------------------------

def test_chat_layout():
    data = diff(new={"texts": ["a", "@channel down", "c", "d"], "levels": ["INFO", "ERROR", None, "DEBUG"],
                     "after": [1, 2345, 3, 4]},
                before=("x" * 100, 1), after=("<!here>", 2))
    assert chat(data, top=2) == (
        f"tessera: `...{'x' * 57}` -> `<{ZWSP}!here>`\n"
        "1 new WARN+ template of 4 new, 0 disappeared, 0 changed.\n"
        "New templates:\n"
        f"- ERROR 2,345 x `@{ZWSP}channel down`\n"
        "- INFO 1 x `a`\n"
        "... and 2 more\n")
    assert chat(analysis(["`x`\n y"], name="run", after=[7]), top=5) == (
        "tessera: `run`\n100 records, 1 templates, 0 unparsed lines.\nMost frequent templates:\n- 7 x `'x' y`\n")


@pytest.mark.parametrize("data,top,expected", [
    (analysis(), 5, "tessera: `app.log`\n100 records, 0 templates, 0 unparsed lines.\nMost frequent templates:\n"),
    (diff(), 5, "tessera: `old.log` -> `new.log`\n0 new WARN+ templates of 0 new, 0 disappeared, 0 changed.\n"),
    (diff(new=rows(12)), 0, "tessera: `old.log` -> `new.log`\n0 new WARN+ templates of 12 new, 0 disappeared, "
                             "0 changed.\nNew templates:\n... and 12 more\n"),
])
def test_chat_without_lines(data, top, expected):
    assert chat(data, top) == expected


def test_chat_budget_counts_characters():
    header = "tessera: `app.log`\n100 records, 3 templates, 0 unparsed lines.\nMost frequent templates:"
    data = analysis(["€" * 10, "b", "c"], after=[1, 1, 1])
    line = "- 1 x `" + "€" * 10 + "`"  # 19 characters, 37 bytes
    exact = len(header) + len(line) + 31
    assert chat(data, top=1, max_chars=exact) == header + "\n" + line + "\n... and 2 more\n"
    # One character less and the line and every later one are left out.
    assert chat(data, top=3, max_chars=exact - 1) == header + "\n... and 3 more\n"
    # A header longer than the budget is still written whole.
    assert chat(data, top=3, max_chars=5) == header + "\n... and 3 more\n"
    # Later lines are measured against what is already written.
    assert chat(data, top=3, max_chars=exact + len("- 1 x `b`") + 1) == (
        header + "\n" + line + "\n- 1 x `b`\n... and 1 more\n")


# --- Prometheus ---------------------------------------------------------------------

def test_prometheus_analysis_layout():
    data = analysis(['say "hi" \\ now', "b"], records=7, pairs=[("INFO", 5), ("ERROR", 2)],
                    ids=["abc", None], levels=["INFO", "nope"], after=[5, 2])
    text = render("prometheus", data, top=5)
    assert text == (
        "# HELP tessera_records Records parsed from the log.\n"
        "# TYPE tessera_records gauge\n"
        "tessera_records 7\n"
        "# HELP tessera_unparsed_lines Lines that no record claimed.\n"
        "# TYPE tessera_unparsed_lines gauge\n"
        "tessera_unparsed_lines 0\n"
        "# HELP tessera_templates Distinct templates.\n"
        "# TYPE tessera_templates gauge\n"
        "tessera_templates 2\n"
        "# HELP tessera_level_records Records per log level.\n"
        "# TYPE tessera_level_records gauge\n"
        'tessera_level_records{level="INFO"} 5\n'
        'tessera_level_records{level="ERROR"} 2\n'
        "# HELP tessera_template_records Records of the most frequent templates.\n"
        "# TYPE tessera_template_records gauge\n"
        'tessera_template_records{id="abc",level="INFO",template="say \\"hi\\" \\\\ now"} 5\n'
        'tessera_template_records{id="",template="b"} 2\n')
    parsed = metrics(text)
    assert parsed["tessera_template_records"][0] == (
        {"id": "abc", "level": "INFO", "template": 'say "hi" \\ now'}, 5.0)


def test_prometheus_diff_layout():
    data = diff(new={"texts": ["n"], "levels": ["WARN"], "ids": ["i1"], "after": [4]},
                changed={"texts": ["c"], "before": [1], "after": [9]}, unchanged=3)
    text = render("prometheus", data, top=1)
    assert len(metrics(text)["tessera_diff_template_records"]) == 4
    assert text == (
        "# HELP tessera_diff_records Records of each run.\n"
        "# TYPE tessera_diff_records gauge\n"
        'tessera_diff_records{side="before"} 100\n'
        'tessera_diff_records{side="after"} 200\n'
        "# HELP tessera_diff_templates Templates by what changed between the runs.\n"
        "# TYPE tessera_diff_templates gauge\n"
        'tessera_diff_templates{change="new"} 1\n'
        'tessera_diff_templates{change="disappeared"} 0\n'
        'tessera_diff_templates{change="changed"} 1\n'
        'tessera_diff_templates{change="unchanged"} 3\n'
        "# HELP tessera_diff_new_alerts New templates at WARN or above.\n"
        "# TYPE tessera_diff_new_alerts gauge\n"
        "tessera_diff_new_alerts 1\n"
        "# HELP tessera_diff_template_records Records of the listed templates in each run.\n"
        "# TYPE tessera_diff_template_records gauge\n"
        'tessera_diff_template_records{change="new",id="i1",level="WARN",template="n",side="before"} 0\n'
        'tessera_diff_template_records{change="new",id="i1",level="WARN",template="n",side="after"} 4\n'
        'tessera_diff_template_records{change="changed",id="",template="c",side="before"} 1\n'
        'tessera_diff_template_records{change="changed",id="",template="c",side="after"} 9\n')


@pytest.mark.parametrize("data,top,absent", [
    (analysis(["a"]), 5, {"tessera_level_records"}),
    (analysis(["a"], pairs=[("INFO", 1)]), 0, {"tessera_template_records"}),
    (analysis(), 5, {"tessera_level_records", "tessera_template_records"}),
    (diff(new=rows(2)), 0, {"tessera_diff_template_records"}),
    (diff(), 5, {"tessera_diff_template_records"}),
])
def test_prometheus_empty_families_are_left_out(data, top, absent):
    text = render("prometheus", data, top)
    parsed = metrics(text)
    assert not absent & parsed.keys()
    assert not any(name in text for name in absent)
    if data["kind"] == "diff":
        assert [s[1] for s in parsed["tessera_diff_templates"]] == [len(data["new"]["texts"]), 0, 0, 0]


def test_prometheus_label_values_are_cleaned_then_escaped():
    long = "a\\" * 100  # 200 characters, cut to 117 and "..." before escaping
    data = analysis(["x\ny", "x\rz", long, "ü" * 130], ids=["i" * 70, None, None, None], after=[1, 2, 3, 4])
    text = render("prometheus", data)
    samples = metrics(text)["tessera_template_records"]
    assert [s[0]["template"] for s in samples] == ["x y", "x\\x0dz", ("a\\" * 59)[:117] + "...", "ü" * 117 + "..."]
    assert samples[0][0]["id"] == "i" * 61 + "..."
    assert 'template="x\\\\x0dz"' in text


# --- hostile texts ------------------------------------------------------------------

HOSTILE = [
    "\x00\x01\x1b[31mred\x7f\x85\x9f",
    "invoice\u202efdp.exe \u2066\u2069\u200e\u061c",
    "line\r\nbreak\nmore\u2028sep\u2029\x0b\x0c",
    "@here @Channel <!everyone> <@U123> <#C1> @all",
    '</failure>]]><![CDATA[ & " \' ` ``` | ** <details> # HELP x\n# TYPE',
    "\ufffe\uffff end",
    "}\\\"{ \\n =,",
    "x" * 1_000_000,
    " \t" * 300_000 + "y",
]


# What a report must never hold raw: control characters, line separators, bidirectional controls.
UNSAFE = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def hostile_diff(text, benign=False):
    t = "x" if benign else text
    cols = lambda level: {"texts": [t, t], "ids": [t, t], "levels": [level, t], "after": [5, 6],
                          "before": [1, 2], "ratios": [2.0, None], "first": [t, t], "last": [t, t]}
    return diff(new=cols("ERROR"), changed=cols("INFO"), disappeared=cols(None), before=(t, 10),
                after=(t, 20), warnings=[t, t])


def hostile_analysis(text, benign=False):
    t = "x" if benign else text
    return analysis([t, t], name=t, pairs=[(t, 3), ("INFO", 4)], warnings=[t], ids=[t, t],
                    levels=["WARN", t], after=[1, 2])


def shape(text):
    """Each line cut at its first backtick or quote: what must not depend on the texts."""
    return [re.split(r'[`"]|^Levels: ', line)[0] for line in text.split("\n")]


@pytest.mark.parametrize("text", HOSTILE, ids=range(len(HOSTILE)))
@pytest.mark.parametrize("make", [hostile_diff, hostile_analysis])
def test_hostile_texts_keep_every_format(text, make):
    data, benign = make(text), make(text, benign=True)
    # GitHub and chat: the same lines as with harmless texts; the chat message holds
    # nothing that notifies (GitHub shows the texts inside code spans).
    for report in ("github-summary", "chat-message"):
        got = render(report, data, 10, max_bytes=BIG, max_chars=BIG)
        assert shape(got) == shape(render(report, benign, 10, max_bytes=BIG, max_chars=BIG))
        if report == "chat-message":
            assert not re.search(r"@(here|channel|everyone|all)\b|<[!#@]", got, re.I)
        assert not UNSAFE.search(got)
        # Texts are cut to their limits; only the level names of an analysis are
        # written whole.
        assert len(got) < 20_000 or (report == "github-summary" and make is hostile_analysis)
    # Prometheus: parses, with the same samples as with harmless texts.
    got = metrics(render("prometheus", data, 10))
    assert {k: len(v) for k, v in got.items()} == {
        k: len(v) for k, v in metrics(render("prometheus", benign, 10)).items()}
    # JUnit: well-formed XML with the counts it claims.
    if data["kind"] == "diff":
        _, _, cases = junit(data)
        assert [c.get("classname") for c in cases] == ["tessera.new.ERROR", "tessera.new.none"]


def test_github_summary_with_hostile_texts_within_limit():
    data = hostile_diff("x" * 1_000_000)
    text = github(data, max_bytes=3000)
    assert len(text.encode()) <= 3000 and "shortened to 1 templates" in text
