// DefaultRuleScanner: the six default rules as one leftmost-first alternation,
// matched by hand.
//
// Why the hand-written matcher agrees with the patterns: every rule's greedy match
// is decided by the byte after a maximal run, so backtracking never finds a shorter
// alternative that the maximal one missed, except where noted below (the IP rule's
// port and the number's fraction), where the fallback is the pattern's own.
//
// Cost: the scalar loop touches each byte once through a 256-entry class table; hex
// letters only matter 8 bytes before a hyphen, which a memchr for the next hyphen
// tells, so plain words are skipped at table speed.
//
// The vector loops try exactly the positions where try_at can succeed, read off a
// candidate mask computed 64 positions at a time: a "/" (path); a hex digit with "-"
// 8 bytes later (uuid); a digit with "-" 4 bytes later (timestamp) or at a word
// boundary (address, hex number, number). Every other position fails in try_at before
// it reads a byte beyond the rule-start tests, so skipping them changes nothing; the
// positions in the mask go through the same try_at as in the scalar loop. Digits
// inside a word ("node17", "sda1") are thus never tried, where the scalar loop stops
// at each of them.
#include "core/default_masks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/masker.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessera {
namespace {

constexpr std::string_view kTokens[kDefaultRuleCount] = {"<UUID>", "<TS>", "<IP>", "<HEX>", "<PATH>", "<NUM>"};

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
constexpr std::array<uint8_t, 256> kFlags = make_flag_table();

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
    run = digit_run(s, n, i);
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

// `on_match(start, hit)` is told of every replacement, in text order.
template <class OnMatch>
void mask_scalar(std::string_view segment, std::string& out, OnMatch&& on_match) {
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

#if defined(__x86_64__)

// Appends to a string through a raw pointer. Room is made ahead (the string is
// grown when shorter than what may be written; the caller then cuts it back to what
// was written, or keeps it and the length apart), so that a token is one 8-byte store
// and a short gap a few word copies, instead of a bounds-checked append and a
// library call for every piece. The writer's address never leaves the loop that
// uses it (growing is a free function handed the string), so its two pointers stay
// in registers across the byte stores.
struct Room {
  char* at;
  char* end;
};

// Grows `out` to hold k more bytes after its first `used`.
__attribute__((noinline)) Room grow_string(std::string& out, size_t used, size_t k) {
  out.resize(std::max(2 * out.size(), used + k + 64));
  return {out.data() + used, out.data() + out.size()};
}

// kChecked: room is checked before each write. Without it the caller has made room
// for the most a segment can become (see most_masked) before the first.
template <bool kChecked>
class Writer {
 public:
  // Writes from byte `used` of `out` on.
  Writer(std::string& out, size_t used, size_t expect) : out_(out) {
    if (out.size() < used + expect) out.resize(used + expect);
    at_ = out.data() + used;
    end_ = out.data() + out.size();
  }
  void copy(const char* p, size_t k) {
    room(k);
    if (k >= 8) {
      if (k > 16) {
        std::memcpy(at_, p, k);
      } else {  // two overlapping words
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + k - 8, 8);
        std::memcpy(at_, &a, 8);
        std::memcpy(at_ + k - 8, &b, 8);
      }
    } else if (k >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + k - 4, 4);
      std::memcpy(at_, &a, 4);
      std::memcpy(at_ + k - 4, &b, 4);
    } else if (k > 0) {
      at_[0] = p[0];
      at_[k / 2] = p[k / 2];
      at_[k - 1] = p[k - 1];
    }
    at_ += k;
  }
  // The same, where p has 32 readable bytes past the k to copy (a short segment's
  // stretch): 32-byte moves, which may copy up to 31 bytes too many (overwritten
  // next); a gap of up to 32 bytes, the most common, is one move. No library call,
  // which would cost the caller's loop its registers.
  void copy_padded(const char* p, size_t k) {
    room(k + 32);
    char* to = at_;
    at_ += k;
    do {
      std::memcpy(to, p, 32);
      to += 32, p += 32;
    } while (to < at_);
  }
  void token(uint32_t rule) {
    room(8);
    std::memcpy(at_, kPaddedTokens[rule], 8);
    at_ += kTokens[rule].size();
  }
  // The end of what was written, from the start of `out`.
  size_t written() const { return static_cast<size_t>(at_ - out_.data()); }

