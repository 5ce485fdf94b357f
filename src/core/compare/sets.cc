#include "core/compare/sets.hpp"

#include <absl/container/flat_hash_map.h>

#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <utility>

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

namespace {

// The shared tokens of a set (its tokens held by more than one template: those past
// the unique ones, which rank first) and the number of unique ones.
struct GroupKey {
  std::span<const uint32_t> shared;
  size_t unique;

  bool operator==(const GroupKey& o) const {
    return unique == o.unique && std::equal(shared.begin(), shared.end(), o.shared.begin(), o.shared.end());
  }
  template <class H>
  friend H AbslHashValue(H h, const GroupKey& k) {
    return H::combine(H::combine_contiguous(std::move(h), k.shared.data(), k.shared.size()), k.shared.size(),
                      k.unique);
  }
};

}  // namespace

void Assignment::Side::build(const TokenSets& sets, bool before, bool group_them) {
  const uint32_t n = before ? sets.before_count() : sets.after_count();
  // Ranks below `unique_ranks` belong to tokens of document frequency 1.
  uint32_t unique_ranks = 0;
  while (unique_ranks < sets.token_count() && sets.frequency(unique_ranks) == 1) ++unique_ranks;
  group.resize(n);
  used.assign(n, 0);
  absl::flat_hash_map<GroupKey, uint32_t> ids;
  std::vector<uint32_t> size;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t g = static_cast<uint32_t>(first.size());
    if (group_them) {
      const auto s = before ? sets.before(k) : sets.after(k);
      const auto u = static_cast<size_t>(std::lower_bound(s.begin(), s.end(), unique_ranks) - s.begin());
      g = ids.try_emplace(GroupKey{s.subspan(u), u}, g).first->second;
    }
    if (g == first.size()) {
      first.push_back(k);
      size.push_back(0);
    }
    group[k] = g;
    ++size[g];
  }
  start.assign(first.size() + 1, 0);
  for (size_t g = 0; g < first.size(); ++g) start[g + 1] = start[g] + size[g];
  next.assign(start.begin(), start.end() - 1);
  members.resize(n);
  std::vector<uint32_t> fill = next;
  for (uint32_t k = 0; k < n; ++k) members[fill[group[k]]++] = k;
}

void Assignment::Side::take(uint32_t k) {
  used[k] = 1;
  const uint32_t g = group[k];
  while (next[g] < start[g + 1] && used[members[next[g]]]) ++next[g];
}

Assignment::Assignment(const TokenSets& sets, size_t max_batch, bool group)
    : sets_(sets), window_end_(sets.before_count()), max_batch_(max_batch) {
  before_.build(sets, true, group);
  after_.build(sets, false, group);
}

bool Assignment::before_used(uint32_t i) const {
  const uint32_t g = before_.group[i];
  if (before_.first[g] != i) return true;
  auto p = before_.members.begin() + before_.next[g];
  const auto end = before_.members.begin() + before_.start[g + 1];
  if (window_start_ > 0) p = std::lower_bound(p, end, window_start_);
  for (; p != end && *p < window_end_; ++p)
    if (!before_.used[*p]) return false;
  return true;
}

void Assignment::accept(std::vector<Candidate>& batch) {
  // Candidates name their groups from here on; sorting gathers the candidates of one
  // score and one before group into a run (the order of the runs and within them is
  // left to the heap below, which walks before templates by index). Scores are finite
  // and never negative, so the plain comparison is the total order.
  for (auto& c : batch) {
    c.before = before_.group[c.before];
    c.after = after_.group[c.after];
  }
  std::sort(batch.begin(), batch.end(), [](const Candidate& x, const Candidate& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.before != y.before) return x.before < y.before;
    return x.after < y.after;
  });
  // One score at a time: `runs` holds, for every before group, its candidates'
  // range; the heap yields the lowest free before template of those groups.
  struct Run {
    size_t begin, end;
    uint32_t group;
    uint32_t cursor;  // position in before_.members of the run's next member to try
  };
  std::vector<Run> runs;
  using Entry = std::pair<uint32_t, uint32_t>;  // (before template, run)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const auto next_member = [&](Run& run) {
    const uint32_t end = before_.start[run.group + 1];
    while (run.cursor < end && before_.used[before_.members[run.cursor]]) ++run.cursor;
    if (run.cursor == end || before_.members[run.cursor] >= window_end_) return;
    heap.push({before_.members[run.cursor], static_cast<uint32_t>(&run - runs.data())});
  };
  // Within a run the candidates form a heap of after groups keyed by their lowest
  // free member, kept in the `before` field (no longer needed: the run knows its
  // group). A key is refreshed only when it reaches the top: members are only ever
  // taken, so a stale key is never above the true one and the top, once fresh, is
  // the lowest free after template of all the run's groups.
  const auto lowest_free_after = [&](uint32_t h) {
    return after_.next[h] < after_.start[h + 1] ? after_.members[after_.next[h]] : UINT32_MAX;
  };
  const auto later = [](const Candidate& x, const Candidate& y) { return x.before > y.before; };
  const auto best_after = [&](Run& run) {
    while (run.end > run.begin) {
      const auto first = batch.begin() + static_cast<ptrdiff_t>(run.begin);
      const auto last = batch.begin() + static_cast<ptrdiff_t>(run.end);
      const uint32_t now = lowest_free_after(first->after);
      if (now == first->before) return now;
      std::pop_heap(first, last, later);
      if (now == UINT32_MAX) {
        --run.end;
        continue;
      }
      (last - 1)->before = now;
      std::push_heap(first, last, later);
    }
    return UINT32_MAX;
  };
  for (size_t lo = 0; lo < batch.size();) {
    size_t hi = lo;
    while (hi < batch.size() && batch[hi].score == batch[lo].score) ++hi;
    runs.clear();
    for (size_t k = lo; k < hi;) {
      size_t e = k;
      const uint32_t g = batch[k].before;
      while (e < hi && batch[e].before == g) ++e;
      const auto first = before_.members.begin() + before_.next[g];
      const auto last = before_.members.begin() + before_.start[g + 1];
      const auto from = window_start_ > 0 ? std::lower_bound(first, last, window_start_) : first;
      for (size_t c = k; c < e; ++c) batch[c].before = lowest_free_after(batch[c].after);
      std::make_heap(batch.begin() + static_cast<ptrdiff_t>(k), batch.begin() + static_cast<ptrdiff_t>(e), later);
      runs.push_back({k, e, g, static_cast<uint32_t>(from - before_.members.begin())});
      k = e;
    }
    for (auto& run : runs) next_member(run);
    while (!heap.empty()) {
      const auto [i, r] = heap.top();
      heap.pop();
      Run& run = runs[r];
      const uint32_t j = best_after(run);
      if (j == UINT32_MAX) continue;  // and so for every later member of the group
      before_.take(i);
      after_.take(j);
      pairs_.push_back({i, j});
      next_member(run);
    }
    lo = hi;
  }
}

void Assignment::fill_zero(uint32_t min_size) {
  // Every free before/after pair left shares no token (a shared token scores above 0
  // and both were free when that candidate was walked), so all of them score 0.
  uint32_t j = 0;
  for (uint32_t i = 0; i < sets_.before_count(); ++i) {
    if (before_.used[i] || sets_.before(i).size() < min_size) continue;
    while (j < sets_.after_count() && (after_.used[j] || sets_.after(j).size() < min_size)) ++j;
    if (j == sets_.after_count()) break;
    before_.take(i);
    after_.take(j);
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
