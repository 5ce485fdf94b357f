#include "engine/valuing.hpp"

#include <algorithm>

#include "core/freeze.hpp"
#include "core/miner/recount.hpp"
#include "core/utf8.hpp"

namespace tessera {

std::optional<ValueSelection> prepare_values(const Miner& miner, const std::optional<ValuesSettings>& settings,
                                             const CompiledConfig& config) {
  if (!settings) return std::nullopt;
  ValueSelection sel;
  sel.compare_ = settings->compare;
  sel.masker_ = &config.masker;
  const Masker& m = config.masker;
  sel.name_ids_.resize(m.rule_count());
  for (uint32_t r = 0; r < m.rule_count(); ++r) {
    uint32_t first = r;
    if (m.name(r) == "*") {
      first = kWildcardRule;
    } else {
      for (uint32_t q = 0; q < r; ++q)
        if (m.name(q) == m.name(r)) {
          first = q;
          break;
        }
    }
    sel.name_ids_[r] = first;
  }

  const auto& table = miner.templates();
  sel.index_.assign(table.size(), -1);
  for (TemplateId ranked : rank_for_values(miner, settings->n)) {
    // A template that counts for another one is valued as that one, whose tokens the
    // result shows: the positions of the values are those of its text. Its records of
    // another run length fit those tokens not and give no values.
    const TemplateId id = miner.reported_id(ranked);
    const TokenSeq& tokens = table[id].tokens;
    std::string text = utf8_lossy(tokens.joined());
    auto same = std::find_if(sel.chosen_.begin(), sel.chosen_.end(),
                             [&](const ValueSelection::Chosen& c) { return c.text == text; });
    if (same != sel.chosen_.end()) {
      sel.index_[ranked] = static_cast<int32_t>(same - sel.chosen_.begin());
      if (sel.index_[id] < 0) sel.index_[id] = sel.index_[ranked];
      continue;
    }
    sel.index_[ranked] = sel.index_[id] = static_cast<int32_t>(sel.chosen_.size());
    ValueSelection::Chosen& c = sel.chosen_.emplace_back();
    c.id = template_id(text);
    c.text = std::move(text);
    c.tokens = tokens;
    c.source = id;
  }
  // The views last: the token blocks no longer move.
  for (ValueSelection::Chosen& c : sel.chosen_) {
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      c.views.push_back(c.tokens[i]);
      if (c.tokens.is_wildcard(i)) c.wildcards.push_back(static_cast<uint32_t>(i));
    }
  }
  return sel;
}

ValueCollector::ValueCollector(const ValueSelection& selection, size_t run_count, uint64_t presence_budget)
    : selection_(&selection),
      run_count_(run_count),
      slots_(selection.chosen().size() * run_count),
      layouts_(selection.chosen().size() * run_count) {
  if (selection.compare()) pools_.assign(run_count, PresencePool(presence_budget));
}

size_t ValueCollector::slot(uint32_t run, uint32_t chosen, uint32_t position, uint32_t name) {
  std::vector<Slot>& list = slots_[size_t{chosen} * run_count_ + run];
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].position == position && list[i].name == name) return i;
  // Cold: the first value of a slot.
  Slot& made = list.emplace_back(Slot{position, name, ValueStats(), kNoSet});
  if (!pools_.empty()) made.presence = pools_[run].add_set();
  return list.size() - 1;
}

