// ReadableRuleScanner: the readable rules as one leftmost-first alternation, matched
// by hand, one byte class lookup per byte outside words and one run scan per word.
//
// Why the matchers agree with the patterns: as with the default rules, every greedy
// piece is decided by the byte after a maximal run (a shorter run leaves a byte of
// the run's own class where the pattern needs another), so each matcher takes whole
// runs. Where a pattern has optional pieces whose failure later sends the regex engine
// back (the duration's hour and minute groups and fraction, the time's fraction before
// its closing boundary), the matcher tries the choices in the engine's order.
#include "core/readable_masks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/simd.hpp"
#include "core/simd/classify.hpp"

// The default rules' matchers, shared; their loops' entry points are not used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "core/default_masks_matchers.hpp"
#pragma GCC diagnostic pop

namespace tessera {
namespace readable_scan {
namespace {

using default_scan::digit;
using default_scan::digit_run;
using default_scan::ends_word;
using default_scan::hex;
using default_scan::kFlags;
using default_scan::match_hex;
using default_scan::match_ip;
using default_scan::match_num;
using default_scan::match_ts;
using default_scan::match_uuid;
using default_scan::path_byte;
using default_scan::word;

enum Rule : uint32_t {
  kUuid, kUrl, kTs, kMac, kDate, kTime, kIp, kIp6, kHostPort, kHex, kPath, kDur, kNum
};

constexpr std::string_view kTokens[kReadableRuleCount] = {"<UUID>", "<URL>", "<TS>",  "<MAC>", "<DATE>",
                                                           "<TIME>", "<IP>",  "<IP>",  "<HOSTPORT>", "<HEX>",
                                                           "<PATH>", "<DUR>", "<NUM>"};
// The same, padded with zeros to 16 bytes for a single store.
constexpr char kPaddedTokens[kReadableRuleCount][16] = {"<UUID>", "<URL>", "<TS>",  "<MAC>", "<DATE>",
                                                        "<TIME>", "<IP>",  "<IP>",  "<HOSTPORT>", "<HEX>",
                                                        "<PATH>", "<DUR>", "<NUM>"};

inline bool alpha(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool upper(const unsigned char* s, size_t n, size_t i) { return i < n && s[i] >= 'A' && s[i] <= 'Z'; }
inline bool lower(const unsigned char* s, size_t n, size_t i) { return i < n && s[i] >= 'a' && s[i] <= 'z'; }
// [\w\-]: a byte of a host name's label.
inline bool label_byte(const unsigned char* s, size_t n, size_t i) { return word(s, n, i) || (i < n && s[i] == '-'); }

// The fixed shape `form` at i: "d" a digit, "h" a hex digit, "A" an upper-case and
// "a" a lower-case ASCII letter, "s" "+" or "-", any other byte itself. Returns the
// end, or 0 when the text differs.
size_t shape(const unsigned char* s, size_t n, size_t i, const char* form) {
  for (const char* f = form; *f; ++f, ++i) {
    if (i >= n) return 0;
    const uint8_t c = s[i];
    bool ok;
    switch (*f) {
      case 'd': ok = kFlags[c] & 1; break;
      case 'h': ok = kFlags[c] & 2; break;
      case 'A': ok = c >= 'A' && c <= 'Z'; break;
      case 'a': ok = c >= 'a' && c <= 'z'; break;
      case 's': ok = c == '+' || c == '-'; break;
      default: ok = c == static_cast<uint8_t>(*f);
    }
    if (!ok) return 0;
  }
  return i;
}

// `[.,]\d+` at i, all its digits: the end, or i when there is none.
size_t fraction(const unsigned char* s, size_t n, size_t i) {
  if (i < n && (s[i] == '.' || s[i] == ',') && digit(s, n, i + 1)) return i + 1 + digit_run(s, n, i + 1);
  return i;
}

// \b[A-Za-z][A-Za-z0-9+.\-]*://[\w\-.~:/?#@!$&*+=%]+ at p.
size_t match_url(const unsigned char* s, size_t n, size_t p, size_t& stop) {
  size_t i = p + 1;
  while (i < n && (word(s, n, i) || s[i] == '+' || s[i] == '.' || s[i] == '-') && s[i] != '_') ++i;
  stop = i;
  if (i + 3 > n || s[i] != ':' || s[i + 1] != '/' || s[i + 2] != '/') return 0;
  static constexpr std::string_view kUrlBytes = "-.~:/?#@!$&*+=%";
  size_t j = i + 3;
  while (j < n && (word(s, n, j) || kUrlBytes.find(static_cast<char>(s[j])) != std::string_view::npos)) ++j;
  return j > i + 3 ? j : 0;
}

// Three letters as one number, the first in the low byte.
constexpr uint32_t name_key(const char* t) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16;
}
constexpr uint32_t kMonths[] = {name_key("Jan"), name_key("Feb"), name_key("Mar"), name_key("Apr"),
                                name_key("May"), name_key("Jun"), name_key("Jul"), name_key("Aug"),
                                name_key("Sep"), name_key("Oct"), name_key("Nov"), name_key("Dec")};
constexpr uint32_t kWeekdays[] = {name_key("Mon"), name_key("Tue"), name_key("Wed"), name_key("Thu"),
                                  name_key("Fri"), name_key("Sat"), name_key("Sun")};

// The three letters at i as one of `names` (the months or the weekdays).
template <size_t N>
bool name_at(const unsigned char* s, size_t n, size_t i, const uint32_t (&names)[N]) {
  if (i + 3 > n) return false;
  const uint32_t key = name_key(reinterpret_cast<const char*>(s + i));
  bool hit = false;
  for (uint32_t name : names) hit |= key == name;
  return hit;
}
bool month_at(const unsigned char* s, size_t n, size_t i) { return name_at(s, n, i, kMonths); }
bool weekday_at(const unsigned char* s, size_t n, size_t i) { return name_at(s, n, i, kWeekdays); }

// The day-first text form after its day (a digit run of 1 or 2 bytes ending at i), as
// mail headers and key-value stores write it:
// [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?: (?:[+-]\d{4}|UTC|GMT)\b)? after a space
size_t day_first_rest(const unsigned char* s, size_t n, size_t i) {
  size_t end = shape(s, n, i, " Aaa dddd dd:dd:dd");
  if (!end) return 0;
  end = fraction(s, n, end);
  if (end < n && s[end] == ' ') {
    size_t zone = shape(s, n, end + 1, "sdddd");
    if (!zone && (shape(s, n, end + 1, "UTC") || shape(s, n, end + 1, "GMT"))) zone = end + 4;
    if (zone && ends_word(s, n, zone)) return zone;
  }
  return end;
}

// The web server's and the day-first text forms of a date-time at p, a boundary before
// p and a digit run of `run` bytes there:
// \b\d{1,2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2}(?: [+-]\d{4})?
// \b\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?: (?:[+-]\d{4}|UTC|GMT)\b)?
size_t match_text_ts(const unsigned char* s, size_t n, size_t p, size_t run) {
  if (run > 2) return 0;
  const size_t i = p + run;
  if (size_t end = shape(s, n, i, "/Aaa/dddd:dd:dd:dd")) {
    if (size_t zone = shape(s, n, end, " sdddd")) return zone;
    return end;
  }
  return day_first_rest(s, n, i);
}

// The forms that start with a name at p (a boundary before p): a weekday and the
// day-first form ("Mon, 14 Dec 2026 13:49:20 +0000"), or the month-first form of
// syslog, C's ctime and Java's dates ("Dec 14 13:49:20", "Mon Dec 14 13:49:20 2026",
// "Mon Dec 14 13:49:20 UTC 2026"):
// \b(?:(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), )?\d{1,2} <the day-first rest>
// \b(?:(?:Mon|...|Sun) )?(?:Jan|...|Dec) {1,2}\d{1,2} \d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:(?: [A-Z]{3,4})? \d{4}\b)?
size_t match_named_ts(const unsigned char* s, size_t n, size_t p) {
  if (weekday_at(s, n, p) && p + 5 < n && s[p + 3] == ',' && s[p + 4] == ' ') {
    const size_t run = digit_run(s, n, p + 5);
    if (run >= 1 && run <= 2)
      if (size_t end = day_first_rest(s, n, p + 5 + run)) return end;
  }
  auto month_first = [&](size_t i) -> size_t {
    if (!month_at(s, n, i)) return 0;
    const size_t month_end = i + 3;
    i = month_end;
    if (i < n && s[i] == ' ') ++i;
    if (i < n && s[i] == ' ') ++i;
    const size_t run = digit_run(s, n, i);
    if (i == month_end || run < 1 || run > 2) return 0;  // no space after the month, or no day
    size_t end = shape(s, n, i + run, " dd:dd:dd");
    if (!end) return 0;
    end = fraction(s, n, end);
    size_t at = end;
    if (at + 4 < n && s[at] == ' ' && upper(s, n, at + 1)) {  // a zone before the year
      size_t k = at + 1;
      while (upper(s, n, k)) ++k;
      if (k - at - 1 >= 3 && k - at - 1 <= 4) at = k;
    }
    for (size_t year : {at, end}) {
      size_t y = shape(s, n, year, " dddd");
      if (y && ends_word(s, n, y)) return y;
    }
    return end;
  };
  if (weekday_at(s, n, p) && p + 3 < n && s[p + 3] == ' ')
    if (size_t end = month_first(p + 4)) return end;
  return month_first(p);
}

// \b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b at p.
size_t match_mac(const unsigned char* s, size_t n, size_t p) {
  size_t end = shape(s, n, p, "hh:hh:hh:hh:hh:hh");
  return end && ends_word(s, n, end) ? end : 0;
}

// \b\d{4}-\d{2}-\d{2}\b at p, a digit run of `run` bytes there.
size_t match_date(const unsigned char* s, size_t n, size_t p, size_t run) {
  if (run != 4) return 0;
  size_t end = shape(s, n, p + 4, "-dd-dd");
  return end && ends_word(s, n, end) ? end : 0;
}

// \b\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?\b at p: with the fraction when a boundary follows
// it, else without when one follows the seconds.
size_t match_time(const unsigned char* s, size_t n, size_t p, size_t run) {
  if (run > 2) return 0;
  size_t end = shape(s, n, p + run, ":dd:dd");
  if (!end) return 0;
  size_t with = fraction(s, n, end);
  if (with != end && ends_word(s, n, with)) return with;
  return ends_word(s, n, end) ? end : 0;
}

// \[[0-9a-fA-F]*:[0-9a-fA-F]*:[0-9a-fA-F:.]*\](?::\d+)? at p (s[p] == '[').
size_t match_ip6(const unsigned char* s, size_t n, size_t p) {
  size_t i = p + 1;
  for (int colon = 0; colon < 2; ++colon) {
    while (hex(s, n, i)) ++i;
    if (i >= n || s[i] != ':') return 0;
    ++i;
  }
  while (hex(s, n, i) || (i < n && (s[i] == ':' || s[i] == '.'))) ++i;
  if (i >= n || s[i] != ']') return 0;
  ++i;
  if (i < n && s[i] == ':' && digit(s, n, i + 1)) i += 1 + digit_run(s, n, i + 1);
  return i;
}

// `:\d{1,5}\b` at i: the end, or 0.
size_t port(const unsigned char* s, size_t n, size_t i) {
  if (i >= n || s[i] != ':') return 0;
  size_t run = digit_run(s, n, i + 1);
  return run >= 1 && run <= 5 && ends_word(s, n, i + 1 + run) ? i + 1 + run : 0;
}

// A host and its port at p (a letter, a boundary before it):
// \b[A-Za-z][\w\-]*(?:\.[\w\-]+)+:\d{1,5}\b      a dotted name
// \b[A-Za-z][A-Za-z_\-]*\d[\w\-]*:\d{1,5}\b      one label with a digit (node12:8080)
// \blocalhost:\d{1,5}\b
// A word and a number alone (keysExamined:12, vCores:4) are no host and port.
size_t match_host_port(const unsigned char* s, size_t n, size_t p, size_t& stop) {
  size_t i = p + 1;
  bool has_digit = false;
  while (label_byte(s, n, i)) has_digit |= (kFlags[s[i++]] & 1) != 0;
  const size_t label_end = i;
  int groups = 0;
  while (i < n && s[i] == '.' && label_byte(s, n, i + 1)) {
    i += 2;
    while (label_byte(s, n, i)) ++i;
    ++groups;
  }
  stop = i;
  if (groups > 0) return port(s, n, i);
  if (has_digit) return port(s, n, label_end);
  if (label_end - p == 9 && std::memcmp(s + p, "localhost", 9) == 0) return port(s, n, label_end);
  return 0;
}

// \B(?:/[\d.]+)*/[\w.\-]*[A-Za-z_\-][\w.\-]*(?:/[\w.\-]+)* at p (s[p] == '/', no
// word byte before it): the longest chain of "/" and a run of path bytes, when one of
// its segments holds a byte other than a digit or a dot.
size_t match_path(const unsigned char* s, size_t n, size_t p, size_t& stop) {
  size_t end = p;
  bool named = false;
  while (end < n && s[end] == '/' && path_byte(s, n, end + 1)) {
    ++end;
    while (path_byte(s, n, end)) {
      named |= !(kFlags[s[end]] & 1) && s[end] != '.';
      ++end;
    }
  }
  stop = end;
  return named ? end : 0;
}

// \b(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|us|ms|s|m|h)\b at p, a digit run of `run` bytes there: the
// optional pieces are tried taken first, as the regex engine tries them.
size_t match_dur(const unsigned char* s, size_t n, size_t p, size_t run) {
  // Every piece of the pattern starts with the number's digit run, so the byte after
  // it, or after its fraction, must start a unit or be an hour's or a minute's letter.
  auto unit_byte = [&](size_t j) {
    return j < n && (s[j] == 'h' || s[j] == 'm' || s[j] == 's' || s[j] == 'n' || s[j] == 'u');
  };
  if (!unit_byte(p + run)) {
    const size_t dot = p + run;
    if (!(dot < n && s[dot] == '.' && digit(s, n, dot + 1) && unit_byte(dot + 1 + digit_run(s, n, dot + 1))))
      return 0;
  }
  // (?:ns|us|ms|s|m|h)\b at j: a two-letter unit first, as the alternation tries them.
  auto unit_at = [&](size_t j) -> size_t {
    if (j >= n) return 0;
    const uint8_t c = s[j];
    if ((c == 'n' || c == 'u' || c == 'm') && j + 1 < n && s[j + 1] == 's' && ends_word(s, n, j + 2)) return j + 2;
    if ((c == 's' || c == 'm' || c == 'h') && ends_word(s, n, j + 1)) return j + 1;
    return 0;
  };
  auto rest = [&](size_t q) -> size_t {  // \d+(?:\.\d+)?(?:units)\b at q
    if (!digit(s, n, q)) return 0;
    const size_t i = q + digit_run(s, n, q);
    if (i < n && s[i] == '.' && digit(s, n, i + 1))
      if (size_t end = unit_at(i + 1 + digit_run(s, n, i + 1))) return end;
    return unit_at(i);
  };
  auto minutes = [&](size_t q) -> size_t {  // (?:\d+m)?, then the rest
    if (digit(s, n, q)) {
      const size_t i = q + digit_run(s, n, q);
      if (i < n && s[i] == 'm')
        if (size_t end = rest(i + 1)) return end;
    }
    return rest(q);
  };
  const size_t i = p + run;
  if (i < n && s[i] == 'h')
    if (size_t end = minutes(i + 1)) return end;
  return minutes(p);
}

// Where the URL, host and path attempts of one text stopped reading: from a later
// start inside the run such an attempt read, the same attempt reads to the same place
// and ends alike, so a start before `url`, `host` or `path` (one that is not the
// attempt's own) can give no match that the earlier attempt did not:
// - a URL's scheme run ends at `url` whatever word of it starts the URL;
// - a host's labels and dots end at `host`, and every result from inside them is the
//   port after `host` or nothing; only "localhost" ending at `host` can match where
//   the longer label did not, so that start is tried again;
// - a path's segments end at `path`, and a later slash has fewer of them to name it.
// Without this a long run of such bytes ("a.b.c.d...", "a-a-a-...", "/1./1./1.")
// would be read again from each of its words: time quadratic in the text.
struct Reach {
  size_t url = 0, host = 0, path = 0;
};

// The rules after the ISO timestamp that can start at a number of `run` digits at p (a
// boundary before p), in table order, chosen by the byte after the digits. A UUID and
// the ISO timestamp, which need a hyphen 8 or 4 bytes after p, are tried before.
bool try_number(const unsigned char* s, size_t n, size_t p, size_t run, ReadableRuleScanner::Hit* hit) {
  const uint8_t next = p + run < n ? s[p + run] : 0;
  size_t end;
  auto found = [&](Rule rule) { return *hit = {end, rule}, true; };
  if ((next == '/' || next == ' ') && (end = match_text_ts(s, n, p, run))) return found(kTs);
  if (next == ':' || (kFlags[next] & 2)) {
    if ((end = match_mac(s, n, p))) return found(kMac);
    if ((end = match_time(s, n, p, run))) return found(kTime);
  }
  if (next == '-' && (end = match_date(s, n, p, run))) return found(kDate);
  if (next == '.' && (end = match_ip(s, n, p, run))) return found(kIp);
  if ((next == 'x' || next == 'X') && (end = match_hex(s, n, p, run))) return found(kHex);
  if ((kFlags[next] & 4) || next == '.')
    if ((end = match_dur(s, n, p, run))) return found(kDur);
  if ((end = match_num(s, n, p, run))) return found(kNum);
  return false;
}

// The rules that can start at p, in table order. A word's first byte is tested by
// what ends the word: a URL and a host need one of ".:+-" there, so that most words
// cost one run scan. `reach` holds what the earlier attempts of the same text read
// (a fresh one for a single position).
bool try_at(const unsigned char* s, size_t n, size_t p, ReadableRuleScanner::Hit* hit, Reach& reach) {
  const uint8_t c = s[p];
  size_t end;
  auto found = [&](Rule rule) { return *hit = {end, rule}, true; };
  if (c == '/')
    return (p == 0 || !word(s, n, p - 1)) && p >= reach.path && (end = match_path(s, n, p, reach.path)) &&
           found(kPath);
  if (c == '[') return (end = match_ip6(s, n, p)) && found(kIp6);
  if (!(kFlags[c] & 4)) return false;
  const bool is_digit = kFlags[c] & 1;
  if ((kFlags[c] & 2) && p + 8 < n && s[p + 8] == '-' && (end = match_uuid(s, n, p))) return found(kUuid);
  const bool ts_shape = is_digit && p + 4 < n && s[p + 4] == '-';
  if (p > 0 && word(s, n, p - 1)) return ts_shape && (end = match_ts(s, n, p)) && found(kTs);
  if (!is_digit) {
    size_t e = p + 1;  // the word's end
    bool has_digit = false;
    for (; e < n && (kFlags[s[e]] & 4); ++e) has_digit |= (kFlags[s[e]] & 1) != 0;
    // A weekday or a month name: no URL, MAC address or host starts with a word of three
    // letters and a space or a comma.
    if (e == p + 3 && e < n && (s[e] == ' ' || s[e] == ',') && upper(s, n, p))
      return (end = match_named_ts(s, n, p)) && found(kTs);
    // A word and a colon with no "//" after it ("memory:384", "vCores:12"): no scheme,
    // no dotted host, so only a label with a digit, localhost or a MAC address's first
    // byte can go on into a rule.
    if (e + 1 < n && s[e] == ':' && s[e + 1] != '/' && !has_digit && e != p + 2 &&
        !(e - p == 9 && std::memcmp(s + p, "localhost", 9) == 0))
      return false;
    const bool joined = e < n && (s[e] == '.' || s[e] == ':' || s[e] == '+' || s[e] == '-');
    if (joined && alpha(c) && p >= reach.url && (end = match_url(s, n, p, reach.url))) return found(kUrl);
    if ((kFlags[c] & 2) && e == p + 2 && (end = match_mac(s, n, p))) return found(kMac);
    if (joined && alpha(c) && (p >= reach.host || p + 9 == reach.host) && (end = match_host_port(s, n, p, reach.host)))
      return found(kHostPort);
    return false;
  }
  if (ts_shape && (end = match_ts(s, n, p))) return found(kTs);
  return try_number(s, n, p, digit_run(s, n, p), hit);
}

// Byte classes of the scan's windows: 1 a word byte, 2 "/", 4 "[", 8 "-", 16 ":", 32
// a byte of a host or a URL's scheme ([\w.+-]).
constexpr std::array<uint8_t, 256> make_class_table() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kFlags[c] & 4) t[c] = 1 | 32;
  t['/'] = 2;
  t['['] = 4;
  t['-'] = 8 | 32;
  t[':'] = 16;
  t['.'] = 32;
  t['+'] = 32;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_class_table();

// A window of the text summed up: bit i of each mask for the byte i of the window.
struct Window {
  uint64_t words = 0, digits = 0, slashes = 0, brackets = 0, dashes = 0, colons = 0, chain = 0, uppers = 0;
};

// The window of `len` (at most 64) bytes at s, one byte at a time: the reference.
Window window_scalar(const unsigned char* s, size_t len) {
  Window w;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = kClass[s[i]];
    w.words |= uint64_t{c & 1u} << i;
    w.digits |= uint64_t{(kFlags[s[i]] & 1u)} << i;
    w.slashes |= uint64_t{(c >> 1) & 1u} << i;
    w.brackets |= uint64_t{(c >> 2) & 1u} << i;
    w.dashes |= uint64_t{(c >> 3) & 1u} << i;
    w.colons |= uint64_t{(c >> 4) & 1u} << i;
    w.chain |= uint64_t{(c >> 5) & 1u} << i;
    w.uppers |= uint64_t{s[i] >= 'A' && s[i] <= 'Z'} << i;
  }
  return w;
}

#if defined(__SSE2__)
// The masks of the sixteen bytes at s, placed from bit `at` on; `skip` first bytes of
// the sixteen left out (a last block loaded so that it ends where the text ends).
inline void block_sse2(const unsigned char* s, int at, int skip, Window& w) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i l = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i word = _mm_or_si128(_mm_or_si128(digit, _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(25)), l)),
                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
  const __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
  const __m128i chain = _mm_or_si128(_mm_or_si128(word, dash), _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')),
                                                                            _mm_cmpeq_epi8(x, _mm_set1_epi8('+'))));
  auto put = [&](uint64_t& mask, __m128i v) {
    mask |= uint64_t(uint32_t(_mm_movemask_epi8(v)) >> skip) << at;
  };
  put(w.words, word);
  put(w.digits, digit);
  put(w.slashes, _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
  put(w.brackets, _mm_cmpeq_epi8(x, _mm_set1_epi8('[')));
  put(w.dashes, dash);
  put(w.colons, _mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
  put(w.chain, chain);
  const __m128i u = _mm_sub_epi8(x, _mm_set1_epi8('A'));
  put(w.uppers, _mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(25)), u));
}

