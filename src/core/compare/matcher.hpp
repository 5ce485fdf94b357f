// Matcher: pairs templates that exist in one run only ("before" and "after" lists of
// template texts) and returns pairs of positions, each position used at most once on
// each side. Six kinds, chosen by name:
//
//   exact         pairs nothing (identical texts never reach a matcher)
//   token_subset  same token count, one side generalises the other by position
//   jaccard       Jaccard similarity of the token sets at least the threshold
//   jaccard_idf   the same, tokens weighted by 1 / document frequency
//   overlap       overlap coefficient at least the threshold, sets of 3+ tokens
//   rules         templates that fit the two sides of a caller's rule
//
// kinds.hpp holds the algorithms. Thread-safety: immutable once built; matching is a
// pure function and may run on several threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare/kinds.hpp"
#include "core/error.hpp"

namespace tessera::compare {

class Matcher {
 public:
  enum class Kind { Exact, TokenSubset, Jaccard, JaccardIdf, Overlap, Rules };

  // Checks, in this order: an unknown name ("unknown matcher \"{}\"", the name as a
  // quoted string literal), a missing threshold for jaccard, jaccard_idf and overlap
  // ("the {} matcher needs a threshold"), missing rules for rules ("the rules matcher
  // needs rules"); all as configuration errors. A parameter that the kind does not
  // use is ignored.
  static Result<Matcher> from_name(std::string_view name, std::optional<double> threshold,
                                   std::optional<std::vector<Rule>> rules);

  Kind kind() const { return kind_; }

  // The pairs of the two lists, in the kind's order (by after index for
  // token_subset, by before index otherwise). Accepts any texts; never fails.
  std::vector<TemplatePair> match(std::span<const std::string_view> before,
                                  std::span<const std::string_view> after) const;

 private:
  Matcher(Kind kind, double threshold, std::vector<Rule> rules)
      : kind_(kind), threshold_(threshold), rules_(std::move(rules)) {}

  Kind kind_;
  double threshold_;
  std::vector<Rule> rules_;
};

}  // namespace tessera::compare
