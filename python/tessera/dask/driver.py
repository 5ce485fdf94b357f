"""The driver side: items handed out in a bounded window and taken back in item order, item states merged in
steps, run counters and counts added up."""

from __future__ import annotations

import concurrent.futures
import os
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, cast

from distributed import as_completed

from tessera import _core
from tessera._engine_rules import COUNTING_KEYS, DEFAULT_CHUNK_BYTES, LEVELS, CountTotals
from tessera.api import ENGINE_ERRORS, Paths, Progress, runs_of
from tessera.dask.items import Item, ItemError, items
from tessera.dask.tasks import _count_task, _Failed, forget_state, state_key

if TYPE_CHECKING:
    from distributed import Client, Future

    from tessera.types import MineRequest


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


def _check_single_run(request: MineRequest) -> None:
    if request.get("values"):
        raise ValueError("value statistics are not available on a cluster")
    windows = request.get("windows")
    if windows and len(windows) != 1:
        raise ValueError("a cluster call reads one run: give at most one time window")


def _raise_for(item: Item, error: BaseException) -> None:
    if isinstance(error, ENGINE_ERRORS):
        raise type(error)(f"{item}: {error}") from error
    raise ItemError(item, error) from error


def _threads(client: Client) -> int:
    nthreads: Any = client.nthreads  # distributed is not typed
    return int(sum(nthreads().values()))


def _default_in_flight(client: Client) -> int:
    return 4 * max(1, _threads(client))


# How often one item goes out again after the data all tasks share was restored.
RESENDS = 3
# How many times the client's time-out the driver waits for a worker to take the shared data again.
SCATTER_TRIES = 3


def _in_item_order(
    client: Client,
    work: Sequence[Item],
    submit: Callable[[Item], Future[Any]],
    in_flight: int | None,
    progress: Progress | None,
    recover: Callable[[Item], bool] | None = None,
) -> Iterator[tuple[int, Any]]:
    """Submits the items and yields (index, outcome) strictly in item order, telling `progress` the bytes of each
    item delivered. An item whose task failed for good, or returned an engine error, ends the iteration with its
    error; unless `recover` answers that it restored what the task had lost (the data every task shares, gone with
    the workers that held it), and then the item goes out again, a few times at most.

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
    resent: dict[int, int] = {}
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
                if error is None:
                    # A task that ended without an error of its own: lost with its worker, or with the worker that
                    # held data it needed.
                    error = RuntimeError(f"the task ended '{future.status}': a worker it needed was lost")
                future.release()
                if recover is not None and resent.get(index, 0) < RESENDS:
                    try:
                        restored = recover(work[index])
                    except Exception as e:  # noqa: BLE001 - no worker left to take the data, say
                        raise ItemError(work[index], e) from error
                    if restored:
                        resent[index] = resent.get(index, 0) + 1
                        again = submit(work[index])
                        futures[again] = index
                        stream.add(again)
                        continue
                elif recover is not None:
                    error = RuntimeError(f"the data every task shares was sent {RESENDS} times more and lost each "
                                         f"time ({type(error).__name__}: {error})")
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
    work = items(run_paths, chunk_bytes, request["format"])
    state = _state_entry(request)
    with open(state_path, "rb") as f:
        data = f.read()
    # One copy of the state on every worker, whatever the number of items; sent again when every worker that held
    # it is gone (a replacement worker starts without it).
    scatter: Any = client.scatter
    shared = scatter(data, broadcast=True, hash=False)

    copy = 0  # which sending of the state the tasks get
    sent_with: dict[int, int] = {}

    def recover(item: Item) -> bool:
        nonlocal shared, copy
        if sent_with.get(id(item)) != copy:
            return True  # the task had an earlier copy, sent again since
        if shared.status == "finished":
            return False  # the state is still there: the failure is the task's own
        shared.release()
        for attempt in range(SCATTER_TRIES):
            try:
                shared = scatter(data, broadcast=True, hash=False)
                break
            except TimeoutError:  # no worker yet: a replacement may still be starting on a busy machine
                if attempt + 1 == SCATTER_TRIES:
                    raise
        copy += 1
        return True

    run = _run_totals(run_paths, work)
    totals = CountTotals()
    # Checking: the lines the format could not parse, mined by their text on each item and added by template id;
    # the records a state mined at its limit holds in its overflow templates, added by token count.
    unread = CountTotals()
    pooled: dict[int, int] | None = None
    model: Any = None
    with tempfile.TemporaryDirectory(prefix="tessera-merge-") as workdir, \
            _StateMerger(request, state, merge_every, workdir) as merger:

        def submit(item: Item) -> Future[Any]:
            sent_with[id(item)] = copy
            return client.submit(_count_task, request, item, state, shared, checking, retries=retries, pure=False)

        try:
            for index, outcome in _in_item_order(client, work, submit, in_flight, progress, recover):
                result = outcome["result"]
                _add_run(run, result["runs"][0])
                totals.add(result["templates"], result["unmatched"][0])
                if checking:
                    unread.add(result["unparsed_templates"], None)
                    if "pooled" in result:
                        pooled = pooled if pooled is not None else {}
                        for tokens, records in result["pooled"][0]:
                            pooled[tokens] = pooled.get(tokens, 0) + records
                    if model is None:
                        model = result["model"]
                    merger.add(index, outcome["state"], outcome["examples"])
        finally:
            shared.release()
            _forget_state(client, data)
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
            out["unparsed_templates"] = unread.columns()
            if pooled is not None:
                out["pooled"] = [sorted(pooled.items())]
    out["metrics"] = _metrics(client, len(work), started, 0.0, merge_s, count_s)
    out["level_names"] = list(LEVELS)
    return {k: out[k] for k in COUNTING_KEYS if k in out}


def _forget_state(client: Client, data: bytes) -> None:
    """Every worker removes its copy of the state; a worker that is gone has nothing left to remove."""
    try:
        client.run(forget_state, state_key(data))
    except Exception:  # noqa: BLE001 - clean-up must not hide the call's outcome
        pass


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

