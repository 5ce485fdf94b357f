// The counting pass and the matching and checking drivers on real files, against a
// miner mined in the same test: the mined input matches completely, run counters and
// windows, unmatched records per token count, and what checking mines on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "engine/checking.hpp"
#include "engine/counting.hpp"
#include "engine/sequential.hpp"
#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::TempFile;

// A log of a few dozen message shapes with numbers, addresses and words that vary.
std::string generated_log(size_t lines, uint64_t seed) {
  static const char* kShapes[] = {
      "user %w logged in from 10.0.%n.%n",      "disk %w is %n%% full",
      "job %n finished in %n ms",               "connection to %w:%n closed by peer",
      "cache miss for key %w",                  "retrying request %n after %n ms (attempt %n)",
      "worker %n started",                      "payment %w declined: insufficient funds",
      "GET /api/v1/items/%n returned %n",       "shutting down",
      "config reloaded by %w",                  "queue %w depth %n above limit %n",
  };
  static const char* kWords[] = {"ann", "bob", "sda", "sdb", "db-1", "cache-2", "eve", "k9"};
  std::string out;
  uint64_t x = seed;
  auto next = [&] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL, x >> 33; };
  for (size_t i = 0; i < lines; ++i) {
    for (const char* p = kShapes[next() % std::size(kShapes)]; *p; ++p) {
      if (*p == '%' && p[1] == 'w') {
        out += kWords[next() % std::size(kWords)];
        ++p;
      } else if (*p == '%' && p[1] == 'n') {
        out += std::to_string(next() % 5000);
        ++p;
      } else if (*p == '%' && p[1] == '%') {
        out += '%';
        ++p;
      } else {
        out += *p;
      }
    }
    out += '\n';
  }
  return out;
}

CompiledConfig config_of(double sim_th = 0.4, uint64_t max_templates = 100000,
                         LogFormatSpec format = LogFormatSpec{}) {
  auto config = compile_config(format, default_rules(), MiningSettings{" ", 4, sim_th, 100, max_templates},
                               OnFull::Pool);
  EXPECT_TRUE(config.ok()) << config.error().message();
  return std::move(config).value();
}

MineRequest request_of(std::vector<std::vector<std::string>> runs, std::vector<TimeWindow> windows = {}) {
  MineRequest r;
  r.runs = std::move(runs);
  r.windows = std::move(windows);
  return r;
}

std::unique_ptr<Miner> mine_files(const CompiledConfig& config, const MineRequest& request) {
  auto plan = build_plan(request, false, 1 << 20);
  EXPECT_TRUE(plan.ok());
  auto mined = mine_sequential(config, *plan, nullptr, nullptr);
  EXPECT_TRUE(mined.ok());
  return std::move(mined->miner);
}

uint64_t total_of(const std::vector<FrozenTemplate>& templates, size_t run) {
  uint64_t sum = 0;
  for (const FrozenTemplate& t : templates) sum += t.runs[run].count;
  return sum;
}

TEST(CountingPass, MatchingTheMinedInputLeavesNothingUnmatched) {
  TempFile log(generated_log(5000, 3));
  for (double sim_th : {0.3, 0.5, 0.8}) {
    SCOPED_TRACE(sim_th);
    const CompiledConfig config = config_of(sim_th);
    const MineRequest request = request_of({{log.path()}});
    const auto miner = mine_files(config, request);
    for (bool exact : {false, true}) {
      auto result = match_miner(request, config, *miner, exact, nullptr, monotonic_seconds());
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result->unmatched, std::vector<UnmatchedCounts>{{}});
      EXPECT_EQ(result->runs[0].records, 5000u);
      EXPECT_EQ(total_of(result->templates, 0), 5000u);
      EXPECT_FALSE(result->runs[0].overflowed);
      EXPECT_LE(result->templates.size(), miner->templates().size());
      EXPECT_EQ(result->info.chunks, 1u);
      EXPECT_FALSE(result->model || result->new_templates);
    }
  }
}

