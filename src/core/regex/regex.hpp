// The regex front-end: patterns in our Perl-style, Unicode-aware byte syntax,
// compiled to RE2 and searched over bytes.
//
// A pattern is parsed by our own parser (regex/parse.cc) into the small syntax tree
// of regex/syntax.hpp, which is rejected with a clear message when it is malformed,
// and then emitted (regex/emit.cc) in the form RE2 accepts: named groups as
// (?P<name>...), the `u` flag resolved by the front-end itself (RE2 has no
// (?-u:...)), `\d \w \s` as Unicode classes when Unicode is on (RE2's own are
// ASCII-only), and in Latin-1 mode when Unicode is off, where classes, `\b` and `.`
// are byte-wise. Matching is RE2's: linear in the text length
// for every pattern, leftmost-first.
//
// Known difference: `\b` is ASCII-only even with Unicode on (RE2 has no Unicode word
// boundary), so a boundary between a non-ASCII letter and a space is not seen.
//
// Thread-safety: a compiled Regex is immutable; any number of threads may search it
// at once (RE2 keeps its scratch state internally, guarded).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace tessera::regex {

// Programs up to this many bytes compile; a larger one fails with
// size_limit_error().
//
// The compiled size counts what a search of the program costs, not only its
// instructions: every RE2 instruction counts kInstructionBytes (the instruction and
// its entries in the DFA's cached states and the NFA's thread lists), and every copy
// of a counted repetition's operand counts kRepetitionCopyBytes. A copy can be live
// at every byte of a run that it matches, so the copies bound both the size of the
// DFA's states and the work per byte when a search has to fall back to the NFA.
// `a{1,1000}b` compiles (RE2 itself refuses counts above 1000); `a{1,10000}b` is
// refused instead of masking 40 KB in 14 seconds. The worst left is text that keeps
// the DFA from settling under a thousand live copies (`a[ab]{1,900}c` over random
// a's and b's): 10 to 30 KB/s, which is why masking a long record can be cancelled
// (masker.hpp).
//
// Every RE2 object gets a memory budget (kMaxMem) in which the DFA of the largest
// program the limit allows still holds dozens of states; without it RE2 gives up
// its DFA on large programs and runs the NFA on every byte (`a{1,1000}b` over a run
// of a's: 150 KB/s without, 6 MB/s with). The budget is a cap: the DFA caches only
// grow that far on large programs under text that keeps creating new states.
inline constexpr size_t kSizeLimit = 10485760;
inline constexpr size_t kInstructionBytes = 32;
inline constexpr size_t kRepetitionCopyBytes = 10240;
inline constexpr int64_t kMaxMem = int64_t{160} << 20;

// The failure of a pattern whose program would outgrow kSizeLimit:
// "Compiled regex exceeds size limit of 10485760 bytes.".
EngineError size_limit_error();

class Regex {
 public:
  // Compiles `pattern` with Unicode on (the default syntax) or off (bytes, ASCII
  // classes: an `ascii` mask rule). On failure returns a Config EngineError whose
  // text() is the engine's message (a syntax error, or the size-limit
  // message above); callers put that text into their own context, for example
  // "invalid format: pattern: {}" or "invalid mask rule '{}': {}".
  static Result<Regex> compile(std::string_view pattern, bool unicode = true);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Number of capture groups, not counting group 0 (the whole match).
  int group_count() const { return groups_; }
  // Index (1-based) of the group named `name`, or -1 when the pattern has none.
  // When a name is given twice, the first group of that name.
  int group_index(std::string_view name) const;
  // The name of every group, indexed by group number; [0] and unnamed ones empty.
  const std::vector<std::string>& group_names() const { return names_; }

  // Leftmost-first search of text[from..]. The bytes before `from` are context:
  // `\b` looks at them, `^` matches only at 0. When it matches, `groups[i]` is set
  // for i < groups.size(): 0 the whole match, i group i, as views into `text`; a
  // group that took no part is a view with data() == nullptr. Precondition:
  // from <= text.size(); groups.size() <= group_count() + 1.
  bool search(std::string_view text, size_t from,
              std::span<std::string_view> groups = {}) const;
  // Like search, but the match must begin at `from`.
  bool match_at(std::string_view text, size_t from,
                std::span<std::string_view> groups = {}) const;

 private:
  Regex() = default;
  std::unique_ptr<re2::RE2> re_;
  int groups_ = 0;
  std::vector<std::string> names_;
};

}  // namespace tessera::regex
