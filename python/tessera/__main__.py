"""Command line of tessera: `python -m tessera mine [PATH ...]` (also installed as `tessera`).

Mines log templates from the given files as one run, or from the bundled sample log when no path is given,
and prints a summary and the most frequent templates.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import re
import sys
import time
from importlib import resources
from typing import TYPE_CHECKING, Any, Callable, Iterable, NoReturn, TypeVar

if TYPE_CHECKING:
    from tessera.types import (LogFormat, MaskRule, MatchResult, MineRequest, MineResult, MiningParams, StateRequest,
                               TemplateColumns)

# Bytes that separate tokens: white space and the punctuation that glues key=value pairs and lists together.
DEFAULT_DELIMITERS = " \t=,;()[]{}\"'|"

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


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="tessera", description="Log template mining.")
    sub = parser.add_subparsers(dest="command", required=True)
    mine = sub.add_parser("mine", help="mine templates from log files (one run)")
    mine.add_argument("paths", nargs="*", metavar="PATH",
                      help="log files (plain, gzip or zstd; '-' is standard input); the bundled sample when none")
    fmt = mine.add_argument_group("log format")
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
    miner = mine.add_argument_group("miner")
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
    state = mine.add_argument_group("state")
    state.add_argument("--load", metavar="FILE", help="continue from the miner saved in FILE")
    state.add_argument("--save", metavar="FILE",
                       help="save the miner to FILE when done (gzip-compressed when FILE ends in .gz)")
    state.add_argument("--state-format", choices=["json", "binary"], default="json",
                       help="encoding of the --save file (default json)")
    out = mine.add_argument_group("output")
    out.add_argument("--top", type=whole(0), default=20, metavar="N", help="templates to show (default 20)")
    out.add_argument("--json", action="store_true", help="print the whole result as JSON")
    out.add_argument("--values", type=whole(0), default=None, metavar="N",
                     help="under each of the N most frequent templates, its parameters with their most common values "
                          "(for numbers also min, median, p99 and max)")
    out.add_argument("--before", nargs="+", metavar="PATH",
                     help="with --values: an earlier run to compare with; shows the values that are new and gone")
    add_state_commands(sub, mine)
    return parser


def add_state_commands(sub: argparse._SubParsersAction[Parser], mine: argparse.ArgumentParser) -> None:
    """`tessera match` and `tessera check`: log files against the templates of a state saved by `mine --save`.
    They take the log format and miner options of `mine` (the same actions, so the same defaults and checks): a state
    is only read with the masks and parameters it was mined with."""
    commands = [
        ("match", "count log files against the templates of a saved state (one run)"),
        ("check", "list the templates of log files that a saved state does not know; exit 1 when there are more "
                  "than --allow"),
    ]
    for name, text in commands:
        p = sub.add_parser(name, help=text, description=text)
        p.add_argument("paths", nargs="+", metavar="PATH",
                       help="log files (plain, gzip or zstd; '-' is standard input)")
        for group in mine._action_groups:
            if group.title in ("log format", "miner"):
                copy = p.add_argument_group(group.title)
                for action in group._group_actions:
                    copy._add_action(action)
        state = p.add_argument_group("state")
        state.add_argument("--state", dest="load", required=True, metavar="FILE",
                           help="the state saved by `tessera mine --save` (JSON or binary, gzip-compressed or not)")
        out = p.add_argument_group("output")
        if name == "match":
            out.add_argument("--exact", action="store_true",
                             help="a record fits a template only when every constant token of the template is "
                                  "equal to the record's token there (default: the similarity of mining)")
            out.add_argument("--top", type=whole(0), default=20, metavar="N", help="templates to show (default 20)")
        else:
            out.add_argument("--allow", type=whole(0), default=0, metavar="N",
                             help="exit 0 with up to N new templates (default 0)")
        out.add_argument("--json", action="store_true", help="print the whole result as JSON")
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


def request_of(args: argparse.Namespace, paths: list[str], fmt: LogFormat, masks: list[MaskRule]) -> MineRequest:
    return {
        "runs": [paths],
        "format": fmt,
        "masks": masks,
        "mining": {
            "delimiters": args.delimiters,
            "on_full": args.on_full,
            "depth": args.depth,
            "sim_th": args.sim_th,
            "max_children": args.max_children,
            "max_templates": args.max_templates,
        },
        "execution": {"strategy": args.strategy, "threads": args.threads},
        "recount": False,
    }


def with_values(args: argparse.Namespace, request: MineRequest) -> None:
    """Asks for value statistics (--values), compared with an earlier run first in `runs` (--before)."""
    if args.values is None:
        return
    request["values"] = args.values
    if args.before:
        request["runs"] = [args.before, request["runs"][0]]
        request["values_compare"] = True


def fingerprint(masks: Iterable[MaskRule], mining: MiningParams) -> str:
    """The fingerprint a state file keeps of the masks and mining parameters: a state is only continued with the same
    ones. The similarity threshold counts as the engine holds it, in millionths; `on_full` is left out, since a state
    mined with one capacity policy may be continued with the other."""
    import hashlib

    key: dict[str, Any] = {k: v for k, v in mining.items() if k != "on_full"}
    key["sim_th"] = int(mining["sim_th"] * 1_000_000 + 0.5)
    text = json.dumps({"masks": list(masks), "mining": key}, sort_keys=True, ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def state_of(args: argparse.Namespace, request: MineRequest) -> StateRequest | None:
    """The request's `state` entry for --load/--save, or None."""
    if not args.load and not args.save:
        return None
    from tessera import __version__

    masks = list(request["masks"])
    state: StateRequest = {
        "config_hash": fingerprint(masks, request["mining"]),
        "masks": ",".join(m["name"] for m in masks),
        "tessera_version": __version__,
        "log_format": json.dumps(request["format"], sort_keys=True),
        "format": args.state_format,
    }
    if args.load:
        state["load"] = args.load
    if args.save:
        state["save"] = args.save
    return state


