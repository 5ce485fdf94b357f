/*
 * Checks how log formats are compiled and how records are read: compile_format's refusals and
 * chosen assembly mode, timestamp patterns, the automatic time form, epoch scaling, level words
 * and aliases, and parse_record over regex, JSON and plain formats. The helpers plain, json and
 * regex build specs. Most tests run a table of cases and stream the case name or text into each
 * assertion, so a failure names its row. parse flattens a ParsedRecord into a Parsed value so
 * expectations compare fields directly.
 */
#include "io/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::compile_or_die;

// Timestamp::micros counts microseconds, so every expected time is built in seconds and scaled by
// this.
constexpr int64_t kSec = 1000000;

// The default spec is the plain kind; ChoosesTheAssemblyMode expects SingleLine from it.
LogFormatSpec plain() { return LogFormatSpec{}; }

// Each role gets two candidate keys, and the listed order decides: the "first listed key wins"
// case expects "msg" over "message" and "ts" over "time", even when the other key comes first in
// the object. join turns on join_unterminated, which selects AssemblyMode::JsonJoin.
LogFormatSpec json(bool join = false) {
  LogFormatSpec s;
  s.kind = FormatKind::Json;
  s.message_keys = {"msg", "message"};
  s.time_keys = {"ts", "time"};
  s.level_keys = {"level", "lvl"};
  s.join_unterminated = join;
  return s;
}

// Only the kind and the pattern are set; each test names its own message, time, level or key
// groups.
LogFormatSpec regex(std::string pattern) {
  LogFormatSpec s;
  s.kind = FormatKind::Regex;
  s.pattern = std::move(pattern);
  return s;
}

// Every case must fail with ErrorKind::Format and a message that begins "invalid format: " plus
// the expected text; only that prefix is compared, so engine text after "record_start: " or
// "pattern: " may vary.
TEST(CompileFormat, RefusesBadFormatsWithTheirMessages) {
  struct Case {
    std::string name;
    LogFormatSpec format_spec;
    std::string message;  // after "invalid format: "; a prefix for engine messages
  };
  // Takes the spec by value, applies the edit lambda, and returns the edited copy, so each row of
  // the table can tweak a base spec inline.
  auto with = [](LogFormatSpec s, auto edit) {
    edit(s);
    return s;
  };
  // The "ts checked first" row sets both a bad ts_format and multiline on JSON and expects the
  // ts_format error, so ts_format is validated before the JSON multiline rule. The alias rows
  // expect blanks to be judged after trimming, and duplicates to be found after trimming and
  // ignoring case.
  const Case cases[] = {
      {"lone percent", with(plain(), [](auto& s) { s.ts_format = "%Y-%m-%"; }), "format ends with a lone '%'"},
      {"unknown directive", with(plain(), [](auto& s) { s.ts_format = "%Q"; }), "unsupported directive '%Q'"},
      {"non-ascii directive", with(plain(), [](auto& s) { s.ts_format = "%\xC3\xA9"; }),
       "unsupported directive '%\xC3\xA9'"},
      {"ts checked first", with(json(), [](auto& s) { s.ts_format = "%"; s.multiline = true; }),
       "format ends with a lone '%'"},
      {"multiline plain", with(plain(), [](auto& s) { s.multiline = true; }),
       "multiline plain format requires record_start"},
      {"bad record_start", with(plain(), [](auto& s) { s.record_start = "("; }), "record_start: "},
      {"json multiline", with(json(), [](auto& s) { s.multiline = true; }), "json format does not support multiline"},
      {"json no message key", with(json(), [](auto& s) { s.message_keys.clear(); }),
       "json format needs at least one message key"},
      {"bad pattern", regex("a(b"), "pattern: "},
      {"missing group", with(regex("(?P<msg>.*)"), [](auto& s) { s.message_group = "msg"; s.level_group = "lvl"; }),
       "pattern has no named group 'lvl'"},
      {"missing key group", with(regex("(?P<prog>\\w+): (?P<msg>.*)"), [](auto& s) { s.key_groups = {"prog", "host"}; }),
       "pattern has no named group 'host'"},
      {"blank level alias", with(json(), [](auto& s) { s.level_aliases = {{"#", Level::Warn}, {" \t", Level::Info}}; }),
       "level alias ' \t' is blank"},
      {"level alias twice", with(plain(), [](auto& s) { s.level_aliases = {{"Sev1", Level::Fatal}, {" sev1", Level::Error}}; }),
       "level alias ' sev1' is given twice"},
  };
  for (const Case& c : cases) {
    auto f = compile_format(c.format_spec);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().kind(), ErrorKind::Format) << c.name;
    std::string m = f.error().message();
    // 16 is the length of "invalid format: ". For "record_start: " (14 characters) the first 30
    // characters are compared.
    EXPECT_EQ(m.substr(0, 16 + c.message.size()), "invalid format: " + c.message) << c.name << ": " << m;
  }
}

