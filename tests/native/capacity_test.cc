// Capacity: the overflow pool, batched LRU eviction with its id rewrite, the per-run
// overflowed flags and evicted counters, and the watermark.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/miner/model.hpp"
#include "core/miner/search.hpp"

namespace tessera {
namespace {

struct Feeder {
  Tokenizer tok = *Tokenizer::build(" ");
  void add(Miner& m, const std::string& text, uint32_t run = 0) {
    TokenizedText t;
    tok.tokenize(text, t);
    m.add(t, run, std::nullopt, std::nullopt, text);
  }
};

Miner make(uint64_t max_templates, OnFull on_full, size_t runs = 1, double sim_th = 1.0) {
  return Miner(*build_params(4, sim_th, 100, max_templates, on_full), runs);
}

std::string shape(int i) { return "event" + std::to_string(i) + " happened"; }

// Every stored id agrees with the table: each template in exactly one leaf (lists in
// id order), each current constant posted in its leaf index and built per-length
// index, postings pointing only at templates of that leaf or length, by-length and
// few-constants lists exactly the templates they describe.
void expect_consistent(const Miner& m) {
  const size_t count = m.templates().size();
  std::vector<int> seen(count, 0);
  auto check_index = [&](const LeafIndex& index, const std::vector<TemplateId>& members) {
    const std::set<TemplateId> member_set(members.begin(), members.end());
    for (size_t p = 0; p < index.size(); ++p)
      index.for_each(p, [&](uint32_t, TemplateId id) { EXPECT_TRUE(member_set.count(id)) << id; });
    for (TemplateId id : members) {
      const TokenSeq& t = m.templates()[id].tokens;
      for (size_t p = 0; p < t.size(); ++p) {
        if (t.is_wildcard(p)) continue;
        bool posted = false;
        index.find(p, t[p]).walk([&](TemplateId other) { return posted = other == id; });
        EXPECT_TRUE(posted) << id << " at " << p;
      }
    }
  };
  for (const Node& node : m.nodes()) {
    EXPECT_TRUE(std::is_sorted(node.templates.begin(), node.templates.end()));
    for (TemplateId id : node.templates) {
      ASSERT_LT(id, count);
      ++seen[id];
    }
    if (node.index) check_index(*node.index, node.templates);
  }
  for (size_t id = 0; id < count; ++id) EXPECT_EQ(seen[id], 1) << id;

  std::map<uint64_t, std::vector<TemplateId>> by_len;
  std::map<uint64_t, std::set<TemplateId>> few;
  for (size_t id = 0; id < count; ++id) {
    const Template& t = m.templates()[id];
    by_len[t.tokens.size()].push_back(static_cast<TemplateId>(id));
    if (t.tokens.size() - t.wildcards <= 3) few[t.tokens.size()].insert(static_cast<TemplateId>(id));
  }
  for (const auto& [n, ids] : by_len) {
    EXPECT_EQ(m.by_length(n), ids);
    const PerLength* e = m.per_length(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::set<TemplateId>(e->few_constants.begin(), e->few_constants.end()), few[n]);
    EXPECT_EQ(e->few_constants.size(), few[n].size());
    if (e->index) check_index(*e->index, ids);
  }
}

TEST(Capacity, PoolKeepsTheFirstTemplateAndCountsTheRest) {
  Feeder f;
  Miner m = make(1, OnFull::Pool, 2);
  f.add(m, "a b", 0);
  f.add(m, "c d", 1);
  f.add(m, "e f", 1);
  f.add(m, "x y z", 1);
  f.add(m, "a b", 1);
  ASSERT_EQ(m.templates().size(), 1u);
  EXPECT_EQ(m.templates()[0].runs[1].count, 1u);
  EXPECT_EQ(m.overflowed(), (std::vector<bool>{false, true}));
  EXPECT_EQ(m.evicted(), (std::vector<uint64_t>{0, 0}));
  ASSERT_EQ(m.overflow().size(), 2u);
  const Template& two = m.overflow().at(2);
  EXPECT_EQ(two.tokens.joined(), "<*> <*>");
  EXPECT_EQ(two.wildcards, 2u);
  EXPECT_EQ(two.runs[1].count, 2u);
  EXPECT_EQ(two.runs[1].example, "c d");
  EXPECT_EQ(two.saved_count, 0u);
  EXPECT_EQ(m.overflow().at(3).runs[1].count, 1u);
  // Pool templates are never matched: a record like them still goes to the pool.
  EXPECT_FALSE(m.search(TokenSeq::of(std::vector<std::string>{"<*>", "<*>", "<*>"})).has_value());
}

TEST(Capacity, EvictionBatchSizes) {
  struct Case {
    uint64_t max_templates;
    uint64_t batch;
  };
  for (const Case c : {Case{25, 2}, Case{5, 1}, Case{1, 1}, Case{100, 10}}) {
    Feeder f;
    Miner m = make(c.max_templates, OnFull::Evict, 1);
    for (uint64_t i = 0; i < c.max_templates; ++i) f.add(m, shape(static_cast<int>(i)));
    EXPECT_EQ(m.evicted()[0], 0u);
    f.add(m, "fresh one");
    EXPECT_EQ(m.evicted()[0], c.batch) << c.max_templates;
    ASSERT_EQ(m.templates().size(), c.max_templates - c.batch + 1);
    // The oldest went first; the new template takes the last id.
    EXPECT_EQ(m.templates().front().tokens.joined(), c.max_templates == 1 ? "fresh one" : shape(static_cast<int>(c.batch)));
    EXPECT_EQ(m.templates().back().tokens.joined(), "fresh one");
    EXPECT_EQ(m.overflow().at(2).runs[0].count, c.batch);
    expect_consistent(m);
  }
}

TEST(Capacity, EvictionIsLeastRecentlyUsed) {
  Feeder f;
  Miner m = make(5, OnFull::Evict, 1);
  for (int i = 0; i < 5; ++i) f.add(m, shape(i));
  f.add(m, shape(0));  // template 0 is now the most recent
  f.add(m, "fresh one");
  std::vector<std::string> texts;
  for (const auto& t : m.templates()) texts.push_back(t.tokens.joined());
  EXPECT_EQ(texts, (std::vector<std::string>{shape(0), shape(2), shape(3), shape(4), "fresh one"}));
}

TEST(Capacity, EvictedTemplatesFoldIntoThePool) {
  Feeder f;
  Miner m = make(10, OnFull::Evict, 2);
  // Two templates of 2 tokens seen only in run 0; a restored-like saved count on one.
  f.add(m, "old first", 0);
  Template restored;  // one record in run 0 beside the counts of a saved state
  restored.tokens = TokenSeq::of(std::vector<std::string_view>{"old", "second"});
  restored.runs.resize(2);
  update_run_stats(restored.runs[0], std::nullopt, std::nullopt, "old second");
  restored.saved_count = 7;
  restored.saved_first = 40;
  restored.saved_last = 50;
  restored.tick = m.clock();
  ASSERT_EQ(m.insert(std::move(restored)), TemplateId{1});
  for (int i = 2; i < 10; ++i) f.add(m, "keep " + std::to_string(i) + " x", 1);
  EXPECT_EQ(m.new_templates().size(), 10u);
  // Batches of max(1, 10 / 10) = 1, counted for run 1, the current run.
  f.add(m, "brand new", 1);
  EXPECT_EQ(m.evicted(), (std::vector<uint64_t>{0, 1}));
  f.add(m, "brand newer", 1);
  EXPECT_EQ(m.evicted(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(m.overflowed(), (std::vector<bool>{true, false}));
  const Template& o = m.overflow().at(2);
  EXPECT_EQ(o.runs[0].count, 2u);
  EXPECT_EQ(o.runs[0].example, "old first");  // the lower old id's example
  EXPECT_EQ(o.saved_count, 7u);
  EXPECT_EQ(o.saved_first, 40);
  EXPECT_EQ(o.saved_last, 50);
  EXPECT_EQ(o.tick, 0u);
  // Ten were reported as new; two of them are gone, so the watermark is 8 and only
  // the two templates learned since are new.
  EXPECT_EQ(m.watermark(), 8u);
  const auto fresh = m.new_templates();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(m.templates()[fresh[0]].tokens.joined(), "brand new");
  expect_consistent(m);
}

TEST(Capacity, RandomStreamKeepsEveryIndexConsistent) {
  // Few first tokens and many shapes: leaves cross 16 templates, leaf indexes and a
  // built per-length index get rewritten by repeated evictions.
  for (OnFull mode : {OnFull::Evict, OnFull::Pool}) {
    std::mt19937_64 rng(11);
    Feeder f;
    Miner m(*build_params(4, 0.7, 3, 60, mode), 3);
    std::vector<uint64_t> added(3, 0);
    for (int i = 0; i < 3000; ++i) {
      const uint32_t run = static_cast<uint32_t>(i / 1000);
      std::string text = std::string(1, static_cast<char>('a' + rng() % 3));
      const size_t n = 5 + rng() % 2;
      for (size_t k = 1; k < n; ++k) text += " t" + std::string(1, static_cast<char>('a' + rng() % 6));
      f.add(m, text, run);
      ++added[run];
      if (i == 500) {
        // Build a per-length index the way matching does, so insert and eviction
        // must keep it up to date from then on.
        for (uint64_t len = 5; len < 7; ++len)
          if (PerLength* e = m.per_length(len)) m.per_length_index(len, *e);
      }
      if (i % 97 == 0) expect_consistent(m);
      ASSERT_LE(m.templates().size(), 60u);
    }
    expect_consistent(m);
    // No record is lost: every one is counted in a template or the pool.
    std::vector<uint64_t> counted(3, 0);
    for (const auto& t : m.templates())
      for (size_t r = 0; r < 3; ++r) counted[r] += t.runs[r].count;
    for (const auto& [n, o] : m.overflow())
      for (size_t r = 0; r < 3; ++r) counted[r] += o.runs[r].count;
    EXPECT_EQ(counted, added);
    if (mode == OnFull::Evict) {
      EXPECT_GT(m.evicted()[2], 0u);
      // Per leaf, the index still gives what the linear walk gives.
      int indexed = 0;
      for (const Node& node : m.nodes()) {
        if (!node.index || node.templates.empty()) continue;
        ++indexed;
        const TokenSeq& probe = m.templates()[node.templates.back()].tokens;
        const uint64_t req = required_score(probe.size(), 700000);
        EXPECT_EQ(select_indexed(m, *node.index, probe, req),
                  select_linear(m, std::span<const TemplateId>(node.templates), probe, req));
      }
      EXPECT_GT(indexed, 0);
    } else {
      EXPECT_EQ(m.evicted(), (std::vector<uint64_t>{0, 0, 0}));
    }
  }
}

}  // namespace
}  // namespace tessera