class ProgressBar:
    """Counts the input bytes the engine reports (for compressed files the compressed bytes read, told against
    their size on disk) and, when `draw` is set, shows a one-line bar on standard error, redrawn at most ten times
    a second."""

    def __init__(self, total: int, draw: bool) -> None:
        self.total = max(total, 1)
        self.draw = draw
        self.done = 0
        self.started = time.monotonic()
        self.drawn = 0.0

    def __call__(self, n: int) -> None:
        self.done += n
        if not self.draw:
            return
        now = time.monotonic()
        if now - self.drawn < 0.1:
            return
        self.drawn = now
        share = min(self.done / self.total, 1.0)
        rate = self.done / max(now - self.started, 1e-9) / 1e6
        bar = "#" * int(share * 30)
        sys.stderr.write(f"\r[{bar:<30}] {share:6.1%} {self.done / 1e6:,.0f} MB {rate:,.0f} MB/s")
        sys.stderr.flush()

    def close(self) -> None:
        if self.draw:
            sys.stderr.write("\r" + " " * 70 + "\r")
            sys.stderr.flush()


# Control characters that a terminal would act upon (backspace, escape sequences, C1 controls), written as
# the report text helper writes them: \x and two hex digits.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def shorten(text: str, width: int) -> str:
    text = text.replace("\n", "\\n").replace("\r", "\\r").replace("\t", " ")
    text = CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)
    return text if len(text) <= width else text[: width - 1] + "…"


def value_list(values: list[tuple[str, int]], width: int = 24) -> str:
    return ", ".join(f"{shorten(v, width)} ({n:,})" for v, n in values)


def number(x: float) -> str:
    return f"{x:,.0f}" if x == int(x) and abs(x) < 1e15 else f"{x:,.4g}"


def value_lines(result: MineResult, run: int) -> dict[str, list[str]]:
    """Lines to print under each valued template, by template id: per parameter its most common values and, for
    numbers, min, median, p99 and max; or, comparing two runs, the values that are new and gone."""
    lines: dict[str, list[str]] = {}
    for entry in result.get("values", []):
        out = lines.setdefault(entry["id"], [])
        for p in entry["runs"][run]:
            text = f"#{p['position']} {p['name']}: {value_list(p['top'][:5])}"
            if p["distinct"] > 5 or p["capped"]:
                text += f" … {p['distinct']:,}{'+' if p['capped'] else ''} distinct"
            numeric = p["numeric"]
            if numeric is not None:
                text += (f"; min {number(numeric['min'])} median {number(numeric['p50'])} "
                         f"p99 {number(numeric['p99'])} max {number(numeric['max'])}")
            out.append(text)
    for change in result.get("value_changes", []):
        out = lines.setdefault(change["id"], [])
        for c in change["positions"]:
            if c["capped"]:
                out.append(f"#{c['position']} {c['name']}: too many distinct values to compare")
                continue
            parts = []
            if c["new"]:
                parts.append(f"new {value_list(c['new'][:5])}" + (" …" if c["new_distinct"] > 5 else ""))
            if c["gone"]:
                parts.append(f"gone {value_list(c['gone'][:5])}" + (" …" if c["gone_distinct"] > 5 else ""))
            before, after = c["distinct"]
            summary = "; ".join(parts) or "no new or gone values"
            out.append(f"#{c['position']} {c['name']}: {summary} ({before:,} distinct before, {after:,} now)")
    return lines


