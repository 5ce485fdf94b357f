// Learning: tree descent and insert rules, selection and its tie-breaks, template
// update, run counters, and indexed selection checked against the linear walk.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "core/miner/model.hpp"
#include "core/miner/search.hpp"

namespace tessera {
namespace {

struct Fixture {
  Tokenizer tok = *Tokenizer::build(" ");
  std::deque<std::string> texts;  // keeps record bytes alive; growing never moves them

  TokenizedText tokens(std::string text) {
    texts.push_back(std::move(text));
    TokenizedText t;
    tok.tokenize(texts.back(), t);
    return t;
  }
  void add(Miner& m, const std::string& text, uint32_t run = 0,
           std::optional<int64_t> time = std::nullopt, std::optional<Level> level = std::nullopt) {
    m.add(tokens(text), run, time, level, text);
  }

  // Adds `text` through the add that cuts tokens only when it reads them, from a
  // buffer of exactly the text and `pad` junk bytes after it, into the same scratch
  // tokens each time (as the mining step does).
  std::deque<std::unique_ptr<char[]>> buffers;
  TokenizedText scratch;
  void add_uncut(Miner& m, std::string_view text, size_t pad, const Tokenizer& by, std::mt19937_64& rng) {
    buffers.push_back(std::make_unique<char[]>(text.size() + pad));
    char* b = buffers.back().get();
    std::copy(text.begin(), text.end(), b);
    for (size_t i = 0; i < pad; ++i) b[text.size() + i] = static_cast<char>(rng());
    m.add(std::string_view(b, text.size()), text.size() + pad, by, scratch, 0, std::nullopt, std::nullopt, text);
  }
};

// Each template's text and count in run 0, in template order.
std::vector<std::pair<std::string, uint64_t>> summary(const Miner& m) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& t : m.templates()) out.emplace_back(t.tokens.joined(), t.runs[0].count);
  return out;
}

MinerParams params(uint64_t depth, double sim_th, uint64_t max_children = 100,
                   uint64_t max_templates = 1000, OnFull on_full = OnFull::Pool) {
  return *build_params(depth, sim_th, max_children, max_templates, on_full);
}

std::vector<std::string> texts_of(const Miner& m) {
  std::vector<std::string> out;
  for (const auto& t : m.templates()) out.push_back(t.tokens.joined());
  return out;
}

// Child keys of a node, sorted.
std::vector<std::string> keys(const Miner& m, NodeIndex node) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.nodes()[node].children) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MinerAdd, SimilarRecordsGeneraliseOneTemplate) {
  for (uint64_t depth : {4, 5}) {
    Fixture f;
    Miner m(params(depth, 0.5), 1);
    f.add(m, "port 8080 open");
    f.add(m, "port 9090 open");
    EXPECT_EQ(texts_of(m), std::vector<std::string>{"port <*> open"}) << depth;
    EXPECT_EQ(m.templates()[0].wildcards, 1u);
    EXPECT_EQ(m.templates()[0].runs[0].count, 2u);
    const NodeIndex root = m.root(3).value();
    ASSERT_EQ(keys(m, root), std::vector<std::string>{"port"});
    if (depth == 5) {
      // The second level is keyed by the digit token: only "<*>" is ever created.
      EXPECT_EQ(keys(m, m.nodes()[root].children.at("port")), std::vector<std::string>{"<*>"});
    }
  }
}

TEST(MinerAdd, EmptyRecordHasItsOwnRootAndTemplate) {
  Fixture f;
  Miner m(params(4, 0.4), 1);
  f.add(m, "");
  f.add(m, "   ");
  f.add(m, "a");
  ASSERT_EQ(m.templates().size(), 2u);
  EXPECT_EQ(m.templates()[0].tokens.size(), 0u);
  EXPECT_EQ(m.templates()[0].runs[0].count, 2u);
  EXPECT_EQ(m.nodes()[m.root(0).value()].templates, std::vector<TemplateId>{0});
}

