"""Scoring a layout on the sample: the lines it explains as record headers, and the continuation lines that follow
a header."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Sequence

from tessera.detect.layouts import CONTINUATION

# A layout must explain at least this share of the sample's non-blank lines to be chosen.
MAJORITY = 0.6
# ... and at least this share of them must be header lines (not only continuation lines).
MIN_HEADER_SHARE = 0.05


@dataclass
class _Score:
    explained: int
    header: int
    continuation: int


def _score(regex: re.Pattern[str], lines: Sequence[str]) -> _Score:
    header = continuation = 0
    started = False
    match = regex.match
    cont = CONTINUATION.match
    for line in lines:
        if match(line):
            header += 1
            started = True
        elif started and cont(line):
            continuation += 1
    return _Score(header + continuation, header, continuation)


def _fits(score: _Score, n: int) -> bool:
    return score.header >= 1 and score.header >= MIN_HEADER_SHARE * n and score.explained >= MAJORITY * n
