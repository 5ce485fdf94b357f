/*
 * Reads the monotonic clock as fractional seconds, for timing the engine's phases.
 */
#include "engine/result.hpp"

#include <time.h>

namespace tessera {

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tessera
