/*
 * Sorts the templates of two runs into changed, unchanged, new and disappeared. Templates with a
 * zero count are ignored on both sides. Texts identical on both sides pair first, and only the
 * leftovers on both sides go to the named matcher. Each pair is scored by the ratio of its two
 * shares of the run totals. A pair is reported as changed when both its larger count and its
 * factor reach the settings' thresholds. Leftovers the matcher does not pair become new or
 * disappeared, but only when their count reaches min_new_count.
 */
#include "core/compare/classify.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>

namespace tessera::compare {
namespace {

// An empty run gives a share of 0 rather than dividing by zero.
double share(uint64_t count, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// IEEE total order as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<int64_t>(x);
  // For negative doubles this flips every bit but the sign, so more-negative values get smaller
  // keys. For example, -0.0 has the bits of INT64_MIN and maps to -1, just below +0.0 at 0. The
  // keys order even NaN, so the sort's comparator stays consistent.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The factor and larger count are kept only for sorting, and are dropped when copied into the
// result.
struct Scored {
  ChangedTemplate change;
  double factor;
  uint64_t larger;
};

}  // namespace

Result<Classification> classify_runs(const RunColumns& before, const RunColumns& after,
                                     const ClassifySettings& settings, CancelCheck* cancel) {
  if (before.texts.size() != before.counts.size() || after.texts.size() != after.counts.size())
    return EngineError::message("every template needs a text and a count");
  TESSERA_TRY_ASSIGN(const Matcher matcher,
                     Matcher::from_name(settings.matcher, settings.threshold, settings.rules));

  // Identical texts pair first. If a text occurs twice among the present after
  // templates, the later one is the one paired.
  absl::flat_hash_map<std::string_view, uint32_t> after_by_text;
  for (uint32_t j = 0; j < after.texts.size(); ++j)
    if (after.counts[j] > 0) after_by_text.insert_or_assign(after.texts[j], j);
  std::vector<uint8_t> after_paired(after.texts.size());
  std::vector<TemplatePair> pairs;
  std::vector<uint32_t> before_only, after_only;
  // Two before templates with one text both pair with the same after template.
  for (uint32_t i = 0; i < before.texts.size(); ++i) {
    if (before.counts[i] == 0) continue;
    auto it = after_by_text.find(before.texts[i]);
    if (it == after_by_text.end()) {
      before_only.push_back(i);
      continue;
    }
    pairs.push_back({i, it->second});
    after_paired[it->second] = 1;
  }
  for (uint32_t j = 0; j < after.texts.size(); ++j)
    if (after.counts[j] > 0 && !after_paired[j]) after_only.push_back(j);

  // The templates left on both sides go to the matcher.
  std::vector<uint8_t> before_matched(before_only.size()), after_matched(after_only.size());
  if (!before_only.empty() && !after_only.empty()) {
    std::vector<std::string_view> b, a;
    b.reserve(before_only.size());
    a.reserve(after_only.size());
    for (uint32_t i : before_only) b.push_back(before.texts[i]);
    for (uint32_t j : after_only) a.push_back(after.texts[j]);
    // The matcher's indices refer to b and a, and are mapped back through before_only and
    // after_only below.
    const std::vector<TemplatePair> matched = matcher.match(b, a, cancel);
    if (cancel && cancel->stopped()) return EngineError::cancelled();
    for (const auto& p : matched) {
      pairs.push_back({before_only[p.before], after_only[p.after]});
      before_matched[p.before] = after_matched[p.after] = 1;
    }
  }

  Classification out;
  std::vector<Scored> changed;
  for (const auto& p : pairs) {
    const uint64_t bc = before.counts[p.before], ac = after.counts[p.after];
    const double bs = share(bc, before.total), as = share(ac, after.total);
    std::optional<double> ratio;
    // after share / before share, taken from the counts in one division so that an
    // exact tripling gives 3.0 rather than 0.3 / 0.1 = 2.9999999999999996.
    if (bs > 0 && bc > 0 && ac > 0)
      ratio = after.total == 0 ? 0.0
                               : (static_cast<double>(ac) * static_cast<double>(before.total)) /
                                     (static_cast<double>(bc) * static_cast<double>(after.total));
    // A halving counts like a doubling; an undefined or zero ratio is no change.
    const double factor = ratio && *ratio != 0 ? std::max(*ratio, 1 / *ratio) : 1.0;
    const uint64_t larger = std::max(bc, ac);
    // Example: with min_count 5 and ratio 2, counts 2 and 4 have a factor of 2 but a larger count
    // of 4, so the pair is unchanged.
    if (larger >= settings.min_count && factor >= settings.ratio) {
      changed.push_back({{p.before, p.after, bs, as, ratio}, factor, larger});
    } else {
      ++out.unchanged;
    }
  }
  // Ties are broken by the larger count, then by after text. Stable sorting keeps the order of
  // pairs whose texts are also equal.
  std::stable_sort(changed.begin(), changed.end(), [&](const Scored& x, const Scored& y) {
    const int64_t fx = total_order_key(x.factor), fy = total_order_key(y.factor);
    if (fx != fy) return fx > fy;
    if (x.larger != y.larger) return x.larger > y.larger;
    return after.texts[x.change.after] < after.texts[y.change.after];
  });
  out.changed.reserve(changed.size());
  for (const auto& c : changed) out.changed.push_back(c.change);

  // Unmatched one-run templates, most records first, then by text (byte order).
  const auto unmatched = [&](const RunColumns& run, const std::vector<uint32_t>& only,
                             const std::vector<uint8_t>& matched) {
    std::vector<uint32_t> list;
    for (size_t k = 0; k < only.size(); ++k)
      if (!matched[k] && run.counts[only[k]] >= settings.min_new_count) list.push_back(only[k]);
    std::stable_sort(list.begin(), list.end(), [&](uint32_t x, uint32_t y) {
      if (run.counts[x] != run.counts[y]) return run.counts[x] > run.counts[y];
      return run.texts[x] < run.texts[y];
    });
    return list;
  };
  out.new_templates = unmatched(after, after_only, after_matched);
  out.disappeared = unmatched(before, before_only, before_matched);
  return out;
}

}  // namespace tessera::compare
