// Token sets of two template lists, and the pieces that the set-based matchers
// (jaccard, jaccard_idf, overlap) share: the rank order of tokens, the inverted
// index of set prefixes and the greedy assignment of scored candidates.
//
// A template text is cut at runs of Unicode white space; empty pieces are dropped
// and duplicates removed, and "<*>" is an ordinary member. Every token gets a rank:
// rarest first by document frequency (the number of templates, over both lists,
// whose set holds it), equal frequencies in order of first appearance (before texts,
// then after texts, tokens in text order). A set is stored as its sorted ranks, so
// the rare tokens come first: the prefix filter indexes only a set's first tokens,
// and those are the ones with short postings.
//
// Thread-safety: built once, then read-only; share freely.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace tessera::compare {

// A paired template: zero-based positions in the before and the after list.
struct TemplatePair {
  uint32_t before;
  uint32_t after;
  bool operator==(const TemplatePair&) const = default;
};

// Length in bytes of the Unicode white-space character that starts at text[i], or 0.
// Works on bytes: invalid UTF-8 is never white space.
size_t space_length(std::string_view text, size_t i);

// Calls fn(word) for every maximal run of non-white-space characters, in order.
template <class F>
void for_each_word(std::string_view text, F&& fn) {
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const size_t w = space_length(text, i);
    if (w == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) fn(text.substr(start, i - start));
    start = std::string_view::npos;
    i += w;
  }
  if (start != std::string_view::npos) fn(text.substr(start));
}

class TokenSets {
 public:
  // Builds the sets of every before and after text. The texts only need to live for
  // the call.
  static TokenSets build(std::span<const std::string_view> before, std::span<const std::string_view> after);

  uint32_t before_count() const { return n_before_; }
  uint32_t after_count() const { return n_after_; }
  // Sorted token ranks of one template.
  std::span<const uint32_t> before(uint32_t i) const { return set(i); }
  std::span<const uint32_t> after(uint32_t j) const { return set(n_before_ + j); }
  // Number of distinct tokens over both lists; ranks run from 0 to this minus 1.
  uint32_t token_count() const { return static_cast<uint32_t>(frequency_.size()); }
  uint32_t frequency(uint32_t rank) const { return frequency_[rank]; }
  // 1 / document frequency: the weight of jaccard_idf.
  double weight(uint32_t rank) const { return weight_[rank]; }
  // Sum of the weights of a set, added in rank order (the order every weighted sum
  // of the matchers uses, so equal sets give equal sums).
  double weight(std::span<const uint32_t> set) const {
    double w = 0;
    for (uint32_t r : set) w += weight_[r];
    return w;
  }

 private:
  std::span<const uint32_t> set(uint32_t k) const {
    return {ranks_.data() + offsets_[k], ranks_.data() + offsets_[k + 1]};
  }

  uint32_t n_before_ = 0;
  uint32_t n_after_ = 0;
  std::vector<uint32_t> offsets_;  // n_before + n_after + 1 entries into ranks_
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> frequency_;  // by rank
  std::vector<double> weight_;       // by rank
};

// Postings by token rank: for every rank the before sets (ascending) whose first
// `indexed(i)` tokens hold it, each with the token's position in the set. Built in
// two passes into one flat array.
//
// The positions give the positional filter: a probe that walks an after set's
// tokens in rank order meets a pair first at the lowest-ranked token the two sets
// share, so at most one more than the shorter of the two remainders after it can be
// shared, and the count of the rest starts there.
class PrefixIndex {
 public:
  struct Posting {
    uint32_t set;
    uint32_t position;
  };

  template <class Indexed>
  PrefixIndex(const TokenSets& sets, Indexed&& indexed) : start_(sets.token_count() + 1, 0) {
    const uint32_t n = sets.before_count();
    std::vector<uint32_t> len(n);
    for (uint32_t i = 0; i < n; ++i) {
      len[i] = indexed(i);
      auto s = sets.before(i);
      for (uint32_t k = 0; k < len[i]; ++k) ++start_[s[k] + 1];
    }
    for (size_t r = 1; r < start_.size(); ++r) start_[r] += start_[r - 1];
    items_.resize(start_.back());
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
      auto s = sets.before(i);
      for (uint32_t k = 0; k < len[i]; ++k) items_[fill[s[k]]++] = {i, k};
    }
  }

  std::span<const Posting> postings(uint32_t rank) const {
    return {items_.data() + start_[rank], items_.data() + start_[rank + 1]};
  }

 private:
  std::vector<uint32_t> start_;
  std::vector<Posting> items_;
};

