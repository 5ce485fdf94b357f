"""Result objects of the Python API: templates, run summaries, and the results of `mine`, `match`, `check` and
`diff`, with their reports and data frames.

Each result wraps the dict that the engine returned (kept as `raw`) and builds its template objects on first use,
so a caller that only wants the counts or a report pays nothing for objects it never looks at.

Constructor contract (other modules, such as a scale-out `mine`, build these from engine dicts):

- `MineResult(raw, names=None)`: `raw` is a result dict in the layout of `tessera._core.mine` (`runs`,
  `templates`, `metrics`, `level_names`, optionally `values` or `value_changes`); `names` names its runs (one
  per entry of `raw["runs"]`; default "run 1", "run 2", ...).
- `MatchResult(raw, names=None)`: the same, for the layout of `match_state` (with `unmatched`).
- `CheckResult(raw, names=None, state_name="state")`: the layout of `check_state` (with `model` and
  `new_templates`); `state_name` names the saved state in reports.
- `DiffResult` is built by `tessera.diff` or `DiffResult.compare(...)`.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from functools import cached_property
from typing import TYPE_CHECKING, Any, Literal, Union, cast

from tessera import _core

if TYPE_CHECKING:
    import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]

    from tessera import types as t

__all__ = [
    "LEVELS",
    "Change",
    "CheckResult",
    "DiffResult",
    "Metrics",
    "MatchResult",
    "MineResult",
    "ReportKind",
    "Run",
    "Template",
    "TemplateRun",
    "format_time",
    "to_datetime",
]

LEVELS = ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL")
ReportKind = Literal["github-summary", "junit", "chat-message", "prometheus"]
REPORT_KINDS: tuple[ReportKind, ...] = ("github-summary", "junit", "chat-message", "prometheus")

# A GitHub job summary is refused above 1 MiB per step; a chat message is kept to what chat tools show whole.
DEFAULT_MAX_BYTES = 1 << 20
DEFAULT_MAX_CHARS = 4000
DEFAULT_TOP = 10

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def to_datetime(micros: int | None) -> datetime | None:
    """An engine time (microseconds since the epoch, UTC) as an aware datetime; None stays None. Times outside
    the years 1 to 9999 cannot be a datetime and give None."""
    if micros is None:
        return None
    try:
        return _EPOCH + timedelta(microseconds=micros)
    except OverflowError:
        return None


def format_time(micros: int | None) -> str | None:
    """An engine time as ISO 8601 text in UTC ("2024-05-01T12:00:00.250000Z"); None stays None."""
    moment = to_datetime(micros)
    if moment is None:
        return None if micros is None else str(micros)
    return moment.isoformat().replace("+00:00", "Z")


def _most_severe(levels: Mapping[str, int]) -> str | None:
    for name in reversed(LEVELS):
        if levels.get(name):
            return name
    return None


def _need(module: str, extra: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{what} needs {module}, which is not installed: pip install 'tessera[{extra}]' "
                          f"(or pip install {module})") from None


# ---------------------------------------------------------------------------------------------------------------
# Templates and runs


@dataclass(frozen=True)
class TemplateRun:
    """What one template counted in one run."""

    count: int
    levels: dict[str, int]
    level: str | None
    first: int | None
    last: int | None
    example: str | None

    @property
    def first_time(self) -> datetime | None:
        return to_datetime(self.first)

    @property
    def last_time(self) -> datetime | None:
        return to_datetime(self.last)


@dataclass(frozen=True)
class Template:
    """A template with its counts over all runs of its result, and per run in `runs`.

    `count` is the records of all runs; `levels` the records per level name (only non-zero levels, in severity
    order) and `level` the most severe of them; `first` and `last` the earliest and latest record time in
    microseconds since the epoch (UTC; `first_time` and `last_time` give datetimes), None when no record had a
    time; `example` the raw text of the first record of the earliest run that kept one."""

    id: str
    text: str
    count: int
    levels: dict[str, int]
    level: str | None
    first: int | None
    last: int | None
    example: str | None
    runs: tuple[TemplateRun, ...] = field(repr=False)

    @property
    def counts(self) -> tuple[int, ...]:
        """Records per run, in run order."""
        return tuple(r.count for r in self.runs)

    @property
    def first_time(self) -> datetime | None:
        return to_datetime(self.first)

    @property
    def last_time(self) -> datetime | None:
        return to_datetime(self.last)

    def in_run(self, run: int) -> Template:
        """The template as seen by one run alone."""
        r = self.runs[run]
        return Template(self.id, self.text, r.count, r.levels, r.level, r.first, r.last, r.example, (r,))

    @staticmethod
    def of_runs(id: str, text: str, runs: tuple[TemplateRun, ...]) -> Template:
        """A template whose totals are summed over `runs`."""
        if len(runs) == 1:
            r = runs[0]
            return Template(id, text, r.count, r.levels, r.level, r.first, r.last, r.example, runs)
        levels: dict[str, int] = {}
        for name in LEVELS:
            n = sum(r.levels.get(name, 0) for r in runs)
            if n:
                levels[name] = n
        firsts = [r.first for r in runs if r.first is not None]
        lasts = [r.last for r in runs if r.last is not None]
        example = next((r.example for r in runs if r.example is not None), None)
        return Template(id, text, sum(r.count for r in runs), levels, _most_severe(levels),
                        min(firsts) if firsts else None, max(lasts) if lasts else None, example, runs)


def templates_of(columns: t.TemplateColumns) -> list[Template]:
    """Template objects of the engine's template columns, in column order."""
    per_run = columns["runs"]
    out: list[Template] = []
    for i, (tid, text) in enumerate(zip(columns["ids"], columns["texts"])):
        runs = tuple(TemplateRun(r["counts"][i], r["levels"][i], r["level"][i], r["first"][i], r["last"][i],
                                 r["examples"][i]) for r in per_run)
        out.append(Template.of_runs(tid, text, runs))
    return out


