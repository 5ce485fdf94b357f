/*
 * Strict validation of one JSON text, with a cursor-based Reader that never recurses on nesting.
 * Reader::value sends each value to string, number or word, or for brackets to container.
 * container walks nested arrays and objects with a string of pending closing brackets. parse uses
 * the Reader to step through the top-level object's members, recording each key (unescaped into
 * the arena) and the raw slice of each value. unescape, compact and number_value later work on
 * those raw slices and expect text the Reader has already accepted.
 */
#include "io/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.hpp"

namespace tessera::json {

namespace {

inline bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A byte below '0' wraps around to a large unsigned value, so one comparison covers all ten
// digits.
inline bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline int hex(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Reader {
  std::string_view t;
  size_t i = 0;

  void skip_ws() {
    while (i < t.size() && ws(t[i])) ++i;
  }
  // A string starting at the opening quote; leaves i after the closing quote.
  bool string() {
    size_t start = ++i;
    // An all-ASCII string skips the UTF-8 check when the closing quote is reached.
    bool ascii = true;
    while (i < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        if (!ascii && !is_utf8(t.substr(start, i - start))) return false;
        ++i;
        return true;
      }
      // Raw control bytes are not allowed inside strings; they must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c == '\\') {
        if (++i >= t.size()) return false;
        char e = t[i];
        if (e == 'u') {
          // The four hex digits sit at i+1 to i+4. After i += 4, the shared ++i below steps past
          // the last one.
          if (i + 4 >= t.size()) return false;
          for (int k = 1; k <= 4; ++k)
            if (hex(t[i + k]) < 0) return false;
          i += 4;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          return false;
        }
      }
      ++i;
    }
    // The text ended before a closing quote.
    return false;
  }
  bool number() {
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return false;
    // A leading zero stands alone. In "01", the '1' is left unread and the caller's next check
    // (end of text, comma or bracket) fails.
    if (t[i] == '0') {
      ++i;
    } else if (digit(t[i])) {
      while (i < t.size() && digit(t[i])) ++i;
    } else {
      return false;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (i >= t.size() || !digit(t[i])) return false;
      while (i < t.size() && digit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (i >= t.size() || !digit(t[i])) return false;
      while (i < t.size() && digit(t[i])) ++i;
    }
    return true;
  }
  bool word(std::string_view w) {
    if (t.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // One scalar or a whole container, iteratively; `depth` is the depth of the
  // container the value sits in.
  bool value(int depth, Kind& kind) {
    skip_ws();
    if (i >= t.size()) return false;
    char c = t[i];
    switch (c) {
      case '"': kind = Kind::String; return string();
      case 't': kind = Kind::True; return word("true");
      case 'f': kind = Kind::False; return word("false");
      case 'n': kind = Kind::Null; return word("null");
      case '{':
      case '[': kind = c == '{' ? Kind::Object : Kind::Array; return container(depth);
      // Any other byte is tried as a number, and number() rejects it if it cannot start one. kind
      // is set before parsing, so it means nothing when the call fails.
      default: kind = Kind::Number; return number();
    }
  }
  // A container starting at i, with an explicit stack of open brackets.
  bool container(int depth) {
    std::string stack;  // the closing bracket of every open container
    for (;;) {
      // At an opening bracket.
      char open = t[i++];
      // For example, a top-level object's member value is read with depth 1, so its first bracket
      // gives 1+0+1 = 2. More than 128 open levels fail.
      if (depth + static_cast<int>(stack.size()) + 1 > kJsonMaxDepth) return false;
      stack.push_back(open == '{' ? '}' : ']');
      skip_ws();
      if (i < t.size() && t[i] == stack.back()) {
        ++i;
        stack.pop_back();
      } else {
        if (!element_start(stack)) return false;
        // A nested bracket goes back to the top of the loop, where it is taken as the next opening
        // bracket.
        if (i < t.size() && (t[i] == '{' || t[i] == '[')) continue;
        if (!scalar()) return false;
      }
      // After a complete element: commas and closing brackets.
      for (;;) {
        // An empty stack means the outermost bracket has just been closed, with i just after it.
        if (stack.empty()) return true;
        skip_ws();
        if (i >= t.size()) return false;
        if (t[i] == stack.back()) {
          ++i;
          stack.pop_back();
          continue;
        }
        if (t[i] != ',') return false;
        ++i;
        skip_ws();
        if (!element_start(stack)) return false;
        // The next element is a container, so the outer loop reads its bracket.
        if (i < t.size() && (t[i] == '{' || t[i] == '[')) break;
        if (!scalar()) return false;
      }
    }
  }
  // Before an element of the innermost container: an object's key and colon.
  bool element_start(const std::string& stack) {
    skip_ws();
    if (stack.back() == '}') {
      if (i >= t.size() || t[i] != '"' || !string()) return false;
      skip_ws();
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      skip_ws();
    }
    // This guarantees a byte for the caller to peek at.
    return i < t.size();
  }
  bool scalar() {
    Kind k;
    // Callers only reach this when the next byte is not a bracket, so value never recurses into
    // container here.
    return value(0, k) && k != Kind::Object && k != Kind::Array;
  }
};


}  // namespace

// Text that is not an object gets no members. It is only checked to be a single value with nothing
// but whitespace after it. Empty or all-whitespace text fails.
bool parse(std::string_view text, bool& is_object, std::vector<Member>& members, std::string& arena) {
  members.clear();
  arena.clear();
  is_object = false;
  Reader r{text};
  r.skip_ws();
  if (r.i >= text.size()) return false;
  if (text[r.i] != '{') {
    Kind k;
    if (!r.value(0, k)) return false;
    r.skip_ws();
    return r.i == text.size();
  }
  // A top-level object: its members are listed, nested values checked whole.
  ++r.i;
  r.skip_ws();
  if (r.i < text.size() && text[r.i] == '}') {
    ++r.i;
  } else {
    for (;;) {
      r.skip_ws();
      if (r.i >= text.size() || text[r.i] != '"') return false;
      size_t key_start = r.i;
      if (!r.string()) return false;
      Member m;
      // Keys are stored as offsets, not pointers, so appending later keys, which may reallocate
      // the arena, does not invalidate earlier ones.
      m.key_at = arena.size();
      std::string key;
      unescape(text.substr(key_start, r.i - key_start), key);
      arena += key;
      m.key_len = key.size();
      r.skip_ws();
      if (r.i >= text.size() || text[r.i] != ':') return false;
      ++r.i;
      r.skip_ws();
      size_t value_start = r.i;
      // Depth 1 because the value sits inside the top-level object.
      if (!r.value(1, m.kind)) return false;
      m.raw = text.substr(value_start, r.i - value_start);
      // Duplicate keys are all listed, in document order.
      members.push_back(m);
      r.skip_ws();
      if (r.i >= text.size()) return false;
      if (text[r.i] == ',') {
        ++r.i;
        continue;
      }
      if (text[r.i] != '}') return false;
      ++r.i;
      break;
    }
  }
  r.skip_ws();
  if (r.i != text.size()) return false;
  is_object = true;
  return true;
}

void unescape(std::string_view raw, std::string& out) {
  out.clear();
  // The quotes are stripped. Reader::string has already checked the escapes, so s[++i] and the hex
  // digits are in range.
  std::string_view s = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // The reader has checked that every \u has four hex digits.
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex(s[at + k]));
          return v;
        };
        uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          uint32_t lo = hex4(i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // Only the high half becomes U+FFFD. i stays before the second escape, so it is
            // decoded on the next iteration.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          // A lone surrogate cannot be written as UTF-8.
          cp = 0xFFFD;
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
}

void compact(std::string_view raw, std::string& out) {
  out.clear();
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out.push_back(c);
      // The byte after a backslash is copied with it, so an escaped quote does not end the string.
      if (c == '\\') out.push_back(raw[++i]);
      else if (c == '"') in_string = false;
    } else if (!ws(c)) {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
}

Number number_value(std::string_view raw) {
  Number n;
  const char* b = raw.data();
  const char* e = b + raw.size();
  // The integer path applies only without a fraction or exponent. An integer too big for int64
  // fails from_chars and falls through to the double parse.
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    auto r = std::from_chars(b, e, n.i);
    if (r.ec == std::errc()) {
      n.is_int = true;
      return n;
    }
  }
  auto r = std::from_chars(b, e, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinite, or zero for a tiny magnitude.
    bool negative = raw[0] == '-';
    size_t epos = raw.find_first_of("eE");
    // The sign of the exponent picks the direction: "1e-400" becomes 0.0 and "-1e400" becomes
    // -HUGE_VAL.
    bool tiny = epos != std::string_view::npos && epos + 1 < raw.size() && raw[epos + 1] == '-';
    n.d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return n;
}

}  // namespace tessera::json