// Expected modes: plain without multiline gives SingleLine. Multiline with a record_start, or
// multiline on a regex, gives MultiLine. JSON gives JsonJoin only when join_unterminated is set.
TEST(CompileFormat, ChoosesTheAssemblyMode) {
  LogFormatSpec multi = plain();
  multi.record_start = "^\\d";
  multi.multiline = true;
  LogFormatSpec rx = regex("(?P<m>.*)");
  rx.multiline = true;
  EXPECT_EQ(compile_or_die(plain()).mode(), AssemblyMode::SingleLine);
  EXPECT_EQ(compile_or_die(multi).mode(), AssemblyMode::MultiLine);
  EXPECT_EQ(compile_or_die(rx).mode(), AssemblyMode::MultiLine);
  EXPECT_EQ(compile_or_die(json(false)).mode(), AssemblyMode::SingleLine);
  EXPECT_EQ(compile_or_die(json(true)).mode(), AssemblyMode::JsonJoin);
}

// Compiles the pattern with no reference and no memo, then matches the text once.
std::optional<Timestamp> pattern_time(const std::string& fmt, const std::string& text) {
  auto p = TimestampPattern::compile(fmt);
  EXPECT_TRUE(p.ok()) << fmt;
  return p->match(text);
}

// Turns a civil UTC time into expected microseconds through days_from_civil. For example,
// utc(1970, 1, 1, 13, 5, 9) is (0 + 46800 + 300 + 9) * kSec = 47109000000.
int64_t utc(int64_t y, unsigned m, unsigned d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
  return (days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s) * kSec;
}

TEST(Timestamp, PatternsReadTheirItems) {
  struct Case {
    std::string fmt, text;
    std::optional<int64_t> want;
    bool tz = false;
  };
  // Worked rows: "13:55:36 -0700" expects 20:55:36 UTC, because the offset is subtracted. %f keeps
  // only microseconds, so .123 gives 123000 and .123456789 gives 123456. %y maps 69 to 1969 but 68
  // to 2068. %z accepts "Z" but not "z". "1122024" fails because %d and %m each take two digits
  // and leave "024" for %Y.
  const Case cases[] = {
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", utc(2000, 10, 10, 20, 55, 36), true},
      {"%Y-%m-%d %H:%M:%S", "2024-02-29 23:59:59", utc(2024, 2, 29, 23, 59, 59)},
      {"%Y-%m-%d %H:%M:%S", "2023-02-29 10:00:00", std::nullopt},
      {"%H:%M:%S", "13:05:09", utc(1970, 1, 1, 13, 5, 9)},
      {"%T.%f", "01:02:03.123", utc(1970, 1, 1, 1, 2, 3) + 123000},
      {"%T.%f", "01:02:03.123456789", utc(1970, 1, 1, 1, 2, 3) + 123456},
      {"%T.%f", "01:02:03.", std::nullopt},
      {"%Y %j", "  2024 366 ", utc(2024, 12, 31)},
      {" %Y", " 2024", std::nullopt},  // the text is trimmed, the pattern is not
      {"%Y %j", "2023 366", std::nullopt},
      {"%y-%m-%d", "69-01-02", utc(1969, 1, 2)},
      {"%y-%m-%d", "68-01-02", utc(2068, 1, 2)},
      {"%B %e %Y", "FEBRUARY  3 2021", utc(2021, 2, 3)},
      {"%b %d", "sEp 9", utc(1970, 9, 9)},
      {"%d%m%Y", "1122024", std::nullopt},  // greedy two-digit items leave one digit for %Y
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T00:00Z", utc(2024, 1, 1), true},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T00:00z", std::nullopt},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T05:30+05:30", utc(2024, 1, 1), true},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T05:30+0530", utc(2024, 1, 1), true},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T05:30+053", utc(2024, 1, 1, 0, 30), true},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T05:30+05:3", std::nullopt},
      {"%Y-%m-%dT%H:%M%z", "2024-01-01T05:30+24", std::nullopt},
      {"%H:%M", "24:00", std::nullopt},
      {"%H:%M:%S", "1:2:60", std::nullopt},
      {"100%% %H", "100% 7", utc(1970, 1, 1, 7)},
      {"%Y", "2024 trailing", std::nullopt},
  };
  // tz_aware is expected only on rows whose pattern holds %z, and every row that fails a match
  // must fail for both sides of the has_value check.
  for (const Case& c : cases) {
    auto t = pattern_time(c.fmt, c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.fmt << " | " << c.text;
    if (t) {
      EXPECT_EQ(t->micros, *c.want) << c.fmt << " | " << c.text;
      EXPECT_EQ(t->tz_aware, c.tz) << c.fmt << " | " << c.text;
    }
  }
}

