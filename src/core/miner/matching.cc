#include "core/miner/matching.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/miner/scratch.hpp"
#include "core/miner/search.hpp"

namespace tessera {
namespace {

// Posting lists up to this length are walked as soon as they are looked up.
constexpr size_t kShortList = 16;

bool fits_exactly(const TokenSeq& t, const TokenizedText& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view tok = t[i];
    if (tok != kWildcard && tok != tokens.token(i)) return false;
  }
  return true;
}

std::optional<TemplateId> match_similar(const Miner& miner, const TokenizedText& tokens) {
  if (auto found = miner.search(tokens)) return found;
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
    } else if (postings.size() > kShortList) {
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

}  // namespace

MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact) {
  MatchOutcome out;
  out.tokens = tokens.size();
  const std::optional<TemplateId> found = exact ? match_exact(miner, tokens) : match_similar(miner, tokens);
  if (found) {
    out.matched = true;
    out.id = *found;
  }
  return out;
}

}  // namespace tessera