def print_summary(result: MineResult, top: int, wall: float, consumed: int) -> None:
    # With --before the first run is the earlier one: the summary is of the last.
    last = len(result["runs"]) - 1
    run = result["runs"][last]
    templates = result["templates"]
    per_run = templates["runs"][last]
    counts = per_run["counts"]
    total = sum(counts) or 1
    # Standard input and pipes have no size on disk: what was read stands for it.
    mb = max(run["bytes"], consumed) / 1e6
    print(f"records    {run['records']:,} in {run['lines']:,} lines from {run['files']} file(s), {mb:,.1f} MB")
    print(f"templates  {len(templates['ids']):,}")
    print(f"unparsed   {run['unparsed']:,}")
    rate = run["records"] / wall if wall > 0 else 0.0
    print(f"throughput {rate:,.0f} records/s, {mb / wall if wall > 0 else 0.0:,.1f} MB/s ({wall:.2f} s)")
    if run["overflowed"]:
        print("note       the template limit was reached: some records were counted in overflow templates")
    order = sorted(range(len(counts)), key=lambda i: (-counts[i], templates["texts"][i]))[: max(top, 0)]
    if not order:
        return
    print()
    print(f"{'count':>10} {'share':>7}  {'level':<5}  template")
    values = value_lines(result, last)
    for i in order:
        level = per_run["level"][i] or "-"
        print(f"{counts[i]:>10,} {counts[i] / total:>7.1%}  {level:<5}  {shorten(templates['texts'][i], 100)}")
        for line in values.get(templates["ids"][i], []):
            print(f"{'':>28}{shorten(line, 150)}")


