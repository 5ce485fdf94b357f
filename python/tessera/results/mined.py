"""The results of `tessera.mine`, `tessera.match` and `tessera.check`."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from functools import cached_property
from typing import TYPE_CHECKING, Any

from tessera.defaults import DEFAULT_MIN_COUNT, DEFAULT_MIN_NEW_COUNT, DEFAULT_RATIO
from tessera.results.diff import DiffResult
from tessera.results.frames import _frame_rows, _timeline_frame, _to_arrow, _to_pandas
from tessera.results.reports import (
    DEFAULT_MAX_BYTES,
    DEFAULT_MAX_CHARS,
    DEFAULT_TOP,
    ReportKind,
    _level_pairs,
    _report_columns,
    render_report,
)
from tessera.results.templates import Metrics, Run, Template, most_frequent, templates_of

if TYPE_CHECKING:
    from collections.abc import Iterable

    import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]

    from tessera import types as t
    from tessera.gate import Rule, Verdict


# Results

# The most points of a template's timeline on the HTML page: neighbouring time buckets are added up to fit.
SPARKLINE_POINTS = 60


def _sparkline_columns(columns: t.TemplateColumns, ids: list[str], run: int | None,
                       bucket_seconds: int | None) -> list[list[int]] | None:
    """The timeline of each template of `ids` (when the result has timelines) as counts over the time buckets of
    the whole result, from the first to the last (empty ones included), in time order, so that the rows' lines
    share one time axis."""
    from tessera.results.plot import time_axis

    runs = columns["runs"] if run is None else [columns["runs"][run]]
    if not runs or "timeline" not in runs[0]:
        return None
    starts = {start for r in runs for buckets in r["timeline"] for start, _ in buckets}  # type: ignore[typeddict-item]
    axis = time_axis(starts, bucket_seconds * 1_000_000 if bucket_seconds else None) if starts else []
    width = max(1, -(-len(axis) // SPARKLINE_POINTS))
    slot = {start: i // width for i, start in enumerate(axis)}
    points = -(-len(axis) // width)
    index = {tid: i for i, tid in enumerate(columns["ids"])}
    out = []
    for tid in ids:
        line = [0] * points
        for r in runs:
            for start, n in r["timeline"][index[tid]]:  # type: ignore[typeddict-item]
                line[slot[start]] += n
        out.append(line)
    return out


class MineResult:
    """The result of `tessera.mine`: the runs, the templates and how the engine ran.

    `templates` are in the engine's order (ids are stable for the same input and settings); `top(n)` gives the most
    frequent first. `values` and `value_changes` are the engine's value statistics when they were asked for."""

    def __init__(self, raw: t.MineResult, names: Sequence[str] | None = None) -> None:
        n = len(raw["runs"])
        if names is None:
            names = [f"run {i + 1}" for i in range(n)]
        elif len(names) != n:
            raise ValueError(f"{len(names)} run names for {n} runs")
        self.raw = raw
        self.names: tuple[str, ...] = tuple(str(name) for name in names)
        # The width of the timeline's buckets in seconds, when the call that made the result asked for a timeline
        # and said so (the engine's columns give bucket starts only).
        self.bucket_seconds: int | None = None

    def __repr__(self) -> str:
        return (f"<{type(self).__name__}: {len(self.runs)} run(s), {self.records:,} records, "
                f"{len(self.raw['templates']['ids']):,} templates>")

    def _repr_html_(self) -> str:
        from tessera.results.html import NOTEBOOK_ROWS, notebook_table, sparkline

        ranked = self.top()
        caption = (f"{type(self).__name__}: {len(self.runs)} run(s), {self.records:,} records, "
                   f"{len(ranked):,} templates")
        return notebook_table(caption, ["level", "records", "per run", "template"],
                              [[("level", tpl.level), ("num", tpl.count), ("code", sparkline(tpl.counts)),
                                ("code", tpl.text)] for tpl in ranked[:NOTEBOOK_ROWS]],
                              len(ranked) - NOTEBOOK_ROWS)

    @cached_property
    def runs(self) -> list[Run]:
        return [Run.of(name, raw) for name, raw in zip(self.names, self.raw["runs"])]

    @cached_property
    def run(self) -> Run:
        """All runs as one (the only run of a one-run result)."""
        if len(self.runs) == 1:
            return self.runs[0]
        return Run.combined(" + ".join(self.names), self.runs)

    @property
    def records(self) -> int:
        return sum(r["records"] for r in self.raw["runs"])

    @cached_property
    def templates(self) -> list[Template]:
        return templates_of(self.raw["templates"])

    @cached_property
    def _by_id(self) -> dict[str, Template]:
        return {tpl.id: tpl for tpl in self.templates}

    def __len__(self) -> int:
        return len(self.raw["templates"]["ids"])

    def __iter__(self) -> Iterator[Template]:
        return iter(self.templates)

    def __getitem__(self, template_id: str) -> Template:
        """The template with this id."""
        return self._by_id[template_id]

    def top(self, n: int | None = None, run: int | None = None) -> list[Template]:
        """The `n` most frequent templates (all when None), over all runs or in one run (those with records in it)."""
        if run is None:
            ranked = most_frequent(self.templates)
        else:
            ranked = most_frequent([tpl.in_run(run) for tpl in self.templates if tpl.runs[run].count])
        return ranked if n is None else ranked[: max(n, 0)]

    @property
    def metrics(self) -> Metrics:
        return Metrics.of(self.raw["metrics"])

    @property
    def values(self) -> list[t.TemplateValues] | None:
        return self.raw.get("values")

    @property
    def value_changes(self) -> list[t.TemplateValueChange] | None:
        return self.raw.get("value_changes")

    def warnings(self) -> list[str]:
        return self.run.warnings()

    # Reports and frames

    def _run_view(self, run: int | None) -> tuple[Run, list[Template]]:
        if run is None:
            return self.run, self.top()
        return self.runs[run], self.top(run=run)

    def report_data(self, run: int | None = None) -> t.ReportData:
        """The columns `tessera._core.render_report` takes for this result: one run (all runs as one when
        `run` is None), templates most frequent first."""
        summary, ranked = self._run_view(run)
        data: t.AnalysisReport = {
            "kind": "analysis",
            "run": {"name": summary.name, "records": summary.records, "unparsed": summary.unparsed},
            "templates": _report_columns(ranked, lambda tpl: tpl.count),
            "levels": _level_pairs(ranked),
            "warnings": summary.warnings(),
            "run_names": list(self.names) if run is None else [self.names[run]],
        }
        timelines = _sparkline_columns(self.raw["templates"], [tpl.id for tpl in ranked], run, self.bucket_seconds)
        if timelines is not None:
            data["templates"]["timelines"] = timelines
        return data

    def report(self, kind: ReportKind, *, top: int = DEFAULT_TOP, max_bytes: int = DEFAULT_MAX_BYTES,
               max_chars: int = DEFAULT_MAX_CHARS, run: int | None = None) -> str:
        """Renders a report: "github-summary" (Markdown within `max_bytes`), "chat-message" (within `max_chars`
        characters), "prometheus" (text exposition), listing `top` templates, or "html" (a page of every template).
        "junit" renders comparisons only: use `check` or `diff`."""
        return render_report(kind, self.report_data(run), top=top, max_bytes=max_bytes, max_chars=max_chars)

    def columns(self, run: int | None = None) -> dict[str, list[Any]]:
        """The templates as plain columns (`id`, `text`, `count`, `level`, `first`, `last`, `example`, and the
        records per level), in template order; one run's view when `run` is given."""
        if run is None:
            return _frame_rows(self.templates)
        return _frame_rows([tpl.in_run(run) for tpl in self.templates])

    def to_pandas(self, run: int | None = None) -> pandas.DataFrame:
        """The templates as a pandas DataFrame (needs pandas), `first` and `last` as UTC timestamps."""
        return _to_pandas(self.columns(run))

    def timeline(self, freq: str | None = None, run: int | None = None) -> pandas.DataFrame:
        """Records per time bucket and template (needs pandas): one row per bucket start (UTC), one column per
        template id, for run `run` or all runs added. The buckets are the engine's (`timeline=SECONDS` of the call,
        which this needs); `freq`, a pandas frequency such as "1h" or "1D", sums them into wider ones. Records
        without a time are in no bucket."""
        return _timeline_frame(self.raw["templates"], run, freq)

    def to_arrow(self, run: int | None = None) -> pyarrow.Table:
        """The templates as a pyarrow Table (needs pyarrow), `first` and `last` as UTC timestamps."""
        return _to_arrow(self.columns(run))

    def plot(self, top: int = 10, run: int | None = None, ax: Any = None) -> Any:
        """Draws the timelines of the `top` most frequent templates (needs matplotlib, and a result mined with
        `timeline=SECONDS`): records per time bucket, one line per template, for run `run` or all runs added, on the
        matplotlib axes `ax` or on a new figure. Returns the axes."""
        from tessera.results.plot import plot_timelines

        return plot_timelines(self.raw["templates"], self.top(top, run), run, ax, self.bucket_seconds)