TEST(CountingPass, RunCountersWindowsAndUnmatchedPerTokenCount) {
  TempFile state_log("disk sda full\nuser ann logged in\n", "state.log");
  const CompiledConfig config = config_of();
  const auto miner = mine_files(config, request_of({{state_log.path()}}));

  // Run 0 has no window; run 1's window [100 s, 200 s) drops an untimed record and one at
  // its end (epoch seconds in microseconds). Records of 5 and 3 tokens that fit nothing are grouped by token count.
  LogFormatSpec json;
  json.kind = FormatKind::Json;
  json.message_keys = {"msg"};
  json.time_keys = {"t"};
  json.level_keys = {"level"};
  const CompiledConfig json_config = config_of(0.4, 100000, json);
  TempFile run0(
      "{\"msg\": \"disk sdb full\", \"level\": \"ERROR\"}\n"
      "{\"msg\": \"a b c d e\"}\n{\"msg\": \"v w x y z\"}\n{\"msg\": \"p q r\"}\n"
      "not json\n",
      "run0.log");
  const std::string run1_text =
      "{\"msg\": \"user bob logged in\", \"t\": 100}\n"
      "{\"msg\": \"user eve logged in\"}\n"
      "{\"msg\": \"user eve logged in\", \"t\": 200}\n"
      "{\"msg\": \"a b c d e\", \"t\": 150}\n";
  TempFile run1(run1_text, "run1.log");
  const MineRequest request =
      request_of({{run0.path()}, {run1.path()}}, {TimeWindow{}, TimeWindow{100000000, 200000000}});
  auto result = match_miner(request, json_config, *miner, false, nullptr, monotonic_seconds());
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(*result->unmatched, (std::vector<UnmatchedCounts>{{{3, 1}, {5, 2}}, {{5, 1}}}));
  ASSERT_EQ(result->runs.size(), 2u);
  const RunSummary& r0 = result->runs[0];
  const RunSummary& r1 = result->runs[1];
  EXPECT_EQ((std::vector<uint64_t>{r0.files, r0.lines, r0.records, r0.unparsed, r0.out_of_range, r0.untimed}),
            (std::vector<uint64_t>{1, 5, 4, 1, 0, 0}));
  EXPECT_EQ((std::vector<uint64_t>{r1.lines, r1.records, r1.unparsed, r1.out_of_range, r1.untimed}),
            (std::vector<uint64_t>{4, 2, 0, 1, 1}));
  EXPECT_EQ(r1.bytes, run1_text.size());
  EXPECT_TRUE(r0.overflowed && r1.overflowed);

  std::vector<std::pair<std::string, std::vector<uint64_t>>> got;
  for (const FrozenTemplate& t : result->templates) got.push_back({t.text, {t.runs[0].count, t.runs[1].count}});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<uint64_t>>>{
                     {"<*> <*> <*> <*> <*>", {2, 1}},
                     {"<*> <*> <*>", {1, 0}},
                     {"disk sda full", {1, 0}},
                     {"user ann logged in", {0, 1}},
                 }));
  // Templates keep the state's texts (nothing is learned); the first record's level
  // and text, and the timed record's time, are this pass's.
  EXPECT_EQ(result->templates[2].runs[0].levels.n[4], 1u);
  EXPECT_EQ(result->templates[2].runs[0].example, "disk sdb full");
  EXPECT_EQ((std::pair{result->templates[3].runs[1].first, result->templates[3].runs[1].last}),
            (std::pair<int64_t, int64_t>{100000000, 100000000}));
  EXPECT_TRUE(r1.tz_aware);
  EXPECT_FALSE(r0.tz_aware);
}

