#include "core/miner/search_memo.hpp"
#include "core/short_equal.hpp"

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

}  // namespace

SearchMemo::Probe SearchMemo::probe(const TokenizedText& record) {
  if (record.text.size() > kMaxText || record.spans.size() > kMaxTokens) return {};
  const uint64_t h = text_hash(record.text.data(), record.text.size());
  return {&slots_[(h >> 32) & (kSlots - 1)], h};
}

const SearchMemo::Selection* SearchMemo::recall(const Probe& at, const TokenizedText& record, uint64_t revision) {
  const Slot& s = *at.slot;
  if (s.revision != revision || s.hash != at.hash || s.text_size != record.text.size() ||
      s.tokens != record.spans.size())
    return nullptr;
  // An empty record may have no buffer at all (a null pointer, which memcmp must not get).
  if (!record.text.empty() && std::memcmp(s.text, record.text.data(), record.text.size()) != 0) return nullptr;
  if (!record.spans.empty() && std::memcmp(s.spans, record.spans.data(), record.spans.size() * sizeof(Span)) != 0)
    return nullptr;
  return &s.selection;
}

void SearchMemo::remember(const Probe& at, const TokenizedText& record, uint64_t revision,
                          const Selection& selection) {
  Slot& s = *at.slot;
  s.revision = revision;
  s.hash = at.hash;
  s.selection = selection;
  s.text_size = static_cast<uint32_t>(record.text.size());
  s.tokens = static_cast<uint32_t>(record.spans.size());
  if (!record.text.empty()) std::memcpy(s.text, record.text.data(), record.text.size());
  if (!record.spans.empty()) std::memcpy(s.spans, record.spans.data(), record.spans.size() * sizeof(Span));
}

}  // namespace tessera
