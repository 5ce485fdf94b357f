// Log lines for the differential tests: the bundled sample log and lines of both
// benchmark generators (application records with stack traces, short system-log
// lines).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../../bench/corpus.hpp"

namespace tessera {

// A text for a failure message: bytes outside printable ASCII as \xNN escapes.
inline std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[5];
    std::snprintf(buf, sizeof buf, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    out += buf;
  }
  return out;
}

inline std::vector<std::string> sample_lines() {
  std::vector<std::string> lines;
  std::ifstream in(TESSERA_SOURCE_DIR "/python/tessera/samples/app.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) return lines;  // the caller asserts that the sample was found
  for (bool short_lines : {false, true}) {
    bench::Rng rng(7);
    bench::CorpusOptions options;
    options.stack_traces = true;
    options.short_lines = short_lines;
    std::string text;
    for (uint64_t i = 0; i < 5000; ++i) bench::append_record(rng, i, options, text);
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(text.substr(from, nl - from));
  }
  return lines;
}

}  // namespace tessera