class MatchResult(MineResult):
    """The result of `tessera.match`: the records of each run assigned to the templates of a saved state.
    `templates` are the state's templates with this call's counts, and for each token count with records that fitted
    none a template of that many wildcards counting them; `unmatched` gives those counts per run as
    `(token count, records)`."""

    def __init__(self, raw: t.MatchResult, names: Sequence[str] | None = None) -> None:
        super().__init__(raw, names)
        self.raw: t.MatchResult = raw

    @property
    def unmatched(self) -> list[list[tuple[int, int]]]:
        """Per run, `(token count, records)` for every token count with records that fitted no template."""
        return self.raw["unmatched"]

    @property
    def unmatched_records(self) -> int:
        """Records of all runs that fitted no template."""
        return sum(n for run in self.raw["unmatched"] for _, n in run)

    def top(self, n: int | None = None, run: int | None = None) -> list[Template]:
        # A saved state lists every template it knows; a match reports those that this call saw.
        ranked = [tpl for tpl in super().top(None, run) if tpl.count]
        return ranked if n is None else ranked[: max(n, 0)]


class CheckResult(MatchResult):
    """The result of `tessera.check`: a match plus `model` (the state's templates with the counts it saved) and
    `new_templates` (mined from the records that fitted none of them). `comparison()` sets the run against the
    state as a `DiffResult`; its reports are those of the comparison."""

    def __init__(self, raw: t.CheckResult, names: Sequence[str] | None = None, state_name: str = "state") -> None:
        super().__init__(raw, names)
        self.raw: t.CheckResult = raw
        self.state_name = state_name

    def _repr_html_(self) -> str:
        from tessera.results.html import NOTEBOOK_ROWS, notebook_table

        new = self.new_templates
        verdict = "passed" if self.passed else "failed"
        caption = (f"CheckResult against {self.state_name}: {verdict}, {self.run.records:,} records, "
                   f"{len(new):,} new templates, {self.run.unparsed:,} unparsed lines")
        return notebook_table(caption, ["level", "records", "new template"],
                              [[("level", tpl.level), ("num", tpl.count), ("code", tpl.text)]
                               for tpl in new[:NOTEBOOK_ROWS]], len(new) - NOTEBOOK_ROWS)

    @cached_property
    def model(self) -> list[Template]:
        return templates_of(self.raw["model"])

    @cached_property
    def new_templates(self) -> list[Template]:
        """The templates of the records that fitted no template of the state, most frequent first."""
        return most_frequent(templates_of(self.raw["new_templates"]))

    @cached_property
    def unparsed_templates(self) -> list[Template]:
        """Templates mined from the text of the lines the log format could not parse, most frequent first."""
        return most_frequent(templates_of(self.raw["unparsed_templates"]))

    def verdict(self, *, fail_on: str = "any", ignore: Iterable[Rule] = (), allow: int = 0,
                allow_unparsed: int = 0, allow_empty: bool = False) -> Verdict:
        """The gate's verdict on this check (`tessera.gate`): it fails on more than `allow` new templates at level
        `fail_on` or above or without a level (those that a rule of `ignore`, from `tessera.gate.read_ignore`,
        mutes are listed apart), on more than `allow_unparsed` lines the log format could not parse, and on a run
        without records unless `allow_empty`. The command line's exit status and every report follow it."""
        from tessera.gate import judge

        return judge(self.new_templates, fail_on=fail_on, rules=list(ignore), allow=allow,
                     unparsed=self.unparsed_templates, unparsed_lines=self.run.unparsed,
                     allow_unparsed=allow_unparsed, records=self.run.records, allow_empty=allow_empty)

    @property
    def passed(self) -> bool:
        """The verdict with its defaults: the runs held records, every one of which fitted a template of the state,
        and no line that the log format could not parse: nothing new and nothing unread."""
        return self.verdict().passed

    def comparison(self, *, ratio: float = DEFAULT_RATIO, min_count: int = DEFAULT_MIN_COUNT,
                   min_new_count: int = DEFAULT_MIN_NEW_COUNT) -> DiffResult:
        """The run (all runs as one) against the state: new templates are those mined from the unmatched records,
        disappeared ones the state's templates this run did not see, changed ones those whose share of the
        records moved by at least `ratio`."""
        model = [tpl for tpl in self.model if tpl.count]
        state_run = Run(self.state_name, 0, 0, sum(tpl.count for tpl in model), 0, 0, 0, 0, False, False, 0)
        # The records that fitted no template are counted twice by the engine: under a wildcard template of their
        # token count among `templates`, and mined apart in `new_templates`. The comparison takes the latter.
        known = {tpl.id for tpl in self.model}
        seen = [tpl for tpl in self.templates if tpl.count and tpl.id in known] + list(self.new_templates)
        return DiffResult.compare(model, state_run, seen, self.run, ratio=ratio, min_count=min_count,
                                  min_new_count=min_new_count)

    def report_data(self, run: int | None = None) -> t.ReportData:
        if run is not None:
            raise ValueError("a check is reported against its state as a whole: run must be None")
        return self.comparison().report_data()

    def report(self, kind: ReportKind, *, top: int = DEFAULT_TOP, max_bytes: int = DEFAULT_MAX_BYTES,
               max_chars: int = DEFAULT_MAX_CHARS, run: int | None = None, ratio: float = DEFAULT_RATIO,
               min_count: int = DEFAULT_MIN_COUNT, min_new_count: int = DEFAULT_MIN_NEW_COUNT,
               verdict: Verdict | None = None) -> str:
        """Renders a report of the run against the state (see `comparison`): any kind, "junit" included. The report
        follows `verdict` (by default `self.verdict()`, which `passed` answers): its failing test cases and its
        "Passed"/"Failed" headline are those of the verdict, the lines the format could not parse are listed as
        templates of their own text, and muted templates as warnings."""
        if run is not None:
            raise ValueError("a check is reported against its state as a whole: run must be None")
        return self.comparison(ratio=ratio, min_count=min_count, min_new_count=min_new_count).report(
            kind, top=top, max_bytes=max_bytes, max_chars=max_chars,
            verdict=self.verdict() if verdict is None else verdict)
