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
- `assign`: the state travels to every worker once; each item's rows come back as an Arrow table, which the driver
  hands on in item order with the lines numbered in their file: the rows of `tessera.assign`, in input order.

Nothing is held beyond a bounded window: at most `in_flight` items are submitted ahead of the last one merged, and a
state is kept on the driver's disk from its arrival until it is merged. A task that raises is retried by Dask
(`retries`), as is a task whose worker was lost; each item's outcome is taken once, so nothing is counted twice.
An item that keeps failing ends the call with an error that names it: the engine's own error type for an engine
error, `ItemError` otherwise.

Only `import tessera.dask` imports Dask; `import tessera` does not.
"""

from tessera._engine_rules import DEFAULT_CHUNK_BYTES as DEFAULT_CHUNK_BYTES
from tessera.dask.calls import assign, check, match, mine
from tessera.dask.items import Item, ItemError, items

__all__ = ["Item", "ItemError", "assign", "items", "mine", "match", "check"]
