"""Speed and memory of `assign` against `match_state` on the same file and state.

Takes a log in the application profile of bench_mine (write one with `build/release/bench_mine 1024 PATH` first:
"2026-12-01T08:00:00.123Z LEVEL [component] message" lines), read through a regex format that takes each record's
time and level. The state is mined from the file's first 64 MiB. Each call then runs in a process of its own, for
`--rounds` rounds (default 2), alternating, and the best CPU time (user and system, which a machine shared with
other work inflates far less than the wall time) of each is reported:

- `_core.match_state`: the counting pass, the baseline;
- `_core.assign` with a sink that drops each batch: the engine's rows, as bytes columns;
- `tessera.assign`'s Arrow record batches: the rows as a Python user reads them;
- the same with `strategy="chunked"` on two threads (CPU time of all threads; its wall time is shown beside);

each one's speed as a ratio to the baseline's. Memory: the peak resident size of each call's process, over the
whole file and over its first tenth, so that memory flat in the input size shows as the same peak for both.

Usage: PYTHONPATH=python python3 bench/bench_assign.py [--rounds=N] PATH
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

FORMAT = {"kind": "regex", "pattern": r"^(?P<t>\S+) (?P<l>[A-Z]+) \[[^\]]*\] (?P<m>.*)$", "message_group": "m",
          "time_group": "t", "level_group": "l", "ts_format": None, "multiline": False}
PREFIX = 64 << 20
CALLS = ["match_state", "assign (engine)", "assign (arrow)", "assign (arrow, chunked x2)"]


def request_of(path: str, state: dict[str, object], chunked: bool = False) -> dict[str, object]:
    from tessera import _core

    execution = {"strategy": "chunked", "threads": 2, "chunk_bytes": 64 << 20} if chunked else \
        {"strategy": "sequential"}
    return {"runs": [[path]], "format": FORMAT, "masks": _core.default_masks(), "recount": False,
            "mining": {"delimiters": " ", "depth": 4, "sim_th": 0.4, "max_children": 100, "max_templates": 50000},
            "execution": execution, "state": state}


def one(name: str, path: str, state_path: str) -> None:
    """Runs one call in this process and prints its CPU and wall time, rows and peak memory as JSON. Every call
    imports pyarrow before it is timed: its import is paid once, not per byte."""
    import pyarrow  # noqa: F401

    from tessera import _core
    from tessera.assign import Assignment

    state = {"load": state_path, "config_hash": "h", "masks": "m", "tessera_version": "t", "log_format": "f"}
    request = request_of(path, state, chunked="chunked" in name)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu0, wall0 = usage.ru_utime + usage.ru_stime, time.monotonic()
    if name == "match_state":
        rows = _core.match_state(request)["runs"][0]["records"]  # type: ignore[arg-type]
    elif name == "assign (engine)":
        rows = _core.assign(request, lambda batch: None)[0]["records"]  # type: ignore[arg-type]
    else:
        rows = sum(b.num_rows for b in Assignment(request, None))  # type: ignore[arg-type]
    wall = time.monotonic() - wall0
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"cpu": usage.ru_utime + usage.ru_stime - cpu0, "wall": wall, "rows": rows,
                      "peak_mib": usage.ru_maxrss / 1024}))


def measure(name: str, path: str, state_path: str) -> dict[str, float]:
    out = subprocess.run([sys.executable, __file__, "--one", name, path, state_path], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)  # type: ignore[no-any-return]


def prefix(path: str, size: int, target: str) -> None:
    """The first `size` bytes of `path`, cut after a line feed."""
    with open(path, "rb") as f:
        data = f.read(size)
    with open(target, "wb") as f:
        f.write(data[: data.rindex(b"\n") + 1])


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--rounds=")]
    rounds = next((int(a[9:]) for a in sys.argv[1:] if a.startswith("--rounds=")), 2)
    path = args[0]
    from tessera import _core

    size = os.path.getsize(path)
    with tempfile.TemporaryDirectory() as tmp:
        head, tenth = os.path.join(tmp, "head.log"), os.path.join(tmp, "tenth.log")
        prefix(path, PREFIX, head)
        prefix(path, size // 10, tenth)
        state_path = os.path.join(tmp, "s.json")
        state = {"save": state_path, "config_hash": "h", "masks": "m", "tessera_version": "t", "log_format": "f"}
        _core.mine(request_of(head, state))  # type: ignore[arg-type]
        best: dict[str, dict[str, float]] = {}
        for _ in range(rounds):
            for name in CALLS:
                got = measure(name, path, state_path)
                if name not in best or got["cpu"] < best[name]["cpu"]:
                    best[name] = got
        small = {name: measure(name, tenth, state_path) for name in CALLS}
    base = best["match_state"]["cpu"]
    print(f"input            {size / 1e6:,.0f} MB, {best['match_state']['rows']:,.0f} records "
          f"(state mined from the first {PREFIX >> 20} MiB)")
    for name in CALLS:
        b = best[name]
        print(f"{name:27s} {b['cpu']:7.2f} s CPU ({b['wall']:6.2f} s wall) {size / 1e6 / b['cpu']:6.1f} MB/s  "
              f"{base / b['cpu']:.2f}x the speed of match_state  peak {b['peak_mib']:6.0f} MiB "
              f"(first tenth: {small[name]['peak_mib']:.0f} MiB)")
        assert b["rows"] == best["match_state"]["rows"], name


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        one(*sys.argv[2:5])
    else:
        main()
