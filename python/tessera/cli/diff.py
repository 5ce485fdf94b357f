"""`tessera diff`: compares two runs, mined in one call."""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import TYPE_CHECKING, Any

from tessera.cli.options import (
    MATCHERS,
    Parser,
    UsageError,
    add_format_options,
    add_miner_options,
    add_output_options,
    positive_number,
    share,
    whole,
)
from tessera.cli.gate import (
    Verdict,
    add_gate_options,
    annotation_place,
    workflow_commands,
    fail_level,
    gate_columns,
    ignore_rules,
    judge,
)
from tessera.cli.output import progress_for, report_targets, write_reports
from tessera.cli.settings import key_fields, log_format, miner_options
from tessera.console import Output, diff_summary
from tessera.defaults import DEFAULT_MATCHER, DEFAULT_MIN_COUNT, DEFAULT_MIN_NEW_COUNT, DEFAULT_RATIO

if TYPE_CHECKING:
    from tessera.results import Change, DiffResult


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    diff = sub.add_parser("diff", help="compare two runs: new, disappeared and changed templates")
    diff.add_argument("paths", nargs="+", metavar="BEFORE", help="log files of the earlier run")
    diff.add_argument("--after", nargs="+", required=True, metavar="AFTER", help="log files of the later run")
    compare = diff.add_argument_group("comparison")
    compare.add_argument("--matcher", choices=MATCHERS, default=DEFAULT_MATCHER,
                         help="pairs templates that exist in one run only, so that a reworded message counts as "
                              "changed: exact (none), token_subset, jaccard, jaccard_idf, overlap (these three "
                              f"need --threshold) or rules (needs --rule); default {DEFAULT_MATCHER}")
    compare.add_argument("--threshold", type=share, default=None, metavar="X",
                         help="similarity a pair needs for jaccard, jaccard_idf and overlap (0 to 1)")
    compare.add_argument("--rule", nargs=2, action="append", metavar=("BEFORE", "AFTER"),
                         help="rules matcher: a template text of the earlier run and the one it became "
                              "(repeatable)")
    compare.add_argument("--ratio", type=positive_number, default=DEFAULT_RATIO, metavar="X",
                         help="a template in both runs changed when its share of the records moved by this "
                              f"factor, up or down (default {DEFAULT_RATIO:g})")
    compare.add_argument("--min-count", type=whole(0), default=DEFAULT_MIN_COUNT, metavar="N",
                         help=f"records a changed template needs in one of the runs (default {DEFAULT_MIN_COUNT})")
    compare.add_argument("--min-new-count", type=whole(0), default=DEFAULT_MIN_NEW_COUNT, metavar="N",
                         help=f"records a new or disappeared template needs (default {DEFAULT_MIN_NEW_COUNT})")
    add_format_options(diff)
    add_miner_options(diff)
    add_output_options(diff, "templates of each list", gate=True)
    gate = add_gate_options(diff, allow=False)
    gate.add_argument("--fail-on-new", nargs="?", type=fail_level, const="any", default=None, metavar="LEVEL",
                      help="make the diff a gate: exit 1 when a new template of the later run is at LEVEL or above "
                           "or has no level (LEVEL: any, the default, or TRACE to FATAL), unless an ignore rule "
                           "mutes it; --fail-on sets the level too")


def diff_json(result: DiffResult, verdict: Verdict | None = None) -> dict[str, Any]:
    """The comparison as JSON: both runs' counters and the three lists, most significant first; as a gate, the
    verdict (`passed`, `reasons`) and each new template's `failing` flag, with the muted ones apart."""
    from dataclasses import asdict

    def row(c: Change) -> dict[str, Any]:
        return {"id": c.id, "text": c.text, "level": c.level, "before": c.before_count, "after": c.after_count,
                "before_share": c.before_share, "after_share": c.after_share, "ratio": c.ratio,
                "first": c.template.first, "last": c.template.last}

    gate: dict[str, Any] = {}
    new = [row(c) for c in result.new]
    if verdict is not None:
        failing = {t.id for t in verdict.failing}
        muted = {t.id: rule.source for t, rule in verdict.muted}
        gate = {"passed": verdict.passed, "reasons": verdict.reasons,
                "muted": [{**r, "rule": muted[r["id"]]} for r in new if r["id"] in muted]}
        new = [{**r, "failing": r["id"] in failing} for r in new if r["id"] not in muted]
    return {
        "command": "diff",
        **gate,
        "before": asdict(result.before),
        "after": asdict(result.after),
        "new": new,
        "disappeared": [row(c) for c in result.disappeared],
        "changed": [row(c) for c in result.changed],
        "unchanged": result.unchanged,
    }


def run(args: argparse.Namespace) -> int:
    import tessera.api
    from tessera.results import render_report

    targets = report_targets(args)
    if args.matcher in ("jaccard", "jaccard_idf", "overlap") and args.threshold is None:
        raise UsageError(f"the {args.matcher} matcher needs --threshold")
    if args.matcher == "rules" and not args.rule:
        raise UsageError("the rules matcher needs --rule BEFORE AFTER")
    before, after = list(args.paths), list(args.after)
    fmt = key_fields(args, log_format(args, before))
    progress = progress_for(before + after, args)
    started = time.monotonic()
    try:
        result = tessera.api.diff(
            before, after, matcher=args.matcher, threshold=args.threshold,
            rules=[tuple(r) for r in args.rule] if args.rule else None, ratio=args.ratio, min_count=args.min_count,
            min_new_count=args.min_new_count, format=fmt, **miner_options(args), progress=progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    verdict = None
    if args.fail_on_new is not None or args.ignore:
        level = args.fail_on if args.fail_on != "any" else args.fail_on_new or "any"
        verdict = judge([c.template for c in result.new], fail_on=level, rules=ignore_rules(args),
                        allow_unparsed=None)
    status = verdict.exit_status if verdict is not None and args.fail_on_new is not None else 0

    def render(kind: str) -> str:
        if kind == "github-annotations":
            if verdict is None:
                raise UsageError("the github-annotations report needs --fail-on-new")
            return workflow_commands(verdict, annotation_place(after[0]))
        if verdict is None:
            return result.report(kind, top=args.top)  # type: ignore[arg-type]
        return render_report(kind, gate_columns(dict(result.report_data()), verdict), top=args.top)

    if write_reports(targets, render):
        return status
    if args.json:
        json.dump(diff_json(result, verdict), sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        diff_summary(Output(), result, args.top, wall)
        if verdict is not None and args.fail_on_new is not None:
            Output().line("verdict    passed" if verdict.passed else "verdict    FAILED: " + "; ".join(verdict.reasons))
    return status
