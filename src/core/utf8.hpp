// UTF-8 in one place: decoding one character at a position, encoding, lossy decoding
// of whole strings, and the Unicode white space set.
//
// Lossy UTF-8 decoding of engine byte strings: every maximal invalid subsequence (the
// longest prefix of a well-formed sequence that cannot be completed, or a single byte
// that cannot start one) becomes one U+FFFD, as UTF-8 lossy decoding is defined. Valid
// input is copied unchanged.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessera {

// One decoding step at a position of a byte string.
struct Utf8Char {
  char32_t cp;   // the code point; U+FFFD when `valid` is false
  uint32_t len;  // bytes taken: the sequence, or the maximal invalid subsequence (>= 1)
  bool valid;    // a well-formed sequence starts at the position
};

// Decodes the character at s[pos] (pos < s.size()). Well-formed means the table of
// the Unicode standard: no overlongs, no surrogates, at most U+10FFFF. Second bytes
// are narrowed for E0 (A0..BF), ED (80..9F), F0 (90..BF) and F4 (80..8F). When no
// well-formed sequence starts at `pos`, `len` is the length of the maximal invalid
// subsequence there: the longest prefix of a well-formed sequence, or one byte.
inline Utf8Char decode_utf8(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  uint32_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  uint32_t k = 1;
  for (uint32_t i = 0; i < need; ++i, ++k) {
    if (k >= left || p[k] < lo || p[k] > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (p[k] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, k, true};
}

// The Unicode White_Space characters, as inclusive code point ranges.
inline constexpr std::pair<char32_t, char32_t> kWhiteSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

constexpr bool is_white_space(char32_t c) {
  for (const auto& [lo, hi] : kWhiteSpace)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether `in` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_utf8(std::string_view in);

// Appends the lossy decoding of `in` to `out`.
void append_utf8_lossy(std::string& out, std::string_view in);

inline std::string utf8_lossy(std::string_view in) {
  std::string out;
  append_utf8_lossy(out, in);
  return out;
}

// The lossy decoding of `in` cut to at most `max_bytes` bytes; a cut that would fall
// inside a character moves back to that character's first byte. Decodes only as much
// of `in` as the kept prefix needs.
std::string utf8_lossy_prefix(std::string_view in, size_t max_bytes);

// A text as a double-quoted string literal, for messages that name a caller's word:
// quotes and backslashes escaped; \t \r \n \0 by name; other control characters and
// characters that would be invisible or confusing in a message (format characters,
// line and paragraph separators, spaces other than U+0020) as \u{hex}; each byte that
// is not part of well-formed UTF-8 as \x and two hex digits.
std::string quote_literal(std::string_view text);

}  // namespace tessera
