"""Command line of tessera: `python -m tessera mine|diff ...` (also installed as `tessera`).

`mine` mines log templates from the given files as one run, or from the bundled sample log when no path is given,
and prints a summary and the most frequent templates. `diff` compares two runs. Both print tables (drawn by `rich`
on a terminal, plain text otherwise), the whole result as JSON (`--json`), or a CI report (`--report`, written to
`--output` or standard output).
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import sys
import time
from importlib import resources
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Callable, NoReturn

from tessera.api import DEFAULT_DELIMITERS
from tessera.console import (
    Output,
    ProgressBar,
    check_summary,
    diff_summary,
    is_terminal,
    match_summary,
    mine_summary,
)

if TYPE_CHECKING:
    from tessera.api import Settings
    from tessera.results import Change, DiffResult, ReportKind
    from tessera.types import LogFormat

# The bundled sample: an application log with ISO timestamps, levels, a thread tag and Python tracebacks.
SAMPLE_NAME = "app.log"
SAMPLE_PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) \[(?P<thread>[^\]]+)\] (?P<message>.*)$"

PROGRESS_MIN_BYTES = 32 << 20

U64_MAX = (1 << 64) - 1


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


def sample_path() -> str:
    return str(resources.files("tessera") / "samples" / SAMPLE_NAME)


REPORTS = ["github-summary", "junit", "chat-message", "prometheus"]
MATCHERS = ["exact", "token_subset", "jaccard", "jaccard_idf", "overlap", "rules"]


def positive_number(text: str) -> float:
    """An argparse type: a finite number of at least 1 (a change factor)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 1.0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a finite number of at least 1")
    return value


def add_format_options(parser: argparse.ArgumentParser) -> None:
    fmt = parser.add_argument_group("log format")
    fmt.add_argument("--format", choices=["auto", "plain", "json", "regex"], default=None,
                     help="record format (default: auto, recognised from the start of the first file; "
                          "regex for the bundled sample)")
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


def add_miner_options(parser: argparse.ArgumentParser) -> None:
    miner = parser.add_argument_group("miner")
    miner.add_argument("--depth", type=whole(3), default=4, metavar="N",
                       help="depth of the template tree: the token count and the first N-2 tokens select a leaf "
                            "(at least 3; default 4)")
    miner.add_argument("--sim-th", type=share, default=0.4, metavar="X",
                       help="share of equal tokens a message needs to join a template (0 to 1; default 0.4)")
    miner.add_argument("--max-children", type=whole(1), default=100, metavar="N",
                       help="most children of one tree node; more distinct tokens share a wildcard branch "
                            "(default 100)")
    miner.add_argument("--max-templates", type=whole(1), default=50000, metavar="N",
                       help="most templates kept (default 50000); see --on-full")
    miner.add_argument("--on-full", choices=["pool", "evict"], default="pool",
                       help="when --max-templates is reached: count new messages in overflow templates (pool, "
                            "the default) or drop the least recently used template (evict)")
    miner.add_argument("--delimiters", default=DEFAULT_DELIMITERS, metavar="CHARS",
                       help="characters that separate tokens (default: white space and =,;()[]{}\"'|)")
    miner.add_argument("--strategy", choices=["sequential", "chunked", "adaptive"], default="sequential",
                       help="chunked mines parts of the input on several threads; adaptive does so unless the "
                       "input proves too varied (default sequential)")
    miner.add_argument("--threads", type=whole(1), default=None, metavar="N",
                       help="most worker threads for chunked and adaptive (default: the processor count)")


