"""Work items: a run cut as the chunked strategy cuts it, and the error of an item that failed on the cluster."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

from tessera._engine_rules import DEFAULT_CHUNK_BYTES, plan_cut
from tessera.inputs import is_url


# Objects of remote storage asked for their size and first bytes at once.
_PROBES = 16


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


def items(paths: Sequence[str], chunk_bytes: int = DEFAULT_CHUNK_BYTES,
          format: Mapping[str, Any] | None = None) -> list[Item]:
    """The work items of `paths` in plan order, cut as the chunked strategy cuts them. Objects of remote storage
    (URLs) are cut by the same rule from the size and first bytes the store reports, each range read by the worker
    that mines it; except under a `format` that joins JSON records, whose ranges look back before their start and
    so are read whole."""
    if isinstance(paths, str):
        raise TypeError("paths must be a sequence of str paths, not str")
    if chunk_bytes <= 0:
        raise ValueError("chunk size must be positive")
    joins = format is not None and format.get("kind") == "json" and bool(format.get("join_unterminated"))
    cuts: dict[str, tuple[int, int]] = {}
    urls = sorted({p for p in paths if is_url(p)}) if not joins else []
    if urls:
        from tessera import remote

        # A round trip or two to the store for each object: asked for many at once.
        with ThreadPoolExecutor(max_workers=min(_PROBES, len(urls))) as pool:
            cuts = dict(zip(urls, pool.map(lambda url: remote.plan_cut(url, chunk_bytes), urls)))
    out: list[Item] = []
    for path in paths:
        if is_url(path):
            count, size = cuts.get(path, (1, 0))
        else:
            count, size = plan_cut(path, chunk_bytes)
        out.extend(Item(path, j, count, size, chunk_bytes) for j in range(count))
    return out
