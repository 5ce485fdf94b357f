// The default-rule scanner's paths against each other and against the six default
// patterns run as one leftmost-first expression by the regex engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/default_masks.hpp"
#include "core/masker.hpp"
#include "core/readable_masks.hpp"
#include "core/tokenizer.hpp"
#include "core/regex/multi.hpp"
#include "log_corpora.hpp"
#include "simd_levels.hpp"

namespace tessera {
namespace {

// A random text of `len` bytes: one piece in eight from `pieces`, one in four of the
// rest a byte of `delimiters` when there are any, the others bytes of `bytes`.
std::string random_text(std::mt19937_64& rng, size_t len, const std::string& bytes,
                        const std::vector<std::string>& pieces, const std::string& delimiters = "") {
  std::string text;
  while (text.size() < len) {
    const uint64_t r = rng();
    if (r % 8 == 0)
      text += pieces[(r >> 8) % pieces.size()];
    else if (!delimiters.empty() && r % 8 < 3)
      text += delimiters[(r >> 8) % delimiters.size()];
    else
      text += bytes[(r >> 8) % bytes.size()];
  }
  text.resize(len);
  return text;
}

// Bytes that start no rule, longer than a block: copied between replacements as one
// gap, in pieces of a vector's width.
const std::string kLongGap = "Out of memory: Killed process java (oom_score_adj) on node web, restarting";

class DefaultScannerPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<regex::PatternSpec> patterns;
    for (const MaskRule& r : rules_) patterns.push_back({r.pattern, !r.ascii});
    auto re = regex::MultiRegex::compile(patterns);
    ASSERT_TRUE(re.ok());
    re_.emplace(std::move(*re));
    levels_ = simd_levels();
  }

  using Spans = std::vector<std::tuple<size_t, size_t, uint32_t>>;  // start, end, rule

  // The definition: leftmost-first, non-overlapping, the segment's ends as edges.
  std::string reference(std::string_view segment, Spans* spans = nullptr) const {
    std::string out;
    size_t pos = 0;
    regex::MultiRegex::Match m;
    while (pos < segment.size() && re_->find(segment, pos, &m)) {
      out.append(segment.substr(pos, m.start - pos));
      out += rules_[m.index].token;
      if (spans) spans->emplace_back(m.start, m.end, static_cast<uint32_t>(m.index));
      pos = m.end;
    }
    out.append(segment.substr(pos));
    return out;
  }

  // Every path gives the reference's text, and, asked for them, its replacements;
  // `out` starts non-empty, as the masker's buffer does between segments, and is only
  // appended to.
  void check(std::string_view segment, const std::string& want) {
    Spans want_spans;
    reference(segment, &want_spans);
    for (SimdLevel level : levels_) {
      std::string out = "<>";
      DefaultRuleScanner::mask(segment, out, level);
      ASSERT_EQ(out, "<>" + want) << simd_level_name(level) << " on \"" << printable(segment) << '"';
      std::string spanned = "<>";
      std::vector<DefaultRuleScanner::Match> matches;
      DefaultRuleScanner::mask(segment, spanned, matches, level);
      ASSERT_EQ(spanned, out);
      Spans got;
      for (const auto& m : matches) got.emplace_back(m.start, m.end, m.rule);
      ASSERT_EQ(got, want_spans) << simd_level_name(level) << " on \"" << printable(segment) << '"';
    }
  }

  const std::vector<MaskRule> rules_ = default_rules();
  std::optional<regex::MultiRegex> re_;
  std::vector<SimdLevel> levels_;
};

