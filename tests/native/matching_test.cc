// Matching without learning: the similar mode's fallback to all templates of a token
// count, the exact mode's fit and preference, and both modes over the per-length
// inverted index checked against a brute-force walk of every template.
#include "core/miner/matching.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tessera {
namespace {

struct Records {
  Tokenizer tok = *Tokenizer::build(" ");
  // Deques: growing never moves the texts the tokens view, nor the tokens handed out.
  std::deque<std::string> texts;

  const TokenizedText& tokens(std::string text) {
    texts.push_back(std::move(text));
    out.emplace_back();
    tok.tokenize(texts.back(), out.back());
    return out.back();
  }
  void add(Miner& m, std::string text) { m.add(tokens(std::move(text)), 0, std::nullopt, std::nullopt, "raw"); }
  std::deque<TokenizedText> out;
};

Miner make_miner(uint64_t depth, double sim_th, uint64_t max_children = 100) {
  return Miner(*build_params(depth, sim_th, max_children, 100000, OnFull::Pool), 1);
}

// The obvious answers: every template of the record's token count, walked in id order.
std::optional<TemplateId> exact_reference(const Miner& m, const TokenizedText& r) {
  std::optional<TemplateId> best;
  for (TemplateId id = 0; id < m.templates().size(); ++id) {
    const Template& t = m.templates()[id];
    if (t.tokens.size() != r.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < r.size() && fits; ++i) fits = t.tokens.is_wildcard(i) || t.tokens[i] == r.token(i);
    if (fits && (!best || t.wildcards < m.templates()[*best].wildcards)) best = id;
  }
  return best;
}

std::optional<TemplateId> similar_reference(const Miner& m, const TokenizedText& r) {
  if (auto found = m.search(r)) return found;
  const uint64_t n = r.size();
  const uint64_t required = (n * m.params().threshold_micro + 999999) / 1000000;
  std::optional<TemplateId> best;
  uint64_t best_score = 0;
  for (TemplateId id = 0; id < m.templates().size(); ++id) {
    const Template& t = m.templates()[id];
    if (t.tokens.size() != n) continue;
    uint64_t score = 0;
    for (size_t i = 0; i < n; ++i) score += !t.tokens.is_wildcard(i) && t.tokens[i] == r.token(i);
    if (score < required) continue;
    if (!best || score > best_score ||
        (score == best_score && t.wildcards > m.templates()[*best].wildcards)) {
      best = id;
      best_score = score;
    }
  }
  return best;
}

TEST(Matching, SimilarFallsBackToEveryTemplateOfTheCount) {
  Records rec;
  // The first level holds "disk" and no "<*>": a record starting with another word
  // finds no child, and only the fallback reaches the template.
  Miner m = make_miner(4, 0.5, 2);
  rec.add(m, "disk sda full");
  const auto& other = rec.tokens("cpu sda full");
  EXPECT_FALSE(m.search(other).has_value());
  const MatchOutcome got = match(m, other, false);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.id, 0u);
  // A token count the miner has never seen is unmatched, with its count.
  const MatchOutcome none = match(m, rec.tokens("a b c d e"), false);
  EXPECT_FALSE(none.matched);
  EXPECT_EQ(none.tokens, 5u);
}

TEST(Matching, ExactPrefersFewerWildcardsThenOlder) {
  Records rec;
  Miner m = make_miner(3, 1.0);
  // With sim_th 1 nothing generalises; literal "<*>" tokens make the wildcards.
  for (const char* t : {"a <*> <*> d", "a b <*> d", "<*> b <*> d", "a b c e", "a <*> c <*>"}) rec.add(m, t);
  ASSERT_EQ(m.templates().size(), 5u);
  struct Case {
    const char* record;
    std::optional<TemplateId> want;
  };
  const Case cases[] = {
      {"a b c d", 1},             // four fit; one wildcard beats two
      {"a q c d", 0},             // 0 and 4 fit with two wildcards each: the older
      {"x b c d", 2},
      {"a b x f", std::nullopt},  // no constant may differ
  };
  for (const auto& c : cases) {
    const MatchOutcome got = match(m, rec.tokens(c.record), true);
    ASSERT_EQ(got.matched, c.want.has_value()) << c.record;
    if (c.want) {
      EXPECT_EQ(got.id, *c.want) << c.record;
    }
  }
}

TEST(Matching, ExactIndexFollowsTemplatesThatGeneraliseAfterItWasBuilt) {
  Records rec;
  // sim_th 0: a record joins whatever template its leaf holds. Sixteen templates of
  // four constants in leaves of their own make the exact mode use its index.
  Miner m = make_miner(4, 0.0);
  for (const char* first : {"ka", "kb", "kc", "kd", "ke", "kf", "kg", "kh", "ki", "kj", "kk", "kl", "km", "kn",
                            "ko", "kp"})
    rec.add(m, std::string(first) + " b c d");
  // Leading tokens with a digit share the "<*>" leaf, so this template can lose every
  // constant, position 0 included.
  rec.add(m, "1a y z w");
  const TemplateId t = 16;
  ASSERT_EQ(m.templates().size(), 17u);
  ASSERT_TRUE(match(m, rec.tokens("1a y z w"), true).matched);  // builds the index

  struct Step {
    const char* learn;    // joins template t
    const char* query;    // fits t alone, and only since `learn`
    uint32_t wildcards;   // of t afterwards
  };
  const Step steps[] = {
      {"1a y z q", "1a y z r", 1},  // four constants to three: into the few-constants index
      {"1a y s q", "1a y s r", 2},  // three to two: already there
      {"2b p r s", "3c m n o", 4},  // two to none: reached by no token at all
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.learn);
    ASSERT_FALSE(match(m, rec.tokens(s.query), true).matched);
    rec.add(m, s.learn);
    ASSERT_EQ(m.templates().size(), 17u);
    ASSERT_EQ(m.templates()[t].wildcards, s.wildcards);
    const MatchOutcome got = match(m, rec.tokens(s.query), true);
    ASSERT_TRUE(got.matched);
    EXPECT_EQ(got.id, t);
  }
}

