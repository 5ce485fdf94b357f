// Merging miners: forks of a base, the position-by-position fold of inherited
// templates, absorbing what items learned themselves, and the overflow pool.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/miner/model.hpp"

namespace tessera {
namespace {

// Lets tests pass plain text. Each add tokenizes it on spaces and hands the miner both the tokens
// and the original text, which becomes the run's example.
struct Feeder {
  Tokenizer tok = *Tokenizer::build(" ");
  void add(Miner& m, const std::string& text, uint32_t run = 0, std::optional<int64_t> time = std::nullopt) {
    TokenizedText t;
    tok.tokenize(text, t);
    m.add(t, run, time, std::nullopt, text);
  }
};

// Every test miner has depth 4, max_children 100 and OnFull::Pool, so once the table holds
// max_templates templates, new shapes go to the overflow pool instead of the table.
Miner make(size_t runs = 1, uint64_t max_templates = 1000, double sim_th = 0.4) {
  return Miner(*build_params(4, sim_th, 100, max_templates, OnFull::Pool), runs);
}

// Template text -> count per run, over templates and overflow templates.
std::map<std::string, std::vector<uint64_t>> counts(const Miner& m) {
  std::map<std::string, std::vector<uint64_t>> out;
  auto put = [&](const Template& t, const std::string& prefix) {
    auto& c = out[prefix + t.tokens.joined()];
    c.resize(m.run_count());
    for (size_t r = 0; r < m.run_count(); ++r) c[r] += t.runs[r].count;
  };
  for (const Template& t : m.templates()) put(t, "");
  for (const auto& [n, t] : m.overflow()) put(t, "overflow ");
  return out;
}

// Sums every run of every entry, so it should equal the number of records added when no count is
// lost.
uint64_t total(const Miner& m) {
  uint64_t n = 0;
  for (const auto& [text, c] : counts(m))
    for (uint64_t x : c) n += x;
  return n;
}

TEST(Merging, ForkCopiesTheLearningStateWithFreshCountsAndStaysIndependent) {
  Feeder f;
  Miner base = make(2, 2);
  f.add(base, "user ann logged in", 0, 5);
  f.add(base, "disk sda full", 1);
  // The table holds two templates at most. This third shape goes to the pool under run 1, which
  // sets that run's overflowed flag.
  f.add(base, "a completely different shape here", 1);  // the pool: max_templates 2
  ASSERT_TRUE(base.overflowed()[1]);

  // The fork must keep tokens, ticks and the clock, but start with empty per-run stats, no pool
  // and cleared overflow flags, as the checks below require.
  Miner fork = base.fork();
  ASSERT_EQ(fork.templates().size(), 2u);
  for (size_t id = 0; id < 2; ++id) {
    EXPECT_EQ(fork.templates()[id].tokens, base.templates()[id].tokens);
    EXPECT_EQ(fork.templates()[id].tick, base.templates()[id].tick);
    for (const RunStats& r : fork.templates()[id].runs) EXPECT_EQ(r, RunStats{});
  }
  EXPECT_TRUE(fork.overflow().empty());
  EXPECT_EQ(fork.overflowed(), std::vector<bool>(2, false));
  EXPECT_EQ(fork.clock(), base.clock());

  // Learning in the fork finds the inherited template and leaves the base alone.
  f.add(fork, "user bob logged in", 0);
  // The fork generalises its copy at the name position. The base keeps the literal "ann", its
  // count of 1 and its first time 5.
  EXPECT_EQ(fork.templates()[0].tokens.joined(), "user <*> logged in");
  EXPECT_EQ(fork.templates()[0].runs[0].count, 1u);
  EXPECT_EQ(base.templates()[0].tokens.joined(), "user ann logged in");
  EXPECT_EQ(base.templates()[0].runs[0].count, 1u);
  EXPECT_EQ(base.templates()[0].runs[0].first, 5);
}

TEST(Merging, TwoItemsLearningTheSameShapeEndInOneTemplate) {
  Feeder f;
  Miner a = make(2);
  Miner item1 = make(2), item2 = make(2);
  f.add(item1, "job 1 started on node alpha", 0, 10);
  f.add(item1, "cache warm", 0);
  f.add(item2, "job 7 started on node beta", 1, 3);
  f.add(item2, "job 8 started on node beta", 1, 20);
  // An offset of 0 means no inherited templates: every template of the item is learned, and is
  // joined or founded in a by search.
  a.merge(std::move(item1), 0);
  a.merge(std::move(item2), 0);

  ASSERT_EQ(a.templates().size(), 2u);
  const Template& job = a.templates()[0];
  // "job 7 ... beta" joins "job 1 ... alpha" and generalises both differing positions. Run 1's
  // first and last come from item 2's times 3 and 20.
  EXPECT_EQ(job.tokens.joined(), "job <*> started on node <*>");
  EXPECT_EQ(job.runs[0].count, 1u);
  EXPECT_EQ(job.runs[1].count, 2u);
  EXPECT_EQ(job.runs[1].first, 3);
  EXPECT_EQ(job.runs[1].last, 20);
  EXPECT_EQ(job.runs[0].example, "job 1 started on node alpha");
  EXPECT_EQ(job.runs[1].example, "job 7 started on node beta");
  EXPECT_EQ(a.templates()[1].tokens.joined(), "cache warm");
}

TEST(Merging, InheritedTemplatesTakeEveryForksGeneralisation) {
  Feeder f;
  Miner a = make();
  f.add(a, "copy file a to host x done");
  Miner base = a.fork();
  Miner fork1 = base.fork(), fork2 = base.fork();
  f.add(fork1, "copy file b to host x done");  // generalises the file
  f.add(fork2, "copy file a to host y done");  // generalises the host
  f.add(fork2, "copy file a to host y done");
  // The offset is the base's template count (1 here), so template 0 of each fork is folded
  // position by position into a's template 0.
  a.merge(std::move(fork1), base.templates().size());
  a.merge(std::move(fork2), base.templates().size());

  ASSERT_EQ(a.templates().size(), 1u);
  EXPECT_EQ(a.templates()[0].tokens.joined(), "copy file <*> to host <*> done");
  EXPECT_EQ(a.templates()[0].wildcards, 2u);
  // fork1 wildcards the file and fork2 the host, so the fold has both wildcards. The example stays
  // a's own first record.
  EXPECT_EQ(a.templates()[0].runs[0].count, 4u);  // 1 of its own, 1 + 2 from the forks
  EXPECT_EQ(a.templates()[0].runs[0].example, "copy file a to host x done");
  // The merged template is found by search on its new tokens.
  Feeder g;
  // The record differs from the original at both wildcard positions, so finding id 0 shows that
  // search sees the folded tokens.
  TokenizedText t;
  g.tok.tokenize("copy file q to host z done", t);
  EXPECT_EQ(a.search(t), TemplateId{0});
}

TEST(Merging, AFullResultSendsLearnedTemplatesToItsOverflowTemplates) {
  Feeder f;
  Miner a = make(2, 2);
  Miner item1 = make(2, 2), item2 = make(2, 2);
  f.add(item1, "alpha one", 0);
  f.add(item1, "beta two three", 0);
  f.add(item2, "alpha one", 1);       // joins item 1's template in A
  // Item 2's table is now full, so "delta five six" goes to item 2's own pool. In a, "gamma four"
  // finds no room after item 1's two templates, so it lands in a's overflow under key 2.
  f.add(item2, "gamma four", 1);      // a third template: A is full
  f.add(item2, "delta five six", 1);  // item 2's own pool
  a.merge(std::move(item1), 0);
  a.merge(std::move(item2), 0);

  ASSERT_EQ(a.templates().size(), 2u);
  EXPECT_EQ(a.templates()[0].runs[1].count, 1u);
  EXPECT_EQ(a.overflowed(), (std::vector<bool>{false, true}));
  ASSERT_EQ(a.overflow().size(), 2u);
  EXPECT_EQ(a.overflow().at(2).runs[1].count, 1u);
  EXPECT_EQ(a.overflow().at(3).runs[1].count, 1u);
  EXPECT_EQ(total(a), 5u);
}

TEST(Merging, OverflowTemplatesOfItemsAreFoldedOrMovedByTokenCount) {
  Feeder f;
  Miner a = make(1, 1);
  Miner item1 = make(1, 1), item2 = make(1, 1);
  f.add(item1, "x y");
  f.add(item1, "p q r");  // item 1's pool: 3 tokens
  f.add(item2, "x y");
  f.add(item2, "k l m");  // item 2's pool: 3 tokens
  f.add(item2, "k l m n");  // and 4 tokens
  a.merge(std::move(item1), 0);
  a.merge(std::move(item2), 0);
  // Pools are keyed by token count. The two 3-token entries fold into key 3 with count 2; the
  // 4-token entry moves to key 4.
  EXPECT_EQ(a.overflow().at(3).runs[0].count, 2u);
  EXPECT_EQ(a.overflow().at(4).runs[0].count, 1u);
  EXPECT_TRUE(a.overflowed()[0]);
  EXPECT_EQ(total(a), 5u);
}

// Counts are never lost, and merging items in plan order gives one answer: the same
// corpus cut into items two ways (plain and based on a first item) keeps every
// record, and a merge of the same items in the same order is reproducible.
TEST(Merging, EveryRecordIsCountedWhateverTheCut) {
  // The fixed seed makes the corpus identical on every call, which the second run() at the end
  // relies on.
  std::mt19937 rng(7);
  const std::vector<std::string> verbs = {"opened", "closed", "moved", "failed"};
  std::vector<std::string> corpus;
  for (int i = 0; i < 3000; ++i) {
    const std::string v = verbs[rng() % verbs.size()];
    switch (rng() % 4) {
      case 0: corpus.push_back("file f" + std::to_string(rng() % 50) + " " + v); break;
      case 1: corpus.push_back("user u" + std::to_string(rng() % 9) + " " + v + " session s" + std::to_string(i)); break;
      case 2: corpus.push_back("shape" + std::to_string(rng() % 300) + " token" + std::to_string(rng() % 3) + " " + v); break;
      default: corpus.push_back(v + " " + v + " " + std::to_string(i) + " end"); break;
    }
  }
  // A limit of 40 forces the pool; 100000 is never reached.
  for (uint64_t max_templates : {uint64_t{40}, uint64_t{100000}}) {
    for (size_t items : {size_t{1}, size_t{3}, size_t{16}}) {
      for (bool based : {false, true}) {
        SCOPED_TRACE(testing::Message() << "max " << max_templates << " items " << items << " based " << based);
        Feeder f;
        // The last item takes the remainder. For example, 3000 / 16 = 187, so items 0 to 14 get
        // 187 records each and item 15 gets 195.
        const size_t per = corpus.size() / items;
        auto cut = [&](size_t k) {
          return std::pair(k * per, k + 1 == items ? corpus.size() : (k + 1) * per);
        };
        auto run = [&] {
          Miner a = make(2, max_templates);
          size_t first = 0;
          std::optional<Miner> base;
          // Based cuts learn the first slice straight into a, then fork it as the base. Every
          // later item starts as a fork of that base and passes the base's template count as the
          // inherited prefix.
          if (based) {
            auto [lo, hi] = cut(0);
            // i % 2 spreads records over both runs.
            for (size_t i = lo; i < hi; ++i) f.add(a, corpus[i], i % 2);
            base.emplace(a.fork());
            first = 1;
          }
          for (size_t k = first; k < items; ++k) {
            Miner item = base ? base->fork() : make(2, max_templates);
            auto [lo, hi] = cut(k);
            for (size_t i = lo; i < hi; ++i) f.add(item, corpus[i], i % 2);
            a.merge(std::move(item), base ? base->templates().size() : 0);
          }
          return a;
        };
        const Miner a = run();
        EXPECT_EQ(total(a), corpus.size());
        // A second identical run, with the same items in the same order, must give the same
        // per-run counts for every template text.
        EXPECT_EQ(counts(a), counts(run()));
        EXPECT_LE(a.templates().size(), max_templates);
      }
    }
  }
}

TEST(Merging, MinersOfDifferentRunCountsAreRefused) {
  Miner a = make(1);
  // Miners whose run counts differ cannot be merged. A 1-run miner given a 2-run item throws
  // logic_error.
  EXPECT_THROW(a.merge(make(2), 0), std::logic_error);
}

}  // namespace
}  // namespace tessera
