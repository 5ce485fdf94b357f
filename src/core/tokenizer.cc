// The vector paths turn every 64 bytes into a mask with bit i set when byte i is a
// delimiter. A token starts where a non-delimiter follows a delimiter and ends where
// a delimiter follows a non-delimiter, so the set bits of mask ^ (mask << 1 | carry)
// are the token boundaries, alternately starts and ends, in text order; the carry is
// the last bit of the previous mask, and the byte before the text counts as a
// delimiter. Bytes past the text's end count as delimiters too, which closes the last
// token at the text's length. The last partial block is classified from the text's
// last 64 bytes, or from a zeroed copy when the whole text is shorter, so nothing past
// the text is read; or, when the caller has padded the text, where it lies.
#include "core/tokenizer.hpp"

#include <cstring>
#include <map>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessera {

namespace {

// The process-wide numbering of delimiter sets behind Tokenizer::delimiter_set(): a
// set keeps the number it was first given, and numbers are never reused, so the
// number alone tells whether two tokenizers cut alike. A process meets few sets.
uint32_t number_delimiter_set(const std::array<bool, 256>& delim) {
  static std::mutex mu;
  static std::map<std::array<bool, 256>, uint32_t> numbers;
  std::lock_guard<std::mutex> lock(mu);
  const auto [it, inserted] = numbers.try_emplace(delim, static_cast<uint32_t>(numbers.size() + 1));
  return it->second;
}

}  // namespace

Result<Tokenizer> Tokenizer::build(std::string_view delimiters) {
  if (delimiters.empty()) return EngineError::config("delimiters must not be empty");
  Tokenizer t;
  for (unsigned char c : delimiters) {
    if (c >= 128) return EngineError::config("delimiters must be ASCII");
    t.delim_[c] = true;
  }
  for (int h = 0; h < 8; ++h) t.nibble_hi_[h] = static_cast<uint8_t>(1u << h);
  int distinct = 0;
  for (int c = 0; c < 128; ++c) {
    if (!t.delim_[c]) continue;
    t.nibble_lo_[c & 15] |= static_cast<uint8_t>(1u << (c >> 4));
    if (distinct < 16) t.distinct_[distinct] = static_cast<uint8_t>(c);
    ++distinct;
  }
  t.distinct_count_ = static_cast<uint8_t>(distinct > 16 ? 0 : distinct);
  t.delimiter_set_ = number_delimiter_set(t.delim_);
  return t;
}

void Tokenizer::tokenize_scalar(std::string_view text, std::vector<Span>& spans) const {
  spans.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const uint32_t n = static_cast<uint32_t>(text.size());
  uint32_t i = 0;
  while (i < n) {
    while (i < n && delim_[p[i]]) ++i;
    if (i == n) break;
    const uint32_t start = i;
    while (i < n && !delim_[p[i]]) ++i;
    spans.push_back({start, i});
  }
}

#if defined(__x86_64__)
namespace {

// Delimiter mask of the 64 bytes at p: one compare per distinct delimiter byte.
uint64_t delimiters_sse2(const unsigned char* p, const uint8_t* distinct, int count) {
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i hit = _mm_setzero_si128();
    for (int d = 0; d < count; ++d)
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(distinct[d]))));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return mask;
}

// Delimiter mask of the 64 bytes at p by the two nibble tables.
// Only the first half when `left` is 32 or less; the bits of the second half are then zero.
__attribute__((target("avx2,bmi,bmi2"))) uint64_t delimiters_avx2(const unsigned char* p, const uint8_t* lo_table,
                                                                  const uint8_t* hi_table, uint32_t left) {
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_table)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_table)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  uint64_t mask = 0;
  for (int k = 0; k < 2; ++k) {
    if (k == 1 && left <= 32) break;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i a = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, nibble));
    const __m256i b = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    const __m256i other = _mm256_cmpeq_epi8(_mm256_and_si256(a, b), zero);
    mask |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(other))) << (32 * k);
  }
  return mask;
}

