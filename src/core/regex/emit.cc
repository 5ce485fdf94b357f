// Emission of a syntax tree in RE2's syntax, for a program in UTF-8 or Latin-1 mode.
//
// Every character outside [0-9A-Za-z_ ] is written as an escape, so nothing in the
// output depends on RE2's reading of punctuation. Counted repetitions stay counted
// while RE2 accepts them (RE2 refuses a nest of counted repetitions whose product
// exceeds 1000); beyond that the emitter writes the copies out itself. Either way the
// copies count against the size limit (regex.hpp), which leaves room for about a
// thousand of them.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "core/regex/regex.hpp"
#include "core/regex/syntax.hpp"
#include "core/utf8.hpp"

namespace tessera::regex {
namespace {

constexpr int64_t kRe2RepeatLimit = 1000;

bool has_capture(const Node& n) {
  if (n.kind == NodeKind::Group && n.capture) return true;
  for (auto& c : n.children)
    if (has_capture(*c)) return true;
  return false;
}

// A lower bound of the RE2 instructions the tree compiles to, saturating: with its
// repetition copies it refuses a tree that cannot fit before anything is written out.
uint64_t estimate(const Node& n) {
  constexpr uint64_t kCap = uint64_t{1} << 40;
  switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::Assert:
      return 1;
    case NodeKind::Literal:
      return n.bytes.size();
    case NodeKind::Class:
      // A Unicode property or \W becomes hundreds of UTF-8 byte ranges.
      return n.cls.ranges.size() + 200 * n.cls.props.size() + 400 * n.cls.not_word + 1;
    case NodeKind::Group:
      return estimate(*n.children[0]) + 2;
    case NodeKind::Concat:
    case NodeKind::Alternate: {
      uint64_t sum = 0;
      for (auto& c : n.children) sum = std::min(kCap, sum + estimate(*c));
      return sum;
    }
    case NodeKind::Repeat: {
      uint64_t times = n.max == -1 ? std::max<uint64_t>(n.min, 1) : static_cast<uint64_t>(n.max);
      uint64_t sub = estimate(*n.children[0]);
      return times == 0 ? 1 : std::min(kCap, sub > kCap / times ? kCap : sub * times) + 1;
    }
  }
  return 1;
}

bool counted(const Node& n) { return !((n.min <= 1 && n.max == -1) || (n.min == 0 && n.max == 1)); }

}  // namespace

bool nullable(const Node& n) {
  switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::Assert:
      return true;
    case NodeKind::Literal:
      return n.bytes.empty();
    case NodeKind::Class:
      return false;
    case NodeKind::Group:
      return nullable(*n.children[0]);
    case NodeKind::Repeat:
      return n.min == 0 || nullable(*n.children[0]);
    case NodeKind::Concat:
      return std::all_of(n.children.begin(), n.children.end(), [](auto& c) { return nullable(*c); });
    case NodeKind::Alternate:
      return std::any_of(n.children.begin(), n.children.end(), [](auto& c) { return nullable(*c); });
  }
  return false;
}

uint64_t repetition_copies(const Node& n) {
  constexpr uint64_t kCap = uint64_t{1} << 40;
  uint64_t sum = 0;
  for (auto& c : n.children) sum = std::min(kCap, sum + repetition_copies(*c));
  if (n.kind != NodeKind::Repeat || !counted(n)) return sum;
  const uint64_t times = n.max == -1 ? uint64_t{n.min} + 1 : static_cast<uint64_t>(n.max);
  return std::min(kCap, times * (1 + sum));  // times <= 100001 and sum <= 2^40: no overflow
}

namespace {

class Emitter {
 public:
  Emitter(bool utf8, bool strip) : utf8_(utf8), strip_(strip) {}

  std::optional<EngineError> error;  // the first failure

