#include "io/assembly.hpp"

#include <gtest/gtest.h>

#include "core/simd.hpp"
#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::compile_or_die;
using testing::KeepSink;
using testing::TempFile;

struct Outcome {
  std::vector<testing::Kept> records;
  uint64_t lines = 0, unparsed = 0;
};

Outcome push_all(const CompiledFormat& f, const std::vector<std::string>& lines) {
  RecordAssembler a(f);
  KeepSink sink;
  for (const std::string& l : lines) a.push(l, sink);
  a.finish(sink);
  return {sink.kept, a.counters().lines, a.counters().unparsed};
}

std::vector<std::string> messages(const Outcome& o) {
  std::vector<std::string> v;
  for (const auto& k : o.records) v.push_back(k.message);
  return v;
}

LogFormatSpec dated_plain() {
  LogFormatSpec s;
  s.record_start = R"(^\d{4}-\d\d-\d\d)";
  s.multiline = true;
  return s;
}

LogFormatSpec joined_json() {
  LogFormatSpec s;
  s.kind = FormatKind::Json;
  s.message_keys = {"msg"};
  s.time_keys = {"ts"};
  s.level_keys = {"lvl"};
  s.join_unterminated = true;
  return s;
}

TEST(Assembly, SingleLineCountsBlankLinesButMakesNoRecordOfThem) {
  CompiledFormat f = compile_or_die(LogFormatSpec{});
  Outcome o = push_all(f, {"a", " \t\f\r", "b", ""});
  EXPECT_EQ(messages(o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.lines, 4u);
  EXPECT_EQ(o.unparsed, 0u);
}

TEST(Assembly, MultiLineJoinsContinuationsAndCountsOrphans) {
  CompiledFormat f = compile_or_die(dated_plain());
  Outcome o = push_all(f, {"  orphan one", "orphan two", "2024-01-01 start", "  at a", "", "  at b", "  at c",
                           "2024-01-02 next"});
  EXPECT_EQ(messages(o),
            (std::vector<std::string>{"2024-01-01 start\n  at a\n  at b\n  at c", "2024-01-02 next"}));
  EXPECT_EQ(o.lines, 8u);
  EXPECT_EQ(o.unparsed, 2u);
}

TEST(Assembly, MultiLineRegexRecordsThatFailToParseAreCounted) {
  LogFormatSpec s;
  s.kind = FormatKind::Regex;
  s.pattern = R"(^(?P<lvl>[A-Z]+) (?P<msg>\d+))";
  s.message_group = "msg";
  s.level_group = "lvl";
  s.multiline = true;
  CompiledFormat f = compile_or_die(s);
  Outcome o = push_all(f, {"INFO 1", "  more", "cont", "ERROR 2"});
  EXPECT_EQ(messages(o), (std::vector<std::string>{"1\n  more\ncont", "2"}));
  EXPECT_EQ(o.records[1].level, Level::Error);
}

TEST(Assembly, RecordsStopGrowingAtTheLimit) {
  CompiledFormat f = compile_or_die(dated_plain());
  std::string chunk(300000, 'c');
  Outcome o = push_all(f, {"2024-01-01 big", chunk, chunk, chunk, chunk, chunk, "dropped"});
  ASSERT_EQ(o.records.size(), 1u);
  // 14 + 3 * 300001 bytes stay below 1 MiB, the fourth chunk crosses it and is
  // kept whole, the lines after it are dropped (but counted).
  EXPECT_EQ(o.records[0].message.size(), 14 + 4 * 300001u);
  EXPECT_EQ(o.lines, 7u);

  CompiledFormat j = compile_or_die(joined_json());
  std::string piece = R"({"msg":")" + chunk + R"("})";
  o = push_all(j, {piece, piece, piece, piece, piece, R"({"msg":"tail\n"})"});
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].message.size(), 4 * 300000u);
  EXPECT_EQ(o.lines, 6u);
}

TEST(Assembly, JsonJoinCollectsPiecesUntilOneEndsTheLine) {
  CompiledFormat f = compile_or_die(joined_json());
  Outcome o = push_all(f, {
                              R"({"msg":"part-one ","ts":1700000000,"lvl":"warn"})",
                              "",
                              R"({"msg":"part-two ","lvl":"error"})",
                              R"({"msg":"end\n"})",
                              R"({"msg":7})",
                              R"({"msg":"open "})",
                              "plain text",
                              R"({"msg":"dangling"})",
                          });
  ASSERT_EQ(o.records.size(), 4u);
  EXPECT_EQ(o.records[0].message, "part-one part-two end");
  EXPECT_EQ(o.records[0].time, int64_t{1700000000} * 1000000);
  EXPECT_TRUE(o.records[0].tz_aware);
  EXPECT_EQ(o.records[0].level, Level::Warn);
  EXPECT_EQ(o.records[1].message, "7");
  EXPECT_EQ(o.records[2].message, "open ");  // ended by the text line
  EXPECT_EQ(o.records[3].message, "dangling");  // ended by the end of input
  EXPECT_EQ(o.lines, 8u);
  EXPECT_EQ(o.unparsed, 1u);
}

