// The GS model's span pipeline: one routine per stage, chosen once per
// drawing state (chooseStages), each a loop over the span with the state's
// tests hoisted; runSpan runs them. The stages, in the file's order:
// sampling (texels filtered from local memory, from a texture level decoded
// once into rows, or walked along a sprite's rows), shading, the alpha and
// depth tests, and the output (blending, dithering, the write). Then the
// sprite fills, the check that a state's frame, depth and texture areas do
// not overlap (a state whose areas do is drawn by the reference pipeline),
// and the choice of code path.
//
// Three instruction-set paths give the same bytes: the baseline (SSE, four
// pixels at a time where that pays), AVX2 (eight pixels; GS_WIDE) and
// AVX-512 (sixteen, in the decoded-level sampler; GS_WIDE16). The best the
// processor has is taken unless ZY_GS_CODE_PATH names another (codePath).
// A wide routine hands what it cannot take exactly (a run's last pixels,
// coordinates out of its range) to the baseline routine.
#include "hw/gsspan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <cpuid.h>
#include <immintrin.h>

#include "hw/gstarget.h"

namespace gs {

// A texture level decoded into the sampler's layout, packed texels row by
// row, each row decoded when a run first reads it: texel (x, y) at
// texels[y * stride + 1 + x], and around each row copies of its end texels
// so that the two texels a bilinear filter reads along u lie side by side
// however u wraps (padRow). A drawing thread keeps it across primitives
// while its key holds: the states' epoch and CLUT key say the bytes and
// the table stayed as they were.
struct DecodedLevel {
  uint64_t epoch = 0, clutKey = 0, base = 0;
  uint32_t psm = 0, bw = 0, width = 0, height = 0, stride = 0, csa = 0, ta0 = 0, ta1 = 0;
  bool aem = false;
  uint32_t* texels = nullptr;  // with a byte a row after them: whether it is decoded
  uint8_t* ready = nullptr;
  uint32_t readyRows = 0;  // how many are
  size_t bytes = 0;  // allocated
  uint64_t used = 0;  // when last looked up
};

// Row y of the level (texels 0..width-1) decoded into out.
void decodeLevelRow(const uint8_t* bytes, const DrawState& ds, const TextureLevel& lv, int32_t y, uint32_t* out);

namespace {

// ---------------------------------------------------------------- sampling

#define GS_INLINE inline __attribute__((always_inline))

template <uint32_t Psm>
GS_INLINE uint32_t readTexel(const uint8_t* bytes, const DrawState& ds, uint64_t unit) {
  return decodeAs<Psm>(ds, loadAs<Psm>(bytes, unit));
}

// A texture level and the wrap modes in locals.
struct LevelView {
  uint32_t width, height, wms, wmt;
  TableView table;
  LevelView(const DrawState& ds, const TextureLevel& lv)
      : width(lv.width), height(lv.height), wms(ds.wms), wmt(ds.wmt), table(lv.table) {}
};

// Repeat: both wrap modes repeat, so wrapping is a mask.
template <uint32_t Psm, bool Linear, bool Repeat>
GS_INLINE uint32_t filterAs(const uint8_t* bytes, const DrawState& ds, const LevelView& lv, float u, float v) {
  const double fu = double(u) * lv.width, fv = double(v) * lv.height;
  const int32_t w = int32_t(lv.width), h = int32_t(lv.height);
  if (!Linear) {
    const int32_t ix = wrap(Repeat ? 0 : lv.wms, int32_t(floorFixed(fu) >> 8), w);
    const int32_t iy = wrap(Repeat ? 0 : lv.wmt, int32_t(floorFixed(fv) >> 8), h);
    return readTexel<Psm>(bytes, ds, lv.table.rowBase(iy) + lv.table.column(ix));
  }
  const int64_t su = floorFixed(fu - 0.5), sv = floorFixed(fv - 0.5);
  const uint32_t wu = uint32_t(su & 255), wv = uint32_t(sv & 255);
  const int32_t x0 = int32_t(su >> 8), y0 = int32_t(sv >> 8);
  const uint64_t c0 = lv.table.column(wrap(Repeat ? 0 : lv.wms, x0, w));
  const uint64_t c1 = lv.table.column(wrap(Repeat ? 0 : lv.wms, x0 + 1, w));
  const uint64_t r0 = lv.table.rowBase(wrap(Repeat ? 0 : lv.wmt, y0, h));
  const uint64_t r1 = lv.table.rowBase(wrap(Repeat ? 0 : lv.wmt, y0 + 1, h));
  const uint32_t t00 = readTexel<Psm>(bytes, ds, c0 + r0), t10 = readTexel<Psm>(bytes, ds, c1 + r0);
  const uint32_t t01 = readTexel<Psm>(bytes, ds, c0 + r1), t11 = readTexel<Psm>(bytes, ds, c1 + r1);
  return bilinear(t00, t10, t01, t11, wu, wv);
}

// ------------------------------------------------ four pixels at a time

// (a * (256 - w) + b * w + 128) >> 8 on 16-bit lanes, w 0-256: as
// lerpPacked, each sum below 2^16.
GS_INLINE __m128i mix16(__m128i a, __m128i b, __m128i w) {
  const __m128i full = _mm_set1_epi16(256), round = _mm_set1_epi16(128);
  return _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(full, w)), _mm_mullo_epi16(b, w)), round), 8);
}

// Four 32-bit weights as the 16-bit lanes of pixels 0-1 (lo) and 2-3 (hi).
GS_INLINE void spreadWeights(__m128i w, __m128i& lo, __m128i& hi) {
  const __m128i w16 = _mm_packs_epi32(w, w);
  const __m128i pairs = _mm_unpacklo_epi16(w16, w16);
  lo = _mm_unpacklo_epi32(pairs, pairs);
  hi = _mm_unpackhi_epi32(pairs, pairs);
}

// lerpPacked of four texel pairs with four weights.
GS_INLINE __m128i mix4(__m128i a, __m128i b, __m128i w) {
  const __m128i zero = _mm_setzero_si128();
  __m128i wlo, whi;
  spreadWeights(w, wlo, whi);
  return _mm_packus_epi16(mix16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), wlo),
                          mix16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), whi));
}

// bilinear of four pixels' texels with their weights (32-bit lanes).
GS_INLINE __m128i bilinear4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i wu, __m128i wv) {
  const __m128i zero = _mm_setzero_si128();
  __m128i wulo, wuhi, wvlo, wvhi;
  spreadWeights(wu, wulo, wuhi);
  spreadWeights(wv, wvlo, wvhi);
  const __m128i lo = mix16(mix16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), wulo),
                           mix16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero), wulo), wvlo);
  const __m128i hi = mix16(mix16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), wuhi),
                           mix16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero), wuhi), wvhi);
  return _mm_packus_epi16(lo, hi);
}

// Four values in the lanes of a register, built there: four stores and a
// wider load would stall.
GS_INLINE __m128i lanes4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a)), _mm_cvtsi32_si128(int(b))),
                            _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(c)), _mm_cvtsi32_si128(int(d))));
}

// The two texels (x, y) and (x + 1, y) of a 32-bit texture in the low half
// of a register: one load where they lie side by side (within a block's
// row), which is most of the time.
GS_INLINE __m128i texelPair32(const uint8_t* bytes, uint64_t row, uint64_t a0, uint64_t a1) {
  if (a1 == a0 + 4) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + row + a0));
  uint32_t t0, t1;
  std::memcpy(&t0, bytes + row + a0, 4);
  std::memcpy(&t1, bytes + row + a1, 4);
  return _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(t0)), _mm_cvtsi32_si128(int(t1)));
}

// bilinear4 of four pixels from the pairs (x, y), (x + 1, y) in the low
// half of top[k] and (x, y + 1), (x + 1, y + 1) in bottom[k].
GS_INLINE __m128i bilinearOfPairs4(const __m128i* top, const __m128i* bottom, __m128i wu, __m128i wv) {
  const __m128i zero = _mm_setzero_si128();
  __m128i wulo, wuhi, wvlo, wvhi;
  spreadWeights(wu, wulo, wuhi);
  spreadWeights(wv, wvlo, wvhi);
  // Pixels p, p + 1: texels (x, y) of both, then (x + 1, y) of both, on
  // 16-bit lanes as bilinear4 has them.
  auto half = [&](int p, __m128i wuh, __m128i wvh) {
    const __m128i t = _mm_shuffle_epi32(_mm_unpacklo_epi64(top[p], top[p + 1]), 0xD8);
    const __m128i b = _mm_shuffle_epi32(_mm_unpacklo_epi64(bottom[p], bottom[p + 1]), 0xD8);
    return mix16(mix16(_mm_unpacklo_epi8(t, zero), _mm_unpackhi_epi8(t, zero), wuh),
                 mix16(_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero), wuh), wvh);
  };
  return _mm_packus_epi16(half(0, wulo, wvlo), half(2, wuhi, wvhi));
}

// bilinear4 for a 32-bit texture from the columns c0/c1 and rows r0/r1 of
// four pixels (texel indices, wrapped), each row's texel pair read at once.
GS_INLINE __m128i bilinearPairs4(const uint8_t* bytes, const TableView& table, const int32_t* c0, const int32_t* c1,
                                 const int32_t* r0, const int32_t* r1, __m128i wu, __m128i wv) {
  __m128i top[4], bottom[4];
  for (int k = 0; k < 4; ++k) {
    const uint64_t a0 = table.column(c0[k]), a1 = table.column(c1[k]);
    top[k] = texelPair32(bytes, table.rowBase(r0[k]), a0, a1);
    bottom[k] = texelPair32(bytes, table.rowBase(r1[k]), a0, a1);
  }
  return bilinearOfPairs4(top, bottom, wu, wv);
}

// floorFixed of four coordinates (two pairs of doubles, each already
// x or x - 0.5) as 32-bit integers; false when one is not finite or its
// result does not fit in 32 bits, where the scalar routine must answer.
GS_INLINE bool floorFixed4(__m128d a, __m128d b, __m128i& out) {
  const __m128d big = _mm_set1_pd(4294967296.0), scale = _mm_set1_pd(256.0);
  const __m128d lo = _mm_set1_pd(4294967296.0 - 2147483648.0), hi = _mm_set1_pd(4294967296.0 + 2147483648.0);
  // The same operations as floorFixed: x * 256 + 2^32, then its floor.
  const __m128d ya = _mm_add_pd(_mm_mul_pd(a, scale), big), yb = _mm_add_pd(_mm_mul_pd(b, scale), big);
  const __m128d inside = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(ya, lo), _mm_cmplt_pd(ya, hi)),
                                    _mm_and_pd(_mm_cmpge_pd(yb, lo), _mm_cmplt_pd(yb, hi)));
  if (_mm_movemask_pd(inside) != 3) return false;
  // Rounded to an integer by 2^52, then one less where that rounded up.
  const __m128d magic = _mm_set1_pd(4503599627370496.0), one = _mm_set1_pd(1.0);
  __m128d ra = _mm_sub_pd(_mm_add_pd(ya, magic), magic), rb = _mm_sub_pd(_mm_add_pd(yb, magic), magic);
  ra = _mm_sub_pd(_mm_sub_pd(ra, _mm_and_pd(_mm_cmpgt_pd(ra, ya), one)), big);
  rb = _mm_sub_pd(_mm_sub_pd(rb, _mm_and_pd(_mm_cmpgt_pd(rb, yb), one)), big);
  out = _mm_unpacklo_epi64(_mm_cvttpd_epi32(ra), _mm_cvttpd_epi32(rb));
  return true;
}

// Texel indices i wrapped into 0..size-1: repeat (mode 0) or clamp.
GS_INLINE __m128i wrap4(uint32_t mode, __m128i i, int32_t size) {
  const __m128i last = _mm_set1_epi32(size - 1);
  if (mode == 0) return _mm_and_si128(i, last);
  i = _mm_andnot_si128(_mm_cmplt_epi32(i, _mm_setzero_si128()), i);
  const __m128i over = _mm_cmpgt_epi32(i, last);
  return _mm_or_si128(_mm_and_si128(over, last), _mm_andnot_si128(over, i));
}

// Texel coordinates u, v of four pixels in the level's texels, minus the
// half texel when filtering: floorFixed's argument as two pairs each.
GS_INLINE void scale4(const float* u, double size, bool half, __m128d& a, __m128d& b) {
  const __m128 f = _mm_loadu_ps(u);
  const __m128d s = _mm_set1_pd(size), h = _mm_set1_pd(half ? 0.5 : 0.0);
  a = _mm_mul_pd(_mm_cvtps_pd(f), s);
  b = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), s);
  if (half) {
    a = _mm_sub_pd(a, h);
    b = _mm_sub_pd(b, h);
  }
}

// floorFixed of four pixels' texel coordinates in a level of the given
// size (less the half texel when filtering); false where one is out of
// the fast path's range.
GS_INLINE bool coords4(uint32_t width, uint32_t height, bool half, const float* u, const float* v, __m128i& su,
                       __m128i& sv) {
  __m128d ua, ub, va, vb;
  scale4(u, double(width), half, ua, ub);
  scale4(v, double(height), half, va, vb);
  return floorFixed4(ua, ub, su) && floorFixed4(va, vb, sv);
}

// filterAs for the four pixels at u, v; false (nothing written) where a
// coordinate is out of the fast path's range.
template <uint32_t Psm, bool Linear, bool Repeat>
GS_INLINE bool filter4(const uint8_t* bytes, const DrawState& ds, const LevelView& lv, const float* u, const float* v,
                       __m128i& out) {
  __m128i su, sv;
  if (!coords4(lv.width, lv.height, Linear, u, v, su, sv)) return false;
  const int32_t w = int32_t(lv.width), h = int32_t(lv.height);
  const uint32_t wms = Repeat ? 0 : lv.wms, wmt = Repeat ? 0 : lv.wmt;
  const __m128i x0 = _mm_srai_epi32(su, 8), y0 = _mm_srai_epi32(sv, 8);
  alignas(16) int32_t c0[4], r0[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(c0), wrap4(wms, x0, w));
  _mm_store_si128(reinterpret_cast<__m128i*>(r0), wrap4(wmt, y0, h));
  if (!Linear) {
    auto texel = [&](int k) { return readTexel<Psm>(bytes, ds, lv.table.rowBase(r0[k]) + lv.table.column(c0[k])); };
    out = lanes4(texel(0), texel(1), texel(2), texel(3));
    return true;
  }
  const __m128i one = _mm_set1_epi32(1), low = _mm_set1_epi32(255);
  alignas(16) int32_t c1[4], r1[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(c1), wrap4(wms, _mm_add_epi32(x0, one), w));
  _mm_store_si128(reinterpret_cast<__m128i*>(r1), wrap4(wmt, _mm_add_epi32(y0, one), h));
  if (Psm == PSMCT32) {
    out = bilinearPairs4(bytes, lv.table, c0, c1, r0, r1, _mm_and_si128(su, low), _mm_and_si128(sv, low));
    return true;
  }
  uint32_t t00[4], t10[4], t01[4], t11[4];
  for (int k = 0; k < 4; ++k) {
    const uint64_t a0 = lv.table.column(c0[k]), a1 = lv.table.column(c1[k]);
    const uint64_t b0 = lv.table.rowBase(r0[k]), b1 = lv.table.rowBase(r1[k]);
    t00[k] = readTexel<Psm>(bytes, ds, a0 + b0);
    t10[k] = readTexel<Psm>(bytes, ds, a1 + b0);
    t01[k] = readTexel<Psm>(bytes, ds, a0 + b1);
    t11[k] = readTexel<Psm>(bytes, ds, a1 + b1);
  }
  out = bilinear4(lanes4(t00[0], t00[1], t00[2], t00[3]), lanes4(t10[0], t10[1], t10[2], t10[3]),
                  lanes4(t01[0], t01[1], t01[2], t01[3]), lanes4(t11[0], t11[1], t11[2], t11[3]),
                  _mm_and_si128(su, low), _mm_and_si128(sv, low));
  return true;
}

// Pixels lo..hi of the span at one level and filter; with Mix each pixel
// mixes in the next level by its weight (0-256; 0 gives the first level's
// texel exactly).
template <uint32_t Psm, bool Linear, bool Mix, bool Repeat>
void sampleRunAs(const LocalMemory& mem, const DrawState& ds, uint32_t level, const uint16_t* weight, Span& s,
                 int32_t lo, int32_t hi) {
  const LevelView l0(ds, ds.levels[level]), l1(ds, ds.levels[Mix ? level + 1 : level]);
  const uint8_t* const bytes = mem.bytes();
  int32_t i = lo;
  for (; i + 3 <= hi; i += 4) {
    __m128i t, t1;
    if (!filter4<Psm, Linear, Repeat>(bytes, ds, l0, s.u + i, s.v + i, t) ||
        (Mix && !filter4<Psm, Linear, Repeat>(bytes, ds, l1, s.u + i, s.v + i, t1)))
      break;
    if (Mix) {
      const __m128i w = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weight + i)),
                                           _mm_setzero_si128());
      t = mix4(t, t1, w);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.texel + i), t);
  }
  for (; i <= hi; ++i) {
    const float u = s.u[i], v = s.v[i];
    const uint32_t t = filterAs<Psm, Linear, Repeat>(bytes, ds, l0, u, v);
    s.texel[i] = Mix ? lerpPacked(t, filterAs<Psm, Linear, Repeat>(bytes, ds, l1, u, v), weight[i]) : t;
  }
}

// ------------------------------------- eight pixels at a time (AVX2)
//
// The same arithmetic as the four-pixel routines above on registers twice
// as wide; texels and address table entries gathered. Each routine hands
// what it leaves (the run's last pixels, or from a pixel whose coordinates
// are out of its range on) to the baseline routine, so the bytes are the
// same on every path.

GS_WIDE_INLINE __m256i mix16x8(__m256i a, __m256i b, __m256i w) {
  const __m256i full = _mm256_set1_epi16(256), round = _mm256_set1_epi16(128);
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(full, w)), _mm256_mullo_epi16(b, w)),
                       round),
      8);
}

// Eight 32-bit weights as the 16-bit lanes of pixels 0-1 and 4-5 (lo), 2-3
// and 6-7 (hi): the halves the in-lane unpacks of eight texels give.
GS_WIDE_INLINE void spreadWeights8(__m256i w, __m256i& lo, __m256i& hi) {
  const __m256i w16 = _mm256_packs_epi32(w, w);
  const __m256i pairs = _mm256_unpacklo_epi16(w16, w16);
  lo = _mm256_unpacklo_epi32(pairs, pairs);
  hi = _mm256_unpackhi_epi32(pairs, pairs);
}

