/*
 * Turns a matcher name and its optional parameters into a validated Matcher, then sends each match
 * call to the algorithm of its kind. from_name checks the name, the threshold and the rules in
 * that order and keeps only the parameter the kind uses. match rebuilds its input on every call:
 * positional templates for token_subset and rules, shared token sets for the set-based kinds.
 */
#include "core/compare/matcher.hpp"

#include "core/utf8.hpp"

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
  // The names in kKinds are distinct, so at most one entry matches.
  for (const auto& k : kKinds)
    if (k.name == name) found = &k;
  if (!found) return EngineError::config("unknown matcher " + quote_literal(name));
  const Kind kind = found->kind;
  if ((kind == Kind::Jaccard || kind == Kind::JaccardIdf || kind == Kind::Overlap) && !threshold)
    return EngineError::config("the " + std::string(name) + " matcher needs a threshold");
  if (kind == Kind::Rules && !rules) return EngineError::config("the rules matcher needs rules");
  // The set-based kinds were checked above, so their threshold is present; exact and token_subset
  // store 0 when none is given, and rules stores 0 and takes the checked rules.
  return Matcher(kind, kind == Kind::Rules || !threshold ? 0.0 : *threshold,
                 kind == Kind::Rules ? std::move(*rules) : std::vector<Rule>{});
}

std::vector<TemplatePair> Matcher::match(std::span<const std::string_view> before,
                                         std::span<const std::string_view> after) const {
  switch (kind_) {
    case Kind::Exact:
      return {};
    case Kind::TokenSubset:
      return match_token_subset(PositionalTemplates(before), PositionalTemplates(after));
    case Kind::Rules:
      return match_rules(PositionalTemplates(before), PositionalTemplates(after), rules_);
    case Kind::Jaccard:
      // One TokenSets over both lists, so document frequencies and token ranks count both sides.
      return match_jaccard(TokenSets::build(before, after), threshold_);
    case Kind::JaccardIdf:
      return match_jaccard_idf(TokenSets::build(before, after), threshold_);
    case Kind::Overlap:
      return match_overlap(TokenSets::build(before, after), threshold_);
  }
  // Reached only if kind_ holds a value outside the enum, since every enumerator returns inside
  // the switch.
  return {};
}

}  // namespace tessera::compare