// --- Byte ranges -------------------------------------------------------------

struct Read {
  std::vector<testing::Kept> records;
  uint64_t lines = 0, unparsed = 0;
};

Read read_ranges(const std::string& path, const CompiledFormat& f, const std::vector<uint64_t>& cuts) {
  Read out;
  KeepSink sink;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    ByteRange range;
    range.start = i == 0 ? 0 : cuts[i - 1];
    if (i < cuts.size()) range.end = cuts[i];
    auto c = read_records(path, SourceKind::Plain, f, range, sink, nullptr);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return out;
    out.lines += c->lines;
    out.unparsed += c->unparsed;
  }
  out.records = sink.kept;
  return out;
}

void expect_same_at_every_cut(const std::string& text, const LogFormatSpec& format_spec) {
  TempFile file(text);
  CompiledFormat f = compile_or_die(format_spec);
  Read whole = read_ranges(file.path(), f, {});
  ASSERT_FALSE(whole.records.empty());
  for (uint64_t cut = 1; cut < text.size(); ++cut) {
    Read split = read_ranges(file.path(), f, {cut});
    ASSERT_EQ(split.records, whole.records) << "cut at " << cut;
    ASSERT_EQ(split.lines, whole.lines) << "cut at " << cut;
    ASSERT_EQ(split.unparsed, whole.unparsed) << "cut at " << cut;
  }
  // Three ranges, for a spread of cut pairs (including ranges of one byte and
  // ranges that hold no line start).
  for (uint64_t a = 1; a < text.size(); a += 3) {
    for (uint64_t b = a + 1; b < text.size(); b += 7) {
      Read split = read_ranges(file.path(), f, {a, b});
      ASSERT_EQ(split.records, whole.records) << "cuts at " << a << ", " << b;
      ASSERT_EQ(split.lines, whole.lines) << "cuts at " << a << ", " << b;
      ASSERT_EQ(split.unparsed, whole.unparsed) << "cuts at " << a << ", " << b;
    }
  }
}

TEST(AssemblyRanges, SingleLineSplitsAnywhere) {
  const std::string text = "alpha\n\nbeta\r\n  \ngamma delta\nx\n\nlast without newline";
  expect_same_at_every_cut(text, LogFormatSpec{});
  // A plain file is read by a loop of its own: the whole read must give what the
  // assembler gives line by line.
  TempFile file(text);
  CompiledFormat f = compile_or_die(LogFormatSpec{});
  Read whole = read_ranges(file.path(), f, {});
  Outcome pushed = push_all(f, {"alpha", "", "beta", "  ", "gamma delta", "x", "", "last without newline"});
  EXPECT_EQ(whole.records, pushed.records);
  EXPECT_EQ(whole.lines, pushed.lines);
  EXPECT_EQ(whole.unparsed, 0u);
}

// Some megabytes of short lines (many crossing the reader's refills), with a
// byte-order mark, CRLF endings, blank lines, a lone carriage return, a long line
// and no line feed at the end; and the lines they must give.
struct ManyLines {
  std::string text;
  std::vector<std::string> lines;
};

ManyLines many_lines() {
  ManyLines m;
  m.text = "\xEF\xBB\xBF";
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; m.text.size() < (size_t{3} << 20); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string line;
    const size_t kind = x % 16;
    if (kind == 0) {
      line = "";
    } else if (kind == 1) {
      line = " \t ";
    } else if (kind == 2) {
      line = std::string(70000 + x % 1000, 'L');
    } else {
      for (size_t k = 0, n = 20 + (x >> 8) % 100; k < n; ++k) line.push_back(static_cast<char>('a' + (x >> (k % 50)) % 26));
      if (kind == 3) line += " <*> 12";
    }
    m.lines.push_back(line);
    m.text += line;
    if (kind == 4) m.text += "\r";      // CRLF: the carriage return is not part of the line
    if (kind == 5) m.lines.back() += "\r", m.text += "\r\r";  // only the last one goes
    m.text += "\n";
  }
  m.text += "last\r";
  m.lines.push_back("last");
  return m;
}

TEST(AssemblyRanges, PlainLinesAcrossRefillsAndCompressedSources) {
  // The plain single-line loop splits whole lines out of the reader's buffer itself
  // and leaves lines crossing a refill to the reader: both must give what the
  // assembler gives line by line, for a plain file, its ranges and its encodings.
  const ManyLines m = many_lines();
  CompiledFormat f = compile_or_die(LogFormatSpec{});
  Outcome pushed = push_all(f, m.lines);
  TempFile plain(m.text);
  const Read whole = read_ranges(plain.path(), f, {});
  EXPECT_EQ(whole.records, pushed.records);
  EXPECT_EQ(whole.lines, pushed.lines);
  const uint64_t mib = uint64_t{1} << 20;
  for (const std::vector<uint64_t>& cuts : std::vector<std::vector<uint64_t>>{{3}, {mib - 1, mib + 1}, {2 * mib + 77}}) {
    Read split = read_ranges(plain.path(), f, cuts);
    EXPECT_EQ(split.records, pushed.records) << "cut at " << cuts[0];
    EXPECT_EQ(split.lines, pushed.lines) << "cut at " << cuts[0];
  }
  for (const auto& [kind, bytes] : {std::pair{SourceKind::Gzip, testing::gzip(m.text)},
                                    std::pair{SourceKind::Zstd, testing::zstd(m.text)}}) {
    TempFile file(bytes);
    KeepSink sink;
    auto c = read_records(file.path(), kind, f, ByteRange{}, sink, nullptr);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(sink.kept, pushed.records);
    EXPECT_EQ(c->lines, pushed.lines);
    EXPECT_EQ(c->decoded_bytes, m.text.size());
  }
}

