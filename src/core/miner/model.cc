/*
 * Keeps the per-run statistics of templates, folds one run's statistics into another's, and
 * answers the miner's per-length lookups. add_to_timeline keeps a run's timeline sorted by bucket
 * index and capped at kTimelineCap, adding what it loses to timeline_dropped. fold_run_stats and
 * fold_runs add counts, levels, time bounds and timelines, and keep the receiving side's example
 * when it has one. per_length_index builds a token count's inverted and few-constants indexes on
 * the first request, and new_templates hands out the ids added since its previous call.
 */
#include "core/miner/model.hpp"

#include <algorithm>
#include <cstring>

#include "core/miner/search.hpp"
#include "core/utf8.hpp"

namespace tessera {

void keep_example(RunStats& stats, std::string_view raw) { stats.example = utf8_lossy_prefix(raw, kExampleMax); }

void add_to_timeline(RunStats& stats, int64_t index, uint64_t n) {
  std::vector<Bucket>& tl = stats.timeline;
  // Binary search for the first bucket at or after `index`, so an existing bucket is found and a
  // new one keeps the order.
  auto it = std::lower_bound(tl.begin(), tl.end(), index, [](const Bucket& b, int64_t i) { return b.index < i; });
  if (it != tl.end() && it->index == index) {
    it->count = saturating_add(it->count, n);
    return;
  }
  // Example with the cap reached and buckets 3, 5, 9: adding 7 moves 9's count to timeline_dropped
  // and gives 3, 5, 7; adding 10 only adds n to timeline_dropped.
  if (tl.size() >= kTimelineCap) {
    // Full: the latest bucket gives way to an earlier one; a later one is dropped.
    if (it == tl.end()) {
      stats.timeline_dropped = saturating_add(stats.timeline_dropped, n);
      return;
    }
    stats.timeline_dropped = saturating_add(stats.timeline_dropped, tl.back().count);
    // The offset is taken before pop_back, since `it` may point at the removed last bucket and
    // would be invalidated.
    const size_t at = static_cast<size_t>(it - tl.begin());
    tl.pop_back();
    it = tl.begin() + static_cast<std::ptrdiff_t>(at);
  }
  tl.insert(it, Bucket{index, n});
}

namespace {

// The union of two timelines, counts of equal buckets added, cut to the cap: the
// kTimelineCap earliest buckets of the union are the earliest of each side's kept
// buckets, so capping each part first loses nothing that the whole keeps.
void fold_timeline(RunStats& into, const RunStats& from) {
  into.untimed = saturating_add(into.untimed, from.untimed);
  into.timeline_dropped = saturating_add(into.timeline_dropped, from.timeline_dropped);
  if (from.timeline.empty()) return;
  // Every bucket of `from` lies after those of `into`, so appending keeps the order without a
  // merge.
  if (into.timeline.empty() || into.timeline.back().index < from.timeline.front().index) {
    into.timeline.insert(into.timeline.end(), from.timeline.begin(), from.timeline.end());
  } else {
    std::vector<Bucket> merged;
    merged.reserve(into.timeline.size() + from.timeline.size());
    auto a = into.timeline.cbegin();
    auto b = from.timeline.cbegin();
    // A two-way merge of timelines that are each sorted by index with no repeats; an index on both
    // sides becomes one bucket with the summed count.
    while (a != into.timeline.cend() || b != from.timeline.end()) {
      if (b == from.timeline.end() || (a != into.timeline.cend() && a->index < b->index)) {
        merged.push_back(*a++);
      } else if (a == into.timeline.cend() || b->index < a->index) {
        merged.push_back(*b++);
      } else {
        merged.push_back(Bucket{a->index, saturating_add(a->count, b->count)});
        ++a, ++b;
      }
    }
    into.timeline = std::move(merged);
  }
  // The merged union may exceed the cap; the latest buckets go, and their counts are kept in
  // timeline_dropped.
  while (into.timeline.size() > kTimelineCap) {
    into.timeline_dropped = saturating_add(into.timeline_dropped, into.timeline.back().count);
    into.timeline.pop_back();
  }
}

void fold_counts(RunStats& into, const RunStats& from) {
  into.count = saturating_add(into.count, from.count);
  into.first = std::min(into.first, from.first);
  into.last = std::max(into.last, from.last);
  for (size_t l = 0; l < kLevelCount; ++l)
    into.levels.n[l] = saturating_add(into.levels.n[l], from.levels.n[l]);
  // An unknown time never replaces a known one; otherwise the earlier first and the later last
  // win.
  if (from.first_at.known() && (!into.first_at.known() || from.first_at.before(into.first_at)))
    into.first_at = from.first_at;
  if (from.last_at.known() && (!into.last_at.known() || into.last_at.before(from.last_at)))
    into.last_at = from.last_at;
  fold_timeline(into, from);
}

}  // namespace

void fold_run_stats(RunStats& into, RunStats&& from) {
  fold_counts(into, from);
  if (!into.example) into.example = std::move(from.example);
}

void fold_run_stats(RunStats& into, const RunStats& from) {
  fold_counts(into, from);
  if (!into.example) into.example = from.example;
}

void fold_runs(std::vector<RunStats>& into, std::vector<RunStats>&& from) {
  for (size_t r = 0; r < into.size() && r < from.size(); ++r)
    fold_run_stats(into[r], std::move(from[r]));
}

Miner::Miner(MinerParams params, size_t run_count)
    : overflowed_(run_count, false),
      evicted_(run_count, 0),
      params_(params),
      run_count_(run_count) {}

std::vector<TemplateId> Miner::new_templates() {
  std::vector<TemplateId> ids;
  // The min keeps the reserve size from wrapping when watermark_ exceeds the template count; the
  // loop then adds nothing.
  ids.reserve(templates_.size() - std::min(watermark_, templates_.size()));
  for (size_t i = watermark_; i < templates_.size(); ++i) ids.push_back(static_cast<TemplateId>(i));
  watermark_ = templates_.size();
  return ids;
}

PerLength* Miner::per_length(uint64_t n) const {
  auto it = per_length_.find(n);
  return it == per_length_.end() ? nullptr : it->second.get();
}

const std::vector<TemplateId>& Miner::by_length(uint64_t n) const {
  // A static empty vector lets a missing length still return a reference that outlives the call.
  static const std::vector<TemplateId> kEmpty;
  auto it = by_length_.find(n);
  return it == by_length_.end() ? kEmpty : it->second;
}

const LeafIndex& Miner::per_length_index(uint64_t n, PerLength& entry) const {
  // Concurrent callers wait until the first finishes. Both indexes are built from the templates of
  // length n at that moment, and every later call returns that same index.
  std::call_once(entry.built, [&] {
    auto index = std::make_unique<LeafIndex>(n);
    for (TemplateId id : by_length(n)) index_template(*index, id, templates_[id].tokens);
    auto few = std::make_unique<FewConstantsIndex>();
    for (TemplateId id : entry.few_constants) index_few_constants(*few, id, templates_[id].tokens);
    entry.few = std::move(few);
    entry.index = std::move(index);
  });
  return *entry.index;
}

}  // namespace tessera
