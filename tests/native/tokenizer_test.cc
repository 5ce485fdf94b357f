#include "core/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "log_corpora.hpp"

namespace tessera {
namespace {

std::vector<std::string> tokens(std::string_view delimiters, std::string_view text) {
  auto t = Tokenizer::build(delimiters);
  EXPECT_TRUE(t.ok());
  TokenizedText out;
  t->tokenize(text, out);
  std::vector<std::string> v;
  for (size_t i = 0; i < out.size(); ++i) v.emplace_back(out.token(i));
  return v;
}

TEST(Tokenizer, CutsMaximalRunsOfNonDelimiters) {
  struct Case {
    std::string delimiters, text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" ", "a  b", {"a", "b"}},
      {" ", "  lead and trail  ", {"lead", "and", "trail"}},
      {" ", "", {}},
      {" ,", " , ,", {}},
      {" =", "user=alice id=7", {"user", "alice", "id", "7"}},
      {"  ", "x y", {"x", "y"}},                        // repeated delimiter bytes are harmless
      {" ", "caf\xc3\xa9 ol\xc3\xa9", {"caf\xc3\xa9", "ol\xc3\xa9"}},  // UTF-8 never split
      {"\t", "a b\tc", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.delimiters, c.text), c.want) << c.text;
}

TEST(Tokenizer, SpansPointIntoTheText) {
  auto t = Tokenizer::build(" ");
  ASSERT_TRUE(t.ok());
  TokenizedText out;
  std::string text = " ab  cde ";
  t->tokenize(text, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.spans[0].start, 1u);
  EXPECT_EQ(out.spans[0].end, 3u);
  EXPECT_EQ(out.spans[1].start, 5u);
  EXPECT_EQ(out.spans[1].end, 8u);
  // The span list is reused: a second text replaces, never appends.
  t->tokenize("z", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.token(0), "z");
}

// The obvious definition: a token is a maximal run of bytes not in `delimiters`.
std::vector<Span> reference_spans(std::string_view delimiters, std::string_view text) {
  bool is_delimiter[256] = {};
  for (unsigned char c : delimiters) is_delimiter[c] = true;
  std::vector<Span> spans;
  bool open = false;
  for (uint32_t i = 0; i <= text.size(); ++i) {
    const bool delimiter = i == text.size() || is_delimiter[static_cast<unsigned char>(text[i])];
    if (!delimiter && !open) spans.push_back({i, i});
    if (delimiter && open) spans.back().end = i;
    open = !delimiter;
  }
  return spans;
}

std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> v{SimdLevel::Scalar};
  if (supported_simd_level() >= SimdLevel::Sse2) v.push_back(SimdLevel::Sse2);
  if (supported_simd_level() >= SimdLevel::Avx2) v.push_back(SimdLevel::Avx2);
  return v;
}

// Every path against the definition, on random bytes of every length from 0 to 300
// at every alignment of a 64-byte block, with random bytes after the text (which the
// padded entry reads and must ignore), for delimiter sets that exercise each
// classifier: one byte, the usual set, bytes at the ends of the ASCII range and in
// every nibble row, sets beyond the 16 distinct bytes the SSE2 compares take, and
// random sets of every size.
TEST(Tokenizer, EveryPathGivesTheDefinitionsSpans) {
  std::mt19937_64 rng(2026);
  std::vector<std::string> sets = {
      " ",
      " \t=,;()[]{}\"'|",
      std::string("\x00\x7f\x01\x70", 4),
      "0123456789abcdef",          // 16 distinct: the largest set SSE2 compares
      "0123456789abcdefg",         // 17: SSE2 falls back to the byte loop
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ_!",
  };
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii.push_back(static_cast<char>(c));
  sets.push_back(all_ascii);
  for (int size = 1; size <= 128; size += 21) {
    std::string set = all_ascii;
    std::shuffle(set.begin(), set.end(), rng);
    sets.push_back(set.substr(0, size));
  }
  std::vector<char> buffer(64 + 300 + 64);
  std::vector<Span> got;
  for (const std::string& delimiters : sets) {
    auto t = Tokenizer::build(delimiters);
    ASSERT_TRUE(t.ok());
    for (size_t len = 0; len <= 300; ++len) {
      for (size_t align = 0; align < 64; ++align) {
        // Half the bytes from the set, so tokens are short and boundaries dense;
        // the rest anything, bytes of 128 and more included.
        for (size_t i = 0; i < len + Tokenizer::kPadding; ++i) {
          const uint64_t r = rng();
          buffer[align + i] = r & 1 ? delimiters[(r >> 8) % delimiters.size()] : static_cast<char>(r >> 16);
        }
        const std::string_view text(buffer.data() + align, len);
        const std::vector<Span> want = reference_spans(delimiters, text);
        for (SimdLevel level : levels()) {
          t->tokenize(text, got, level);
          ASSERT_EQ(got, want) << simd_level_name(level) << " delimiters " << printable(delimiters) << " text "
                               << printable(text);
          t->tokenize_padded(text, got, level);
          ASSERT_EQ(got, want) << simd_level_name(level) << " padded, delimiters " << printable(delimiters)
                               << " text " << printable(text);
        }
      }
    }
  }
}