TEST(MinerAdd, ThresholdOneNeverGeneralises) {
  Fixture f;
  Miner m(params(4, 1.0), 1);
  f.add(m, "a b c");
  f.add(m, "a b d");
  f.add(m, "a b c");
  EXPECT_EQ(texts_of(m), (std::vector<std::string>{"a b c", "a b d"}));
  EXPECT_EQ(m.templates()[0].runs[0].count, 2u);

  // A template that holds a literal "<*>" (a mask rule can produce one) cannot score
  // the full count, so it is never joined again.
  f.add(m, "a <*> c");
  f.add(m, "a <*> c");
  EXPECT_EQ(texts_of(m), (std::vector<std::string>{"a b c", "a b d", "a <*> c", "a <*> c"}));
  EXPECT_EQ(m.templates()[2].wildcards, 1u);
}

TEST(MinerSearch, PreferenceScoreThenWildcardsThenOlder) {
  // depth 3: the root of a token count is its only leaf, so every template competes.
  struct Case {
    std::vector<std::string> templates;
    std::string record;
    double sim_th;
    std::optional<TemplateId> want;
  };
  const Case cases[] = {
      // Higher score wins over more wildcards.
      {{"a <*> <*> d", "a b c x"}, "a b c d", 0.5, 1},
      // Equal score 2: two wildcards beat one.
      {{"a b x y", "a <*> <*> d", "a b <*> w"}, "a b c d", 0.5, 1},
      // Equal score and wildcards: the older.
      {{"a <*> x d", "a <*> y d"}, "a b c d", 0.5, 0},
      // Nobody reaches ceil(4 * 0.6) = 3.
      {{"a b x y", "a <*> <*> d"}, "a b c d", 0.6, std::nullopt},
      // Threshold 0: everything qualifies, the best still wins.
      {{"x y z w", "a <*> <*> <*>"}, "a b c d", 0.0, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    Miner m(params(3, c.sim_th), 1);
    for (const auto& t : c.templates) {
      Template tpl;
      auto tt = f.tokens(t);
      for (size_t i = 0; i < tt.size(); ++i) {
        tpl.tokens.push(tt.token(i));
        tpl.wildcards += tt.token(i) == kWildcard;
      }
      tpl.runs.resize(1);
      ASSERT_TRUE(m.insert(std::move(tpl)).has_value());
    }
    EXPECT_EQ(m.search(f.tokens(c.record)), c.want) << c.record << " vs " << c.templates[0];
  }
}

TEST(MinerInsert, ChildrenRules) {
  Fixture f;
  // max_children 1: only "<*>" at every level; one leaf per token count.
  Miner one(params(6, 1.0, 1), 1);
  for (const char* t : {"a b c d e", "x y z w v", "a y c q e"}) f.add(one, t);
  const NodeIndex root = one.root(5).value();
  EXPECT_EQ(keys(one, root), std::vector<std::string>{"<*>"});
  EXPECT_EQ(one.templates().size(), 3u);
  NodeIndex node = root;
  for (int i = 0; i < 3; ++i) node = one.nodes()[node].children.at("<*>");
  EXPECT_EQ(one.nodes()[node].templates.size(), 3u);

  // max_children 3: two literal keys, then the third place goes to "<*>", and later
  // new keys descend into it. A digit token never makes a literal child.
  Miner three(params(4, 1.0, 3), 1);
  for (const char* t : {"k1x a", "a b", "c d", "e f", "g h"}) f.add(three, t);
  EXPECT_EQ(keys(three, three.root(2).value()), (std::vector<std::string>{"<*>", "a", "c"}));
  const NodeIndex star = three.nodes()[three.root(2).value()].children.at("<*>");
  // "k1x a", "e f", "g h" all live under "<*>".
  EXPECT_EQ(three.nodes()[star].templates, (std::vector<TemplateId>{0, 3, 4}));

  // A "<*>" child first, then literals up to max_children, then "<*>" again.
  Miner wild_first(params(4, 1.0, 2), 1);
  for (const char* t : {"7 a", "p a", "q a"}) f.add(wild_first, t);
  EXPECT_EQ(keys(wild_first, wild_first.root(2).value()), (std::vector<std::string>{"<*>", "p"}));
  EXPECT_EQ(wild_first.search(f.tokens("q a")), TemplateId{2});
}

TEST(MinerAdd, RunCountersAndExample) {
  Fixture f;
  Miner m(params(4, 0.4), 2);
  f.add(m, "job done in 5", 1, 300, Level::Info);
  f.add(m, "job done in 7", 1, 100, Level::Error);
  f.add(m, "job done in 9", 1, std::nullopt, std::nullopt);
  f.add(m, "job done in 11", 0, 50, Level::Info);
  ASSERT_EQ(m.templates().size(), 1u);
  const auto& t = m.templates()[0];
  EXPECT_EQ(t.runs[1].count, 3u);
  EXPECT_EQ(t.runs[1].first, 100);
  EXPECT_EQ(t.runs[1].last, 300);
  EXPECT_EQ(t.runs[1].levels.n, (std::array<uint64_t, 6>{0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(t.runs[1].example, "job done in 5");
  EXPECT_EQ(t.runs[0].example, "job done in 11");
  EXPECT_EQ(t.tick, 4u);
  EXPECT_EQ(m.clock(), 4u);

  // An untimed-only run keeps first above last, which reports as no time.
  Miner u(params(4, 0.4), 1);
  f.add(u, "x", 0);
  EXPECT_EQ(u.templates()[0].runs[0].first, kNoFirst);
  EXPECT_EQ(u.templates()[0].runs[0].last, kNoLast);
}

TEST(RunStats, ExampleIsDecodedAndCutOnACharacterBoundary) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {"ok \xFF end", "ok \xEF\xBF\xBD end"},
      {std::string(2500, 'a'), std::string(2000, 'a')},
      // Byte 2000 falls inside the euro sign: the cut moves back to its first byte.
      {std::string(1999, 'a') + euro + "tail", std::string(1999, 'a')},
      {std::string(1997, 'a') + euro + "tail", std::string(1997, 'a') + euro},
      // An invalid byte that decodes to 3 bytes at the edge is cut whole.
      {std::string(1998, 'a') + "\xC3(", std::string(1998, 'a')},
  };
  for (const auto& c : cases) {
    RunStats s;
    update_run_stats(s, std::nullopt, std::nullopt, c.raw);
    EXPECT_EQ(s.example, c.want) << c.raw.size();
    update_run_stats(s, std::nullopt, std::nullopt, "later");
    EXPECT_EQ(s.example, c.want);  // the first record's example stays
  }
}

TEST(MinerAdd, FewConstantsListFollowsGeneralisation) {
  Fixture f;
  Miner m(params(3, 0.1), 1);
  f.add(m, "a b c d e");    // 5 constants: not listed
  f.add(m, "a b x y z");    // 2 constants now: listed once
  f.add(m, "a q x y z");    // 1 constant: already listed
  f.add(m, "<*> <*> w");    // born with 1 constant
  EXPECT_EQ(m.per_length(5)->few_constants, std::vector<TemplateId>{0});
  EXPECT_EQ(m.per_length(3)->few_constants, std::vector<TemplateId>{1});
  EXPECT_EQ(m.by_length(5), std::vector<TemplateId>{0});
}

// A leaf of random templates over a small vocabulary, so scores tie often.
struct RandomLeaf {
  std::mt19937_64 rng;
  size_t vocab = 5;

  TokenSeq random_tokens(size_t n, int wild_pct) {
    TokenSeq s;
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<int>(rng() % 100) < wild_pct) {
        s.push(kWildcard);
      } else {
        s.push("w" + std::string(1, static_cast<char>('a' + rng() % vocab)));
      }
    }
    return s;
  }
};