// lerpPacked of eight texel pairs with eight weights.
GS_WIDE_INLINE __m256i mix8(__m256i a, __m256i b, __m256i w) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i wlo, whi;
  spreadWeights8(w, wlo, whi);
  return _mm256_packus_epi16(mix16x8(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), wlo),
                             mix16x8(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), whi));
}

// bilinear of eight pixels' texels with their weights (32-bit lanes).
GS_WIDE_INLINE __m256i bilinear8(__m256i a, __m256i b, __m256i c, __m256i d, __m256i wu, __m256i wv) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i wulo, wuhi, wvlo, wvhi;
  spreadWeights8(wu, wulo, wuhi);
  spreadWeights8(wv, wvlo, wvhi);
  const __m256i lo =
      mix16x8(mix16x8(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), wulo),
              mix16x8(_mm256_unpacklo_epi8(c, zero), _mm256_unpacklo_epi8(d, zero), wulo), wvlo);
  const __m256i hi =
      mix16x8(mix16x8(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), wuhi),
              mix16x8(_mm256_unpackhi_epi8(c, zero), _mm256_unpackhi_epi8(d, zero), wuhi), wvhi);
  return _mm256_packus_epi16(lo, hi);
}

// floorFixed of eight coordinates (two sets of four doubles); false when
// one is not finite or its result does not fit in 32 bits.
GS_WIDE_INLINE bool floorFixed8(__m256d a, __m256d b, __m256i& out) {
  const __m256d big = _mm256_set1_pd(4294967296.0), scale = _mm256_set1_pd(256.0);
  const __m256d lo = _mm256_set1_pd(4294967296.0 - 2147483648.0), hi = _mm256_set1_pd(4294967296.0 + 2147483648.0);
  const __m256d ya = _mm256_add_pd(_mm256_mul_pd(a, scale), big), yb = _mm256_add_pd(_mm256_mul_pd(b, scale), big);
  const __m256d inside = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(ya, lo, _CMP_GE_OQ), _mm256_cmp_pd(ya, hi, _CMP_LT_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(yb, lo, _CMP_GE_OQ), _mm256_cmp_pd(yb, hi, _CMP_LT_OQ)));
  if (_mm256_movemask_pd(inside) != 15) return false;
  const __m128i ra = _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_floor_pd(ya), big));
  const __m128i rb = _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_floor_pd(yb), big));
  out = _mm256_inserti128_si256(_mm256_castsi128_si256(ra), rb, 1);
  return true;
}

GS_WIDE_INLINE __m256i wrap8(uint32_t mode, __m256i i, int32_t size) {
  const __m256i last = _mm256_set1_epi32(size - 1);
  if (mode == 0) return _mm256_and_si256(i, last);
  return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), last);
}

GS_WIDE_INLINE void scale8(const float* u, double size, bool half, __m256d& a, __m256d& b) {
  const __m256 f = _mm256_loadu_ps(u);
  const __m256d s = _mm256_set1_pd(size), h = _mm256_set1_pd(0.5);
  a = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)), s);
  b = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)), s);
  if (half) {
    a = _mm256_sub_pd(a, h);
    b = _mm256_sub_pd(b, h);
  }
}

// Eight texels at the given units, decoded as decodeAs decodes them. Local
// memory is mapped with room past its end for the widest of these loads.
template <uint32_t Psm>
GS_WIDE_INLINE __m256i texels8(const uint8_t* bytes, const DrawState& ds, __m256i unit) {
  const int* const base = reinterpret_cast<const int*>(bytes);
  const int* const clut = reinterpret_cast<const int*>(ds.clut);
  if (Psm == PSMCT32) return _mm256_i32gather_epi32(base, unit, 1);
  if (Psm == PSMT8) {
    const __m256i i = _mm256_and_si256(_mm256_i32gather_epi32(base, unit, 1), _mm256_set1_epi32(255));
    return _mm256_i32gather_epi32(clut, i, 4);
  }
  if (Psm == PSMT4) {
    const __m256i byte = _mm256_i32gather_epi32(base, _mm256_srli_epi32(unit, 1), 1);
    const __m256i nibble = _mm256_and_si256(
        _mm256_srlv_epi32(byte, _mm256_slli_epi32(_mm256_and_si256(unit, _mm256_set1_epi32(1)), 2)),
        _mm256_set1_epi32(15));
    const __m256i i = _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(int32_t(ds.csa * 16)), nibble),
                                       _mm256_set1_epi32(255));
    return _mm256_i32gather_epi32(clut, i, 4);
  }
  const __m256i zero = _mm256_setzero_si256(), aem = _mm256_set1_epi32(ds.aem ? -1 : 0);
  const __m256i ta0 = _mm256_set1_epi32(int32_t(ds.ta0 << 24));
  if (Psm == PSMCT24) {
    const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(base, unit, 1), _mm256_set1_epi32(0xFFFFFF));
    const __m256i black = _mm256_and_si256(aem, _mm256_cmpeq_epi32(v, zero));
    return _mm256_or_si256(v, _mm256_andnot_si256(black, ta0));
  }
  const __m256i t = _mm256_and_si256(_mm256_i32gather_epi32(base, unit, 1), _mm256_set1_epi32(0xFFFF));
  const __m256i top = _mm256_set1_epi32(0x8000), ta1 = _mm256_set1_epi32(int32_t(ds.ta1 << 24));
  const __m256i rgb = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(t, _mm256_set1_epi32(31)), 3),
                      _mm256_slli_epi32(_mm256_and_si256(t, _mm256_set1_epi32(31 << 5)), 6)),
      _mm256_slli_epi32(_mm256_and_si256(t, _mm256_set1_epi32(31 << 10)), 9));
  const __m256i high = _mm256_cmpeq_epi32(_mm256_and_si256(t, top), top);
  const __m256i black = _mm256_and_si256(aem, _mm256_cmpeq_epi32(_mm256_andnot_si256(top, t), zero));
  const __m256i a =
      _mm256_or_si256(_mm256_and_si256(high, ta1), _mm256_andnot_si256(high, _mm256_andnot_si256(black, ta0)));
  return _mm256_or_si256(rgb, a);
}

// filter4 for eight pixels.
template <uint32_t Psm, bool Linear, bool Repeat>
GS_WIDE_INLINE bool filter8(const uint8_t* bytes, const DrawState& ds, const LevelView& lv, const float* u,
                            const float* v, __m256i& out) {
  __m256d ua, ub, va, vb;
  scale8(u, double(lv.width), Linear, ua, ub);
  scale8(v, double(lv.height), Linear, va, vb);
  __m256i su, sv;
  if (!floorFixed8(ua, ub, su) || !floorFixed8(va, vb, sv)) return false;
  const int32_t w = int32_t(lv.width), h = int32_t(lv.height);
  const uint32_t wms = Repeat ? 0 : lv.wms, wmt = Repeat ? 0 : lv.wmt;
  const int* const columns = reinterpret_cast<const int*>(lv.table.col);
  const int* const rows = reinterpret_cast<const int*>(lv.table.row);
  const __m256i base = _mm256_set1_epi32(int32_t(lv.table.base));
  const __m256i x0 = _mm256_srai_epi32(su, 8), y0 = _mm256_srai_epi32(sv, 8);
  const __m256i a0 = _mm256_i32gather_epi32(columns, wrap8(wms, x0, w), 4);
  const __m256i b0 = _mm256_add_epi32(base, _mm256_i32gather_epi32(rows, wrap8(wmt, y0, h), 4));
  if (!Linear) {
    out = texels8<Psm>(bytes, ds, _mm256_add_epi32(a0, b0));
    return true;
  }
  const __m256i one = _mm256_set1_epi32(1), low = _mm256_set1_epi32(255);
  const __m256i a1 = _mm256_i32gather_epi32(columns, wrap8(wms, _mm256_add_epi32(x0, one), w), 4);
  const __m256i b1 = _mm256_add_epi32(base, _mm256_i32gather_epi32(rows, wrap8(wmt, _mm256_add_epi32(y0, one), h), 4));
  out = bilinear8(texels8<Psm>(bytes, ds, _mm256_add_epi32(a0, b0)), texels8<Psm>(bytes, ds, _mm256_add_epi32(a1, b0)),
                  texels8<Psm>(bytes, ds, _mm256_add_epi32(a0, b1)), texels8<Psm>(bytes, ds, _mm256_add_epi32(a1, b1)),
                  _mm256_and_si256(su, low), _mm256_and_si256(sv, low));
  return true;
}

// sampleRunAs eight pixels at a time.
template <uint32_t Psm, bool Linear, bool Mix, bool Repeat>
GS_WIDE void sampleRunWide(const LocalMemory& mem, const DrawState& ds, uint32_t level, const uint16_t* weight, Span& s,
                           int32_t lo, int32_t hi) {
  const LevelView l0(ds, ds.levels[level]), l1(ds, ds.levels[Mix ? level + 1 : level]);
  const uint8_t* const bytes = mem.bytes();
  int32_t i = lo;
  for (; i + 7 <= hi; i += 8) {
    __m256i t, t1;
    if (!filter8<Psm, Linear, Repeat>(bytes, ds, l0, s.u + i, s.v + i, t) ||
        (Mix && !filter8<Psm, Linear, Repeat>(bytes, ds, l1, s.u + i, s.v + i, t1)))
      break;
    if (Mix) t = mix8(t, t1, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + i))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.texel + i), t);
  }
  if (i <= hi) sampleRunAs<Psm, Linear, Mix, Repeat>(mem, ds, level, weight, s, i, hi);
}

// ------------------------------------------------ decoded levels

// Texels around each decoded row (padRow).
constexpr uint32_t kRowPads = 4;

// Each drawing thread's decoded levels, the least recently used given up
// for room.
class LevelCache {
 public:
  ~LevelCache() {
    for (DecodedLevel& e : entries_) std::free(e.texels);
  }

  // Level `level` of the state's texture, made (its rows not yet decoded)
  // where it is not held; null without room or memory for it. The levels
  // span s holds (if any) stay.
  DecodedLevel* find(const DrawState& ds, uint32_t level, const Span* s) {
    const TextureLevel& lv = ds.levels[level];
    DecodedLevel key;
    key.epoch = ds.texEpoch;
    key.clutKey = ds.clutKey;
    key.base = lv.table.base();
    key.psm = ds.tpsm;
    key.bw = lv.table.bw();
    key.width = lv.width;
    key.height = lv.height;
    // Only what the format's decode reads.
    key.csa = ds.tpsm == PSMT4 ? ds.csa : 0;
    const bool alphas = ds.tpsm == PSMCT24 || is16(ds.tpsm);
    key.ta0 = alphas ? ds.ta0 : 0;
    key.ta1 = alphas ? ds.ta1 : 0;
    key.aem = alphas && ds.aem;
    auto matches = [&key](const DecodedLevel& e) {
      return e.texels && e.epoch == key.epoch && e.base == key.base && e.clutKey == key.clutKey && e.psm == key.psm &&
             e.bw == key.bw && e.width == key.width && e.height == key.height && e.csa == key.csa &&
             e.ta0 == key.ta0 && e.ta1 == key.ta1 && e.aem == key.aem;
    };
    // Mostly the level found last.
    if (last_ && matches(*last_)) {
      last_->used = ++clock_;
      return last_;
    }
    for (DecodedLevel& e : entries_)
      if (matches(e)) {
        e.used = ++clock_;
        return last_ = &e;
      }
    const size_t texels = size_t(lv.width + kRowPads) * lv.height, bytes = texels * 4 + lv.height;
    if (bytes > kBudget) return nullptr;
    auto held = [s](const DecodedLevel& e) {
      for (uint32_t i = 0; s && i < 7; ++i)
        if ((s->looked >> i & 1) && s->decoded[i] == &e) return true;
      return false;
    };
    // The slot: a free one, else the least recently used.
    DecodedLevel* slot = nullptr;
    for (DecodedLevel& e : entries_) {
      if (held(e)) continue;
      if (!e.texels) {
        slot = &e;
        break;
      }
      if (!slot || e.used < slot->used) slot = &e;
    }
    if (!slot) return nullptr;
    if (slot->texels && slot->bytes < bytes) release(*slot);
    // Room from the others least recently used.
    while (held_ - slot->bytes + bytes > kBudget) {
      DecodedLevel* oldest = nullptr;
      for (DecodedLevel& e : entries_)
        if (&e != slot && e.texels && !held(e) && (!oldest || e.used < oldest->used)) oldest = &e;
      if (!oldest) return nullptr;
      release(*oldest);
    }
    if (!slot->texels) {
      slot->texels = static_cast<uint32_t*>(std::malloc(bytes));
      if (!slot->texels) return nullptr;
      slot->bytes = bytes;
      held_ += bytes;
    }
    uint32_t* const block = slot->texels;
    const size_t allocated = slot->bytes;
    *slot = key;
    slot->texels = block;
    slot->bytes = allocated;
    slot->stride = lv.width + kRowPads;
    slot->ready = reinterpret_cast<uint8_t*>(block + texels);
    std::memset(slot->ready, 0, lv.height);
    slot->readyRows = 0;
    slot->used = ++clock_;
    return last_ = slot;
  }

 private:
  static constexpr size_t kEntries = 32;
  static constexpr size_t kBudget = size_t(16) << 20;  // bytes
  void release(DecodedLevel& e) {
    std::free(e.texels);
    held_ -= e.bytes;
    e.texels = nullptr;
    e.bytes = 0;
  }
  DecodedLevel entries_[kEntries];
  DecodedLevel* last_ = nullptr;
  size_t held_ = 0;
  uint64_t clock_ = 0;
};

thread_local LevelCache tLevels;

// Row y of level lv decoded into d, with its pads: row[0] and row[w + 1]
// texel 0, row[w + 2] and row[w + 3] texel w - 1. The pair from row[1 + x]
// is then texels x and x + 1 repeated (x up to w - 1), and clamped texels
// come as the pair from row[0] (x below 0) or row[w + 2] (x from w - 1).
void padRow(const uint8_t* bytes, const DrawState& ds, const TextureLevel& lv, DecodedLevel& d, int32_t y) {
  uint32_t* const row = d.texels + size_t(y) * d.stride;
  const uint32_t w = d.width;
  decodeLevelRow(bytes, ds, lv, y, row + 1);
  row[0] = row[w + 1] = row[1];
  row[w + 2] = row[w + 3] = row[w];
  d.ready[y] = 1;
  ++d.readyRows;
}

// The smallest and the largest v of the span's pixels, once a span.
// Not-a-number coordinates are left out: no sampler reads decoded rows for
// them.
void spanRange(Span& s) {
  if (s.vKnown) return;
  s.vKnown = true;
  const int32_t hi = s.n - 1;
  // Four minima and maxima side by side, so that each step does not wait
  // for the one before (zeros of either sign floor alike).
  __m128 mn[4], mx[4];
  for (int k = 0; k < 4; ++k) {
    mn[k] = _mm_set1_ps(INFINITY);
    mx[k] = _mm_set1_ps(-INFINITY);
  }
  int32_t i = 0;
  for (; i + 15 <= hi; i += 16)
    for (int k = 0; k < 4; ++k) {
      const __m128 v = _mm_loadu_ps(s.v + i + 4 * k);
      mn[k] = _mm_min_ps(v, mn[k]);
      mx[k] = _mm_max_ps(v, mx[k]);
    }
  for (; i + 3 <= hi; i += 4) {
    const __m128 v = _mm_loadu_ps(s.v + i);
    mn[0] = _mm_min_ps(v, mn[0]);
    mx[0] = _mm_max_ps(v, mx[0]);
  }
  alignas(16) float lows[4], highs[4];
  _mm_store_ps(lows, _mm_min_ps(_mm_min_ps(mn[0], mn[1]), _mm_min_ps(mn[2], mn[3])));
  _mm_store_ps(highs, _mm_max_ps(_mm_max_ps(mx[0], mx[1]), _mm_max_ps(mx[2], mx[3])));
  float vmin = lows[0], vmax = highs[0];
  for (int k = 1; k < 4; ++k) {
    vmin = lows[k] < vmin ? lows[k] : vmin;
    vmax = highs[k] > vmax ? highs[k] : vmax;
  }
  for (; i <= hi; ++i) {
    vmin = s.v[i] < vmin ? s.v[i] : vmin;
    vmax = s.v[i] > vmax ? s.v[i] : vmax;
  }
  s.vLow = vmin;
  s.vHigh = vmax;
}

// The rows of level lv (held in d) that the span's pixels read, decoded
// where they are not yet: the rows of the smallest and the largest v (the
// row is monotone in v) and those between. False where a coordinate is out
// of the range the decoded sampler takes.
bool ensureRows(const uint8_t* bytes, const DrawState& ds, const TextureLevel& lv, DecodedLevel& d, bool linear,
                Span& s) {
  if (d.readyRows == d.height) return true;
  spanRange(s);
  const float vmin = s.vLow, vmax = s.vHigh;
  // The texel rows as the samplers compute them (floorFixed's range).
  const double height = double(lv.height), half = linear ? 0.5 : 0.0;
  const double a = double(vmin) * height - half, b = double(vmax) * height - half;
  if (!(a >= -8388608.0 && b < 8388608.0)) return false;
  const int64_t r0 = floorFixed(a) >> 8, r1 = (floorFixed(b) >> 8) + (linear ? 1 : 0);
  const int32_t h = int32_t(lv.height);
  auto need = [&](int32_t y) {
    if (!d.ready[y]) padRow(bytes, ds, lv, d, y);
  };
  if (r1 - r0 + 1 >= h) {
    for (int32_t y = 0; y < h; ++y) need(y);
  } else {
    for (int64_t r = r0; r <= r1; ++r) need(wrap(ds.wmt, int32_t(r), h));
  }
  return true;
}

// Level `level` of the span's texture with the rows its pixels read
// decoded; null where the decoded sampler cannot take them.
const DecodedLevel* decodedRows(const LocalMemory& mem, const DrawState& ds, Span& s, uint32_t level, bool linear) {
  if (!(s.looked >> level & 1)) {
    s.decoded[level] = tLevels.find(ds, level, &s);
    s.looked |= 1u << level;
  }
  DecodedLevel* const d = s.decoded[level];
  if (!d) return nullptr;
  // A bilinear sampler reads the nearest one's rows and those beside them.
  const uint32_t ready = 1u << (level + 8) | (linear ? 0u : 1u << level);
  if (s.rowsReady & ready) return d;
  if (!ensureRows(mem.bytes(), ds, ds.levels[level], *d, linear, s)) return nullptr;
  s.rowsReady = uint16_t(s.rowsReady | 1u << (level + (linear ? 8 : 0)));
  return d;
}

