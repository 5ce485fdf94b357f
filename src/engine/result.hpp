// EngineResult: what a mining, matching or checking call returns to the boundary,
// which lays it out as the result dict. Plain values, owned by the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/freeze.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/value_result.hpp"

namespace tessera {

// Per-run counters of one reading pass, summed over the run's work items.
struct RunCounters {
  uint64_t lines = 0;
  uint64_t records = 0;
  uint64_t unparsed = 0;
  uint64_t out_of_range = 0;
  uint64_t untimed = 0;
  // Bytes of the decoded input read (decompressed for gzip and zstd sources; what
  // standard input delivered).
  uint64_t decompressed_bytes = 0;
  bool tz_aware = false;

  void add(const RunCounters& o) {
    lines += o.lines;
    records += o.records;
    unparsed += o.unparsed;
    out_of_range += o.out_of_range;
    untimed += o.untimed;
    decompressed_bytes += o.decompressed_bytes;
    tz_aware = tz_aware || o.tz_aware;
  }
};

// One entry of the result's `runs`: the run's reading counters and what the plan
// and the miner know of it.
struct RunSummary : RunCounters {
  RunSummary() = default;
  explicit RunSummary(const RunCounters& counters) : RunCounters(counters) {}

  uint64_t files = 0;
  uint64_t bytes = 0;
  bool overflowed = false;
  uint64_t evicted = 0;
};

struct EngineInfo {
  std::string strategy = "sequential";
  uint64_t threads = 1;
  uint64_t chunks = 0;
  double wall_total_s = 0;
  double wall_mine_s = 0;
  double wall_merge_s = 0;
  double wall_recount_s = 0;
  double wall_freeze_s = 0;
};

// (token count, records) pairs of one run, ascending by token count.
using UnmatchedCounts = std::vector<std::pair<uint64_t, uint64_t>>;

struct EngineResult {
  std::vector<RunSummary> runs;
  std::vector<FrozenTemplate> templates;
  std::optional<MinerSnapshot> snapshot;  // when a save was requested; taken before freezing
  std::optional<std::vector<UnmatchedCounts>> unmatched;
  // Checking a state mined at its limit: per run, the records counted against the
  // state's overflow templates, as (token count, records) pairs.
  std::optional<std::vector<UnmatchedCounts>> pooled;
  std::optional<std::vector<FrozenTemplate>> model;
  std::optional<std::vector<FrozenTemplate>> new_templates;
  // Checking: templates mined from the text of the lines the format could not parse.
  std::optional<std::vector<FrozenTemplate>> unparsed_templates;
  std::optional<std::vector<TemplateValues>> values;
  std::optional<std::vector<TemplateValueChange>> value_changes;
  EngineInfo info;
  // Asked for by the request (engine/tracking.hpp): the bucket width of the
  // timelines in seconds (0: none), whether places are shown, and the path of each
  // plan item, which the places' item indexes name.
  uint64_t timeline_s = 0;
  bool locations = false;
  std::vector<std::string> item_paths;
};

// Seconds on the monotonic clock, as whole seconds plus nanoseconds / 1e9.
double monotonic_seconds();

}  // namespace tessera