// Random texts of every length from 0 to 300 at every alignment of a 64-byte block,
// made of the bytes the rules look at (digits, hex letters, "-" "/" "." ":" and the
// timestamp's separators, word and non-word bytes, bytes of 128 and more) and of
// fragments of real matches, so that addresses, timestamps, UUIDs and paths start
// and end on both sides of every block edge.
TEST_F(DefaultScannerPaths, AgreeWithTheRegexEngineOnRandomTexts) {
  static const std::string kBytes = "0123456789abcdefABCDEFxXgzT_-/.:+, Z\t\x80\xff";
  static const std::vector<std::string> kPieces = {
      "123e4567-e89b-12d3-a456-426614174000", "2024-01-02 03:04:05", "2024-01-02T03:04:05.123Z", "+01:00",
      "10.0.0.1", ":8080", "0x1F", "/var/log", "/a", "12.5", "9999", kLongGap};
  std::mt19937_64 rng(17);
  std::vector<char> buffer(64 + 300 + 64);
  for (size_t len = 0; len <= 300; ++len) {
    for (size_t align = 0; align < 64; ++align) {
      const std::string text = random_text(rng, len, kBytes, kPieces);
      std::copy(text.begin(), text.end(), buffer.begin() + align);
      const std::string_view segment(buffer.data() + align, len);
      check(segment, reference(segment));
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(DefaultScannerPaths, AgreeWithTheRegexEngineOnLogLines) {
  const std::vector<std::string> lines = sample_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    check(line, reference(line));
    if (HasFatalFailure()) return;
  }
}

// The masked text rebuilt from the input and `spans` (the bytes between
// replacements, then each replacement's token), checking that every span's masked
// start and end are where the rebuilt text has got to.
std::string rebuilt_from_spans(std::string_view text, const std::vector<MaskSpan>& spans) {
  std::string out;
  size_t in = 0;
  for (const MaskSpan& s : spans) {
    EXPECT_LE(in, s.in_start);
    EXPECT_LT(s.in_start, s.in_end);
    if (in > s.in_start || s.in_end > text.size()) return "<bad span>";
    out.append(text.substr(in, s.in_start - in));
    EXPECT_EQ(out.size(), s.out_start);
    out += DefaultRuleScanner::token(s.rule);
    EXPECT_EQ(out.size(), s.out_end);
    in = s.in_end;
  }
  out.append(text.substr(in));
  return out;
}

// Masking into a reused, padded buffer and cutting the masked text where it lies,
// against masking and then cutting a copy, on the byte loops: random texts of every
// length from 0 to 300 at every alignment of a 64-byte block, junk on both sides of
// the segment, one buffer throughout (so that the padding holds what longer texts
// left there), every path of the tokenizer, delimiter sets that cut the default
// tokens or fall inside matches; then the test corpora through the masker. The
// padded path that also reports its replacements gives the same text, with spans
// that rebuild it from the input.
TEST(DefaultScannerPadded, GivesTheMaskedTextAndItsTokens) {
  static const std::string kBytes = "0123456789abcdefABCDEFxXgzT_-/.:+, Z\t\x80\xff<>NUM";
  static const std::vector<std::string> kPieces = {
      "123e4567-e89b-12d3-a456-426614174000", "2024-01-02 03:04:05", "2024-01-02T03:04:05.123Z", "+01:00",
      "10.0.0.1", ":8080", "0x1F", "/var/log", "/a", "12.5", "9999", "<NUM>", kLongGap};
  const std::vector<std::string> sets = {" ", " \t=,;()[]{}\"'|", " .:-/,+", "<>", "0123456789", "N"};
  const std::vector<SimdLevel> levels = simd_levels();
  std::mt19937_64 rng(41);
  std::vector<char> buffer(64 + 300 + 64);
  std::string padded, masked, spanned;
  std::vector<Span> got, want;
  std::vector<MaskSpan> spans;
  for (const std::string& delimiters : sets) {
    auto tokenizer = Tokenizer::build(delimiters);
    ASSERT_TRUE(tokenizer.ok());
    for (size_t len = 0; len <= 300; ++len) {
      for (char& c : buffer) c = kBytes[rng() % kBytes.size()];
      for (size_t align = 0; align < 64; ++align) {
        const std::string text = random_text(rng, len, kBytes, kPieces, delimiters);
        std::copy(text.begin(), text.end(), buffer.begin() + align);
        const std::string_view segment(buffer.data() + align, len);
        masked.clear();
        DefaultRuleScanner::mask(segment, masked, SimdLevel::Scalar);
        tokenizer->tokenize(masked, want, SimdLevel::Scalar);
        // The padded scanner takes no level: each path is reached through the cap.
        for (SimdLevel level : levels) {
          const SimdCap cap(level);
          const size_t size = DefaultRuleScanner::mask_padded(segment, padded);
          ASSERT_EQ(std::string_view(padded.data(), size), masked) << simd_level_name(level) << " on \""
                                                                   << printable(segment) << '"';
          ASSERT_GE(padded.size(), size + Tokenizer::kPadding);
          const size_t spanned_size = DefaultRuleScanner::mask_padded(segment, spanned, spans);
          ASSERT_EQ(std::string_view(spanned.data(), spanned_size), masked) << printable(segment);
          ASSERT_GE(spanned.size(), spanned_size + Tokenizer::kPadding);
          ASSERT_EQ(rebuilt_from_spans(segment, spans), masked) << printable(segment);
          tokenizer->tokenize_padded(std::string_view(padded.data(), size), got, level);
          ASSERT_EQ(got, want) << simd_level_name(level) << " delimiters " << printable(delimiters) << " on \""
                               << printable(segment) << '"';
        }
      }
    }
  }

  // Texts that grow the most when masked, at every length, each from a fresh buffer:
  // the scanner makes room for them once and writes without checking.
  auto tokenizer = Tokenizer::build(" ");
  ASSERT_TRUE(tokenizer.ok());
  for (std::string_view unit : {"1 ", "1/a/b", "0x1 ", "1.2.3.4 "}) {
    for (size_t len = 0; len <= 300; ++len) {
      std::string text;
      while (text.size() < len) text += unit;
      text.resize(len);
      masked.clear();
      DefaultRuleScanner::mask(text, masked, SimdLevel::Scalar);
      tokenizer->tokenize(masked, want, SimdLevel::Scalar);
      for (SimdLevel level : levels) {
        const SimdCap cap(level);
        std::string fresh;
        const size_t size = DefaultRuleScanner::mask_padded(text, fresh);
        ASSERT_EQ(std::string_view(fresh.data(), size), masked) << simd_level_name(level);
        ASSERT_GE(fresh.size(), size + Tokenizer::kPadding);
        std::string fresh_spanned;
        const size_t spanned_size = DefaultRuleScanner::mask_padded(text, fresh_spanned, spans);
        ASSERT_EQ(std::string_view(fresh_spanned.data(), spanned_size), masked);
        ASSERT_GE(fresh_spanned.size(), spanned_size + Tokenizer::kPadding);
        ASSERT_EQ(rebuilt_from_spans(text, spans), masked) << text;
        tokenizer->tokenize_padded(std::string_view(fresh.data(), size), got);
        ASSERT_EQ(got, want) << text;
      }
    }
  }

  auto masker = Masker::compile(default_rules());
  ASSERT_TRUE(masker.ok());
  const std::vector<std::string> lines = sample_lines();
  ASSERT_FALSE(lines.empty());
  MaskedTokens out;
  for (const std::string& delimiters : sets) {
    auto tokenizer = Tokenizer::build(delimiters);
    ASSERT_TRUE(tokenizer.ok());
    for (const std::string& line : lines) {
      masked.clear();
      DefaultRuleScanner::mask(line, masked, SimdLevel::Scalar);
      tokenizer->tokenize(masked, want, SimdLevel::Scalar);
      masker->mask_tokens(line, *tokenizer, out);
      ASSERT_EQ(out.tokens.text, masked);
      ASSERT_EQ(out.tokens.spans, want) << "delimiters " << printable(delimiters) << " on \"" << line << '"';
    }
  }
}

// The masker's padded path with replacement spans gives what masking with spans and
// then tokenizing gives: the same text, tokens and spans, with the default or the
// readable rules alone (their scanner's padded path) and after a first layer (its
// rules come first in the rule positions), one reused output throughout, short texts
// after long ones.
TEST(DefaultScannerPadded, MaskerTokensWithSpansAgreeWithMaskingWithSpans) {
  auto after_key = [](std::vector<MaskRule> built_in) {
    std::vector<MaskRule> rules = {{"key", "key=\\w+", "<KEY>", true, {}}};
    rules.insert(rules.end(), built_in.begin(), built_in.end());
    return rules;
  };
  auto tokenizer = Tokenizer::build(" =:,");
  ASSERT_TRUE(tokenizer.ok());
  std::vector<std::string> lines = sample_lines();
  lines.insert(lines.end(), {"", "7", "key=abc 12 /a/b", "key=1 10.0.0.1:80 x", "id 0x1F at 2024-01-02 03:04:05Z",
                             "GET http://a.b:80/x?y=1 from [::1]:443 in 1.5ms at 12:34:56 via node1:80 key=2 /tmp"});
  for (const auto& rules :
       {default_rules(), after_key(default_rules()), readable_rules(), after_key(readable_rules())}) {
    auto masker = Masker::compile(rules);
    ASSERT_TRUE(masker.ok());
    MaskedTokens out;
    std::vector<MaskSpan> spans, want_spans;
    std::string masked;
    std::vector<Span> want;
    for (const std::string& line : lines) {
      masker->mask_with_spans(line, masked, want_spans);
      tokenizer->tokenize(masked, want);
      masker->mask_tokens_with_spans(line, *tokenizer, out, spans);
      ASSERT_EQ(out.tokens.text, masked) << line;
      ASSERT_EQ(out.tokens.spans, want) << line;
      // Every path leaves the promised bytes readable past the text, which starts the
      // buffer; mask_uncut masks alike and leaves the spans alone.
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(out.tokens.text.data(), out.buffer.data()) << line;
        ASSERT_GE(out.readable, std::max(masked.size() + Tokenizer::kPadding, MaskedTokens::kReadable)) << line;
        ASSERT_LE(out.readable, out.buffer.size()) << line;
        if (pass == 0) masker->mask_uncut(line, out);
        ASSERT_EQ(out.tokens.text, masked) << line;
        ASSERT_EQ(out.tokens.spans, want) << line;
      }
      ASSERT_EQ(spans.size(), want_spans.size()) << line;
      for (size_t i = 0; i < spans.size(); ++i) {
        const auto fields = [](const MaskSpan& s) { return std::tuple(s.out_start, s.out_end, s.rule, s.in_start, s.in_end); };
        ASSERT_EQ(fields(spans[i]), fields(want_spans[i])) << line << " replacement " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessera
