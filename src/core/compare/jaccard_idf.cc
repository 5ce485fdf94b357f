// IDF-weighted Jaccard matcher. Every token weighs 1 / its document frequency; a
// pair scores w(A∩B) / w(A∪B). With t > 0 a pair scoring at least t has
// w(A∩B) >= t * max(w(A), w(B)), so the tokens of either set ranked before the
// lowest-ranked shared token weigh at most (1 - t) of that set: a set's prefix ends
// at the first token that takes its accumulated weight past that remainder. A pair
// is skipped when the lighter set weighs less than t times the heavier. Both bounds
// carry the tolerance factor 0.999999999 and an absolute margin, so rounding in the
// sums never drops a pair that reaches t. Candidates are searched band by band from
// the top score down (assign_by_bands), each band with its own lower bound as t.
#include <algorithm>

#include "core/compare/kinds.hpp"

namespace tessera::compare {
namespace {

constexpr double kTolerance = 0.999999999;

// w(A∩B) / w(A∪B), both summed in rank order.
double idf_score(const TokenSets& sets, std::span<const uint32_t> a, std::span<const uint32_t> b) {
  double common = 0, all = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      all += sets.weight(a[i++]);
    } else if (b[j] < a[i]) {
      all += sets.weight(b[j++]);
    } else {
      const double w = sets.weight(a[i]);
      common += w;
      all += w;
      ++i, ++j;
    }
  }
  for (; i < a.size(); ++i) all += sets.weight(a[i]);
  for (; j < b.size(); ++j) all += sets.weight(b[j]);
  return all > 0 ? common / all : 0.0;
}

uint32_t weighted_prefix_length(const TokenSets& sets, std::span<const uint32_t> s, double total, double t) {
  const double remainder = (1 - kTolerance * t) * total + 1e-9 * total;
  double acc = 0;
  uint32_t k = 0;
  while (k < s.size()) {
    acc += sets.weight(s[k++]);
    if (acc > remainder) break;
  }
  return k;
}

}  // namespace

std::vector<TemplatePair> match_jaccard_idf(const TokenSets& sets, double t, CancelCheck* cancel,
                                        size_t max_batch) {
  if (!(t <= 1.0)) return {};
  std::vector<double> before_weight(sets.before_count());
  for (uint32_t i = 0; i < sets.before_count(); ++i) before_weight[i] = sets.weight(sets.before(i));
  std::vector<uint32_t> seen;
  const auto generate = [&](double lo, double hi, const Assignment& done, std::vector<Candidate>& out) {
    const bool all_pairs = lo <= 0;
    const PrefixIndex index(sets, [&](uint32_t i) -> uint32_t {
      const auto a = sets.before(i);
      if (done.before_used(i)) return 0;
      return all_pairs ? static_cast<uint32_t>(a.size()) : weighted_prefix_length(sets, a, before_weight[i], lo);
    });
    seen.assign(sets.before_count(), UINT32_MAX);
    for (uint32_t j = 0; j < sets.after_count(); ++j) {
      if ((cancel && cancel->stop()) || done.full(out)) return;
      if (done.after_used(j)) continue;
      const auto b = sets.after(j);
      const double wb = sets.weight(b);
      const uint32_t probe = all_pairs ? static_cast<uint32_t>(b.size()) : weighted_prefix_length(sets, b, wb, lo);
      for (uint32_t k = 0; k < probe; ++k) {
        for (const PrefixIndex::Posting& posting : index.postings(b[k])) {
          const uint32_t i = posting.set;
          if (seen[i] == j) continue;
          seen[i] = j;
          const double wa = before_weight[i];
          if (!all_pairs && std::min(wa, wb) < kTolerance * lo * std::max(wa, wb)) continue;
          const double score = idf_score(sets, sets.before(i), b);
          if ((all_pairs || score >= lo) && score < hi) out.push_back({score, i, j});
        }
      }
    }
  };
  return assign_by_bands(sets, t, 0, generate, cancel, max_batch);
}

}  // namespace tessera::compare
