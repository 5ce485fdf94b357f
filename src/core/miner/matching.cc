#include "core/miner/matching.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/miner/scratch.hpp"
#include "core/miner/search.hpp"

namespace tessera {
namespace {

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
  for (size_t p = 0; p < n; ++p) {
    const auto& map = index.positions[p];
    auto it = map.find(hkey(tokens.token(p)));
    if (it != map.end())
      pairs.push_back({static_cast<uint32_t>(it->second.size()), static_cast<uint32_t>(p), &it->second});
  }
  // Longest first; the three longest lists are not walked.
  const size_t skipped = std::min<size_t>(3, pairs.size());
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(skipped), pairs.end(),
                    [](const IndexPair& a, const IndexPair& b) {
                      return a.length > b.length || (a.length == b.length && a.position < b.position);
                    });
  for (size_t k = skipped; k < pairs.size(); ++k) {
    const size_t p = pairs[k].position;
    const std::string_view tok = tokens.token(p);
    for (TemplateId id : *pairs[k].postings)
      if (table[id].tokens[p] == tok) scratch.first_visit(id);
  }
  // A fit with at most 3 constants has each of them at one of the keyed positions; if
  // none of those was walked, all lie among the skipped ones, and the few-constants
  // index leads to it from any of them.
  for (size_t k = 0; k < skipped; ++k) {
    const size_t p = pairs[k].position;
    const auto& map = few.by_token.positions[p];
    auto it = map.find(hkey(tokens.token(p)));
    if (it == map.end()) continue;
    for (TemplateId id : it->second) scratch.first_visit(id);
  }
  for (TemplateId id : few.no_constants) scratch.first_visit(id);
  for (TemplateId id : scratch.touched()) consider(id);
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
