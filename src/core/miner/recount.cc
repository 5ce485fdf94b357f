/*
 * Merging of partial CountAccumulators, per-run listing and moving out of their entries, and the
 * value ranking of a miner's templates. merge routes each later template entry through
 * template_stats, so it gets a slot in this accumulator's table. The unmatched and pooled maps are
 * folded key by key.
 */
#include "core/miner/recount.hpp"

#include <algorithm>
#include <cassert>

namespace tessera {

namespace {

// A token count that `into` lacks takes the later runs whole; a shared one is folded run by run
// through fold_runs.
void fold_by_tokens(std::map<uint64_t, std::vector<RunStats>>& into, std::map<uint64_t, std::vector<RunStats>>&& later) {
  for (auto& [tokens, runs] : later) {
    auto [it, fresh] = into.try_emplace(tokens);
    if (fresh) {
      it->second = std::move(runs);
    } else {
      fold_runs(it->second, std::move(runs));
    }
  }
}

std::vector<std::vector<std::pair<uint64_t, uint64_t>>> counts_by_tokens(
    const std::map<uint64_t, std::vector<RunStats>>& table, size_t run_count) {
  // Each table entry must hold no more than run_count stats. The map iterates in ascending key
  // order, so each run's pairs come out sorted. Example: table {3: [count 5, count 0]} with
  // run_count 2 gives out[0] = {(3, 5)} and an empty out[1].
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> out(run_count);
  for (const auto& [tokens, runs] : table)
    for (size_t r = 0; r < runs.size(); ++r)
      if (runs[r].count > 0) out[r].emplace_back(tokens, runs[r].count);
  return out;
}

}  // namespace

uint32_t CountAccumulator::new_entry(TemplateId id) {
  ids_.push_back(id);
  stats_.resize(stats_.size() + run_count_);
  // This is the slot value, one more than the new entry's index, because slot 0 means no entry.
  // The first entry gets 1.
  return static_cast<uint32_t>(ids_.size());
}

void CountAccumulator::merge(CountAccumulator&& later) {
  assert(later.run_count_ == run_count_);
  // Move assignment would also take later's exact flag, so this accumulator's flag is saved and
  // restored. later is then rebuilt empty, so it stays usable.
  if (ids_.empty() && unmatched_.empty() && pooled_.empty()) {  // the first item of a pass: take it whole
    const bool exact = exact_;
    *this = std::move(later);
    exact_ = exact;
    later = CountAccumulator(exact, run_count_);
    return;
  }
  for (size_t e = 0; e < later.ids_.size(); ++e) {
    RunStats* from = later.stats_.data() + e * run_count_;
    // This may append fresh stats to this accumulator's stats_. `from` points into later's vector,
    // so it stays valid.
    std::span<RunStats> into = template_stats(later.ids_[e]);
    for (size_t r = 0; r < run_count_; ++r) fold_run_stats(into[r], std::move(from[r]));
  }
  fold_by_tokens(unmatched_, std::move(later.unmatched_));
  fold_by_tokens(pooled_, std::move(later.pooled_));
  // slot_ is cleared together with the rest, so later reports no template runs afterwards.
  later.slot_.clear();
  later.ids_.clear();
  later.stats_.clear();
  later.unmatched_.clear();
  later.pooled_.clear();
}

std::vector<TemplateId> CountAccumulator::counted_ids() const {
  // ids_ is in first-hit order, so a sorted copy is returned.
  std::vector<TemplateId> ids = ids_;
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<RunStats> CountAccumulator::take_template_runs(TemplateId id) {
  if (id >= slot_.size() || slot_[id] == 0) return {};
  auto first = stats_.begin() + static_cast<ptrdiff_t>(size_t{slot_[id] - 1} * run_count_);
  std::vector<RunStats> runs(std::make_move_iterator(first),
                             std::make_move_iterator(first + static_cast<ptrdiff_t>(run_count_)));
  // Zeroing the slot makes later template_runs and take calls for `id` see no entry. The
  // moved-from stats stay in stats_.
  slot_[id] = 0;
  return runs;
}

std::vector<std::vector<std::pair<uint64_t, uint64_t>>> unmatched_counts(const CountAccumulator& acc) {
  return counts_by_tokens(acc.unmatched(), acc.run_count());
}

std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pooled_counts(const CountAccumulator& acc) {
  return counts_by_tokens(acc.pooled(), acc.run_count());
}

namespace {

// Token by token, each byte-wise; a sequence that is a proper prefix of the other
// first. (std::string_view compares bytes as unsigned char, a proper prefix first.)
bool tokens_less(const TokenSeq& a, const TokenSeq& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = a[i].compare(b[i]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

}  // namespace

std::vector<TemplateId> rank_for_values(const Miner& miner, uint64_t n) {
  const auto& table = miner.templates();
  std::vector<std::pair<uint64_t, TemplateId>> ranked;
  for (TemplateId id = 0; id < table.size(); ++id) {
    uint64_t total = 0;
    // Totals saturate, so summing many large run counts cannot wrap.
    for (const RunStats& r : table[id].runs) total = saturating_add(total, r.count);
    if (total > 0) ranked.emplace_back(total, id);
  }
  // Larger totals come first, then tokens_less order, then the lower id. Two ids never compare
  // equal, so the partial sort's result is fixed.
  auto before = [&](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return tokens_less(table[x.second].tokens, table[y.second].tokens) ||
           // Equal token sequences (two leaves generalised alike): the lower id, so
           // that the order is total.
           (!tokens_less(table[y.second].tokens, table[x.second].tokens) && x.second < y.second);
  };
  // With n = 10 and 3 counted templates, keep is 3. Only the first `keep` entries are put in
  // order.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(), before);
  std::vector<TemplateId> ids(keep);
  for (size_t i = 0; i < keep; ++i) ids[i] = ranked[i].second;
  return ids;
}

}  // namespace tessera
