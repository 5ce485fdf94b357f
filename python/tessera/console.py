"""What the command line shows: a progress bar on standard error and tables on standard output, drawn by `rich`
when the stream is a terminal and written as plain, stable text otherwise (pipes, files, CI logs).

Text taken from logs (template texts, run names) never reaches `rich` as markup and has its control characters
written as \\x and two hex digits, so a log line cannot move the cursor, retitle the terminal or style the output.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, TextIO

if TYPE_CHECKING:
    from tessera.gate import Verdict
    from rich.console import Console
    from rich.progress import Progress, TaskID

    from tessera.results import Change, CheckResult, DiffResult, MatchResult, MineResult, Template

# Control characters that a terminal would act upon (backspace, escape sequences, C1 controls), and the
# bidirectional controls that would show a line's text in another order than it holds.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")

TEMPLATE_WIDTH = 100


def _visible(m: re.Match[str]) -> str:
    code = ord(m.group())
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def visible(text: str) -> str:
    """`text` with its control characters written as \\x and two hex digits and its bidirectional controls as \\u
    and four; tabs and line feeds stay as they are."""
    return CONTROL.sub(_visible, text)


def shorten(text: str, width: int = TEMPLATE_WIDTH) -> str:
    """One line of at most `width` characters with control characters made visible. The text is cut before it is
    escaped (every character shows as at least one), so a long line costs no more than its shown part."""
    text = text[: width + 1]
    text = text.replace("\n", "\\n").replace("\r", "\\r").replace("\t", " ")
    text = visible(text)
    return text if len(text) <= width else text[: width - 1] + "…"


def is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def console_for(stream: TextIO) -> Console:
    from rich.console import Console

    return Console(file=stream, highlight=False, markup=False, emoji=False, soft_wrap=False)


class ProgressBar:
    """Counts the input bytes the engine reports (for compressed files the compressed bytes read, told against
    their size on disk) and, when `draw` is set, shows a `rich` progress bar on standard error."""

    def __init__(self, total: int, draw: bool, label: str = "mining") -> None:
        self.total = max(total, 1)
        self.done = 0
        self.progress: Progress | None = None
        self.task: TaskID | None = None
        if draw:
            from rich.progress import (
                BarColumn,
                DownloadColumn,
                Progress,
                TaskProgressColumn,
                TextColumn,
                TimeRemainingColumn,
                TransferSpeedColumn,
            )

            self.progress = Progress(
                TextColumn("{task.description}"), BarColumn(), TaskProgressColumn(), DownloadColumn(),
                TransferSpeedColumn(), TimeRemainingColumn(), console=console_for(sys.stderr), transient=True,
                refresh_per_second=10)
            self.progress.start()
            self.task = self.progress.add_task(label, total=self.total)

    def __call__(self, n: int) -> None:
        self.done += n
        if self.progress is not None and self.task is not None:
            self.progress.update(self.task, completed=min(self.done, self.total))

    def close(self) -> None:
        if self.progress is not None:
            self.progress.stop()
            self.progress = None


class Output:
    """Writes the human-readable summary and tables to `stream`: `rich` tables on a terminal, plain aligned
    columns elsewhere."""

    def __init__(self, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else sys.stdout
        self.rich = is_terminal(self.stream)
        self.console = console_for(self.stream) if self.rich else None

    def line(self, text: str = "") -> None:
        if self.console is not None:
            from rich.text import Text

            self.console.print(Text(text))
        else:
            self.stream.write(text + "\n")

    def templates(self, rows: Sequence[Template], total: int, title: str | None = None,
                  extra: Mapping[str, Sequence[str]] | None = None) -> None:
        """The most frequent templates: count, share of `total` records, level, text; under a template, the lines
        that `extra` holds for its id."""
        if not rows:
            return
        total = total or 1
        cells = [(f"{tpl.count:,}", f"{tpl.count / total:.1%}", tpl.level or "-", shorten(tpl.text)) for tpl in rows]
        notes = [[shorten(line, 150) for line in (extra or {}).get(tpl.id, ())] for tpl in rows]
        self._table(("count", "share", "level", "template"), (True, True, False, False), cells, title, notes)

    def changes(self, rows: Sequence[Change], title: str, kind: str) -> None:
        """A section of a comparison: new, disappeared or changed templates."""
        if not rows:
            return
        if kind == "changed":
            head: tuple[str, ...] = ("before", "after", "ratio", "level", "template")
            right: tuple[bool, ...] = (True, True, True, False, False)
            cells: list[tuple[str, ...]] = [(f"{c.before_count:,}", f"{c.after_count:,}", "-" if c.ratio is None else f"x{c.ratio:.2f}",
                      c.level or "-", shorten(c.text)) for c in rows]
        else:
            head = ("count", "level", "template")
            right = (True, False, False)
            cells = [(f"{c.after_count if kind == 'new' else c.before_count:,}", c.level or "-", shorten(c.text))
                     for c in rows]
        self._table(head, right, cells, title)

    def table(self, head: Sequence[str], right: Sequence[bool], cells: Sequence[Sequence[str]],
              title: str | None = None, notes: Sequence[Sequence[str]] | None = None,
              min_widths: Sequence[int] = ()) -> None:
        """A table; `notes[i]` are lines shown under row i, in the last column. In plain text the columns are at
        least `min_widths` wide and the last one is not padded. Nothing is shown without rows."""
        if cells:
            self._table(head, right, cells, title, notes, min_widths)

    def _table(self, head: Sequence[str], right: Sequence[bool], cells: Sequence[Sequence[str]],
               title: str | None, notes: Sequence[Sequence[str]] | None = None,
               min_widths: Sequence[int] = ()) -> None:
        notes = notes or [()] * len(cells)
        if self.console is not None:
            from rich import box
            from rich.table import Table
            from rich.text import Text

            table = Table(title=Text(title) if title else None, box=box.SIMPLE_HEAD, title_justify="left",
                          show_edge=False)
            for name, r in zip(head, right):
                table.add_column(Text(name), justify="right" if r else "left",
                                 overflow="fold" if name == "template" else "ellipsis",
                                 no_wrap=name != "template")
            for row, lines in zip(cells, notes):
                table.add_row(*(Text(c) for c in row))
                for line in lines:
                    table.add_row(*([Text("")] * (len(row) - 1)), Text(line, style="dim"))
            self.console.print()
            self.console.print(table)
            return
        widths = [max([len(h), min_widths[i] if i < len(min_widths) else 0] + [len(row[i]) for row in cells])
                  for i, h in enumerate(head)]
        widths[-1] = 0

        def fmt(row: Sequence[str]) -> str:
            parts = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(row, widths, right)]
            return "  ".join(parts).rstrip()

        self.stream.write("\n")
        if title:
            self.stream.write(title + "\n")
        self.stream.write(fmt(head) + "\n")
        indent = sum(widths[:-1]) + 2 * (len(widths) - 1)
        for row, lines in zip(cells, notes):
            self.stream.write(fmt(row) + "\n")
            for line in lines:
                self.stream.write(" " * indent + line + "\n")


def value_list(values: Sequence[tuple[str, int]], width: int = 24) -> str:
    return ", ".join(f"{shorten(v, width)} ({n:,})" for v, n in values)


def number(x: float) -> str:
    return f"{x:,.0f}" if x == int(x) and abs(x) < 1e15 else f"{x:,.4g}"


def value_lines(result: MineResult, run: int) -> dict[str, list[str]]:
    """Lines to print under each valued template, by template id: per parameter its most common values and, for
    numbers, min, median, p99 and max; or, comparing two runs, the values that are new and gone."""
    lines: dict[str, list[str]] = {}
    for entry in result.values or []:
        out = lines.setdefault(entry["id"], [])
        for p in entry["runs"][run]:
            text = f"#{p['position']} {p['name']}: {value_list(p['top'][:5])}"
            if p["distinct"] > 5 or p["capped"]:
                text += f" … {p['distinct']:,}{'+' if p['capped'] else ''} distinct"
            numeric = p["numeric"]
            if numeric is not None:
                text += (f"; min {number(numeric['min'])} median {number(numeric['p50'])} "
                         f"p99 {number(numeric['p99'])} max {number(numeric['max'])}")
            out.append(text)
    for change in result.value_changes or []:
        out = lines.setdefault(change["id"], [])
        for c in change["positions"]:
            if c["capped"]:
                out.append(f"#{c['position']} {c['name']}: too many distinct values to compare")
                continue
            parts = []
            if c["new"]:
                parts.append(f"new {value_list(c['new'][:5])}" + (" …" if c["new_distinct"] > 5 else ""))
            if c["gone"]:
                parts.append(f"gone {value_list(c['gone'][:5])}" + (" …" if c["gone_distinct"] > 5 else ""))
            before, after = c["distinct"]
            summary = "; ".join(parts) or "no new or gone values"
            out.append(f"#{c['position']} {c['name']}: {summary} ({before:,} distinct before, {after:,} now)")
    return lines


def sizes(on_disk: int, decompressed: int) -> str:
    """The input's size as read from disk and, when decoding made it larger (gzip, zstd), its decompressed size."""
    text = f"{on_disk / 1e6:,.1f} MB"
    return text + f" ({decompressed / 1e6:,.1f} MB decompressed)" if decompressed > on_disk else text


