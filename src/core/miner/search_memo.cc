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

size_t slot_of(uint64_t hash) { return (hash >> 32) & (SearchMemo::kSlots - 1); }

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
  const size_t slot = slot_of(h);
  // The slot's lines are asked for now, beside the hash's: a remembered record then
  // waits for memory once, not once for the hash and again for the slot.
  const char* line = reinterpret_cast<const char*>(&slots_[slot]);
  __builtin_prefetch(line);
  __builtin_prefetch(line + 64);
  __builtin_prefetch(line + 128);
  return {slot, h};
}

const SearchMemo::Selection* SearchMemo::recall(const Probe& at, const TokenizedText& record,
                                                uint64_t revision) const {
  if (hashes_[at.slot] != at.hash) return nullptr;
  const Slot& s = slots_[at.slot];
  const size_t n = record.spans.size();
  if (s.revision != revision || s.text_size != record.text.size() || s.tokens != n) return nullptr;
  // An empty record may have no buffer at all (a null pointer, never read).
  if (!text_equal(s.text, record.text.data(), record.text.size())) return nullptr;
  if (!bounds_equal(s.bounds, record.spans.data(), n)) return nullptr;
  return &s.selection;
}

void SearchMemo::remember(const Probe& at, const TokenizedText& record, uint64_t revision,
                          const Selection& selection) {
  Slot& s = slots_[at.slot];
  uint32_t beyond = 0;  // bounds past one byte: none for spans inside the text
  for (size_t i = 0; i < record.spans.size(); ++i) {
    const Span span = record.spans[i];
    s.bounds[2 * i] = static_cast<uint8_t>(span.start);
    s.bounds[2 * i + 1] = static_cast<uint8_t>(span.end);
    beyond |= (span.start | span.end) >> 8;
  }
  hashes_[at.slot] = at.hash;
  s.revision = beyond == 0 ? revision : 0;
  s.selection = selection;
  s.text_size = static_cast<uint32_t>(record.text.size());
  s.tokens = static_cast<uint32_t>(record.spans.size());
  if (!record.text.empty()) std::memcpy(s.text, record.text.data(), record.text.size());
}

}  // namespace tessera
