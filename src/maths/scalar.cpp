/*
 * Out-of-line scalar conversions, where the float-to-integer pair filters its range first and
 * leaves the cast to saturatingCast.
 */
#include "maths/scalar.h"

#include <cmath>

double invSqrtDouble(double x) { return x == 0.0 ? 0.0 : 1.0 / std::sqrt(x); }

float splitFloat(float x, float* intPart) { return std::modf(x, intPart); }

namespace {
const float kTwoTo64 = 18446744073709551616.0f;
}

s64 floatToInt64(float x) {
  const float a = std::fabs(x);
  // Negating the comparison sends NaN to 0 here, along with fractions such as -0.5.
  if (!(a >= 1.0f) || a >= kTwoTo64) return 0;
  // Values from 2^63 up do not fit: they saturate.
  return saturatingCast<s64>(x);
}

u64 floatToUint64(float x) {
  if (!(x >= 1.0f) || x >= kTwoTo64) return 0;
  return saturatingCast<u64>(x);
}

float int64ToFloat(s64 n) { return (float)n; }

double int64ToDouble(s64 n) { return (double)n; }
