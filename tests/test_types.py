"""The typed layouts of tessera.types against what the engine really returns, and the README's Python example."""

import os
import re
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

from conftest import make_request
from tessera import _core
from tessera import types as layouts

README = Path(__file__).resolve().parent.parent / "README.md"


def mismatches(value, hint, path="result"):
    """Where `value` departs from the type `hint`: missing, unknown or mistyped keys, wrong item types."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return [f"{path}: {type(value).__name__} instead of a dict"]
        fields = typing.get_type_hints(hint)
        found = [f"{path}: missing key {k!r}" for k in sorted(hint.__required_keys__ - value.keys())]
        found += [f"{path}: unknown key {k!r}" for k in value.keys() - fields.keys()]
        for key in value.keys() & fields.keys():
            found += mismatches(value[key], fields[key], f"{path}[{key!r}]")
        return found
    if origin in (typing.Union, types.UnionType):
        options = [mismatches(value, a, path) for a in args]
        return [] if any(not o for o in options) else min(options, key=len)
    if origin is typing.Literal:
        return [] if value in args else [f"{path}: {value!r} not one of {args}"]
    if origin is list:
        if not isinstance(value, list):
            return [f"{path}: {type(value).__name__} instead of a list"]
        return [m for i, item in enumerate(value) for m in mismatches(item, args[0], f"{path}[{i}]")]
    if origin is tuple:
        if not isinstance(value, tuple) or len(value) != len(args):
            return [f"{path}: {value!r} is not a {len(args)}-tuple"]
        return [m for i, (item, a) in enumerate(zip(value, args)) for m in mismatches(item, a, f"{path}[{i}]")]
    if origin is dict:
        if not isinstance(value, dict):
            return [f"{path}: {type(value).__name__} instead of a dict"]
        return [m for k, v in value.items()
                for m in mismatches(k, args[0], path) + mismatches(v, args[1], f"{path}[{k!r}]")]
    if hint is type(None):
        return [] if value is None else [f"{path}: {value!r} instead of None"]
    # bool is an int subclass: an int field holding a bool (or the reverse) is a real mismatch.
    if isinstance(value, bool) != (hint is bool) or not isinstance(value, hint):
        return [f"{path}: {type(value).__name__} instead of {hint.__name__}"]
    return []


def test_the_checker_catches_layout_faults():
    good = {"message": "m", "time": None, "tz_aware": False, "level": "INFO", "lines": 1}
    assert mismatches(good, layouts.SampleRecord) == []
    faults = [
        ({k: v for k, v in good.items() if k != "lines"}, "missing key 'lines'"),
        ({**good, "extra": 1}, "unknown key 'extra'"),
        ({**good, "lines": True}, "bool instead of int"),
        ({**good, "time": 1.5}, "float instead of int"),
    ]
    for value, fault in faults:
        assert any(fault in m for m in mismatches(value, layouts.SampleRecord)), fault
    assert mismatches([(1, "a")], list[tuple[int, int]]) == ["result[0][1]: str instead of int"]


@pytest.fixture
def two_runs(write_log):
    before = write_log("INFO user 1 logged in\nERROR disk full on sda1\nuser 2 logged in\n")
    after = write_log("\xff\xfe user 7 logged in\nWARN user 8 logged in\n".encode("latin-1"))
    return [[before], [after]]


def level_format():
    return {"kind": "regex", "pattern": r"^(?:(?P<level>[A-Z]+) )?(?P<message>.*)$", "message_group": "message",
            "level_group": "level", "multiline": False}


CALLS = {
    "mine": (lambda runs: _core.mine(make_request(runs, format=level_format())), layouts.MineResult),
    "mine with values": (
        lambda runs: _core.mine(make_request(runs, format=level_format(), values=5)), layouts.MineResult),
    "mine with value changes": (
        lambda runs: _core.mine(make_request(runs, format=level_format(), values=5, values_compare=True)),
        layouts.MineResult),
    "NativeMiner.result": (lambda runs: native_result(runs[0]), layouts.MineResult),
    "inspect_sample": (
        lambda runs: _core.inspect_sample(Path(runs[0][0]).read_bytes(), level_format(), 2), layouts.SampleReport),
    "default_masks": (lambda runs: _core.default_masks(), list[layouts.MaskRule]),
    "NativeExtractor.extract": (
        lambda runs: _core.NativeExtractor(_core.default_masks(), " ").extract(
            "user <*> logged in", ["user 1 logged in", "user 2 logged out"]),
        layouts.ExtractedParameters),
    "compare_runs": (
        lambda runs: _core.compare_runs(["a <*>", "b"], [5, 1], 6, ["a <*>", "c"], [1, 4], 5, 2.0, 1, 1, "exact"),
        layouts.RunComparison),
    "match_state": (lambda runs: against_state(runs, _core.match_state, exact=True), layouts.MatchResult),
    "check_state": (lambda runs: against_state(runs, _core.check_state), layouts.CheckResult),
}


def against_state(runs, call, **extra):
    """`call` over both runs against a state mined from the first one alone, so that the second run has records the
    state does not know (unmatched ones, new templates) and the state has templates the second run does not hit."""
    state = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "regex"}
    path = str(Path(runs[0][0]).with_suffix(".state.json"))
    _core.mine(make_request(runs[:1], format=level_format(), state={**state, "save": path}))
    return call(make_request(runs, format=level_format(), state={**state, "load": path}, **extra))


def native_result(paths):
    request = make_request([], state={"config_hash": "", "masks": "", "tessera_version": "", "log_format": ""})
    miner = _core.NativeMiner(request)
    miner.add_lines(Path(paths[0]).read_text(errors="replace").splitlines())
    return miner.result()


@pytest.mark.parametrize("name", CALLS)
def test_results_follow_their_typed_layouts(name, two_runs):
    call, layout = CALLS[name]
    result = call(two_runs)
    assert mismatches(result, layout) == []


def test_the_readme_python_example_runs(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks, "the README shows no Python example"
    script = tmp_path / "example.py"
    script.write_text("\n".join(blocks))
    # The package the tests import, wherever it comes from (installed, or a source tree on a relative path).
    package_root = str(Path(_core.__file__).resolve().parent.parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "templates" in done.stdout and "<*>" in done.stdout
