// What the mining benchmarks share: the process CPU clock and the request they mine
// a plain file with (default rules, the usual delimiters, depth 4, similarity 0.4,
// 100 children, the sequential strategy), so their figures compare like with like.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "core/default_masks.hpp"
#include "engine/lib.hpp"

namespace tessera::bench {

// CPU time of the whole process, every thread included.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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