// A memo reuses the items of the previous text that read only a shared prefix: on
// sequences of texts that change at random places (digits, names, spaces, lengths),
// every answer is the one of a fresh parse.
TEST(Timestamp, MemoGivesWhatAFreshParseGives) {
  // With no ts_format the case tests parse_auto_time instead of a compiled pattern.
  struct Case {
    std::optional<std::string> ts_format;  // none: the automatic form
    std::string seed;
  };
  const Case cases[] = {
      {"%y%m%d %H%M%S", "081109 203615"},
      {"%b %e %H:%M:%S", "Dec  1 08:00:01"},
      {"%b %e %H:%M:%S.%f %Y", "Dec 12 00:00:00.007533 2026"},
      {"%m-%d %H:%M:%S.%f", "03-01 10:00:00.123"},
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700"},
      {"%B %d %Y %T", "March 5 2024 10:00:59"},
      {"%j/%Y %H", "366/2024 23"},
      {std::nullopt, "2024-05-01T10:20:30.123456+02:00"},
      {std::nullopt, "2024-05-01 10:20"},
  };
  // The bytes used for inserted or replacement characters; subtracting one from sizeof leaves out
  // the terminating NUL.
  const char kBytes[] = "0123456789 :-./TZ+aAyMmJ";
  // A fixed seed makes the random walk of 20000 edits repeat the same way on every run.
  std::mt19937_64 rng(35);
  for (const Case& c : cases) {
    TimestampPattern pattern = c.ts_format ? TimestampPattern::compile(*c.ts_format).value()
                                           : TimestampPattern::compile("").value();
    // One memo per case carries state from each text to the next, while the fresh parse never sees
    // it, so any stale reuse shows up as a mismatch.
    TimeMemo memo;
    std::string text = c.seed;
    for (int k = 0; k < 20000; ++k) {
      const bool automatic = !c.ts_format;
      const auto fresh = automatic ? parse_auto_time(text) : pattern.match(text);
      const auto memoed = automatic ? parse_auto_time(text, memo) : pattern.match(text, memo);
      ASSERT_EQ(fresh.has_value(), memoed.has_value()) << text;
      if (fresh) {
        ASSERT_EQ(fresh->micros, memoed->micros) << text;
        ASSERT_EQ(fresh->tz_aware, memoed->tz_aware) << text;
      }
      // Mostly small changes near the end, as clocks tick; sometimes anywhere.
      if (rng() % 50 == 0) text = c.seed;
      // Two times in three the edit lands within the last six characters: size - 1 - r % min(size,
      // 6). With size 13 that is index 7 to 12. Otherwise it lands anywhere. An empty text gives
      // 0, where only an insert changes anything.
      const size_t at = text.empty() ? 0 : (rng() % 3 ? text.size() - 1 - rng() % std::min<size_t>(text.size(), 6) : rng() % text.size());
      // One in eight edits inserts and one in eight erases. The other six replace a character,
      // with a digit three times in four.
      switch (rng() % 8) {
        case 0: text.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
        case 1: if (!text.empty()) text.erase(at, 1); break;
        default: if (!text.empty()) text[at] = static_cast<char>(rng() % 4 ? '0' + rng() % 10 : kBytes[rng() % (sizeof kBytes - 1)]); break;
      }
    }
  }
}