def mine_summary(out: Output, result: MineResult, top: int, wall: float, consumed: int, run: int = 0) -> None:
    """The counters of one run and its most frequent templates, with their values when they were asked for.
    Standard input and pipes have no size on disk: what was read stands for it."""
    templates = result.top(top, run=run)
    total = sum(tpl.count for tpl in result.top(None, run=run))
    extra = value_lines(result, run)
    summary = result.runs[run]
    # What was read counts for standard input only when it all belonged to this one run.
    on_disk = max(summary.bytes, consumed if len(result.runs) == 1 else 0)
    mb = on_disk / 1e6
    out.line(f"records    {summary.records:,} in {summary.lines:,} lines from {summary.files} file(s), "
             f"{sizes(on_disk, summary.decompressed_bytes)}")
    out.line(f"templates  {len(result):,}")
    out.line(f"unparsed   {summary.unparsed:,}")
    rate = summary.records / wall if wall > 0 else 0.0
    out.line(f"throughput {rate:,.0f} records/s, {mb / wall if wall > 0 else 0.0:,.1f} MB/s ({wall:.2f} s)")
    for warning in summary.warnings():
        out.line(f"note       {warning}")
    out.templates(templates, total, extra=extra)


def diff_summary(out: Output, result: DiffResult, top: int, wall: float) -> None:
    b, a = result.before, result.after
    out.line(f"before     {b.records:,} records from {b.files} file(s): {shorten(b.name)}")
    out.line(f"after      {a.records:,} records from {a.files} file(s): {shorten(a.name)}")
    alerts = len(result.new_alerts())
    out.line(f"templates  {len(result.new):,} new ({alerts:,} WARN+), {len(result.disappeared):,} disappeared, "
             f"{len(result.changed):,} changed, {result.unchanged:,} unchanged ({wall:.2f} s)")
    for warning in result.warnings():
        out.line(f"note       {warning}")
    n = max(top, 0)
    out.changes(result.new[:n], f"new templates ({min(n, len(result.new)):,} of {len(result.new):,})", "new")
    out.changes(result.changed[:n], f"changed templates ({min(n, len(result.changed)):,} of "
                f"{len(result.changed):,})", "changed")
    out.changes(result.disappeared[:n], f"disappeared templates ({min(n, len(result.disappeared)):,} of "
                f"{len(result.disappeared):,})", "disappeared")


