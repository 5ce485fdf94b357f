// libFuzzer harness for a built-in rule scanner: the default rules' scanner, or with
// TESSERA_FUZZ_READABLE the readable rules' scanner. For any bytes, on every SIMD
// level this processor runs, the scanner's masked text and replacements equal what
// the rules' own patterns give when the regex engine runs them as one leftmost-first
// expression, through each of the scanner's entry points and through the masker: the
// rules alone (masking, masking with spans, the padded paths that also cut tokens),
// and after a first-layer rule that cuts the text into gaps, each of which the
// scanner sees as a text of its own. libFuzzer hands over the input in a heap block
// of its exact size, so a read past either end of the text is an ASan report.
//
// A difference is reported with the input and both texts, then aborts, so that
// libFuzzer keeps the input as a crash file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/default_masks.hpp"
#include "core/masker.hpp"
#include "core/readable_masks.hpp"
#include "core/regex/multi.hpp"
#include "core/simd.hpp"
#include "core/tokenizer.hpp"

using namespace tessera;

namespace {

#if defined(TESSERA_FUZZ_READABLE)
using Scanner = ReadableRuleScanner;
std::vector<MaskRule> built_in_rules() { return readable_rules(); }
#else
using Scanner = DefaultRuleScanner;
std::vector<MaskRule> built_in_rules() { return default_rules(); }
#endif

// One replacement: input start and end, rule position in the masker's list.
using Replacement = std::tuple<size_t, size_t, uint32_t>;

// The package's default delimiters: the tokens the padded paths cut must be those of
// the masked text.
constexpr std::string_view kDelimiters = " \t=,;()[]{}\"'|";

// A first-layer rule that the fuzzer can place anywhere with one byte; its literal
// gate is built, so the gated path runs too.
const MaskRule kCutRule{"cut", "#", "<CUT>", true, std::nullopt};

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[5];
    std::snprintf(buf, sizeof buf, c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
    out += buf;
  }
  return out;
}

[[noreturn]] void differ(const char* what, std::string_view input, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "%s (simd %s)\n  input: \"%s\"\n  got:   \"%s\"\n  want:  \"%s\"\n", what,
               simd_level_name(simd_level()), printable(input).c_str(), printable(got).c_str(),
               printable(want).c_str());
  std::abort();
}

std::string describe(const std::vector<Replacement>& r) {
  std::string out;
  for (auto [start, end, rule] : r)
    out += "[" + std::to_string(start) + "," + std::to_string(end) + ")#" + std::to_string(rule) + " ";
  return out;
}

struct Fixture {
  std::vector<MaskRule> rules = built_in_rules();
  std::vector<MaskRule> layered_rules;
  regex::MultiRegex re;
  Masker alone, layered;
  Tokenizer tokenizer;
  std::vector<SimdLevel> levels;

  static Fixture make() {
    std::vector<MaskRule> rules = built_in_rules();
    std::vector<regex::PatternSpec> patterns;
    for (const MaskRule& r : rules) patterns.push_back({r.pattern, !r.ascii});
    std::vector<MaskRule> layered_rules{kCutRule};
    layered_rules.insert(layered_rules.end(), rules.begin(), rules.end());
    auto re = regex::MultiRegex::compile(patterns);
    auto alone = Masker::compile(rules);
    auto layered = Masker::compile(layered_rules);
    auto tokenizer = Tokenizer::build(kDelimiters);
    if (!re.ok() || !alone.ok() || !layered.ok() || !tokenizer.ok()) {
      std::fprintf(stderr, "the fixture does not compile\n");
      std::abort();
    }
    std::vector<SimdLevel> levels{SimdLevel::Scalar};
    if (supported_simd_level() >= SimdLevel::Sse2) levels.push_back(SimdLevel::Sse2);
    if (supported_simd_level() >= SimdLevel::Avx2) levels.push_back(SimdLevel::Avx2);
    return Fixture{std::move(rules), std::move(layered_rules), std::move(*re), std::move(*alone),
                   std::move(*layered), std::move(*tokenizer), std::move(levels)};
  }

  // The definition on one segment: leftmost-first, non-overlapping, the segment's
  // ends as edges; replacements at `offset` in the input, rules from `base` on.
  void reference(std::string_view segment, size_t offset, uint32_t base, std::string& out,
                 std::vector<Replacement>& replaced) const {
    size_t pos = 0;
    regex::MultiRegex::Match m;
    while (pos < segment.size() && re.find(segment, pos, &m)) {
      out.append(segment.substr(pos, m.start - pos));
      out += rules[m.index].token;
      replaced.emplace_back(offset + m.start, offset + m.end, base + m.index);
      pos = m.end;
    }
    out.append(segment.substr(pos));
  }
};

const Fixture& fixture() {
  static const Fixture f = Fixture::make();
  return f;
}

// Buffers reused from input to input, as the engine reuses them from record to
// record: bytes a longer text left behind must never be taken for the new text's.
struct Reused {
  std::string padded, out;
  std::vector<MaskSpan> spans;
  MaskedTokens tokens;
  std::vector<Span> want_tokens;
};