def most_frequent(templates: Sequence[Template]) -> list[Template]:
    """Most records first; equal counts in text order (the byte order of the UTF-8 texts)."""
    return sorted(templates, key=lambda tpl: (-tpl.count, tpl.text))


@dataclass(frozen=True)
class Run:
    """The counters of one run: its inputs, their size on disk and decompressed, the lines and records read, what
    could not be used, and whether the miner reached its template limit."""

    name: str
    files: int
    lines: int
    records: int
    unparsed: int
    out_of_range: int
    untimed: int
    bytes: int
    tz_aware: bool
    overflowed: bool
    evicted: int
    # The input decoded: decompressed for gzip and zstd files, what standard input delivered; `bytes` is the
    # size on disk.
    decompressed_bytes: int = 0

    @classmethod
    def of(cls, name: str, raw: t.RunSummary) -> Run:
        return cls(name, raw["files"], raw["lines"], raw["records"], raw["unparsed"], raw["out_of_range"],
                   raw["untimed"], raw["bytes"], raw["tz_aware"], raw["overflowed"], raw["evicted"],
                   raw["decompressed_bytes"])

    @classmethod
    def combined(cls, name: str, runs: Sequence[Run]) -> Run:
        """One run standing for several: counters added, flags joined."""
        return cls(name, sum(r.files for r in runs), sum(r.lines for r in runs), sum(r.records for r in runs),
                   sum(r.unparsed for r in runs), sum(r.out_of_range for r in runs), sum(r.untimed for r in runs),
                   sum(r.bytes for r in runs), any(r.tz_aware for r in runs), any(r.overflowed for r in runs),
                   sum(r.evicted for r in runs), sum(r.decompressed_bytes for r in runs))

    def warnings(self) -> list[str]:
        out = []
        if self.overflowed:
            out.append("the template limit was reached: some records were counted in overflow templates")
        if self.evicted:
            out.append(f"{self.evicted:,} templates were evicted to stay within the template limit")
        return out


