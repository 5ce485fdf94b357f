"""The calls of `tessera.dask`: `mine`, `match` and `check` over the files of one run on a Dask cluster."""

from __future__ import annotations

import tempfile
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, cast

from tessera._engine_rules import DEFAULT_CHUNK_BYTES, LEVELS
from tessera.api import (
    FormatArg,
    OnFull,
    PathArg,
    Paths,
    Progress,
    StateFormat,
    Window,
    counting_request,
    windows_of,
    display_name,
    path_of,
    request_of,
    run_names,
    settings,
    state_request,
)
from tessera.assign import Rows
from tessera.dask.driver import (
    _add_run,
    _forget_state,
    _check_single_run,
    _count,
    _in_item_order,
    _metrics,
    _one_run,
    _run_totals,
    _state_entry,
    _StateMerger,
)
from tessera.dask.items import Item, items
from tessera.dask.tasks import _assign_task, _mine_task
from tessera.defaults import (
    DEFAULT_DELIMITERS,
    DEFAULT_DEPTH,
    DEFAULT_MAX_CHILDREN,
    DEFAULT_MAX_TEMPLATES,
    DEFAULT_ON_FULL,
    DEFAULT_SIM_TH,
)
from tessera.results import CheckResult, MatchResult, MineResult
from tessera.times import TimeArg

if TYPE_CHECKING:
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]
    from distributed import Client, Future

    from tessera import types as t
    from tessera.types import MaskRule, MineRequest


def mine(
    paths: Paths,
    client: Client,
    *,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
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
    work = items(run_paths, chunk_bytes, request["format"])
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
        merged = merger.finish(None if save is None else path_of(save))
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
        "level_names": list(LEVELS),
    }
    return MineResult(cast("t.MineResult", raw), run_names([run_paths], names))


def match(
    paths: Paths,
    client: Client,
    *,
    state: PathArg,
    exact: bool = False,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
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
    raw = _count(path_of(state), client, request, False, in_flight, 8, retries, progress)
    return MatchResult(cast("t.MatchResult", raw), run_names(runs, names))


def check(
    paths: Paths,
    client: Client,
    *,
    state: PathArg,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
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
    raw = _count(path_of(state), client, request, True, in_flight, merge_every, retries, progress)
    return CheckResult(cast("t.CheckResult", raw), run_names(runs, names), state_name=display_name(path_of(state)))


def assign(
    paths: Paths,
    client: Client,
    *,
    state: PathArg,
    exact: bool = False,
    format: FormatArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    chunk_bytes: int | None = None,
    messages: bool = False,
    parameters: bool = False,
    batch_rows: int = 65536,
    windows: Sequence[Window] | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    progress: Progress | None = None,
    in_flight: int | None = None,
    retries: int = 2,
) -> Rows:
    """The template of every record of the files of one run against the saved `state`, on the cluster of
    `client`: the rows of `tessera.assign` with the same keywords, in input order. Each item is assigned on a
    worker and comes back as one Arrow table; the driver numbers its lines in its file and hands its batches on in
    item order, holding at most `in_flight` items' rows. `retries` as for `mine`."""
    from tessera.assign import Rows as _Rows

    runs = [_one_run(paths)]
    request = counting_request(runs, state, format=format, masks=masks, delimiters=delimiters, on_full=on_full,
                               depth=depth, sim_th=sim_th, max_children=max_children, max_templates=max_templates,
                               strategy="chunked", threads=1, chunk_bytes=chunk_bytes, values=None,
                               values_compare=False, windows=windows_of(runs, windows, since, until))
    request["exact"] = exact
    request["messages"] = messages
    request["parameters"] = parameters
    request["batch_rows"] = batch_rows
    state_path = path_of(state)

    class ClusterRows(_Rows):
        def _batches(self) -> Iterator[pyarrow.RecordBatch]:
            return _assigned_batches(self, state_path, client, request, in_flight, retries, progress)

    return ClusterRows(request)


def _assigned_batches(rows: Any, state_path: str, client: Client, request: MineRequest, in_flight: int | None,
                      retries: int, progress: Progress | None) -> Iterator[pyarrow.RecordBatch]:
    import pyarrow as pa  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-not-found, import-untyped, unused-ignore]

    _check_single_run(request)
    chunk_bytes = int(request["execution"].get("chunk_bytes") or DEFAULT_CHUNK_BYTES)
    work = items(request["runs"][0], chunk_bytes, request["format"])
    state = _state_entry(request)
    with open(state_path, "rb") as f:
        data = f.read()
    scatter: Any = client.scatter
    shared = scatter(data, broadcast=True, hash=False)
    counters: dict[str, int] = {}
    lines_before: dict[str, int] = {}
    try:

        def submit(item: Item) -> Future[Any]:
            return client.submit(_assign_task, request, item, state, shared, retries=retries, pure=False)

        for index, outcome in _in_item_order(client, work, submit, in_flight, progress):
            item = work[index]
            base = lines_before.get(item.path, 0)
            table = outcome["table"]
            if base:
                table = table.set_column(1, table.schema.field("line"),
                                         pc.add(table["line"], pa.scalar(base, pa.uint64())))
            lines_before[item.path] = base + outcome["run"]["lines"]
            for key, value in outcome["run"].items():
                counters[key] = counters.get(key, 0) + value
            yield from table.to_batches()
    finally:
        shared.release()
        _forget_state(client, data)
    rows.runs = [counters]
