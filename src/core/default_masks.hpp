// The six default mask rules (uuid, ts, ip, hex, path, num) and DefaultRuleScanner,
// the hand-written matcher that applies them exactly as one leftmost-first
// alternation of their patterns would, without a regex engine.
//
// The scalar scanner classifies each byte with a 256-entry table and finds hyphens
// with a byte search, so that most bytes cost one table lookup. The vector scanners
// (SSE2, AVX2; simd.hpp chooses) compute, 64 positions at a time, the mask of the
// positions where some rule could start and try only those, so that a run of plain
// words costs a few instructions per 64 bytes. All paths give the same text. All six rules are ASCII
// rules: `\d` is [0-9], `\w` is [0-9A-Za-z_], `\b` sits between a word byte and any
// other byte or a segment edge.
//
// Thread-safety: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mask_rule.hpp"
#include "core/simd.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

struct MaskSpan;  // core/masker.hpp

inline constexpr size_t kDefaultRuleCount = 6;

// The six default rules in their fixed order, fresh each time.
std::vector<MaskRule> default_rules();

class DefaultRuleScanner {
 public:
  struct Hit {
    size_t end;     // end of the match (exclusive)
    uint32_t rule;  // 0..5, the default rule index
  };
  // The default rule that matches at `pos` of `segment` and its end. Returns false
  // when none does. The segment's ends count as edges for `\b`.
  static bool match_at(std::string_view segment, size_t pos, Hit* hit);
  // Appends `segment` to `out` with every default match replaced by its token.
  // `segment` must not point into `out`.
  static void mask(std::string_view segment, std::string& out) { mask(segment, out, simd_level()); }
  // The same on the path of `level` (at most supported_simd_level()).
  static void mask(std::string_view segment, std::string& out, SimdLevel level);
  // One replacement of a segment: its bytes [start, end) and the rule.
  struct Match {
    size_t start, end;
    uint32_t rule;
  };
  // The same text, and every replacement appended to `matches` in text order.
  static void mask(std::string_view segment, std::string& out, std::vector<Match>& matches) {
    mask(segment, out, matches, simd_level());
  }
  static void mask(std::string_view segment, std::string& out, std::vector<Match>& matches, SimdLevel level);
  // The same text, and every replacement appended to `spans` as the masker reports
  // it: its span in `out`, rule `rule_base` + its default rule index, and its span in
  // the input text, of which `segment` starts at byte `in_offset`.
  static void mask(std::string_view segment, std::string& out, std::vector<MaskSpan>& spans, uint32_t rule_base,
                   size_t in_offset);
  // Masks `segment` as mask() does into the first bytes of `buffer` and returns the
  // masked text's length. The buffer is grown when short but never cut, and at least
  // Tokenizer::kPadding bytes of it (of any value) follow the text, for
  // Tokenizer::tokenize_padded; reused from message to message, it is not written
  // beyond what the text needs.
  static size_t mask_padded(std::string_view segment, std::string& buffer);
  // The same, and in `spans` (replaced) every replacement as the masker reports it
  // for a text that is this segment alone: its span in the masked text, its default
  // rule index as the rule, and its span in `segment`.
  static size_t mask_padded(std::string_view segment, std::string& buffer, std::vector<MaskSpan>& spans);
  // True when some default rule matches anywhere in `text`.
  static bool matches_anywhere(std::string_view text);
  // The token of default rule `rule`.
  static std::string_view token(uint32_t rule);
};

}  // namespace tessera
