"""`tessera formats`: the formats that `--format NAME` takes: the detection library's layouts and the user's own, from
the format files (see `tessera.formats.named`)."""

from __future__ import annotations

import argparse
import sys

from tessera.cli.options import Parser, UsageError


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    text = "list the log formats that --format takes by name"
    p = sub.add_parser("formats", help=text, description=text)
    p.add_argument("--verbose", "-v", action="store_true",
                   help="also show each format's regex, time format and level words")


def run(args: argparse.Namespace) -> int:
    from tessera.formats.named import FormatFileError, format_files, named_formats

    try:
        formats = named_formats()
    except FormatFileError as e:
        raise UsageError(str(e)) from None
    out = sys.stdout
    width = max(len(name) for name in formats)
    for name, f in formats.items():
        where = "" if f.source == "library" else f"  [{f.source}]"
        out.write(f"{name:<{width}}  {f.layout.description}{where}\n")
        if args.verbose:
            out.write(f"{'':<{width}}  regex {f.layout.pattern}\n")
            if f.layout.ts_formats[0]:
                out.write(f"{'':<{width}}  time format {f.layout.ts_formats[0]}\n")
            if f.layout.levels:
                words = ", ".join(f"{alias} {level}" for alias, level in f.layout.levels)
                out.write(f"{'':<{width}}  level words {words}\n")
    out.write("\nformat files (a later one replaces formats of an earlier one): " + ", ".join(format_files()) + "\n")
    return 0
