"""The verdict of a gate (`check`, `diff --fail-on-new`): which new templates fail it, what was muted, and whether
anything went unread.

A gate never passes what it could not read: lines the log format could not parse fail it (unless
`--allow-unparsed N` tolerates up to N of them), and so does a run without any record (unless `--allow-empty`).
A new template fails it when its level is at or above `--fail-on` (default `any`: every new template) or when it
has no level at all (its severity could not be read, so it counts as severe), unless an ignore file mutes it;
`--allow N` passes up to N failing templates. The exit status, the JUnit report's failing test cases, the GitHub
summary's verdict and the JSON's `passed` all come from this one verdict.

Ignore files (`--ignore FILE`, and `.tesseraignore` in the working folder when it exists) hold one rule per line;
blank lines and lines starting with `#` are comments:

    user <*> logged in          a template text: <*> stands for any text, everything else is literal
    /^GC pause \\d+ ms/          a regular expression, searched in the template text and in its first record
"""

from __future__ import annotations

import argparse
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from tessera._engine_rules import LEVELS
from tessera.cli.options import UsageError, whole
from tessera.results.reports import examples_of
from tessera.results.templates import Template, format_time

IGNORE_FILE = ".tesseraignore"
FAIL_ON = ("any", *LEVELS)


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


@dataclass(frozen=True)
class Rule:
    """One line of an ignore file."""

    source: str  # "FILE:LINE"
    text: str
    pattern: re.Pattern[str]
    regex: bool  # searched in the text and the first record; else the whole template text must match

    def mutes(self, tpl: Template) -> bool:
        # A rule may hold the template as shown or in its token form (how texts were shown before separators
        # were kept), so ignore files written then still mute the same templates.
        texts = (tpl.text,) if tpl.token_text == tpl.text else (tpl.text, tpl.token_text)
        if not self.regex:
            return any(self.pattern.fullmatch(text) is not None for text in texts)
        return any(self.pattern.search(text) is not None for text in texts) or (
            tpl.example is not None and self.pattern.search(tpl.example) is not None)


def read_ignore(path: str) -> list[Rule]:
    """The rules of one ignore file; a bad regular expression is refused with its file and line."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise UsageError(f"cannot read the ignore file '{path}': {getattr(e, 'strerror', None) or e}") from None
    rules: list[Rule] = []
    for n, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        where = f"{path}:{n}"
        if len(text) >= 2 and text.startswith("/") and text.endswith("/"):
            try:
                pattern = re.compile(text[1:-1])
            except re.error as e:
                raise UsageError(f"{where}: not a regular expression: {e}") from None
            rules.append(Rule(where, text, pattern, True))
        else:
            # <*> stands for any text; white space runs are single spaces, as in a template text.
            parts = [re.escape(re.sub(r"\s+", " ", p)) for p in text.split("<*>")]
            pattern = re.compile(".*?".join(parts), re.DOTALL)
            rules.append(Rule(where, text, pattern, False))
    return rules


def ignore_rules(args: argparse.Namespace) -> list[Rule]:
    """The rules of every --ignore file, then of the working folder's ignore file when there is one."""
    paths: list[str] = list(args.ignore or [])
    if os.path.isfile(IGNORE_FILE) and not any(os.path.abspath(p) == os.path.abspath(IGNORE_FILE) for p in paths):
        paths.append(IGNORE_FILE)
    return [rule for path in paths for rule in read_ignore(path)]


def over_threshold(level: str | None, fail_on: str) -> bool:
    """Whether a new template of `level` fails at `fail_on`: at or above it, or without a level."""
    if fail_on == "any" or level is None:
        return True
    return LEVELS.index(level) >= LEVELS.index(fail_on)


@dataclass
class Verdict:
    """What a gate decided. `failing`, `passing` and `muted` partition the new templates (most frequent first):
    `failing` are those over the level threshold, which fail the gate when there are more than `allow` of them;
    `unparsed` are the templates mined from the lines the format could not parse."""

    failing: list[Template] = field(default_factory=list)
    passing: list[Template] = field(default_factory=list)
    muted: list[tuple[Template, Rule]] = field(default_factory=list)
    unparsed: list[Template] = field(default_factory=list)
    templates_fail: bool = False  # more failing templates than allowed
    unparsed_fail: bool = False  # more unparsed lines than allowed
    empty_fail: bool = False  # a run without records, not allowed
    reasons: list[str] = field(default_factory=list)

    @property
    def passed(self) -> bool:
        return not self.reasons

    @property
    def exit_status(self) -> int:
        return 0 if self.passed else 1


EMPTY = "the run has no records (--allow-empty passes it)"


