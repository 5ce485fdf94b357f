// The counting pass and the matching driver behind `match_state`.
//
// The counting pass reads every work item of a plan with the chunk reader and assigns
// each record to a template of a finished miner without learning: the window test
// and run counters of mining, then mask, tokenize and Count into a CountAccumulator.
// It is the second pass of `mine` (recount), the whole of `match_state`, and the
// matching half of `check_state`.
//
// The matching driver checks and compiles the request like the mining driver, counts
// the runs against the miner restored from the loaded state and reports its
// templates with this call's counts, plus `unmatched` per run.
//
// Thread-safety: the miner is only read during a pass, so passes over different items
// may share it; each pass owns its accumulator and step buffers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/miner/model.hpp"
#include "core/miner/recount.hpp"
#include "engine/config.hpp"
#include "engine/plan.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "engine/valuing.hpp"
#include "io/assembly.hpp"
#include "io/progress.hpp"

namespace tessera {

// What a counting pass gathers besides the counts of its records. Every collector a
// pass feeds per record (the value collectors of the templates chosen for values)
// is set up from here.
struct CountOptions {
  bool exact = false;
  const ValueSelection* values = nullptr;  // the templates whose values are collected, or none
};

// Where a CountedRuns belongs: the total of a pass, or one item of a parallel pass,
// merged into the total in plan order. Collectors whose budgets differ between the
// two take them from here.
enum class CountScope { Total, Item };

// What a counting pass (or one item of a parallel pass) gathers: the accumulator,
// the run counters and every per-record collector. A parallel pass creates one per
// item with CountScope::Item and folds them, strictly in plan order, into a total
// created with CountScope::Total; so whatever merge() folds must give, merged in
// plan order, what one CountedRuns gathering every item in order would hold.
struct CountedRuns {
  CountAccumulator counts;
  std::vector<RunCounters> counters;
  std::optional<ValueCollector> values;  // with a value selection: presence budget by scope
  std::vector<uint64_t> item_lines;  // lines counted per item read, in plan order

  // An empty one for `run_count` runs.
  static CountedRuns fresh(const CountOptions& options, size_t run_count, CountScope scope);

  // Adds a later partial pass (the next items in plan order) to this one.
  void merge(CountedRuns&& later);
};

// The per-record step of a counting pass: window test, mask, tokenize, Count, and
// the collectors of the fitted template. With a `learner` (the step of checking,
// whose learner mines what the state does not know), a record that fits no template
// is counted as pooled when the miner has an overflow template of its token count,
// and otherwise counted as unmatched and added to the learner with its time, level
// and unmasked message. Owns the reused masking and token buffers.
class CountingStep final : public RecordSink {
 public:
  CountingStep(const CompiledConfig& config, const Miner& miner, CountedRuns& out, Miner* learner = nullptr,
               Miner* unread = nullptr)
      : config_(config), miner_(miner), out_(out), learner_(learner), unread_(unread), leaves_(miner) {
    out_.counts.tracking() = config.track;
    if (learner_) learner_->tracking() = config.track;
    if (unread_) unread_->tracking() = config.track;
  }

  // Sets the item the next records belong to; run counters go to `counters`.
  void start_item(uint32_t run, const TimeWindow& window, RunCounters& counters) {
    run_ = run;
    window_ = window;
    counters_ = &counters;
  }
  // The plan index of the item being read, for the places of its records.
  void set_item(size_t item) { item_ = static_cast<uint32_t>(item); }
  void record(const ParsedRecord& record) override;
  // With an `unread` miner (checking): the line's own text, masked and tokenized, is
  // mined into it, so that what the format could not read is shown as templates,
  // each with the place of its first and last line when places are tracked.
  void unparsed(std::string_view line, uint64_t line_index, uint64_t offset) override;

 private:
  // Checking: a record that fits no template of the miner, pooled or learned.
  void unknown(const MatchOutcome& m, const ParsedRecord& record);

  const CompiledConfig& config_;
  const Miner& miner_;
  CountedRuns& out_;
  Miner* learner_;
  Miner* unread_;
  LeafPlans leaves_;  // the miner's tree search, planned per leaf
  uint32_t run_ = 0;
  uint32_t item_ = 0;
  TimeWindow window_;
  RunCounters* counters_ = nullptr;
  MaskedTokens masked_;
  std::vector<MaskSpan> replacements_;  // with value collection: where the masker replaced
};

// Counts `items` of a plan, in their order, into `out` on the calling thread: the
// body of a sequential pass and of one job of a parallel one. With a `learner`, the
// records that fit no template are also added to it, in record order (checking); with
// an `unread` miner, the lines the format could not parse are mined into it.
// The first reading error (or cancellation) ends it.
Status count_items(const CompiledConfig& config, std::span<const WorkItem> items, size_t first_item,
                   const Miner& miner, CountedRuns& out, ProgressSink* progress, Miner* learner = nullptr,
                   Miner* unread = nullptr);

// How a counting pass runs: on the calling thread, or on up to `threads` workers
// with a CountedRuns per item merged in plan order (the result is the same).
struct PassThreads {
  bool parallel = false;
  uint64_t threads = 1;
};

// The counting pass: every item of `plan` against `miner`, which only is read. The
// first reading error (or cancellation) ends it.
Result<CountedRuns> count_pass(const CompiledConfig& config, const ExecutionPlan& plan, const Miner& miner,
                               const CountOptions& options, PassThreads threads, ProgressSink* progress);

// The matching driver over an already restored `miner` (whose parameters the caller
// has compared with the request's): plans the runs, counts them and builds the
// result. `config` is the request's compiled configuration; `started` the value of
// monotonic_seconds() when the call began.
Result<EngineResult> match_miner(const MineRequest& request, const CompiledConfig& config, const Miner& miner,
                                 bool exact, ProgressSink* progress, double started);

// The counted part of the result of a counting call: `unmatched`, and the templates
// of `miner` that the runs hit, with the counts of `counts` (Freeze counted, without
// the templates no record fitted). Returns the `overflowed` flags of Freeze counted.
std::vector<bool> freeze_pass(EngineResult& result, const Miner& miner, CountAccumulator counts);

// How a counting call ran, for its metrics: the strategy and threads it reports and
// monotonic_seconds() when the call began, when its pass began and when the pass
// ended (freezing began).
struct PassRun {
  bool parallel = false;
  uint64_t threads = 1;
  double started = 0;
  double pass = 0;
  double freeze = 0;
};

// Completes the result of a counting call: the run summaries (the pass's counters,
// the plan's bytes, `overflowed`, `evicted` 0) and the metrics ("chunked" and
// `threads` for a parallel pass, else "sequential" and 1; the plan's items; the
// pass, freeze and total wall times, freezing ending now).
void finish_pass(EngineResult& result, const MineRequest& request, const ExecutionPlan& plan,
                 const std::vector<RunCounters>& counters, const std::vector<bool>& overflowed,
                 const PassRun& run);

}  // namespace tessera
