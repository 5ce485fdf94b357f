// Tokenizer: cuts a masked message into tokens for the miner. Every byte of the
// `delimiters` string is a delimiter; a token is a maximal run of other bytes, so
// tokens are never empty and never hold a delimiter. Delimiters are ASCII, hence a
// multi-byte UTF-8 character is never split.
//
// Cost: one table lookup per byte; the span list is the caller's and is reused from
// record to record, so tokenizing allocates nothing once the list has grown.
// Thread-safety: a built Tokenizer is immutable and shared by all threads of a call.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessera {

// Byte span [start, end) of one token within its text.
struct Span {
  uint32_t start;
  uint32_t end;
  uint32_t size() const { return end - start; }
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
  static Result<Tokenizer> Build(std::string_view delimiters);

  // Replaces out.spans with the tokens of `text` and points out.text at it.
  void tokenize(std::string_view text, TokenizedText& out) const {
    out.text = text;
    tokenize(text, out.spans);
  }
  void tokenize(std::string_view text, std::vector<Span>& spans) const;

  bool is_delimiter(unsigned char c) const { return delim_[c]; }

 private:
  Tokenizer() = default;
  std::array<bool, 256> delim_{};
};

}  // namespace tessera
