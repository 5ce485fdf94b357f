/*
 * Implements the JSON cursor's low-level reads over the byte range [p_, end_): strings with their
 * escapes and UTF-8 checks, numbers, unsigned and signed integers, literals, and skipping a whole
 * value. Every read returns false on failure and keeps only the first message, with its column
 * from offset(), so a caller can chain reads with && and still report the earliest error.
 * fail_limit records a limit error apart from syntax errors. Integer reads that reject a number
 * they have scanned move p_ back to its start, so the column points at the number.
 */
#include "io/state/json_cursor.hpp"

#include <cstring>

#include "core/utf8.hpp"

namespace tessera::json {
namespace {

// Length of the well-formed UTF-8 sequence at p (no overlongs, no surrogates, at most
// U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Only the second byte's range changes with the lead byte: E0 needs A0 or more (no overlong
  // three-byte form), ED at most 9F (no surrogates), F0 at least 90 (no overlong four-byte form),
  // F4 at most 8F (nothing above U+10FFFF). C0, C1 and F5 upward are refused as lead bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before any continuation byte is read, so a sequence cut off by the end
  // of the input returns 0 instead of reading past end_.
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Cursor::fail(std::string_view message) {
  // Only the first failure is kept; later failures in a chain of reads leave it as it is. Columns
  // count from 1.
  if (error_.empty()) {
    error_.assign(message);
    error_ += " at line 1 column " + std::to_string(offset() + 1);
  }
  return false;
}

bool Cursor::fail_limit(uint64_t limit, std::string_view noun) {
  // No position is appended; over_limit_ lets the caller tell a limit from a syntax error.
  if (error_.empty()) {
    over_limit_ = true;
    error_ = "more than " + std::to_string(limit) + " " + std::string(noun);
  }
  return false;
}

bool Cursor::expect(char c) {
  if (eat(c)) return true;
  if (p_ == end_) return fail("EOF while parsing a value");
  return fail(std::string("expected `") + c + "`");
}

bool Cursor::close(char c) {
  if (eat(c)) return true;
  if (p_ == end_) return fail(c == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
  return fail(c == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
}

bool Cursor::finish() {
  ws();
  return p_ == end_ || fail("trailing characters");
}

// Example: two names give "`a` or `b`"; three give "one of `a`, `b`, `c`".
std::string Cursor::expected(const std::string_view* names, size_t n) {
  std::string out;
  if (n > 2) out = "one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += n == 2 ? " or " : ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

bool Cursor::string(std::string& out) {
  ws();
  if (p_ == end_ || *p_ != '"') return p_ == end_ ? fail("EOF while parsing a value") : fail("expected a string");
  ++p_;
  out.clear();
  for (;;) {
    const char* run = p_;
    // Plain ASCII is copied in runs with one append each; the loop stops only at a quote, a
    // backslash, a control byte or a non-ASCII byte.
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.append(run, p_);
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("control character in a string");
    // A non-ASCII byte must start a whole valid sequence, which is copied unchanged.
    if (c >= 0x80) {
      const size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                     reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail("invalid UTF-8 in a string");
      out.append(p_, n);
      p_ += n;
      continue;
    }
    ++p_;  // the backslash
    if (p_ == end_) return fail("EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = [&](uint32_t& v) {
          if (end_ - p_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp;
        if (!unit(cp)) return fail("invalid escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate in a string");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("a lone surrogate in a string");
          p_ += 2;
          if (!unit(low)) return fail("invalid escape");
          if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate in a string");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // Steps back onto the bad escape character, so the reported column points at it.
        --p_;
        return fail("invalid escape");
    }
  }
}

// Scans the JSON number grammar without skipping white space and without computing a value: after
// a leading 0 the integer part ends, so "012" stops after the 0, and a fraction or an exponent
// needs at least one digit.
bool Cursor::number(std::string_view* text) {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (text) *text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Cursor::u64(uint64_t& out) {
  ws();
  const char* start = p_;
  std::string_view text;
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("expected an unsigned integer");
  if (!number(&text)) return false;
  // The grammar accepts "-0", "1.0" and "1e3"; none of them is an unsigned integer, so they are
  // refused after the scan.
  if (text[0] == '-' || text.find_first_of(".eE") != std::string_view::npos) {
    p_ = start;
    return fail("expected an unsigned integer");
  }
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying that v * 10 + d stays at most UINT64_MAX, so the value never
    // wraps.
    if (v > (UINT64_MAX - d) / 10) {
      p_ = start;
      return fail("a number does not fit 64 bits");
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool Cursor::u32(uint32_t& out) {
  // White space is skipped first, so start is the number's first character and a refused value
  // reports its own column.
  const char* start = (ws(), p_);
  uint64_t v;
  if (!u64(v)) return false;
  if (v > UINT32_MAX) {
    p_ = start;
    return fail("a number does not fit 32 bits");
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool Cursor::i64(int64_t& out) {
  ws();
  const char* start = p_;
  std::string_view text;
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("expected an integer");
  if (!number(&text)) return false;
  if (text.find_first_of(".eE") != std::string_view::npos) {
    p_ = start;
    return fail("expected an integer");
  }
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  // A negative number may reach 2^63 in magnitude, a positive one only 2^63 - 1, so
  // -9223372036854775808 parses; 0 - v in unsigned arithmetic then gives the bits of that value.
  const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (bound - d) / 10) {
      p_ = start;
      return fail("a number does not fit 64 bits");
    }
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool Cursor::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return fail("expected value");
  p_ += word.size();
  return true;
}

// Skips one value of any depth without recursion: open containers are kept on a vector, so deep
// nesting costs heap, not call stack. Strings and keys are parsed into key_ and dropped.
// number_text receives the text only when the whole value is a bare number, not one inside a
// container.
bool Cursor::skip(std::string_view* number_text) {
  // Open containers, innermost last: '{' or '['.
  std::vector<char> open;
  for (;;) {
    // A value is expected here.
    ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    bool done = true;  // the value just read is complete
    switch (*p_) {
      case '{':
        ++p_;
        if (!eat('}')) {
          open.push_back('{');
          if (!string(key_) || !expect(':')) return false;
          done = false;
        }
        break;
      case '[':
        ++p_;
        if (!eat(']')) {
          open.push_back('[');
          done = false;
        }
        break;
      case '"':
        if (!string(key_)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("expected value");
        if (!number(open.empty() ? number_text : nullptr)) return false;
    }
    if (!done) continue;
    // Close every container that ends here; stop at a comma that asks for a value.
    for (;;) {
      if (open.empty()) return true;
      if (eat(',')) {
        if (open.back() == '{' && (!string(key_) || !expect(':'))) return false;
        break;
      }
      if (!close(open.back() == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }
}

}  // namespace tessera::json
