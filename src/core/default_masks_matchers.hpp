// The default rules' matchers, shared by the scanner's two loops: the scalar loop
// (default_masks.cc, with the rule table) and the vector block loops
// (default_masks_blocks.cc), which call them for the positions their masks cannot
// decide.
//
// Why the hand-written matchers agree with the patterns: every rule's greedy match
// is decided by the byte after a maximal run, so backtracking never finds a shorter
// alternative that the maximal one missed, except where noted below (the IP rule's
// port and the number's fraction), where the fallback is the pattern's own.
//
// The matchers are defined here with internal linkage, so that each loop's file
// compiles its own copy: the compiler then knows which registers they use, and the
// AVX2 loop keeps its tables and masks in vector registers across its calls to them
// (a call into another file could overwrite every vector register). Include this
// header only from those two files and the readable rules' scanner (readable_masks.cc),
// which matches the rules it shares with the default ones by the same functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/default_masks.hpp"
#include "core/masker.hpp"

namespace tessera::default_scan {

// The two tables below are shared by both files and hidden, so that no other module
// can replace them: the loops then read them directly rather than through the global
// offset table.
#define TESSERA_HIDDEN __attribute__((visibility("hidden")))

TESSERA_HIDDEN inline constexpr std::string_view kTokens[kDefaultRuleCount] = {"<UUID>", "<TS>", "<IP>", "<HEX>", "<PATH>", "<NUM>"};

// Byte flags: bit 0 digit, bit 1 hex digit, bit 2 word byte [0-9A-Za-z_], bit 3
// path byte [0-9A-Za-z_.-].
constexpr std::array<uint8_t, 256> make_flag_table() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] |= 1 | 2;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= 2;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= 2;
  for (int c = 0; c < 256; ++c) {
    bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (word) t[c] |= 4 | 8;
  }
  t['.'] |= 8;
  t['-'] |= 8;
  return t;
}
TESSERA_HIDDEN inline constexpr std::array<uint8_t, 256> kFlags = make_flag_table();

// Copies k bytes from p to at: a short piece, the common one between two matches, by
// two overlapping words instead of a library call, which would cost a scan loop its
// registers; a long one by the library.
inline void copy_bytes(char* at, const char* p, size_t k) {
  if (k >= 8) {
    if (k > 16) {
      std::memcpy(at, p, k);
    } else {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + k - 8, 8);
      std::memcpy(at, &a, 8);
      std::memcpy(at + k - 8, &b, 8);
    }
  } else if (k >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + k - 4, 4);
    std::memcpy(at, &a, 4);
    std::memcpy(at + k - 4, &b, 4);
  } else if (k > 0) {
    at[0] = p[0];
    at[k / 2] = p[k / 2];
    at[k - 1] = p[k - 1];
  }
}

// The notes: a loop tells `note(start, hit)` of every replacement, in text order.

// No note: the masked text alone.
struct NoNote {
  void operator()(size_t, const DefaultRuleScanner::Hit&) const {}
};

// Each replacement as DefaultRuleScanner::Match: its span in the segment and its rule.
struct MatchNote {
  std::vector<DefaultRuleScanner::Match>& matches;
  void operator()(size_t start, const DefaultRuleScanner::Hit& hit) { matches.push_back({start, hit.end, hit.rule}); }
};

// Notes each replacement of a segment as the masker reports it: its place in the
// output, which is its place in the segment shifted by where the segment's output
// began and by how much the replacements before it grew or shrank the text; rule
// `rule_base` + its index in the scanner's rules; its place in the input text, of
// which the segment starts at byte `in_offset`. The readable rules' scanner notes its
// replacements with it too, with its own tokens.
struct SpanNote {
  std::vector<MaskSpan>& spans;
  ptrdiff_t shift;
  uint32_t rule_base;
  size_t in_offset;
  const std::string_view* tokens = kTokens;  // by rule index
  template <class Hit>
  void operator()(size_t start, const Hit& hit) {
    const size_t out_start = static_cast<size_t>(static_cast<ptrdiff_t>(start) + shift);
    const size_t out_end = out_start + tokens[hit.rule].size();
    spans.push_back({out_start, out_end, rule_base + hit.rule, in_offset + start, in_offset + hit.end});
    shift = static_cast<ptrdiff_t>(out_end) - static_cast<ptrdiff_t>(hit.end);
  }
};