TEST(MinerSearch, IndexedSelectionChoosesWhatLinearChooses) {
  // Small vocabularies give long posting lists and many ties; large ones give short
  // lists, where the walk settles after a few positions. Duplicated templates tie on
  // everything but the id.
  RandomLeaf r{std::mt19937_64(7)};
  for (int round = 0; round < 120; ++round) {
    const size_t n = 1 + r.rng() % 24;
    const size_t count = 16 + r.rng() % 300;
    r.vocab = 2 + r.rng() % 24;
    Miner m(params(3, 0.5), 1);
    LeafIndex index(n);
    std::vector<TemplateId> ids;
    for (size_t i = 0; i < count; ++i) {
      Template t;
      if (i > 0 && r.rng() % 8 == 0) {
        t.tokens = m.templates()[r.rng() % i].tokens;
      } else {
        t.tokens = r.random_tokens(n, 20);
      }
      for (size_t p = 0; p < n; ++p) t.wildcards += t.tokens.is_wildcard(p);
      t.runs.resize(1);
      const auto id = m.insert(std::move(t));
      ASSERT_EQ(id, TemplateId(i));
      ids.push_back(*id);
      index_template(index, *id, m.templates()[*id].tokens);
    }
    // Generalise some templates after indexing: their stale postings must be
    // re-checked, not trusted.
    for (size_t i = 0; i < count / 4; ++i) {
      const auto id = static_cast<TemplateId>(r.rng() % count);
      const TokenSeq& tokens = m.templates()[id].tokens;
      const size_t p = r.rng() % n;
      TokenSeq other;  // differs from the template at p only ("x" is no vocabulary word)
      for (size_t k = 0; k < n; ++k) other.push(k == p ? std::string_view("x") : tokens[k]);
      m.generalise(id, other);
    }
    for (int q = 0; q < 30; ++q) {
      // Records drawn like templates, or copied from one (a near-certain match).
      TokenSeq rec = r.random_tokens(n, 3);
      if (q % 2) {
        const TokenSeq& src = m.templates()[r.rng() % count].tokens;
        TokenSeq copy;
        for (size_t p = 0; p < n; ++p) copy.push(src.is_wildcard(p) || r.rng() % 6 == 0 ? rec[p] : src[p]);
        rec = std::move(copy);
      }
      for (uint64_t required = 1; required <= n; ++required) {
        const auto lin = select_linear(m, std::span<const TemplateId>(ids), rec, required);
        const auto idx = select_indexed(m, index, rec, required);
        ASSERT_EQ(lin, idx) << "round " << round << " n " << n << " required " << required
                            << " record " << rec.joined();
      }
    }
  }
}

