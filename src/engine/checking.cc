#include "engine/checking.hpp"

#include "core/freeze.hpp"
#include "engine/counting.hpp"
#include "engine/plan.hpp"
#include "engine/tracking.hpp"

namespace tessera {

Status check_pool_policy(OnFull on_full) {
  if (on_full == OnFull::Evict)
    return EngineError::message(
        "checking needs a state mined with on_full='pool': the identifier of a template that is evicted and "
        "mined again is not stable");
  return {};
}

Result<EngineResult> check_miner(const MineRequest& request, const CompiledConfig& config, const Miner& state,
                                 std::vector<FrozenTemplate> model, ProgressSink* progress, double started) {
  TESSERA_TRY_ASSIGN(const ExecutionPlan plan, build_plan(request, false, request.execution.chunk_bytes));

  PassRun run{.started = started, .pass = monotonic_seconds()};
  CountedRuns counted = CountedRuns::fresh(CountOptions{}, plan.run_count, CountScope::Total);
  Miner fresh(config.params, plan.run_count);
  Miner unread(config.params, plan.run_count);
  TESSERA_TRY(count_items(config, plan.items, 0, state, counted, progress, &fresh, &unread));
  // The new templates stay unsplit (no split_variants): a cluster checks item by item
  // and merges their miners, whose variants do not carry over, and must report what
  // one local check reports.
  run.freeze = monotonic_seconds();

  EngineResult result;
  // The miner of the new templates, when asked for: what the state did not know, ready
  // to be merged with what other checks found. A check produces no snapshot of its own.
  if (request.state && request.state->new_templates) result.new_templates_snapshot = take_snapshot(fresh);
  // A state mined at its limit holds an overflow pool, or a full table whose next new
  // template would have started one: the result says so with `pooled`, present then
  // only.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pooled = pooled_counts(counted.counts);
  if (!state.overflow().empty() || state.templates().size() >= state.capacity()) result.pooled = pooled;
  // A run overflowed when one of its records went to an overflow pool: the state's (a
  // pooled record) or the new-templates miner's. Records that fit no template are
  // what a check reports as new, not an overflow: the flags freezing the pass gives
  // (set by them) are not used.
  std::vector<bool> overflowed(plan.run_count, false);
  for (size_t r = 0; r < overflowed.size(); ++r)
    overflowed[r] = !pooled[r].empty() || (r < fresh.overflowed().size() && fresh.overflowed()[r]);
  freeze_pass(result, state, std::move(counted.counts));
  result.model = std::move(model);
  result.new_templates = freeze_miner(fresh);
  result.unparsed_templates = freeze_miner(unread);
  finish_pass(result, request, plan, counted.counters, overflowed, run);
  finish_tracking(result, request, plan, counted.item_lines);
  return result;
}

}  // namespace tessera
