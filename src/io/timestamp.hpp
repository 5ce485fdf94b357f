// Timestamps and levels of records. A TimestampPattern is the compiled form of a
// strftime-like `ts_format`: a flat list of two-byte items interpreted without
// allocation. The automatic form reads ISO-8601-like dates; epoch numbers are
// scaled from seconds, milliseconds, microseconds or nanoseconds by magnitude.
//
// Times are signed 64-bit microseconds since 1970-01-01T00:00:00 UTC; a time read
// without an offset is taken as UTC and is not `tz_aware`.
//
// Thread-safety: compiled patterns are immutable; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/level.hpp"

namespace tessera {

struct Timestamp {
  int64_t micros = 0;
  bool tz_aware = false;
};

// The last time text one thread parsed and what its items gave, reused for the
// next text's shared prefix: consecutive records nearly always share their date
// and hour. Owned by one thread (the parse scratch of a reader).
struct TimeMemo {
  struct Fields {
    int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
    int64_t yday = -1;
    bool has_offset = false;
    int64_t offset = 0;
    std::optional<int64_t> epoch;  // "%s"
  };
  const void* owner = nullptr;  // the pattern, or the automatic form, that parsed `text`
  std::string text;             // trimmed
  Fields fields;
  // Per item of a pattern: where it ended, and the last byte its reading looked at.
  std::vector<uint32_t> ends, reach;
};

class TimestampPattern {
 public:
  // Compiles `ts_format`; failures are Format errors ("format ends with a lone
  // '%'", "unsupported directive '%{}'").
  static Result<TimestampPattern> compile(std::string_view ts_format);

  // Matches the whole of `text` (blank-line whitespace trimmed at both ends).
  std::optional<Timestamp> match(std::string_view text) const;
  // The same, with the items that read only a prefix shared with the memo's text
  // taken from the memo instead of being read again; the memo then holds this text.
  std::optional<Timestamp> match(std::string_view text, TimeMemo& memo) const;

  // The instant (microseconds, UTC) that completes times without a year: such a
  // time takes the year of `reference`, or the year before when that would put it
  // more than kReferenceSlack after `reference` (a log is written before its
  // file's modification time); a time without any date takes the date of
  // `reference`, or the day before, by the same rule. Without a reference the
  // missing fields are 1970-01-01.
  void set_reference(int64_t reference) { reference_ = reference; }
  // Zone-less times are read as UTC: a local time may lie ahead of the true
  // instant by up to the widest zone offset, 14 hours.
  static constexpr int64_t kReferenceSlack = int64_t{14} * 3600 * 1000000;

  enum class Item : uint8_t {
    Year, ShortYear, Month, Day, PaddedDay, Hour, Minute, Second, Fraction, Offset,
    MonthAbbrev, MonthName, DayOfYear, Spaces, Literal, Epoch
  };
  struct Step {
    Item item;
    char literal;  // Literal only
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  // The time of the fields read: an epoch number, or the calendar fields completed
  // from the reference.
  std::optional<Timestamp> finish(TimeMemo::Fields& f) const;

  std::vector<Step> steps_;
  bool has_year_ = false, has_date_ = false;
  std::optional<int64_t> reference_;
};

// The automatic form: YYYY-MM-DD, optionally followed by "T" or a space and
// HH:MM[:SS[(.|,)fraction]], optionally followed by an offset ("Z", "+hh[:mm]").
std::optional<Timestamp> parse_auto_time(std::string_view text);
// The same; the date and hour are taken from the memo when the text begins with
// the same 13 bytes as the memo's.
std::optional<Timestamp> parse_auto_time(std::string_view text, TimeMemo& memo);

// An epoch number in seconds, milliseconds, microseconds or nanoseconds, chosen by
// magnitude; always tz_aware. None when the scaled value does not fit.
std::optional<Timestamp> epoch_time(int64_t v);
std::optional<Timestamp> epoch_time(double v);

// `text` without blank-line whitespace (0x09, 0x0A, 0x0C, 0x0D, 0x20) at both
// ends, as times and level words are read.
std::string_view trim_blank(std::string_view text);

// The level a text names (case-insensitive words, their short forms of common
// frameworks, single severity letters and syslog severity digits).
std::optional<Level> level_of(std::string_view text);

// Days from 1970-01-01 to the given proleptic Gregorian date (no range checks).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace tessera
