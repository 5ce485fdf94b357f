#include "core/miner/matching.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/miner/scratch.hpp"
#include "core/miner/search.hpp"
#include "core/short_equal.hpp"

namespace tessera {
namespace {

bool fits_exactly(const TokenSeq& t, const TokenizedText& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view tok = t[i];
    if (tok != kWildcard && tok != tokens.token(i)) return false;
  }
  return true;
}

std::optional<TemplateId> match_similar(const Miner& miner, const TokenizedText& tokens, LeafPlans* plans,
                                        bool& fits) {
  if (auto found = plans ? plans->search(tokens, fits) : miner.search(tokens)) return found;
  const uint64_t n = tokens.size();
  const std::vector<TemplateId>& all = miner.by_length(n);
  const uint64_t required = required_score(n, miner.params().threshold_micro);
  PerLength* entry = miner.per_length(n);
  if (entry && all.size() >= kLeafIndexThreshold && required > 0)
    return select_indexed(miner, miner.per_length_index(n, *entry), tokens, required);
  return select_linear(miner, std::span<const TemplateId>(all), tokens, required);
}

std::optional<TemplateId> match_exact(const Miner& miner, const TokenizedText& tokens) {
  const uint64_t n = tokens.size();
  const std::vector<TemplateId>& all = miner.by_length(n);
  const auto& table = miner.templates();
  PerLength* entry = miner.per_length(n);
  std::optional<TemplateId> best;
  uint32_t best_wild = 0;
  auto consider = [&](TemplateId id) {
    const Template& t = table[id];
    if (best && (t.wildcards > best_wild || (t.wildcards == best_wild && id > *best))) return;
    if (!fits_exactly(t.tokens, tokens)) return;
    if (!best || t.wildcards < best_wild || (t.wildcards == best_wild && id < *best)) {
      best = id;
      best_wild = t.wildcards;
    }
  };
  if (!entry || all.size() < kLeafIndexThreshold) {
    for (TemplateId id : all) {
      consider(id);
      if (best && best_wild == 0) break;
    }
    return best;
  }
  const LeafIndex& index = miner.per_length_index(n, *entry);
  const FewConstantsIndex& few = miner.few_constants_index(n, *entry);
  ScratchCounters& scratch = ScratchCounters::local();
  scratch.reset(table.size());
  auto& pairs = scratch.pairs();
  pairs.clear();
  // A fit with c constants has the record's token as a key of the index at each of
  // its c positions. Once d positions are dealt with (their list walked, or the
  // record's token there no key), a fit not met yet has c <= n - d; so when the best
  // fit so far has more constants than that (d > its wildcards), nothing unmet can
  // beat it, not even on a lower id, and the search stops. The record's own template
  // usually turns up in the first short list with most of its tokens constant, and a
  // few lookups settle it. Long lists wait until the short ones did not suffice and
  // are then walked shortest first; the three longest are never walked.
  size_t dealt = 0;
  auto settled = [&] { return best && dealt > best_wild; };
  auto walk = [&](const LeafIndex::Postings& postings, size_t p) {
    const std::string_view tok = tokens.token(p);
    postings.walk([&](TemplateId id) {
      if (table[id].tokens[p] == tok && scratch.first_visit(id)) consider(id);
      return false;
    });
    ++dealt;
  };
  for (size_t p = 0; p < n; ++p) {
    if (settled()) return best;
    const LeafIndex::Postings postings = index.find(p, tokens.token(p));
    if (postings.empty()) {
      ++dealt;
    } else if (postings.size() > kShortPostings) {
      pairs.push_back({static_cast<uint32_t>(postings.size()), static_cast<uint32_t>(p), postings});
    } else {
      walk(postings, p);
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const IndexPair& a, const IndexPair& b) {
    return a.length < b.length || (a.length == b.length && a.position < b.position);
  });
  const size_t m = pairs.size();
  const size_t walked = m - std::min<size_t>(3, m);
  for (size_t k = 0; k < walked; ++k) {
    if (settled()) return best;
    walk(pairs[k].postings, pairs[k].position);
  }
  if (settled()) return best;
  // What is still unmet has all its constants at the (at most 3) positions not dealt
  // with: its set of constants is one of their subsets, empty included, with the
  // record's tokens there, which is the key it is found under in the few-constants
  // index.
  std::sort(pairs.begin() + static_cast<ptrdiff_t>(walked), pairs.end(),
            [](const IndexPair& a, const IndexPair& b) { return a.position < b.position; });
  std::string& key = scratch.key();
  for (uint32_t subset = 0; subset < (1u << (m - walked)); ++subset) {
    key.clear();
    for (size_t k = walked; k < m; ++k)
      if (subset >> (k - walked) & 1) append_key_constant(key, pairs[k].position, tokens.token(pairs[k].position));
    auto it = few.by_constants.find(key);
    if (it == few.by_constants.end()) continue;
    for (TemplateId id : it->second)
      if (scratch.first_visit(id)) consider(id);
  }
  return best;
}

MatchOutcome match_with(const Miner& miner, const TokenizedText& tokens, bool exact, LeafPlans* plans) {
  MatchOutcome out;
  out.tokens = tokens.size();
  bool fits = exact;
  const std::optional<TemplateId> found = exact ? match_exact(miner, tokens) : match_similar(miner, tokens, plans, fits);
  if (found) {
    out.matched = true;
    out.id = *found;
    out.fits = fits;
  }
  return out;
}

}  // namespace

MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact) {
  return match_with(miner, tokens, exact, nullptr);
}

MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact, LeafPlans& plans) {
  return match_with(miner, tokens, exact, &plans);
}

uint32_t LeafPlans::make_plan(NodeIndex leaf, uint64_t n) {
  // Cold: the first record reaching this leaf.
  if (plan_of_node_.size() <= leaf) plan_of_node_.resize(miner_->nodes().size(), kUnplanned);
  uint32_t& slot = plan_of_node_[leaf];
  const Node& node = miner_->nodes()[leaf];
  if (node.index || node.templates.size() > kLanes || n > 255) return slot = kNoPlan;
  Plan plan;
  plan.first = static_cast<uint32_t>(entries_.size());
  plan.ids = node.templates.data();
  plan.count = static_cast<uint32_t>(node.templates.size());
  plan.required = required_score(n, miner_->params().threshold_micro);
  const Template* table = miner_->templates().data();
  for (uint32_t i = 0; i < plan.count; ++i) plan.wildcards[i] = table[plan.ids[i]].wildcards;
  for (uint32_t p = 0; p < n; ++p) {
    const size_t from = entries_.size();
    for (uint32_t i = 0; i < plan.count; ++i) {
      const TokenSeq& t = table[plan.ids[i]].tokens;
      if (t.is_wildcard(p)) continue;
      const std::string_view tok = t[p];
      auto same = std::find_if(entries_.begin() + static_cast<ptrdiff_t>(from), entries_.end(), [&](const Entry& e) {
        return e.size == tok.size() && short_equal(e.bytes, tok.data(), tok.size());
      });
      if (same == entries_.end()) {
        Entry& e = entries_.emplace_back();
        e.position = p;
        e.size = static_cast<uint32_t>(tok.size());
        e.bytes = tok.data();
        e.mask = kPrefixMasks[std::min<size_t>(tok.size(), 16)];
        e.word[0] = load64(tok.data()) & e.mask.lo;  // TokenSeq's slack: 16 bytes readable
        e.word[1] = load64(tok.data() + 8) & e.mask.hi;
        e.lanes[0] = e.lanes[1] = 0;
        same = entries_.end() - 1;
      }
      same->lanes[i / 8] |= uint64_t{1} << (8 * (i % 8));
    }
  }
  plan.end = static_cast<uint32_t>(entries_.size());
  plans_.push_back(plan);
  return slot = static_cast<uint32_t>(plans_.size());
}

