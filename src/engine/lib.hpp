// The mining driver: the engine function behind `mine`. From a decoded request to
// an EngineResult: check the runs, compile, plan, mine, freeze, summarise. Runs on
// the calling thread without the interpreter lock; talks back only through the
// ProgressSink.
#pragma once

#include "core/error.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "io/progress.hpp"

namespace tessera {

// The request as a whole, before anything is read: "every run needs at least one
// input", "there must be one time window per run".
Status check_runs(const MineRequest& request);

// Refuses what this build cannot serve yet, before anything is read: state files to
// load or save (checked by the boundary, around the engine call), and the second
// pass with value statistics (checked by the driver).
Status check_state_files(const MineRequest& request);
Status check_available(const MineRequest& request);

// Mines the runs of `request` into templates. `progress` may be null.
Result<EngineResult> mine(const MineRequest& request, ProgressSink* progress);

// The matching and checking operations; they need a saved state to load.
Result<EngineResult> match_state(const MineRequest& request, bool exact, ProgressSink* progress);
Result<EngineResult> check_state(const MineRequest& request, ProgressSink* progress);

}  // namespace tessera
