"""Results as data frames: plain columns, and pandas or pyarrow tables of them (optional extras, imported only
when asked for)."""

from __future__ import annotations

import importlib
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from tessera._engine_rules import LEVELS
from tessera.results.templates import Template

if TYPE_CHECKING:
    import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]


def _need(module: str, extra: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{what} needs {module}, which is not installed: pip install 'tessera[{extra}]' "
                          f"(or pip install {module})") from None


def _frame_rows(templates: Sequence[Template]) -> dict[str, list[Any]]:
    columns: dict[str, list[Any]] = {"id": [], "text": [], "count": [], "level": [], "first": [], "last": [],
                                     "example": []}
    for name in LEVELS:
        columns[name] = []
    for tpl in templates:
        columns["id"].append(tpl.id)
        columns["text"].append(tpl.text)
        columns["count"].append(tpl.count)
        columns["level"].append(tpl.level)
        columns["first"].append(tpl.first)
        columns["last"].append(tpl.last)
        columns["example"].append(tpl.example)
        for name in LEVELS:
            columns[name].append(tpl.levels.get(name, 0))
    return columns


def _timeline_frame(columns: Mapping[str, Any], run: int | None, freq: str | None) -> pandas.DataFrame:
    """Records per bucket start (UTC, the index) and template id (the columns) of run `run` or of all runs added,
    summed into buckets of `freq` (a pandas frequency) when given."""
    pd = _need("pandas", "pandas", "timeline()")
    runs = columns["runs"]
    if not runs or "timeline" not in runs[0]:
        raise ValueError("the result has no timeline: ask for one with timeline=SECONDS")
    counts: dict[tuple[int, str], int] = {}
    for r in runs if run is None else [runs[run]]:
        for tid, buckets in zip(columns["ids"], r["timeline"]):
            for start, n in buckets:
                counts[start, tid] = counts.get((start, tid), 0) + n
    if counts:
        frame = pd.Series(counts, dtype="int64").unstack(fill_value=0)
    else:
        frame = pd.DataFrame(index=pd.Index([], dtype="int64"), dtype="int64")
    frame.index = pd.to_datetime(frame.index, unit="us", utc=True)
    frame.index.name = "time"
    frame.columns.name = "template"
    frame = frame.sort_index()
    if freq is not None:
        frame = frame.resample(freq).sum()
    return frame


def _to_pandas(columns: Mapping[str, list[Any]]) -> pandas.DataFrame:
    pd = _need("pandas", "pandas", "to_pandas()")
    frame: pandas.DataFrame = pd.DataFrame(dict(columns))
    for name in ("first", "last", "started"):
        if name in frame.columns:
            # Microseconds since the epoch; absent times become NaT.
            frame[name] = pd.to_datetime(pd.array(columns[name], dtype="Int64"), unit="us", utc=True)
    return frame


_ARROW_INTS = {"count", "before", "after", *LEVELS}


def _to_arrow(columns: Mapping[str, list[Any]]) -> pyarrow.Table:
    pa = _need("pyarrow", "arrow", "to_arrow()")
    arrays = {}
    for name, values in columns.items():
        if name in ("first", "last", "started"):
            arrays[name] = pa.array(values, type=pa.timestamp("us", tz="UTC"))
        elif name in _ARROW_INTS:
            arrays[name] = pa.array(values, type=pa.uint64())
        else:
            arrays[name] = pa.array(values)
    table: pyarrow.Table = pa.table(arrays)
    return table
