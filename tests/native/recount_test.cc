// Counting against a finished miner: matching of both modes checked against a
// brute-force walk over every template of a miner that generalised, pooled or
// evicted, as mined and as restored from its snapshot (a saved state), and with its
// indexes built while it still learns; the accumulator checked against a brute-force assignment of every record;
// partial accumulators merged in plan order against one sequential count; Freeze
// counted; Rank for values.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/freeze.hpp"
#include "core/miner/recount.hpp"
#include "core/miner/search.hpp"
#include "core/miner/snapshot.hpp"

namespace tessera {
namespace {

struct Record {
  std::string text;
  uint32_t run;
  std::optional<int64_t> time;
  std::optional<Level> level;
};

// Records made of a few dozen message shapes with variable parts (numbers, which the
// tree treats as wildcards, and words), plus some noise: enough templates per token
// count for the per-length indexes and large leaves, and templates that generalise.
std::vector<Record> make_records(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = {"user", "disk", "open", "closed", "port", "from", "to", "error",
                                          "job",  "ok",   "slow", "retry",  "host", "db",   "cache"};
  std::vector<std::vector<std::string>> shapes;
  for (int s = 0; s < 60; ++s) {
    std::vector<std::string> shape(1 + rng() % 8);
    for (auto& tok : shape) tok = rng() % 4 == 0 ? "w" + std::to_string(rng() % 40) : words[rng() % words.size()];
    shapes.push_back(std::move(shape));
  }
  std::vector<Record> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<std::string> toks = shapes[rng() % shapes.size()];
    const int variable = static_cast<int>(rng() % 3);
    for (int v = 0; v < variable; ++v) {
      std::string& tok = toks[rng() % toks.size()];
      tok = rng() % 2 ? std::to_string(rng() % 1000) : "v" + std::to_string(rng() % 30);
    }
    if (rng() % 25 == 0) toks.push_back("x" + std::to_string(rng() % 5));
    std::string text;
    for (const auto& t : toks) text += (text.empty() ? "" : " ") + t;
    const uint64_t r = rng();
    out.push_back({std::move(text), static_cast<uint32_t>(r % 2),
                   r % 3 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 100000) - 500),
                   r % 7 == 6 ? std::nullopt : std::optional<Level>(static_cast<Level>(r % 7))});
  }
  return out;
}

struct Tokenized {
  std::vector<TokenizedText> tokens;
};

Tokenized tokenize_all(const std::vector<Record>& records) {
  const Tokenizer tok = *Tokenizer::build(" ");
  Tokenized out;
  for (const Record& r : records) {
    out.tokens.emplace_back();
    tok.tokenize(r.text, out.tokens.back());
  }
  return out;
}

uint64_t score_of(const Template& t, const TokenizedText& r) {
  uint64_t s = 0;
  for (size_t i = 0; i < r.size(); ++i) s += !t.tokens.is_wildcard(i) && t.tokens[i] == r.token(i);
  return s;
}

bool fits_exactly(const Template& t, const TokenizedText& r) {
  for (size_t i = 0; i < r.size(); ++i)
    if (!t.tokens.is_wildcard(i) && t.tokens[i] != r.token(i)) return false;
  return true;
}

// Every template of the record's token count, in id order: the preferred qualifying
// one (higher score, more wildcards, lower id).
std::optional<TemplateId> best_similar_of_all(const Miner& m, const TokenizedText& r) {
  const uint64_t n = r.size();
  const uint64_t required = (n * m.params().threshold_micro + 999999) / 1000000;
  std::optional<TemplateId> best;
  uint64_t best_score = 0;
  for (TemplateId id = 0; id < m.templates().size(); ++id) {
    const Template& t = m.templates()[id];
    if (t.tokens.size() != n) continue;
    const uint64_t s = score_of(t, r);
    if (s < required) continue;
    if (!best || s > best_score || (s == best_score && t.wildcards > m.templates()[*best].wildcards)) {
      best = id;
      best_score = s;
    }
  }
  return best;
}

