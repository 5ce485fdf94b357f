"""`tessera check`: lists the templates of log files that a saved state does not know; exit 1 when there are more
than --allow."""

from __future__ import annotations

import argparse

from tessera.cli.options import Parser, add_output_options, add_state_command, whole
from tessera.cli.output import progress_for, report_targets, write_json, write_reports
from tessera.cli.settings import miner_options, state_format
from tessera.console import Output, check_summary


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "check", "list the templates of log files that a saved state does not know; exit 1 "
                                        "when there are more than --allow")
    add_output_options(p, "new templates")
    out = next(g for g in p._action_groups if g.title == "output")
    out.add_argument("--allow", type=whole(0), default=0, metavar="N",
                     help="exit 0 with up to N new templates (default 0)")


def run(args: argparse.Namespace) -> int:
    import tessera.api

    targets = report_targets(args)
    fmt = state_format(args)
    progress = progress_for(args.paths, args)
    try:
        result = tessera.api.check(args.paths, state=args.load, format=fmt, **miner_options(args), progress=progress)
    finally:
        progress.close()
    code = 1 if len(result.new_templates) > args.allow else 0
    if write_reports(targets, lambda kind: result.report(kind, top=args.top)):
        return code
    if args.json:
        write_json(result.raw)
    else:
        check_summary(Output(), result, args.top, args.allow)
    return code