def match_summary(out: Output, result: MatchResult, top: int, wall: float, consumed: int) -> None:
    """The counters of a match, the state's templates it hit, most frequent first, and the records that fitted none
    by token count (the engine counts those under a template of as many wildcards)."""
    summary = result.run
    unmatched = result.unmatched[0]
    on_disk = max(summary.bytes, consumed)
    mb = on_disk / 1e6
    out.line(f"records    {summary.records:,} in {summary.lines:,} lines from {summary.files} file(s), "
             f"{sizes(on_disk, summary.decompressed_bytes)}")
    out.line(f"templates  {len(result) - len(unmatched):,} of the state hit")
    out.line(f"unmatched  {result.unmatched_records:,} records fit no template of the state")
    out.line(f"unparsed   {summary.unparsed:,}")
    rate = summary.records / wall if wall > 0 else 0.0
    out.line(f"throughput {rate:,.0f} records/s, {mb / wall if wall > 0 else 0.0:,.1f} MB/s ({wall:.2f} s)")
    rows = result.top(top)
    out.table(("count", "level", "template"), (True, False, False),
              [(f"{tpl.count:,}", tpl.level or "-", shorten(tpl.text)) for tpl in rows], min_widths=(10, 5))
    if unmatched:
        out.table(("tokens", "unmatched records"), (True, False),
                  [(f"{tokens:,}", f"{records:,}") for tokens, records in unmatched], min_widths=(10,))


def check_summary(out: Output, result: CheckResult, verdict: Verdict, top: int, allow: int) -> None:
    """The counters of a check, the templates the state does not know (each with its first record), the muted ones,
    what the log format could not read, and the verdict."""
    summary = result.run
    muted = {tpl.id for tpl, _ in verdict.muted}
    new = [tpl for tpl in result.new_templates if tpl.id not in muted]
    out.line(f"records    {summary.records:,} in {summary.lines:,} lines from {summary.files} file(s)")
    out.line(f"unparsed   {summary.unparsed:,} lines the log format could not parse")
    out.line(f"unmatched  {result.unmatched_records:,} records fit no template of the state")
    if "pooled" in result.raw:
        pooled = sum(n for run in result.raw["pooled"] for _, n in run)
        out.line(f"limit      the state was mined at its template limit: {pooled:,} records fit no template and were "
                 "counted in its overflow templates")
    out.line(f"new        {len(result.new_templates):,} templates the state does not know ({len(verdict.failing):,} "
             f"failing, {len(verdict.muted):,} muted; allowed: {allow:,})")

    def table(rows: list[Template], title: str, notes: list[list[str]] | None = None) -> None:
        shown = rows[: max(top, 0)]
        if not shown:
            return
        heading = f"{title} ({len(shown):,} of {len(rows):,})" if len(shown) < len(rows) else title
        out.table(("count", "level", "template"), (True, False, False),
                  [(f"{tpl.count:,}", tpl.level or "-", shorten(tpl.text)) for tpl in shown], heading,
                  notes or [[f"first: {shorten(tpl.example)}"] if tpl.example is not None else [] for tpl in shown],
                  min_widths=(10, 5))

    table(new, "new templates")
    rules = {tpl.id: rule.source for tpl, rule in verdict.muted}
    mutes = [tpl for tpl, _ in verdict.muted]
    table(mutes, "muted templates", [[f"muted by {rules[tpl.id]}"] for tpl in mutes[: max(top, 0)]])
    table(verdict.unparsed, "unparsed lines, as templates of their text")
    if verdict.passed:
        out.line("verdict    passed")
    else:
        out.line("verdict    FAILED: " + "; ".join(verdict.reasons))