def run_mine(args: argparse.Namespace) -> int:
    from tessera import _core

    if args.before and args.values is None:
        raise UsageError("--before needs --values")
    sample = not args.paths
    paths = args.paths or [sample_path()]
    fmt = detected_format(args, paths) if wants_auto(args, sample) else format_of(args, sample)
    masks = _core.default_masks() if hasattr(_core, "default_masks") else []
    request = request_of(args, paths, fmt, masks)
    with_values(args, request)
    state = state_of(args, request)
    if state is not None:
        request["state"] = state

    inputs = [p for run in request["runs"] for p in run]
    total = sum(os.path.getsize(p) for p in inputs if p != "-" and os.path.isfile(p))
    progress = ProgressBar(total, sys.stderr.isatty() and not args.json and total >= PROGRESS_MIN_BYTES)
    started = time.monotonic()
    try:
        result = _core.mine(request, progress)
    finally:
        progress.close()
    wall = time.monotonic() - started
    if args.json:
        json.dump(result, sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        print_summary(result, args.top, wall, progress.done)
    return 0


# Header bytes read from a state file: the JSON header line is at most 64 KiB, and the binary header texts are at
# most 4 KiB each.
STATE_HEADER_MAX = 1 << 17


def saved_format(path: str) -> LogFormat | None:
    """The log format a state was mined with, as `mine --save` wrote it into the state's header, or None when the file
    cannot be read or holds another description (the engine reports an unreadable state in its own words)."""
    import gzip

    try:
        with open(path, "rb") as f:
            head = f.read(2)
            f.seek(0)
            if head == b"\x1f\x8b":
                with gzip.GzipFile(fileobj=f) as z:
                    data = z.read(STATE_HEADER_MAX)
            else:
                data = f.read(STATE_HEADER_MAX)
    except (OSError, EOFError):
        return None
    text: bytes | None = None
    if data.startswith(b"TSSTATE\0"):
        # Magic, schema u16, algo_version u32, contract u32, then four texts, each a LEB128 length and its bytes:
        # tessera_version, config_hash, masks, format.
        pos = 18
        for _ in range(4):
            size = shift = 0
            while pos < len(data) and shift < 64:
                byte = data[pos]
                pos += 1
                size |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            text = data[pos:pos + size]
            pos += size
    elif data.startswith(b"{"):
        try:
            header = json.loads(data.split(b"\n", 1)[0])
        except ValueError:
            return None
        value = header.get("format") if isinstance(header, dict) else None
        text = value.encode() if isinstance(value, str) else None
    try:
        fmt = json.loads(text) if text else None
    except ValueError:
        return None
    if not isinstance(fmt, dict) or fmt.get("kind") not in ("plain", "regex", "json"):
        return None
    return fmt  # type: ignore[return-value]


def format_options_given(args: argparse.Namespace) -> bool:
    return args.format is not None or args.multiline or args.ts_format is not None or any(
        getattr(args, dest) for dests in FORMAT_OPTIONS.values() for dest in dests)


def state_request(args: argparse.Namespace) -> MineRequest:
    """The request of `match` and `check`: built as `mine --load` builds it, so a state saved by `mine --save` with
    the same options is accepted and one mined with other masks or parameters is refused by its fingerprint. Without
    format options the records are read in the format the state was mined with, as its header tells; when the header
    does not tell, the format is recognised from the first file as `mine` does."""
    from tessera import _core

    paths: list[str] = args.paths
    fmt = None if format_options_given(args) else saved_format(args.load)
    if fmt is not None:
        sys.stderr.write(f"format     {fmt['kind']}, as the state was mined\n")
    else:
        fmt = detected_format(args, paths) if wants_auto(args, False) else format_of(args, False)
    request = request_of(args, paths, fmt, _core.default_masks())
    state = state_of(args, request)
    assert state is not None
    request["state"] = state
    return request


def write_json(result: MatchResult) -> None:
    """The result as one line of JSON: the engine's key order and its sorted lists, texts as UTF-8."""
    json.dump(result, sys.stdout, ensure_ascii=False, allow_nan=False)
    sys.stdout.write("\n")


R = TypeVar("R")


def with_progress(call: Callable[[MineRequest, Callable[[int], None]], R], request: MineRequest,
                  quiet: bool) -> tuple[R, int, float]:
    """Runs an engine call with a progress bar over the request's files (unless `quiet`); returns its result, the
    bytes it read and the wall time it took."""
    paths = [p for run in request["runs"] for p in run]
    total = sum(os.path.getsize(p) for p in paths if p != "-" and os.path.isfile(p))
    progress = ProgressBar(total, sys.stderr.isatty() and not quiet and total >= PROGRESS_MIN_BYTES)
    started = time.monotonic()
    try:
        result = call(request, progress)
    finally:
        progress.close()
    return result, progress.done, time.monotonic() - started


def print_templates(columns: TemplateColumns, order: list[int], examples: bool) -> None:
    """A table of the templates at `order` in the columns of the first run: count, level, text and, when `examples`
    is set, the first record on a line of its own."""
    per_run = columns["runs"][0]
    print()
    print(f"{'count':>10}  {'level':<5}  template")
    for i in order:
        level = per_run["level"][i] or "-"
        print(f"{per_run['counts'][i]:>10,}  {level:<5}  {shorten(columns['texts'][i], 100)}")
        example = per_run["examples"][i]
        if examples and example is not None:
            print(f"{'':>10}  {'':<5}  first: {shorten(example, 100)}")


def run_match(args: argparse.Namespace) -> int:
    from tessera import _core

    request = state_request(args)
    request["exact"] = args.exact
    result, done, wall = with_progress(_core.match_state, request, args.json)
    if args.json:
        write_json(result)
        return 0
    run = result["runs"][0]
    templates = result["templates"]
    unmatched = result["unmatched"][0]
    mb = max(run["bytes"], done) / 1e6
    print(f"records    {run['records']:,} in {run['lines']:,} lines from {run['files']} file(s), {mb:,.1f} MB")
    # Records that fit nothing are counted under the all-wildcard template of their token count.
    hit = len(templates["ids"]) - len(unmatched)
    print(f"templates  {hit:,} of the state hit")
    print(f"unmatched  {sum(n for _, n in unmatched):,} records fit no template of the state")
    print(f"unparsed   {run['unparsed']:,}")
    rate = run["records"] / wall if wall > 0 else 0.0
    print(f"throughput {rate:,.0f} records/s, {mb / wall if wall > 0 else 0.0:,.1f} MB/s ({wall:.2f} s)")
    counts = templates["runs"][0]["counts"]
    order = sorted(range(len(counts)), key=lambda i: (-counts[i], templates["texts"][i]))[:args.top]
    if order:
        print_templates(templates, order, False)
    if unmatched:
        print()
        print(f"{'tokens':>10}  unmatched records")
        for tokens, records in unmatched:
            print(f"{tokens:>10,}  {records:,}")
    return 0


def run_check(args: argparse.Namespace) -> int:
    from tessera import _core

    result = with_progress(_core.check_state, state_request(args), args.json)[0]
    new = result["new_templates"]
    if args.json:
        write_json(result)
    else:
        run = result["runs"][0]
        unmatched = sum(n for _, n in result["unmatched"][0])
        print(f"records    {run['records']:,} in {run['lines']:,} lines from {run['files']} file(s)")
        print(f"unmatched  {unmatched:,} records fit no template of the state")
        print(f"new        {len(new['ids']):,} templates the state does not know (allowed: {args.allow:,})")
        if new["ids"]:
            print_templates(new, list(range(len(new["ids"]))), True)
    return 1 if len(new["ids"]) > args.allow else 0


COMMANDS: dict[str, Callable[[argparse.Namespace], int]] = {"mine": run_mine, "match": run_match, "check": run_check}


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
