/*
 * Tests for the line reader and the progress meter over bytes held in memory. Lines are cut at
 * line feeds, with one carriage return before a feed removed. A byte order mark is dropped only at
 * the very start of the stream, and each line's offset is absolute. A line longer than kMaxLine is
 * cut and the rest of it skipped, and splitting must match a plain split whatever the buffer
 * refills are. The meter is driven with the reader's position after each line: it reports about
 * once per kProgressStep, reports the remainder at the end, and honours cancellation after any
 * report.
 */
#include "io/lines.hpp"

#include <gtest/gtest.h>

#include <random>

#include "io/progress.hpp"

namespace tessera {
namespace {

// Two parallel vectors: the text of each line read and the absolute offset where that line starts.
struct Got {
  std::vector<std::string> lines;
  std::vector<uint64_t> offsets;
};

// The source and the reader both get `offset`, so reading begins there and offsets count from it.
// `next` yields false at the end of input; an error fails the test and stops the loop.
Got read_lines(const std::string& bytes, uint64_t offset = 0, size_t buffer = kInitialLineBuffer) {
  LineReader reader(memory_source(bytes, offset), offset, buffer);
  Got g;
  Line line;
  for (;;) {
    auto r = reader.next(line);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) break;
    g.lines.emplace_back(line.text);
    g.offsets.push_back(line.offset);
  }
  return g;
}

TEST(LineReader, CutsLinesAsTheFormatSays) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want;
  };
  // Only a carriage return right before a line feed is removed, plus one at the very end of input.
  // A byte order mark is removed only when all three of its bytes open the stream. Invalid bytes
  // and NUL pass through, which is why that case builds its strings with an explicit length.
  const Case cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr alone", "\r\nx\n", {"", "x"}},
      {"two crs", "a\r\r\n", {"a\r"}},
      {"no final lf", "a\nlast", {"a", "last"}},
      {"final cr without lf", "a\nb\r", {"a", "b"}},
      {"empty", "", {}},
      {"lone lf", "\n", {""}},
      {"bom", "\xEF\xBB\xBFhead\nnext\n", {"head", "next"}},
      {"bom alone", "\xEF\xBB\xBF\n", {""}},
      {"bom prefix only", "\xEF\xBB\nx\n", {"\xEF\xBB", "x"}},
      {"bom not first", "x\n\xEF\xBB\xBFy\n", {"x", "\xEF\xBB\xBFy"}},
      {"invalid utf-8 kept", std::string("\xff\xfe\x00z\n", 5), {std::string("\xff\xfe\x00z", 4)}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_lines(c.bytes).lines, c.want) << c.name;
}

TEST(LineReader, OffsetsAreAbsoluteAndABomIsKeptAwayFromTheStart) {
  // The source starts at offset 1000, so the 1000 'p' bytes are never read and the first byte seen
  // is the line feed. That gives offsets 1000 for "", then 1001 for the mark, which is kept
  // because it is not at offset 0. The next offset is 1001 + 3 + 3 + 2 = 1009.
  std::string bytes(1000, 'p');
  bytes += "\n\xEF\xBB\xBFmid\r\nend";
  Got g = read_lines(bytes, 1000);
  EXPECT_EQ(g.lines, (std::vector<std::string>{"", "\xEF\xBB\xBFmid", "end"}));
  EXPECT_EQ(g.offsets, (std::vector<uint64_t>{1000, 1001, 1009}));
}

TEST(LineReader, OverLongLineIsCutAtTheLimitAndTheRestSkipped) {
  // A 20 MiB line with no feed gives one line of exactly kMaxLine bytes. The rest up to the feed
  // is skipped, so "x" starts at 20 MiB + 1, and the buffer never grows past kMaxLineBuffer.
  std::string bytes(size_t{20} << 20, 'L');
  bytes += "\nx\n";
  LineReader reader(memory_source(bytes), 0);
  Line line;
  auto r = reader.next(line);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(line.text.size(), kMaxLine);
  EXPECT_EQ(line.offset, 0u);
  r = reader.next(line);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(line.text, "x");
  EXPECT_EQ(line.offset, (size_t{20} << 20) + 1);
  r = reader.next(line);
  ASSERT_TRUE(r.ok() && !*r);
  EXPECT_LE(reader.buffer_size(), kMaxLineBuffer);
}

