"""The HTML report and the notebook tables: log text never becomes markup, the page loads nothing and runs only its
own script, its verdict is the gate's, and its rows carry what the results hold."""

import base64
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import pytest

import tessera
from tessera.results import render_report
from tessera.results.html import SHOWN_ROWS, script_json

HOSTILE = [
    "</script><script>alert(1)</script>",
    "</SCRIPT ><img src=x onerror=alert(1)>",
    '<a href="javascript:alert(1)">click</a>',
    "<img src=x onerror=alert(1)>",
    "]]><!-- <![CDATA[ --> &amp; &lt;",
    "\" onmouseover=\"alert(1)\" x='",
    "control \x00\x01\x1b[31m\x7f chars",
    "right-to-left \u202egnp.exe\u202c and \u2028line\u2029separators",
    "<style>body{display:none}</style><link rel=stylesheet href=//evil.example/x.css>",
    "<meta http-equiv=refresh content=0;url=//evil.example>",
]


class Page(HTMLParser):
    """The elements of a page, and the text of its style and script elements."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.scripts, self.styles, self.titles, self.texts, self._open = [], [], [], [], [], None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, tuple(attrs)))
        self._open = tag

    def handle_data(self, data):
        self.texts.append(data)
        if self._open == "script":
            self.scripts.append((self.tags[-1][1], data))
        elif self._open == "style":
            self.styles.append(data)
        elif self._open == "title":
            self.titles.append(data)

    def handle_endtag(self, tag):
        self._open = None

    def data(self):
        return json.loads(next(text for attrs, text in self.scripts if ("type", "application/json") in attrs))


def diff_data(texts, name="new.log"):
    """A comparison whose new, changed and disappeared templates (and examples and run name) are `texts`."""
    n = len(texts)
    cols = {"texts": list(texts), "ids": [f"t{i}" for i in range(n)], "levels": ["ERROR"] * n,
            "before": [0] * n, "after": [1] * n, "first": [None] * n, "last": [None] * n,
            "examples": [[t] for t in texts]}
    return {"kind": "diff", "before": {"name": "old.log", "records": 1}, "after": {"name": name, "records": 2},
            "new": cols, "changed": {**cols, "ratios": [2.0] * n}, "disappeared": cols, "unchanged": 0,
            "warnings": list(texts)}


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_text_adds_no_markup_and_survives_as_data(text):
    page = render_report("html", diff_data([text], name=text))
    benign = render_report("html", diff_data(["plain"], name="plain"))
    parsed, plain = Page(page), Page(benign)
    # The hostile page has exactly the elements and attributes of a benign one: the text became no markup.
    assert [tag for tag, _ in parsed.tags] == [tag for tag, _ in plain.tags]
    assert [attrs for tag, attrs in parsed.tags if tag not in ("title",)] == \
           [attrs for tag, attrs in plain.tags if tag not in ("title",)]
    assert parsed.titles == [f"tessera: old.log -> {text}"]
    # The data block cannot be closed or commented out from inside, and gives back every text exactly.
    block = page.split('<script type="application/json" id="data">', 1)[1].split("</script>", 1)[0]
    assert not re.search(r"[<>&\u2028\u2029]", block) and block.isascii()
    rows = parsed.data()["rows"]
    assert [r[7] for r in rows] == [text] * 3 and all(r[9] == [text] for r in rows)
    assert page.lower().count("</script") == 2


def test_script_json_round_trips_every_character():
    texts = ["".join(map(chr, range(0, 0x3000, 7))), "\ud800 lone surrogate", "</script>]]><!--"]
    assert json.loads(script_json(texts)) == texts


def test_page_loads_nothing_and_allows_only_its_own_script_and_style():
    page = render_report("html", diff_data(HOSTILE))
    parsed = Page(page)
    csp = next(dict(a)["content"] for t, a in parsed.tags
               if t == "meta" and ("http-equiv", "Content-Security-Policy") in a)
    policy = dict(p.strip().split(" ", 1) for p in csp.split(";"))
    assert policy["default-src"] == "'none'"

    def digest(source):
        return "'sha256-" + base64.b64encode(hashlib.sha256(source.encode()).digest()).decode() + "'"

    code = [text for attrs, text in parsed.scripts if not attrs]
    assert len(code) == 1 and policy["script-src"] == digest(code[0])
    assert len(parsed.styles) == 1 and policy["style-src"] == digest(parsed.styles[0])
    # Nothing to fetch: no element names a source or a link.
    assert not [(t, a) for t, a in parsed.tags for k, _ in a if k in ("src", "href", "srcset", "action")]
    # The script writes texts only as text.
    assert "innerHTML" not in code[0] and "insertAdjacentHTML" not in code[0] and "eval(" not in code[0]


def run_cli(*args, cwd):
    # The package under test, from any working folder.
    package = os.path.dirname(os.path.dirname(tessera.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [package, os.environ.get("PYTHONPATH")] if p))
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd, env=env)


def verdict(page):
    m = re.search(r'<p class="verdict (\w+)" id="verdict">([^<]*)</p>', page)
    return m.group(1), m.group(2)


@pytest.mark.parametrize("gate, status, headline", [
    ((), 1, "Failed: 4 new templates fail the check."),
    (("--allow-unparsed", "18", "--allow", "1"), 0, "Passed: no new template fails the check."),
    (("--allow-unparsed", "18", "--fail-on", "FATAL"), 0, "Passed: no new template fails the check."),
    (("--allow-unparsed", "18"), 1, "Failed: 1 new template fails the check."),
])
def test_check_page_verdict_is_the_exit_status(days, tmp_path, gate, status, headline):
    before, after = days
    assert run_cli("mine", before, "--save", "s.json", cwd=tmp_path).returncode == 0
    out = run_cli("check", after, "--state", "s.json", *gate, "--report", "html", "--output", "r.html",
                  "--report", "github-summary", "--output", "r.md", cwd=tmp_path)
    assert out.returncode == status, out.stderr
    page = (tmp_path / "r.html").read_text()
    assert verdict(page) == ("pass" if status == 0 else "fail", headline)
    # The same words as the job summary's headline.
    assert f"**{headline}**" in (tmp_path / "r.md").read_text()
    rows = Page(page).data()["rows"]
    # New templates first, those that fail the check before the others.
    changes = [r[0] for r in rows]
    assert changes == sorted(changes, key=["new", "changed", "disappeared"].index)
    new = [r for r in rows if r[0] == "new"]
    assert [r[11] for r in new] == sorted((r[11] for r in new), reverse=True)
    payment = next(r for r in new if r[7] == "payment <NUM> failed")
    assert payment[1:3] == ["ERROR", 6] and payment[9] == ["payment 0 failed"]


def test_diff_and_mine_pages_hold_counts_ratios_runs_and_examples(days):
    before, after = days
    result = tessera.diff([before], [after])
    page = result.report("html")
    assert verdict(page) == ("fail", "1 new WARN+ template.")
    rows = Page(page).data()["rows"]
    changed = next(r for r in rows if r[0] == "changed")
    assert changed[7] == "slow query took <*> on table orders"
    assert (changed[3], changed[2]) == (30, 120) and changed[4] == pytest.approx(result.changed[0].ratio)
    gone = next(r for r in rows if r[0] == "disappeared")
    assert gone[7] == "cache warmed with <NUM> entries" and gone[9] == ["cache warmed with 0 entries"]

    mined = tessera.mine([[before], [after]], timeline=3600)
    data = Page(mined.report("html")).data()
    assert data["run_names"] == [before, after]
    by_text = {r[7]: r for r in data["rows"]}
    assert by_text["slow query took <*> on table orders"][10] == [30, 120]
    assert by_text["cache warmed with <NUM> entries"][10] == [12, 0]
    # Timelines share one time axis: yesterday's hour, then today's.
    assert by_text["cache warmed with <NUM> entries"][12] == [12, 0]
    assert by_text["slow query took <*> on table orders"][12] == [30, 120]
    assert by_text["slow query took <*> on table orders"][5:7] == ["2026-12-01T08:00:00.500000Z",
                                                                  "2026-12-02T09:01:59.500000Z"]


def test_notebook_tables_escape_log_text(write_log):
    text = "<img src=x onerror=alert(1)> & </td> <b>"
    result = tessera.mine([[write_log(f"{text} a 1\n{text} b 2\n")]])
    tpl = result.templates[0]
    assert "<img" in tpl.text and "</td>" in tpl.text and "<img" in tpl.example
    compared = tessera.diff([write_log("other line\n")], [write_log(f"{text} a 1\n")])
    for drawn, shown in ((tpl._repr_html_(), tpl), (result._repr_html_(), tpl), (compared._repr_html_(),
                                                                                 compared.new[0])):
        assert "<img" in shown.text and "<b>" in shown.text
        assert html.escape(shown.text, quote=True) in drawn and "<img" not in drawn and "<b>" not in drawn
        assert [t for t, _ in Page(drawn).tags if t not in ("table", "caption", "thead", "tbody", "tr", "th", "td",
                                                             "p")] == []


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
# The browser runs without the sanitizer runtime that a sanitized test run preloads into every child process.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (Debian package `chromium`; "
                                             "scripts/setup.sh installs it)")
@pytest.mark.parametrize("rows", [len(HOSTILE), 50_000])
def test_browser_draws_the_rows_as_text(tmp_path, rows):
    texts = HOSTILE + [f"template {i} <*>" for i in range(rows - len(HOSTILE))]
    path = tmp_path / "report.html"
    path.write_text(render_report("html", diff_data(texts)), encoding="utf-8")
    # No proxy and no name resolution: a request to any server would fail rather than leave the machine.
    out = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
                          f"--user-data-dir={tmp_path / 'profile'}", "--dump-dom", path.as_uri()],
                         capture_output=True, text=True, timeout=120, env=BROWSER_ENV)
    dom = out.stdout
    assert "<tbody id=\"rows\">" in dom, out.stderr[-2000:]
    body = dom.split('<tbody id="rows">', 1)[1].split("</tbody>", 1)[0]
    drawn = Page(body)
    shown = min(3 * rows, SHOWN_ROWS)
    assert sum(1 for t, _ in drawn.tags if t == "tr") == shown
    # The hostile texts are text of the cells: no image, link, script or style element came of them.
    assert not [t for t, _ in drawn.tags if t in ("img", "a", "script", "style", "link", "meta")]
    for text in [*HOSTILE[:6], HOSTILE[7]]:
        assert text in drawn.texts
    assert ("Showing the first 500 of 150,000 matching templates" in dom) == (rows == 50_000)
