"""Speed of `assign` against `match_state` on the same file and state, in one process.

Mines a state from a log in the application profile of bench_mine (write one with `build/release/bench_mine 100
PATH` first: "2026-12-01T08:00:00.123Z LEVEL [component] message" lines), read through a regex format that takes
each record's time and level, then alternates for three rounds and reports the best CPU time of each:

- `_core.match_state`: the counting pass, the baseline;
- `_core.assign` with a sink that drops each batch: the engine's rows, as bytes columns;
- `tessera.assign`'s Arrow record batches: the rows as a Python user reads them.

and each one's speed as a ratio to the baseline's, with the process's peak memory.

Usage: PYTHONPATH=python python3 bench/bench_assign.py PATH
"""

from __future__ import annotations

import os
import resource
import sys
import tempfile

from tessera import _core
from tessera.assign import Assignment

FORMAT = {"kind": "regex", "pattern": r"^(?P<t>\S+) (?P<l>[A-Z]+) \[[^\]]*\] (?P<m>.*)$", "message_group": "m",
          "time_group": "t", "level_group": "l", "ts_format": None, "multiline": False}


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main() -> None:
    path = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        state = {"save": os.path.join(tmp, "s.json"), "config_hash": "h", "masks": "m", "tessera_version": "t",
                 "log_format": "f"}
        request = {"runs": [[path]], "format": FORMAT, "masks": _core.default_masks(), "recount": False,
                   "mining": {"delimiters": " ", "depth": 4, "sim_th": 0.4, "max_children": 100,
                              "max_templates": 50000},
                   "execution": {"strategy": "sequential"}, "state": state}
        _core.mine(request)
        request["state"] = {**state, "load": state["save"], "save": None}
        calls = {
            "match_state": lambda: _core.match_state(request),
            "assign (engine)": lambda: _core.assign(request, lambda batch: None),
            "assign (arrow)": lambda: sum(b.num_rows for b in Assignment(request, None)),  # type: ignore[arg-type]
        }
        best = dict.fromkeys(calls, float("inf"))
        for _ in range(3):
            for name, call in calls.items():
                t0 = cpu()
                call()
                best[name] = min(best[name], cpu() - t0)
    base = best["match_state"]
    for name, seconds in best.items():
        print(f"{name:16s} {seconds:6.2f} s CPU  {base / seconds:.2f}x the speed of match_state")
    print(f"peak memory      {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
