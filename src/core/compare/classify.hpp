// Run classification: sorts every template that occurs in either of two runs into
// new (later run only), disappeared (earlier run only), changed (in both, with a
// share of its run that moved by at least a factor) or unchanged. Templates with the
// same text pair first; those left over on each side are offered to a matcher, and
// a matched pair counts as present in both runs.
//
// Each run comes as columns: template texts, record counts (index i of both columns
// is the same template) and the run's total record count. A template with count 0
// is not present and takes part in nothing. The result refers to templates by their
// column positions.
//
// Thread-safety: a pure function over its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare/matcher.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace tessera::compare {

struct RunColumns {
  std::span<const std::string> texts;
  std::span<const uint64_t> counts;
  uint64_t total = 0;
};

struct ClassifySettings {
  double ratio = 0;            // minimum change factor of a changed pair
  uint64_t min_count = 0;      // the larger count of a changed pair reaches this
  uint64_t min_new_count = 0;  // a new or disappeared template's count reaches this
  std::string matcher;         // a name of Matcher::from_name
  std::optional<double> threshold;
  std::optional<std::vector<Rule>> rules;
};

struct ChangedTemplate {
  uint32_t before;
  uint32_t after;
  double before_share;
  double after_share;
  std::optional<double> ratio;  // after share / before share, when defined
};

struct Classification {
  std::vector<uint32_t> new_templates;  // after indices, most records first
  std::vector<uint32_t> disappeared;    // before indices, most records first
  std::vector<ChangedTemplate> changed;  // largest change factor first
  uint64_t unchanged = 0;
};

// Fails with "every template needs a text and a count" (a finished message) when a
// run's two columns differ in length, before any other work; then with the errors of
// Matcher::from_name. `cancel` (may be null) is ticked while the matcher runs; once it
// has stopped, the result is the Cancelled error.
Result<Classification> classify_runs(const RunColumns& before, const RunColumns& after,
                                     const ClassifySettings& settings, CancelCheck* cancel = nullptr);

}  // namespace tessera::compare
