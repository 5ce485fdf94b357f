// The vector instructions the byte classifiers (tokenizer, default-rule scanner) use,
// chosen at run time: AVX2 where the processor has it, else SSE2 (every x86-64
// processor), else the scalar byte loops, which stay the reference the vector paths
// are tested against.
//
// Thread-safety: simd_level() may be called from any thread. cap_simd_level() is for
// benchmarks and tests that compare the paths; call it while no other thread works.
#pragma once

#include <cstdint>

namespace tessera {

enum class SimdLevel : uint8_t { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The widest level this processor runs.
SimdLevel supported_simd_level();

// The level the classifiers use: the supported level, lowered by cap_simd_level.
SimdLevel simd_level();

// Lowers simd_level() to at most `cap` for the whole process (a cap above the
// supported level leaves the supported level).
void cap_simd_level(SimdLevel cap);

const char* simd_level_name(SimdLevel level);

}  // namespace tessera
