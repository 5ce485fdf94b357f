"""The options the commands share, argparse types, and the usage error of a command line that cannot run."""

from __future__ import annotations

import argparse
from typing import Callable, NoReturn

from tessera import defaults
from tessera.results import REPORT_KINDS

U64_MAX = (1 << 64) - 1

MATCHERS = ["exact", "token_subset", "jaccard", "jaccard_idf", "overlap", "rules"]


class UsageError(Exception):
    """A command line that cannot run: reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse, with its errors raised as UsageError instead of a usage block and an exit."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def whole(low: int, high: int = U64_MAX) -> Callable[[str], int]:
    """An argparse type: a whole number within [low, high]."""

    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not within [{low}, {high}]")
        return value

    parse.__name__ = "whole number"
    return parse


def share(text: str) -> float:
    """An argparse type: a number within [0, 1]."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is not within [0, 1]")
    return value


def positive_number(text: str) -> float:
    """An argparse type: a finite number of at least 1 (a change factor)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 1.0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a finite number of at least 1")
    return value


def add_input_options(parser: argparse.ArgumentParser) -> None:
    """--include and --exclude: the files read from directories and globs."""
    inputs = parser.add_argument_group("inputs", "A PATH may be a directory (read recursively), a glob (expanded by "
                                       "tessera, so it may be quoted) or a URL; files are read in natural order, "
                                       "rotated files oldest first (app.log.2, app.log.1, app.log); binary files "
                                       "found are skipped with a note.")
    inputs.add_argument("--include", action="append", default=[], metavar="GLOB",
                        help="read only the files found in directories and globs whose name or relative path "
                             "matches GLOB (repeatable)")
    inputs.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                        help="leave out the files (and directories) found whose name or relative path matches GLOB "
                             "(repeatable)")


def time_bound(text: str) -> str:
    """An argparse type: an ISO 8601 time or a duration before now (`tessera.times`), checked here and turned into
    an instant when the command runs, so that every duration counts back from the same now."""
    from tessera.times import parse_time

    try:
        parse_time(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


time_bound.__name__ = "time"


def bucket_seconds(text: str) -> int:
    """An argparse type: a duration of whole seconds, from 1 second to 1 week (`tessera.times`)."""
    from tessera.times import duration_micros

    micros = duration_micros(text)
    if micros is None or micros % 1_000_000 or not 1 <= micros // 1_000_000 <= 7 * 86_400:
        raise argparse.ArgumentTypeError(f"not a duration of whole seconds from 1s to 1w: {text!r}")
    return micros // 1_000_000


bucket_seconds.__name__ = "duration"

DEFAULT_BUCKET = 60


def add_time_options(parser: argparse.ArgumentParser, bucket: bool = True) -> None:
    """--since and --until: the records a command reads, by their time; --bucket: the time buckets of its tables'
    timelines."""
    window = parser.add_argument_group("time")
    if bucket:
        window.add_argument("--bucket", type=bucket_seconds, default=DEFAULT_BUCKET, metavar="DURATION",
                            help="width of the time buckets behind the timeline column and the time a change "
                                 "started (1s to 1w, such as 10s, 5m, 1h; default 1m); a template keeps its "
                                 "earliest 10,000 buckets")
    window.add_argument("--since", type=time_bound, default=None, metavar="TIME",
                        help="only records at or after TIME: an ISO 8601 time (2024-05-01T12:00:00Z; without an "
                             "offset it is UTC) or a duration before now (30m, 2h, 1d, 1h30m); records without a "
                             "time are left out")
    window.add_argument("--until", type=time_bound, default=None, metavar="TIME",
                        help="only records before TIME, given as for --since")


def add_format_options(parser: argparse.ArgumentParser) -> None:
    fmt = parser.add_argument_group("log format")
    fmt.add_argument("--format", default=None, metavar="FORMAT",
                     help="record format: auto, plain, json, regex, or a format by name (`tessera formats` lists "
                          "them); default auto, recognised from the start of the first file (regex for the bundled "
                          "sample)")
    fmt.add_argument("--pattern", help="regex format: pattern with named groups")
    fmt.add_argument("--message-group", help="regex format: group holding the message")
    fmt.add_argument("--time-group", help="regex format: group holding the time")
    fmt.add_argument("--level-group", help="regex format: group holding the level")
    fmt.add_argument("--message-key", action="append", help="json format: message member (repeatable)")
    fmt.add_argument("--time-key", action="append", help="json format: time member (repeatable)")
    fmt.add_argument("--level-key", action="append", help="json format: level member (repeatable)")
    fmt.add_argument("--join-unterminated", action="store_true",
                     help="json format: join pieces until a message ends in a line feed")
    fmt.add_argument("--record-start", help="plain format: regex that matches the first line of a record")
    fmt.add_argument("--multiline", action="store_true",
                     help="records span several lines (plain needs --record-start)")
    fmt.add_argument("--ts-format", help="strftime-like time format, e.g. '%%d/%%b/%%Y:%%H:%%M:%%S %%z'")
    fmt.add_argument("--key", action="append", metavar="FIELD",
                     help="a named group of the header (e.g. program) kept in front of each message, so that the "
                          "same words of two programs make two templates (repeatable; against a state, its own)")


def add_miner_options(parser: argparse.ArgumentParser) -> None:
    miner = parser.add_argument_group("miner")
    miner.add_argument("--depth", type=whole(3), default=defaults.DEFAULT_DEPTH, metavar="N",
                       help="depth of the template tree: the token count and the first N-2 tokens select a leaf "
                            f"(at least 3; default {defaults.DEFAULT_DEPTH})")
    miner.add_argument("--sim-th", type=share, default=defaults.DEFAULT_SIM_TH, metavar="X",
                       help="share of equal tokens a message needs to join a template "
                            f"(0 to 1; default {defaults.DEFAULT_SIM_TH})")
    miner.add_argument("--max-children", type=whole(1), default=defaults.DEFAULT_MAX_CHILDREN, metavar="N",
                       help="most children of one tree node; more distinct tokens share a wildcard branch "
                            f"(default {defaults.DEFAULT_MAX_CHILDREN})")
    miner.add_argument("--max-templates", type=whole(1), default=defaults.DEFAULT_MAX_TEMPLATES, metavar="N",
                       help=f"most templates kept (default {defaults.DEFAULT_MAX_TEMPLATES}); see --on-full")
    miner.add_argument("--on-full", choices=["pool", "evict"], default=defaults.DEFAULT_ON_FULL,
                       help="when --max-templates is reached: count new messages in overflow templates (pool, "
                            "the default) or drop the least recently used template (evict)")
    miner.add_argument("--delimiters", default=defaults.DEFAULT_DELIMITERS, metavar="CHARS",
                       help="characters that separate tokens (default: white space and =,;()[]{}\"'|)")
    miner.add_argument("--strategy", choices=["sequential", "chunked", "adaptive"], default=defaults.DEFAULT_STRATEGY,
                       help="chunked mines parts of the input on several threads; adaptive does so unless the "
                       f"input proves too varied (default {defaults.DEFAULT_STRATEGY})")
    miner.add_argument("--threads", type=whole(1), default=None, metavar="N",
                       help="most worker threads for chunked and adaptive (default: the processor count)")


def add_output_options(parser: argparse.ArgumentParser, what: str, gate: bool = False) -> None:
    """--top, --json, --report and --output; a gate (`check`, `diff`) also writes GitHub workflow annotations."""
    kinds = [*REPORT_KINDS, "github-annotations"] if gate else list(REPORT_KINDS)
    out = parser.add_argument_group("output")
    out.add_argument("--top", type=whole(0), default=20, metavar="N",
                     help=f"{what} to show or report (default 20)")
    out.add_argument("--json", action="store_true", help="print the whole result as JSON")
    out.add_argument("--report", action="append", choices=kinds, metavar="KIND",
                     help=f"write a CI report instead of the tables: {', '.join(kinds[:-1])} or "
                          f"{kinds[-1]} (repeatable, each with its own --output)")
    out.add_argument("--output", action="append", metavar="FILE",
                     help="file for the --report of the same position (default: standard output)")


def add_state_command(sub: argparse._SubParsersAction[Parser], name: str, text: str,
                      bucket: bool = True) -> argparse.ArgumentParser:
    """A command over log files against a state saved by `mine --save` (`match`, `check`): it takes the log format
    and miner options of `mine` (the same defaults and checks), since a state is only read with the masks and
    parameters it was mined with."""
    p = sub.add_parser(name, help=text, description=text)
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="log files, directories or globs (plain, gzip or zstd; '-' is standard input)")
    add_input_options(p)
    add_format_options(p)
    add_miner_options(p)
    add_time_options(p, bucket)
    state = p.add_argument_group("state")
    state.add_argument("--state", dest="load", required=True, metavar="FILE",
                       help="the state saved by `tessera mine --save` (JSON or binary, gzip-compressed or not); "
                            "the log format and the miner's depth, sim-th, max-children and max-templates default "
                            "to the state's, and another value given is refused")
    # None: the state's value (its header keeps them); delimiters None: the default ones, which the state's
    # fingerprint must confirm.
    p.set_defaults(save=None, state_format="json", depth=None, sim_th=None, max_children=None, max_templates=None,
                   delimiters=None)
    return p
