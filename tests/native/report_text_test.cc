// The text helpers shared by the report renderers, checked on tables of cases, and
// the cleaning's early-stopping cut checked against a plain clean-then-cut reference.
#include "report/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessera::report {
namespace {

struct CleanCase {
  std::string in;
  size_t limit;
  Keep keep;
  std::string out;
};

TEST(ReportText, Clean) {
  const std::string hundred = std::string(23, 'a') + std::string(77, 'b');
  const std::vector<CleanCase> cases = {
      {"  a\tb\n", kNoLimit, Keep::Start, "a b"},
      {"a\r\nb", kNoLimit, Keep::Start, "a\\x0d b"},
      {"\x01\x7f\xc2\x85\xc2\x9f|\xc2\xa0|\xe2\x80\x8a|\xe3\x80\x80|", kNoLimit, Keep::Start,
       "\\x01\\x7f\\x85\\x9f| | | |"},
      // U+200B is not white space; U+000B and U+000C are control characters.
      {"a\xe2\x80\x8b\x0b\x0c", kNoLimit, Keep::Start, "a\xe2\x80\x8b\\x0b\\x0c"},
      // Bidirectional controls, which would reorder what is shown.
      {"invoice\xe2\x80\xae" "fdp.exe \xd8\x9c\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", kNoLimit, Keep::Start,
       "invoice\\u202efdp.exe \\u061c\\u2066x\\u2069\\u200f"},
      {hundred, 80, Keep::End, "..." + std::string(77, 'b')},
      {hundred, 80, Keep::Start, std::string(23, 'a') + std::string(54, 'b') + "..."},
      {hundred, 100, Keep::Start, hundred},
      {hundred + "  ", 100, Keep::End, hundred},
      // Characters, not bytes: ten three-byte characters fit a limit of 10.
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
       "\xe2\x82\xac\xe2\x82\xac",
       10, Keep::Start,
       "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
       "\xe2\x82\xac\xe2\x82\xac"},
      // The cut counts the escapes' characters and may split one.
      {"\x01\x02\x03", 10, Keep::Start, "\\x01\\x0..."},
      {"\x01\x02\x03", 10, Keep::End, "...x02\\x03"},
      // Invalid UTF-8 reads as U+FFFD, one per bad byte.
      {"a\xff\xc3(b\xed\xa0\x80", kNoLimit, Keep::Start,
       "a\xef\xbf\xbd\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {" \t\n ", 5, Keep::Start, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.limit, c.keep), c.out) << c.in;
}

// The obvious form: clean everything, then cut by characters.
std::string reference_clean(std::string_view text, size_t limit, Keep keep) {
  std::string full = clean(text);
  std::vector<size_t> starts;
  for (size_t i = 0; i < full.size(); ++i)
    if ((static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= limit) return full;
  if (keep == Keep::Start) return full.substr(0, starts[limit - 3]) + "...";
  const size_t tail = limit - 3;
  return "..." + (tail == 0 ? std::string() : full.substr(starts[starts.size() - tail]));
}

TEST(ReportText, CleanCutMatchesReference) {
  const std::vector<std::string> pieces = {"a", "b", " ", "\t", "\n", "\r", "\x01", "\xc3\xa9", "\xe2\x80\x83",
                                           "\xf0\x9f\x98\x80", "`", "\xff", "\xc2\x85", "abcdefgh"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const size_t limit = 3 + rng() % 30;
    for (Keep keep : {Keep::Start, Keep::End})
      ASSERT_EQ(clean(text, limit, keep), reference_clean(text, limit, keep)) << text << " limit " << limit;
  }
}

// Guarding only the prefix that the cut can reach gives the same code as guarding
// the whole text.
TEST(ReportText, GuardedCodeMatchesReference) {
  const std::vector<std::string> pieces = {"a", " ", "\t", "@", "<", "!", "here", "HERE", "all", "_", "\x01",
                                           "\xc3\xa9", "\xe2\x80\x83", "everyone", "`"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const size_t limit = 3 + rng() % 20;
    std::string fast, slow;
    append_guarded_code(fast, text, limit);
    append_code(slow, mention_guard(text), limit);
    ASSERT_EQ(fast, slow) << text << " limit " << limit;
  }
  // Exactly `limit` characters, then white space longer than the look-ahead: the
  // character after the gap still forces the cut.
  std::string fast;
  append_guarded_code(fast, std::string(10, 'a') + std::string(40, ' ') + "b", 10);
  EXPECT_EQ(fast, "`aaaaaaa...`");
}

TEST(ReportText, InlineCode) {
  std::string out;
  append_code(out, " run `x`\n", 300);
  EXPECT_EQ(out, "`run 'x'`");
  out.clear();
  append_code(out, "``" + std::string(10, 'z'), 6, Keep::End);
  EXPECT_EQ(out, "`...zzz`");
}

TEST(ReportText, WholeNumbers) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(whole(n), text);
  EXPECT_EQ(warn_count_text(1), "1 new WARN+ template");
  EXPECT_EQ(warn_count_text(0), "0 new WARN+ templates");
  EXPECT_EQ(warn_count_text(1000), "1,000 new WARN+ templates");
}

TEST(ReportText, MentionGuard) {
  const std::string z = "\xe2\x80\x8b";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@here", "@" + z + "here"},
      {"@HeRe!", "@" + z + "HeRe!"},
      {"hi @channel, @everyone and @all", "hi @" + z + "channel, @" + z + "everyone and @" + z + "all"},
      {"@hereafter @here_x @all1 @alle", "@hereafter @here_x @all1 @alle"},
      {"@here\xc3\xa9", "@" + z + "here\xc3\xa9"},  // a non-ASCII letter ends the word
      {"<!channel> <#C1> <@U1> < ! <a", "<" + z + "!channel> <" + z + "#C1> <" + z + "@U1> < ! <a"},
      {"<@here", "<" + z + "@" + z + "here"},
      {"@@here @", "@@" + z + "here @"},
      {"@her", "@her"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mention_guard(in), out) << in;
}

TEST(ReportText, FixedTwoDecimals) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12.3456, "12.35"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {3.0, "3.00"},
      {1e20, "100000000000000000000.00"}, {-0.5, "-0.50"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [v, text] : cases) {
    std::string out;
    append_fixed2(out, v);
    EXPECT_EQ(out, text);
  }
  std::string share;
  append_share(share, 1, 3);
  append_share(share, 5, 0);
  EXPECT_EQ(share, "33.33%-");
}

TEST(ReportText, Quoted) {
  EXPECT_EQ(quote_literal("csv"), "\"csv\"");
  EXPECT_EQ(quote_literal("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(quote_literal(std::string("\0\x1b\xc2\xa0\xe2\x80\x8b\xc3\xa9'", 10)), "\"\\0\\u{1b}\\u{a0}\\u{200b}\xc3\xa9'\"");
}

}  // namespace
}  // namespace tessera::report
