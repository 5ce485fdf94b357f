"""Mining, matching and checking on a Dask cluster (`pip install tessera[dask]`).

The input is cut into work items exactly as the chunked strategy cuts it: whole files, and byte ranges of
`chunk_bytes` of large plain files. Every item runs on a worker through the engine (`execution.item` selects one
item of the plan), and the driver combines the outcomes:

- `mine`: each item is mined into a state; the driver merges the states in item order as they arrive, with the
  chunked strategy's merge (`_core.merge_states`), so the result equals `_core.mine` with the chunked strategy and
  `warm_start` off over the same items: templates, ids, counts and examples.
- `match`: the state travels to every worker once; each item is counted there, and the driver adds the counts by
  template id, with the unmatched figures. The result equals `_core.match_state` on the same input.
- `check`: as `match`, and each item's new templates are mined into a state that the driver merges in item order.

Nothing is held beyond a bounded window: at most `in_flight` items are submitted ahead of the last one merged, and a
state is kept on the driver's disk from its arrival until it is merged. A task that raises is retried by Dask
(`retries`), as is a task whose worker was lost; each item's outcome is taken once, so nothing is counted twice.
An item that keeps failing ends the call with an error that names it: the engine's own error type for an engine
error, `ItemError` otherwise.

Only `import tessera.dask` imports Dask; `import tessera` does not.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import os
import shutil
import stat
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

from distributed import as_completed

from tessera import _core
from tessera.api import (
    DEFAULT_DELIMITERS,
    DEFAULT_DEPTH,
    DEFAULT_MAX_CHILDREN,
    DEFAULT_MAX_TEMPLATES,
    DEFAULT_SIM_TH,
    FormatArg,
    OnFull,
    PathArg,
    Paths,
    Progress,
    StateFormat,
    Window,
    counting_request,
    request_of,
    runs_of,
    settings,
    state_request,
)
from tessera.results import CheckResult, MatchResult, MineResult

if TYPE_CHECKING:
    from distributed import Client, Future

    from tessera import types as t
    from tessera.types import MaskRule, MineRequest, TemplateColumns

__all__ = ["Item", "ItemError", "items", "mine", "match", "check"]

# The chunked strategy's default cut of large plain files.
DEFAULT_CHUNK_BYTES = 67108864
_GZIP_MAGIC = b"\x1f\x8b"
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_CORE_ERRORS = (_core.CoreConfigError, _core.CoreFormatError, _core.CoreSourceError, _core.CoreStateError)
_LEVELS = ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL")


class ItemError(RuntimeError):
    """A work item failed on the cluster for a reason other than the engine's own errors (a worker lost too often,
    an error of the worker's Python): the message names the item, the cause is chained."""

    def __init__(self, item: Item, cause: BaseException) -> None:
        super().__init__(f"{item}: {type(cause).__name__}: {cause}")
        self.item = item


@dataclass(frozen=True)
class Item:
    """One work item: item `index` of the `count` items that the chunked strategy cuts `path` into."""

    path: str
    index: int
    count: int
    size: int
    chunk_bytes: int

    @property
    def bytes(self) -> int:
        """The bytes of the file this item reads (of a compressed file, all of it as stored)."""
        if self.count == 1:
            return self.size
        return min(self.chunk_bytes, self.size - self.index * self.chunk_bytes)

    def __str__(self) -> str:
        if self.count == 1:
            return f"work item '{self.path}'"
        start = self.index * self.chunk_bytes
        end = "end" if self.index + 1 == self.count else str(start + self.chunk_bytes)
        return f"work item '{self.path}' bytes {start}..{end} ({self.index + 1} of {self.count})"


