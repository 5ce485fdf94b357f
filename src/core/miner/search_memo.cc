#include "core/miner/search_memo.hpp"

#include <array>

#include "core/short_equal.hpp"

#include "core/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessera {
namespace {

constexpr size_t kWords = SearchMemo::kMaxText / 8;

// kMaxText bytes of 0xFF, then kMaxText zero bytes: the kMaxText bytes from
// kKeep + kMaxText - n keep the first n bytes of a block run and clear the rest.
constexpr std::array<unsigned char, 2 * SearchMemo::kMaxText> kKeep = [] {
  std::array<unsigned char, 2 * SearchMemo::kMaxText> k{};
  for (size_t i = 0; i < SearchMemo::kMaxText; ++i) k[i] = 0xFF;
  return k;
}();

// The keys of the hash, one per word of the text (fixed: the hash only spreads texts
// over the sets, a collision costs a comparison, never a wrong answer).
constexpr std::array<uint64_t, kWords> kKeys = [] {
  std::array<uint64_t, kWords> k{};
  uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& key : k) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    key = z ^ (z >> 31);
  }
  return k;
}();

// The start of kMaxText readable bytes holding the record's text: the text itself
// when the caller has them readable, else a copy in `local`.
const char* readable_text(const SearchMemo::Record& r, char* local) {
  if (r.readable >= SearchMemo::kMaxText) return r.text.data();
  std::memset(local, 0, SearchMemo::kMaxText);
  // An empty record may have no buffer at all (a null pointer, never read).
  if (!r.text.empty()) std::memcpy(local, r.text.data(), r.text.size());
  return local;
}

uint64_t finish_hash(uint64_t a, uint64_t b, size_t n) {
  uint64_t h = (a ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

#if defined(__SSE2__)
// A text's kMaxText bytes, zero past its end, in 16-byte blocks.
struct Text {
  __m128i block[kWords / 2];

  Text(const char* p, size_t n) {
    const auto* keep = reinterpret_cast<const char*>(kKeep.data()) + SearchMemo::kMaxText - n;
#pragma GCC unroll 8
    for (size_t i = 0; i < kWords / 2; ++i)
      block[i] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 * i)));
  }
  // A sum of products of the keyed halves of each word (as in the NH hash): one
  // multiply per word, all of them independent.
  uint64_t hash(size_t n) const {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
    for (size_t i = 0; i < kWords / 2; ++i) {
      const __m128i key = _mm_set_epi64x(static_cast<int64_t>(kKeys[2 * i + 1]), static_cast<int64_t>(kKeys[2 * i]));
      const __m128i t = _mm_add_epi32(block[i], key);
      acc = _mm_add_epi64(acc, _mm_mul_epu32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 1, 1))));
    }
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(acc));
    const uint64_t b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    return finish_hash(a, b, n);
  }
  // Whether the kMaxText bytes at `kept` (16-aligned) are these.
  bool equals(const char* kept) const {
    __m128i same = _mm_set1_epi8(-1);
#pragma GCC unroll 8
    for (size_t i = 0; i < kWords / 2; ++i)
      same = _mm_and_si128(same, _mm_cmpeq_epi8(block[i], _mm_load_si128(reinterpret_cast<const __m128i*>(kept + 16 * i))));
    return _mm_movemask_epi8(same) == 0xFFFF;
  }
  void store(char* to) const {
#pragma GCC unroll 8
    for (size_t i = 0; i < kWords / 2; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(to + 16 * i), block[i]);
  }
};
#else
// The same in words, giving the same hash.
struct Text {
  uint64_t word[kWords];

