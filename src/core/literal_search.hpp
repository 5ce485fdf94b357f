// The masker's gate searcher: does any of a few single bytes, or any of up to 64
// literals of two or more bytes, occur in a text? It only answers yes or no; the
// regex engine then finds the actual match.
//
// A packed SIMD filter in the style of Teddy: the first two or three bytes of each
// long literal are spread over 8 buckets, and for 32 text positions at once two
// nibble-table shuffles per fingerprint byte give the buckets whose fingerprint
// occurs there; only those positions are verified. The single bytes are compared in
// the same pass. Below the AVX2 level (simd.hpp) a scalar loop with a two-byte filter
// does the same work.
//
// Thread-safety: immutable after build(); search from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/simd/classify.hpp"

namespace tessera {

class LiteralSearcher {
 public:
  static constexpr size_t kMaxLiterals = 64;
  static constexpr size_t kMaxBytes = 3;
  // Builds the searcher over at most 3 single bytes and at most 64 literals of at
  // least 2 bytes, not both empty; nullopt otherwise.
  static std::optional<LiteralSearcher> build(std::vector<uint8_t> bytes, std::vector<std::string> literals);

  // True when any of the bytes or literals occurs in `text`.
  bool contains_any(std::string_view text) const { return contains_any(text, simd_level()); }
  // The same on the path of `level` (at most supported_simd_level()); every level
  // gives the same answer.
  bool contains_any(std::string_view text, SimdLevel level) const;

 private:
  friend struct LiteralScan;  // the AVX2 loops (literal_search.cc)
  bool verify(const unsigned char* text, size_t n, size_t pos, uint8_t buckets) const;
  bool contains_scalar(std::string_view text) const;

  std::vector<uint8_t> bytes_;
  std::vector<std::string> literals_;
  std::array<std::vector<uint16_t>, 8> buckets_;  // literal indexes per bucket
  int fingerprint_ = 0;                           // bytes compared by the filter; 0 without literals
  // Per fingerprint byte j: class b holds the bytes that are byte j of a literal of
  // bucket b (and the other combinations of their nibbles).
  std::array<simd::NibbleTables, 3> tables_{};
  std::array<bool, 256> is_byte_{};
  std::vector<uint64_t> pairs_;  // scalar filter: bit (b0 << 8 | b1) set for a literal start
};

}  // namespace tessera
