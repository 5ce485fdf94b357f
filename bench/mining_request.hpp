// What the mining benchmarks share: the process CPU clock, the memchr line split
// their speeds are compared with, and the request they mine
// a plain file with (default rules, the usual delimiters, depth 4, similarity 0.4,
// 100 children, the sequential strategy), so their figures compare like with like.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "engine/lib.hpp"

namespace tessera::bench {

// CPU time of the whole process, every thread included.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Lines of the file by memchr over 4 MiB reads: the floor any line reader pays.
inline uint64_t memchr_lines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(4 << 20);
  uint64_t lines = 0;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    const char* p = buf.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
      ++lines;
      ++p;
    }
  }
  close(fd);
  return lines;
}

inline MineRequest plain_request(const std::string& path, uint64_t max_templates) {
  MineRequest r;
  r.runs = {{path}};
  r.format.kind = FormatKind::Plain;
  r.masks = default_rules();
  r.mining.delimiters = " \t=,;()[]{}\"'|";
  r.mining.depth = 4;
  r.mining.sim_th = 0.4;
  r.mining.max_children = 100;
  r.mining.max_templates = max_templates;
  r.execution.strategy = Strategy::Sequential;
  return r;
}

}  // namespace tessera::bench
