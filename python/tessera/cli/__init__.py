"""Command line of tessera: `python -m tessera mine|diff|match|check ...` (also installed as `tessera`).

`mine` mines log templates from the given files as one run, or from the bundled sample log when no path is given,
and prints a summary and the most frequent templates. `diff` compares two runs. `match` counts log files against
a saved state and `check` lists what a saved state does not know. They print tables (drawn by `rich` on a
terminal, plain text otherwise), the whole result as JSON (`--json`), or a CI report (`--report`, written to
`--output` or standard output). Each command is a module of this package with `add_parser` and `run`.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
from typing import Callable

from tessera.api import ENGINE_ERRORS
from tessera.cli import check, diff, formats, match, mine, show, watch
from tessera.cli.options import Parser, UsageError

COMMANDS: dict[str, Callable[[argparse.Namespace], int]] = {
    "mine": mine.run, "diff": diff.run, "match": match.run, "check": check.run, "show": show.run,
    "formats": formats.run, "watch": watch.run}


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="tessera", description="Log template mining.")
    sub = parser.add_subparsers(dest="command", required=True)
    for command in (mine, diff, match, check, show, formats, watch):
        command.add_parser(sub)
    return parser


def fail(message: str) -> int:
    """Writes the message as one line to standard error (whose error handler escapes what it cannot encode);
    exit status 2."""
    sys.stderr.write("tessera: " + message.replace("\n", " ") + "\n")
    sys.stderr.flush()
    return 2


def silence_stdout() -> None:
    """After a failed write, standard output is pointed at /dev/null so that the flush at exit cannot fail
    again with a traceback."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: list[str] | None = None) -> int:
    # A stream closed by the caller (`>&-`) is one whose text nobody reads: what goes there is dropped, and the exit
    # status still tells the outcome.
    for name in ("stdout", "stderr"):
        if getattr(sys, name) is None:
            setattr(sys, name, open(os.devnull, "w", encoding="utf-8"))
    try:
        args = build_parser().parse_args(argv)
    except UsageError as e:
        return fail(str(e))
    try:
        code = COMMANDS[args.command](args)
        sys.stdout.flush()
        return code
    except KeyboardInterrupt:
        sys.stderr.write("tessera: interrupted\n")
        return 130
    except UsageError as e:
        return fail(str(e))
    except ENGINE_ERRORS as e:
        return fail(str(e))
    except BrokenPipeError:
        silence_stdout()
        return 0
    except OSError as e:
        if e.filename is None and e.errno in (errno.ENOSPC, errno.EIO, errno.EFBIG, errno.EDQUOT):
            silence_stdout()
            return fail(f"cannot write the output: {os.strerror(e.errno)}")
        return fail(str(e))
