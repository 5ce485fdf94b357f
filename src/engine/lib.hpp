// The mining driver: the engine function behind `mine`. From a decoded request to
// an EngineResult: check the runs, compile, plan, mine, freeze, summarise. Runs on
// the calling thread without the interpreter lock; talks back only through the
// ProgressSink.
#pragma once

#include "core/error.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "core/miner/snapshot.hpp"
#include "io/progress.hpp"

namespace tessera {

// The request as a whole, before anything is read: "every run needs at least one
// input", "there must be one time window per run".
Status check_runs(const MineRequest& request);

// Mines the runs of `request` into templates, continuing from `loaded` (a snapshot
// already read and checked against the request's fingerprint) when given. When the
// request names a file to save, the result carries the miner's snapshot, taken before
// freezing. `progress` may be null.
Result<EngineResult> mine(const MineRequest& request, ProgressSink* progress,
                          std::optional<MinerSnapshot> loaded = std::nullopt);

// The matching and checking operations; they need a saved state, `loaded`.
Result<EngineResult> match_state(const MineRequest& request, bool exact, ProgressSink* progress,
                                 std::optional<MinerSnapshot> loaded = std::nullopt);
Result<EngineResult> check_state(const MineRequest& request, ProgressSink* progress,
                                 std::optional<MinerSnapshot> loaded = std::nullopt);

}  // namespace tessera