def _cut(path: str, chunk_bytes: int) -> tuple[int, int]:
    """(items, size) of `path` as the engine's plan cuts it: compressed files, streams and files that hold more than
    they report are one item; a sized plain file of n bytes is ceil(n / chunk_bytes) items, none when empty."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            return 1, 0
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        # Left to the worker's engine, whose error names the file.
        return 1, 0
    size = st.st_size
    if head.startswith(_GZIP_MAGIC) or head == _ZSTD_MAGIC or len(head) > size:
        return 1, size
    if size == 0:
        return 0, 0
    return (size + chunk_bytes - 1) // chunk_bytes, size


def items(paths: Sequence[str], chunk_bytes: int = DEFAULT_CHUNK_BYTES) -> list[Item]:
    """The work items of `paths` in plan order, cut as the chunked strategy cuts them."""
    if isinstance(paths, str):
        raise TypeError("paths must be a sequence of str paths, not str")
    if chunk_bytes <= 0:
        raise ValueError("chunk size must be positive")
    out: list[Item] = []
    for path in paths:
        count, size = _cut(path, chunk_bytes)
        out.extend(Item(path, j, count, size, chunk_bytes) for j in range(count))
    return out


# ---------------------------------------------------------------------------------------------------------------
# Requests


def _one_run(paths: Paths) -> list[str]:
    runs = runs_of(paths)
    if len(runs) != 1:
        raise ValueError("a cluster call reads one run: give a path or a list of paths")
    return runs[0]


def _state_entry(request: MineRequest) -> dict[str, Any]:
    """The request's state entry without the files to load and save: the fingerprint and header texts that every
    state of the call carries."""
    state: dict[str, Any] = dict(request.get("state") or {})
    state.pop("load", None)
    state.pop("save", None)
    return state


def _item_request(base: MineRequest, item: Item, state: dict[str, Any]) -> dict[str, Any]:
    request: dict[str, Any] = dict(base)
    request["runs"] = [[item.path]]
    windows = base.get("windows")
    if windows:
        request["windows"] = [windows[0]]
    request["execution"] = {"strategy": "chunked", "chunk_bytes": item.chunk_bytes, "threads": 1, "item": item.index}
    request["state"] = state
    request.pop("exact", None)
    return request


def _check_single_run(request: MineRequest) -> None:
    if request.get("values"):
        raise ValueError("value statistics are not available on a cluster")
    windows = request.get("windows")
    if windows and len(windows) != 1:
        raise ValueError("a cluster call reads one run: give at most one time window")


# ---------------------------------------------------------------------------------------------------------------
# Worker side: each task runs one item through the engine. Engine errors come back as values (they would fail
# the same way again); anything else raises, and Dask retries the task.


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
        if isinstance(kind, type) and kind in _CORE_ERRORS:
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
            result = _core.mine(cast("MineRequest", request))
            _check_cut(result, item)
        except _CORE_ERRORS as e:
            return _Failed.of(e)
        columns = result["templates"]
        run = columns["runs"][0]
        examples = {t: e for t, e in zip(columns["texts"], run["examples"]) if e is not None}
        return {"state": _read_and_remove(save), "examples": examples, "run": result["runs"][0]}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# The state of `match` and `check`, written once per worker process and reused by every task there.
_STATE_FILES: dict[str, str] = {}


def _local_state(data: bytes) -> str:
    key = hashlib.sha256(data).hexdigest()
    path = _STATE_FILES.get(key)
    if path is None or not os.path.exists(path):
        fd, path = tempfile.mkstemp(prefix="tessera-state-", suffix=".state")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        _STATE_FILES[key] = path
    return path


def _count_task(
    base: MineRequest, item: Item, state: dict[str, Any], data: bytes, checking: bool
) -> dict[str, Any] | _Failed:
    workdir = tempfile.mkdtemp(prefix="tessera-item-")
    try:
        entry = {**state, "load": _local_state(data)}
        save = os.path.join(workdir, "new.state")
        if checking:
            entry.update(save=save, format="binary")
        request = _item_request(base, item, entry)
        try:
            if checking:
                result: Any = _core.check_state(cast("MineRequest", request))
            else:
                request["exact"] = bool(base.get("exact", False))
                result = _core.match_state(cast("MineRequest", request))
            _check_cut(result, item)
        except _CORE_ERRORS as e:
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


# ---------------------------------------------------------------------------------------------------------------
# Driver side


def _raise_for(item: Item, error: BaseException) -> None:
    if isinstance(error, _CORE_ERRORS):
        raise type(error)(f"{item}: {error}") from error
    raise ItemError(item, error) from error


def _threads(client: Client) -> int:
    nthreads: Any = client.nthreads  # distributed is not typed
    return int(sum(nthreads().values()))


def _default_in_flight(client: Client) -> int:
    return 4 * max(1, _threads(client))


def _in_item_order(
    client: Client,
    work: Sequence[Item],
    submit: Callable[[Item], Future[Any]],
    in_flight: int | None,
    progress: Progress | None,
) -> Iterator[tuple[int, Any]]:
    """Submits the items and yields (index, outcome) strictly in item order, telling `progress` the bytes of each
    item delivered. An item whose task failed for good, or returned an engine error, ends the iteration with its
    error.

    Two bounds: at most `in_flight` items are submitted ahead of the next one to deliver (the outcomes held on the
    driver), and no more tasks are outstanding than the cluster has threads. The second keeps Dask from assigning
    a task to a worker that is busy with another while a worker that has finished sits idle (items differ in size:
    a file's last range is often short): a task is submitted when a thread is free, so the free worker takes it."""
    window = max(1, in_flight or _default_in_flight(client))
    running = max(1, _threads(client))
    pending: dict[int, Any] = {}
    futures: dict[Any, int] = {}
    submitted = 0
    delivered = 0
    stream: Any = cast(Any, as_completed)()

    def top_up() -> None:
        nonlocal submitted
        while submitted < len(work) and submitted < delivered + window and len(futures) < running:
            f = submit(work[submitted])
            futures[f] = submitted
            stream.add(f)
            submitted += 1

    try:
        top_up()
        for future in stream:
            index = futures.pop(future)
            if future.status != "finished":
                try:
                    error = future.exception()
                except BaseException as e:  # a cancelled future raises instead
                    error = e
                future.release()
                _raise_for(work[index], cast(BaseException, error))
            outcome = future.result()
            future.release()
            if isinstance(outcome, _Failed):
                _raise_for(work[index], outcome.error())
            pending[index] = outcome
            ready = []
            while delivered in pending:
                ready.append((delivered, pending.pop(delivered)))
                delivered += 1
            # The next tasks go out before the driver merges what is ready, so the workers do not wait for it.
            top_up()
            for index, outcome in ready:
                yield index, outcome
                if progress is not None:
                    progress(work[index].bytes)
    finally:
        for f in futures:
            f.cancel()


class _StateMerger:
    """Merges item states in item order, in steps of `every` states: each step continues from the merge of the
    earlier ones, which the engine restores as the result miner, so the steps give what one merge would.

    A step runs on a thread of its own (the engine releases the interpreter lock), so that the driver keeps taking
    outcomes and handing out items while it merges; one step at a time, so a full batch waits for the step before
    it. Use it as a context manager: leaving waits for the step under way."""

    def __init__(self, request: MineRequest, state: dict[str, Any], every: int, workdir: str) -> None:
        self.request = request
        self.state = state
        self.every = max(1, every)
        self.workdir = workdir
        self.batch: list[tuple[str, dict[str, str]]] = []
        self.added = 0
        # Set by the steps, read by the driver only once no step is under way.
        self.merged: str | None = None
        self.merged_examples: dict[str, str] = {}
        self.result: dict[str, Any] | None = None
        self.seconds = 0.0
        self.steps = 0
        self.pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tessera-merge")
        self.step: concurrent.futures.Future[None] | None = None

    def __enter__(self) -> _StateMerger:
        return self

    def __exit__(self, *exc: object) -> None:
        self.pool.shutdown(wait=True)

    def add(self, index: int, data: bytes, examples: dict[str, str]) -> None:
        path = os.path.join(self.workdir, f"item{index}.state")
        with open(path, "wb") as f:
            f.write(data)
        self.batch.append((path, examples))
        self.added += 1
        if len(self.batch) >= self.every:
            self._start_step()

    def _start_step(self) -> None:
        self._wait()
        batch, self.batch = self.batch, []
        self.step = self.pool.submit(self._merge, batch)

    def _wait(self) -> None:
        if self.step is not None:
            step, self.step = self.step, None
            step.result()  # a failed step raises its error here

    def _merge(self, batch: list[tuple[str, dict[str, str]]]) -> None:
        self.steps += 1
        target = os.path.join(self.workdir, f"merged{self.steps}.state")
        state = {**self.state, "save": target, "format": "binary"}
        examples: list[dict[str, str] | None] = []
        if self.merged:
            state["load"] = self.merged
            examples.append(self.merged_examples)
        examples.extend(e for _, e in batch)
        request = cast("MineRequest", {**self.request, "state": state})
        started = time.perf_counter()
        self.result = cast(dict[str, Any], _core.merge_states(request, [p for p, _ in batch], examples))
        self.seconds += time.perf_counter() - started
        for p, _ in batch:
            os.remove(p)
        if self.merged:
            os.remove(self.merged)
        self.merged = target
        columns = self.result["templates"]
        self.merged_examples = {
            t: e for t, e in zip(columns["texts"], columns["runs"][0]["examples"]) if e is not None
        }

    def finish(self, save: str | None) -> dict[str, Any]:
        if self.batch or self.merged is None and self.step is None:
            self._start_step()
        self._wait()
        assert self.result is not None and self.merged is not None
        if save:
            # The last step's state, written again in the caller's state format at the caller's path (atomically).
            state = {**self.state, "load": self.merged, "save": save}
            _core.merge_states(cast("MineRequest", {**self.request, "state": state}), [], [self.merged_examples])
        return self.result


def _empty_run() -> dict[str, Any]:
    return {
        "files": 0,
        "lines": 0,
        "records": 0,
        "unparsed": 0,
        "out_of_range": 0,
        "untimed": 0,
        "bytes": 0,
        "tz_aware": False,
        "overflowed": False,
        "evicted": 0,
        "decompressed_bytes": 0,
    }


def _add_run(total: dict[str, Any], run: dict[str, Any]) -> None:
    for key in ("lines", "records", "unparsed", "out_of_range", "untimed", "decompressed_bytes"):
        total[key] += run[key]
    total["tz_aware"] = total["tz_aware"] or run["tz_aware"]
    total["overflowed"] = total["overflowed"] or run["overflowed"]


def _run_totals(paths: Sequence[str], work: Sequence[Item]) -> dict[str, Any]:
    run = _empty_run()
    run["files"] = len(paths)
    run["bytes"] = sum(i.size for i in work if i.index == 0)
    return run


def _metrics(client: Client, chunks: int, started: float, mine_s: float, merge_s: float, count_s: float) -> Any:
    total = time.perf_counter() - started
    return {
        "engine": "dask",
        "strategy": "chunked",
        "threads": _threads(client),
        "chunks": chunks,
        "wall_total_s": total,
        "wall_mine_s": mine_s,
        "wall_merge_s": merge_s,
        "wall_recount_s": count_s,
        "wall_freeze_s": 0.0,
    }


def mine(
    paths: Paths,
    client: Client,
    *,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = "pool",
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    chunk_bytes: int | None = None,
    recount: bool = False,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    load: PathArg | None = None,
    save: PathArg | None = None,
    state_format: StateFormat | None = None,
    names: Sequence[str] | None = None,
    progress: Progress | None = None,
    in_flight: int | None = None,
    merge_every: int = 8,
    retries: int = 2,
) -> MineResult:
    """Mines the files of one run (a path or a list of paths) on the cluster of `client` and returns what
    `tessera.mine` returns with the same keywords, `strategy="chunked"` and `warm_start=False`: the same templates,
    ids, counts and examples. The keywords are those of `tessera.mine`; a saved state to continue from (`load`)
    and value statistics are not available on a cluster. With `recount`, every item is counted again on the
    workers against the merged state, as `match` counts. `in_flight` bounds the items submitted ahead of the next
    one to merge (four times the cluster's threads by default); `merge_every` states are merged at a time;
    `retries` is Dask's for each task."""
    started = time.perf_counter()
    run_paths = _one_run(paths)
    if load is not None:
        raise ValueError("continuing from a saved state is not available on a cluster: every item is mined from "
                         "an empty miner")
    chunk_bytes = chunk_bytes or DEFAULT_CHUNK_BYTES
    config = settings([run_paths], format=format, masks=masks, delimiters=delimiters, on_full=on_full, depth=depth,
                      sim_th=sim_th, max_children=max_children, max_templates=max_templates, strategy="chunked",
                      threads=1, chunk_bytes=chunk_bytes, warm_start=False)
    request = request_of([run_paths], config, values=values, values_compare=values_compare, windows=windows,
                         state=state_request(config, state_format=state_format))
    _check_single_run(request)
    work = items(run_paths, chunk_bytes)
    state = _state_entry(request)
    run = _run_totals(run_paths, work)
    with tempfile.TemporaryDirectory(prefix="tessera-merge-") as workdir, \
            _StateMerger(request, state, merge_every, workdir) as merger:

        def submit(item: Item) -> Future[Any]:
            return client.submit(_mine_task, request, item, state, retries=retries, pure=False)

        for index, outcome in _in_item_order(client, work, submit, in_flight, progress):
            _add_run(run, outcome["run"])
            merger.add(index, outcome["state"], outcome["examples"])
        mine_s = time.perf_counter() - started
        merged = merger.finish(None if save is None else os.fspath(save))
        run["overflowed"] = run["overflowed"] or merged["overflowed"]
        templates = merged["templates"]
        count_s = 0.0
        if recount and merger.merged:
            # The second pass: every item counted against the finished merge, which no longer learns. Its
            # templates are the ones hit, with the counts of this pass, and a template of "<*>" per token count of
            # the records that fit none (which marks the run overflowed); the run counters stay the first pass's.
            count_started = time.perf_counter()
            counted = _count(merger.merged, client, cast("MineRequest", {**request, "recount": False}), False,
                             in_flight, merge_every, retries, progress)
            templates = counted["templates"]
            run["overflowed"] = run["overflowed"] or bool(counted["unmatched"][0])
            count_s = time.perf_counter() - count_started
    raw = {
        "runs": [run],
        "templates": templates,
        "metrics": _metrics(client, len(work), started, mine_s, merger.seconds, count_s),
        "level_names": list(_LEVELS),
    }
    return MineResult(cast("t.MineResult", raw), _run_names(run_paths, names))


class _CountTotals:
    """Counts of one run added by template id, as the engine's counting pass would have gathered them in item
    order: counts and levels added, first the smallest, last the largest, the example of the earliest item."""

    def __init__(self) -> None:
        self.rows: dict[str, list[Any]] = {}  # id -> [text, count, first, last, levels, example]
        self.unmatched: dict[int, int] = {}

    def add(self, columns: TemplateColumns, unmatched: Sequence[tuple[int, int]] | None) -> None:
        run = columns["runs"][0]
        for i, tid in enumerate(columns["ids"]):
            first, last, example = run["first"][i], run["last"][i], run["examples"][i]
            row = self.rows.get(tid)
            if row is None:
                self.rows[tid] = [columns["texts"][i], run["counts"][i], first, last, dict(run["levels"][i]), example]
                continue
            row[1] += run["counts"][i]
            if first is not None:
                row[2] = first if row[2] is None else min(row[2], first)
                row[3] = last if row[3] is None else max(row[3], last)
            for name, n in run["levels"][i].items():
                row[4][name] = row[4].get(name, 0) + n
            if row[5] is None:
                row[5] = example
        for tokens, records in unmatched or ():
            self.unmatched[tokens] = self.unmatched.get(tokens, 0) + records

    def columns(self) -> TemplateColumns:
        # The result's order: total count, largest first, then text byte-wise.
        order = sorted(self.rows.items(), key=lambda kv: (-kv[1][1], kv[1][0].encode()))
        levels = [{name: r[4][name] for name in _LEVELS if r[4].get(name)} for _, r in order]
        return cast(
            "TemplateColumns",
            {
                "ids": [tid for tid, _ in order],
                "texts": [r[0] for _, r in order],
                "runs": [
                    {
                        "counts": [r[1] for _, r in order],
                        "first": [r[2] for _, r in order],
                        "last": [r[3] for _, r in order],
                        "levels": levels,
                        "level": [next((n for n in reversed(_LEVELS) if lv.get(n)), None) for lv in levels],
                        "examples": [r[5] for _, r in order],
                    }
                ],
            },
        )


def _count(
    state_path: str,
    client: Client,
    request: MineRequest,
    checking: bool,
    in_flight: int | None,
    merge_every: int,
    retries: int,
    progress: Progress | None,
) -> dict[str, Any]:
    started = time.perf_counter()
    _check_single_run(request)
    run_paths = request["runs"][0]
    chunk_bytes = int(request["execution"].get("chunk_bytes") or DEFAULT_CHUNK_BYTES)
    work = items(run_paths, chunk_bytes)
    state = _state_entry(request)
    with open(state_path, "rb") as f:
        data = f.read()
    # One copy of the state on every worker, whatever the number of items.
    scatter: Any = client.scatter
    shared = scatter(data, broadcast=True, hash=False)
    run = _run_totals(run_paths, work)
    totals = _CountTotals()
    model: Any = None
    with tempfile.TemporaryDirectory(prefix="tessera-merge-") as workdir, \
            _StateMerger(request, state, merge_every, workdir) as merger:

        def submit(item: Item) -> Future[Any]:
            return client.submit(_count_task, request, item, state, shared, checking, retries=retries, pure=False)

        try:
            for index, outcome in _in_item_order(client, work, submit, in_flight, progress):
                result = outcome["result"]
                _add_run(run, result["runs"][0])
                totals.add(result["templates"], result["unmatched"][0])
                if checking:
                    if model is None:
                        model = result["model"]
                    merger.add(index, outcome["state"], outcome["examples"])
        finally:
            shared.release()
        count_s = time.perf_counter() - started
        out: dict[str, Any] = {"runs": [run], "templates": totals.columns()}
        out["unmatched"] = [sorted(totals.unmatched.items())]
        merge_s = 0.0
        if checking:
            if model is None:
                # No item at all: the model is the state as saved, read by the engine from an empty run.
                model = _model_of(request, state, state_path)
            if merger.added:
                merged = merger.finish(None)
                out["new_templates"] = merged["templates"]
                run["overflowed"] = run["overflowed"] or merged["overflowed"]
            else:
                out["new_templates"] = _no_templates()
            merge_s = merger.seconds
            out["model"] = model
    out["metrics"] = _metrics(client, len(work), started, 0.0, merge_s, count_s)
    out["level_names"] = list(_LEVELS)
    # The engine's key order: runs, templates, unmatched, model, new_templates, metrics, level_names.
    order = ["runs", "templates", "unmatched", "model", "new_templates", "metrics", "level_names"]
    return {k: out[k] for k in order if k in out}


def _run_names(paths: Sequence[str], names: Sequence[str] | None) -> list[str]:
    """The run's name in reports: `names` when given, else as `tessera.mine` names a run, its paths joined."""
    if names is not None:
        return list(names)
    return [", ".join("<stdin>" if p == "-" else p for p in paths)]


def _no_templates() -> Any:
    return {"ids": [], "texts": [], "runs": [{"counts": [], "first": [], "last": [], "levels": [], "level": [],
                                              "examples": []}]}


def _model_of(request: MineRequest, state: dict[str, Any], state_path: str) -> Any:
    with tempfile.TemporaryDirectory(prefix="tessera-empty-") as workdir:
        empty = os.path.join(workdir, "empty.log")
        open(empty, "wb").close()
        probe = {**request, "runs": [[empty]], "state": {**state, "load": state_path}}
        probe.pop("windows", None)
        return _core.check_state(cast("MineRequest", probe))["model"]


def match(
    paths: Paths,
    client: Client,
    *,
    state: PathArg,
    exact: bool = False,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = "pool",
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    chunk_bytes: int | None = None,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    names: Sequence[str] | None = None,
    progress: Progress | None = None,
    in_flight: int | None = None,
    retries: int = 2,
) -> MatchResult:
    """Matches the files of one run (a path or a list of paths) against the saved `state` on the cluster of
    `client` and returns what `tessera.match` returns with the same keywords: the state travels to every worker
    once, each item is counted there, and the counts are added by template id. Value statistics are not available
    on a cluster. `in_flight` and `retries` as for `mine`."""
    runs = [_one_run(paths)]
    request = counting_request(runs, state, format=format, masks=masks, delimiters=delimiters, on_full=on_full,
                               depth=depth, sim_th=sim_th, max_children=max_children, max_templates=max_templates,
                               strategy="chunked", threads=1, chunk_bytes=chunk_bytes, values=values,
                               values_compare=values_compare, windows=windows)
    request["exact"] = exact
    raw = _count(os.fspath(state), client, request, False, in_flight, 8, retries, progress)
    return MatchResult(cast("t.MatchResult", raw), _run_names(runs[0], names))


def check(
    paths: Paths,
    client: Client,
    *,
    state: PathArg,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = "pool",
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    chunk_bytes: int | None = None,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    names: Sequence[str] | None = None,
    progress: Progress | None = None,
    in_flight: int | None = None,
    merge_every: int = 8,
    retries: int = 2,
) -> CheckResult:
    """Checks the files of one run against the saved `state` on the cluster of `client` and returns what
    `tessera.check` returns with the same keywords, except that the new templates are mined per item and merged in
    item order (as the chunked strategy mines) rather than mined in one sequence. `in_flight`, `merge_every` and
    `retries` as for `mine`."""
    runs = [_one_run(paths)]
    request = counting_request(runs, state, format=format, masks=masks, delimiters=delimiters, on_full=on_full,
                               depth=depth, sim_th=sim_th, max_children=max_children, max_templates=max_templates,
                               strategy="chunked", threads=1, chunk_bytes=chunk_bytes, values=values,
                               values_compare=values_compare, windows=windows)
    raw = _count(os.fspath(state), client, request, True, in_flight, merge_every, retries, progress)
    return CheckResult(cast("t.CheckResult", raw), _run_names(runs[0], names), state_name=os.fspath(state))
