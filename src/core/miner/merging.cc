// Merging miners: Fork, Merge and Absorb.
//
// Chunked mining mines every work item into a miner of its own and folds the item
// miners, in plan order, into one result miner. Item miners start empty or as a fork
// of a base miner; templates inherited from the base keep their ids in every fork, so
// they are folded position by position, and only what an item learned itself is
// searched for in the result. Merging happens on one thread, in plan order, so the
// result never depends on which item finished first.
#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "core/miner/model.hpp"
#include "core/miner/separators.hpp"

namespace tessera {
namespace {

std::unique_ptr<LeafIndex> copy_index(const std::unique_ptr<LeafIndex>& index) {
  return index ? std::make_unique<LeafIndex>(*index) : nullptr;
}

void fold_saved(Template& into, const Template& from) {
  into.saved_count = saturating_add(into.saved_count, from.saved_count);
  for (size_t l = 0; l < kLevelCount; ++l)
    into.saved_levels.n[l] = saturating_add(into.saved_levels.n[l], from.saved_levels.n[l]);
  into.saved_first = std::min(into.saved_first, from.saved_first);
  into.saved_last = std::max(into.saved_last, from.saved_last);
}

}  // namespace

Miner Miner::fork() const {
  Miner m(params_, run_count_);
  m.nodes_.reserve(nodes_.size());
  for (const Node& node : nodes_) {
    Node& copy = m.nodes_.emplace_back();
    copy.templates = node.templates;
    copy.children = node.children;
    copy.index = copy_index(node.index);
  }
  m.templates_.reserve(templates_.size());
  for (const Template& t : templates_) {
    Template& copy = m.templates_.emplace_back();
    copy.tokens = t.tokens;
    copy.runs.resize(run_count_);
    copy.saved_levels = t.saved_levels;
    copy.saved_count = t.saved_count;
    copy.saved_first = t.saved_first;
    copy.saved_last = t.saved_last;
    copy.tick = t.tick;
    copy.wildcards = t.wildcards;
    copy.gaps = t.gaps;
    copy.affixes = t.affixes;
    copy.counts_for = t.counts_for;
  }
  m.roots_ = roots_;
  m.small_roots_ = small_roots_;
  m.by_length_ = by_length_;
  for (const auto& [n, entry] : per_length_) {
    auto copy = std::make_unique<PerLength>();
    copy->few_constants = entry->few_constants;
    // The per-length inverted index is left to be built again on first use: the
    // base may be building its own under call_once on another thread, and a copy
    // taken half-way would be wrong.
    m.per_length_.emplace(n, std::move(copy));
  }
  m.clock_ = clock_;
  m.current_run_ = current_run_;
  m.watermark_ = watermark_;
  return m;
}

void Miner::absorb(Template&& s) {
  assert(s.runs.size() == run_count_);
  if (const auto found = search(s.tokens)) {
    generalise(*found, s.tokens);
    Template& t = templates_[*found];
    fold_gaps(t.gaps, s.gaps);
    if (params_.affixes) fold_affixes(t.affixes, t.tokens, s.tokens, s.affixes);
    fold_runs(t.runs, std::move(s.runs));
    fold_saved(t, s);
    return;
  }
  // Its link named a template of its own miner.
  s.counts_for = kNoLink;
  insert(std::move(s));
}

void Miner::count_saved_in_run(uint32_t run,
                               const std::function<const std::string*(const Template&)>& example) {
  assert(run < run_count_);
  auto move_saved = [&](Template& t) {
    RunStats saved;
    saved.levels = t.saved_levels;
    saved.count = t.saved_count;
    saved.first = t.saved_first;
    saved.last = t.saved_last;
    if (const std::string* e = example(t)) saved.example = *e;
    fold_run_stats(t.runs[run], std::move(saved));
    t.saved_levels = LevelCounts{};
    t.saved_count = 0;
    t.saved_first = kNoFirst;
    t.saved_last = kNoLast;
  };
  for (Template& t : templates_) move_saved(t);
  for (auto& [n, o] : overflow_) {
    move_saved(o);
    if (o.runs[run].count > 0) overflowed_[run] = true;
  }
}

void Miner::merge(Miner&& item, size_t base_count) {
  if (item.run_count_ != run_count_) throw std::logic_error("miners must track the same runs");
  assert(base_count <= item.templates_.size() && base_count <= templates_.size());
  for (size_t r = 0; r < run_count_; ++r)
    overflowed_[r] = overflowed_[r] || item.overflowed_[r];
  for (size_t id = 0; id < item.templates_.size(); ++id) {
    Template& s = item.templates_[id];
    if (id < base_count) {
      const TemplateId own = static_cast<TemplateId>(id);
      generalise(own, s.tokens);
      Template& t = templates_[own];
      fold_gaps(t.gaps, s.gaps);
      if (params_.affixes) fold_affixes(t.affixes, t.tokens, s.tokens, s.affixes);
      fold_runs(t.runs, std::move(s.runs));
    } else {
      absorb(std::move(s));
    }
  }
  for (auto& [n, o] : item.overflow_) {
    auto it = overflow_.find(n);
    if (it != overflow_.end()) {
      fold_runs(it->second.runs, std::move(o.runs));
      fold_saved(it->second, o);
    } else {
      overflow_.emplace(n, std::move(o));
    }
  }
  // Ticks of absorbed templates come from the item's clock; keeping the clock at least
  // as far on keeps every tick at or below it for whoever learns from this miner next.
  clock_ = std::max(clock_, item.clock_);
  item = Miner(params_, run_count_);
}

}  // namespace tessera
