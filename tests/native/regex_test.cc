#include "core/regex/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regex/literals.hpp"
#include "core/regex/multi.hpp"
#include "core/regex/syntax.hpp"

namespace tessera::regex {
namespace {

// The first match of `pattern` in `text`, or "<none>".
std::string first(std::string_view pattern, std::string_view text, bool unicode = true) {
  auto re = Regex::compile(pattern, unicode);
  EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.error().text());
  if (!re.ok()) return "<error>";
  std::string_view g[1];
  if (!re->search(text, 0, g)) return "<none>";
  return std::string(g[0]);
}

TEST(Regex, RejectsMalformedPatternsWithAMessage) {
  const char* bad[] = {
      "(abc",     "abc)",      "[a-",       "a{2",        "a{3,2}",   "*a",          "a**",
      "\\q",      "\\1",       "(?=a)",     "(?<!a)b",    "(?z)a",    "(?P<1x>a)",   "(?P<n>a)(?P<n>b)",
      "[z-a]",    "[[a]]",     "[a&&b]",    "\\p{",       "\\x{zz}",  "(?-u:[é])",   "\\",
  };
  for (const char* p : bad) {
    auto re = Regex::compile(p);
    ASSERT_FALSE(re.ok()) << p;
    EXPECT_EQ(re.error().kind(), ErrorKind::Config);
    EXPECT_NE(re.error().text().find("syntax error at byte"), std::string::npos) << p << ": " << re.error().text();
  }
  // RE2's own refusal (an unknown Unicode class) comes through as its message.
  auto re = Regex::compile("\\p{NoSuchClass}");
  ASSERT_FALSE(re.ok());
  EXPECT_NE(re.error().text().find("NoSuchClass"), std::string::npos);
}

TEST(Regex, HugeProgramsFailWithTheSizeLimitMessage) {
  const std::string message = "Compiled regex exceeds size limit of 10485760 bytes.";
  // The copies of counted repetitions count against the limit (about a thousand
  // fit, nested ones multiplied), beside the instructions: a{1,10000}b is a small
  // program whose search would keep ten thousand copies alive at every byte.
  for (const char* p : {"a{200000}", "(?:a{1000}){1500}", "(?:\\w{100}){100}", "((((a{100}){100}){100}){100})",
                        "a{1,10000}b", "ba{1,100000}", "(?s).{100000}", "(?:a{1,40}){1,40}", "a{600}b{600}",
                        "(?:\\w{1,10}){100}", "[\\w]{1,300}x"}) {
    auto re = Regex::compile(p);
    ASSERT_FALSE(re.ok()) << p;
    EXPECT_EQ(re.error().text(), message) << p;
  }
  for (const char* p : {"a{1,1000}b", "(?:a{1,30}){1,30}", "\\w{1,150}x", "(?:[0-9a-f]{8}-){4}[0-9a-f]{12}"})
    EXPECT_TRUE(Regex::compile(p).ok()) << p;
  // Repetitions beyond RE2's own limit of 1000 still compile when the program fits.
  EXPECT_EQ(first("(?:ab){1010}", std::string(2022, 'x')), "<none>");
  std::string abs;
  for (int i = 0; i < 1100; ++i) abs += "ab";
  EXPECT_EQ(first("(?:ab){1010,}", abs).size(), 2200u);
  EXPECT_EQ(first("(?:ab){2,1010}?", abs), "abab");
  // A written-out group keeps its number and captures the last iteration.
  auto re = Regex::compile("(a|b){1010}(c)");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->group_count(), 2);
  std::string_view g[3];
  std::string text = std::string(1009, 'a') + "bc";
  ASSERT_TRUE(re->search(text, 0, g));
  EXPECT_EQ(g[1], "b");
  EXPECT_EQ(g[2], "c");
}

