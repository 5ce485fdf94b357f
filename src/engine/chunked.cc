/*
 * Mines the work items of a plan in parallel and merges their miners in plan order, and runs the
 * counting pass the same way. mine_chunked first picks where the miners start: from a restored
 * state (the result is that state, every item a fork of it), from a warm start (item 0 mined
 * alone, then forked), or from empty miners. Each job mines one item into its own miner through
 * mine_item. The merge callback, on the calling thread, adds the item's counters to its run,
 * records its line count and folds its miner into the result. When the adaptive probe trips, the
 * run returns only the bytes it read.
 */
#include "engine/chunked.hpp"

#include "engine/sequential.hpp"

namespace tessera {
namespace {

// The mining step of the first item of an adaptive run: after each mined record,
// counts it; right after the 10000th, too many templates trip the probe.
class ProbingStep final : public RecordSink {
 public:
  ProbingStep(MiningStep& step, const Miner& miner, const RunCounters& counters, AdaptiveProbe& probe)
      : step_(step), miner_(miner), counters_(counters), probe_(probe) {}
  void record(const ParsedRecord& record) override {
    const uint64_t before = counters_.records;
    step_.record(record);
    // The probe fires only on the record that moved the count to exactly 10000; a record the step
    // did not count leaves `records` unchanged, so later records do not retest while the count
    // sits at 10000.
    if (counters_.records != before && counters_.records == kProbeRecords &&
        miner_.templates().size() > kProbeTemplates)
      probe_.abort();
  }

