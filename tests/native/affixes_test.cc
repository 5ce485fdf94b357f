// Affixes of "<*>" positions: the text shown for a set of words, and folding as a
// join: any order, any repetition and any split of the words into parts folded
// apart and then together give the same summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/miner/affixes.hpp"
#include "core/miner/separators.hpp"

namespace tessera {
namespace {

const TokenSeq kOne = TokenSeq::of(std::vector<std::string>{"<*>"});

// The summary of one "<*>" position that held `words`, folded one by one as records.
Affixes folded(const std::vector<std::string>& words) {
  Affixes a;
  for (const std::string& w : words)
    fold_affixes(a, kOne, TokenizedText{w, {Span(0, static_cast<uint32_t>(w.size()))}});
  return a;
}

std::string shown(const Affixes& a) { return display_text(kOne, {}, a); }

struct Case {
  std::vector<std::string> words;
  std::string text;
};

const Case kCases[] = {
    {{"eth0", "eth1", "eth12"}, "eth<*>"},
    {{"alpha", "apple"}, "<*>"},  // "a" is no word of its own
    {{"root.", "alice."}, "<*>."},
    {{"<a@x>", "<b@y>"}, "<<*>>"},
    {{"conn12:", "conn7:"}, "conn<*>:"},
    {{"12ms", "7ms", "130ms"}, "<*>ms"},
    {{"host.example.com", "db.example.com"}, "<*>.example.com"},
    {{"user.1", "user.22"}, "user.<*>"},
    // A word that is all affix keeps a middle: none of "eth" is shown around it.
    {{"eth", "eth0"}, "<*>"},
    {{"a.b", "a.c.b"}, "a.<*>"},
    // '_' and '-' join the parts of one name; a digit in the shared part stays inside.
    {{"container_01_0002", "container_01_0003"}, "<*>"},
    {{"req-7f3a", "req-0b21"}, "<*>"},
    {{"v1", "v2"}, "v<*>"},
    // A mask's token is a whole variable: never cut, never part of an affix.
    {{"<NUM>", "<IP>"}, "<*>"},
    {{"<NUM>:", "4F2A1:"}, "<*>:"},
    {{"x<NUM>:", "x1:"}, "<*>:"},
    {{"x<NUM>", "x<IP>"}, "x<*>"},
    {{"(a)", "(b)", "<*>"}, "<*>"},
    {{"same", "same"}, "<*>"},
};

TEST(Affixes, ShownTextOfWordSets) {
  for (const Case& c : kCases) EXPECT_EQ(shown(folded(c.words)), c.text) << c.words[0] << " " << c.words[1];
}

TEST(Affixes, FoldingIsAJoin) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const Affixes whole = compact_affixes(folded(c.words), kOne);
    std::vector<std::string> words = c.words;
    std::sort(words.begin(), words.end());
    do {
      std::vector<std::string> twice = words;
      twice.insert(twice.end(), words.begin(), words.end());
      EXPECT_EQ(compact_affixes(folded(twice), kOne), whole);
      // Every split into a first part and the rest, folded apart, then the rest's
      // summary (saved form or live) folded into the first's.
      for (size_t cut = 1; cut < words.size(); ++cut) {
        Affixes first = folded({words.begin(), words.begin() + cut});
        const Affixes rest = folded({words.begin() + cut, words.end()});
        Affixes first_saved = compact_affixes(first, kOne);
        fold_affixes(first, kOne, kOne, rest);
        fold_affixes(first_saved, kOne, kOne, compact_affixes(rest, kOne));
        EXPECT_EQ(compact_affixes(first, kOne), whole);
        EXPECT_EQ(compact_affixes(first_saved, kOne), whole);
        EXPECT_EQ(shown(first_saved), c.text);
      }
    } while (std::next_permutation(words.begin(), words.end()));
    // Nothing known folds in as nothing.
    Affixes a = folded(c.words);
    fold_affixes(a, kOne, kOne, Affixes{});
    EXPECT_EQ(compact_affixes(a, kOne), whole);
  }
}

TEST(Affixes, DisplayTextPutsThemAroundTheWildcardOnly) {
  const TokenSeq tokens = TokenSeq::of(std::vector<std::string>{"via", "<*>", "up", "<*>"});
  const TokenSeq gaps = TokenSeq::of(std::vector<std::string>{"", " ", " ", "=", ""});
  Affixes a;
  for (const char* w : {"eth0", "eth1"})
    fold_affixes(a, tokens, TokenSeq::of(std::vector<std::string>{"via", w, "up", "x1"}), {});
  fold_affixes(a, tokens, TokenSeq::of(std::vector<std::string>{"via", "eth7", "up", "y2"}), {});
  EXPECT_EQ(display_text(tokens, gaps, a), "via eth<*> up=<*>");
  EXPECT_EQ(display_text(tokens, {}, a), "via eth<*> up <*>");
  EXPECT_EQ(display_text(tokens, gaps), "via <*> up=<*>");
  // A position turned back into a constant (a split) keeps no summary in the saved form.
  const TokenSeq split = TokenSeq::of(std::vector<std::string>{"via", "eth0", "up", "<*>"});
  const Affixes saved = compact_affixes(a, split);
  EXPECT_EQ(saved.facts[1], AffixFacts{});
  EXPECT_EQ(display_text(split, gaps, saved), "via eth0 up=<*>");
}

}  // namespace
}  // namespace tessera
