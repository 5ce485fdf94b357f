"""Sources that are not plain regular files: pipes, FIFOs, devices, files of /proc and standard input, read
whole and decoded by their first bytes; and path names as Python encodes them."""

import gzip
import os
import shutil
import subprocess
import sys
import threading

import pytest

from conftest import make_request
from tessera import _core
from tessera.detect import detect_format

ZSTD = shutil.which("zstd")
LINES = b"user ann logged in\nuser bob logged in\ndisk full\n"


def feed(data):
    """A pipe whose read end is named /dev/fd/N (as a shell's process substitution names it); a thread writes
    `data` and closes the write end."""
    r, w = os.pipe()

    def write():
        with os.fdopen(w, "wb") as f:
            f.write(data)

    t = threading.Thread(target=write)
    t.start()
    return f"/dev/fd/{r}", lambda: (t.join(), os.close(r))


def fifo(tmp_path, data):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)

    def write():
        with open(path, "wb") as f:
            f.write(data)

    t = threading.Thread(target=write)
    t.start()
    return path, t.join


def zstd_compress(data):
    return subprocess.run([ZSTD, "-q", "-c"], input=data, capture_output=True, check=True).stdout


def mined(path):
    run = _core.mine(make_request([[path]]))
    return run["runs"][0]["records"], sorted(run["templates"]["texts"])


@pytest.mark.parametrize("source", [feed, fifo])
@pytest.mark.parametrize("encode", ["plain", "gzip", "zstd"])
def test_streams_are_read_whole_and_decoded_by_their_first_bytes(tmp_path, source, encode):
    # A stream reports size 0: it must still be read, and its compression recognised without losing the
    # bytes looked at (a stream cannot be read twice).
    if encode == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    data = {"plain": lambda d: d, "gzip": gzip.compress, "zstd": zstd_compress}[encode](LINES)
    path, done = source(data) if source is feed else source(tmp_path, data)
    try:
        assert mined(path) == (3, ["disk full", "user <*> logged in"])
    finally:
        done()


@pytest.mark.parametrize("source", [feed, fifo])
@pytest.mark.parametrize("encode", ["plain", "gzip", "cut gzip", "zstd"])
def test_the_format_of_a_stream_is_detected_as_that_of_the_same_bytes_in_a_file(tmp_path, source, encode):
    # A stream cannot seek back to the bytes that told its compression, nor to the start of a gzip stream that
    # turned out damaged: what was read is what the sample is decoded from.
    if encode == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    text = b"".join(b"2024-01-02 10:00:%02d INFO user u%d logged in from 10.0.0.%d\n" % (i % 60, i, i % 9)
                    for i in range(300))
    data = {"plain": lambda d: d, "gzip": gzip.compress, "cut gzip": lambda d: gzip.compress(d)[:-200],
            "zstd": zstd_compress}[encode](text)
    regular = tmp_path / "regular.log"
    regular.write_bytes(data)
    path, done = source(data) if source is feed else source(tmp_path, data)
    try:
        found = detect_format(path)
    finally:
        done()
    assert found == detect_format(str(regular))
    assert found.name == "iso-level"


def test_a_proc_file_reporting_size_zero_is_read():
    assert os.path.getsize("/proc/self/status") == 0
    records, texts = mined("/proc/self/status")
    assert records > 5 and any(t.startswith("Name:") for t in texts)


def test_an_empty_stream_and_an_empty_regular_file_give_no_records(tmp_path):
    path, done = feed(b"")
    try:
        assert mined(path) == (0, [])
    finally:
        done()
    empty = tmp_path / "empty.log"
    empty.write_bytes(b"")
    assert _core.mine(make_request([[str(empty)]]))["metrics"]["chunks"] == 0


@pytest.mark.parametrize("encode", ["gzip", "zstd"])
def test_compressed_standard_input_is_decoded(encode):
    if encode == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    data = gzip.compress(LINES) if encode == "gzip" else zstd_compress(LINES)
    script = (
        "from conftest import make_request\n"
        "from tessera import _core\n"
        "r = _core.mine(make_request([['-']]))\n"
        "print(r['runs'][0]['records'], sorted(r['templates']['texts']))\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(here, "..", "python"), here]))
    out = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, env=env, check=True)
    assert out.stdout.decode().strip() == "3 ['disk full', 'user <*> logged in']"


def test_a_path_with_a_nul_byte_is_refused_like_open(write_log):
    log = write_log("user ann logged in\n")
    with pytest.raises(ValueError, match="embedded null byte"):
        open(log + "\x00.log")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        _core.mine(make_request([[log + "\x00.log"]]))


def test_file_names_are_encoded_as_python_encodes_them(tmp_path):
    # A name that is not UTF-8 reaches Python as lone surrogates; os.fsencode gives back its bytes.
    name = os.fsdecode(b"caf\xe9.log")
    path = tmp_path / name
    path.write_bytes(LINES)
    assert mined(str(path)) == (3, ["disk full", "user <*> logged in"])
    with pytest.raises(_core.CoreSourceError, match="No such file"):
        _core.mine(make_request([[str(tmp_path / os.fsdecode(b"missing\xff.log"))]]))