// filter4 from a decoded level (the baseline's filterDecoded8): the same
// texels and weights, each pixel's pair along u one 64-bit load.
template <bool Linear, bool Repeat>
GS_INLINE bool filterDecoded4(const DecodedLevel& d, uint32_t wms, uint32_t wmt, const float* u, const float* v,
                              __m128i& out) {
  __m128i su, sv;
  if (!coords4(d.width, d.height, Linear, u, v, su, sv)) return false;
  const int32_t w = int32_t(d.width), h = int32_t(d.height);
  if (Repeat) wms = wmt = 0;
  static_assert(kRowPads == 4, "rows are width + 4 texels apart");
  const __m128i shift = _mm_cvtsi32_si128(__builtin_ctz(d.width)), one = _mm_set1_epi32(1);
  auto rowOf = [&](__m128i y) {
    return _mm_add_epi32(_mm_add_epi32(_mm_sll_epi32(y, shift), _mm_slli_epi32(y, 2)), one);
  };
  const __m128i x0 = _mm_srai_epi32(su, 8), y0 = _mm_srai_epi32(sv, 8);
  const __m128i r0 = rowOf(wrap4(wmt, y0, h));
  const uint32_t* const texels = d.texels;
  alignas(16) int32_t at[4];
  if (!Linear) {
    _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_add_epi32(r0, wrap4(wms, x0, w)));
    out = lanes4(texels[at[0]], texels[at[1]], texels[at[2]], texels[at[3]]);
    return true;
  }
  const __m128i r1 = rowOf(wrap4(wmt, _mm_add_epi32(y0, one), h));
  // Where each pixel's pair starts, from the row's texel 0 (padRow).
  const __m128i last = _mm_set1_epi32(w - 1);
  __m128i p;
  if (wms == 0) {
    p = _mm_and_si128(x0, last);
  } else {
    const __m128i minus = _mm_set1_epi32(-1), above = _mm_cmpgt_epi32(x0, minus);
    p = _mm_or_si128(_mm_and_si128(above, x0), _mm_andnot_si128(above, minus));
    const __m128i over = _mm_cmpgt_epi32(p, last);
    p = _mm_or_si128(_mm_and_si128(over, last), _mm_andnot_si128(over, p));
    p = _mm_add_epi32(p, _mm_and_si128(_mm_cmpeq_epi32(p, last), _mm_set1_epi32(2)));
  }
  alignas(16) int32_t below[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_add_epi32(r0, p));
  _mm_store_si128(reinterpret_cast<__m128i*>(below), _mm_add_epi32(r1, p));
  __m128i top[4], bottom[4];
  for (int k = 0; k < 4; ++k) {
    top[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + at[k]));
    bottom[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + below[k]));
  }
  const __m128i low = _mm_set1_epi32(255);
  out = bilinearOfPairs4(top, bottom, _mm_and_si128(su, low), _mm_and_si128(sv, low));
  return true;
}

// sampleRunAs from decoded levels d0 (and d1, the next, with Mix).
template <uint32_t Psm, bool Linear, bool Mix, bool Repeat>
void sampleDecodedRun4(const LocalMemory& mem, const DrawState& ds, uint32_t level, const DecodedLevel& d0,
                       const DecodedLevel* d1, const uint16_t* weight, Span& s, int32_t lo, int32_t hi) {
  const uint32_t wms = ds.wms, wmt = ds.wmt;
  int32_t i = lo;
  for (; i + 3 <= hi; i += 4) {
    __m128i t, t1;
    if (!filterDecoded4<Linear, Repeat>(d0, wms, wmt, s.u + i, s.v + i, t) ||
        (Mix && !filterDecoded4<Linear, Repeat>(*d1, wms, wmt, s.u + i, s.v + i, t1)))
      break;
    if (Mix) {
      const __m128i w =
          _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weight + i)), _mm_setzero_si128());
      t = mix4(t, t1, w);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.texel + i), t);
  }
  if (i <= hi) sampleRunAs<Psm, Linear, Mix, Repeat>(mem, ds, level, weight, s, i, hi);
}

// Where rows y of a decoded level start (their texel 0), the level's
// width 1 << shift.
GS_WIDE_INLINE __m256i decodedRow8(__m256i y, __m128i shift) {
  static_assert(kRowPads == 4, "rows are width + 4 texels apart");
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_sll_epi32(y, shift), _mm256_slli_epi32(y, 2)),
                          _mm256_set1_epi32(1));
}

// The texel pairs from texels[i[k]], as [a0 a1 b0 b1 | a2 a3 b2 b3] (a: the
// pairs' first texels, b: their second).
GS_WIDE_INLINE __m256i pairs4(const uint32_t* texels, __m128i i) {
  return _mm256_shuffle_epi32(_mm256_i32gather_epi64(reinterpret_cast<const long long*>(texels), i, 4), 0xD8);
}

// floorFixed of eight coordinates u * size (less the half texel when
// filtering) in floats; false where one is off the grid this takes. The
// size is a power of two, so a = u * size * 256 is exact. Where a is a
// multiple of 2^-20 below 2^30 in size, none of the double operations
// floorFixed does rounds (u * size - 0.5 lies on the grid of 2^-28 below
// 2^23, the sum it floors on that of 2^-20 below 2^33): its floor is then
// floor(a) - 128 (or floor(a) without the half texel) exactly.
template <bool Linear>
GS_WIDE_INLINE bool gridCoords8(const float* u, float size, __m256i& out) {
  const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(u), _mm256_set1_ps(size * 256.0f));
  const __m256 g = _mm256_mul_ps(a, _mm256_set1_ps(1048576.0f));
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a);
  const __m256 fits =
      _mm256_and_ps(_mm256_cmp_ps(_mm256_round_ps(g, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), g, _CMP_EQ_OQ),
                    _mm256_cmp_ps(magnitude, _mm256_set1_ps(1073741824.0f), _CMP_LT_OQ));
  if (_mm256_movemask_ps(fits) != 0xFF) return false;
  const __m256i whole = _mm256_cvttps_epi32(_mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
  out = Linear ? _mm256_sub_epi32(whole, _mm256_set1_epi32(128)) : whole;
  return true;
}

// floorFixed of eight pixels' texel coordinates in a level of the given
// size (less the half texel when filtering), as filter8 has them.
template <bool Linear>
GS_WIDE_INLINE bool coords8(uint32_t width, uint32_t height, const float* u, const float* v, __m256i& su, __m256i& sv) {
  if (gridCoords8<Linear>(u, float(width), su) && gridCoords8<Linear>(v, float(height), sv)) return true;
  __m256d ua, ub, va, vb;
  scale8(u, double(width), Linear, ua, ub);
  scale8(v, double(height), Linear, va, vb);
  return floorFixed8(ua, ub, su) && floorFixed8(va, vb, sv);
}

// Whether coords8 at half the size gives floor(x / 2) of each coordinate
// x at this size (and the half texel taken again): where u * width * 2^27
// and v * height * 2^27 are integers, neither size's double arithmetic
// rounds (the sum floorFixed floors stays on its grid of 2^-20 or finer),
// so both floor the exact x and floor(x / 2) = floor(floor(x) / 2).
GS_WIDE_INLINE bool halvesExact8(const float* u, const float* v, __m256 uScale, __m256 vScale) {
  const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(u), uScale), b = _mm256_mul_ps(_mm256_loadu_ps(v), vScale);
  const __m256 whole =
      _mm256_and_ps(_mm256_cmp_ps(_mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), a, _CMP_EQ_OQ),
                    _mm256_cmp_ps(_mm256_round_ps(b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), b, _CMP_EQ_OQ));
  return _mm256_movemask_ps(whole) == 0xFF;
}

// The next level's coordinates from this level's (halvesExact8 holding):
// floor(x / 2), and with the half texel ((s + 128) >> 1) - 128, which is
// (s >> 1) - 64 without the sum's overflow where s is near 2^31.
template <bool Linear>
GS_WIDE_INLINE __m256i halved8(__m256i s) {
  if (!Linear) return _mm256_srai_epi32(s, 1);
  return _mm256_sub_epi32(_mm256_srai_epi32(s, 1), _mm256_set1_epi32(64));
}

// filter8 from a decoded level at coordinates su, sv (coords8): the same
// texels and weights, each pixel's pair along u read at once (four pixels
// a gather of 64-bit pairs). Bilinear leaves its two halves on 16-bit
// lanes in lo and hi (bilinear8 before packing), nearest its texels in lo.
template <bool Linear, bool Repeat>
GS_WIDE_INLINE void fetchDecoded8(const DecodedLevel& d, uint32_t wms, uint32_t wmt, __m256i su, __m256i sv,
                                  __m256i& lo, __m256i& hi) {
  const int32_t w = int32_t(d.width), h = int32_t(d.height);
  if (Repeat) wms = wmt = 0;
  const __m128i shift = _mm_cvtsi32_si128(__builtin_ctz(d.width));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i x0 = _mm256_srai_epi32(su, 8), y0 = _mm256_srai_epi32(sv, 8);
  const __m256i r0 = decodedRow8(wrap8(wmt, y0, h), shift);
  if (!Linear) {
    lo = _mm256_i32gather_epi32(reinterpret_cast<const int*>(d.texels), _mm256_add_epi32(r0, wrap8(wms, x0, w)), 4);
    return;
  }
  const __m256i r1 = decodedRow8(wrap8(wmt, _mm256_add_epi32(y0, one), h), shift);
  // Where each pixel's pair starts, from the row's texel 0 (padRow).
  __m256i p;
  if (wms == 0) {
    p = _mm256_and_si256(x0, _mm256_set1_epi32(w - 1));
  } else {
    const __m256i last = _mm256_set1_epi32(w - 1);
    p = _mm256_min_epi32(_mm256_max_epi32(x0, _mm256_set1_epi32(-1)), last);
    p = _mm256_add_epi32(p, _mm256_and_si256(_mm256_cmpeq_epi32(p, last), _mm256_set1_epi32(2)));
  }
  // Pixels 0, 1, 4, 5 from the low half of the indices, 2, 3, 6, 7 from the
  // high: the in-lane shuffles below then put the texels back in order.
  const __m256i i0 = _mm256_permute4x64_epi64(_mm256_add_epi32(r0, p), 0xD8);
  const __m256i i1 = _mm256_permute4x64_epi64(_mm256_add_epi32(r1, p), 0xD8);
  const uint32_t* const texels = d.texels;
  const __m256i t0 = pairs4(texels, _mm256_castsi256_si128(i0)), t1 = pairs4(texels, _mm256_extracti128_si256(i0, 1));
  const __m256i b0 = pairs4(texels, _mm256_castsi256_si128(i1)), b1 = pairs4(texels, _mm256_extracti128_si256(i1, 1));
  const __m256i low = _mm256_set1_epi32(255);
  const __m256i a = _mm256_unpacklo_epi64(t0, t1), b = _mm256_unpackhi_epi64(t0, t1);
  const __m256i c = _mm256_unpacklo_epi64(b0, b1), e = _mm256_unpackhi_epi64(b0, b1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i wulo, wuhi, wvlo, wvhi;
  spreadWeights8(_mm256_and_si256(su, low), wulo, wuhi);
  spreadWeights8(_mm256_and_si256(sv, low), wvlo, wvhi);
  lo = mix16x8(mix16x8(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), wulo),
               mix16x8(_mm256_unpacklo_epi8(c, zero), _mm256_unpacklo_epi8(e, zero), wulo), wvlo);
  hi = mix16x8(mix16x8(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), wuhi),
               mix16x8(_mm256_unpackhi_epi8(c, zero), _mm256_unpackhi_epi8(e, zero), wuhi), wvhi);
}

// Eight pixels from decoded levels d0 (and d1 by weights w with Mix). With
// halves, d1 is half as wide and high as d0 and scale holds d0's width and
// height times 2^27 (halvesExact8).
template <bool Linear, bool Mix, bool Repeat>
GS_WIDE_INLINE bool decodedGroup8(const DecodedLevel& d0, const DecodedLevel* d1, uint32_t wms, uint32_t wmt,
                                  const float* u, const float* v, const uint16_t* w, bool halves, const __m256* scale,
                                  __m256i& t) {
  __m256i su, sv;
  if (!coords8<Linear>(d0.width, d0.height, u, v, su, sv)) return false;
  __m256i lo, hi;
  fetchDecoded8<Linear, Repeat>(d0, wms, wmt, su, sv, lo, hi);
  if (!Mix) {
    t = Linear ? _mm256_packus_epi16(lo, hi) : lo;
    return true;
  }
  __m256i su1, sv1;
  if (halves && halvesExact8(u, v, scale[0], scale[1])) {
    su1 = halved8<Linear>(su);
    sv1 = halved8<Linear>(sv);
  } else if (!coords8<Linear>(d1->width, d1->height, u, v, su1, sv1)) {
    return false;
  }
  __m256i lo1, hi1;
  fetchDecoded8<Linear, Repeat>(*d1, wms, wmt, su1, sv1, lo1, hi1);
  const __m256i weights = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  if (!Linear) {
    t = mix8(lo, lo1, weights);
    return true;
  }
  // Both levels' texels are still on 16-bit lanes: mixed there, as mix8
  // would unpack them.
  __m256i wlo, whi;
  spreadWeights8(weights, wlo, whi);
  t = _mm256_packus_epi16(mix16x8(lo, lo1, wlo), mix16x8(hi, hi1, whi));
  return true;
}

// ------------------------------- sixteen pixels at a time (AVX-512)
//
// decodedGroup8's arithmetic on registers twice as wide, for groups whose
// coordinates all lie on gridCoords8's grid; the in-lane unpacks and packs
// keep the same order within each 128-bit lane.

// GCC's 512-bit intrinsics leave an unused operand undefined on purpose,
// and some of its versions warn of that where they are inlined.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

GS_WIDE16_INLINE __m512 floor16(__m512 x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }

template <bool Linear>
GS_WIDE16_INLINE bool gridCoords16(const float* u, float size, __m512i& out) {
  const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(u), _mm512_set1_ps(size * 256.0f));
  const __m512 g = _mm512_mul_ps(a, _mm512_set1_ps(1048576.0f));
  const __mmask16 onGrid = _mm512_cmp_ps_mask(floor16(g), g, _CMP_EQ_OQ);
  const __mmask16 small = _mm512_cmp_ps_mask(_mm512_abs_ps(a), _mm512_set1_ps(1073741824.0f), _CMP_LT_OQ);
  if (__mmask16(onGrid & small) != 0xFFFF) return false;
  const __m512i whole = _mm512_cvttps_epi32(floor16(a));
  out = Linear ? _mm512_sub_epi32(whole, _mm512_set1_epi32(128)) : whole;
  return true;
}

GS_WIDE16_INLINE bool halvesExact16(const float* u, const float* v, float uScale, float vScale) {
  const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(u), _mm512_set1_ps(uScale));
  const __m512 b = _mm512_mul_ps(_mm512_loadu_ps(v), _mm512_set1_ps(vScale));
  const __mmask16 whole = _mm512_cmp_ps_mask(floor16(a), a, _CMP_EQ_OQ) &
                          _mm512_cmp_ps_mask(floor16(b), b, _CMP_EQ_OQ);
  return whole == 0xFFFF;
}

template <bool Linear>
GS_WIDE16_INLINE __m512i halved16(__m512i s) {
  if (!Linear) return _mm512_srai_epi32(s, 1);
  return _mm512_sub_epi32(_mm512_srai_epi32(s, 1), _mm512_set1_epi32(64));
}

GS_WIDE16_INLINE __m512i wrap16(uint32_t mode, __m512i i, int32_t size) {
  const __m512i last = _mm512_set1_epi32(size - 1);
  if (mode == 0) return _mm512_and_si512(i, last);
  return _mm512_min_epi32(_mm512_max_epi32(i, _mm512_setzero_si512()), last);
}

GS_WIDE16_INLINE __m512i decodedRow16(__m512i y, __m128i shift) {
  return _mm512_add_epi32(_mm512_add_epi32(_mm512_sll_epi32(y, shift), _mm512_slli_epi32(y, 2)),
                          _mm512_set1_epi32(1));
}

GS_WIDE16_INLINE __m512i mix16x16(__m512i a, __m512i b, __m512i w) {
  const __m512i full = _mm512_set1_epi16(256), round = _mm512_set1_epi16(128);
  return _mm512_srli_epi16(
      _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(a, _mm512_sub_epi16(full, w)), _mm512_mullo_epi16(b, w)),
                       round),
      8);
}

GS_WIDE16_INLINE void spreadWeights16(__m512i w, __m512i& lo, __m512i& hi) {
  const __m512i w16 = _mm512_packs_epi32(w, w);
  const __m512i pairs = _mm512_unpacklo_epi16(w16, w16);
  lo = _mm512_unpacklo_epi32(pairs, pairs);
  hi = _mm512_unpackhi_epi32(pairs, pairs);
}

// The texel pairs from texels[i[k]], as pairs4 lays them out in each
// 128-bit lane.
GS_WIDE16_INLINE __m512i pairs8(const uint32_t* texels, __m256i i) {
  return _mm512_shuffle_epi32(_mm512_i32gather_epi64(i, texels, 4), _MM_PERM_DBCA);
}

