/*
 * Validates and repairs UTF-8 text. Validation is delegated to simdjson's validator. decode_lossy
 * walks the bytes once: it copies ASCII and every complete well-formed sequence as they are, and
 * writes one U+FFFD for each rejected lead byte and each broken or truncated sequence.
 */
#include "io/utf8.hpp"

#include <simdjson.h>

namespace tessera {

bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void decode_lossy(std::string_view text, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.clear();
  out.reserve(text.size() + 8);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the range allowed for its second byte.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF leave len at 0 and become one replacement each.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrowing the second byte's range rejects overlong forms after 0xE0 and 0xF0, surrogates
      // after 0xED, and code points above U+10FFFF after 0xF4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement, 3);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a break ends the maximal subpart.
    size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = s[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(s + i), len);
    } else {
      out.append(kReplacement, 3);
    }
    // Only the consumed bytes are skipped. For E2 82 41, k stops at 2, one U+FFFD is written, and
    // 'A' is read next.
    i += k;
  }
}

}  // namespace tessera
