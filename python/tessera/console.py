"""What the command line shows: a progress bar on standard error and tables on standard output, drawn by `rich`
when the stream is a terminal and written as plain, stable text otherwise (pipes, files, CI logs).

Text taken from logs (template texts, run names) never reaches `rich` as markup and has its control characters
written as \\x and two hex digits, so a log line cannot move the cursor, retitle the terminal or style the output.
"""

from __future__ import annotations

import re
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

if TYPE_CHECKING:
    from rich.console import Console
    from rich.progress import Progress, TaskID

    from tessera.results import Change, DiffResult, MineResult, Template

# Control characters that a terminal would act upon (backspace, escape sequences, C1 controls).
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")

TEMPLATE_WIDTH = 100


def shorten(text: str, width: int = TEMPLATE_WIDTH) -> str:
    """One line of at most `width` characters with control characters made visible."""
    text = text.replace("\n", "\\n").replace("\r", "\\r").replace("\t", " ")
    text = CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)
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

    def templates(self, rows: Sequence[Template], total: int, title: str | None = None) -> None:
        """The most frequent templates: count, share of `total` records, level, text."""
        if not rows:
            return
        total = total or 1
        cells = [(f"{tpl.count:,}", f"{tpl.count / total:.1%}", tpl.level or "-", shorten(tpl.text)) for tpl in rows]
        self._table(("count", "share", "level", "template"), (True, True, False, False), cells, title)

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

    def _table(self, head: Sequence[str], right: Sequence[bool], cells: Sequence[Sequence[str]],
               title: str | None) -> None:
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
            for row in cells:
                table.add_row(*(Text(c) for c in row))
            self.console.print()
            self.console.print(table)
            return
        widths = [max([len(h)] + [len(row[i]) for row in cells]) for i, h in enumerate(head)]
        widths[-1] = 0

        def fmt(row: Sequence[str]) -> str:
            parts = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(row, widths, right)]
            return "  ".join(parts).rstrip()

        self.stream.write("\n")
        if title:
            self.stream.write(title + "\n")
        self.stream.write(fmt(head) + "\n")
        for row in cells:
            self.stream.write(fmt(row) + "\n")


def mine_summary(out: Output, result: MineResult, top: int, wall: float, consumed: int) -> None:
    run = result.run
    # Standard input and pipes have no size on disk: what was read stands for it.
    mb = max(run.bytes, consumed) / 1e6
    out.line(f"records    {run.records:,} in {run.lines:,} lines from {run.files} file(s), {mb:,.1f} MB")
    out.line(f"templates  {len(result):,}")
    out.line(f"unparsed   {run.unparsed:,}")
    rate = run.records / wall if wall > 0 else 0.0
    out.line(f"throughput {rate:,.0f} records/s, {mb / wall if wall > 0 else 0.0:,.1f} MB/s ({wall:.2f} s)")
    for warning in run.warnings():
        out.line(f"note       {warning}")
    out.templates(result.top(top), sum(tpl.count for tpl in result.templates))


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


def elapsed(started: float) -> float:
    return time.monotonic() - started
