// MinerParams: the five settings (and the separators option) of a template miner, validated when the miner is
// configured. The similarity threshold is held in millionths so that equal settings
// compare equal whatever float the caller passed.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace tessera {

enum class OnFull : uint8_t { Pool, Evict };

struct MinerParams {
  uint64_t depth = 4;
  uint64_t threshold_micro = 400000;
  uint64_t max_children = 100;
  uint64_t max_templates = 1;
  OnFull on_full = OnFull::Pool;
  // Track the separators of every template (separators.hpp) for its display text. Not
  // part of a saved state: a restored template learns them again from its next record.
  bool separators = false;
  // Track, per "<*>" position of every template, the prefix and suffix its words
  // share (affixes.hpp), shown in its display text. Saved in a state with them.
  bool affixes = false;
  // Most distinct constants a word position of a template may hold and still be
  // turned back into constants after mining (variants.hpp); 0: never. Not part of a
  // saved state: the split templates are ordinary templates there.
  uint32_t split_constants = 0;
  // Report templates that differ only by the length of a run of "<*>" as one template
  // after mining (run_merging.hpp). Not part of a saved state's fingerprint: the links
  // it makes are saved with the templates.
  bool merge_runs = false;

  bool operator==(const MinerParams&) const = default;
};

// floor(sim_th * 1000000 + 0.5), saturated to the unsigned 64-bit range; NaN and
// negative values give 0 (the range check rejects them before they are used).
uint64_t threshold_micro_of(double sim_th);

// Checks in order and stops at the first failure, as configuration errors:
// "depth must be at least 3", "sim_th must be within [0, 1]",
// "max_children must be at least 1", "max_templates must be at least 1".
Result<MinerParams> build_params(uint64_t depth, double sim_th, uint64_t max_children,
                                 uint64_t max_templates, OnFull on_full);

// "pool" or "evict", compared exactly; anything else is the Message error
// "unknown on_full '{}'".
Result<OnFull> parse_on_full(std::string_view word);

}  // namespace tessera
