"""The report kinds and the columns and options `tessera._core.render_report` takes."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, cast, get_args

from tessera._engine_rules import LEVELS
from tessera.results.templates import Template, format_time, place_text
from tessera.types import ReportName

if TYPE_CHECKING:
    from tessera import types as t

# The kinds of report: those the engine renders, and the HTML page drawn here. The one list, which the command
# line's --report offers too.
ReportKind = Literal[ReportName, "html"]
REPORT_KINDS: tuple[ReportKind, ...] = get_args(ReportKind)

# A GitHub job summary is refused above 1 MiB per step; a chat message is kept to what chat tools show whole.
DEFAULT_MAX_BYTES = 1 << 20
DEFAULT_MAX_CHARS = 4000
DEFAULT_TOP = 10


def _report_columns(rows: Sequence[Template], after: Callable[[Template], int],
                    before: Callable[[Template], int] | None = None,
                    ratios: Sequence[float | None] | None = None) -> t.ReportColumns:
    columns: t.ReportColumns = {
        "texts": [r.text for r in rows],
        "ids": [r.id for r in rows],
        "levels": [r.level for r in rows],
        "after": [after(r) for r in rows],
        "first": [format_time(r.first) for r in rows],
        "last": [format_time(r.last) for r in rows],
    }
    columns["first_at"] = [place_text(r.first_at) for r in rows]
    columns["last_at"] = [place_text(r.last_at) for r in rows]
    columns["examples"] = [examples_of(r) for r in rows]
    columns["counts"] = [list(r.counts) for r in rows]
    if before is not None:
        columns["before"] = [before(r) for r in rows]
    if ratios is not None:
        columns["ratios"] = list(ratios)
    return columns


def examples_of(*templates: Template | None, most: int = 3) -> list[str]:
    """A few distinct raw records of templates (each run's first), for the reports that show them."""
    out: list[str] = []
    for tpl in templates:
        if tpl is None:
            continue
        for r in tpl.runs:
            if r.example is not None and r.example not in out and len(out) < most:
                out.append(r.example)
    return out


def _options(kind: str, top: int, max_bytes: int, max_chars: int) -> t.ReportOptions:
    # "html" is drawn here, not by the engine, and lists every template: `top` is for the reports read as text.
    if kind not in REPORT_KINDS:
        raise ValueError(f"unknown report {kind!r}: one of {', '.join(REPORT_KINDS)}")
    options: t.ReportOptions = {"top": top}
    if kind == "github-summary":
        options["max_bytes"] = max_bytes
    elif kind == "chat-message":
        options["max_chars"] = max_chars
    return options


def render_report(kind: str, data: t.ReportData | Mapping[str, Any], *, top: int = DEFAULT_TOP,
                  max_bytes: int = DEFAULT_MAX_BYTES, max_chars: int = DEFAULT_MAX_CHARS) -> str:
    """Renders report data (a result's `report_data()`, possibly with a gate's `failing` column) as `kind`."""
    from tessera import _core

    if kind == "html":
        from tessera.results.html import render_html

        return render_html(data)
    return _core.render_report(cast("ReportName", kind), cast("t.ReportData", data),
                               _options(kind, top, max_bytes, max_chars))


def _level_pairs(templates: Sequence[Template]) -> list[tuple[str, int]]:
    totals = dict.fromkeys(LEVELS, 0)
    for tpl in templates:
        for name, n in tpl.levels.items():
            totals[name] += n
    return [(name, n) for name, n in totals.items() if n]
