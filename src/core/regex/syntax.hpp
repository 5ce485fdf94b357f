// The syntax tree of a pattern, our parser for it, and its emission in RE2's form.
//
// Parsing resolves every flag as it goes: case folding, the `s`, `m` and `U` flags
// and the `u` flag are stored on the nodes they affect, so later stages never track
// flags. Literal runs are one node holding their bytes (UTF-8 for a Unicode
// character). Dot, Perl classes and bracket classes all become Class nodes.
//
// Budgets for untrusted patterns: nesting depth at most kMaxDepth (the parser, the
// emitter and the literal extractor recurse over the tree), counted repetitions up
// to 100000, the emitted RE2 text at most kSizeLimit bytes, and the compiled size of
// regex.hpp (instructions and repetition copies) at most kSizeLimit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessera::regex {

inline constexpr int kMaxDepth = 250;
inline constexpr uint32_t kMaxRepeat = 100000;

enum class NodeKind : uint8_t { Empty, Literal, Class, Assert, Group, Repeat, Concat, Alternate };
enum class AssertKind : uint8_t { TextBegin, TextEnd, LineBegin, LineEnd, WordBoundary, NotWordBoundary };

// A character class. In byte mode (`unicode` false) the ranges are byte values and
// already complemented and case-folded by the parser. In Unicode mode the ranges are
// code points, `props` are \p{..} names (with their sign), and `not_word` stands for a
// \W item (the complement of the Unicode word class, which RE2 cannot name); case
// folding and `negated` are left to RE2.
struct ClassData {
  bool unicode = false;
  bool negated = false;
  bool caseless = false;
  bool not_word = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive, sorted, disjoint
  std::vector<std::pair<std::string, bool>> props;    // (name, negated)
};

struct Node {
  NodeKind kind = NodeKind::Empty;
  // Literal: bytes, with the case folding and mode in effect.
  std::string bytes;
  bool caseless = false;
  bool unicode = false;
  // Class.
  ClassData cls;
  // Assert.
  AssertKind assert_kind = AssertKind::TextBegin;
  // Group: capture index (0 = non-capturing) and name (may be empty).
  int capture = 0;
  std::string name;
  // Repeat: {min, max}; max = -1 for unbounded.
  uint32_t min = 0;
  int64_t max = -1;
  bool greedy = true;
  // Group, Repeat: one child; Concat, Alternate: two or more.
  std::vector<std::unique_ptr<Node>> children;
};

struct Syntax {
  std::unique_ptr<Node> root;
  int groups = 0;
  std::vector<std::string> names;  // by group number; [0] empty
};

// Parses `pattern` with Unicode on or off at the top level. Fails with a
// Config EngineError carrying "syntax error at byte {}: {}", or size_limit_error()
// for a counted repetition above kMaxRepeat.
Result<Syntax> parse(std::string_view pattern, bool unicode);

// Whether a match of `n` can be empty, in some context: assertions count as empty
// (\b or (?m:^) match the empty text between the right bytes).
bool nullable(const Node& n);

// The copies of their operands that the counted repetitions of `root` stand for: a
// counted repetition x{n}, x{m,n} or x{n,} (not *, + or ?) of an operand holding c
// copies itself stands for k * (1 + c), where k is its largest count (n + 1 for
// x{n,}). Saturates at 2^40.
uint64_t repetition_copies(const Node& root);

// The RE2 text of `root` for a program in UTF-8 mode (`utf8_program`) or Latin-1
// mode. With `strip_captures`, groups are emitted non-capturing. Fails when the tree
// needs what that program mode cannot express (byte-wise classes reaching non-ASCII
// bytes in a UTF-8 program, Unicode classes in a Latin-1 program), or when the
// emitted text outgrows the size limit.
Result<std::string> emit(const Node& root, bool utf8_program, bool strip_captures);

}  // namespace tessera::regex