TEST(MinerSearch, SelectionComparesTokensByteForByte) {
  // Tokens of every length class the comparison treats apart (1 to 40 bytes), each
  // with look-alikes of its length differing in one byte (first, middle or last),
  // and look-alikes of "<*>". Records are tokenized texts, whose last tokens sit
  // near the end of the text, and token sequences. Both selections must choose what
  // the definition chooses: the score counts the constants equal to the record's
  // token; a qualifying template has score >= required; preference goes to the
  // higher score, then more wildcards, then the lower id.
  std::mt19937_64 rng(11);
  std::vector<std::string> vocab = {"<*)", "<**", "(*>", "<*>>", "<*", "*>"};
  for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40}) {
    std::string base;
    for (size_t i = 0; i < len; ++i) base.push_back(static_cast<char>('a' + rng() % 26));
    vocab.push_back(base);
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string other = base;
      other[at] = static_cast<char>(other[at] == 'z' ? 'y' : other[at] + 1);
      vocab.push_back(other);
    }
  }
  auto draw = [&] { return vocab[rng() % vocab.size()]; };
  Fixture f;
  for (int round = 0; round < 60; ++round) {
    const size_t n = 1 + rng() % 12;
    const size_t count = 1 + rng() % 40;
    Miner m(params(3, 0.5), 1);
    LeafIndex index(n);
    std::vector<TemplateId> ids;
    for (size_t i = 0; i < count; ++i) {
      Template t;
      for (size_t p = 0; p < n; ++p) t.tokens.push(rng() % 4 == 0 ? std::string(kWildcard) : draw());
      for (size_t p = 0; p < n; ++p) t.wildcards += t.tokens.is_wildcard(p);
      t.runs.resize(1);
      const auto id = m.insert(std::move(t));
      ASSERT_TRUE(id);
      ids.push_back(*id);
      index_template(index, *id, m.templates()[*id].tokens);
    }
    for (int q = 0; q < 40; ++q) {
      // Half the records copy a template's constants, with a few tokens redrawn.
      const TokenSeq& src = m.templates()[rng() % count].tokens;
      std::vector<std::string> words;
      for (size_t p = 0; p < n; ++p)
        words.push_back(q % 2 && !src.is_wildcard(p) && rng() % 5 ? std::string(src[p])
                                                                   : rng() % 16 ? draw() : std::string(kWildcard));
      std::string text;
      for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
      const TokenizedText record = f.tokens(text);
      const TokenSeq seq = TokenSeq::of(words);
      ASSERT_EQ(record.size(), n);
      for (uint64_t required = 1; required <= n; ++required) {
        std::optional<TemplateId> want;
        uint64_t want_score = 0, want_wild = 0;
        for (TemplateId id : ids) {
          const TokenSeq& t = m.templates()[id].tokens;
          uint64_t score = 0, wild = 0;
          for (size_t p = 0; p < n; ++p) {
            if (t.is_wildcard(p)) {
              ++wild;
            } else {
              score += t[p] == words[p];
            }
          }
          if (score < required) continue;
          if (!want || score > want_score || (score == want_score && wild > want_wild)) {
            want = id;
            want_score = score;
            want_wild = wild;
          }
        }
        const std::string where = "round " + std::to_string(round) + " required " + std::to_string(required) +
                                  " record " + text;
        EXPECT_EQ(select_linear(m, std::span<const TemplateId>(ids), record, required), want) << where;
        EXPECT_EQ(select_linear(m, std::span<const TemplateId>(ids), seq, required), want) << where;
        EXPECT_EQ(select_indexed(m, index, record, required), want) << where;
        EXPECT_EQ(select_indexed(m, index, seq, required), want) << where;
        if (required == required_score(n, 500000)) EXPECT_EQ(m.search(record), want) << where;
      }
    }
  }
}