// The spans are written straight into the list, grown first to the most spans the
// text can hold (a token and a delimiter take at least two bytes, the last token one:
// (n + 1) / 2), which costs no writes (Span's default constructor sets nothing) and,
// once the list has grown, no allocation; it is cut to the spans written at the end.
template <bool kPadded, class Classify>
void tokenize_blocks(const unsigned char* p, uint32_t n, std::vector<Span>& spans, Classify classify) {
  spans.resize((static_cast<size_t>(n) + 1) / 2);
  Span* const first = spans.data();
  Span* out = first;
  uint64_t carry = 1;
  uint32_t start = UINT32_MAX;  // the open token's start; UINT32_MAX: none open
  for (uint32_t base = 0; base < n; base += 64) {
    uint64_t delims;
    const uint32_t left = n - base;
    if (left >= 64) {
      delims = classify(p + base);
    } else if (kPadded) {
      delims = classify.first_bytes(p + base, left) | ~uint64_t{0} << left;
    } else if (n >= 64) {
      // The last 64 bytes of the text, moved down to the block's bytes.
      delims = classify(p + n - 64) >> (64 - left) | ~uint64_t{0} << left;
    } else {
      unsigned char tail[64] = {};
      std::memcpy(tail, p + base, left);
      delims = classify(tail) | ~uint64_t{0} << left;
    }
    uint64_t edges = delims ^ (delims << 1 | carry);
    carry = delims >> 63;
    // A token open from the previous block ends at the first boundary.
    if (start != UINT32_MAX && edges) {
      const uint32_t at = base + static_cast<uint32_t>(__builtin_ctzll(edges));
      edges &= edges - 1;
      *out++ = {start, at};
      start = UINT32_MAX;
    }
    // The rest come in pairs: a start, then its end, unless the token runs on.
    while (edges) {
      const uint32_t from = base + static_cast<uint32_t>(__builtin_ctzll(edges));
      edges &= edges - 1;
      if (!edges) {
        start = from;
        break;
      }
      *out++ = {from, base + static_cast<uint32_t>(__builtin_ctzll(edges))};
      edges &= edges - 1;
    }
  }
  if (start != UINT32_MAX) *out++ = {start, n};
  spans.resize(static_cast<size_t>(out - first));
}

// The AVX2 loop compiled for AVX2 as a whole (flatten): the classification inline,
// its two tables loaded once per text instead of once per 64 bytes.
struct Avx2Delimiters {
  const uint8_t* lo;
  const uint8_t* hi;
  uint64_t operator()(const unsigned char* at) const { return delimiters_avx2(at, lo, hi, 64); }
  // The mask of the first `left` bytes (the bits above may hold anything): a last
  // block of at most 32 bytes, the end of most short texts, classifies one half.
  uint64_t first_bytes(const unsigned char* at, uint32_t left) const { return delimiters_avx2(at, lo, hi, left); }
};

struct Sse2Delimiters {
  const uint8_t* distinct;
  int count;
  uint64_t operator()(const unsigned char* at) const { return delimiters_sse2(at, distinct, count); }
  uint64_t first_bytes(const unsigned char* at, uint32_t) const { return delimiters_sse2(at, distinct, count); }
};

template <bool kPadded>
__attribute__((target("avx2,bmi,bmi2"), flatten)) void tokenize_avx2(const unsigned char* p, uint32_t n,
                                                                     std::vector<Span>& spans, const uint8_t* lo,
                                                                     const uint8_t* hi) {
  tokenize_blocks<kPadded>(p, n, spans, Avx2Delimiters{lo, hi});
}

}  // namespace
#endif

template <bool kPadded>
void Tokenizer::tokenize_at(std::string_view text, std::vector<Span>& spans, SimdLevel level) const {
#if defined(__x86_64__)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const uint32_t n = static_cast<uint32_t>(text.size());
  if (level == SimdLevel::Avx2) return tokenize_avx2<kPadded>(p, n, spans, nibble_lo_.data(), nibble_hi_.data());
  if (level == SimdLevel::Sse2 && distinct_count_ > 0)
    return tokenize_blocks<kPadded>(p, n, spans, Sse2Delimiters{distinct_.data(), distinct_count_});
#endif
  tokenize_scalar(text, spans);
}

void Tokenizer::tokenize(std::string_view text, std::vector<Span>& spans, SimdLevel level) const {
  tokenize_at<false>(text, spans, level);
}

void Tokenizer::tokenize_padded(std::string_view text, std::vector<Span>& spans, SimdLevel level) const {
  tokenize_at<true>(text, spans, level);
}

}  // namespace tessera
