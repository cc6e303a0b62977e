// Internal to the GS model: the per-pixel arithmetic shared by the reference
// pipeline and the span pipeline, so that both give the same bytes.
#pragma once

#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "hw/gsdraw.h"

namespace gs {

// An address table's parts held in locals: stores into local memory may
// alias anything, so loops read tables through these.
struct TableView {
  uint64_t base;
  const uint32_t* col;
  const uint32_t* row;
  explicit TableView(const AddressTable& t) : base(t.base()), col(t.columns()), row(t.rows()) {}
  uint64_t column(int32_t x) const { return col[uint32_t(x) & (kMaxCoord - 1)]; }
  uint64_t rowBase(int32_t y) const { return base + row[uint32_t(y) & (kMaxCoord - 1)]; }
};

// Stored values of a mode at a unit, as LocalMemory's unchecked accesses,
// from the memory's bytes held in a local.
template <uint32_t Psm>
inline uint32_t loadAs(const uint8_t* bytes, uint64_t unit) {
  return LocalMemory::readAt(bytes, Psm, unit);
}
template <uint32_t Psm>
inline void storeAs(uint8_t* bytes, uint64_t unit, uint32_t v) {
  LocalMemory::writeAt(bytes, Psm, unit, v);
}

struct Colour {
  int32_t r, g, b, a;
};

inline int32_t clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

inline bool is16(uint32_t p) { return p == PSMCT16 || p == PSMCT16S; }

// Texels as packed words: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
template <uint32_t Psm>
inline uint32_t decodeAs(const DrawState& ds, uint32_t v) {
  switch (Psm) {
    case PSMCT32: return v;
    case PSMT8: return ds.clut[v & 255];
    case PSMT4: return ds.clut[(ds.csa * 16 + v) & 255];
    case PSMCT24: {
      const uint32_t a = (ds.aem && (v & 0xFFFFFF) == 0) ? 0 : ds.ta0;
      return (v & 0xFFFFFF) | a << 24;
    }
    default: {
      const uint32_t a = (v & 0x8000) ? ds.ta1 : ((ds.aem && (v & 0x7FFF) == 0) ? 0 : ds.ta0);
      return (v & 31) << 3 | ((v >> 5) & 31) << 11 | ((v >> 10) & 31) << 19 | a << 24;
    }
  }
}

inline uint32_t decodeTexel(const DrawState& ds, uint32_t v) {
  switch (ds.tpsm) {
    case PSMCT32: return decodeAs<PSMCT32>(ds, v);
    case PSMT8: return decodeAs<PSMT8>(ds, v);
    case PSMT4: return decodeAs<PSMT4>(ds, v);
    case PSMCT24: return decodeAs<PSMCT24>(ds, v);
    default: return decodeAs<PSMCT16>(ds, v);
  }
}

inline Colour unpack(uint32_t v) {
  return {int32_t(v & 255), int32_t((v >> 8) & 255), int32_t((v >> 16) & 255), int32_t(v >> 24)};
}

inline uint32_t pack(const Colour& c) {
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

inline int32_t wrap(uint32_t mode, int32_t i, int32_t size) {
  if (mode == 0) return i & (size - 1);
  return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

inline uint32_t fetch(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, int32_t ix, int32_t iy) {
  ix = wrap(ds.wms, ix, int32_t(lv.width));
  iy = wrap(ds.wmt, iy, int32_t(lv.height));
  return decodeTexel(ds, mem.readUnchecked(ds.tpsm, lv.table.unit(uint32_t(ix), uint32_t(iy))));
}

// floor(x * 256) for x * 256 above -2^32, without a library call. Out of
// range (huge, infinite, not a number) the conversion answers INT64_MIN
// and the subtraction wraps, as the vector paths do.
inline int64_t floorFixed(double x) {
  const double big = 4294967296.0;
  const uint64_t whole = uint64_t(_mm_cvttsd_si64(_mm_set_sd(x * 256.0 + big)));
  return int64_t(whole - uint64_t(4294967296u));
}

// Weighted mix of two packed texels, w in 0-256 towards b; two channels per
// multiplication.
inline uint32_t lerpPacked(uint32_t a, uint32_t b, uint32_t w) {
  const uint32_t iw = 256 - w;
  const uint32_t rb = (((a & 0x00FF00FFu) * iw + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  const uint32_t ga = ((((a >> 8) & 0x00FF00FFu) * iw + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  return rb | ga << 8;
}

// The same as lerpPacked(lerpPacked(t00, t10, wu), lerpPacked(t01, t11, wu),
// wv), eight channels at a time: each product stays below 2^16.
inline uint32_t bilinear(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t wu, uint32_t wv) {
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(128);
  const __m128i a = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(t00)), _mm_cvtsi32_si128(int(t01))), zero);
  const __m128i b = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(t10)), _mm_cvtsi32_si128(int(t11))), zero);
  const __m128i h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(short(256 - wu))),
                                                               _mm_mullo_epi16(b, _mm_set1_epi16(short(wu)))),
                                                 round),
                                   8);
  const __m128i v = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(h, _mm_set1_epi16(short(256 - wv))),
                                  _mm_mullo_epi16(_mm_unpackhi_epi64(h, h), _mm_set1_epi16(short(wv)))),
                    round),
      8);
  return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}