TEST(LineReader, LineOfExactlyTheLimitKeepsItsCarriageReturnRule) {
  // kMaxLine - 1 bytes plus "\r\n" still ends within the limit, so the carriage return is removed
  // as usual and the line keeps kMaxLine - 1 bytes.
  std::string exact(kMaxLine - 1, 'e');
  exact += "\r\nnext";
  Got g = read_lines(exact);
  ASSERT_EQ(g.lines.size(), 2u);
  EXPECT_EQ(g.lines[0].size(), kMaxLine - 1);
  EXPECT_EQ(g.lines[1], "next");
  // One byte more and no line feed within the limit: cut, carriage return kept.
  std::string over(kMaxLine, 'o');
  over += "\r\nnext";
  g = read_lines(over);
  ASSERT_EQ(g.lines.size(), 2u);
  EXPECT_EQ(g.lines[0].size(), kMaxLine);
  EXPECT_EQ(g.lines[1], "next");
}

// Small buffers force refills at every position; the result must equal a plain
// split of the same bytes.
TEST(LineReader, AgreesWithASimpleSplitAcrossRefills) {
  // Seed 7 keeps the rounds reproducible. About 1% of steps add a run of 70000 to 140000 'w',
  // longer than the 1 << 16 buffer used below.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::string bytes;
    size_t n = 200000 + rng() % 100000;
    while (bytes.size() < n) {
      int r = rng() % 100;
      if (r < 8) bytes += "\r\n";
      else if (r < 16) bytes += '\n';
      else if (r < 17) bytes += std::string(70000 + rng() % 70000, 'w');  // longer than the buffer
      else bytes += static_cast<char>('a' + rng() % 26);
    }
    std::vector<std::string> want;
    size_t at = 0;
    // The reference split: cut at each feed and drop one trailing carriage return. When the bytes
    // end with a feed, no empty final line is added, just as the reader does.
    while (at < bytes.size()) {
      size_t nl = bytes.find('\n', at);
      std::string l = bytes.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      want.push_back(l);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    EXPECT_EQ(read_lines(bytes, 0, 1 << 16).lines, want) << round;
  }
}

// cancelled() counts how often it is asked. It answers true once at least cancel_after reports
// have arrived, and never when cancel_after is 0.
class Recorder final : public ProgressSink {
 public:
  void report(uint64_t bytes) override { reports.push_back(bytes); }
  bool cancelled() override {
    ++asked;
    return cancel_after && reports.size() >= cancel_after;
  }
  std::vector<uint64_t> reports;
  int asked = 0;
  size_t cancel_after = 0;
};

// The meter is advanced with the reader's position after every line, so reports can only fall at
// line ends; finish then reports what is left. TESSERA_TRY returns a cancellation as the status.
Status meter_over(const std::string& bytes, ProgressSink& sink) {
  LineReader reader(memory_source(bytes), 0);
  ProgressMeter meter(&sink, 0);
  Line line;
  for (;;) {
    TESSERA_TRY_ASSIGN(bool got, reader.next(line));
    if (!got) break;
    TESSERA_TRY(meter.advance(reader.position()));
  }
  return meter.finish(reader.position());
}

TEST(ProgressMeter, ReportsEveryMebibyteAtLineEndsAndTheRestAtTheEnd) {
  std::string line(99, 'x');
  line += '\n';
  std::string bytes;
  while (bytes.size() < (size_t{7} << 19)) bytes += line;  // 3.5 MiB
  bytes += "tail";
  Recorder rec;
  ASSERT_TRUE(meter_over(bytes, rec).ok());
  // Three reports at the first line end past each step, each under kProgressStep + 100 because
  // lines are 100 bytes, plus one final remainder. The reports are increments, so they sum to the
  // total size.
  ASSERT_EQ(rec.reports.size(), 4u);
  uint64_t sum = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(rec.reports[i], kProgressStep);
    EXPECT_LT(rec.reports[i], kProgressStep + 100);
    sum += rec.reports[i];
  }
  sum += rec.reports[3];
  EXPECT_EQ(sum, bytes.size());
  // After every report; more often only when reading took longer than the interval.
  EXPECT_GE(rec.asked, 4);
}

TEST(ProgressMeter, CancellationStopsAfterAReportAndAtTheEnd) {
  // With a feed every 100 bytes over 3 MiB, the first report makes cancelled() answer true, so the
  // meter stops after exactly one report.
  std::string bytes(size_t{3} << 20, 'c');
  for (size_t i = 100; i < bytes.size(); i += 100) bytes[i] = '\n';
  Recorder rec;
  rec.cancel_after = 1;
  Status s = meter_over(bytes, rec);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(rec.reports.size(), 1u);

  // Below one step the only report is the final one, and its answer is honoured too.
  Recorder small;
  small.cancel_after = 1;
  // Four bytes never reach a step, so the only report is finish's 4, and cancellation is still
  // checked after it.
  Status end = meter_over("a\nb\n", small);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(small.reports, (std::vector<uint64_t>{4}));
}

}  // namespace
}  // namespace tessera
