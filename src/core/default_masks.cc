// DefaultRuleScanner: the six default rules as one leftmost-first alternation,
// matched by hand. This file holds the rule table and the scalar loop; the matchers
// are in default_masks_matchers.hpp, the vector loops and the choice of loop in
// default_masks_blocks.cc.
//
// Cost: the scalar loop touches each byte once through a 256-entry class table; hex
// letters only matter 8 bytes before a hyphen, which a memchr for the next hyphen
// tells, so plain words are skipped at table speed.
#include "core/default_masks.hpp"

#include <array>
#include <cstring>

#include "core/default_masks_matchers.hpp"

namespace tessera {
namespace default_scan {
namespace {

// Start-byte classes: 3 "/", 2 digit, 1 hex letter, 0 anything else.
constexpr std::array<uint8_t, 256> make_start_table() {
  std::array<uint8_t, 256> t{};
  t['/'] = 3;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kStart = make_start_table();

// Skips bytes that start no rule ("/" and digits are 0x2F..0x39): eight at a time
// while none of the eight is in that range (a SWAR range test, exact for every byte
// value), then one at a time.
inline size_t skip(const unsigned char* s, size_t p, size_t limit) {
  constexpr uint64_t kOnes = ~uint64_t{0} / 255, kHigh = kOnes * 128, kLow7 = kOnes * 127;
  while (p + 8 <= limit) {
    uint64_t x;
    std::memcpy(&x, s + p, 8);
    // High bit of a byte set when 0x2E < byte < 0x3A and the byte is below 0x80.
    uint64_t in = (kOnes * (127 + 0x3A) - (x & kLow7)) & ~x & ((x & kLow7) + kOnes * (127 - 0x2E)) & kHigh;
    if (in) break;
    p += 8;
  }
  while (p < limit && kStart[s[p]] < 2) ++p;
  return p;
}

}  // namespace

template <class OnMatch>
void mask_scalar(std::string_view segment, std::string& out, OnMatch& on_match) {
  const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
  const size_t n = segment.size();
  constexpr size_t kNone = SIZE_MAX;
  // The next position that may start a UUID: 8 bytes before the next hyphen.
  auto next_uuid = [&](size_t from) -> size_t {
    if (from + 8 >= n) return kNone;
    const void* h = std::memchr(s + from + 8, '-', n - from - 8);
    return h ? static_cast<size_t>(static_cast<const unsigned char*>(h) - s) - 8 : kNone;
  };
  size_t uuid_at = next_uuid(0);
  size_t copied = 0;  // segment[copied..p) is still to be copied
  size_t p = 0;
  while (p < n) {
    // Skip bytes that start nothing: all but "/" and digits, and hex letters except
    // at the UUID candidate.
    size_t limit = uuid_at < n ? uuid_at : n;
    p = skip(s, p, limit);
    if (p >= n) break;
    bool uuid = p == uuid_at;
    DefaultRuleScanner::Hit hit;
    if ((uuid || kStart[s[p]] >= 2) && try_at(s, n, p, uuid, &hit)) {
      out.append(segment.data() + copied, p - copied);
      on_match(p, hit);
      out.append(kTokens[hit.rule]);
      p = copied = hit.end;
    } else {
      ++p;
    }
    if (uuid_at != kNone && uuid_at < p) uuid_at = next_uuid(p);
  }
  out.append(segment.data() + copied, n - copied);
}


template void mask_scalar(std::string_view, std::string&, NoNote&);
template void mask_scalar(std::string_view, std::string&, MatchNote&);
template void mask_scalar(std::string_view, std::string&, SpanNote&);

}  // namespace default_scan

using default_scan::kTokens;
using default_scan::try_at;

std::vector<MaskRule> default_rules() {
  return {
      {"uuid", "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", "<UUID>", true, {}},
      {"ts", "\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}:\\d{2}(?:[.,]\\d+)?(?:Z|[+-]\\d{2}:?\\d{2})?", "<TS>", true, {}},
      {"ip", "\\b\\d{1,3}(?:\\.\\d{1,3}){3}(?::\\d+)?\\b", "<IP>", true, {}},
      {"hex", "\\b0[xX][0-9a-fA-F]+\\b", "<HEX>", true, {}},
      {"path", "(?:/[\\w.\\-]+){2,}", "<PATH>", true, {}},
      {"num", "\\b\\d+(?:\\.\\d+)?\\b", "<NUM>", true, {}},
  };
}

std::string_view DefaultRuleScanner::token(uint32_t rule) { return kTokens[rule]; }

bool DefaultRuleScanner::match_at(std::string_view segment, size_t pos, Hit* hit) {
  const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
  size_t n = segment.size();
  if (pos >= n) return false;
  return try_at(s, n, pos, pos + 8 < n && s[pos + 8] == '-', hit);
}

bool DefaultRuleScanner::matches_anywhere(std::string_view text) {
  Hit hit;
  for (size_t p = 0; p < text.size(); ++p)
    if (match_at(text, p, &hit)) return true;
  return false;
}

}  // namespace tessera
