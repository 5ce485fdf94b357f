"""The fingerprint of the masks and mining parameters that a state file keeps (`config_hash`).

A saved miner is only continued, matched or checked with the masks and parameters it was mined with; the engine
compares the fingerprint of the request with the one in the file, byte for byte. The fingerprint must therefore be
the same for the same settings in every process, on every machine and in every Python version, and differ when any
of them differs. It is the first 16 hexadecimal digits of the SHA-256 of a canonical JSON text: keys sorted, the
mask rules in their order with all five keys, the similarity threshold in millionths as the engine holds it.
`on_full` is left out, since a state mined with one capacity policy may be continued with the other.
"""

from __future__ import annotations

import hashlib
import json
import math
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tessera.types import MaskRule, MiningParams

__all__ = ["fingerprint", "threshold_micro"]


def threshold_micro(sim_th: float) -> int:
    """The similarity threshold in millionths, rounded as the engine rounds it: floor(sim_th * 1e6 + 0.5). A value
    that is not a finite number gives -1 (the engine refuses it anyway)."""
    value = float(sim_th)
    if not math.isfinite(value):
        return -1
    return math.floor(value * 1_000_000 + 0.5)


def _mask_key(rule: MaskRule) -> dict[str, Any]:
    # All five keys, so that a rule given without `check` and the same rule with `check` None agree.
    return {
        "ascii": bool(rule["ascii"]),
        "check": rule.get("check"),
        "name": str(rule["name"]),
        "pattern": str(rule["pattern"]),
        "token": str(rule["token"]),
    }


def fingerprint(masks: Iterable[MaskRule], mining: MiningParams) -> str:
    """The fingerprint of `masks` (in their order) and the mining parameters `delimiters`, `depth`, `sim_th`,
    `max_children` and `max_templates`: 16 lowercase hexadecimal digits."""
    key = {
        "delimiters": str(mining["delimiters"]),
        "depth": int(mining["depth"]),
        "max_children": int(mining["max_children"]),
        "max_templates": int(mining["max_templates"]),
        "sim_th": threshold_micro(mining["sim_th"]),
    }
    text = json.dumps({"masks": [_mask_key(m) for m in masks], "mining": key}, sort_keys=True, ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
