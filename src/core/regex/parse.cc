// Our parser of the pattern syntax: recursive descent over the pattern bytes, with
// the flags resolved onto the nodes as they are read. Recursion depth is bounded by
// kMaxDepth groups, so a hostile pattern cannot exhaust the stack.
//
// Errors: every step returns false after fail() (or fail_too_large()) has kept the
// first failure; the callers pass the false on. Nodes come back through out
// parameters.
#include <algorithm>
#include <optional>
#include <string>

#include "core/regex/class_set.hpp"
#include "core/regex/regex.hpp"
#include "core/regex/syntax.hpp"
#include "core/utf8.hpp"

namespace tessera::regex {
namespace {

using NodePtr = std::unique_ptr<Node>;

struct Flags {
  bool caseless = false;
  bool multi_line = false;
  bool dot_nl = false;
  bool swap_greed = false;
  bool unicode = true;
  bool verbose = false;
};

// What one escape stands for: a single character, or class items (\d, \p{L}, ...)
// already added to the class being built.
enum class Escape { Char, Class };

bool is_name_char(char c, bool digit_allowed) {
  return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (digit_allowed && c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

NodePtr make(NodeKind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

NodePtr class_node(ClassData d) {
  auto n = make(NodeKind::Class);
  n->cls = std::move(d);
  return n;
}

NodePtr assert_node(AssertKind k) {
  auto n = make(NodeKind::Assert);
  n->assert_kind = k;
  return n;
}

class Parser {
 public:
  Parser(std::string_view p, bool unicode) : p_(p) { flags_.unicode = unicode; }

  Result<Syntax> run() {
    NodePtr root;
    if (!parse_alternation(0, root)) return std::move(*error_);
    if (pos_ < p_.size()) {
      fail("unopened group", pos_);
      return std::move(*error_);
    }
    Syntax s;
    s.root = std::move(root);
    s.groups = groups_;
    s.names = std::move(names_);
    s.names.resize(groups_ + 1);
    return s;
  }

 private:
  // Keeps the first failure; always false.
  bool fail(const std::string& text, size_t at) {
    if (!error_) error_ = EngineError::message("syntax error at byte " + std::to_string(at) + ": " + text);
    return false;
  }
  bool fail_too_large() {
    if (!error_) error_ = size_limit_error();
    return false;
  }

  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }
  bool next_is(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  void skip_verbose() {
    if (!flags_.verbose) return;
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < p_.size() && p_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Reads one character of the pattern (a pattern comes from a str, so it is valid
  // UTF-8; a stray byte is taken as itself).
  uint32_t next_char() {
    const Utf8Char ch = decode_utf8(p_, pos_);
    if (!ch.valid) return static_cast<unsigned char>(p_[pos_++]);
    pos_ += ch.len;
    return ch.cp;
  }

  bool parse_alternation(int depth, NodePtr& out) {
    std::vector<NodePtr> branches;
    for (;;) {
      NodePtr b;
      if (!parse_concat(depth, b)) return false;
      branches.push_back(std::move(b));
      if (!next_is('|')) break;
      ++pos_;
    }
    if (branches.size() == 1) {
      out = std::move(branches[0]);
    } else {
      out = make(NodeKind::Alternate);
      out->children = std::move(branches);
    }
    return true;
  }

  bool parse_concat(int depth, NodePtr& out) {
    std::vector<NodePtr> items;
    for (;;) {
      skip_verbose();
      if (at_end() || peek() == '|' || peek() == ')') break;
      size_t start = pos_;
      char c = peek();
      if (c == '*' || c == '+' || c == '?' || c == '{') return fail("repetition operator missing expression", start);
      NodePtr atom;
      if (!parse_atom(depth, atom)) return false;
      if (!atom) continue;  // a flag group such as (?i)
      if (!parse_repetitions(atom)) return false;
      // Adjacent plain literals of the same mode form one run.
      if (atom->kind == NodeKind::Literal && !atom->caseless && !items.empty() &&
          items.back()->kind == NodeKind::Literal && !items.back()->caseless) {
        items.back()->bytes += atom->bytes;
        continue;
      }
      items.push_back(std::move(atom));
    }
    if (items.empty()) {
      out = make(NodeKind::Empty);
    } else if (items.size() == 1) {
      out = std::move(items[0]);
    } else {
      out = make(NodeKind::Concat);
      out->children = std::move(items);
    }
    return true;
  }

  // Wraps `atom` in the repetition operator that follows it, if any.
  bool parse_repetitions(NodePtr& atom) {
    bool repeated = false;
    for (;;) {
      skip_verbose();
      if (at_end()) return true;
      char c = peek();
      uint32_t min = 0;
      int64_t max = -1;
      size_t op = pos_;
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        min = 1;
        ++pos_;
      } else if (c == '?') {
        max = 1;
        ++pos_;
      } else if (c == '{') {
        if (!parse_counted(&min, &max)) return false;
      } else {
        return true;
      }
      if (repeated) return fail("nested repetition operator needs a group", op);
      repeated = true;
      bool greedy = true;
      if (next_is('?')) {
        greedy = false;
        ++pos_;
      }
      if (flags_.swap_greed) greedy = !greedy;
      auto r = make(NodeKind::Repeat);
      r->min = min;
      r->max = max;
      r->greedy = greedy;
      r->children.push_back(std::move(atom));
      atom = std::move(r);
    }
  }

  // A decimal number, saturating at 2^31; false when there is no digit.
  bool counted_number(uint64_t* v) {
    skip_verbose();
    size_t s = pos_;
    *v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      *v = std::min<uint64_t>(*v * 10 + (peek() - '0'), 1u << 31);
      ++pos_;
    }
    skip_verbose();
    return pos_ > s;
  }

  // {n}, {n,} or {n,m}; `max` -1 for unbounded.
  bool parse_counted(uint32_t* min, int64_t* max) {
    size_t start = pos_;
    ++pos_;  // '{'
    uint64_t lo = 0, hi = 0;
    if (!counted_number(&lo)) return fail("invalid counted repetition", start);
    bool bounded = true;
    if (next_is(',')) {
      ++pos_;
      bounded = counted_number(&hi);
      if (!bounded) hi = 0;
    } else {
      hi = lo;
    }
    if (!next_is('}')) return fail("unclosed counted repetition", start);
    ++pos_;
    if (bounded && lo > hi) return fail("invalid counted repetition: the minimum exceeds the maximum", start);
    if (lo > kMaxRepeat || (bounded && hi > kMaxRepeat)) return fail_too_large();
    *min = static_cast<uint32_t>(lo);
    *max = bounded ? static_cast<int64_t>(hi) : -1;
    return true;
  }

  // A literal character; `raw_byte` for a \xHH escape with Unicode off, which
  // stands for that byte rather than a character.
  NodePtr literal_char(uint32_t cp, bool raw_byte = false) {
    auto n = make(NodeKind::Literal);
    n->unicode = flags_.unicode;
    bool letter = (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    if (flags_.caseless && !flags_.unicode) {
      if (letter) {
        ClassBuilder b(false);
        b.add(cp, cp);
        return class_node(std::move(b).finish(false, true));
      }
    } else if (flags_.caseless) {
      // A character without case folds to itself; keep it a plain literal.
      n->caseless = letter || cp >= 0x80;
    }
    if (raw_byte && !flags_.unicode)
      n->bytes += static_cast<char>(cp);
    else
      append_utf8(n->bytes, cp);
    return n;
  }

  // One atom into `out`; `out` stays null for a flag group such as (?i), which only
  // changes the flags.
  bool parse_atom(int depth, NodePtr& out) {
    switch (peek()) {
      case '(':
        return parse_group(depth, out);
      case '[':
        return parse_class(out);
      case '.': {
        ++pos_;
        ClassBuilder b(flags_.unicode);
        if (flags_.dot_nl) {
          b.add(0, flags_.unicode ? kMaxCodePoint : 0xFF);
          out = class_node(std::move(b).finish(false, false));
        } else {
          b.add('\n', '\n');
          out = class_node(std::move(b).finish(true, false));
        }
        return true;
      }
      case '^':
        ++pos_;
        out = assert_node(flags_.multi_line ? AssertKind::LineBegin : AssertKind::TextBegin);
        return true;
      case '$':
        ++pos_;
        out = assert_node(flags_.multi_line ? AssertKind::LineEnd : AssertKind::TextEnd);
        return true;
      case '\\':
        return parse_escape_atom(out);
      default:
        out = literal_char(next_char());
        return true;
    }
  }

  // The name of (?P<name>...) or (?<name>...); pos_ is at '<'.
  bool parse_group_name(size_t start, std::string* name) {
    if (pos_ + 1 < p_.size() && (p_[pos_ + 1] == '=' || p_[pos_ + 1] == '!'))
      return fail("look-around is not supported", start);
    ++pos_;
    size_t s = pos_;
    while (!at_end() && peek() != '>') ++pos_;
    if (at_end()) return fail("unclosed group name", start);
    *name = std::string(p_.substr(s, pos_ - s));
    ++pos_;
    if (name->empty()) return fail("empty group name", s);
    for (size_t i = 0; i < name->size(); ++i)
      if (!is_name_char((*name)[i], i > 0)) return fail("invalid group name '" + *name + "'", s);
    for (auto& n : names_)
      if (n == *name) return fail("duplicate group name '" + *name + "'", s);
    return true;
  }

  // The flags of (?flags) or (?flags:...) into `f`; pos_ is past "(?" and ends on
  // the ':' or ')' that closes them.
  bool parse_flags(size_t start, Flags* f) {
    bool neg = false, any = false;
    for (;;) {
      if (at_end()) return fail("unclosed group", start);
      char ch = peek();
      if (ch == ':' || ch == ')') break;
      ++pos_;
      if (ch == '-') {
        if (neg) return fail("repeated negation in flags", pos_ - 1);
        neg = true;
        continue;
      }
      bool v = !neg;
      any = true;
      switch (ch) {
        case 'i': f->caseless = v; break;
        case 'm': f->multi_line = v; break;
        case 's': f->dot_nl = v; break;
        case 'U': f->swap_greed = v; break;
        case 'u': f->unicode = v; break;
        case 'x': f->verbose = v; break;
        default: return fail(std::string("unrecognized flag '") + ch + "'", pos_ - 1);
      }
    }
    if (peek() == ')' && !any) return fail("empty flag group", start);
    return true;
  }

  bool parse_group(int depth, NodePtr& out) {
    size_t start = pos_;
    if (depth >= kMaxDepth) return fail("nesting too deep", start);
    ++pos_;  // '('
    int capture = 0;
    std::string name;
    Flags saved = flags_;
    if (next_is('?')) {
      ++pos_;
      if (at_end()) return fail("unclosed group", start);
      if (peek() == 'P' || peek() == '<') {
        if (peek() == 'P') ++pos_;
        if (!next_is('<')) return fail("unsupported group syntax", start);
        if (!parse_group_name(start, &name)) return false;
        capture = ++groups_;
        names_.resize(groups_ + 1);
        names_[capture] = name;
      } else if (peek() == '=' || peek() == '!') {
        return fail("look-around is not supported", start);
      } else {
        Flags f = flags_;
        if (!parse_flags(start, &f)) return false;
        flags_ = f;
        if (peek() == ')') {
          ++pos_;  // the flags hold for the rest of the enclosing group
          return true;
        }
        ++pos_;  // ':'
      }
    } else {
      capture = ++groups_;
      names_.resize(groups_ + 1);
    }
    NodePtr inner;
    bool ok = parse_alternation(depth + 1, inner);
    flags_ = saved;
    if (!ok) return false;
    if (!next_is(')')) return fail("unclosed group", start);
    ++pos_;
    out = make(NodeKind::Group);
    out->capture = capture;
    out->name = std::move(name);
    out->children.push_back(std::move(inner));
    return true;
  }

  // Reads hex digits for \x, \u, \U: braced {...} or exactly `fixed` digits.
  bool hex_escape(int fixed, uint32_t* cp) {
    size_t start = pos_ - 2;
    uint64_t v = 0;
    int n = 0;
    if (next_is('{')) {
      ++pos_;
      while (!at_end() && peek() != '}') {
        int h = hex_value(peek());
        if (h < 0 || ++n > 8) return fail("invalid escape sequence", start);
        v = v * 16 + h;
        ++pos_;
      }
      if (at_end() || n == 0) return fail("invalid escape sequence", start);
      ++pos_;
    } else {
      for (; n < fixed; ++n) {
        if (at_end() || hex_value(peek()) < 0) return fail("invalid escape sequence", start);
        v = v * 16 + hex_value(peek());
        ++pos_;
      }
    }
    if (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF)) return fail("invalid code point in escape", start);
    if (!flags_.unicode && v > 0xFF) return fail("escape above \\xFF needs Unicode on", start);
    *cp = static_cast<uint32_t>(v);
    return true;
  }

  // \p{name}, \pL, \P{..}, \p{^..}; pos_ is past the letter.
  bool property_escape(ClassBuilder& b, char letter, size_t start) {
    if (!flags_.unicode) return fail("Unicode classes need Unicode on", start);
    std::string name;
    if (next_is('{')) {
      size_t s = ++pos_;
      while (!at_end() && peek() != '}') ++pos_;
      if (at_end()) return fail("unclosed Unicode class", start);
      name = std::string(p_.substr(s, pos_ - s));
      ++pos_;
    } else if (!at_end()) {
      name = std::string(1, p_[pos_++]);
    }
    bool neg = letter == 'P';
    if (!name.empty() && name[0] == '^') {
      neg = !neg;
      name.erase(0, 1);
    }
    if (name.empty()) return fail("empty Unicode class", start);
    for (char ch : name)
      if (!is_name_char(ch, true)) return fail("invalid Unicode class name", start);
    b.property(std::move(name), neg);
    return true;
  }

  // One escape inside or outside a class: a character into *cp, or class items
  // added to `b`, as *kind says.
  bool escape(ClassBuilder& b, Escape* kind, uint32_t* cp) {
    size_t start = pos_;
    ++pos_;  // '\'
    if (at_end()) return fail("incomplete escape sequence", start);
    char c = p_[pos_++];
    *kind = Escape::Char;
    switch (c) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
        b.perl(c);
        *kind = Escape::Class;
        return true;
      case 'p': case 'P':
        *kind = Escape::Class;
        return property_escape(b, c, start);
      case 'n': *cp = '\n'; return true;
      case 't': *cp = '\t'; return true;
      case 'r': *cp = '\r'; return true;
      case 'f': *cp = '\f'; return true;
      case 'v': *cp = '\v'; return true;
      case 'a': *cp = 0x07; return true;
      case 'x': return hex_escape(2, cp);
      case 'u': return hex_escape(4, cp);
      case 'U': return hex_escape(8, cp);
      default:
        break;
    }
    if (c >= '0' && c <= '9') return fail("backreferences are not supported", start);
    if (static_cast<unsigned char>(c) < 0x80 && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      *cp = static_cast<unsigned char>(c);
      return true;
    }
    return fail("unrecognized escape sequence", start);
  }

  bool parse_escape_atom(NodePtr& out) {
    if (pos_ + 1 < p_.size()) {
      switch (p_[pos_ + 1]) {
        case 'b': pos_ += 2; out = assert_node(AssertKind::WordBoundary); return true;
        case 'B': pos_ += 2; out = assert_node(AssertKind::NotWordBoundary); return true;
        case 'A': pos_ += 2; out = assert_node(AssertKind::TextBegin); return true;
        case 'z': pos_ += 2; out = assert_node(AssertKind::TextEnd); return true;
        default: break;
      }
    }
    ClassBuilder b(flags_.unicode);
    Escape kind;
    uint32_t cp = 0;
    if (!escape(b, &kind, &cp)) return false;
    out = kind == Escape::Class ? class_node(std::move(b).finish(false, flags_.caseless)) : literal_char(cp, true);
    return true;
  }

  // [:name:] or [:^name:] inside a bracket class; pos_ is at its '['. False with no
  // failure when no ":]" follows, so the '[' is a nested class.
  bool posix_item(ClassBuilder& b, bool* found) {
    *found = false;
    if (p_.substr(pos_, 2) != "[:") return true;
    size_t end = p_.find(":]", pos_ + 2);
    if (end == std::string_view::npos) return true;
    std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
    bool neg = !name.empty() && name[0] == '^';
    if (neg) name.remove_prefix(1);
    Ranges r;
    if (!posix_class(name, &r)) return fail("unknown POSIX class", pos_);
    b.add(r, neg);
    pos_ = end + 2;
    *found = true;
    return true;
  }

  bool parse_class(NodePtr& out) {
    size_t start = pos_;
    ++pos_;  // '['
    ClassBuilder b(flags_.unicode);
    bool negated = false;
    if (next_is('^')) {
      negated = true;
      ++pos_;
    }
    for (bool first = true;; first = false) {
      if (flags_.verbose)
        while (!at_end() && (peek() == ' ' || (peek() >= '\t' && peek() <= '\r'))) ++pos_;
      if (at_end()) return fail("unclosed character class", start);
      char c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      if (c == '[') {
        bool found;
        if (!posix_item(b, &found)) return false;
        if (found) continue;
        return fail("nested character classes are not supported", pos_);
      }
      if ((c == '&' || c == '-' || c == '~') && pos_ + 1 < p_.size() && p_[pos_ + 1] == c &&
          !(c == '-' && pos_ + 2 < p_.size() && p_[pos_ + 2] == ']'))
        return fail("class set operations are not supported", pos_);
      Escape kind;
      uint32_t lo = 0;
      if (!class_item(b, &kind, &lo)) return false;
      if (kind == Escape::Class) continue;
      uint32_t hi = lo;
      if (pos_ + 1 < p_.size() && peek() == '-' && p_[pos_ + 1] != ']') {
        size_t dash = pos_++;
        if (!class_item(b, &kind, &hi)) return false;
        if (kind == Escape::Class || hi < lo) return fail("invalid class range", dash);
      }
      b.add(lo, hi);
    }
    out = class_node(std::move(b).finish(negated, flags_.caseless));
    return true;
  }

  // One item of a bracket class: a character into *cp, or class items added to
  // `b` (an escape such as \d), as *kind says.
  bool class_item(ClassBuilder& b, Escape* kind, uint32_t* cp) {
    if (peek() == '\\') {
      if (!escape(b, kind, cp)) return false;
      if (*kind == Escape::Char && !flags_.unicode && *cp > 0xFF) return fail("invalid byte", pos_);
      return true;
    }
    *kind = Escape::Char;
    size_t at = pos_;
    *cp = next_char();
    if (!flags_.unicode && *cp >= 0x80) return fail("non-ASCII character in a class with Unicode off", at);
    return true;
  }

  std::string_view p_;
  size_t pos_ = 0;
  Flags flags_;
  int groups_ = 0;
  std::vector<std::string> names_{std::string()};
  std::optional<EngineError> error_;  // the first failure
};

}  // namespace

Result<Syntax> parse(std::string_view pattern, bool unicode) {
  Parser p(pattern, unicode);
  return p.run();
}

}  // namespace tessera::regex