def add_output_options(parser: argparse.ArgumentParser, what: str) -> None:
    out = parser.add_argument_group("output")
    out.add_argument("--top", type=whole(0), default=20, metavar="N",
                     help=f"{what} to show or report (default 20)")
    out.add_argument("--json", action="store_true", help="print the whole result as JSON")
    out.add_argument("--report", action="append", choices=REPORTS, metavar="KIND",
                     help="write a CI report instead of the tables: github-summary, junit, chat-message or "
                          "prometheus (repeatable, each with its own --output)")
    out.add_argument("--output", action="append", metavar="FILE",
                     help="file for the --report of the same position (default: standard output)")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="tessera", description="Log template mining.")
    sub = parser.add_subparsers(dest="command", required=True)
    mine = sub.add_parser("mine", help="mine templates from log files (one run)")
    mine.add_argument("paths", nargs="*", metavar="PATH",
                      help="log files (plain, gzip or zstd; '-' is standard input); the bundled sample when none")
    add_format_options(mine)
    add_miner_options(mine)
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

    diff = sub.add_parser("diff", help="compare two runs: new, disappeared and changed templates")
    diff.add_argument("paths", nargs="+", metavar="BEFORE", help="log files of the earlier run")
    diff.add_argument("--after", nargs="+", required=True, metavar="AFTER", help="log files of the later run")
    compare = diff.add_argument_group("comparison")
    compare.add_argument("--matcher", choices=MATCHERS, default="exact",
                         help="pairs templates that exist in one run only, so that a reworded message counts as "
                              "changed: exact (none), token_subset, jaccard, jaccard_idf, overlap (these three "
                              "need --threshold) or rules (needs --rule); default exact")
    compare.add_argument("--threshold", type=share, default=None, metavar="X",
                         help="similarity a pair needs for jaccard, jaccard_idf and overlap (0 to 1)")
    compare.add_argument("--rule", nargs=2, action="append", metavar=("BEFORE", "AFTER"),
                         help="rules matcher: a template text of the earlier run and the one it became "
                              "(repeatable)")
    compare.add_argument("--ratio", type=positive_number, default=2.0, metavar="X",
                         help="a template in both runs changed when its share of the records moved by this "
                              "factor, up or down (default 2)")
    compare.add_argument("--min-count", type=whole(0), default=10, metavar="N",
                         help="records a changed template needs in one of the runs (default 10)")
    compare.add_argument("--min-new-count", type=whole(0), default=1, metavar="N",
                         help="records a new or disappeared template needs (default 1)")
    add_format_options(diff)
    add_miner_options(diff)
    add_output_options(diff, "templates of each list")
    add_state_commands(sub)
    return parser


def add_state_commands(sub: argparse._SubParsersAction[Parser]) -> None:
    """`tessera match` and `tessera check`: log files against the templates of a state saved by `mine --save`.
    They take the log format and miner options of `mine` (the same defaults and checks): a state is only read with
    the masks and parameters it was mined with."""
    commands = [
        ("match", "count log files against the templates of a saved state (one run)"),
        ("check", "list the templates of log files that a saved state does not know; exit 1 when there are more "
                  "than --allow"),
    ]
    for name, text in commands:
        p = sub.add_parser(name, help=text, description=text)
        p.add_argument("paths", nargs="+", metavar="PATH",
                       help="log files (plain, gzip or zstd; '-' is standard input)")
        add_format_options(p)
        add_miner_options(p)
        state = p.add_argument_group("state")
        state.add_argument("--state", dest="load", required=True, metavar="FILE",
                           help="the state saved by `tessera mine --save` (JSON or binary, gzip-compressed or not)")
        if name == "match":
            out = p.add_argument_group("output")
            out.add_argument("--exact", action="store_true",
                             help="a record fits a template only when every constant token of the template is "
                                  "equal to the record's token there (default: the similarity of mining)")
            out.add_argument("--top", type=whole(0), default=20, metavar="N", help="templates to show (default 20)")
            out.add_argument("--json", action="store_true", help="print the whole result as JSON")
        else:
            add_output_options(p, "new templates")
            out = next(g for g in p._action_groups if g.title == "output")
            out.add_argument("--allow", type=whole(0), default=0, metavar="N",
                             help="exit 0 with up to N new templates (default 0)")
        p.set_defaults(save=None, state_format="json")


# The options that apply to one log format only, by format.
FORMAT_OPTIONS = {
    "regex": ["pattern", "message_group", "time_group", "level_group"],
    "json": ["message_key", "time_key", "level_key", "join_unterminated"],
    "plain": ["record_start"],
}