// The window of `len` (at most 64) bytes at s, sixteen bytes at a time; a last part
// shorter than sixteen is read as the sixteen bytes that end where the window ends, so
// that at least sixteen bytes must be readable from s + len - 16 on.
Window window_sse2(const unsigned char* s, size_t len) {
  Window w;
  const int blocks = static_cast<int>(len / 16), rest = static_cast<int>(len % 16);
  for (int k = 0; k < blocks; ++k) block_sse2(s + 16 * k, 16 * k, 0, w);
  if (rest > 0) block_sse2(s + len - 16, 16 * blocks, 16 - rest, w);
  return w;
}
#endif

#if defined(__x86_64__)
TESSERA_AVX2_INLINE void put_avx2(uint64_t& mask, __m256i v, int at, int skip) {
  mask |= uint64_t(uint32_t(_mm256_movemask_epi8(v)) >> skip) << at;
}

// The masks of the 32 bytes at s, placed from bit `at` on; `skip` first bytes of the
// 32 left out. The same compares as the SSE2 block, on twice the bytes.
TESSERA_AVX2_INLINE void block_avx2(const unsigned char* s, int at, int skip, Window& w) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i word =
      _mm256_or_si256(_mm256_or_si256(digit, _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(25)), l)),
                      _mm256_cmpeq_epi8(x, _mm256_set1_epi8('_')));
  const __m256i dash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-'));
  const __m256i chain =
      _mm256_or_si256(_mm256_or_si256(word, dash), _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('.')),
                                                                   _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+'))));
  put_avx2(w.words, word, at, skip);
  put_avx2(w.digits, digit, at, skip);
  put_avx2(w.slashes, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('/')), at, skip);
  put_avx2(w.brackets, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('[')), at, skip);
  put_avx2(w.dashes, dash, at, skip);
  put_avx2(w.colons, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(':')), at, skip);
  put_avx2(w.chain, chain, at, skip);
  const __m256i u = _mm256_sub_epi8(x, _mm256_set1_epi8('A'));
  put_avx2(w.uppers, _mm256_cmpeq_epi8(_mm256_min_epu8(u, _mm256_set1_epi8(25)), u), at, skip);
}