std::vector<Replacement> replacements(const std::vector<MaskSpan>& spans, std::string_view masked,
                                      std::string_view input, const Masker& masker) {
  std::vector<Replacement> r;
  for (const MaskSpan& s : spans) {
    if (s.out_end > masked.size() || s.out_start > s.out_end ||
        masked.substr(s.out_start, s.out_end - s.out_start) != masker.token(s.rule))
      differ("a replacement's output span does not hold its token", input, masked, masker.token(s.rule));
    r.emplace_back(s.in_start, s.in_end, s.rule);
  }
  return r;
}

// The scanner's own entry points on the whole input.
void check_scanner(std::string_view text, const std::string& want, const std::vector<Replacement>& want_r,
                   Reused& reused) {
  std::string out = "<>";
  Scanner::mask(text, out);
  if (std::string_view(out).substr(2) != want) differ("scanner mask", text, out, want);

  std::string spanned = "<>";
  std::vector<MaskSpan> spans;
  Scanner::mask(text, spanned, spans, 3, 100);
  if (spanned != out) differ("scanner mask with spans: text", text, spanned, out);
  std::vector<Replacement> got;
  for (const MaskSpan& s : spans) {
    if (s.out_end > spanned.size() || s.out_start > s.out_end ||
        std::string_view(spanned).substr(s.out_start, s.out_end - s.out_start) != Scanner::token(s.rule - 3))
      differ("scanner mask with spans: a span does not hold its token", text, spanned, Scanner::token(s.rule - 3));
    got.emplace_back(s.in_start - 100, s.in_end - 100, s.rule - 3);
  }
  if (got != want_r) differ("scanner mask with spans: replacements", text, describe(got), describe(want_r));

#if defined(TESSERA_FUZZ_READABLE)
  const size_t size = Scanner::mask_padded(text, reused.padded, Tokenizer::kPadding);
#else
  const size_t size = Scanner::mask_padded(text, reused.padded);
#endif
  if (reused.padded.size() < size + Tokenizer::kPadding) differ("padded: no padding", text, reused.padded, want);
  if (std::string_view(reused.padded).substr(0, size) != want)
    differ("padded mask", text, std::string_view(reused.padded).substr(0, size), want);

  if (Scanner::matches_anywhere(text) != !want_r.empty())
    differ("matches_anywhere", text, want_r.empty() ? "true" : "false", want_r.empty() ? "false" : "true");
}

// One masker's paths against the reference text and replacements.
void check_masker(const Masker& masker, std::string_view text, const std::string& want,
                  const std::vector<Replacement>& want_r, Reused& reused) {
  const Tokenizer& tokenizer = fixture().tokenizer;
  masker.mask(text, reused.out);
  if (reused.out != want) differ("masker mask", text, reused.out, want);

  masker.mask_with_spans(text, reused.out, reused.spans);
  if (reused.out != want) differ("masker mask with spans: text", text, reused.out, want);
  auto got = replacements(reused.spans, reused.out, text, masker);
  if (got != want_r) differ("masker mask with spans: replacements", text, describe(got), describe(want_r));

  tokenizer.tokenize(want, reused.want_tokens, SimdLevel::Scalar);
  masker.mask_tokens_with_spans(text, tokenizer, reused.tokens, reused.spans);
  if (reused.tokens.tokens.text != want) differ("mask_tokens_with_spans: text", text, reused.tokens.tokens.text, want);
  got = replacements(reused.spans, reused.tokens.tokens.text, text, masker);
  if (got != want_r) differ("mask_tokens_with_spans: replacements", text, describe(got), describe(want_r));
  if (reused.tokens.tokens.spans != reused.want_tokens)
    differ("mask_tokens_with_spans: tokens", text, reused.tokens.tokens.text, want);

  masker.mask_tokens(text, tokenizer, reused.tokens);
  if (reused.tokens.tokens.text != want) differ("mask_tokens: text", text, reused.tokens.tokens.text, want);
  if (reused.tokens.tokens.spans != reused.want_tokens)
    differ("mask_tokens: tokens", text, reused.tokens.tokens.text, want);
  if (reused.tokens.readable < want.size() + Tokenizer::kPadding || reused.tokens.readable > reused.tokens.buffer.size())
    differ("mask_tokens: readable bytes", text, reused.tokens.tokens.text, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  static Reused reused;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string want;
  std::vector<Replacement> want_r;
  f.reference(text, 0, 0, want, want_r);

  // The layered masker: "#" is the first layer's, every gap between them the scanner's.
  std::string want_layered;
  std::vector<Replacement> want_layered_r;
  for (size_t pos = 0;;) {
    const size_t cut = text.find('#', pos);
    const size_t end = cut == std::string_view::npos ? text.size() : cut;
    f.reference(text.substr(pos, end - pos), pos, 1, want_layered, want_layered_r);
    if (cut == std::string_view::npos) break;
    want_layered += kCutRule.token;
    want_layered_r.emplace_back(cut, cut + 1, 0);
    pos = cut + 1;
  }

  for (SimdLevel level : f.levels) {
    cap_simd_level(level);
    check_scanner(text, want, want_r, reused);
    check_masker(f.alone, text, want, want_r, reused);
    check_masker(f.layered, text, want_layered, want_layered_r, reused);
  }
  cap_simd_level(SimdLevel::Avx2);
  return 0;
}
