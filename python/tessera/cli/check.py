"""`tessera check`: lists the templates of log files that a saved state does not know; exit 1 when there are more
than --allow."""

from __future__ import annotations

import argparse

from tessera.cli.options import Parser, add_output_options, add_state_command, whole
from tessera.cli.output import progress_for, report_targets, write_json, write_reports
from tessera.cli.settings import state_config
from tessera.console import Output, check_summary


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "check", "list the templates of log files that a saved state does not know; exit 1 "
                                        "when there are more than --allow")
    add_output_options(p, "new templates")
    out = next(g for g in p._action_groups if g.title == "output")
    out.add_argument("--allow", type=whole(0), default=0, metavar="N",
                     help="exit 0 with up to N new templates (default 0)")


def run(args: argparse.Namespace) -> int:
    from tessera import _core
    from tessera.api import request_of, state_request
    from tessera.results import CheckResult

    targets = report_targets(args)
    config = state_config(args)
    request = request_of([args.paths], config, state=state_request(config, load=args.load))
    progress = progress_for(args.paths, args)
    try:
        raw = _core.check_state(request, progress)
    finally:
        progress.close()
    result = CheckResult(raw, [", ".join(args.paths)], state_name=args.load)
    code = 1 if len(result.new_templates) > args.allow else 0
    if write_reports(targets, lambda kind: result.report(kind, top=args.top)):
        return code
    if args.json:
        write_json(raw)
    else:
        check_summary(Output(), result, args.top, args.allow)
    return code