template <bool Linear, bool Repeat>
GS_WIDE16_INLINE void fetchDecoded16(const DecodedLevel& d, uint32_t wms, uint32_t wmt, __m512i su, __m512i sv,
                                     __m512i& lo, __m512i& hi) {
  const int32_t w = int32_t(d.width), h = int32_t(d.height);
  if (Repeat) wms = wmt = 0;
  const __m128i shift = _mm_cvtsi32_si128(__builtin_ctz(d.width));
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i x0 = _mm512_srai_epi32(su, 8), y0 = _mm512_srai_epi32(sv, 8);
  const __m512i r0 = decodedRow16(wrap16(wmt, y0, h), shift);
  if (!Linear) {
    lo = _mm512_i32gather_epi32(_mm512_add_epi32(r0, wrap16(wms, x0, w)), d.texels, 4);
    return;
  }
  const __m512i r1 = decodedRow16(wrap16(wmt, _mm512_add_epi32(y0, one), h), shift);
  __m512i p;
  if (wms == 0) {
    p = _mm512_and_si512(x0, _mm512_set1_epi32(w - 1));
  } else {
    const __m512i last = _mm512_set1_epi32(w - 1);
    p = _mm512_min_epi32(_mm512_max_epi32(x0, _mm512_set1_epi32(-1)), last);
    p = _mm512_mask_add_epi32(p, _mm512_cmpeq_epi32_mask(p, last), p, _mm512_set1_epi32(2));
  }
  // Pixels 0, 1, 4, 5, 8, 9, 12, 13 from the low half of the indices, the
  // others from the high: the in-lane shuffles below put them in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const __m512i i0 = _mm512_permutexvar_epi64(order, _mm512_add_epi32(r0, p));
  const __m512i i1 = _mm512_permutexvar_epi64(order, _mm512_add_epi32(r1, p));
  const uint32_t* const texels = d.texels;
  const __m512i t0 = pairs8(texels, _mm512_castsi512_si256(i0)), t1 = pairs8(texels, _mm512_extracti64x4_epi64(i0, 1));
  const __m512i b0 = pairs8(texels, _mm512_castsi512_si256(i1)), b1 = pairs8(texels, _mm512_extracti64x4_epi64(i1, 1));
  const __m512i low = _mm512_set1_epi32(255);
  const __m512i a = _mm512_unpacklo_epi64(t0, t1), b = _mm512_unpackhi_epi64(t0, t1);
  const __m512i c = _mm512_unpacklo_epi64(b0, b1), e = _mm512_unpackhi_epi64(b0, b1);
  const __m512i zero = _mm512_setzero_si512();
  __m512i wulo, wuhi, wvlo, wvhi;
  spreadWeights16(_mm512_and_si512(su, low), wulo, wuhi);
  spreadWeights16(_mm512_and_si512(sv, low), wvlo, wvhi);
  lo = mix16x16(mix16x16(_mm512_unpacklo_epi8(a, zero), _mm512_unpacklo_epi8(b, zero), wulo),
                mix16x16(_mm512_unpacklo_epi8(c, zero), _mm512_unpacklo_epi8(e, zero), wulo), wvlo);
  hi = mix16x16(mix16x16(_mm512_unpackhi_epi8(a, zero), _mm512_unpackhi_epi8(b, zero), wuhi),
                mix16x16(_mm512_unpackhi_epi8(c, zero), _mm512_unpackhi_epi8(e, zero), wuhi), wvhi);
}

// decodedGroup8 for sixteen pixels; false (nothing written) where a
// coordinate is off gridCoords16's grid.
template <bool Linear, bool Mix, bool Repeat>
GS_WIDE16_INLINE bool decodedGroup16(const DecodedLevel& d0, const DecodedLevel* d1, uint32_t wms, uint32_t wmt,
                                     const float* u, const float* v, const uint16_t* w, bool halves,
                                     const float* scale, __m512i& t) {
  __m512i su, sv;
  if (!gridCoords16<Linear>(u, float(d0.width), su) || !gridCoords16<Linear>(v, float(d0.height), sv)) return false;
  __m512i lo, hi;
  fetchDecoded16<Linear, Repeat>(d0, wms, wmt, su, sv, lo, hi);
  if (!Mix) {
    t = Linear ? _mm512_packus_epi16(lo, hi) : lo;
    return true;
  }
  __m512i su1, sv1;
  if (halves && halvesExact16(u, v, scale[0], scale[1])) {
    su1 = halved16<Linear>(su);
    sv1 = halved16<Linear>(sv);
  } else if (!gridCoords16<Linear>(u, float(d1->width), su1) || !gridCoords16<Linear>(v, float(d1->height), sv1)) {
    return false;
  }
  __m512i lo1, hi1;
  fetchDecoded16<Linear, Repeat>(*d1, wms, wmt, su1, sv1, lo1, hi1);
  __m512i wlo, whi;
  spreadWeights16(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))), wlo, whi);
  if (!Linear) {
    const __m512i zero = _mm512_setzero_si512();
    t = _mm512_packus_epi16(mix16x16(_mm512_unpacklo_epi8(lo, zero), _mm512_unpacklo_epi8(lo1, zero), wlo),
                            mix16x16(_mm512_unpackhi_epi8(lo, zero), _mm512_unpackhi_epi8(lo1, zero), whi));
    return true;
  }
  t = _mm512_packus_epi16(mix16x16(lo, lo1, wlo), mix16x16(hi, hi1, whi));
  return true;
}

// Groups of sixteen pixels of a run from pixel i on, while their
// coordinates allow; the pixel it stopped at.
template <bool Linear, bool Mix, bool Repeat>
GS_WIDE16 int32_t decodedGroups16(const DecodedLevel& d0, const DecodedLevel* d1, uint32_t wms, uint32_t wmt,
                                  const uint16_t* weight, bool halves, Span& s, int32_t i, int32_t hi) {
  const float scale[2] = {float(d0.width) * 134217728.0f, float(d0.height) * 134217728.0f};
  for (; i + 15 <= hi; i += 16) {
    __m512i t;
    if (!decodedGroup16<Linear, Mix, Repeat>(d0, d1, wms, wmt, s.u + i, s.v + i, Mix ? weight + i : nullptr, halves,
                                             scale, t))
      break;
    _mm512_storeu_si512(s.texel + i, t);
  }
  return i;
}

#pragma GCC diagnostic pop

// sampleRunWide from decoded levels d0 (and d1, the next, with Mix).
template <uint32_t Psm, bool Linear, bool Mix, bool Repeat>
GS_WIDE void sampleDecodedRunWide(const LocalMemory& mem, const DrawState& ds, uint32_t level, const DecodedLevel& d0,
                                  const DecodedLevel* d1, const uint16_t* weight, Span& s, int32_t lo, int32_t hi) {
  const uint32_t wms = ds.wms, wmt = ds.wmt;
  const bool halves = Mix && d1->width * 2 == d0.width && d1->height * 2 == d0.height;
  const __m256 scale[2] = {_mm256_set1_ps(float(d0.width) * 134217728.0f),
                           _mm256_set1_ps(float(d0.height) * 134217728.0f)};
  int32_t i = lo;
  if (ds.stages.wide16) i = decodedGroups16<Linear, Mix, Repeat>(d0, d1, wms, wmt, weight, halves, s, i, hi);
  for (; i + 7 <= hi; i += 8) {
    __m256i t;
    if (!decodedGroup8<Linear, Mix, Repeat>(d0, d1, wms, wmt, s.u + i, s.v + i, Mix ? weight + i : nullptr, halves,
                                            scale, t))
      break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.texel + i), t);
  }
  if (i > hi) return;
  if (i + 7 > hi) {
    // The last few pixels as a group whose other lanes repeat pixel hi.
    alignas(32) float u[8], v[8];
    alignas(32) uint16_t w[8] = {};
    alignas(32) uint32_t texels[8];
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t at = std::min(i + k, hi);
      u[k] = s.u[at];
      v[k] = s.v[at];
      if (Mix) w[k] = weight[at];
    }
    __m256i t;
    if (decodedGroup8<Linear, Mix, Repeat>(d0, d1, wms, wmt, u, v, w, halves, scale, t)) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(texels), t);
      std::memcpy(s.texel + i, texels, 4 * size_t(hi - i + 1));
      return;
    }
  }
  sampleRunAs<Psm, Linear, Mix, Repeat>(mem, ds, level, weight, s, i, hi);
}

// The run routine for the code path, from decoded levels or not.
template <uint32_t Psm, bool Linear, bool Mix, bool Repeat, bool Wide, bool Decoded>
constexpr auto sampleRoutine() {
  if constexpr (Decoded && Wide)
    return sampleDecodedRunWide<Psm, Linear, Mix, Repeat>;
  else if constexpr (Decoded)
    return sampleDecodedRun4<Psm, Linear, Mix, Repeat>;
  else if constexpr (Wide)
    return sampleRunWide<Psm, Linear, Mix, Repeat>;
  else
    return sampleRunAs<Psm, Linear, Mix, Repeat>;
}

// That routine for the filter and whether levels mix, called with args.
template <uint32_t Psm, bool Repeat, bool Wide, bool Decoded, class... Args>
void sampleWrapped(bool linear, bool mix, Args&&... args) {
  if (linear)
    (mix ? sampleRoutine<Psm, true, true, Repeat, Wide, Decoded>()
         : sampleRoutine<Psm, true, false, Repeat, Wide, Decoded>())(args...);
  else
    (mix ? sampleRoutine<Psm, false, true, Repeat, Wide, Decoded>()
         : sampleRoutine<Psm, false, false, Repeat, Wide, Decoded>())(args...);
}

// weight: null where no pixel of the run mixes two levels.
template <uint32_t Psm, bool Wide>
void sampleRun(const LocalMemory& mem, const DrawState& ds, uint32_t level, bool linear, const uint16_t* weight,
               Span& s, int32_t lo, int32_t hi) {
  if (ds.texEpoch != 0) {
    const DecodedLevel* const d0 = decodedRows(mem, ds, s, level, linear);
    const DecodedLevel* const d1 = d0 && weight ? decodedRows(mem, ds, s, level + 1, linear) : nullptr;
    if (d0 && (!weight || d1)) {
      if (ds.wms == 0 && ds.wmt == 0)
        sampleWrapped<Psm, true, Wide, true>(linear, weight != nullptr, mem, ds, level, *d0, d1, weight, s, lo, hi);
      else
        sampleWrapped<Psm, false, Wide, true>(linear, weight != nullptr, mem, ds, level, *d0, d1, weight, s, lo, hi);
      return;
    }
  }
  if (ds.wms == 0 && ds.wmt == 0)
    sampleWrapped<Psm, true, Wide, false>(linear, weight != nullptr, mem, ds, level, weight, s, lo, hi);
  else
    sampleWrapped<Psm, false, Wide, false>(linear, weight != nullptr, mem, ds, level, weight, s, lo, hi);
}

bool operator==(const LevelChoice& a, const LevelChoice& b) {
  return a.level == b.level && a.next == b.next && a.weight == b.weight && a.linear == b.linear;
}

// The fields the level choice reads, in locals: the choices' stores may
// alias the state.
struct LodState {
  float k;
  uint32_t lcm, l, mxl, mmin, mmag;
  LodState() : k(0), lcm(0), l(0), mxl(0), mmin(0), mmag(0) {}
  explicit LodState(const DrawState& ds)
      : k(ds.k), lcm(ds.lcm), l(ds.l), mxl(ds.mxl), mmin(ds.mmin), mmag(ds.mmag) {}
};

GS_INLINE LevelChoice choiceAt(const LodState& ds, float q) { return chooseLevel(ds, levelOfDetail(ds, q)); }

// A level choice's level and filter as one byte (level | linear << 3).
GS_INLINE uint8_t choiceKey(const LevelChoice& c) { return uint8_t(c.level | (c.linear ? 8u : 0u)); }

// The level choice of each pixel of a span: its key and its weight (room
// past kSpanMax for the widest loads and stores of a group).
struct Choices {
  uint8_t key[kSpanMax + 32];
  uint16_t weight[kSpanMax + 16];
  void set(int32_t lo, int32_t hi, const LevelChoice& c) {
    const uint8_t k = choiceKey(c);
    for (int32_t i = lo; i <= hi; ++i) {
      key[i] = k;
      weight[i] = uint16_t(c.weight);
    }
  }
};

// Choices of pixels lo..hi given those at both ends. The choice is a
// monotone step function of |q| (log2f is monotone over the positive
// floats, checked by the tests) and q is monotone along the span, so ends
// that agree settle the whole stretch.
void chooseBetween(const LodState& ds, const Span& s, Choices& out, int32_t lo, int32_t hi, const LevelChoice& cLo,
                   const LevelChoice& cHi) {
  if (cLo == cHi) {
    out.set(lo, hi, cLo);
    return;
  }
  if (hi - lo <= 1) {
    out.set(lo, lo, cLo);
    out.set(hi, hi, cHi);
    return;
  }
  const int32_t mid = lo + (hi - lo) / 2;
  chooseBetween(ds, s, out, lo, mid, cLo, choiceAt(ds, s.q[mid]));
  chooseBetween(ds, s, out, mid + 1, hi, choiceAt(ds, s.q[mid + 1]), cHi);
}

// Along a triangle's row q steps by one double each pixel: monotone. The
// level of detail is then monotone too while q keeps one sign.
bool qMonotone(const Span& s) {
  const float a = s.q[0], b = s.q[s.n - 1];
  return std::isfinite(a) && std::isfinite(b) && ((a > 0 && b > 0) || (a < 0 && b < 0));
}

// The level choices of states whose level of detail depends on q (LCM
// clear), as a step function of the bits of 1 / |q|: the choice is
// monotone in 1 / |q| (log2f never decreases over the positive floats,
// checked by the tests) and the bits of positive floats order as their
// values, so choice i holds from the bits from[i] up to from[i + 1]. The
// steps are found by bisection with the choice itself, so the table
// answers exactly what it would.
class ChoiceTable {
 public:
  static constexpr uint32_t kInfinity = 0x7F800000u;  // bits of +inf; above: not a number

  ~ChoiceTable() { std::free(from_); }

  bool matches(const LodState& ds) const {
    return built_ && std::memcmp(&ds.k, &key_.k, sizeof ds.k) == 0 && ds.l == key_.l && ds.mxl == key_.mxl &&
           ds.mmin == key_.mmin && ds.mmag == key_.mmag;
  }

  // False (the table unusable) without memory for it.
  bool build(const LodState& ds) {
    built_ = false;
    key_ = ds;
    // At most 257 weights a level between levels 0 and mxl, and lod <= 0.
    const uint32_t capacity = ds.mxl * 258 + 8;
    if (capacity > capacity_) {
      std::free(from_);
      capacity_ = 0;
      from_ = static_cast<uint32_t*>(std::malloc(size_t(capacity + kPad) * 2 * sizeof(uint32_t)));
      if (!from_) return false;
      capacity_ = capacity;
    }
    steps_ = from_ + capacity_ + kPad;
    auto at = [&ds](uint32_t bits) {
      float x;
      std::memcpy(&x, &bits, 4);
      return chooseLevel(ds, levelOfDetailAt(ds, x));
    };
    const LevelChoice last = at(kInfinity);
    uint32_t b = 0, n = 0;
    LevelChoice c = at(0);
    for (;;) {
      // Room for this step and the end mark.
      if (n + 1 >= capacity_) return false;
      from_[n] = b;
      steps_[n++] = c.weight | uint32_t(choiceKey(c)) << 16;
      if (c == last) break;
      // The first bits past b with another choice: at(lo) is c, at(hi) not.
      uint32_t lo = b, hi = kInfinity;
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (at(mid) == c ? lo : hi) = mid;
      }
      b = hi;
      c = at(hi);
    }
    // Past the end mark, bounds above every bits and steps to load.
    for (uint32_t k = n; k <= n + kPad; ++k) from_[k] = kInfinity + 1;
    for (uint32_t k = n; k < n + kPad; ++k) steps_[k] = steps_[n - 1];
    count_ = n;
    built_ = true;
    return true;
  }

  // The step holding bits (at most kInfinity), searching from step j.
  GS_INLINE uint32_t find(uint32_t bits, uint32_t j) const {
    while (bits >= from_[j + 1]) ++j;
    while (bits < from_[j]) --j;
    return j;
  }
  // The step holding bits, searched from the step found last (the rows of
  // a primitive start at about the same q): galloping from it brackets the
  // step, then bisection.
  uint32_t first(uint32_t bits) const {
    uint32_t lo, hi;  // from_[lo] <= bits < from_[hi]
    const uint32_t j = last_ < count_ ? last_ : 0;
    uint32_t step = 1;
    if (bits >= from_[j]) {
      lo = j;
      hi = j + 1;
      while (hi < count_ && bits >= from_[hi]) {
        lo = hi;
        hi = std::min(count_, hi + step);
        step *= 2;
      }
    } else {
      // from_[0] is 0: j is past it.
      hi = j;
      lo = j - 1;
      while (bits < from_[lo]) {
        hi = lo;
        lo = lo >= step ? lo - step : 0;
        step *= 2;
      }
    }
    while (hi - lo > 1) {
      const uint32_t mid = (lo + hi) / 2;
      (bits >= from_[mid] ? lo : hi) = mid;
    }
    return lo;
  }
  // Step j's choice: its weight | its key << 16.
  uint32_t step(uint32_t j) const { return steps_[j]; }
  // Where the next first() starts looking.
  void remember(uint32_t j) const { last_ = j; }
  // Where step j starts, and the steps' choices from j on (kPad of each
  // past the last step are there to be read).
  const uint32_t* bounds(uint32_t j) const { return from_ + j; }
  const uint32_t* steps(uint32_t j) const { return steps_ + j; }
  static constexpr uint32_t kPad = 8;

 private:
  LodState key_;
  bool built_ = false;
  uint32_t count_ = 0, capacity_ = 0;
  uint32_t* from_ = nullptr;  // with the steps' choices after it
  uint32_t* steps_ = nullptr;
  mutable uint32_t last_ = 0;
};

// Each drawing thread's tables of the level fields it met last.
class ChoiceTables {
 public:
  // Null where a table cannot be had (no memory).
  const ChoiceTable* find(const LodState& ds) {
    for (ChoiceTable& t : tables_)
      if (t.matches(ds)) return &t;
    ChoiceTable& t = tables_[next_];
    next_ = (next_ + 1) % kTables;
    return t.build(ds) ? &t : nullptr;
  }

 private:
  static constexpr unsigned kTables = 8;
  ChoiceTable tables_[kTables];
  unsigned next_ = 0;
};

thread_local ChoiceTables tChoiceTables;

// Choices of every pixel of the span by the table: 1 / |q| as
// levelOfDetail computes it (bits), its step found from the last one's (q
// is monotone along a row, so mostly the same step or one of the next
// few).
class TableWalk {
 public:
  GS_INLINE TableWalk(const LodState& lod, const ChoiceTable& t, const Span& s, Choices& out)
      : lod_(lod), t_(t), s_(s), out_(out) {}
  GS_INLINE ~TableWalk() { t_.remember(j_); }
  TableWalk(const TableWalk&) = delete;
  TableWalk& operator=(const TableWalk&) = delete;

