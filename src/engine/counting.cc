/*
 * Counts the records of a plan against a fixed miner and turns the counts into an EngineResult.
 * CountingStep receives each parsed record, admits it against the item's window, masks and matches
 * it, and adds it to the CountedRuns. With a learner, a record that fits no template is either
 * pooled, when the miner's overflow holds its token count, or counted and also mined into the
 * learner; with an unread miner, lines the format could not parse are mined by their text.
 * count_items drives the step over a span of items; count_pass runs it sequentially or hands the
 * plan to the parallel pass. match_miner calls freeze_pass, then finish_pass and finish_tracking.
 */
#include "engine/counting.hpp"

#include <algorithm>

#include "core/freeze.hpp"
#include "engine/chunked.hpp"
#include "engine/sequential.hpp"
#include "engine/tracking.hpp"

namespace tessera {

void CountingStep::record(const ParsedRecord& record) {
  if (!admit_record(window_, record, *counters_)) return;
  // The place is set before masking, so both the counts and the learner attach this record's place
  // to what they add.
  if (config_.track.locate) {
    const RecordAt at{item_, record.line, record.offset};
    out_.counts.tracking().at = at;
    if (learner_) learner_->tracking().at = at;
  }
  if (!out_.values) {
    config_.masker.mask_tokens(record.message, config_.tokenizer, masked_, cancel);
    // A cancelled masking drops the record: it is neither counted nor learned.
    if (cancel && cancel->stopped()) return;
    const MatchOutcome m = match(miner_, masked_.tokens, out_.counts.exact(), leaves_);
    // Without a learner an unmatched record goes to `add` like a matched one.
    if (!m.matched && learner_) {
      unknown(m, record);
      return;
    }
    out_.counts.add(m, run_, record.time, record.level, record.message);
    return;
  }
  // Collecting values: one masking that also tells where it replaced, so that the
  // parameters of a chosen template come from the same masked tokens.
  config_.masker.mask_tokens_with_spans(record.message, config_.tokenizer, masked_, replacements_, cancel);
  if (cancel && cancel->stopped()) return;
  const MatchOutcome m = match(miner_, masked_.tokens, out_.counts.exact(), leaves_);
  if (!m.matched && learner_) {
    unknown(m, record);
    return;
  }
  out_.counts.add(m, run_, record.time, record.level, record.message);
  // Values come only from matched records, using the spans of the same masking that produced the
  // matched tokens.
  if (m.matched) out_.values->collect_masked(run_, m.id, record.message, masked_.tokens, replacements_, m.fits);
}

// Relies on masked_ still holding this record's tokens, so it must be called right after the match
// and before the next masking.
void CountingStep::unknown(const MatchOutcome& m, const ParsedRecord& record) {
  // A miner at its limit sent records that fit none of its templates to the overflow
  // template of their token count: a record that template would hold is known to the
  // state, only not by a template of its own.
  if (miner_.overflow().contains(m.tokens)) {
    // A pooled record is counted under the overflow template and never given to the learner.
    out_.counts.add_pooled(m.tokens, run_, record.time, record.level, record.message);
    return;
  }
  out_.counts.add(m, run_, record.time, record.level, record.message);
  learner_->add(masked_.tokens, run_, record.time, record.level, record.message);
}

void CountingStep::unparsed(std::string_view line, uint64_t line_index, uint64_t offset) {
  // Without a third miner unparsed lines are ignored.
  if (!unread_) return;
  if (config_.track.locate) unread_->tracking().at = RecordAt{item_, line_index, offset};
  // A CRLF line such as "abc\r" becomes "abc", so it mines like the same line with LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  config_.masker.mask_tokens(line, config_.tokenizer, masked_, cancel);
  if (cancel && cancel->stopped()) return;
  // No time or level: the line was not parsed.
  unread_->add(masked_.tokens, run_, std::nullopt, std::nullopt, line);
}

CountedRuns CountedRuns::fresh(const CountOptions& options, size_t run_count, CountScope scope) {
  // Values are collected only when the options ask for them.
  CountedRuns out{CountAccumulator(options.exact, run_count), std::vector<RunCounters>(run_count), std::nullopt};
  if (options.values)
    out.values.emplace(*options.values, run_count,
                       scope == CountScope::Item ? kItemPresenceBudget : kTotalPresenceBudget);
  return out;
}

// `later` must hold the items that follow this one's in plan order: its item_lines are appended
// after these.
void CountedRuns::merge(CountedRuns&& later) {
  counts.merge(std::move(later.counts));
  if (values && later.values) values->merge(std::move(*later.values));
  // Counters are added run by run, up to the shorter of the two vectors.
  for (size_t r = 0; r < counters.size() && r < later.counters.size(); ++r) counters[r].add(later.counters[r]);
  item_lines.insert(item_lines.end(), later.item_lines.begin(), later.item_lines.end());
}

Status count_items(const CompiledConfig& config, std::span<const WorkItem> items, size_t first_item,
                   const Miner& miner, CountedRuns& out, ProgressSink* progress, Miner* learner, Miner* unread) {
  CountingStep step(config, miner, out, learner, unread);
  for (size_t i = 0; i < items.size(); ++i) {
    const WorkItem& item = items[i];
    step.start_item(item.run, item.window, out.counters[item.run]);
    step.set_item(first_item + i);
    // A run's counters are shared by all its items, so the item's line count is the difference:
    // 120 lines before and 170 after give 50.
    const uint64_t before = out.counters[item.run].lines;
    TESSERA_TRY(read_item(config, item, step, out.counters[item.run], progress));
    out.item_lines.push_back(out.counters[item.run].lines - before);
  }
  return {};
}

Result<CountedRuns> count_pass(const CompiledConfig& config, const ExecutionPlan& plan, const Miner& miner,
                               const CountOptions& options, PassThreads threads, ProgressSink* progress) {
  if (threads.parallel) return count_pass_parallel(config, plan, miner, options, threads.threads, progress);
  CountedRuns out = CountedRuns::fresh(options, plan.run_count, CountScope::Total);
  TESSERA_TRY(count_items(config, plan.items, 0, miner, out, progress));
  return out;
}

std::vector<bool> freeze_pass(EngineResult& result, const Miner& miner, CountAccumulator counts) {
  // Read before the counts are moved into freeze_counted.
  result.unmatched = unmatched_counts(counts);
  CountedTemplates frozen = freeze_counted(miner, std::move(counts));
  drop_uncounted(frozen.templates);
  result.templates = std::move(frozen.templates);
  return std::move(frozen.overflowed);
}

// Builds one summary per run of the request, so counters and plan.run_bytes need at least as many
// entries; a run past the end of `overflowed` counts as not overflowed.
void finish_pass(EngineResult& result, const MineRequest& request, const ExecutionPlan& plan,
                 const std::vector<RunCounters>& counters, const std::vector<bool>& overflowed,
                 const PassRun& run) {
  const double t_end = monotonic_seconds();
  result.runs.clear();
  result.runs.reserve(request.runs.size());
  for (size_t r = 0; r < request.runs.size(); ++r) {
    RunSummary& s = result.runs.emplace_back(counters[r]);
    s.files = request.runs[r].size();
    s.bytes = plan.run_bytes[r];
    s.overflowed = r < overflowed.size() && overflowed[r];
    // Evictions are always reported as 0 here.
    s.evicted = 0;
  }
  result.info.strategy = run.parallel ? "chunked" : "sequential";
  result.info.threads = run.parallel ? run.threads : 1;
  result.info.chunks = plan.cut_items;
  // Example: pass at 2.0 s, freeze at 5.5 s and end at 6.0 s give a recount of 3.5 s and a freeze
  // of 0.5 s.
  result.info.wall_recount_s = run.freeze - run.pass;
  result.info.wall_freeze_s = t_end - run.freeze;
  result.info.wall_total_s = monotonic_seconds() - run.started;
}

Result<EngineResult> match_miner(const MineRequest& request, const CompiledConfig& config, const Miner& miner,
                                 bool exact, ProgressSink* progress, double started) {
  // "chunked" and "adaptive" count the items on worker threads, files cut into
  // ranges; neither the capacity rule, the probe nor the thread cap of mining applies.
  const bool parallel = request.execution.strategy != Strategy::Sequential;
  // A threads setting of 0 still counts with one worker.
  const uint64_t threads = std::max<uint64_t>(request.execution.threads, 1);
  // With a parallel strategy the plan may cut files into ranges.
  TESSERA_TRY_ASSIGN(const ExecutionPlan plan, build_plan(request, parallel, request.execution.chunk_bytes));

  PassRun run{.parallel = parallel, .threads = threads, .started = started, .pass = monotonic_seconds()};
  TESSERA_TRY_ASSIGN(CountedRuns counted, count_pass(config, plan, miner, CountOptions{.exact = exact},
                                                     PassThreads{parallel, threads}, progress));
  run.freeze = monotonic_seconds();

  EngineResult result;
  const std::vector<bool> overflowed = freeze_pass(result, miner, std::move(counted.counts));
  finish_pass(result, request, plan, counted.counters, overflowed, run);
  finish_tracking(result, request, plan, counted.item_lines);
  return result;
}

}  // namespace tessera