// The window of `len` (at most 64) bytes at s, 32 bytes at a time; a last part
// shorter than 32 is read as the 32 bytes that end where the window ends, so that at
// least 32 bytes must be readable from s + len - 32 on.
TESSERA_AVX2 Window window_avx2(const unsigned char* s, size_t len) {
  Window w;
  if (len == 64) {
    block_avx2(s, 0, 0, w);
    block_avx2(s + 32, 32, 0, w);
  } else if (len >= 32) {
    block_avx2(s, 0, 0, w);
    if (len > 32) block_avx2(s + len - 32, 32, static_cast<int>(64 - len), w);
  } else {
    block_avx2(s + len - 32, 0, static_cast<int>(32 - len), w);
  }
  return w;
}
#endif

// The window of `len` (at most 64) bytes at s, `before` bytes of the text before s,
// on the widest path of this level that the text's bytes allow: a short last window
// is read from the vector that ends where the text ends.
inline Window window_of(const unsigned char* s, size_t len, size_t before, SimdLevel level) {
#if defined(__x86_64__)
  if (level >= SimdLevel::Avx2 && before + len >= 32) return window_avx2(s, len);
#endif
#if defined(__SSE2__)
  if (level >= SimdLevel::Sse2 && before + len >= 16) return window_sse2(s, len);
#endif
  (void)level, (void)before;
  return window_scalar(s, len);
}