 private:
  // Tokens padded with zeros to 8 bytes, for the single store.
  static constexpr char kPaddedTokens[kDefaultRuleCount][8] = {"<UUID>", "<TS>", "<IP>", "<HEX>", "<PATH>", "<NUM>"};

  void room(size_t k) {
    if (kChecked && static_cast<size_t>(end_ - at_) < k) [[unlikely]] {
      const Room r = grow_string(out_, static_cast<size_t>(at_ - out_.data()), k);
      at_ = r.at;
      end_ = r.end;
    }
  }

  std::string& out_;
  char* at_;
  char* end_;
};

// Candidate masks. `w` points at the byte before the 64 positions; w[0..73) is
// readable: the byte before (for the boundary), the 64 bytes, and the 8 after them
// (for the hyphens 4 and 8 bytes ahead). A zero byte stands for "no byte" (before
// the segment or past its end): it is no word byte, digit, "/", "." or "-".
//
// Bit i of each mask speaks of position i of the 64.
struct Block {
  uint64_t cand;   // some rule may start here
  uint64_t digit;  // a digit
  // A digit after a non-word byte with no "-" 4 or 8 bytes on: only an address, a hex
  // number or a number can start here, and each starts with the whole digit run.
  uint64_t plain;
  uint64_t stop;  // neither a word byte nor "." (ends a number)
  uint64_t dot;   // "."
};

inline __m128i in_range(__m128i x, char lo, char hi) {  // signed: bytes >= 0x80 are never in
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x));
}

inline __m128i word_bytes(__m128i x) {
  return _mm_or_si128(_mm_or_si128(in_range(x, '0', '9'), in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z')),
                      _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
}

Block candidates_sse2(const unsigned char* w) {
  const __m128i case_bit = _mm_set1_epi8(0x20);
  Block block{};
  for (int k = 0; k < 4; ++k) {
    auto at = [&](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + offset + 16 * k)); };
    const __m128i prev = at(0), x = at(1);
    const __m128i digit = in_range(x, '0', '9');
    const __m128i hex = _mm_or_si128(digit, in_range(_mm_or_si128(x, case_bit), 'a', 'f'));
    const __m128i prev_word = word_bytes(prev);
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i dash4 = _mm_cmpeq_epi8(at(5), dash), dash8 = _mm_cmpeq_epi8(at(9), dash);
    const __m128i number = _mm_andnot_si128(prev_word, digit);
    const __m128i cand =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_and_si128(hex, dash8)),
                     _mm_or_si128(number, _mm_and_si128(digit, dash4)));
    const __m128i plain = _mm_andnot_si128(_mm_or_si128(dash4, dash8), number);
    const __m128i dot = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
    const __m128i go_on = _mm_or_si128(word_bytes(x), dot);
    const int shift = 16 * k;
    block.cand |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(cand))) << shift;
    block.digit |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(digit))) << shift;
    block.plain |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(plain))) << shift;
    block.stop |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(go_on))) << shift;
    block.dot |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(dot))) << shift;
  }
  return block;
}

// The SSE2 masks read the byte before from the window itself, so they run only on
// windows whose bytes outside the segment are zeros (see mask_blocks).
struct Sse2Candidates {
  static constexpr bool kReadsInPlace = false;
  Block operator()(const unsigned char* w, uint8_t, size_t) const { return candidates_sse2(w); }
};

