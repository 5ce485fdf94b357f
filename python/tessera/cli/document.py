"""The JSON document of every command (`--json`): one object on one line, in one shape for `mine`, `match`, `check`
and `diff`, so that a CI script reads every command the same way.

Every document has, in this order:

- `command`: "mine", "match", "check" or "diff";
- `passed` and `reasons` where the command gave a verdict (`check`, and `diff --fail-on-new`): whether the gate
  passed, and why it failed (empty when it passed); absent otherwise;
- `format`: the log format the records were read with (the engine request's `format` object);
- `runs`: one object per run with its counters (`name`, `files`, `lines`, `records`, `unparsed`, `out_of_range`,
  `untimed`, `bytes`, `decompressed_bytes`, `tz_aware`, `overflowed`, `evicted`);
- `unparsed`: the lines of all runs the log format could not parse;
- lists of template rows, each an object with the same fields in every command: `id`, `text`, `count` (records of
  all runs), `counts` (records per run, in run order), `level` (the most severe level of its records, null when
  none had one), `levels` (records per level), `first` and `last` (times of its first and last record, ISO 8601 in
  UTC, null when none had a time), `first_at` and `last_at` (the place of its first and last record as
  `file:line`), and `example` (its first record).

Then what each command adds: `mine` its `templates` (most frequent first) and, when asked for, `values` or
`value_changes`; `match` the `templates` of the state it hit (and, for each token count with records that fitted
none, a template of that many `<*>` counting them) and `unmatched`; `check` the `state`, `fail_on`, and the rows
`new` (with `failing`), `muted` (with `rule`, the ignore file's `file:line`), `unparsed_templates` (the unparsed
lines grouped as templates of their own text), `templates` (the state's templates it hit) and `pooled`; `mine`,
`match` and `check` end with the engine's `metrics` (strategy, threads, wall times); `diff` the rows `new`,
`disappeared` and `changed` (with `change`, `before`, `after`, `before_share`, `after_share` and `ratio`; `counts`
is then the records before and after), `unchanged`, and as a gate `fail_on` and `muted`. `unmatched` and `pooled`
are rows `{"run", "tokens", "records"}`: records of a run with that many tokens that fitted no template of the state
(`unmatched`), or that the overflow template of a state mined at its limit holds (`pooled`). A check whose input
could not be read has no runs, empty lists and null `metrics`, and fails for that reason.
"""

from __future__ import annotations

from dataclasses import asdict
from typing import TYPE_CHECKING, Any

from tessera.results.templates import Template, format_time, place_text

if TYPE_CHECKING:
    from collections.abc import Sequence

    from tessera.gate import Verdict
    from tessera.results import Change, CheckResult, DiffResult, MatchResult, MineResult, Run
    from tessera.types import LogFormat


def template_row(tpl: Template, counts: Sequence[int] | None = None, **extra: Any) -> dict[str, Any]:
    """A template as a row of every command's JSON; `counts` replaces its records per run."""
    return {"id": tpl.id, "text": tpl.text, "count": tpl.count,
            "counts": list(tpl.counts if counts is None else counts), "level": tpl.level, "levels": dict(tpl.levels),
            "first": format_time(tpl.first), "last": format_time(tpl.last), "first_at": place_text(tpl.first_at),
            "last_at": place_text(tpl.last_at), "example": tpl.example, **extra}


def change_row(c: Change, **extra: Any) -> dict[str, Any]:
    """A row of a comparison: the template over both runs, with its records before and after."""
    sides = [side for side in (c.before, c.after) if side is not None]
    tpl = Template.of_runs(c.id, c.text, tuple(r for side in sides for r in side.runs))
    return template_row(tpl, [c.before_count, c.after_count], change=c.change, before=c.before_count,
                        after=c.after_count, before_share=c.before_share, after_share=c.after_share, ratio=c.ratio,
                        **extra)


def counts_rows(names: Sequence[str], per_run: Sequence[Sequence[tuple[int, int]]]) -> list[dict[str, Any]]:
    """Per-run (token count, records) pairs as rows."""
    return [{"run": name, "tokens": tokens, "records": records}
            for name, pairs in zip(names, per_run) for tokens, records in pairs]


def _head(command: str, fmt: LogFormat | None, runs: Sequence[Run], verdict: Verdict | None) -> dict[str, Any]:
    head: dict[str, Any] = {"command": command}
    if verdict is not None:
        head["passed"] = verdict.passed
        head["reasons"] = list(verdict.reasons)
    head["format"] = fmt
    head["runs"] = [asdict(run) for run in runs]
    head["unparsed"] = sum(run.unparsed for run in runs)
    return head


def mine_document(result: MineResult, fmt: LogFormat) -> dict[str, Any]:
    doc = _head("mine", fmt, result.runs, None)
    doc["templates"] = [template_row(tpl) for tpl in result.top()]
    if result.values is not None:
        doc["values"] = result.values
    if result.value_changes is not None:
        doc["value_changes"] = result.value_changes
    doc["metrics"] = asdict(result.metrics)
    return doc


def match_document(result: MatchResult, fmt: LogFormat) -> dict[str, Any]:
    doc = _head("match", fmt, result.runs, None)
    doc["templates"] = [template_row(tpl) for tpl in result.top()]
    doc["unmatched"] = counts_rows(result.names, result.unmatched)
    doc["metrics"] = asdict(result.metrics)
    return doc


def check_document(result: CheckResult | None, verdict: Verdict, fmt: LogFormat, state: str,
                   fail_on: str) -> dict[str, Any]:
    """The document of a check; without a result (an input could not be read), with no runs and empty lists."""
    if result is None:
        doc = _head("check", fmt, [], verdict)
        doc.update(state={"path": state, "templates": None, "at_limit": None}, fail_on=fail_on, new=[], muted=[],
                   unparsed_templates=[], templates=[], pooled=[], metrics=None)
        return doc
    doc = _head("check", fmt, result.runs, verdict)
    pooled = result.raw.get("pooled")
    doc["state"] = {"path": state, "templates": len(result.model), "at_limit": pooled is not None}
    doc["fail_on"] = fail_on
    failing = {t.id for t in verdict.failing}
    muted = {t.id for t, _ in verdict.muted}
    doc["new"] = [template_row(t, failing=t.id in failing) for t in result.new_templates if t.id not in muted]
    doc["muted"] = [template_row(t, rule=rule.source) for t, rule in verdict.muted]
    doc["unparsed_templates"] = [template_row(t) for t in verdict.unparsed]
    known = {m.id for m in result.model}
    doc["templates"] = [template_row(t) for t in result.top() if t.id in known]
    doc["pooled"] = counts_rows(result.names, pooled or [])
    doc["metrics"] = asdict(result.metrics)
    return doc


def diff_document(result: DiffResult, fmt: LogFormat, verdict: Verdict | None, fail_on: str | None) -> dict[str, Any]:
    doc = _head("diff", fmt, [result.before, result.after], verdict)
    new = result.new
    if verdict is not None:
        doc["fail_on"] = fail_on
        muted = {t.id: rule.source for t, rule in verdict.muted}
        failing = {t.id for t in verdict.failing}
        doc["new"] = [change_row(c, failing=c.id in failing) for c in new if c.id not in muted]
        doc["muted"] = [change_row(c, rule=muted[c.id]) for c in new if c.id in muted]
    else:
        doc["new"] = [change_row(c) for c in new]
    doc["disappeared"] = [change_row(c) for c in result.disappeared]
    doc["changed"] = [change_row(c) for c in result.changed]
    doc["unchanged"] = result.unchanged
    return doc
