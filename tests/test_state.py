"""State files through `mine`: saving, continuing from a saved state, the save probe, and the errors a caller sees."""

import gzip
import hashlib
import json
import os
import subprocess
import sys

import pytest

from conftest import make_request
from tessera import _core

STATE = {"config_hash": "h1", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}


def lines(n, seed=0):
    shapes = ["user u{} logged in from 10.0.{}.1", "job {} finished in {} ms", "cache miss for key k{} shard {}",
              "connection {} reset by peer {}", "disk /dev/sd{} at {} percent"]
    return "".join(shapes[(i * 7 + seed) % 5].format(i % 13, i % 7) + "\n" for i in range(n))


def run(paths, tmp_path, **state):
    return _core.mine(make_request([paths], state=dict(STATE, **state)))


@pytest.mark.parametrize("on_full,max_templates", [(None, 1000), ("evict", 4), (None, 3)])
def test_continued_state_equals_the_state_of_the_whole_stream(write_log, tmp_path, on_full, max_templates):
    first, rest = write_log(lines(300)), write_log(lines(200, seed=3))
    mining = dict(make_request([])["mining"], on_full=on_full, max_templates=max_templates)
    whole, half, cont = (str(tmp_path / n) for n in ("whole.json", "half.json", "cont.json"))
    _core.mine(make_request([[first, rest]], mining=mining, state=dict(STATE, save=whole)))
    _core.mine(make_request([[first]], mining=mining, state=dict(STATE, save=half)))
    _core.mine(make_request([[rest]], mining=mining, state=dict(STATE, load=half, save=cont)))
    with open(whole, "rb") as a, open(cont, "rb") as b:
        assert a.read() == b.read()


def test_json_and_binary_states_continue_identically(write_log, tmp_path):
    log = write_log(lines(200))
    more = write_log("job 5 finished in 3 ms\na brand new message\n")
    results = []
    for name, fmt in [("s.json", "json"), ("s.bin.gz", "binary"), ("s.json.gz", "json")]:
        path = str(tmp_path / name)
        run([log], tmp_path, save=path, format=fmt)
        with open(path, "rb") as f:
            assert (f.read(2) == b"\x1f\x8b") == name.endswith(".gz")
        results.append(run([more], tmp_path, load=path))
    for r in results:
        r.pop("metrics")
    assert results[0] == results[1] == results[2]
    # Templates of the state that no record of this call hit are not reported.
    assert sorted(results[0]["templates"]["texts"]) == ["a brand new message", "job <NUM> finished in <NUM> ms"]


def test_saved_json_file_is_three_lines_with_checksum(write_log, tmp_path):
    path = tmp_path / "s.json"
    run([write_log(lines(20))], tmp_path, save=str(path))
    data = path.read_bytes()
    header, body, trailer, empty = data.split(b"\n")
    assert empty == b""
    assert json.loads(trailer) == {"sha256": hashlib.sha256(header + b"\n" + body + b"\n").hexdigest()}
    h = json.loads(header)
    assert list(h) == ["kind", "schema_version", "algo_version", "contract", "tessera_version", "config_hash", "masks",
                       "format", "miner", "counts"]
    assert (h["kind"], h["schema_version"], h["algo_version"], h["contract"], h["config_hash"]) == (
        "tessera-state", 1, _core.algo_version(), _core.api_version(), "h1")
    assert h["counts"]["clusters"] == len(json.loads(body)["clusters"])


def resign(header, body):
    head = json.dumps(header, separators=(",", ":")).encode() + b"\n" + json.dumps(body, separators=(",", ":")).encode() + b"\n"
    return head + b'{"sha256":"' + hashlib.sha256(head).hexdigest().encode() + b'"}\n'