// |A ∩ B| of two rank-sorted sets whose lowest-ranked shared token is a[pa] = b[pb]
// (the pair as a prefix probe first meets it), at least `need`: returns some count
// below `need` as soon as that is certain, without looking at the tokens before
// the shared one.
uint32_t common_from(std::span<const uint32_t> a, uint32_t pa, std::span<const uint32_t> b, uint32_t pb,
                     uint32_t need);

// |A ∩ B| of two rank-sorted sets. Stops as soon as `need` can no longer be reached
// and then returns some count below `need`; pass 0 to count in full.
uint32_t common_count(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t need);

// The smallest integer n with n >= x - 1e-9: the tolerant ceiling of the filters, so
// that a bound computed in floating point never exceeds the exact one.
inline uint32_t tolerant_ceil(double x) {
  const double c = std::ceil(x - 1e-9);
  if (!(c > 0)) return 0;
  if (c >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(c);
}

// The prefix filter's length for a set of `size` tokens at threshold t: a pair that
// needs ceil(t * size) shared tokens shares one among the first size - ceil(t * size)
// + 1 tokens (all of them at t = 0, at least one token of a non-empty set).
inline uint32_t prefix_length(size_t size, double t) {
  if (size == 0) return 0;
  const uint32_t need = tolerant_ceil(t * static_cast<double>(size));
  const uint32_t n = static_cast<uint32_t>(size);
  return need >= n ? 1 : need == 0 ? n : n - need + 1;
}

struct Candidate {
  double score;
  uint32_t before;
  uint32_t after;
};

// The greedy assignment: candidates are walked by score descending, then before and
// after index ascending, and each one whose templates are both still free is
// accepted. Candidates may arrive in batches of descending score ranges (see
// assign_by_bands): walking the batches in turn walks the whole sorted list.
//
// Interchangeable templates are handled as one. A token that only one template
// holds can never be shared, so it counts only towards that set's size (and, at the
// weight 1, towards its weight): two templates of one list that hold the same shared
// tokens and the same number of such unique ones score the same against every other
// template. They form a group, which one member stands for (see before_used and
// after_used); generators see the other members as used, and a candidate
// (score, i, j) of two such members stands for every pair of the two groups. Accepting walks those
// pairs in the sorted order without listing them: among candidates of equal score
// the walk goes by before index, and each free before template takes the lowest free
// after template of the groups its own group pairs with at that score. Templates
// that differ only in a number or an id the miner kept thus cost as much as one,
// however many they are.
class Assignment {
 public:
  // `max_batch` bounds the candidates generated at once (see assign_by_bands).
  // `group` false keeps every template on its own.
  Assignment(const TokenSets& sets, size_t max_batch, bool group = true);

  // False only for the template that stands for its group in the generators: for a
  // before group its first member, as long as the group has a free member in the
  // window (before templates outside the window count as used: generating candidates
  // for a range of before templates at a time); for an after group its lowest free
  // member, so that walking the after templates by index meets the groups in the
  // order in which the walk would take them.
  bool before_used(uint32_t i) const;
  bool after_used(uint32_t j) const {
    const uint32_t h = after_.group[j];
    return after_.next[h] == after_.start[h + 1] || after_.members[after_.next[h]] != j;
  }
  void set_window(uint32_t start, uint32_t end) {
    window_start_ = start;
    window_end_ = end;
  }
  // A generator stops adding once this is true; it may overshoot by the
  // candidates of one after template.
  bool full(const std::vector<Candidate>& batch) const { return batch.size() >= max_batch_; }

  // Sorts one batch, every score of which lies below every score of the batches
  // before it, and accepts greedily.
  void accept(std::vector<Candidate>& batch);

  // Takes the candidates so far to be every pair of the two lists that shares a
  // token (the others all score 0; only sets of at least `min_size` tokens take
  // part) and walks the zero-score pairs in their sorted order: each still free
  // before template, ascending, pairs with the lowest free after template. This is
  // the all-pairs result of a threshold at or below 0 without listing every pair.
  void fill_zero(uint32_t min_size);

  // The accepted pairs sorted by before index.
  std::vector<TemplatePair> pairs() &&;

 private:
  // The groups of one list, numbered in the order of their first members.
  struct Side {
    std::vector<uint32_t> group;    // by template
    std::vector<uint32_t> first;    // by group: its lowest template
    std::vector<uint32_t> start;    // by group, one more entry: its members in `members`
    std::vector<uint32_t> members;  // ascending within a group
    std::vector<uint32_t> next;     // by group: position of its lowest free member
    std::vector<uint8_t> used;      // by template

    void build(const TokenSets& sets, bool before, bool group_them);
    void take(uint32_t k);
  };

  const TokenSets& sets_;
  Side before_, after_;
  uint32_t window_start_ = 0, window_end_;
  size_t max_batch_;
  std::vector<TemplatePair> pairs_;
};

// Candidates held at once by the set matchers: 4 Mi of 16 bytes, 64 MiB.
inline constexpr size_t kMaxCandidateBatch = size_t{1} << 22;

// Lower bounds of the score bands for a threshold t, strictly decreasing and ending
// with t: 1, then those of 1 - 1/32, 1 - 1/16, 1 - 1/8, 0.75, 0.5 and 0.25 that lie
// above t, then t. The gaps below 1 double: similar templates usually pair in the
// top bands, where the prefixes are short (a band's lower bound is what sets the
// prefix length), and a pass over the templates still free costs about what its
// prefixes hold, so halving the distance to 1 keeps the passes' total near that of
// the last one.
std::vector<double> score_bands(double t);

// Runs the greedy assignment band by band, from the top score down: the candidates
// with scores in [lo, hi) come from `generate(lo, hi, assignment, out)`, which skips
// templates that the assignment has already used. A candidate with a used template
// would be rejected anyway, so the result equals the greedy walk over all candidates
// at once; but the high bands have tight filters, and once a template is taken its
// many lower-scoring candidates are never generated, verified or sorted.
//
// A band with lo <= 0 (only the last one, when t <= 0) lists every pair of free
// templates that shares a token; Assignment::fill_zero(min_size) then adds the
// pairs that score 0. Returns the pairs sorted by before index.
//
// `cancel` (may be null) is the caller's; once it has stopped, nothing more is
// generated and the pairs so far are returned.
//
// Memory: a batch holds at most `max_batch` candidates (and the overshoot of one
// after template). A score range whose candidates do not fit is split at the median
// of the scores collected so far and walked from the top part down; a range that
// holds a single score is walked by ranges of before templates, since candidates of
// equal score are walked by before index: each range is generated on its own, and
// halved until it fits (a single before template's first candidates, by after
// index, are the ones the walk takes). Splits cost another generation pass each,
// never more memory.
template <class Generate>
std::vector<TemplatePair> assign_by_bands(const TokenSets& sets, double t, uint32_t min_size, Generate&& generate,
                                          CancelCheck* cancel = nullptr,
                                          size_t max_batch = kMaxCandidateBatch) {
  Assignment assignment(sets, max_batch);
  std::vector<Candidate> batch;
  struct Range {
    double lo, hi;
  };
  std::vector<Range> todo;  // the back is walked next
  const auto stopped = [&] { return cancel && cancel->stop(); };
  const auto walk_single_score = [&](Range r) {
    const uint32_t n = sets.before_count();
    uint32_t start = 0, width = n;
    while (start < n && !stopped()) {
      const uint32_t end = start + std::min(width, n - start);
      assignment.set_window(start, end);
      batch.clear();
      generate(r.lo, r.hi, assignment, batch);
      if (assignment.full(batch) && end - start > 1) {
        width = (end - start) / 2;
        continue;
      }
      assignment.accept(batch);
      start = end;
    }
    assignment.set_window(0, n);
  };
  double hi = std::numeric_limits<double>::infinity();
  for (double lo : score_bands(t)) {
    todo.push_back({lo, hi});
    while (!todo.empty()) {
      if (stopped()) return std::move(assignment).pairs();
      const Range r = todo.back();
      todo.pop_back();
      batch.clear();
      generate(r.lo, r.hi, assignment, batch);
      if (!assignment.full(batch)) {
        assignment.accept(batch);
        continue;
      }
      auto mid = batch.begin() + static_cast<ptrdiff_t>(batch.size() / 2);
      std::nth_element(batch.begin(), mid, batch.end(),
                       [](const Candidate& x, const Candidate& y) { return x.score < y.score; });
      const double m = mid->score;
      const double above = std::nextafter(r.lo, std::numeric_limits<double>::infinity());
      if (m > r.lo) {
        todo.push_back({r.lo, m});
        todo.push_back({m, r.hi});
      } else if (above < r.hi) {
        todo.push_back({r.lo, above});
        todo.push_back({above, r.hi});
      } else {
        walk_single_score(r);
      }
    }
    hi = lo;
  }
  if (t <= 0) assignment.fill_zero(min_size);
  return std::move(assignment).pairs();
}

}  // namespace tessera::compare
