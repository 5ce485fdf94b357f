"""`tessera diff`: compares two runs, mined in one call."""

from __future__ import annotations

import argparse
import time

from tessera.cli.options import (
    MATCHERS,
    Parser,
    UsageError,
    add_format_options,
    add_input_options,
    add_miner_options,
    add_output_options,
    add_time_options,
    positive_number,
    share,
    whole,
)
from tessera.cli.document import diff_document
from tessera.cli.gate import add_gate_options, fail_level, ignore_rules, workflow_commands
from tessera.cli.output import progress_for, report_targets, tracking, write_json, write_reports
from tessera.cli.settings import input_files, key_fields, log_format, miner_options, run_name
from tessera.console import Output, diff_summary
from tessera.defaults import DEFAULT_MATCHER, DEFAULT_MIN_COUNT, DEFAULT_MIN_NEW_COUNT, DEFAULT_RATIO


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    diff = sub.add_parser("diff", help="compare two runs: new, disappeared and changed templates")
    diff.add_argument("paths", nargs="+", metavar="BEFORE", help="log files, directories or globs of the earlier run")
    diff.add_argument("--after", nargs="+", required=True, metavar="AFTER",
                      help="log files, directories or globs of the later run")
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
    add_input_options(diff)
    add_format_options(diff)
    add_miner_options(diff)
    add_time_options(diff)
    add_output_options(diff, "templates of each list", gate=True)
    gate = add_gate_options(diff, allow=False)
    gate.add_argument("--fail-on-new", nargs="?", type=fail_level, const="any", default=None, metavar="LEVEL",
                      help="make the diff a gate: exit 1 when a new template of the later run is at LEVEL or above "
                           "or has no level (LEVEL: any, the default, or TRACE to FATAL), unless an ignore rule "
                           "mutes it; --fail-on sets the level too")


def run(args: argparse.Namespace) -> int:
    import tessera.api

    targets = report_targets(args)
    if args.matcher in ("jaccard", "jaccard_idf", "overlap") and args.threshold is None:
        raise UsageError(f"the {args.matcher} matcher needs --threshold")
    if args.ignore and args.fail_on_new is None:
        raise UsageError("--ignore mutes templates of a gate: give --fail-on-new")
    if args.matcher == "rules" and not args.rule:
        raise UsageError("the rules matcher needs --rule BEFORE AFTER")
    before, after = input_files(args, args.paths), input_files(args, args.after)
    names = [run_name(args.paths), run_name(args.after)]
    fmt = key_fields(args, log_format(args, before))
    progress = progress_for(before + after, args)
    started = time.monotonic()
    try:
        result = tessera.api.diff(
            before, after, matcher=args.matcher, threshold=args.threshold,
            rules=[tuple(r) for r in args.rule] if args.rule else None, ratio=args.ratio, min_count=args.min_count,
            min_new_count=args.min_new_count, format=fmt, **miner_options(args), since=args.since,
            until=args.until, **tracking(args), names=names, progress=progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    verdict = None
    level = args.fail_on if args.fail_on != "any" else args.fail_on_new or "any"
    if args.fail_on_new is not None:
        verdict = result.verdict(fail_on=level, ignore=ignore_rules(args))
    status = verdict.exit_status if verdict is not None else 0

    def render(kind: str) -> str:
        if kind == "github-annotations":
            if verdict is None:
                raise UsageError("the github-annotations report needs --fail-on-new")
            return workflow_commands(verdict, after[0])
        return result.report(kind, top=args.top, verdict=verdict)  # type: ignore[arg-type]

    if write_reports(targets, render):
        return status
    if args.json:
        write_json(diff_document(result, fmt, verdict, level if verdict is not None else None))
    else:
        diff_summary(Output(), result, args.top, wall)
        if verdict is not None and args.fail_on_new is not None:
            Output().line("verdict    passed" if verdict.passed else "verdict    FAILED: " + "; ".join(verdict.reasons))
    return status