def judge(new: Sequence[Template], *, fail_on: str, rules: Sequence[Rule], allow: int = 0,
          unparsed: Sequence[Template] = (), unparsed_lines: int = 0, allow_unparsed: int | None = 0,
          records: int | None = None, allow_empty: bool = False) -> Verdict:
    """The verdict on the new templates of a run. `allow_unparsed` None does not judge unparsed lines; `records`
    None does not judge emptiness."""
    v = Verdict(unparsed=list(unparsed))
    for tpl in new:
        rule = next((r for r in rules if r.mutes(tpl)), None)
        if rule is not None:
            v.muted.append((tpl, rule))
        elif over_threshold(tpl.level, fail_on):
            v.failing.append(tpl)
        else:
            v.passing.append(tpl)
    v.empty_fail = records is not None and records == 0 and not allow_empty
    v.unparsed_fail = allow_unparsed is not None and unparsed_lines > allow_unparsed
    v.templates_fail = len(v.failing) > allow
    if v.empty_fail:
        v.reasons.append(EMPTY)
    if v.unparsed_fail:
        v.reasons.append(f"{unparsed_lines:,} lines could not be parsed by the log format "
                         f"(--allow-unparsed {allow_unparsed:,})")
    if v.templates_fail:
        what = "new templates" if fail_on == "any" else f"new templates at {fail_on} or above or without a level"
        v.reasons.append(f"{len(v.failing):,} {what} (--allow {allow:,})")
    return v


def failing_rows(verdict: Verdict) -> list[Template]:
    """The templates that fail the gate as rows of its reports: the failing new templates when they are more than
    allowed, and the templates of the unparsed lines when those are."""
    return (verdict.failing if verdict.templates_fail else []) + (verdict.unparsed if verdict.unparsed_fail else [])


def gate_columns(data: dict[str, Any], verdict: Verdict) -> dict[str, Any]:
    """The report columns of a comparison with the gate's verdict: a `failing` flag on every new template, the
    templates of the unparsed lines added as new ones, `failures` for what failed besides templates (a run without
    records), and the muted and unparsed templates among the warnings. A report then fails exactly what the exit
    status fails."""
    new = dict(data["new"])
    failing = {t.id for t in failing_rows(verdict)}
    for tpl in verdict.unparsed:
        for key, value in (("texts", tpl.text), ("ids", tpl.id), ("levels", None), ("after", tpl.count),
                           ("before", 0), ("first", format_time(tpl.first)), ("last", format_time(tpl.last)),
                           ("examples", examples_of(tpl))):
            if key in new:
                new[key] = [*new[key], value]
    new["failing"] = [tid in failing for tid in new["ids"]]
    warnings = [f"muted by {rule.source}: {tpl.text}" for tpl, rule in verdict.muted]
    warnings += [f"unparsed lines ({tpl.count:,}): {tpl.text}" for tpl in verdict.unparsed]
    return {**data, "new": new, "failures": [EMPTY] if verdict.empty_fail else [],
            "warnings": [*warnings, *(data.get("warnings") or [])]}


def template_row(tpl: Template, **extra: Any) -> dict[str, Any]:
    """A template as the JSON of every command writes it."""
    return {"id": tpl.id, "text": tpl.text, "count": tpl.count, "level": tpl.level, "levels": dict(tpl.levels),
            "first": tpl.first, "last": tpl.last, "example": tpl.example, **extra}


def workflow_commands(verdict: Verdict, where: str) -> str:
    """GitHub workflow commands: an error for every template that fails the gate and for a run without records, a
    warning for every other new or unparsed one, a notice when the gate passed."""
    out = []
    failing = {t.id for t in failing_rows(verdict)}
    if verdict.empty_fail:
        out.append(f"::error {where}::{_escape(EMPTY)}\n")
    for what, rows in (("new template", verdict.failing + verdict.passing), ("unparsed lines", verdict.unparsed)):
        for tpl in rows:
            kind = "error" if tpl.id in failing else "warning"
            out.append(f"::{kind} {where}::{_escape(f'{what} ({tpl.count:,} records): {tpl.text}')}\n")
    if verdict.passed:
        out.append(f"::notice {where}::{_escape('tessera: passed')}\n")
    return "".join(out)


def _escape(text: str) -> str:
    """A workflow command's message: %, CR and LF escaped as GitHub reads them back."""
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def annotation_place(path: str, line: int | None = None) -> str:
    """The `file=...,line=...` properties of a workflow command (`,` `:` `%` escaped in values)."""
    value = path.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A").replace(":", "%3A").replace(",", "%2C")
    return f"file={value}" + (f",line={line}" if line else "")