  bool emit(const Node& n, int64_t budget, std::string& out) {
    if (error) return false;
    if (out.size() > kSizeLimit) return too_large();
    switch (n.kind) {
      case NodeKind::Empty:
        out += "(?:)";
        return true;
      case NodeKind::Literal:
        return literal(n, out);
      case NodeKind::Class:
        return cls(n.cls, out);
      case NodeKind::Assert:
        switch (n.assert_kind) {
          case AssertKind::TextBegin: out += "\\A"; break;
          case AssertKind::TextEnd: out += "\\z"; break;
          case AssertKind::LineBegin: out += "(?m:^)"; break;
          case AssertKind::LineEnd: out += "(?m:$)"; break;
          case AssertKind::WordBoundary: out += "\\b"; break;
          case AssertKind::NotWordBoundary: out += "\\B"; break;
        }
        return true;
      case NodeKind::Group:
        if (n.capture && !strip_) {
          out += n.name.empty() ? "(" : "(?P<" + n.name + ">";
        } else {
          out += "(?:";
        }
        if (!emit(*n.children[0], budget, out)) return false;
        out += ')';
        return true;
      case NodeKind::Concat:
        out += "(?:";
        for (auto& c : n.children)
          if (!emit(*c, budget, out)) return false;
        out += ')';
        return true;
      case NodeKind::Alternate:
        out += "(?:";
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i) out += '|';
          if (!emit(*n.children[i], budget, out)) return false;
        }
        out += ')';
        return true;
      case NodeKind::Repeat:
        return repeat(n, budget, out);
    }
    return true;
  }

 private:
  bool too_large() {
    if (!error) error = size_limit_error();
    return false;
  }
  bool fail(std::string text) {
    if (!error) error = EngineError::message(std::move(text));
    return false;
  }

  static void code_point(uint32_t cp, std::string& out) {
    bool plain = (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp == '_';
    if (plain) {
      out += static_cast<char>(cp);
      return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", cp);
    out += buf;
  }

  bool literal(const Node& n, std::string& out) {
    std::string text;
    if (!utf8_) {
      for (unsigned char b : n.bytes) code_point(b, text);
    } else {
      // Literal bytes are UTF-8 of characters; a raw byte above 0x7F (a \xHH
      // escape with Unicode off) cannot be expressed in a UTF-8 program.
      for (size_t i = 0; i < n.bytes.size();) {
        const Utf8Char ch = decode_utf8(n.bytes, i);
        if (!ch.valid) return fail("a byte above \\x7F needs Unicode off for the whole pattern");
        code_point(ch.cp, text);
        i += ch.len;
      }
    }
    // A repetition always wraps its operand, so a literal needs no group.
    out += n.caseless ? "(?i:" + text + ")" : text;
    return true;
  }

  static void ranges(const ClassData& c, std::string& out) {
    for (auto& [lo, hi] : c.ranges) {
      char buf[40];
      if (lo == hi)
        std::snprintf(buf, sizeof buf, "\\x{%x}", lo);
      else
        std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", lo, hi);
      out += buf;
    }
  }

  bool cls(const ClassData& c, std::string& out) {
    if (!c.unicode) {
      // Byte-wise: ranges are final (folded and complemented by the parser).
      if (utf8_) {
        if (!c.ranges.empty() && c.ranges.back().second >= 0x80)
          return fail("a byte-wise class that reaches non-ASCII bytes needs Unicode off for the whole pattern");
        if (c.ranges.empty()) {
          out += "[^\\x00-\\x{10ffff}]";
          return true;
        }
      } else if (c.ranges.empty()) {
        out += "[^\\x00-\\x{ff}]";
        return true;
      }
      out += '[';
      ranges(c, out);
      out += ']';
      return true;
    }
    if (!utf8_) {
      // A Unicode class inside a pattern with Unicode off: only an ASCII set of
      // plain ranges keeps its meaning in a byte program.
      if (c.negated || c.not_word || !c.props.empty() || (!c.ranges.empty() && c.ranges.back().second >= 0x80))
        return fail("a Unicode class needs Unicode on for the whole pattern");
      out += c.caseless ? "(?i:[" : "(?:[";
      if (c.ranges.empty()) out += "^\\x00-\\x{ff}";
      ranges(c, out);
      out += "])";
      return true;
    }
    std::string items;
    ranges(c, items);
    for (auto& [name, neg] : c.props) items += (neg ? "\\P{" : "\\p{") + name + "}";
    static const char* kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
    std::string body;
    if (c.not_word) {
      if (c.negated) {
        if (!items.empty()) return fail("\\W inside a negated class is not supported");
        body = std::string("[") + kWord + "]";
      } else if (items.empty()) {
        body = std::string("[^") + kWord + "]";
      } else {
        body = "(?:[" + items + "]|[^" + kWord + "])";
      }
    } else if (items.empty()) {
      body = c.negated ? "[\\x00-\\x{10ffff}]" : "[^\\x00-\\x{10ffff}]";
    } else {
      body = (c.negated ? "[^" : "[") + items + "]";
    }
    out += c.caseless ? "(?i:" + body + ")" : body;
    return true;
  }

  bool repeat(const Node& n, int64_t budget, std::string& out) {
    const Node& sub = *n.children[0];
    const char* lazy = n.greedy ? "" : "?";
    if (!counted(n)) {
      out += "(?:";
      if (!emit(sub, budget, out)) return false;
      out += n.min == 0 && n.max == 1 ? ")?" : n.min == 0 ? ")*" : ")+";
      out += lazy;
      return true;
    }
    int64_t count = n.max == -1 ? n.min : n.max;
    if (count <= budget) {
      out += "(?:";
      if (!emit(sub, count == 0 ? budget : budget / count, out)) return false;
      out += "){" + std::to_string(n.min);
      if (n.max == -1)
        out += ",";
      else if (n.max != n.min)
        out += "," + std::to_string(n.max);
      out += "}";
      out += lazy;
      return true;
    }
    // Written out: min copies, then the optional rest.
    if (!strip_ && has_capture(sub)) {
      // A repeated group captures its last iteration: with an exact count, every
      // copy but the last is emitted without groups. A range leaves the last
      // iteration open, which copies cannot express.
      if (n.max != static_cast<int64_t>(n.min))
        return fail("a counted repetition above 1000 of a capture group needs an exact count");
      Emitter plain(utf8_, true);
      std::string s0, s1;
      if (!plain.emit(sub, budget, s0)) {
        error = std::move(plain.error);
        return false;
      }
      if (!emit(sub, budget, s1)) return false;
      if (n.min * (s0.size() + 8) + out.size() > kSizeLimit) return too_large();
      for (uint32_t i = 1; i < n.min; ++i) out += "(?:" + s0 + ")";
      out += "(?:" + s1 + ")";
      return true;
    }
    std::string s;
    if (!emit(sub, budget, s)) return false;
    std::string one = "(?:" + s + ")";
    size_t copies = n.min + (n.max == -1 ? 1 : static_cast<size_t>(n.max - n.min));
    if (copies * (one.size() + 8) + out.size() > kSizeLimit) return too_large();
    for (uint32_t i = 0; i < n.min; ++i) out += one;
    if (n.max == -1) {
      out += one + "*" + lazy;
    } else {
      int64_t rest = n.max - n.min;
      for (int64_t i = 0; i < rest; ++i) out += "(?:" + one;
      for (int64_t i = 0; i < rest; ++i) out += std::string(")?") + lazy;
    }
    return true;
  }

  bool utf8_;
  bool strip_;
};

}  // namespace

Result<std::string> emit(const Node& root, bool utf8_program, bool strip_captures) {
  Emitter e(utf8_program, strip_captures);
  const uint64_t copies = repetition_copies(root);
  if (copies > kSizeLimit / kRepetitionCopyBytes ||
      estimate(root) > (kSizeLimit - copies * kRepetitionCopyBytes) / kInstructionBytes)
    return size_limit_error();
  std::string out;
  if (!e.emit(root, kRe2RepeatLimit, out)) return e.error ? std::move(*e.error) : size_limit_error();
  if (out.size() > kSizeLimit) return size_limit_error();
  return out;
}

}  // namespace tessera::regex