// Appends `segment` to `out` with every default match replaced by its token, one byte
// at a time (default_masks.cc): the reference the block loops are tested against, and
// the loop below the SSE2 level.
template <class OnMatch>
void mask_scalar(std::string_view segment, std::string& out, OnMatch& on_match);
extern template void mask_scalar(std::string_view, std::string&, NoNote&);
extern template void mask_scalar(std::string_view, std::string&, MatchNote&);
extern template void mask_scalar(std::string_view, std::string&, SpanNote&);

namespace {

inline bool digit(const unsigned char* s, size_t n, size_t i) { return i < n && (kFlags[s[i]] & 1); }
inline bool hex(const unsigned char* s, size_t n, size_t i) { return i < n && (kFlags[s[i]] & 2); }
inline bool word(const unsigned char* s, size_t n, size_t i) { return i < n && (kFlags[s[i]] & 4); }
inline bool path_byte(const unsigned char* s, size_t n, size_t i) { return i < n && (kFlags[s[i]] & 8); }
// `\b` at i, seen from a word byte on one side: the other side is not a word byte.
inline bool ends_word(const unsigned char* s, size_t n, size_t i) { return !word(s, n, i); }


// Length of the run of digits at i: eight bytes at a time (a SWAR range test, exact
// for every byte value), then one at a time.
size_t digit_run(const unsigned char* s, size_t n, size_t i) {
  constexpr uint64_t kOnes = ~uint64_t{0} / 255, kHigh = kOnes * 128, kLow7 = kOnes * 127;
  size_t j = i;
  while (j + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + j, 8);
    // High bit of a byte set when 0x2F < byte < 0x3A and the byte is below 0x80.
    const uint64_t in = (kOnes * (127 + 0x3A) - (x & kLow7)) & ~x & ((x & kLow7) + kOnes * (127 - 0x2F)) & kHigh;
    const uint64_t out = ~in & kHigh;
    if (out) return j + static_cast<size_t>(__builtin_ctzll(out)) / 8 - i;
    j += 8;
  }
  while (j < n && (kFlags[s[j]] & 1)) ++j;
  return j - i;
}

// (?:/[\w.\-]+){2,} at p (s[p] == '/'); returns the end or 0.
size_t match_path(const unsigned char* s, size_t n, size_t p) {
  size_t end = p;
  int segments = 0;
  while (end < n && s[end] == '/' && path_byte(s, n, end + 1)) {
    end += 2;
    while (path_byte(s, n, end)) ++end;
    ++segments;
  }
  return segments >= 2 ? end : 0;
}

// 8-4-4-4-12 hex digits with hyphens; the caller has seen the hyphen at p + 8.
size_t match_uuid(const unsigned char* s, size_t n, size_t p) {
  if (p + 36 > n) return 0;
  static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
  size_t i = p;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (s[i] != '-') return 0;
      ++i;
    }
    for (int k = 0; k < kGroups[g]; ++k, ++i)
      if (!(kFlags[s[i]] & 2)) return 0;
  }
  return i;
}

// \d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?
size_t match_ts(const unsigned char* s, size_t n, size_t p) {
  // Shape of the fixed part: d = digit, other bytes literal, T = "T" or space.
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd";
  size_t i = p;
  for (const char* c = kShape; *c; ++c, ++i) {
    if (i >= n) return 0;
    if (*c == 'd') {
      if (!(kFlags[s[i]] & 1)) return 0;
    } else if (*c == 'T') {
      if (s[i] != 'T' && s[i] != ' ') return 0;
    } else if (s[i] != static_cast<unsigned char>(*c)) {
      return 0;
    }
  }
  // The fraction takes all its digits: nothing after it can need them back.
  if (i < n && (s[i] == '.' || s[i] == ',') && digit(s, n, i + 1)) i += 1 + digit_run(s, n, i + 1);
  if (i < n && s[i] == 'Z') return i + 1;
  if (i < n && (s[i] == '+' || s[i] == '-') && digit(s, n, i + 1) && digit(s, n, i + 2)) {
    size_t j = i + 3;
    if (j < n && s[j] == ':' && digit(s, n, j + 1) && digit(s, n, j + 2)) return j + 3;
    if (digit(s, n, j) && digit(s, n, j + 1)) return j + 2;
  }
  return i;
}