TEST(Regex, UnicodeAndAsciiModes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool unicode;
    const char* want;
  };
  const Case cases[] = {
      {"\\d+", "x٣4", true, "٣4"},           // Arabic-Indic digit three is \d with Unicode
      {"\\d+", "x٣4", false, "4"},
      {"\\w+", "café!", true, "café"},
      {"\\w+", "café!", false, "caf"},
      {"\\s", "a\u00a0b", true, "\u00a0"},
      {"\\s", "a\u00a0b", false, "<none>"},
      {"(?-u:\\w+)", "café", true, "caf"},    // the u flag resolved by us
      {"a.c", "a\xc3\xa9" "c", true, "a\xc3\xa9" "c"},
      {"a.c", "a\xc3\xa9" "c", false, "<none>"},  // one byte per dot with Unicode off
      {"a..c", "a\xc3\xa9" "c", false, "a\xc3\xa9" "c"},
      {"(?i)straSSe", "STRASSE", true, "STRASSE"},
      {"(?i)[a-c]+", "xABCd", false, "ABC"},
      {"[^\\W]+", "-ab-", true, "ab"},
      {"[\\W\\d]+", "ab12-+c", true, "12-+"},
      {"\\bfoo\\b", "afoo foo", true, "foo"},
      {"(?x) a b  # comment\n c", "abc", true, "abc"},
      {"(?s)a.b", "a\nb", true, "a\nb"},
      {"a.b", "a\nb", true, "<none>"},
      {"(?m)^b$", "a\nb\nc", true, "b"},
      {"^b", "a\nb", true, "<none>"},
      {"a+?", "aaa", true, "a"},
      {"(?U)a+", "aaa", true, "a"},
      {"[[:digit:]x]+", "ab1x2c", true, "1x2"},
      {"\\x41\\x{42}\\u0043", "ABC", true, "ABC"},
      {"\\xff", "a\xff", false, "\xff"},
      {"\\.\\*\\?", "x.*?", true, ".*?"},
      {"\\p{Greek}+", "abγδe", true, "γδ"},
      {"a|ab", "ab", true, "a"},           // leftmost-first, not longest
  };
  for (const Case& c : cases) EXPECT_EQ(first(c.pattern, c.text, c.unicode), c.want) << c.pattern << " on " << c.text;
}

TEST(Regex, NamedGroupsAndCapturesOverBytes) {
  auto re = Regex::compile("(?P<time>\\d+) (?<level>[A-Z]+)(?: (x))?(?:: (?P<msg>.*))?");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->group_count(), 4);
  EXPECT_EQ(re->group_index("time"), 1);
  EXPECT_EQ(re->group_index("level"), 2);
  EXPECT_EQ(re->group_index("msg"), 4);
  EXPECT_EQ(re->group_index("x"), -1);
  EXPECT_EQ(re->group_names()[2], "level");

  std::string_view g[5];
  // With Unicode on, `.` matches characters, so an invalid byte ends the match.
  std::string text = "at 12 INFO: hello \xff";
  ASSERT_TRUE(re->search(text, 0, g));
  EXPECT_EQ(g[0], "12 INFO: hello ");
  EXPECT_EQ(g[1], "12");
  EXPECT_EQ(g[2], "INFO");
  EXPECT_EQ(g[3].data(), nullptr);  // took no part
  EXPECT_EQ(g[4], "hello ");
  EXPECT_EQ(g[1].data(), text.data() + 3);  // views into the text

  EXPECT_FALSE(re->match_at(text, 0, {}));
  EXPECT_TRUE(re->match_at(text, 3, {}));
}

TEST(Regex, SearchFromAnOffsetSeesTheBytesBefore) {
  auto re = Regex::compile("\\b\\d+");
  ASSERT_TRUE(re.ok());
  std::string_view g[1];
  ASSERT_TRUE(re->search("ab12 34", 3, g));  // "2" at 3 follows a word byte
  EXPECT_EQ(g[0], "34");
  auto anchored = Regex::compile("^a");
  ASSERT_TRUE(anchored.ok());
  EXPECT_FALSE(anchored->search("aa", 1));
}

