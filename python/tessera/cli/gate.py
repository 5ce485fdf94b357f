"""The options of a gate (`check`, `diff --fail-on-new`) and its GitHub workflow commands; the verdict itself is
`tessera.gate`'s, the same for the command line and the API.

Ignore files (`--ignore FILE`, and `.tesseraignore` in the working folder when it exists) hold one rule per line;
blank lines and lines starting with `#` are comments:

    user <*> logged in          a template text: <*> stands for any text, everything else is literal
    /^GC pause \\d+ ms/          a regular expression, searched in the template text and in its first record
"""

from __future__ import annotations

import argparse
import os

from tessera._engine_rules import LEVELS
from tessera.cli.options import UsageError, whole
from tessera.gate import FAIL_ON, IGNORE_FILE, Rule, Verdict, failing_rows, read_ignore
from tessera.results.templates import Place


def add_gate_options(parser: argparse.ArgumentParser, *, allow: bool = True) -> argparse._ArgumentGroup:
    """The options of a gate, in a group of their own."""
    gate = parser.add_argument_group("gate")
    gate.add_argument("--fail-on", type=fail_level, default="any", metavar="LEVEL",
                      help="new templates at this level or above fail (any, TRACE, DEBUG, INFO, WARN, ERROR or "
                           "FATAL; default any); a template without a level always fails")
    gate.add_argument("--ignore", action="append", metavar="FILE",
                      help=f"mute the new templates that a rule of FILE matches (repeatable; {IGNORE_FILE} in the "
                           "working folder is read too): a template text with <*>, or /REGEX/ over the template "
                           "or its first record; # starts a comment")
    if allow:
        gate.add_argument("--allow", type=whole(0), default=0, metavar="N",
                          help="pass with up to N failing new templates (default 0)")
        gate.add_argument("--allow-unparsed", type=whole(0), default=0, metavar="N",
                          help="pass with up to N lines the log format could not parse (default 0)")
        gate.add_argument("--allow-empty", action="store_true", help="pass a run without any record")
    return gate


def fail_level(text: str) -> str:
    """An argparse type: `any` or a level name, in any letter case."""
    for name in FAIL_ON:
        if text.lower() == name.lower():
            return name
    raise argparse.ArgumentTypeError(f"not a level: {text!r} (any, {', '.join(LEVELS)})")


def ignore_rules(args: argparse.Namespace) -> list[Rule]:
    """The rules of every --ignore file, then of the working folder's ignore file when there is one."""
    paths: list[str] = list(args.ignore or [])
    if os.path.isfile(IGNORE_FILE) and not any(os.path.abspath(p) == os.path.abspath(IGNORE_FILE) for p in paths):
        paths.append(IGNORE_FILE)
    try:
        return [rule for path in paths for rule in read_ignore(path)]
    except ValueError as e:
        raise UsageError(str(e)) from None


def workflow_commands(verdict: Verdict, first_path: str) -> str:
    """GitHub workflow commands: an error for every template that fails the gate, at the file and line of its first
    record, and for every other failure (a run without records, an input that could not be read; at the first
    input); a warning for every other new or unparsed one; a
    notice when the gate passed."""
    out = []
    failing = {t.id for t in failing_rows(verdict)}
    for failure in verdict.failures:
        out.append(f"::error {annotation_place((first_path, 0, 0))}::{_escape(failure)}\n")
    for what, rows in (("new template", verdict.failing + verdict.passing), ("unparsed lines", verdict.unparsed)):
        for tpl in rows:
            kind = "error" if tpl.id in failing else "warning"
            place = annotation_place(tpl.first_at or (first_path, 0, 0))
            out.append(f"::{kind} {place}::{_escape(f'{what} ({tpl.count:,} records): {tpl.text}')}\n")
    if verdict.passed:
        out.append(f"::notice {annotation_place((first_path, 0, 0))}::{_escape('tessera: passed')}\n")
    return "".join(out)


def _escape(text: str) -> str:
    """A workflow command's message: %, CR and LF escaped as GitHub reads them back."""
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def annotation_place(place: Place) -> str:
    """The `file=...,line=...` properties of a workflow command (`,` `:` `%` escaped in values); a line of 0 (not
    known) is left out."""
    path, line, _ = place
    value = _escape(path).replace(":", "%3A").replace(",", "%2C")
    return f"file={value}" + (f",line={line}" if line else "")