  // bits from pixel k on, then the first pixel's step.
  GS_INLINE void start(int32_t k) {
    const int32_t n = s_.n;
    const __m128 one = _mm_set1_ps(1.0f), magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; k + 3 < n; k += 4)
      _mm_store_ps(reinterpret_cast<float*>(bits + k), _mm_div_ps(one, _mm_and_ps(_mm_loadu_ps(s_.q + k), magnitude)));
    for (; k < n; ++k) {
      const float x = 1.0f / std::fabs(s_.q[k]);
      std::memcpy(&bits[k], &x, 4);
    }
    j_ = t_.first(std::min(bits[0], ChoiceTable::kInfinity));
  }

  GS_INLINE void pixel(int32_t i) {
    if (bits[i] > ChoiceTable::kInfinity) {
      out_.set(i, i, choiceAt(lod_, s_.q[i]));  // not a number
      return;
    }
    j_ = t_.find(bits[i], j_);
    const uint32_t c = t_.step(j_);
    out_.key[i] = uint8_t(c >> 16);
    out_.weight[i] = uint16_t(c);
  }

  // The step of lo, the smallest bits of a group of pixels, where hi, their
  // largest, lies within the `steps` steps from it; otherwise -1.
  GS_INLINE int64_t within(uint32_t lo, uint32_t hi, uint32_t steps) {
    if (hi > ChoiceTable::kInfinity) return -1;
    j_ = t_.find(lo, j_);
    return hi < t_.bounds(j_)[steps] ? int64_t(j_) : -1;
  }

  // With room for a last group's copies of the last pixel.
  alignas(32) uint32_t bits[kSpanMax + 8];

 private:
  const LodState& lod_;
  const ChoiceTable& t_;
  const Span& s_;
  Choices& out_;
  uint32_t j_ = 0;
};

void chooseByTable(const LodState& lod, const ChoiceTable& t, const Span& s, Choices& out) {
  TableWalk walk(lod, t, s, out);
  walk.start(0);
  for (int32_t i = 0; i < s.n; ++i) walk.pixel(i);
}

// Eight pixels a group: a group whose bits lie within the eight steps from
// the step of their smallest takes each pixel's step as the count of those
// steps' bounds at or below its bits (bits and bounds are at most
// kInfinity + 1, so signed compares order them); other groups go a pixel
// at a time. The last group repeats the span's last pixel in the lanes past
// it (Choices has room for them).
GS_WIDE void chooseByTableWide(const LodState& lod, const ChoiceTable& t, const Span& s, Choices& out) {
  TableWalk walk(lod, t, s, out);
  const int32_t n = s.n;
  int32_t k = 0;
  {
    const __m256 one = _mm256_set1_ps(1.0f), magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (; k + 7 < n; k += 8)
      _mm256_store_ps(reinterpret_cast<float*>(walk.bits + k),
                      _mm256_div_ps(one, _mm256_and_ps(_mm256_loadu_ps(s.q + k), magnitude)));
  }
  walk.start(k);
  for (int32_t e = n; e < ((n + 7) & ~7); ++e) walk.bits[e] = walk.bits[n - 1];
  // Each half: its four weights in bytes 0-7, its four keys in bytes 8-11;
  // then the weights of both halves, and the keys of both.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 6, 10, 14, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9,
                                         12, 13, 2, 6, 10, 14, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 4, 5, 2, 6, 3, 7);
  for (int32_t i = 0; i < n; i += 8) {
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(walk.bits + i));
    __m128i lo = _mm_min_epu32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    __m128i hi = _mm_max_epu32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, 0x4E));
    hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, 0x4E));
    lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, 0xB1));
    hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, 0xB1));
    const int64_t j = walk.within(uint32_t(_mm_cvtsi128_si32(lo)), uint32_t(_mm_cvtsi128_si32(hi)), 8);
    if (j < 0) {
      for (int32_t g = i; g < std::min(i + 8, n); ++g) walk.pixel(g);
      continue;
    }
    const uint32_t *from = t.bounds(uint32_t(j)), *steps = t.steps(uint32_t(j));
    __m256i below = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int g = 1; g < 8; ++g)
      below = _mm256_add_epi32(below, _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(from[g])), b));
    const __m256i at = _mm256_add_epi32(below, _mm256_set1_epi32(7));
    const __m256i c = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps)), at);
    const __m256i both = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, split), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.weight + i), _mm256_castsi256_si128(both));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.key + i), _mm256_extracti128_si256(both, 1));
  }
}

// The last pixel from lo on whose key is key[lo] (keys read up to 16 past
// n - 1).
GS_INLINE int32_t runEnd(const uint8_t* key, int32_t lo, int32_t n) {
  const __m128i k = _mm_set1_epi8(char(key[lo]));
  for (int32_t i = lo + 1; i < n; i += 16) {
    const uint32_t other =
        ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i)), k))) &
        0xFFFFu;
    if (other) return std::min(i + __builtin_ctz(other), n) - 1;
  }
  return n - 1;
}

template <uint32_t Psm, bool Wide>
void sampleSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  s.vKnown = false;
  s.rowsReady = 0;
  if (!s.perPixelLod) {
    const LevelChoice& c = s.level;
    if (c.weight == 0) {
      sampleRun<Psm, Wide>(mem, ds, c.level, c.linear, nullptr, s, 0, s.n - 1);
      return;
    }
  }
  Choices choices;
  const ChoiceTable* table = nullptr;
  if (!s.perPixelLod) {
    choices.set(0, s.n - 1, s.level);
  } else if (!ds.lcm && (table = tChoiceTables.find(LodState(ds))) != nullptr) {
    (Wide ? chooseByTableWide : chooseByTable)(LodState(ds), *table, s, choices);
  } else {
    const LodState lod(ds);
    const LevelChoice first = choiceAt(lod, s.q[0]), last = choiceAt(lod, s.q[s.n - 1]);
    // Settled by halves where the choice changes at few pixels: each change
    // costs about two level choices a halving, against one a pixel below.
    const int32_t steps = std::abs(int32_t(last.level * 257 + last.weight) - int32_t(first.level * 257 + first.weight));
    if (qMonotone(s) && steps * 12 < s.n) {
      chooseBetween(lod, s, choices, 0, s.n - 1, first, last);
    } else {
      // The ends are known already.
      choices.set(0, 0, first);
      for (int32_t i = 1; i < s.n - 1; ++i) choices.set(i, i, choiceAt(lod, s.q[i]));
      choices.set(s.n - 1, s.n - 1, last);
    }
  }
  // runEnd reads up to 16 keys past the span: a key no choice has, so
  // that they are known and end the last run.
  std::memset(choices.key + s.n, 0xFF, 16);
  // Runs of one level and filter, the weights per pixel.
  for (int32_t lo = 0; lo < s.n;) {
    const uint8_t key = choices.key[lo];
    const int32_t hi = runEnd(choices.key, lo, s.n);
    uint32_t mix = 0;
    for (int32_t i = lo; i <= hi; ++i) mix |= choices.weight[i];
    sampleRun<Psm, Wide>(mem, ds, key & 7u, (key & 8u) != 0, mix ? choices.weight : nullptr, s, lo, hi);
    lo = hi + 1;
  }
}

// Sprites: the column and row parts of each texel address come from the
// walk; the same texels and weights as filterAs.
template <uint32_t Psm, bool Linear>
void sampleWalk(LocalMemory& mem, const DrawState& ds, Span& s) {
  const TexelWalk& w = *s.walk;
  const int32_t k0 = s.x0 - w.first, n = s.n;
  const uint64_t r0 = w.r0, r1 = w.r1;
  const uint8_t* const bytes = mem.bytes();
  for (int32_t i = 0; i < n; ++i) {
    const int32_t k = k0 + i;
    if (!Linear) {
      s.texel[i] = readTexel<Psm>(bytes, ds, r0 + w.c0[k]);
      continue;
    }
    const uint32_t t00 = readTexel<Psm>(bytes, ds, r0 + w.c0[k]), t10 = readTexel<Psm>(bytes, ds, r0 + w.c1[k]);
    const uint32_t t01 = readTexel<Psm>(bytes, ds, r1 + w.c0[k]), t11 = readTexel<Psm>(bytes, ds, r1 + w.c1[k]);
    s.texel[i] = bilinear(t00, t10, t01, t11, w.wu[k], w.wv);
  }
}

// The same from rows decoded once per row, from pixel i of the span on.
template <bool Linear>
void sampleDecodedFrom(Span& s, int32_t i) {
  const TexelWalk& w = *s.walk;
  const int32_t k0 = s.x0 - w.first, n = s.n;
  const uint32_t *row0 = w.row0, *row1 = w.row1, *c0 = w.c0 + k0, *c1 = w.c1 + k0;
  const uint8_t* wu = w.wu + k0;
  const uint32_t wv = w.wv;
  if (Linear) {
    const __m128i wvs = _mm_set1_epi32(int(wv));
    for (; i + 3 < n; i += 4) {
      const uint32_t* const a = c0 + i;
      const uint32_t* const b = c1 + i;
      const __m128i t00 = lanes4(row0[a[0]], row0[a[1]], row0[a[2]], row0[a[3]]);
      const __m128i t10 = lanes4(row0[b[0]], row0[b[1]], row0[b[2]], row0[b[3]]);
      const __m128i t01 = lanes4(row1[a[0]], row1[a[1]], row1[a[2]], row1[a[3]]);
      const __m128i t11 = lanes4(row1[b[0]], row1[b[1]], row1[b[2]], row1[b[3]]);
      const __m128i wus = _mm_set_epi32(wu[i + 3], wu[i + 2], wu[i + 1], wu[i]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s.texel + i), bilinear4(t00, t10, t01, t11, wus, wvs));
    }
  }
  for (; i < n; ++i) {
    if (!Linear) {
      s.texel[i] = row0[c0[i]];
      continue;
    }
    s.texel[i] = bilinear(row0[c0[i]], row0[c1[i]], row1[c0[i]], row1[c1[i]], wu[i], wv);
  }
}

template <bool Linear>
void sampleDecoded(LocalMemory&, const DrawState&, Span& s) {
  sampleDecodedFrom<Linear>(s, 0);
}

// sampleDecoded eight pixels at a time.
template <bool Linear>
GS_WIDE void sampleDecodedWide(LocalMemory&, const DrawState&, Span& s) {
  const TexelWalk& w = *s.walk;
  const int32_t k0 = s.x0 - w.first, n = s.n;
  const int* const row0 = reinterpret_cast<const int*>(w.row0);
  const int* const row1 = reinterpret_cast<const int*>(w.row1);
  const uint32_t *c0 = w.c0 + k0, *c1 = w.c1 + k0;
  const uint8_t* wu = w.wu + k0;
  const __m256i wv = _mm256_set1_epi32(int32_t(w.wv));
  int32_t i = 0;
  for (; i + 7 < n; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + i));
    __m256i t = _mm256_i32gather_epi32(row0, a, 4);
    if (Linear) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c1 + i));
      const __m256i wus = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wu + i)));
      t = bilinear8(t, _mm256_i32gather_epi32(row0, b, 4), _mm256_i32gather_epi32(row1, a, 4),
                    _mm256_i32gather_epi32(row1, b, 4), wus, wv);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.texel + i), t);
  }
  sampleDecodedFrom<Linear>(s, i);
}

template <bool Linear>
SpanStage walkSamplerFor(uint32_t tpsm) {
  switch (tpsm) {
    case PSMCT32: return sampleWalk<PSMCT32, Linear>;
    case PSMCT24: return sampleWalk<PSMCT24, Linear>;
    case PSMCT16: return sampleWalk<PSMCT16, Linear>;
    case PSMCT16S: return sampleWalk<PSMCT16S, Linear>;
    case PSMT8: return sampleWalk<PSMT8, Linear>;
    default: return sampleWalk<PSMT4, Linear>;
  }
}

template <bool Wide>
SpanStage samplerFor(uint32_t tpsm) {
  switch (tpsm) {
    case PSMCT32: return sampleSpan<PSMCT32, Wide>;
    case PSMCT24: return sampleSpan<PSMCT24, Wide>;
    case PSMCT16: return sampleSpan<PSMCT16, Wide>;
    case PSMCT16S: return sampleSpan<PSMCT16S, Wide>;
    case PSMT8: return sampleSpan<PSMT8, Wide>;
    default: return sampleSpan<PSMT4, Wide>;
  }
}

// ---------------------------------------------------------------- shading

// Texture function (Tfx 0 modulate, 1 decal; Tcc: the texture's alpha)
// and fog.
// Modulate without fog from pixel i on, on 16-bit lanes: colours and
// texels are 0-255, so each product fits, and the clamp is a minimum.
template <bool Tcc>
GS_INLINE void shadeFrom(Span& s, int32_t i) {
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  const __m128i alphaLane = _mm_set_epi16(0, 0, 0, 0, -1, 0, 0, 0);
  for (; i < s.n; ++i) {
    __m128i* const p = reinterpret_cast<__m128i*>(&s.col[i]);
    const __m128i c = _mm_packs_epi32(_mm_loadu_si128(p), zero);
    const __m128i t = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(s.texel[i])), zero);
    __m128i m = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(t, c), 7), top);
    if (!Tcc) m = _mm_or_si128(_mm_andnot_si128(alphaLane, m), _mm_and_si128(alphaLane, c));
    _mm_storeu_si128(p, _mm_unpacklo_epi16(m, zero));
  }
}

template <bool Tex, uint32_t Tfx, bool Tcc, bool Fog>
void shadeSpan(LocalMemory&, const DrawState& ds, Span& s) {
  const int32_t n = s.n;
  if (Tex && Tfx == 0 && !Fog) {
    shadeFrom<Tcc>(s, 0);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    Colour c = s.col[i];
    if (Tex) c = textureFunctionAs<Tfx, Tcc>(unpack(s.texel[i]), c);
    if (Fog) c = applyFog(ds, c, s.f[i]);
    s.col[i] = c;
  }
}

// Modulate without fog four pixels a register pair (AVX2): shadeSpan's
// operations on each pixel's lanes, the colours packed in-lane as
// [c0 c2 | c1 c3] and the texels laid out to match.
template <bool Tcc>
GS_WIDE void modulateWide(LocalMemory&, const DrawState&, Span& s) {
  const int32_t n = s.n;
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
  const __m256i alphaLanes = _mm256_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0);
  int32_t i = 0;
  for (; i + 3 < n; i += 4) {
    __m256i* const p = reinterpret_cast<__m256i*>(&s.col[i]);
    const __m256i c = _mm256_packs_epi32(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    const __m128i texels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.texel + i));
    const __m256i t = _mm256_cvtepu8_epi16(_mm_shuffle_epi32(texels, 0xD8));
    __m256i m = _mm256_min_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(t, c), 7), top);
    if (!Tcc) m = _mm256_blendv_epi8(m, c, alphaLanes);
    _mm256_storeu_si256(p, _mm256_unpacklo_epi16(m, zero));
    _mm256_storeu_si256(p + 1, _mm256_unpackhi_epi16(m, zero));
  }
  shadeFrom<Tcc>(s, i);
}

template <uint32_t Tfx, bool Tcc>
SpanStage shaderForFunction(bool fog) {
  return fog ? shadeSpan<true, Tfx, Tcc, true> : shadeSpan<true, Tfx, Tcc, false>;
}

SpanStage shaderFor(const DrawState& ds, bool wide) {
  if (!ds.textured) return ds.fogged ? shadeSpan<false, 0, false, true> : nullptr;
  if (ds.tfx == 1) return ds.tcc ? shaderForFunction<1, true>(ds.fogged) : shaderForFunction<1, false>(ds.fogged);
  if (wide && !ds.fogged) return ds.tcc ? modulateWide<true> : modulateWide<false>;
  return ds.tcc ? shaderForFunction<0, true>(ds.fogged) : shaderForFunction<0, false>(ds.fogged);
}

// ---------------------------------------------------------------- tests

// testSpan's groups of four with a 32-bit depth buffer, eight pixels a
// register (AVX2) from pixel i (x0 + i a multiple of 8: a block's row) on;
// the pixel it stopped at.
template <bool Ate, uint32_t Ztst, bool ZWrite>
GS_WIDE int32_t testGroups8(uint8_t* bytes, const DrawState& ds, const TableView& depth, uint64_t rowBase, Span& s,
                            int32_t i) {
  const int32_t n = s.n, x0 = s.x0;
  const uint32_t afail = ds.afail, atst = ds.atst;
  const uint32_t failFlags = afail == 1 ? kWriteFb | kWriteAlpha : (afail == 3 ? kWriteFb : 0);
  const __m256i failZ = _mm256_set1_epi32(afail == 2 ? -1 : 0), sign = _mm256_set1_epi32(int32_t(0x80000000u));
  const __m256i all = _mm256_set1_epi32(-1);
  // alphaPasses as three masks of a < ref, a == ref and a > ref.
  const bool below = atst == 1 || atst == 2 || atst == 3 || atst == 7;
  const bool equal = atst == 1 || atst == 3 || atst == 4 || atst == 5;
  const bool above = atst == 1 || atst >= 5;
  const __m256i mBelow = _mm256_set1_epi32(below ? -1 : 0), mEqual = _mm256_set1_epi32(equal ? -1 : 0);
  const __m256i mAbove = _mm256_set1_epi32(above ? -1 : 0), ref = _mm256_set1_epi32(int32_t(ds.aref));
  const __m256i alphas = _mm256_setr_epi32(3, 7, 11, 15, 19, 23, 27, 31);
  const __m256i passFlags = _mm256_set1_epi32(kWriteFb | kWriteAlpha), otherFlags = _mm256_set1_epi32(int32_t(failFlags));
  const __m256i low = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (; i + 7 < n; i += 8) {
    uint8_t* const at = bytes + rowBase + depth.column(x0 + i);
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.z + i));
    const __m256i zd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i zs = _mm256_xor_si256(z, sign), zds = _mm256_xor_si256(zd, sign);
    const __m256i depthPass = Ztst == 2   ? _mm256_andnot_si256(_mm256_cmpgt_epi32(zds, zs), all)
                              : Ztst == 3 ? _mm256_cmpgt_epi32(zs, zds)
                                          : all;
    __m256i alpha = all;
    if (Ate) {
      const __m256i a = _mm256_i32gather_epi32(&s.col[i].r, alphas, 4);
      alpha = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(ref, a), mBelow),
                                              _mm256_and_si256(_mm256_cmpeq_epi32(a, ref), mEqual)),
                              _mm256_and_si256(_mm256_cmpgt_epi32(a, ref), mAbove));
    }
    const __m256i flags = _mm256_and_si256(depthPass, _mm256_blendv_epi8(otherFlags, passFlags, alpha));
    const __m256i packed = _mm256_shuffle_epi8(flags, low);
    const uint64_t f8 = uint32_t(_mm256_cvtsi256_si32(packed)) |
                        uint64_t(uint32_t(_mm256_extract_epi32(packed, 4))) << 32;
    std::memcpy(s.flags + i, &f8, 8);
    if (ZWrite) {
      const __m256i write = _mm256_and_si256(depthPass, _mm256_or_si256(alpha, failZ));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_blendv_epi8(zd, z, write));
    }
  }
  return i;
}

