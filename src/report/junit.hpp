// The JUnit XML report of a diff: every new WARN+ template is a failing test case,
// the first `top` other new templates are passing ones, and the counts of the
// comparison are test-suite properties. Tools read it as a test run.
//
// Every text from the result is made safe for XML 1.0: template texts and run names
// go through the XML clean (no control characters, no U+FFFE/U+FFFF), and the texts
// used as given (identifier, first and last seen) have the characters that XML cannot
// carry even escaped written as "\x" and two hex digits or as "U+FFFE"/"U+FFFF".
// Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "report/lib.hpp"

namespace tessera::report {

std::string render_junit(const DiffReport& diff, uint64_t top);

}  // namespace tessera::report
