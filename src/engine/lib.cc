#include "engine/lib.hpp"

#include "core/freeze.hpp"
#include "engine/checking.hpp"
#include "engine/config.hpp"
#include "engine/matching.hpp"
#include "engine/plan.hpp"
#include "engine/sequential.hpp"

namespace tessera {
namespace {

constexpr const char* kNotYet = " is not available in this build yet";

}  // namespace

Status check_runs(const MineRequest& request) {
  if (request.runs.empty()) return EngineError::message("every run needs at least one input");
  for (const auto& run : request.runs)
    if (run.empty()) return EngineError::message("every run needs at least one input");
  if (!request.windows.empty() && request.windows.size() != request.runs.size())
    return EngineError::message("there must be one time window per run");
  return {};
}

Status check_state_files(const MineRequest& request) {
  if (request.state && (request.state->load || request.state->save))
    return EngineError::message(std::string("loading and saving state files") + kNotYet);
  return {};
}

Status check_available(const MineRequest& request) {
  if (request.values) return EngineError::message(std::string("value statistics") + kNotYet);
  return {};
}

Result<EngineResult> mine(const MineRequest& request, ProgressSink* progress) {
  const double t_start = monotonic_seconds();
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(const CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY(check_available(request));

  const double t_mine = monotonic_seconds();
  TESSERA_TRY_ASSIGN(const Strategy planned,
                     strategy_for_capacity(request.execution.strategy, request.on_full));
  TESSERA_TRY_ASSIGN(ExecutionPlan plan, build_plan(request, planned != Strategy::Sequential,
                                                    request.execution.chunk_bytes));
  const StrategyChoice choice =
      choose_strategy(request.execution, planned, request.on_full, std::nullopt, plan);
  if (choice.run == Strategy::Chunked) {
    if (!choice.adaptive_probe) return EngineError::message(std::string("the chunked strategy") + kNotYet);
    // Without parallel mining in this build, the adaptive strategy takes its
    // fallback at once: the runs unsplit, mined sequentially. No bytes have been
    // reported yet, so progress stays monotonic without a budget.
    TESSERA_TRY_ASSIGN(plan, build_plan(request, false, request.execution.chunk_bytes));
  }
  TESSERA_TRY_ASSIGN(MinedRuns mined, mine_sequential(config, plan, nullptr, progress));
  const double t_pass = monotonic_seconds();

  // The second pass: every record again, against the finished miner, which no
  // longer learns; the run counters of this pass are not reported.
  std::optional<CountAccumulator> recounted;
  if (request.recount) {
    TESSERA_TRY_ASSIGN(CountedRuns counted, count_pass(config, plan, *mined.miner, false, progress));
    recounted.emplace(std::move(counted.counts));
  }

  const double t_freeze = monotonic_seconds();
  EngineResult result;
  std::vector<bool> overflowed = mined.miner->overflowed();
  if (recounted) {
    CountedTemplates frozen = freeze_counted(*mined.miner, std::move(*recounted));
    result.templates = std::move(frozen.templates);
    overflowed = std::move(frozen.overflowed);
  } else {
    result.templates = freeze_miner(*mined.miner);
  }
  const double t_end = monotonic_seconds();

  result.runs.reserve(request.runs.size());
  for (size_t r = 0; r < request.runs.size(); ++r) {
    RunSummary& s = result.runs.emplace_back(mined.counters[r]);
    s.files = request.runs[r].size();
    s.bytes = plan.run_bytes[r];
    s.overflowed = overflowed[r];
    s.evicted = mined.miner->evicted()[r];
  }
  result.info.strategy = "sequential";
  result.info.threads = 1;
  result.info.chunks = plan.items.size();
  result.info.wall_mine_s = t_pass - t_mine;
  result.info.wall_recount_s = t_freeze - t_pass;
  result.info.wall_freeze_s = t_end - t_freeze;
  result.info.wall_total_s = monotonic_seconds() - t_start;
  return result;
}

Result<EngineResult> match_state(const MineRequest& request, bool exact, ProgressSink* progress) {
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY(compile_config(request.format, request.masks, request.mining, request.on_full));
  if (!request.state || !request.state->load) return EngineError::message("matching needs a saved state");
  return EngineError::message(std::string("loading and saving state files") + kNotYet);
}

Result<EngineResult> check_state(const MineRequest& request, ProgressSink* progress) {
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY(compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY(check_pool_policy(request.on_full));
  if (!request.state || !request.state->load) return EngineError::message("checking needs a saved state");
  return EngineError::message(std::string("loading and saving state files") + kNotYet);
}

}  // namespace tessera
