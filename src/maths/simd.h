// Four-lane float vectors for the hot matrix and box paths (the compiler's
// vector extension, so g++ and clang both map it to SSE). Lane-wise
// arithmetic rounds exactly as the scalar expressions it replaces.
#pragma once

#include <cstring>

#include "utils/types.h"

namespace MathsSimd {

typedef float F4 __attribute__((vector_size(16)));
typedef s32 I4 __attribute__((vector_size(16)));

inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void store(float* p, F4 v) { std::memcpy(p, &v, sizeof(v)); }

inline F4 splat(float x) { return F4{x, x, x, x}; }

// Per lane: a < b ? a : b, and a < b ? b : a (as the scalar selections).
inline F4 selectLess(F4 a, F4 b) {
  const I4 m = a < b;
  return (F4)(((I4)a & m) | ((I4)b & ~m));
}
inline F4 selectGreater(F4 a, F4 b) {
  const I4 m = a < b;
  return (F4)(((I4)b & m) | ((I4)a & ~m));
}

}  // namespace MathsSimd
