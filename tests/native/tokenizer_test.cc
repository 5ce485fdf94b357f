#include "core/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera {
namespace {

std::vector<std::string> tokens(std::string_view delimiters, std::string_view text) {
  auto t = Tokenizer::Build(delimiters);
  EXPECT_TRUE(t.ok());
  TokenizedText out;
  t->tokenize(text, out);
  std::vector<std::string> v;
  for (size_t i = 0; i < out.size(); ++i) v.emplace_back(out.token(i));
  return v;
}

TEST(Tokenizer, CutsMaximalRunsOfNonDelimiters) {
  struct Case {
    std::string delimiters, text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" ", "a  b", {"a", "b"}},
      {" ", "  lead and trail  ", {"lead", "and", "trail"}},
      {" ", "", {}},
      {" ,", " , ,", {}},
      {" =", "user=alice id=7", {"user", "alice", "id", "7"}},
      {"  ", "x y", {"x", "y"}},                        // repeated delimiter bytes are harmless
      {" ", "caf\xc3\xa9 ol\xc3\xa9", {"caf\xc3\xa9", "ol\xc3\xa9"}},  // UTF-8 never split
      {"\t", "a b\tc", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.delimiters, c.text), c.want) << c.text;
}

TEST(Tokenizer, SpansPointIntoTheText) {
  auto t = Tokenizer::Build(" ");
  ASSERT_TRUE(t.ok());
  TokenizedText out;
  std::string text = " ab  cde ";
  t->tokenize(text, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.spans[0].start, 1u);
  EXPECT_EQ(out.spans[0].end, 3u);
  EXPECT_EQ(out.spans[1].start, 5u);
  EXPECT_EQ(out.spans[1].end, 8u);
  // The span list is reused: a second text replaces, never appends.
  t->tokenize("z", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.token(0), "z");
}

// The block scanner against the obvious byte loop, on texts whose tokens straddle
// the 64-byte block edges.
TEST(Tokenizer, AgreesWithAByteLoop) {
  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  const std::string alphabet = " \t=,ab\xc3\xa9" "019";
  for (int round = 0; round < 3000; ++round) {
    std::string delimiters = (next() >> 33) % 2 ? " " : " \t=,";
    std::string text;
    const size_t len = (next() >> 33) % 200;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[(next() >> 33) % alphabet.size()]);
    std::vector<std::string> want;
    std::string cur;
    for (char c : text) {
      if (delimiters.find(c) != std::string::npos) {
        if (!cur.empty()) want.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) want.push_back(cur);
    ASSERT_EQ(tokens(delimiters, text), want) << text;
  }
}

TEST(Tokenizer, BuildErrors) {
  auto empty = Tokenizer::Build("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "invalid configuration: delimiters must not be empty");
  auto high = Tokenizer::Build(std::string(" \xc3", 2));
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().kind(), ErrorKind::Config);
  EXPECT_EQ(high.error().message(), "invalid configuration: delimiters must be ASCII");
}

}  // namespace
}  // namespace tessera