  Text(const char* p, size_t n) {
    const auto* keep = reinterpret_cast<const char*>(kKeep.data()) + SearchMemo::kMaxText - n;
#pragma GCC unroll 16
    for (size_t i = 0; i < kWords; ++i) word[i] = load64(p + 8 * i) & load64(keep + 8 * i);
  }
  uint64_t hash(size_t n) const {
    uint64_t acc[2] = {0, 0};
#pragma GCC unroll 16
    for (size_t i = 0; i < kWords; ++i) {
      const uint32_t lo = static_cast<uint32_t>(word[i]) + static_cast<uint32_t>(kKeys[i]);
      const uint32_t hi = static_cast<uint32_t>(word[i] >> 32) + static_cast<uint32_t>(kKeys[i] >> 32);
      acc[i & 1] += static_cast<uint64_t>(lo) * hi;
    }
    return finish_hash(acc[0], acc[1], n);
  }
  bool equals(const char* kept) const {
    uint64_t diff = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < kWords; ++i) diff |= word[i] ^ load64(kept + 8 * i);
    return diff == 0;
  }
  void store(char* to) const { std::memcpy(to, word, sizeof word); }
};
#endif

#if defined(__x86_64__)
// The same in 32-byte blocks, giving the same hash: lanes 0 and 2 of the sum hold the
// even words' products, lanes 1 and 3 the odd ones'.
struct TextAvx2 {
  __m256i block[kWords / 4];

  __attribute__((target("avx2"))) TextAvx2(const char* p, size_t n) {
    const auto* keep = reinterpret_cast<const char*>(kKeep.data()) + SearchMemo::kMaxText - n;
#pragma GCC unroll 4
    for (size_t i = 0; i < kWords / 4; ++i)
      block[i] = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + 32 * i)));
  }
  __attribute__((target("avx2"))) uint64_t hash(size_t n) const {
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (size_t i = 0; i < kWords / 4; ++i) {
      const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys.data() + 4 * i));
      const __m256i t = _mm256_add_epi32(block[i], key);
      acc = _mm256_add_epi64(acc, _mm256_mul_epu32(t, _mm256_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 1, 1))));
    }
    const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(sum));
    const uint64_t b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
    return finish_hash(a, b, n);
  }
  __attribute__((target("avx2"))) bool equals(const char* kept) const {
    __m256i same = _mm256_set1_epi8(-1);
#pragma GCC unroll 4
    for (size_t i = 0; i < kWords / 4; ++i)
      same = _mm256_and_si256(
          same, _mm256_cmpeq_epi8(block[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(kept + 32 * i))));
    return _mm256_movemask_epi8(same) == -1;
  }
};
#endif

size_t set_of(uint64_t hash) { return (hash >> 32) & (SearchMemo::kSets - 1); }

// Whether the n token bounds `spans` equal the remembered ones, `bounds` holding
// them a byte each, start and end in turn. Two spans at a time where SSE2 is there:
// four bytes widened to four 32-bit lanes against one 16-byte load of the spans,
// differences gathered without a branch.
bool bounds_equal(const uint8_t* bounds, const Span* spans, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  static_assert(sizeof(Span) == 8);
  const __m128i zero = _mm_setzero_si128();
  __m128i diff = zero;
  for (; i + 2 <= n; i += 2) {
    uint32_t four;
    std::memcpy(&four, bounds + 2 * i, 4);
    __m128i kept = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(four)), zero);
    kept = _mm_unpacklo_epi16(kept, zero);
    const __m128i given = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spans + i));
    diff = _mm_or_si128(diff, _mm_xor_si128(kept, given));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, zero)) != 0xFFFF) return false;
#endif
  uint32_t rest = 0;
  for (; i < n; ++i) rest |= (bounds[2 * i] ^ spans[i].start) | (bounds[2 * i + 1] ^ spans[i].end);
  return rest == 0;
}

// Stores the n token bounds `spans` a byte each into `bounds`; false when one does
// not fit a byte (never for the spans of a text of at most kMaxText bytes).
bool store_bounds(uint8_t* bounds, const Span* spans, size_t n) {
  uint32_t beyond = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Four spans at a time: their eight bounds narrowed to bytes with saturation (a
  // bound past a byte makes the slot unusable anyway, whatever was stored).
  __m128i wide = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spans + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spans + i + 2));
    wide = _mm_or_si128(wide, _mm_or_si128(a, b));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bounds + 2 * i), bytes);
  }
  const __m128i high = _mm_andnot_si128(_mm_set1_epi32(0xFF), wide);
  beyond = _mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF;
