"""The worker side: each task runs one item through the engine. Engine errors come back as values (they would fail
the same way again); anything else raises, and Dask retries the task."""

from __future__ import annotations

import atexit
import hashlib
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

from tessera import _core, remote
from tessera.api import ENGINE_ERRORS
from tessera.dask.items import Item
from tessera.inputs import is_url

if TYPE_CHECKING:
    from tessera.types import MineRequest

def _item_request(base: MineRequest, item: Item, state: dict[str, Any]) -> dict[str, Any]:
    request: dict[str, Any] = dict(base)
    request["runs"] = [[item.path]]
    windows = base.get("windows")
    if windows:
        request["windows"] = [windows[0]]
    request["execution"] = {"strategy": "chunked", "chunk_bytes": item.chunk_bytes, "threads": 1, "item": item.index}
    if item.count > 1 and is_url(item.path):
        # A range of an object: the worker reads only its stretch from storage (`remote.call`); the engine cuts the
        # object by the size the driver was told.
        request["execution"]["item_size"] = item.size
    request["state"] = state
    request.pop("exact", None)
    return request



@dataclass
class _Failed:
    """An engine error, by the name of its type: the types live in `tessera._core` and do not travel by pickle."""

    kind: str
    message: str

    @staticmethod
    def of(error: Exception) -> _Failed:
        return _Failed(type(error).__name__, str(error))

    def error(self) -> Exception:
        kind = getattr(_core, self.kind, None)
        if isinstance(kind, type) and kind in ENGINE_ERRORS:
            return cast(Exception, kind(self.message))
        return RuntimeError(self.message)


def _read_and_remove(path: str) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def _check_cut(result: Any, item: Item) -> None:
    chunks = result["metrics"]["chunks"]
    if chunks != item.count:
        raise _core.CoreSourceError(f"the engine cuts '{item.path}' into {chunks} items, the driver into {item.count}")


def _mine_task(base: MineRequest, item: Item, state: dict[str, Any]) -> dict[str, Any] | _Failed:
    workdir = tempfile.mkdtemp(prefix="tessera-item-")
    try:
        save = os.path.join(workdir, "item.state")
        request = _item_request(base, item, {**state, "save": save, "format": "binary"})
        try:
            result = remote.call(_core.mine, cast("MineRequest", request))
            _check_cut(result, item)
        except ENGINE_ERRORS as e:
            return _Failed.of(e)
        columns = result["templates"]
        run = columns["runs"][0]
        examples = {t: e for t, e in zip(columns["texts"], run["examples"]) if e is not None}
        return {"state": _read_and_remove(save), "examples": examples, "run": result["runs"][0]}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# The state of `match` and `check`, written once per worker process and reused by every task there.
_STATE_FILES: dict[str, str] = {}


def state_key(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _local_state(data: bytes) -> str:
    key = state_key(data)
    path = _STATE_FILES.get(key)
    if path is None or not os.path.exists(path):
        if not _STATE_FILES:
            atexit.register(_remove_states)
        fd, path = tempfile.mkstemp(prefix="tessera-state-", suffix=".state")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        _STATE_FILES[key] = path
    return path


def forget_state(key: str) -> None:
    """Removes this worker's copy of the state of `key`: run on every worker when a call ends."""
    path = _STATE_FILES.pop(key, None)
    if path is not None:
        try:
            os.remove(path)
        except OSError:
            pass


def _remove_states() -> None:
    # A worker that ends between calls leaves no copy behind.
    for key in list(_STATE_FILES):
        forget_state(key)


def _count_task(
    base: MineRequest, item: Item, state: dict[str, Any], data: bytes, checking: bool
) -> dict[str, Any] | _Failed:
    workdir = tempfile.mkdtemp(prefix="tessera-item-")
    try:
        entry = {**state, "load": _local_state(data)}
        save = os.path.join(workdir, "new.state")
        if checking:
            # The engine's private key: the miner of the new templates, merged by the driver.
            entry.update(_new_templates=save, format="binary")
        request = _item_request(base, item, entry)
        try:
            if checking:
                result: Any = remote.call(_core.check_state, cast("MineRequest", request))
            else:
                request["exact"] = bool(base.get("exact", False))
                result = remote.call(_core.match_state, cast("MineRequest", request))
            _check_cut(result, item)
        except ENGINE_ERRORS as e:
            return _Failed.of(e)
        out: dict[str, Any] = {"result": result}
        if checking:
            columns = result["new_templates"]
            run = columns["runs"][0]
            out["examples"] = {t: e for t, e in zip(columns["texts"], run["examples"]) if e is not None}
            out["state"] = _read_and_remove(save)
        return out
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _assign_task(base: MineRequest, item: Item, state: dict[str, Any], data: bytes) -> dict[str, Any] | _Failed:
    """The rows of one item as an Arrow table, lines counted from the item's start (the driver adds the lines of
    the items before it in its file), with the item's run counters."""
    from tessera.assign import Assignment

    request = _item_request(base, item, {**state, "load": _local_state(data)})
    request["exact"] = bool(base.get("exact", False))
    rows = Assignment(cast("MineRequest", request), None)
    try:
        table = rows.to_table()
    except ENGINE_ERRORS as e:
        return _Failed.of(e)
    assert rows.runs is not None
    return {"table": table, "run": rows.runs[0]}