inline uint32_t filterLevel(const LocalMemory& mem, const DrawState& ds, uint32_t level, float u, float v,
                            bool linear) {
  const TextureLevel& lv = ds.levels[level];
  const double fu = double(u) * lv.width, fv = double(v) * lv.height;
  if (!linear) return fetch(mem, ds, lv, int32_t(floorFixed(fu) >> 8), int32_t(floorFixed(fv) >> 8));
  // Texel centres at half coordinates; 8 fraction bits for the weights.
  const int64_t su = floorFixed(fu - 0.5), sv = floorFixed(fv - 0.5);
  const uint32_t wu = uint32_t(su & 255), wv = uint32_t(sv & 255);
  const int32_t x0 = int32_t(su >> 8), y0 = int32_t(sv >> 8);
  const int32_t w = int32_t(lv.width), h = int32_t(lv.height);
  const uint64_t b = lv.table.base();
  const uint64_t c0 = lv.table.column(uint32_t(wrap(ds.wms, x0, w))), c1 = lv.table.column(uint32_t(wrap(ds.wms, x0 + 1, w)));
  const uint64_t r0 = lv.table.row(uint32_t(wrap(ds.wmt, y0, h))), r1 = lv.table.row(uint32_t(wrap(ds.wmt, y0 + 1, h)));
  uint32_t t00, t10, t01, t11;
  if (ds.tpsm == PSMCT32) {
    t00 = mem.readUnchecked(PSMCT32, b + c0 + r0);
    t10 = mem.readUnchecked(PSMCT32, b + c1 + r0);
    t01 = mem.readUnchecked(PSMCT32, b + c0 + r1);
    t11 = mem.readUnchecked(PSMCT32, b + c1 + r1);
  } else {
    t00 = decodeTexel(ds, mem.readUnchecked(ds.tpsm, b + c0 + r0));
    t10 = decodeTexel(ds, mem.readUnchecked(ds.tpsm, b + c1 + r0));
    t01 = decodeTexel(ds, mem.readUnchecked(ds.tpsm, b + c0 + r1));
    t11 = decodeTexel(ds, mem.readUnchecked(ds.tpsm, b + c1 + r1));
  }
  return lerpPacked(lerpPacked(t00, t10, wu), lerpPacked(t01, t11, wu), wv);
}

// What the level of detail selects: one level and its texel filter, and
// with a non-zero weight a second level to mix in (0-256 towards it).
struct LevelChoice {
  uint32_t level, next, weight;
  bool linear;
};

// The level of detail for q; lod is K plus, unless LCM fixes it, the
// log2 term (levelOfDetailAt takes 1 / |q|). State: the DrawState or a copy
// of its level fields (k, lcm, l, mxl, mmin, mmag) held in a loop.
template <class State>
inline float levelOfDetailAt(const State& ds, float inverseQ) {
  return ds.k + std::log2(inverseQ) * float(1u << ds.l);
}
template <class State>
inline float levelOfDetail(const State& ds, float q) {
  return ds.lcm ? ds.k : levelOfDetailAt(ds, 1.0f / std::fabs(q));
}

// std::floor without a library call, for the level choice (whose
// arguments are positive).
inline float floorLevel(float x) {
  if (!(std::fabs(x) < 8388608.0f)) return x;  // integral, or not a number
  const float t = float(int32_t(x));
  return t > x ? t - 1.0f : t;
}

template <class State>
inline __attribute__((always_inline)) LevelChoice chooseLevel(const State& ds, float lod) {
  if (lod <= 0 || (ds.mxl == 0 && ds.mmin < 2)) {
    const bool linear = lod <= 0 ? ds.mmag == 1 : ds.mmin == 1;
    return {0, 0, 0, linear};
  }
  const bool linearTexels = ds.mmin == 1 || ds.mmin == 4 || ds.mmin == 5;
  if (ds.mmin < 2) return {0, 0, 0, linearTexels};
  const float maxLevel = float(ds.mxl);
  if (ds.mmin == 2 || ds.mmin == 4) {
    float l = floorLevel(lod + 0.5f);
    l = l > maxLevel ? maxLevel : l;
    return {uint32_t(l), 0, 0, linearTexels};
  }
  // Linear between the two nearest levels.
  float l0 = floorLevel(lod);
  float frac = lod - l0;
  if (l0 >= maxLevel) {
    l0 = maxLevel;
    frac = 0;
  }
  if (frac == 0) return {uint32_t(l0), 0, 0, linearTexels};
  return {uint32_t(l0), uint32_t(l0) + 1, uint32_t(frac * 256.0f + 0.5f), linearTexels};
}

