// Pieces of the template matchers that Python cannot reach: cutting a template with
// invalid UTF-8 into words at Unicode white space, quoting an unknown matcher name,
// and the bound on the candidates the set matchers hold at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/compare/kinds.hpp"
#include "core/compare/matcher.hpp"
#include "core/compare/sets.hpp"

namespace tessera::compare {
namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for_each_word(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

TEST(TemplateWords, CutAtUnicodeWhiteSpaceOnly) {
  // Every White_Space character of Unicode separates words.
  for (std::string space : {"\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
                            "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                            "\xe3\x80\x80"})
    EXPECT_EQ(words("a" + space + "b" + space), (std::vector<std::string>{"a", "b"})) << space;
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case kept[] = {
      {"a\x1c" "b", {"a\x1c" "b"}},                   // information separators are no white space
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},   // U+200B ZERO WIDTH SPACE neither
      {"a\x85" "b", {"a\x85" "b"}},                   // a lone continuation byte is not U+0085
      {"a\xe2\x80", {"a\xe2\x80"}},                   // a cut-off sequence at the end
      {"\xff \xfe", {"\xff", "\xfe"}},                // invalid bytes are word bytes
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : kept) EXPECT_EQ(words(c.text), c.want) << c.text;
}

TEST(TemplateWords, InvalidUtf8TemplatesStillMatch) {
  const std::vector<std::string_view> before = {"job \xff\xfe done", "x"};
  const std::vector<std::string_view> after = {"y", "job \xff\xfe failed"};
  auto m = Matcher::from_name("jaccard", 0.5, std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->match(before, after), (std::vector<TemplatePair>{{0, 1}}));
}

TEST(MatcherName, QuotedAsAStringLiteral) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"fuzzy", R"("fuzzy")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tr\rn\n0\0", 8), R"("t\tr\rn\n0\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\x9f\xc3\xa9\xe2\x82\xac", "\"\\u{9f}\xc3\xa9\xe2\x82\xac\""},  // C1 control escaped, é and € kept
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is no UTF-8
  };
  for (const auto& c : cases) {
    auto m = Matcher::from_name(c.name, 0.5, std::nullopt);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "invalid configuration: unknown matcher " + c.want);
  }
}

TEST(SetMatchers, BoundedCandidateBatchesGiveTheUnboundedResult) {
  // Tiny batches force every way of splitting: by score, down to single scores, and
  // by before templates down to one. Few distinct tokens make many equal scores, and
  // tokens of one template each (ids) make many interchangeable templates, paired
  // a group at a time.
  std::mt19937 rng(7);
  int id = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts[2];
    for (auto& side : texts) {
      const int n = 1 + static_cast<int>(rng() % 30);
      for (int k = 0; k < n; ++k) {
        std::string t;
        const int words = 1 + static_cast<int>(rng() % 6);
        for (int w = 0; w < words; ++w) t += "w" + std::to_string(rng() % 7) + " ";
        for (int w = static_cast<int>(rng() % 4); w < 2; ++w) t += "id" + std::to_string(id++) + " ";
        side.push_back(t);
      }
    }
    const std::vector<std::string_view> before(texts[0].begin(), texts[0].end());
    const std::vector<std::string_view> after(texts[1].begin(), texts[1].end());
    const TokenSets sets = TokenSets::build(before, after);
    for (double t : {-0.5, 0.0, 0.2, 0.5, 0.8, 1.0}) {
      for (size_t batch : {size_t{1}, size_t{3}, size_t{10}}) {
        EXPECT_EQ(match_jaccard(sets, t, nullptr, batch), match_jaccard(sets, t)) << round << " " << t;
        EXPECT_EQ(match_jaccard_idf(sets, t, nullptr, batch), match_jaccard_idf(sets, t)) << round << " " << t;
        EXPECT_EQ(match_overlap(sets, t, nullptr, batch), match_overlap(sets, t)) << round << " " << t;
      }
    }
  }
}

}  // namespace
}  // namespace tessera::compare
