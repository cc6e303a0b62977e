// Four lanes of VU arithmetic at a time, with the rules of the scalar
// functions in vu.h: operands that are infinite or NaN count as the largest
// float of their sign, results that overflow become the largest float,
// denormals are zero, and conversions to integer saturate. The microcode
// bodies run their per-vertex work through these.
//
// Every value a body keeps has been through vuLoad4 or one of the
// operations, so the operations take their inputs as already clean.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hw {

#define ZY_VU_INLINE inline __attribute__((always_inline))

typedef float Vf4 __attribute__((vector_size(16)));
typedef int32_t Vi4 __attribute__((vector_size(16)));

constexpr int32_t VU_FLOAT_MAX_BITS = 0x7F7FFFFF;

// A value as the VU sees it.
ZY_VU_INLINE Vf4 vuClean4(Vf4 a) {
#if defined(__SSE2__)
  // MINPS answers its second operand when the first is NaN, so the
  // magnitude comes out as at most the largest float.
  const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  const __m128 x = (__m128)a;
  const __m128 magnitude = _mm_min_ps(_mm_andnot_ps(signBit, x), _mm_castsi128_ps(_mm_set1_epi32(VU_FLOAT_MAX_BITS)));
  const __m128 tiny = _mm_cmplt_ps(magnitude, _mm_castsi128_ps(_mm_set1_epi32(0x00800000)));
  return (Vf4)_mm_or_ps(_mm_andnot_ps(tiny, magnitude), _mm_and_ps(signBit, x));
#else
  const Vi4 bits = (Vi4)a;
  const Vi4 magnitude = bits & 0x7FFFFFFF;
  const Vi4 sign = bits & (int32_t)0x80000000u;
  const Vi4 big = magnitude > VU_FLOAT_MAX_BITS;  // infinite or NaN
  const Vi4 tiny = magnitude < 0x00800000;        // zero or denormal
  const Vi4 r = (bits & ~(big | tiny)) | (big & (sign | VU_FLOAT_MAX_BITS)) | (tiny & sign);
  return (Vf4)r;
#endif
}