// \b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b at p, a word boundary before p; `run` is
// the length of the digit run at p.
//
// Backtracking, resolved: a group shorter than its digit run is followed by a digit,
// where neither "." nor ":" nor a boundary can follow, so each group is its whole
// run (1 to 3 digits) and the first three are followed by ".". The port, tried
// first, is ":" and its whole digit run, kept only when a boundary follows; else the
// address alone, which ends at a boundary unless a word byte follows the last group.
size_t match_ip(const unsigned char* s, size_t n, size_t p, size_t run) {
  if (run < 1 || run > 3) return 0;
  size_t i = p + run;
  for (int g = 1; g < 4; ++g) {
    if (i >= n || s[i] != '.') return 0;
    ++i;
    // A group's digits one at a time, four at most: a fourth already fails, and a
    // group is short, where digit_run's word loads cost more than they save.
    run = 0;
    while (run < 4 && digit(s, n, i + run)) ++run;
    if (run < 1 || run > 3) return 0;
    i += run;
  }
  if (i < n && s[i] == ':') {
    size_t run = digit_run(s, n, i + 1);
    if (run > 0 && ends_word(s, n, i + 1 + run)) return i + 1 + run;
  }
  return ends_word(s, n, i) ? i : 0;
}

// \b0[xX][0-9a-fA-F]+\b at p, where the digit run is `run` long.
size_t match_hex(const unsigned char* s, size_t n, size_t p, size_t run) {
  if (!(run == 1 && s[p] == '0' && p + 1 < n && (s[p + 1] == 'x' || s[p + 1] == 'X') && hex(s, n, p + 2))) return 0;
  size_t i = p + 2;
  while (hex(s, n, i)) ++i;
  return ends_word(s, n, i) ? i : 0;
}

// \b\d+(?:\.\d+)?\b at p: the whole digit run; the fraction with its whole run when
// a non-word byte follows it; else the integer when a boundary follows it.
size_t match_num(const unsigned char* s, size_t n, size_t p, size_t run) {
  size_t i = p + run;
  if (i < n && s[i] == '.' && digit(s, n, i + 1)) {
    size_t j = i + 1 + digit_run(s, n, i + 1);
    if (ends_word(s, n, j)) return j;
  }
  return ends_word(s, n, i) ? i : 0;
}

// The rules that start with a word boundary and a digit run (address, hex number,
// number) at p, where the run is `run` digits long and no UUID or timestamp matches.
__attribute__((noinline)) bool try_number(const unsigned char* s, size_t n, size_t p, size_t run, DefaultRuleScanner::Hit* hit) {
  size_t end;
  if ((end = match_ip(s, n, p, run))) return *hit = {end, 2}, true;
  if ((end = match_hex(s, n, p, run))) return *hit = {end, 3}, true;
  if ((end = match_num(s, n, p, run))) return *hit = {end, 5}, true;
  return false;
}

// The rules that can start at p, in table order. `uuid` says that s[p + 8] is "-".
__attribute__((noinline)) bool try_at(const unsigned char* s, size_t n, size_t p, bool uuid, DefaultRuleScanner::Hit* hit) {
  uint8_t c = s[p];
  size_t end;
  if (c == '/') {
    if ((end = match_path(s, n, p))) return *hit = {end, 4}, true;
    return false;
  }
  if (uuid && (kFlags[c] & 2) && (end = match_uuid(s, n, p))) return *hit = {end, 0}, true;
  if (!(kFlags[c] & 1)) return false;
  if (p + 4 < n && s[p + 4] == '-' && (end = match_ts(s, n, p))) return *hit = {end, 1}, true;
  if (p > 0 && word(s, n, p - 1)) return false;
  return try_number(s, n, p, digit_run(s, n, p), hit);
}

}  // namespace

}  // namespace tessera::default_scan