// The fitting template with the fewest wildcards, the lower id on ties.
std::optional<TemplateId> best_exact_of_all(const Miner& m, const TokenizedText& r) {
  std::optional<TemplateId> best;
  for (TemplateId id = 0; id < m.templates().size(); ++id) {
    const Template& t = m.templates()[id];
    if (t.tokens.size() != r.size() || !fits_exactly(t, r)) continue;
    if (!best || t.wildcards < m.templates()[*best].wildcards) best = id;
  }
  return best;
}

// The reference answer of similar matching: the template the learning search finds
// on the tree path, else the best of every template of the count.
std::optional<TemplateId> similar_reference(const Miner& m, const TokenizedText& r) {
  if (auto found = m.search(r)) return found;
  return best_similar_of_all(m, r);
}

std::optional<TemplateId> reference(const Miner& m, const TokenizedText& r, bool exact) {
  return exact ? best_exact_of_all(m, r) : similar_reference(m, r);
}

struct MinerCase {
  const char* name;
  uint64_t depth;
  double sim_th;
  uint64_t max_children;
  uint64_t max_templates;
  OnFull on_full;
};

// Generalising, crowded narrow trees, a full pool, eviction, no generalisation, and
// everything joining at sim_th 0.
const MinerCase kMinerCases[] = {
    {"generalising", 4, 0.4, 100, 100000, OnFull::Pool},
    {"narrow tree", 5, 0.5, 3, 100000, OnFull::Pool},
    {"pooled", 4, 0.6, 100, 25, OnFull::Pool},
    {"evicted", 4, 0.6, 100, 25, OnFull::Evict},
    {"strict", 3, 1.0, 100, 100000, OnFull::Pool},
    {"all join", 4, 0.0, 100, 100000, OnFull::Pool},
};

Miner mine_all(const MinerCase& c, const std::vector<Record>& records, const Tokenized& tokens, size_t upto) {
  Miner m(*build_params(c.depth, c.sim_th, c.max_children, c.max_templates, c.on_full), 2);
  for (size_t i = 0; i < upto; ++i)
    m.add(tokens.tokens[i], records[i].run, records[i].time, records[i].level, records[i].text);
  return m;
}

// A miner as a saved state brings it back: restored from its snapshot, with the tree
// and leaf indexes rebuilt from the final tokens and the per-length ones not built.
std::unique_ptr<Miner> restored(const Miner& m) {
  auto r = restore_miner(take_snapshot(m), m.params(), m.run_count());
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : nullptr;
}

// Matching of both modes against the brute-force walk, and the per-length fallback's
// indexed selection against the linear one, for every record.
void expect_matching_as_brute_force(const Miner& m, const std::vector<Record>& records, const Tokenized& tokens) {
  size_t similar_unmatched = 0, exact_unmatched = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const TokenizedText& r = tokens.tokens[i];
    bool matched[2] = {false, false};
    for (bool exact : {false, true}) {
      const MatchOutcome got = match(m, r, exact);
      const auto want = reference(m, r, exact);
      ASSERT_EQ(got.matched, want.has_value()) << records[i].text << (exact ? " exact" : " similar");
      if (want) {
        ASSERT_EQ(got.id, *want) << records[i].text << (exact ? " exact" : " similar");
      }
      EXPECT_EQ(got.tokens, r.size());
      matched[exact] = got.matched;
    }
    // Whatever fits exactly also qualifies by similarity (a mined template keeps at
    // least `required` constants), so exact never leaves fewer records unmatched.
    EXPECT_TRUE(matched[0] || !matched[1]) << records[i].text;
    similar_unmatched += !matched[0];
    exact_unmatched += !matched[1];

    const uint64_t n = r.size();
    const uint64_t required = required_score(n, m.params().threshold_micro);
    PerLength* entry = m.per_length(n);
    if (entry && m.by_length(n).size() >= kLeafIndexThreshold && required > 0) {
      const auto indexed = select_indexed(m, m.per_length_index(n, *entry), r, required);
      const auto linear = select_linear(m, std::span<const TemplateId>(m.by_length(n)), r, required);
      ASSERT_EQ(indexed, linear) << records[i].text;
      ASSERT_EQ(linear, best_similar_of_all(m, r)) << records[i].text;
    }
  }
  EXPECT_LE(similar_unmatched, exact_unmatched);
}

