// Parameter extraction: the values a message takes at the variable parts of a
// template that it fits, read from the message's own (unmasked) bytes.
//
// Two kinds of template positions carry values: a wildcard "<*>", whose value is the
// message text under the masked token; and a constant token holding mask
// replacements (such as "id=<NUM>"), which gives one value per replacement, named by
// its rule. A message fits when it masks and tokenizes to as many tokens as the
// template has and every constant token is equal byte for byte.
//
// Cost: one masking with spans and one tokenizing into the caller's reused scratch,
// then one linear walk; parameters are spans into the message, so extracting
// allocates nothing once the scratch has grown.
//
// Thread-safety: an Extractor is immutable after build and may be shared by any
// number of threads, each with its own ExtractScratch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/mask_rule.hpp"
#include "core/masker.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

// The rule index of a wildcard parameter, named "*".
inline constexpr uint32_t kWildcardRule = UINT32_MAX;

// One parameter: the template position it belongs to, the rule that made it (or
// kWildcardRule) and its bytes [start, end) in the message.
struct ParamSpan {
  uint32_t position;
  uint32_t rule;
  uint32_t start;
  uint32_t end;
};

// Buffers reused from message to message by one thread.
struct ExtractScratch {
  std::string masked;
  std::vector<MaskSpan> replacements;
  TokenizedText tokens;
};

// Extract: the parameters of `message` for the template `tokens` into `out` (replaced),
// in order of position and, within one position, in text order. Returns false, with
// `out` unspecified, when the message does not fit. `masker` and `tokenizer` are the
// mining call's.
bool extract_parameters(const Masker& masker, const Tokenizer& tokenizer, std::span<const std::string_view> tokens,
                        std::string_view message, ExtractScratch& scratch, std::vector<ParamSpan>& out);

// The same from an already masked and tokenized message: `replacements` are the
// masker's spans for `message`, `masked` its tokens.
bool extract_from_masked(std::span<const std::string_view> tokens, const TokenizedText& masked,
                         std::span<const MaskSpan> replacements, std::vector<ParamSpan>& out);

// The same for a message known to fit the template (every constant token equal, as
// the counting pass's planned search tells): `wildcards` are the template's wildcard
// positions, ascending. Nothing is compared; only the wildcard positions and the
// replacements are walked. The parameters are those extract_from_masked gives.
void extract_fitted(std::span<const uint32_t> wildcards, const TokenizedText& masked,
                    std::span<const MaskSpan> replacements, std::vector<ParamSpan>& out);

// Splits a template text at every space byte into its tokens (views into `text`).
std::vector<std::string_view> split_template(std::string_view text);

// The compiled masks and delimiters of a mining configuration, for extracting
// parameters outside a mining call.
class Extractor {
 public:
  // Compiles the rules first (their errors first), then the delimiters ("delimiters
  // must not be empty", "delimiters must be ASCII").
  static Result<Extractor> build(std::span<const MaskRule> rules, std::string_view delimiters);

  bool extract(std::span<const std::string_view> tokens, std::string_view message, ExtractScratch& scratch,
               std::vector<ParamSpan>& out) const {
    return extract_parameters(masker_, tokenizer_, tokens, message, scratch, out);
  }
  // The name of a parameter: "*" for a wildcard, else its rule's name.
  std::string_view name(uint32_t rule) const {
    return rule == kWildcardRule ? std::string_view("*") : std::string_view(masker_.name(rule));
  }

 private:
  Extractor(Masker masker, Tokenizer tokenizer) : masker_(std::move(masker)), tokenizer_(tokenizer) {}
  Masker masker_;
  Tokenizer tokenizer_;
};

}  // namespace tessera
