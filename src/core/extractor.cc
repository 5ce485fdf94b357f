#include "core/extractor.hpp"

#include "core/short_equal.hpp"
#include "core/wildcard.hpp"

namespace tessera {
namespace {

// Maps masked offsets back to message offsets, walking the replacements once for a
// left-to-right sequence of tokens. After replacement j, a masked offset x lies at
// x + (in_end_j - out_end_j) in the message.
class OffsetMap {
 public:
  explicit OffsetMap(std::span<const MaskSpan> r) : r_(r) {}

  // A token start: the message start of the replacement whose masked span holds it
  // (end excluded), else shifted by the replacements before it.
  size_t start(size_t x) {
    while (next_ < r_.size() && r_[next_].out_end <= x) {
      shift_ = static_cast<ptrdiff_t>(r_[next_].in_end) - static_cast<ptrdiff_t>(r_[next_].out_end);
      ++next_;
    }
    if (next_ < r_.size() && r_[next_].out_start <= x) return r_[next_].in_start;
    return static_cast<size_t>(static_cast<ptrdiff_t>(x) + shift_);
  }

  // A token end: the message end of the first replacement whose masked span holds it
  // (both ends included), else shifted. Does not move the walk: the next token's
  // start may lie in the same replacement.
  size_t end(size_t y) const {
    size_t j = next_;
    ptrdiff_t shift = shift_;
    while (j < r_.size() && r_[j].out_end < y) {
      shift = static_cast<ptrdiff_t>(r_[j].in_end) - static_cast<ptrdiff_t>(r_[j].out_end);
      ++j;
    }
    if (j < r_.size() && r_[j].out_start <= y) return r_[j].in_end;
    return static_cast<size_t>(static_cast<ptrdiff_t>(y) + shift);
  }

 private:
  std::span<const MaskSpan> r_;
  size_t next_ = 0;  // replacements before it end at or before the last start mapped
  ptrdiff_t shift_ = 0;
};

}  // namespace

bool extract_from_masked(std::span<const std::string_view> tokens, const TokenizedText& masked,
                         std::span<const MaskSpan> replacements, std::vector<ParamSpan>& out) {
  out.clear();
  const size_t n = tokens.size();
  if (masked.size() != n) return false;
  OffsetMap map(replacements);
  const char* text = masked.text.data();
  const Span* spans = masked.spans.data();
  const size_t r_count = replacements.size();
  size_t k = 0;  // cursor into the replacements
  for (size_t i = 0; i < n; ++i) {
    const Span t = spans[i];
    // Replacements that start before this token (between tokens) belong to none.
    while (k < r_count && replacements[k].out_start < t.start) ++k;
    const auto pos = static_cast<uint32_t>(i);
    const std::string_view want = tokens[i];
    if (want.size() == kWildcard.size() && short_equal(want.data(), kWildcard.data(), kWildcard.size())) {
      const size_t from = map.start(t.start);
      const size_t to = map.end(t.end);
      out.push_back({pos, kWildcardRule, static_cast<uint32_t>(from), static_cast<uint32_t>(to)});
      while (k < r_count && replacements[k].out_start < t.end) ++k;
      continue;
    }
    if (want.size() != t.size() || !short_equal(want.data(), text + t.start, want.size())) return false;
    for (; k < r_count && replacements[k].out_start < t.end; ++k) {
      const MaskSpan& r = replacements[k];
      out.push_back({pos, r.rule, static_cast<uint32_t>(r.in_start), static_cast<uint32_t>(r.in_end)});
    }
  }
  return true;
}

void extract_fitted(std::span<const uint32_t> wildcards, const TokenizedText& masked,
                    std::span<const MaskSpan> replacements, std::vector<ParamSpan>& out) {
  out.clear();
  OffsetMap map(replacements);
  const Span* spans = masked.spans.data();
  const size_t n = masked.spans.size();
  const size_t r_count = replacements.size(), w_count = wildcards.size();
  auto wildcard = [&](uint32_t pos) {
    const size_t from = map.start(spans[pos].start);
    const size_t to = map.end(spans[pos].end);
    out.push_back({pos, kWildcardRule, static_cast<uint32_t>(from), static_cast<uint32_t>(to)});
  };
  size_t i = 0, w = 0;  // token and wildcard cursors
  for (size_t k = 0; k < r_count;) {
    const MaskSpan& r = replacements[k];
    while (i < n && spans[i].end <= r.out_start) ++i;
    if (i == n) break;
    for (; w < w_count && wildcards[w] < i; ++w) wildcard(wildcards[w]);
    if (r.out_start < spans[i].start) {  // between tokens: no token's
      ++k;
    } else if (w < w_count && wildcards[w] == i) {
      // The wildcard's value covers every replacement inside it.
      wildcard(wildcards[w++]);
      while (k < r_count && replacements[k].out_start < spans[i].end) ++k;
    } else {
      out.push_back({static_cast<uint32_t>(i), r.rule, static_cast<uint32_t>(r.in_start), static_cast<uint32_t>(r.in_end)});
      ++k;
    }
  }
  for (; w < w_count; ++w) wildcard(wildcards[w]);
}

bool extract_parameters(const Masker& masker, const Tokenizer& tokenizer, std::span<const std::string_view> tokens,
                        std::string_view message, ExtractScratch& scratch, std::vector<ParamSpan>& out) {
  masker.mask_with_spans(message, scratch.masked, scratch.replacements);
  tokenizer.tokenize(scratch.masked, scratch.tokens);
  return extract_from_masked(tokens, scratch.tokens, scratch.replacements, out);
}

std::vector<std::string_view> split_template(std::string_view text) {
  std::vector<std::string_view> tokens;
  if (text.empty()) return tokens;  // the text of a template without tokens
  size_t from = 0;
  for (;;) {
    const size_t space = text.find(' ', from);
    tokens.push_back(text.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  return tokens;
}

Result<Extractor> Extractor::build(std::span<const MaskRule> rules, std::string_view delimiters) {
  TESSERA_TRY_ASSIGN(Masker masker, Masker::compile(rules));
  TESSERA_TRY_ASSIGN(const Tokenizer tokenizer, Tokenizer::build(delimiters));
  return Extractor(std::move(masker), tokenizer);
}

}  // namespace tessera
