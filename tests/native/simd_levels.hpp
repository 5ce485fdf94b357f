// The SIMD levels of the tests that hold every path of a byte loop against the scalar
// one, and a cap on simd_level() for the paths that take no level argument.
#pragma once

#include <vector>

#include "core/simd.hpp"

namespace tessera {

// Every level this processor runs, the scalar reference first.
inline std::vector<SimdLevel> simd_levels() {
  std::vector<SimdLevel> v{SimdLevel::Scalar};
  if (supported_simd_level() >= SimdLevel::Sse2) v.push_back(SimdLevel::Sse2);
  if (supported_simd_level() >= SimdLevel::Avx2) v.push_back(SimdLevel::Avx2);
  return v;
}

// Lowers simd_level() to `cap` until the end of the scope.
class SimdCap {
 public:
  explicit SimdCap(SimdLevel cap) { cap_simd_level(cap); }
  ~SimdCap() { cap_simd_level(SimdLevel::Avx2); }
  SimdCap(const SimdCap&) = delete;
  SimdCap& operator=(const SimdCap&) = delete;
};

}  // namespace tessera