TEST(Timestamp, AutomaticForm) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    bool tz = false;
  };
  // Expected rules: a comma may separate the fraction, and "-01:00" moves 10:20 to 11:20 UTC.
  // Month and day need two digits, a zone or fraction needs a time, a fraction comes only after
  // seconds, and an hour alone is not enough.
  const Case cases[] = {
      {"2024-05-01", utc(2024, 5, 1)},
      {" 2024-05-01T10:20Z\n", utc(2024, 5, 1, 10, 20), true},
      {"2024-05-01 10:20:30,5", utc(2024, 5, 1, 10, 20, 30) + 500000},
      {"2024-05-01T10:20:30.123456789-01:00", utc(2024, 5, 1, 11, 20, 30) + 123456, true},
      {"2024-5-1", std::nullopt},
      {"2024-05-01T10:20.5", std::nullopt},  // a fraction only after seconds
      {"2024-05-01Z", std::nullopt},
      {"2024-05-01T10", std::nullopt},
      {"2024-13-01", std::nullopt},
  };
  // Each automatic parse should report tz_aware exactly when a zone was written.
  for (const Case& c : cases) {
    auto t = parse_auto_time(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->micros, *c.want) << c.text;
      EXPECT_EQ(t->tz_aware, c.tz) << c.text;
    }
  }
  // A configured pattern that fails falls back to the automatic form.
  LogFormatSpec s = plain();
  // "02/01/2024" matches the pattern as day first. "2024-01-03" fails it and is read by the
  // automatic form. "yesterday" fails both.
  s.ts_format = "%d/%m/%Y";
  CompiledFormat f = compile_or_die(s);
  EXPECT_EQ(parse_time(f, "02/01/2024")->micros, utc(2024, 1, 2));
  EXPECT_EQ(parse_time(f, "2024-01-03")->micros, utc(2024, 1, 3));
  EXPECT_FALSE(parse_time(f, "yesterday"));
}

// Seconds, milliseconds, microseconds and nanoseconds of the same instant must all give the same
// micros, so the unit is chosen by the number's size.
TEST(Timestamp, EpochNumbersScaleByMagnitude) {
  const int64_t want = 1700000000 * kSec;
  for (int64_t v : {int64_t{1700000000}, int64_t{1700000000000}, int64_t{1700000000000000},
                    int64_t{1700000000000000000}}) {
    auto t = epoch_time(v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->micros, want) << v;
    EXPECT_TRUE(t->tz_aware);
  }
  // A nanosecond-sized value divided by 1000 with flooring gives -100000000000001, where
  // truncation would give -100000000000000.
  EXPECT_EQ(epoch_time(int64_t{-100000000000000001})->micros, -100000000000001);  // floor division
  EXPECT_EQ(epoch_time(1.5)->micros, 1500000);
  // -0.0000005 s is -0.5 µs, and floor(-0.5 + 0.5) is 0.
  EXPECT_EQ(epoch_time(-0.0000005)->micros, 0);  // floor(x + 0.5)
  EXPECT_FALSE(epoch_time(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(epoch_time(std::nan("")));
  EXPECT_FALSE(epoch_time(1e22));  // 1e19 microseconds: too far
}

// Expected rules: surrounding whitespace is trimmed, case is ignored, syslog digits 0 to 7 map to
// levels and 8 does not, and words must match whole. "criticals", "warn:" and a trailing NUL are
// all refused.
TEST(Level, WordsAndSyslogDigits) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"warning ", Level::Warn}, {"Information", std::nullopt}, {"6", Level::Info}, {"\tcrit\r", Level::Fatal},
      {"err", Level::Error},     {"TrAcE", Level::Trace},       {"7", Level::Debug}, {"0", Level::Fatal},
      {"", std::nullopt},        {"critical", Level::Fatal},    {"criticals", std::nullopt}, {"8", std::nullopt},
      {"NOTICE", Level::Info},   {"emerg", Level::Fatal},       {"warn:", std::nullopt},
      // Severity letters and the level names of common frameworks, in any case.
      {"V", Level::Trace},       {"d", Level::Debug},           {"I", Level::Info},  {"W", Level::Warn},
      {"E", Level::Error},       {"F", Level::Fatal},           {"A", Level::Fatal}, {"X", std::nullopt},
      {"SEVERE", Level::Error},  {"Fine", Level::Debug},        {"FINEST", Level::Trace}, {"Info", Level::Info},
      {"WRN", Level::Warn},      {"fail", Level::Error},        {"dbug", Level::Debug},   {"ERRO", Level::Error},
      {"Verbose", Level::Trace}, {"DPANIC", Level::Fatal},      {"ii", std::nullopt},     {"LOG", Level::Info},
      {"Note", Level::Info},      {std::string("info\0", 5), std::nullopt},
  };
  // level_of returns no value for unknown text, so the nullopt rows test refusal and not a
  // default.
  for (const Case& c : cases) EXPECT_EQ(level_of(c.text), c.want) << c.text;
}

