/*
 * Tests for building execution plans and choosing strategies. build_plan turns a request's runs of
 * paths into ordered work items, each a byte range with a source kind, a run index and the run's
 * window. It also sums each run's on-disk bytes and refuses bad chunk sizes or unreadable paths.
 * strategy_for_capacity and choose_strategy then pick how to run the plan, from the on_full rule,
 * a loaded state's size and the item count. The last test shows that mining a split plan
 * sequentially matches mining the whole file.
 */
#include "engine/plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/freeze.hpp"
#include "engine/sequential.hpp"
#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::TempFile;

// Each inner vector is one run's paths. The windows, when given, are indexed by run.
MineRequest request_of(std::vector<std::vector<std::string>> runs, std::vector<TimeWindow> windows = {}) {
  MineRequest r;
  r.runs = std::move(runs);
  r.windows = std::move(windows);
  return r;
}

using Range = std::pair<uint64_t, std::optional<uint64_t>>;

// An end of nullopt means the range runs to the end of the input.
std::vector<Range> ranges(const ExecutionPlan& plan) {
  std::vector<Range> out;
  for (const WorkItem& item : plan.items) out.emplace_back(item.start, item.end);
  return out;
}

TEST(Plan, SplitsPlainFilesIntoChunksOfTheTargetSize) {
  struct Case {
    size_t size;
    uint64_t chunk;
    bool split;
    std::vector<Range> expected;
  };
  // Worked case: 150 bytes in chunks of 64 gives [0,64), [64,128) and [128,end); only the last
  // item is open-ended.
  const Case cases[] = {
      {64, 64, true, {{0, std::nullopt}}},                       // exactly one chunk: not split
      {65, 64, true, {{0, 64}, {64, std::nullopt}}},             // one byte more: a one-byte tail
      {150, 64, true, {{0, 64}, {64, 128}, {128, std::nullopt}}},
      {150, 64, false, {{0, std::nullopt}}},
      {0, 64, true, {}},                                          // an empty plain file: no item
  };
  for (const Case& c : cases) {
    TempFile f(std::string(c.size, 'x'));
    auto plan = build_plan(request_of({{f.path()}}), c.split, c.chunk);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(ranges(*plan), c.expected) << c.size << " bytes, chunk " << c.chunk;
    // run_bytes holds the file's size whether or not it was split, and even when an empty file
    // yields no item.
    EXPECT_EQ(plan->run_bytes, std::vector<uint64_t>{c.size});
    for (const WorkItem& item : plan->items) {
      // Every range of a file carries the whole file's size, not the range's length.
      EXPECT_EQ(item.size, c.size);
      EXPECT_EQ(item.kind, SourceKind::Plain);
    }
  }
}

TEST(Plan, OrdersItemsByRunAndInputAndCountsEveryFileOnce) {
  TempFile big(std::string(100, 'a'), "big");
  const std::string gz = testing::gzip("");
  TempFile empty_gz(gz, "empty.gz");
  TempFile empty("", "empty");
  TempFile small("b\n", "small");
  // w1 has no start, so an open-ended window is carried to items unchanged.
  const TimeWindow w0{1, 5}, w1{std::nullopt, 9};
  // With a chunk of 40, the 100-byte file splits into [0,40), [40,80) and [80,end). Standard input
  // ("-") is never split.
  auto plan = build_plan(request_of({{big.path(), empty.path(), "-"}, {empty_gz.path(), small.path()}}, {w0, w1}),
                         true, 40);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // Run 0: three ranges of the big file, nothing for the empty one, standard input
  // whole; run 1: the empty gzip file still yields an item.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {big.path(), 0}, {big.path(), 0}, {big.path(), 0}, {"-", 0}, {empty_gz.path(), 1}, {small.path(), 1}};
  ASSERT_EQ(plan->items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const WorkItem& item = plan->items[i];
    EXPECT_EQ(item.path, expected[i].first) << i;
    EXPECT_EQ(item.run, expected[i].second) << i;
    const TimeWindow& w = item.run == 0 ? w0 : w1;
    EXPECT_EQ(item.window.start, w.start) << i;
    EXPECT_EQ(item.window.end, w.end) << i;
  }
  EXPECT_EQ(plan->items[3].kind, SourceKind::Stdin);
  // Standard input has no known size, so it reports 0.
  EXPECT_EQ(plan->items[3].size, 0u);
  EXPECT_EQ(plan->items[4].kind, SourceKind::Gzip);
  // A gzip file is one open-ended item; its compressed bytes are never split.
  EXPECT_FALSE(plan->items[4].end.has_value());
  EXPECT_EQ(plan->run_count, 2u);
  // Run 0 sums 100 + 0 + 0 (standard input adds nothing). Run 1 sums the gzip file's compressed
  // length and the two bytes of "b\n".
  EXPECT_EQ(plan->run_bytes, (std::vector<uint64_t>{100, gz.size() + 2}));
}

