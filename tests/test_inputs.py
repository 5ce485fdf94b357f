"""Inputs named by directories and globs: which files are read, in which order, what is skipped, and that every
command and the API read the same files."""

import gzip
import json
import os
import subprocess
import sys

import pytest

import tessera
from tessera.inputs import InputError, expand


def _tree(root):
    """A log directory as rotation and a few services leave it, with a binary file and an archive in it."""
    files = {
        "app.log": b"live line 1\n",
        "app.log.1": b"rotated one 1\n",
        "app.log.2.gz": gzip.compress(b"rotated two 2\n"),
        "app.log.10.gz": gzip.compress(b"rotated ten 10\n"),
        "node10/x.log": b"node ten 10\n",
        "node2/x.log": b"node two 2\n",
        "part-10.log": b"part ten 10\n",
        "part-2.log": b"part two 2\n",
        "app.log-20261202": b"dated second 2\n",
        "app.log-20261201": b"dated first 1\n",
        "core.dump": b"\x7fELF\x00\x00\x01\x00" * 64,
        "archive/old.log": b"archived 1\n",
    }
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


NATURAL = ["app.log.10.gz", "app.log.2.gz", "app.log.1", "app.log", "app.log-20261201", "app.log-20261202",
           "archive/old.log", "node2/x.log", "node10/x.log", "part-2.log", "part-10.log"]


@pytest.mark.parametrize("include, exclude, expected", [
    ([], [], NATURAL),
    (["*.log"], [], ["app.log", "archive/old.log", "node2/x.log", "node10/x.log", "part-2.log", "part-10.log"]),
    (["app.log*"], ["*.gz"], ["app.log.1", "app.log", "app.log-20261201", "app.log-20261202"]),
    # A directory name prunes the walk; a relative path pattern reaches below it.
    ([], ["archive", "node*/x.log"], [n for n in NATURAL if not n.startswith(("archive", "node"))]),
])
def test_directory_order_filters_and_binary_note(tmp_path, include, exclude, expected):
    root = _tree(tmp_path / "logs")
    found = expand([str(root)], include, exclude)
    assert [os.path.relpath(p, root) for p in found.paths] == expected
    skipped = [os.path.relpath(p, root) for p in found.skipped]
    assert skipped == (["core.dump"] if not include else [])
    if skipped:
        assert found.notes() == [f"skipped '{root / 'core.dump'}': binary data, not log text"]


def test_globs_files_and_directories_mix_in_argument_order(tmp_path):
    root = _tree(tmp_path / "logs")
    # An existing name with glob characters is a file, not a pattern.
    literal = root / "odd[1].log"
    literal.write_bytes(b"odd 1\n")
    args = [str(root / "node*"), str(literal), str(root / "**" / "part-*.log"), "-"]
    found = expand(args)
    assert [os.path.relpath(p, root) if p != "-" else p for p in found.paths] == [
        "node2/x.log", "node10/x.log", "odd[1].log", "part-2.log", "part-10.log", "-"]
    with pytest.raises(InputError, match=r"no file matches '.*nothing\*\.log'"):
        expand([str(root / "nothing*.log")])
    binary = tmp_path / "bin"
    binary.mkdir()
    (binary / "a.bin").write_bytes(b"\x00\x01" * 100)
    with pytest.raises(InputError, match="every file found is binary"):
        expand([str(binary)])


def test_api_reads_a_directory_as_its_files_in_order(tmp_path):
    root = _tree(tmp_path / "logs")
    # A name that is not UTF-8 stays the same file through the walk and the engine.
    raw = os.path.join(os.fsencode(root), b"caf\xe9.log")
    with open(raw, "wb") as f:
        f.write(b"odd name 7\n")
    files = expand([str(root)]).paths
    assert raw in [os.fsencode(p) for p in files]
    with pytest.warns(UserWarning, match="core.dump"):
        by_dir = tessera.mine(str(root), format="plain", locations=True)
    by_files = tessera.mine(files, format="plain", locations=True)
    assert by_dir.run.name == tessera.api.display_name(str(root))
    assert [(t.text, t.counts) for t in by_dir.templates] == [(t.text, t.counts) for t in by_files.templates]
    assert by_dir.raw["templates"]["runs"] == by_files.raw["templates"]["runs"]
    assert by_dir.run.records == len(NATURAL) + 1
    # Several runs mixing a glob and a directory, each expanded in its own run.
    two = tessera.mine([[str(root / "app.log*")], [str(root / "node2"), str(root / "part-2.log")]], format="plain")
    assert [r.records for r in two.runs] == [6, 2]


def _cli(*args):
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120)


def test_cli_expands_quoted_globs_and_directories(tmp_path):
    root = _tree(tmp_path / "logs")
    out = _cli("mine", str(root / "app.log*"), "--format", "plain", "--exclude", "*-2026*", "--json")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["runs"][0]["records"] == 4
    out = _cli("mine", str(root), "--format", "plain", "--json")
    assert out.returncode == 0 and "skipped" in out.stderr and "core.dump" in out.stderr
    assert json.loads(out.stdout)["runs"][0]["records"] == len(NATURAL)
    state = tmp_path / "s.json"
    assert _cli("mine", str(root / "node*"), "--format", "plain", "--save", str(state)).returncode == 0
    out = _cli("check", str(root / "part-*.log"), "--state", str(state), "--json")
    assert json.loads(out.stdout)["runs"][0]["records"] == 2
    out = _cli("diff", str(root / "node*"), "--after", str(root / "part-*"), "--format", "plain", "--json")
    assert out.returncode == 0, out.stderr
    runs = json.loads(out.stdout)["runs"]
    assert [(r["name"], r["records"]) for r in runs] == [(str(root / "node*"), 2), (str(root / "part-*"), 2)]
    out = _cli("mine", str(root / "missing-*.log"))
    assert out.returncode == 2 and "no file matches" in out.stderr
