#include "core/simd.hpp"

#include <atomic>

namespace tessera {
namespace {

SimdLevel detect() {
#if defined(__x86_64__)
  // The AVX2 paths also use the bit instructions that came with AVX2 (BMI1, BMI2:
  // tzcnt, shifts by a register without the count in CL).
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
             ? SimdLevel::Avx2
             : SimdLevel::Sse2;
#else
  return SimdLevel::Scalar;
#endif
}

std::atomic<uint8_t> g_cap{static_cast<uint8_t>(SimdLevel::Avx2)};

uint8_t capped(uint8_t cap) {
  const auto supported = static_cast<uint8_t>(supported_simd_level());
  return supported < cap ? supported : cap;
}

}  // namespace

namespace simd_detail {
std::atomic<uint8_t> g_level{kUnset};

SimdLevel first_level() {
  const uint8_t level = capped(g_cap.load(std::memory_order_relaxed));
  g_level.store(level, std::memory_order_relaxed);
  return static_cast<SimdLevel>(level);
}
}  // namespace simd_detail

SimdLevel supported_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

void cap_simd_level(SimdLevel cap) {
  g_cap.store(static_cast<uint8_t>(cap), std::memory_order_relaxed);
  simd_detail::g_level.store(capped(static_cast<uint8_t>(cap)), std::memory_order_relaxed);
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar: return "scalar";
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Avx2: return "avx2";
  }
  return "?";
}

}  // namespace tessera
