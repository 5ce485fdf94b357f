// Timestamp patterns, the automatic form, epoch numbers and level words.
//
// A pattern is matched left to right with no backtracking: every item consumes
// what it can (a 1-or-2-digit item takes a second digit whenever one follows), and
// the whole trimmed text must be consumed. Fields are then checked and combined
// into microseconds in the proleptic Gregorian calendar.
#include "io/timestamp.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"

namespace tessera {

namespace {

constexpr const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_blank_byte(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank_byte(t.back())) t.remove_suffix(1);
  return t;
}

// A cursor over the text being matched.
struct Cursor {
  std::string_view t;
  size_t i = 0;

  bool done() const { return i == t.size(); }
  // Between `min` and `max` digits, greedily.
  bool digits(size_t min, size_t max, int64_t& v) {
    size_t n = 0;
    v = 0;
    while (n < max && i < t.size() && is_digit(t[i])) {
      v = v * 10 + (t[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  }
  bool byte(char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Case-insensitive prefix match of `word` (lower case).
  bool word(std::string_view w) {
    if (t.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (lower(t[i + k]) != w[k]) return false;
    i += w.size();
    return true;
  }
  // "Z", or "+"/"-" hh, then ":" mm, or mm, or a single digit (minutes 0).
  bool offset(int64_t& seconds) {
    if (byte('Z')) {
      seconds = 0;
      return true;
    }
    if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
    bool negative = t[i] == '-';
    ++i;
    int64_t h, m = 0;
    if (!digits(2, 2, h)) return false;
    if (byte(':')) {
      if (!digits(2, 2, m)) return false;
    } else if (i < t.size() && is_digit(t[i])) {
      if (!digits(2, 2, m)) {
        // One digit only: it is taken, and the minutes count as 0.
        m = 0;
      }
    }
    if (h > 23 || m > 59) return false;
    seconds = (h * 3600 + m * 60) * (negative ? -1 : 1);
    return true;
  }
};

using Fields = TimeMemo::Fields;

// What the automatic form's memo is owned by.
const char kAutoForm = 0;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t month_days(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::optional<Timestamp> combine(const Fields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  int64_t days;
  if (f.yday >= 0) {
    if (f.yday < 1 || f.yday > (leap(f.year) ? 366 : 365)) return std::nullopt;
    days = days_from_civil(f.year, 1, 1) + f.yday - 1;
  } else {
    if (f.month < 1 || f.month > 12) return std::nullopt;
    if (f.day < 1 || f.day > month_days(f.year, f.month)) return std::nullopt;
    days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  }
  // Years have at most four digits, so none of this can overflow.
  int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  if (f.has_offset) seconds -= f.offset;
  return Timestamp{seconds * 1000000 + f.micros, f.has_offset};
}

// The proleptic Gregorian date of a day count from 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 1 to 9 fraction digits; the first six are microseconds.
bool fraction(Cursor& c, int64_t& micros) {
  size_t n = 0;
  micros = 0;
  while (n < 9 && c.i < c.t.size() && is_digit(c.t[c.i])) {
    if (n < 6) micros = micros * 10 + (c.t[c.i] - '0');
    ++c.i;
    ++n;
  }
  if (n == 0) return false;
  for (size_t k = n; k < 6; ++k) micros *= 10;
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Result<TimestampPattern> TimestampPattern::compile(std::string_view f) {
  TimestampPattern p;
  auto add = [&](Item item, char literal = 0) { p.steps_.push_back({item, literal}); };
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == ' ') {
      while (i + 1 < f.size() && f[i + 1] == ' ') ++i;
      add(Item::Spaces);
      continue;
    }
    if (c != '%') {
      add(Item::Literal, c);
      continue;
    }
    if (i + 1 == f.size()) return EngineError::format("format ends with a lone '%'");
    char d = f[++i];
    switch (d) {
      case 'Y': add(Item::Year); break;
      case 'y': add(Item::ShortYear); break;
      case 'm': add(Item::Month); break;
      case 'd': add(Item::Day); break;
      case 'e': add(Item::PaddedDay); break;
      case 's': add(Item::Epoch); break;
      case 'H': add(Item::Hour); break;
      case 'M': add(Item::Minute); break;
      case 'S': add(Item::Second); break;
      case 'T':
        add(Item::Hour);
        add(Item::Literal, ':');
        add(Item::Minute);
        add(Item::Literal, ':');
        add(Item::Second);
        break;
      case 'f': add(Item::Fraction); break;
      case 'z': add(Item::Offset); break;
      case 'b': add(Item::MonthAbbrev); break;
      case 'B': add(Item::MonthName); break;
      case 'j': add(Item::DayOfYear); break;
      case '%': add(Item::Literal, '%'); break;
      default: {
        // Name the whole character, not one byte of it.
        const Utf8Char ch = decode_utf8(f, i);
        const size_t n = ch.valid ? ch.len : 1;
        return EngineError::format("unsupported directive '%" + std::string(f.substr(i, n)) + "'");
      }
    }
  }
  for (const Step& s : p.steps_) {
    p.has_year_ |= s.item == Item::Year || s.item == Item::ShortYear || s.item == Item::Epoch;
    p.has_date_ |= s.item == Item::Month || s.item == Item::Day || s.item == Item::PaddedDay ||
                   s.item == Item::MonthAbbrev || s.item == Item::MonthName || s.item == Item::DayOfYear;
  }
  return p;
}

namespace {

// Matches the items of `steps` from item `from` on, at the cursor; with a memo,
// notes where each item ended and what it read.
bool read_items(const std::vector<TimestampPattern::Step>& steps, Cursor& c, size_t from, Fields& f,
                TimeMemo* memo) {
  using Item = TimestampPattern::Item;
  int64_t v;
  for (size_t k = from; k < steps.size(); ++k) {
    const TimestampPattern::Step& s = steps[k];
    const size_t start = c.i;
    switch (s.item) {
      case Item::Year:
        if (!c.digits(4, 4, f.year)) return false;
        break;
      case Item::ShortYear:
        if (!c.digits(2, 2, v)) return false;
        f.year = v >= 69 ? 1900 + v : 2000 + v;
        break;
      case Item::Month:
        if (!c.digits(1, 2, f.month)) return false;
        break;
      case Item::Day:
        if (!c.digits(1, 2, f.day)) return false;
        break;
      case Item::PaddedDay:
        while (c.byte(' ')) {
        }
        if (!c.digits(1, 2, f.day)) return false;
        break;
      case Item::Hour:
        if (!c.digits(1, 2, f.hour)) return false;
        break;
      case Item::Minute:
        if (!c.digits(1, 2, f.minute)) return false;
        break;
      case Item::Second:
        if (!c.digits(1, 2, f.second)) return false;
        break;
      case Item::Fraction:
        if (!fraction(c, f.micros)) return false;
        break;
      case Item::Offset:
        if (!c.offset(f.offset)) return false;
        f.has_offset = true;
        break;
      case Item::MonthAbbrev: {
        bool found = false;
        for (int m = 0; m < 12 && !found; ++m)
          if (c.word(std::string_view(kMonths[m], 3))) f.month = m + 1, found = true;
        if (!found) return false;
        break;
      }
      case Item::MonthName: {
        bool found = false;
        for (int m = 0; m < 12 && !found; ++m)
          if (c.word(kMonths[m])) f.month = m + 1, found = true;
        if (!found) return false;
        break;
      }
      case Item::DayOfYear:
        if (!c.digits(1, 3, f.yday)) return false;
        break;
      case Item::Spaces:
        if (!c.byte(' ')) return false;
        while (c.byte(' ')) {
        }
        break;
      case Item::Literal:
        if (!c.byte(s.literal)) return false;
        break;
      case Item::Epoch: {
        const bool negative = c.byte('-');
        if (!c.digits(1, 18, v)) return false;
        f.epoch = negative ? -v : v;
        break;
      }
    }
    if (memo) {
      // An item reads up to the byte that stopped it; a month name compares the
      // names before it, of up to nine letters.
      const bool names = s.item == Item::MonthAbbrev || s.item == Item::MonthName;
      memo->ends[k] = static_cast<uint32_t>(c.i);
      memo->reach[k] = static_cast<uint32_t>(names ? std::max(c.i, start + 9) : c.i);
    }
  }
  return c.done();
}

}  // namespace

std::optional<Timestamp> TimestampPattern::finish(Fields& f) const {
  if (f.epoch) {
    // Seconds, milliseconds, microseconds or nanoseconds by magnitude, as JSON
    // epoch numbers; a fraction item refines seconds only.
    std::optional<Timestamp> t = epoch_time(*f.epoch);
    if (t && (*f.epoch < 0 ? -*f.epoch : *f.epoch) < 100000000000LL)
      t->micros += *f.epoch < 0 ? -f.micros : f.micros;
    return t;
  }
  if (has_year_ || !reference_) return combine(f);
  // A time without a year (or without a date) is completed from the reference.
  const int64_t ref = *reference_;
  int64_t y, m, d;
  civil_from_days(floor_div(ref, int64_t{86400} * 1000000), y, m, d);
  if (!has_date_) f.month = m, f.day = d;
  f.year = y;
  std::optional<Timestamp> t = combine(f);
  if (t && t->micros <= ref + kReferenceSlack) return t;
  if (has_date_) {
    f.year = y - 1;
    return combine(f);
  }
  if (!t) return t;
  t->micros -= int64_t{86400} * 1000000;
  return t;
}

std::optional<Timestamp> TimestampPattern::match(std::string_view text) const {
  Fields f;
  Cursor c{trim(text)};
  if (!read_items(steps_, c, 0, f, nullptr)) return std::nullopt;
  return finish(f);
}

std::optional<Timestamp> TimestampPattern::match(std::string_view text, TimeMemo& memo) const {
  Cursor c{trim(text)};
  Fields f;
  size_t from = 0;
  if (memo.owner == this) {
    // The items whose reading stayed inside the shared prefix gave what they gave
    // before; those after them set their own fields again.
    const std::string_view before = memo.text;
    size_t shared = 0;
    const size_t n = std::min(before.size(), c.t.size());
    // Eight bytes at a time: the first differing byte is the lowest set byte of
    // the difference (x86 is little-endian; other machines compare bytes).
    if constexpr (std::endian::native == std::endian::little) {
      for (; shared + 8 <= n; shared += 8) {
        uint64_t a, b;
        std::memcpy(&a, before.data() + shared, 8);
        std::memcpy(&b, c.t.data() + shared, 8);
        if (a != b) {
          shared += static_cast<size_t>(std::countr_zero(a ^ b)) / 8;
          break;
        }
      }
    }
    while (shared < n && before[shared] == c.t[shared]) ++shared;
    while (from < steps_.size() && memo.reach[from] < shared) ++from;
    if (from > 0) {
      f = memo.fields;
      c.i = memo.ends[from - 1];
    }
  }
  memo.ends.resize(steps_.size());
  memo.reach.resize(steps_.size());
  if (!read_items(steps_, c, from, f, &memo)) {
    memo.owner = nullptr;
    return std::nullopt;
  }
  memo.owner = this;
  memo.text.assign(c.t);
  memo.fields = f;
  return finish(f);
}

namespace {

// The automatic form from the minutes on; `c` is past the hour.
std::optional<Timestamp> auto_rest(Cursor& c, Fields& f) {
  if (!c.byte(':') || !c.digits(2, 2, f.minute)) return std::nullopt;
  if (c.byte(':')) {
    if (!c.digits(2, 2, f.second)) return std::nullopt;
    if ((c.byte('.') || c.byte(',')) && !fraction(c, f.micros)) return std::nullopt;
  }
  if (!c.done()) {
    if (!c.offset(f.offset)) return std::nullopt;
    f.has_offset = true;
  }
  if (!c.done()) return std::nullopt;
  return combine(f);
}

// The date and hour: "YYYY-MM-DD" then "T" or a space and two digits, always the
// first 13 bytes. False when the text is a date alone (`dated`) or malformed.
bool auto_date_hour(Cursor& c, Fields& f, bool& dated) {
  dated = false;
  if (!c.digits(4, 4, f.year) || !c.byte('-') || !c.digits(2, 2, f.month) || !c.byte('-') ||
      !c.digits(2, 2, f.day))
    return false;
  if (c.done()) {
    dated = true;
    return false;
  }
  return (c.byte('T') || c.byte(' ')) && c.digits(2, 2, f.hour);
}

}  // namespace

std::optional<Timestamp> parse_auto_time(std::string_view text) {
  Cursor c{trim(text)};
  Fields f;
  bool dated;
  if (!auto_date_hour(c, f, dated)) return dated ? combine(f) : std::nullopt;
  return auto_rest(c, f);
}

std::optional<Timestamp> parse_auto_time(std::string_view text, TimeMemo& memo) {
  Cursor c{trim(text)};
  Fields f;
  constexpr size_t kDateHour = 13;
  if (memo.owner == &kAutoForm && c.t.size() >= kDateHour && c.t.compare(0, kDateHour, memo.text) == 0) {
    f = memo.fields;
    c.i = kDateHour;
  } else {
    bool dated;
    memo.owner = nullptr;
    if (!auto_date_hour(c, f, dated)) return dated ? combine(f) : std::nullopt;
    memo.owner = &kAutoForm;
    memo.text.assign(c.t.substr(0, kDateHour));
    memo.fields = f;
  }
  return auto_rest(c, f);
}

std::optional<Timestamp> epoch_time(int64_t v) {
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int64_t us;
  if (m < 100000000000ULL)
    us = v * 1000000;  // |v| < 1e11: fits
  else if (m < 100000000000000ULL)
    us = v * 1000;
  else if (m < 100000000000000000ULL)
    us = v;
  else
    us = v / 1000 - ((v % 1000 != 0 && v < 0) ? 1 : 0);  // floor division
  return Timestamp{us, true};
}

std::optional<Timestamp> epoch_time(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double m = std::fabs(v), x;
  if (m < 1e11)
    x = v * 1e6;
  else if (m < 1e14)
    x = v * 1e3;
  else if (m < 1e17)
    x = v;
  else
    x = v / 1e3;
  double r = std::floor(x + 0.5);
  if (std::fabs(r) >= 9e18) return std::nullopt;
  return Timestamp{static_cast<int64_t>(r), true};
}

std::string_view trim_blank(std::string_view text) { return trim(text); }

std::optional<Level> level_of(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.size() > 8) return std::nullopt;
  struct Word {
    std::string_view text;
    Level level;
  };
  static constexpr Word kWords[] = {
      {"trace", Level::Trace},    {"debug", Level::Debug}, {"7", Level::Debug},     {"info", Level::Info},
      {"notice", Level::Info},    {"5", Level::Info},      {"6", Level::Info},      {"warn", Level::Warn},
      {"warning", Level::Warn},   {"4", Level::Warn},      {"err", Level::Error},   {"error", Level::Error},
      {"3", Level::Error},        {"fatal", Level::Fatal}, {"crit", Level::Fatal},  {"critical", Level::Fatal},
      {"alert", Level::Fatal},    {"emerg", Level::Fatal}, {"panic", Level::Fatal}, {"0", Level::Fatal},
      {"1", Level::Fatal},        {"2", Level::Fatal},
      // Single severity letters (Android, klog, glog) and the short and long forms
      // of common frameworks and servers: Java util logging, .NET, Serilog,
      // logrus, zap, PostgreSQL (LOG), MySQL (Note).
      {"v", Level::Trace},        {"verbose", Level::Trace}, {"vrb", Level::Trace},  {"trc", Level::Trace},
      {"trce", Level::Trace},     {"trac", Level::Trace},    {"finest", Level::Trace},
      {"d", Level::Debug},        {"dbg", Level::Debug},     {"dbug", Level::Debug}, {"debu", Level::Debug},
      {"fine", Level::Debug},     {"finer", Level::Debug},
      {"i", Level::Info},         {"inf", Level::Info},      {"config", Level::Info}, {"note", Level::Info},
      {"log", Level::Info},
      {"w", Level::Warn},         {"wrn", Level::Warn},
      {"e", Level::Error},        {"erro", Level::Error},    {"eror", Level::Error}, {"fail", Level::Error},
      {"severe", Level::Error},
      {"f", Level::Fatal},        {"a", Level::Fatal},       {"ftl", Level::Fatal},  {"fata", Level::Fatal},
      {"pani", Level::Fatal},     {"dpanic", Level::Fatal},
  };
  // Every record with a level group asks: a word of up to 8 bytes is compared as
  // one number of its bytes (ASCII letters in lower case) and its length.
  const auto pack = [](std::string_view w) {
    uint64_t v = 0;
    for (size_t i = 0; i < w.size(); ++i) v |= uint64_t{static_cast<unsigned char>(lower(w[i]))} << (8 * i);
    return v;
  };
  // The numbers are looked up in an open-addressed table of twice as many slots as
  // words (a multiplicative hash, the next slot on a collision), so that a record
  // pays about one comparison rather than one per word.
  constexpr size_t kSlots = 128;
  static_assert(std::size(kWords) * 2 <= kSlots);
  constexpr uint8_t kEmpty = 0xFF;
  const auto slot_of = [](uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 57); };
  struct Table {
    std::array<uint64_t, kSlots> keys{};
    std::array<uint8_t, kSlots> word{};
  };
  static const Table kTable = [&] {
    Table table;
    table.word.fill(kEmpty);
    for (size_t i = 0; i < std::size(kWords); ++i) {
      size_t at = slot_of(pack(kWords[i].text));
      while (table.word[at] != kEmpty) at = (at + 1) % kSlots;
      table.keys[at] = pack(kWords[i].text);
      table.word[at] = static_cast<uint8_t>(i);
    }
    return table;
  }();
  const uint64_t key = pack(t);
  for (size_t at = slot_of(key); kTable.word[at] != kEmpty; at = (at + 1) % kSlots) {
    const Word& w = kWords[kTable.word[at]];
    if (kTable.keys[at] == key && w.text.size() == t.size()) return w.level;
  }
  return std::nullopt;
}

}  // namespace tessera
