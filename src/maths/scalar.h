// Scalar helpers: float splitting, 64-bit conversions and the one safe
// float-to-integer conversion every caller goes through.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "utils/types.h"

// Truncates x toward zero into I, saturating at I's limits; NaN gives 0.
// A plain cast is undefined for NaN, infinities and out-of-range values.
template <typename I, typename F>
inline I saturatingCast(F x) {
  static_assert(std::is_integral<I>::value && std::is_floating_point<F>::value, "float to integer");
  if (std::isnan(x)) return 0;
  // Both limits are exact powers of two in F: lo is 0 or -2^digits, top is
  // 2^digits, one past the largest value.
  const F lo = (F)std::numeric_limits<I>::min();
  const F top = std::ldexp((F)1, std::numeric_limits<I>::digits);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= top) return std::numeric_limits<I>::max();
  return (I)x;
}

// 1 / sqrt(x) in double precision; 0 for 0.
double invSqrtDouble(double x);

// As modff: answers the fraction, stores the integer part.
float splitFloat(float x, float* intPart);

// Truncated toward zero; 0 when abs(x) < 1 or abs(x) >= 2^64.
s64 floatToInt64(float x);
// As floatToInt64 for x >= 0; 0 for negative x.
u64 floatToUint64(float x);

float int64ToFloat(s64 n);
double int64ToDouble(s64 n);