def option_name(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def check_format_options(args: argparse.Namespace, kind: str) -> None:
    """Refuses options that the chosen format ("auto" when it is recognised from the input) would ignore."""
    if kind == "auto":
        for other, dests in FORMAT_OPTIONS.items():
            for dest in dests:
                if getattr(args, dest):
                    raise UsageError(f"{option_name(dest)} applies to the {other} format only: give --format {other}")
        if args.multiline:
            raise UsageError("--multiline needs --format plain (with --record-start) or --format regex")
        return
    for other, dests in FORMAT_OPTIONS.items():
        if other == kind:
            continue
        for dest in dests:
            if getattr(args, dest):
                raise UsageError(f"{option_name(dest)} applies to the {other} format only, not to {kind}")
    if kind == "json" and args.multiline:
        raise UsageError("--multiline does not apply to the json format (see --join-unterminated)")
    if kind == "plain" and args.record_start and not args.multiline:
        raise UsageError("--record-start needs --multiline")
    if kind == "plain" and args.multiline and not args.record_start:
        raise UsageError("--multiline with the plain format needs --record-start")


def wants_auto(args: argparse.Namespace, sample: bool) -> bool:
    if args.format is not None:
        return bool(args.format == "auto")
    return not sample and not args.pattern and not args.record_start


def detected_format(args: argparse.Namespace, paths: list[str]) -> LogFormat:
    """Recognises the format from the start of the first input and tells the user what was chosen."""
    from tessera.detect import DetectedFormat, detect_format

    check_format_options(args, "auto")
    if paths[0] == "-":
        found = DetectedFormat(name="plain", kind="plain", note="standard input is not sampled")
    elif os.path.exists(paths[0]) and not os.path.isfile(paths[0]) and not os.path.isdir(paths[0]):
        # A pipe or a FIFO cannot be read twice: what a sample took would be lost to the mining.
        found = DetectedFormat(name="plain", kind="plain", note="a stream is not sampled")
    else:
        try:
            found = detect_format(paths[0])
        except OSError:
            # The mining call reports the unreadable input in its own words.
            return DetectedFormat(name="plain", kind="plain").to_request()
    if args.ts_format:
        found.ts_format = args.ts_format
    sys.stderr.write(found.describe() + "\n")
    return found.to_request()


def format_of(args: argparse.Namespace, sample: bool) -> LogFormat:
    kind = args.format or ("regex" if sample and not args.pattern else "plain")
    if args.pattern and not args.format:
        kind = "regex"
    check_format_options(args, kind)
    if kind == "regex":
        pattern = args.pattern or (SAMPLE_PATTERN if sample else None)
        if pattern is None:
            raise UsageError("the regex format needs --pattern")
        default_groups = pattern == SAMPLE_PATTERN
        fmt: LogFormat = {
            "kind": "regex",
            "pattern": pattern,
            "message_group": args.message_group or ("message" if default_groups else None),
            "time_group": args.time_group or ("time" if default_groups else None),
            "level_group": args.level_group or ("level" if default_groups else None),
            "multiline": args.multiline or sample,
        }
    elif kind == "json":
        fmt = {
            "kind": "json",
            "message_keys": args.message_key or ["message", "msg"],
            "time_keys": args.time_key or ["time", "timestamp", "ts"],
            "level_keys": args.level_key or ["level", "severity"],
            "join_unterminated": args.join_unterminated,
            "multiline": False,
        }
    else:
        fmt = {"kind": "plain", "record_start": args.record_start, "multiline": args.multiline}
    fmt["ts_format"] = args.ts_format
    return fmt


def config_of(args: argparse.Namespace, paths: list[str], fmt: LogFormat) -> Settings:
    """The API settings of the command line's format, miner and execution options."""
    from tessera.api import settings

    return settings([paths], format=fmt, masks=None, delimiters=args.delimiters, on_full=args.on_full,
                    depth=args.depth, sim_th=args.sim_th, max_children=args.max_children,
                    max_templates=args.max_templates, strategy=args.strategy, threads=args.threads, chunk_bytes=None,
                    warm_start=None)


def log_format(args: argparse.Namespace, paths: list[str], sample: bool = False) -> LogFormat:
    return detected_format(args, paths) if wants_auto(args, sample) else format_of(args, sample)


def report_targets(args: argparse.Namespace) -> list[tuple[ReportKind, str | None]]:
    """The --report kinds paired with their --output files by position; one report may go to standard output."""
    kinds: list[ReportKind] = args.report or []
    outputs: list[str] = args.output or []
    if len(outputs) > len(kinds):
        raise UsageError("--output names the file of a --report: give one --report before each --output")
    if len(kinds) - len(outputs) > 1:
        raise UsageError("only one --report can go to standard output: give each other one an --output FILE")
    if len(kinds) > len(outputs) and args.json:
        raise UsageError("--json and a --report without --output both write to standard output")
    targets: list[tuple[ReportKind, str | None]] = []
    for i, kind in enumerate(kinds):
        path = outputs[i] if i < len(outputs) else None
        if path is not None:
            # Refused before any input is read, as the engine refuses a state it could not save.
            if os.path.isdir(path):
                raise UsageError(f"cannot write '{path}': it is a directory")
            if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
                raise UsageError(f"cannot write '{path}': no such directory")
        targets.append((kind, path))
    return targets


def write_reports(targets: list[tuple[ReportKind, str | None]], render: Callable[[ReportKind], str]) -> bool:
    """Renders and writes each report; answers whether one went to standard output."""
    to_stdout = False
    for kind, path in targets:
        text = render(kind)
        if path is None:
            sys.stdout.write(text)
            to_stdout = True
            continue
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        except OSError as e:
            raise UsageError(f"cannot write '{path}': {e.strerror or e}") from None
    return to_stdout


def progress_for(paths: list[str], args: argparse.Namespace) -> ProgressBar:
    total = sum(os.path.getsize(p) for p in paths if p != "-" and os.path.isfile(p))
    draw = is_terminal(sys.stderr) and not args.json and total >= PROGRESS_MIN_BYTES
    return ProgressBar(total, draw)


def run_mine(args: argparse.Namespace) -> int:
    from tessera.api import request_of, state_request
    from tessera.results import MineResult

    if args.before and args.values is None:
        raise UsageError("--before needs --values")
    targets = report_targets(args)
    if any(kind == "junit" for kind, _ in targets):
        raise UsageError("the junit report lists the new templates of a comparison: use it with check or diff")
    sample = not args.paths
    paths = args.paths or [sample_path()]
    config = config_of(args, paths, log_format(args, paths, sample))
    state = None
    if args.load or args.save:
        state = state_request(config, load=args.load, save=args.save, state_format=args.state_format)
    # With --before the earlier run comes first and its values are compared with this one's; everything shown is
    # of the later run.
    runs = [list(args.before), paths] if args.before else [paths]
    request = request_of(runs, config, state=state, values=args.values, values_compare=bool(args.before))

    from tessera import _core

    progress = progress_for([p for run in runs for p in run], args)
    started = time.monotonic()
    try:
        raw = _core.mine(request, progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    result = MineResult(raw, [", ".join("<stdin>" if p == "-" else p for p in run) for run in runs])
    last = len(runs) - 1
    if write_reports(targets, lambda kind: result.report(kind, top=args.top, run=last)):
        return 0
    if args.json:
        json.dump(raw, sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        mine_summary(Output(), result, args.top, wall, progress.done, run=last)
    return 0


def diff_json(result: DiffResult) -> dict[str, Any]:
    """The comparison as JSON: both runs' counters and the three lists, most significant first."""
    from dataclasses import asdict

    def row(c: Change) -> dict[str, Any]:
        return {"id": c.id, "text": c.text, "level": c.level, "before": c.before_count, "after": c.after_count,
                "before_share": c.before_share, "after_share": c.after_share, "ratio": c.ratio,
                "first": c.template.first, "last": c.template.last}

    return {
        "before": asdict(result.before),
        "after": asdict(result.after),
        "new": [row(c) for c in result.new],
        "disappeared": [row(c) for c in result.disappeared],
        "changed": [row(c) for c in result.changed],
        "unchanged": result.unchanged,
    }


def run_diff(args: argparse.Namespace) -> int:
    from tessera.api import request_of
    from tessera.results import DiffResult, MineResult

    targets = report_targets(args)
    if args.matcher in ("jaccard", "jaccard_idf", "overlap") and args.threshold is None:
        raise UsageError(f"the {args.matcher} matcher needs --threshold")
    if args.matcher == "rules" and not args.rule:
        raise UsageError("the rules matcher needs --rule BEFORE AFTER")
    before, after = list(args.paths), list(args.after)
    from tessera import _core

    config = config_of(args, before, log_format(args, before))
    progress = progress_for(before + after, args)
    started = time.monotonic()
    try:
        raw = _core.mine(request_of([before, after], config), progress)
    finally:
        progress.close()
    mined = MineResult(raw, [", ".join("<stdin>" if p == "-" else p for p in run) for run in (before, after)])
    result = DiffResult.compare(
        [tpl.in_run(0) for tpl in mined.templates], mined.runs[0], [tpl.in_run(1) for tpl in mined.templates],
        mined.runs[1], ratio=args.ratio, min_count=args.min_count, min_new_count=args.min_new_count,
        matcher=args.matcher, threshold=args.threshold, rules=[tuple(r) for r in args.rule] if args.rule else None)
    wall = time.monotonic() - started
    if write_reports(targets, lambda kind: result.report(kind, top=args.top)):
        return 0
    if args.json:
        json.dump(diff_json(result), sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        diff_summary(Output(), result, args.top, wall)
    return 0


def format_options_given(args: argparse.Namespace) -> bool:
    return args.format is not None or args.multiline or args.ts_format is not None or any(
        getattr(args, dest) for dests in FORMAT_OPTIONS.values() for dest in dests)


def state_config(args: argparse.Namespace) -> Settings:
    """The settings of `match` and `check`: built as `mine --load` builds them, so a state saved by `mine --save`
    with the same options is accepted and one mined with other masks or parameters is refused by its fingerprint.
    Without format options the records are read in the format the state was mined with, as its header tells; when
    the header does not tell, the format is recognised from the first file as `mine` does."""
    from tessera.api import saved_format

    paths: list[str] = args.paths
    fmt = None if format_options_given(args) else saved_format(args.load)
    if fmt is not None:
        sys.stderr.write(f"format     {fmt['kind']}, as the state was mined\n")
    else:
        fmt = log_format(args, paths)
    return config_of(args, paths, fmt)


def write_json(result: Mapping[str, Any]) -> None:
    """The result as one line of JSON: the engine's key order and its sorted lists, texts as UTF-8."""
    json.dump(result, sys.stdout, ensure_ascii=False, allow_nan=False)
    sys.stdout.write("\n")


def run_match(args: argparse.Namespace) -> int:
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


def run_check(args: argparse.Namespace) -> int:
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


COMMANDS: dict[str, Callable[[argparse.Namespace], int]] = {
    "mine": run_mine, "diff": run_diff, "match": run_match, "check": run_check}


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
    try:
        args = build_parser().parse_args(argv)
    except UsageError as e:
        return fail(str(e))
    from tessera import _core

    try:
        code = COMMANDS[args.command](args)
        sys.stdout.flush()
        return code
    except KeyboardInterrupt:
        sys.stderr.write("tessera: interrupted\n")
        return 130
    except UsageError as e:
        return fail(str(e))
    except (_core.CoreConfigError, _core.CoreFormatError, _core.CoreSourceError, _core.CoreStateError) as e:
        return fail(str(e))
    except BrokenPipeError:
        silence_stdout()
        return 0
    except OSError as e:
        if e.filename is None and e.errno in (errno.ENOSPC, errno.EIO, errno.EFBIG, errno.EDQUOT):
            silence_stdout()
            return fail(f"cannot write the output: {os.strerror(e.errno)}")
        return fail(str(e))


if __name__ == "__main__":
    sys.exit(main())
