// MinerSnapshot: the plain, self-contained record of a miner that both state-file
// encodings store, and the two operations between it and a working Miner.
//
// Taking a snapshot flattens the tree, sums each template's counts over the runs of
// the call (plus what it carried from an earlier state) and turns the recency clock
// into ranks. Restoring checks a snapshot thoroughly, since it comes from a file, and
// rebuilds a miner for a new call: per-run counts start at zero while the saved counts
// are carried along, and every index (leaf indexes, by-length lists, few-constants
// lists) is rebuilt so the restored miner behaves exactly like the one saved.
//
// Thread-safety: take_snapshot only reads the miner (shared access is enough);
// restore_miner builds a new miner and touches nothing shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/miner/model.hpp"

namespace tessera {

struct SnapshotTemplate {
  TokenSeq tokens;
  LevelCounts levels;
  uint64_t count = 0;
  int64_t first = kNoFirst;
  int64_t last = kNoLast;
  // The separators of its records (core/miner/separators.hpp): none when not known,
  // else one more than tokens. Only in a snapshot of a miner that tracks them.
  TokenSeq gaps;
  // The affixes of its "<*>" positions in their saved form (compact_affixes): none
  // when not known. Only in a snapshot of a miner that tracks them.
  Affixes affixes;

  bool operator==(const SnapshotTemplate&) const = default;
};

struct SnapshotNode {
  std::vector<std::pair<std::string, uint32_t>> children;  // strictly increasing by token bytes
  std::vector<TemplateId> templates;                        // a leaf's templates

  bool operator==(const SnapshotNode&) const = default;
};

struct MinerSnapshot {
  std::vector<SnapshotNode> nodes;
  std::vector<std::pair<uint64_t, uint32_t>> roots;  // strictly increasing by token count
  std::vector<SnapshotTemplate> templates;
  std::vector<std::pair<uint64_t, SnapshotTemplate>> overflow;  // strictly increasing by token count
  std::optional<std::vector<uint32_t>> recency;  // one rank per template; Evict miners only
  // The templates that count for another one (Template::counts_for, run_merging.hpp):
  // (template, the template it counts for), strictly increasing by the first; the
  // second is a template without a link of its own. A state file holds them from
  // schema version 4 on.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  // Whether the miner tracked separators: the templates' gaps are then part of the
  // snapshot (and of the state file, which says so by its schema version).
  bool separators = false;
  // Whether the miner tracked affixes: the templates' affixes are then part of the
  // snapshot, and so are their separators (none when those were not tracked).
  bool affixes = false;
  uint64_t depth = 0;
  uint64_t threshold_micro = 0;
  uint64_t max_children = 0;
  uint64_t max_templates = 0;

  bool operator==(const MinerSnapshot&) const = default;
};

// The snapshot of `miner`; the miner is only read. Counts are the saved counts plus the
// sum over all runs, saturating; recency ranks only when the miner evicts; the
// templates' separators only when it tracks them.
MinerSnapshot take_snapshot(const Miner& miner);

// Rebuilds a miner for `run_count` runs from `snapshot`. The request's parameters are
// compared first (the message kOtherParameters, shown as it is); then every check of
// the snapshot runs in a fixed order and the first failure is returned as a
// miner_state error ("invalid miner state: {}") whose text() is the check's message.
// Never reads outside the snapshot, whatever it holds. Saved separators and affixes
// are kept when `params` tracks them and dropped otherwise; a snapshot without them
// (an older state) leaves every template to learn them from the next record it counts.
Result<std::unique_ptr<Miner>> restore_miner(const MinerSnapshot& snapshot, const MinerParams& params,
                                             size_t run_count);
// The same, taking the snapshot's tokens instead of copying them.
Result<std::unique_ptr<Miner>> restore_miner(MinerSnapshot&& snapshot, const MinerParams& params,
                                             size_t run_count);

// The message of a parameter mismatch between a saved state and a request.
inline constexpr const char* kOtherParameters =
    "the saved state was mined with other parameters (depth, sim_th, max_children or max_templates)";

}  // namespace tessera