TEST(MinerAdd, RepeatedRecordsJoinWhatSearchChoosesNow) {
  // Records drawn again and again from a small set, while templates are founded,
  // generalised and (with a small table) evicted between the repeats: each record
  // must be counted in the template a search makes for it at that moment, whatever
  // add remembered of its earlier visits. A twin miner takes the same records as
  // texts to cut when needed, read in place or not (junk after them, or none), and
  // must stay equal to the first.
  std::mt19937_64 rng(5);
  Fixture f;
  const size_t pads[] = {0, 16, 200};
  for (OnFull on_full : {OnFull::Pool, OnFull::Evict}) {
    for (uint64_t max_templates : {uint64_t{6}, uint64_t{1000}}) {
      for (double sim_th : {0.3, 0.5, 0.7}) {
        Miner m(params(4, sim_th, 3, max_templates, on_full), 1);
        Miner twin(params(4, sim_th, 3, max_templates, on_full), 1);
        std::vector<std::string> seen;
        for (int i = 0; i < 3000; ++i) {
          std::string text;
          if (!seen.empty() && rng() % 10 < 7) {
            text = seen[rng() % seen.size()];
          } else {
            const size_t n = 2 + rng() % 6;
            for (size_t p = 0; p < n; ++p) text += (p ? " " : "") + std::string(1, static_cast<char>('a' + rng() % 3));
            if (seen.size() < 40) seen.push_back(text);
            else seen[rng() % seen.size()] = text;
          }
          const TokenizedText record = f.tokens(text);
          const std::optional<TemplateId> want = m.search(record);
          const size_t count = m.templates().size();
          const uint64_t before = want ? m.templates()[*want].runs[0].count : 0;
          m.add(record, 0, std::nullopt, std::nullopt, text);
          f.add_uncut(twin, text, pads[rng() % 3], f.tok, rng);
          ASSERT_EQ(summary(twin), summary(m)) << i << " " << text;
          if (want) {
            ASSERT_EQ(m.templates().size(), count) << i << " " << text;
            ASSERT_EQ(m.templates()[*want].runs[0].count, before + 1) << i << " " << text;
          } else if (on_full == OnFull::Pool) {
            // Founded a template of its own, or went to the pool once the table is full.
            if (count < max_templates) {
              ASSERT_EQ(m.templates().size(), count + 1) << i << " " << text;
              ASSERT_EQ(m.templates().back().runs[0].count, 1u) << i << " " << text;
            } else {
              ASSERT_EQ(m.templates().size(), count) << i << " " << text;
            }
          }
        }
      }
    }
  }
  // Far more texts than the memo has places, so that they share them and push each
  // other out, half of them met again soon. Among those met most often, texts about
  // the longest the memo keeps (128 bytes), alike but for their last byte or length,
  // which the memo must tell apart: a trailing space, or a last token one letter
  // longer, which the template of the first must be generalised for.
  {
    Miner m(params(4, 0.6, 100, 1000000), 1);
    Miner twin(params(4, 0.6, 100, 1000000), 1);
    std::vector<std::string> pool;
    for (int i = 0; i < 20; ++i) {
      std::string prefix = "x";
      while (prefix.size() < 127) prefix += rng() % 4 ? static_cast<char>('a' + rng() % 26) : ' ';
      prefix.back() = 'q';
      for (const std::string& text : {prefix, prefix + " ", prefix + "b", prefix + "bb"}) pool.push_back(text);
    }
    for (int i = 0; i < 12000; ++i) {
      std::string text;
      for (size_t p = 0, n = 3 + rng() % 6; p < n; ++p) {
        text += p ? " " : "";
        for (size_t k = 0, len = 1 + rng() % 2; k < len; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
      }
      pool.push_back(std::move(text));
    }
    for (int i = 0; i < 60000; ++i) {
      const TokenizedText record = f.tokens(pool[rng() % 2 ? rng() % 300 : rng() % pool.size()]);
      const std::optional<TemplateId> want = m.search(record);
      const size_t count = m.templates().size();
      const uint64_t before = want ? m.templates()[*want].runs[0].count : 0;
      m.add(record, 0, std::nullopt, std::nullopt, record.text);
      f.add_uncut(twin, record.text, pads[rng() % 3], f.tok, rng);
      if (want) {
        ASSERT_EQ(m.templates().size(), count) << i;
        ASSERT_EQ(m.templates()[*want].runs[0].count, before + 1) << i;
      } else {
        ASSERT_EQ(m.templates().size(), count + 1) << i;
      }
      if (i % 1000 == 0) {
        ASSERT_EQ(summary(twin), summary(m)) << i;
      }
    }
    EXPECT_EQ(summary(twin), summary(m));
  }
  // The same text cut into other tokens is another record.
  Miner m(params(4, 0.5), 1);
  const std::string text = "a,b c";
  const Tokenizer commas = *Tokenizer::build(" ,");
  TokenizedText by_space = f.tokens(text), by_comma;
  commas.tokenize(text, by_comma);
  for (const TokenizedText* record : {&by_space, &by_space, &by_comma, &by_comma})
    m.add(*record, 0, std::nullopt, std::nullopt, text);
  EXPECT_EQ(texts_of(m), (std::vector<std::string>{"a,b c", "a b c"}));
  EXPECT_EQ(m.templates()[0].runs[0].count, 2u);
  EXPECT_EQ(m.templates()[1].runs[0].count, 2u);
  // The same through the add that knows which delimiter set cut the text: tokenizers
  // built apart from the same set are one, the other set is another record, and
  // records cut by an unknown tokenizer are told apart by their spans.
  const Tokenizer spaces = *Tokenizer::build("  ");
  Miner tagged(params(4, 0.5), 1);
  for (int round = 0; round < 2; ++round) {
    f.add_uncut(tagged, text, 200, f.tok, rng);
    f.add_uncut(tagged, text, 0, spaces, rng);
    f.add_uncut(tagged, text, 200, commas, rng);
    tagged.add(by_comma, 0, std::nullopt, std::nullopt, text);
  }
  EXPECT_EQ(summary(tagged), (std::vector<std::pair<std::string, uint64_t>>{{"a,b c", 4}, {"a b c", 4}}));
}

TEST(MinerInsert, LeafIndexAppearsAtSixteenAndKeepsResults) {
  Fixture f;
  Miner m(params(4, 0.6), 1);
  std::vector<std::string> shapes;
  for (int i = 0; i < 20; ++i) {
    std::string t = "svc";
    for (int k = 0; k < 5; ++k) t += " w" + std::to_string((i * 7 + k * 3) % 11) + "q" + std::to_string(i % (k + 2));
    // Digits make those tokens share the "<*>" path but score as constants.
    shapes.push_back(t);
  }
  for (int i = 0; i < 20; ++i) {
    f.add(m, shapes[i]);
    const NodeIndex leaf = m.nodes()[m.root(6).value()].children.at("svc");
    EXPECT_EQ(m.nodes()[leaf].index != nullptr, m.nodes()[leaf].templates.size() >= 16) << i;
  }
  const NodeIndex leaf = m.nodes()[m.root(6).value()].children.at("svc");
  const auto& ids = m.nodes()[leaf].templates;
  ASSERT_GE(ids.size(), 16u);
  for (const auto& s : shapes) {
    auto t = f.tokens(s);
    EXPECT_EQ(m.search(t), select_linear(m, std::span<const TemplateId>(ids), t, required_score(6, 600000)));
  }
}

TEST(CompactContainers, CopyMoveAndGrowKeepContents) {
  // Sizes around the inline capacity of posting lists and the growth of token
  // sequences.
  for (size_t size : {0, 1, 2, 3, 17}) {
    PostingList list;
    TokenSeq seq;
    std::vector<TemplateId> want_ids;
    std::vector<std::string> want_tokens;
    for (size_t i = 0; i < size; ++i) {
      list.push_back(static_cast<TemplateId>(i * 7));
      want_ids.push_back(static_cast<TemplateId>(i * 7));
      want_tokens.push_back(std::string(i % 5, 'x') + std::to_string(i));
      seq.push(want_tokens.back());
    }
    auto ids_of = [](const PostingList& l) { return std::vector<TemplateId>(l.begin(), l.end()); };
    auto tokens_of = [](const TokenSeq& t) {
      std::vector<std::string> out;
      for (size_t i = 0; i < t.size(); ++i) out.emplace_back(t[i]);
      return out;
    };
    PostingList copy = list;
    PostingList moved = std::move(list);
    EXPECT_EQ(ids_of(copy), want_ids);
    EXPECT_EQ(ids_of(moved), want_ids);
    copy = moved;  // assignment over existing contents
    copy.push_back(99);
    EXPECT_EQ(ids_of(moved), want_ids);
    EXPECT_EQ(copy.size(), size + 1);

    TokenSeq seq_copy = seq;
    TokenSeq seq_moved = std::move(seq);
    EXPECT_EQ(tokens_of(seq_copy), want_tokens);
    EXPECT_EQ(tokens_of(seq_moved), want_tokens);
    EXPECT_EQ(TokenSeq::from(seq_copy), seq_moved);
    seq_copy.push("tail");
    EXPECT_EQ(tokens_of(seq_moved), want_tokens);
    EXPECT_EQ(seq_copy.size(), size + 1);
  }
}

TEST(CompactContainers, LeafIndexFindsEveryIdOfItsTokenInOrderThroughMergesAndRemaps) {
  // Counts around the points where recent additions are merged into the sorted
  // array and where the array gets its directory. Postings are keyed by a 32-bit
  // hash, so a lookup may also yield ids of a colliding token; the tokens here are
  // few and checked to collide nowhere, so every lookup must be exact.
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "x", "y1", "z22", "<NUM>", "", "omega"};
  for (size_t i = 0; i < vocab.size(); ++i)
    for (size_t j = 0; j < i; ++j) ASSERT_NE(LeafIndex::hash(vocab[i]), LeafIndex::hash(vocab[j]));
  for (size_t count : {0, 1, 16, 17, 63, 64, 65, 600, 5000}) {
    LeafIndex index(2);
    std::vector<std::vector<std::vector<TemplateId>>> want(2, std::vector<std::vector<TemplateId>>(vocab.size()));
    for (size_t id = 0; id < count; ++id)
      for (size_t p = 0; p < 2; ++p) {
        const size_t token = p == 0 ? id % vocab.size() : (id * id / 3) % vocab.size();
        index.add(p, vocab[token], static_cast<TemplateId>(id));
        want[p][token].push_back(static_cast<TemplateId>(id));
      }
    auto check = [&](const char* when) {
      for (size_t p = 0; p < 2; ++p)
        for (size_t token = 0; token < vocab.size(); ++token) {
          const LeafIndex::Postings postings = index.find(p, vocab[token]);
          std::vector<TemplateId> got;
          postings.walk([&](TemplateId id) {
            got.push_back(id);
            return false;
          });
          EXPECT_EQ(got, want[p][token]) << when << " count " << count << " position " << p << " " << vocab[token];
          EXPECT_EQ(postings.size(), got.size());
        }
      EXPECT_TRUE(index.find(0, "absent").empty());
    };
    check("added");
    // Evicting every third template: the others are renumbered densely, in order.
    std::vector<TemplateId> remap(count);
    TemplateId next = 0;
    for (size_t id = 0; id < count; ++id) remap[id] = id % 3 == 1 ? UINT32_MAX : next++;
    index.remap(remap);
    for (auto& lists : want)
      for (auto& ids : lists) {
        std::vector<TemplateId> kept;
        for (TemplateId id : ids)
          if (remap[id] != UINT32_MAX) kept.push_back(remap[id]);
        ids = kept;
      }
    check("remapped");
    // Growing again after a remap appends after the renumbered ids.
    for (size_t k = 0; k < 40; ++k) {
      index.add(0, vocab[k % 2], next);
      index.add(1, vocab[3], next);
      want[0][k % 2].push_back(next);
      want[1][3].push_back(next);
      ++next;
    }
    check("grown");
  }
}

