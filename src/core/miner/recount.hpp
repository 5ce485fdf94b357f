// The counting accumulator: what one counting pass gathers while it assigns records
// to the templates of a finished miner without learning (the second pass of `mine`,
// `match_state`, `check_state`). Per template that some record fitted, one RunStats
// per run; per token count, one RunStats per run for the records of that count that
// fitted no template (their counts are the `unmatched` figures). Checking also keeps
// apart, per token count, the records that fit no template but that the miner's
// overflow template of their token count holds: a state mined at its limit pooled
// such records, so they are known rather than new.
//
// A pass over several work items may count each item into an accumulator of its own
// and merge them afterwards: merged in plan order, the result (examples included) is
// the one a single accumulator counting every item in order would hold, because a
// fold keeps the earlier example and counts, first/last and levels are commutative.
//
// Layout: a dense id -> entry slot table (4 bytes per template of the miner) and the
// entries' RunStats flat in one vector, so counting a record costs one match, one
// array lookup and one RunStats update, and no allocation once a template has been
// hit (the first example of a run is the only string kept).
//
// Thread-safety: an accumulator belongs to one thread; the miner it counts against is
// only read, so many accumulators may count against one miner at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/miner/matching.hpp"
#include "core/miner/model.hpp"

namespace tessera {

class CountAccumulator {
 public:
  // An empty accumulator for `run_count` runs that matches in exact mode or not.
  CountAccumulator(bool exact, size_t run_count) : exact_(exact), run_count_(run_count) {}
  CountAccumulator(CountAccumulator&&) = default;
  CountAccumulator& operator=(CountAccumulator&&) = default;

  bool exact() const { return exact_; }
  size_t run_count() const { return run_count_; }

  // Count: matches `tokens` against `miner` (shared access only) with this
  // accumulator's exact flag, and counts the record (run < run_count(), `raw` the unmasked message kept as a first example) in the fitted
  // template's stats or in the unmatched stats of its token count. Returns the
  // outcome, for callers that act on unmatched records or on the fitted template.
  MatchOutcome count(const Miner& miner, const TokenizedText& tokens, uint32_t run,
                     std::optional<int64_t> time, std::optional<Level> level, std::string_view raw) {
    const MatchOutcome m = match(miner, tokens, exact_);
    add(m, run, time, level, raw);
    return m;
  }

  // Counts one record whose match outcome is already known.
  void add(const MatchOutcome& outcome, uint32_t run, std::optional<int64_t> time, std::optional<Level> level,
           std::string_view raw) {
    RunStats& s = outcome.matched ? template_stats(outcome.id)[run] : unmatched_stats(outcome.tokens)[run];
    update_run_stats(s, time, level, raw, tracking_);
  }

  // What add keeps beyond the counts (timelines, places), as Miner::tracking().
  Tracking& tracking() { return tracking_; }

  // Counts a record that fits no template in the pooled stats of its token count:
  // the miner's overflow template of `tokens` tokens holds records like it.
  void add_pooled(uint64_t tokens, uint32_t run, std::optional<int64_t> time, std::optional<Level> level,
                  std::string_view raw) {
    std::vector<RunStats>& runs = pooled_[tokens];
    if (runs.empty()) runs.resize(run_count_);
    update_run_stats(runs[run], time, level, raw, tracking_);
  }

  // Merge: folds a later partial accumulator into this one. An entry this one lacks
  // moves over; otherwise the two are folded run by run (counts and levels added,
  // first the smaller, last the larger, this one's example kept unless it has none).
  // Both have the same run count.
  void merge(CountAccumulator&& later);

  // The runs of template `id`, or an empty span when no record fitted it.
  std::span<const RunStats> template_runs(TemplateId id) const {
    if (id >= slot_.size() || slot_[id] == 0) return {};
    return {stats_.data() + size_t{slot_[id] - 1} * run_count_, run_count_};
  }
  // Ids of the templates that some record fitted, ascending.
  std::vector<TemplateId> counted_ids() const;
  // Token count -> one RunStats per run of the records that fitted no template.
  const std::map<uint64_t, std::vector<RunStats>>& unmatched() const { return unmatched_; }
  // Token count -> one RunStats per run of the records counted by add_pooled.
  const std::map<uint64_t, std::vector<RunStats>>& pooled() const { return pooled_; }

  // Moves the runs of template `id` out (empty when it has none); the accumulator is
  // only good for further take_* calls and destruction afterwards.
  std::vector<RunStats> take_template_runs(TemplateId id);
  std::map<uint64_t, std::vector<RunStats>> take_unmatched() { return std::move(unmatched_); }
  std::map<uint64_t, std::vector<RunStats>> take_pooled() { return std::move(pooled_); }

 private:
  std::span<RunStats> template_stats(TemplateId id) {
    if (id >= slot_.size()) slot_.resize(size_t{id} + 1 + slot_.size() / 2, 0);
    uint32_t& slot = slot_[id];
    if (slot == 0) slot = new_entry(id);
    return {stats_.data() + size_t{slot - 1} * run_count_, run_count_};
  }
  std::vector<RunStats>& unmatched_stats(uint64_t tokens) {
    auto it = unmatched_.try_emplace(tokens).first;
    if (it->second.empty()) it->second.resize(run_count_);
    return it->second;
  }
  uint32_t new_entry(TemplateId id);  // cold: appends run_count_ fresh stats

  bool exact_;
  size_t run_count_;
  std::vector<uint32_t> slot_;       // template id -> 1 + entry index; 0: no entry
  std::vector<TemplateId> ids_;      // entry index -> template id, in first-hit order
  std::vector<RunStats> stats_;      // entry index * run_count_ + run
  std::map<uint64_t, std::vector<RunStats>> unmatched_;
  Tracking tracking_;
  std::map<uint64_t, std::vector<RunStats>> pooled_;  // checking only
};

// (token count, records) pairs of every run, ascending by token count, for the
// token counts with at least one unmatched record in that run.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> unmatched_counts(const CountAccumulator& acc);
// The same pairs of the records counted as pooled.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pooled_counts(const CountAccumulator& acc);

// Rank for values: the ids of the templates with a non-zero total (the sum of their
// runs' counts, as the miner gathered them), largest total first; equal totals by
// token sequence, token by token byte-wise, a proper prefix first (tokens and
// sequences alike). At most `n` ids.
std::vector<TemplateId> rank_for_values(const Miner& miner, uint64_t n);

}  // namespace tessera
