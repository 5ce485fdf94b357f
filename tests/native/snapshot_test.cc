// Snapshot and restore: a restored miner is indistinguishable from the one saved (it
// snapshots the same and learns the rest of a stream the same), and every check of a
// hostile snapshot reports its own message.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/miner/snapshot.hpp"

namespace tessera {
namespace {

struct Stream {
  Tokenizer tok = *Tokenizer::build(" =");
  std::vector<std::string> records;

  // Messages of a few dozen shapes with variable parts, some long enough for leaf
  // indexes, some few-constants templates, some with invalid UTF-8.
  explicit Stream(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t shape = rng() % 40;
      std::string r = "svc" + std::to_string(shape % 5) + " op" + std::to_string(shape);
      // Separators that differ between records of a shape in some places only.
      for (uint32_t k = 0; k < 3 + shape % 4; ++k)
        r += (k == shape % 3 && rng() % 2 ? "=w" : " w") + std::to_string(k) +
             (rng() % 4 == 0 ? "x" + std::to_string(rng() % 7) : "");
      if (shape == 3) r += " \xff\xfe";
      if (shape % 11 == 0) r = "a" + std::to_string(rng() % 50) + " b c d e f g";
      records.push_back(std::move(r));
    }
  }
  void feed(Miner& m, size_t from, size_t to, uint32_t run = 0) {
    TokenizedText t;
    for (size_t i = from; i < to; ++i) {
      tok.tokenize(records[i], t);
      m.add(t, run, int64_t(i) - 100, i % 7 == 6 ? std::nullopt : std::optional<Level>(Level(i % 6)), records[i]);
    }
  }
};

MinerParams params(OnFull on_full, uint64_t max_templates, uint64_t max_children = 3, bool separators = false) {
  MinerParams p = *build_params(4, 0.7, max_children, max_templates, on_full);
  p.separators = separators;
  return p;
}

TEST(Snapshot, RestoredMinerContinuesLikeTheOriginal) {
  // Pool and evict, with and without capacity pressure, with and without separators.
  for (OnFull on_full : {OnFull::Pool, OnFull::Evict}) {
    for (uint64_t cap : {1000u, 25u}) {
      for (bool separators : {false, true}) {
      SCOPED_TRACE(testing::Message() << "evict=" << (on_full == OnFull::Evict) << " cap=" << cap
                                      << " separators=" << separators);
      const auto params = [&](OnFull of, uint64_t c) { return ::tessera::params(of, c, 3, separators); };
      Stream s(3000);
      Miner whole(params(on_full, cap), 1);
      s.feed(whole, 0, 3000);
      if (cap == 1000) {  // the stream reaches the indexes the restore rebuilds
        size_t indexed = 0;
        for (const Node& node : whole.nodes()) indexed += node.index != nullptr;
        ASSERT_GT(indexed, 0u);
      }

      Miner first(params(on_full, cap), 1);
      s.feed(first, 0, 1200);
      const MinerSnapshot saved = take_snapshot(first);
      EXPECT_EQ(saved.recency.has_value(), on_full == OnFull::Evict);
      EXPECT_EQ(saved.separators, separators);
      if (separators) {  // some gap differed within a template, most did not
        size_t known = 0, differed = 0;
        for (const SnapshotTemplate& t : saved.templates) {
          ASSERT_EQ(t.gaps.size(), t.tokens.size() + 1);
          for (size_t g = 1; g < t.tokens.size(); ++g) (t.gaps[g].empty() ? differed : known)++;
        }
        EXPECT_GT(differed, 0u);
        EXPECT_GT(known, differed);
      }
      auto restored = restore_miner(saved, params(on_full, cap), 2);
      ASSERT_TRUE(restored.ok()) << restored.error().message();
      Miner& m = **restored;
      EXPECT_EQ(take_snapshot(m), saved);
      EXPECT_EQ(m.watermark(), saved.templates.size());
      EXPECT_EQ(m.clock(), saved.templates.size());
      for (const Template& t : m.templates()) EXPECT_EQ(t.runs.size(), 2u);

      // Fed the rest, it ends where the miner that saw the whole stream ends.
      s.feed(m, 1200, 3000, 1);
      EXPECT_EQ(take_snapshot(m), take_snapshot(whole));
      // Matching without learning agrees too (leaf and per-length indexes rebuilt).
      TokenizedText t;
      for (size_t i = 0; i < 3000; i += 7) {
        s.tok.tokenize(s.records[i], t);
        EXPECT_EQ(m.search(t), whole.search(t)) << s.records[i];
      }
      }
    }
  }
}

TEST(Snapshot, SeparatorsAreKeptOnlyByAMinerThatTracksThem) {
  Stream s(300);
  Miner tracking(params(OnFull::Pool, 1000, 3, true), 1);
  s.feed(tracking, 0, 300);
  const MinerSnapshot saved = take_snapshot(tracking);
  // Restored without tracking, the gaps are dropped and the snapshot says so.
  MinerSnapshot dropped = take_snapshot(**restore_miner(saved, params(OnFull::Pool, 1000), 1));
  EXPECT_FALSE(dropped.separators);
  for (const SnapshotTemplate& t : dropped.templates) EXPECT_EQ(t.gaps.size(), 0u);
  // A snapshot without them (an older state) restored by a tracking miner: nothing is
  // known until a template counts a record, which gives it that record's gaps.
  auto relearning = restore_miner(dropped, params(OnFull::Pool, 1000, 3, true), 1);
  ASSERT_TRUE(relearning.ok());
  Miner& m = **relearning;
  EXPECT_TRUE(take_snapshot(m).separators);
  for (const Template& t : m.templates()) EXPECT_EQ(t.gaps.size(), 0u);
  s.feed(m, 0, 300);
  size_t counted = 0;
  for (const Template& t : m.templates()) {
    if (t.runs[0].count == 0) continue;
    ++counted;
    EXPECT_EQ(t.gaps.size(), t.tokens.size() + 1);
  }
  EXPECT_GT(counted, 10u);
}

TEST(Snapshot, PoolStateRestoredForEvictionUsesIdsAsTicks) {
  Stream s(200);
  Miner pool(params(OnFull::Pool, 1000), 1);
  s.feed(pool, 0, 200);
  const MinerSnapshot saved = take_snapshot(pool);
  ASSERT_FALSE(saved.recency);
  auto restored = restore_miner(saved, params(OnFull::Evict, 1000), 1);
  ASSERT_TRUE(restored.ok());
  for (size_t id = 0; id < (*restored)->templates().size(); ++id) EXPECT_EQ((*restored)->templates()[id].tick, id);
  const MinerSnapshot again = take_snapshot(**restored);
  ASSERT_TRUE(again.recency);
  for (size_t id = 0; id < again.recency->size(); ++id) EXPECT_EQ((*again.recency)[id], id);
}

// A small valid snapshot: depth 4, so a root of n tokens has min(n - 1, 1) levels.
MinerSnapshot small() {
  MinerSnapshot s;
  s.depth = 4;
  s.threshold_micro = 500000;
  s.max_children = 3;
  s.max_templates = 10;
  auto tmpl = [](std::vector<std::string> toks) {
    SnapshotTemplate t;
    t.tokens = TokenSeq::of(toks);
    t.count = 2;
    return t;
  };
  s.templates = {tmpl({"a", "b"}), tmpl({"<*>", "c"}), tmpl({})};
  // node 0: root of 2 tokens; node 1: leaf under "a"; node 2: leaf under "x";
  // node 3: root and leaf of 0 tokens.
  s.nodes = {SnapshotNode{{{"a", 1}, {"x", 2}}, {}}, SnapshotNode{{}, {0}}, SnapshotNode{{}, {1}},
             SnapshotNode{{}, {2}}};
  s.roots = {{0, 3}, {2, 0}};
  SnapshotTemplate o = tmpl({"<*>", "<*>", "<*>"});
  s.overflow = {{3, o}};
  s.recency = std::vector<uint32_t>{2, 0, 1};
  return s;
}

// Saved affixes of (stored word, prefix, suffix) per position; an empty word with no
// lengths knows nothing.
Affixes affixes(const std::vector<std::tuple<std::string, uint32_t, uint32_t>>& at) {
  Affixes a;
  for (const auto& [word, prefix, suffix] : at) {
    a.words.push(word);
    const bool known = !word.empty() || prefix || suffix;
    a.facts.push_back(known ? AffixFacts{.prefix = prefix, .suffix = suffix, .shortest = 5, .kind = AffixFacts::kWords}
                            : AffixFacts{});
  }
  return a;
}

TEST(Snapshot, RestoreChecksInOrder) {
  const MinerParams p = *build_params(4, 0.5, 3, 10, OnFull::Evict);
  ASSERT_TRUE(restore_miner(small(), p, 1).ok());

  struct Case {
    const char* message;
    std::function<void(MinerSnapshot&)> damage;
    size_t runs = 1;
  };
  const Case cases[] = {
      {"at least one run is needed", [](MinerSnapshot&) {}, 0},
      {"a template has an empty token", [](MinerSnapshot& s) { s.templates[1].tokens = TokenSeq::of(std::vector<std::string>{"", "c"}); }},
      {"a template's separators do not fit its tokens",
       [](MinerSnapshot& s) { s.templates[1].gaps = TokenSeq::of(std::vector<std::string>{"[", "]"}); }},
      {"a template's separators do not fit its tokens",
       [](MinerSnapshot& s) { s.overflow[0].second.gaps = TokenSeq::of(std::vector<std::string>{""}); }},
      // Affixes: one summary per token, known only at a "<*>", its stored word exactly
      // its prefix and suffix (the lengths index into it).
      {"a template's affixes do not fit its tokens",
       [](MinerSnapshot& s) { s.templates[1].affixes = affixes({{"et", 2, 0}}); }},
      {"a template's affixes do not fit its tokens",
       [](MinerSnapshot& s) { s.templates[1].affixes = affixes({{"et", 2, 0}, {"c", 1, 0}}); }},
      {"a template's affixes do not fit its tokens",
       [](MinerSnapshot& s) { s.templates[1].affixes = affixes({{"et", 3, 0}, {"", 0, 0}}); }},
      {"a template's affixes do not fit its tokens",
       [](MinerSnapshot& s) { s.overflow[0].second.affixes = affixes({{"", 0, 0}, {"x", 0, 0}, {"", 0, 0}}); }},
      {"the roots are not ordered by length", [](MinerSnapshot& s) { std::swap(s.roots[0], s.roots[1]); }},
      {"a root points outside the nodes", [](MinerSnapshot& s) { s.roots[1].second = 4; }},
      {"a node is reached twice", [](MinerSnapshot& s) { s.nodes[0].children[1].second = 1; }},
      {"an inner node holds templates", [](MinerSnapshot& s) { s.nodes[0].templates = {0}; }},
      {"a node has more children than max_children",
       [](MinerSnapshot& s) {
         s.nodes[0].children = {{"a", 1}, {"b", 4}, {"c", 5}, {"x", 2}};
         s.nodes.resize(6);
       }},
      {"a leaf has children", [](MinerSnapshot& s) { s.nodes[1].children = {{"q", 2}}; }},
      {"the children of a node are not ordered by token", [](MinerSnapshot& s) { std::swap(s.nodes[0].children[0], s.nodes[0].children[1]); }},
      {"a child has an empty token", [](MinerSnapshot& s) { s.nodes[0].children[0].first = ""; }},
      {"a token with a digit is a child of its own", [](MinerSnapshot& s) { s.nodes[0].children[1].first = "x1"; }},
      {"a leaf points to a template that does not exist", [](MinerSnapshot& s) { s.nodes[2].templates = {3}; }},
      {"a template is in two leaves", [](MinerSnapshot& s) { s.nodes[1].templates = {0, 0}; }},
      {"a template is in a leaf of another length", [](MinerSnapshot& s) { s.nodes[3].templates = {2, 1}; s.nodes[2].templates = {}; }},
      {"a template does not follow the path of its leaf",
       [](MinerSnapshot& s) { s.templates[1].tokens = TokenSeq::of(std::vector<std::string>{"y", "c"}); }},
      {"a child points outside the nodes", [](MinerSnapshot& s) { s.nodes[0].children[1].second = 9; }},
      {"a node cannot be reached from a root", [](MinerSnapshot& s) { s.nodes.emplace_back(); }},
      {"a template is in no leaf", [](MinerSnapshot& s) { s.nodes[2].templates = {}; }},
      {"the overflow templates are not ordered by length",
       [](MinerSnapshot& s) { s.overflow.push_back(s.overflow[0]); }},
      {"an overflow template is not made of wildcards of its length", [](MinerSnapshot& s) { s.overflow[0].first = 2; }},
      {"a link points outside the templates", [](MinerSnapshot& s) { s.links = {{0, 3}}; }},
      {"the links are not ordered by template", [](MinerSnapshot& s) { s.links = {{1, 0}, {0, 2}}; }},
      {"a template links to itself", [](MinerSnapshot& s) { s.links = {{1, 1}}; }},
      {"a link leads to a template that has a link", [](MinerSnapshot& s) { s.links = {{0, 1}, {1, 2}}; }},
      {"2 recency ranks for 3 templates", [](MinerSnapshot& s) { s.recency->pop_back(); }},
      {"the recency ranks are not a permutation of the templates", [](MinerSnapshot& s) { (*s.recency)[0] = 0; }},
      {"3 templates exceed max_templates 2",
       [](MinerSnapshot& s) { s.max_templates = 2; }},
  };
  for (const Case& c : cases) {
    MinerSnapshot s = small();
    c.damage(s);
    MinerParams q = p;
    q.max_templates = s.max_templates;
    auto r = restore_miner(s, q, c.runs);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), std::string("invalid miner state: ") + c.message);
  }

  // A wildcard template token under a literal key is fine; a literal under another
  // literal key is not (above).
  MinerSnapshot s = small();
  s.templates[0].tokens = TokenSeq::of(std::vector<std::string>{"<*>", "b"});
  EXPECT_TRUE(restore_miner(s, p, 1).ok());

  // Parameters are compared before anything else is looked at.
  MinerParams other = p;
  other.threshold_micro = 500001;
  auto r = restore_miner(s, other, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kOtherParameters);
}

}  // namespace
}  // namespace tessera
