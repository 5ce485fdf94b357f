// Jaccard matcher. A pair scoring at least t > 0 shares at least
// ceil(t * max(|A|, |B|)) tokens, so (prefix filter) the lowest-ranked shared token
// lies within the first |X| - ceil(t * |X|) + 1 tokens of either set: only those are
// indexed for the before sets and probed for the after sets. A pair then needs
// min/max size of at least t, and its intersection count stops once the overlap
// that the threshold requires, ceil((|A| + |B|) * t / (1 + t)), is out of reach;
// it starts at the token where the probe met the pair (the positional filter of
// PrefixIndex), which alone often shows the overlap out of reach.
// Candidates are searched band by band from the top score down (assign_by_bands),
// each band with its own lower bound as t.
#include <algorithm>

#include "core/compare/kinds.hpp"

namespace tessera::compare {
namespace {

double jaccard_score(uint32_t common, size_t a, size_t b) {
  const size_t all = a + b - common;
  return all == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(all);
}

}  // namespace

std::vector<TemplatePair> match_jaccard(const TokenSets& sets, double t, CancelCheck* cancel,
                                        size_t max_batch) {
  if (!(t <= 1.0)) return {};
  std::vector<uint32_t> seen;
  const auto generate = [&](double lo, double hi, const Assignment& done, std::vector<Candidate>& out) {
    const bool all_pairs = lo <= 0;
    const PrefixIndex index(sets, [&](uint32_t i) -> uint32_t {
      const size_t n = sets.before(i).size();
      if (done.before_used(i)) return 0;
      return all_pairs ? static_cast<uint32_t>(n) : prefix_length(n, lo);
    });
    seen.assign(sets.before_count(), UINT32_MAX);
    for (uint32_t j = 0; j < sets.after_count(); ++j) {
      if ((cancel && cancel->stop()) || done.full(out)) return;
      if (done.after_used(j)) continue;
      const auto b = sets.after(j);
      const uint32_t probe = all_pairs ? static_cast<uint32_t>(b.size()) : prefix_length(b.size(), lo);
      for (uint32_t k = 0; k < probe; ++k) {
        for (const PrefixIndex::Posting& posting : index.postings(b[k])) {
          const uint32_t i = posting.set;
          if (seen[i] == j) continue;
          seen[i] = j;
          const auto a = sets.before(i);
          uint32_t need = 0;
          if (!all_pairs) {
            const size_t small = std::min(a.size(), b.size()), large = std::max(a.size(), b.size());
            if (static_cast<double>(small) / static_cast<double>(large) < lo) continue;
            need = tolerant_ceil(static_cast<double>(a.size() + b.size()) * lo / (1 + lo));
          }
          const uint32_t common = common_from(a, posting.position, b, k, need);
          if (common < need) continue;
          const double score = jaccard_score(common, a.size(), b.size());
          if ((all_pairs || score >= lo) && score < hi) out.push_back({score, i, j});
        }
      }
    }
  };
  return assign_by_bands(sets, t, 0, generate, cancel, max_batch);
}

}  // namespace tessera::compare
