// Splitting few-constant word positions: the split templates sit where the tree
// search, the leaf's inverted index and exact matching all find them, and carry the
// counts of their own records.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/miner/matching.hpp"
#include "core/miner/model.hpp"
#include "core/miner/search.hpp"

namespace tessera {
namespace {

TEST(MinerVariants, SplitTemplatesAreWhereEverySelectionFindsThem) {
  const Tokenizer tok = *Tokenizer::build(" ");
  MinerParams p = *build_params(4, 0.5, 100, 1000, OnFull::Pool);
  p.split_constants = 3;
  Miner m(p, 1);
  const char* states[] = {"up", "down", "idle"};
  // Twenty shapes sharing only their first token: one leaf, which has its inverted
  // index before the split adds to it. Letters only, so every token is a word.
  std::deque<std::string> records;
  for (int round = 0; round < 3; ++round)
    for (int s = 0; s < 20; ++s)
      for (const char* state : states) {
        std::string r = "svc";
        for (char k : std::string("abcd")) r += std::string(" ") + k + static_cast<char>('a' + s) + k;
        records.push_back(r + " " + state);
      }
  std::vector<TokenizedText> cut(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    tok.tokenize(records[i], cut[i]);
    m.add(cut[i], 0, std::nullopt, std::nullopt, records[i]);
  }
  const NodeIndex leaf = m.nodes()[m.root(6).value()].children.at("svc");
  ASSERT_EQ(m.nodes()[leaf].templates.size(), 20u);
  ASSERT_NE(m.nodes()[leaf].index, nullptr);
  for (size_t i = 0; i < 60; ++i) EXPECT_TRUE(match(m, cut[i], true).matched);  // builds the length index

  m.split_variants();
  const auto& ids = m.nodes()[leaf].templates;
  ASSERT_EQ(ids.size(), 60u);
  ASSERT_EQ(m.templates().size(), 60u);
  for (const Template& t : m.templates()) {
    EXPECT_EQ(t.wildcards, 0u) << t.tokens.joined();
    EXPECT_EQ(t.runs[0].count, 3u) << t.tokens.joined();
  }
  const uint64_t required = required_score(6, p.threshold_micro);
  for (const TokenizedText& t : cut) {
    const std::optional<TemplateId> found = m.search(t);
    ASSERT_TRUE(found);
    EXPECT_EQ(found, select_linear(m, std::span<const TemplateId>(ids), t, required));
    EXPECT_EQ(m.templates()[*found].tokens.joined(), std::string(t.text));
    for (bool exact : {false, true}) {
      const MatchOutcome o = match(m, t, exact);
      EXPECT_TRUE(o.matched && o.id == *found) << t.text << " exact " << exact;
    }
  }
}

}  // namespace
}  // namespace tessera
