// The GitHub job summary: Markdown for the summary page of a workflow run, of an
// analysis (counts, levels, most frequent templates) or of a diff (WARN+ headline,
// count table, new templates, collapsible changed and disappeared lists).
//
// A job summary has a size limit, so the lists are shortened: the text is rendered
// with a list limit L = min(top, longest list), and while it exceeds `max_bytes` L is
// halved and the text rendered again, at most about log2(top) + 2 times. A text still
// too long at L = 0 is returned as it is; a shortened text says so in a closing note.
// Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "report/lib.hpp"

namespace tessera::report {

std::string render_github_summary(const ReportData& data, uint64_t top, uint64_t max_bytes);

}  // namespace tessera::report
