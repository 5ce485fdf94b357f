"""The template of every record: `assign` streams the records of log files, matched against a saved state, as
Arrow record batches in input order (pyarrow is the optional extra `tessera[arrow]`).

The engine reads on a thread of its own and hands over one batch of columns at a time; at most a few batches wait
in memory, whatever the size of the input. Each row is one record: its file, line (from 1) and byte offset (of its
first line, in the decoded stream), time, level, run, and the id and text of its template. A record that fits no
template of the state gets the template of as many "<*>" as it has tokens, as `match` counts it.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

from tessera import _core
from tessera._engine_rules import LEVELS
from tessera.api import (
    DEFAULT_DELIMITERS,
    FormatArg,
    OnFull,
    Paths,
    PathArg,
    Progress,
    Strategy,
    Window,
    _engine_call,
    counting_request,
    runs_of,
    windows_of,
)
from tessera.defaults import DEFAULT_DEPTH, DEFAULT_MAX_CHILDREN, DEFAULT_MAX_TEMPLATES, DEFAULT_ON_FULL, DEFAULT_SIM_TH
from tessera.results.frames import _need
from tessera.times import TimeArg

if TYPE_CHECKING:
    import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]
    from tessera.types import MaskRule, MineRequest

__all__ = ["Assignment", "Rows", "assign"]

_QUEUED = 4  # batches that may wait between the engine's thread and the reader


class _Stopped(Exception):
    """Raised into the engine's thread when the reader stopped reading: ends the assignment."""


class Rows:
    """Rows of records read once: iterate for `pyarrow.RecordBatch`es, or take them all with `to_table()` or
    `to_pandas()` (for inputs that fit in memory). `runs` holds each run's counters once the rows are read."""

    def __init__(self, request: MineRequest) -> None:
        self._request = request
        # The names of the parameters: "*" at a wildcard, else the mask rule's.
        self._names = (["*"] + [rule["name"] for rule in request["masks"]]) if request.get("parameters") else None
        self._used = False
        self.runs: list[dict[str, int]] | None = None

    def __iter__(self) -> Iterator[pyarrow.RecordBatch]:
        if self._used:
            raise RuntimeError("the rows of an assignment can be read once")
        self._used = True
        return self._batches()

    def _batches(self) -> Iterator[pyarrow.RecordBatch]:
        raise NotImplementedError

    def to_table(self) -> pyarrow.Table:
        pa = _need("pyarrow", "arrow", "to_table()")
        batches = list(self)
        if not batches:
            return pa.Table.from_batches([], schema=_schema(pa, self._names is not None))
        return pa.Table.from_batches(batches)

    def to_pandas(self) -> pandas.DataFrame:
        _need("pandas", "pandas", "to_pandas()")
        return self.to_table().to_pandas()


class Assignment(Rows):
    """The rows of `assign` (see `Rows`), read by the engine on a thread of its own."""

    def __init__(self, request: MineRequest, progress: Progress | None) -> None:
        super().__init__(request)
        self._progress = progress
        self._inputs = [path for run in request["runs"] for path in run]

    def _batches(self) -> Iterator[pyarrow.RecordBatch]:
        pa = _need("pyarrow", "arrow", "assign()")
        batches: queue.Queue[Any] = queue.Queue(maxsize=_QUEUED)
        stop = threading.Event()
        texts = _Texts(pa, self._inputs, self._names)

        def sink(batch: dict[str, Any]) -> None:
            while not stop.is_set():
                try:
                    batches.put(("batch", batch), timeout=0.1)
                    return
                except queue.Full:
                    continue
            raise _Stopped

        def work() -> None:
            try:
                # URLs are read as streams, as by the other calls.
                outcome: tuple[str, Any] = ("done", _engine_call(
                    lambda request, progress: _core.assign(request, sink, progress), self._request, self._progress))
            except BaseException as error:  # handed to the reader, which raises it
                outcome = ("error", error)
            while not stop.is_set():
                try:
                    batches.put(outcome, timeout=0.1)
                    return
                except queue.Full:
                    continue

        thread = threading.Thread(target=work, name="tessera-assign", daemon=True)
        thread.start()
        try:
            while True:
                kind, value = batches.get()
                if kind == "error":
                    raise value
                if kind == "done":
                    self.runs = value
                    return
                texts.add(value["new_ids"], value["new_texts"])
                yield _record_batch(pa, value, texts)
        finally:
            stop.set()
            thread.join()


# Columns that repeat a few texts are dictionary-encoded: a row holds an index into the texts (the inputs, the
# templates named so far, the six levels, the parameter names), so a batch is built from the engine's buffers without
# copying a text per row; pandas reads them as categoricals.
def _coded(pa: Any, index: Any = None) -> Any:
    return pa.dictionary(index or pa.uint32(), pa.string())


def _parameter_type(pa: Any) -> Any:
    # 64-bit offsets: a batch's rows may hold more parameters than a 32-bit offset counts.
    return pa.large_list(pa.struct([("position", pa.uint32()), ("name", _coded(pa)), ("value", pa.large_string())]))


