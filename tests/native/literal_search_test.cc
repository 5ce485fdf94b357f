#include "core/literal_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "simd_levels.hpp"

namespace tessera {
namespace {

// Every path of the searcher against a plain find over random texts over a small
// alphabet, with literals near the vector block edges and the text end.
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
    size_t count = rng() % 65;
    for (size_t i = 0; i < count; ++i) lits.push_back(random(2 + rng() % 4));
    std::vector<uint8_t> bytes;
    for (size_t i = rng() % 4; i > 0; --i) bytes.push_back(alphabet[rng() % alphabet.size()]);
    if (bytes.empty() && lits.empty()) continue;
    auto searcher = LiteralSearcher::build(bytes, lits);
    ASSERT_TRUE(searcher.has_value());
    for (int t = 0; t < 20; ++t) {
      std::string text = random(rng() % 100);
      bool want = false;
      for (auto& l : lits) want = want || text.find(l) != std::string::npos;
      for (uint8_t c : bytes) want = want || text.find(char(c)) != std::string::npos;
      for (SimdLevel level : simd_levels())
        ASSERT_EQ(searcher->contains_any(text, level), want) << simd_level_name(level) << " on " << text;
    }
  }
  // A literal as the last bytes of a text longer than one block, on every path; the
  // level-free call follows the cap.
  auto s = LiteralSearcher::build({}, {"xyz", "qq"});
  ASSERT_TRUE(s.has_value());
  for (SimdLevel level : simd_levels()) {
    const SimdCap cap(level);
    EXPECT_TRUE(s->contains_any(std::string(70, 'a') + "xyz")) << simd_level_name(level);
    EXPECT_TRUE(s->contains_any(std::string(31, 'a') + "qq")) << simd_level_name(level);
    EXPECT_FALSE(s->contains_any(std::string(70, 'a') + "xy")) << simd_level_name(level);
  }
  EXPECT_FALSE(LiteralSearcher::build({}, {"a"}).has_value());  // too short
  EXPECT_FALSE(LiteralSearcher::build({}, std::vector<std::string>(65, "ab")).has_value());
  EXPECT_FALSE(LiteralSearcher::build({'#', '$', '%', '&'}, {}).has_value());
  EXPECT_FALSE(LiteralSearcher::build({}, {}).has_value());
  // A zero byte of a literal or of the padding never matches past the text.
  auto z = LiteralSearcher::build({'#'}, {std::string("a\0", 2)});
  ASSERT_TRUE(z.has_value());
  for (SimdLevel level : simd_levels()) {
    EXPECT_FALSE(z->contains_any("xa", level)) << simd_level_name(level);
    EXPECT_TRUE(z->contains_any(std::string("xa\0", 3), level)) << simd_level_name(level);
  }
}

}  // namespace
}  // namespace tessera