@dataclass(frozen=True)
class Metrics:
    """How the engine ran the call: strategy, worker threads, work items and wall times in seconds."""

    engine: str
    strategy: str
    threads: int
    chunks: int
    wall_total_s: float
    wall_mine_s: float
    wall_merge_s: float
    wall_recount_s: float
    wall_freeze_s: float

    @classmethod
    def of(cls, raw: t.EngineMetrics) -> Metrics:
        return cls(raw["engine"], raw["strategy"], raw["threads"], raw["chunks"], raw["wall_total_s"],
                   raw["wall_mine_s"], raw["wall_merge_s"], raw["wall_recount_s"], raw["wall_freeze_s"])


# ---------------------------------------------------------------------------------------------------------------
# Report data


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
    if before is not None:
        columns["before"] = [before(r) for r in rows]
    if ratios is not None:
        columns["ratios"] = list(ratios)
    return columns


def _options(kind: str, top: int, max_bytes: int, max_chars: int) -> t.ReportOptions:
    if kind not in REPORT_KINDS:
        raise ValueError(f"unknown report {kind!r}: one of {', '.join(REPORT_KINDS)}")
    options: t.ReportOptions = {"top": top}
    if kind == "github-summary":
        options["max_bytes"] = max_bytes
    elif kind == "chat-message":
        options["max_chars"] = max_chars
    return options


def _level_pairs(templates: Sequence[Template]) -> list[tuple[str, int]]:
    totals = dict.fromkeys(LEVELS, 0)
    for tpl in templates:
        for name, n in tpl.levels.items():
            totals[name] += n
    return [(name, n) for name, n in totals.items() if n]


def _frame_rows(templates: Sequence[Template]) -> dict[str, list[Any]]:
    columns: dict[str, list[Any]] = {"id": [], "text": [], "count": [], "level": [], "first": [], "last": [],
                                     "example": []}
    for name in LEVELS:
        columns[name] = []
    for tpl in templates:
        columns["id"].append(tpl.id)
        columns["text"].append(tpl.text)
        columns["count"].append(tpl.count)
        columns["level"].append(tpl.level)
        columns["first"].append(tpl.first)
        columns["last"].append(tpl.last)
        columns["example"].append(tpl.example)
        for name in LEVELS:
            columns[name].append(tpl.levels.get(name, 0))
    return columns


def _to_pandas(columns: Mapping[str, list[Any]]) -> pandas.DataFrame:
    pd = _need("pandas", "pandas", "to_pandas()")
    frame: pandas.DataFrame = pd.DataFrame(dict(columns))
    for name in ("first", "last"):
        if name in frame.columns:
            # Microseconds since the epoch; absent times become NaT.
            frame[name] = pd.to_datetime(pd.array(columns[name], dtype="Int64"), unit="us", utc=True)
    return frame


_ARROW_INTS = {"count", "before", "after", *LEVELS}


def _to_arrow(columns: Mapping[str, list[Any]]) -> pyarrow.Table:
    pa = _need("pyarrow", "arrow", "to_arrow()")
    arrays = {}
    for name, values in columns.items():
        if name in ("first", "last"):
            arrays[name] = pa.array(values, type=pa.timestamp("us", tz="UTC"))
        elif name in _ARROW_INTS:
            arrays[name] = pa.array(values, type=pa.uint64())
        else:
            arrays[name] = pa.array(values)
    table: pyarrow.Table = pa.table(arrays)
    return table


