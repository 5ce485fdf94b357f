#include "engine/checking.hpp"

#include "engine/matching.hpp"
#include "engine/plan.hpp"
#include "engine/sequential.hpp"

namespace tessera {

Status check_pool_policy(OnFull on_full) {
  if (on_full == OnFull::Evict)
    return EngineError::message(
        "checking needs a state mined with on_full='pool': the identifier of a template that is evicted and "
        "mined again is not stable");
  return {};
}

void CheckingStep::record(const ParsedRecord& record) {
  if (!admit_record(window_, record, *counters_)) return;
  config_.masker.mask(record.message, masked_, cancel);
  if (cancel && cancel->stopped()) return;
  config_.tokenizer.tokenize(masked_, tokens_);
  const MatchOutcome m = counts_.count(state_, tokens_, run_, record.time, record.level, record.message);
  if (!m.matched) fresh_.add(tokens_, run_, record.time, record.level, record.message);
}

Result<EngineResult> check_miner(const MineRequest& request, const CompiledConfig& config, const Miner& state,
                                 std::vector<FrozenTemplate> model, ProgressSink* progress, double started) {
  TESSERA_TRY_ASSIGN(const ExecutionPlan plan, build_plan(request, false, request.execution.chunk_bytes));

  const double t_pass = monotonic_seconds();
  CountAccumulator counts(false, plan.run_count);
  Miner fresh(config.params, plan.run_count);
  std::vector<RunCounters> counters(plan.run_count);
  CheckingStep step(config, state, fresh, counts);
  for (const WorkItem& item : plan.items) {
    RunCounters item_counters;
    step.start_item(item.run, item.window, item_counters);
    TESSERA_TRY_ASSIGN(const RunCounters read, read_item(config, item, step, progress));
    item_counters.lines = read.lines;
    item_counters.unparsed = read.unparsed;
    item_counters.decompressed_bytes = read.decompressed_bytes;
    counters[item.run].add(item_counters);
  }
  const double t_freeze = monotonic_seconds();

  EngineResult result;
  // A save keeps the miner of the new templates: what the state did not know, ready to
  // be merged with what other checks found.
  if (request.state && request.state->save) result.snapshot = take_snapshot(fresh);
  result.unmatched = unmatched_counts(counts);
  CountedTemplates frozen = freeze_counted(state, std::move(counts));
  drop_uncounted(frozen.templates);
  result.templates = std::move(frozen.templates);
  result.model = std::move(model);
  result.new_templates = freeze_miner(fresh);
  const double t_end = monotonic_seconds();

  std::vector<bool> overflowed = frozen.overflowed;
  for (size_t r = 0; r < overflowed.size() && r < fresh.overflowed().size(); ++r)
    overflowed[r] = overflowed[r] || fresh.overflowed()[r];
  result.runs = pass_summaries(request, plan, counters, overflowed);
  result.info.strategy = "sequential";
  result.info.threads = 1;
  result.info.chunks = plan.cut_items;
  result.info.wall_recount_s = t_freeze - t_pass;
  result.info.wall_freeze_s = t_end - t_freeze;
  result.info.wall_total_s = monotonic_seconds() - started;
  return result;
}

}  // namespace tessera