def _schema(pa: Any, parameters: bool = False) -> Any:
    fields = [("file", _coded(pa)), ("line", pa.uint64()), ("offset", pa.uint64()),
              ("time", pa.timestamp("us", tz="UTC")), ("level", _coded(pa, pa.int8())), ("run", pa.uint32()),
              ("template", _coded(pa)), ("text", _coded(pa)), ("message", pa.large_string())]
    if parameters:
        fields.append(("parameters", _parameter_type(pa)))
    return pa.schema(fields)


class _Texts:
    """The dictionaries of one assignment's coded columns, as Arrow arrays, the template ones grown as batches name
    new templates."""

    def __init__(self, pa: Any, inputs: Sequence[str], names: Sequence[str] | None) -> None:
        self.pa = pa
        self.inputs = pa.array(list(inputs), pa.string())
        self.levels = pa.array(list(LEVELS), pa.string())
        self.names = None if names is None else pa.array(list(names), pa.string())
        self._ids: list[str] = []
        self._texts: list[str] = []
        self.ids = self.texts = pa.array([], pa.string())

    def add(self, ids: Sequence[str], texts: Sequence[str]) -> None:
        if ids:
            self._ids.extend(ids)
            self._texts.extend(texts)
            self.ids = self.pa.array(self._ids, self.pa.string())
            self.texts = self.pa.array(self._texts, self.pa.string())


def _record_batch(pa: Any, batch: dict[str, Any], texts: _Texts) -> Any:
    """One batch of the engine's columns (bytes buffers of fixed-width values, packed validity bits, text bytes with
    their end offsets) as an Arrow record batch, without copying a value."""
    n = batch["rows"]
    buffer = pa.py_buffer

    def ints(key: str, kind: Any, valid: str | None = None, count: int = n) -> Any:
        return pa.Array.from_buffers(kind, count, [None if valid is None else buffer(batch[valid]), buffer(batch[key])])

    def strings(data: str, ends: str, count: int) -> Any:
        offsets = buffer(bytes(8) + batch[ends])
        return pa.Array.from_buffers(pa.large_string(), count, [None, offsets, buffer(batch[data])])

    def coded(indices: Any, dictionary: Any) -> Any:
        # The engine gives every index within its dictionary.
        return pa.DictionaryArray.from_arrays(indices, dictionary, safe=False)

    template = ints("template", pa.uint32())
    columns = [coded(ints("input", pa.uint32()), texts.inputs), ints("line", pa.uint64()), ints("offset", pa.uint64()),
               ints("time", pa.timestamp("us", tz="UTC"), "time_valid"),
               coded(ints("level", pa.int8(), "level_valid"), texts.levels), ints("run", pa.uint32()),
               coded(template, texts.ids), coded(template, texts.texts)]
    columns.append(strings("messages", "message_ends", n) if "messages" in batch else pa.nulls(n, pa.large_string()))
    if texts.names is not None:
        m = len(batch["param_position"]) // 4
        items = pa.StructArray.from_arrays(
            [ints("param_position", pa.uint32(), count=m), coded(ints("param_rule", pa.uint32(), count=m), texts.names),
             strings("param_values", "param_value_ends", m)], names=["position", "name", "value"])
        # Null where the record joined its template by similarity and does not fit its constant tokens.
        columns.append(pa.Array.from_buffers(_parameter_type(pa), n,
                                             [buffer(batch["param_valid"]), buffer(bytes(8) + batch["param_ends"])],
                                             children=[items]))
    return pa.RecordBatch.from_arrays(columns, schema=_schema(pa, texts.names is not None))


def assign(
    paths: Paths,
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
    strategy: Strategy = "sequential",
    threads: int | None = None,
    chunk_bytes: int | None = None,
    messages: bool = False,
    parameters: bool = False,
    batch_rows: int = 65536,
    windows: Sequence[Window] | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    progress: Progress | None = None,
) -> Assignment:
    """The template of every record of `paths` against the saved `state`, as Arrow record batches in input order
    (columns file, line, offset, time, level, run, template, text, message when `messages` is true, and with
    `parameters` the record's parameters as a list of (position, name, value): "*" at a wildcard of the
    template, the mask rule's name for what it replaced in a constant token; null for a record that joined its
    template by similarity without fitting its constant tokens). The
    keywords are those of `match` (`since` and `until` included); nothing is read until the rows are. With
    `strategy` "chunked" (or "adaptive"), large plain files are read in ranges of `chunk_bytes` on `threads`
    workers; the rows and their order stay those of "sequential"."""
    runs = runs_of(paths)
    request = counting_request(
        runs, state, format=format, masks=masks, delimiters=delimiters, on_full=on_full, depth=depth, sim_th=sim_th,
        max_children=max_children, max_templates=max_templates, strategy=strategy, threads=threads,
        chunk_bytes=chunk_bytes, values=None, values_compare=False,
        windows=windows_of(runs, windows, since, until))
    request["exact"] = exact
    request["messages"] = messages
    request["parameters"] = parameters
    request["batch_rows"] = batch_rows
    return Assignment(request, progress)