void ValueCollector::record(uint32_t run, uint32_t chosen, std::string_view message) {
  const size_t at_index = size_t{chosen} * run_count_ + run;
  std::vector<Slot>& list = slots_[at_index];
  Layout& layout = layouts_[at_index];
  const ParamSpan* params = params_.data();
  const size_t count = params_.size();
  auto key = [](const ParamSpan& p) { return uint64_t{p.position} << 32 | p.rule; };
  bool same = count == layout.keys.size();
  for (size_t i = 0; same && i < count; ++i) same = key(params[i]) == layout.keys[i];
  if (!same) {
    // Cold: a layout other than the last one of this template and run.
    layout.keys.resize(count);
    layout.at.resize(count);
    for (size_t i = 0; i < count; ++i) {
      layout.keys[i] = key(params[i]);
      layout.at[i] = static_cast<uint32_t>(slot(run, chosen, params[i].position, selection_->name_id(params[i].rule)));
    }
  }
  const uint32_t* at = layout.at.data();
  const char* bytes = message.data();
  auto value = [&](size_t i) { return std::string_view(bytes + params[i].start, params[i].end - params[i].start); };
  if (!pools_.empty()) {
    // Comparing reports presence only; the per-value statistics would go unread.
    for (size_t i = 0; i < count; ++i) pools_[run].record(list[at[i]].presence, value(i));
    return;
  }
  // The hashes first, each value's table line asked for at once, then the records:
  // the lookups of one record wait for memory side by side, not one after another.
  if (hashes_.size() < count) hashes_.resize(count);
  uint64_t* hashes = hashes_.data();
  Slot* slots = list.data();
  for (size_t i = 0; i < count; ++i) {
    const std::string_view v = value(i);
    hashes[i] = ValueStats::key_hash(std::string_view(v.data(), std::min(v.size(), kValueBytes)));
    slots[at[i]].stats.prefetch(hashes[i]);
  }
  for (size_t i = 0; i < count; ++i) slots[at[i]].stats.record(value(i), hashes[i]);
}

void ValueCollector::collect_masked(uint32_t run, TemplateId id, std::string_view message,
                                    const TokenizedText& masked, std::span<const MaskSpan> replacements,
                                    bool fits) {
  const int32_t c = selection_->index_of(id);
  if (c < 0) return;
  const ValueSelection::Chosen& chosen = selection_->chosen()[static_cast<size_t>(c)];
  // Known to fit miner template `id`, the message fits the chosen tokens when they
  // are that template's (another template of the same text may differ in bytes the
  // text shows alike).
  if (fits && id == chosen.source) {
    extract_fitted(chosen.wildcards, masked, replacements, params_);
  } else if (!extract_from_masked(chosen.views, masked, replacements, params_)) {
    return;
  }
  record(run, static_cast<uint32_t>(c), message);
}

void ValueCollector::merge(ValueCollector&& later) {
  // The slot indexes of the layouts change below.
  for (Layout& l : layouts_) l = Layout();
  if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.empty(); })) {
    // The first part of a pass: take it whole.
    slots_ = std::move(later.slots_);
    for (size_t run = 0; run < pools_.size(); ++run) pools_[run].take(std::move(later.pools_[run]));
    later.slots_.assign(slots_.size(), {});
    return;
  }
  std::vector<Slot*> order;
  for (size_t chosen = 0; chosen < selection_->chosen().size(); ++chosen) {
    for (size_t run = 0; run < run_count_; ++run) {
      // By position, then name id: which sets a full presence budget still takes
      // depends on the order they come in.
      order.clear();
      for (Slot& from : later.slots_[chosen * run_count_ + run]) order.push_back(&from);
      std::sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) {
        return a->position != b->position ? a->position < b->position : a->name < b->name;
      });
      for (Slot* from : order) {
        const size_t at = slot(static_cast<uint32_t>(run), static_cast<uint32_t>(chosen), from->position, from->name);
        Slot& into = slots_[chosen * run_count_ + run][at];
        into.stats.merge(std::move(from->stats));
        if (from->presence != kNoSet) pools_[run].merge(into.presence, later.pools_[run].set(from->presence));
      }
    }
  }
  later.slots_.clear();
  later.pools_.clear();
}