// The AVX2 masks. Each byte is classified once by two 16-entry tables, one for its
// low and one for its high nibble, whose AND holds the byte's classes as bits (bytes
// of 128 and more index zero entries of the high table, so they are in no class);
// each class becomes a 64-bit mask, and the look-behind (word byte before) and the
// look-ahead ("-" 4 and 8 bytes on) are shifts of those masks. The tables are
// members, set once per segment, and the call is inlined into the AVX2 scanning loop
// (mask_avx2).
// Class bits: a class is the bytes whose low nibble is in one set and whose high
// nibble is in another.
constexpr uint8_t kDigitClass = 1;        // 0x30-0x39
constexpr uint8_t kHexLetterClass = 2;    // 0x41-0x46, 0x61-0x66
constexpr uint8_t kLetterAtoOClass = 4;   // 0x41-0x4F, 0x61-0x6F
constexpr uint8_t kLetterPtoZClass = 8;   // 0x50-0x5A, 0x70-0x7A
constexpr uint8_t kUnderscoreClass = 16;  // 0x5F
constexpr uint8_t kDotClass = 32;         // 0x2E
constexpr uint8_t kSlashClass = 64;       // 0x2F
constexpr uint8_t kDashClass = 128;       // 0x2D
constexpr uint8_t kHexClasses = kDigitClass | kHexLetterClass;
constexpr uint8_t kWordClasses = kDigitClass | kLetterAtoOClass | kLetterPtoZClass | kUnderscoreClass;

// Each table twice over, the two 128-bit lanes of one 256-bit load.
struct alignas(32) NibbleTables {
  uint8_t low[32], high[32];
};

constexpr NibbleTables make_nibble_tables() {
  NibbleTables t{};
  for (int c = 0; c < 128; ++c) {
    const int lo = c & 15, hi = c >> 4;
    const bool letter_row = hi == 4 || hi == 6, letter_row_p = hi == 5 || hi == 7;
    auto put = [&](uint8_t bit) {
      t.low[lo] |= bit, t.high[hi] |= bit;
      t.low[lo + 16] |= bit, t.high[hi + 16] |= bit;
    };
    if (c >= '0' && c <= '9') put(kDigitClass);
    if (letter_row && lo >= 1 && lo <= 6) put(kHexLetterClass);
    if (letter_row && lo >= 1) put(kLetterAtoOClass);
    if (letter_row_p && lo <= 10) put(kLetterPtoZClass);
    if (c == '_') put(kUnderscoreClass);
    if (c == '.') put(kDotClass);
    if (c == '/') put(kSlashClass);
    if (c == '-') put(kDashClass);
  }
  return t;
}
constexpr NibbleTables kNibbleTables = make_nibble_tables();

//
// `before` is the byte before the 64 positions (zero at the segment's start) and
// `left` the number of them inside the segment: the bytes of the window outside the
// segment count as no bytes, whatever they hold, so that a short segment can be
// read where it lies (see mask_blocks).
struct Avx2Candidates {
  static constexpr bool kReadsInPlace = true;
  __m256i low, high, nibble, hex, word;