// Bit i set when byte i of the 8 at s is "-".
inline uint64_t dashes8(const unsigned char* s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = kOnes * 0x7F;
  uint64_t x;
  std::memcpy(&x, s, 8);
  x ^= kOnes * '-';
  // The high bit of each byte that is zero, exactly (no carry between bytes).
  const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
  // Gather the eight high bits into the low byte.
  return ((zero >> 7) * 0x0102040810204080ull) >> 56;
}

// Where the scan writes: a string it appends to, or a buffer reused from message to
// message whose bytes past the text are left as they are (mask_padded).
struct StringOut {
  std::string& s;
  void append(const char* p, size_t k) { s.append(p, k); }
  void token(uint32_t rule) { s.append(kTokens[rule]); }
};
//
// The padded writer copies the pieces between matches inline, and a token by one
// 16-byte store: the bytes past the text are free to overwrite.
struct PaddedOut {
  std::string& buffer;
  size_t size = 0;
  size_t reserve;  // bytes kept past the text, at least 16
  void room(size_t k) {
    if (buffer.size() < size + k + reserve) [[unlikely]]
      buffer.resize(std::max(2 * buffer.size(), size + k + reserve));
  }
  void append(const char* p, size_t k) {
    room(k);
    default_scan::copy_bytes(buffer.data() + size, p, k);
    size += k;
  }
  void token(uint32_t rule) {
    room(16);
    std::memcpy(buffer.data() + size, kPaddedTokens[rule], 16);
    size += kTokens[rule].size();
  }
};

