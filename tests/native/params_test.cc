/*
 * Tests for the miner's parameter handling: turning a similarity threshold into whole millionths,
 * validating settings in a fixed order, parsing the on_full word exactly, the state of a new
 * Miner, and the generation-based scratch counters. The cases need no shared state; each builds
 * its own values and checks the results.
 */
#include "core/miner/model.hpp"
#include "core/miner/params.hpp"
#include "core/miner/scratch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessera {
namespace {

TEST(MinerParams, ThresholdInMillionths) {
  EXPECT_EQ(threshold_micro_of(0.5), 500000u);
  // Half a millionth gives 1, not 0, so the tiniest positive threshold is not truncated away.
  EXPECT_EQ(threshold_micro_of(0.0000005), 1u);
  EXPECT_EQ(threshold_micro_of(1.0), 1000000u);
  EXPECT_EQ(threshold_micro_of(0.0), 0u);
  EXPECT_EQ(threshold_micro_of(0.4), 400000u);
  // Values far beyond the range saturate at the largest uint64 rather than wrapping.
  EXPECT_EQ(threshold_micro_of(1e30), std::numeric_limits<uint64_t>::max());
}

// Each case breaks the first rule it should report and often later ones too, so a pass shows that
// validation stops at the first broken rule. For example, {3, nan, 0, 0} names sim_th, not
// max_children.
TEST(MinerParams, ChecksRunInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t depth;
    double sim_th;
    uint64_t max_children, max_templates;
    const char* want;  // null: accepted
  };
  const Case cases[] = {
      {2, 0.4, 0, 0, "depth must be at least 3"},
      {3, nan, 0, 0, "sim_th must be within [0, 1]"},
      {3, -0.01, 1, 1, "sim_th must be within [0, 1]"},
      {3, 1.0000001, 1, 1, "sim_th must be within [0, 1]"},
      {3, 1.0, 0, 0, "max_children must be at least 1"},
      {3, 0.0, 1, 0, "max_templates must be at least 1"},
      {3, 0.0, 1, 1, nullptr},
      {4, 0.4, 100, 50000, nullptr},
  };
  for (const auto& c : cases) {
    auto p = build_params(c.depth, c.sim_th, c.max_children, c.max_templates, OnFull::Pool);
    if (c.want) {
      ASSERT_FALSE(p.ok()) << c.want;
      EXPECT_EQ(p.error().kind(), ErrorKind::Config);
      EXPECT_EQ(p.error().text(), c.want);
    } else {
      EXPECT_TRUE(p.ok());
    }
  }
}

// Matching is case-sensitive: "Evict" is refused, and the message quotes the word as given.
TEST(MinerParams, OnFullWordsAreExact) {
  EXPECT_EQ(*parse_on_full("pool"), OnFull::Pool);
  EXPECT_EQ(*parse_on_full("evict"), OnFull::Evict);
  auto bad = parse_on_full("Evict");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);
  EXPECT_EQ(bad.error().message(), "unknown on_full 'Evict'");
}

TEST(Miner, CreateIsEmpty) {
  // The second argument sets the length of the per-run overflowed and evicted vectors checked
  // below.
  Miner m(*build_params(4, 0.4, 100, 10, OnFull::Pool), 3);
  EXPECT_TRUE(m.templates().empty());
  EXPECT_EQ(m.overflowed(), std::vector<bool>(3, false));
  EXPECT_EQ(m.evicted(), std::vector<uint64_t>(3, 0));
  EXPECT_EQ(m.clock(), 0u);
  EXPECT_TRUE(m.new_templates().empty());
}

// reset starts a new generation. first_visit marks an id. tally counts only ids not marked.
// touched lists ids in first-touch order.
TEST(ScratchCounters, GenerationResetsWithoutClearing) {
  ScratchCounters s;
  s.reset(4);
  EXPECT_TRUE(s.first_visit(1));
  EXPECT_EQ(s.tally(2), 1u);
  EXPECT_EQ(s.tally(2), 2u);
  EXPECT_EQ(s.tally(0), 1u);
  // Id 1 was marked by first_visit, so tally leaves it at 0 and does not add it to touched again.
  EXPECT_EQ(s.tally(1), 0u);  // visited (scored already): not counted
  EXPECT_FALSE(s.first_visit(2));
  EXPECT_EQ(s.get(2), 2u);
  EXPECT_EQ(s.touched(), (std::vector<TemplateId>{1, 2, 0}));
  // A counter from an older generation reads as 0 and touched is empty, though no slot was
  // cleared.
  s.reset(6);  // grows, and counts from the last generation no longer show
  EXPECT_EQ(s.get(2), 0u);
  EXPECT_TRUE(s.touched().empty());
  EXPECT_EQ(s.tally(1), 1u);  // visited in the last generation only
  EXPECT_EQ(s.tally(5), 1u);
  EXPECT_EQ(s.get(5), 1u);
}

}  // namespace
}  // namespace tessera
