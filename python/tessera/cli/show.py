"""`tessera show`: the records of one template of a saved state, printed as `file:line: message` like grep, in
input order."""

from __future__ import annotations

import argparse
import sys

from tessera.cli.options import Parser, UsageError, add_state_command, whole
from tessera.cli.settings import input_files, key_fields, state_format, state_miner_options


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "show", "print the records of one template of a saved state as file:line: message; "
                                       "the first PATH is the template's id or text", bucket=False)
    p.add_argument("--limit", type=whole(1), default=None, metavar="N", help="print at most N records")


def run(args: argparse.Namespace) -> int:
    from tessera.assign import assign

    if len(args.paths) < 2:
        raise UsageError("show needs a template id or text and at least one log file")
    wanted, args.paths = args.paths[0], input_files(args, args.paths[1:])
    fmt = key_fields(args, state_format(args), args.load)
    options = {k: v for k, v in state_miner_options(args).items() if k not in ("strategy", "threads")}
    shown = 0
    for batch in assign(args.paths, state=args.load, format=fmt, messages=True, since=args.since,
                        until=args.until, **options):
        columns = [batch[name].to_pylist() for name in ("file", "line", "template", "text", "message")]
        for path, line, tid, text, message in zip(*columns):
            if wanted not in (tid, text):
                continue
            # One line per record, like grep: a multi-line record shows its line breaks escaped.
            sys.stdout.write(f"{path}:{line}: {message.replace(chr(10), chr(92) + 'n')}\n")
            shown += 1
            if args.limit is not None and shown >= args.limit:
                return 0
    return 0
