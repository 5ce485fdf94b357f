// Overlap matcher: |A∩B| / min(|A|, |B|), only sets of at least 3 tokens take part.
// A pair scoring at least t > 0 shares at least ceil(t * |S|) tokens, S the smaller
// set, so the lowest-ranked shared token lies within the first |S| - ceil(t * |S|) + 1
// tokens of S. Since S may be either side, two indexes of the before sets are
// probed: their own prefixes with every token of the after set (S is the before
// set), and all their tokens with the after set's own prefix (S is the after set).
// The intersection count stops once ceil(t * |S|) is out of reach.
//
// A small set reaches a high overlap with every larger set that holds its few
// tokens, so candidates can be many; searching band by band from the top score down
// (assign_by_bands) keeps a template that has been paired out of the lower bands.
#include <algorithm>

#include "core/compare/kinds.hpp"

namespace tessera::compare {
namespace {

constexpr uint32_t kMinSize = 3;

}  // namespace

std::vector<TemplatePair> match_overlap(const TokenSets& sets, double t, CancelCheck* cancel,
                                        size_t max_batch) {
  if (!(t <= 1.0)) return {};
  std::vector<uint32_t> seen;
  const auto generate = [&](double lo, double hi, const Assignment& done, std::vector<Candidate>& out) {
    const bool all_pairs = lo <= 0;
    const auto eligible = [&](uint32_t i) { return !done.before_used(i) && sets.before(i).size() >= kMinSize; };
    const PrefixIndex full(sets, [&](uint32_t i) -> uint32_t {
      return eligible(i) ? static_cast<uint32_t>(sets.before(i).size()) : 0;
    });
    const PrefixIndex own_prefix(sets, [&](uint32_t i) -> uint32_t {
      return all_pairs || !eligible(i) ? 0 : prefix_length(sets.before(i).size(), lo);
    });
    seen.assign(sets.before_count(), UINT32_MAX);
    // (i, j) first met at b[k], the token at position `posting.position` of A.
    const auto consider = [&](const PrefixIndex::Posting& posting, uint32_t j, std::span<const uint32_t> b,
                              uint32_t k) {
      const uint32_t i = posting.set;
      if (seen[i] == j) return;
      seen[i] = j;
      const auto a = sets.before(i);
      const size_t smaller = std::min(a.size(), b.size());
      const uint32_t need = all_pairs ? 0 : tolerant_ceil(lo * static_cast<double>(smaller));
      const uint32_t common = common_from(a, posting.position, b, k, need);
      if (common < need) return;
      const double score = static_cast<double>(common) / static_cast<double>(smaller);
      if ((all_pairs || score >= lo) && score < hi) out.push_back({score, i, j});
    };
    for (uint32_t j = 0; j < sets.after_count(); ++j) {
      if ((cancel && cancel->stop()) || done.full(out)) return;
      const auto b = sets.after(j);
      if (done.after_used(j) || b.size() < kMinSize) continue;
      const uint32_t size = static_cast<uint32_t>(b.size());
      if (all_pairs) {
        for (uint32_t k = 0; k < size; ++k)
          for (const auto& posting : full.postings(b[k])) consider(posting, j, b, k);
        continue;
      }
      // The before set is the smaller one (or as large): its own prefix meets B.
      for (uint32_t k = 0; k < size; ++k)
        for (const auto& posting : own_prefix.postings(b[k]))
          if (sets.before(posting.set).size() <= size) consider(posting, j, b, k);
      // The after set is the smaller one: B's own prefix meets A.
      const uint32_t probe = prefix_length(size, lo);
      for (uint32_t k = 0; k < probe; ++k)
        for (const auto& posting : full.postings(b[k]))
          if (sets.before(posting.set).size() > size) consider(posting, j, b, k);
    }
  };
  return assign_by_bands(sets, t, kMinSize, generate, cancel, max_batch);
}

}  // namespace tessera::compare