// The scan, telling `note(start, hit)` of every replacement in text order.
//
// The text is read in windows of 64 bytes, each summed up as bit masks of its word
// bytes, slashes, brackets and hyphens. The positions where a rule may start are the
// first bytes of words, slashes with no word byte before them, brackets, and inside a
// word the bytes 4 or 8 before a hyphen (a timestamp or a UUID need no boundary); only
// those are tried, in text order, and a match skips the positions it covers. The masks
// depend on the text alone, so a match never invalidates the rest of its window.
template <class Out, class Note>
void scan(std::string_view segment, Out& out, Note&& note) {
  const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
  const size_t n = segment.size();
  const SimdLevel level = simd_level();
  size_t copied = 0, p = 0;
  Reach reached;
  while (p < n) {
    const size_t len = std::min<size_t>(64, n - p);
    const size_t reach = std::min<size_t>(72, n - p);  // hyphens up to 8 bytes past the window
    const Window win = window_of(s + p, len, p, level);
    const uint64_t words = win.words, slashes = win.slashes, brackets = win.brackets, dashes = win.dashes;
    uint64_t far_dashes = 0;
    if (reach == 72) {
      far_dashes = dashes8(s + p + 64);
    } else {
      for (size_t i = len; i < reach; ++i) far_dashes |= uint64_t{s[p + i] == '-'} << (i - 64);
    }
    const uint64_t before = (words << 1) | uint64_t{p > 0 && word(s, n, p - 1)};  // a word byte before each position
    const uint64_t letter_starts = words & ~before & ~win.digits;
    // A window that does not reach the text's end is cut after its last byte that no
    // host or scheme holds, so that every such run lies in one window; one made only
    // of such bytes is not cut, and every word in it is tried.
    size_t used = len;
    uint64_t letters = 0;
    if (len == 64 && win.chain == ~uint64_t{0}) {
      letters = letter_starts;
    } else if (len == 64) {
      used = 64 - static_cast<size_t>(__builtin_clzll(~win.chain));
    }
    const uint64_t in_use = used == 64 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
    // A word that starts with a letter starts a rule only before a UUID's hyphen, a
    // MAC address's colon, or in a run of host or scheme bytes that a colon before a
    // slash or a port's digit ends: each such colon makes the run's words candidates.
    letters |= letter_starts & ((dashes >> 8) | (far_dashes << 56) | (win.colons >> 2) | (uint64_t{3} << 62));
    // A capitalised word of three letters may be a weekday or a month that starts a date-time.
    letters |= letter_starts & win.uppers & (words >> 1) & (words >> 2) & ~(words >> 3);
    for (uint64_t colons = win.colons & in_use; colons; colons &= colons - 1) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(colons));
      const size_t at = p + k;
      if (!(at + 1 < n && ((kFlags[s[at + 1]] & 1) || (s[at + 1] == '/' && at + 2 < n && s[at + 2] == '/'))))
        continue;
      const uint64_t below = (uint64_t{1} << k) - 1;
      const uint64_t outside = ~win.chain & below;
      const uint64_t run = outside ? below & ~((uint64_t{2} << (63 - __builtin_clzll(outside))) - 1) : below;
      letters |= letter_starts & run;
    }
    // Inside a word only a timestamp (a digit, a hyphen 4 bytes on) or a UUID (a hyphen 8 bytes on) starts.
    const uint64_t near_dash =
        (win.digits & ((dashes >> 4) | (far_dashes << 60))) | (words & ((dashes >> 8) | (far_dashes << 56)));
    uint64_t candidates = ((words & ~before & win.digits) | letters | (slashes & ~before) | brackets |
                           (before & near_dash)) & in_use;
    size_t next = p + used;
    while (candidates) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(candidates));
      const size_t q = p + i;
      candidates &= candidates - 1;
      ReadableRuleScanner::Hit hit;
      size_t end;
      if ((win.digits >> i) & 1 && !((before >> i) & 1)) {
        // A number alone, the commonest variable: the byte after its digits can go on
        // into no other rule (no word byte, none of "/:-.", no space before a month),
        // and no hyphen lies where a timestamp or a UUID has one.
        const uint64_t rest = ~(win.digits >> i);
        size_t e = rest ? q + static_cast<size_t>(__builtin_ctzll(rest)) : p + 64;
        if (e >= p + 64) e += digit_run(s, n, e);
        const uint8_t next = e < n ? s[e] : 0;
        const bool no_dash = !(q + 4 < n && s[q + 4] == '-') && !(q + 8 < n && s[q + 8] == '-');
        const bool plain = !(kFlags[next] & 4) && next != '/' && next != ':' && next != '-' && next != '.' &&
                           !(next == ' ' && e - q <= 2 && upper(s, n, e + 1)) && no_dash;
        if (plain) {
          hit = {e, kNum};
        } else if (no_dash ? !try_number(s, n, q, e - q, &hit) : !try_at(s, n, q, &hit, reached)) {
          continue;
        }
      } else if ((slashes >> i) & 1 && i + 1 < len) {
        // A "/" starts a path only when the run of digits and dots after it (maybe
        // none) ends at a byte of a name or at another "/": "/10.0.0.1:80" and a lone
        // " / " are rejected on the window's masks. ("+" is taken into the run as if
        // it were a dot: it ends a path segment as the byte after the run would.)
        const uint64_t dotted = win.digits | (win.chain & ~words & ~dashes);
        const uint64_t after = ~dotted >> (i + 1);
        const size_t j = i + 1 + static_cast<size_t>(__builtin_ctzll(after | (uint64_t{1} << 63)));
        if (j < len && !(((words | dashes | slashes) >> j) & 1)) continue;
        // No word byte before q: a candidate slash, unless an earlier path attempt read past it.
        if (q < reached.path || !(end = match_path(s, n, q, reached.path))) continue;
        hit = {end, kPath};
      } else if ((brackets >> i) & 1) {
        if (!(end = match_ip6(s, n, q))) continue;
        hit = {end, kIp6};
      } else if ((win.uppers >> i) & 1 && !((before >> i) & 1) && q + 3 < n && (s[q + 3] == ' ' || s[q + 3] == ',') &&
                 word(s, n, q + 1) && word(s, n, q + 2)) {
        // A capitalised word of three letters can only start a date-time.
        if (!(end = match_named_ts(s, n, q))) continue;
        hit = {end, kTs};
      } else if (!try_at(s, n, q, &hit, reached)) {
        continue;
      }
      out.append(segment.data() + copied, q - copied);
      note(q, hit);
      out.token(hit.rule);
      copied = hit.end;
      if (hit.end >= p + used) {
        next = hit.end;
        break;
      }
      candidates &= ~uint64_t{0} << (hit.end - p);
    }
    p = next;
  }
  out.append(segment.data() + copied, n - copied);
}

}  // namespace
}  // namespace readable_scan