  __attribute__((target("avx2,bmi,bmi2"))) Avx2Candidates()
      : low(_mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbleTables.low))),
        high(_mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbleTables.high))),
        nibble(_mm256_set1_epi8(0x0F)),
        hex(_mm256_set1_epi8(static_cast<char>(kHexClasses))),
        word(_mm256_set1_epi8(static_cast<char>(kWordClasses))) {}

  // The top bits of the 32 bytes; the bytes that are not zero.
  __attribute__((target("avx2,bmi,bmi2"))) static uint64_t top(__m256i v) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(v));
  }
  __attribute__((target("avx2,bmi,bmi2"))) static uint64_t any(__m256i v, __m256i zero) {
    return static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
  }

  __attribute__((target("avx2,bmi,bmi2"))) Block operator()(const unsigned char* w, uint8_t before, size_t left) const {
    uint64_t digit = 0, word_byte = 0, dot = 0, slash = 0, dash = 0;
    const __m256i zero = _mm256_setzero_si256();
    __m256i classes[2] = {zero, zero};
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      // A block that ends within its first 32 positions (the end of most short
      // segments) has its second half outside the segment: no bytes, all masks zero.
      if (k == 1 && left <= 32) break;
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 1 + 32 * k));
      const __m256i c = _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)),
                                         _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
      classes[k] = c;
      // A class of one bit is moved to the top of each byte (a 16-bit shift moves no
      // bit across a byte's top) and read by movemask; the others compare to zero.
      const int shift = 32 * k;
      dash |= top(c) << shift;
      digit |= top(_mm256_slli_epi16(c, 7)) << shift;
      dot |= top(_mm256_slli_epi16(c, 2)) << shift;
      slash |= top(_mm256_slli_epi16(c, 1)) << shift;
      word_byte |= any(_mm256_and_si256(c, word), zero) << shift;
    }
    // "-" at the 8 positions after the block.
    uint64_t dash_after = static_cast<uint8_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 65)), _mm_set1_epi8('-'))));
    if (left < 72) [[unlikely]] {
      // Positions past the segment hold no byte.
      const uint64_t inside = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
      digit &= inside, word_byte &= inside, dot &= inside, slash &= inside, dash &= inside;
      dash_after &= left >= 64 ? (uint64_t{1} << (left - 64)) - 1 : 0;
    }
    const uint64_t dash4 = dash >> 4 | dash_after << 60, dash8 = dash >> 8 | dash_after << 56;
    const uint64_t word_before = word_byte << 1 | ((kFlags[before] & 4) ? 1 : 0);
    const uint64_t number = digit & ~word_before;
    Block block;
    // A UUID starts at a hex digit 8 bytes before a "-". The hex digits are found in
    // every block: a test for a "-" first would be a branch as often wrong as right.
    const uint64_t hex_digit = any(_mm256_and_si256(classes[0], hex), zero) |
                               any(_mm256_and_si256(classes[1], hex), zero) << 32;
    const uint64_t hex_dash8 = hex_digit & dash8;
    block.cand = slash | hex_dash8 | number | (digit & dash4);
    block.digit = digit;
    block.plain = number & ~(dash4 | dash8);
    block.stop = ~(word_byte | dot);
    block.dot = dot;
    return block;
  }
};

// The rules that start with a plain candidate's digit run (address, hex number,
// number), read off the block's masks: the run covers bits [i, e) and bit e, inside
// the block, is a word byte or ".". `byte(k)` is the byte at block bit k (zero past
// the segment). Returns 1 with `hit` set (its end relative to the block), 0 when no
// rule matches, -1 when the answer needs bytes past the block (try_number decides).
// The same decisions as match_ip, match_hex and match_num, in the same order.
template <class Byte>
inline int plain_in_block(const Block& b, unsigned i, unsigned e, Byte byte, DefaultRuleScanner::Hit* hit) {
  if (!(b.dot >> e & 1)) {
    // A word byte follows the run: no address or number; a hex number only after "0".
    return e == i + 1 && byte(i) == '0' && (byte(e) | 0x20) == 'x' ? -1 : 0;
  }
  const uint64_t non_word = b.stop | b.dot;
  // The length of the digit run at bit j, or -1 when it may go on past the block.
  auto run_at = [&](unsigned j) -> int {
    if (j >= 64) return -1;
    const uint64_t other = ~(b.digit >> j);  // never zero for j > 0
    const unsigned r = static_cast<unsigned>(__builtin_ctzll(other));
    return j + r >= 64 ? -1 : static_cast<int>(r);
  };
  // The address: four groups of 1 to 3 digits joined by ".", then its port if a
  // boundary follows that, else a boundary.
  if (e - i <= 3) {
    unsigned j = e;
    bool address = true;
    for (int g = 1; g < 4; ++g) {
      if (!(b.dot >> j & 1)) {
        address = false;
        break;
      }
      const int r = run_at(j + 1);
      if (r < 0) return -1;
      if (r < 1 || r > 3) {
        address = false;
        break;
      }
      j += 1 + static_cast<unsigned>(r);
    }
    if (address) {
      if (byte(j) == ':') {
        const int r = run_at(j + 1);
        if (r < 0) return -1;
        const unsigned end = j + 1 + static_cast<unsigned>(r);
        if (r > 0 && (non_word >> end & 1)) return *hit = {end, 2}, 1;
      }
      if (non_word >> j & 1) return *hit = {j, 2}, 1;
    }
  }
  // The number: with its fraction when digits follow the "." and no word byte
  // follows them, else the integer alone ("." is no word byte).
  const int r = run_at(e + 1);
  if (r < 0) return -1;
  const unsigned end = e + 1 + static_cast<unsigned>(r);
  if (r > 0 && (non_word >> end & 1)) return *hit = {end, 5}, 1;
  return *hit = {e, 5}, 1;
}

