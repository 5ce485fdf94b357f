#include "core/simd.hpp"

#include <atomic>

namespace tessera {
namespace {

SimdLevel detect() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Sse2;
#else
  return SimdLevel::Scalar;
#endif
}

std::atomic<uint8_t> g_cap{static_cast<uint8_t>(SimdLevel::Avx2)};

}  // namespace

SimdLevel supported_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel simd_level() {
  const uint8_t cap = g_cap.load(std::memory_order_relaxed);
  const SimdLevel supported = supported_simd_level();
  return static_cast<uint8_t>(supported) < cap ? supported : static_cast<SimdLevel>(cap);
}

void cap_simd_level(SimdLevel cap) { g_cap.store(static_cast<uint8_t>(cap), std::memory_order_relaxed); }

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar: return "scalar";
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Avx2: return "avx2";
  }
  return "?";
}

}  // namespace tessera
