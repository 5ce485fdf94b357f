// The chat message: a short plain-text message for a chat channel, of an analysis or
// a diff. A title line, a line of counts, then template lines while they fit
// `max_chars` characters (with 31 characters held back for the closing line that
// counts the rows left out). The header is always written whole.
//
// Every text taken from the result passes through the mention guard, so that no run
// name or template can notify a whole channel. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "report/lib.hpp"

namespace tessera::report {

std::string render_chat_message(const ReportData& data, uint64_t top, uint64_t max_chars);

}  // namespace tessera::report
