#include "core/miner/model.hpp"

#include <algorithm>
#include <cstring>

#include "core/miner/search.hpp"
#include "core/utf8.hpp"

namespace tessera {

void keep_example(RunStats& stats, std::string_view raw) { stats.example = utf8_lossy_prefix(raw, kExampleMax); }

namespace {
void fold_counts(RunStats& into, const RunStats& from) {
  into.count = saturating_add(into.count, from.count);
  into.first = std::min(into.first, from.first);
  into.last = std::max(into.last, from.last);
  for (size_t l = 0; l < kLevelCount; ++l)
    into.levels.n[l] = saturating_add(into.levels.n[l], from.levels.n[l]);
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
  static const std::vector<TemplateId> kEmpty;
  auto it = by_length_.find(n);
  return it == by_length_.end() ? kEmpty : it->second;
}

const LeafIndex& Miner::per_length_index(uint64_t n, PerLength& entry) const {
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
