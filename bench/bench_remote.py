"""Reading an object over HTTP against reading the same file on disk.

Writes a realistic log of the requested size (the generator of bench_api.py), serves its folder from a loopback
HTTP server in a process of its own, as an object store is (the standard library's, answering range requests as
object stores do), and times, alternating so that both see the same machine state:

- the baseline: `tessera.mine(path)` of the file on disk;
- `tessera.mine(url)` of the same bytes as an object: a feeding thread copies the HTTP body into a pipe that the
  engine reads as a stream.

Both are run plain and gzip-compressed, with the default threads and with one. It reports the medians and the
ratio of speeds (disk time / object time; the target is at least 0.8), the CPU time of this process for each and
their ratio, the server's CPU time for the object, and the machine's load average: on a machine whose cores are all
busy, wall time follows the CPU a read costs, while with a core to spare the transfer runs beside the engine. The
server sends the body with sendfile(), as a store's server spends none of this machine's CPU on a copy. The files
are deleted at the end.

Usage: PYTHONPATH=python python3 bench/bench_remote.py [MB] [REPEAT]   (defaults: 100 MB, 5)
"""

from __future__ import annotations

import functools
import gzip
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))

import tessera  # noqa: E402
from bench_api import make_log  # noqa: E402


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class _Ranges(http.server.SimpleHTTPRequestHandler):
    """The files of the folder, with a single byte range when one is asked for."""

    def log_message(self, *args: object) -> None:
        pass

    def send_head(self):  # type: ignore[no-untyped-def]
        self._left = None
        ranged = self.headers.get("Range")
        path = self.translate_path(self.path)
        if not ranged or not ranged.startswith("bytes=") or not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        a, _, b = ranged[len("bytes="):].partition("-")
        start, end = int(a or 0), min(size, int(b) + 1 if b else size)
        f = open(path, "rb")
        f.seek(start)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        self.send_header("Content-Length", str(end - start))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self._left = end - start
        return f

    def copyfile(self, source, outputfile):  # type: ignore[no-untyped-def]
        # The body goes from the page cache to the socket by sendfile(), as an object store's server sends it: the
        # stand-in server shares this machine's cores with the engine, and a copy through Python on its side would
        # be charged to the object's read although no store spends this machine's CPU.
        outputfile.flush()
        left = getattr(self, "_left", None)
        self.connection.sendfile(source, source.tell(), left)


def _cpu_of(pid: int) -> float:
    """The CPU seconds (user and system) process `pid` has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _serve(folder: str) -> tuple[subprocess.Popen[bytes], str]:
    port = _free_port()
    server = subprocess.Popen([sys.executable, __file__, "--serve", folder, str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    for _ in range(200):
        try:
            urllib.request.urlopen(base + "/", timeout=1).close()
            return server, base
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise SystemExit("the HTTP server did not start")


def main() -> None:
    if sys.argv[1:2] == ["--serve"]:
        handler = functools.partial(_Ranges, directory=sys.argv[2])
        http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3])), handler).serve_forever()
        return
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp(prefix="tessera-bench-remote-")
    try:
        plain = os.path.join(folder, "app.log")
        make_log(plain, mb << 20)
        with open(plain, "rb") as f, gzip.open(plain + ".gz", "wb", compresslevel=6) as z:
            shutil.copyfileobj(f, z, 1 << 20)
        server, base = _serve(folder)
        print(f"{mb} MB log, {repeat} rounds, medians (seconds); load average {os.getloadavg()[0]:.1f} "
              f"on {os.cpu_count()} cores")
        # The default settings cut a plain file larger than the chunk size into ranges mined on several threads,
        # while an object is one stream; one thread compares the reading alone.
        for threads in (None, 1):
            for name in ("app.log", "app.log.gz"):
                disk: list[float] = []
                http_s: list[float] = []
                disk_cpu: list[float] = []
                http_cpu: list[float] = []
                served_cpu: list[float] = []
                for _ in range(repeat):
                    for target, times, cpus in ((os.path.join(folder, name), disk, disk_cpu),
                                                (f"{base}/{name}", http_s, http_cpu)):
                        cpu, served = time.process_time(), _cpu_of(server.pid)
                        started = time.perf_counter()
                        result = tessera.mine(target, format="plain", threads=threads)
                        times.append(time.perf_counter() - started)
                        cpus.append(time.process_time() - cpu)
                        if cpus is http_cpu:
                            served_cpu.append(_cpu_of(server.pid) - served)
                        assert result.run.records > 0
                d, h = statistics.median(disk), statistics.median(http_s)
                dc, hc, sc = (statistics.median(v) for v in (disk_cpu, http_cpu, served_cpu))
                print(f"{name:<11} threads {threads or 'default':<7}  disk {d:7.3f}  http {h:7.3f}  "
                      f"speed ratio http/disk {d / h:5.2f}x   cpu disk {dc:6.3f}  http {hc:6.3f} "
                      f"(cpu ratio {dc / hc:4.2f}x) + server {sc:6.3f}")
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
