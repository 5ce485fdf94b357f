"""The HTML report: one self-contained page (no network, light and dark themes, readable on a phone) with the verdict,
the counts and a table of templates that sorts and filters in the browser; and the compact tables that results and
templates draw in a notebook.

Log text never becomes markup. The static parts are written with `html.escape(..., quote=True)`; the rows travel as
JSON in a `<script type="application/json">` block in which `<`, `>` and `&` (and U+2028/2029, and everything
outside ASCII) are escaped, so no text can close the block; the page's one script builds the table with
`textContent` only. A Content-Security-Policy allows that script and that style by their hashes and nothing else:
no other script, no request to any server.
"""

from __future__ import annotations

import base64
import hashlib
import html
import json
import math
from collections.abc import Mapping, Sequence
from typing import Any

from tessera.console import CONTROL, visible

WARN_PLUS = ("WARN", "ERROR", "FATAL")

# The browser draws this many rows of the (sorted, filtered) table at a time; the page says how many more there are
# and draws the next ones on a click. Sorting and filtering run over every row, so a narrower filter finds any
# template.
SHOWN_ROWS = 500

_STYLE = """
:root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--muted:#59636e;--line:#d1d9e0;--head:#f6f8fa;
--pass:#1a7f37;--fail:#cf222e;--TRACE:#6e7781;--DEBUG:#57606a;--INFO:#0969da;--WARN:#9a6700;--ERROR:#cf222e;
--FATAL:#8250df}
@media (prefers-color-scheme:dark){:root{--bg:#0d1117;--fg:#e6edf3;--muted:#9198a1;--line:#3d444d;--head:#151b23;
--pass:#3fb950;--fail:#f85149;--TRACE:#8b949e;--DEBUG:#9198a1;--INFO:#4493f8;--WARN:#d29922;--ERROR:#f85149;
--FATAL:#ab7df8}}
*{box-sizing:border-box}
body{margin:0;padding:1rem;background:var(--bg);color:var(--fg);font:14px/1.45 system-ui,sans-serif}
h1{font-size:1.25rem;margin:0 0 .5rem;overflow-wrap:anywhere}
.verdict{font-weight:600;font-size:1.1rem;margin:.5rem 0}
.pass{color:var(--pass)}.fail{color:var(--fail)}
.counts{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;margin:.5rem 0 1rem;padding:0;list-style:none}
.counts b{display:block;font-size:1.2rem}
.warnings{color:var(--muted)}
.tools{display:flex;flex-wrap:wrap;gap:.5rem;margin:.5rem 0}
.tools input,.tools select{font:inherit;padding:.25rem .4rem;background:var(--bg);color:var(--fg);
border:1px solid var(--line);border-radius:4px}
#text{flex:1 1 12rem}
.wrap{overflow-x:auto}
table{border-collapse:collapse;width:100%}
th,td{border-bottom:1px solid var(--line);padding:.3rem .5rem;text-align:left;vertical-align:top}
th{background:var(--head);position:sticky;top:0;white-space:nowrap}
th button{font:inherit;font-weight:600;background:none;border:0;color:inherit;cursor:pointer;padding:0;
max-width:10rem;overflow:hidden;text-overflow:ellipsis;vertical-align:bottom}
th.n{text-align:right}
td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.time{font-variant-numeric:tabular-nums;min-width:6.5rem}
td.t{font-family:ui-monospace,monospace;overflow-wrap:anywhere;min-width:16rem}
td.t summary{cursor:pointer}
td.t pre{white-space:pre-wrap;overflow-wrap:anywhere;margin:.3rem 0;padding:.3rem;background:var(--head)}
.lv{font-weight:600}
.lv-TRACE{color:var(--TRACE)}.lv-DEBUG{color:var(--DEBUG)}.lv-INFO{color:var(--INFO)}
.lv-WARN{color:var(--WARN)}.lv-ERROR{color:var(--ERROR)}.lv-FATAL{color:var(--FATAL)}
tr.failing td:first-child{border-left:3px solid var(--fail)}
.spark{display:inline-flex;align-items:flex-end;height:1.2rem;gap:1px;vertical-align:middle}
.spark i{display:inline-block;width:3px;background:var(--INFO)}
.note{color:var(--muted);margin:.5rem 0}
.note button{font:inherit;margin-left:.5rem;padding:.1rem .5rem;background:var(--head);color:var(--fg);
border:1px solid var(--line);border-radius:4px;cursor:pointer}
.meta{color:var(--muted);font-family:system-ui,sans-serif}
@media (max-width:40rem){body{padding:.5rem}th,td{padding:.25rem}.hide-narrow{display:none}td.t{min-width:12rem}}
"""

