// MaskRule: one mask rule as the caller gives it (request key `masks`, or the
// argument of NativeMasker / NativeExtractor), before compilation. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessera {

// A validation that a match must pass to be replaced.
enum class MaskCheck : uint8_t { Luhn, Iban };

struct MaskRule {
  std::string name;     // names the rule in messages and in parameter extraction
  std::string pattern;  // a regular expression over bytes (regex/regex.hpp syntax)
  std::string token;    // the text that replaces each match
  bool ascii = false;   // true: compiled with Unicode off
  std::optional<MaskCheck> check;

  bool operator==(const MaskRule&) const = default;
};

}  // namespace tessera