// Fields missing from the text come from the reference time, and a time that would fall too far
// after the reference goes back a day or a year.
TEST(Timestamp, TimesWithoutAYearTakeItFromTheReference) {
  struct Case {
    std::string fmt, text;
    int64_t reference;
    std::optional<int64_t> want;
    bool tz = false;
  };
  // The reference is noon on 2025-01-05. "Jan 5 23:30" lies 11.5 hours after it and keeps 2025,
  // while "Jan 6 03:00" lies 15 hours after it and moves to 2024.
  const int64_t jan5 = utc(2025, 1, 5, 12);
  const Case cases[] = {
      {"%b %e %H:%M:%S", "Jan  2 01:00:00", jan5, utc(2025, 1, 2, 1)},
      // Later than the reference: written the year before.
      {"%b %e %H:%M:%S", "Dec 30 23:00:00", jan5, utc(2024, 12, 30, 23)},
      // A local time a few hours ahead of the modification time is not a year old.
      {"%b %e %H:%M:%S", "Jan  5 23:30:00", jan5, utc(2025, 1, 5, 23, 30)},
      {"%b %e %H:%M:%S", "Jan  6 03:00:00", jan5, utc(2024, 1, 6, 3)},
      // February 29th exists only in the year before a non-leap reference.
      {"[%m.%d %H:%M:%S]", "[02.29 10:00:00]", utc(2025, 3, 1), utc(2024, 2, 29, 10)},
      // A year in the text wins over the reference.
      {"%Y-%m-%d %H:%M", "2019-06-01 10:00", jan5, utc(2019, 6, 1, 10)},
      // Without any date, the reference's date, or the day before.
      {"%H:%M:%S", "08:00:00", jan5, utc(2025, 1, 5, 8)},
      {"%H:%M:%S", "05:00:00", utc(2025, 1, 5, 1), utc(2025, 1, 5, 5)},
      {"%H:%M:%S", "23:00:00", utc(2025, 1, 5, 1), utc(2025, 1, 4, 23)},
      {"%b %e %H:%M:%S", "Feb 30 01:00:00", jan5, std::nullopt},
      // Epoch numbers carry their own date.
      {"%s", "1700000000", jan5, 1700000000 * kSec, true},
      {"%s.%f", "1700000000.25", jan5, 1700000000 * kSec + 250000, true},
      {"%s", "1700000000123", jan5, 1700000000123000, true},
      {"%s", "-5", jan5, -5 * kSec, true},
      {"%s", "17e8", jan5, std::nullopt},
  };
  // Each row compiles a new pattern, so no reference carries over from the row before.
  for (const Case& c : cases) {
    auto p = TimestampPattern::compile(c.fmt);
    ASSERT_TRUE(p.ok()) << c.fmt;
    // The reference is set before matching; the pattern_time check below shows the result without
    // it.
    p->set_reference(c.reference);
    auto t = p->match(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.fmt << " | " << c.text;
    if (t) {
      EXPECT_EQ(t->micros, *c.want) << c.fmt << " | " << c.text;
      EXPECT_EQ(t->tz_aware, c.tz) << c.fmt << " | " << c.text;
    }
  }
  // Without a reference the missing fields stay 1970-01-01.
  EXPECT_EQ(pattern_time("%b %e %H:%M:%S", "Dec 30 23:00:00")->micros, utc(1970, 12, 30, 23));
  // The format carries the reference to its pattern.
  LogFormatSpec s = plain();
  s.ts_format = "%b %e %H:%M:%S";
  // year_reference on the spec reaches the compiled pattern, so parse_time gives the same year
  // fallback as set_reference.
  s.year_reference = jan5;
  EXPECT_EQ(parse_time(compile_or_die(s), "Dec 30 23:00:00")->micros, utc(2024, 12, 30, 23));
}

// A flat, comparable copy of a parse result. message is an owned string, so a Parsed stays usable
// after the scratch and record are gone.
struct Parsed {
  bool ok;
  std::string message;
  std::optional<int64_t> time;
  bool tz = false;
  std::optional<Level> level;
  bool terminated = false;
};

// The text and its first-line bound go to parse_record as one pair; npos stands for the whole
// text.
Parsed parse(const CompiledFormat& f, const std::string& text, size_t first = std::string::npos) {
  ParseScratch scratch;
  ParsedRecord r;
  bool ok = parse_record(f, {text, first == std::string::npos ? text.size() : first}, scratch, r);
  return {ok, std::string(r.message), r.time, r.tz_aware, r.level, r.terminated};
}

// The regex reads the first line only. Later lines are appended to the message group's text with
// their newlines kept.
TEST(ParseRecord, RegexCutsTheFirstLineAndAppendsTheRest) {
  LogFormatSpec s = regex(R"(^(?P<ts>\S+ \S+) (?P<lvl>\w+)(?: (?P<msg>.*))?$)");
  s.time_group = "ts";
  s.level_group = "lvl";
  s.message_group = "msg";
  // The message, time and level all come from named groups, so one match fills all three fields.
  CompiledFormat f = compile_or_die(s);
  Parsed p = parse(f, "2024-01-02 03:04:05 WARN disk full\n  at a\n  at b", 29);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "disk full\n  at a\n  at b");
  EXPECT_EQ(p.time, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(p.level, Level::Warn);
  // The message group took no part: an empty message, still a record.
  p = parse(f, "2024-01-02 03:04:05 ERROR");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(p.level, Level::Error);
  // An unreadable time is simply absent.
  p = parse(f, "never then INFO x");
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.time);
  // A first line that does not match the pattern makes parse_record return false, unlike a bad
  // time or level.
  EXPECT_FALSE(parse(f, "no match").ok);

  // Without a message group the message is the whole record.
  CompiledFormat whole = compile_or_die(regex("^\\d+ "));
  // Only "12 first" is matched; the message still carries "\nsecond".
  p = parse(whole, "12 first\nsecond", 8);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.message, "12 first\nsecond");
}

