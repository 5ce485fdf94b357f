// Real-shaped logs with headers, for the header profile of bench_mine and the
// differential tests of the field cutter: for each layout, the layout's regex as
// the detection library writes it (tessera.detect, with its time and level parts
// spelled out), the time format detection picks for it, and a generator of lines
// in that layout (headers as the real programs write them, messages of the
// application profile of corpus.hpp, a clock that advances a few milliseconds a
// line, so that neighbours mostly share their second). A JSON-lines generator
// writes the same messages as objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "io/format_spec.hpp"

namespace tessera::bench {

// One layout of a log header: its name, the regex that splits a line into named groups, the time
// format for the time group, and whether that regex has a group named level.
struct HeaderLayout {
  const char* name;
  const char* pattern;
  const char* ts_format;  // null: the automatic form
  // False for syslog, logcat and klog, whose severity sits in groups named pri, priority or
  // severity rather than level, so layout_format names no level group for them.
  bool level_group;
};

namespace detail {
// A named level group matching case-insensitively. Each longer word comes before its prefix
// (WARNING before WARN, ERROR before ERR, CRITICAL before CRIT), so an engine that takes the first
// alternative that fits captures the whole word.
#define TESSERA_BENCH_LEVEL "(?P<level>(?i:TRACE|DEBUG|INFO|NOTICE|WARNING|WARN|ERROR|ERR|FATAL|CRITICAL|CRIT|ALERT|EMERG|PANIC))"
// An ISO-like time: date, then T or a space, then hours and minutes. Seconds are optional, with an
// optional 1 to 9 digit fraction after a dot or a comma. Then an optional Z or an offset written
// as +hh, +hhmm or +hh:mm. Both macros are spliced into the patterns below by literal
// concatenation.
#define TESSERA_BENCH_ISO "\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(?::\\d{2}(?:[.,]\\d{1,9})?)?(?:Z|[+-]\\d{2}(?::?\\d{2})?)?"
}  // namespace detail

// The order of this list is the order of the cases in append_header_line's switch, so index k here
// is case k. The index equal to the list's size selects JSON lines. The static is built once, on
// the first call.
inline const std::vector<HeaderLayout>& header_layouts() {
  static const std::vector<HeaderLayout> kLayouts = {
      {"hdfs", "^(?P<time>\\d{6} \\d{6}) (?P<pid>\\d+) " TESSERA_BENCH_LEVEL " (?P<component>[\\w.$/-]+): (?P<message>.*)",
       "%y%m%d %H%M%S", true},
      {"iso-level-thread-component",
       "^(?P<time>" TESSERA_BENCH_ISO ")\\s+\\[?" TESSERA_BENCH_LEVEL "\\]?\\s+\\[(?P<thread>[^\\]]*)\\]\\s+"
       "(?P<component>[\\w.$/-]+):\\s+(?P<message>.*)",
       nullptr, true},
      {"syslog",
       "^(?:<(?P<pri>\\d{1,3})>)?(?P<time>[A-Z][a-z]{2} [ \\d]?\\d \\d{2}:\\d{2}:\\d{2}(?:\\.\\d{1,9})?) (?P<host>\\S+) "
       "(?P<program>[^\\s\\[:]+)(?:\\[(?P<pid>\\d+)\\])?: (?P<message>.*)",
       "%b %e %H:%M:%S", false},
      {"apache-error",
       "^\\[[A-Z][a-z]{2} (?P<time>[A-Z][a-z]{2} [ \\d]?\\d \\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)? \\d{4})\\] "
       "\\[(?:(?P<module>[^:\\]\\s]+):)?(?P<level>\\w+)\\] (?:\\[pid (?P<pid>\\d+)(?::tid (?P<tid>\\d+))?\\] )?"
       "(?P<message>.*)",
       "%b %e %H:%M:%S.%f %Y", true},
      {"logcat",
       "^(?P<time>\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3})\\s+(?P<pid>\\d+)\\s+(?P<tid>\\d+) (?P<priority>[VDIWEFA]) "
       "(?P<tag>[^:]*?)\\s*: (?P<message>.*)",
       "%m-%d %H:%M:%S.%f", false},
      {"spring-boot",
       "^(?P<time>" TESSERA_BENCH_ISO ")\\s+" TESSERA_BENCH_LEVEL "\\s+(?P<pid>\\d+) --- (?:\\[(?P<app>[^\\]]*)\\] )?"
       "\\[\\s*(?P<thread>[^\\]]*)\\]\\s+(?P<logger>\\S+)\\s*: (?P<message>.*)",
       nullptr, true},
      {"nginx-error",
       "^(?P<time>\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) \\[(?P<level>\\w+)\\] (?P<pid>\\d+)#(?P<tid>\\d+): "
       "(?:\\*(?P<connection>\\d+) )?(?P<message>.*)",
       "%Y/%m/%d %H:%M:%S", true},
      {"klog",
       "^(?P<severity>[IWEF])(?P<time>\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6})\\s+(?P<tid>\\d+) (?P<source>[^\\s\\]]+)\\] "
       "(?P<message>.*)",
       "%m%d %H:%M:%S.%f", false},
  };
  return kLayouts;
}

#undef TESSERA_BENCH_LEVEL
#undef TESSERA_BENCH_ISO

// The format detection gives for a layout: its regex with the message, time and
// level groups, and its time format.
inline LogFormatSpec layout_format(const HeaderLayout& layout) {
  // The regex groups are always message and time. level is named only when the layout has that
  // group, and ts_format stays unset when the layout gives none.
  LogFormatSpec f;
  f.kind = FormatKind::Regex;
  f.pattern = layout.pattern;
  f.message_group = "message";
  f.time_group = "time";
  if (layout.level_group) f.level_group = "level";
  if (layout.ts_format) f.ts_format = layout.ts_format;
  return f;
}

// Appends one line (with its line feed) of layout `layout` (an index of
// header_layouts(), or header_layouts().size() for JSON lines).
inline void append_header_line(Rng& r, uint64_t index, size_t layout, std::string& out) {
  using namespace detail;
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // Names with dots and a dollar sign, all of which the component group's class [\w.$/-] admits.
  static const char* const kJava[] = {"org.apache.hadoop.mapreduce.v2.app.MRAppMaster",
                                      "org.apache.hadoop.ipc.Server", "org.apache.zookeeper.ClientCnxn",
                                      "dfs.DataNode$PacketResponder", "dfs.FSNamesystem",
                                      "org.apache.hadoop.yarn.event.AsyncDispatcher"};
  static const char* const kThreads[] = {"main", "IPC Server handler 3 on 8020", "worker-7",
                                         "RMCommunicator Allocator", "SyncThread:0"};
  static const char* const kHosts[] = {"web1", "LabSZ", "db-2", "gw"};
  // No name contains whitespace, '[' or ':', which the syslog program group excludes. Only kernel
  // starts with 'k', which case 2 tests.
  static const char* const kPrograms[] = {"sshd", "CRON", "systemd-logind", "kernel", "dhclient"};
  static const char* const kTags[] = {"ActivityManager", "OkHttp", "MainActivity", "chromium", "WifiService"};
  static const char* const kSources[] = {"server.go:123", "leaderelection.go:250", "reflector.go:424",
                                         "kubelet.go:2152"};
  // A clock from 2026-12-01 advancing about 12 ms a line.
  const uint64_t ms = index * 12 + r.below(12);
  // Example: index 1000 gives ms from 12000 upward. That makes s the base plus 12 and frac the
  // remainder below 1000, so about 83 consecutive lines share one second.
  const uint64_t s = 1764547200 + ms / 1000, frac = ms % 1000, day_s = s % 86400;
  // The day of the month cycles through 1 to 28, so it stays a valid day in any month and the
  // hours wrap within it.
  const unsigned mday = static_cast<unsigned>(1 + (s / 86400) % 28);
  const unsigned h = static_cast<unsigned>(day_s / 3600), mi = static_cast<unsigned>(day_s / 60 % 60),
                 se = static_cast<unsigned>(day_s % 60);
  // Used by cases 0, 1 and 5 and by the JSON default. The other layouts draw their own severity
  // words.
  const char* level = kLevels[r.below(7)];
  char buf[256];
  int n = 0;
  switch (layout) {
    // The literal 2612 is the two-digit year and month of %y%m%d. The pid is 1 plus a draw below
    // 300.
    case 0:
      n = std::snprintf(buf, sizeof buf, "2612%02u %02u%02u%02u %llu %s %s: ", mday, h, mi, se,
                        static_cast<unsigned long long>(1 + r.below(300)), level, kJava[r.below(6)]);
      break;
    // A comma before the milliseconds, which the ISO part admits through [.,]. The level is
    // unbracketed, which the optional \[? and \]? allow.
    case 1:
      n = std::snprintf(buf, sizeof buf, "2026-12-%02u %02u:%02u:%02u,%03llu %s [%s] %s: ", mday, h, mi, se,
                        static_cast<unsigned long long>(frac), level, kThreads[r.below(5)], kJava[r.below(6)]);
      break;
    case 2: {
      const char* program = kPrograms[r.below(5)];
      // %2u pads the day with a space, as the regex's [ \d]?\d and the format's %e expect. This
      // first part is appended at once because buf is reused for the pid part.
      n = std::snprintf(buf, sizeof buf, "Dec %2u %02u:%02u:%02u %s %s", mday, h, mi, se, kHosts[r.below(4)], program);
      out.append(buf, n);
      // A program starting with 'k' gets no [pid], exercising the optional pid group of the syslog
      // regex.
      n = program[0] == 'k' ? std::snprintf(buf, sizeof buf, ": ")
                            : std::snprintf(buf, sizeof buf, "[%llu]: ", static_cast<unsigned long long>(300 + r.below(40000)));
      break;
    }
    case 3: {
      static const char* const kModules[] = {"core", "mpm_event", "authz_core", "proxy"};
      // error appears twice, so it is drawn two times in five.
      static const char* const kApacheLevels[] = {"error", "notice", "warn", "info", "error"};
      // The weekday name comes from the count of whole days in s, so every line of one day carries
      // the same name. The fraction is six digits: milliseconds times 1000 plus a draw below 1000.
      n = std::snprintf(buf, sizeof buf, "[%s Dec %02u %02u:%02u:%02u.%06llu 2026] [%s:%s] [pid %llu:tid %llu] ",
                        kDays[(s / 86400) % 7], mday, h, mi, se, static_cast<unsigned long long>(frac * 1000 + r.below(1000)),
                        kModules[r.below(4)], kApacheLevels[r.below(5)],
                        static_cast<unsigned long long>(30000 + r.below(9000)),
                        static_cast<unsigned long long>(4328636416ull + r.below(1000)));
      break;
    }
    case 4: {
      static const char kPriorities[] = "VDIIIWE";
      const uint64_t pid = 1000 + r.below(5000);
      // The tid is the pid plus a draw below 40. The width-5 padding is absorbed by the regex's
      // \s+.
      n = std::snprintf(buf, sizeof buf, "12-%02u %02u:%02u:%02u.%03llu %5llu %5llu %c %s: ", mday, h, mi, se,
                        static_cast<unsigned long long>(frac), static_cast<unsigned long long>(pid),
                        static_cast<unsigned long long>(pid + r.below(40)), kPriorities[r.below(7)], kTags[r.below(5)]);
      break;
    }
    case 5:
      // %5s, %15s and %-40s pad the level, thread and logger as the real output does. The regex
      // absorbs this padding with \s+, \[\s* and \s*: . Longer thread names are not cut.
      n = std::snprintf(buf, sizeof buf, "2026-12-%02uT%02u:%02u:%02u.%03llu+01:00 %5s 4242 --- [%15s] %-40s : ", mday, h,
                        mi, se, static_cast<unsigned long long>(frac), level, kThreads[r.below(5)],
                        kJava[r.below(6)]);
      break;
    case 6: {
      static const char* const kNginxLevels[] = {"error", "warn", "notice", "info", "crit"};
      // The *connection part is always written, though the regex makes it optional.
      n = std::snprintf(buf, sizeof buf, "2026/12/%02u %02u:%02u:%02u [%s] 1234#1234: *%llu ", mday, h, mi, se,
                        kNginxLevels[r.below(5)], static_cast<unsigned long long>(1 + r.below(100000)));
      break;
    }
    case 7:
      // The severity letter comes first, weighted four in six to I. The month 12 is glued to the
      // day with no separator, as in the %m%d format.
      n = std::snprintf(buf, sizeof buf, "%c12%02u %02u:%02u:%02u.%06llu %7llu %s] ", "IIIIWE"[r.below(6)], mday, h, mi,
                        se, static_cast<unsigned long long>(frac * 1000 + r.below(1000)),
                        static_cast<unsigned long long>(1 + r.below(40)), kSources[r.below(4)]);
      break;
    // JSON lines: the time, level, message, host and pid as object fields. The whole line is built
    // here and the function returns without the shared tail.
    default: {
      std::string message;
      CorpusOptions plain;
      plain.timestamps = false;
      append_record(r, index, plain, message);
      // Drops the record's last character. The object's closing brace and line feed end the line
      // instead.
      message.pop_back();
      n = std::snprintf(buf, sizeof buf, "{\"time\":\"2026-12-%02uT%02u:%02u:%02u.%03lluZ\",\"level\":\"%s\",\"msg\":\"", mday,
                        h, mi, se, static_cast<unsigned long long>(frac), level);
      out.append(buf, n);
      // Only '"' and '\\' get a backslash before them. Every other character is copied as is.
      for (char c : message) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      n = std::snprintf(buf, sizeof buf, "\",\"host\":\"%s\",\"pid\":%llu}\n", kHosts[r.below(4)],
                        static_cast<unsigned long long>(300 + r.below(40000)));
      out.append(buf, n);
      return;
    }
  }
  // The header goes first, then a record written without its own timestamp, because the header
  // already carries the time.
  out.append(buf, n);
  CorpusOptions plain;
  plain.timestamps = false;
  append_record(r, index, plain, out);
}

// Writes lines of `layout` to `path` until it holds at least `bytes` bytes. Returns
// the count of lines, or 0 when the file cannot be written.
inline uint64_t write_header_corpus(const std::string& path, uint64_t bytes, size_t layout, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  Rng rng(seed);
  std::string buf;
  uint64_t written = 0, lines = 0;
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1u << 20)) append_header_line(rng, lines++, layout, buf);
    if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      return 0;
    }
    written += buf.size();
  }
  std::fclose(f);
  return lines;
}

}  // namespace tessera::bench
