// Teddy-style packed filter. For a text position p and fingerprint byte j, the
// tables give the set of buckets (a bit each) holding a literal whose byte j has the
// low nibble, and the set for the high nibble, of text[p + j]; the AND over both
// nibbles and all fingerprint bytes is the set of buckets whose fingerprint is at p.
// Literals are verified only in those buckets, so on text that holds none of them
// the cost is a handful of vector instructions per 32 bytes.
#include "core/literal_search.hpp"

#include <algorithm>
#include <cstring>

namespace tessera {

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
    for (int j = 0; j < s.fingerprint_; ++j) s.tables_[j].add(l[j], static_cast<uint8_t>(1u << bucket));
    unsigned pair = l[0] << 8 | l[1];
    s.pairs_[pair / 64] |= uint64_t{1} << (pair % 64);
  }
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

#if defined(__x86_64__)
namespace {

// The tables of one search, held in registers.
struct Regs {
  __m256i lo0, lo1, lo2, hi0, hi1, hi2, b0, b1, b2;
};

// For the 32 positions of `base` (32 + F - 1 readable bytes): the positions holding
// one of the B single bytes (when `with_bytes`), and in *acc the buckets whose
// fingerprint starts there (zero where none).
template <int F, int B>
TESSERA_AVX2_INLINE __m256i block(const unsigned char* base, bool with_bytes, const Regs& r, __m256i* acc) {
  __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
  __m256i hits = _mm256_setzero_si256();
  if (B > 0 && with_bytes) {
    hits = _mm256_cmpeq_epi8(x0, r.b0);
    if constexpr (B > 1) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(x0, r.b1));
    if constexpr (B > 2) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(x0, r.b2));
  }
  if constexpr (F > 0) {
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 1));
    __m256i a = _mm256_and_si256(simd::classify(x0, r.lo0, r.hi0), simd::classify(x1, r.lo1, r.hi1));
    if constexpr (F > 2) {
      const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2));
      a = _mm256_and_si256(a, simd::classify(x2, r.lo2, r.hi2));
    }
    *acc = a;
  } else {
    *acc = _mm256_setzero_si256();
  }
  return hits;
}

}  // namespace

// The hot loop, specialised for the fingerprint length F (0 without literals) and
// the number of single bytes B, so that every table stays in a register.
struct LiteralScan {
  template <int F, int B>
  TESSERA_AVX2 static bool run(const LiteralSearcher& s, const unsigned char* p, size_t n);
};

template <int F, int B>
TESSERA_AVX2 bool LiteralScan::run(const LiteralSearcher& s, const unsigned char* p, size_t n) {
  Regs r;
  r.lo0 = r.lo1 = r.lo2 = r.hi0 = r.hi1 = r.hi2 = _mm256_setzero_si256();
  if constexpr (F > 0) {
    r.lo0 = simd::low_table(s.tables_[0]), r.hi0 = simd::high_table(s.tables_[0]);
    r.lo1 = simd::low_table(s.tables_[1]), r.hi1 = simd::high_table(s.tables_[1]);
  }
  if constexpr (F > 2) r.lo2 = simd::low_table(s.tables_[2]), r.hi2 = simd::high_table(s.tables_[2]);
  r.b0 = _mm256_set1_epi8(static_cast<char>(B > 0 ? s.bytes_[0] : 0));
  r.b1 = _mm256_set1_epi8(static_cast<char>(B > 1 ? s.bytes_[1] : 0));
  r.b2 = _mm256_set1_epi8(static_cast<char>(B > 2 ? s.bytes_[2] : 0));
  constexpr size_t kWindow = 32 + (F > 1 ? F - 1 : 0);  // bytes a block reads

  // Whether a block's hits or candidates hold a match; `at` is the text position of
  // the block's first byte.
  auto resolve = [&](__m256i hits, __m256i acc, size_t at) __attribute__((target("avx2,bmi,bmi2"), always_inline)) {
    if (!_mm256_testz_si256(hits, hits)) return true;
    uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    if (!mask) return false;
    alignas(32) uint8_t b[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc);
    while (mask) {
      int k = __builtin_ctz(mask);
      mask &= mask - 1;
      if (s.verify(p, n, at + k, b[k])) return true;
    }
    return false;
  };

  if (n >= kWindow) {
    size_t i = 0;
    __m256i acc1, acc2;
    for (; i + 32 + kWindow <= n; i += 64) {
      __m256i h1 = block<F, B>(p + i, true, r, &acc1);
      __m256i h2 = block<F, B>(p + i + 32, true, r, &acc2);
      __m256i any = _mm256_or_si256(_mm256_or_si256(h1, h2), _mm256_or_si256(acc1, acc2));
      if (_mm256_testz_si256(any, any)) continue;
      if (resolve(h1, acc1, i) || resolve(h2, acc2, i + 32)) return true;
    }
    for (; i + kWindow <= n; i += 32) {
      __m256i h = block<F, B>(p + i, true, r, &acc1);
      if (resolve(h, acc1, i)) return true;
    }
    // The last block overlaps the one before; seeing a position twice is harmless.
    if (i < n) {
      __m256i h = block<F, B>(p + n - kWindow, true, r, &acc1);
      if (resolve(h, acc1, n - kWindow)) return true;
    }
    // Blocks start no literal in the last kWindow - 32 bytes (none fits there), but
    // a single byte may be there.
    for (size_t k = n - (kWindow - 32); k < n; ++k)
      if (s.is_byte_[p[k]]) return true;
    return false;
  }
  // A short text: its single bytes one by one, its literals from a zero-padded
  // copy (verify() bounds every candidate by the real text, so padding cannot match).
  for (size_t i = 0; i < n; ++i)
    if (s.is_byte_[p[i]]) return true;
  if constexpr (F == 0) {
    return false;
  } else {
    alignas(32) unsigned char pad[64] = {};
    std::memcpy(pad, p, n);
    __m256i acc;
    __m256i h = block<F, B>(pad, false, r, &acc);
    return resolve(h, acc, 0);
  }
}

#endif

bool LiteralSearcher::contains_any(std::string_view text, SimdLevel level) const {
#if defined(__x86_64__)
  if (level != SimdLevel::Avx2) return contains_scalar(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  switch (fingerprint_ * 4 + static_cast<int>(bytes_.size())) {
    case 1: return LiteralScan::run<0, 1>(*this, p, n);
    case 2: return LiteralScan::run<0, 2>(*this, p, n);
    case 3: return LiteralScan::run<0, 3>(*this, p, n);
    case 8: return LiteralScan::run<2, 0>(*this, p, n);
    case 9: return LiteralScan::run<2, 1>(*this, p, n);
    case 10: return LiteralScan::run<2, 2>(*this, p, n);
    case 11: return LiteralScan::run<2, 3>(*this, p, n);
    case 12: return LiteralScan::run<3, 0>(*this, p, n);
    case 13: return LiteralScan::run<3, 1>(*this, p, n);
    case 14: return LiteralScan::run<3, 2>(*this, p, n);
    case 15: return LiteralScan::run<3, 3>(*this, p, n);
    default: return contains_scalar(text);
  }
#else
  (void)level;
  return contains_scalar(text);
#endif
}

}  // namespace tessera
