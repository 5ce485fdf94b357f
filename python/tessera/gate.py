"""The verdict of a gate (a check against a saved state, or a diff that fails on new templates): which new templates
fail it, what was muted, and whether anything went unread.

A gate never passes what it could not read: lines the log format could not parse fail it (unless `allow_unparsed`
tolerates up to that many), and so does a run without any record (unless `allow_empty`). A new template fails it
when its level is at or above `fail_on` (default "any": every new template) or when it has no level at all (its
severity could not be read, so it counts as severe), unless an ignore rule mutes it; `allow` passes up to that
many failing templates. The exit status of the command line, the JUnit report's failing test cases, the GitHub
summary's verdict, the workflow annotations and `passed` all come from this one verdict.

Ignore files hold one rule per line; blank lines and lines starting with `#` are comments:

    user <*> logged in          a template text: <*> stands for any text, everything else is literal
    /^GC pause \\d+ ms/          a regular expression, searched in the template text and in its first record
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from tessera._engine_rules import LEVELS
from tessera.results.reports import examples_of
from tessera.results.templates import Template, format_time

__all__ = ["EMPTY", "FAIL_ON", "IGNORE_FILE", "Rule", "Verdict", "failing_rows", "gate_columns", "judge",
           "over_threshold", "read_ignore", "unread"]

# The ignore file a gate reads from the working folder when it exists.
IGNORE_FILE = ".tesseraignore"
FAIL_ON = ("any", *LEVELS)
EMPTY = "the run has no records (--allow-empty passes it)"


@dataclass(frozen=True)
class Rule:
    """One line of an ignore file."""

    source: str  # "FILE:LINE"
    text: str
    pattern: re.Pattern[str]
    regex: bool  # searched in the text and the first record; else the whole template text must match

    def mutes(self, tpl: Template) -> bool:
        if not self.regex:
            return self.pattern.fullmatch(tpl.text) is not None
        return self.pattern.search(tpl.text) is not None or (
            tpl.example is not None and self.pattern.search(tpl.example) is not None)


def read_ignore(path: str) -> list[Rule]:
    """The rules of one ignore file. A file that cannot be read, or a bad regular expression (with its file and
    line), raises ValueError."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise ValueError(f"cannot read the ignore file '{path}': {getattr(e, 'strerror', None) or e}") from None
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
                raise ValueError(f"{where}: not a regular expression: {e}") from None
            rules.append(Rule(where, text, pattern, True))
        else:
            # <*> stands for any text; white space runs are single spaces, as in a template text.
            parts = [re.escape(re.sub(r"\s+", " ", p)) for p in text.split("<*>")]
            pattern = re.compile(".*?".join(parts), re.DOTALL)
            rules.append(Rule(where, text, pattern, False))
    return rules


def over_threshold(level: str | None, fail_on: str) -> bool:
    """Whether a new template of `level` fails at `fail_on`: at or above it, or without a level."""
    if fail_on == "any" or level is None:
        return True
    return LEVELS.index(level) >= LEVELS.index(fail_on)


@dataclass
class Verdict:
    """What a gate decided. `failing`, `passing` and `muted` partition the new templates (most frequent first):
    `failing` are those over the level threshold, which fail the gate when there are more than `allow` of them;
    `unparsed` are the templates mined from the lines the format could not parse; `failures` what failed besides
    templates (a run without records, an input that could not be read), each also among `reasons`."""

    failing: list[Template] = field(default_factory=list)
    passing: list[Template] = field(default_factory=list)
    muted: list[tuple[Template, Rule]] = field(default_factory=list)
    unparsed: list[Template] = field(default_factory=list)
    templates_fail: bool = False  # more failing templates than allowed
    unparsed_fail: bool = False  # more unparsed lines than allowed
    empty_fail: bool = False  # a run without records, not allowed
    failures: list[str] = field(default_factory=list)
    reasons: list[str] = field(default_factory=list)

    @property
    def passed(self) -> bool:
        return not self.reasons

    @property
    def exit_status(self) -> int:
        return 0 if self.passed else 1


def judge(new: Sequence[Template], *, fail_on: str = "any", rules: Sequence[Rule] = (), allow: int = 0,
          unparsed: Sequence[Template] = (), unparsed_lines: int = 0, allow_unparsed: int | None = 0,
          records: int | None = None, allow_empty: bool = False) -> Verdict:
    """The verdict on the new templates of a run. `allow_unparsed` None does not judge unparsed lines; `records`
    None does not judge emptiness."""
    if fail_on not in FAIL_ON:
        raise ValueError(f"not a level: {fail_on!r} (any, {', '.join(LEVELS)})")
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
        v.failures.append(EMPTY)
        v.reasons.append(EMPTY)
    if v.unparsed_fail:
        v.reasons.append(f"{unparsed_lines:,} lines could not be parsed by the log format "
                         f"(--allow-unparsed {allow_unparsed:,})")
    if v.templates_fail:
        what = "new templates" if fail_on == "any" else f"new templates at {fail_on} or above or without a level"
        v.reasons.append(f"{len(v.failing):,} {what} (--allow {allow:,})")
    return v


def unread(message: str) -> Verdict:
    """The verdict on runs that could not be read to the end (a file that cannot be opened or decoded): failed, for
    that reason alone, since nothing of them can be judged."""
    return Verdict(failures=[message], reasons=[message])


def failing_rows(verdict: Verdict) -> list[Template]:
    """The templates that fail the gate as rows of its reports: the failing new templates when they are more than
    allowed, and the templates of the unparsed lines when those are."""
    return (verdict.failing if verdict.templates_fail else []) + (verdict.unparsed if verdict.unparsed_fail else [])


def gate_columns(data: dict[str, Any], verdict: Verdict) -> dict[str, Any]:
    """The report columns of a comparison with the gate's verdict: a `failing` flag on every new template, the
    templates of the unparsed lines added as new ones, `failures` for what failed besides templates (a run without
    records), and the muted and unparsed templates among the warnings. A report then fails exactly what the verdict
    fails."""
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
    return {**data, "new": new, "failures": list(verdict.failures),
            "warnings": [*warnings, *(data.get("warnings") or [])]}