namespace {

// Slots of one template and run in result order: position, then name bytes.
std::vector<const ValueCollector::Slot*> ordered(const ValueSelection& sel, const std::vector<ValueCollector::Slot>& slots) {
  std::vector<const ValueCollector::Slot*> out;
  for (const auto& s : slots) out.push_back(&s);
  std::sort(out.begin(), out.end(), [&](const auto* a, const auto* b) {
    if (a->position != b->position) return a->position < b->position;
    return sel.name(a->name) < sel.name(b->name);
  });
  return out;
}

ValueCounts copy_counts(const auto& pairs) {
  ValueCounts out;
  out.reserve(pairs.size());
  for (const auto& [value, n] : pairs) out.emplace_back(std::string(value), n);
  return out;
}

}  // namespace

std::vector<TemplateValues> summarise_values(const ValueCollector& values) {
  const ValueSelection& sel = values.selection();
  std::vector<TemplateValues> out;
  out.reserve(sel.chosen().size());
  for (size_t c = 0; c < sel.chosen().size(); ++c) {
    TemplateValues& t = out.emplace_back();
    t.id = sel.chosen()[c].id;
    t.runs.resize(values.run_count());
    for (size_t run = 0; run < values.run_count(); ++run) {
      for (const ValueCollector::Slot* s : ordered(sel, values.slots(c, run))) {
        const ValueStats& v = s->stats;
        PositionSummary& p = t.runs[run].emplace_back();
        p.position = s->position;
        p.name = std::string(sel.name(s->name));
        p.count = v.count();
        p.top = copy_counts(v.top(10));
        p.distinct = v.distinct();
        p.other = v.untracked();
        p.capped = p.other > 0;
        if (v.numeric_count() > 0) {
          p.numeric = NumericSummary{v.numeric_count(), v.min(), v.max(),
                                     v.sum() / static_cast<double>(v.numeric_count()),
                                     v.quantile(0.5), v.quantile(0.9), v.quantile(0.99)};
        }
      }
    }
  }
  return out;
}

Result<std::vector<TemplateValueChange>> compare_values(const ValueCollector& values) {
  if (values.run_count() != 2) return EngineError::message("comparing the values needs exactly two runs");
  const ValueSelection& sel = values.selection();
  const PresenceSet empty;
  std::vector<TemplateValueChange> out;
  out.reserve(sel.chosen().size());
  for (size_t c = 0; c < sel.chosen().size(); ++c) {
    TemplateValueChange& t = out.emplace_back();
    t.id = sel.chosen()[c].id;
    t.text = sel.chosen()[c].text;
    // Every slot of either run, in result order.
    std::vector<const ValueCollector::Slot*> all = ordered(sel, values.slots(c, 0));
    for (const ValueCollector::Slot* s : ordered(sel, values.slots(c, 1))) all.push_back(s);
    std::stable_sort(all.begin(), all.end(), [&](const auto* a, const auto* b) {
      if (a->position != b->position) return a->position < b->position;
      return sel.name(a->name) < sel.name(b->name);
    });
    auto find = [&](size_t run, uint32_t position, uint32_t name) -> const PresenceSet& {
      for (const auto& s : values.slots(c, run))
        if (s.position == position && s.name == name) return values.pool(run).set(s.presence);
      return empty;
    };
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0 && all[i]->position == all[i - 1]->position && all[i]->name == all[i - 1]->name) continue;
      const PresenceSet& before = find(0, all[i]->position, all[i]->name);
      const PresenceSet& after = find(1, all[i]->position, all[i]->name);
      PositionChange& p = t.positions.emplace_back();
      p.position = all[i]->position;
      p.name = std::string(sel.name(all[i]->name));
      p.distinct = {before.peak(), after.peak()};
      p.capped = before.capped() || after.capped();
      // A capped set no longer knows which values it saw: nothing can be called new
      // or gone against it.
      if (p.capped) continue;
      const PresenceDifference added = presence_difference(after, before);
      const PresenceDifference gone = presence_difference(before, after);
      p.added = copy_counts(added.top);
      p.gone = copy_counts(gone.top);
      p.new_distinct = added.count;
      p.gone_distinct = gone.count;
      p.shared_distinct = after.size() - added.count;
    }
  }
  return out;
}

}  // namespace tessera