TEST(MultiRegex, EarliestPatternWinsAtTheLeftmostStartAcrossModes) {
  // Patterns 0 and 2 are Unicode, 1 and 3 byte-wise: two programs.
  std::vector<PatternSpec> patterns = {{"b+", true}, {"ab", false}, {"a", true}, {"\\w+", false}};
  auto m = MultiRegex::compile(patterns);
  ASSERT_TRUE(m.ok());
  MultiRegex::Match hit;
  ASSERT_TRUE(m->find("xxab", 0, &hit));
  EXPECT_EQ(hit.index, 3u);  // \w+ starts first, at 0
  ASSERT_TRUE(m->find("-abbb", 0, &hit));
  EXPECT_EQ(hit.index, 1u);  // at 1: ab (1) before a (2) and \w+ (3), whatever the lengths
  EXPECT_EQ(hit.start, 1u);
  EXPECT_EQ(hit.end, 3u);
  // User groups do not disturb the rule groups.
  std::vector<PatternSpec> grouped = {{"(x)(y)z", true}, {"(?P<n>y)", true}};
  auto g = MultiRegex::compile(grouped);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->find("xyq", 0, &hit));
  EXPECT_EQ(hit.index, 1u);
}

std::optional<std::vector<std::string>> prefixes(std::string_view pattern, bool unicode) {
  auto s = parse(pattern, unicode);
  EXPECT_TRUE(s.ok()) << pattern;
  return prefix_literals(*s->root);
}

TEST(Literals, PrefixSets) {
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    std::optional<V> want;
    bool unicode = true;
  };
  const Case cases[] = {
      {"foo\\d+", V{"foo"}},
      {"foo|bar(?:x|y)", V{"barx", "bary", "foo"}},
      {"a?bc", V{"abc", "bc"}},
      {"a*bc", V{"a", "bc"}},
      {"[ab]c", V{"ac", "bc"}},
      {"(?i)ab", V{"AB", "Ab", "aB", "ab"}},
      {"(?i)k", std::nullopt},  // folds to the Kelvin sign as well
      {"\\w+foo", std::nullopt},
      {"[a-z]x", std::nullopt},  // more than 10 characters in the class
      {"x\\d", V{"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}, false},
      {"x\\d", V{"x"}},  // a Unicode \d is a large class
      {"(?:ab){2,}", V{"abab"}},
      {"\\bID-\\d", V{"ID-0", "ID-1", "ID-2", "ID-3", "ID-4", "ID-5", "ID-6", "ID-7", "ID-8", "ID-9"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixes(c.pattern, c.unicode), c.want) << c.pattern;
  // The total limit keeps a set finite: 10^4 digit strings are cut back to the
  // prefixes already known.
  auto big = prefixes("\\d\\d\\d\\d", false);
  ASSERT_TRUE(big.has_value());
  EXPECT_LE(big->size(), kLimitTotal);
}

TEST(Literals, RequiredLiteralAndSelectivity) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"\\w+@\\w+\\.com", ".com"},
      {"\\d+ms", ""},               // "ms": two alphanumerics, not selective
      {"\\w+(?:token=)\\w+", "token="},
      {"(?:\\w+session_id)+", "session_id"},
      {"\\w*(?:abc)?", ""},
      {"\\w+abc|\\w+def", ""},
      {"\\s+#\\d", "#"},
  };
  for (const Case& c : cases) {
    auto s = parse(c.pattern, true);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(required_literal(*s->root), c.want) << c.pattern;
  }
  EXPECT_TRUE(selective("abc"));
  EXPECT_TRUE(selective("a="));
  EXPECT_FALSE(selective("ab"));
  EXPECT_TRUE(selective("@"));
  EXPECT_FALSE(selective("a"));
  EXPECT_FALSE(selective(""));
}

}  // namespace
}  // namespace tessera::regex
