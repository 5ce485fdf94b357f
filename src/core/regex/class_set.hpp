// Building the character set of one class: a bracket class, a Perl class (\d \w \s
// and their negations), a POSIX class inside brackets, or the dot. The parser adds
// items as it reads them; finish() gives the ClassData of the syntax tree.
//
// In byte mode the builder does the whole work (complement and ASCII case folding
// over byte values); in Unicode mode it keeps code-point ranges and property names
// and leaves negation and case folding to RE2.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex/syntax.hpp"

namespace tessera::regex {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// The ranges of a POSIX class name such as "alpha", or false for an unknown name.
bool posix_class(std::string_view name, Ranges* out);

class ClassBuilder {
 public:
  explicit ClassBuilder(bool unicode) : unicode_(unicode) { data_.unicode = unicode; }

  void add(uint32_t lo, uint32_t hi) { data_.ranges.emplace_back(lo, hi); }
  // Adds `r`, or its complement within the mode's alphabet.
  void add(const Ranges& r, bool negate);
  // \d \w \s and their negations; `letter` is the escape letter.
  void perl(char letter);
  // A \p{name} (`negated` for \P or \p{^name}); Unicode mode only.
  void property(std::string name, bool negated) { data_.props.emplace_back(std::move(name), negated); }

  ClassData finish(bool negated, bool caseless) &&;

 private:
  bool unicode_;
  ClassData data_;
};

}  // namespace tessera::regex