inline uint32_t sampleChosen(const LocalMemory& mem, const DrawState& ds, const LevelChoice& c, float u, float v) {
  const uint32_t c0 = filterLevel(mem, ds, c.level, u, v, c.linear);
  if (c.weight == 0) return c0;
  return lerpPacked(c0, filterLevel(mem, ds, c.next, u, v, c.linear), c.weight);
}

inline uint32_t sampleTexture(const LocalMemory& mem, const DrawState& ds, float u, float v, float q) {
  if (!ds.lodNeeded) return filterLevel(mem, ds, 0, u, v, ds.mmag == 1);
  return sampleChosen(mem, ds, chooseLevel(ds, levelOfDetail(ds, q)), u, v);
}

// Modulate (Tfx 0) or decal (Tfx 1); Tcc takes the texture's alpha.
template <uint32_t Tfx, bool Tcc>
inline Colour textureFunctionAs(const Colour& t, const Colour& f) {
  if (Tfx == 1) return {t.r, t.g, t.b, Tcc ? t.a : f.a};
  return {clamp255((t.r * f.r) >> 7), clamp255((t.g * f.g) >> 7), clamp255((t.b * f.b) >> 7),
          Tcc ? clamp255((t.a * f.a) >> 7) : f.a};
}

inline Colour textureFunction(const DrawState& ds, const Colour& t, const Colour& f) {
  if (ds.tfx == 1) return ds.tcc ? textureFunctionAs<1, true>(t, f) : textureFunctionAs<1, false>(t, f);
  return ds.tcc ? textureFunctionAs<0, true>(t, f) : textureFunctionAs<0, false>(t, f);
}

inline bool alphaPasses(uint32_t atst, int32_t a, int32_t ref) {
  switch (atst) {
    case 0: return false;
    case 1: return true;
    case 2: return a < ref;
    case 3: return a <= ref;
    case 4: return a == ref;
    case 5: return a >= ref;
    case 6: return a > ref;
    default: return a != ref;
  }
}

inline Colour applyFog(const DrawState& ds, Colour c, int32_t f) {
  f = clamp255(f);
  c.r = (f * c.r + (255 - f) * ds.fogR) >> 8;
  c.g = (f * c.g + (255 - f) * ds.fogG) >> 8;
  c.b = (f * c.b + (255 - f) * ds.fogB) >> 8;
  return c;
}

// The destination colour of a stored frame value.
inline Colour destination(uint32_t fpsm, uint32_t old) {
  if (is16(fpsm))
    return {int32_t((old & 31) << 3), int32_t(((old >> 5) & 31) << 3), int32_t(((old >> 10) & 31) << 3),
            (old & 0x8000) ? 0x80 : 0};
  return {int32_t(old & 255), int32_t((old >> 8) & 255), int32_t((old >> 16) & 255),
          fpsm == PSMCT24 ? 0x80 : int32_t(old >> 24)};
}

// (A - B) * C >> 7 + D on red, green and blue; alpha stays the source's.
inline Colour blend(const DrawState& ds, Colour c, const Colour& d) {
  const int32_t coef = ds.bc == 0 ? c.a : (ds.bc == 1 ? d.a : int32_t(ds.fix));
  const int32_t r[3] = {c.r, d.r, 0}, g[3] = {c.g, d.g, 0}, b[3] = {c.b, d.b, 0};
  c.r = (((r[ds.ba] - r[ds.bb]) * coef) >> 7) + r[ds.bd];
  c.g = (((g[ds.ba] - g[ds.bb]) * coef) >> 7) + g[ds.bd];
  c.b = (((b[ds.ba] - b[ds.bb]) * coef) >> 7) + b[ds.bd];
  return c;
}

// Dither offset dm added, then red, green and blue clamped or wrapped.
inline Colour finishColour(bool colclamp, Colour c, int32_t dm) {
  c.r += dm;
  c.g += dm;
  c.b += dm;
  if (colclamp) {
    c.r = clamp255(c.r);
    c.g = clamp255(c.g);
    c.b = clamp255(c.b);
  } else {
    c.r &= 255;
    c.g &= 255;
    c.b &= 255;
  }
  return c;
}

inline uint32_t packFrame(uint32_t fpsm, const Colour& c) {
  if (is16(fpsm))
    return uint32_t(c.r >> 3) | uint32_t(c.g >> 3) << 5 | uint32_t(c.b >> 3) << 10 | uint32_t(c.a >> 7 & 1) << 15;
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a & 255) << 24;
}

// Bits of the stored value that the write keeps.
inline uint32_t frameMask(uint32_t fpsm, uint32_t fbmsk, bool writeAlpha) {
  if (is16(fpsm))
    return ((fbmsk >> 3) & 0x1F) | ((fbmsk >> 11) & 0x1F) << 5 | ((fbmsk >> 19) & 0x1F) << 10 |
           ((fbmsk >> 31) & 1) << 15 | (writeAlpha ? 0 : 0x8000u);
  return fbmsk | (writeAlpha ? 0 : 0xFF000000u);
}

}  // namespace gs