TEST(MinerSearch, SharedReadersAgreeAndBuildTheLengthIndexOnce) {
  // One learned miner, read by several threads at once: searches through indexed
  // leaves (each thread with its own scratch counters) and the first use of a
  // per-length index, which exactly one of them builds.
  Fixture f;
  Miner m(params(4, 0.5), 1);
  std::mt19937_64 rng(5);
  std::vector<std::string> records;
  for (int i = 0; i < 400; ++i) {
    std::string t = "head";
    for (int k = 0; k < 7; ++k) t += " v" + std::string(1, static_cast<char>('a' + rng() % 7));
    records.push_back(t);
    f.add(m, t);
  }
  ASSERT_NE(m.nodes()[m.nodes()[m.root(8).value()].children.at("head")].index, nullptr);
  std::vector<TokenizedText> probes;
  for (const auto& r : records) probes.push_back(f.tokens(r));
  std::vector<std::optional<TemplateId>> want;
  for (const auto& p : probes) want.push_back(m.search(p));

  PerLength* entry = m.per_length(8);
  ASSERT_NE(entry, nullptr);
  std::vector<const LeafIndex*> built(4);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      built[t] = &m.per_length_index(8, *entry);
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < probes.size(); ++i)
          if (m.search(probes[i]) != want[i]) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  for (int t = 1; t < 4; ++t) EXPECT_EQ(built[t], built[0]);
  size_t postings = 0;
  for (size_t p = 0; p < built[0]->size(); ++p) built[0]->for_each(p, [&](uint32_t, TemplateId) { ++postings; });
  size_t constants = 0;
  for (TemplateId id : m.by_length(8)) constants += 8 - m.templates()[id].wildcards;
  EXPECT_EQ(postings, constants);
}

TEST(MinerSearch, RequiredScoreRoundsUp) {
  EXPECT_EQ(required_score(3, 500000), 2u);
  EXPECT_EQ(required_score(10, 400000), 4u);
  EXPECT_EQ(required_score(3, 1), 1u);
  EXPECT_EQ(required_score(0, 1000000), 0u);
  EXPECT_EQ(required_score(7, 0), 0u);
  EXPECT_EQ(required_score(7, 1000000), 7u);
}

}  // namespace
}  // namespace tessera