TEST(Recount, MatchingAgreesWithBruteForceOverMinedAndRestoredMiners) {
  const std::vector<Record> records = make_records(11, 3000);
  const Tokenized tokens = tokenize_all(records);
  for (const MinerCase& c : kMinerCases) {
    SCOPED_TRACE(c.name);
    // Learn from the first half; match every record, so that half of them were never
    // seen by the miner.
    const Miner m = mine_all(c, records, tokens, records.size() / 2);
    if (c.on_full == OnFull::Evict) {
      ASSERT_GT(m.evicted()[0] + m.evicted()[1], 0u);
    }
    if (c.max_templates < 1000) {
      ASSERT_FALSE(m.overflow().empty());
    }
    {
      SCOPED_TRACE("mined");
      expect_matching_as_brute_force(m, records, tokens);
    }
    const auto back = restored(m);
    ASSERT_TRUE(back);
    SCOPED_TRACE("restored");
    expect_matching_as_brute_force(*back, records, tokens);
    // The same templates under the same ids: a state matches as the miner it was.
    for (size_t i = 0; i < records.size(); ++i)
      for (bool exact : {false, true}) {
        const MatchOutcome a = match(m, tokens.tokens[i], exact), b = match(*back, tokens.tokens[i], exact);
        ASSERT_EQ(std::pair(a.matched, a.id), std::pair(b.matched, b.id)) << records[i].text;
      }
  }
}

TEST(Recount, IndexesBuiltWhileTheMinerLearnsStayInStep) {
  // Matching builds the per-length indexes; learning goes on afterwards (as a
  // NativeMiner may), inserting, generalising (templates dropping to 3 constants or
  // fewer, or to none at sim_th 0) and evicting. After every batch both modes still
  // give the brute-force answer.
  const std::vector<Record> records = make_records(17, 2400);
  const Tokenized tokens = tokenize_all(records);
  for (const MinerCase& c : kMinerCases) {
    SCOPED_TRACE(c.name);
    Miner m(*build_params(c.depth, c.sim_th, c.max_children, c.max_templates, c.on_full), 2);
    for (size_t begin = 0; begin < records.size(); begin += 400) {
      for (size_t i = begin; i < begin + 400; ++i)
        m.add(tokens.tokens[i], records[i].run, records[i].time, records[i].level, records[i].text);
      SCOPED_TRACE(begin);
      expect_matching_as_brute_force(m, records, tokens);
    }
  }
}

// The statistics of one run as a brute-force assignment builds them.
struct Expected {
  std::map<TemplateId, std::vector<RunStats>> templates;
  std::map<uint64_t, std::vector<RunStats>> unmatched;
};

Expected assign_by_brute_force(const Miner& m, const std::vector<Record>& records, const Tokenized& tokens,
                               bool exact) {
  Expected e;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& rec = records[i];
    const auto id = reference(m, tokens.tokens[i], exact);
    auto& runs = id ? e.templates[*id] : e.unmatched[tokens.tokens[i].size()];
    if (runs.empty()) runs.resize(2);
    RunStats& s = runs[rec.run];
    ++s.count;
    if (rec.time) {
      s.first = std::min(s.first, *rec.time);
      s.last = std::max(s.last, *rec.time);
    }
    if (rec.level) ++s.levels.n[static_cast<size_t>(*rec.level)];
    if (!s.example) s.example = rec.text;
  }
  return e;
}

void expect_counts(const CountAccumulator& acc, const Expected& want) {
  std::vector<TemplateId> ids;
  for (const auto& [id, runs] : want.templates) {
    ids.push_back(id);
    const auto got = acc.template_runs(id);
    ASSERT_EQ(got.size(), runs.size()) << "template " << id;
    for (size_t r = 0; r < runs.size(); ++r) EXPECT_EQ(got[r], runs[r]) << "template " << id << " run " << r;
  }
  EXPECT_EQ(acc.counted_ids(), ids);
  EXPECT_EQ(acc.unmatched(), want.unmatched);
}

