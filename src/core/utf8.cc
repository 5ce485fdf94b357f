#include "core/utf8.hpp"

#include <cstdint>

#include <simdjson.h>

namespace tessera {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at p[0], or, when there is none, the
// negated length of the maximal invalid subsequence there (at least 1). Second-byte
// ranges follow the well-formed table: E0 A0..BF, ED 80..9F, F0 90..BF, F4 80..8F.
inline int sequence_at(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  size_t k = 1;
  for (int i = 0; i < need; ++i, ++k) {
    if (k >= left) return -static_cast<int>(k);
    const unsigned char b = p[k];
    if (b < lo || b > hi) return -static_cast<int>(k);
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<int>(k);
}

// Decodes from `in` into `out` until `in` is used up or `out` holds `stop` bytes or
// more (a whole character is always appended).
void decode(std::string& out, std::string_view in, size_t stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n && out.size() < stop) {
    // ASCII runs are the common case: copy them in one go.
    size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    if (j > i) {
      const size_t take = std::min(j - i, stop - out.size());
      out.append(in.data() + i, take);
      i += take;
      continue;
    }
    const int len = sequence_at(p + i, n - i);
    if (len > 0) {
      out.append(in.data() + i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-len);
    }
  }
}

}  // namespace

bool is_utf8(std::string_view in) {
  // simdjson's validator checks the same well-formedness rules, many bytes a step.
  return simdjson::validate_utf8(in.data(), in.size());
}

void append_utf8_lossy(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  decode(out, in, SIZE_MAX);
}

std::string utf8_lossy_prefix(std::string_view in, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(in.size(), max_bytes) + 4);
  // One byte past the limit is enough to know whether the cut splits a character.
  decode(out, in, max_bytes + 1);
  if (out.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace tessera