# The page's one script. It reads the rows from the JSON block and writes every text with textContent.
_SCRIPT = r"""
"use strict";
(function () {
  var data = JSON.parse(document.getElementById("data").textContent);
  var LEVELS = ["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"];
  var CHANGE_ORDER = {"new": 0, "changed": 1, "disappeared": 2, "": 3};
  // Row fields: change, level, after, before, ratio, first, last, text, id, examples, counts, failing, timeline,
  // first_at, last_at.
  var rows = data.rows;
  var body = document.getElementById("rows");
  var note = document.getElementById("shown");
  var moreButton = document.getElementById("more");
  var text = document.getElementById("text");
  var level = document.getElementById("level");
  var min = document.getElementById("min");
  var sortKey = null, sortDir = 1;
  var KEYS = {change: 0, level: 1, after: 2, before: 3, ratio: 4, first: 5, last: 6, text: 7};
  // The rows that pass the filters, in the chosen order, and how many of them are drawn.
  var picked = [], drawn = 0;
  // Each row's text and examples as shown, in lower case, made once on the first text filter.
  var hay = null;

  function el(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined && content !== null) e.textContent = String(content);
    return e;
  }
  // Control characters and bidirectional controls are shown as escapes: a log line can neither hide text nor
  // show it in another order than it holds.
  var CONTROL = /CONTROL_CLASS/g;
  function hex(n, width) { return ("000" + n.toString(16)).slice(-width); }
  function visible(s) {
    return String(s).replace(CONTROL, function (c) {
      var n = c.charCodeAt(0);
      return n <= 0xff ? "\\x" + hex(n, 2) : "\\u" + hex(n, 4);
    });
  }
  // One formatter for every number: toLocaleString would build one per call.
  var NUMBER = new Intl.NumberFormat("en-US");
  function num(n) { return n === null || n === undefined ? "" : NUMBER.format(n); }
  function levelRank(l) { var i = LEVELS.indexOf(l); return i < 0 ? -1 : i; }
  function compare(a, b) {
    var i = KEYS[sortKey], x = a[i], y = b[i];
    if (sortKey === "level") { x = levelRank(x); y = levelRank(y); }
    if (sortKey === "change") { x = CHANGE_ORDER[x] || 0; y = CHANGE_ORDER[y] || 0; }
    if (x === y) return 0;
    if (x === null || x === undefined) return 1;
    if (y === null || y === undefined) return -1;
    return (x < y ? -1 : 1) * sortDir;
  }
  function spark(values) {
    var s = el("span", "spark"), top = Math.max.apply(null, values.concat([1]));
    values.forEach(function (v) {
      var bar = el("i");
      bar.style.height = Math.max(1, Math.round(100 * v / top)) + "%";
      bar.title = num(v);
      s.appendChild(bar);
    });
    return s;
  }
  // A template's details (id, times, places, runs, examples), built when the reader first opens them: most rows
  // never are, and drawing a page of rows stays short.
  function fill(d, r) {
    var meta = [];
    if (r[8]) meta.push("id " + r[8]);
    if (r[5] || r[6]) meta.push("first " + (r[5] || "-") + ", last " + (r[6] || "-"));
    if (r[13] || r[14]) meta.push("first at " + (r[13] || "-") + ", last at " + (r[14] || "-"));
    if (r[10] && data.run_names.length > 1) {
      meta.push("per run: " + r[10].map(function (n, i) { return data.run_names[i] + " " + num(n); }).join(", "));
    }
    meta.forEach(function (m) { d.appendChild(el("div", "meta", visible(m))); });
    (r[9] || []).forEach(function (x) { d.appendChild(el("pre", null, visible(x))); });
  }
  function detail(r) {
    var d = el("details");
    d.appendChild(el("summary", null, visible(r[7])));
    d.addEventListener("toggle", function () { if (d.open && d.childNodes.length === 1) fill(d, r); });
    return d;
  }
  function row(r) {
    var tr = el("tr", r[11] ? "failing" : null);
    if (data.diff) tr.appendChild(el("td", null, r[0] + (r[11] ? " (fails)" : "")));
    var lvCell = el("td", "lv");
    if (r[1] !== null) {
      lvCell.textContent = visible(r[1]);
      if (levelRank(r[1]) >= 0) lvCell.className = "lv lv-" + r[1];
    }
    tr.appendChild(lvCell);
    if (data.diff) tr.appendChild(el("td", "n", num(r[3])));
    tr.appendChild(el("td", "n", num(r[2])));
    if (data.diff) tr.appendChild(el("td", "n", r[4] === null ? "" : Number(r[4]).toFixed(2)));
    if (data.timelines) {
      var line = el("td", "hide-narrow");
      if (r[12] && r[12].length) line.appendChild(spark(r[12]));
      tr.appendChild(line);
    }
    // Date and time apart, so that a narrow column breaks the line between them.
    tr.appendChild(el("td", "time hide-narrow", r[5] ? visible(r[5]).replace("T", " ") : ""));
    tr.appendChild(el("td", "time hide-narrow", r[6] ? visible(r[6]).replace("T", " ") : ""));
    var t = el("td", "t");
    t.appendChild(detail(r));
    tr.appendChild(t);
    return tr;
  }
  function pick() {
    var needle = text.value.toLowerCase(), lv = level.value, least = Number(min.value) || 0;
    if (needle && hay === null) {
      hay = rows.map(function (r) { return visible(r[7] + "\n" + (r[9] || []).join("\n")).toLowerCase(); });
    }
    picked = [];
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (lv && (lv === "none" ? r[1] !== null : r[1] !== lv)) continue;
      if (r[2] < least && r[3] < least) continue;
      if (needle && hay[i].indexOf(needle) < 0) continue;
      picked.push(r);
    }
    // A stable sort: rows that compare equal keep the report's order.
    if (sortKey !== null) picked.sort(compare);
  }
  // Draws the next rows of the picked ones: a page of them at a time keeps every task short.
  function more() {
    var frag = document.createDocumentFragment(), end = Math.min(picked.length, drawn + data.shown_rows);
    for (var i = drawn; i < end; i++) frag.appendChild(row(picked[i]));
    body.appendChild(frag);
    drawn = end;
    moreButton.hidden = drawn >= picked.length;
    note.textContent = picked.length > drawn
        ? "Showing the first " + num(drawn) + " of " + num(picked.length)
          + " matching templates: filter, sort or show more to see others."
        : num(picked.length) + " of " + num(rows.length) + " templates shown.";
  }
  function draw() {
    pick();
    body.replaceChildren();
    drawn = 0;
    more();
  }
  moreButton.addEventListener("click", more);
  document.querySelectorAll("th button").forEach(function (b) {
    b.addEventListener("click", function () {
      var key = b.getAttribute("data-key");
      if (sortKey === key) { sortDir = -sortDir; } else {
        sortKey = key; sortDir = (key === "after" || key === "before" || key === "ratio" || key === "level") ? -1 : 1;
      }
      document.querySelectorAll("th").forEach(function (th) { th.removeAttribute("aria-sort"); });
      b.parentNode.setAttribute("aria-sort", sortDir > 0 ? "ascending" : "descending");
      draw();
    });
  });
  [text, level, min].forEach(function (c) { c.addEventListener("input", draw); });
  draw();
})();
"""


