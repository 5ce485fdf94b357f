// The vector instructions the byte classifiers (tokenizer, default-rule scanner) use,
// chosen at run time: AVX2 where the processor has it (with BMI1 and BMI2, which
// every AVX2 processor has, for the bit scans and shifts of its loops), else SSE2 (every x86-64
// processor), else the scalar byte loops, which stay the reference the vector paths
// are tested against.
//
// Thread-safety: simd_level() may be called from any thread. cap_simd_level() is for
// benchmarks and tests that compare the paths; call it while no other thread works.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessera {

enum class SimdLevel : uint8_t { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The widest level this processor runs.
SimdLevel supported_simd_level();

namespace simd_detail {
// The level simd_level() returns, or kUnset before its first call.
inline constexpr uint8_t kUnset = 0xFF;
extern std::atomic<uint8_t> g_level;
SimdLevel first_level();
}  // namespace simd_detail

// The level the classifiers use: the supported level, lowered by cap_simd_level.
// Inline, as every record asks it: one relaxed load.
inline SimdLevel simd_level() {
  const uint8_t level = simd_detail::g_level.load(std::memory_order_relaxed);
  if (level == simd_detail::kUnset) [[unlikely]]
    return simd_detail::first_level();
  return static_cast<SimdLevel>(level);
}

// Lowers simd_level() to at most `cap` for the whole process (a cap above the
// supported level leaves the supported level).
void cap_simd_level(SimdLevel cap);

const char* simd_level_name(SimdLevel level);

}  // namespace tessera