# ---------------------------------------------------------------------------------------------------------------
# Results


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

    def __repr__(self) -> str:
        return (f"<{type(self).__name__}: {len(self.runs)} run(s), {self.records:,} records, "
                f"{len(self.raw['templates']['ids']):,} templates>")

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
        }
        return data

    def report(self, kind: ReportKind, *, top: int = DEFAULT_TOP, max_bytes: int = DEFAULT_MAX_BYTES,
               max_chars: int = DEFAULT_MAX_CHARS, run: int | None = None) -> str:
        """Renders a report: "github-summary" (Markdown within `max_bytes`), "chat-message" (within `max_chars`
        characters) or "prometheus" (text exposition), listing `top` templates. "junit" renders comparisons only:
        use `check` or `diff`."""
        return _core.render_report(kind, self.report_data(run), _options(kind, top, max_bytes, max_chars))

    def columns(self, run: int | None = None) -> dict[str, list[Any]]:
        """The templates as plain columns (`id`, `text`, `count`, `level`, `first`, `last`, `example`, and the
        records per level), in template order; one run's view when `run` is given."""
        if run is None:
            return _frame_rows(self.templates)
        return _frame_rows([tpl.in_run(run) for tpl in self.templates])

    def to_pandas(self, run: int | None = None) -> pandas.DataFrame:
        """The templates as a pandas DataFrame (needs pandas), `first` and `last` as UTC timestamps."""
        return _to_pandas(self.columns(run))

    def to_arrow(self, run: int | None = None) -> pyarrow.Table:
        """The templates as a pyarrow Table (needs pyarrow), `first` and `last` as UTC timestamps."""
        return _to_arrow(self.columns(run))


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

    @cached_property
    def model(self) -> list[Template]:
        return templates_of(self.raw["model"])

    @cached_property
    def new_templates(self) -> list[Template]:
        """The templates of the records that fitted no template of the state, most frequent first."""
        return most_frequent(templates_of(self.raw["new_templates"]))

    @property
    def passed(self) -> bool:
        """Whether every record fitted a template of the state."""
        return not self.raw["new_templates"]["ids"]

    def comparison(self, *, ratio: float = 2.0, min_count: int = 10, min_new_count: int = 1) -> DiffResult:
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
               max_chars: int = DEFAULT_MAX_CHARS, run: int | None = None, ratio: float = 2.0, min_count: int = 10,
               min_new_count: int = 1) -> str:
        """Renders a report of the run against the state (see `comparison`): any of the four kinds, "junit"
        included (every new WARN+ template is a failing test case)."""
        if run is not None:
            raise ValueError("a check is reported against its state as a whole: run must be None")
        return self.comparison(ratio=ratio, min_count=min_count, min_new_count=min_new_count).report(
            kind, top=top, max_bytes=max_bytes, max_chars=max_chars)


@dataclass(frozen=True)
class Change:
    """A row of a comparison: a new, disappeared or changed template. `before` and `after` are the template as
    each run saw it (None on the side where it is absent); shares are its part of that run's records."""

    change: Literal["new", "disappeared", "changed"]
    before: Template | None
    after: Template | None
    before_share: float
    after_share: float
    ratio: float | None

    @property
    def template(self) -> Template:
        """The template as the later run saw it, or the earlier one's for a disappeared template."""
        return cast(Template, self.after if self.after is not None else self.before)

    @property
    def text(self) -> str:
        return self.template.text

    @property
    def id(self) -> str:
        return self.template.id

    @property
    def level(self) -> str | None:
        return self.template.level

    @property
    def before_count(self) -> int:
        return self.before.count if self.before is not None else 0

    @property
    def after_count(self) -> int:
        return self.after.count if self.after is not None else 0


