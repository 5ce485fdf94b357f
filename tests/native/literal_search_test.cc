#include "core/literal_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessera {
namespace {

// The packed searcher and the byte search against a plain find over random texts
// over a small alphabet, with literals near the vector block edges and the text end.
TEST(LiteralSearch, AgreesWithAPlainFind) {
  std::mt19937 rng(3);
  const std::string alphabet = "ab=#\xff\x10 ";
  auto random = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lits;
    size_t count = 1 + rng() % 64;
    for (size_t i = 0; i < count; ++i) lits.push_back(random(2 + rng() % 4));
    auto searcher = LiteralSearcher::build(lits);
    ASSERT_TRUE(searcher.has_value());
    for (int t = 0; t < 20; ++t) {
      std::string text = random(rng() % 100);
      bool want = false;
      for (auto& l : lits) want = want || text.find(l) != std::string::npos;
      ASSERT_EQ(searcher->contains_any(text), want) << text;
    }
  }
  // A literal as the last bytes of a text longer than one block.
  auto s = LiteralSearcher::build({"xyz", "qq"});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->contains_any(std::string(70, 'a') + "xyz"));
  EXPECT_TRUE(s->contains_any(std::string(31, 'a') + "qq"));
  EXPECT_FALSE(s->contains_any(std::string(70, 'a') + "xy"));
  EXPECT_FALSE(LiteralSearcher::build({"a"}).has_value());  // too short
  EXPECT_FALSE(LiteralSearcher::build(std::vector<std::string>(65, "ab")).has_value());

  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{'#'}, {'#', '$'}, {'#', '$', '%'}}) {
    EXPECT_FALSE(contains_any_byte(std::string(100, 'a'), bytes));
    EXPECT_TRUE(contains_any_byte(std::string(99, 'a') + char(bytes.back()), bytes));
  }
}

}  // namespace
}  // namespace tessera
