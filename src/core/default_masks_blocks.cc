// The default-rule scanner's vector loops (SSE2, AVX2) and the one place that chooses
// a loop by the SIMD level (mask_on); the rule table and the scalar loop are in
// default_masks.cc, the matchers all loops call in default_masks_matchers.hpp.
//
// The vector loops try exactly the positions where try_at can succeed, read off a
// candidate mask computed 64 positions at a time: a "/" (path); a hex digit with "-"
// 8 bytes later (uuid); a digit with "-" 4 bytes later (timestamp) or at a word
// boundary (address, hex number, number). Every other position fails in try_at before
// it reads a byte beyond the rule-start tests, so skipping them changes nothing; the
// positions in the mask go through the same try_at as in the scalar loop. Digits
// inside a word ("node17", "sda1") are thus never tried, where the scalar loop stops
// at each of them.
#include <algorithm>
#include <cstring>

#include "core/default_masks.hpp"
#include "core/default_masks_matchers.hpp"
#include "core/simd/classify.hpp"

namespace tessera {
namespace default_scan {
namespace {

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
    copy_bytes(at_, p, k);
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

// The AVX2 masks. Each byte is classified once by the nibble tables
// (simd/classify.hpp; bytes of 128 and more are in no class); each class becomes a
// 64-bit mask, and the look-behind (word byte before) and the look-ahead ("-" 4 and 8
// bytes on) are shifts of those masks. The tables are members, set once per segment,
// and the call is inlined into the AVX2 scanning loop (mask_avx2_blocks).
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

constexpr simd::NibbleTables make_nibble_tables() {
  simd::NibbleTables t;
  for (int c = 0; c < 128; ++c) {
    const int lo = c & 15, hi = c >> 4;
    const bool letter_row = hi == 4 || hi == 6, letter_row_p = hi == 5 || hi == 7;
    auto put = [&](uint8_t bit) { t.add(static_cast<uint8_t>(c), bit); };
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
alignas(32) constexpr simd::NibbleTables kNibbleTables = make_nibble_tables();

//
// `before` is the byte before the 64 positions (zero at the segment's start) and
// `left` the number of them inside the segment: the bytes of the window outside the
// segment count as no bytes, whatever they hold, so that a short segment can be
// read where it lies (see mask_blocks).
struct Avx2Candidates {
  static constexpr bool kReadsInPlace = true;
  __m256i low, high, hex, word;

  TESSERA_AVX2 Avx2Candidates()
      : low(simd::low_table(kNibbleTables)),
        high(simd::high_table(kNibbleTables)),
        hex(_mm256_set1_epi8(static_cast<char>(kHexClasses))),
        word(_mm256_set1_epi8(static_cast<char>(kWordClasses))) {}

  // The top bits of the 32 bytes; the bytes that are not zero.
  TESSERA_AVX2 static uint64_t top(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
  TESSERA_AVX2 static uint64_t any(__m256i v, __m256i zero) {
    return static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
  }

  TESSERA_AVX2 Block operator()(const unsigned char* w, uint8_t before, size_t left) const {
    uint64_t digit = 0, word_byte = 0, dot = 0, slash = 0, dash = 0;
    const __m256i zero = _mm256_setzero_si256();
    __m256i classes[2] = {zero, zero};
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      // A block that ends within its first 32 positions (the end of most short
      // segments) has its second half outside the segment: no bytes, all masks zero.
      if (k == 1 && left <= 32) break;
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 1 + 32 * k));
      const __m256i c = simd::classify(x, low, high);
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
TESSERA_AVX2 __attribute__((flatten, noinline)) size_t mask_avx2_blocks(std::string_view segment, std::string& out,
                                                                      size_t used, size_t slack, OnMatch on_match) {
  return mask_blocks<kRoomy, kShort>(segment, out, used, slack, Avx2Candidates{}, on_match);
}

#endif

// The loops below AVX2, out of line, so that the AVX2 path of mask_on is a jump to
// its loop with no register saves of its own. The scalar loop appends: `out` is cut
// to `used` first and given its slack after.
template <bool kRoomy, class OnMatch>
__attribute__((noinline)) size_t mask_below_avx2(std::string_view segment, std::string& out, size_t used, size_t slack,
                                                 OnMatch on_match, SimdLevel level) {
#if defined(__x86_64__)
  if (level == SimdLevel::Sse2) return mask_blocks<kRoomy>(segment, out, used, slack, Sse2Candidates{}, on_match);
#else
  (void)level;
#endif
  out.resize(used);
  mask_scalar(segment, out, on_match);
  const size_t end = out.size();
  out.resize(end + slack);
  return end;
}

// The one choice of loop: writes the masked segment into `out` from byte `used` on by
// the loop of `level` and returns the end of what it wrote, `out` being left at least
// `slack` bytes longer (kRoomy as for mask_blocks).
template <bool kRoomy, class OnMatch>
__attribute__((always_inline)) inline size_t mask_on(SimdLevel level, std::string_view segment, std::string& out,
                                                     size_t used, size_t slack, OnMatch on_match) {
#if defined(__x86_64__)
  if (level == SimdLevel::Avx2) [[likely]] {
    if (segment.size() <= kShortSegment)
      return mask_avx2_blocks<kRoomy, true>(segment, out, used, slack, on_match);
    return mask_avx2_blocks<kRoomy, false>(segment, out, used, slack, on_match);
  }
#endif
  return mask_below_avx2<kRoomy>(segment, out, used, slack, on_match, level);
}

}  // namespace
}  // namespace default_scan

using default_scan::MatchNote;
using default_scan::mask_on;
using default_scan::NoNote;
using default_scan::SpanNote;

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, SimdLevel level) {
  out.resize(mask_on<false>(level, segment, out, out.size(), 0, NoNote{}));
}

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, std::vector<Match>& matches,
                              SimdLevel level) {
  out.resize(mask_on<false>(level, segment, out, out.size(), 0, MatchNote{matches}));
}

void DefaultRuleScanner::mask(std::string_view segment, std::string& out, std::vector<MaskSpan>& spans,
                              uint32_t rule_base, size_t in_offset) {
  const SpanNote note{spans, static_cast<ptrdiff_t>(out.size()), rule_base, in_offset};
  out.resize(mask_on<false>(simd_level(), segment, out, out.size(), 0, note));
}

// The padded forms: the vector loops make room for the longest masked text and the
// padding before they write (kRoomy).
size_t DefaultRuleScanner::mask_padded(std::string_view segment, std::string& buffer) {
  return mask_on<true>(simd_level(), segment, buffer, 0, Tokenizer::kPadding, NoNote{});
}

size_t DefaultRuleScanner::mask_padded(std::string_view segment, std::string& buffer, std::vector<MaskSpan>& spans) {
  spans.clear();
  // The text is this segment alone, from the start of the buffer.
  return mask_on<true>(simd_level(), segment, buffer, 0, Tokenizer::kPadding, SpanNote{spans, 0, 0, 0});
}

}  // namespace tessera
