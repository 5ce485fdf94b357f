"""`tessera watch` against a log that grows at a fixed rate: does it keep up, and how soon does it show a new
template?

A writer appends realistic lines (the shapes of bench_api.py) to a file at RATE lines per second, in batches every
50 ms, for SECONDS seconds; once a second it writes a line of a shape never seen before and notes when. A
`tessera watch --state` process follows the file; this driver reads its output and notes when each new shape is
printed. It reports:

- the latency of each new shape (printed time - written time): median and worst; the target is under 1 s;
- the rate the watch kept up with as a ratio to the rate written (lines read by the watch, as it reports at its
  end, over the lines written, measured when the last shape was shown): 1.00 means it kept up.

Usage: PYTHONPATH=python python3 bench/bench_watch.py [RATE] [SECONDS]   (defaults: 200000, 10)
"""

from __future__ import annotations

import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

from bench_api import make_log  # noqa: E402

BATCH_S = 0.05


def main() -> None:
    rate = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    folder = tempfile.mkdtemp(prefix="tessera-bench-watch-")
    try:
        sample = os.path.join(folder, "sample.log")
        make_log(sample, 64 << 20)
        with open(sample, encoding="utf-8") as f:
            pool = f.read().split("\n")
        pool = [line + "\n" for line in pool[:-1]]
        log = os.path.join(folder, "app.log")
        open(log, "w").close()
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        proc = subprocess.Popen([sys.executable, "-m", "tessera", "watch", log, "--state",
                                 os.path.join(folder, "s.json"), "--format", "plain", "--interval", "0.02",
                                 "--save-every", "5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)
        shown: queue.Queue[tuple[float, str]] = queue.Queue()

        def read() -> None:
            assert proc.stdout is not None
            for line in proc.stdout:
                shown.put((time.monotonic(), line))

        errors: list[str] = []
        ready = threading.Event()

        def read_errors() -> None:
            assert proc.stderr is not None
            for line in proc.stderr:
                errors.append(line)
                if line.startswith("watching"):
                    ready.set()

        threading.Thread(target=read, daemon=True).start()
        err_thread = threading.Thread(target=read_errors, daemon=True)
        err_thread.start()
        # The watch follows what is written once its file is open (it starts at the file's end).
        if not ready.wait(60):
            raise SystemExit("the watch did not start")
        per_batch = max(1, int(rate * BATCH_S))
        rng = random.Random(5)
        written_at: dict[str, float] = {}
        written = 0
        started = time.monotonic()
        next_marker = started + 0.5
        k = 0
        with open(log, "a", encoding="utf-8") as out:
            while time.monotonic() - started < seconds:
                i = rng.randrange(len(pool) - per_batch)
                out.write("".join(pool[i:i + per_batch]))
                written += per_batch
                if time.monotonic() >= next_marker:
                    k += 1
                    key = f"zebra{k}"
                    # A new shape: its own token count, so it cannot join an earlier template.
                    out.write(f"{key} " + "novel " * (k + 40) + "\n")
                    out.flush()
                    written_at[key] = time.monotonic()
                    next_marker += 1.0
                out.flush()
                delay = started + written / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        write_s = time.monotonic() - started
        latencies = []
        deadline = time.monotonic() + 30
        seen: dict[str, float] = {}
        while len(seen) < len(written_at) and time.monotonic() < deadline:
            try:
                at, line = shown.get(timeout=1.0)
            except queue.Empty:
                continue
            for key in written_at:
                if f"{key} novel" in line and key not in seen:
                    seen[key] = at
        last_shown = max(seen.values()) if seen else float("nan")
        latencies = [seen[key] - written_at[key] for key in written_at if key in seen]
        proc.send_signal(2)
        proc.wait(timeout=60)
        err_thread.join(timeout=10)
        read_lines = next((int(w) for line in errors if "lines read" in line for w in line.split() if w.isdigit()),
                          0)
        with open(log, "rb") as f:
            lines = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))
        print(f"written {lines} lines in {write_s:.2f} s ({lines / write_s:,.0f} lines/s), {k} new shapes")
        print(f"watch read {read_lines} lines: {read_lines / lines:.3f} of those written")
        if latencies:
            print(f"new template shown after: median {statistics.median(latencies):.3f} s, worst "
                  f"{max(latencies):.3f} s ({len(latencies)} of {k} shown; last {last_shown - started:.2f} s "
                  "after the start)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