// Alpha test and depth test; the depth write happens here, before the
// frame write, as in the per-pixel order. Wide: eight pixels a register
// with a 32-bit depth buffer and the alpha test.
template <bool Ate, uint32_t Ztst, bool ZWrite, uint32_t Zpsm, bool Wide>
void testSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  const TableView depth(ds.zTable);
  const uint64_t rowBase = depth.rowBase(s.y);
  const uint32_t atst = ds.atst, afail = ds.afail;
  const int32_t aref = int32_t(ds.aref), n = s.n, x0 = s.x0;
  const bool* const alphaPass = ds.alphaPass;
  uint8_t* const bytes = mem.bytes();
  auto passes = [&](int32_t i) {
    const int32_t a = s.col[i].a;
    return uint32_t(a) < 256 ? alphaPass[a] : alphaPasses(atst, a, aref);
  };
  auto testPixel = [&](int32_t i) {
    uint8_t fl = kWriteFb | kWriteAlpha;
    bool writeZ = ZWrite;
    if (Ate && !passes(i)) {
      switch (afail) {
        case 0: s.flags[i] = 0; return;
        case 1: writeZ = false; break;
        case 2: fl = 0; break;
        default: writeZ = false; fl = kWriteFb; break;
      }
    }
    if (Ztst >= 2 || ZWrite) {
      const uint64_t zunit = rowBase + depth.column(x0 + i);
      const uint32_t z = s.z[i];
      if (Ztst >= 2) {
        const uint32_t zd = loadAs<Zpsm>(bytes, zunit);
        if (Ztst == 2 ? z < zd : z <= zd) {
          s.flags[i] = 0;
          return;
        }
      }
      if (writeZ) storeAs<Zpsm>(bytes, zunit, z);
    }
    s.flags[i] = fl;
  };
  int32_t i = 0;
  if (Zpsm == PSMZ32 && (Ztst >= 2 || ZWrite)) {
    // Four pixels at a time from the first x that is a multiple of 4: they
    // lie side by side in one block's row (blocks are 8 pixels wide).
    for (; i < n && ((x0 + i) & 3); ++i) testPixel(i);
    // Flags of a pixel failing the alpha test, where it passes the depth
    // test; whether its depth is still written.
    const uint32_t failFlags = afail == 1 ? kWriteFb | kWriteAlpha : (afail == 3 ? kWriteFb : 0);
    const __m128i failZ = _mm_set1_epi32(afail == 2 ? -1 : 0), sign = _mm_set1_epi32(int32_t(0x80000000u));
    auto testGroup4 = [&](int32_t i) {
      uint8_t* const at = bytes + rowBase + depth.column(x0 + i);
      const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.z + i));
      const __m128i zd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Unsigned comparisons by the flipped top bit.
      const __m128i zs = _mm_xor_si128(z, sign), zds = _mm_xor_si128(zd, sign);
      const __m128i depthPass = Ztst == 2   ? _mm_andnot_si128(_mm_cmpgt_epi32(zds, zs), _mm_set1_epi32(-1))
                                : Ztst == 3 ? _mm_cmpgt_epi32(zs, zds)
                                            : _mm_set1_epi32(-1);
      __m128i alpha = _mm_set1_epi32(-1);
      if (Ate) alpha = _mm_set_epi32(-int32_t(passes(i + 3)), -int32_t(passes(i + 2)), -int32_t(passes(i + 1)),
                                     -int32_t(passes(i)));
      const __m128i flags = _mm_and_si128(
          depthPass, _mm_or_si128(_mm_and_si128(alpha, _mm_set1_epi32(kWriteFb | kWriteAlpha)),
                                  _mm_andnot_si128(alpha, _mm_set1_epi32(int32_t(failFlags)))));
      const __m128i bytes4 = _mm_packus_epi16(_mm_packs_epi32(flags, flags), flags);
      const uint32_t f4 = uint32_t(_mm_cvtsi128_si32(bytes4));
      std::memcpy(s.flags + i, &f4, 4);
      if (ZWrite) {
        const __m128i write = _mm_and_si128(depthPass, _mm_or_si128(alpha, failZ));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_or_si128(_mm_and_si128(write, z), _mm_andnot_si128(write, zd)));
      }
    };
    // With the alpha test (four table look-ups a group of four otherwise),
    // in spans with two groups of eight or more: the call and its set-up
    // cost more than they save on shorter ones.
    if (Wide && Ate && i + 19 < n) {
      if ((x0 + i) & 7) {
        testGroup4(i);
        i += 4;
      }
      i = testGroups8<Ate, Ztst, ZWrite>(bytes, ds, depth, rowBase, s, i);
    }
    for (; i + 3 < n; i += 4) testGroup4(i);
  }
  for (; i < n; ++i) testPixel(i);
}

template <bool Ate, uint32_t Ztst, bool ZWrite>
SpanStage testerForZpsm(uint32_t zpsm, bool wide) {
  switch (zpsm) {
    case PSMZ32:
      return wide && Ate ? testSpan<Ate, Ztst, ZWrite, PSMZ32, true> : testSpan<Ate, Ztst, ZWrite, PSMZ32, false>;
    case PSMZ24: return testSpan<Ate, Ztst, ZWrite, PSMZ24, false>;
    default: return testSpan<Ate, Ztst, ZWrite, PSMZ16, false>;
  }
}

template <bool Ate>
SpanStage testerFor(const DrawState& ds, bool wide) {
  const bool zw = !ds.zmsk;
  switch (ds.ztst) {
    case 2: return zw ? testerForZpsm<Ate, 2, true>(ds.zpsm, wide) : testerForZpsm<Ate, 2, false>(ds.zpsm, wide);
    case 3: return zw ? testerForZpsm<Ate, 3, true>(ds.zpsm, wide) : testerForZpsm<Ate, 3, false>(ds.zpsm, wide);
    default: return zw ? testerForZpsm<Ate, 1, true>(ds.zpsm, wide) : testerForZpsm<Ate, 1, false>(ds.zpsm, wide);
  }
}

// ---------------------------------------------------------------- output

// Blending: none, any selectors, or the usual (Cs - Cd) * As >> 7 + Cd,
// which leaves Cs as it is where As is 0x80.
enum BlendKind { kNoBlend, kAnyBlend, kAlphaBlend };

// What the output stage holds in locals.
struct OutputView {
  TableView frame;
  uint64_t rowBase;
  int32_t dm[4];
  uint32_t keep, keepNoAlpha;
  bool pabe, colclamp;
  template <uint32_t Fpsm>
  OutputView(const DrawState& ds, int32_t y, std::integral_constant<uint32_t, Fpsm>)
      : frame(ds.frameTable),
        rowBase(frame.rowBase(y)),
        keep(frameMask(Fpsm, ds.fbmsk, true)),
        keepNoAlpha(frameMask(Fpsm, ds.fbmsk, false)),
        pabe(ds.pabe),
        colclamp(ds.colclamp) {
    std::memcpy(dm, ds.dimx[y & 3], sizeof dm);
  }
};

// One pixel of the output stage.
template <uint32_t Fpsm, int Blend, bool Dither, bool Flags>
GS_INLINE void outputPixel(uint8_t* bytes, const DrawState& ds, const OutputView& o, const Span& s, int32_t i) {
  const uint8_t fl = Flags ? s.flags[i] : kWriteFb | kWriteAlpha;
  if (!(fl & kWriteFb)) return;
  const int32_t x = s.x0 + i;
  const uint64_t funit = o.rowBase + o.frame.column(x);
  const uint32_t mask = (fl & kWriteAlpha) ? o.keep : o.keepNoAlpha;
  Colour c = s.col[i];
  const bool blends = Blend != kNoBlend && (!o.pabe || c.a >= 0x80) && (Blend != kAlphaBlend || c.a != 0x80);
  const uint32_t old = blends || mask ? loadAs<Fpsm>(bytes, funit) : 0;
  if (Blend == kAnyBlend && blends) c = blend(ds, c, destination(Fpsm, old));
  if (Blend == kAlphaBlend && blends) {
    const Colour d = destination(Fpsm, old);
    c.r = (((c.r - d.r) * c.a) >> 7) + d.r;
    c.g = (((c.g - d.g) * c.a) >> 7) + d.g;
    c.b = (((c.b - d.b) * c.a) >> 7) + d.b;
  }
  c = finishColour(o.colclamp, c, Dither ? o.dm[x & 3] : 0);
  storeAs<Fpsm>(bytes, funit, (old & mask) | (packFrame(Fpsm, c) & ~mask));
}

// 16-bit frames, unblended or with the usual blend: eight pixels side by
// side (one block's row), each channel a register of 16-bit lanes. The same
// arithmetic as outputPixel for colours of 0-255; pixels with others go
// through it.

struct Channels8 {
  __m128i r, g, b, a;
};

// The channels of eight colours, colour k from load(k); false where a
// value is outside 0-255.
template <class Load>
GS_INLINE bool channels8(Load load, Channels8& out) {
  auto two = [&load](int k) { return _mm_packs_epi32(load(k), load(k + 1)); };
  const __m128i c01 = two(0), c23 = two(2), c45 = two(4), c67 = two(6);
  // Values outside 0-255 (saturated to 16 bits) have bits above the low byte.
  const __m128i any = _mm_or_si128(_mm_or_si128(c01, c23), _mm_or_si128(c45, c67));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi16(any, 8), _mm_setzero_si128())) != 0xFFFF) return false;
  const __m128i t0 = _mm_unpacklo_epi16(c01, c23), t1 = _mm_unpackhi_epi16(c01, c23);  // r0 r2 g0 g2 ..., r1 r3 ...
  const __m128i t2 = _mm_unpacklo_epi16(c45, c67), t3 = _mm_unpackhi_epi16(c45, c67);
  const __m128i rg03 = _mm_unpacklo_epi16(t0, t1), ba03 = _mm_unpackhi_epi16(t0, t1);  // r0-r3 g0-g3, b0-b3 a0-a3
  const __m128i rg47 = _mm_unpacklo_epi16(t2, t3), ba47 = _mm_unpackhi_epi16(t2, t3);
  out.r = _mm_unpacklo_epi64(rg03, rg47);
  out.g = _mm_unpackhi_epi64(rg03, rg47);
  out.b = _mm_unpacklo_epi64(ba03, ba47);
  out.a = _mm_unpackhi_epi64(ba03, ba47);
  return true;
}

// The stored values of eight pixels of colours c over their old values.
template <int Blend, bool Dither>
GS_INLINE __m128i values8(const OutputView& o, const Channels8& c, __m128i old, __m128i dither) {
  const __m128i top5 = _mm_set1_epi16(0xF8);
  __m128i r = c.r, g = c.g, b = c.b;
  if (Blend == kAlphaBlend) {
    // (Cs - Cd) * As >> 7 + Cd: the high half of (Cs - Cd) * 64 times
    // As * 8, both within 16 bits. As = 0x80 gives Cs, as not blending does.
    const __m128i a8 = _mm_slli_epi16(c.a, 3);
    auto mixed = [a8](__m128i cs, __m128i cd) {
      return _mm_add_epi16(_mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(cs, cd), 6), a8), cd);
    };
    const __m128i br = mixed(r, _mm_and_si128(_mm_slli_epi16(old, 3), top5));
    const __m128i bg = mixed(g, _mm_and_si128(_mm_srli_epi16(old, 2), top5));
    const __m128i bb = mixed(b, _mm_and_si128(_mm_srli_epi16(old, 7), top5));
    if (o.pabe) {
      const __m128i blends = _mm_cmpgt_epi16(c.a, _mm_set1_epi16(0x7F));
      r = _mm_or_si128(_mm_and_si128(blends, br), _mm_andnot_si128(blends, r));
      g = _mm_or_si128(_mm_and_si128(blends, bg), _mm_andnot_si128(blends, g));
      b = _mm_or_si128(_mm_and_si128(blends, bb), _mm_andnot_si128(blends, b));
    } else {
      r = br;
      g = bg;
      b = bb;
    }
  }
  if (Dither) {
    r = _mm_add_epi16(r, dither);
    g = _mm_add_epi16(g, dither);
    b = _mm_add_epi16(b, dither);
  }
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
  auto finish = [&](__m128i v) { return o.colclamp ? _mm_min_epi16(_mm_max_epi16(v, zero), full) : _mm_and_si128(v, full); };
  r = finish(r);
  g = finish(g);
  b = finish(b);
  return _mm_or_si128(_mm_or_si128(_mm_srli_epi16(r, 3), _mm_slli_epi16(_mm_and_si128(g, top5), 2)),
                      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, top5), 7),
                                   _mm_slli_epi16(_mm_and_si128(c.a, _mm_set1_epi16(0x80)), 8)));
}

// The bits of eight pixels' old values they keep: all where a pixel writes
// no colour.
GS_INLINE __m128i keptBits8(__m128i f, __m128i keep, __m128i keepNoAlpha) {
  const __m128i fb = _mm_cmpeq_epi16(_mm_and_si128(f, _mm_set1_epi16(kWriteFb)), _mm_set1_epi16(kWriteFb));
  const __m128i alpha = _mm_cmpeq_epi16(_mm_and_si128(f, _mm_set1_epi16(kWriteAlpha)), _mm_set1_epi16(kWriteAlpha));
  const __m128i mask = _mm_or_si128(_mm_and_si128(alpha, keep), _mm_andnot_si128(alpha, keepNoAlpha));
  return _mm_or_si128(_mm_and_si128(fb, mask), _mm_andnot_si128(fb, _mm_set1_epi16(-1)));
}

// The span in groups of the eight pixels from each x that is a multiple of
// 8. A group the span covers in part takes the span's nearest pixel in the
// others' lanes, and only the span's pixels are stored.
template <int Blend, bool Dither, bool Flags>
GS_INLINE void output16Groups(uint8_t* bytes, const DrawState& ds, const OutputView& o, Span& s, int32_t from,
                              int32_t n) {
  const int32_t x0 = s.x0;
  const int16_t d0 = int16_t(Dither ? o.dm[0] : 0), d1 = int16_t(Dither ? o.dm[1] : 0);
  const int16_t d2 = int16_t(Dither ? o.dm[2] : 0), d3 = int16_t(Dither ? o.dm[3] : 0);
  const __m128i dither = _mm_set_epi16(d3, d2, d1, d0, d3, d2, d1, d0);
  const __m128i keep = _mm_set1_epi16(int16_t(o.keep)), keepNoAlpha = _mm_set1_epi16(int16_t(o.keepNoAlpha));
  auto colour = [&s](int32_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.col[i])); };
  for (int32_t i = from; i < n;) {
    const int32_t lead = (x0 + i) & 7, count = std::min(8 - lead, n - i);
    uint8_t* const at = bytes + o.rowBase + o.frame.column(x0 + i - lead);
    const bool whole = count == 8;
    // The span's pixel in lane k.
    auto pixel = [i, lead, count](int k) { return i + std::min(std::max(k - lead, 0), count - 1); };
    Channels8 c;
    const bool inRange = whole ? channels8([&](int k) { return colour(i + k); }, c)
                               : channels8([&](int k) { return colour(pixel(k)); }, c);
    if (!inRange) {
      for (int32_t k = i; k < i + count; ++k) outputPixel<PSMCT16, Blend, Dither, Flags>(bytes, ds, o, s, k);
      i += count;
      continue;
    }
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i mask = keep;
    if (Flags) {
      const uint8_t* const f = s.flags;
      const __m128i lanes =
          whole ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + i)), _mm_setzero_si128())
                : _mm_set_epi16(f[pixel(7)], f[pixel(6)], f[pixel(5)], f[pixel(4)], f[pixel(3)], f[pixel(2)],
                                f[pixel(1)], f[pixel(0)]);
      mask = keptBits8(lanes, keep, keepNoAlpha);
    }
    const __m128i out =
        _mm_or_si128(_mm_and_si128(mask, old), _mm_andnot_si128(mask, values8<Blend, Dither>(o, c, old, dither)));
    if (whole) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), out);
    } else {
      uint16_t v[8];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v), out);
      std::memcpy(at + 2 * lead, v + lead, 2 * size_t(count));
    }
    i += count;
  }
}

template <int Blend, bool Dither, bool Flags>
void output16(uint8_t* bytes, const DrawState& ds, const OutputView& o, Span& s) {
  output16Groups<Blend, Dither, Flags>(bytes, ds, o, s, 0, s.n);
}

// Sixteen pixels, a 16-bit block's row, a register per channel (AVX2):
// the even pixels in the low half of each register, the odd ones in the
// high half, as the in-lane transposition of the colours leaves them.
struct Output16 {
  __m256i dither, keep, keepNoAlpha;
};

// Sixteen 16-bit values in pixel order as [even | odd], and back.
GS_WIDE_INLINE __m256i evenOdd16(__m256i v) {
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12,
                                         13, 2, 3, 6, 7, 10, 11, 14, 15);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), 0xD8);
}
GS_WIDE_INLINE __m256i inOrder16(__m256i v) {
  const __m256i t = _mm256_permute4x64_epi64(v, 0xD8);
  return _mm256_unpacklo_epi16(t, _mm256_unpackhi_epi64(t, t));
}

// Colours at and at + 1 of the span, one a half.
GS_WIDE_INLINE __m256i colours2(const Span& s, int32_t at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&s.col[at]));
}
// (Cs - Cd) * As >> 7 + Cd with a8 = As * 8, as values8.
GS_WIDE_INLINE __m256i blend16(__m256i cs, __m256i cd, __m256i a8) {
  return _mm256_add_epi16(_mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(cs, cd), 6), a8), cd);
}
GS_WIDE_INLINE __m256i finish16(bool colclamp, __m256i v) {
  return colclamp ? _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255))
                  : _mm256_and_si256(v, _mm256_set1_epi16(255));
}

