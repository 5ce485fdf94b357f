#include "core/masker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/default_masks.hpp"
#include "core/regex/regex.hpp"

namespace tessera {
namespace {

MaskRule rule(std::string name, std::string pattern, std::string token, bool ascii = false,
              std::optional<MaskCheck> check = std::nullopt) {
  return {std::move(name), std::move(pattern), std::move(token), ascii, check};
}

std::vector<MaskRule> with_defaults(std::vector<MaskRule> rules) {
  for (auto& d : default_rules()) rules.push_back(d);
  return rules;
}

std::string mask(const Masker& m, std::string_view text) {
  std::string out;
  m.mask(text, out);
  return out;
}

Masker compiled(const std::vector<MaskRule>& rules) {
  auto m = Masker::compile(rules);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return std::move(m).value();
}

TEST(MaskerCompile, ErrorsAndTheirMessages) {
  struct Case {
    std::vector<MaskRule> rules;
    std::string want;  // the whole message, or its start when it ends in "..."
  };
  std::vector<MaskRule> too_many(257, rule("r", "x\\d", "<X>"));
  const Case cases[] = {
      {too_many, "invalid configuration: at most 256 mask rules are allowed"},
      {{rule("ok", "a", "<A>"), rule("long", std::string(4097, 'a'), "<L>")},
       "invalid mask rule 'long': the pattern is longer than 4096 bytes"},
      {{rule("bad", "(ab", "<B>")}, "invalid mask rule 'bad': syntax error at byte 0: unclosed group"},
      {{rule("huge", "\\w{100000}", "<H>")},
       "invalid mask rule 'huge': Compiled regex exceeds size limit of 10485760 bytes."},
      {{rule("star", "a*", "<S>")}, "invalid mask rule 'star': pattern matches the empty string"},
      {{rule("opt", "(?:ab)?", "<S>", true)}, "invalid mask rule 'opt': pattern matches the empty string"},
      // Empty only in context: \b matches between two bytes, never in the empty text.
      {{rule("edge", "\\b|x", "<E>")}, "invalid mask rule 'edge': pattern matches the empty string"},
      {with_defaults({rule("id", "id=\\w+", "<ID:42>")}),
       "invalid mask rule 'id': the token would be changed by the default rules"},
      {with_defaults({rule("ok", "k=\\w+", "<K>"), rule("p", "p=\\w+", "/a/b")}),
       "invalid mask rule 'p': the token would be changed by the default rules"},
      // Each program fits alone, not both together.
      {{rule("a", "x{600}", "<A>", true), rule("b", "w{600}", "<B>", true)},
       "invalid configuration: cannot combine the mask rules: Compiled regex exceeds size limit of 10485760 bytes."},
  };
  for (const Case& c : cases) {
    auto m = Masker::compile(c.rules);
    ASSERT_FALSE(m.ok()) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
  // The limits themselves are accepted.
  EXPECT_TRUE(Masker::compile(std::vector<MaskRule>(256, rule("r", "x\\d", "<X>"))).ok());
  EXPECT_TRUE(Masker::compile(std::vector{rule("r", std::string(4096, 'a'), "<A>")}).ok());
  EXPECT_TRUE(Masker::compile(std::vector{rule("r", "xa*", "<A>")}).ok());
  for (const char* token : {"<ID>", "<ID42>", "v1.2x"})
    EXPECT_TRUE(Masker::compile(with_defaults({rule("id", "id=\\w+", token)})).ok()) << token;
  // Without the default suffix, tokens are not checked.
  EXPECT_TRUE(Masker::compile(std::vector{rule("id", "id=\\w+", "<ID:42>")}).ok());
}

TEST(MaskerLayers, DefaultSuffixIsRecognisedFieldByField) {
  Masker none = compiled({});
  EXPECT_EQ(mask(none, "id 42"), "id 42");
  EXPECT_FALSE(none.first_layer_is_gated());

  Masker defaults = compiled(default_rules());
  EXPECT_FALSE(defaults.first_layer_is_gated());
  EXPECT_EQ(mask(defaults, "took 42 ms at /var/log/x"), "took <NUM> ms at <PATH>");

  // A changed token means no default suffix: all six run as custom rules, through
  // the regex engine, with the new token (and with no token check).
  auto changed = default_rules();
  changed[5].token = "<N:1>";
  Masker custom = compiled(changed);
  EXPECT_EQ(mask(custom, "took 42 ms at /var/log/x"), "took <N:1> ms at <PATH>");
}

TEST(MaskerLayers, FirstLayerWinsAndDefaultsSeeOnlyTheGaps) {
  Masker m = compiled(with_defaults({
      rule("fruit", "5 apples", "<FRUIT>"),
      rule("long", "ab+", "<LONG>"),
      rule("short", "a", "<SHORT>"),
  }));
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      // NUM would start earlier at 1, but the custom match comes first; the default
      // rules then mask the gap "1234", whose end is an edge.
      {"12345 apples", "<NUM><FRUIT>"},
      {"abbb a", "<LONG> <SHORT>"},  // the earlier rule wins at a position
      {"x 7 ab 8", "x <NUM> <LONG> <NUM>"},
      // The token is not scanned again, and an IP survives around it.
      {"1.2.3.4 ab", "<IP> <LONG>"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(m, c.text), c.want) << c.text;

  // Two custom rules at one position: the earlier one wins whatever the lengths.
  Masker order = compiled({rule("short", "ab", "<1>"), rule("long", "abcdef", "<2>")});
  EXPECT_EQ(mask(order, "abcdef"), "<1>cdef");
}

TEST(MaskerChecks, LuhnAndIbanVectors) {
  Masker card = compiled({rule("card", "\\d[\\d -]{11,22}\\d", "<CARD>", true, MaskCheck::Luhn)});
  Masker iban = compiled({rule("iban", "[A-Z]{2}\\d{2}(?: ?[A-Z0-9]{1,4}){3,8}", "<IBAN>", true, MaskCheck::Iban)});
  struct Case {
    const Masker* m;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {&card, "pay 4111 1111 1111 1111 now", "pay <CARD> now"},
      {&card, "pay 4111 1111 1111 1113 now", "pay 4111 1111 1111 1113 now"},
      // A changed last digit may leave a shorter valid number one byte later.
      {&card, "pay 4111 1111 1111 1112 now", "pay 411<CARD> now"},
      {&card, "pay 4012-8888-8888-1881.", "pay <CARD>."},
      {&card, "pay 4111111111111111 ok", "pay <CARD> ok"},
      {&card, "id 411111111113 ok", "id 411111111113 ok"},  // 12 digits: too short
      // The whole run fails; the search goes on one byte after its start and finds
      // the valid number inside it.
      {&card, "9 4111 1111 1111 1111", "9 <CARD>"},
      {&iban, "to GB82 WEST 1234 5698 7654 32.", "to <IBAN>."},
      {&iban, "to GB82WEST12345698765432", "to <IBAN>"},
      {&iban, "to DE89 3704 0044 0532 0130 00", "to <IBAN>"},
      {&iban, "to GB82 WEST 1234 5698 7654 33", "to GB82 WEST 1234 5698 7654 33"},
      {&iban, "to GB83 WEST 1234 5698 7654 32", "to GB83 WEST 1234 5698 7654 32"},
      {&iban, "to GB82 WEST 1234 5699 7654 32", "to GB82 WEST 1234 5699 7654 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(*c.m, c.text), c.want) << c.text;
}

TEST(MaskerGate, WhichRuleSetsAreGated) {
  struct Case {
    std::vector<MaskRule> rules;
    bool gated;
  };
  const Case cases[] = {
      {{rule("k", "key=\\w+", "<K>")}, true},
      {{rule("k", "\\w+", "<K>")}, false},
      {{rule("k", "key=\\w+", "<K>"), rule("w", "\\w+", "<W>")}, false},  // one rule without literals
      {{rule("req", "\\w+@\\w+\\.com", "<MAIL>")}, true},                  // a required literal
      {{rule("ms", "\\d+ms", "<MS>")}, false},                            // "ms" is not selective
      {{rule("b3", "[#$%]\\w+", "<B>")}, true},                           // three single bytes
      {{rule("b4", "[#$%&]\\w+", "<B>")}, false},                         // four are too many
      {{rule("d", "(?i)user_\\d+", "<U>", true)}, true},
      {{rule("kelvin", "(?i)k=\\d", "<K>")}, false},  // k also folds to the Kelvin sign
      {default_rules(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(compiled(c.rules).first_layer_is_gated(), c.gated) << c.rules[0].pattern;
}

bool luhn(std::string_view m) {
  std::string digits;
  for (char c : m)
    if (c >= '0' && c <= '9') digits += c;
    else if (c != ' ' && c != '-') return false;
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    sum += i % 2 ? (d * 2 > 9 ? d * 2 - 9 : d * 2) : d;
  }
  return digits.size() >= 13 && digits.size() <= 19 && sum % 10 == 0;
}

// Leftmost-first by definition: at each position, the lowest rule that matches
// there (anchored); a match that fails its check moves on one byte.
std::string reference_mask(const std::vector<MaskRule>& rules, const std::vector<regex::Regex>& res, bool defaults,
                           std::string_view text) {
  std::string out;
  auto gap = [&](std::string_view s) {
    if (defaults)
      DefaultRuleScanner::mask(s, out);
    else
      out.append(s);
  };
  size_t copied = 0, p = 0;
  while (p < text.size()) {
    size_t k = 0;
    std::string_view g[1];
    while (k < res.size() && !res[k].match_at(text, p, g)) ++k;
    if (k == res.size() || (rules[k].check && !luhn(g[0]))) {
      ++p;
      continue;
    }
    gap(text.substr(copied, p - copied));
    out += rules[k].token;
    p = copied = p + g[0].size();
  }
  gap(text.substr(copied));
  return out;
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces) {
  std::string t;
  int n = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int i = 0; i < n; ++i) t += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  return t;
}

const std::vector<std::string> kPieces = {
    " ", "=", "user=", "USER_", "user_", "key=", "ke", "y=", "4111 1111 1111 1111", "1111", "42", "0x1f", "ms",
    "/var", "/log", "a", "b", "@", "mail@x.com", ".com", "é", "-", ":", "12.5", "1.2.3.4", "#", "$x", "\xff",
    "2024-01-02 03:04:05", "deadbeef-1234-5678-9abc-def012345678", "GB82 WEST 1234 5698 7654 32"};

TEST(MaskerDifferential, GatedLayerAgreesWithThePlainDefinition) {
  const std::vector<std::vector<MaskRule>> sets = {
      {rule("k", "key=\\w+", "<K>"), rule("u", "(?i)user_\\d+", "<U>", true), rule("m", "\\w+@\\w+\\.com", "<M>")},
      {rule("card", "\\d[\\d ]{11,22}\\d", "<CARD>", true, MaskCheck::Luhn), rule("k", "key=\\w*", "<K>")},
      {rule("hash", "[#$]\\w+", "<H>"), rule("eq", "=\\S+", "<EQ>", true)},
  };
  std::mt19937 rng(7);
  for (const auto& rules : sets) {
    std::vector<regex::Regex> res;
    for (auto& r : rules) res.push_back(std::move(regex::Regex::compile(r.pattern, !r.ascii)).value());
    for (bool defaults : {false, true}) {
      auto all = defaults ? with_defaults(rules) : rules;
      Masker m = compiled(all);
      for (int i = 0; i < 400; ++i) {
        std::string text = random_text(rng, kPieces);
        ASSERT_EQ(mask(m, text), reference_mask(rules, res, defaults, text)) << rules[0].pattern << " on " << text;
      }
    }
  }
}

TEST(MaskerDifferential, MaskWithSpansGivesTheSameTextAndTrueSpans) {
  Masker m = compiled(with_defaults({rule("k", "key=\\w+", "<K>"), rule("u", "user_\\d+", "<U>", true)}));
  std::mt19937 rng(11);
  std::string plain, spanned;
  std::vector<MaskSpan> spans;
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_text(rng, kPieces);
    m.mask(text, plain);
    m.mask_with_spans(text, spanned, spans);
    ASSERT_EQ(spanned, plain) << text;
    // Rebuild the output from the spans: unmatched input bytes and tokens.
    std::string rebuilt;
    size_t in = 0;
    for (const MaskSpan& s : spans) {
      ASSERT_LE(in, s.in_start);
      ASSERT_LT(s.in_start, s.in_end);
      rebuilt.append(text, in, s.in_start - in);
      ASSERT_EQ(rebuilt.size(), s.out_start);
      rebuilt += m.token(s.rule);
      ASSERT_EQ(rebuilt.size(), s.out_end);
      in = s.in_end;
    }
    rebuilt.append(text, in);
    ASSERT_EQ(rebuilt, plain) << text;
  }
  // Rule positions count the default rules after the custom ones.
  m.mask_with_spans("key=a 7", spanned, spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].rule, 0u);
  EXPECT_EQ(spans[1].rule, 2u + 5u);
}

// A canceller that never cancels makes the check active, which is what switches a
// long text to the windowed search; one that always cancels stops it.
struct FixedCanceller : Canceller {
  explicit FixedCanceller(bool answer) : answer(answer) {}
  bool cancelled() override {
    ++asked;
    return answer;
  }
  bool answer;
  int asked = 0;
};

TEST(MaskerWindows, WindowedSearchGivesTheWholeTextsResult) {
  // Rules of bounded length whose matches straddle the window ends (every 8 KiB and
  // beyond), with context at both ends (\b, $, \z) and a rule of unbounded length
  // beside them; both masking paths.
  const std::vector<std::vector<MaskRule>> sets = {
      {rule("w", "\\bab{1,40}c\\b", "<W>"), rule("end", "xy$", "<E>", true)},
      {rule("n", "(?i)k\\d{2,9}", "<N>"), rule("z", "q\\z", "<Z>")},
      {rule("w", "ab{1,40}c", "<W>", true), rule("free", "zz+", "<F>", true)},
      {rule("card", "\\d[\\d ]{11,22}\\d", "<CARD>", true, MaskCheck::Luhn), rule("w", "ab{1,40}c", "<W>")},
  };
  std::mt19937 rng(5);
  const char* pieces[] = {"a", "b", "bbbb", "c", " ", "xy", "x", "K12", "k", "1234", "q", "zz", "4111 1111 1111 1111"};
  for (const auto& rules : sets) {
    Masker m = compiled(with_defaults(rules));
    for (int i = 0; i < 6; ++i) {
      std::string text;
      while (text.size() < 40000) text += pieces[rng() % std::size(pieces)];
      if (i % 2) text += "xy";
      if (i % 3 == 0) text += "q";
      FixedCanceller never(false);
      CancelCheck check(&never);
      std::string whole, windowed, spanned;
      std::vector<MaskSpan> spans;
      m.mask(text, whole);
      m.mask(text, windowed, &check);
      ASSERT_EQ(windowed, whole) << rules[0].pattern;
      m.mask_with_spans(text, spanned, spans, &check);
      ASSERT_EQ(spanned, whole) << rules[0].pattern;
      EXPECT_FALSE(check.stopped());
    }
  }
}

TEST(MaskerWindows, CancellationStopsALongRecordUnderACostlyRule) {
  // Whole, this text takes over a minute: the last 900 bytes decide the DFA's
  // state, so its cache never settles, and 900 copies of the repetition are live at
  // every byte of the NFA's search.
  Masker m = compiled({rule("run", "a[ab]{1,900}c", "<R>", true)});
  std::mt19937 rng(3);
  std::string text(2 << 20, 'a');
  for (char& c : text) c = rng() % 2 ? 'a' : 'b';
  FixedCanceller always(true);
  CancelCheck check(&always);
  std::this_thread::sleep_for(kCancelInterval + std::chrono::milliseconds(10));  // the first tick asks
  std::string out;
  m.mask(text, out, &check);
  EXPECT_TRUE(check.stopped());
  EXPECT_EQ(always.asked, 1);
  EXPECT_LT(out.size(), text.size());  // incomplete: the caller throws it away
}

TEST(DefaultRuleScanner, EdgeCases) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"xx123e4567-e89b-12d3-a456-426614174000yy", "xx<UUID>yy"},
      {"at 2024-01-02 03:04:05,123+0100 ok", "at <TS> ok"},
      {"2024-01-02T03:04:05Z", "<TS>"},
      {"2024-01-02T03:04:05.5+01:00", "<TS>"},
      {"2024-01-02T03:04:05+01:", "<TS>+<NUM>:"},
      {"2024-01-02T03:04:05.x", "<TS>.x"},
      {"1.2.3.4:80x", "<IP>:80x"},
      {"1.2.3.4:80", "<IP>"},
      {"1.2.3.4x", "<NUM>.<NUM>.4x"},  // no boundary after the quad
      {"1234.1.1.1", "<NUM>.<NUM>"},
      {"1.2.3.4.5", "<IP>.<NUM>"},
      {"12.5x", "<NUM>.5x"},
      {"/etc", "/etc"},
      {"/etc/hosts", "<PATH>"},
      {"a//b/c", "a/<PATH>"},
      {"0x1F", "<HEX>"},
      {"0x1G", "0x1G"},
      {"v2 abc12 12abc _7", "v2 abc12 12abc _7"},
      {"é42 ", "\xc3\xa9<NUM> "},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    DefaultRuleScanner::mask(c.text, out);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tessera