TEST(ParseRecord, KeyGroupsStandInFrontOfTheMessage) {
  // Both readers of the pattern: the field cutter and RE2 alone.
  LogFormatSpec s = regex(R"(^(?P<host>\S+) (?P<prog>[a-z]+)(?:\[(?P<pid>\d+)\])?: (?P<msg>.*))");
  s.message_group = "msg";
  struct Case {
    std::vector<std::string> keys;
    std::string text;
    size_t first;
    std::string want;
  };
  // Each row passes its first line's length; for "opened" that is the whole text.
  const std::string opened = "web1 sshd[42]: session opened for user root";
  const Case cases[] = {
      {{}, opened, opened.size(), "session opened for user root"},
      {{"prog"}, opened, opened.size(), "sshd session opened for user root"},
      {{"prog"}, "web1 su: session opened for user root", 37, "su session opened for user root"},
      {{"host", "prog"}, opened, opened.size(), "web1 sshd session opened for user root"},
      // A key group that takes no part in the match adds nothing.
      {{"pid", "prog"}, "web1 su: x", 10, "su x"},
      {{"pid", "prog"}, opened, opened.size(), "42 sshd session opened for user root"},
      // The continuation lines follow the message as without keys.
      {{"prog"}, "web1 cron: job failed\n  exit 2", 21, "cron job failed\n  exit 2"},
  };
  // Every case runs twice, with the field cutter and after drop_field_cutter, and both must give
  // the same message. The has_field_cutter assertion makes sure the intended path was taken.
  for (bool cutter : {true, false}) {
    for (const Case& c : cases) {
      // The base spec is copied per case, so key_groups set here never leak into the next row.
      LogFormatSpec k = s;
      k.key_groups = c.keys;
      CompiledFormat f = compile_or_die(k);
      if (!cutter) drop_field_cutter(f);
      ASSERT_EQ(has_field_cutter(f), cutter);
      Parsed p = parse(f, c.text, c.first);
      ASSERT_TRUE(p.ok) << c.text;
      EXPECT_EQ(p.message, c.want) << "cutter " << cutter << ": " << c.text;
    }
  }
  // Without a message group the keys precede the whole record.
  LogFormatSpec whole = regex(R"(^(?P<prog>[a-z]+): )");
  whole.key_groups = {"prog"};
  // With no message group, the key "su" and a space go before the full record "su: a\nb".
  EXPECT_EQ(parse(compile_or_die(whole), "su: a\nb", 5).message, "su su: a\nb");
}