// values8 for sixteen pixels; false (nothing stored) where a colour is
// outside 0-255.
template <int Blend, bool Dither, bool Flags>
GS_WIDE_INLINE bool output16x16(uint8_t* at, const OutputView& o, const Output16& k, const Span& s, int32_t i) {
  // Lane 0: colours p and p + 2, lane 1: p + 1 and p + 3.
  const __m256i c0 = _mm256_packs_epi32(colours2(s, i), colours2(s, i + 2));
  const __m256i c1 = _mm256_packs_epi32(colours2(s, i + 4), colours2(s, i + 6));
  const __m256i c2 = _mm256_packs_epi32(colours2(s, i + 8), colours2(s, i + 10));
  const __m256i c3 = _mm256_packs_epi32(colours2(s, i + 12), colours2(s, i + 14));
  const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
  if (!_mm256_testz_si256(any, _mm256_set1_epi16(int16_t(0xFF00)))) return false;
  const __m256i t0 = _mm256_unpacklo_epi16(c0, c1), t1 = _mm256_unpackhi_epi16(c0, c1);
  const __m256i t2 = _mm256_unpacklo_epi16(c2, c3), t3 = _mm256_unpackhi_epi16(c2, c3);
  const __m256i rg0 = _mm256_unpacklo_epi16(t0, t1), ba0 = _mm256_unpackhi_epi16(t0, t1);
  const __m256i rg1 = _mm256_unpacklo_epi16(t2, t3), ba1 = _mm256_unpackhi_epi16(t2, t3);
  __m256i r = _mm256_unpacklo_epi64(rg0, rg1), g = _mm256_unpackhi_epi64(rg0, rg1);
  __m256i b = _mm256_unpacklo_epi64(ba0, ba1);
  const __m256i a = _mm256_unpackhi_epi64(ba0, ba1);
  const __m256i old = evenOdd16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
  const __m256i top5 = _mm256_set1_epi16(0xF8);
  if (Blend == kAlphaBlend) {
    const __m256i a8 = _mm256_slli_epi16(a, 3);
    const __m256i br = blend16(r, _mm256_and_si256(_mm256_slli_epi16(old, 3), top5), a8);
    const __m256i bg = blend16(g, _mm256_and_si256(_mm256_srli_epi16(old, 2), top5), a8);
    const __m256i bb = blend16(b, _mm256_and_si256(_mm256_srli_epi16(old, 7), top5), a8);
    if (o.pabe) {
      const __m256i blends = _mm256_cmpgt_epi16(a, _mm256_set1_epi16(0x7F));
      r = _mm256_blendv_epi8(r, br, blends);
      g = _mm256_blendv_epi8(g, bg, blends);
      b = _mm256_blendv_epi8(b, bb, blends);
    } else {
      r = br;
      g = bg;
      b = bb;
    }
  }
  if (Dither) {
    r = _mm256_add_epi16(r, k.dither);
    g = _mm256_add_epi16(g, k.dither);
    b = _mm256_add_epi16(b, k.dither);
  }
  r = finish16(o.colclamp, r);
  g = finish16(o.colclamp, g);
  b = finish16(o.colclamp, b);
  const __m256i values = _mm256_or_si256(
      _mm256_or_si256(_mm256_srli_epi16(r, 3), _mm256_slli_epi16(_mm256_and_si256(g, top5), 2)),
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, top5), 7),
                      _mm256_slli_epi16(_mm256_and_si256(a, _mm256_set1_epi16(0x80)), 8)));
  __m256i mask = k.keep;
  if (Flags) {
    const __m256i f =
        evenOdd16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.flags + i))));
    const __m256i fb = _mm256_set1_epi16(kWriteFb), alpha = _mm256_set1_epi16(kWriteAlpha);
    const __m256i writes = _mm256_cmpeq_epi16(_mm256_and_si256(f, fb), fb);
    const __m256i alphas = _mm256_cmpeq_epi16(_mm256_and_si256(f, alpha), alpha);
    mask = _mm256_or_si256(_mm256_blendv_epi8(k.keepNoAlpha, k.keep, alphas),
                           _mm256_andnot_si256(writes, _mm256_set1_epi16(-1)));
  }
  const __m256i out = _mm256_or_si256(_mm256_and_si256(mask, old), _mm256_andnot_si256(mask, values));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), inOrder16(out));
  return true;
}

// Whole block rows of long spans sixteen pixels a register, the rest as
// output16.
template <int Blend, bool Dither, bool Flags>
GS_WIDE void output16Wide(uint8_t* bytes, const DrawState& ds, const OutputView& o, Span& s) {
  const int32_t n = s.n, x0 = s.x0;
  // Short spans (small triangles' rows) hold few whole block rows: their
  // set-up would cost more than it saves.
  if (n < 48) {
    output16Groups<Blend, Dither, Flags>(bytes, ds, o, s, 0, n);
    return;
  }
  const int16_t d0 = int16_t(Dither ? o.dm[0] : 0), d1 = int16_t(Dither ? o.dm[1] : 0);
  const int16_t d2 = int16_t(Dither ? o.dm[2] : 0), d3 = int16_t(Dither ? o.dm[3] : 0);
  // Even pixels take dm[0] and dm[2] in turn, odd ones dm[1] and dm[3].
  const Output16 k = {_mm256_setr_epi16(d0, d2, d0, d2, d0, d2, d0, d2, d1, d3, d1, d3, d1, d3, d1, d3),
                      _mm256_set1_epi16(int16_t(o.keep)), _mm256_set1_epi16(int16_t(o.keepNoAlpha))};
  for (int32_t i = 0; i < n;) {
    const int32_t lead = (x0 + i) & 15;
    if (lead == 0 && n - i >= 16 &&
        output16x16<Blend, Dither, Flags>(bytes + o.rowBase + o.frame.column(x0 + i), o, k, s, i)) {
      i += 16;
      continue;
    }
    const int32_t end = std::min(n, i + 16 - lead);
    output16Groups<Blend, Dither, Flags>(bytes, ds, o, s, i, end);
    i = end;
  }
}

// Flags: whether a test stage ran (otherwise every pixel writes all of
// its colour); Wide: eight pixels at a time where there is a routine for it.
template <uint32_t Fpsm, int Blend, bool Dither, bool Flags, bool Wide>
void outputSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  // Everything the loop reads is in locals: its stores may alias anything.
  const OutputView o(ds, s.y, std::integral_constant<uint32_t, Fpsm>());
  const int32_t n = s.n, x0 = s.x0;
  uint8_t* const bytes = mem.bytes();
  if (Fpsm == PSMCT32 && Blend == kNoBlend && !Flags && o.colclamp && o.keep == 0) {
    // Saturating packs clamp red, green and blue to 0-255.
    for (int32_t i = 0; i < n; ++i) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.col[i]));
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(c, c), c);
      const uint32_t value = (uint32_t(_mm_cvtsi128_si32(packed)) & 0xFFFFFFu) | uint32_t(s.col[i].a & 255) << 24;
      std::memcpy(bytes + o.rowBase + o.frame.column(x0 + i), &value, 4);
    }
    return;
  }
  if (Fpsm == PSMCT16 && Blend != kAnyBlend) {
    if (Wide)
      output16Wide<Blend, Dither, Flags>(bytes, ds, o, s);
    else
      output16<Blend, Dither, Flags>(bytes, ds, o, s);
    return;
  }
  for (int32_t i = 0; i < n; ++i) outputPixel<Fpsm, Blend, Dither, Flags>(bytes, ds, o, s, i);
}

template <uint32_t Fpsm, int Blend, bool Dither>
SpanStage outputForBlend(bool flags, bool wide) {
  // Only 16-bit frames unblended or with the usual blend have a wide routine.
  if (Fpsm == PSMCT16 && Blend != kAnyBlend && wide)
    return flags ? outputSpan<Fpsm, Blend, Dither, true, true> : outputSpan<Fpsm, Blend, Dither, false, true>;
  return flags ? outputSpan<Fpsm, Blend, Dither, true, false> : outputSpan<Fpsm, Blend, Dither, false, false>;
}

template <uint32_t Fpsm, bool Dither>
SpanStage outputForFpsm(const DrawState& ds, bool flags, bool wide) {
  if (!ds.blended) return outputForBlend<Fpsm, kNoBlend, Dither>(flags, wide);
  if (ds.ba == 0 && ds.bb == 1 && ds.bc == 0 && ds.bd == 1)
    return outputForBlend<Fpsm, kAlphaBlend, Dither>(flags, wide);
  return outputForBlend<Fpsm, kAnyBlend, Dither>(flags, wide);
}

SpanStage outputFor(const DrawState& ds, bool flags, bool wide) {
  switch (ds.fpsm) {
    case PSMCT32: return outputForFpsm<PSMCT32, false>(ds, flags, wide);
    case PSMCT24: return outputForFpsm<PSMCT24, false>(ds, flags, wide);
    default:
      return ds.dither ? outputForFpsm<PSMCT16, true>(ds, flags, wide) : outputForFpsm<PSMCT16, false>(ds, flags, wide);
  }
}

// ---------------------------------------------------------------- fills

// Source colour c survives the blend unchanged: (Cs - Cd) * 128 >> 7 + Cd,
// or (X - X) * C >> 7 + Cs.
bool blendKeepsSource(const DrawState& ds, const Colour& c) {
  if (ds.ba == ds.bb) return ds.bd == 0;
  const int32_t coef = ds.bc == 0 ? c.a : (ds.bc == 2 ? int32_t(ds.fix) : -1);
  return ds.ba == 0 && ds.bb == 1 && ds.bd == 1 && coef == 128;
}

// One row x0..x1 of buffer t set to values[x & 3], keeping the bits of keep.
template <uint32_t Psm>
void fillRow(LocalMemory& mem, const AddressTable& t, int32_t y, int32_t x0, int32_t x1, const uint32_t values[4],
             uint32_t keep) {
  constexpr bool sixteen = Psm == PSMCT16 || Psm == PSMZ16;
  constexpr uint32_t size = sixteen ? 2 : 4;
  constexpr int32_t blockWidth = sixteen ? 16 : 8;
  // A block's row of pixels is contiguous: whole ones are copied from one
  // run of values (not for 24-bit modes, whose top bytes stay).
  const bool runs = Psm != PSMCT24 && Psm != PSMZ24 && keep == 0;
  uint8_t run[blockWidth * size];
  if (runs)
    for (int32_t j = 0; j < blockWidth; ++j) std::memcpy(run + j * size, &values[j & 3], size);
  uint32_t v[4];
  std::memcpy(v, values, sizeof v);
  const TableView table(t);
  const uint64_t rowBase = table.rowBase(y);
  uint8_t* const bytes = mem.bytes();
  for (int32_t x = x0; x <= x1;) {
    const uint64_t unit = rowBase + table.column(x);
    if (runs && (x & (blockWidth - 1)) == 0 && x + blockWidth - 1 <= x1) {
      std::memcpy(bytes + unit, run, sizeof run);
      x += blockWidth;
      continue;
    }
    const uint32_t old = keep ? loadAs<Psm>(bytes, unit) : 0;
    storeAs<Psm>(bytes, unit, (old & keep) | (v[x & 3] & ~keep));
    ++x;
  }
}

// Rows y0..y1 of buffer t, x0..x1, each row y set as fillRow with the
// values rowValues(y, v) gives (the same for rows y and y + 4). Whole
// blocks (a block is stored whole, row by row) are copied from one image.
template <uint32_t Psm, class RowValues>
void fillArea(LocalMemory& mem, const AddressTable& t, int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint32_t keep,
              RowValues rowValues) {
  constexpr bool sixteen = Psm == PSMCT16 || Psm == PSMZ16;
  constexpr uint32_t size = sixteen ? 2 : 4;
  constexpr int32_t blockWidth = sixteen ? 16 : 8, blockHeight = 8;
  const int32_t bx0 = (x0 + blockWidth - 1) & ~(blockWidth - 1), bx1 = (x1 + 1) & ~(blockWidth - 1);
  const bool blocks = Psm != PSMCT24 && Psm != PSMZ24 && keep == 0 && bx0 < bx1;
  uint8_t image[blockWidth * size * blockHeight];
  bool imageMade = false;
  const TableView table(t);
  uint8_t* const bytes = mem.bytes();
  uint32_t v[4];
  for (int32_t y = y0; y <= y1;) {
    if (!blocks || (y & (blockHeight - 1)) || y + blockHeight - 1 > y1) {
      rowValues(y, v);
      fillRow<Psm>(mem, t, y, x0, x1, v, keep);
      ++y;
      continue;
    }
    for (int32_t k = 0; k < blockHeight; ++k) {
      rowValues(y + k, v);
      if (!imageMade)
        for (int32_t j = 0; j < blockWidth; ++j) std::memcpy(image + (k * blockWidth + j) * size, &v[j & 3], size);
      if (x0 < bx0) fillRow<Psm>(mem, t, y + k, x0, bx0 - 1, v, keep);
      if (bx1 <= x1) fillRow<Psm>(mem, t, y + k, bx1, x1, v, keep);
    }
    imageMade = true;
    const uint64_t rowBase = table.rowBase(y);
    for (int32_t x = bx0; x < bx1; x += blockWidth) std::memcpy(bytes + rowBase + table.column(x), image, sizeof image);
    y += blockHeight;
  }
}

template <uint32_t Fpsm>
void fillFrame(LocalMemory& mem, const DrawState& ds, const Colour& c, bool writeAlpha, int32_t x0, int32_t x1,
               int32_t y0, int32_t y1) {
  const uint32_t keep = frameMask(Fpsm, ds.fbmsk, writeAlpha);
  fillArea<Fpsm>(mem, ds.frameTable, x0, x1, y0, y1, keep, [&ds, &c](int32_t y, uint32_t* values) {
    for (int k = 0; k < 4; ++k)
      values[k] = packFrame(Fpsm, finishColour(ds.colclamp, c, ds.dither ? ds.dimx[y & 3][k] : 0));
  });
}

template <uint32_t Zpsm>
void fillDepth(LocalMemory& mem, const DrawState& ds, uint32_t z, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  fillArea<Zpsm>(mem, ds.zTable, x0, x1, y0, y1, 0, [z](int32_t, uint32_t* values) {
    for (int k = 0; k < 4; ++k) values[k] = z;
  });
}

// ---------------------------------------------------------------- aliasing

struct ByteRange {
  uint64_t lo, hi;  // [lo, hi)
  bool meets(const ByteRange& o) const { return lo < o.hi && o.lo < hi; }
};

ByteRange rangeOf(const AddressTable& t, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  const uint64_t lo = t.psm() == PSMT4 ? t.base() >> 1 : t.base();
  return {lo, t.endByte(x0, x1 - x0 + 1, y0, y1 - y0 + 1)};
}

// The stages read each input of a span before writing any output: right
// unless the frame, depth and texture areas overlap, which the per-pixel
// order would see.
bool areasApart(const DrawState& ds) {
  const uint32_t x0 = uint32_t(ds.scx0), x1 = uint32_t(ds.scx1), y0 = uint32_t(ds.scy0), y1 = uint32_t(ds.scy1);
  const ByteRange frame = rangeOf(ds.frameTable, x0, x1, y0, y1);
  if (depthUsed(ds) && rangeOf(ds.zTable, x0, x1, y0, y1).meets(frame)) return false;
  if (!ds.textured) return true;
  const uint32_t levels = ds.mmin >= 2 ? ds.mxl + 1 : 1;
  for (uint32_t i = 0; i < levels; ++i) {
    const TextureLevel& lv = ds.levels[i];
    const ByteRange tex = rangeOf(lv.table, 0, lv.width - 1, 0, lv.height - 1);
    if (tex.meets(frame)) return false;
    if (!ds.zmsk && tex.meets(rangeOf(ds.zTable, x0, x1, y0, y1))) return false;
  }
  return true;
}

}  // namespace

namespace {

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The instructions, and the system saving their state: XCR0's opmask and
// both halves of the upper registers.
bool hasAvx512() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512vbmi"))
    return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  uint32_t xcr0 = 0, high = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  return (xcr0 & 0xE6) == 0xE6;
}

CodePath bestPath() {
  return hasAvx512() ? CodePath::kAvx512 : hasAvx2() ? CodePath::kAvx2 : CodePath::kBaseline;
}

CodePath initialPath() {
  const CodePath best = bestPath();
  const char* v = std::getenv("ZY_GS_CODE_PATH");
  if (!v || !*v) return best;
  if (std::strcmp(v, "baseline") == 0) return CodePath::kBaseline;
  if (std::strcmp(v, "avx2") == 0 && hasAvx2()) return CodePath::kAvx2;
  if (std::strcmp(v, "avx512") == 0 && hasAvx512()) return CodePath::kAvx512;
  std::fprintf(stderr, "ZY_GS_CODE_PATH: not a code path of this processor (baseline, avx2, avx512): \"%s\"\n", v);
  return best;
}

std::atomic<int> gPath{-1};  // a CodePath once chosen

}  // namespace

bool codePathAvailable(CodePath path) {
  return path == CodePath::kBaseline || (path == CodePath::kAvx2 ? hasAvx2() : hasAvx512());
}

bool setCodePath(CodePath path) {
  if (!codePathAvailable(path)) return false;
  gPath.store(int(path), std::memory_order_relaxed);
  return true;
}

CodePath codePath() {
  int p = gPath.load(std::memory_order_relaxed);
  if (p < 0) {
    p = int(initialPath());
    gPath.store(p, std::memory_order_relaxed);
  }
  return CodePath(p);
}

void chooseStages(DrawState& ds) {
  SpanStages& st = ds.stages;
  st = SpanStages();
  if (ds.scx0 > ds.scx1 || ds.scy0 > ds.scy1 || ds.ztst == 0 || !areasApart(ds)) return;
  for (int32_t a = 0; a < 256; ++a) ds.alphaPass[a] = alphaPasses(ds.atst, a, int32_t(ds.aref));
  const CodePath path = codePath();
  const bool wide = path != CodePath::kBaseline;
  st.sample = ds.textured ? (wide ? samplerFor<true>(ds.tpsm) : samplerFor<false>(ds.tpsm)) : nullptr;
  st.shade = shaderFor(ds, wide);
  if (ds.ate || depthUsed(ds))
    st.test = ds.ate ? testerFor<true>(ds, wide) : testerFor<false>(ds, wide);
  st.output = outputFor(ds, st.test != nullptr, wide);
  st.usable = true;
  st.wide = wide;
  st.wide16 = path == CodePath::kAvx512;
}

void fixLevel(const DrawState& ds, float q, Span& span) {
  span.perPixelLod = false;
  if (!ds.textured) return;
  span.level = ds.lodNeeded ? chooseLevel(ds, levelOfDetail(ds, q)) : LevelChoice{0, 0, 0, ds.mmag == 1};
}

