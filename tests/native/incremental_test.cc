// The incremental miner against the file path of `mine`: the same records, fed in
// batches, must give the same templates and counters as a sequential mining call
// over a file holding them, wherever the batches are cut.
#include "engine/incremental.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "engine/lib.hpp"
#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::TempFile;

// Shared by the incremental miner and the file path, so both mine with the same depth, similarity
// threshold and limits.
MiningSettings settings() {
  MiningSettings m;
  m.delimiters = " ";
  m.depth = 4;
  m.sim_th = 0.4;
  m.max_children = 100;
  m.max_templates = 1000;
  return m;
}

// Lines whose start matches the date begin a new record, and the lines after one, blank ones
// included, join it while it is open.
LogFormatSpec dated_multiline() {
  LogFormatSpec s;
  s.record_start = R"(^\d{4}-\d\d-\d\d)";
  s.ts_format = "%Y-%m-%d %H:%M:%S";
  s.multiline = true;
  return s;
}

// On a build error this records a non-fatal failure and returns nullptr, so callers must
// ASSERT_TRUE before use.
std::unique_ptr<IncrementalMiner> make(const LogFormatSpec& format) {
  auto made = IncrementalMiner::build(format, default_rules(), settings(), OnFull::Pool);
  if (!made.ok()) ADD_FAILURE() << made.error().message();
  return made.ok() ? std::move(*made) : nullptr;
}

// The views point into `texts`, which must outlive every use of the result.
std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

// The result of `mine` over one file with `text`, sequentially.
EngineResult mine_file(const LogFormatSpec& format, const std::string& text) {
  // The file is removed when this function returns, after `mine` has read it.
  TempFile file(text);
  MineRequest request;
  request.runs = {{file.path()}};
  request.format = format;
  request.masks = default_rules();
  request.mining = settings();
  auto result = mine(request, nullptr);
  if (!result.ok()) ADD_FAILURE() << result.error().message();
  return result.ok() ? std::move(*result) : EngineResult{};
}

// What both paths must agree on: templates with their counts, times, levels and
// examples, and the run's record counters.
void expect_same_mining(const EngineResult& got, const EngineResult& want) {
  // Templates are compared by position, so both paths must also produce the same order. Only run 0
  // of each template is checked.
  ASSERT_EQ(got.templates.size(), want.templates.size());
  for (size_t i = 0; i < got.templates.size(); ++i) {
    const FrozenTemplate &g = got.templates[i], &w = want.templates[i];
    EXPECT_EQ(g.text, w.text);
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.runs[0].count, w.runs[0].count) << g.text;
    EXPECT_EQ(g.runs[0].first, w.runs[0].first) << g.text;
    EXPECT_EQ(g.runs[0].last, w.runs[0].last) << g.text;
    EXPECT_EQ(g.runs[0].levels.n, w.runs[0].levels.n) << g.text;
    EXPECT_EQ(g.runs[0].example, w.runs[0].example) << g.text;
  }
  ASSERT_EQ(got.runs.size(), 1u);
  EXPECT_EQ(got.runs[0].lines, want.runs[0].lines);
  EXPECT_EQ(got.runs[0].records, want.runs[0].records);
  EXPECT_EQ(got.runs[0].unparsed, want.runs[0].unparsed);
  EXPECT_EQ(got.runs[0].tz_aware, want.runs[0].tz_aware);
}

// Ten lines hold five dated records. The blank line and the indented frames continue the record
// open before them. The last line ends in a carriage return, which becomes "\r\n" once the file
// adds its feed.
const std::vector<std::string> kLines = {
    "  orphan continuation",  // unparsed: no record has started
    "2024-01-01 10:00:00 INFO user 17 logged in from 10.0.0.1",
    "2024-01-01 10:00:01 ERROR disk /dev/sda1 failed",
    "    at frame 1",
    "",
    "    at frame 2",
    "2024-01-01 10:00:02 INFO user 42 logged in from 10.0.0.9",
    "2024-01-01 10:00:03 WARN cache miss for key abc",
    "2024-01-01 10:00:04 ERROR disk /dev/sdb2 failed",
    "    at frame 7\r",
};

TEST(IncrementalMiner, LinesInAnyBatchesMineLikeTheFile) {
  std::string file;
  for (const std::string& l : kLines) file += l + "\n";
  const EngineResult want = mine_file(dated_multiline(), file);
  ASSERT_EQ(want.runs[0].records, 5u);

  // Every cut into two batches: the open record stays in the object between calls.
  std::vector<std::string> with_feeds;
  // Each line carries its own feed, so the bytes fed add up to the file's size.
  for (const std::string& l : kLines) with_feeds.push_back(l + "\n");
  // Cuts run from 0 to 10 inclusive, covering an empty first batch and an empty second one. For
  // cut 10 the last record stays open until flush.
  for (size_t cut = 0; cut <= kLines.size(); ++cut) {
    auto m = make(dated_multiline());
    ASSERT_TRUE(m);
    const auto all = views(with_feeds);
    const std::span<const std::string_view> whole(all);
    // Each call returns the records it completed; flush completes the open one. The sum must equal
    // the run's record count, and a second flush has nothing left, so it returns 0.
    const uint64_t mined = m->add_lines(whole.first(cut)) + m->add_lines(whole.subspan(cut)) + m->flush();
    EXPECT_EQ(m->flush(), 0u);
    const EngineResult got = m->result();
    EXPECT_EQ(mined, got.runs[0].records) << "cut " << cut;
    expect_same_mining(got, want);
    // Bytes count every byte fed, line feeds included, just as the file's size does.
    EXPECT_EQ(got.runs[0].bytes, file.size());
  }
}