// Aliases are matched ignoring case ("SEV1", "NOTICE"), never by prefix ("sev"), and take the
// place of built-in meanings: "notice" gives Warn here and Info without aliases.
TEST(Level, FormatAliasesComeBeforeTheBuiltInWords) {
  // Redis' marks, a site's own severity, and a built-in word read another way.
  const std::vector<std::pair<std::string, Level>> aliases = {
      {".", Level::Debug}, {"*", Level::Info}, {"#", Level::Warn}, {"Sev1", Level::Fatal}, {"notice", Level::Warn}};
  LogFormatSpec rx = regex(R"(^(?P<lvl>\S+) (?P<msg>.*))");
  rx.message_group = "msg";
  rx.level_group = "lvl";
  rx.level_aliases = aliases;
  LogFormatSpec js = json();
  js.level_aliases = aliases;
  struct Case {
    std::string level;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"#", Level::Warn},     {"*", Level::Info},      {".", Level::Debug}, {"SEV1", Level::Fatal},
      {"NOTICE", Level::Warn}, {"error", Level::Error}, {"W", Level::Warn},  {"-", std::nullopt},
      {"sev", std::nullopt},
  };
  // The regex and JSON formats share one alias list, so each level text must read the same through
  // a group or a JSON member.
  CompiledFormat frx = compile_or_die(rx), fjs = compile_or_die(js);
  for (const Case& c : cases) {
    EXPECT_EQ(parse(frx, c.level + " m").level, c.want) << c.level;
    // The level arrives as a JSON string member under "level", one of json()'s level keys.
    EXPECT_EQ(parse(fjs, R"({"msg":"m","level":")" + c.level + "\"}").level, c.want) << c.level;
  }
  // Without aliases the built-in words alone decide.
  rx.level_aliases.clear();
  // Without aliases, "#" matches no built-in word and gives no level.
  EXPECT_EQ(parse(compile_or_die(rx), "notice m").level, Level::Info);
  EXPECT_EQ(parse(compile_or_die(rx), "# m").level, std::nullopt);
}

// The pattern's "." matches one character. The invalid byte fails as raw bytes, matches once
// decoded into one replacement character, and the message shows that decoded text.
TEST(ParseRecord, RegexRetriesOnTheDecodedTextWhenBytesAreNotUtf8) {
  LogFormatSpec s = regex("^(?P<msg>caf.) ok$");
  s.message_group = "msg";
  CompiledFormat f = compile_or_die(s);
  Parsed p = parse(f, "caf\xE9 ok");  // Latin-1 é: one replacement character
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "caf\xEF\xBF\xBD");
  // Valid UTF-8 for the same word matches on the first try.
  EXPECT_TRUE(parse(f, "caf\xC3\xA9 ok").ok);
}

// tz is expected exactly when a time was found. Epoch times in JSON are always taken as time-zone
// aware.
TEST(ParseRecord, JsonMembersMessageTimeAndLevel) {
  CompiledFormat f = compile_or_die(json());
  struct Case {
    std::string name, text;
    bool ok;
    std::string message;
    std::optional<int64_t> time;
    std::optional<Level> level;
  };
  const int64_t t = 1700000000 * kSec;
  // Expected rules: one trailing newline is stripped from a string message, and non-string
  // messages are written back compactly. A number past 64 bits as a time is read as a double, so
  // 2^63 ns gives 9223372036854776 µs, while as a message its digits are kept. A negative digit
  // string, a bool, or an infinite value gives no time.
  const Case cases[] = {
      {"basic", R"({"msg":"hello\n","ts":1700000000,"level":"warn"})", true, "hello", t, Level::Warn},
      {"crlf stripped once", R"({"msg":"a\r\n\n"})", true, "a\r\n", {}, {}},
      {"first listed key wins", R"({"message":"second","msg":"first","time":1,"ts":"1700000000"})", true, "first", t,
       {}},
      {"object message", R"({"msg": {"a" : 1}})", true, R"({"a":1})", {}, {}},
      {"number message", R"({"msg":42})", true, "42", {}, {}},
      {"bool message", R"({"msg":true})", true, "true", {}, {}},
      {"ms", R"({"msg":"","ts":1700000000000})", true, "", t, {}},
      {"us", R"({"msg":"","ts":1700000000000000})", true, "", t, {}},
      {"ns", R"({"msg":"","ts":1700000000000000000})", true, "", t, {}},
      {"float seconds", R"({"msg":"","ts":1700000000.25})", true, "", t + 250000, {}},
      {"digit string", R"({"msg":"","ts":"1700000000"})", true, "", t, {}},
      {"negative string", R"({"msg":"","ts":"-1700000000"})", true, "", {}, {}},
      {"iso string", R"({"msg":"","ts":"2023-11-14T22:13:20Z"})", true, "", t, {}},
      {"2^63 is a float", R"({"msg":"","ts":9223372036854775808})", true, "", 9223372036854776, {}},
      {"beyond 64 bits", R"({"msg":"","ts":18446744073709551616})", true, "", 18446744073709552, {}},
      {"beyond 64 bits message", R"({"msg":123456789012345678901234567890})", true, "123456789012345678901234567890",
       {}, {}},
      {"beyond the double range", R"({"msg":"x","ts":1e400})", true, "x", {}, {}},
      {"level not a string", R"({"msg":"x","level":3})", true, "x", {}, {}},
      {"bool time", R"({"msg":"x","ts":true})", true, "x", {}, {}},
      {"nested keys are not members", R"({"inner":{"msg":"x"}})", false, "", {}, {}},
      {"not an object", R"(["msg"])", false, "", {}, {}},
      {"trailing garbage", R"({"msg":"x"} y)", false, "", {}, {}},
      {"trailing whitespace", "{\"msg\":\"x\"} \t", true, "x", {}, {}},
      {"leading zero", R"({"msg":01})", false, "", {}, {}},
      {"plain text", "just text", false, "", {}, {}},
      {"escapes", R"({"msg":"tab\there \u00e9 \ud83d\ude00"})", true, "tab\there \xC3\xA9 \xF0\x9F\x98\x80", {}, {}},
      {"lone surrogate", R"({"msg":"\ud800x"})", true, "\xEF\xBF\xBDx", {}, {}},
  };
  for (const Case& c : cases) {
    Parsed p = parse(f, c.text);
    ASSERT_EQ(p.ok, c.ok) << c.name;
    if (!p.ok) continue;
    EXPECT_EQ(p.message, c.message) << c.name;
    EXPECT_EQ(p.time, c.time) << c.name;
    EXPECT_EQ(p.tz, c.time.has_value()) << c.name;
    EXPECT_EQ(p.level, c.level) << c.name;
  }
}