uint32_t LeafPlans::make_route(NodeIndex node) {
  // Cold: the first record passing this node.
  if (route_of_node_.size() <= node) route_of_node_.resize(miner_->nodes().size(), 0);
  uint32_t& slot = route_of_node_[node];
  const auto& children = miner_->nodes()[node].children;
  Route route;
  route.first = static_cast<uint32_t>(keys_.size());
  if (auto it = children.find(hkey(kWildcard)); it != children.end()) route.wildcard = it->second;
  route.hashed = children.size() > kListed + (route.wildcard != kNoChild);
  if (!route.hashed) {
    for (const auto& [key, child] : children) {
      if (key == kWildcard) continue;
      Key& k = keys_.emplace_back();
      k.size = static_cast<uint32_t>(key.size());
      k.child = child;
      char head[16] = {};
      std::memcpy(head, key.data(), std::min<size_t>(key.size(), 16));
      std::memcpy(k.word, head, 16);
      k.bytes = key.data();
    }
  }
  route.end = static_cast<uint32_t>(keys_.size());
  routes_.push_back(route);
  return slot = static_cast<uint32_t>(routes_.size());
}

std::optional<NodeIndex> LeafPlans::descend(const TokenizedText& tokens) {
  const uint64_t n = tokens.size();
  const std::optional<NodeIndex> root = miner_->root(n);
  if (!root) return std::nullopt;
  NodeIndex node = *root;
  const uint64_t levels = miner_->levels(n);
  const char* base = tokens.text.data();
  const char* text_end = base + tokens.text.size();
  for (uint64_t i = 0; i < levels; ++i) {
    const Route& route = routes_[route_of(node) - 1];
    const std::string_view tok = tokens.token(i);
    NodeIndex next = kNoChild;
    if (route.hashed) {
      const auto& children = miner_->nodes()[node].children;
      if (!has_digit(tok)) {
        if (auto it = children.find(hkey(tok)); it != children.end()) next = it->second;
      }
    } else if (route.first != route.end && !has_digit(tok)) {
      const char* r = tok.data();
      const bool wide = text_end - r >= 16;
      for (const Key *k = keys_.data() + route.first, *end = keys_.data() + route.end; k != end; ++k) {
        if (k->size != tok.size()) continue;
        const bool equal = k->size <= 16 && wide ? prefix_equal16(k->word[0], k->word[1], r, kPrefixMasks[k->size])
                                                 : short_equal(k->bytes, r, k->size);
        if (equal) {
          next = k->child;
          break;
        }
      }
    }
    if (next == kNoChild) next = route.wildcard;
    if (next == kNoChild) return std::nullopt;
    node = next;
  }
  return node;
}

std::optional<TemplateId> LeafPlans::search(const TokenizedText& tokens, bool& fits) {
  fits = false;
  const std::optional<NodeIndex> leaf = descend(tokens);
  if (!leaf) return std::nullopt;
  const size_t n = tokens.size();
  const uint32_t at = plan_of(*leaf, n);
  if (at == kNoPlan) return miner_->search(tokens);
  const Plan& plan = plans_[at - 1];

  // Every template's score, a byte each: templates 0-7 in `lo`, 8-15 in `hi`.
  const char* base = tokens.text.data();
  const char* text_end = base + tokens.text.size();
  const Span* spans = tokens.spans.data();
  uint64_t lo = 0, hi = 0;
  for (const Entry *e = entries_.data() + plan.first, *end = entries_.data() + plan.end; e != end; ++e) {
    const Span s = spans[e->position];
    if (s.size() != e->size) continue;
    const char* r = base + s.start;
    const bool equal = e->size <= 16 && text_end - r >= 16 ? prefix_equal16(e->word[0], e->word[1], r, e->mask)
                                                           : short_equal(e->bytes, r, e->size);
    if (equal) {
      lo += e->lanes[0];
      hi += e->lanes[1];
    }
  }

  // The walk's selection from the scores: in walk order, a template reaching the bar
  // (the required score, then the best score so far) is taken on a higher score, then
  // more wildcards, then a lower id; a perfect match ends the walk.
  Best best;
  uint64_t bar = plan.required;
  for (uint32_t i = 0; i < plan.count; ++i) {
    const uint64_t score = ((i < 8 ? lo : hi) >> (8 * (i % 8))) & 0xff;
    if (score < bar) continue;
    const uint32_t w = plan.wildcards[i];
    if (best.take(plan.ids[i], score, w)) {
      bar = score;
      if (w == 0 && score == n) break;
    }
  }
  fits = best.found && best.score + best.wildcards == n;
  return best.selected();
}

}  // namespace tessera