TEST(Recount, CountsEqualABruteForceAssignmentAndMergeInPlanOrder) {
  const std::vector<Record> records = make_records(23, 2500);
  const Tokenized tokens = tokenize_all(records);
  std::mt19937_64 rng(5);
  for (const MinerCase& c : kMinerCases) {
    SCOPED_TRACE(c.name);
    // The finished miner of the whole stream, as recount sees it; and restored, as
    // matching a saved state sees it.
    const Miner mined = mine_all(c, records, tokens, records.size());
    const auto back = restored(mined);
    ASSERT_TRUE(back);
    for (const auto& [m, exact] : {std::pair<const Miner&, bool>{mined, false}, {mined, true}, {*back, false},
                                   {*back, true}}) {
      SCOPED_TRACE(exact ? "exact" : "similar");
      SCOPED_TRACE(&m == &mined ? "mined" : "restored");
      CountAccumulator whole(exact, 2);
      for (size_t i = 0; i < records.size(); ++i)
        whole.count(m, tokens.tokens[i], records[i].run, records[i].time, records[i].level, records[i].text);
      const Expected want = assign_by_brute_force(m, records, tokens, exact);
      expect_counts(whole, want);

      // Items of random sizes (some empty), each counted into its own accumulator
      // and merged in plan order: the same counts, first examples included.
      CountAccumulator merged(exact, 2);
      for (size_t begin = 0; begin < records.size();) {
        const size_t end = std::min(records.size(), begin + rng() % 400);
        CountAccumulator part(exact, 2);
        for (size_t i = begin; i < end; ++i)
          part.count(m, tokens.tokens[i], records[i].run, records[i].time, records[i].level, records[i].text);
        merged.merge(std::move(part));
        begin = end;
      }
      expect_counts(merged, want);
    }
  }
}

TEST(Recount, RecordsOfAFinishedMinerAllFitWithoutPoolOrEviction) {
  // Every record that joined or created a template still qualifies for it at the end
  // (a template keeps at least `required` of the constants each member matched), so a
  // recount of the very stream the miner learned leaves nothing unmatched unless
  // templates went to the pool or were evicted.
  const std::vector<Record> records = make_records(41, 3000);
  const Tokenized tokens = tokenize_all(records);
  for (const MinerCase& c : kMinerCases) {
    SCOPED_TRACE(c.name);
    // Counted against the state saved from it, as match_state counts.
    const auto m = restored(mine_all(c, records, tokens, records.size()));
    ASSERT_TRUE(m);
    CountAccumulator acc(false, 2);
    for (size_t i = 0; i < records.size(); ++i)
      acc.count(*m, tokens.tokens[i], records[i].run, records[i].time, records[i].level, records[i].text);
    uint64_t total = 0, unmatched = 0;
    for (TemplateId id : acc.counted_ids())
      for (const RunStats& s : acc.template_runs(id)) total += s.count;
    for (const auto& [n, runs] : acc.unmatched())
      for (const RunStats& s : runs) unmatched += s.count;
    EXPECT_EQ(total + unmatched, records.size());
    if (c.max_templates >= records.size()) {
      EXPECT_EQ(unmatched, 0u);
    } else {
      EXPECT_GT(unmatched, 0u);
    }
  }
}

TEST(Recount, MergeKeepsTheEarlierExampleAndFoldsEveryField) {
  const Tokenizer tok = *Tokenizer::build(" ");
  Miner m(*build_params(4, 0.5, 100, 100, OnFull::Pool), 2);
  TokenizedText t;
  tok.tokenize("disk sda full", t);
  m.add(t, 0, std::nullopt, std::nullopt, "disk sda full");
  TokenizedText other;
  tok.tokenize("a b c d e f", other);

  CountAccumulator early(false, 2), late(false, 2);
  early.count(m, t, 0, 50, Level::Info, "early");
  late.count(m, t, 0, 10, Level::Error, "late");
  late.count(m, t, 1, std::nullopt, std::nullopt, "late run 1");
  late.count(m, other, 1, 7, Level::Trace, "no fit");
  early.merge(std::move(late));

  const auto runs = early.template_runs(0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].count, 2u);
  EXPECT_EQ(runs[0].example, "early");
  EXPECT_EQ((std::pair{runs[0].first, runs[0].last}), (std::pair<int64_t, int64_t>{10, 50}));
  EXPECT_EQ(runs[0].levels.n[2] + runs[0].levels.n[4], 2u);
  // Run 1 had nothing in the earlier part: the later part's stats move over whole.
  EXPECT_EQ(runs[1].count, 1u);
  EXPECT_EQ(runs[1].example, "late run 1");
  ASSERT_EQ(early.unmatched().count(6), 1u);
  EXPECT_EQ(early.unmatched().at(6)[1].example, "no fit");
  EXPECT_EQ(unmatched_counts(early), (std::vector<std::vector<std::pair<uint64_t, uint64_t>>>{{}, {{6, 1}}}));
}