TEST(Plan, StreamsAndUnsizedFilesAreOneItemWhateverTheirSize) {
  // A FIFO and a file of /proc report size 0, yet hold bytes: they are read whole,
  // never skipped as empty and never split.
  TempFile dir("");
  const std::string fifo = dir.dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A chunk size of 1 would split any input whose size was known, so two whole items prove these
  // are treated as unsized.
  auto plan = build_plan(request_of({{fifo, "/proc/self/status"}}), true, 1);
  ::unlink(fifo.c_str());
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->items.size(), 2u);
  for (const WorkItem& item : plan->items) {
    EXPECT_EQ(item.kind, SourceKind::Plain);
    EXPECT_EQ(item.start, 0u);
    EXPECT_FALSE(item.end.has_value());
  }
  // Both paths are in one run, and they add 0 to its bytes.
  EXPECT_EQ(plan->run_bytes, std::vector<uint64_t>{0});
}

TEST(Plan, Errors) {
  TempFile ok("a\n");
  const std::string missing = ok.dir() + "/missing";
  // A zero chunk size fails before any probe, so before the missing file is noticed.
  auto zero = build_plan(request_of({{missing}}), true, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), ErrorKind::Config);
  EXPECT_EQ(zero.error().message(), "chunk size must be positive");
  // The chunk size is checked only when splitting, so 0 is accepted without splitting.
  EXPECT_TRUE(build_plan(request_of({{ok.path()}}), false, 0).ok());
  // The first failing path in plan order is named.
  auto probe = build_plan(request_of({{ok.path()}, {missing, ok.dir() + "/other"}}), false, 64);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Source);
  // Only the prefix is fixed; the reason after the colon comes from the failed read.
  EXPECT_EQ(probe.error().message().rfind("cannot read '" + missing + "': ", 0), 0u) << probe.error().message();
  // A chunk size that would make about one item per byte is refused before any reading.
  TempFile wide(std::string(kMaxPlanItems + 1, 'x'), "wide");
  auto tiny = build_plan(request_of({{wide.path()}}), true, 1);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().kind(), ErrorKind::Config);
  EXPECT_EQ(tiny.error().message(), "chunk size 1 is too small: the plan would hold more than 1048576 work items");
  // Worked case: 1048577 bytes in chunks of 2 make 524288 full chunks plus a one-byte tail, so
  // 524289 items, within the limit.
  EXPECT_EQ(build_plan(request_of({{wide.path()}}), true, 2)->items.size(), kMaxPlanItems / 2 + 1);
}

// Only the item count matters to choose_strategy here. The items are default-constructed, and
// there is one run with no bytes.
ExecutionPlan plan_of(size_t items) {
  ExecutionPlan p;
  p.items.resize(items);
  p.run_count = 1;
  p.run_bytes = {0};
  return p;
}

// Evict turns Adaptive into Sequential but refuses Chunked outright; Pool leaves every strategy as
// asked.
TEST(Strategy, CapacityRuleComesBeforeThePlan) {
  auto chunked = strategy_for_capacity(Strategy::Chunked, OnFull::Evict);
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().message(),
            "on_full='evict' needs the sequential strategy: the least recently used template depends on the "
            "order of every record");
  EXPECT_EQ(*strategy_for_capacity(Strategy::Adaptive, OnFull::Evict), Strategy::Sequential);
  EXPECT_EQ(*strategy_for_capacity(Strategy::Sequential, OnFull::Evict), Strategy::Sequential);
  for (Strategy s : {Strategy::Sequential, Strategy::Chunked, Strategy::Adaptive})
    EXPECT_EQ(*strategy_for_capacity(s, OnFull::Pool), s);
}

