// Our parser of the pattern syntax: recursive descent over the pattern bytes, with
// the flags resolved onto the nodes as they are read. Recursion depth is bounded by
// kMaxDepth groups, so a hostile pattern cannot exhaust the stack.
#include <algorithm>
#include <string>

#include "core/regex/syntax.hpp"
#include "core/utf8.hpp"

namespace tessera::regex {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

struct Flags {
  bool caseless = false;
  bool multi_line = false;
  bool dot_nl = false;
  bool swap_greed = false;
  bool unicode = true;
  bool verbose = false;
};


void normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1)
      out.back().second = std::max(out.back().second, x.second);
    else
      out.push_back(x);
  }
  r = std::move(out);
}

Ranges complement(Ranges r, uint32_t top) {
  normalize(r);
  Ranges out;
  uint32_t next = 0;
  for (auto& x : r) {
    if (x.first > next) out.emplace_back(next, x.first - 1);
    next = x.second + 1;
  }
  if (next <= top) out.emplace_back(next, top);
  return out;
}

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kAsciiSpace = {{'\t', '\r'}, {' ', ' '}};
// Unicode White_Space.
const Ranges kUnicodeSpace = {{'\t', '\r'}, {' ', ' '},         {0x85, 0x85},     {0xA0, 0xA0},
                              {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                              {0x205F, 0x205F}, {0x3000, 0x3000}};

bool posix_class(std::string_view name, Ranges* out) {
  static const struct {
    const char* name;
    Ranges ranges;
  } kTable[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (auto& e : kTable)
    if (name == e.name) {
      *out = e.ranges;
      return true;
    }
  return false;
}

// Collects the items of one class (a bracket class, a Perl class or a dot).
struct ClassBuilder {
  bool unicode;
  ClassData data;

  explicit ClassBuilder(bool u) : unicode(u) { data.unicode = u; }

  void add(uint32_t lo, uint32_t hi) { data.ranges.emplace_back(lo, hi); }
  void add(const Ranges& r, bool negate) {
    if (!negate) {
      data.ranges.insert(data.ranges.end(), r.begin(), r.end());
    } else {
      Ranges c = complement(r, unicode ? kMaxCodePoint : 0xFF);
      data.ranges.insert(data.ranges.end(), c.begin(), c.end());
    }
  }
  // \d \w \s and their negations (letter is the escape letter).
  void perl(char letter) {
    bool neg = letter >= 'A' && letter <= 'Z';
    char l = static_cast<char>(neg ? letter + 32 : letter);
    if (!unicode) {
      add(l == 'd' ? kDigit : l == 'w' ? kWord : kAsciiSpace, neg);
    } else if (l == 's') {
      add(kUnicodeSpace, neg);
    } else if (l == 'd') {
      data.props.emplace_back("Nd", neg);
    } else if (!neg) {
      for (const char* p : {"L", "M", "Nd", "Pc"}) data.props.emplace_back(p, false);
    } else {
      data.not_word = true;
    }
  }

  ClassData finish(bool negated, bool caseless) {
    normalize(data.ranges);
    if (unicode) {
      data.negated = negated;
      data.caseless = caseless;
      return std::move(data);
    }
    if (caseless) {
      Ranges extra;
      for (auto& [lo, hi] : data.ranges)
        for (uint32_t c = std::max<uint32_t>(lo, 'A'); c <= std::min<uint32_t>(hi, 'z'); ++c) {
          if (c >= 'A' && c <= 'Z') extra.emplace_back(c + 32, c + 32);
          if (c >= 'a' && c <= 'z') extra.emplace_back(c - 32, c - 32);
        }
      data.ranges.insert(data.ranges.end(), extra.begin(), extra.end());
      normalize(data.ranges);
    }
    if (negated) data.ranges = complement(data.ranges, 0xFF);
    return std::move(data);
  }
};

class Parser {
 public:
  Parser(std::string_view p, bool unicode) : p_(p) { flags_.unicode = unicode; }

  Result<Syntax> run() {
    auto root = parse_alternation(0);
    if (!error_.empty()) return fail();
    if (pos_ < p_.size()) {
      error_ = "unopened group";
      return fail();
    }
    Syntax s;
    s.root = std::move(root);
    s.groups = groups_;
    s.names = std::move(names_);
    s.names.resize(groups_ + 1);
    return s;
  }

 private:
  EngineError fail() const {
    if (size_error_) return EngineError::message(error_);
    return EngineError::message("syntax error at byte " + std::to_string(err_pos_) + ": " + error_);
  }
  std::unique_ptr<Node> error(std::string text, size_t at) {
    if (error_.empty()) {
      error_ = std::move(text);
      err_pos_ = at;
    }
    return nullptr;
  }
  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }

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

  // Decodes one UTF-8 character of the pattern (a pattern comes from a str, so it is
  // valid UTF-8; a stray byte is taken as itself).
  uint32_t next_char() {
    auto b = static_cast<unsigned char>(p_[pos_]);
    int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (pos_ + n > p_.size()) n = 1;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p_[pos_ + i]) & 0x3F);
    pos_ += n;
    return cp;
  }

  std::unique_ptr<Node> make(NodeKind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
  }

  std::unique_ptr<Node> parse_alternation(int depth) {
    std::vector<std::unique_ptr<Node>> branches;
    for (;;) {
      auto b = parse_concat(depth);
      if (!error_.empty()) return nullptr;
      branches.push_back(std::move(b));
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    if (branches.size() == 1) return std::move(branches[0]);
    auto n = make(NodeKind::Alternate);
    n->children = std::move(branches);
    return n;
  }

  std::unique_ptr<Node> parse_concat(int depth) {
    std::vector<std::unique_ptr<Node>> items;
    for (;;) {
      skip_verbose();
      if (at_end() || peek() == '|' || peek() == ')') break;
      size_t start = pos_;
      char c = peek();
      if (c == '*' || c == '+' || c == '?' || c == '{')
        return error("repetition operator missing expression", start);
      bool flags_only = false;
      auto atom = parse_atom(depth, &flags_only);
      if (!error_.empty()) return nullptr;
      if (flags_only) continue;
      atom = parse_repetitions(std::move(atom), start);
      if (!error_.empty()) return nullptr;
      // Adjacent plain literals of the same mode form one run.
      if (atom->kind == NodeKind::Literal && !atom->caseless && !items.empty() &&
          items.back()->kind == NodeKind::Literal && !items.back()->caseless) {
        items.back()->bytes += atom->bytes;
        continue;
      }
      items.push_back(std::move(atom));
    }
    if (items.empty()) return make(NodeKind::Empty);
    if (items.size() == 1) return std::move(items[0]);
    auto n = make(NodeKind::Concat);
    n->children = std::move(items);
    return n;
  }

  std::unique_ptr<Node> parse_repetitions(std::unique_ptr<Node> atom, size_t start) {
    bool repeated = false;
    for (;;) {
      skip_verbose();
      if (at_end()) return atom;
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
        if (!parse_counted(&min, &max)) return nullptr;
      } else {
        return atom;
      }
      if (repeated) return error("nested repetition operator needs a group", op);
      repeated = true;
      bool greedy = true;
      if (!at_end() && peek() == '?') {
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

  bool parse_counted(uint32_t* min, int64_t* max) {
    size_t start = pos_;
    ++pos_;  // '{'
    auto number = [&](uint64_t* v) {
      skip_verbose();
      size_t s = pos_;
      *v = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        *v = std::min<uint64_t>(*v * 10 + (peek() - '0'), 1u << 31);
        ++pos_;
      }
      skip_verbose();
      return pos_ > s;
    };
    uint64_t lo = 0, hi = 0;
    if (!number(&lo)) {
      error("invalid counted repetition", start);
      return false;
    }
    bool bounded = true;
    if (!at_end() && peek() == ',') {
      ++pos_;
      bounded = number(&hi);
      if (!bounded) hi = 0;
    } else {
      hi = lo;
    }
    if (at_end() || peek() != '}') {
      error("unclosed counted repetition", start);
      return false;
    }
    ++pos_;
    if (bounded && lo > hi) {
      error("invalid counted repetition: the minimum exceeds the maximum", start);
      return false;
    }
    if (lo > kMaxRepeat || (bounded && hi > kMaxRepeat)) {
      size_error_ = true;
      error("Compiled regex exceeds size limit of " + std::to_string(kSizeLimitForParse) + " bytes.", start);
      return false;
    }
    *min = static_cast<uint32_t>(lo);
    *max = bounded ? static_cast<int64_t>(hi) : -1;
    return true;
  }

  // A literal character; `raw_byte` for a \xHH escape with Unicode off, which
  // stands for that byte rather than a character.
  std::unique_ptr<Node> literal_char(uint32_t cp, bool raw_byte = false) {
    auto n = make(NodeKind::Literal);
    n->unicode = flags_.unicode;
    bool letter = (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    if (flags_.caseless && !flags_.unicode) {
      if (letter) {
        ClassBuilder b(false);
        b.add(cp, cp);
        n->kind = NodeKind::Class;
        n->cls = b.finish(false, true);
        return n;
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

  std::unique_ptr<Node> class_node(ClassData d) {
    auto n = make(NodeKind::Class);
    n->cls = std::move(d);
    return n;
  }

  std::unique_ptr<Node> assert_node(AssertKind k) {
    auto n = make(NodeKind::Assert);
    n->assert_kind = k;
    return n;
  }

  std::unique_ptr<Node> parse_atom(int depth, bool* flags_only) {
    size_t start = pos_;
    char c = peek();
    switch (c) {
      case '(':
        return parse_group(depth, flags_only);
      case '[':
        return parse_class();
      case '.': {
        ++pos_;
        ClassBuilder b(flags_.unicode);
        if (flags_.dot_nl) {
          b.add(0, flags_.unicode ? kMaxCodePoint : 0xFF);
          return class_node(b.finish(false, false));
        }
        b.add('\n', '\n');
        return class_node(b.finish(true, false));
      }
      case '^':
        ++pos_;
        return assert_node(flags_.multi_line ? AssertKind::LineBegin : AssertKind::TextBegin);
      case '$':
        ++pos_;
        return assert_node(flags_.multi_line ? AssertKind::LineEnd : AssertKind::TextEnd);
      case '\\':
        return parse_escape_atom();
      default:
        (void)start;
        return literal_char(next_char());
    }
  }

  std::unique_ptr<Node> parse_group(int depth, bool* flags_only) {
    size_t start = pos_;
    if (depth >= kMaxDepth) return error("nesting too deep", start);
    ++pos_;  // '('
    int capture = 0;
    std::string name;
    Flags saved = flags_;
    if (!at_end() && peek() == '?') {
      ++pos_;
      if (at_end()) return error("unclosed group", start);
      if (peek() == 'P' || peek() == '<') {
        if (peek() == 'P') ++pos_;
        if (at_end() || peek() != '<') return error("unsupported group syntax", start);
        if (pos_ + 1 < p_.size() && (p_[pos_ + 1] == '=' || p_[pos_ + 1] == '!'))
          return error("look-around is not supported", start);
        ++pos_;
        size_t s = pos_;
        while (!at_end() && peek() != '>') ++pos_;
        if (at_end()) return error("unclosed group name", start);
        name = std::string(p_.substr(s, pos_ - s));
        ++pos_;
        if (name.empty()) return error("empty group name", s);
        for (size_t i = 0; i < name.size(); ++i) {
          char ch = name[i];
          bool ok = ch == '_' || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') || (i > 0 && ch >= '0' && ch <= '9');
          if (!ok) return error("invalid group name '" + name + "'", s);
        }
        for (auto& n : names_)
          if (n == name) return error("duplicate group name '" + name + "'", s);
        capture = ++groups_;
        names_.resize(groups_ + 1);
        names_[capture] = name;
      } else if (peek() == '=' || peek() == '!') {
        return error("look-around is not supported", start);
      } else {
        bool neg = false, any = false;
        Flags f = flags_;
        for (;;) {
          if (at_end()) return error("unclosed group", start);
          char ch = peek();
          if (ch == ':' || ch == ')') break;
          ++pos_;
          if (ch == '-') {
            if (neg) return error("repeated negation in flags", pos_ - 1);
            neg = true;
            continue;
          }
          bool v = !neg;
          any = true;
          switch (ch) {
            case 'i': f.caseless = v; break;
            case 'm': f.multi_line = v; break;
            case 's': f.dot_nl = v; break;
            case 'U': f.swap_greed = v; break;
            case 'u': f.unicode = v; break;
            case 'x': f.verbose = v; break;
            default: return error(std::string("unrecognized flag '") + ch + "'", pos_ - 1);
          }
        }
        if (peek() == ')') {
          if (!any) return error("empty flag group", start);
          ++pos_;
          flags_ = f;  // for the rest of the enclosing group
          *flags_only = true;
          return nullptr;
        }
        ++pos_;  // ':'
        flags_ = f;
      }
    } else {
      capture = ++groups_;
      names_.resize(groups_ + 1);
    }
    auto inner = parse_alternation(depth + 1);
    flags_ = saved;
    if (!error_.empty()) return nullptr;
    if (at_end() || peek() != ')') return error("unclosed group", start);
    ++pos_;
    auto g = make(NodeKind::Group);
    g->capture = capture;
    g->name = std::move(name);
    g->children.push_back(std::move(inner));
    return g;
  }

  // Reads hex digits for \x, \u, \U: braced {...} or exactly `fixed` digits.
  bool hex_escape(int fixed, uint32_t* cp) {
    size_t start = pos_ - 2;
    uint64_t v = 0;
    int n = 0;
    auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
      return -1;
    };
    if (!at_end() && peek() == '{') {
      ++pos_;
      while (!at_end() && peek() != '}') {
        int h = hexval(peek());
        if (h < 0 || ++n > 8) return (void)error("invalid escape sequence", start), false;
        v = v * 16 + h;
        ++pos_;
      }
      if (at_end() || n == 0) return (void)error("invalid escape sequence", start), false;
      ++pos_;
    } else {
      for (; n < fixed; ++n) {
        if (at_end() || hexval(peek()) < 0) return (void)error("invalid escape sequence", start), false;
        v = v * 16 + hexval(peek());
        ++pos_;
      }
    }
    if (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF))
      return (void)error("invalid code point in escape", start), false;
    if (!flags_.unicode && v > 0xFF)
      return (void)error("escape above \\xFF needs Unicode on", start), false;
    *cp = static_cast<uint32_t>(v);
    return true;
  }

  // One escape inside or outside a class. Returns 1 with a character in *cp, 2 with
  // items added to `b` (a class escape), 0 on error.
  int class_escape(ClassBuilder& b, uint32_t* cp) {
    size_t start = pos_;
    ++pos_;  // '\'
    if (at_end()) return error("incomplete escape sequence", start), 0;
    char c = p_[pos_++];
    switch (c) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
        b.perl(c);
        return 2;
      case 'p': case 'P': {
        if (!flags_.unicode) return error("Unicode classes need Unicode on", start), 0;
        std::string name;
        if (!at_end() && peek() == '{') {
          size_t s = ++pos_;
          while (!at_end() && peek() != '}') ++pos_;
          if (at_end()) return error("unclosed Unicode class", start), 0;
          name = std::string(p_.substr(s, pos_ - s));
          ++pos_;
        } else if (!at_end()) {
          name = std::string(1, p_[pos_++]);
        }
        bool neg = c == 'P';
        if (!name.empty() && name[0] == '^') {
          neg = !neg;
          name.erase(0, 1);
        }
        if (name.empty()) return error("empty Unicode class", start), 0;
        for (char ch : name)
          if (!(ch == '_' || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') || (ch >= '0' && ch <= '9')))
            return error("invalid Unicode class name", start), 0;
        b.data.props.emplace_back(name, neg);
        return 2;
      }
      case 'n': *cp = '\n'; return 1;
      case 't': *cp = '\t'; return 1;
      case 'r': *cp = '\r'; return 1;
      case 'f': *cp = '\f'; return 1;
      case 'v': *cp = '\v'; return 1;
      case 'a': *cp = 0x07; return 1;
      case 'x': return hex_escape(2, cp) ? 1 : 0;
      case 'u': return hex_escape(4, cp) ? 1 : 0;
      case 'U': return hex_escape(8, cp) ? 1 : 0;
      default:
        break;
    }
    if (c >= '0' && c <= '9') return error("backreferences are not supported", start), 0;
    if (static_cast<unsigned char>(c) < 0x80 && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      *cp = static_cast<unsigned char>(c);
      return 1;
    }
    return error("unrecognized escape sequence", start), 0;
  }

  std::unique_ptr<Node> parse_escape_atom() {
    size_t start = pos_;
    if (pos_ + 1 < p_.size()) {
      switch (p_[pos_ + 1]) {
        case 'b': pos_ += 2; return assert_node(AssertKind::WordBoundary);
        case 'B': pos_ += 2; return assert_node(AssertKind::NotWordBoundary);
        case 'A': pos_ += 2; return assert_node(AssertKind::TextBegin);
        case 'z': pos_ += 2; return assert_node(AssertKind::TextEnd);
        default: break;
      }
    }
    ClassBuilder b(flags_.unicode);
    uint32_t cp = 0;
    int r = class_escape(b, &cp);
    if (r == 0) return nullptr;
    if (r == 2) return class_node(b.finish(false, flags_.caseless));
    (void)start;
    return literal_char(cp, true);
  }

  std::unique_ptr<Node> parse_class() {
    size_t start = pos_;
    ++pos_;  // '['
    ClassBuilder b(flags_.unicode);
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (flags_.verbose)
        while (!at_end() && (peek() == ' ' || (peek() >= '\t' && peek() <= '\r'))) ++pos_;
      if (at_end()) return error("unclosed character class", start);
      char c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[') {
        if (p_.substr(pos_, 2) == "[:") {
          size_t end = p_.find(":]", pos_ + 2);
          if (end != std::string_view::npos) {
            std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
            bool neg = !name.empty() && name[0] == '^';
            if (neg) name.remove_prefix(1);
            Ranges r;
            if (!posix_class(name, &r)) return error("unknown POSIX class", pos_);
            b.add(r, neg);
            pos_ = end + 2;
            continue;
          }
        }
        return error("nested character classes are not supported", pos_);
      }
      if ((c == '&' || c == '-' || c == '~') && pos_ + 1 < p_.size() && p_[pos_ + 1] == c &&
          !(c == '-' && pos_ + 2 < p_.size() && p_[pos_ + 2] == ']'))
        return error("class set operations are not supported", pos_);
      uint32_t lo = 0;
      if (!class_char(b, &lo)) {
        if (!error_.empty()) return nullptr;
        continue;  // a class escape such as \d
      }
      uint32_t hi = lo;
      if (pos_ + 1 < p_.size() && peek() == '-' && p_[pos_ + 1] != ']') {
        size_t dash = pos_++;
        if (!class_char(b, &hi)) {
          if (!error_.empty()) return nullptr;
          return error("invalid class range", dash);
        }
        if (hi < lo) return error("invalid class range", dash);
      }
      b.add(lo, hi);
    }
    return class_node(b.finish(negated, flags_.caseless));
  }

  // One character of a class into *cp (true), or a class escape added to `b`
  // (false, no error), or an error (false, error set).
  bool class_char(ClassBuilder& b, uint32_t* cp) {
    if (peek() == '\\') {
      int r = class_escape(b, cp);
      if (r == 1 && !flags_.unicode && *cp > 0xFF) return error("invalid byte", pos_), false;
      return r == 1;
    }
    size_t at = pos_;
    *cp = next_char();
    if (!flags_.unicode && *cp >= 0x80)
      return error("non-ASCII character in a class with Unicode off", at), false;
    return true;
  }

  static constexpr size_t kSizeLimitForParse = 10485760;

  std::string_view p_;
  size_t pos_ = 0;
  Flags flags_;
  int groups_ = 0;
  std::vector<std::string> names_{std::string()};
  std::string error_;
  size_t err_pos_ = 0;
  bool size_error_ = false;
};

}  // namespace

Result<Syntax> parse(std::string_view pattern, bool unicode) {
  Parser p(pattern, unicode);
  return p.run();
}

}  // namespace tessera::regex
