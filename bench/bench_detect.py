"""Format detection cost against file size.

Detection reads a bounded sample from the start of the file, so its cost must not depend on the file's size. This
driver writes a 10 MB log, and a large file with the same start made sparse up to the requested size (no disk space
used beyond the start), then times `detect_format` on both, in the same process, against two baselines measured in
the same run: reading the 1 MiB sample alone, and reading the whole 10 MB file. It also counts the bytes each
detection read (`rchar` of /proc/self/io). The files are deleted at the end.

Usage: PYTHONPATH=python python3 bench/bench_detect.py [LARGE_GB] [DIR]   (defaults: 10 GB, the system temp folder)
"""

from __future__ import annotations

import gzip
import os
import random
import statistics
import sys
import tempfile
import time

from tessera.detect import SAMPLE_BYTES, detect_format, read_sample

REPEAT = 15


def rchar() -> int:
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def make_log(path: str, size: int) -> None:
    rng = random.Random(7)
    users = ["alice", "bob", "carol", "dave", "erin"]
    with open(path, "w") as f:
        written = 0
        i = 0
        while written < size:
            i += 1
            t = f"2024-03-01 10:{(i // 60) % 60:02}:{i % 60:02}.{i % 1000:03}"
            if i % 97 == 0:
                text = (f"{t} [exec-{i % 8}] ERROR com.example.Orders - order {i} failed\n"
                        f"java.lang.IllegalStateException: stock for item {rng.randint(1, 99)} is negative\n"
                        "\tat com.example.Stock.reserve(Stock.java:88)\n\tat java.base/java.lang.Thread.run(Thread.java:833)\n")
            else:
                text = (f"{t} [exec-{i % 8}] INFO  com.example.Orders - order {i} placed by "
                        f"{rng.choice(users)} total {rng.randint(1, 999)}.{rng.randint(0, 99):02} EUR\n")
            f.write(text)
            written += len(text)


def timed(fn, *args) -> tuple[float, float, object, int]:
    """Median wall time and median CPU time of the process in ms over REPEAT calls, the last result, and the bytes
    read by one call. On a shared machine the CPU time is the steadier measure of the cost."""
    walls, cpus = [], []
    before = rchar()
    result = fn(*args)
    read = rchar() - before
    for _ in range(REPEAT):
        t, c = time.perf_counter(), time.process_time()
        result = fn(*args)
        cpus.append((time.process_time() - c) * 1000)
        walls.append((time.perf_counter() - t) * 1000)
    return statistics.median(walls), statistics.median(cpus), result, read


def read_all(path: str) -> int:
    n = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return n
            n += chunk.count(b"\n")


def main() -> int:
    large_gb = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()
    small = os.path.join(folder, "tessera_detect_10mb.log")
    large = os.path.join(folder, "tessera_detect_large.log")
    packed = os.path.join(folder, "tessera_detect_10mb.log.gz")
    try:
        make_log(small, 10 << 20)
        with open(small, "rb") as src, open(large, "wb") as dst:
            dst.write(src.read(4 << 20))
        # The rest of the large file is a hole: its size is real, its blocks are not.
        os.truncate(large, int(large_gb * (1 << 30)))
        with open(small, "rb") as src, gzip.open(packed, "wb", compresslevel=1) as dst:
            dst.write(src.read())

        # The first call compiles the layout library's regexes; report it apart.
        t, c = time.perf_counter(), time.process_time()
        first = detect_format(small)
        cold, cold_cpu = (time.perf_counter() - t) * 1000, (time.process_time() - c) * 1000

        sample_med, sample_best, _, sample_read = timed(read_sample, small)
        whole_med, whole_best, _, whole_read = timed(read_all, small)
        rows = []
        for label, path in (("10 MB", small), (f"{large_gb:g} GB sparse", large), ("10 MB gzip", packed)):
            med, best, found, read = timed(detect_format, path)
            assert found.name == first.name and found.to_request() == first.to_request(), (label, found.name)
            rows.append((label, med, best, read))

        size_large = os.path.getsize(large)
        print(f"detected: {first.name}, {first.share:.1%} of {first.lines:,} sample lines, "
              f"multi-line {first.multiline}")
        print(f"first call in the process (compiles the layouts): {cold:.1f} ms wall, {cold_cpu:.1f} ms CPU")
        print(f"baseline  read the {SAMPLE_BYTES >> 20} MiB sample: {sample_med:.2f} ms wall, {sample_best:.2f} ms CPU,"
              f" {sample_read:,} bytes read")
        print(f"baseline  line count of the whole 10 MB file: {whole_med:.2f} ms wall, {whole_best:.2f} ms CPU,"
              f" {whole_read:,} bytes read")
        print(f"{'file':<18} {'wall ms':>8} {'CPU ms':>8} {'bytes read':>12} {'CPU x 10 MB count':>18}")
        for label, med, cpu, read in rows:
            print(f"{label:<18} {med:>8.2f} {cpu:>8.2f} {read:>12,} {cpu / whole_best:>18.2f}")
        print(f"large ({size_large / (1 << 30):,.0f} GiB) / 10 MB detection: wall {rows[1][1] / rows[0][1]:.2f}, "
              f"CPU {rows[1][2] / rows[0][2]:.2f}")
        return 0
    finally:
        for path in (small, large, packed):
            try:
                os.unlink(path)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