TEST(IncrementalMiner, WholeRecordsMineLikeTheFile) {
  // Single-line records, with a blank and an unparseable one (the regex needs a
  // level word).
  LogFormatSpec format;
  format.kind = FormatKind::Regex;
  format.pattern = R"(^(?P<level>[A-Z]+) (?P<message>.*)$)";
  format.message_group = "message";
  format.level_group = "level";
  // Five records: "  " and "lower case is no level" fail the pattern, which needs an upper-case
  // level and a space, so three are mined.
  const std::vector<std::string> records = {"INFO job 1 done", "  ", "lower case is no level",
                                            "ERROR job 2 failed", "INFO job 3 done"};
  std::string file;
  for (const std::string& r : records) file += r + "\n";

  auto m = make(format);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->add_records(views(records)), 3u);
  expect_same_mining(m->result(), mine_file(format, file));
}

TEST(IncrementalMiner, RecordsAndLinesKeepTheReaderLimits) {
  auto m = make(LogFormatSpec{});
  ASSERT_TRUE(m);
  // A whole record keeps kMaxRecord bytes: the line feed beyond the cut is not
  // counted. A line keeps kMaxLine bytes but counts all of them.
  const std::string record = std::string(kMaxRecord - 2, 'q') + " r\n" + std::string(100, 'z');
  // kMaxLine + 12 bytes: the template keeps kMaxLine of them while all of them count toward bytes.
  const std::string line = "x " + std::string(kMaxLine + 10, 'w');
  EXPECT_EQ(m->add_records(std::vector<std::string_view>{record}), 1u);
  EXPECT_EQ(m->add_lines(std::vector<std::string_view>{line}), 1u);
  const EngineResult r = m->result();
  EXPECT_EQ(r.runs[0].bytes, kMaxRecord + line.size());
  EXPECT_EQ(r.runs[0].lines, 2u);
  ASSERT_EQ(r.templates.size(), 2u);
  // The two templates' order is not what is checked, so their text sizes are sorted before
  // comparing with the two limits.
  std::vector<size_t> sizes = {r.templates[0].text.size(), r.templates[1].text.size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{kMaxRecord, kMaxLine}));
}

TEST(IncrementalMiner, MatchingLearnsAndCountsNothing) {
  auto m = make(LogFormatSpec{});
  ASSERT_TRUE(m);
  m->add_records(std::vector<std::string_view>{"user 1 logged in", "user 2 logged in", "disk full"});
  const EngineResult before = m->result();
  // The number in the two "user" records is masked as <NUM>, so they share one template.
  EXPECT_EQ(m->new_templates(), (std::vector<std::string>{"user <NUM> logged in", "disk full"}));

  const BatchMatch batch = m->match_records(
      std::vector<std::string_view>{"disk full", "", "user 9 logged in", "never seen", "disk full"}, false);
  // Hits hold each matched template once, in order of first match. The two "disk full" records
  // both map to index 0, while the empty record and the unknown one map to nullopt.
  ASSERT_EQ(batch.hits.size(), 2u);
  EXPECT_EQ(batch.hits[0].text, "disk full");
  EXPECT_EQ(batch.hits[1].text, "user <NUM> logged in");
  for (const FrozenTemplate& t : before.templates)
    if (t.text == "disk full") EXPECT_EQ(batch.hits[0].id, t.id);
  const std::vector<std::optional<size_t>> want = {0, std::nullopt, 1, std::nullopt, 0};
  EXPECT_EQ(batch.indexes, want);

  // Matching leaves counters and templates as they were, and adds nothing to the list of new
  // templates.
  const EngineResult after = m->result();
  EXPECT_EQ(after.runs[0].records, before.runs[0].records);
  EXPECT_EQ(after.runs[0].lines, before.runs[0].lines);
  EXPECT_EQ(after.templates.size(), before.templates.size());
  EXPECT_TRUE(m->new_templates().empty());
}

// Both a bad mining setting and a regex that does not compile make build return an error instead
// of a miner.
TEST(IncrementalMiner, ConfigurationErrorsComeBackAsErrors) {
  MiningSettings bad = settings();
  bad.delimiters = "";
  auto made = IncrementalMiner::build(LogFormatSpec{}, {}, bad, OnFull::Pool);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "invalid configuration: delimiters must not be empty");

  LogFormatSpec format;
  format.kind = FormatKind::Regex;
  format.pattern = "(unclosed";
  made = IncrementalMiner::build(format, {}, settings(), OnFull::Pool);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), ErrorKind::Format);
}

}  // namespace
}  // namespace tessera
