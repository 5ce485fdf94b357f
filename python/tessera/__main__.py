"""Command line of tessera: `python -m tessera mine [PATH ...]` (also installed as `tessera`).

Mines log templates from the given files as one run, or from the bundled sample log when no path is given,
and prints a summary and the most frequent templates.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from importlib import resources

# Bytes that separate tokens: white space and the punctuation that glues key=value pairs and lists together.
DEFAULT_DELIMITERS = " \t=,;()[]{}\"'|"

# The bundled sample: an application log with ISO timestamps, levels, a thread tag and Python tracebacks.
SAMPLE_NAME = "app.log"
SAMPLE_PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) \[(?P<thread>[^\]]+)\] (?P<message>.*)$"

PROGRESS_MIN_BYTES = 32 << 20


def sample_path() -> str:
    return str(resources.files("tessera") / "samples" / SAMPLE_NAME)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tessera", description="Log template mining.")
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
    miner.add_argument("--depth", type=int, default=4)
    miner.add_argument("--sim-th", type=float, default=0.4)
    miner.add_argument("--max-children", type=int, default=100)
    miner.add_argument("--max-templates", type=int, default=50000)
    miner.add_argument("--on-full", choices=["pool", "evict"], default="pool")
    miner.add_argument("--delimiters", default=DEFAULT_DELIMITERS)
    miner.add_argument("--strategy", choices=["sequential", "chunked", "adaptive"], default="sequential")
    miner.add_argument("--threads", type=int, default=None)
    out = mine.add_argument_group("output")
    out.add_argument("--top", type=int, default=20, metavar="N", help="templates to show (default 20)")
    out.add_argument("--json", action="store_true", help="print the whole result as JSON")
    return parser


def wants_auto(args: argparse.Namespace, sample: bool) -> bool:
    if args.format is not None:
        return args.format == "auto"
    return not sample and not args.pattern and not args.record_start


def detected_format(args: argparse.Namespace, paths: list[str]) -> dict:
    """Recognises the format from the start of the first input and tells the user what was chosen."""
    from tessera.detect import DetectedFormat, detect_format

    if paths[0] == "-":
        found = DetectedFormat(name="plain", kind="plain", note="standard input is not sampled")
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


def format_of(args: argparse.Namespace, sample: bool) -> dict:
    kind = args.format or ("regex" if sample and not args.pattern else "plain")
    if args.pattern and not args.format:
        kind = "regex"
    if kind == "regex":
        pattern = args.pattern or (SAMPLE_PATTERN if sample else None)
        if pattern is None:
            raise SystemExit("tessera: the regex format needs --pattern")
        default_groups = pattern == SAMPLE_PATTERN
        fmt = {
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


def request_of(args: argparse.Namespace, paths: list[str], fmt: dict, masks: list) -> dict:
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


class ProgressBar:
    """A one-line progress bar on standard error, redrawn at most ten times a second."""

    def __init__(self, total: int) -> None:
        self.total = max(total, 1)
        self.done = 0
        self.started = time.monotonic()
        self.drawn = 0.0

    def __call__(self, n: int) -> None:
        self.done += n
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
        sys.stderr.write("\r" + " " * 70 + "\r")
        sys.stderr.flush()


def shorten(text: str, width: int) -> str:
    text = text.replace("\n", "\\n").replace("\r", "\\r").replace("\t", " ")
    return text if len(text) <= width else text[: width - 1] + "…"


def print_summary(result: dict, top: int, wall: float) -> None:
    run = result["runs"][0]
    templates = result["templates"]
    per_run = templates["runs"][0]
    counts = per_run["counts"]
    total = sum(counts) or 1
    mb = run["bytes"] / 1e6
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
    for i in order:
        level = per_run["level"][i] or "-"
        print(f"{counts[i]:>10,} {counts[i] / total:>7.1%}  {level:<5}  {shorten(templates['texts'][i], 100)}")


def run_mine(args: argparse.Namespace) -> int:
    from tessera import _core

    sample = not args.paths
    paths = args.paths or [sample_path()]
    fmt = detected_format(args, paths) if wants_auto(args, sample) else format_of(args, sample)
    masks = _core.default_masks() if hasattr(_core, "default_masks") else []
    request = request_of(args, paths, fmt, masks)

    progress = None
    if sys.stderr.isatty() and not args.json:
        total = sum(os.path.getsize(p) for p in paths if p != "-" and os.path.isfile(p))
        if total >= PROGRESS_MIN_BYTES:
            progress = ProgressBar(total)
    started = time.monotonic()
    try:
        result = _core.mine(request, progress)
    finally:
        if progress is not None:
            progress.close()
    wall = time.monotonic() - started
    if args.json:
        json.dump(result, sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        print_summary(result, args.top, wall)
    return 0


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    from tessera import _core

    try:
        return run_mine(args)
    except KeyboardInterrupt:
        sys.stderr.write("tessera: interrupted\n")
        return 130
    except (_core.CoreConfigError, _core.CoreFormatError, _core.CoreSourceError, _core.CoreStateError) as e:
        sys.stderr.write(f"tessera: {e}\n")
        return 2
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
