// The Prometheus text exposition of an analysis or a diff: gauges only, ready for a
// push gateway or a text-file collector. Each family is "# HELP", "# TYPE ... gauge"
// and its samples; a family without samples is left out whole.
//
// Label values are cleaned (one line, no control characters, at most 64 characters,
// 120 for a template text) and then escaped, so that no outside text can end a value
// or a line early. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "report/lib.hpp"

namespace tessera::report {

std::string render_prometheus(const ReportData& data, uint64_t top);

}  // namespace tessera::report