std::vector<MaskRule> readable_rules() {
  return {
      {"uuid", "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", "<UUID>", true, {}},
      {"url", R"(\b[A-Za-z][A-Za-z0-9+.\-]*://[\w\-.~:/?#@!$&*+=%]+)", "<URL>", true, {}},
      {"ts",
       R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?)"
       R"(|\b\d{1,2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2}(?: [+-]\d{4})?)"
       R"(|\b(?:(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), )?\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}(?:[.,]\d+)?)"
       R"((?: (?:[+-]\d{4}|UTC|GMT)\b)?)"
       R"(|\b(?:(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) )?(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) {1,2}\d{1,2})"
       R"( \d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:(?: [A-Z]{3,4})? \d{4}\b)?)",
       "<TS>", true, {}},
      {"mac", R"(\b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b)", "<MAC>", true, {}},
      {"date", R"(\b\d{4}-\d{2}-\d{2}\b)", "<DATE>", true, {}},
      {"time", R"(\b\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?\b)", "<TIME>", true, {}},
      {"ip", R"(\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b)", "<IP>", true, {}},
      {"ip6", R"(\[[0-9a-fA-F]*:[0-9a-fA-F]*:[0-9a-fA-F:.]*\](?::\d+)?)", "<IP>", true, {}},
      {"hostport",
       R"(\b[A-Za-z][\w\-]*(?:\.[\w\-]+)+:\d{1,5}\b|\b[A-Za-z][A-Za-z_\-]*\d[\w\-]*:\d{1,5}\b|\blocalhost:\d{1,5}\b)",
       "<HOSTPORT>", true, {}},
      {"hex", R"(\b0[xX][0-9a-fA-F]+\b)", "<HEX>", true, {}},
      {"path", R"(\B(?:/[\d.]+)*/[\w.\-]*[A-Za-z_\-][\w.\-]*(?:/[\w.\-]+)*)", "<PATH>", true, {}},
      {"dur", R"(\b(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|us|ms|s|m|h)\b)", "<DUR>", true, {}},
      {"num", R"(\b\d+(?:\.\d+)?\b)", "<NUM>", true, {}},
  };
}

