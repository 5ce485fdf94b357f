// Teddy-style packed filter. For a text position p and fingerprint byte j, the
// tables give the set of buckets (a bit each) holding a literal whose byte j has the
// low nibble, and the set for the high nibble, of text[p + j]; the AND over both
// nibbles and all fingerprint bytes is the set of buckets whose fingerprint is at p.
// Literals are verified only in those buckets, so on text that holds none of them
// the cost is a handful of vector instructions per 32 bytes.
#include "core/literal_search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessera {
namespace {

bool have_avx2() {
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
}

__attribute__((target("avx2"))) bool any_byte_avx2(const unsigned char* p, size_t n, const uint8_t* b, size_t k) {
  size_t i = 0;
  __m256i v0 = _mm256_set1_epi8(static_cast<char>(b[0]));
  __m256i v1 = _mm256_set1_epi8(static_cast<char>(b[k > 1 ? 1 : 0]));
  __m256i v2 = _mm256_set1_epi8(static_cast<char>(b[k > 2 ? 2 : 0]));
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, v0), _mm256_cmpeq_epi8(x, v1)),
                                _mm256_cmpeq_epi8(x, v2));
    if (!_mm256_testz_si256(m, m)) return true;
  }
  for (; i < n; ++i)
    for (size_t j = 0; j < k; ++j)
      if (p[i] == b[j]) return true;
  return false;
}

}  // namespace

bool contains_any_byte(std::string_view text, const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || text.empty()) return false;
  if (bytes.size() == 1) return std::memchr(text.data(), bytes[0], text.size()) != nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (have_avx2()) return any_byte_avx2(p, text.size(), bytes.data(), bytes.size());
  for (size_t i = 0; i < text.size(); ++i)
    for (uint8_t b : bytes)
      if (p[i] == b) return true;
  return false;
}

std::optional<LiteralSearcher> LiteralSearcher::build(std::vector<std::string> literals) {
  if (literals.empty() || literals.size() > kMaxLiterals) return std::nullopt;
  LiteralSearcher s;
  size_t shortest = SIZE_MAX;
  for (auto& l : literals) shortest = std::min(shortest, l.size());
  if (shortest < 2) return std::nullopt;
  s.fingerprint_ = shortest >= 3 ? 3 : 2;
  s.literals_ = std::move(literals);
  s.pairs_.assign(65536 / 64, 0);
  for (size_t i = 0; i < s.literals_.size(); ++i) {
    const auto* l = reinterpret_cast<const unsigned char*>(s.literals_[i].data());
    // Literals sharing their fingerprint's first byte share a bucket, which keeps
    // the buckets' fingerprints apart.
    size_t bucket = l[0] % 8;
    s.buckets_[bucket].push_back(static_cast<uint16_t>(i));
    for (int j = 0; j < s.fingerprint_; ++j) {
      uint8_t bit = static_cast<uint8_t>(1u << bucket);
      s.lo_[j][l[j] & 0xF] |= bit;
      s.lo_[j][16 + (l[j] & 0xF)] |= bit;
      s.hi_[j][l[j] >> 4] |= bit;
      s.hi_[j][16 + (l[j] >> 4)] |= bit;
    }
    unsigned pair = l[0] << 8 | l[1];
    s.pairs_[pair / 64] |= uint64_t{1} << (pair % 64);
  }
  s.avx2_ = have_avx2();
  return s;
}

bool LiteralSearcher::verify(const unsigned char* text, size_t n, size_t pos, uint8_t buckets) const {
  while (buckets) {
    int b = __builtin_ctz(buckets);
    buckets &= buckets - 1;
    for (uint16_t i : buckets_[b]) {
      const std::string& l = literals_[i];
      if (pos + l.size() <= n && std::memcmp(text + pos, l.data(), l.size()) == 0) return true;
    }
  }
  return false;
}

bool LiteralSearcher::contains_any(std::string_view text) const {
  return avx2_ ? contains_avx2(text) : contains_scalar(text);
}

bool LiteralSearcher::contains_scalar(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    unsigned pair = p[i] << 8 | p[i + 1];
    if ((pairs_[pair / 64] >> (pair % 64)) & 1) {
      uint8_t all = 0xFF;
      if (verify(p, n, i, all)) return true;
    }
  }
  return false;
}

__attribute__((target("avx2"))) bool LiteralSearcher::contains_avx2(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  const int f = fingerprint_;
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256i lo[3], hi[3];
  for (int j = 0; j < f; ++j) {
    lo[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_[j].data()));
    hi[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_[j].data()));
  }
  size_t i = 0;
  // Position i is a candidate start; the loads at i + j need i + j + 32 <= n.
  for (; i + 32 + (f - 1) <= n; i += 32) {
    __m256i acc = _mm256_set1_epi8(static_cast<char>(0xFF));
    for (int j = 0; j < f; ++j) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + j));
      __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(x, nib));
      __m256i h = _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
      acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
    }
    uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    if (mask) {
      alignas(32) uint8_t b[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc);
      while (mask) {
        int k = __builtin_ctz(mask);
        mask &= mask - 1;
        if (verify(p, n, i + k, b[k])) return true;
      }
    }
  }
  // The tail, position by position.
  for (; i + 1 < n; ++i) {
    uint8_t buckets = 0xFF;
    for (int j = 0; j < f && i + j < n; ++j)
      buckets &= lo_[j][p[i + j] & 0xF] & hi_[j][p[i + j] >> 4];
    if (buckets && verify(p, n, i, buckets)) return true;
  }
  return false;
}

}  // namespace tessera
