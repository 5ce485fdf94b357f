/*
 * Cuts template texts into positional tokens and indexes them so that a pattern is only checked
 * against a few templates. The constructor keeps all tokens in one flat vector with per-template
 * offsets and wildcard counts. It then fills two maps: one from token count to template indices,
 * one from (count, position, token) to template indices. candidates narrows a pattern's lookup
 * through these maps, and compatible makes the exact check on what remains.
 */
#include "core/compare/positional.hpp"

#include <algorithm>
#include <iterator>

namespace tessera::compare {

// For example "a <*> c" fits "a b c", but never "a b" or "a b d".
bool compatible(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k] && a[k] != kWildcard && b[k] != kWildcard) return false;
  return true;
}

void split_positional(std::string_view text, std::vector<std::string_view>& out) {
  // An empty text has no tokens, while " " gives two empty tokens: one before the space and one
  // after it.
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(' ', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

PositionalTemplates::PositionalTemplates(std::span<const std::string_view> texts) {
  offsets_.reserve(texts.size() + 1);
  offsets_.push_back(0);
  wildcards_.reserve(texts.size());
  for (auto text : texts) {
    const size_t first = tokens_.size();
    split_positional(text, tokens_);
    // Counts only the tokens just appended for this text.
    const auto wild = static_cast<uint32_t>(std::count(tokens_.begin() + static_cast<ptrdiff_t>(first), tokens_.end(), kWildcard));
    offsets_.push_back(static_cast<uint32_t>(tokens_.size()));
    wildcards_.push_back(wild);
  }
  // The index lists fill in ascending template order, which candidates relies on when it merges
  // two of them.
  for (uint32_t i = 0; i < size(); ++i) {
    const auto toks = tokens(i);
    const auto n = static_cast<uint32_t>(toks.size());
    by_count_[n].push_back(i);
    for (uint32_t k = 0; k < n; ++k) by_token_[Key{n, k, toks[k]}].push_back(i);
  }
}

std::span<const uint32_t> PositionalTemplates::find(const Key& key) const {
  auto it = by_token_.find(key);
  if (it == by_token_.end()) return {};
  return it->second;
}

std::span<const uint32_t> PositionalTemplates::candidates(std::span<const std::string_view> pattern,
                                                          std::vector<uint32_t>& out) const {
  const auto n = static_cast<uint32_t>(pattern.size());
  auto group = by_count_.find(n);
  if (group == by_count_.end()) return {};
  std::span<const uint32_t> best_token, best_wild;
  size_t best = group->second.size();
  bool narrowed = false;
  // Wildcard positions are skipped because any token fits there. The first constant position is
  // always taken, even when its lists are no shorter than the whole group.
  for (uint32_t k = 0; k < n; ++k) {
    if (pattern[k] == kWildcard) continue;
    const auto token = find(Key{n, k, pattern[k]});
    const auto wild = find(Key{n, k, kWildcard});
    if (!narrowed || token.size() + wild.size() < best) {
      best = token.size() + wild.size();
      best_token = token;
      best_wild = wild;
      narrowed = true;
    }
  }
  // A pattern made only of wildcards, or with no tokens at all, gets every template of its token
  // count.
  if (!narrowed) return group->second;
  // A template has one token per position, so the two lists are disjoint.
  out.clear();
  // Merging two ascending lists keeps them ascending, for example [2, 7] and [4] give [2, 4, 7].
  std::merge(best_token.begin(), best_token.end(), best_wild.begin(), best_wild.end(), std::back_inserter(out));
  return out;
}

}  // namespace tessera::compare