// Short segments (most log messages) have every window they need read from one
// stretch: the byte before, the segment, and 32 bytes more (up to 161 bytes). Where
// that stretch lies within one memory page of the segment, it is read in place: a
// page holding the segment's bytes can be read whole, and the candidate masks take
// the bytes outside the segment as no bytes. Elsewhere (and always for the SSE2 masks,
// and under AddressSanitizer, which would report the bytes read past the segment)
// the segment is first copied into a zeroed buffer. The 32 bytes after the segment
// let a gap of up to 32 bytes be copied as one 32-byte move. Longer segments read
// their inner windows in place and copy only the windows at their edges.
constexpr size_t kShortSegment = 128;
constexpr size_t kShortTail = 32;
constexpr size_t kShortStretch = 1 + kShortSegment + kShortTail;
constexpr size_t kPage = 4096;

// GCC says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang by
// __has_feature(address_sanitizer).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TESSERA_ADDRESS_SANITIZER)
constexpr bool kMayReadPastSegment = false;
#else
constexpr bool kMayReadPastSegment = true;
#endif

// A masked segment is at most 3 n + 4 bytes long: a replacement grows the text by at
// most 4 bytes ("7" to "<NUM>"), and one that does is a number, after which comes a
// byte that no replacement starts with but "/", which starts a path of at least 4
// bytes that grows by at most 2. The writes reach at most 32 bytes past the text.
constexpr size_t most_masked(size_t n) { return 3 * n + 4 + kShortTail; }

// Every rule that may start at candidate bit i of `block` (segment position base +
// i), for the candidates that are not a plain number ending inside the block: the
// plain ones whose run reaches the block's end or is followed by a word byte or ".",
// and the others through try_at. Out of line, so that the scanning loop keeps the
// plain numbers' values in registers.
__attribute__((noinline)) bool match_candidate(const unsigned char* s, size_t n, size_t base, const Block& block,
                                               unsigned i, DefaultRuleScanner::Hit* hit) {
  const size_t q = base + i;
  if (!(block.plain >> i & 1)) return try_at(s, n, q, q + 8 < n && s[q + 8] == '-', hit);
  // The run's length comes off the digit mask.
  const uint64_t other = ~(block.digit >> i);  // bit k: q + k is no digit (or past the block)
  size_t run = other ? static_cast<size_t>(__builtin_ctzll(other)) : 64;
  if (i + run < 64) {
    const unsigned e = i + static_cast<unsigned>(run);
    if (block.stop >> e & 1) return *hit = {q + run, 5}, true;
    auto byte = [&](unsigned k) -> uint8_t { return base + k < n ? s[base + k] : 0; };
    const int r = plain_in_block(block, i, e, byte, hit);
    if (r >= 0) {
      hit->end += base;
      return r;
    }
    return try_number(s, n, q, run, hit);
  }
  run += digit_run(s, n, base + 64);
  const uint8_t c = q + run < n ? s[q + run] : 0;
  if (!(kFlags[c] & 4) && c != '.') return *hit = {q + run, 5}, true;
  return try_number(s, n, q, run, hit);
}

