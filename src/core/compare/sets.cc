#include "core/compare/sets.hpp"

#include <absl/container/flat_hash_map.h>

#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessera::compare {

size_t space_length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  const Utf8Char ch = decode_utf8(text, i);
  return ch.valid && is_white_space(ch.cp) ? ch.len : 0;
}

TokenSets TokenSets::build(std::span<const std::string_view> before, std::span<const std::string_view> after) {
  TokenSets s;
  s.n_before_ = static_cast<uint32_t>(before.size());
  s.n_after_ = static_cast<uint32_t>(after.size());
  const size_t n = before.size() + after.size();
  s.offsets_.reserve(n + 1);
  s.offsets_.push_back(0);

  // Token ids in order of first appearance; document frequency by id.
  absl::flat_hash_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> df;
  const auto add = [&](std::string_view text) {
    const size_t begin = s.ranks_.size();
    for_each_word(text, [&](std::string_view word) {
      auto [it, fresh] = ids.try_emplace(word, static_cast<uint32_t>(df.size()));
      if (fresh) df.push_back(0);
      s.ranks_.push_back(it->second);
    });
    auto first = s.ranks_.begin() + static_cast<ptrdiff_t>(begin);
    std::sort(first, s.ranks_.end());
    s.ranks_.erase(std::unique(first, s.ranks_.end()), s.ranks_.end());
    for (auto it = first; it != s.ranks_.end(); ++it) ++df[*it];
    s.offsets_.push_back(static_cast<uint32_t>(s.ranks_.size()));
  };
  for (auto t : before) add(t);
  for (auto t : after) add(t);

  // Rarest first; ids already follow first appearance, so they break the ties.
  std::vector<uint32_t> order(df.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return df[a] != df[b] ? df[a] < df[b] : a < b; });
  std::vector<uint32_t> rank_of(df.size());
  s.frequency_.resize(df.size());
  s.weight_.resize(df.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    rank_of[order[r]] = r;
    s.frequency_[r] = df[order[r]];
    s.weight_[r] = 1.0 / static_cast<double>(df[order[r]]);
  }
  for (auto& id : s.ranks_) id = rank_of[id];
  for (size_t k = 0; k < n; ++k)
    std::sort(s.ranks_.begin() + s.offsets_[k], s.ranks_.begin() + s.offsets_[k + 1]);
  return s;
}

uint32_t common_count(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t need) {
  size_t i = 0, j = 0;
  uint32_t c = 0;
  while (i < a.size() && j < b.size()) {
    if (c + std::min(a.size() - i, b.size() - j) < need) return c;
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++c, ++i, ++j;
    }
  }
  return c;
}

uint32_t common_from(std::span<const uint32_t> a, uint32_t pa, std::span<const uint32_t> b, uint32_t pb,
                     uint32_t need) {
  const size_t most = 1 + std::min(a.size() - pa - 1, b.size() - pb - 1);
  if (most < need) return 0;
  return 1 + common_count(a.subspan(pa + 1), b.subspan(pb + 1), need > 0 ? need - 1 : 0);
}

void Assignment::accept(std::vector<Candidate>& batch) {
  // Scores are finite and never negative, so the plain comparison is the total order.
  std::sort(batch.begin(), batch.end(), [](const Candidate& x, const Candidate& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.before != y.before) return x.before < y.before;
    return x.after < y.after;
  });
  for (const auto& c : batch) {
    if (used_before_[c.before] || used_after_[c.after]) continue;
    used_before_[c.before] = used_after_[c.after] = 1;
    pairs_.push_back({c.before, c.after});
  }
}

void Assignment::fill_zero(uint32_t min_size) {
  // Every free before/after pair left shares no token (a shared token scores above 0
  // and both were free when that candidate was walked), so all of them score 0.
  uint32_t j = 0;
  for (uint32_t i = 0; i < sets_.before_count(); ++i) {
    if (used_before_[i] || sets_.before(i).size() < min_size) continue;
    while (j < sets_.after_count() && (used_after_[j] || sets_.after(j).size() < min_size)) ++j;
    if (j == sets_.after_count()) break;
    used_before_[i] = used_after_[j] = 1;
    pairs_.push_back({i, j});
  }
}

std::vector<TemplatePair> Assignment::pairs() && {
  std::sort(pairs_.begin(), pairs_.end(), [](const TemplatePair& x, const TemplatePair& y) {
    return x.before != y.before ? x.before < y.before : x.after < y.after;
  });
  return std::move(pairs_);
}

std::vector<double> score_bands(double t) {
  std::vector<double> lows = {1.0};
  for (double v : {0.96875, 0.9375, 0.875, 0.75, 0.5, 0.25})
    if (v > t) lows.push_back(v);
  if (t < lows.back()) lows.push_back(t);
  return lows;
}

}  // namespace tessera::compare
