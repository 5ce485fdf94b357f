// Freeze: merging by text, ids, order; and the lossy UTF-8 decoding texts go through.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/freeze.hpp"
#include "core/utf8.hpp"

namespace tessera {
namespace {

RunStats stats(uint64_t count, int64_t first = kNoFirst, int64_t last = kNoLast,
               std::optional<std::string> example = std::nullopt) {
  RunStats s;
  s.count = count;
  s.first = first;
  s.last = last;
  s.example = std::move(example);
  return s;
}

TEST(Utf8, LossyDecodingReplacesMaximalInvalidSubsequences) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      // A truncated 3-byte sequence is one replacement, then the next byte stands.
      {"\xE2\x82" "x", r + "x"},
      // Overlong and surrogate lead pairs: each byte on its own.
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x90\x80", r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"end\xE2", "end" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(is_utf8(utf8_lossy(c.in)));
  }
}

TEST(Freeze, IdIsTheSha256PrefixOfTheText) {
  EXPECT_EQ(template_id(""), "e3b0c44298fc1c14");
  EXPECT_EQ(template_id("abc"), "ba7816bf8f01cfea");
  // An empty template freezes to the empty text.
  auto out = freeze({{"", {stats(1)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "");
  EXPECT_EQ(out[0].id, "e3b0c44298fc1c14");
}

TEST(Freeze, InvalidUtf8TextIsDecodedBeforeTheId) {
  auto out = freeze({{"bad \xFF token", {stats(1)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "bad \xEF\xBF\xBD token");
  EXPECT_EQ(out[0].id, template_id("bad \xEF\xBF\xBD token"));
  // Two raw texts that decode alike are the same template.
  auto merged = freeze({{"x \xFF", {stats(1)}}, {"x \xFE", {stats(2)}}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].total(), 3u);
}

TEST(Freeze, EqualTextsFoldTheirSeparators) {
  // Two templates of the same tokens from different leaves: the gaps they agree on
  // stay, the one they differ on reads as a space; entries without tracking show none.
  const TokenSeq tokens = TokenSeq::of(std::vector<std::string>{"uid", "<*>", "x"});
  auto gaps = [](std::vector<std::string> g) { return TokenSeq::of(g); };
  auto out = freeze({
      {"uid <*> x", {stats(2)}, FreezeEntry::Shown{tokens, gaps({"[", "=", ",", "]"})}},
      {"uid <*> x", {stats(1)}, FreezeEntry::Shown{tokens, gaps({"[", "=", ";", "]"})}},
      {"y", {stats(1)}},
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].display, "[uid=<*> x]");
  EXPECT_EQ(out[1].display, std::nullopt);
  // A template whose gaps are not known yet shows its token text.
  EXPECT_EQ(freeze({{"uid <*> x", {stats(1)}, FreezeEntry::Shown{tokens, {}}}})[0].display, "uid <*> x");
}

TEST(Freeze, OrderIsTotalThenText) {
  auto out = freeze({{"b", {stats(2), stats(3)}}, {"a", {stats(9), stats(0)}}, {"a2", {stats(5), stats(0)}}});
  std::vector<std::string> texts;
  for (const auto& t : out) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "a2", "b"}));
  EXPECT_EQ(out[2].total(), 5u);
}

TEST(Freeze, EqualTextsMergeIntoTheFirst) {
  auto out = freeze({
      {"x <*>", {stats(2, 10, 20, "first"), stats(0)}},
      {"y", {stats(1), stats(1)}},
      {"x <*>", {stats(3, 5, 15, "second"), stats(4, 7, 7, "run1")}},
  });
  ASSERT_EQ(out.size(), 2u);
  const FrozenTemplate& x = out[0];
  EXPECT_EQ(x.text, "x <*>");
  EXPECT_EQ(x.runs[0].count, 5u);
  EXPECT_EQ(x.runs[0].first, 5);
  EXPECT_EQ(x.runs[0].last, 20);
  EXPECT_EQ(x.runs[0].example, "first");
  EXPECT_EQ(x.runs[1].count, 4u);
  EXPECT_EQ(x.runs[1].example, "run1");  // the first had none in that run
}

TEST(Freeze, MinerTemplatesAndPoolWithoutSavedCounts) {
  Tokenizer tok = *Tokenizer::build(" ");
  Miner m(*build_params(4, 0.5, 100, 4, OnFull::Pool), 2);
  std::deque<std::string> keep;  // stable: the tokens view these texts
  auto add = [&](std::string text, uint32_t run) {
    keep.push_back(std::move(text));
    TokenizedText t;
    tok.tokenize(keep.back(), t);
    m.add(t, run, std::nullopt, Level::Info, keep.back());
  };
  // Restored-like: the records below join this template, whose saved counts are not
  // frozen.
  Template saved;
  saved.tokens = TokenSeq::of(std::vector<std::string_view>{"a", "<*>", "b"});
  saved.wildcards = 1;
  saved.runs.resize(2);
  saved.saved_count = 100;
  ASSERT_EQ(m.insert(std::move(saved)), TemplateId{0});
  add("a 1 b", 0);
  add("a 2 b", 1);     // joins: "a <*> b"
  add("<*> <*>", 0);   // a masked record: its own template of two wildcards
  add("q 1 r s", 0);
  add("q 2 r s", 0);   // "q <*> r s"
  add("z y", 0);       // the fourth and last template
  add("w v", 1);       // full: to the pool of 2 tokens, whose text is "<*> <*>" too
  add("m n o p q", 1); // full: pool of 5 tokens

  auto out = freeze_miner(m);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& t : out) got.emplace_back(t.text, t.total());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"<*> <*>", 2}, {"a <*> b", 2}, {"q <*> r s", 2}, {"<*> <*> <*> <*> <*>", 1}, {"z y", 1}}));
  // The merged "<*> <*>" keeps the table template's example, and takes the pool's
  // for the run where the template had none.
  EXPECT_EQ(out[0].runs[0].example, "<*> <*>");
  EXPECT_EQ(out[0].runs[1].example, "w v");
  EXPECT_EQ(out[1].runs[1].example, "a 2 b");
  EXPECT_EQ(out[1].runs[0].levels.n[2], 1u);
}

TEST(Freeze, SameTokensInOneLeafMergeWithTheOlderExample) {
  // With sim_th 1 a template holding "<*>" is never joined, so a repeated masked
  // record makes two templates of the same text.
  Tokenizer tok = *Tokenizer::build(" ");
  Miner m(*build_params(4, 1.0, 100, 100, OnFull::Pool), 1);
  const std::string first = "user <*> in", second = "user  <*>  in";
  for (const std::string* s : {&first, &second}) {
    TokenizedText t;
    tok.tokenize(*s, t);
    m.add(t, 0, std::nullopt, std::nullopt, *s);
  }
  ASSERT_EQ(m.templates().size(), 2u);
  auto out = freeze_miner(m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].runs[0].count, 2u);
  EXPECT_EQ(out[0].runs[0].example, first);
}

}  // namespace
}  // namespace tessera
