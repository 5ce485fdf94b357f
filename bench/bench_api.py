"""Cost of the Python API over the engine: `tessera.mine` against `tessera._core.mine` on the same file.

The API builds the request (format, masks, settings), calls the engine once and wraps the result; its templates
are built on first use. This driver writes a realistic log of the requested size (many message shapes, numbers,
IPs, UUIDs, paths, multi-line stack traces), then times in one process, alternating so that both see the same
machine state:

- the baseline: `_core.mine` with a ready request (the engine call alone);
- `tessera.mine` with the same format and settings (request building, engine call, result object);
- `tessera.mine` plus reading every template object and the 20 most frequent (what the command line does);
- `tessera.mine` without a format, which adds the recognition of the format from a sample of the file.

It reports the median of each, its ratio to the baseline, and CPU time ratios (steadier on a shared machine).
The file is deleted at the end.

Usage: PYTHONPATH=python python3 bench/bench_api.py [MB] [REPEAT] [DIR]   (defaults: 100 MB, 5, the temp folder)
"""

from __future__ import annotations

import os
import random
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

import tessera
from tessera import Format, _core
from tessera.api import request_of, runs_of, settings

PATTERN = r"^(?P<time>\S+ \S+) (?P<level>[A-Z]+) +\[(?P<thread>[^\]]+)\] (?P<message>.*)$"

SHAPES = [
    "user {user} logged in from {ip}",
    "GET {path} {status} {ms}ms from {ip}",
    "POST {path} {status} {ms}ms bytes={n}",
    "order {n} placed by {user} total {n}.{cents} EUR",
    "cache {name} hit ratio {pct}% after {n} lookups",
    "job {uuid} finished in {ms}ms with {n} items",
    "connection pool {name} exhausted: {n} waiting, {n} active",
    "retrying request {uuid} to {ip}:{port} attempt {n} of 5",
    "session {uuid} expired for {user}",
    "scheduled task {name} took {ms}ms",
]


def make_log(path: str, size: int) -> None:
    rng = random.Random(11)
    users = ["alice", "bob", "carol", "dave", "erin", "frank"]
    names = ["orders", "users", "stock", "billing", "search", "audit", "mail", "auth"]
    # Hundreds of shapes: every base shape in each of many components.
    shapes = [f"{comp}: {shape}" for comp in (f"svc-{c}" for c in names) for shape in SHAPES]
    shapes += [f"{w} {x} {y} {{n}}" for w in names for x in names for y in ("started", "stopped", "degraded")]
    levels = ["INFO"] * 8 + ["DEBUG", "WARN"]
    with open(path, "w") as f:
        written = 0
        i = 0
        while written < size:
            i += 1
            stamp = f"2026-12-01 {(i // 3600) % 24:02}:{(i // 60) % 60:02}:{i % 60:02}.{i % 1000:03}"
            shape = rng.choice(shapes)
            text = shape.format(user=rng.choice(users), ip=f"10.{rng.randint(0, 9)}.{rng.randint(0, 255)}.{i % 250}",
                                path=f"/api/v{rng.randint(1, 2)}/{rng.choice(names)}", status=rng.choice((200, 201, 404)),
                                ms=rng.randint(1, 5000), n=rng.randint(0, 10**6), cents=f"{rng.randint(0, 99):02}",
                                name=rng.choice(names), pct=rng.randint(0, 100), port=rng.randint(1024, 65535),
                                uuid=f"{rng.getrandbits(128):032x}")
            record = f"{stamp} {rng.choice(levels)} [worker-{i % 8}] {text}\n"
            if i % 211 == 0:
                record = (f"{stamp} ERROR [worker-{i % 8}] payment {i} failed\n"
                          "Traceback (most recent call last):\n"
                          f'  File "/srv/app/pay.py", line {rng.randint(10, 400)}, in charge\n'
                          "ValueError: card declined\n")
            f.write(record)
            written += len(record)


def timed(fn: Callable[[], object]) -> tuple[float, float]:
    t, c = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - t, time.process_time() - c


def main() -> None:
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
    path = os.path.join(folder, f"bench_api_{os.getpid()}.log")
    fmt = Format.regex(PATTERN, multiline=True)
    try:
        make_log(path, mb << 20)
        runs = runs_of(path)
        config = settings(runs, format=fmt, masks=None, delimiters=tessera.DEFAULT_DELIMITERS, on_full="pool",
                          depth=4, sim_th=0.4, max_children=100, max_templates=50000, strategy="sequential",
                          threads=None, chunk_bytes=None, warm_start=None)
        request = request_of(runs, config)

        def api_with_templates() -> None:
            result = tessera.mine(path, format=fmt)
            assert len(result.templates) > 0 and result.top(20)

        cases: dict[str, Callable[[], object]] = {
            "_core.mine (baseline)": lambda: _core.mine(request),
            "tessera.mine": lambda: tessera.mine(path, format=fmt),
            "tessera.mine + templates": api_with_templates,
            "tessera.mine, format detected": lambda: tessera.mine(path),
        }
        first = _core.mine(request)
        print(f"input: {os.path.getsize(path) / 1e6:,.1f} MB, {first['runs'][0]['records']:,} records, "
              f"{len(first['templates']['ids']):,} templates; {repeat} rounds")
        walls: dict[str, list[float]] = {name: [] for name in cases}
        cpus: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(repeat):
            for name, fn in cases.items():
                wall, cpu = timed(fn)
                walls[name].append(wall)
                cpus[name].append(cpu)
        base_wall = statistics.median(walls["_core.mine (baseline)"])
        base_cpu = statistics.median(cpus["_core.mine (baseline)"])
        print(f"{'case':<32}{'wall s':>9}{'ratio':>8}{'cpu s':>9}{'ratio':>8}")
        for name in cases:
            wall, cpu = statistics.median(walls[name]), statistics.median(cpus[name])
            print(f"{name:<32}{wall:>9.3f}{wall / base_wall:>8.3f}{cpu:>9.3f}{cpu / base_cpu:>8.3f}")
    finally:
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