ZY_VU_INLINE Vf4 vuLoad4(const void* p) {
  Vf4 v;
  std::memcpy(&v, p, sizeof v);
  return vuClean4(v);
}
// A value the microcode stored itself (clean already), or one whose use
// ends in a cleaning store or conversion.
ZY_VU_INLINE Vf4 vuLoadRaw4(const void* p) {
  Vf4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ZY_VU_INLINE void vuStore4(void* p, Vf4 v) {
  v = vuClean4(v);
  std::memcpy(p, &v, sizeof v);
}
ZY_VU_INLINE Vf4 vuSplat(float x) { return vuClean4(Vf4{x, x, x, x}); }
// A value that is clean already (a result of the scalar operations) in
// every lane.
ZY_VU_INLINE Vf4 vuSplatRaw(float x) { return Vf4{x, x, x, x}; }

// Arithmetic in single precision, a multiply-add rounded twice as on the
// VU. Between the points where values are stored or converted (vuStore4
// and the conversions clean them) an overflow may run on as an infinity;
// what is stored or converted is always a VU value.
ZY_VU_INLINE Vf4 vuAdd4(Vf4 a, Vf4 b) { return a + b; }
ZY_VU_INLINE Vf4 vuSub4(Vf4 a, Vf4 b) { return a - b; }
ZY_VU_INLINE Vf4 vuMul4(Vf4 a, Vf4 b) { return a * b; }
ZY_VU_INLINE Vf4 vuMadd4(Vf4 acc, Vf4 a, Vf4 b) { return acc + a * b; }
// a / b; a zero divisor gives the largest float with the sign of a x b.
ZY_VU_INLINE Vf4 vuDiv4(Vf4 a, Vf4 b) {
  const Vi4 zero = ((Vi4)b & 0x7FFFFFFF) == 0;
  const Vi4 sign = ((Vi4)a ^ (Vi4)b) & (int32_t)0x80000000u;
  const Vf4 one = {1.0f, 1.0f, 1.0f, 1.0f};
  const Vf4 safe = (Vf4)(((Vi4)b & ~zero) | ((Vi4)one & zero));
  const Vi4 q = (Vi4)vuClean4(a / safe);
  return (Vf4)((q & ~zero) | (zero & (sign | VU_FLOAT_MAX_BITS)));
}

// Lane-wise minimum and maximum: a < b ? a : b and a < b ? b : a.
ZY_VU_INLINE Vf4 vuMin4(Vf4 a, Vf4 b) {
#if defined(__SSE2__)
  return (Vf4)_mm_min_ps((__m128)a, (__m128)b);
#else
  const Vi4 m = a < b;
  return (Vf4)(((Vi4)a & m) | ((Vi4)b & ~m));
#endif
}
ZY_VU_INLINE Vf4 vuMax4(Vf4 a, Vf4 b) {
#if defined(__SSE2__)
  return (Vf4)_mm_max_ps((__m128)b, (__m128)a);
#else
  const Vi4 m = a < b;
  return (Vf4)(((Vi4)b & m) | ((Vi4)a & ~m));
#endif
}
ZY_VU_INLINE Vf4 vuClamp4(Vf4 a, float lo, float hi) {
  return vuMin4(vuMax4(a, Vf4{lo, lo, lo, lo}), Vf4{hi, hi, hi, hi});
}

// One value as the VU sees it (vuClean4 on a single lane).
ZY_VU_INLINE float vuClean1(float x) {
  int32_t bits;
  std::memcpy(&bits, &x, 4);
  const int32_t magnitude = bits & 0x7FFFFFFF;
  const int32_t sign = bits & (int32_t)0x80000000u;
  if (magnitude > VU_FLOAT_MAX_BITS) bits = sign | VU_FLOAT_MAX_BITS;
  else if (magnitude < 0x00800000) bits = sign;
  std::memcpy(&x, &bits, 4);
  return x;
}

// The scalar operations of vu.h, inline.
ZY_VU_INLINE float vuAdd1(float a, float b) { return vuClean1(vuClean1(a) + vuClean1(b)); }
ZY_VU_INLINE float vuSub1(float a, float b) { return vuClean1(vuClean1(a) - vuClean1(b)); }
ZY_VU_INLINE float vuMul1(float a, float b) { return vuClean1(vuClean1(a) * vuClean1(b)); }
ZY_VU_INLINE float vuMadd1(float acc, float a, float b) { return vuAdd1(acc, vuMul1(a, b)); }
ZY_VU_INLINE float vuDiv1(float a, float b) {
  a = vuClean1(a);
  b = vuClean1(b);
  if (b == 0.0f) {
    int32_t ba, bb;
    std::memcpy(&ba, &a, 4);
    std::memcpy(&bb, &b, 4);
    const int32_t bits = ((ba ^ bb) & (int32_t)0x80000000u) | VU_FLOAT_MAX_BITS;
    float r;
    std::memcpy(&r, &bits, 4);
    return r;
  }
  return vuClean1(a / b);
}
ZY_VU_INLINE float vuSqrt1(float a) {
  return vuClean1(__builtin_sqrtf(__builtin_fabsf(vuClean1(a))));
}
ZY_VU_INLINE float vuRsqrt1(float a, float b) { return vuDiv1(a, vuSqrt1(b)); }
ZY_VU_INLINE int32_t vuFtoi1(float a, int fractionBits) {
  const float s = vuClean1(a) * float(1u << fractionBits);
  if (s >= 2147483648.0f) return 0x7FFFFFFF;
  if (s <= -2147483648.0f) return (int32_t)0x80000000u;
  return (int32_t)s;
}

// x y z dot product (the w lanes are left out), summed x + y, then + z.
ZY_VU_INLINE float vuDot3(Vf4 a, Vf4 b) {
  const Vf4 p = a * b;
  return vuClean1((p[0] + p[1]) + p[2]);
}

// Row-vector transform: v.x r0 + v.y r1 + v.z r2 + v.w r3. The vector is
// cleaned once, so that its lanes need no cleaning when they are spread.
ZY_VU_INLINE Vf4 vuTransform4(Vf4 v, const Vf4 m[4]) {
  v = vuClean4(v);
  Vf4 r = vuMul4(m[0], Vf4{v[0], v[0], v[0], v[0]});
  r = vuMadd4(r, m[1], Vf4{v[1], v[1], v[1], v[1]});
  r = vuMadd4(r, m[2], Vf4{v[2], v[2], v[2], v[2]});
  return vuMadd4(r, m[3], Vf4{v[3], v[3], v[3], v[3]});
}

// FTOI0/4/12/15 on four lanes: truncation, saturating at the int32 range.
ZY_VU_INLINE Vi4 vuFtoi4(Vf4 a, int fractionBits) {
  const float scale = float(1u << fractionBits);
#if defined(__SSE2__)
  // CVTTPS2DQ answers 0x80000000 for NaN and out of range: right for the
  // low end and for NaN with the sign set; the others, past the top, turn
  // into 0x7FFFFFFF. Cleaning first would change nothing else: infinities
  // saturate as the largest float does, denormals truncate to 0.
  const __m128 s = _mm_mul_ps((__m128)a, _mm_set1_ps(scale));
  const __m128i r = _mm_cvttps_epi32(s);
  const __m128i top = _mm_castps_si128(_mm_cmpnlt_ps(s, _mm_set1_ps(2147483648.0f)));
  const __m128i negative = _mm_srai_epi32(_mm_castps_si128(s), 31);
  return (Vi4)_mm_xor_si128(r, _mm_andnot_si128(negative, top));
#else
  const Vf4 s = vuClean4(a) * Vf4{scale, scale, scale, scale};
  const Vf4 lo = {-2147483648.0f, -2147483648.0f, -2147483648.0f, -2147483648.0f};
  const Vf4 hi = {2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f};
  const Vi4 over = s >= hi;
  const Vf4 inRange = vuMax4(vuMin4(s, Vf4{2147483520.0f, 2147483520.0f, 2147483520.0f, 2147483520.0f}), lo);
  Vi4 r = __builtin_convertvector(inRange, Vi4);
  return (r & ~over) | (over & 0x7FFFFFFF);
#endif
}

}  // namespace hw