std::string_view ReadableRuleScanner::token(uint32_t rule) { return readable_scan::kTokens[rule]; }

bool ReadableRuleScanner::match_at(std::string_view segment, size_t pos, Hit* hit) {
  if (pos >= segment.size()) return false;
  readable_scan::Reach reached;
  return readable_scan::try_at(reinterpret_cast<const unsigned char*>(segment.data()), segment.size(), pos, hit, reached);
}

void ReadableRuleScanner::mask(std::string_view segment, std::string& out) {
  readable_scan::StringOut to{out};
  readable_scan::scan(segment, to, [](size_t, const Hit&) {});
}

size_t ReadableRuleScanner::mask_padded(std::string_view segment, std::string& buffer, size_t padding) {
  readable_scan::PaddedOut to{buffer, 0, std::max<size_t>(padding, 16)};
  readable_scan::scan(segment, to, [](size_t, const Hit&) {});
  if (buffer.size() < to.size + padding) buffer.resize(to.size + padding);
  return to.size;
}

void ReadableRuleScanner::mask(std::string_view segment, std::string& out, std::vector<MaskSpan>& spans,
                               uint32_t rule_base, size_t in_offset) {
  readable_scan::StringOut to{out};
  readable_scan::scan(segment, to,
                      default_scan::SpanNote{spans, static_cast<ptrdiff_t>(out.size()), rule_base, in_offset,
                                             readable_scan::kTokens});
}

size_t ReadableRuleScanner::mask_padded(std::string_view segment, std::string& buffer, size_t padding,
                                        std::vector<MaskSpan>& spans) {
  spans.clear();
  readable_scan::PaddedOut to{buffer, 0, std::max<size_t>(padding, 16)};
  // The text is this segment alone, from the start of the buffer.
  readable_scan::scan(segment, to, default_scan::SpanNote{spans, 0, 0, 0, readable_scan::kTokens});
  if (buffer.size() < to.size + padding) buffer.resize(to.size + padding);
  return to.size;
}

bool ReadableRuleScanner::matches_anywhere(std::string_view text) {
  Hit hit;
  for (size_t p = 0; p < text.size(); ++p)
    if (match_at(text, p, &hit)) return true;
  return false;
}

}  // namespace tessera
