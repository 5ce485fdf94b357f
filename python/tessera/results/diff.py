"""The result of `tessera.diff`: the new, disappeared and changed templates of two runs."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, cast

from tessera import _core
from tessera.defaults import DEFAULT_MATCHER, DEFAULT_MIN_COUNT, DEFAULT_MIN_NEW_COUNT, DEFAULT_RATIO
from tessera.results.frames import _to_arrow, _to_pandas
from tessera.results.reports import (
    DEFAULT_MAX_BYTES,
    DEFAULT_MAX_CHARS,
    DEFAULT_TOP,
    ReportKind,
    examples_of,
    render_report,
)
from tessera.results.templates import Run, Template, format_time, place_text

if TYPE_CHECKING:
    import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]

    from collections.abc import Iterable

    from tessera import types as t
    from tessera.gate import Rule, Verdict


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

    def _repr_html_(self) -> str:
        from tessera.results.html import NOTEBOOK_ROWS, notebook_table

        rows = [*self.new, *self.changed, *self.disappeared]
        caption = (f"DiffResult {self.before.name} -> {self.after.name}: {len(self.new):,} new, "
                   f"{len(self.disappeared):,} disappeared, {len(self.changed):,} changed, {self.unchanged:,} "
                   "unchanged")
        return notebook_table(caption, ["change", "level", self.before.name, self.after.name, "ratio", "template"],
                              [[("text", c.change), ("level", c.level), ("num", c.before_count),
                                ("num", c.after_count), ("text", None if c.ratio is None else f"{c.ratio:.2f}"),
                                ("code", c.text)] for c in rows[:NOTEBOOK_ROWS]], len(rows) - NOTEBOOK_ROWS)

    @classmethod
    def compare(cls, before: Sequence[Template], before_run: Run, after: Sequence[Template], after_run: Run, *,
                ratio: float = DEFAULT_RATIO, min_count: int = DEFAULT_MIN_COUNT,
                min_new_count: int = DEFAULT_MIN_NEW_COUNT, matcher: str = DEFAULT_MATCHER,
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
                "first_at": [place_text(c.template.first_at) for c in rows],
                "last_at": [place_text(c.template.last_at) for c in rows],
                "examples": [examples_of(c.after, c.before) for c in rows],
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

    def verdict(self, *, fail_on: str = "any", ignore: Iterable[Rule] = ()) -> Verdict:
        """The comparison as a gate (`tessera.gate`): it fails on a new template of the later run at level
        `fail_on` or above or without a level, unless a rule of `ignore` mutes it."""
        from tessera.gate import judge

        return judge([c.template for c in self.new], fail_on=fail_on, rules=list(ignore), allow_unparsed=None)

    def report(self, kind: ReportKind, *, top: int = DEFAULT_TOP, max_bytes: int = DEFAULT_MAX_BYTES,
               max_chars: int = DEFAULT_MAX_CHARS, verdict: Verdict | None = None) -> str:
        """Renders a report of the comparison: "github-summary", "junit", "chat-message", "prometheus" or "html".
        With a `verdict` (see `verdict()`), the report fails exactly what it fails; without one, the JUnit report
        fails the new templates at WARN or above."""
        data: Any = self.report_data()
        if verdict is not None:
            from tessera.gate import gate_columns

            data = gate_columns(dict(data), verdict)
        return render_report(kind, data, top=top, max_bytes=max_bytes, max_chars=max_chars)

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
