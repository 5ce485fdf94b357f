// Capacity handling: what happens when a new template meets a full table.
//
// Pool keeps the table as it is and counts the new template's records in the overflow
// template of its token count (all "<*>", never matched). Evict removes a batch of the
// least recently used templates, a tenth of max_templates at a time so that the cost
// of compacting the table and rewriting every stored id is paid once per batch rather
// than once per new template; their counts are folded into the overflow templates.
#include <algorithm>
#include <cassert>

#include "core/miner/model.hpp"

namespace tessera {
namespace {

constexpr TemplateId kGone = UINT32_MAX;

// Rewrites a list of ids through `remap`, dropping evicted ones; keeps the order.
template <class List>
void remap_list(List& ids, const std::vector<TemplateId>& remap) {
  size_t out = 0;
  TemplateId* data = ids.data();
  for (size_t i = 0; i < ids.size(); ++i)
    if (remap[data[i]] != kGone) data[out++] = remap[data[i]];
  ids.resize(out);
}

void remap_postings(absl::flat_hash_map<std::string, PostingList>& map, const std::vector<TemplateId>& remap) {
  for (auto it = map.begin(); it != map.end();) {
    remap_list(it->second, remap);
    if (it->second.empty()) {
      map.erase(it++);
    } else {
      ++it;
    }
  }
}

void fold_saved(Template& into, const Template& from) {
  into.saved_count = saturating_add(into.saved_count, from.saved_count);
  for (size_t l = 0; l < kLevelCount; ++l)
    into.saved_levels.n[l] = saturating_add(into.saved_levels.n[l], from.saved_levels.n[l]);
  into.saved_first = std::min(into.saved_first, from.saved_first);
  into.saved_last = std::max(into.saved_last, from.saved_last);
}

}  // namespace

Template& Miner::overflow_template(uint64_t n) {
  auto it = overflow_.find(n);
  if (it != overflow_.end()) return it->second;
  Template o;
  o.tokens.reserve(n, n * kWildcard.size());
  for (uint64_t i = 0; i < n; ++i) o.tokens.push(kWildcard);
  o.wildcards = static_cast<uint32_t>(n);
  o.runs.resize(run_count_);
  return overflow_.emplace(n, std::move(o)).first->second;
}

bool Miner::make_room(Template& t) {
  const size_t c = templates_.size();
  if (params_.on_full == OnFull::Evict && c > 0) {
    const size_t b = std::min<size_t>(c, std::max<uint64_t>(1, params_.max_templates / 10));

    // The b smallest (tick, id) pairs.
    std::vector<std::pair<uint64_t, TemplateId>> order(c);
    for (size_t i = 0; i < c; ++i) order[i] = {templates_[i].tick, static_cast<TemplateId>(i)};
    if (b < c) std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(b - 1), order.end());
    std::vector<TemplateId> remap(c, 0);
    for (size_t i = 0; i < b; ++i) remap[order[i].second] = kGone;

    // Compact the table in id order, folding the chosen ones into the pool.
    size_t kept = 0, kept_below_watermark = 0;
    for (size_t id = 0; id < c; ++id) {
      Template& s = templates_[id];
      if (remap[id] == kGone) {
        evicted_[current_run_] = saturating_add(evicted_[current_run_], 1);
        for (size_t r = 0; r < run_count_; ++r)
          if (s.runs[r].count > 0) overflowed_[r] = true;
        Template& o = overflow_template(s.tokens.size());
        fold_runs(o.runs, std::move(s.runs));
        fold_saved(o, s);
        continue;
      }
      if (id < watermark_) ++kept_below_watermark;
      remap[id] = static_cast<TemplateId>(kept);
      if (kept != id) templates_[kept] = std::move(s);
      ++kept;
    }
    templates_.resize(kept);
    // A link follows its template; one whose template went reports as itself.
    for (Template& s : templates_)
      if (s.counts_for != kNoLink) s.counts_for = remap[s.counts_for] == kGone ? kNoLink : remap[s.counts_for];

    // Every stored id goes through the map; nodes and roots stay, even emptied leaves.
    for (Node& node : nodes_) {
      if (node.templates.empty()) continue;
      remap_list(node.templates, remap);
      if (node.index) node.index->remap(remap);
    }
    for (auto& [n, ids] : by_length_) remap_list(ids, remap);
    for (auto& [n, entry] : per_length_) {
      remap_list(entry->few_constants, remap);
      if (entry->index) entry->index->remap(remap);
      if (entry->few) remap_postings(entry->few->by_constants, remap);
    }
    watermark_ = kept_below_watermark;
  }

  if (templates_.size() < capacity()) return true;
  for (size_t r = 0; r < run_count_; ++r)
    if (t.runs[r].count > 0) overflowed_[r] = true;
  fold_runs(overflow_template(t.tokens.size()).runs, std::move(t.runs));
  return false;
}

}  // namespace tessera
