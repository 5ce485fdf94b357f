"""Shared fixtures: a valid request builder and small log files."""

import pytest

from tessera import _core


def make_request(runs, **overrides):
    """A valid `mine` request over `runs`; `overrides` replace or add top-level keys."""
    request = {
        "runs": runs,
        "format": {"kind": "plain", "record_start": None, "ts_format": None, "multiline": False},
        "masks": _core.default_masks() if hasattr(_core, "default_masks") else [],
        "mining": {
            "delimiters": " ",
            "on_full": None,
            "depth": 4,
            "sim_th": 0.4,
            "max_children": 100,
            "max_templates": 1000,
        },
        "execution": {"strategy": "sequential"},
        "recount": False,
    }
    request.update(overrides)
    return request


@pytest.fixture
def write_log(tmp_path):
    """Writes `text` (str or bytes) to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(text, name=None):
        path = tmp_path / (name or f"log{next(counter)}.log")
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)

    return write
