"""What the commands write: CI reports to their files or standard output, JSON, and the progress bar."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Callable

from tessera.cli.options import UsageError
from tessera.console import ProgressBar, is_terminal

if TYPE_CHECKING:
    from tessera.results import ReportKind

PROGRESS_MIN_BYTES = 32 << 20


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


def tracking(args: argparse.Namespace) -> dict[str, Any]:
    """The API keywords that give every output the places of each template's first and last record, and the tables
    their timeline column and the time a change started (the JSON has no timelines)."""
    return {"timeline": None if args.json else args.bucket, "locations": True}


def progress_for(paths: list[str], args: argparse.Namespace) -> ProgressBar:
    total = sum(os.path.getsize(p) for p in paths if p != "-" and os.path.isfile(p))
    draw = is_terminal(sys.stderr) and not args.json and total >= PROGRESS_MIN_BYTES
    return ProgressBar(total, draw)


def write_json(result: Mapping[str, Any]) -> None:
    """The result as one line of JSON: the engine's key order and its sorted lists, texts as UTF-8."""
    json.dump(result, sys.stdout, ensure_ascii=False, allow_nan=False)
    sys.stdout.write("\n")
