"""`tessera watch`: follows growing log files (as `tail -F` does), mines their new records into a state and prints
each template as it appears, with its first record. The state is saved every --save-every seconds and on exit;
Ctrl-C ends the watch cleanly. With --check the state is a baseline: nothing is learned into it, and the watch
exits 1 at the first new template at or above the given level."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import TYPE_CHECKING, Any

from tessera.cli.gate import fail_level
from tessera.gate import over_threshold
from tessera.cli.options import Parser, UsageError, add_format_options, add_input_options, add_miner_options
from tessera.cli.settings import input_files, log_format, miner_options, state_format, state_miner_options
from tessera.console import shorten

if TYPE_CHECKING:
    from tessera.watch import NewTemplate


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = sub.add_parser("watch", help="follow growing log files, mine new records and print new templates as they "
                                     "appear", description=__doc__)
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="log files to follow (a directory or glob stands for the files it holds now); rotation "
                        "and truncation are followed")
    add_input_options(p)
    add_format_options(p)
    add_miner_options(p)
    state = p.add_argument_group("state")
    state.add_argument("--state", required=True, metavar="FILE",
                       help="the state to continue from (when it exists) and save to; with --check the baseline")
    state.add_argument("--state-format", choices=["json", "binary"], default=None,
                       help="encoding of the saved state (default json)")
    state.add_argument("--save-every", type=float, default=30.0, metavar="SECONDS",
                       help="save the state this often while records arrive (default 30); always on exit")
    follow = p.add_argument_group("following")
    follow.add_argument("--from-start", action="store_true",
                        help="mine what the files already hold first (default: only what is written from now on)")
    follow.add_argument("--interval", type=float, default=0.1, metavar="SECONDS",
                        help="how often the files are looked at when nothing comes (default 0.1)")
    follow.add_argument("--check", nargs="?", type=fail_level, const="any", default=None, metavar="LEVEL",
                        help="exit 1 at the first new template at LEVEL or above or without a level (LEVEL: any, "
                             "the default, or TRACE to FATAL); the state is not changed")


class _Stop:
    """Set by Ctrl-C (SIGINT) and by SIGTERM (a service manager's stop)."""

    def __init__(self) -> None:
        self.requested = False

    def __call__(self, *_: Any) -> None:
        self.requested = True


def run(args: argparse.Namespace) -> int:
    from tessera.api import Settings, settings, state_request
    from tessera.watch import Watcher, watch_loop

    if args.interval <= 0 or args.save_every <= 0:
        raise UsageError("--interval and --save-every must be positive")
    exists = os.path.exists(args.state)
    if args.check is not None and not exists:
        raise UsageError(f"--check needs an existing state: '{args.state}' does not exist")
    from tessera.inputs import is_url

    if "-" in args.paths or any(is_url(p) for p in args.paths):
        raise UsageError("watch follows local files: standard input and URLs cannot be watched")
    # A name that does not exist yet is followed as given: a watch may start before its files are created.
    paths = input_files(args, args.paths)
    present = [p for p in paths if os.path.isfile(p)]
    if exists:
        args.load, args.paths = args.state, present or paths
        fmt = state_format(args)
        options = state_miner_options(args)
    else:
        # Recognised from the first file that exists (plain when none does yet).
        fmt = log_format(args, present or paths)
        options = miner_options(args)
    config: Settings = settings([paths], format=fmt, masks=None, delimiters=options["delimiters"],
                                on_full=options["on_full"], depth=options["depth"], sim_th=options["sim_th"],
                                max_children=options["max_children"], max_templates=options["max_templates"],
                                strategy="sequential", threads=None, chunk_bytes=None, warm_start=None)
    state = state_request(config, load=args.state if exists else None)
    request: Any = {"state": state, "format": config.format.request(), "masks": list(config.masks),
                    "mining": config.mining}
    watcher = Watcher(request, paths, from_start=args.from_start)
    checking = args.check is not None
    out = sys.stdout

    def on_new(t: NewTemplate) -> bool:
        level = t.level or "-"
        first = (t.example or "").split("\n", 1)[0]
        out.write(f"new  {level:<5}  {t.id}  {shorten(t.text)}\n      first: {shorten(first)}\n")
        out.flush()
        if checking and over_threshold(t.level, args.check):
            sys.stderr.write(f"tessera: watch: new template at {level}: {shorten(t.text)}\n")
            return False
        return True

    def save() -> None:
        if not checking:
            watcher.save(args.state, args.state_format)

    # Ctrl-C and SIGTERM ask the loop to stop between rounds, so that no line read is left unmined.
    stop = _Stop()
    previous = {sig: signal.signal(sig, stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    sys.stderr.write(f"watching {len(paths)} file{'s' if len(paths) != 1 else ''}; Ctrl-C to stop\n")
    sys.stderr.flush()
    passed = True
    try:
        try:
            passed = watch_loop(watcher, interval=args.interval, on_new=on_new, on_save=save,
                                save_every=args.save_every, stop=lambda: stop.requested)
        except KeyboardInterrupt:
            pass
        if passed:
            # What was written up to the stop, and the record still open.
            watcher.step()
            watcher.finish()
            for t in watcher.new_templates():
                passed = on_new(t) and passed
    except KeyboardInterrupt:
        pass  # a second Ctrl-C: what was mined is saved all the same
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        save()
    sys.stderr.write(f"watch ended: {watcher.lines} lines read\n")
    return 0 if passed else 1

