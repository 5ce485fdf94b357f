#include "engine/lib.hpp"

#include "core/freeze.hpp"
#include "engine/checking.hpp"
#include "engine/chunked.hpp"
#include "engine/config.hpp"
#include "engine/counting.hpp"
#include "engine/plan.hpp"
#include "engine/sequential.hpp"
#include "engine/state.hpp"
#include "engine/tracking.hpp"

namespace tessera {
Status check_runs(const MineRequest& request) {
  if (request.runs.empty()) return EngineError::message("every run needs at least one input");
  for (const auto& run : request.runs)
    if (run.empty()) return EngineError::message("every run needs at least one input");
  if (!request.windows.empty() && request.windows.size() != request.runs.size())
    return EngineError::message("there must be one time window per run");
  return {};
}

Result<EngineResult> mine(const MineRequest& request, ProgressSink* progress,
                          std::optional<MinerSnapshot> loaded) {
  const double t_start = monotonic_seconds();
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY_ASSIGN(config.track, tracking_for(request));
  std::unique_ptr<Miner> restored;
  const bool restored_state = loaded.has_value();
  if (loaded) {
    TESSERA_TRY_ASSIGN(restored, restore_state(std::move(*loaded), config.params, request.runs.size()));
    loaded.reset();
  }

  const double t_mine = monotonic_seconds();
  TESSERA_TRY_ASSIGN(const Strategy planned,
                     strategy_for_capacity(request.execution.strategy, request.on_full));
  TESSERA_TRY_ASSIGN(ExecutionPlan plan, build_plan(request, planned != Strategy::Sequential,
                                                    request.execution.chunk_bytes));
  std::optional<uint64_t> loaded_templates;
  if (restored) loaded_templates = restored->templates().size();
  const StrategyChoice choice =
      choose_strategy(request.execution, planned, request.on_full, loaded_templates, plan);
  MinedRuns mined;
  std::string strategy = "sequential";
  uint64_t threads = 1;
  double merge_seconds = 0;
  // With a restored miner the chunked strategy folds every item, in plan order, into
  // it, each item mined from a fork of it; the thread count is capped by its size and
  // no probe runs (choose_strategy). A selected item is mined here into one miner,
  // as a worker of the chunked strategy mines it, so that its state is that item
  // miner's.
  if (choice.run == Strategy::Chunked && !request.execution.item) {
    ExecutionSettings settings = request.execution;
    settings.threads = choice.threads;
    TESSERA_TRY_ASSIGN(ChunkedResult chunked, mine_chunked(config, plan, std::move(restored), settings,
                                                           progress, choice.adaptive_probe));
    if (chunked.abandoned) {
      // The probe found the input too varied: the runs again, unsplit, sequentially
      // from a fresh miner. The attempt's bytes were reported already, so progress
      // passes on only what the retry reads beyond them.
      TESSERA_TRY_ASSIGN(plan, build_plan(request, false, request.execution.chunk_bytes));
      ProgressBudget budget(progress, chunked.abandoned_bytes);
      TESSERA_TRY_ASSIGN(mined, mine_sequential(config, plan, nullptr, progress ? &budget : nullptr));
    } else {
      mined.miner = std::move(chunked.miner);
      mined.counters = std::move(chunked.counters);
      mined.item_lines = std::move(chunked.item_lines);
      strategy = "chunked";
      threads = chunked.threads;
      merge_seconds = chunked.merge_seconds;
    }
  } else {
    TESSERA_TRY_ASSIGN(mined, mine_sequential(config, plan, std::move(restored), progress));
  }
  // Word positions that held only a few constants become constants again, before
  // anything reads the templates: the second pass, the snapshot and freezing. Only a
  // miner that learned every record itself follows its variants: the chunked
  // strategy and a cluster's items merge miners, whose variants do not carry over,
  // and they stay equal to each other by never splitting.
  if (strategy == "sequential" && !request.execution.item) mined.miner->split_variants();
  // Templates that differ only by the length of a run of "<*>" are reported as one,
  // whatever the strategy: the links are a function of the finished table. A
  // cluster's items leave it to the merge of their states, which sees the whole.
  if (!request.execution.item) mined.miner->merge_runs();
  const double t_pass = monotonic_seconds();

  // The second pass: every record again, against the finished miner, which no
  // longer learns; the run counters of this pass are not reported. With values it
  // also collects the parameter values of the templates chosen now, from the mined
  // counts.
  EngineResult result;
  const std::optional<ValueSelection> selection = prepare_values(*mined.miner, request.values, config);
  std::optional<CountAccumulator> recounted;
  std::vector<uint64_t> item_lines = std::move(mined.item_lines);
  if (request.recount || selection) {
    CountOptions options;
    options.values = selection ? &*selection : nullptr;
    TESSERA_TRY_ASSIGN(CountedRuns counted,
                       count_pass(config, plan, *mined.miner, options,
                                  PassThreads{choice.parallel_second_pass, choice.threads}, progress));
    recounted.emplace(std::move(counted.counts));
    item_lines = std::move(counted.item_lines);
    if (counted.values) {
      if (selection->compare()) {
        TESSERA_TRY_ASSIGN(result.value_changes, compare_values(*counted.values));
      } else {
        result.values = summarise_values(*counted.values);
      }
    }
  }

  const double t_freeze = monotonic_seconds();
  // The snapshot holds the learning state of the miner, taken before freezing.
  if (request.state && request.state->save) result.snapshot = take_snapshot(*mined.miner);
  std::vector<bool> overflowed = mined.miner->overflowed();
  if (recounted) {
    CountedTemplates frozen = freeze_counted(*mined.miner, std::move(*recounted));
    result.templates = std::move(frozen.templates);
    overflowed = std::move(frozen.overflowed);
  } else {
    result.templates = freeze_miner(*mined.miner);
  }
  // Templates of the state that no record of these runs hit are not reported.
  if (restored_state) drop_uncounted(result.templates);
  finish_tracking(result, request, plan, item_lines);
  const double t_end = monotonic_seconds();

  result.runs.reserve(request.runs.size());
  for (size_t r = 0; r < request.runs.size(); ++r) {
    RunSummary& s = result.runs.emplace_back(mined.counters[r]);
    s.files = request.runs[r].size();
    s.bytes = plan.run_bytes[r];
    s.overflowed = overflowed[r];
    s.evicted = mined.miner->evicted()[r];
  }
  result.info.strategy = strategy;
  result.info.threads = threads;
  result.info.wall_merge_s = merge_seconds;
  result.info.chunks = plan.cut_items;
  result.info.wall_mine_s = t_pass - t_mine;
  result.info.wall_recount_s = t_freeze - t_pass;
  result.info.wall_freeze_s = t_end - t_freeze;
  result.info.wall_total_s = monotonic_seconds() - t_start;
  return result;
}

Result<EngineResult> match_state(const MineRequest& request, bool exact, ProgressSink* progress,
                                 std::optional<MinerSnapshot> loaded) {
  const double started = monotonic_seconds();
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY_ASSIGN(config.track, tracking_for(request));
  if (!loaded) return EngineError::message("matching needs a saved state");
  TESSERA_TRY_ASSIGN(const std::unique_ptr<Miner> miner,
                     restore_state(std::move(*loaded), config.params, request.runs.size()));
  loaded.reset();
  return match_miner(request, config, *miner, exact, progress, started);
}

Result<EngineResult> check_state(const MineRequest& request, ProgressSink* progress,
                                 std::optional<MinerSnapshot> loaded) {
  const double started = monotonic_seconds();
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY_ASSIGN(config.track, tracking_for(request));
  TESSERA_TRY(check_pool_policy(request.on_full));
  if (!loaded) return EngineError::message("checking needs a saved state");
  // The model is the snapshot as saved; freezing it only reads its template list.
  std::vector<FrozenTemplate> model = freeze_model(*loaded, config.params);
  TESSERA_TRY_ASSIGN(const std::unique_ptr<Miner> miner,
                     restore_state(std::move(*loaded), config.params, request.runs.size()));
  loaded.reset();
  return check_miner(request, config, *miner, std::move(model), progress, started);
}

}  // namespace tessera
