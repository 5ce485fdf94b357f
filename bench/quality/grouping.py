"""Where grouping accuracy is lost, and what grouping steps after mining would win, measured cheaply.

The miner's templates are taken as the counting pass assigns them (every line matched against the finished
miner); the steps below then work on each line's template id and token list in Python, so a candidate step is
measured before anything is built into the engine:

- `split_few`: a `<*>` position whose lines only ever hold at most `few` distinct word tokens (no digit, no mask
  token), each on at least `repeat` lines, is turned back into those constants: one template per combination of
  values at such positions.
- `merge_runs`: templates equal once every run of consecutive `<*>` is read as one `<*>` are one template
  (`Invalid user <*> from <IP>` beside `Invalid user <*> <*> from <IP>`); the text shows the run as one `<*>`.

`breakdown` sorts the lines of every wrongly grouped true template by the reason: the true template split over
found templates of other token counts (a variable-length run of `<*>`, or other), split at the first token
(routed apart by the tree), split within one token count (below the similarity threshold), or merged with
other true templates of the same token count (a position of a few constants read as `<*>`).
"""

from __future__ import annotations

import re
from collections import Counter, defaultdict
from collections.abc import Sequence
from typing import Any

MASK_TOKEN = re.compile(r"<[A-Z][A-Z0-9_]*>")
WILDCARD = "<*>"


def tokens_of(masked: Sequence[str], delimiters: str) -> list[list[str]]:
    """The tokens of masked texts as the engine cuts them: runs of delimiter bytes separate, no empty token."""
    cut = re.compile("[" + re.escape(delimiters) + "]+")
    return [[t for t in cut.split(m) if t] for m in masked]


def is_variable(token: str) -> bool:
    return token == WILDCARD or bool(MASK_TOKEN.search(token)) or any(c.isdigit() for c in token)


def with_values(display: str, tokens: Sequence[str], values: dict[int, str]) -> str:
    """`display` (the template's tokens with its separators) with the tokens at `values`' positions replaced."""
    out, at = [], 0
    for i, t in enumerate(tokens):
        j = display.find(t, at)
        if j < 0:
            return display
        out += [display[at:j], values.get(i, t)]
        at = j + len(t)
    return "".join(out) + display[at:]


def collapsed(tokens: Sequence[str]) -> tuple[str, ...]:
    out: list[str] = []
    for t in tokens:
        if not (t == WILDCARD and out and out[-1] == WILDCARD):
            out.append(t)
    return tuple(out)


RUN_OF_WILDCARDS = re.compile(r"<\*>(?:[^\w<>*]+<\*>)+")


def split_few(groups: list[Any], texts: list[str], template_tokens: dict[Any, list[str]],
              line_tokens: Sequence[Sequence[str]], few: int, repeat: int = 1) -> None:
    """The few-constants step, in place on `groups` and `texts`: a position qualifies when it holds 2 to `few`
    distinct words, each on at least `repeat` lines."""
    members: dict[Any, list[int]] = defaultdict(list)
    for i, g in enumerate(groups):
        if g in template_tokens:
            members[g].append(i)
    for g, lines in members.items():
        tt = template_tokens[g]
        if any(len(line_tokens[i]) != len(tt) for i in lines):
            continue
        positions = []
        for p, t in enumerate(tt):
            if t == WILDCARD:
                values = Counter(line_tokens[i][p] for i in lines)
                if (2 <= len(values) <= few and min(values.values()) >= repeat
                        and not any(is_variable(v) for v in values)):
                    positions.append(p)
        for i in lines if positions else ():
            constants = {p: line_tokens[i][p] for p in positions}
            groups[i] = (g, tuple(constants.items()))
            texts[i] = with_values(texts[i], tt, constants)


def merge_runs(groups: list[Any], texts: list[str], template_tokens: dict[Any, list[str]]) -> None:
    """The variable-length-run step, in place, after `split_few` (whose groups it reads)."""
    for i, g in enumerate(groups):
        base, values = (g[0], dict(g[1])) if isinstance(g, tuple) and g[0] in template_tokens else (g, {})
        if base not in template_tokens:
            continue
        tokens = [values.get(p, t) for p, t in enumerate(template_tokens[base])]
        key = collapsed(tokens)
        groups[i] = ("merged", key)
        if len(key) != len(tokens):
            texts[i] = RUN_OF_WILDCARDS.sub(WILDCARD, texts[i])


def breakdown(truth: Sequence[str], groups: Sequence[Any], template_tokens: dict[Any, list[str]]) -> Counter[str]:
    """Lines of wrongly grouped true templates, by reason."""
    true_lines: dict[str, list[int]] = defaultdict(list)
    found_lines: dict[Any, list[int]] = defaultdict(list)
    for i, (t, g) in enumerate(zip(truth, groups)):
        true_lines[t].append(i)
        found_lines[g].append(i)
    out: Counter[str] = Counter()
    for t, lines in true_lines.items():
        found = sorted({groups[i] for i in lines}, key=str)
        if len(found) == 1 and found_lines[found[0]] == lines:
            continue
        if len(found) == 1:
            reason = "merged with other true templates"
        else:
            toks = [template_tokens.get(g, ["?"]) for g in found]
            if len({len(x) for x in toks}) > 1:
                reason = ("split: a variable-length run of <*>" if len({collapsed(x) for x in toks}) == 1
                          else "split: token count differs (delimiters, other)")
            elif len({x[0] for x in toks}) > 1:
                reason = "split: first token differs (routed apart by the tree)"
            else:
                reason = "split: same token count (similarity threshold)"
        out[reason] += len(lines)
    return out
