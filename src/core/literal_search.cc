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

struct Tables {
  __m256i lo[3], hi[3], bytes[3];
  __m256i nib;
  int f;       // fingerprint bytes, 0 without literals
  int nbytes;  // single bytes
};

// For the 32 positions of `base` (which must have 32 + f - 1 readable bytes): the
// buckets whose fingerprint starts there into b[] with the mask of positions that
// have any, and in *byte_hit whether any single byte is among the first 32.
__attribute__((target("avx2"))) inline uint32_t candidates(const unsigned char* base, const Tables& t, uint8_t* b,
                                                           bool* byte_hit) {
  __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
  if (t.nbytes) {
    __m256i m = _mm256_cmpeq_epi8(x0, t.bytes[0]);
    for (int k = 1; k < t.nbytes; ++k) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x0, t.bytes[k]));
    if (!_mm256_testz_si256(m, m)) {
      *byte_hit = true;
      return 0;
    }
  }
  if (!t.f) return 0;
  __m256i acc = _mm256_set1_epi8(static_cast<char>(0xFF));
  for (int j = 0; j < t.f; ++j) {
    __m256i x = j == 0 ? x0 : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + j));
    __m256i l = _mm256_shuffle_epi8(t.lo[j], _mm256_and_si256(x, t.nib));
    __m256i h = _mm256_shuffle_epi8(t.hi[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), t.nib));
    acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
  }
  uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
  if (mask) _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc);
  return mask;
}

}  // namespace

std::optional<LiteralSearcher> LiteralSearcher::build(std::vector<uint8_t> bytes, std::vector<std::string> literals) {
  if ((bytes.empty() && literals.empty()) || bytes.size() > kMaxBytes || literals.size() > kMaxLiterals)
    return std::nullopt;
  LiteralSearcher s;
  for (auto& l : literals)
    if (l.size() < 2) return std::nullopt;
  s.bytes_ = std::move(bytes);
  for (uint8_t b : s.bytes_) s.is_byte_[b] = true;
  s.literals_ = std::move(literals);
  s.pairs_.assign(65536 / 64, 0);
  if (!s.literals_.empty()) {
    size_t shortest = SIZE_MAX;
    for (auto& l : s.literals_) shortest = std::min(shortest, l.size());
    s.fingerprint_ = shortest >= 3 ? 3 : 2;
  }
  for (size_t i = 0; i < s.literals_.size(); ++i) {
    const auto* l = reinterpret_cast<const unsigned char*>(s.literals_[i].data());
    // Literals sharing their first byte share a bucket, which keeps the buckets'
    // fingerprints apart.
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
  for (size_t i = 0; i < n; ++i) {
    if (is_byte_[p[i]]) return true;
    if (i + 1 < n && !literals_.empty()) {
      unsigned pair = p[i] << 8 | p[i + 1];
      if ((pairs_[pair / 64] >> (pair % 64)) & 1 && verify(p, n, i, 0xFF)) return true;
    }
  }
  return false;
}

__attribute__((target("avx2"))) bool LiteralSearcher::contains_avx2(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  Tables t;
  t.f = fingerprint_;
  t.nbytes = static_cast<int>(bytes_.size());
  t.nib = _mm256_set1_epi8(0x0F);
  for (int j = 0; j < t.f; ++j) {
    t.lo[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_[j].data()));
    t.hi[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_[j].data()));
  }
  for (int k = 0; k < t.nbytes; ++k) t.bytes[k] = _mm256_set1_epi8(static_cast<char>(bytes_[k]));
  const size_t window = 32 + (t.f > 1 ? t.f - 1 : 0);  // bytes a block reads

  alignas(32) uint8_t b[32];
  bool byte_hit = false;
  // Every candidate of a block, verified against the text from `at`.
  auto found = [&](uint32_t mask, size_t at) {
    if (byte_hit) return true;
    while (mask) {
      int k = __builtin_ctz(mask);
      mask &= mask - 1;
      if (verify(p, n, at + k, b[k])) return true;
    }
    return false;
  };
  if (n >= window) {
    size_t i = 0;
    for (; i + window <= n; i += 32)
      if (found(candidates(p + i, t, b, &byte_hit), i)) return true;
    // The last block overlaps the one before; seeing a position twice is harmless.
    if (i < n) {
      size_t last = n - window;
      if (found(candidates(p + last, t, b, &byte_hit), last)) return true;
    }
    // Blocks start no literal in the last window - 32 bytes (none fits there), but
    // a single byte may be there.
    for (size_t k = n - (window - 32); k < n; ++k)
      if (is_byte_[p[k]]) return true;
    return false;
  }
  // A short text: its single bytes one by one, its literals from a zero-padded
  // copy (verify() bounds every candidate by the real text, so padding cannot match).
  for (size_t i = 0; i < n; ++i)
    if (is_byte_[p[i]]) return true;
  if (!t.f) return false;
  t.nbytes = 0;
  alignas(32) unsigned char pad[64] = {};
  std::memcpy(pad, p, n);
  return found(candidates(pad, t, b, &byte_hit), 0);
}

}  // namespace tessera
