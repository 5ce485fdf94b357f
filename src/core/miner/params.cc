/*
 * Turns the similarity threshold into millionths, checks the miner settings in a fixed order and
 * returns the first failure, and reads the on_full word; a built MinerParams keeps its optional
 * flags at their defaults.
 */
#include "core/miner/params.hpp"

#include <cmath>
#include <string>

namespace tessera {

uint64_t threshold_micro_of(double sim_th) {
  if (std::isnan(sim_th)) return 0;
  // Rounds half up: sim_th 0.4 gives floor(400000.5) = 400000.
  const double v = std::floor(sim_th * 1000000.0 + 0.5);
  if (v <= 0.0) return 0;
  // 2^64 as a double; anything at or beyond it saturates.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

Result<MinerParams> build_params(uint64_t depth, double sim_th, uint64_t max_children,
                                 uint64_t max_templates, OnFull on_full) {
  if (depth < 3) return EngineError::config("depth must be at least 3");
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too.
  if (!(sim_th >= 0.0 && sim_th <= 1.0)) return EngineError::config("sim_th must be within [0, 1]");
  if (max_children == 0) return EngineError::config("max_children must be at least 1");
  if (max_templates == 0) return EngineError::config("max_templates must be at least 1");
  return MinerParams{depth, threshold_micro_of(sim_th), max_children, max_templates, on_full};
}

Result<OnFull> parse_on_full(std::string_view word) {
  if (word == "pool") return OnFull::Pool;
  if (word == "evict") return OnFull::Evict;
  return EngineError::message("unknown on_full '" + std::string(word) + "'");
}

}  // namespace tessera
