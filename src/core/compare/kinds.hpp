// The pairing rules of the matcher kinds, one file each. `Matcher` (matcher.hpp)
// picks one; these are the algorithms behind it.
//
// The set-based kinds take the token sets of both lists and a threshold t. They
// never compare every pair: candidates come band by band from the top score down
// (assign_by_bands in sets.hpp), and within a band the prefix filter and the size
// filters drop only pairs that cannot reach the band's lower bound, so the result
// equals the all-pairs one. With t <= 0 every pair is a candidate; the pairs
// without a shared token all score 0 and are assigned in closed form
// (Assignment::fill_zero). A threshold above 1, or NaN, pairs nothing, since no
// score exceeds 1 and none is at least NaN.
//
// The positional kinds take the templates cut at single spaces (positional.hpp).
//
// All are pure functions of their inputs and never fail. Each takes an optional
// CancelCheck, ticked as it goes: once that has stopped, the kind returns early with
// a partial result, which the caller discards. The set-based kinds hold at most
// `max_batch` candidates at once (assign_by_bands); the result does not depend on it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare/positional.hpp"
#include "core/compare/sets.hpp"
#include "core/cancel.hpp"

namespace tessera::compare {

// |A∩B| / |A∪B| (0 for two empty sets) at least t. Pairs sorted by before index.
std::vector<TemplatePair> match_jaccard(const TokenSets& sets, double t, CancelCheck* cancel = nullptr,
                                        size_t max_batch = kMaxCandidateBatch);

// Weighted Jaccard with the weight 1 / document frequency: the weight of A∩B over the
// weight of A∪B (0 when that is not positive), both summed in rank order. Pairs
// sorted by before index.
std::vector<TemplatePair> match_jaccard_idf(const TokenSets& sets, double t, CancelCheck* cancel = nullptr,
                                        size_t max_batch = kMaxCandidateBatch);

// |A∩B| / min(|A|, |B|) at least t, among sets of at least 3 tokens. Pairs sorted by
// before index.
std::vector<TemplatePair> match_overlap(const TokenSets& sets, double t, CancelCheck* cancel = nullptr,
                                        size_t max_batch = kMaxCandidateBatch);

// Same token count, and one side generalises the other position by position; the
// closest wildcard count wins. Pairs in the order of their after indices.
std::vector<TemplatePair> match_token_subset(const PositionalTemplates& before, const PositionalTemplates& after,
                                             CancelCheck* cancel = nullptr);

// A rule (left, right): templates compatible with its two sides, paired in index
// order; then the rule the other way round. Pairs sorted by before index.
using Rule = std::pair<std::string, std::string>;
std::vector<TemplatePair> match_rules(const PositionalTemplates& before, const PositionalTemplates& after,
                                      const std::vector<Rule>& rules, CancelCheck* cancel = nullptr);

}  // namespace tessera::compare
