"""Mining, matching and checking on a Dask LocalCluster of two worker processes (loopback only): the results equal
the engine's own over the same items; failing items end the call naming the item; a worker killed mid-run changes
nothing and counts nothing twice."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402

from test_chunked import JSON, STACK, corpus, write  # noqa: E402

import tessera  # noqa: E402
import tessera.dask as td  # noqa: E402
from tessera import _core  # noqa: E402

@pytest.fixture(scope="module")
def client():
    # The nannies restart a killed worker themselves. The cluster object also closes a nanny for good when, a
    # time-out after one of its workers was lost, no worker of that name is registered: a timer left by an
    # earlier kill that fires while the replacement of a later kill is still starting takes a worker away for the
    # rest of the module, at a moment that depends on the machine's load. The tests that kill workers need the
    # nannies alone to decide.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "1h"}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=None, silence_logs=40)
        with distributed.Client(cluster) as c:
            yield c
        cluster.close()


def without_metrics(result):
    return {k: v for k, v in result.raw.items() if k != "metrics"}


def files_of(tmp_path, layout, rng, count=4, compression=None):
    return [write(tmp_path / f"{layout}{f}.log", corpus(layout, rng, rng.randrange(150, 400)), compression)
            for f in range(count)]


FORMATS = {"plain": None, "stack": STACK, "json": JSON}
# The json corpus stamps its records from 1700000000 s on, one second apart.
WINDOW = [(datetime.fromtimestamp(1700000050, timezone.utc), datetime.fromtimestamp(1700000200, timezone.utc))]
NUMBERS = [{"name": "num", "pattern": r"\d+", "token": "<N>", "ascii": True}]

CASES = [
    # (layout, compression, chunk, keywords of both calls, merge_every)
    ("plain", None, 1500, {}, 8),
    # A merge step per item; the table overflows, and the second pass finds records that fit no template.
    ("plain", None, 2000, {"max_templates": 8, "masks": NUMBERS, "recount": True}, 1),
    ("stack", None, 2500, {"sim_th": 0.6, "depth": 5, "state_format": "binary", "recount": True}, 3),
    ("json", "gzip", 1 << 26, {"delimiters": " =", "windows": WINDOW, "names": ["service"]}, 2),
]


@pytest.mark.parametrize("layout,compression,chunk,keywords,merge_every", CASES)
def test_cluster_mining_equals_the_chunked_strategy(client, tmp_path, layout, compression, chunk, keywords,
                                                    merge_every):
    rng = random.Random(f"{layout}-{chunk}")
    files = files_of(tmp_path, layout, rng, compression=compression)
    files.insert(1, write(tmp_path / "empty.log", b"", None))  # no item, still a file of the run
    local_save, save = str(tmp_path / "local.state"), str(tmp_path / "merged.state")
    keywords = {"format": FORMATS[layout], "chunk_bytes": chunk, **keywords}
    expected = tessera.mine(files, strategy="chunked", threads=2, warm_start=False, save=local_save, **keywords)
    reported = []
    got = td.mine(files, client, save=save, merge_every=merge_every, in_flight=3, progress=reported.append,
                  **keywords)
    assert without_metrics(got) == without_metrics(expected)
    assert got.runs == expected.runs
    assert got.raw["metrics"]["chunks"] == expected.raw["metrics"]["chunks"] > 3
    passes = 2 if keywords.get("recount") else 1
    assert sum(reported) == passes * sum(os.path.getsize(f) for f in files)
    # The saved merge is the state the chunked strategy saved, header included.
    assert Path(save).read_bytes() == Path(local_save).read_bytes()


def test_cluster_matching_and_checking_equal_the_engine(client, tmp_path):
    rng = random.Random(3)
    known = files_of(tmp_path, "stack", rng, count=2)
    state = str(tmp_path / "known.state")
    tessera.mine(known, format=STACK, save=state)
    # The checked run: the known files again, with new shapes in a gzip file and in a cut plain file. The format
    # comes from the state's header on both sides.
    news = "".join(f"2024-02-0{1 + i % 9} 11:00:00 brand new event {i} in zone z{i % 3}\n    at frame\n"
                   for i in range(60))
    fresh = write(tmp_path / "fresh.log", news.encode(), "gzip")
    tail = write(tmp_path / "tail.log", (news.replace("brand new", "other") * 2).encode(), None)
    paths = known + [fresh, tail]
    for exact in (False, True):
        got = td.match(paths, client, state=state, exact=exact, chunk_bytes=1200)
        expected = tessera.match(paths, state=state, exact=exact)
        assert without_metrics(got) == without_metrics(expected)
        assert got.raw["unmatched"][0], "the new shapes fit no template"
    got = td.check(paths, client, state=state, chunk_bytes=1200)
    expected = tessera.check(paths, state=state)
    assert without_metrics(got) == without_metrics(expected)
    assert not got.passed
    assert got.raw["metrics"]["chunks"] > len(paths)
    assert sum(got.raw["new_templates"]["runs"][0]["counts"]) == sum(n for _, n in got.raw["unmatched"][0])


def test_cluster_assignment_is_the_engines_rows_in_input_order(client, tmp_path):
    pytest.importorskip("pyarrow")
    rng = random.Random(5)
    known = files_of(tmp_path, "stack", rng, count=2)
    state = str(tmp_path / "known.state")
    tessera.mine(known[:1], format=STACK, save=state)
    # A plain file cut into several items, and a gzip file read whole: lines are numbered in their file across
    # the cuts, the rows come in input order, records that fit no template get the template of their tokens.
    tail = write(tmp_path / "tail.log", open(known[1], "rb").read() * 3, None)
    paths = [known[1], write(tmp_path / "z.log", open(known[0], "rb").read(), "gzip"), tail]
    keys = {"state": state, "messages": True, "parameters": True, "batch_rows": 50}
    got = td.assign(paths, client, chunk_bytes=1500, **keys).to_table()
    want = tessera.assign(paths, **keys).to_table()
    # Each item's tables code the texts in dictionaries of their own: the values are compared.
    assert got.num_rows > 100 and got.to_pylist() == want.to_pylist()


@pytest.mark.parametrize("call,keywords,message", [
    ("mine", {"load": "known.state"}, "continuing from a saved state is not available on a cluster"),
    ("mine", {"values": 5}, "value statistics are not available on a cluster"),
    ("match", {"values": 5}, "value statistics are not available on a cluster"),
    ("mine", {"paths": [["a.log"], ["b.log"]]}, "a cluster call reads one run"),
    ("check", {"paths": [["a.log"], ["b.log"]]}, "a cluster call reads one run"),
])
def test_what_the_cluster_refuses(client, tmp_path, call, keywords, message):
    log = write(tmp_path / "a.log", b"alpha 1\n", None)
    state = str(tmp_path / "known.state")
    tessera.mine(log, save=state)
    paths = keywords.pop("paths", [log])
    if call != "mine":
        keywords["state"] = state
    with pytest.raises(ValueError, match=message):
        getattr(td, call)(paths, client, **keywords)


def test_failing_items_end_the_call_naming_the_item(client, tmp_path):
    good = write(tmp_path / "good.log", b"alpha 1\nbeta 2\n", None)
    missing = str(tmp_path / "missing.log")
    with pytest.raises(_core.CoreSourceError, match=f"^work item '{missing}': cannot read '{missing}'"):
        td.mine([good, missing], client, format="plain")
    # A failure outside the engine (here: no temporary directory on the workers) is retried by Dask, then ends
    # the call with the item's name.
    original = client.run(lambda: tempfile.gettempdir())
    client.run(lambda: setattr(tempfile, "tempdir", "/nonexistent/tessera"))
    try:
        with pytest.raises(td.ItemError, match=f"^work item '{good}': FileNotFoundError"):
            td.mine([good], client, retries=1)
    finally:
        for address, old in original.items():
            client.run(lambda old=old: setattr(tempfile, "tempdir", old), workers=[address])
    # The stubborn item is gone: the cluster works again.
    assert td.mine([good], client).records == 2


def test_a_worker_killed_mid_run_changes_nothing(client, tmp_path):
    rng = random.Random(11)
    files = files_of(tmp_path, "plain", rng, count=3)
    # Enough items that the run is still going when a worker is found busy.
    big = write(tmp_path / "big.log", corpus("plain", rng, 200000), None)
    files.append(big)
    expected = tessera.mine(files, format="plain", strategy="chunked", chunk_bytes=40000, warm_start=False)
    outcome = {}

    def run():
        try:
            outcome["result"] = td.mine(files, client, format="plain", chunk_bytes=40000, in_flight=4)
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = e

    pids = client.run(os.getpid)
    thread = threading.Thread(target=run)
    thread.start()
    # Kill a worker process as soon as it is busy with an item.
    deadline = time.monotonic() + 60
    victim = None
    while victim is None and time.monotonic() < deadline and thread.is_alive():
        busy = [a for a, keys in client.processing().items() if keys]
        victim = busy[0] if busy else None
        time.sleep(0.01)
    assert victim is not None
    os.kill(pids[victim], signal.SIGKILL)
    thread.join(120)
    assert not thread.is_alive()
    assert "error" not in outcome, outcome.get("error")
    got = outcome["result"]
    assert without_metrics(got) == without_metrics(expected)
    assert sum(t.count for t in got.templates) == got.records == expected.records
    client.wait_for_workers(2, timeout=60)


def test_importing_tessera_leaves_dask_alone():
    code = "import sys, tessera; import tessera._core; assert 'distributed' not in sys.modules and 'dask' not in sys.modules"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def test_no_worker_keeps_a_copy_of_the_state_when_a_call_ends(client, tmp_path):
    from tessera.dask import tasks

    rng = random.Random(5)
    known = files_of(tmp_path, "plain", rng, count=2)
    state = str(tmp_path / "known.state")
    tessera.mine(known, format="plain", save=state)
    scratch = tmp_path / "workers"
    scratch.mkdir()
    original = client.run(lambda: tempfile.gettempdir())
    client.run(lambda: setattr(tempfile, "tempdir", str(scratch)))
    try:
        for call in (td.match, td.check):
            assert without_metrics(call(known, client, state=state, format="plain", chunk_bytes=4000)) == \
                without_metrics(getattr(tessera, call.__name__)(known, state=state, format="plain"))
            assert list(scratch.iterdir()) == []
            assert all(not copies for copies in client.run(lambda: dict(tasks._STATE_FILES)).values())
    finally:
        for address, old in original.items():
            client.run(lambda old=old: setattr(tempfile, "tempdir", old), workers=[address])


def _gate_state_copies(ticket, pids):
    """On a worker: the first task of the cluster to ask for its copy of the state takes `ticket` and kills every
    worker process in `pids` (itself last), so that every copy sent so far is gone at a known moment."""
    from tessera.dask import tasks

    real = tasks._local_state

    def gate(data):
        try:
            os.remove(ticket)  # one task wins it, on whichever worker
        except FileNotFoundError:
            return real(data)
        for pid in sorted(pids, key=lambda p: p == os.getpid()):
            os.kill(pid, signal.SIGKILL)
        raise AssertionError("unreachable: this worker is killed")

    tasks._local_state = gate


class _DieAtEveryCopy(distributed.WorkerPlugin):
    """Every worker, replacements included, dies as soon as a task asks for its copy of the state."""

    def setup(self, worker):
        from tessera.dask import tasks

        def gate(data):
            os.kill(os.getpid(), signal.SIGKILL)

        tasks._local_state = gate


def _live_workers(client, besides=(), timeout=180):
    """The pids of the cluster's two workers once both answer and none is in `besides` (the scheduler may still
    list a killed worker for a while, and its replacement takes a moment to start)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            pids = client.run(os.getpid, on_error="return")
        except Exception:  # noqa: BLE001 - a worker going away while asked: ask again
            pids = {}
        alive = {a: p for a, p in pids.items() if isinstance(p, int) and p not in besides}
        if len(alive) == 2:
            return alive
        assert time.monotonic() < deadline, f"two live workers were not there within {timeout} s: {pids}"
        time.sleep(0.1)


