// Folding the words of a template's "<*>" positions into their summaries, and the
// affixes shown from a summary (see affixes.hpp).
#include "core/miner/affixes.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tessera {
namespace {

// Punctuation a reader sees as a break between words: any but '_' and '-', which
// join the parts of one name ("container_12", "req-7f3a") as letters and digits do.
bool is_punct(unsigned char c) {
  if (c == '_' || c == '-') return false;
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
bool is_letter(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }

uint8_t class_of(unsigned char c) {
  return (is_digit(c) ? kAffixDigit : 0) | (is_punct(c) ? kAffixPunct : 0);
}
// The class of byte i of `w`; none past its end (a word that ends there has no byte
// of any class, which clears the bit every word must have).
uint8_t class_at(std::string_view w, size_t i) { return i < w.size() ? class_of(static_cast<unsigned char>(w[i])) : 0; }

// `words` with token i set to `word` (rebuilt: only when a position gains its first
// summary, not per record).
void set_word(TokenSeq& words, size_t i, std::string_view word) {
  TokenSeq out;
  out.reserve(words.size(), words.byte_size() - words[i].size() + word.size());
  for (size_t k = 0; k < words.size(); ++k) out.push(k == i ? word : words[k]);
  words = std::move(out);
}

bool at_top(const AffixFacts& f) { return f.kind == AffixFacts::kWords && f.prefix == 0 && f.suffix == 0; }
// The one form of the top.
void settle(AffixFacts& f) {
  if (f.prefix == 0 && f.suffix == 0) f = AffixFacts{.kind = AffixFacts::kWords};
}

// Makes room for n positions.
void ensure(Affixes& a, size_t n) {
  if (a.facts.size() == n) return;
  assert(a.facts.empty());
  a.facts.resize(n);
  TokenSeq words;
  words.reserve(n, 0);
  for (size_t k = 0; k < n; ++k) words.push({});
  a.words = std::move(words);
}

// The summary of `word` alone: its prefix up to its first mask token, its suffix
// from its last (the whole word when it holds none).
AffixFacts single(std::string_view word) {
  const MaskedPart m = masked_part(word);
  const size_t n = word.size();
  const size_t suffix = m.first == n ? n : n - m.end;
  return AffixFacts{.prefix = static_cast<uint32_t>(m.first),
                    .suffix = static_cast<uint32_t>(suffix),
                    .shortest = static_cast<uint32_t>(n),
                    .after = class_at(word, m.first),
                    .before = suffix < n ? class_of(static_cast<unsigned char>(word[n - suffix - 1])) : uint8_t{0},
                    .kind = AffixFacts::kWords};
}

// Joins a summary with prefix `p` of `b` (and the classes `b_after` after it) into
// `f`, whose prefix is read from `a`.
void join_prefix(AffixFacts& f, std::string_view a, std::string_view b, size_t p, uint8_t b_after) {
  const size_t lim = std::min<size_t>(f.prefix, p);
  size_t l = 0;
  while (l < lim && a[l] == b[l]) ++l;
  const uint8_t mine = l < f.prefix ? class_of(static_cast<unsigned char>(a[l])) : f.after;
  const uint8_t theirs = l < p ? class_of(static_cast<unsigned char>(b[l])) : b_after;
  f.prefix = static_cast<uint32_t>(l);
  f.after = mine & theirs;
}

// The same for the suffixes, read from the back of `a` and `b`.
void join_suffix(AffixFacts& f, std::string_view a, std::string_view b, size_t s, uint8_t b_before) {
  const size_t lim = std::min<size_t>(f.suffix, s);
  size_t l = 0;
  while (l < lim && a[a.size() - 1 - l] == b[b.size() - 1 - l]) ++l;
  const uint8_t mine = l < f.suffix ? class_of(static_cast<unsigned char>(a[a.size() - 1 - l])) : f.before;
  const uint8_t theirs = l < s ? class_of(static_cast<unsigned char>(b[b.size() - 1 - l])) : b_before;
  f.suffix = static_cast<uint32_t>(l);
  f.before = mine & theirs;
}

// Whether a prefix of k bytes (0 < k <= f.prefix) of `w` ends at a boundary.
bool prefix_boundary(const AffixFacts& f, std::string_view w, size_t k) {
  const unsigned char left = static_cast<unsigned char>(w[k - 1]);
  const uint8_t right = k < f.prefix ? class_of(static_cast<unsigned char>(w[k])) : f.after;
  return is_punct(left) || (right & kAffixPunct) || (is_letter(left) && (right & kAffixDigit));
}

// Whether a suffix of j bytes (0 < j <= f.suffix) of `w` starts at a boundary.
bool suffix_boundary(const AffixFacts& f, std::string_view w, size_t j) {
  const unsigned char right = static_cast<unsigned char>(w[w.size() - j]);
  const uint8_t left = j < f.suffix ? class_of(static_cast<unsigned char>(w[w.size() - j - 1])) : f.before;
  return is_punct(right) || (left & kAffixPunct) || (is_letter(right) && (left & kAffixDigit));
}

}  // namespace

MaskedPart masked_part(std::string_view word) {
  MaskedPart m{word.size(), word.size()};
  for (size_t i = word.find('<'); i != std::string_view::npos; i = word.find('<', i + 1)) {
    size_t j = i + 1;
    if (j < word.size() && word[j] == '*') {
      ++j;
    } else {
      while (j < word.size() && ((word[j] >= 'A' && word[j] <= 'Z') || word[j] == '_' || (j > i + 1 && is_digit(word[j]))))
        ++j;
    }
    if (j > i + 1 && j < word.size() && word[j] == '>') {
      if (m.first == word.size()) m.first = i;
      m.end = j + 1;
      i = j;
    }
  }
  return m;
}

void start_affix(Affixes& a, size_t n, size_t i, std::string_view constant) {
  ensure(a, n);
  set_word(a.words, i, constant);
  a.facts[i] = single(constant);
  settle(a.facts[i]);
  a.scanned = false;
}

namespace {

// Joins the summary `g` of a word or of another template's position, whose prefix
// and suffix are read from `theirs`, into position i.
void fold_summary(Affixes& a, size_t i, std::string_view theirs, AffixFacts g) {
  AffixFacts& f = a.facts[i];
  if (at_top(f)) return;
  settle(g);
  if (f.kind == AffixFacts::kNone) {
    set_word(a.words, i, theirs);
    f = g;
    return;
  }
  const std::string_view stored = a.words[i];
  join_prefix(f, stored, theirs, g.prefix, g.after);
  join_suffix(f, stored, theirs, g.suffix, g.before);
  f.shortest = std::min(f.shortest, g.shortest);
  settle(f);
}

void fold_affix_word(Affixes& a, size_t i, std::string_view word) {
  AffixFacts& f = a.facts[i];
  if (at_top(f)) return;
  // The common case: the word has the common prefix and suffix, with a byte of its
  // own beyond each, and no mask token reaches into them (a '<' in the prefix or a
  // '>' in the suffix would be needed). Both stay; only the classes next to them and
  // the shortest length can change, exactly as the join below would change them.
  const size_t n = word.size(), p = f.prefix, s = f.suffix;
  if (f.kind == AffixFacts::kWords && n > p && n > s) {
    const std::string_view stored = a.words[i];
    const char* w = word.data();
    if (std::memcmp(w, stored.data(), p) == 0 && std::memcmp(w + n - s, stored.data() + stored.size() - s, s) == 0 &&
        std::memchr(w, '<', p) == nullptr && std::memchr(w + n - s, '>', s) == nullptr) {
      f.after &= class_of(static_cast<unsigned char>(w[p]));
      f.before &= class_of(static_cast<unsigned char>(w[n - s - 1]));
      f.shortest = std::min(f.shortest, static_cast<uint32_t>(n));
      return;
    }
  }
  fold_summary(a, i, word, single(word));
}

void fold_affix(Affixes& a, size_t i, const Affixes& other, size_t j) {
  if (other.empty() || other.facts[j].kind == AffixFacts::kNone) return;
  fold_summary(a, i, other.words[j], other.facts[j]);
}

}  // namespace

void fold_affixes(Affixes& a, const TokenSeq& tokens, const TokenizedText& record) {
  const size_t n = tokens.size();
  assert(record.size() == n);
  if (!a.scanned) {
    ensure(a, n);
    a.open.clear();
    for (size_t i = 0; i < n; ++i)
      if (tokens.is_wildcard(i) && !at_top(a.facts[i])) a.open.push_back(static_cast<uint32_t>(i));
    a.scanned = true;
  }
  // Folds each open position, keeping those still below the top, in place.
  size_t kept = 0;
  for (const uint32_t i : a.open) {
    fold_affix_word(a, i, record.token(i));
    if (!at_top(a.facts[i])) a.open[kept++] = i;
  }
  a.open.resize(kept);
}

void fold_affixes(Affixes& a, const TokenSeq& tokens, const TokenSeq& other_tokens, const Affixes& other) {
  const size_t n = tokens.size();
  assert(other_tokens.size() == n);
  for (size_t i = 0; i < n; ++i) {
    if (!tokens.is_wildcard(i)) continue;
    ensure(a, n);
    if (other_tokens.is_wildcard(i))
      fold_affix(a, i, other, i);
    else
      fold_affix_word(a, i, other_tokens[i]);
  }
  a.scanned = false;
}

Affixes compact_affixes(const Affixes& a, const TokenSeq& tokens) {
  Affixes out;
  if (a.empty()) return out;
  assert(a.facts.size() == tokens.size());
  out.facts = a.facts;
  const size_t n = a.facts.size();
  size_t bytes = 0;
  for (const AffixFacts& f : a.facts)
    if (f.kind == AffixFacts::kWords) bytes += f.prefix + f.suffix;
  out.words.reserve(n, bytes);
  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    AffixFacts& f = out.facts[i];
    if (!tokens.is_wildcard(i)) f = AffixFacts{};
    if (f.kind != AffixFacts::kWords) {
      f = AffixFacts{};
      out.words.push({});
      continue;
    }
    settle(f);
    const std::string_view w = a.words[i];
    joined.assign(w.substr(0, f.prefix));
    joined.append(w.substr(w.size() - f.suffix));
    out.words.push(joined);
  }
  return out;
}

ShownAffix shown_affix(const Affixes& a, size_t i) {
  if (i >= a.facts.size() || a.facts[i].kind != AffixFacts::kWords) return {};
  const AffixFacts& f = a.facts[i];
  const std::string_view w = a.words[i];
  size_t k = f.prefix;
  while (k > 0 && !prefix_boundary(f, w, k)) --k;
  size_t j = f.suffix;
  while (j > 0 && !suffix_boundary(f, w, j)) --j;
  // Every word keeps at least one byte of its own between the two: the suffix gives
  // way first, then the prefix, each to its next boundary.
  while (j > 0 && k + j >= f.shortest) {
    --j;
    while (j > 0 && !suffix_boundary(f, w, j)) --j;
  }
  while (k > 0 && k >= f.shortest) {
    --k;
    while (k > 0 && !prefix_boundary(f, w, k)) --k;
  }
  return {w.substr(0, k), w.substr(w.size() - j)};
}

}  // namespace tessera
