"""Templates and runs as the results show them: a template's counts over all runs and per run, a run's counters,
the engine's metrics, and engine times as datetimes."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any, cast

from tessera._engine_rules import LEVELS
from tessera._engine_rules import most_severe as _most_severe

if TYPE_CHECKING:
    from tessera import types as t

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)

# Where a record is: its file, its line number (from 1) and the byte offset of that line in the decoded stream.
Place = tuple[str, int, int]


def place_text(place: Place | None) -> str | None:
    """A place as `file:line`, as editors and CI annotations read it; None stays None."""
    return None if place is None else f"{place[0]}:{place[1]}"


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


@dataclass(frozen=True)
class TemplateRun:
    """What one template counted in one run."""

    count: int
    levels: dict[str, int]
    level: str | None
    first: int | None
    last: int | None
    example: str | None
    # The places of the run's first and last record, when the call asked for `locations`.
    first_at: Place | None = None
    last_at: Place | None = None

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
    time; `example` the raw text of the first record of the earliest run that kept one. `first_at` and `last_at`
    are the places of the first record of the earliest run and of the last record of the latest run that has one,
    when the call asked for `locations` (None otherwise)."""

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
    def first_at(self) -> Place | None:
        return next((r.first_at for r in self.runs if r.first_at is not None), None)

    @property
    def last_at(self) -> Place | None:
        return next((r.last_at for r in reversed(self.runs) if r.last_at is not None), None)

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

    def _repr_html_(self) -> str:
        from tessera.results.html import notebook_table, sparkline

        per_run = ", ".join(f"{n:,}" for n in self.counts)
        spark = sparkline(self.counts)
        rows: list[list[tuple[str, Any]]] = [
            [("text", "text"), ("code", self.text)], [("text", "records"), ("num", self.count)],
            [("text", "level"), ("level", self.level)], [("text", "first"), ("text", format_time(self.first))],
            [("text", "last"), ("text", format_time(self.last))]]
        if self.first_at is not None or self.last_at is not None:
            rows += [[("text", "first at"), ("code", place_text(self.first_at))],
                     [("text", "last at"), ("code", place_text(self.last_at))]]
        if len(self.runs) > 1:
            rows.append([("text", "per run"), ("text", f"{per_run}  {spark}")])
        rows.append([("text", "example"), ("code", self.example)])
        return notebook_table(f"template {self.id}", ["", ""], rows)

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
                                 r["examples"][i], _place(r, "first_at", i), _place(r, "last_at", i))
                     for r in per_run)
        out.append(Template.of_runs(tid, text, runs))
    return out


def _place(run: t.TemplateRunColumns, key: str, i: int) -> Place | None:
    """The place of template `i` in a run's `first_at` or `last_at` column, None when the call did not ask for
    places or the template has none."""
    places = cast("list[Place | None] | None", cast("dict[str, Any]", run).get(key))
    if places is None or places[i] is None:
        return None
    path, line, offset = cast(Place, places[i])
    return (path, line, offset)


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