@pytest.fixture
def state_and_files(tmp_path):
    rng = random.Random(17)
    files = files_of(tmp_path, "plain", rng, count=3)
    state = str(tmp_path / "known.state")
    tessera.mine(files[:2], format="plain", save=state)
    return state, files


@pytest.mark.parametrize("call", ["match", "check"])
def test_match_and_check_send_the_state_again_when_every_worker_holding_it_died(client, tmp_path, call,
                                                                                  state_and_files):
    state, files = state_and_files
    expected = getattr(tessera, call)(files, state=state, format="plain")
    before = _live_workers(client)
    ticket = tmp_path / "ticket"
    ticket.touch()
    client.run(_gate_state_copies, str(ticket), list(before.values()))
    try:
        got = getattr(td, call)(files, client, state=state, format="plain", chunk_bytes=3000)
    finally:
        # The next test starts on two live replacements (the scheduler may still list a killed worker for a while).
        _live_workers(client, besides=set(before.values()))
    assert not ticket.exists(), "the workers were killed"
    assert without_metrics(got) == without_metrics(expected)
    assert got.raw["metrics"]["chunks"] > len(files)


def test_a_cluster_that_loses_every_copy_for_good_ends_with_the_cause(state_and_files):
    state, files = state_and_files
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=50)
    # The client's timeout bounds how long sending the state again waits for a worker to take it.
    with cluster, distributed.Client(cluster, timeout=10) as c:
        c.register_plugin(_DieAtEveryCopy())
        with pytest.raises(td.ItemError, match=r"^work item '[^']*' bytes .*: \w+Error: \w") as caught:
            td.match(files, c, state=state, format="plain", chunk_bytes=3000)
        assert "NoneType" not in str(caught.value)
        assert isinstance(caught.value.__cause__, Exception)
