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
inline constexpr size_t kSizeLimit = 10485760;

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