 private:
  MiningStep& step_;
  const Miner& miner_;
  const RunCounters& counters_;
  AdaptiveProbe& probe_;
};

// What one job hands to merge: the item's own miner, held until merge resets it, and the item's
// counters.
struct ItemOutcome {
  std::unique_ptr<Miner> miner;
  RunCounters counters;
};

// Mines one item into `miner`, with the probe check when `probe` is given.
Result<RunCounters> mine_item(const CompiledConfig& config, const ExecutionPlan& plan, size_t index, Miner& miner,
                              ProgressSink& sink, AdaptiveProbe* probe) {
  const WorkItem& item = plan.items[index];
  MiningStep step(config, miner);
  // Counters are local to the item so merge can add them to the item's run; `lines` here is the
  // item's own line count.
  RunCounters counters;
  step.start_item(item.run, item.window, counters);
  step.set_item(index);
  if (probe) {
    // The probing step wraps the mining step, so the probe sees each record right after it is
    // mined.
    ProbingStep probing(step, miner, counters, *probe);
    TESSERA_TRY(read_item(config, item, probing, counters, &sink));
  } else {
    TESSERA_TRY(read_item(config, item, step, counters, &sink));
  }
  return counters;
}

}  // namespace

Result<ChunkedResult> mine_chunked(const CompiledConfig& config, const ExecutionPlan& plan,
                                   std::unique_ptr<Miner> restored, const ExecutionSettings& settings,
                                   ProgressSink* progress, bool probe) {
  // With a loaded state the probe is never armed; the caller decides, this keeps it so.
  std::optional<AdaptiveProbe> adaptive;
  // With a loaded state the probe stays unarmed even if `probe` is true.
  if (probe && !restored) adaptive.emplace(progress);
  // With the probe armed, every reader reports through it, so the bytes of all threads are summed
  // and a trip cancels them all.
  ProgressSink* sink = adaptive ? &*adaptive : progress;
  const std::atomic<bool>* abort = adaptive ? &adaptive->abort_flag() : nullptr;

  ChunkedResult out;
  out.counters.resize(plan.run_count);
  std::unique_ptr<Miner> result;
  std::unique_ptr<Miner> base;
  size_t first_job_item = 0;
  if (restored) {
    base = std::make_unique<Miner>(restored->fork());
    result = std::move(restored);
  } else if (settings.warm_start && plan.items.size() > 1) {
    // Warm start: item 0 alone first; its miner becomes the result, and a fork of it
    // the base of every other item.
    result = std::make_unique<Miner>(config.params, plan.run_count);
    // Item 0 runs here on the calling thread, outside run_in_plan_order, so its WorkerSink gets a
    // stop flag that is never set.
    std::atomic<bool> never{false};
    WorkerSink item_sink(sink, never);
    auto first = mine_item(config, plan, 0, *result, item_sink, adaptive ? &*adaptive : nullptr);
    // Tested before the item's result, so a tripped probe gives an abandoned result whatever
    // read_item returned.
    if (adaptive && adaptive->aborted()) {
      out.abandoned = true;
      out.abandoned_bytes = adaptive->bytes();
      return out;
    }
    if (!first.ok()) return std::move(first).error();
    out.counters[plan.items[0].run].add(*first);
    out.item_lines.push_back(first->lines);
    // Forked after item 0, so every other item starts from the templates item 0 learned.
    base = std::make_unique<Miner>(result->fork());
    first_job_item = 1;
  } else {
    result = std::make_unique<Miner>(config.params, plan.run_count);
  }
  const size_t base_count = base ? base->templates().size() : 0;
  // Example: 5 items with a warm start give 4 jobs, and job j mines item j + 1.
  const size_t jobs = plan.items.size() - first_job_item;
  const size_t workers = worker_count(jobs, settings.threads);

  auto job = [&](size_t j, ProgressSink& item_sink) -> Result<ItemOutcome> {
    auto miner = base ? std::make_unique<Miner>(base->fork())
                      : std::make_unique<Miner>(config.params, plan.run_count);
    // Job 0 carries the probe only without a base: with a warm start item 0 was already probed,
    // and with a restored state no probe exists.
    AdaptiveProbe* probing = adaptive && !base && j == 0 ? &*adaptive : nullptr;
    TESSERA_TRY_ASSIGN(RunCounters counters,
                       mine_item(config, plan, j + first_job_item, *miner, item_sink, probing));
    return ItemOutcome{std::move(miner), counters};
  };
  auto merge = [&](size_t j, ItemOutcome&& outcome) {
    const double t0 = monotonic_seconds();
    out.counters[plan.items[j + first_job_item].run].add(outcome.counters);
    out.item_lines.push_back(outcome.counters.lines);
    result->merge(std::move(*outcome.miner), base_count);
    // Freed as soon as it is merged, so at most the unmerged outcomes keep item miners alive.
    outcome.miner.reset();
    out.merge_seconds += monotonic_seconds() - t0;
  };
  TESSERA_TRY_ASSIGN(const PassEnd end,
                     run_in_plan_order<ItemOutcome>(jobs, workers, sink, abort, job, merge));
  if (end == PassEnd::Abandoned) {
    out.abandoned = true;
    out.abandoned_bytes = adaptive ? adaptive->bytes() : 0;
    // An abandoned run returns no counters.
    out.counters.clear();
    return out;
  }
  out.miner = std::move(result);
  out.threads = workers;
  return out;
}

Result<CountedRuns> count_pass_parallel(const CompiledConfig& config, const ExecutionPlan& plan,
                                        const Miner& miner, const CountOptions& options, uint64_t threads,
                                        ProgressSink* progress) {
  CountedRuns total = CountedRuns::fresh(options, plan.run_count, CountScope::Total);
  auto job = [&](size_t j, ProgressSink& sink) -> Result<CountedRuns> {
    // Item scope selects the smaller presence budget for values; the total uses the larger one.
    CountedRuns part = CountedRuns::fresh(options, plan.run_count, CountScope::Item);
    // Passing j as first_item keeps item indices global, so places recorded by one job match plan
    // order.
    TESSERA_TRY(count_items(config, std::span<const WorkItem>(&plan.items[j], 1), j, miner, part, &sink));
    return part;
  };
  auto merge = [&](size_t, CountedRuns&& part) { total.merge(std::move(part)); };
  const size_t jobs = plan.items.size();
  // No abort flag: a counting pass ends only by completion, error or cancellation.
  TESSERA_TRY(run_in_plan_order<CountedRuns>(jobs, worker_count(jobs, threads), progress, nullptr, job, merge));
  return total;
}

}  // namespace tessera
