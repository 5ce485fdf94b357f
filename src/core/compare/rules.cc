// rules matcher: each rule (left, right) pairs the unused before templates
// compatible with `left` with the unused after templates compatible with `right`,
// first with first, in index order, up to the shorter list; then the same with the
// sides swapped, so a rule holds in both directions. Rules apply in the given order
// and an earlier rule claims templates first.
#include <algorithm>

#include "core/compare/kinds.hpp"

namespace tessera::compare {
namespace {

// Unused templates compatible with `pattern`, ascending.
void compatible_unused(const PositionalTemplates& templates, std::span<const std::string_view> pattern,
                       const std::vector<uint8_t>& used, std::vector<uint32_t>& buffer, std::vector<uint32_t>& out) {
  out.clear();
  for (uint32_t i : templates.candidates(pattern, buffer))
    if (!used[i] && compatible(templates.tokens(i), pattern)) out.push_back(i);
}

}  // namespace

std::vector<TemplatePair> match_rules(const PositionalTemplates& before, const PositionalTemplates& after,
                                      const std::vector<Rule>& rules, CancelCheck* cancel) {
  std::vector<TemplatePair> pairs;
  std::vector<uint8_t> used_before(before.size()), used_after(after.size());
  std::vector<uint32_t> buffer, lefts, rights;
  std::vector<std::string_view> left, right;
  const auto apply = [&](std::span<const std::string_view> b_side, std::span<const std::string_view> a_side) {
    compatible_unused(before, b_side, used_before, buffer, lefts);
    compatible_unused(after, a_side, used_after, buffer, rights);
    const size_t n = std::min(lefts.size(), rights.size());
    for (size_t k = 0; k < n; ++k) {
      used_before[lefts[k]] = used_after[rights[k]] = 1;
      pairs.push_back({lefts[k], rights[k]});
    }
  };
  for (const auto& [l, r] : rules) {
    if (cancel && cancel->stop()) break;
    left.clear();
    right.clear();
    split_positional(l, left);
    split_positional(r, right);
    apply(left, right);
    apply(right, left);
  }
  std::sort(pairs.begin(), pairs.end(), [](const TemplatePair& x, const TemplatePair& y) {
    return x.before != y.before ? x.before < y.before : x.after < y.after;
  });
  return pairs;
}

}  // namespace tessera::compare