// Writes the masked segment into `out` from byte `used` on and returns the end of
// what it wrote; `out` is left longer, for the caller to cut or to keep (made long
// enough for `slack` bytes more, unless the text grew more than expected). kRoomy:
// room for the longest masked text is made up front, and the writes skip their
// checks; for buffers that are kept from segment to segment, where it costs no
// clearing. kShort: the segment is at most kShortSegment bytes long.
template <bool kRoomy, bool kShort, class Candidates, class OnMatch>
size_t mask_blocks(std::string_view segment, std::string& out, size_t used, size_t slack,
                   const Candidates& candidates, OnMatch&& on_match) {
  const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
  const size_t n = segment.size();
  unsigned char padded[kShortStretch];  // the byte before, the segment, zeros
  const unsigned char* text = padded + 1;  // a short segment's bytes, its stretch around them
  if (kShort) {
    if (Candidates::kReadsInPlace && kMayReadPastSegment && n > 0 &&
        (reinterpret_cast<uintptr_t>(s - 1) & (kPage - 1)) <= kPage - kShortStretch) {
      text = s;
    } else {
      std::memset(padded, 0, sizeof padded);
      if (n > 0) std::memcpy(padded + 1, s, n);
    }
  }
  Writer<!kRoomy> w(out, used, (kRoomy ? most_masked(n) : n + n / 2 + 32) + slack);
  // Copies segment[from..to): a short segment's gap from its stretch, whose bytes
  // after the gap may be read.
  auto gap = [&](size_t from, size_t to) {
    if (kShort)
      w.copy_padded(reinterpret_cast<const char*>(text + from), to - from);
    else
      w.copy(segment.data() + from, to - from);
  };
  size_t copied = 0;  // segment[copied..p) is still to be copied
  size_t p = 0;       // no match starts before p
  for (size_t base = 0; base < n; base = std::max(base + 64, p & ~size_t{63})) {
    Block block;
    const uint8_t before = base > 0 ? s[base - 1] : 0;
    if (kShort) {
      block = candidates(text + base - 1, before, n - base);
    } else if (base > 0 && base + 72 <= n) {
      block = candidates(s + base - 1, before, n - base);
    } else {
      // At the segment's edges: the window from a zeroed copy.
      unsigned char window[80] = {};
      const size_t from = base > 0 ? base - 1 : 0;
      std::memcpy(window + (base > 0 ? 0 : 1), s + from, std::min(n, base + 72) - from);
      block = candidates(window, before, n - base);
    }
    uint64_t cand = block.cand;
    if (p > base) cand &= ~uint64_t{0} << (p - base);
    // Bit k: position k is no digit; bit 63 always, so that a run's end found from it
    // lies inside the block (a run that reaches bit 63 ends on a digit, no stop byte).
    const uint64_t run_end = ~block.digit | uint64_t{1} << 63;
    while (cand) {
      // Most candidates are plain numbers whose digit run ends, inside the block, at
      // a byte that is neither a word byte nor "." : a number, the run. They are
      // replaced in a loop of their own, which calls nothing, so that its values stay
      // in registers.
      unsigned i = static_cast<unsigned>(__builtin_ctzll(cand));
      unsigned e = i + static_cast<unsigned>(__builtin_ctzll(run_end >> i));
      if ((block.plain >> i) & (block.stop >> e) & 1) {
        for (;;) {
          gap(copied, base + i);
          on_match(base + i, DefaultRuleScanner::Hit{base + e, 5});
          w.token(5);
          p = copied = base + e;
          // Only the number's own bit is cleared, so that the next candidate does not
          // wait on this one's end: no other position of a digit run is a number
          // candidate, and a timestamp or UUID candidate inside it, never plain,
          // leaves this loop and is dropped below as lying before `copied`.
          cand &= cand - 1;
          if (!cand) break;
          i = static_cast<unsigned>(__builtin_ctzll(cand));
          e = i + static_cast<unsigned>(__builtin_ctzll(run_end >> i));
          if (!((block.plain >> i) & (block.stop >> e) & 1)) break;
        }
        if (!cand) break;
        if (base + i < copied) [[unlikely]] {
          cand &= ~uint64_t{0} << (copied - base);
          continue;
        }
      }
      // A plain candidate whose run ends inside the block at a word byte other than a
      // digit or "." ("15ms", "2nd") starts no rule: no boundary follows its run, and
      // only a lone "0" before "x" could start a hex number.
      if ((block.plain >> i & 1) && !((block.digit | block.stop | block.dot) >> e & 1) &&
          !(e == i + 1 && s[base + i] == '0')) {
        cand &= cand - 1;
        continue;
      }
      DefaultRuleScanner::Hit hit;
      if (!match_candidate(s, n, base, block, i, &hit)) {
        cand &= cand - 1;
        continue;
      }
      gap(copied, base + i);
      on_match(base + i, hit);
      w.token(hit.rule);
      p = copied = hit.end;
      if (p >= base + 64) break;
      cand &= ~uint64_t{0} << (p - base);
    }
  }
  gap(copied, n);
  return w.written();
}

