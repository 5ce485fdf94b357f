"""The HTML report and the notebook tables: log text never becomes markup, the page loads nothing and runs only its
own script, its verdict is the gate's, and its rows carry what the results hold."""

import base64
import hashlib
import html
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser

import pytest

import tessera
from tessera.console import visible
from tessera.results import render_report
from tessera.results.html import SHOWN_ROWS, script_json

from browser import CHROMIUM, Browser
from conftest import TODAY, YESTERDAY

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
    # The hostile page has exactly the elements and attributes of a benign one: the text became no markup, and is
    # the value of the one attribute that holds a run's name.
    assert [tag for tag, _ in parsed.tags] == [tag for tag, _ in plain.tags]

    def without_titles(page):
        return [[(k, v) for k, v in attrs if k != "title"] for tag, attrs in page.tags]

    assert without_titles(parsed) == without_titles(plain)
    assert [dict(a)["title"] for t, a in parsed.tags if ("data-key", "after") in a] == [visible(text)]
    # Controls that would hide text or show it in another order than it holds are written as escapes.
    assert parsed.titles == [f"tessera: old.log -> {visible(text)}"]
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
    assert changed[7] == "slow query took <*>ms on table orders"
    assert (changed[3], changed[2]) == (30, 120) and changed[4] == pytest.approx(result.changed[0].ratio)
    gone = next(r for r in rows if r[0] == "disappeared")
    assert gone[7] == "cache warmed with <NUM> entries" and gone[9] == ["cache warmed with 0 entries"]

    mined = tessera.mine([[before], [after]], timeline=3600)
    data = Page(mined.report("html")).data()
    assert data["run_names"] == [before, after]
    by_text = {r[7]: r for r in data["rows"]}
    assert by_text["slow query took <*>ms on table orders"][10] == [30, 120]
    assert by_text["cache warmed with <NUM> entries"][10] == [12, 0]
    # Timelines share one time axis: yesterday's hour, the 24 empty hours between, then today's.
    assert by_text["cache warmed with <NUM> entries"][12] == [12] + [0] * 25
    assert by_text["slow query took <*>ms on table orders"][12] == [30] + [0] * 24 + [120]
    assert by_text["slow query took <*>ms on table orders"][5:7] == ["2026-12-01T08:00:00.500000Z",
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




# In the browser: each page is opened in a tab of one headless Chromium shared by the session, driven over the
# DevTools protocol (tests/browser.py), with every console message, exception and request of the tab recorded.

# Keeps the longest task the page has run so far (tasks over 50 ms are reported), from the start of the document.
LONGEST_TASK = """window.__longest = 0; new PerformanceObserver(function (list) {
    list.getEntries().forEach(function (e) { window.__longest = Math.max(window.__longest, e.duration); });
}).observe({type: "longtask", buffered: true});"""
# The longest task so far, once the observer has been told of the tasks just run; then counting starts again.
TAKE_LONGEST = """new Promise(function (done) { setTimeout(function () {
    var t = window.__longest; window.__longest = 0; done(t); }, 200); })"""
# Opens the details of the drawn rows whose summary starts with the given text (all of them for ""), and waits
# until the page has filled them in.
OPEN_DETAILS = """(start) => Promise.all([...document.querySelectorAll("#rows details")]
    .filter(d => d.querySelector("summary").textContent.startsWith(start))
    .map(d => new Promise(done => { d.addEventListener("toggle", done, {once: true}); d.open = true; })))"""
# The drawn rows as lists of cell texts (a template cell gives its summary line).
DRAWN_ROWS = """[...document.querySelectorAll("#rows tr")].map(tr => [...tr.cells].map(td => {
    const s = td.querySelector("summary"); return s ? s.textContent : td.textContent; }))"""


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    if CHROMIUM is None:
        pytest.skip("chromium is not installed (Debian package `chromium`; scripts/setup.sh installs it)")
    where = tmp_path_factory.mktemp("browser")
    b = Browser(str(where / "profile"), str(where / "browser.log"))
    yield b
    b.close()


@pytest.fixture
def tab(browser):
    page = browser.page()
    page.before_load(LONGEST_TASK)
    yield page
    page.close()


def open_page(tab, path, text):
    path.write_text(text, encoding="utf-8")
    tab.open(path.as_uri())
    return path.as_uri()


def assert_quiet(tab, url):
    """Nothing went wrong in the page and it asked for nothing but itself."""
    assert tab.problems() == []
    assert tab.requests() == [url]


def test_the_browser_harness_sees_errors_and_requests(tab, tmp_path):
    # What the other browser tests rely on: a page that breaks its policy, throws and fetches is caught doing so.
    url = open_page(tab, tmp_path / "bad.html", "<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" "
                    "content=\"default-src 'none'\"><img src=\"http://example.invalid/x.png\"><script>throw 1</script>")
    problems = tab.problems()
    assert any("http://example.invalid/x.png" in p for p in problems)
    assert any("inline script" in p for p in problems)
    assert tab.requests() == [url, "http://example.invalid/x.png"]


def place_of(path, log, word, last=False):
    lines = [n for n, line in enumerate(log.splitlines(), 1) if word in line]
    return f"{path}:{lines[-1] if last else lines[0]}"


@pytest.mark.parametrize("kind", ["mine", "check", "diff"])
def test_pages_open_quietly_in_both_themes_and_on_a_phone(tab, days, tmp_path, kind):
    before, after = days
    if kind == "mine":
        # Timelines and places come with the result's own request.
        text = tessera.mine([[before], [after]], timeline=3600, locations=True).report("html")
    else:
        if kind == "check":
            assert run_cli("mine", before, "--save", "s.json", cwd=tmp_path).returncode == 0
            args = ["check", after, "--state", "s.json"]
        else:
            args = ["diff", before, "--after", after]
        out = run_cli(*args, "--report", "html", "--output", "r.html", cwd=tmp_path)
        assert out.returncode == (1 if kind == "check" else 0), out.stderr
        text = (tmp_path / "r.html").read_text(encoding="utf-8")
    url = open_page(tab, tmp_path / f"{kind}.html", text)
    rows = Page(text).data()["rows"]
    assert len(tab.evaluate(DRAWN_ROWS)) == len(rows)
    assert tab.evaluate('document.getElementById("shown").textContent') == \
        f"{len(rows)} of {len(rows)} templates shown."

    # Where the first and the last record of a template were read, as file:line: over both runs of the mining,
    # in the later run for a comparison (as its first and last times are).
    tab.evaluate(f"({OPEN_DETAILS})('slow query took')")
    meta = tab.evaluate("""[...document.querySelectorAll("#rows details")].filter(d =>
        d.querySelector("summary").textContent.startsWith("slow query took"))[0].textContent""")
    first = place_of(before, YESTERDAY, "slow query") if kind == "mine" else place_of(after, TODAY, "slow query")
    assert f"first at {first}, last at {place_of(after, TODAY, 'slow query', last=True)}" in meta
    if kind == "mine":
        assert tab.evaluate('document.querySelectorAll("#rows .spark").length') == len(rows)
    else:
        assert tab.evaluate('document.getElementById("verdict").textContent') == verdict(text)[1]

    colours = {}
    for scheme in ("light", "dark"):
        tab.theme(scheme)
        colours[scheme] = tab.evaluate("[getComputedStyle(document.body).backgroundColor, "
                                       "getComputedStyle(document.body).color]")
        assert tab.screenshot(str(tmp_path / f"{kind}-{scheme}.png"))[:8] == b"\x89PNG\r\n\x1a\n"
    assert colours == {"light": ["rgb(255, 255, 255)", "rgb(27, 31, 36)"],
                       "dark": ["rgb(13, 17, 23)", "rgb(230, 237, 243)"]}

    # A phone: nothing is wider than the screen but the table, which scrolls in its own box.
    tab.resize(390, 844, mobile=True)
    assert tab.evaluate("document.documentElement.scrollWidth <= window.innerWidth")
    assert tab.evaluate('[...document.querySelectorAll(".hide-narrow")].every(e => e.offsetParent === null)')
    tab.screenshot(str(tmp_path / f"{kind}-phone.png"))
    assert_quiet(tab, url)


def test_hostile_texts_render_as_text_in_the_browser(tab, tmp_path):
    url = open_page(tab, tmp_path / "hostile.html", render_report("html", diff_data(HOSTILE, name=HOSTILE[3])))
    tab.evaluate(f"({OPEN_DETAILS})('')")
    # Every text is the text of its cell, with its control characters and bidirectional controls written as
    # escapes: a reader sees what the line holds, in the order it holds it.
    shown = [visible(t) for t in HOSTILE]
    assert shown[6] == "control \\x00\\x01\\x1b[31m\\x7f chars"
    assert shown[7] == "right-to-left \\u202egnp.exe\\u202c and \u2028line\u2029separators"
    assert [r[-1] for r in tab.evaluate(DRAWN_ROWS)] == shown * 3
    assert tab.evaluate('[...document.querySelectorAll("#rows pre")].map(p => p.textContent)') == shown * 3
    drawn = tab.evaluate("[...document.querySelectorAll('#rows *')].map(e => e.tagName)")
    assert set(drawn) <= {"TR", "TD", "DETAILS", "SUMMARY", "DIV", "PRE"}
    # No element came of any text anywhere on the page: the title, the headline and the warnings are text too.
    assert tab.evaluate("""[document.querySelectorAll("img, a, iframe, link, object, embed").length,
        document.querySelectorAll("script").length, document.querySelectorAll("style").length,
        document.querySelectorAll("meta[http-equiv]").length]""") == [0, 2, 1, 1]
    assert tab.evaluate("document.title") == f"tessera: old.log -> {HOSTILE[3]}"
    assert tab.evaluate('document.querySelector("th button[data-key=after]").title') == HOSTILE[3]
    assert tab.evaluate('[...document.querySelectorAll(".warnings li")].map(l => l.textContent)') == shown
    assert tab.evaluate('getComputedStyle(document.body).display') == "block"
    tab.screenshot(str(tmp_path / "hostile.png"), full_page=True)
    assert tab.evaluate("location.href") == url
    assert_quiet(tab, url)


def jobs_diff(n, changed=0, gone=0):
    """A comparison of `n` new templates (and `changed`, `gone` more) with varied levels and counts."""
    levels = ["ERROR", "INFO", None, "WARN", "DEBUG"]

    def cols(start, count):
        rows = range(start, start + count)
        return {"texts": [f"job {i} finished in <*> ms" for i in rows], "ids": [f"t{i}" for i in rows],
                "levels": [levels[i % 5] for i in rows], "before": [(i * 31) % 500 for i in rows],
                "after": [(i * 7919) % 1000 for i in rows], "first": ["2026-12-02T09:00:00Z"] * count,
                "last": ["2026-12-02T10:00:00Z"] * count,
                "examples": [[f"job {i} finished in {i * 3} ms on host-{i % 13}"] for i in rows]}

    return {"kind": "diff", "before": {"name": "old.log", "records": 10**6}, "after": {"name": "new.log",
            "records": 10**6}, "new": cols(0, n), "changed": {**cols(n, changed), "ratios": [1.5] * changed},
            "disappeared": cols(n + changed, gone), "unchanged": 7, "warnings": []}


def test_sorting_filtering_and_more_rows_in_the_browser(tab, tmp_path):
    n = SHOWN_ROWS + 100
    data = jobs_diff(n)
    url = open_page(tab, tmp_path / "jobs.html", render_report("html", data))
    new = data["new"]
    # The report's order: the failing (WARN+) new templates first.
    order = sorted(range(n), key=lambda i: new["levels"][i] not in ("WARN", "ERROR", "FATAL"))

    def shown():
        return tab.evaluate('document.getElementById("shown").textContent')

    def texts():
        return [r[-1] for r in tab.evaluate(DRAWN_ROWS)]

    assert texts() == [new["texts"][i] for i in order[:SHOWN_ROWS]]
    assert shown() == f"Showing the first {SHOWN_ROWS} of {n} matching templates: filter, sort or show more to see " \
                      "others."
    tab.click("#more")
    assert texts() == [new["texts"][i] for i in order] and shown() == f"{n} of {n} templates shown."
    assert tab.evaluate('document.getElementById("more").hidden')

    # Sorting by the later run's count: most first, then least first; equal counts keep the report's order.
    tab.click('th button[data-key="after"]')
    assert [int(r[3].replace(",", "")) for r in tab.evaluate(DRAWN_ROWS)] == \
        sorted((new["after"][i] for i in order), reverse=True)[:SHOWN_ROWS]
    tab.click('th button[data-key="after"]')
    assert texts() == [new["texts"][i] for i in sorted(order, key=lambda i: new["after"][i])][:SHOWN_ROWS]
    assert tab.evaluate('document.querySelector("th[aria-sort]").textContent') == "new.log"
    tab.click('th button[data-key="text"]')
    assert texts() == sorted(new["texts"])[:SHOWN_ROWS]

    # Filters, typed as a reader would, combine: text (of the template or of its examples, in any case), level and
    # a least count.
    tab.type_text("#text", "JOB 12")
    assert texts() == sorted(t for t in new["texts"] if "job 12" in t)
    tab.evaluate('document.getElementById("text").value = ""')
    tab.type_text("#text", "host-7")
    assert texts() == sorted(new["texts"][i] for i in range(n) if i % 13 == 7)
    tab.evaluate('const s = document.getElementById("level"); s.value = "ERROR"; s.dispatchEvent(new Event("input"))')
    tab.type_text("#min", "500")
    picked = [i for i in range(n) if i % 13 == 7 and new["levels"][i] == "ERROR"
              and (new["after"][i] >= 500 or new["before"][i] >= 500)]
    assert picked and texts() == sorted(new["texts"][i] for i in picked)
    assert shown() == f"{len(picked)} of {n} templates shown."
    tab.evaluate('const l = document.getElementById("level"); l.value = "none"; l.dispatchEvent(new Event("input"))')
    assert texts() == sorted(new["texts"][i] for i in range(n) if i % 13 == 7 and new["levels"][i] is None
                             and (new["after"][i] >= 500 or new["before"][i] >= 500))
    assert_quiet(tab, url)


def test_a_diff_of_50000_templates_stays_responsive(tab, tmp_path):
    """Opening, sorting, filtering, scrolling and drawing more rows of a large comparison each run as short tasks:
    far from the seconds after which browsers offer to stop a page's script."""
    data = jobs_diff(20_000, changed=20_000, gone=10_000)
    url = open_page(tab, tmp_path / "large.html", render_report("html", data))
    longest = {"open": tab.evaluate(TAKE_LONGEST)}
    assert len(tab.evaluate(DRAWN_ROWS)) == SHOWN_ROWS
    tab.click('th button[data-key="after"]')
    longest["sort"] = tab.evaluate(TAKE_LONGEST)
    tab.type_text("#text", "host-1")
    longest["filter"] = tab.evaluate(TAKE_LONGEST)
    assert tab.evaluate('document.getElementById("shown").textContent') == \
        "Showing the first 500 of 15,385 matching templates: filter, sort or show more to see others."
    tab.click("#more")
    longest["more"] = tab.evaluate(TAKE_LONGEST)
    assert len(tab.evaluate(DRAWN_ROWS)) == 2 * SHOWN_ROWS
    for _ in range(20):
        tab.call("Input.dispatchMouseEvent", type="mouseWheel", x=500, y=400, deltaX=0, deltaY=2000)
    longest["scroll"] = tab.evaluate(TAKE_LONGEST)
    assert tab.evaluate("window.scrollY") > 0
    print("longest task (ms):", longest)
    assert max(longest.values()) < 2000, longest
    assert_quiet(tab, url)


def test_plot_draws_the_top_templates_timelines(days, tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is an optional extra (scripts/setup.sh installs it)")
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import image, pyplot

    before, after = days
    result = tessera.mine([[before], [after]], timeline=600)
    ax = result.plot(top=3)
    top = result.top(3)
    # One line per template, most frequent first, on one axis of ten-minute buckets from the first record to the
    # last: every record is on it, and hours without records are zero.
    assert [line.get_label().split(" ", 1)[0] for line in ax.get_lines()] == [tpl.id for tpl in top]
    assert [sum(line.get_ydata()) for line in ax.get_lines()] == [tpl.count for tpl in top]
    times = ax.get_lines()[0].get_xdata()
    assert len(times) == 1 + (24 * 60 + 60) // 10 and times[0].isoformat() == "2026-12-01T08:00:00+00:00"
    assert [sum(line.get_ydata()) for line in result.plot(top=1, run=0).get_lines()] == [result.top(1, run=0)[0].count]
    path = tmp_path / "timelines.png"
    ax.figure.savefig(path, dpi=80)
    pixels = image.imread(path)
    # Not a blank canvas: a good part of the picture is drawn, in several colours.
    assert pixels.shape[0] > 200 and (pixels[..., :3].min(axis=2) < 0.9).mean() > 0.02
    assert len({tuple(p) for p in pixels[..., :3].reshape(-1, 3)[::7].round(1)}) > 5
    pyplot.close("all")
    with pytest.raises(ValueError, match="the result has no timeline: ask for one with timeline=SECONDS"):
        tessera.mine([before]).plot()
