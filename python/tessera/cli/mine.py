"""`tessera mine`: mines log templates from the given files as one run, or from the bundled sample log when no path
is given."""

from __future__ import annotations

import argparse
import time

from tessera.cli.options import (
    Parser,
    UsageError,
    add_format_options,
    add_input_options,
    add_miner_options,
    add_output_options,
    add_time_options,
    whole,
)
from tessera.cli.document import mine_document
from tessera.cli.output import progress_for, report_targets, tracking, write_json, write_reports
from tessera.cli.settings import input_files, key_fields, log_format, miner_options, run_name, sample_path
from tessera.console import Output, mine_summary


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    mine = sub.add_parser("mine", help="mine templates from log files (one run)")
    mine.add_argument("paths", nargs="*", metavar="PATH",
                      help="log files, directories or globs (plain, gzip or zstd; '-' is standard input); the "
                           "bundled sample when none")
    add_input_options(mine)
    add_format_options(mine)
    add_miner_options(mine)
    add_time_options(mine)
    state = mine.add_argument_group("state")
    state.add_argument("--load", metavar="FILE", help="continue from the miner saved in FILE")
    state.add_argument("--save", metavar="FILE",
                       help="save the miner to FILE when done (gzip-compressed when FILE ends in .gz)")
    state.add_argument("--state-format", choices=["json", "binary"], default="json",
                       help="encoding of the --save file (default json)")
    add_output_options(mine, "templates")
    values = mine.add_argument_group("values")
    values.add_argument("--values", type=whole(0), default=None, metavar="N",
                        help="under each of the N most frequent templates, its parameters with their most common "
                             "values (for numbers also min, median, p99 and max)")
    values.add_argument("--before", nargs="+", metavar="PATH",
                        help="with --values: an earlier run to compare with; shows the values that are new and gone")


def run(args: argparse.Namespace) -> int:
    import tessera.api

    if args.before and args.values is None:
        raise UsageError("--before needs --values")
    targets = report_targets(args)
    if any(kind == "junit" for kind, _ in targets):
        raise UsageError("the junit report lists the new templates of a comparison: use it with check or diff")
    sample = not args.paths
    given = args.paths or [sample_path()]
    paths = input_files(args, given)
    fmt = key_fields(args, log_format(args, paths, sample), args.load or None)
    # With --before the earlier run comes first and its values are compared with this one's; everything shown is
    # of the later run.
    runs = [input_files(args, args.before), paths] if args.before else [paths]
    names = [run_name(run) for run in ([args.before, given] if args.before else [given])]
    progress = progress_for([p for run in runs for p in run], args)
    started = time.monotonic()
    try:
        result = tessera.api.mine(runs, format=fmt, **miner_options(args), load=args.load or None,
                                  save=args.save or None, state_format=args.state_format, values=args.values,
                                  values_compare=bool(args.before), since=args.since, until=args.until,
                                  **tracking(args), names=names, progress=progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    last = len(runs) - 1
    if write_reports(targets, lambda kind: result.report(kind, top=args.top, run=last)):
        return 0
    if args.json:
        write_json(mine_document(result, fmt))
    else:
        mine_summary(Output(), result, args.top, wall, progress.done, run=last)
    return 0