TEST(Matching, IndexedModesAgreeWithBruteForce) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> common = {"the", "a", "of"};
  for (int round = 0; round < 40; ++round) {
    Records rec;
    const size_t n = 4 + rng() % 5;
    // sim_th 1 keeps every distinct record a template; "<*>" tokens give wildcards.
    Miner m = make_miner(3 + rng() % 3, 1.0, 4);
    const size_t count = 16 + rng() % 120;
    for (size_t t = 0; t < count; ++t) {
      std::string text;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t pick = rng() % 10;
        std::string tok = pick < 3 ? "<*>" : pick < 6 ? common[rng() % 3] : "w" + std::to_string(rng() % 6);
        text += (i ? " " : "") + tok;
      }
      rec.add(m, text);
    }
    for (int q = 0; q < 200; ++q) {
      std::string text;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t pick = rng() % 10;
        std::string tok = pick < 5 ? common[rng() % 3] : "w" + std::to_string(rng() % 6);
        text += (i ? " " : "") + tok;
      }
      const TokenizedText& r = rec.tokens(text);
      const MatchOutcome exact = match(m, r, true);
      const auto want_exact = exact_reference(m, r);
      ASSERT_EQ(exact.matched, want_exact.has_value()) << text;
      if (want_exact) {
        EXPECT_EQ(exact.id, *want_exact) << text;
      }
      const MatchOutcome similar = match(m, r, false);
      const auto want_similar = similar_reference(m, r);
      ASSERT_EQ(similar.matched, want_similar.has_value()) << text;
      if (want_similar) {
        EXPECT_EQ(similar.id, *want_similar) << text;
      }
    }
  }
}

// The planned tree search of the counting pass against the miner's own search, on
// miners learned at several thresholds: leaves of one to many templates (planned, and
// past 16 searched through their index), constants shared by some templates of a leaf
// and not others, tokens longer than 16 bytes, and a last token too close to the end
// of the text for a two-word read.
TEST(Matching, LeafPlansSelectWhatTheTreeSearchSelects) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> words = {"the", "a", "of", "connection", "x",
                                          "a_token_longer_than_sixteen", "a_token_longer_than_sixteen_too", "<*>"};
  auto token = [&](size_t vocabulary) {
    const uint64_t pick = rng() % 10;
    if (pick < 5) return words[rng() % words.size()];
    if (pick < 7) return "v" + std::to_string(rng() % vocabulary);
    return std::to_string(rng() % 1000);  // a digit: only the "<*>" child leads on
  };
  const double thresholds[] = {0.2, 0.4, 0.5, 0.7, 1.0};
  size_t planned = 0, fitted = 0;
  for (int round = 0; round < 30; ++round) {
    Records rec;
    Miner m = make_miner(3 + rng() % 4, thresholds[round % 5], 3 + rng() % 8);
    const size_t vocabulary = 2 + rng() % 12;
    const size_t count = 20 + rng() % 300;
    for (size_t t = 0; t < count; ++t) {
      const size_t n = 1 + rng() % 9;
      std::string text;
      for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + token(vocabulary);
      rec.add(m, text);
    }
    LeafPlans plans(m);
    for (int q = 0; q < 400; ++q) {
      std::string text;
      const size_t n = 1 + rng() % 9;
      // Half of the queries are a template's own tokens with one or two changed.
      const Template& like = m.templates()[rng() % m.templates().size()];
      const bool near = rng() % 2 && like.tokens.size() == n;
      for (size_t i = 0; i < n; ++i)
        text += (i ? " " : "") + (near && rng() % 5 ? std::string(like.tokens[i]) : token(vocabulary));
      const TokenizedText& r = rec.tokens(text);
      const std::optional<TemplateId> want = m.search(r);
      bool fits = false;
      ASSERT_EQ(plans.search(r, fits), want) << text;
      planned += want.has_value();
      const MatchOutcome got = match(m, r, false, plans), ref = match(m, r, false);
      ASSERT_EQ(got.matched, ref.matched) << text;
      EXPECT_EQ(got.id, ref.id) << text;
      // "Fits" is a promise the extraction relies on: never made for a template
      // with a differing constant.
      if (got.fits) {
        const TokenSeq& t = m.templates()[got.id].tokens;
        for (size_t i = 0; i < n; ++i) ASSERT_TRUE(t.is_wildcard(i) || t[i] == r.token(i)) << text;
      }
      fitted += got.fits;
    }
  }
  EXPECT_GT(planned, 1000u);
  EXPECT_GT(fitted, 100u);
}

}  // namespace
}  // namespace tessera
