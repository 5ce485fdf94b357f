// The byte classifier of the vector loops (tokenizer, default-rule scanner, literal
// gate): the classes of a byte are the AND of two 16-entry tables, one indexed by its
// low nibble and one by its high nibble, so that two shuffles classify 32 bytes into
// up to 8 classes, a bit each.
//
// Putting byte c in a class sets the class's bit in the low table at c's low nibble
// and in the high table at c's high nibble; the class then holds every byte whose low
// and high nibbles are both marked. A class is thus exact when its bytes are all the
// combinations of some low nibbles with some high nibbles (the digits: low 0-9, high
// 3), or when each high nibble marks a class of its own (the tokenizer's delimiters:
// one class per row of 16 bytes). Otherwise it is a superset, which a caller that
// verifies its candidates accepts (the literal gate's fingerprints). A byte no class
// was given for in its high nibble (every byte of 128 and more, in most tables) is in
// no class.
//
// TESSERA_AVX2 compiles a function for the AVX2 level of simd.hpp; call such a
// function only where simd_level() is SimdLevel::Avx2. TESSERA_AVX2_INLINE is the same
// for the helpers of such functions, forced inline so that their loops keep the
// tables in registers.
#pragma once

#include <cstdint>

#include "core/simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSERA_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define TESSERA_AVX2_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline
#endif

namespace tessera::simd {

// The two tables, each written twice: the two 128-bit lanes of one 256-bit load.
struct NibbleTables {
  uint8_t low[32] = {};
  uint8_t high[32] = {};

  // Puts `byte` in the classes of `bits`.
  constexpr void add(uint8_t byte, uint8_t bits) {
    const int lo = byte & 15, hi = byte >> 4;
    low[lo] |= bits, low[lo + 16] |= bits;
    high[hi] |= bits, high[hi + 16] |= bits;
  }
};

#if defined(__x86_64__)

// The tables in registers: load them once per text, outside the loop.
TESSERA_AVX2_INLINE __m256i low_table(const NibbleTables& t) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.low));
}
TESSERA_AVX2_INLINE __m256i high_table(const NibbleTables& t) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.high));
}

// The classes of each of the 32 bytes of `x`, a byte of bits each, by the tables
// `low` and `high`. (The high nibble is shifted down in 16-bit lanes and masked, as
// there is no byte shift.)
TESSERA_AVX2_INLINE __m256i classify(__m256i x, __m256i low, __m256i high) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)),
                          _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

#endif

}  // namespace tessera::simd
