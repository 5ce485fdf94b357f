// Run merging: which templates count for which, which one a group is shown as, and
// links that follow eviction's renumbering.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/freeze.hpp"
#include "core/miner/model.hpp"
#include "core/miner/snapshot.hpp"

namespace tessera {
namespace {

// A miner that keeps every distinct record as a template of its own (a threshold no
// two different records reach), fed records whose "<*>" tokens stand for variables.
Miner learned(const std::vector<std::string>& records, bool merge_runs, OnFull on_full = OnFull::Pool,
              uint64_t max_templates = 100) {
  MinerParams p = *build_params(4, 0.99, 100, max_templates, on_full);
  p.merge_runs = merge_runs;
  Miner m(p, 1);
  const Tokenizer tok = *Tokenizer::build(" ");
  TokenizedText t;
  for (const std::string& r : records) {
    tok.tokenize(r, t);
    m.add(t, 0, std::nullopt, std::nullopt, r);
  }
  return m;
}

std::map<std::string, uint64_t> reported(const Miner& m) {
  std::map<std::string, uint64_t> out;
  for (const FrozenTemplate& f : freeze_miner(m)) out[f.text] = f.total();
  return out;
}

TEST(RunMerging, FormsOfARunCountForTheShortest) {
  struct Case {
    std::vector<std::string> records;
    std::map<std::string, uint64_t> merged;
  };
  const Case cases[] = {
      {{"Invalid user <*> <*> from <IP>", "Invalid user <*> from <IP>", "Invalid user <*> <*> <*> from <IP>"},
       {{"Invalid user <*> from <IP>", 3}}},
      // Nothing but variables: nothing says two such lines are one message.
      {{"<*>", "<*> <*>"}, {{"<*>", 1}, {"<*> <*>", 1}}},
      // Other constants after the run.
      {{"x <*> y", "x <*> <*> z"}, {{"x <*> y", 1}, {"x <*> <*> z", 1}}},
      // A run at the start or the end counts as any other.
      {{"<*> <*> closed", "<*> closed", "open <*> <*>", "open <*>"}, {{"<*> closed", 2}, {"open <*>", 2}}},
      // Runs at two places, several at once: one group, shown with the fewest tokens.
      {{"a <*> b <*> <*> c", "a <*> <*> b <*> c", "a <*> b <*> c"}, {{"a <*> b <*> c", 3}}},
      // Of two forms of one length, the smaller token sequence is shown.
      {{"p <*> q <*> <*> r", "p <*> <*> q <*> r"}, {{"p <*> <*> q <*> r", 2}}},
  };
  for (const Case& c : cases) {
    Miner m = learned(c.records, true);
    m.merge_runs();
    EXPECT_EQ(reported(m), c.merged) << c.records[0];
    // Computed again from the table, the links are the same.
    m.merge_runs();
    EXPECT_EQ(reported(m), c.merged) << c.records[0];
    for (TemplateId id = 0; id < m.templates().size(); ++id)
      EXPECT_EQ(m.templates()[m.reported_id(id)].counts_for, kNoLink) << "a link leads to a linked template";
    // Without the option nothing is linked.
    Miner off = learned(c.records, false);
    off.merge_runs();
    EXPECT_EQ(reported(off).size(), c.records.size());
  }
}

TEST(RunMerging, LinksFollowEvictionAndSnapshots) {
  // Three templates fill the table; each new one evicts the least recently used.
  Miner m = learned({"old thing here", "x <*> y", "x <*> <*> y"}, true, OnFull::Evict, 3);
  m.merge_runs();
  ASSERT_EQ(m.templates()[2].counts_for, 1u);
  const Tokenizer tok = *Tokenizer::build(" ");
  TokenizedText t;
  auto add = [&](const std::string& r) {
    tok.tokenize(r, t);
    m.add(t, 0, std::nullopt, std::nullopt, r);
  };
  add("new one");  // evicts "old thing here": the ids move down, the link with them
  ASSERT_EQ(m.templates()[1].tokens.joined(), "x <*> <*> y");
  EXPECT_EQ(m.templates()[1].counts_for, 0u);
  EXPECT_EQ(m.reported(1).tokens.joined(), "x <*> y");

  // A snapshot keeps the links, and the restored miner reports as the saved one.
  const MinerSnapshot s = take_snapshot(m);
  EXPECT_EQ(s.links, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
  auto restored = restore_miner(s, m.params(), 1);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ((*restored)->reported(1).tokens.joined(), "x <*> y");

  add("another one two");  // evicts "x <*> y": the template that counted for it is itself again
  ASSERT_EQ(m.templates()[0].tokens.joined(), "x <*> <*> y");
  EXPECT_EQ(m.templates()[0].counts_for, kNoLink);
}

}  // namespace
}  // namespace tessera
