// Byte equality for the short texts records are made of (tokens, parameter values):
// word loads, the last word overlapping the one before, instead of a call to memcmp,
// whose call and length dispatch cost more than the comparison itself at these sizes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessera {

// The eight bytes at `p` as one word, in the machine's byte order, at any alignment.
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bits of a pair of loaded words that hold their first k bytes, k = 0..16: texts of
// up to 16 bytes with 16 readable bytes are compared as two masked words.
struct PrefixMask {
  uint64_t lo, hi;
};

constexpr uint64_t word_prefix(size_t k) {  // the first k <= 8 bytes of one word
  if (k == 0) return 0;
  if (k >= 8) return ~uint64_t{0};
  return std::endian::native == std::endian::little ? ~uint64_t{0} >> (64 - 8 * k)
                                                     : ~uint64_t{0} << (64 - 8 * k);
}

inline constexpr std::array<PrefixMask, 17> kPrefixMasks = [] {
  std::array<PrefixMask, 17> m{};
  for (size_t k = 0; k <= 16; ++k) m[k] = {word_prefix(k), word_prefix(k > 8 ? k - 8 : 0)};
  return m;
}();

// Whether the 16 bytes at `q` agree with the words `lo`, `hi` (16 bytes as load64
// reads them, at `p` and `p + 8`) on the bytes `m` keeps: a text of up to 16 bytes
// compared with one word pair, 16 bytes being readable from q.
inline bool prefix_equal16(uint64_t lo, uint64_t hi, const char* q, PrefixMask m) {
  return (((load64(q) ^ lo) & m.lo) | ((load64(q + 8) ^ hi) & m.hi)) == 0;
}

inline bool short_equal(const char* p, const char* q, size_t n) {
  if (n >= 8) {
    if (n > 64) return std::memcmp(p, q, n) == 0;
    const size_t last = n - 8;
    for (size_t i = 0; i < last; i += 8)
      if (load64(p + i) != load64(q + i)) return false;
    return load64(p + last) == load64(q + last);
  }
  if (n >= 4) {
    uint32_t a0, b0, a1, b1;
    std::memcpy(&a0, p, 4);
    std::memcpy(&b0, q, 4);
    std::memcpy(&a1, p + n - 4, 4);
    std::memcpy(&b1, q + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n == 0) return true;
  // 1 to 3 bytes: the first, middle and last byte cover them all.
  return ((p[0] ^ q[0]) | (p[n / 2] ^ q[n / 2]) | (p[n - 1] ^ q[n - 1])) == 0;
}

inline bool short_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && short_equal(a.data(), b.data(), a.size());
}

}  // namespace tessera
