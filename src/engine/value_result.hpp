// The value statistics a mining result carries: per valued template, per run, one
// summary per parameter slot (`values`), or, comparing two runs, per slot the values
// that are new and gone (`value_changes`). Plain values owned by the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessera {

using ValueCounts = std::vector<std::pair<std::string, uint64_t>>;  // raw value bytes, occurrences

struct NumericSummary {
  uint64_t count = 0;
  double min = 0, max = 0, mean = 0, p50 = 0, p90 = 0, p99 = 0;
};

struct PositionSummary {
  uint64_t position = 0;
  std::string name;
  uint64_t count = 0;
  ValueCounts top;
  uint64_t distinct = 0;
  bool capped = false;
  uint64_t other = 0;
  std::optional<NumericSummary> numeric;
};

struct TemplateValues {
  std::string id;
  std::vector<std::vector<PositionSummary>> runs;  // per run, in run order
};

struct PositionChange {
  uint64_t position = 0;
  std::string name;
  ValueCounts added;  // `new`: seen in the later run only
  ValueCounts gone;   // seen in the earlier run only
  uint64_t new_distinct = 0;
  uint64_t gone_distinct = 0;
  uint64_t shared_distinct = 0;
  std::pair<uint64_t, uint64_t> distinct;
  bool capped = false;
};

struct TemplateValueChange {
  std::string id;
  std::string text;
  std::vector<PositionChange> positions;
};

}  // namespace tessera