class DiffResult:
    """A comparison of two runs: `new`, `disappeared` and `changed` templates (each most significant first) and
    the number of `unchanged` ones; `before` and `after` are the runs' summaries."""

    def __init__(self, before: Run, after: Run, new: list[Change], disappeared: list[Change],
                 changed: list[Change], unchanged: int) -> None:
        self.before = before
        self.after = after
        self.new = new
        self.disappeared = disappeared
        self.changed = changed
        self.unchanged = unchanged

    def __repr__(self) -> str:
        return (f"<DiffResult: {len(self.new)} new, {len(self.disappeared)} disappeared, {len(self.changed)} "
                f"changed, {self.unchanged} unchanged>")

    @classmethod
    def compare(cls, before: Sequence[Template], before_run: Run, after: Sequence[Template], after_run: Run, *,
                ratio: float = 2.0, min_count: int = 10, min_new_count: int = 1, matcher: str = "exact",
                threshold: float | None = None, rules: Sequence[tuple[str, str]] | None = None) -> DiffResult:
        """Classifies the templates of two runs with `tessera._core.compare_runs` (the matcher pairs templates
        that exist in one run only; see `tessera._core.match_templates`)."""
        new, gone, changed, unchanged = _core.compare_runs(
            [tpl.text for tpl in before], [tpl.count for tpl in before], before_run.records,
            [tpl.text for tpl in after], [tpl.count for tpl in after], after_run.records,
            ratio, min_count, min_new_count, matcher, threshold, rules)

        def share(count: int, total: int) -> float:
            return count / total if total else 0.0

        return cls(
            before_run, after_run,
            [Change("new", None, after[i], 0.0, share(after[i].count, after_run.records), None) for i in new],
            [Change("disappeared", before[i], None, share(before[i].count, before_run.records), 0.0, None)
             for i in gone],
            [Change("changed", before[b], after[a], bs, as_, r) for b, a, bs, as_, r in changed],
            unchanged,
        )

    @property
    def has_changes(self) -> bool:
        return bool(self.new or self.disappeared or self.changed)

    def new_alerts(self) -> list[Change]:
        """The new templates at level WARN or above."""
        return [c for c in self.new if c.level in ("WARN", "ERROR", "FATAL")]

    def warnings(self) -> list[str]:
        return self.before.warnings() + self.after.warnings()

    def report_data(self) -> t.DiffReport:
        """The columns `tessera._core.render_report` takes for this comparison."""

        def columns(rows: list[Change], with_ratio: bool = False) -> t.ReportColumns:
            out: t.ReportColumns = {
                "texts": [c.text for c in rows],
                "ids": [c.id for c in rows],
                "levels": [c.level for c in rows],
                "before": [c.before_count for c in rows],
                "after": [c.after_count for c in rows],
                "first": [format_time(c.template.first) for c in rows],
                "last": [format_time(c.template.last) for c in rows],
            }
            if with_ratio:
                out["ratios"] = [c.ratio for c in rows]
            return out

        return {
            "kind": "diff",
            "before": {"name": self.before.name, "records": self.before.records, "unparsed": self.before.unparsed},
            "after": {"name": self.after.name, "records": self.after.records, "unparsed": self.after.unparsed},
            "new": columns(self.new),
            "changed": columns(self.changed, with_ratio=True),
            "disappeared": columns(self.disappeared),
            "unchanged": self.unchanged,
            "warnings": self.warnings(),
        }

    def report(self, kind: ReportKind, *, top: int = DEFAULT_TOP, max_bytes: int = DEFAULT_MAX_BYTES,
               max_chars: int = DEFAULT_MAX_CHARS) -> str:
        """Renders a report of the comparison: "github-summary", "junit", "chat-message" or "prometheus"."""
        return _core.render_report(kind, self.report_data(), _options(kind, top, max_bytes, max_chars))

    def columns(self) -> dict[str, list[Any]]:
        """One row per new, changed and disappeared template: `change`, `id`, `text`, `level`, `before`, `after`,
        `before_share`, `after_share`, `ratio`, `first`, `last`."""
        out: dict[str, list[Any]] = {k: [] for k in ("change", "id", "text", "level", "before", "after",
                                                       "before_share", "after_share", "ratio", "first", "last")}
        for c in [*self.new, *self.changed, *self.disappeared]:
            for key, value in (("change", c.change), ("id", c.id), ("text", c.text), ("level", c.level),
                               ("before", c.before_count), ("after", c.after_count),
                               ("before_share", c.before_share), ("after_share", c.after_share),
                               ("ratio", c.ratio), ("first", c.template.first), ("last", c.template.last)):
                out[key].append(value)
        return out

    def to_pandas(self) -> pandas.DataFrame:
        """The rows of `columns()` as a pandas DataFrame (needs pandas)."""
        return _to_pandas(self.columns())

    def to_arrow(self) -> pyarrow.Table:
        """The rows of `columns()` as a pyarrow Table (needs pyarrow)."""
        return _to_arrow(self.columns())


AnyResult = Union[MineResult, MatchResult, CheckResult, DiffResult]