// The limit counts the object itself, so nested(128) holds 127 arrays inside it and must pass,
// while one more must fail.
TEST(ParseRecord, JsonDepthLimitAndInvalidUtf8) {
  CompiledFormat f = compile_or_die(json());
  // The object holds "deep" with depth - 1 nested empty arrays, ending in the closing brace.
  auto nested = [](int depth) {  // the object itself is level 1
    return R"({"msg":"x","deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse(f, nested(128)).ok);
  EXPECT_FALSE(parse(f, nested(129)).ok);
  // The same limit holds on the strict reader's path (a big integer sends the
  // record there).
  auto nested_big = [](int depth) {
    return R"({"msg":"x","n":99999999999999999999,"deep":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse(f, nested_big(128)).ok);
  EXPECT_FALSE(parse(f, nested_big(129)).ok);
  // Invalid UTF-8 inside a string: parsed again after decoding.
  Parsed p = parse(f, "{\"msg\":\"caf\xE9\"}");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "caf\xEF\xBF\xBD");
}

// In join mode each piece keeps its message with the newline, and terminated says whether the
// record ends here. A string ends only with a trailing newline, an empty string does not end it,
// and a number or null always does.
TEST(ParseRecord, JsonPieceKeepsTheMessageAndTellsIfItIsTerminated) {
  CompiledFormat f = compile_or_die(json(true));
  struct Case {
    std::string text, message;
    bool terminated;
  };
  const Case cases[] = {
      {R"({"msg":"part "})", "part ", false},
      {R"({"msg":"end\r\n"})", "end\r\n", true},
      {R"({"msg":""})", "", false},
      {R"({"msg":7})", "7", true},
      {R"({"msg":null})", "null", true},
  };
  // One scratch is reused across the cases, so leftovers from an earlier piece must not change a
  // later result.
  ParseScratch scratch;
  for (const Case& c : cases) {
    ParsedRecord r;
    ASSERT_TRUE(parse_json_piece(f, c.text, scratch, r)) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
    EXPECT_EQ(r.terminated, c.terminated) << c.text;
  }
}

// Plain formats take the whole record as the message and read no time or level, even when the text
// holds a date and a level word.
TEST(ParseRecord, PlainIsTheWholeRecord) {
  CompiledFormat f = compile_or_die(plain());
  Parsed p = parse(f, "first\nsecond 2024-01-01 ERROR", 5);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "first\nsecond 2024-01-01 ERROR");
  EXPECT_FALSE(p.time);
  EXPECT_FALSE(p.level);
}

}  // namespace
}  // namespace tessera
