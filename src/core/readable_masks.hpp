// The readable mask rules and ReadableRuleScanner, the hand-written matcher that
// applies them exactly as one leftmost-first alternation of their patterns would.
//
// The default rules (default_masks.hpp) cut some variables the way nobody reads them:
// a URL becomes "http:/<PATH>", a time "<NUM>:<NUM>:<NUM>", a web server's date
// "<NUM><PATH>:<NUM>:<NUM>:<NUM> <NUM>", a duration "1.5s" "<NUM>.5s", a bracketed
// IPv6 address a row of numbers. The readable rules keep each such variable whole:
// URLs, date-times in the common shapes, dates, times, MAC addresses, IPv4 and
// bracketed IPv6 addresses with their ports, host:port, paths with their leading
// slash (one segment is enough; a chain of numbers such as 1/2/3 is no path, and a
// slash inside a word such as on/off starts none), and durations with units. A rule
// list that ends with these rules has them applied by this scanner as the masker's
// second layer, as the default rules are by theirs.
//
// Cost: the text is read in windows of 64 bytes, each summed up in bit masks (word
// bytes, digits, slashes, brackets, hyphens, colons) by a vector compare; only the
// positions where a rule may start are tried: numbers, slashes, brackets, and the
// words that a colon before a port or "//", a hyphen or a MAC address's colon make
// candidates. All rules are ASCII rules: `\d` is [0-9], `\w` is [0-9A-Za-z_], `\b`
// sits between a word byte and any other byte or a segment edge.
//
// Thread-safety: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mask_rule.hpp"

namespace tessera {

struct MaskSpan;  // core/masker.hpp

inline constexpr size_t kReadableRuleCount = 13;

// The readable rules in their fixed order, fresh each time.
std::vector<MaskRule> readable_rules();

class ReadableRuleScanner {
 public:
  struct Hit {
    size_t end;     // end of the match (exclusive)
    uint32_t rule;  // the readable rule index
  };
  // The readable rule that matches at `pos` of `segment` and its end. Returns false
  // when none does. The segment's ends count as edges for `\b`.
  static bool match_at(std::string_view segment, size_t pos, Hit* hit);
  // Appends `segment` to `out` with every match replaced by its rule's token.
  // `segment` must not point into `out`.
  static void mask(std::string_view segment, std::string& out);
  // Masks `segment` as mask() does into the first bytes of `buffer` and returns the
  // masked text's length; at least `padding` bytes (of any value) follow the text.
  // The buffer is grown when short but never cut, and, reused from message to message,
  // not written beyond the text and the first 16 bytes after it (a token's single store).
  static size_t mask_padded(std::string_view segment, std::string& buffer, size_t padding);
  // The same, and in `spans` (replaced) every replacement as the masker reports it
  // for a text that is this segment alone: its span in the masked text, its readable
  // rule index as the rule, and its span in `segment`.
  static size_t mask_padded(std::string_view segment, std::string& buffer, size_t padding,
                            std::vector<MaskSpan>& spans);
  // The same as mask(), and every replacement appended to `spans` as the masker reports it: its
  // span in `out`, rule `rule_base` + its readable rule index, and its span in the
  // input text, of which `segment` starts at byte `in_offset`.
  static void mask(std::string_view segment, std::string& out, std::vector<MaskSpan>& spans, uint32_t rule_base,
                   size_t in_offset);
  // True when some readable rule matches anywhere in `text`.
  static bool matches_anywhere(std::string_view text);
  // The token of readable rule `rule`.
  static std::string_view token(uint32_t rule);
};

}  // namespace tessera