# The characters the page writes as escapes: the command line's, as a JavaScript class.
_SCRIPT = _SCRIPT.replace("CONTROL_CLASS", "".join(c if c in "[]-" else f"\\u{ord(c):04x}" for c in CONTROL.pattern))


def _csp_hash(source: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(source.encode("utf-8")).digest()).decode("ascii") + "'"


# default-src 'none' forbids every load (scripts, styles, fonts, images, frames, connections) that is not listed;
# only the page's own script and style run, by their hashes, so injected markup could not run or load anything.
CONTENT_SECURITY_POLICY = (f"default-src 'none'; script-src {_csp_hash(_SCRIPT)}; style-src {_csp_hash(_STYLE)}; "
                           "img-src data:; base-uri 'none'; form-action 'none'")


def escape(text: object) -> str:
    """Text as HTML: control characters and bidirectional controls made visible, then `&`, `<`, `>`, `"` and `'`
    escaped."""
    return html.escape(visible(str(text)), quote=True)


def script_json(value: Any) -> str:
    """JSON that can sit inside a `<script>` element: no `<`, `>` or `&` (so neither `</script>` nor `<!--` nor
    `]]>` can appear), and every character outside ASCII escaped (U+2028 and U+2029 included)."""
    text = json.dumps(value, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _column(columns: Mapping[str, Any], key: str, i: int) -> Any:
    values = columns.get(key)
    return values[i] if values is not None and i < len(values) else None


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _fails(columns: Mapping[str, Any], i: int) -> bool:
    """Whether a new template fails: the gate's verdict when it gave one, else its level (WARN and above)."""
    flag = _column(columns, "failing", i)
    return bool(flag) if flag is not None else _column(columns, "levels", i) in WARN_PLUS


def _rows(columns: Mapping[str, Any], change: str, fails: bool = False) -> list[list[Any]]:
    rows = []
    for i, txt in enumerate(columns["texts"]):
        ratio = _column(columns, "ratios", i)
        rows.append([change, _column(columns, "levels", i), _column(columns, "after", i) or 0,
                     _column(columns, "before", i) or 0, ratio if _finite(ratio) else None,
                     _column(columns, "first", i), _column(columns, "last", i), txt, _column(columns, "ids", i),
                     list(_column(columns, "examples", i) or []), _column(columns, "counts", i),
                     fails and _fails(columns, i), _column(columns, "timelines", i),
                     _column(columns, "first_at", i), _column(columns, "last_at", i)])
    return rows


def _fails_first(rows: list[list[Any]]) -> list[list[Any]]:
    return [r for r in rows if r[11]] + [r for r in rows if not r[11]]


def _count(label: str, value: object) -> str:
    return f"<li><b>{escape(value)}</b>{escape(label)}</li>"


def render_html(data: Mapping[str, Any]) -> str:
    """The page of report data (a result's `report_data()`, possibly with a gate's `failing` column and
    `failures`): every template, new ones first for a comparison. A gate's verdict is the one of its other
    reports: it fails when a new template fails or something else failed it."""
    diff = data.get("kind") == "diff"
    verdict_class = ""
    if diff:
        new = data["new"]
        gate = new.get("failing") is not None or data.get("failures") is not None
        rows = (_fails_first(_rows(new, "new", fails=True)) + _rows(data["changed"], "changed")
                + _rows(data["disappeared"], "disappeared"))
        failing = sum(1 for r in rows if r[11])
        failures = list(data.get("failures") or [])
        if gate:
            if failing == 0 and not failures:
                verdict, verdict_class = "Passed: no new template fails the check.", "pass"
            else:
                what = ([f"{failing:,} new template{'s fail' if failing != 1 else ' fails'} the check"]
                        if failing else [])
                verdict, verdict_class = "Failed: " + "; ".join(what + failures) + ".", "fail"
        elif failing == 0:
            verdict, verdict_class = "No new WARN+ templates.", "pass"
        else:
            verdict = f"{failing:,} new WARN+ template{'s' if failing != 1 else ''}."
            verdict_class = "fail"
        before, after = data["before"], data["after"]
        title = f"tessera: {before['name']} -> {after['name']}"
        counts = "".join([
            _count("new", f"{len(new['texts']):,}"),
            _count("failing" if gate else "WARN+", f"{failing:,}"),
            _count("changed", f"{len(data['changed']['texts']):,}"),
            _count("disappeared", f"{len(data['disappeared']['texts']):,}"),
            _count("unchanged", f"{data['unchanged']:,}"),
            _count(f"records of {before['name']}", f"{before['records']:,}"),
            _count(f"records of {after['name']}", f"{after['records']:,}"),
        ])
        run_names = [before["name"], after["name"]]
    else:
        run = data["run"]
        rows = _rows(data["templates"], "")
        title = f"tessera: {run['name']}"
        verdict = ""
        counts = "".join([_count("records", f"{run['records']:,}"), _count("templates", f"{len(rows):,}")]
                         + ([_count("unparsed lines", f"{run['unparsed']:,}")] if run.get("unparsed") else [])
                         + [_count(name, f"{n:,}") for name, n in data.get("levels") or []])
        run_names = list(data.get("run_names") or [run["name"]])
    warnings = "".join(f"<li>{escape(w)}</li>" for w in data.get("warnings") or [])
    timelines = any(r[12] for r in rows)
    payload = {"diff": diff, "rows": rows, "run_names": run_names, "shown_rows": SHOWN_ROWS, "timelines": timelines}
    # (sort key or None, label, class); a run's name, which may be a long path, shows whole as the title.
    headers = ([("change", "change", "")] if diff else []) + [("level", "level", "")] + (
        [("before", run_names[0], "n"), ("after", run_names[1], "n"), ("ratio", "ratio", "n")] if diff
        else [("after", "count", "n")]) + ([(None, "timeline", "hide-narrow")] if timelines else []) + [
        ("first", "first", "hide-narrow"), ("last", "last", "hide-narrow"), ("text", "template", "")]
    head = "".join(
        (f'<th class="{cls}">' if cls else "<th>")
        + (f'<button type="button" data-key="{key}" title="{escape(label)}">{escape(label)}</button>'
           if key else escape(label)) + "</th>"
        for key, label, cls in headers)
    options = "".join(f'<option value="{name}">{name}</option>' for name in ("TRACE", "DEBUG", "INFO", *WARN_PLUS))
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{CONTENT_SECURITY_POLICY}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>{escape(title)}</title>
<style>{_STYLE}</style>
</head>
<body>
<h1>{escape(title)}</h1>
{f'<p class="verdict {verdict_class}" id="verdict">{escape(verdict)}</p>' if verdict else ''}
<ul class="counts">{counts}</ul>
{f'<ul class="warnings">{warnings}</ul>' if warnings else ''}
<div class="tools">
<input id="text" type="search" placeholder="filter by text" aria-label="filter by text">
<select id="level" aria-label="level"><option value="">any level</option>{options}
<option value="none">no level</option></select>
<input id="min" type="number" min="0" placeholder="at least N records" aria-label="at least N records">
</div>
<p class="note"><span id="shown">Turn on JavaScript to see the table of templates.</span>
<button type="button" id="more" hidden>Show more</button></p>
<div class="wrap"><table><thead><tr>{head}</tr></thead><tbody id="rows"></tbody></table></div>
<script type="application/json" id="data">{script_json(payload)}</script>
<script>{_SCRIPT}</script>
</body>
</html>
"""


# Notebook tables: plain markup with inline styles (a notebook keeps no page style), every text escaped.

NOTEBOOK_ROWS = 20
_BARS = "▁▂▃▄▅▆▇█"
_CELL = "padding:2px 6px;text-align:left;vertical-align:top"
_NUM = "padding:2px 6px;text-align:right;font-variant-numeric:tabular-nums"
_LEVEL_COLOURS = {"TRACE": "#6e7781", "DEBUG": "#6e7781", "INFO": "#0969da", "WARN": "#9a6700", "ERROR": "#cf222e",
                  "FATAL": "#8250df"}


def sparkline(values: Sequence[int]) -> str:
    """Counts as a line of block characters, the highest as a full block (empty for fewer than two values)."""
    if len(values) < 2:
        return ""
    top = max(max(values), 1)
    return "".join(_BARS[min(len(_BARS) - 1, (len(_BARS) - 1) * v // top)] if v else " " for v in values)


def _level_cell(level: str | None) -> str:
    if level is None:
        return f'<td style="{_CELL}"></td>'
    colour = _LEVEL_COLOURS.get(level, "inherit")
    return f'<td style="{_CELL};color:{colour};font-weight:600">{escape(level)}</td>'


def notebook_table(caption: str, header: Sequence[str], rows: Sequence[Sequence[tuple[str, Any]]],
                   more: int = 0) -> str:
    """A compact table: `rows` of (kind, value) cells, kind "text", "num", "code" or "level"."""
    out = [f'<table style="border-collapse:collapse"><caption style="text-align:left;font-weight:600">'
           f'{escape(caption)}</caption><thead><tr>']
    out += [f'<th style="{_CELL}">{escape(h)}</th>' for h in header]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>")
        for kind, value in row:
            if kind == "level":
                out.append(_level_cell(value))
            elif kind == "num":
                out.append(f'<td style="{_NUM}">{"" if value is None else escape(f"{value:,}")}</td>')
            elif kind == "code":
                out.append(f'<td style="{_CELL};font-family:monospace;white-space:pre-wrap">'
                           f'{"" if value is None else escape(value)}</td>')
            else:
                out.append(f'<td style="{_CELL}">{"" if value is None else escape(value)}</td>')
        out.append("</tr>")
    out.append("</tbody></table>")
    if more > 0:
        out.append(f"<p>… and {more:,} more</p>")
    return "".join(out)
