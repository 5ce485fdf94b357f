"""Objects of other file systems read by the engine: over HTTP from a loopback server with range requests, and from
an S3 endpoint (moto's standalone server, spoken to by s3fs, the real client). Object reads equal local reads; a
transfer that fails midway fails the call naming the object."""

import gzip
import http.server
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

fsspec = pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

import tessera  # noqa: E402
from conftest import make_request  # noqa: E402
from tessera import _core, remote  # noqa: E402
from tessera.inputs import expand  # noqa: E402

STACK = {"kind": "plain", "record_start": r"^\d{4}-\d\d-\d\d", "ts_format": None, "multiline": True}


def _log(seed, n):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        kind = rng.randrange(4)
        stamp = f"2026-12-01 08:{i // 60 % 60:02d}:{i % 60:02d}"
        if kind == 0:
            out.append(f"{stamp} user u{rng.randrange(50)} logged in from 10.0.{rng.randrange(9)}.{rng.randrange(9)}\n")
        elif kind == 1:
            out.append(f"{stamp} slow query took {rng.randrange(900)}ms on table t{rng.randrange(5)}\n")
        elif kind == 2:
            out.append(f"{stamp} payment {i} failed\nTraceback (most recent call last):\n  File pay.py line "
                       f"{rng.randrange(99)}\nValueError: card declined\n")
        else:
            out.append(f"{stamp} cache warmed with {rng.randrange(10**6)} entries in {rng.random():.3f}s\n")
    return "".join(out).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    """Files of the server's directory with HEAD, Range and Content-Length; under /broken/ the connection is cut
    after half of the body. Each GET is noted in `gets` as (name, Range header, bytes sent), the value of its
    X-Tessera-Test header in `marks`."""

    root = ""
    gets: list = []
    marks: list = []

    def log_message(self, *args):
        pass

    def _target(self):
        broken = self.path.startswith("/broken/")
        name = self.path[len("/broken/"):] if broken else self.path.lstrip("/")
        path = os.path.join(self.root, name)
        return (path if os.path.isfile(path) else None), broken

    def do_HEAD(self):
        self._serve(body=False)

    def do_GET(self):
        self._serve(body=True)

    def _serve(self, body):
        path, broken = self._target()
        if path is None:
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        start, end = 0, len(data)
        ranged = self.headers.get("Range")
        if ranged and ranged.startswith("bytes="):
            a, _, b = ranged[len("bytes="):].partition("-")
            start, end = int(a or 0), min(len(data), int(b) + 1 if b else len(data))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if not body:
            return
        part = data[start:end]
        self.gets.append((self.path.lstrip("/"), ranged, len(part)))
        self.marks.append(self.headers.get("X-Tessera-Test"))
        if broken:
            self.wfile.write(part[: len(part) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(part)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    files = {
        "app.log": _log(1, 3000),
        "app.log.1.gz": gzip.compress(_log(2, 3000)),
        "big.log": _log(3, 40000),
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    handler = type("Handler", (_Handler,), {"root": str(root)})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield root, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def same(a, b):
    assert a.raw["runs"][0] | {"bytes": 0} == b.raw["runs"][0] | {"bytes": 0}
    assert a.raw["templates"]["ids"] == b.raw["templates"]["ids"]
    assert a.raw["templates"]["texts"] == b.raw["templates"]["texts"]
    for x, y in zip(a.raw["templates"]["runs"], b.raw["templates"]["runs"]):
        assert {k: v for k, v in x.items() if k not in ("first_at", "last_at")} == \
               {k: v for k, v in y.items() if k not in ("first_at", "last_at")}


@pytest.mark.parametrize("name, keywords", [
    ("app.log", {"format": STACK}),
    # Read twice: the second pass of values is served from the spool of the first transfer.
    ("app.log.1.gz", {"format": STACK, "values": 3, "recount": True}),
    # Adaptive with two items: chunked on worker threads, each object its own stream.
    (["app.log", "app.log.1.gz"], {"format": STACK, "strategy": "adaptive", "threads": 2}),
    # More objects than transfers at once: they start in plan order, as the engine reads them.
    (["app.log", "app.log.1.gz"] * 4, {"format": STACK, "threads": 1}),
])
def test_http_objects_mine_as_local_files(served, name, keywords):
    root, base = served
    names = name if isinstance(name, list) else [name]
    local = tessera.mine([str(root / n) for n in names], locations=True, **keywords)
    remote = tessera.mine([f"{base}/{n}" for n in names], locations=True, **keywords)
    same(local, remote)
    assert remote.run.name == ", ".join(f"{base}/{n}" for n in names)
    # Record places name the object.
    first = [p for p in remote.raw["templates"]["runs"][0]["first_at"] if p is not None]
    assert first and all(p[0].startswith(base) for p in first)
    if "values" in keywords:
        assert remote.raw["values"] == local.raw["values"]


# Without HTTP settings an object is read by the standard library's client; with settings in fsspec's
# configuration, by fsspec's own (aiohttp), which sends them.
@pytest.mark.parametrize("settings", [None, {"headers": {"X-Tessera-Test": "fsspec"}}])
def test_http_check_and_a_transfer_cut_midway(served, tmp_path, settings):
    root, base = served
    state = tmp_path / "s.json"
    tessera.mine(str(root / "app.log"), format=STACK, save=str(state))
    saved = dict(fsspec.config.conf)
    if settings:
        fsspec.config.conf["http"] = settings
    _Handler.marks.clear()
    try:
        local = tessera.check(str(root / "app.log.1.gz"), state=str(state), format=STACK)
        remote = tessera.check(f"{base}/app.log.1.gz", state=str(state), format=STACK)
        assert remote.raw["new_templates"]["texts"] == local.raw["new_templates"]["texts"]
        assert remote.run.records == local.run.records
        for name in ("big.log", "app.log.1.gz"):
            url = f"{base}/broken/{name}"
            with pytest.raises(_core.CoreSourceError, match=f"cannot read '{url}'"):
                tessera.mine(url, format=STACK)
        with pytest.raises(_core.CoreSourceError, match=f"cannot read '{base}/missing.log'"):
            tessera.mine(f"{base}/missing.log", format="plain")
    finally:
        fsspec.config.conf.clear()
        fsspec.config.conf.update(saved)
    assert set(_Handler.marks) == ({"fsspec"} if settings else {None})


def test_show_and_assign_read_objects(served, tmp_path):
    pytest.importorskip("pyarrow")
    root, base = served
    local, url = str(root / "app.log"), f"{base}/app.log"
    state = str(tmp_path / "s.json")
    tessera.mine(local, format=STACK, save=state)
    want = tessera.assign(local, state=state, format=STACK, messages=True).to_table()
    got = tessera.assign(url, state=state, format=STACK, messages=True).to_table()
    assert got.num_rows == want.num_rows > 0
    for column in ("line", "offset", "template", "message"):
        assert got[column].to_pylist() == want[column].to_pylist()
    assert set(got["file"].to_pylist()) == {url}

    def show(path):
        out = subprocess.run([sys.executable, "-m", "tessera", "show", "--state", state, want["template"][0].as_py(),
                              path], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    shown = show(local)
    assert shown and show(url) == [line.replace(local, url, 1) for line in shown]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    pytest.importorskip("s3fs")
    pytest.importorskip("moto")
    port = _free_port()
    endpoint = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    pytest.fail("moto's S3 server did not start")
                time.sleep(0.2)
        env = {"FSSPEC_S3_ENDPOINT_URL": endpoint, "FSSPEC_S3_KEY": "test", "FSSPEC_S3_SECRET": "test",
               "AWS_DEFAULT_REGION": "us-east-1"}
        saved = dict(fsspec.config.conf)
        fsspec.config.conf["s3"] = {"endpoint_url": endpoint, "key": "test", "secret": "test"}
        fs = fsspec.filesystem("s3", skip_instance_cache=True)
        fs.mkdir("logs")
        root = tmp_path_factory.mktemp("bucket")
        for name, data in {
            "app/app.log": _log(4, 1500),
            "app/app.log.1": _log(5, 1500),
            "app/app.log.2.gz": gzip.compress(_log(6, 1500)),
            "app/core.bin": b"\x00\x01\x02" * 300,
            "app/node2/x.log": _log(7, 200),
            "app/node10/x.log": _log(8, 200),
        }.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_bytes(data)
            fs.pipe_file(f"logs/{name}", data)
        yield root, env
    finally:
        fsspec.config.conf.clear()
        fsspec.config.conf.update(saved)
        proc.terminate()
        proc.wait(timeout=30)


def test_s3_prefixes_and_globs_read_like_local_directories(s3):
    root, env = s3
    found = expand(["s3://logs/app/"])
    assert [p[len("s3://logs/app/"):] for p in found.paths] == [
        "app.log.2.gz", "app.log.1", "app.log", "node2/x.log", "node10/x.log"]
    assert found.skipped == ["s3://logs/app/core.bin"]
    with pytest.warns(UserWarning, match="core.bin"):
        remote = tessera.mine("s3://logs/app/", format=STACK)
    with pytest.warns(UserWarning, match="core.bin"):
        local = tessera.mine(str(root / "app"), format=STACK)
    same(local, remote)
    assert tessera.mine("s3://logs/app/app.log*", format=STACK).run.records == \
        tessera.mine(str(root / "app" / "app.log*"), format=STACK).run.records
    # The command line, with the endpoint from fsspec's environment settings; the format recognised from the
    # object's first bytes.
    out = subprocess.run([sys.executable, "-m", "tessera", "mine", "s3://logs/app/node*", "--json"],
                         capture_output=True, text=True, timeout=120, env={**os.environ, **env})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["runs"][0]["records"] == 400
    out = subprocess.run([sys.executable, "-m", "tessera", "mine", "s3://logs/nothing/*.log"],
                         capture_output=True, text=True, timeout=120, env={**os.environ, **env})
    assert out.returncode == 2 and "no object matches 's3://logs/nothing/*.log'" in out.stderr


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def test_s3_items_read_by_range_are_the_items_of_the_file(s3):
    """A worker's request for one range of an object: only its stretch is fetched from S3, and each item mines
    what the same item of the local file gives."""
    root, _ = s3
    local = str(root / "app" / "app.log")
    size = os.path.getsize(local)
    chunk = 20000
    for j in range(-(-size // chunk)):
        execution = {"strategy": "chunked", "chunk_bytes": chunk, "threads": 1, "item": j}
        want = _core.mine(make_request([[local]], format=STACK, execution=execution))
        got = remote.call(_core.mine, make_request([["s3://logs/app/app.log"]], format=STACK,
                                                   execution={**execution, "item_size": size}))
        assert got["runs"] == want["runs"]
        assert got["templates"] == want["templates"]


def test_cluster_workers_read_their_own_objects(served, cluster):
    import tessera.dask as td

    root, base = served
    names = ["app.log", "app.log.1.gz", "big.log"]
    expected = tessera.mine([str(root / n) for n in names], format=STACK, strategy="chunked", threads=2,
                            warm_start=False)
    got = td.mine([f"{base}/{n}" for n in names], cluster, format=STACK)
    # A failed transfer on a worker names the object and its item.
    with pytest.raises(_core.CoreSourceError, match=f"cannot read '{base}/broken/big.log'"):
        td.mine([f"{base}/app.log", f"{base}/broken/big.log"], cluster, format=STACK)
    same(expected, got)
    assert got.raw["metrics"]["chunks"] == 3


@pytest.mark.parametrize("fmt", ["plain", STACK])
def test_cluster_items_read_their_own_ranges_of_a_large_object(served, cluster, tmp_path, fmt):
    """A plain object larger than the chunk is cut as the engine cuts a local file; each worker fetches its own
    range (and the tail of its last record) by ranged requests, so records at the cuts, a stack trace among them,
    are mined and placed exactly once."""
    import tessera.dask as td

    root, base = served
    local, url = str(root / "big.log"), f"{base}/big.log"
    chunk = 1 << 18
    state = str(tmp_path / "big.state")
    expected = tessera.mine(local, format=fmt, strategy="chunked", threads=2, warm_start=False, chunk_bytes=chunk,
                            save=state)
    _Handler.gets.clear()
    got = td.mine(url, cluster, format=fmt, chunk_bytes=chunk)
    gets = [g for g in _Handler.gets if g[0] == "big.log"]
    size = os.path.getsize(local)
    items = -(-size // chunk)
    assert got.raw["metrics"]["chunks"] == expected.raw["metrics"]["chunks"] == items > 4
    same(expected, got)
    assert got.raw["templates"] == expected.raw["templates"]
    # Storage was read by ranges no larger than an item (and the byte before it), never whole: each worker its own
    # range and a small piece or two past it for the record that crosses the cut.
    assert gets and all(r is not None and n <= chunk + 1 for _, r, n in gets)
    assert size <= sum(n for _, _, n in gets) < size + items * (128 << 10)
    # Every record once, in input order, with its line and offset in the object.
    rows = td.assign(url, cluster, state=state, format=fmt, chunk_bytes=chunk, messages=True).to_table()
    want = tessera.assign(local, state=state, format=fmt, messages=True).to_table()
    assert rows.num_rows == want.num_rows == expected.run.records
    for column in ("line", "offset", "template", "message"):
        assert rows[column].to_pylist() == want[column].to_pylist()
    assert set(rows["file"].to_pylist()) == {url}
