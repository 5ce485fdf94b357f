"""`tessera match`: counts log files against the templates of a saved state (one run)."""

from __future__ import annotations

import argparse
import time

from tessera.cli.options import Parser, add_state_command, whole
from tessera.cli.output import progress_for, write_json
from tessera.cli.settings import state_config
from tessera.console import Output, match_summary


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "match", "count log files against the templates of a saved state (one run)")
    out = p.add_argument_group("output")
    out.add_argument("--exact", action="store_true",
                     help="a record fits a template only when every constant token of the template is "
                          "equal to the record's token there (default: the similarity of mining)")
    out.add_argument("--top", type=whole(0), default=20, metavar="N", help="templates to show (default 20)")
    out.add_argument("--json", action="store_true", help="print the whole result as JSON")


def run(args: argparse.Namespace) -> int:
    from tessera import _core
    from tessera.api import request_of, state_request
    from tessera.results import MatchResult

    config = state_config(args)
    request = request_of([args.paths], config, state=state_request(config, load=args.load))
    request["exact"] = args.exact
    progress = progress_for(args.paths, args)
    started = time.monotonic()
    try:
        raw = _core.match_state(request, progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    if args.json:
        write_json(raw)
        return 0
    match_summary(Output(), MatchResult(raw, [", ".join(args.paths)]), args.top, wall, progress.done)
    return 0
