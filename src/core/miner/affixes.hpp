// The affixes of a template's "<*>" positions: the part of the words a position held
// that all of them share, so that a template reads "via eth<*>" rather than "via <*>"
// (eth0, eth1, ...), "user <*>." rather than "user <*>" (root., alice.), or
// "from=<<*>>" for addresses written in angle brackets. The tokens alone keep
// serving the tree, matching, ids and comparisons; the affixes only change the text
// shown.
//
// What a position keeps is a summary of the set of words it held, from which the
// text shown is computed: the longest common prefix and suffix of the words, the
// length of the shortest word, and which byte classes every word has right after
// the common prefix and right before the common suffix. Each is a function of the
// set alone and the summary of a union is computed from the summaries of its parts,
// so folding is a join: order-free and idempotent. That is what lets chunked mining
// fold miners, and the learning step's memo skip a record it has seen, without
// changing a shown text. A mask's token inside a word (or a literal "<*>") is a
// whole variable, never cut and never part of an affix: a word counts only up to
// its first such token for the prefix and from its last one for the suffix
// ("<NUM>:" and "4F2A1:" share the suffix ":", "<NUM>" and "<IP>" nothing).
//
// The common prefix and suffix are kept as lengths into one stored word per
// position (the constant the position held before it became "<*>"), so that folding
// a record compares bytes and shortens lengths without allocating; a summary read
// from a state file stores its prefix and suffix end to end instead.
//
// A position whose words share no prefix and no suffix is at the top of the join:
// nothing folded into it changes it, so it stops being folded, and its summary is
// kept in one form (no lengths, no classes) whatever came before.
//
// What is shown is cut back to a boundary a reader sees: a prefix ends after a
// punctuation byte, before one that every word has next, or between a letter and a
// digit that every word has next ("eth" of eth0 and eth12, "conn" of conn7: and
// conn12:); a suffix starts at a punctuation byte or after one. Every word keeps a
// non-empty middle ("eth" and "eth0" show no prefix).
//
// Thread-safety: part of a template; learning only (exclusive access).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/miner/token_seq.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

// Byte classes of the bytes next to a common prefix or suffix, as bit sets.
inline constexpr uint8_t kAffixDigit = 1;
inline constexpr uint8_t kAffixPunct = 2;

// The summary of the words one position held.
struct AffixFacts {
  enum Kind : uint8_t {
    kNone = 0,   // a constant position, or nothing known yet (a restored state)
    kWords = 1,  // the fields below hold
  };
  uint32_t prefix = 0;    // bytes of the common prefix, from the front of the stored word
  uint32_t suffix = 0;    // bytes of the common suffix, from the back of the stored word
  uint32_t shortest = 0;  // length of the shortest word
  uint8_t after = 0;      // classes every word has right after the common prefix
  uint8_t before = 0;     // classes every word has right before the common suffix
  Kind kind = kNone;

  bool operator==(const AffixFacts&) const = default;
};

// The affixes of one template: nothing (no "<*>" position known) or one stored word
// and one summary per token.
struct Affixes {
  TokenSeq words;
  std::vector<AffixFacts> facts;
  // The "<*>" positions whose words still share something (below the join's top),
  // ascending: the only ones a record is folded into. Valid when `scanned`; a
  // position that becomes "<*>", or a fold of another template, asks for a new scan.
  std::vector<uint32_t> open;
  bool scanned = false;

  bool empty() const { return facts.empty(); }
  bool operator==(const Affixes& o) const { return words == o.words && facts == o.facts; }
};

// Where the mask tokens (an upper-case name in angle brackets, or "<*>") of `word`
// lie: the start of the first and the end of the last; {size, size} when none.
struct MaskedPart {
  size_t first;
  size_t end;
};
MaskedPart masked_part(std::string_view word);

// Before the constant `constant` at position i of a template of n tokens turns into
// "<*>": position i starts as the summary of that one word.
void start_affix(Affixes& a, size_t n, size_t i, std::string_view constant);
// Folds a record (of as many tokens as the template) into the "<*>" positions of a
// template whose tokens are `tokens`: each takes the record's word there.
void fold_affixes(Affixes& a, const TokenSeq& tokens, const TokenizedText& record);
// Folds another template of the same token count (`other_tokens`, `other`) into the
// "<*>" positions of `tokens`: its summary where it has "<*>" too (nothing when it
// knows none), else its constant as a word.
void fold_affixes(Affixes& a, const TokenSeq& tokens, const TokenSeq& other_tokens, const Affixes& other);

// The summaries of a template of tokens `tokens` in their saved form: each stored
// word cut to its prefix and suffix written end to end; positions that are no "<*>"
// (any more: a split turns some back into constants) or know nothing have no
// summary and an empty word. Deterministic whatever the order the words came in.
Affixes compact_affixes(const Affixes& a, const TokenSeq& tokens);

// The prefix and the suffix position i shows around its "<*>" (empty for none).
struct ShownAffix {
  std::string_view prefix;
  std::string_view suffix;
};
ShownAffix shown_affix(const Affixes& a, size_t i);

}  // namespace tessera