@pytest.mark.parametrize("encode", ["gzip", "zstd"])
def test_progress_of_compressed_input_counts_the_compressed_bytes_read(tmp_path, encode):
    # Told against the size on disk, which is what the plan and the command line know.
    if encode == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    data = b"".join(b"request %d served in %d ms\n" % (i, i % 97) for i in range(300_000))
    path = tmp_path / f"big.{encode}"
    path.write_bytes(gzip.compress(data) if encode == "gzip" else zstd_compress(data))
    seen = []
    result = _core.mine(make_request([[str(path)]]), seen.append)
    assert sum(seen) == os.path.getsize(path) == result["runs"][0]["bytes"]
    assert result["runs"][0]["lines"] == 300_000


@pytest.mark.parametrize("source,encode", [
    ("file", "plain"), ("file", "gzip"), ("file", "zstd"), ("pipe", "plain"), ("pipe", "gzip"),
])
def test_runs_report_the_size_on_disk_and_the_decompressed_size(tmp_path, source, encode):
    if encode == "zstd" and ZSTD is None:
        pytest.skip("zstd is not installed")
    data = b"".join(b"request %d served in %d ms\n" % (i, i % 97) for i in range(20_000))
    stored = {"plain": lambda d: d, "gzip": gzip.compress, "zstd": zstd_compress}[encode](data)
    if source == "file":
        path, done = tmp_path / f"x.{encode}", lambda: None
        path.write_bytes(stored)
        path = str(path)
    else:
        path, done = feed(stored)
    try:
        run = _core.mine(make_request([[path]]))["runs"][0]
    finally:
        done()
    assert (run["bytes"], run["decompressed_bytes"]) == (len(stored) if source == "file" else 0, len(data))
    assert run["lines"] == 20_000


@pytest.mark.parametrize("how", ["pipe", "file"])
def test_standard_input_is_sampled_for_detection_and_read_whole(tmp_path, how):
    # More than the sample: the records cut from standard input are those of the file, none lost or read twice.
    lines = [f"2024-03-01 10:{i // 60 % 60:02}:{i % 60:02},{i % 1000:03} [w-{i % 7}] {'INFO' if i % 5 else 'WARN'} "
             f"com.example.jobs.Runner - job {i} finished in {i % 97} ms\n" for i in range(40000)]
    log = tmp_path / "big.log"
    log.write_text("".join(lines))
    assert log.stat().st_size > (2 << 20)
    script = (
        "import json, sys, tessera\n"
        "r = tessera.mine('-')\n"
        "print(json.dumps([r.runs[0].records, r.raw['runs'][0]['lines'], sorted(r.raw['templates']['texts']),\n"
        "                  r.raw['templates']['runs'][0]['levels']]))\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.path.join(here, "..", "python"))
    with open(log, "rb") as f:
        if how == "pipe":
            out = subprocess.run([sys.executable, "-c", script], input=f.read(), capture_output=True, env=env)
        else:
            out = subprocess.run([sys.executable, "-c", script], stdin=f, capture_output=True, env=env)
    assert out.returncode == 0, out.stderr.decode()
    import json
    import tessera
    records, counted, texts, levels = json.loads(out.stdout)
    direct = tessera.mine(str(log))
    assert (records, counted) == (40000, 40000)
    assert texts == sorted(direct.raw["templates"]["texts"]) == ["job <NUM> finished in <NUM> ms"]
    assert levels == [{"INFO": 32000, "WARN": 8000}]


@pytest.mark.parametrize("encode", ["xz", "bzip2"])
def test_xz_and_bzip2_files_mine_like_plain_and_report_progress(tmp_path, encode):
    import bz2
    import lzma

    data = b"".join(b"user u%d logged in from 10.0.0.%d\n" % (i, i % 250) for i in range(60000))
    # Two streams in one file, as `cat a.xz b.xz` or a parallel compressor writes them.
    half = len(data) // 2 + 7
    pack = (lambda d: lzma.compress(d, preset=0)) if encode == "xz" else (lambda d: bz2.compress(d, 1))
    path = tmp_path / ("log." + encode)
    path.write_bytes(pack(data[:half]) + pack(data[half:]))
    steps = []
    run = _core.mine(make_request([[str(path)]]), steps.append)
    plain = tmp_path / "log.txt"
    plain.write_bytes(data)
    assert (run["runs"][0]["records"], sorted(run["templates"]["texts"])) == mined(str(plain))
    assert run["runs"][0]["records"] == 60000
    # Progress counts the compressed bytes read, as for gzip.
    assert sum(steps) == path.stat().st_size and len(steps) >= 1


def test_binary_input_is_refused_by_detection_naming_the_file(write_log):
    import tessera

    binary = write_log(bytes(range(256)) * 400, name="core.dump")
    with pytest.raises(_core.CoreSourceError, match=r"cannot read '.*core\.dump': binary data, not log text"):
        tessera.mine(binary)
    # Text with a few stray bytes is still text.
    text = write_log(b"".join(b"job %d done\n" % i for i in range(50)) + b"bad \xff\xfe byte\n", name="ok.log")
    assert tessera.mine(text).runs[0].records == 51