// Lines of every length from 0 to 200, ending alternately in a line feed and in a
// carriage return and a line feed: the plain loop looks for a line's end in the 128
// bytes at its start and searches on past them, so line feeds and the carriage
// returns before them fall on every byte of that look, on its block edges and just
// past it. Read whole and in ranges, on the vector path and on the memchr one.
TEST(AssemblyRanges, PlainLinesOfEveryLengthOnEveryPath) {
  std::string text;
  std::vector<std::string> lines;
  for (size_t len = 0; len <= 200; ++len) {
    std::string line;
    for (size_t i = 0; i < len; ++i) line.push_back(static_cast<char>('a' + (len + i) % 26));
    text += line + (len % 2 ? "\r\n" : "\n");
    lines.push_back(line);
  }
  CompiledFormat f = compile_or_die(LogFormatSpec{});
  const Outcome pushed = push_all(f, lines);
  TempFile file(text);
  struct Uncap {
    ~Uncap() { cap_simd_level(SimdLevel::Avx2); }
  } uncap;
  for (SimdLevel level : {SimdLevel::Sse2, supported_simd_level()}) {
    cap_simd_level(level);
    const Read whole = read_ranges(file.path(), f, {});
    EXPECT_EQ(whole.records, pushed.records) << simd_level_name(level);
    EXPECT_EQ(whole.lines, pushed.lines) << simd_level_name(level);
    for (uint64_t cut = 1; cut < text.size(); cut += 37) {
      const Read split = read_ranges(file.path(), f, {cut});
      ASSERT_EQ(split.records, pushed.records) << simd_level_name(level) << " cut at " << cut;
      ASSERT_EQ(split.lines, pushed.lines) << simd_level_name(level) << " cut at " << cut;
    }
  }
}

TEST(AssemblyRanges, MultiLineSplitsInsideStackTraces) {
  expect_same_at_every_cut(
      "  orphan\n"
      "2024-01-01 first\n  at one\n\n  at two\n"
      "2024-01-02 second\n"
      "2024-01-03 third\n  at x\n  at y\n  at z\n\n\n"
      "2024-01-04 fourth\n  tail",
      dated_plain());
}

TEST(AssemblyRanges, JsonJoinSplitsInsideJoinedRecords) {
  expect_same_at_every_cut(
      "{\"msg\":\"one \",\"ts\":1,\"lvl\":\"info\"}\n"
      "\n"
      "{\"msg\":\"two \"}\n"
      "{\"msg\":\"three\\n\"}\n"
      "{\"msg\":42}\n"
      "not json\n"
      "{\"msg\":\"a \"}\n"
      "{\"msg\":\"b \"}\n"
      "garbage\n"
      "{\"msg\":\"whole\\n\",\"lvl\":\"error\"}\n"
      "{\"other\":1}\n"
      "{\"msg\":\"open at the end \"}\n"
      "{\"msg\":\"still open\"}",
      joined_json());
}

TEST(AssemblyRanges, JsonLookBackSeesALongLineBeforeTheCut) {
  // The last piece before the cut starts more than 64 KiB before it: the look-back
  // must still find it, or the next range would start a record of its own.
  std::string text = R"({"msg":"head )" + std::string(100000, 'h') + "\"}\n" + R"({"msg":"tail\n"})" + "\n";
  TempFile file(text);
  CompiledFormat f = compile_or_die(joined_json());
  uint64_t cut = text.find("\n") + 1;
  auto open = json_open_before(file.path(), f, cut);
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(*open);
  Read whole = read_ranges(file.path(), f, {});
  Read split = read_ranges(file.path(), f, {cut});
  ASSERT_EQ(whole.records.size(), 1u);
  EXPECT_EQ(split.records, whole.records);
  EXPECT_EQ(split.lines, whole.lines);
}

TEST(AssemblyRanges, ReadErrorsAreSourceErrors) {
  CompiledFormat f = compile_or_die(LogFormatSpec{});
  TempFile bad(std::string("\x1f\x8b") + "not gzip");
  KeepSink sink;
  auto r = read_records(bad.path(), SourceKind::Gzip, f, {}, sink, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Source);
}

}  // namespace
}  // namespace tessera
