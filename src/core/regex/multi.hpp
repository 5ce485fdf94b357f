// MultiRegex: several patterns searched as one, leftmost-first: at the leftmost
// position where any pattern matches, the earliest pattern wins, whatever the
// match lengths; the result says which pattern matched.
//
// The patterns of one mode (Unicode on or off) are combined into one alternation
// with one capture group per pattern (their own groups emitted non-capturing), which
// gives exactly that rule; RE2 finds the match with its DFA and resolves the groups
// on the matched bytes only. Patterns of both modes make two programs, and the
// earlier start, then the lower pattern index, wins between them.
//
// Thread-safety: immutable after compile(); find() may run on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace tessera::regex {

struct PatternSpec {
  std::string_view pattern;
  bool unicode = true;
};

class MultiRegex {
 public:
  struct Match {
    size_t start, end;
    uint32_t index;  // position of the pattern in the compile list
  };

  // Compiles the patterns (each must compile alone). On failure a Config EngineError
  // carrying the engine's message.
  static Result<MultiRegex> compile(std::span<const PatternSpec> patterns);

  MultiRegex(MultiRegex&&) noexcept;
  MultiRegex& operator=(MultiRegex&&) noexcept;
  ~MultiRegex();

  // The leftmost-first match in text[from..] (bytes before `from` are context).
  bool find(std::string_view text, size_t from, Match* m) const;

 private:
  struct Program {
    std::unique_ptr<re2::RE2> re;
    std::vector<uint32_t> index;  // capture group i + 1 -> pattern index
  };
  MultiRegex() = default;
  std::vector<Program> programs_;
};

}  // namespace tessera::regex