template <bool kRoomy, class Candidates, class OnMatch>
size_t mask_blocks(std::string_view segment, std::string& out, size_t used, size_t slack,
                   const Candidates& candidates, OnMatch&& on_match) {
  if (segment.size() <= kShortSegment)
    return mask_blocks<kRoomy, true>(segment, out, used, slack, candidates, on_match);
  return mask_blocks<kRoomy, false>(segment, out, used, slack, candidates, on_match);
}

// The AVX2 scanning loop, compiled for AVX2 as a whole (flatten) with the candidate
// masks inline; the rule matchers it calls (match_candidate) stay out of line. The
// short-segment and the long-segment loops are separate functions, so that the short
// one, which most records take, saves and spills only what it uses itself.
template <bool kRoomy, bool kShort, class OnMatch>
__attribute__((target("avx2,bmi,bmi2"), flatten, noinline)) size_t mask_avx2_blocks(std::string_view segment,
                                                                                    std::string& out, size_t used,
                                                                                    size_t slack, OnMatch on_match) {
  return mask_blocks<kRoomy, kShort>(segment, out, used, slack, Avx2Candidates{}, on_match);
}

template <bool kRoomy = false, class OnMatch>
size_t mask_avx2(std::string_view segment, std::string& out, size_t used, size_t slack, OnMatch on_match) {
  if (segment.size() <= kShortSegment) return mask_avx2_blocks<kRoomy, true>(segment, out, used, slack, on_match);
  return mask_avx2_blocks<kRoomy, false>(segment, out, used, slack, on_match);
}

template <bool kRoomy = false, class OnMatch>
size_t mask_sse2(std::string_view segment, std::string& out, size_t used, size_t slack, OnMatch&& on_match) {
  return mask_blocks<kRoomy>(segment, out, used, slack, Sse2Candidates{}, on_match);
}

#endif

// Notes each replacement of a segment as the masker reports it: its place in the
// output, which is its place in the segment shifted by where the segment's output
// began and by how much the replacements before it grew or shrank the text; rule
// `rule_base` + its default rule index; its place in the input text, of which the
// segment starts at byte `in_offset`.
struct SpanNote {
  std::vector<MaskSpan>& spans;
  ptrdiff_t shift;
  uint32_t rule_base;
  size_t in_offset;
  void operator()(size_t start, const DefaultRuleScanner::Hit& hit) {
    const size_t out_start = static_cast<size_t>(static_cast<ptrdiff_t>(start) + shift);
    const size_t out_end = out_start + kTokens[hit.rule].size();
    spans.push_back({out_start, out_end, rule_base + hit.rule, in_offset + start, in_offset + hit.end});
    shift = static_cast<ptrdiff_t>(out_end) - static_cast<ptrdiff_t>(hit.end);
  }
};

