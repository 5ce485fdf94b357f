"""Mining, matching and checking on a Dask LocalCluster of two worker processes (loopback only): the results equal
the engine's own over the same items; failing items end the call naming the item; a worker killed mid-run changes
nothing and counts nothing twice."""

import gzip
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

from conftest import make_request  # noqa: E402
from test_chunked import JSON, STACK, corpus, write  # noqa: E402
from tessera import _core  # noqa: E402

import tessera.dask as td  # noqa: E402

STATE = {"config_hash": "fp1", "masks": "default", "tessera_version": "0.5.0", "log_format": "plain"}


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def without_metrics(result):
    return {k: v for k, v in result.items() if k != "metrics"}


def files_of(tmp_path, layout, rng, count=4, compression=None):
    return [write(tmp_path / f"{layout}{f}.log", corpus(layout, rng, rng.randrange(150, 400)), compression)
            for f in range(count)]


def request_for(layout, chunk, max_templates=1000):
    fmt = {"stack": STACK, "json": JSON}.get(layout)
    request = make_request([], execution={"strategy": "chunked", "threads": 2, "chunk_bytes": chunk},
                           state=dict(STATE), **({"format": fmt} if fmt else {}))
    request["mining"]["max_templates"] = max_templates
    return request


CASES = [
    # (layout, compression, chunk, max_templates, merge_every)
    ("plain", None, 1500, 1000, 8),
    ("plain", None, 2000, 8, 1),  # a merge step per item, and the table overflows
    ("stack", None, 2500, 1000, 3),
    ("json", "gzip", 1 << 26, 1000, 2),
]


@pytest.mark.parametrize("layout,compression,chunk,max_templates,merge_every", CASES)
def test_cluster_mining_equals_the_chunked_strategy(client, tmp_path, layout, compression, chunk, max_templates,
                                                    merge_every):
    rng = random.Random(f"{layout}-{chunk}")
    files = files_of(tmp_path, layout, rng, compression=compression)
    files.insert(1, write(tmp_path / "empty.log", b"", None))  # no item, still a file of the run
    request = request_for(layout, chunk, max_templates)
    expected = _core.mine({**request, "runs": [files]})
    save = str(tmp_path / "merged.json")
    got = td.mine(files, client, request, save=save, merge_every=merge_every, window=3).raw
    assert without_metrics(got) == without_metrics(expected)
    assert got["metrics"]["chunks"] == expected["metrics"]["chunks"] > 3
    # The saved merge is the state the chunked strategy would have saved.
    local_save = str(tmp_path / "local.json")
    _core.mine({**request, "runs": [files], "state": {**STATE, "save": local_save}})
    assert open(save, "rb").read() == open(local_save, "rb").read()


def test_cluster_matching_and_checking_equal_the_engine(client, tmp_path):
    rng = random.Random(3)
    known = files_of(tmp_path, "stack", rng, count=2)
    state = str(tmp_path / "known.state")
    request = request_for("stack", 1200)
    _core.mine({**request, "runs": [known], "state": {**STATE, "save": state}})
    # The checked run: the known files again, with new shapes in a gzip file and in a cut plain file.
    news = "".join(f"2024-02-0{1 + i % 9} 11:00:00 brand new event {i} in zone z{i % 3}\n    at frame\n"
                   for i in range(60))
    fresh = write(tmp_path / "fresh.log", news.encode(), "gzip")
    tail = write(tmp_path / "tail.log", (news.replace("brand new", "other") * 2).encode(), None)
    paths = known + [fresh, tail]
    local = {**request, "runs": [paths], "state": {**STATE, "load": state}}
    for exact in (False, True):
        got = td.match(paths, state, client, request, exact=exact).raw
        expected = _core.match_state({**local, "exact": exact})
        assert without_metrics(got) == without_metrics(expected)
        assert got["unmatched"][0], "the new shapes fit no template"
    got = td.check(paths, state, client, request).raw
    expected = _core.check_state(local)
    assert without_metrics(got) == without_metrics(expected)
    assert got["metrics"]["chunks"] > len(paths)
    assert sum(got["new_templates"]["runs"][0]["counts"]) == sum(n for _, n in got["unmatched"][0])


def test_failing_items_end_the_call_naming_the_item(client, tmp_path):
    good = write(tmp_path / "good.log", b"alpha 1\nbeta 2\n", None)
    missing = str(tmp_path / "missing.log")
    request = request_for("plain", 1 << 20)
    with pytest.raises(_core.CoreSourceError, match=f"^work item '{missing}': cannot read '{missing}'"):
        td.mine([good, missing], client, request)
    # A failure outside the engine (here: no temporary directory on the workers) is retried by Dask, then ends
    # the call with the item's name.
    original = client.run(lambda: tempfile.gettempdir())
    client.run(lambda: setattr(tempfile, "tempdir", "/nonexistent/tessera"))
    try:
        with pytest.raises(td.ItemError, match=f"^work item '{good}': FileNotFoundError"):
            td.mine([good], client, request, retries=1)
    finally:
        for address, old in original.items():
            client.run(lambda old=old: setattr(tempfile, "tempdir", old), workers=[address])
    # The stubborn item is gone: the cluster works again.
    assert td.mine([good], client, request).records == 2


def test_a_worker_killed_mid_run_changes_nothing(client, tmp_path):
    rng = random.Random(11)
    files = files_of(tmp_path, "plain", rng, count=3)
    big = write(tmp_path / "big.log", corpus("plain", rng, 60000), None)
    files.append(big)
    request = request_for("plain", 40000)
    expected = _core.mine({**request, "runs": [files]})
    outcome = {}

    def run():
        try:
            outcome["result"] = td.mine(files, client, request, window=4).raw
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
    assert sum(got["templates"]["runs"][0]["counts"]) == got["runs"][0]["records"] == expected["runs"][0]["records"]
    client.wait_for_workers(2, timeout=60)


def test_importing_tessera_leaves_dask_alone():
    code = "import sys, tessera; import tessera._core; assert 'distributed' not in sys.modules and 'dask' not in sys.modules"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
