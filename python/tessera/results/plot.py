"""Timelines drawn with matplotlib (an optional extra, imported only when a plot is asked for), and the time axis
they share with the HTML page's."""

from __future__ import annotations

import math
from collections.abc import Sequence
from datetime import datetime
from typing import TYPE_CHECKING, Any

from tessera.results.frames import _need
from tessera.results.templates import Template, to_datetime

if TYPE_CHECKING:
    from tessera import types as t

# A legend shows this many characters of a template's text.
LABEL_CHARS = 60
# Above this many buckets between the first and the last, only the buckets that hold records are drawn.
MAX_GRID = 100_000


def time_axis(starts: set[int], width: int | None) -> list[int]:
    """The time axis of a set of bucket starts: every bucket from the first to the last, so that a template's line
    falls to zero where it had no records. Without the bucket width (`width` microseconds), the greatest common
    divisor of the starts' distances stands in: a multiple of the width that still meets every start."""
    ordered = sorted(starts)
    step = width or 0
    if not step:
        for a, b in zip(ordered, ordered[1:]):
            step = math.gcd(step, b - a)
    if step == 0 or (ordered[-1] - ordered[0]) // step >= MAX_GRID:
        return ordered
    return list(range(ordered[0], ordered[-1] + 1, step))


def _label(tpl: Template) -> str:
    text = tpl.text if len(tpl.text) <= LABEL_CHARS else tpl.text[: LABEL_CHARS - 3] + "..."
    return f"{tpl.id} {text}"


def plot_timelines(columns: t.TemplateColumns, templates: Sequence[Template], run: int | None, ax: Any,
                   bucket_seconds: int | None) -> Any:
    """Draws the records per time bucket of each of `templates` (all runs added, or run `run`) as one line each,
    on `ax` or on a new figure; returns the axes."""
    _need("matplotlib", "plot", "plot()")
    runs = columns["runs"] if run is None else [columns["runs"][run]]
    if not runs or "timeline" not in runs[0]:
        raise ValueError("the result has no timeline: ask for one with timeline=SECONDS")
    index = {tid: i for i, tid in enumerate(columns["ids"])}
    lines: list[dict[int, int]] = []
    for tpl in templates:
        counts: dict[int, int] = {}
        for r in runs:
            for start, n in r["timeline"][index[tpl.id]]:  # type: ignore[typeddict-item]
                counts[start] = counts.get(start, 0) + n
        lines.append(counts)
    import matplotlib.dates

    mdates: Any = matplotlib.dates  # partly typed: its locators and formatters are not

    if ax is None:
        import matplotlib.pyplot as plt

        _, ax = plt.subplots(figsize=(10, 4.5), layout="constrained")
    starts = {start for counts in lines for start in counts}
    axis = time_axis(starts, bucket_seconds * 1_000_000 if bucket_seconds else None) if starts else []
    # A bucket beyond the years a datetime can hold (1 to 9999) cannot be placed on a date axis.
    placed = [(start, moment) for start in axis if (moment := to_datetime(start)) is not None]
    times: list[datetime] = [moment for _, moment in placed]
    for tpl, counts in zip(templates, lines):
        ax.plot(times, [counts.get(start, 0) for start, _ in placed], drawstyle="steps-post", label=_label(tpl))
    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    ax.set_ylabel("records per time bucket")
    ax.set_xlabel("time (UTC)")
    ax.set_title(f"Records over time: the {len(templates)} most frequent template{'s' if len(templates) != 1 else ''}")
    if templates:
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    ax.grid(True, alpha=0.3)
    return ax
