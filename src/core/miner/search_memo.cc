#include "core/miner/search_memo.hpp"
#include "core/short_equal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessera {
namespace {

// A multiply-xor hash of the text, two words at a time in two lanes (the last words
// overlapping); only the choice of slot depends on it.
uint64_t text_hash(const char* p, size_t n) {
  constexpr uint64_t kMul0 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kMul1 = 0xC2B2AE3D27D4EB4Full;
  uint64_t a = n * kMul0, b = n;
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) {
      a = (a ^ load64(p + i)) * kMul0;
      b = (b ^ load64(p + i + 8)) * kMul1;
    }
    a = (a ^ load64(p + n - 16)) * kMul0;
    b = (b ^ load64(p + n - 8)) * kMul1;
  } else {
    for (size_t i = 0; i < n; ++i) a = (a ^ static_cast<unsigned char>(p[i])) * kMul0;
  }
  const uint64_t h = a ^ (b >> 7) ^ b * kMul0;
  return h ^ (h >> 29);
}

size_t set_of(uint64_t hash) { return (hash >> 32) & (SearchMemo::kSets - 1); }

// Equality of two texts of n <= 128 bytes, a word at a time (the last word
// overlapping the one before): no call, and no early exit, which costs more in
// mispredicted branches than the few words it would save, as remembered texts
// that share a hash nearly always are equal.
bool text_equal(const char* p, const char* q, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    auto at = [](const char* x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)); };
    __m128i diff = _mm_xor_si128(at(p + n - 16), at(q + n - 16));
    for (size_t i = 0; i + 16 < n; i += 16) diff = _mm_or_si128(diff, _mm_xor_si128(at(p + i), at(q + i)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
  }
#endif
  if (n < 8) return short_equal(p, q, n);
  uint64_t diff = load64(p + n - 8) ^ load64(q + n - 8);
  for (size_t i = 0; i + 8 < n; i += 8) diff |= load64(p + i) ^ load64(q + i);
  return diff == 0;
}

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

}  // namespace

SearchMemo::Probe SearchMemo::probe(const TokenizedText& record) const {
  const size_t n = record.text.size();
  if (n > kMaxText || record.spans.size() > kMaxTokens) return {};
  const uint64_t h = text_hash(record.text.data(), n);
  const size_t set = set_of(h);
  // The lines of the slot holding the hash (if any) are asked for now: a remembered
  // record then waits for memory once, not once for the hashes and again for the slot.
  const size_t slot = 2 * set + (hashes_[2 * set + 1] == h);
  const char* line = reinterpret_cast<const char*>(&slots_[slot]);
  __builtin_prefetch(line);
  __builtin_prefetch(line + 64);
  __builtin_prefetch(line + 128);
  return {set, h};
}

const SearchMemo::Selection* SearchMemo::recall(const Probe& at, const TokenizedText& record,
                                                uint64_t revision) {
  const size_t first = 2 * at.set;
  size_t way;
  if (hashes_[first] == at.hash) {
    way = 0;
  } else if (hashes_[first + 1] == at.hash) {
    way = 1;
  } else {
    return nullptr;
  }
  const Slot& s = slots_[first + way];
  const size_t n = record.spans.size();
  if (s.revision != revision || s.text_size != record.text.size() || s.tokens != n) return nullptr;
  // An empty record may have no buffer at all (a null pointer, never read).
  if (!text_equal(s.text, record.text.data(), record.text.size())) return nullptr;
  if (!bounds_equal(s.bounds, record.spans.data(), n)) return nullptr;
  older_[at.set] = static_cast<uint8_t>(way ^ 1);
  return &s.selection;
}

void SearchMemo::remember(const Probe& at, const TokenizedText& record, uint64_t revision,
                          const Selection& selection) {
  const size_t first = 2 * at.set;
  const size_t way = hashes_[first] == at.hash ? 0 : hashes_[first + 1] == at.hash ? 1 : older_[at.set];
  older_[at.set] = static_cast<uint8_t>(way ^ 1);
  Slot& s = slots_[first + way];
  const size_t n = record.spans.size();
  const Span* spans = record.spans.data();
  uint32_t beyond = 0;  // bounds past one byte: none for spans inside the text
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
    _mm_storel_epi64(reinterpret_cast<__m128i*>(s.bounds + 2 * i), bytes);
  }
  const __m128i high = _mm_andnot_si128(_mm_set1_epi32(0xFF), wide);
  beyond = _mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF;
#endif
  for (; i < n; ++i) {
    const Span span = spans[i];
    s.bounds[2 * i] = static_cast<uint8_t>(span.start);
    s.bounds[2 * i + 1] = static_cast<uint8_t>(span.end);
    beyond |= (span.start | span.end) >> 8;
  }
  hashes_[first + way] = at.hash;
  s.revision = beyond == 0 ? revision : 0;
  s.selection = selection;
  s.text_size = static_cast<uint32_t>(record.text.size());
  s.tokens = static_cast<uint32_t>(n);
  const char* p = record.text.data();
  const size_t size = record.text.size();
#if defined(__SSE2__)
  if (size >= 16) {
    // Sixteen bytes at a time, the last move overlapping the one before.
    auto move = [&](size_t k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s.text + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    };
    for (size_t k = 0; k + 16 < size; k += 16) move(k);
    move(size - 16);
    return;
  }
#endif
  if (size > 0) std::memcpy(s.text, p, size);
}

}  // namespace tessera
