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

namespace tessera {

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

}  // namespace tessera
