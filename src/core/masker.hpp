// The Masker: replaces the variable parts of a message (identifiers, timestamps,
// addresses, numbers) by fixed tokens such as "<NUM>" before it is tokenized.
//
// Two layers. The second layer is the six default rules (default_masks.hpp), present
// when the rule list ends with them exactly, or the readable rules (readable_masks.hpp)
// when it ends with those; every masking path runs them through their hand-written
// scanner (DefaultRuleScanner, ReadableRuleScanner). The first layer is every other rule, compiled into
// one leftmost-first multi-pattern expression; the second layer only sees the text
// between first-layer matches, and first-layer tokens are never scanned again.
//
// The literal gate: when every first-layer rule has a few selective literals that
// each of its matches must start with (or contain), a text position from which none
// of them occurs cannot start a first-layer match, so such texts skip the regex
// engine entirely. The gate is one SIMD pass (literal_search.hpp) for up to three
// single bytes and up to 64 longer literals; on log messages it costs about a tenth
// of the default rules' scan.
//
// Thread-safety: immutable after compile(); mask() and mask_with_spans() may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/mask_rule.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

inline constexpr size_t kMaxMaskRules = 256;
inline constexpr size_t kMaxPatternBytes = 4096;

// One replacement made by mask_with_spans, in text order.
struct MaskSpan {
  size_t out_start, out_end;  // the token's bytes in the masked text
  uint32_t rule;              // rule position in the compiled list
  size_t in_start, in_end;    // the replaced bytes in the input text
};

// A masked message and its tokens, as mask_tokens leaves them. `tokens.text` is the
// masked text, a view of the start of `buffer`, which is reused from message to
// message and holds more bytes than the text: `readable` bytes from the text's start,
// at least kReadable and at least the text and Tokenizer::kPadding more, so that
// readers may load whole blocks past the text's end (the bytes there are anything).
struct MaskedTokens {
  static constexpr size_t kReadable = 128;
  std::string buffer;
  TokenizedText tokens;
  size_t readable = 0;
};

class Masker {
 public:
  // Compiles `rules`. Errors (all configuration errors): "at most 256 mask rules are
  // allowed" and "cannot combine the mask rules: {}" (kind Config); "the pattern is
  // longer than 4096 bytes", the engine's compile message, "pattern matches the
  // empty string", "the token would be changed by the default rules" (kind MaskRule,
  // naming the rule). A pattern that can match empty only in context (\b, (?m:^)) is
  // refused as matching the empty string too: its empty matches would put tokens
  // between bytes.
  static Result<Masker> compile(std::span<const MaskRule> rules);

  Masker(Masker&&) noexcept;
  Masker& operator=(Masker&&) noexcept;
  ~Masker();

  // Replaces the contents of `out` with `text` masked by the rules. `out` is the
  // caller's reused buffer; it must not alias `text`.
  //
  // `cancel` (may be null) is the calling thread's check: a long text under a costly
  // rule is searched in windows, with the check ticked between them, and once it
  // has stopped masking ends early, leaving an incomplete text in `out` that the
  // caller must throw away (cancel->stopped() tells). The windows never change the
  // result: a rule whose matches have no bounded length is searched in one go.
  void mask(std::string_view text, std::string& out, CancelCheck* cancel = nullptr) const;

  // Masks `text` as mask() does and cuts the masked text into tokens as `tokenizer`
  // does, into `out`, whose buffer is reused. With the default rules alone the masked
  // text is written with the padding the tokenizer's vector paths read in place, into
  // a buffer that is never cut, so that it is neither cleared nor copied again.
  // `cancel` as for mask(): once it has stopped, `out` is to be thrown away.
  void mask_tokens(std::string_view text, const Tokenizer& tokenizer, MaskedTokens& out,
                   CancelCheck* cancel = nullptr) const;
  // The masking half of mask_tokens: the masked text in out.tokens.text, its readable
  // bytes in out.readable; out.tokens.spans are left as they were, for the caller to
  // cut (Tokenizer::cut) when it needs them.
  void mask_uncut(std::string_view text, MaskedTokens& out, CancelCheck* cancel = nullptr) const;

  // mask_tokens, and in `spans` (replaced, not appended to) every replacement as
  // mask_with_spans reports it; the built-in rules alone take the padded path here too.
  void mask_tokens_with_spans(std::string_view text, const Tokenizer& tokenizer, MaskedTokens& out,
                              std::vector<MaskSpan>& spans, CancelCheck* cancel = nullptr) const;

  // The same masked text in `out`, and in `spans` (replaced, not appended to) every
  // replacement in text order. `cancel` as for mask().
  void mask_with_spans(std::string_view text, std::string& out,
                       std::vector<MaskSpan>& spans, CancelCheck* cancel = nullptr) const;

  // True when there is a first layer and it has a literal gate.
  bool first_layer_is_gated() const;

  size_t rule_count() const { return names_.size(); }
  const std::string& name(size_t rule) const { return names_[rule]; }
  const std::string& token(size_t rule) const { return tokens_[rule]; }

 private:
  struct FirstLayer;
  Masker();

  std::vector<std::string> names_;
  std::vector<std::string> tokens_;
  std::unique_ptr<FirstLayer> first_;   // null: no first layer
  // The built-in rules the list ends with, applied as the second layer.
  enum class Suffix : uint8_t { kNone, kDefault, kReadable };
  Suffix suffix_ = Suffix::kNone;
  size_t suffix_count() const;
};

}  // namespace tessera
