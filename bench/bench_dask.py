"""Mining on a Dask LocalCluster against the engine's own chunked strategy, on the same input, in the same run.

Writes SIZE_MB of generated logs (a few hundred message shapes with numbers, addresses, paths and ids) as eight
plain files, then times, alternately and REPEAT times each:
- the baseline: `tessera.mine` (one `_core.mine` call) with the chunked strategy on 2 threads (default 64 MiB
  items, `warm_start` off);
- the cluster: `tessera.dask.mine` on a LocalCluster of 2 worker processes x 1 thread over the same items.
It prints each one's median wall time and throughput, the ratio cluster / baseline, the bytes moved between
processes during a cluster call (loopback interface counters, which include Dask's own traffic; and the state
bytes the workers sent back), the time of one item on this process and the driver's merge time, the figures from
which the README estimates throughput on N machines, and the load average, since this machine is shared.

Not part of the test suite. Usage:
  PYTHONPATH=python python3 bench/bench_dask.py [SIZE_MB] [DIR]   (defaults: 1024 MB, the system temp folder)
"""

from __future__ import annotations

import os
import random
import statistics
import sys
import tempfile
import time
from typing import Any

import tessera
from tessera import _core
from tessera.api import request_of, settings, state_request

REPEAT = 3
FILES = 8


def loopback_bytes() -> int:
    try:
        with open("/proc/net/dev") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.strip() == "lo":
                    return int(rest.split()[0])
    except OSError:
        pass
    return -1


def make_logs(folder: str, total: int) -> list[str]:
    rng = random.Random(20)
    verbs = ["accepted", "rejected", "queued", "retried", "finished", "failed", "opened", "closed"]
    nouns = ["request", "session", "job", "upload", "query", "lease", "batch", "token"]
    vocabulary = [f"{a}{b}" for a in ("ka", "lo", "mi", "nu", "pe", "ro", "su", "ti") for b in
                  ("dar", "ven", "mok", "zil", "tash", "pur", "gol", "wen", "fi", "bex")]
    shapes = []
    for i in range(300):
        v, n = rng.choice(verbs), rng.choice(nouns)
        # Words of a shape of its own, so that shapes stay apart as templates.
        n = f"{rng.choice(vocabulary)} {n} {rng.choice(vocabulary)}"
        k = i % 5
        if k == 0:
            shapes.append(f"{n} {{}} {v} by worker w{i % 17} after {{}} ms")
        elif k == 1:
            shapes.append(f"client {{}} {v} {n} from 10.0.{i % 250}.{{}} port {{}}")
        elif k == 2:
            shapes.append(f"{v} {n} id={{}} path=/srv/data/p{i}/file{{}}.bin size {{}}")
        elif k == 3:
            shapes.append(f"component c{i} {v} the {n} with code {{}} and retry {{}}")
        else:
            shapes.append(f"{n} {v} user u{{}} tenant t{i % 40} in {{}} s")
    paths = []
    per_file = total // FILES
    for f in range(FILES):
        path = os.path.join(folder, f"bench{f}.log")
        written = 0
        with open(path, "w") as out:
            while written < per_file:
                lines = []
                for j in range(5000):
                    shape = shapes[min(int(rng.paretovariate(1.2)) - 1, len(shapes) - 1)]
                    body = shape.format(*(rng.randrange(10**6) for _ in range(shape.count("{}"))))
                    lines.append(f"2026-12-13T07:{j % 60:02d}:{j % 59:02d}.{j:06d}Z INFO {body}\n")
                block = "".join(lines)
                out.write(block)
                written += len(block)
        paths.append(path)
    return paths


# The settings of both sides: one plain run, the default masks, a large template table.
KEYWORDS: dict[str, Any] = {"format": "plain", "delimiters": " ", "max_templates": 100000}


def main() -> None:
    size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    folder = tempfile.mkdtemp(prefix="tessera-bench-dask-", dir=sys.argv[2] if len(sys.argv) > 2 else None)
    from distributed import Client, LocalCluster

    import tessera.dask as td

    paths = make_logs(folder, size_mb * 1024 * 1024)
    total = sum(os.path.getsize(p) for p in paths)
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=40)
    client = Client(cluster)
    try:
        local_times, cluster_times, moved, merges = [], [], [], []
        expected = None
        for _ in range(REPEAT):
            t0 = time.perf_counter()
            expected = tessera.mine(paths, strategy="chunked", threads=2, warm_start=False, **KEYWORDS).raw
            local_times.append(time.perf_counter() - t0)
            before = loopback_bytes()
            t0 = time.perf_counter()
            got = td.mine(paths, client, **KEYWORDS).raw
            cluster_times.append(time.perf_counter() - t0)
            moved.append(loopback_bytes() - before)
            merges.append(got["metrics"]["wall_merge_s"])
            same = got["templates"] == expected["templates"] and got["runs"] == expected["runs"]
            assert same, "the cluster's result differs from the chunked strategy's"
        assert expected is not None
        work = td.items(paths)
        # One item on this process: the per-item time of the estimate, and the size of a state sent back.
        state_path = os.path.join(folder, "one.state")
        config = settings([[work[0].path]], masks=None, on_full="pool", depth=4, sim_th=0.4, max_children=100,
                          strategy="chunked", threads=1, chunk_bytes=work[0].chunk_bytes, warm_start=False,
                          **KEYWORDS)
        one = request_of([[work[0].path]], config, state=state_request(config, save=state_path,
                                                                       state_format="binary"))
        one["execution"]["item"] = 0
        t0 = time.perf_counter()
        _core.mine(one)
        item_s = time.perf_counter() - t0
        state_bytes = os.path.getsize(state_path)
        local, remote = statistics.median(local_times), statistics.median(cluster_times)
        mb = total / 1e6
        print(f"input: {mb:.0f} MB in {len(paths)} files, {len(work)} items, "
              f"{expected['runs'][0]['records']} records, {len(expected['templates']['ids'])} templates")
        print(f"baseline _core.mine chunked x2 threads: {local:.2f} s  {mb / local:.1f} MB/s")
        print(f"LocalCluster 2 workers x 1 thread:     {remote:.2f} s  {mb / remote:.1f} MB/s")
        print(f"ratio cluster/baseline throughput: {local / remote:.2f}x")
        print(f"loopback bytes per cluster call: {statistics.median(moved) / 1e6:.2f} MB "
              f"({statistics.median(moved) / total * 100:.3f}% of the input); one item state {state_bytes} bytes")
        print(f"one item ({work[0].chunk_bytes / 1e6:.0f} MB) on this process: {item_s:.2f} s; "
              f"driver merge per call: {statistics.median(merges):.3f} s ({statistics.median(merges) / len(work) * 1e3:.1f} ms/item)")
        print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        client.close()
        cluster.close()
        for p in os.listdir(folder):
            os.remove(os.path.join(folder, p))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
