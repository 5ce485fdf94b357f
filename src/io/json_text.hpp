// Our strict JSON reader for log records: the exact fallback where simdjson
// refuses what the format accepts (integers beyond 64 bits, numbers beyond the
// double range), and the source of the compact text of non-string messages.
//
// It reads one JSON value (RFC 8259) with only whitespace around it, nesting depth
// at most kJsonMaxDepth, strings of well-formed UTF-8; for a top-level object it
// lists the members in document order with their raw value text. Iterative: the
// depth of the input never becomes depth of the C++ stack.
//
// Thread-safety: plain functions over caller-owned scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::json {

inline constexpr int kJsonMaxDepth = 128;

enum class Kind : uint8_t { String, Number, True, False, Null, Object, Array };

struct Member {
  // The unescaped key: bytes [key_at, key_at + key_len) of the caller's arena.
  size_t key_at = 0, key_len = 0;
  Kind kind = Kind::Null;
  // The raw text of the value (a string with its quotes and escapes).
  std::string_view raw;
};

// Parses `text`. False when it is not one well-formed JSON value. When it is an
// object, `members` receives its members in order and `is_object` is set; keys are
// unescaped into `arena` (both are cleared first).
bool parse(std::string_view text, bool& is_object, std::vector<Member>& members, std::string& arena);

// Unescapes the raw text of a string value (quotes included) into `out`.
void unescape(std::string_view raw, std::string& out);

// The raw text of a value without the whitespace between its tokens.
void compact(std::string_view raw, std::string& out);

// A number's value: an int64 when it is an integer that fits, otherwise a double
// (which may be infinite for a number beyond the double range).
struct Number {
  bool is_int = false;
  int64_t i = 0;
  double d = 0;
};
Number number_value(std::string_view raw);

}  // namespace tessera::json
