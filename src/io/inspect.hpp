// Sample inspection: reads an in-memory sample with a log format exactly as a
// mining call reads a file (lines, assembly, parsing) and summarises what it finds,
// without masking or mining. Used by the Python function inspect_sample.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/format.hpp"

namespace tessera {

struct InspectedRecord {
  std::string message;
  std::optional<int64_t> time;
  bool tz_aware = false;
  std::optional<Level> level;
  // 1 plus the line feeds of the message when the format is multiline, else 1.
  uint64_t lines = 1;
};

struct SampleReport {
  std::vector<InspectedRecord> shown;
  uint64_t lines = 0;
  uint64_t records = 0;
  uint64_t unparsed = 0;
  std::array<uint64_t, 6> levels{};
  uint64_t no_level = 0;
  std::optional<int64_t> first;
  std::optional<int64_t> last;
  bool tz_aware = false;
};

// Compiles `format_spec` (Format errors) and reads `sample`, keeping the first `keep`
// records in full.
Result<SampleReport> inspect_sample(std::string_view sample, const LogFormatSpec& format_spec,
                                    uint64_t keep);

}  // namespace tessera
