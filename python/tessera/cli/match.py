"""`tessera match`: counts log files against the templates of a saved state (one run)."""

from __future__ import annotations

import argparse
import time

from tessera.cli.document import match_document
from tessera.cli.options import Parser, add_state_command, whole
from tessera.cli.output import progress_for, tracking, write_json
from tessera.cli.settings import input_files, key_fields, run_name, state_format, state_miner_options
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
    import tessera.api

    given = args.paths
    args.paths = input_files(args, given)
    fmt = key_fields(args, state_format(args), args.load)
    progress = progress_for(args.paths, args)
    started = time.monotonic()
    try:
        result = tessera.api.match(args.paths, state=args.load, exact=args.exact, format=fmt,
                                   **state_miner_options(args), since=args.since, until=args.until,
                                   **tracking(args), names=[run_name(given)], progress=progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    if args.json:
        write_json(match_document(result, fmt))
        return 0
    match_summary(Output(), result, args.top, wall, progress.done)
    return 0