#endif
  for (; i < n; ++i) {
    const Span span = spans[i];
    bounds[2 * i] = static_cast<uint8_t>(span.start);
    bounds[2 * i + 1] = static_cast<uint8_t>(span.end);
    beyond |= (span.start | span.end) >> 8;
  }
  return beyond == 0;
}

}  // namespace

template <class Text>
SearchMemo::Lookup SearchMemo::find(const char* p, const Record& record, uint64_t revision) {
  const size_t n = record.text.size();
  const Text text(p, n);
  const uint64_t h = text.hash(n);
  const size_t set = set_of(h);
  const Probe at{set, h};
  // The first slot of the set when it holds the hash, else the second, which may
  // not: its tests below then fail. Every test is made, and their results combined
  // without a branch: a remembered record passes them all, a new one usually fails
  // the first, and a branch per test would be mispredicted as often as they differ.
  const size_t first = 2 * set;
  // Both slots' lines are asked for before the hashes are read: a remembered record
  // then waits for memory once, not once for the hashes and again for its slot.
  const char* lines = reinterpret_cast<const char*>(&slots_[first]);
  __builtin_prefetch(lines);
  __builtin_prefetch(lines + 64);
  __builtin_prefetch(lines + 128);
  __builtin_prefetch(lines + sizeof(Slot));
  __builtin_prefetch(lines + sizeof(Slot) + 64);
  __builtin_prefetch(lines + sizeof(Slot) + 128);
  const size_t way = hashes_[first] != h;
  const Slot& s = slots_[first + way];
  const bool same = (hashes_[first + way] == h) & (s.revision == revision) & (s.text_size == n) &
                    (s.delimiter_set == record.delimiter_set) & text.equals(s.text);
  if (!same) return {at, nullptr};
  if (record.delimiter_set == 0 &&
      (s.selection.tokens != record.spans.size() || !bounds_equal(s.bounds, record.spans.data(), record.spans.size())))
    return {at, nullptr};
  older_[set] = static_cast<uint8_t>(way ^ 1);
  return {at, &s.selection};
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) SearchMemo::Lookup SearchMemo::find_avx2(const char* p, const Record& record,
                                                                                   uint64_t revision) {
  return find<TextAvx2>(p, record, revision);
}
#endif

SearchMemo::Lookup SearchMemo::look_up(const Record& record, uint64_t revision) {
  if (record.text.size() > kMaxText || (record.delimiter_set == 0 && record.spans.size() > kMaxTokens)) return {};
  if (record.readable < kMaxText) [[unlikely]]
    return find_copied(record, revision);
#if defined(__x86_64__)
  if (simd_level() == SimdLevel::Avx2) return find_avx2(record.text.data(), record, revision);
#endif
  return find<Text>(record.text.data(), record, revision);
}

__attribute__((noinline)) SearchMemo::Lookup SearchMemo::find_copied(const Record& record, uint64_t revision) {
  alignas(16) char local[kMaxText];
  return find<Text>(readable_text(record, local), record, revision);
}

void SearchMemo::remember(const Probe& at, const Record& record, uint64_t revision, const Selection& selection) {
  const size_t first = 2 * at.set;
  const size_t way = hashes_[first] == at.hash ? 0 : hashes_[first + 1] == at.hash ? 1 : older_[at.set];
  older_[at.set] = static_cast<uint8_t>(way ^ 1);
  Slot& s = slots_[first + way];
  const size_t n = record.text.size();
  alignas(16) char local[kMaxText];
  Text(readable_text(record, local), n).store(s.text);
  const bool usable = record.delimiter_set != 0 || store_bounds(s.bounds, record.spans.data(), record.spans.size());
  hashes_[first + way] = at.hash;
  s.revision = usable ? revision : 0;
  s.selection = selection;
  s.text_size = static_cast<uint32_t>(n);
  s.delimiter_set = record.delimiter_set;
}

}  // namespace tessera