TEST(Recount, FreezeCountedReportsCountedTemplatesAndUnmatchedAsWildcards) {
  const Tokenizer tok = *Tokenizer::build(" ");
  // One template fits, one is never hit, and one record went to the pool while
  // mining (max_templates 2), setting run 0's overflow flag.
  Miner m(*build_params(4, 0.5, 100, 2, OnFull::Pool), 3);
  std::vector<std::string> texts = {"disk sda full", "user ann logged in", "cpu hot", "a b c d e", "p q r s t",
                                    "x y z w v"};
  std::vector<TokenizedText> toks(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) tok.tokenize(texts[i], toks[i]);
  m.add(toks[0], 0, std::nullopt, std::nullopt, texts[0]);
  m.add(toks[1], 0, std::nullopt, std::nullopt, texts[1]);
  m.add(toks[2], 0, std::nullopt, std::nullopt, texts[2]);
  ASSERT_TRUE(m.overflowed()[0]);

  CountAccumulator acc(false, 3);
  acc.count(m, toks[0], 1, std::nullopt, std::nullopt, texts[0]);
  acc.count(m, toks[3], 2, std::nullopt, std::nullopt, texts[3]);  // 5 tokens, no template
  acc.count(m, toks[4], 2, std::nullopt, std::nullopt, texts[4]);
  acc.count(m, toks[2], 1, std::nullopt, std::nullopt, texts[2]);  // pooled while mining: fits nothing
  const CountedTemplates frozen = freeze_counted(m, std::move(acc));

  std::vector<std::pair<std::string, uint64_t>> got;
  for (const FrozenTemplate& f : frozen.templates) got.emplace_back(f.text, f.total());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"<*> <*> <*> <*> <*>", 2}, {"<*> <*>", 1}, {"disk sda full", 1}}));
  EXPECT_EQ(frozen.templates[0].runs[2].example, "a b c d e");
  // The miner's flag for run 0, and runs 1 and 2 for their unmatched records.
  EXPECT_EQ(frozen.overflowed, (std::vector<bool>{true, true, true}));
}

TEST(Recount, RankForValuesOrdersByTotalThenTokens) {
  const Tokenizer tok = *Tokenizer::build(" ");
  Miner m(*build_params(3, 1.0, 100, 100, OnFull::Pool), 2);
  auto add = [&](const std::string& text, uint32_t run, int times) {
    TokenizedText t;
    tok.tokenize(text, t);
    for (int i = 0; i < times; ++i) m.add(t, run, std::nullopt, std::nullopt, text);
  };
  // Ids in creation order; totals sum both runs. Among the totals of 5: token "a"
  // before "a\x1f" before "a!" (byte-wise, a proper prefix first), so "a z" comes
  // before "a\x1f" although its joined text would not (" " is above "\x1f"); and the
  // sequence "a" before "a z".
  add("b x", 0, 5);      // 0
  add("a x", 0, 9);      // 1
  add("a z", 1, 5);      // 2
  add("a! x", 0, 2);     // 3, with run 1 below
  add("a! x", 1, 3);
  add("a\x1f", 1, 5);    // 4
  add("a", 0, 5);        // 5
  ASSERT_EQ(m.templates().size(), 6u);
  struct Case {
    uint64_t n;
    std::vector<TemplateId> want;
  };
  const Case cases[] = {
      {0, {}},
      {2, {1, 5}},
      {100, {1, 5, 2, 4, 3, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(rank_for_values(m, c.n), c.want) << c.n;
}

}  // namespace
}  // namespace tessera
