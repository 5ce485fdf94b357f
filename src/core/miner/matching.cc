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
  ScratchCounters& scratch = ScratchCounters::local();
  scratch.reset(table.size());
  std::vector<std::pair<size_t, size_t>> pairs;  // (posting length, position)
  for (size_t p = 0; p < n; ++p) {
    const auto& map = index.positions[p];
    auto it = map.find(hkey(tokens.token(p)));
    if (it != map.end()) pairs.emplace_back(it->second.size(), p);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t k = 3; k < pairs.size(); ++k) {
    const size_t p = pairs[k].second;
    for (TemplateId id : index.positions[p].find(hkey(tokens.token(p)))->second)
      if (table[id].tokens[p] == tokens.token(p)) scratch.count(id);
  }
  for (TemplateId id : entry->few_constants) scratch.count(id);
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