// A one-byte token after every delimiter is the most tokens a text can hold ((n + 1)
// / 2), the room the vector paths make for their spans before writing them: every
// length from 0 to 300, both entries, every path, starting with a token or a delimiter.
TEST(Tokenizer, EveryPathHoldsTheMostTokensATextCanHave) {
  auto t = Tokenizer::build(" ");
  ASSERT_TRUE(t.ok());
  std::vector<Span> got;
  for (int first = 0; first < 2; ++first) {
    std::string buffer(300 + Tokenizer::kPadding, 'x');
    for (size_t i = first; i < 300; i += 2) buffer[i] = ' ';
    for (size_t len = 0; len <= 300; ++len) {
      const std::string_view text(buffer.data(), len);
      const std::vector<Span> want = reference_spans(" ", text);
      ASSERT_EQ(want.size(), first ? (len + 1) / 2 : len / 2);
      for (SimdLevel level : levels()) {
        t->tokenize(text, got, level);
        ASSERT_EQ(got, want) << simd_level_name(level) << " length " << len;
        t->tokenize_padded(text, got, level);
        ASSERT_EQ(got, want) << simd_level_name(level) << " padded, length " << len;
      }
    }
  }
}

// The same on the lines of the bundled sample log and of the benchmark generators'
// shapes, with the delimiters mining uses by default.
TEST(Tokenizer, EveryPathAgreesOnLogLines) {
  const std::string delimiters = " \t=,;()[]{}\"'|";
  auto t = Tokenizer::build(delimiters);
  ASSERT_TRUE(t.ok());
  std::vector<std::string> lines = sample_lines();
  ASSERT_FALSE(lines.empty());
  std::vector<Span> got;
  for (const std::string& line : lines) {
    const std::vector<Span> want = reference_spans(delimiters, line);
    for (SimdLevel level : levels()) {
      t->tokenize(line, got, level);
      ASSERT_EQ(got, want) << simd_level_name(level) << " on " << line;
    }
  }
}

TEST(Tokenizer, DelimiterSetNumbersTellSetsApart) {
  // Order and repeats do not make another set; one byte more does.
  const std::vector<std::vector<std::string>> groups = {{" ,", ", ", " ,, "}, {" "}, {" ,="}, {"\t"}};
  std::vector<uint32_t> numbers;
  for (const auto& group : groups) {
    const uint32_t first = Tokenizer::build(group[0])->delimiter_set();
    EXPECT_NE(first, 0u);
    for (const std::string& d : group) EXPECT_EQ(Tokenizer::build(d)->delimiter_set(), first) << d;
    for (uint32_t other : numbers) EXPECT_NE(first, other) << group[0];
    numbers.push_back(first);
  }
}

TEST(Tokenizer, BuildErrors) {
  auto empty = Tokenizer::build("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "invalid configuration: delimiters must not be empty");
  auto high = Tokenizer::build(std::string(" \xc3", 2));
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().kind(), ErrorKind::Config);
  EXPECT_EQ(high.error().message(), "invalid configuration: delimiters must be ASCII");
}

}  // namespace
}  // namespace tessera