def test_load_errors(write_log, tmp_path):
    log = write_log(lines(30))
    saved = tmp_path / "s.json"
    run([log], tmp_path, save=str(saved))
    header_line, body_line, _ = saved.read_bytes().split(b"\n", 2)
    header, body = json.loads(header_line), json.loads(body_line)
    next(n for n in body["nodes"] if n["k"])["k"] = []  # templates no leaf holds
    hostile = tmp_path / "hostile.json"
    hostile.write_bytes(resign(header, body))
    (tmp_path / "abc").write_bytes(b"abc")
    (tmp_path / "gz").write_bytes(gzip.compress(b"xyz"))
    missing = str(tmp_path / "missing.json")
    cases = [
        (dict(load=missing), _core.CoreStateError, f"cannot read '{missing}': No such file or directory (os error 2)"),
        (dict(load=str(tmp_path / "abc")), _core.CoreStateError, "not a tessera state file"),
        (dict(load=str(tmp_path / "gz")), _core.CoreStateError, "not a tessera state file"),
        (dict(load=str(saved), config_hash="h2"), _core.CoreStateError,
         "the state was mined with other masks or parameters (fingerprint h1, now h2)"),
        (dict(load=str(hostile)), _core.CoreStateError, "damaged state file: a template is in no leaf"),
    ]
    for state, exc, message in cases:
        with pytest.raises(exc) as e:
            run([log], tmp_path, **state)
        assert str(e.value) == message
    with pytest.raises(_core.CoreConfigError) as e:
        _core.mine(make_request([[log]], mining=dict(make_request([])["mining"], sim_th=0.41),
                                state=dict(STATE, load=str(saved))))
    assert str(e.value) == "the saved state was mined with other parameters (depth, sim_th, max_children or max_templates)"
    # A threshold that rounds to the same millionths is the same parameter.
    _core.mine(make_request([[log]], mining=dict(make_request([])["mining"], sim_th=0.4000001),
                            state=dict(STATE, load=str(saved))))


def test_a_gzip_state_inflating_beyond_the_limit_is_refused_in_little_memory(tmp_path):
    """A 1 MB gzip file of 1025 members, each 1 MiB of zeros, inflates past the 1 GiB limit: it is refused having
    cost about what its compressed bytes cost, since its inflated size is counted before anything is kept. Measured
    in a process of its own, whose peak resident size is that of this load alone."""
    bomb = tmp_path / "bomb.state"
    bomb.write_bytes(gzip.compress(bytes(1 << 20), compresslevel=9, mtime=0) * 1025)
    # The peak is read as VmHWM, which starts again with the program (getrusage's would carry over the peak of
    # the test process, which forked it).
    code = ("import json, sys\nfrom tessera import _core\n"
            "try:\n    _core.mine(json.loads(sys.argv[1]))\nexcept _core.CoreStateError as e:\n    print(e)\n"
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))\n")
    request = make_request([[]], state=dict(STATE, load=str(bomb)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code, json.dumps(request)], capture_output=True,
                         text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    message, peak_kib = out.stdout.splitlines()
    assert message == "the state file is over a limit: 1073741825 bytes, at most 1073741824"
    assert int(peak_kib) < 256 << 10, f"peak resident size {int(peak_kib) >> 10} MiB"


def test_save_failures_write_nothing(write_log, tmp_path):
    nowhere = str(tmp_path / "no" / "s.json")
    # The probe fails before the (missing) input is read.
    with pytest.raises(_core.CoreStateError) as e:
        run([str(tmp_path / "missing.log")], tmp_path, save=nowhere)
    assert str(e.value) == f"cannot write '{nowhere}': No such file or directory (os error 2)"

    def boom(n):
        raise RuntimeError("stop")

    target = tmp_path / "s.json"
    with pytest.raises(RuntimeError, match="stop"):
        _core.mine(make_request([[write_log(lines(100000))]], state=dict(STATE, save=str(target))), boom)
    assert list(tmp_path.iterdir()) == [tmp_path / "log0.log"]


def native(**state):
    return _core.NativeMiner(make_request([["unused"]], state=dict(STATE, **state)))


def test_native_miner_saves_and_continues(write_log, tmp_path):
    records = lines(120).splitlines()
    whole = native()
    whole.add_many(records)
    first = native()
    first.add_many(records[:70])
    for name, fmt in [("n.json", None), ("n.bin", "binary"), ("n.json.gz", "json")]:
        path = str(tmp_path / name)
        first.save_state(path, fmt)
        restored = native(load=path)
        # Fed nothing, it reports no templates: they are known only from the state.
        assert restored.result()["templates"]["texts"] == []
        assert restored.new_templates() == []
        restored.add_many(records[70:])
        a, b = str(tmp_path / "a.json"), str(tmp_path / "b.json")
        restored.save_state(b)
        whole.save_state(a)
        with open(a, "rb") as fa, open(b, "rb") as fb:
            assert fa.read() == fb.read(), name
    # A state saved by NativeMiner continues in `mine` and the other way round.
    log = write_log("\n".join(records[70:]) + "\n")
    _core.mine(make_request([[log]], state=dict(STATE, load=str(tmp_path / "n.json"), save=str(tmp_path / "m.json"))))
    with open(tmp_path / "m.json", "rb") as fm, open(tmp_path / "a.json", "rb") as fa:
        assert fm.read() == fa.read()


def test_native_miner_state_errors(tmp_path):
    with pytest.raises(_core.CoreStateError, match="^cannot read '"):
        native(load=str(tmp_path / "missing.json"))
    m = native()
    m.add_many(["x 1"])
    nowhere = str(tmp_path / "no" / "s.json")
    with pytest.raises(_core.CoreStateError, match="^cannot write '" + nowhere.replace(".", r"\.")):
        m.save_state(nowhere)
    m.save_state(str(tmp_path / "s.json"))
    with pytest.raises(_core.CoreConfigError, match="^the saved state was mined with other parameters"):
        _core.NativeMiner(make_request([["unused"]], state=dict(STATE, load=str(tmp_path / "s.json")),
                                       mining=dict(make_request([])["mining"], depth=5)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.json"]


def test_a_save_killed_at_any_moment_leaves_the_old_or_the_new_state(tmp_path):
    """Forked children save over one target, alternating between two miners, and are killed with SIGKILL at random
    moments; after every kill the target is one of the two complete states."""
    import os
    import random
    import signal
    import time

    def word(n):
        return "".join(chr(97 + n // 26 ** k % 26) for k in range(4))

    miners = []
    for seed in (0, 1):
        m = native()
        m.add_many([f"{word(i)} {word(i * 7 + seed)} {word(i * 13)} done" for i in range(2000)])
        miners.append(m)
    rng = random.Random(5)
    kills = 0
    for name, fmt in [("k.json", "json"), ("k.bin.gz", "binary")]:
        target = str(tmp_path / name)
        complete = []
        for m in miners:
            m.save_state(target, fmt)
            with open(target, "rb") as f:
                complete.append(f.read())
        seen = set()
        for _ in range(30):
            pid = os.fork()
            if pid == 0:  # the child saves until it is killed
                try:
                    for i in range(1_000_000):
                        miners[i % 2].save_state(target, fmt)
                finally:
                    os._exit(0)
            time.sleep(rng.uniform(0, 0.1))
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            kills += 1
            with open(target, "rb") as f:
                data = f.read()
            assert data in complete
            seen.add(data)
            native(load=target)
        assert len(seen) == 2  # the children did replace the target
    assert kills >= 50


@pytest.mark.parametrize("name,on_full", [("golden.json", "evict"), ("golden.bin", None)])
def test_golden_states_keep_loading(write_log, tmp_path, name, on_full):
    """States written by an earlier version load, and load-then-save with nothing new gives the same bytes."""
    import os

    golden = os.path.join(os.path.dirname(os.path.abspath(__file__)), "state", name)
    again = str(tmp_path / name)
    state = {"config_hash": "golden", "masks": "default", "tessera_version": "0.5.0", "log_format": "plain",
             "load": golden, "save": again, "format": "binary" if name.endswith(".bin") else "json"}
    mining = dict(make_request([])["mining"], on_full=on_full)
    result = _core.mine(make_request([[write_log("job 5 finished in 9 ms\n")]], mining=mining, state=state))
    assert result["templates"]["texts"] == ["job <NUM> <*> <*> <NUM> <*>"]
    empty = make_request([[write_log("")]], mining=mining, state=dict(state, save=str(tmp_path / "same")))
    _core.mine(empty)
    with open(golden, "rb") as a, open(tmp_path / "same", "rb") as b:
        assert a.read() == b.read()
    # A miner that tracks separators loads and checks them too; its own save is the newer schema, which it reads.
    tracking = dict(mining, separators=True, delimiters=" =", on_full=None)
    log = write_log("job 5 finished in=9 ms\n")
    checked = _core.check_state(make_request([[log]], mining=tracking, state=dict(state, save=None)))
    assert (checked["templates"]["displays"], checked["templates"]["runs"][0]["counts"]) == (
        ["job <NUM> <*> <*> <NUM> <*>"], [1])
    newer = dict(state, save=str(tmp_path / "newer"))
    _core.mine(make_request([[log]], mining=tracking, state=newer))
    checked = _core.check_state(make_request([[log]], mining=tracking, state=dict(newer, load=newer["save"], save=None)))
    assert checked["templates"]["displays"] == ["job <NUM> <*> <*>=<NUM> <*>"]
    assert _core.state_header(newer["save"])["schema_version"] == 3


def test_the_saved_format_is_read_only_from_a_verified_state(tmp_path, write_log):
    """`saved_format` takes the header through the engine, which verifies the whole file first: the format comes
    back as it was saved, in every encoding, and a damaged or crafted header is the engine's state error."""
    import tessera

    log = write_log("2026-12-01T08:00:00Z INFO user ann logged in\n")
    fmt = tessera.Format.regex(r"^(?P<time>\S+) (?P<level>[A-Z]+) " + "(?:x)?" * 40 + r"(?P<message>.*)$")
    for name, state_format in [("s.json", "json"), ("s.bin", "binary"), ("s.json.gz", "json"), ("s.bin.gz", "binary")]:
        tessera.mine(log, format=fmt, save=tmp_path / name, state_format=state_format)
        assert tessera.api.saved_format(tmp_path / name) == fmt.request(), name
        assert _core.state_header(str(tmp_path / name))["format"] == fmt.describe()

    saved = (tmp_path / "s.json").read_bytes()
    header_line, rest = saved.split(b"\n", 1)
    flipped = bytearray(saved)
    flipped[header_line.index(b"format") + 2] ^= 0x20
    cases = {
        "a bit flipped in the header": bytes(flipped),
        "a deeply nested header": b'{"x":' + b"[" * 60000 + b"]" * 60000 + b"}\n" + rest,
        "a lone surrogate": header_line.replace(b"{", b'{"z":"\\ud800",', 1) + b"\n" + rest,
        "a duplicated key": header_line.replace(b"{", b'{"format":1,', 1) + b"\n" + rest,
        "cut in the binary header": (tmp_path / "s.bin").read_bytes()[:19],
        "a broken gzip stream": gzip.compress(saved)[:12],
        "not a state": b"plain text\n",
    }
    for name, content in cases.items():
        broken = tmp_path / "broken"
        broken.write_bytes(content)
        for call in (tessera.api.saved_format, lambda p: tessera.check(log, state=p),
                     lambda p: tessera.match(log, state=p)):
            with pytest.raises(_core.CoreStateError):
                call(broken)


def test_threads_saving_to_one_target_each_succeed_with_a_complete_state(tmp_path):
    """Two threads of one process save different states to one file at the same moment, round after round: each
    save succeeds and the file holds one of the two states whole."""
    import threading

    miners = []
    for seed in (0, 1):
        m = native()
        m.add_many(lines(3000, seed).splitlines())
        miners.append(m)
    target = str(tmp_path / "t.json")
    complete = []
    for m in miners:
        m.save_state(target)
        with open(target, "rb") as f:
            complete.append(f.read())
    assert complete[0] != complete[1]
    barrier = threading.Barrier(2)
    errors = []

    def saver(m):
        for _ in range(120):
            barrier.wait()
            try:
                m.save_state(target)
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                errors.append(e)
            barrier.wait()

    threads = [threading.Thread(target=saver, args=(m,)) for m in miners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with open(target, "rb") as f:
        assert f.read() in complete
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.json"]
