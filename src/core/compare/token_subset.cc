// token_subset matcher: an after template pairs with an unused before template of
// the same token count when one of the two generalises the other position by
// position ("<*>" or the same token everywhere on the general side). Among those the
// wildcard count closest to the after template's wins, then the lowest before index.
// After templates are served in index order, so an earlier one takes the best
// before template first.
#include <cstdlib>

#include "core/compare/kinds.hpp"

namespace tessera::compare {
namespace {

// Every position holds "<*>" in `general` or the same token in both.
bool generalises(std::span<const std::string_view> general, std::span<const std::string_view> specific) {
  for (size_t k = 0; k < general.size(); ++k)
    if (general[k] != kWildcard && general[k] != specific[k]) return false;
  return true;
}

}  // namespace

std::vector<TemplatePair> match_token_subset(const PositionalTemplates& before, const PositionalTemplates& after,
                                             CancelCheck* cancel) {
  std::vector<TemplatePair> pairs;
  std::vector<uint8_t> used(before.size());
  std::vector<uint32_t> buffer;
  for (uint32_t j = 0; j < after.size(); ++j) {
    if (cancel && cancel->stop()) break;
    const auto t = after.tokens(j);
    const int64_t wild = after.wildcards(j);
    bool found = false;
    uint32_t best = 0;
    int64_t best_diff = 0;
    // Candidates come in ascending order, so a strict improvement keeps the lowest
    // index on a tie.
    for (uint32_t i : before.candidates(t, buffer)) {
      if (used[i]) continue;
      const auto b = before.tokens(i);
      if (!generalises(b, t) && !generalises(t, b)) continue;
      const int64_t diff = std::llabs(static_cast<int64_t>(before.wildcards(i)) - wild);
      if (!found || diff < best_diff) {
        found = true;
        best = i;
        best_diff = diff;
      }
    }
    if (!found) continue;
    used[best] = 1;
    pairs.push_back({best, j});
  }
  return pairs;
}

}  // namespace tessera::compare
