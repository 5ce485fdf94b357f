// Tokenizer: cuts a masked message into tokens for the miner. Every byte of the
// `delimiters` string is a delimiter; a token is a maximal run of other bytes, so
// tokens are never empty and never hold a delimiter. Delimiters are ASCII, hence a
// multi-byte UTF-8 character is never split.
//
// Cost: the vector paths classify 64 bytes at a time into a delimiter bit mask and
// read the token boundaries off its transitions, so a text costs a few instructions
// per 64 bytes plus a few per token, and a run of bytes without a delimiter is
// crossed at mask speed. A text followed by kPadding readable bytes (a buffer the
// caller sized for it) is classified where it lies, its last block included; other
// texts have their last block read from a copy. The scalar path is one table lookup per byte; it is the
// reference the vector paths are tested against, and the path when the processor has
// no vector unit (or, for SSE2, when the set has more than 16 distinct bytes, where
// one compare per delimiter would cost more than the table). The span list is the
// caller's and is reused from record to record, so tokenizing allocates nothing once
// the list has grown.
// Thread-safety: a built Tokenizer is immutable and shared by all threads of a call.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/simd.hpp"

namespace tessera {

// Byte span [start, end) of one token within its text. Its default constructor
// leaves both bounds unset (as a plain struct's default initialization does), so that
// the vector paths can grow a span list to the most spans a text can hold without
// writing them first, and then write each span once.
struct Span {
  uint32_t start;
  uint32_t end;
  Span() {}  // NOLINT: unset on purpose, see above
  constexpr Span(uint32_t s, uint32_t e) : start(s), end(e) {}
  uint32_t size() const { return end - start; }
  bool operator==(const Span&) const = default;
};

// A text and the spans of its tokens, in text order. The text is a view: the caller
// keeps the bytes alive (usually the masker's output buffer).
struct TokenizedText {
  std::string_view text;
  std::vector<Span> spans;

  size_t size() const { return spans.size(); }
  std::string_view token(size_t i) const {
    return text.substr(spans[i].start, spans[i].size());
  }
};

class Tokenizer {
 public:
  // Fails with "delimiters must not be empty" or "delimiters must be ASCII" (the
  // first byte of value 128 or more), as configuration errors.
  static Result<Tokenizer> build(std::string_view delimiters);

  // Replaces out.spans with the tokens of `text` and points out.text at it.
  void tokenize(std::string_view text, TokenizedText& out) const {
    out.text = text;
    tokenize(text, out.spans, simd_level());
  }
  void tokenize(std::string_view text, std::vector<Span>& spans) const { tokenize(text, spans, simd_level()); }
  // The same on the path of `level` (at most supported_simd_level()); every level
  // gives the same spans.
  void tokenize(std::string_view text, std::vector<Span>& spans, SimdLevel level) const;

  // How many bytes after the text tokenize_padded may read.
  static constexpr size_t kPadding = 64;
  // The same spans, where the kPadding bytes after the text are readable (they may
  // hold anything): the vector paths then load the last block in place instead of
  // copying it.
  void tokenize_padded(std::string_view text, std::vector<Span>& spans) const {
    tokenize_padded(text, spans, simd_level());
  }
  void tokenize_padded(std::string_view text, std::vector<Span>& spans, SimdLevel level) const;

  // tokenize(text, out), on the padded path when `readable` bytes from the text's
  // start (readable >= text.size()) leave room for kPadding after it.
  void cut(std::string_view text, size_t readable, TokenizedText& out) const {
    out.text = text;
    if (readable >= text.size() + kPadding)
      tokenize_padded(text, out.spans);
    else
      tokenize(text, out.spans);
  }

  bool is_delimiter(unsigned char c) const { return delim_[c]; }

  // The number of this tokenizer's delimiter set, the same for every tokenizer of the
  // process with the same set and never given to another set: equal texts cut by
  // tokenizers of equal numbers have equal spans. Never 0.
  uint32_t delimiter_set() const { return delimiter_set_; }

 private:
  Tokenizer() = default;
  void tokenize_scalar(std::string_view text, std::vector<Span>& spans) const;
  // tokenize() and tokenize_padded(): kPadded when kPadding bytes after the text may be read.
  template <bool kPadded>
  void tokenize_at(std::string_view text, std::vector<Span>& spans, SimdLevel level) const;

  std::array<bool, 256> delim_{};
  // AVX2 classification: an ASCII byte c is a delimiter when nibble_lo_[c & 15] and
  // nibble_hi_[c >> 4] share a bit (bit h of nibble_lo_[l] says that byte h * 16 + l
  // is one). nibble_hi_ is zero from 8 on, so no byte of 128 or more is one.
  std::array<uint8_t, 16> nibble_lo_{};
  std::array<uint8_t, 16> nibble_hi_{};
  // SSE2 classification: the distinct delimiter bytes, compared one by one; unused
  // when there are more than 16.
  std::array<uint8_t, 16> distinct_{};
  uint8_t distinct_count_ = 0;
  uint32_t delimiter_set_ = 0;
};

}  // namespace tessera
