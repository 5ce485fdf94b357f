// Following the few constants of a template's word positions while it learns, and
// turning them back into constants once mining is done (see variants.hpp).
#include "core/miner/variants.hpp"

#include <algorithm>
#include <utility>

#include "core/miner/model.hpp"
#include "core/miner/search.hpp"
#include "core/short_equal.hpp"

namespace tessera {

bool is_word(std::string_view token) {
  if (is_wildcard(token) || has_digit(token)) return false;
  // A mask's token inside (`+<NUM>`, `http:/<PATH>`): the rest of a variable.
  for (size_t i = token.find('<'); i != std::string_view::npos; i = token.find('<', i + 1)) {
    size_t j = i + 1;
    while (j < token.size() && ((token[j] >= 'A' && token[j] <= 'Z') || token[j] == '_')) ++j;
    if (j > i + 1 && j < token.size() && token[j] == '>') return false;
  }
  return true;
}

namespace {

// Stops following position j: its values go, and variants that now have the same
// values fold into the earliest of them.
void drop_position(Variants& v, size_t j) {
  v.positions.erase(v.positions.begin() + static_cast<std::ptrdiff_t>(j));
  for (Variant& x : v.list) x.values.erase(x.values.begin() + static_cast<std::ptrdiff_t>(j));
  for (size_t a = 0; a < v.list.size(); ++a) {
    for (size_t b = a + 1; b < v.list.size();) {
      if (v.list[b].values == v.list[a].values) {
        fold_runs(v.list[a].runs, std::move(v.list[b].runs));
        v.list.erase(v.list.begin() + static_cast<std::ptrdiff_t>(b));
      } else {
        ++b;
      }
    }
  }
}

size_t distinct_at(const Variants& v, size_t j) {
  size_t n = 0;
  for (size_t a = 0; a < v.list.size(); ++a) {
    bool seen = false;
    for (size_t b = 0; b < a && !seen; ++b) seen = v.list[b].values[j] == v.list[a].values[j];
    n += !seen;
  }
  return n;
}

bool has_value(const Variants& v, size_t j, std::string_view value) {
  for (const Variant& x : v.list)
    if (x.values[j] == value) return true;
  return false;
}

uint64_t records_of(const Variant& x) {
  uint64_t n = 0;
  for (const RunStats& r : x.runs) n = saturating_add(n, r.count);
  return n;
}

// Drops the positions where some value was seen on a single record: one record is
// no evidence that a position holds constants rather than a variable.
void drop_single_values(Variants& v) {
  for (size_t j = 0; j < v.positions.size();) {
    bool single = false;
    for (size_t a = 0; a < v.list.size() && !single; ++a) {
      uint64_t n = 0;
      for (const Variant& x : v.list)
        if (x.values[j] == v.list[a].values[j]) n = saturating_add(n, records_of(x));
      single = n < 2;
    }
    if (single)
      drop_position(v, j);
    else
      ++j;
  }
}

}  // namespace

void Miner::start_variants(TemplateId id, const TokenizedText& tokens) {
  Template& t = templates_[id];
  // Counts carried from a state were never seen by variants.
  if (t.saved_count != 0) return;
  for (size_t i = 0; i < t.tokens.size(); ++i) {
    const std::string_view cur = t.tokens[i];
    if (is_wildcard(cur) || cur == tokens.token(i) || !is_word(cur) || !is_word(tokens.token(i))) continue;
    if (!t.variants.p) {
      // Every record counted so far had the template's constants: one variant.
      t.variants.p = std::make_unique<Variants>();
      t.variants.p->list.push_back(Variant{{}, t.runs});
    }
    Variants& v = *t.variants.p;
    const auto at = std::lower_bound(v.positions.begin(), v.positions.end(), static_cast<uint32_t>(i));
    const auto j = at - v.positions.begin();
    v.positions.insert(at, static_cast<uint32_t>(i));
    for (Variant& x : v.list) x.values.insert(x.values.begin() + j, std::string(cur));
  }
}

void Miner::count_in_variant(Template& t, const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
                             std::optional<Level> level, std::string_view raw) {
  Variants& v = *t.variants.p;
  const uint64_t limit = params_.split_constants;
  auto same = [&](const Variant& x) {
    for (size_t j = 0; j < v.positions.size(); ++j)
      if (!short_equal(x.values[j], tokens.token(v.positions[j]))) return false;
    return true;
  };
  // Nearly every record repeats a combination already seen. Every value held is a
  // word, so such a record has a word at each followed position and drops none: it
  // is counted before any position is checked.
  if (auto it = std::find_if(v.list.begin(), v.list.end(), same); it != v.list.end()) {
    update_run_stats(it->runs[run], time, level, raw, tracking_);
    return;
  }
  for (;;) {
    for (size_t j = 0; j < v.positions.size();) {
      if (!is_word(tokens.token(v.positions[j])))
        drop_position(v, j);
      else
        ++j;
    }
    if (v.positions.empty()) break;
    if (auto it = std::find_if(v.list.begin(), v.list.end(), same); it != v.list.end()) {
      update_run_stats(it->runs[run], time, level, raw, tracking_);
      return;
    }
    // A new combination: a position it would take past the limit is a variable.
    bool dropped = false;
    for (size_t j = 0; j < v.positions.size();) {
      if (!has_value(v, j, tokens.token(v.positions[j])) && distinct_at(v, j) >= limit) {
        drop_position(v, j);
        dropped = true;
      } else {
        ++j;
      }
    }
    if (dropped) continue;
    if (v.list.size() >= kMaxVariants) {
      size_t widest = 0, most = 0;
      for (size_t j = 0; j < v.positions.size(); ++j) {
        const size_t d = distinct_at(v, j);
        if (d > most) most = d, widest = j;
      }
      drop_position(v, widest);
      continue;
    }
    Variant& x = v.list.emplace_back();
    for (uint32_t p : v.positions) x.values.emplace_back(tokens.token(p));
    x.runs.resize(run_count_);
    update_run_stats(x.runs[run], time, level, raw, tracking_);
    return;
  }
  // No position left: the one variant would be the template itself.
  t.variants.p.reset();
}

void Miner::split_variants() {
  if (params_.split_constants == 0) return;
  std::vector<NodeIndex> leaf_of;
  const size_t count = templates_.size();
  for (size_t id = 0; id < count; ++id) {
    if (!templates_[id].variants.p) continue;
    std::unique_ptr<Variants> v = std::move(templates_[id].variants.p);
    drop_single_values(*v);
    if (v->positions.empty() || v->list.size() < 2) continue;
    // Only a template whose every record went through its variants.
    bool whole = true;
    for (size_t r = 0; r < run_count_ && whole; ++r) {
      uint64_t n = 0;
      for (const Variant& x : v->list) n = saturating_add(n, x.runs[r].count);
      whole = n == templates_[id].runs[r].count;
    }
    if (!whole || templates_.size() + v->list.size() - 1 > capacity()) continue;
    if (leaf_of.empty()) {
      leaf_of.assign(count, 0);
      for (size_t node = 0; node < nodes_.size(); ++node)
        for (TemplateId member : nodes_[node].templates)
          if (member < count) leaf_of[member] = static_cast<NodeIndex>(node);
    }
    ++revision_;
    const TokenSeq general = templates_[id].tokens;
    auto tokens_of = [&](const Variant& x) {
      TokenSeq out;
      out.reserve(general.size(), general.byte_size());
      for (size_t i = 0, j = 0; i < general.size(); ++i) {
        if (j < v->positions.size() && v->positions[j] == i)
          out.push(x.values[j++]);
        else
          out.push(general[i]);
      }
      return out;
    };
    const uint32_t wildcards = templates_[id].wildcards - static_cast<uint32_t>(v->positions.size());
    // The other variants join the template's leaf, which every record of theirs reached.
    for (size_t k = 1; k < v->list.size(); ++k) {
      Template s;
      s.tokens = tokens_of(v->list[k]);
      s.wildcards = wildcards;
      s.runs = std::move(v->list[k].runs);
      s.tick = templates_[id].tick;
      s.gaps = templates_[id].gaps;
      attach(leaf_of[id], std::move(s));
    }
    // The template itself becomes the first variant; its new constants enter the
    // indexes that already exist (postings of a constant turned "<*>" stay, as
    // everywhere, to be re-checked).
    Template& t = templates_[id];
    t.tokens = tokens_of(v->list[0]);
    t.wildcards = wildcards;
    t.runs = std::move(v->list[0].runs);
    const uint64_t n = t.tokens.size();
    PerLength* entry = per_length(n);
    for (uint32_t p : v->positions) {
      if (nodes_[leaf_of[id]].index) nodes_[leaf_of[id]].index->add(p, t.tokens[p], static_cast<TemplateId>(id));
      if (entry && entry->index) entry->index->add(p, t.tokens[p], static_cast<TemplateId>(id));
    }
    if (entry && entry->few && n - t.wildcards <= 3)
      index_few_constants(*entry->few, static_cast<TemplateId>(id), t.tokens);
  }
}

}  // namespace tessera
