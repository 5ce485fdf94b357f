#include "core/compare/matcher.hpp"

#include <cstdio>

namespace tessera::compare {

Result<Matcher> Matcher::from_name(std::string_view name, std::optional<double> threshold,
                                   std::optional<std::vector<Rule>> rules) {
  struct Known {
    std::string_view name;
    Kind kind;
  };
  static constexpr Known kKinds[] = {
      {"exact", Kind::Exact},         {"token_subset", Kind::TokenSubset}, {"jaccard", Kind::Jaccard},
      {"jaccard_idf", Kind::JaccardIdf}, {"overlap", Kind::Overlap},       {"rules", Kind::Rules},
  };
  const Known* found = nullptr;
  for (const auto& k : kKinds)
    if (k.name == name) found = &k;
  if (!found) return EngineError::config("unknown matcher " + quoted(name));
  const Kind kind = found->kind;
  if ((kind == Kind::Jaccard || kind == Kind::JaccardIdf || kind == Kind::Overlap) && !threshold)
    return EngineError::config("the " + std::string(name) + " matcher needs a threshold");
  if (kind == Kind::Rules && !rules) return EngineError::config("the rules matcher needs rules");
  return Matcher(kind, kind == Kind::Rules || !threshold ? 0.0 : *threshold,
                 kind == Kind::Rules ? std::move(*rules) : std::vector<Rule>{});
}

std::vector<TemplatePair> Matcher::match(std::span<const std::string_view> before,
                                         std::span<const std::string_view> after, CancelCheck* cancel) const {
  switch (kind_) {
    case Kind::Exact:
      return {};
    case Kind::TokenSubset:
      return match_token_subset(PositionalTemplates(before), PositionalTemplates(after), cancel);
    case Kind::Rules:
      return match_rules(PositionalTemplates(before), PositionalTemplates(after), rules_, cancel);
    case Kind::Jaccard:
      return match_jaccard(TokenSets::build(before, after), threshold_, cancel);
    case Kind::JaccardIdf:
      return match_jaccard_idf(TokenSets::build(before, after), threshold_, cancel);
    case Kind::Overlap:
      return match_overlap(TokenSets::build(before, after), threshold_, cancel);
  }
  return {};
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte character: copied when it is well-formed UTF-8 and not a C1
    // control character.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool valid = len != 0 && c >= 0xC2 && c <= 0xF4 && i + len <= text.size();
    uint32_t cp = valid ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      valid = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (valid) {
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      valid = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (cp <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tessera::compare
