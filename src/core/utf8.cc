#include "core/utf8.hpp"

#include <cstdint>

#include <simdjson.h>

namespace tessera {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes from `in` into `out` until `in` is used up or `out` holds `stop` bytes or
// more (a whole character is always appended).
void decode(std::string& out, std::string_view in, size_t stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n && out.size() < stop) {
    // ASCII runs are the common case: copy them in one go.
    size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    if (j > i) {
      const size_t take = std::min(j - i, stop - out.size());
      out.append(in.data() + i, take);
      i += take;
      continue;
    }
    const Utf8Char ch = decode_utf8(in, i);
    if (ch.valid)
      out.append(in.data() + i, ch.len);
    else
      out.append(kReplacement);
    i += ch.len;
  }
}

}  // namespace

bool is_utf8(std::string_view in) {
  // simdjson's validator checks the same well-formedness rules, many bytes a step.
  return simdjson::validate_utf8(in.data(), in.size());
}

void append_utf8_lossy(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  decode(out, in, SIZE_MAX);
}

std::string utf8_lossy_prefix(std::string_view in, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(in.size(), max_bytes) + 4);
  // One byte past the limit is enough to know whether the cut splits a character.
  decode(out, in, max_bytes + 1);
  if (out.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string quote_literal(std::string_view text) {
  // Characters that would be invisible or confusing in a message: controls, format
  // characters, line and paragraph separators and spaces other than U+0020.
  const auto invisible = [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x034F || c == 0x061C ||
           c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
  };
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](std::string& out, uint32_t v) {
    int shift = 20;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid) {
      const auto b = static_cast<unsigned char>(text[pos++]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    const char32_t c = ch.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (invisible(c)) {
          out += "\\u{";
          hex(out, c);
          out += '}';
        } else {
          out.append(text, pos, ch.len);
        }
    }
    pos += ch.len;
  }
  out += '"';
  return out;
}

}  // namespace tessera