TEST(Strategy, ChoiceFollowsTheLoadedStateAndThePlan) {
  struct Case {
    Strategy planned;
    OnFull on_full;
    std::optional<uint64_t> loaded;
    size_t items;
    Strategy run;
    bool probe, parallel_second_pass;
  };
  const auto S = Strategy::Sequential, C = Strategy::Chunked, A = Strategy::Adaptive;
  // Without a loaded state, Adaptive runs Sequential on one item and Chunked with a probe on two
  // or more. With a loaded state, Chunked on one item runs Sequential, and Adaptive never probes.
  // A parallel second pass never comes with a planned Sequential strategy.
  const Case cases[] = {
      {S, OnFull::Pool, std::nullopt, 5, S, false, false},
      {C, OnFull::Pool, std::nullopt, 1, C, false, true},  // chunked whatever the item count
      {A, OnFull::Pool, std::nullopt, 1, S, false, true},  // sequential mining, parallel second pass
      {A, OnFull::Pool, std::nullopt, 2, C, true, true},
      {S, OnFull::Evict, std::nullopt, 5, S, false, false},  // adaptive bent by evict plans as sequential
      {S, OnFull::Pool, 10, 5, S, false, false},
      {C, OnFull::Pool, 10, 1, S, false, true},
      {A, OnFull::Pool, 10, 2, C, false, true},  // no adaptive probe with a loaded state
  };
  for (const Case& c : cases) {
    const StrategyChoice got =
        choose_strategy(ExecutionSettings{.threads = 4}, c.planned, c.on_full, c.loaded, plan_of(c.items));
    EXPECT_EQ(got.run, c.run) << &c - cases;
    EXPECT_EQ(got.adaptive_probe, c.probe) << &c - cases;
    EXPECT_EQ(got.parallel_second_pass, c.parallel_second_pass) << &c - cases;
  }
}

// The thread count is the smaller of the request and a cap that shrinks as the loaded template
// count grows. The result is never below 1.
TEST(Strategy, ThreadsAreCappedByTheLoadedStateSize) {
  struct Case {
    uint64_t threads;
    std::optional<uint64_t> loaded;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, std::nullopt, 1},           // 0 behaves as 1
      {64, std::nullopt, 64},
      {8, 0, 8},                      // x = max(1, 0): cap 2^30
      {5000, 1000, 3579},             // floor(floor(2^31 / 300000) / 2)
      {8, 4000000, 1},                // cap 0: one thread
      {8, UINT64_MAX / 2, 1},         // 300 * T saturates
  };
  for (const Case& c : cases) {
    // Chunked with three items is used so that the thread count is not reduced by a sequential
    // choice.
    const StrategyChoice got = choose_strategy(ExecutionSettings{.strategy = Strategy::Chunked, .threads = c.threads},
                                               Strategy::Chunked, OnFull::Pool, c.loaded, plan_of(3));
    EXPECT_EQ(got.threads, c.expected) << c.threads << " threads, " << c.loaded.value_or(0) << " templates";
  }
}

// The sequential strategy over a file cut into many ranges sees the same lines,
// records and templates as over the file in one piece.
TEST(Sequential, SplitPlanMinesLikeTheWholeFile) {
  // The two lines before the first record cannot join a record, so they are the 2 unparsed lines
  // counted below.
  std::string text = "orphan line before any record\n  and another\n";  // unparsed
  // Every fifth record gets an indented continuation and a blank line. With multiline on, those
  // lines join the record that starts with four digits and a dash.
  for (int i = 0; i < 200; ++i) {
    text += "2024-05-01 worker " + std::to_string(i % 7) + " took " + std::to_string(i * 13) + " ms\n";
    if (i % 5 == 0) text += "  at frame " + std::to_string(i) + "\n\n";
  }
  TempFile f(text);
  LogFormatSpec format_spec;
  format_spec.record_start = R"(^\d{4}-)";
  format_spec.multiline = true;
  auto config = compile_config(format_spec, {}, MiningSettings{" ", 4, 0.4, 100, 1000}, OnFull::Pool);
  ASSERT_TRUE(config.ok()) << config.error().message();
  const MineRequest request = request_of({{f.path()}});

  auto mine_with = [&](bool split) {
    // A chunk of 97 bytes cuts through records and continuation lines, so the split run must join
    // records across item boundaries.
    auto plan = build_plan(request, split, 97);
    EXPECT_TRUE(plan.ok());
    if (split) {
      EXPECT_GT(plan->items.size(), 20u);
    }
    auto mined = mine_sequential(*config, *plan, nullptr, nullptr);
    EXPECT_TRUE(mined.ok());
    return std::move(*mined);
  };
  MinedRuns whole = mine_with(false), split = mine_with(true);
  EXPECT_EQ(whole.counters[0].lines, split.counters[0].lines);
  EXPECT_EQ(whole.counters[0].records, split.counters[0].records);
  EXPECT_EQ(whole.counters[0].unparsed, split.counters[0].unparsed);
  EXPECT_EQ(whole.counters[0].records, 200u);
  EXPECT_EQ(whole.counters[0].unparsed, 2u);
  // The frozen templates are compared in order, so both runs must create them in the same order
  // with the same counts.
  const auto a = freeze_miner(*whole.miner), b = freeze_miner(*split.miner);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text);
    EXPECT_EQ(a[i].runs[0].count, b[i].runs[0].count);
  }
}

}  // namespace
}  // namespace tessera
