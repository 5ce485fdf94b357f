// The checking driver behind `check_state`: every record of the runs is matched
// against the miner restored from a saved state, exactly as `match_state` matches
// (similar mode), and the records that fit no template are also mined, by themselves,
// into a fresh miner. The result is the matching result plus `model` (the state's
// templates with the counts it saved) and `new_templates` (what the fresh miner
// learned): the kinds of records the state does not know.
//
// Checking always reads sequentially and never splits a file: the fresh miner learns
// in record order. It needs a state mined with on_full='pool', since the identifier
// of a template that is evicted and mined again is not stable.
//
// A state mined at its limit (pool) sent the records that fit none of its templates
// to the overflow template of their token count. Checking counts a record that such
// an overflow template would hold as pooled: known, reported under that template in
// `templates` and in `pooled`, neither unmatched nor new. A run is `overflowed` when
// one of its records was pooled or the new-templates miner reached its own limit.
//
// The lines the log format could not parse are mined by their own text into a third
// miner: `unparsed_templates` shows what the format could not read (a crash message
// without the log's header, a log of another format) the way new templates are shown.
//
// The records are counted by the counting pass's step, with the fresh miner as its
// learner. Thread-safety: runs on the calling thread; the state miner is only read.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/freeze.hpp"
#include "core/miner/model.hpp"
#include "engine/config.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "io/progress.hpp"

namespace tessera {

// "checking needs a state mined with on_full='pool': ...", tested before the state is
// restored (and even when there is none).
Status check_pool_policy(OnFull on_full);

// The checking driver over an already restored `state` miner (whose parameters the
// caller has compared with the request's). `model` is Freeze model of the loaded
// snapshot, handed through to the result; `started` the value of monotonic_seconds()
// when the call began.
Result<EngineResult> check_miner(const MineRequest& request, const CompiledConfig& config, const Miner& state,
                                 std::vector<FrozenTemplate> model, ProgressSink* progress, double started);

}  // namespace tessera
