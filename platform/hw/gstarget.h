// The targets of the GS model's wider code paths: routines compiled for an
// instruction set the build does not assume, and called only on the path
// the processor was found to have (gs::codePath in gsdraw.h).
#pragma once

#define GS_TARGET_AVX2 "avx2"
#define GS_TARGET_AVX512 "avx2,avx512f,avx512vl,avx512bw,avx512vbmi"

// Functions, and functions always inlined into their callers of the path.
#define GS_WIDE __attribute__((target(GS_TARGET_AVX2)))
#define GS_WIDE_INLINE inline __attribute__((always_inline, target(GS_TARGET_AVX2)))
#define GS_WIDE16 __attribute__((target(GS_TARGET_AVX512)))
#define GS_WIDE16_INLINE inline __attribute__((always_inline, target(GS_TARGET_AVX512)))
// Lambdas inside such functions (a lambda takes no `inline`).
#define GS_WIDE_LAMBDA __attribute__((always_inline, target(GS_TARGET_AVX2)))
#define GS_WIDE16_LAMBDA __attribute__((always_inline, target(GS_TARGET_AVX512)))