bool fillSprite(LocalMemory& mem, const DrawState& ds, Colour c, int32_t f, uint32_t z, int32_t x0, int32_t x1,
                int32_t y0, int32_t y1) {
  if (ds.textured || ds.zRead || !ds.stages.usable) return false;
  if (ds.fogged) c = applyFog(ds, c, f);
  bool writeFb = true, writeZ = !ds.zmsk, writeAlpha = true;
  if (ds.ate && !alphaPasses(ds.atst, c.a, int32_t(ds.aref))) {
    switch (ds.afail) {
      case 0: return true;
      case 1: writeZ = false; break;
      case 2: writeFb = false; break;
      default: writeZ = false; writeAlpha = false; break;
    }
  }
  if (writeFb && ds.blended && (!ds.pabe || c.a >= 0x80) && !blendKeepsSource(ds, c)) return false;
  if (writeZ) {
    const uint64_t zmax = depthMax(ds);
    const uint32_t zc = uint32_t(z > zmax ? zmax : z);
    switch (ds.zpsm) {
      case PSMZ32: fillDepth<PSMZ32>(mem, ds, zc, x0, x1, y0, y1); break;
      case PSMZ24: fillDepth<PSMZ24>(mem, ds, zc, x0, x1, y0, y1); break;
      default: fillDepth<PSMZ16>(mem, ds, zc, x0, x1, y0, y1); break;
    }
  }
  if (!writeFb) return true;
  switch (ds.fpsm) {
    case PSMCT32: fillFrame<PSMCT32>(mem, ds, c, writeAlpha, x0, x1, y0, y1); break;
    case PSMCT24: fillFrame<PSMCT24>(mem, ds, c, writeAlpha, x0, x1, y0, y1); break;
    default: fillFrame<PSMCT16>(mem, ds, c, writeAlpha, x0, x1, y0, y1); break;
  }
  return true;
}

bool storesTexels(const DrawState& ds, const Colour& c) {
  // Modulating by 0x80 gives each channel back: (t * 0x80) >> 7.
  const bool asTheyAre = ds.tfx == 1 || (ds.tfx == 0 && c.r == 0x80 && c.g == 0x80 && c.b == 0x80 && c.a == 0x80);
  return ds.stages.usable && ds.textured && ds.fpsm == PSMCT32 && ds.fbmsk == 0 && asTheyAre && ds.tcc != 0 &&
         !ds.fogged && !ds.blended && !ds.stages.test;
}

void storeRow32(LocalMemory& mem, const DrawState& ds, int32_t y, int32_t x0, int32_t n, const uint32_t* values) {
  const TableView frame(ds.frameTable);
  const uint64_t rowBase = frame.rowBase(y);
  uint8_t* const bytes = mem.bytes();
  // A block's row of eight pixels is contiguous.
  for (int32_t i = 0; i < n;) {
    uint8_t* const at = bytes + rowBase + frame.column(x0 + i);
    const int32_t count = std::min(8 - ((x0 + i) & 7), n - i);
    if (count == 8) {
      std::memcpy(at, values + i, 32);
    } else if (count >= 4) {
      // The first four and the last four, overlapping.
      std::memcpy(at, values + i, 16);
      std::memcpy(at + 4 * (count - 4), values + i + count - 4, 16);
    } else {
      for (int32_t k = 0; k < count; ++k) std::memcpy(at + 4 * k, values + i + k, 4);
    }
    i += count;
  }
}

namespace {

// Texels of decoded row `row` mixed along u for columns from..n-1 of walk w.
GS_INLINE void filterRowFrom(const TexelWalk& w, const uint32_t* row, int32_t from, int32_t n, uint32_t* out) {
  int32_t k = from;
  for (; k + 3 < n; k += 4) {
    const uint32_t *a = w.c0 + k, *b = w.c1 + k;
    const __m128i wu = _mm_set_epi32(w.wu[k + 3], w.wu[k + 2], w.wu[k + 1], w.wu[k]);
    const __m128i t = mix4(lanes4(row[a[0]], row[a[1]], row[a[2]], row[a[3]]),
                           lanes4(row[b[0]], row[b[1]], row[b[2]], row[b[3]]), wu);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), t);
  }
  for (; k < n; ++k) out[k] = lerpPacked(row[w.c0[k]], row[w.c1[k]], w.wu[k]);
}

// The same where the columns step one texel each (TexelWalk::unit): the
// texels side by side in the row.
void filterUnitRow(const TexelWalk& w, const uint32_t* row, int32_t n, uint32_t* out) {
  const uint32_t* const a = row + w.c0[0];
  int32_t k = 0;
  for (; k + 3 < n; k += 4) {
    const __m128i wu = _mm_set_epi32(w.wu[k + 3], w.wu[k + 2], w.wu[k + 1], w.wu[k]);
    const __m128i t = mix4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 1)), wu);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), t);
  }
  filterRowFrom(w, row, k, n, out);
}

GS_WIDE void filterRowWide(const TexelWalk& w, const uint32_t* row, int32_t n, uint32_t* out) {
  const int* const texels = reinterpret_cast<const int*>(row);
  const uint32_t* const a = row + w.c0[0];
  int32_t k = 0;
  for (; k + 7 < n; k += 8) {
    const __m256i wu = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.wu + k)));
    __m256i t0, t1;
    if (w.unit) {
      t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k + 1));
    } else if (w.pairs) {
      // Columns 0, 1, 4, 5 from the low half, 2, 3, 6, 7 from the high.
      const __m256i i = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.c0 + k)), 0xD8);
      const __m256i p0 = pairs4(row, _mm256_castsi256_si128(i)), p1 = pairs4(row, _mm256_extracti128_si256(i, 1));
      t0 = _mm256_unpacklo_epi64(p0, p1);
      t1 = _mm256_unpackhi_epi64(p0, p1);
    } else {
      t0 = _mm256_i32gather_epi32(texels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.c0 + k)), 4);
      t1 = _mm256_i32gather_epi32(texels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.c1 + k)), 4);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), mix8(t0, t1, wu));
  }
  filterRowFrom(w, row, k, n, out);
}

void filterRow(const TexelWalk& w, const uint32_t* row, int32_t n, uint32_t* out) {
  if (codePath() != CodePath::kBaseline)
    filterRowWide(w, row, n, out);
  else if (w.unit)
    filterUnitRow(w, row, n, out);
  else
    filterRowFrom(w, row, 0, n, out);
}

GS_INLINE void mixRowsFrom(const uint32_t* a, const uint32_t* b, uint32_t weight, int32_t from, int32_t n, uint32_t* out) {
  const __m128i w = _mm_set1_epi32(int32_t(weight));
  int32_t i = from;
  for (; i + 3 < n; i += 4) {
    const __m128i t = mix4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), w);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), t);
  }
  for (; i < n; ++i) out[i] = lerpPacked(a[i], b[i], weight);
}

GS_WIDE void mixRowsWide(const uint32_t* a, const uint32_t* b, uint32_t weight, int32_t n, uint32_t* out) {
  const __m256i w = _mm256_set1_epi32(int32_t(weight));
  int32_t i = 0;
  for (; i + 7 < n; i += 8) {
    const __m256i t = mix8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), w);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), t);
  }
  mixRowsFrom(a, b, weight, i, n, out);
}

}  // namespace

namespace {

// Rows r0 and r1 in two buffers that hold the rows at held[0] and held[1]:
// make(k, r) fills buffer k with row r where neither holds it. Answers the
// buffers of r0 and r1.
template <class Make>
std::pair<int, int> holdRows(uint64_t (&held)[2], uint64_t r0, uint64_t r1, Make make) {
  auto holding = [&held](uint64_t r) { return held[0] == r ? 0 : (held[1] == r ? 1 : -1); };
  int i0 = holding(r0);
  if (i0 < 0) {
    i0 = holding(r1) == 0 ? 1 : 0;
    make(i0, r0);
    held[i0] = r0;
  }
  int i1 = i0;
  if (r1 != r0) {
    i1 = holding(r1);
    if (i1 < 0) {
      i1 = 1 - i0;
      make(i1, r1);
      held[i1] = r1;
    }
  }
  return {i0, i1};
}

}  // namespace

void filterRows(const TexelWalk& w, int32_t n, FilteredRows& f) {
  const auto [i0, i1] = holdRows(f.held, w.r0, w.r1, [&](int k, uint64_t r) {
    filterRow(w, r == w.r0 ? w.row0 : w.row1, n, f.rows[k]);
  });
  f.row0 = f.rows[i0];
  f.row1 = f.rows[i1];
}

void mixRows(const TexelWalk& w, const FilteredRows& f, int32_t k0, int32_t n, uint32_t* out) {
  if (w.wv == 0) {
    std::memcpy(out, f.row0 + k0, 4 * size_t(n));
    return;
  }
  if (codePath() != CodePath::kBaseline)
    mixRowsWide(f.row0 + k0, f.row1 + k0, w.wv, n, out);
  else
    mixRowsFrom(f.row0 + k0, f.row1 + k0, w.wv, 0, n, out);
}

void walkColumns(const DrawState& ds, const LevelChoice& c, const float* u, int32_t first, int32_t n, TexelWalk& w) {
  const TextureLevel& lv = ds.levels[c.level];
  const int32_t width = int32_t(lv.width);
  w.first = first;
  // Texel x of each column first.
  int32_t lo = width, hi = -1;
  for (int32_t i = 0; i < n; ++i) {
    const double fu = double(u[i]) * lv.width;
    int32_t x0, x1;
    if (!c.linear) {
      x0 = x1 = wrap(ds.wms, int32_t(floorFixed(fu) >> 8), width);
    } else {
      const int64_t su = floorFixed(fu - 0.5);
      w.wu[i] = uint8_t(su & 255);
      x0 = wrap(ds.wms, int32_t(su >> 8), width);
      x1 = wrap(ds.wms, int32_t(su >> 8) + 1, width);
    }
    w.c0[i] = uint32_t(x0);
    w.c1[i] = uint32_t(x1);
    lo = std::min(lo, std::min(x0, x1));
    hi = std::max(hi, std::max(x0, x1));
  }
  // Rows decoded once when that reads fewer texels than the pixels would;
  // from the level the drawing thread keeps decoded where the sprite reads
  // at least half of its width.
  w.decoded = hi - lo + 1 <= (c.linear ? 2 * n : n / 2);
  w.level = w.decoded && ds.texEpoch != 0 && walkReadsWholeRows(lv.width, hi - lo + 1)
                ? tLevels.find(ds, c.level, nullptr)
                : nullptr;
  if (w.level) lo = 0;
  w.lo = lo;
  w.hi = hi;
  w.held[0] = w.held[1] = ~uint64_t(0);
  bool pairs = w.decoded, unit = w.decoded;
  for (int32_t i = 0; i < n; ++i) {
    w.c0[i] = w.decoded ? w.c0[i] - uint32_t(lo) : lv.table.column(w.c0[i]);
    w.c1[i] = w.decoded ? w.c1[i] - uint32_t(lo) : lv.table.column(w.c1[i]);
    pairs = pairs && w.c1[i] == w.c0[i] + 1;
    unit = unit && w.c0[i] == w.c0[0] + uint32_t(i);
  }
  w.pairs = pairs;
  w.unit = pairs && unit;
}

// Eight 16-bit texels as decodeAs gives them, four to a register.
GS_INLINE void decode16x8(const uint8_t* at, const DrawState& ds, uint32_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero = _mm_setzero_si128();
  const __m128i ta0 = _mm_set1_epi32(int32_t(ds.ta0 << 24)), ta1 = _mm_set1_epi32(int32_t(ds.ta1 << 24));
  const __m128i aem = _mm_set1_epi32(ds.aem ? -1 : 0), top = _mm_set1_epi32(0x8000);
  const __m128i halves[2] = {_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)};
  for (int h = 0; h < 2; ++h) {
    const __m128i t = halves[h];
    const __m128i rgb =
        _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(t, _mm_set1_epi32(31)), 3),
                                  _mm_slli_epi32(_mm_and_si128(t, _mm_set1_epi32(31 << 5)), 6)),
                     _mm_slli_epi32(_mm_and_si128(t, _mm_set1_epi32(31 << 10)), 9));
    const __m128i high = _mm_cmpeq_epi32(_mm_and_si128(t, top), top);
    const __m128i black = _mm_and_si128(aem, _mm_cmpeq_epi32(_mm_andnot_si128(top, t), zero));
    const __m128i a = _mm_or_si128(_mm_and_si128(high, ta1), _mm_andnot_si128(high, _mm_andnot_si128(black, ta0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * h), _mm_or_si128(rgb, a));
  }
}

// Texels lo..hi of the row at row (with the level's base) into out.
template <uint32_t Psm>
void decodeTexels(const uint8_t* bytes, const DrawState& ds, const TableView& table, uint64_t row, int32_t lo,
                  int32_t hi, uint32_t* out) {
  int32_t x = lo;
  if (Psm == PSMCT16 || Psm == PSMCT16S || Psm == PSMCT32) {
    // Eight texels at a time from the first x that is a multiple of 8: they
    // lie side by side in one block's row.
    for (; x <= hi && (x & 7); ++x) out[x - lo] = readTexel<Psm>(bytes, ds, row + table.column(x));
    for (; x + 7 <= hi; x += 8) {
      const uint8_t* const at = bytes + row + table.column(x);
      if (Psm == PSMCT32)
        std::memcpy(out + (x - lo), at, 32);
      else
        decode16x8(at, ds, out + (x - lo));
    }
  }
  for (; x <= hi; ++x) out[x - lo] = readTexel<Psm>(bytes, ds, row + table.column(x));
}

template <uint32_t Psm>
void decodeRow(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, const TexelWalk& w,
               uint64_t row, uint32_t* out) {
  decodeTexels<Psm>(mem.bytes(), ds, TableView(lv.table), row, w.lo, w.hi, out);
}

void decodeLevelRow(const uint8_t* bytes, const DrawState& ds, const TextureLevel& lv, int32_t y, uint32_t* out) {
  const TableView table(lv.table);
  const uint64_t row = table.rowBase(y);
  const int32_t hi = int32_t(lv.width) - 1;
  switch (ds.tpsm) {
    case PSMCT32: decodeTexels<PSMCT32>(bytes, ds, table, row, 0, hi, out); break;
    case PSMCT24: decodeTexels<PSMCT24>(bytes, ds, table, row, 0, hi, out); break;
    case PSMCT16: decodeTexels<PSMCT16>(bytes, ds, table, row, 0, hi, out); break;
    case PSMCT16S: decodeTexels<PSMCT16S>(bytes, ds, table, row, 0, hi, out); break;
    case PSMT8: decodeTexels<PSMT8>(bytes, ds, table, row, 0, hi, out); break;
    default: decodeTexels<PSMT4>(bytes, ds, table, row, 0, hi, out); break;
  }
}

void decodeRowAs(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, const TexelWalk& w,
                 uint64_t row, uint32_t* out) {
  switch (ds.tpsm) {
    case PSMCT32: decodeRow<PSMCT32>(mem, ds, lv, w, row, out); break;
    case PSMCT24: decodeRow<PSMCT24>(mem, ds, lv, w, row, out); break;
    case PSMCT16: decodeRow<PSMCT16>(mem, ds, lv, w, row, out); break;
    case PSMCT16S: decodeRow<PSMCT16S>(mem, ds, lv, w, row, out); break;
    case PSMT8: decodeRow<PSMT8>(mem, ds, lv, w, row, out); break;
    default: decodeRow<PSMT4>(mem, ds, lv, w, row, out); break;
  }
}

// Rows r0 and r1 in the two buffers, decoding only a row neither holds.
void decodeRows(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, TexelWalk& w) {
  const auto [i0, i1] =
      holdRows(w.held, w.r0, w.r1, [&](int k, uint64_t r) { decodeRowAs(mem, ds, lv, w, r, w.rows[k]); });
  w.row0 = w.rows[i0];
  w.row1 = w.rows[i1];
}

void walkRow(const LocalMemory& mem, const DrawState& ds, const LevelChoice& c, float v, TexelWalk& w) {
  const TextureLevel& lv = ds.levels[c.level];
  const int32_t height = int32_t(lv.height);
  const double fv = double(v) * lv.height;
  const uint64_t b = lv.table.base();
  int32_t y0, y1;
  if (!c.linear) {
    y0 = y1 = wrap(ds.wmt, int32_t(floorFixed(fv) >> 8), height);
  } else {
    const int64_t sv = floorFixed(fv - 0.5);
    w.wv = uint32_t(sv & 255);
    y0 = wrap(ds.wmt, int32_t(sv >> 8), height);
    y1 = wrap(ds.wmt, int32_t(sv >> 8) + 1, height);
  }
  w.r0 = b + lv.table.row(uint32_t(y0));
  w.r1 = b + lv.table.row(uint32_t(y1));
  if (!w.decoded) return;
  DecodedLevel* const d = w.level;
  if (!d) {
    decodeRows(mem, ds, lv, w);
    return;
  }
  for (const int32_t y : {y0, y1})
    if (!d->ready[y]) padRow(mem.bytes(), ds, lv, *d, y);
  w.row0 = d->texels + size_t(y0) * d->stride + 1;
  w.row1 = d->texels + size_t(y1) * d->stride + 1;
}

SpanStage walkSampler(const DrawState& ds, const LevelChoice& c, const TexelWalk& w) {
  if (w.decoded && codePath() != CodePath::kBaseline) return c.linear ? sampleDecodedWide<true> : sampleDecodedWide<false>;
  if (w.decoded) return c.linear ? sampleDecoded<true> : sampleDecoded<false>;
  return c.linear ? walkSamplerFor<true>(ds.tpsm) : walkSamplerFor<false>(ds.tpsm);
}

// The cache lines of the span's row in buffer t asked for ahead of the
// stages that read them: a block's row of pixels is contiguous, the next
// block's row lies elsewhere.
template <uint32_t BlockWidth>
GS_INLINE void prefetchRow(const uint8_t* bytes, const AddressTable& t, int32_t y, int32_t x0, int32_t n) {
  const TableView table(t);
  const uint64_t rowBase = table.rowBase(y);
  for (int32_t x = x0; x < x0 + n; x = (x | int32_t(BlockWidth - 1)) + 1)
    _mm_prefetch(reinterpret_cast<const char*>(bytes + rowBase + table.column(x)), _MM_HINT_T0);
}

void prefetchPixels(const LocalMemory& mem, const DrawState& ds, int32_t y, int32_t x0, int32_t n) {
  const uint8_t* const bytes = mem.bytes();
  if (depthUsed(ds)) {
    if (ds.zpsm == PSMZ16 || ds.zpsm == PSMZ16S)
      prefetchRow<16>(bytes, ds.zTable, y, x0, n);
    else
      prefetchRow<8>(bytes, ds.zTable, y, x0, n);
  }
  if (is16(ds.fpsm))
    prefetchRow<16>(bytes, ds.frameTable, y, x0, n);
  else
    prefetchRow<8>(bytes, ds.frameTable, y, x0, n);
}

void runSpan(LocalMemory& mem, const DrawState& ds, Span& span, SpanStage sample) {
  const SpanStages& st = ds.stages;
  prefetchPixels(mem, ds, span.y, span.x0, span.n);
  if (sample) sample(mem, ds, span);
  if (st.shade) st.shade(mem, ds, span);
  if (st.test) st.test(mem, ds, span);
  st.output(mem, ds, span);
}

}  // namespace gs