TEST(CountingPass, CheckingMinesOnlyWhatTheStateDoesNotKnow) {
  TempFile state_log(generated_log(2000, 5), "state.log");
  const CompiledConfig config = config_of();
  const auto state = mine_files(config, request_of({{state_log.path()}}));
  // Run 0: known lines only. Run 1: known lines and two new kinds, one of them twice.
  TempFile known(generated_log(300, 9), "known.log");
  TempFile mixed(generated_log(200, 13) + "kernel panic in module alpha\n" + generated_log(100, 17) +
                     "kernel panic in module beta\nfan speed low\n",
                 "mixed.log");
  const MineRequest request = request_of({{known.path()}, {mixed.path()}});
  std::vector<FrozenTemplate> model = freeze_miner(*state);  // stands in for the saved model
  const size_t model_size = model.size();
  auto result = check_miner(request, config, *state, std::move(model), nullptr, monotonic_seconds());
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(*result->unmatched, (std::vector<UnmatchedCounts>{{}, {{3, 1}, {5, 2}}}));
  ASSERT_TRUE(result->new_templates);
  std::vector<std::pair<std::string, std::vector<uint64_t>>> fresh;
  for (const FrozenTemplate& t : *result->new_templates) fresh.push_back({t.text, {t.runs[0].count, t.runs[1].count}});
  EXPECT_EQ(fresh, (std::vector<std::pair<std::string, std::vector<uint64_t>>>{
                       {"kernel panic in module <*>", {0, 2}}, {"fan speed low", {0, 1}}}));
  EXPECT_EQ((*result->new_templates)[0].runs[1].example, "kernel panic in module alpha");
  EXPECT_EQ(result->model->size(), model_size);
  // Every record is counted once in `templates`; the new ones under their wildcards.
  EXPECT_EQ(total_of(result->templates, 0), 300u);
  EXPECT_EQ(total_of(result->templates, 1), 303u);
  // New records are what a check reports, not an overflow: the state is far from its
  // limit and the new-templates miner from its own.
  EXPECT_EQ((std::vector<bool>{result->runs[0].overflowed, result->runs[1].overflowed}),
            (std::vector<bool>{false, false}));
  EXPECT_FALSE(result->pooled);
  EXPECT_EQ(result->info.strategy, "sequential");
  EXPECT_EQ(result->info.chunks, 2u);
}

TEST(CountingPass, CheckingAStateMinedAtItsLimitKnowsWhatItsPoolHolds) {
  // Five templates at most: the other shapes of the log went to the overflow pool.
  const CompiledConfig config = config_of(0.4, 5);
  TempFile log(generated_log(2000, 5), "state.log");
  const auto state = mine_files(config, request_of({{log.path()}}));
  ASSERT_EQ(state->templates().size(), 5u);
  ASSERT_FALSE(state->overflow().empty());
  // Run 0: the log the state was mined from. Run 1: its first lines and a record of a
  // token count the pool never held (14 tokens), which is new.
  TempFile again(generated_log(300, 5) + "a b c d e f g h i j k l m n\n", "again.log");
  auto result = check_miner(request_of({{log.path()}, {again.path()}}), config, *state, freeze_miner(*state),
                            nullptr, monotonic_seconds());
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(*result->unmatched, (std::vector<UnmatchedCounts>{{}, {{14, 1}}}));
  ASSERT_EQ(result->new_templates->size(), 1u);
  EXPECT_EQ((*result->new_templates)[0].text, "a b c d e f g h i j k l m n");
  // The records the pool holds are counted under the overflow template of their token
  // count: every record of both runs is in `templates`, and `pooled` names only token
  // counts the pool has.
  ASSERT_TRUE(result->pooled);
  for (const UnmatchedCounts& run : *result->pooled) {
    EXPECT_FALSE(run.empty());
    for (const auto& [tokens, records] : run) EXPECT_TRUE(state->overflow().contains(tokens)) << tokens;
  }
  EXPECT_EQ(total_of(result->templates, 0), 2000u);
  EXPECT_EQ(total_of(result->templates, 1), 301u);
  std::string wildcards = "<*>";
  for (uint64_t i = 1; i < (*result->pooled)[0][0].first; ++i) wildcards += " <*>";
  EXPECT_TRUE(std::any_of(result->templates.begin(), result->templates.end(),
                          [&](const FrozenTemplate& t) { return t.text == wildcards; }));
  EXPECT_EQ((std::vector<bool>{result->runs[0].overflowed, result->runs[1].overflowed}),
            (std::vector<bool>{true, true}));
}

TEST(CountingPass, CheckingRefusesEvict) {
  EXPECT_TRUE(check_pool_policy(OnFull::Pool).ok());
  const Status evict = check_pool_policy(OnFull::Evict);
  ASSERT_FALSE(evict.ok());
  EXPECT_EQ(evict.error().message(),
            "checking needs a state mined with on_full='pool': the identifier of a template that is evicted and "
            "mined again is not stable");
}

}  // namespace
}  // namespace tessera
