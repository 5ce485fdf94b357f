// Checks shared by the JSON and binary readers of state files.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/miner/snapshot.hpp"
#include "io/state/header.hpp"

namespace tessera {

// The header counts against the limits: nodes, then clusters plus overflow
// (saturating), then token bytes.
std::optional<EngineError> check_state_counts(uint64_t nodes, uint64_t clusters, uint64_t overflow,
                                              uint64_t token_bytes, const StateLimits& limits);

// Recency ranks against the schema version and the template count.
std::optional<EngineError> check_state_recency(const MinerSnapshot& s, uint32_t schema_version);

// Links only from schema version 4 on; where they point is checked by restoring.
std::optional<EngineError> check_state_links(const MinerSnapshot& s, uint32_t schema_version);

}  // namespace tessera