// mask_padded, with each replacement told to `on_match`.
template <class OnMatch>
size_t mask_padded_noting(std::string_view segment, std::string& buffer, OnMatch&& on_match) {
  // The vector paths make room for the longest masked text and the padding before
  // they write (kRoomy); the scalar one appends and is padded after.
#if defined(__x86_64__)
  const SimdLevel level = simd_level();
  if (level == SimdLevel::Avx2) return mask_avx2<true>(segment, buffer, 0, Tokenizer::kPadding, on_match);
  if (level == SimdLevel::Sse2) return mask_sse2<true>(segment, buffer, 0, Tokenizer::kPadding, on_match);
#endif
  buffer.clear();
  mask_scalar(segment, buffer, on_match);
  const size_t size = buffer.size();
  buffer.resize(size + Tokenizer::kPadding);
  return size;
}

// The masked text's no-op note.
struct NoNote {
  void operator()(size_t, const DefaultRuleScanner::Hit&) const {}
};

// mask_padded on the paths other than AVX2, out of line, so that mask_padded itself
// is a jump to one of its bodies and saves no registers of its own.
__attribute__((noinline)) size_t mask_padded_other(std::string_view segment, std::string& buffer) {
  return mask_padded_noting(segment, buffer, NoNote{});
}

}  // namespace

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

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, SimdLevel level) {
  auto none = [](size_t, const Hit&) {};
#if defined(__x86_64__)
  if (level == SimdLevel::Avx2) return out.resize(mask_avx2(segment, out, out.size(), 0, none));
  if (level == SimdLevel::Sse2) return out.resize(mask_sse2(segment, out, out.size(), 0, none));
#endif
  mask_scalar(segment, out, none);
}

size_t DefaultRuleScanner::mask_padded(std::string_view segment, std::string& buffer) {
#if defined(__x86_64__)
  if (simd_level() == SimdLevel::Avx2) [[likely]] {
    if (segment.size() <= kShortSegment)
      return mask_avx2_blocks<true, true>(segment, buffer, 0, Tokenizer::kPadding, NoNote{});
    return mask_avx2_blocks<true, false>(segment, buffer, 0, Tokenizer::kPadding, NoNote{});
  }
#endif
  return mask_padded_other(segment, buffer);
}

size_t DefaultRuleScanner::mask_padded(std::string_view segment, std::string& buffer, std::vector<MaskSpan>& spans) {
  spans.clear();
  // The text is this segment alone, from the start of the buffer.
  return mask_padded_noting(segment, buffer, SpanNote{spans, 0, 0, 0});
}

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, std::vector<Match>& matches,
                              SimdLevel level) {
  auto note = [&](size_t start, const Hit& hit) { matches.push_back({start, hit.end, hit.rule}); };
#if defined(__x86_64__)
  if (level == SimdLevel::Avx2) return out.resize(mask_avx2(segment, out, out.size(), 0, note));
  if (level == SimdLevel::Sse2) return out.resize(mask_sse2(segment, out, out.size(), 0, note));
#endif
  mask_scalar(segment, out, note);
}

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, std::vector<MaskSpan>& spans,
                              uint32_t rule_base, size_t in_offset) {
  SpanNote note{spans, static_cast<ptrdiff_t>(out.size()), rule_base, in_offset};
#if defined(__x86_64__)
  const SimdLevel level = simd_level();
  if (level == SimdLevel::Avx2) return out.resize(mask_avx2(segment, out, out.size(), 0, note));
  if (level == SimdLevel::Sse2) return out.resize(mask_sse2(segment, out, out.size(), 0, note));
#endif
  mask_scalar(segment, out, note);
}

}  // namespace tessera
