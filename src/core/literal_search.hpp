// The masker's gate searcher: does any of a few single bytes, or any of up to 64
// literals of two or more bytes, occur in a text? It only answers yes or no; the
// regex engine then finds the actual match.
//
// A packed SIMD filter in the style of Teddy: the first two or three bytes of each
// long literal are spread over 8 buckets, and for 32 text positions at once two
// nibble-table shuffles per fingerprint byte give the buckets whose fingerprint
// occurs there; only those positions are verified. The single bytes are compared in
// the same pass. Without AVX2 a scalar loop with a two-byte filter does the same work.
//
// Thread-safety: immutable after build(); search from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

class LiteralSearcher {
 public:
  static constexpr size_t kMaxLiterals = 64;
  static constexpr size_t kMaxBytes = 3;
  // Builds the searcher over at most 3 single bytes and at most 64 literals of at
  // least 2 bytes, not both empty; nullopt otherwise.
  static std::optional<LiteralSearcher> build(std::vector<uint8_t> bytes, std::vector<std::string> literals);

  // True when any of the bytes or literals occurs in `text`.
  bool contains_any(std::string_view text) const;

 private:
  bool verify(const unsigned char* text, size_t n, size_t pos, uint8_t buckets) const;
  // The AVX2 loop for fingerprint length F and B single bytes (literal_search.cc).
  template <int F, int B>
  __attribute__((target("avx2"))) bool scan_avx2(const unsigned char* p, size_t n) const;
  bool contains_scalar(std::string_view text) const;

  std::vector<uint8_t> bytes_;
  std::vector<std::string> literals_;
  std::array<std::vector<uint16_t>, 8> buckets_;  // literal indexes per bucket
  int fingerprint_ = 0;                           // bytes compared by the filter; 0 without literals
  alignas(32) std::array<std::array<uint8_t, 32>, 3> lo_{};  // nibble tables, repeated for both lanes
  alignas(32) std::array<std::array<uint8_t, 32>, 3> hi_{};
  std::array<bool, 256> is_byte_{};
  std::vector<uint64_t> pairs_;  // scalar filter: bit (b0 << 8 | b1) set for a literal start
  bool avx2_ = false;
};

}  // namespace tessera
