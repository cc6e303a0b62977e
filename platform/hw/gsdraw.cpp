// The GS model's rasteriser. Gs::prepare makes a drawing state from the
// registers (checked against local memory, kept while the registers it
// reads stay the same); drawTriangle, drawSprite and drawLine walk a
// primitive's pixels. plot, one pixel through texturing, fog, the tests,
// blending and the write, is the reference every faster route must match
// byte for byte:
// - the span pipeline (gsspan.cpp) takes a row's run of pixels, a
//   triangle's attributes stepped along it by fillTriangleSpan;
// - a Gouraud triangle with no texture, fog, test, blend or dither writes
//   its rows directly: from fixed-point colours where they are exact
//   (directFixedRow), else from doubles (directGouraudRow).
// Three instruction-set paths, the one in force set on the drawing state
// (gs::codePath, chooseStages): the baseline; AVX2, where the span's inputs
// are stepped four lanes at a time (fillTriangleSpanWide) and direct rows
// written eight pixels at a time (directRowsWide); and AVX-512, which
// writes direct rows four at a time (directRowQuads). A wide routine hands
// any row it cannot take exactly to the baseline one. GS_WIDE and
// GS_WIDE16 (gstarget.h) mark the routines compiled for the wider paths.
#include "hw/gsdraw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "hw/gsedge.h"
#include "hw/gspixel.h"
#include "hw/gsspan.h"
#include "hw/gstarget.h"

namespace gs {

namespace {

using ull = unsigned long long;

bool isFramePsm(uint32_t p) { return p == PSMCT32 || p == PSMCT24 || p == PSMCT16 || p == PSMCT16S; }
bool isZPsm(uint32_t p) { return p == PSMZ32 || p == PSMZ24 || p == PSMZ16 || p == PSMZ16S; }
bool isTexPsm(uint32_t p) { return isFramePsm(p) || p == PSMT8 || p == PSMT4; }

void checkRect(const AddressTable& t, const char* what, uint64_t value, uint32_t x0, uint32_t x1, uint32_t y0,
               uint32_t y1) {
  if (x1 < x0 || y1 < y0) return;
  const uint64_t end = t.endByte(x0, x1 - x0 + 1, y0, y1 - y0 + 1);
  if (end > kMemBytes)
    fail("GS: %s=0x%016llx: area (%u,%u)-(%u,%u) in %s reaches byte 0x%llx, past local memory", what, (ull)value, x0,
         y0, x1, y1, psmName(t.psm()), (ull)end);
}

// One fragment through tests, blending and the write to the frame buffer.
void plot(LocalMemory& mem, const DrawState& ds, int32_t x, int32_t y, uint64_t z, Colour c, int32_t f,
          bool textured, float u, float v, float q) {
  if (ds.direct) {
    mem.write32Unchecked(ds.frameTable.unit(uint32_t(x), uint32_t(y)), pack(c));
    return;
  }
  if (ds.directTextured) {
    c = textureFunction(ds, unpack(filterLevel(mem, ds, 0, u, v, ds.mmag == 1)), c);
    mem.write32Unchecked(ds.frameTable.unit(uint32_t(x), uint32_t(y)), pack(c));
    return;
  }
  if (textured) c = textureFunction(ds, unpack(sampleTexture(mem, ds, u, v, q)), c);
  if (ds.fogged) c = applyFog(ds, c, f);
  bool writeFb = true, writeZ = !ds.zmsk, writeAlpha = true;
  if (ds.ate && !alphaPasses(ds.atst, c.a, int32_t(ds.aref))) {
    switch (ds.afail) {
      case 0: return;
      case 1: writeZ = false; break;
      case 2: writeFb = false; break;
      default: writeZ = false; writeAlpha = false; break;
    }
  }
  if (ds.ztst == 0) return;
  uint64_t zunit = 0;
  if (ds.zRead || writeZ) {
    const uint64_t zmax = depthMax(ds);
    z = z > zmax ? zmax : z;
    zunit = ds.zTable.unit(uint32_t(x), uint32_t(y));
    if (ds.zRead) {
      const uint64_t zd = mem.readUnchecked(ds.zpsm, zunit);
      if (ds.ztst == 2 ? z < zd : z <= zd) return;
    }
    if (writeZ) mem.writeUnchecked(ds.zpsm, zunit, uint32_t(z));
  }
  if (!writeFb) return;

  const uint64_t funit = ds.frameTable.unit(uint32_t(x), uint32_t(y));
  uint32_t old = 0;
  const bool needOld = ds.blended || ds.fbmsk || !writeAlpha;
  if (needOld) old = mem.readUnchecked(ds.fpsm, funit);
  if (ds.blended && (!ds.pabe || c.a >= 0x80)) c = blend(ds, c, destination(ds.fpsm, old));
  c = finishColour(ds.colclamp, c, ds.dither ? ds.dimx[y & 3][x & 3] : 0);
  const uint32_t mask = frameMask(ds.fpsm, ds.fbmsk, writeAlpha);
  mem.writeUnchecked(ds.fpsm, funit, (old & mask) | (packFrame(ds.fpsm, c) & ~mask));
}

int32_t ceil16(int32_t v) { return (v + 15) >> 4; }

}  // namespace

bool Gs::prepare(DrawState& ds, uint64_t attr) {
  // Registers the state is built from: the same values give the same state.
  const Context& cx = ctx_[bits(attr, 9, 1)];
  const uint64_t key[DrawState::kStateKeyWords] = {attr,     cx.scissor, cx.frame,   cx.zbuf,    cx.test,  cx.alpha,
                                        cx.tex0,  cx.tex1,    cx.miptbp1, cx.miptbp2, cx.clamp, pabe_,
                                        colclamp_, dthe_,     dimx_,      fogcol_,    texa_};
  ds.valid = true;
  if (ds.keyed && std::memcmp(key, ds.key, sizeof key) == 0) return false;
  std::memcpy(ds.key, key, sizeof key);
  ds.keyed = true;
  ds.attr = attr;
  ds.gouraud = attr & 0x08;
  ds.textured = attr & 0x10;
  ds.fogged = attr & 0x20;
  ds.blended = attr & 0x40;
  if (attr & 0x80) fail("GS: unsupported antialiasing, PRIM=0x%016llx", (ull)prim_);
  if (attr & 0x100) fail("GS: unsupported UV texture coordinates, PRIM=0x%016llx", (ull)prim_);
  ds.ctxIndex = uint32_t(bits(attr, 9, 1));
  const Context& c = ctx_[ds.ctxIndex];

  ds.fpsm = uint32_t(bits(c.frame, 24, 6));
  const uint32_t fbw = uint32_t(bits(c.frame, 16, 6));
  if (!isFramePsm(ds.fpsm) || fbw == 0)
    fail("GS: unsupported frame buffer FRAME=0x%016llx (%s)", (ull)c.frame, psmName(ds.fpsm));
  ds.fbmsk = uint32_t(c.frame >> 32);
  ds.scx0 = int32_t(bits(c.scissor, 0, 11));
  ds.scx1 = int32_t(bits(c.scissor, 16, 11));
  ds.scy0 = int32_t(bits(c.scissor, 32, 11));
  ds.scy1 = int32_t(bits(c.scissor, 48, 11));
  ds.rowOrigin = ds.scy0;
  ds.frameTable.set(ds.fpsm, uint32_t(bits(c.frame, 0, 9)) * kBlocksPerPage, fbw);
  checkRect(ds.frameTable, "FRAME", c.frame, uint32_t(ds.scx0), uint32_t(ds.scx1), uint32_t(ds.scy0),
            uint32_t(ds.scy1));

  const uint64_t test = c.test;
  if (bits(test, 14, 1)) fail("GS: unsupported destination alpha test, TEST=0x%016llx", (ull)test);
  ds.ate = bits(test, 0, 1);
  ds.atst = uint32_t(bits(test, 1, 3));
  ds.aref = uint32_t(bits(test, 4, 8));
  ds.afail = uint32_t(bits(test, 12, 2));
  ds.ztst = bits(test, 16, 1) ? uint32_t(bits(test, 17, 2)) : 1;
  ds.zmsk = bits(c.zbuf, 32, 1);
  ds.zRead = ds.ztst >= 2;
  ds.zpsm = uint32_t(bits(c.zbuf, 24, 4)) | 0x30;
  if (ds.zRead || !ds.zmsk) {
    if (!isZPsm(ds.zpsm)) fail("GS: unsupported depth buffer ZBUF=0x%016llx", (ull)c.zbuf);
    ds.zTable.set(ds.zpsm, uint32_t(bits(c.zbuf, 0, 9)) * kBlocksPerPage, fbw);
    checkRect(ds.zTable, "ZBUF", c.zbuf, uint32_t(ds.scx0), uint32_t(ds.scx1), uint32_t(ds.scy0),
              uint32_t(ds.scy1));
  }

  ds.ba = uint32_t(bits(c.alpha, 0, 2));
  ds.bb = uint32_t(bits(c.alpha, 2, 2));
  ds.bc = uint32_t(bits(c.alpha, 4, 2));
  ds.bd = uint32_t(bits(c.alpha, 6, 2));
  ds.fix = uint32_t(bits(c.alpha, 32, 8));
  if (ds.blended && (ds.ba == 3 || ds.bb == 3 || ds.bc == 3 || ds.bd == 3))
    fail("GS: reserved blend selector, ALPHA=0x%016llx", (ull)c.alpha);
  ds.pabe = pabe_ & 1;
  ds.colclamp = colclamp_ & 1;
  ds.dither = (dthe_ & 1) && is16(ds.fpsm);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int32_t v = int32_t(bits(dimx_, unsigned(y * 16 + x * 4), 3));
      ds.dimx[y][x] = v >= 4 ? v - 8 : v;
    }
  ds.fogR = int32_t(bits(fogcol_, 0, 8));
  ds.fogG = int32_t(bits(fogcol_, 8, 8));
  ds.fogB = int32_t(bits(fogcol_, 16, 8));

  ds.directTextured = false;
  ds.direct = !ds.textured && !ds.fogged && !ds.ate && ds.ztst == 1 && ds.zmsk && !ds.blended && !ds.dither &&
              ds.fbmsk == 0 && ds.fpsm == PSMCT32;
  if (!ds.textured) {
    chooseStages(ds);
    return true;
  }
  const uint64_t tex0 = c.tex0, tex1 = c.tex1;
  ds.tpsm = uint32_t(bits(tex0, 20, 6));
  const uint32_t tw = uint32_t(bits(tex0, 26, 4)), th = uint32_t(bits(tex0, 30, 4));
  ds.tcc = uint32_t(bits(tex0, 34, 1));
  ds.tfx = uint32_t(bits(tex0, 35, 2));
  if (!isTexPsm(ds.tpsm) || tw > 10 || th > 10 || ds.tfx > 1)
    fail("GS: unsupported texture TEX0=0x%016llx (%s)", (ull)tex0, psmName(ds.tpsm));
  ds.lcm = uint32_t(bits(tex1, 0, 1));
  ds.mxl = uint32_t(bits(tex1, 2, 3));
  ds.mmag = uint32_t(bits(tex1, 5, 1));
  ds.mmin = uint32_t(bits(tex1, 6, 3));
  ds.l = uint32_t(bits(tex1, 19, 2));
  const int32_t k = int32_t(bits(tex1, 32, 12));
  ds.k = float(k >= 2048 ? k - 4096 : k) / 16.0f;
  if (ds.mxl > 6 || ds.mmin > 5 || (bits(tex1, 9, 1) && ds.mxl > 0 && ds.mmin >= 2))
    fail("GS: unsupported texture filtering TEX1=0x%016llx", (ull)tex1);
  ds.wms = uint32_t(bits(c.clamp, 0, 2));
  ds.wmt = uint32_t(bits(c.clamp, 2, 2));
  if (ds.wms > 1 || ds.wmt > 1) fail("GS: unsupported texture wrap CLAMP=0x%016llx", (ull)c.clamp);
  ds.ta0 = uint32_t(bits(texa_, 0, 8));
  ds.aem = bits(texa_, 15, 1);
  ds.ta1 = uint32_t(bits(texa_, 32, 8));
  ds.clut = clut_;
  ds.csa = uint32_t(bits(tex0, 56, 5));
  // With one level and the same texel filter either way, the level of detail
  // decides nothing.
  const bool nearestBoth = ds.mmag == 0 && (ds.mmin == 0 || ds.mmin == 2 || ds.mmin == 3);
  const bool linearBoth = ds.mmag == 1 && (ds.mmin == 1 || ds.mmin == 4 || ds.mmin == 5);
  ds.lodNeeded = !(ds.mxl == 0 && (nearestBoth || linearBoth));
  ds.directTextured = !ds.lodNeeded && !ds.fogged && !ds.ate && ds.ztst == 1 && ds.zmsk && !ds.blended &&
                      !ds.dither && ds.fbmsk == 0 && ds.fpsm == PSMCT32;
  const uint32_t levels = ds.mmin >= 2 ? ds.mxl + 1 : 1;
  for (uint32_t i = 0; i < levels; ++i) {
    uint64_t reg = tex0;
    const char* name = "TEX0";
    uint32_t bp = uint32_t(bits(tex0, 0, 14)), bw = uint32_t(bits(tex0, 14, 6));
    if (i >= 1) {
      reg = i <= 3 ? c.miptbp1 : c.miptbp2;
      name = i <= 3 ? "MIPTBP1" : "MIPTBP2";
      const unsigned slot = (i - 1) % 3;
      bp = uint32_t(bits(reg, slot * 20, 14));
      bw = uint32_t(bits(reg, slot * 20 + 14, 6));
    }
    TextureLevel& lv = ds.levels[i];
    lv.width = tw >= i ? 1u << (tw - i) : 1;
    lv.height = th >= i ? 1u << (th - i) : 1;
    if (bw == 0) fail("GS: zero texture buffer width for level %u, %s=0x%016llx", i, name, (ull)reg);
    lv.table.set(ds.tpsm, bp, bw);
    checkRect(lv.table, name, reg, 0, lv.width - 1, 0, lv.height - 1);
  }
  chooseStages(ds);
  return true;
}


namespace {

std::atomic<bool> gReference{false};

bool fastPath(const DrawState& ds) { return ds.stages.usable && !gReference.load(std::memory_order_relaxed); }

enum Attr { R, G, B, A, Z, F, S, T, Q, kAttrs };

// An attribute over the triangle: its value at the corner pixel (minx,
// miny) and its steps along x and y.
struct Plane {
  double start, dx, dy;
};

// The span's inputs from the triangle's attributes at pixel lo of a row,
// stepped by dx exactly as the per-pixel loop steps them (attribute pairs
// in one register: the same additions, divisions and conversions).
template <bool Gouraud, bool Tex, bool Depth, bool Fog>
void fillTriangleSpan(Span& s, double* at, const double* dx, const Colour& flat, uint64_t zmax) {
  __m128d rg = _mm_loadu_pd(at + R), ba = _mm_loadu_pd(at + B), zf = _mm_loadu_pd(at + Z);
  __m128d st = _mm_loadu_pd(at + S), q = _mm_set1_pd(Tex ? at[Q] : 0);
  const __m128d drg = _mm_loadu_pd(dx + R), dba = _mm_loadu_pd(dx + B), dzf = _mm_loadu_pd(dx + Z);
  const __m128d dst = _mm_loadu_pd(dx + S), dq = _mm_set1_pd(Tex ? dx[Q] : 0), half = _mm_set1_pd(0.5);
  const int32_t n = s.n;
  for (int32_t i = 0; i < n; ++i) {
    if (Gouraud) {
      const __m128i crg = _mm_cvttpd_epi32(_mm_add_pd(rg, half)), cba = _mm_cvttpd_epi32(_mm_add_pd(ba, half));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.col[i]), _mm_unpacklo_epi64(crg, cba));
      rg = _mm_add_pd(rg, drg);
      ba = _mm_add_pd(ba, dba);
    } else {
      s.col[i] = flat;
    }
    if (Depth) {
      const double zd = _mm_cvtsd_f64(zf);
      const uint64_t z = uint64_t(zd < 0 ? 0 : zd);
      s.z[i] = uint32_t(z > zmax ? zmax : z);
    }
    if (Fog) s.f[i] = _mm_cvtsi128_si32(_mm_cvttpd_epi32(_mm_add_pd(_mm_unpackhi_pd(zf, zf), half)));
    if (Depth || Fog) zf = _mm_add_pd(zf, dzf);
    if (Tex) {
      const __m128 uv = _mm_cvtpd_ps(_mm_div_pd(st, q));
      s.q[i] = _mm_cvtss_f32(_mm_cvtpd_ps(q));
      s.u[i] = _mm_cvtss_f32(uv);
      s.v[i] = _mm_cvtss_f32(_mm_shuffle_ps(uv, uv, 1));
      st = _mm_add_pd(st, dst);
      q = _mm_add_pd(q, dq);
    }
  }
  _mm_storeu_pd(at + R, rg);
  _mm_storeu_pd(at + B, ba);
  _mm_storeu_pd(at + Z, zf);
  if (Tex) {
    _mm_storeu_pd(at + S, st);
    at[Q] = _mm_cvtsd_f64(q);
  }
}

// fillTriangleSpan on the wide paths: the colours and S, T, Q each stepped by
// one four-lane add (the same additions, lane by lane), and four pixels'
// texture coordinates divided and converted two pixels a register.
template <bool Gouraud, bool Tex, bool Depth, bool Fog>
GS_WIDE void fillTriangleSpanWide(Span& s, double* at, const double* dx, const Colour& flat, uint64_t zmax) {
  __m256d rgba = _mm256_loadu_pd(at + R), zf = _mm256_castpd128_pd256(_mm_loadu_pd(at + Z));
  __m256d stq = Tex ? _mm256_setr_pd(at[S], at[T], at[Q], 0) : _mm256_setzero_pd();
  const __m256d drgba = _mm256_loadu_pd(dx + R), dzf = _mm256_castpd128_pd256(_mm_loadu_pd(dx + Z));
  const __m256d dstq = Tex ? _mm256_setr_pd(dx[S], dx[T], dx[Q], 0) : _mm256_setzero_pd();
  const __m256d half = _mm256_set1_pd(0.5);
  const int32_t n = s.n;
  // One pixel's colour, depth and fog; its S, T, Q stepped and returned.
  auto pixel = [&](int32_t i) GS_WIDE_LAMBDA {
    if (Gouraud) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.col[i]), _mm256_cvttpd_epi32(_mm256_add_pd(rgba, half)));
      rgba = _mm256_add_pd(rgba, drgba);
    } else {
      s.col[i] = flat;
    }
    if (Depth) {
      const double zd = _mm256_cvtsd_f64(zf);
      const uint64_t z = uint64_t(zd < 0 ? 0 : zd);
      s.z[i] = uint32_t(z > zmax ? zmax : z);
    }
    if (Fog) {
      const __m128d f = _mm256_castpd256_pd128(zf);
      s.f[i] = _mm_cvtsi128_si32(_mm_cvttpd_epi32(_mm_add_pd(_mm_unpackhi_pd(f, f), _mm_set1_pd(0.5))));
    }
    if (Depth || Fog) zf = _mm256_add_pd(zf, dzf);
    const __m256d p = stq;
    if (Tex) stq = _mm256_add_pd(stq, dstq);
    return p;
  };
  int32_t i = 0;
  if (Tex) {
    for (; i + 4 <= n; i += 4) {
      const __m256d p0 = pixel(i), p1 = pixel(i + 1), p2 = pixel(i + 2), p3 = pixel(i + 3);
      // [S T S' T'] over [Q Q Q' Q'] for pixels 0, 1 and 2, 3.
      const __m256d q01 = _mm256_permute2f128_pd(p0, p1, 0x31), q23 = _mm256_permute2f128_pd(p2, p3, 0x31);
      const __m128 uv01 = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_permute2f128_pd(p0, p1, 0x20), _mm256_movedup_pd(q01)));
      const __m128 uv23 = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_permute2f128_pd(p2, p3, 0x20), _mm256_movedup_pd(q23)));
      const __m128 qf01 = _mm256_cvtpd_ps(q01), qf23 = _mm256_cvtpd_ps(q23);
      _mm_storeu_ps(s.u + i, _mm_shuffle_ps(uv01, uv23, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(s.v + i, _mm_shuffle_ps(uv01, uv23, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm_storeu_ps(s.q + i, _mm_shuffle_ps(qf01, qf23, _MM_SHUFFLE(2, 0, 2, 0)));
    }
  }
  for (; i < n; ++i) {
    const __m256d p = pixel(i);
    if (Tex) {
      const __m128d st = _mm256_castpd256_pd128(p), q = _mm256_extractf128_pd(p, 1);
      const __m128 uv = _mm_cvtpd_ps(_mm_div_pd(st, _mm_movedup_pd(q)));
      s.q[i] = _mm_cvtss_f32(_mm_cvtpd_ps(q));
      s.u[i] = _mm_cvtss_f32(uv);
      s.v[i] = _mm_cvtss_f32(_mm_shuffle_ps(uv, uv, 1));
    }
  }
  _mm256_storeu_pd(at + R, rgba);
  _mm_storeu_pd(at + Z, _mm256_castpd256_pd128(zf));
  if (Tex) {
    alignas(32) double out[4];
    _mm256_store_pd(out, stq);
    at[S] = out[0];
    at[T] = out[1];
    at[Q] = out[2];
  }
}

// A Gouraud row of an untextured state with nothing between the colour
// and a plain 32-bit write (clamped, no mask): fillTriangleSpan's colours
// packed as outputSpan packs them, straight into the frame.
void directGouraudRow(uint8_t* bytes, const TableView& frame, int32_t y, int32_t x0, int32_t n, double* at,
                      const double* dx) {
  __m128d rg = _mm_loadu_pd(at + R), ba = _mm_loadu_pd(at + B);
  const __m128d drg = _mm_loadu_pd(dx + R), dba = _mm_loadu_pd(dx + B), half = _mm_set1_pd(0.5);
  const uint64_t rowBase = frame.rowBase(y);
  for (int32_t i = 0; i < n; ++i) {
    const __m128i c = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(rg, half)), _mm_cvttpd_epi32(_mm_add_pd(ba, half)));
    rg = _mm_add_pd(rg, drg);
    ba = _mm_add_pd(ba, dba);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(c, c), c);
    const uint32_t alpha = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(c, 3)));
    const uint32_t value = (uint32_t(_mm_cvtsi128_si32(packed)) & 0xFFFFFFu) | (alpha & 255) << 24;
    std::memcpy(bytes + rowBase + frame.column(x0 + i), &value, 4);
  }
  _mm_storeu_pd(at + R, rg);
  _mm_storeu_pd(at + B, ba);
}

// A row's colours in fixed point. The per-pixel loop sums x += d in
// doubles and takes trunc(x + 0.5); while |x| < 2^9 the sum of pixel k is
// within (k + 1) * 2^-43 of a + 0.5 + k * d. In units of 2^-24, X = A + k * D
// (A and D rounded) lies within k / 2 + 1 of that, so where X is at least
// E = n / 2 + 2 from a multiple of 2^24 the loop's colour is X >> 24. Lanes
// step Y = X + E: the colour is Y >> 24, and Y's low 24 bits below 2E mark
// a pixel too close to call. A row with one goes through the loop instead.
struct FixedRow {
  uint32_t y[4], d[4];  // Y of the row's first pixel and its step, per channel
  uint32_t margin2;  // 2E
};

// The fixed-point steps of a triangle's colours; false where a step is too
// large for them.
bool fixedSteps(const double* dx, int64_t* d) {
  for (int c = 0; c < 4; ++c) {
    if (!(std::fabs(dx[R + c]) < 65536.0)) return false;
    d[c] = _mm_cvtsd_si64(_mm_set_sd(dx[R + c] * 16777216.0));
  }
  return true;
}

// The row of n pixels from colours at in fixed point; false where a value
// leaves 0-255 (or the doubles' bound).
bool fixedRow(const double* at, const int64_t* d, int32_t n, FixedRow& row) {
  const int64_t e = n / 2 + 2;
  for (int c = 0; c < 4; ++c) {
    const double a = at[R + c];
    if (!(std::fabs(a) < 512.0)) return false;
    const int64_t first = _mm_cvtsd_si64(_mm_set_sd((a + 0.5) * 16777216.0)) + e, last = first + (n - 1) * d[c];
    if (std::min(first, last) < 2 * e || std::max(first, last) >= (int64_t(1) << 32)) return false;
    row.y[c] = uint32_t(first);
    row.d[c] = uint32_t(d[c]);
  }
  row.margin2 = uint32_t(2 * e);
  return true;
}

// Four pixels' packed colours from their lanes' Y.
inline __m128i packFixed4(__m128i r, __m128i g, __m128i b, __m128i a) {
  const __m128i byte1 = _mm_set1_epi32(0xFF00), byte2 = _mm_set1_epi32(0xFF0000);
  return _mm_or_si128(_mm_or_si128(_mm_srli_epi32(r, 24), _mm_and_si128(_mm_srli_epi32(g, 16), byte1)),
                      _mm_or_si128(_mm_and_si128(_mm_srli_epi32(b, 8), byte2),
                                   _mm_and_si128(a, _mm_set1_epi32(int32_t(0xFF000000u)))));
}

// directGouraudRow's pixels from a fixed row, four at a time from each x
// that is a multiple of 4 (side by side in a block's row); false (some
// pixels written) where a pixel is too close to call.
bool directFixedRow(uint8_t* bytes, const TableView& frame, int32_t y, int32_t x0, int32_t n, const FixedRow& f) {
  const uint64_t rowBase = frame.rowBase(y);
  const int32_t lead = x0 & 3;
  __m128i ch[4], step[4];
  for (int c = 0; c < 4; ++c) {
    const uint32_t v = f.y[c] - uint32_t(lead) * f.d[c], d = f.d[c];
    ch[c] = _mm_set_epi32(int32_t(v + 3 * d), int32_t(v + 2 * d), int32_t(v + d), int32_t(v));
    step[c] = _mm_set1_epi32(int32_t(4 * d));
  }
  const __m128i low = _mm_set1_epi32(0xFFFFFF), margin = _mm_set1_epi32(int32_t(f.margin2));
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0), count = _mm_set1_epi32(n);
  __m128i close = _mm_setzero_si128();
  for (int32_t i = -lead; i < n; i += 4) {
    __m128i tight = _mm_setzero_si128();
    for (int c = 0; c < 4; ++c) {
      tight = _mm_or_si128(tight, _mm_cmplt_epi32(_mm_and_si128(ch[c], low), margin));
    }
    const __m128i value = packFixed4(ch[0], ch[1], ch[2], ch[3]);
    uint8_t* const at = bytes + rowBase + frame.column(x0 + i);
    if (i >= 0 && i + 4 <= n) {
      close = _mm_or_si128(close, tight);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
    } else {
      const __m128i idx = _mm_add_epi32(lanes, _mm_set1_epi32(i));
      const __m128i in = _mm_andnot_si128(_mm_cmplt_epi32(idx, _mm_setzero_si128()), _mm_cmplt_epi32(idx, count));
      close = _mm_or_si128(close, _mm_and_si128(tight, in));
      uint32_t v[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v), value);
      const int32_t from = std::max(0, -i), to = std::min(4, n - i);
      std::memcpy(at + 4 * from, v + from, 4 * size_t(to - from));
    }
    for (int c = 0; c < 4; ++c) ch[c] = _mm_add_epi32(ch[c], step[c]);
  }
  return _mm_movemask_epi8(close) == 0;
}

// A triangle's attribute planes in pixel units, from vertex 0 (x, y in
// 12.4), as the per-pixel loop takes them: value at (minx, miny), steps.
struct PlaneBasis {
  double fx0, fy0, x1, y1, x2, y2, det;
  int32_t minx, miny;
  PlaneBasis(const int32_t* x, const int32_t* y, int32_t mx, int32_t my)
      : fx0(x[0] / 16.0), fy0(y[0] / 16.0), x1((x[1] - x[0]) / 16.0), y1((y[1] - y[0]) / 16.0),
        x2((x[2] - x[0]) / 16.0), y2((y[2] - y[0]) / 16.0), det(x1 * y2 - x2 * y1), minx(mx), miny(my) {}
  Plane operator()(double a0, double a1, double a2) const {
    Plane p;
    p.dx = ((a1 - a0) * y2 - (a2 - a0) * y1) / det;
    p.dy = ((a2 - a0) * x1 - (a1 - a0) * x2) / det;
    p.start = a0 + p.dx * (minx - fx0) + p.dy * (miny - fy0);
    return p;
  }
};

// Doubles to the nearest integers in 64-bit lanes, for |v| < 2^51.
GS_WIDE_INLINE __m256i roundToInt64(__m256d v) {
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(v, magic)), _mm256_castpd_si256(magic));
}

// How many rows ahead the rows' block rows are read in (a cache line holds
// two rows of a block).
constexpr int32_t kAhead = 2;

// Lane masks of a group of eight by unaligned loads: from kLaneMask + 8 - j
// the lanes below j, from kLaneMask + 16 - j (j from 0 to 8) those from j on.
alignas(64) constexpr int32_t kLaneMask[40] = {-1, -1, -1, -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,
                                               0,  0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// A row of the wide rows: its pixels x0 to x0 + n - 1 (n from lo on in the
// triangle's columns), lead of them before x0 in its first group of eight,
// and Y at that group's first pixel per channel (at[0], 2, 4, 6).
struct WideRow {
  alignas(32) int32_t at[8];
  int64_t lo;
  int32_t x0, n, lead, span;
  uint8_t* bytes;  // the row's block rows
};

// directGouraudRow's rows of a triangle (vertex colours col, rows firstRow
// to lastRow, row 0 at miny, pixel 0 at minx) in fixed point, a group of
// pixels at a time from each x that is a multiple of 8 (a block's row): the
// walk over the rows that the rows of 8 lanes and the rows four at a time
// share. The colour planes come from one division: for steps below 1024 a
// pixel, within 2^-27 of the per-pixel loop's over the frame (made only for
// a row drawn through the loop). Each row's Y at the triangle's first
// multiple of 8 comes from a start stepped in units of 2^-40 (within 2^-25
// of the loop's start, with the planes' difference); from there a pixel x is
// within (x - xa) / 2 + 1 units of its colour's sum, so one E for the whole
// triangle, from its widest reach x - xa, bounds every pixel. Lanes add
// modulo 2^32: pixels of a row lie in the triangle, so their colours lie in
// 0-255 and their Y in range, whatever the lanes outside hold. With flat
// alpha (the three alphas equal) alpha is that alpha everywhere, its sum
// never near a boundary.
struct WideRows {
  uint8_t* bytes;
  const PlaneBasis& basis;
  const int32_t* const* col;
  // The table in locals: the rows' stores could reach frame.
  uint64_t frameBase;
  const uint32_t* columns;
  const uint32_t* rows;
  int32_t minx, xa, e, rowLo, endRow;
  __m256i pixelStep, groupStep, rowStart, dy, margin;
  __m256i eq, er, ed, edLess, esq, esr, limits;

  WideRows(uint8_t* b, const TableView& f, const PlaneBasis& pb, const int32_t* const* c)
      : bytes(b), basis(pb), col(c), frameBase(f.base), columns(f.col), rows(f.row) {}
  uint64_t column(int32_t x) const { return uint64_t(columns[uint32_t(x) & (kMaxCoord - 1)]); }
  uint8_t* rowAddress(int32_t y) const { return bytes + frameBase + rows[uint32_t(y) & (kMaxCoord - 1)]; }

  // False (nothing drawn) for planes too steep or too far out for the fixed
  // point, or edges that do not bound the rows so.
  GS_WIDE_INLINE bool start(EdgeWalk* edges, int32_t firstRow, int32_t lastRow, int32_t width) {
    minx = basis.minx;
    xa = minx & ~7;
    // The planes of red, green, blue and alpha in lanes.
    const __m256d c0 = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col[0])));
    const __m256d d1 =
        _mm256_sub_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col[1]))), c0);
    const __m256d d2 =
        _mm256_sub_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col[2]))), c0);
    const __m256d inv = _mm256_set1_pd(1.0 / basis.det);
    const __m256d pdx = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_mul_pd(d1, _mm256_set1_pd(basis.y2)), _mm256_mul_pd(d2, _mm256_set1_pd(basis.y1))), inv);
    const __m256d pdy = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_mul_pd(d2, _mm256_set1_pd(basis.x1)), _mm256_mul_pd(d1, _mm256_set1_pd(basis.x2))), inv);
    const __m256d at0 = _mm256_add_pd(
        _mm256_add_pd(c0, _mm256_set1_pd(0.5)),
        _mm256_add_pd(_mm256_mul_pd(pdx, _mm256_set1_pd(xa - basis.fx0)),
                      _mm256_mul_pd(pdy, _mm256_set1_pd(firstRow - basis.fy0))));
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d steep = _mm256_max_pd(_mm256_and_pd(pdx, absMask), _mm256_and_pd(pdy, absMask));
    // Not-a-number compares false: such planes take the old rows too.
    const int fits =
        _mm256_movemask_pd(_mm256_cmp_pd(steep, _mm256_set1_pd(1024.0), _CMP_LT_OQ)) &
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(at0, absMask), _mm256_set1_pd(0x1p20), _CMP_LT_OQ));
    if (fits != 15) return false;
    // The start in units of 2^-40 from its nearest integer and the rest,
    // each converted exactly.
    const __m256d whole = _mm256_round_pd(at0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i begin =
        _mm256_add_epi64(_mm256_slli_epi64(roundToInt64(whole), 40),
                         roundToInt64(_mm256_mul_pd(_mm256_sub_pd(at0, whole), _mm256_set1_pd(0x1p40))));
    dy = roundToInt64(_mm256_mul_pd(pdy, _mm256_set1_pd(0x1p40)));
    pixelStep = roundToInt64(_mm256_mul_pd(pdx, _mm256_set1_pd(0x1p24)));
    groupStep = _mm256_slli_epi64(pixelStep, 3);
    // The reach x - xa is at most (minx - xa) + width - 1 <= width + 6. The
    // half unit that rounds 2^-40 to 2^-24 and E are in each row's start.
    e = ((width + 6) >> 1) + 2;
    rowStart = _mm256_add_epi64(begin, _mm256_set1_epi64x((int64_t(1) << 15) + (int64_t(e) << 16)));
    margin = _mm256_set1_epi32(2 * e);
    // The edges as EdgeWalk steps them, in lanes: two that bound the row on
    // the left (the one edge twice where there is one), two on the right. A
    // level edge instead bounds the rows: those from the first where it is
    // non-negative, or up to the last.
    alignas(32) int64_t quot[4], rem[4], div[4], stepQuot[4], stepRem[4];
    int left = 0, right = 2;
    rowLo = firstRow;
    int32_t rowHi = lastRow;
    for (int i = 0; i < 3; ++i) {
      const EdgeWalk& w = edges[i];
      if (w.sx == 0) {
        if (w.dy > 0 && w.e < 0)
          rowLo = std::max(rowLo, int32_t(std::min<int64_t>(lastRow + 1, firstRow + (-w.e + w.dy - 1) / w.dy)));
        else if (w.dy < 0 && w.e >= 0)
          rowHi = int32_t(std::min<int64_t>(rowHi, firstRow + w.e / -w.dy));
        else if (w.e < 0)
          rowHi = firstRow - 1;
        continue;
      }
      int& k = w.sx > 0 ? left : right;
      if (k == (w.sx > 0 ? 2 : 4)) return false;
      quot[k] = w.quot;
      rem[k] = w.rem;
      div[k] = w.div;
      stepQuot[k] = w.stepQuot;
      stepRem[k] = w.stepRem;
      ++k;
    }
    if (left == 0 || right == 2) return false;
    for (int k : {left, right}) {
      if (k == 1 || k == 3) {
        quot[k] = quot[k - 1];
        rem[k] = rem[k - 1];
        div[k] = div[k - 1];
        stepQuot[k] = stepQuot[k - 1];
        stepRem[k] = stepRem[k - 1];
      }
    }
    eq = _mm256_load_si256(reinterpret_cast<const __m256i*>(quot));
    er = _mm256_load_si256(reinterpret_cast<const __m256i*>(rem));
    ed = _mm256_load_si256(reinterpret_cast<const __m256i*>(div));
    edLess = _mm256_sub_epi64(ed, _mm256_set1_epi64x(1));
    esq = _mm256_load_si256(reinterpret_cast<const __m256i*>(stepQuot));
    esr = _mm256_load_si256(reinterpret_cast<const __m256i*>(stepRem));
    // Left lanes bound the row at -quot (ceil(-e / sx)), right lanes at
    // quot (floor(e / -sx)): the row is -min(q0, q1, 0) to
    // min(q2, q3, width - 1).
    limits = _mm256_setr_epi64x(0, 0, width - 1, width - 1);
    endRow = std::min(lastRow, rowHi);
    return true;
  }

  // Steps the edges past row py (rows in order from firstRow); false where
  // the row has no pixel to draw.
  GS_WIDE_INLINE bool next(int32_t py, WideRow& row) {
    __m256i bound = _mm256_shuffle_epi32(eq, 0x4E);
    bound = _mm256_blendv_epi8(eq, bound, _mm256_cmpgt_epi64(eq, bound));
    bound = _mm256_blendv_epi8(bound, limits, _mm256_cmpgt_epi64(bound, limits));
    const int64_t lo = -_mm_cvtsi128_si64(_mm256_castsi256_si128(bound));
    const int64_t hi = _mm_cvtsi128_si64(_mm256_extracti128_si256(bound, 1));
    er = _mm256_add_epi64(er, esr);
    const __m256i carry = _mm256_cmpgt_epi64(er, edLess);
    eq = _mm256_sub_epi64(_mm256_add_epi64(eq, esq), carry);
    er = _mm256_sub_epi64(er, _mm256_and_si256(ed, carry));
    const __m256i rowAt = rowStart;
    rowStart = _mm256_add_epi64(rowStart, dy);
    if (lo > hi || py < rowLo) return false;
    row.lo = lo;
    row.x0 = minx + int32_t(lo);
    row.n = int32_t(hi - lo + 1);
    row.lead = row.x0 & 7;
    row.span = row.lead + row.n;
    // Y at the row's first group, per channel in the low words.
    const __m256i origin =
        _mm256_add_epi64(_mm256_srli_epi64(rowAt, 16),
                         _mm256_mul_epi32(_mm256_set1_epi64x((row.x0 - row.lead - xa) >> 3), groupStep));
    _mm256_store_si256(reinterpret_cast<__m256i*>(row.at), origin);
    row.bytes = rowAddress(py);
    // The next row's pixels lie about where these do: their block rows are
    // read below.
    if (py + kAhead <= endRow) {
      const uint8_t* const ahead = rowAddress(py + kAhead);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + column(row.x0 - row.lead)), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + column(row.x0 + row.n - 1)), _MM_HINT_T0);
    }
    return true;
  }

};

// The wide rows' rows with some pixel too close to call: through the loop,
// from the doubles as drawTriangle makes them. Apart from WideRows, which
// then stays in registers.
struct LoopRows {
  const PlaneBasis& basis;
  const int32_t* const* col;
  Plane pl[4];
  bool planesMade = false;

  LoopRows(const PlaneBasis& b, const int32_t* const* c) : basis(b), col(c) {}
  void draw(uint8_t* bytes, const TableView& frame, int32_t py, int64_t lo, int32_t x0, int32_t n) {
    if (!planesMade) {
      for (int c = 0; c < 4; ++c) pl[c] = basis(col[0][c], col[1][c], col[2][c]);
      planesMade = true;
    }
    double at[kAttrs];
    const int32_t row = py - basis.miny;
    for (int i = R; i <= A; ++i) at[i] = pl[i].start + pl[i].dy * row + pl[i].dx * double(lo);
    const double dx[4] = {pl[R].dx, pl[G].dx, pl[B].dx, pl[A].dx};
    directGouraudRow(bytes, frame, py, x0, n, at, dx);
  }
};

// The rows eight pixels at a time, a group to a block's row. False
// (nothing drawn) where WideRows does not take the triangle.
template <bool FlatAlpha>
GS_WIDE bool directRowsWide(uint8_t* bytes, const TableView& frame, EdgeWalk* edges, int32_t firstRow,
                            int32_t lastRow, int32_t width, const PlaneBasis& basis, const int32_t* const* col) {
  WideRows w(bytes, frame, basis, col);
  if (!w.start(edges, firstRow, lastRow, width)) return false;
  LoopRows loop(basis, col);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i low = _mm256_set1_epi32(0xFFFFFF), byte0 = _mm256_set1_epi32(0xFF);
  const __m256i byte3 = _mm256_set1_epi32(int32_t(0xFF000000u));
  // A group's step per channel, and lane k's k / 8 of it.
  const __m256i rStep = _mm256_permutevar8x32_epi32(w.groupStep, _mm256_setzero_si256());
  const __m256i gStep = _mm256_permutevar8x32_epi32(w.groupStep, _mm256_set1_epi32(2));
  const __m256i bStep = _mm256_permutevar8x32_epi32(w.groupStep, _mm256_set1_epi32(4));
  const __m256i aStep = _mm256_permutevar8x32_epi32(w.groupStep, _mm256_set1_epi32(6));
  const __m256i alphaBits = _mm256_set1_epi32(int32_t(uint32_t(col[0][3]) << 24));
  const __m256i rLane = _mm256_mullo_epi32(lanes, _mm256_permutevar8x32_epi32(w.pixelStep, _mm256_setzero_si256()));
  const __m256i gLane = _mm256_mullo_epi32(lanes, _mm256_permutevar8x32_epi32(w.pixelStep, _mm256_set1_epi32(2)));
  const __m256i bLane = _mm256_mullo_epi32(lanes, _mm256_permutevar8x32_epi32(w.pixelStep, _mm256_set1_epi32(4)));
  const __m256i aLane = _mm256_mullo_epi32(lanes, _mm256_permutevar8x32_epi32(w.pixelStep, _mm256_set1_epi32(6)));
  // Where a row's second group has no pixel, its store goes here.
  alignas(32) uint8_t spare[32] = {};
  const uintptr_t spareAt = reinterpret_cast<uintptr_t>(spare);
  // One group of eight pixels: its colours stored where out is clear, the
  // least low 24 bits of all eight kept (a lane outside the row near a
  // boundary only sends the row through the loop).
  __m256i least;
  auto group = [&](__m256i r, __m256i g, __m256i b, __m256i a, __m256i out, uint8_t* to) GS_WIDE_LAMBDA {
    __m256i lowest = _mm256_min_epu32(_mm256_and_si256(r, low), _mm256_and_si256(g, low));
    lowest = _mm256_min_epu32(lowest, _mm256_and_si256(b, low));
    if (!FlatAlpha) lowest = _mm256_min_epu32(lowest, _mm256_and_si256(a, low));
    least = _mm256_min_epu32(least, lowest);
    // Red's byte under green's in the low half, blue's and alpha's in the
    // high half.
    const __m256i rg = _mm256_blendv_epi8(_mm256_srli_epi32(g, 16), _mm256_srli_epi32(r, 24), byte0);
    const __m256i ba = FlatAlpha ? _mm256_or_si256(_mm256_srli_epi32(b, 8), alphaBits)
                                 : _mm256_blendv_epi8(_mm256_srli_epi32(b, 8), a, byte3);
    const __m256i value = _mm256_blend_epi16(rg, ba, 0xAA);
    // The block's row holds only this row's pixels: the others are stored
    // back as they were (a masked store is slow on some processors).
    __m256i* const p = reinterpret_cast<__m256i*>(to);
    _mm256_storeu_si256(p, _mm256_blendv_epi8(value, _mm256_loadu_si256(p), out));
  };
  for (int32_t py = firstRow; py <= w.endRow; ++py) {
    WideRow row;
    if (!w.next(py, row)) continue;
    const int32_t lead = row.lead, span = row.span, xg = row.x0 - lead;
    __m256i r = _mm256_add_epi32(_mm256_set1_epi32(row.at[0]), rLane);
    __m256i g = _mm256_add_epi32(_mm256_set1_epi32(row.at[2]), gLane);
    __m256i b = _mm256_add_epi32(_mm256_set1_epi32(row.at[4]), bLane);
    __m256i a = FlatAlpha ? r : _mm256_add_epi32(_mm256_set1_epi32(row.at[6]), aLane);
    least = _mm256_set1_epi32(-1);
    // Group k's lanes from span - 8k on are out: the masks from kLaneMask +
    // 16 + 8k - span, but from no less than kLaneMask + 8 (no lane out).
    auto outPast = [span](int32_t k) GS_WIDE_LAMBDA {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + std::max(16 + 8 * k - span, 8)));
    };
    // The first two groups always, without a branch on the row's length
    // (the second one's store goes to the spare where it has no pixel).
    group(r, g, b, a,
          _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 8 - lead)), outPast(0)),
          row.bytes + w.column(xg));
    const uintptr_t second = reinterpret_cast<uintptr_t>(row.bytes + w.column(xg + 8));
    const uintptr_t useSecond = uintptr_t(0) - uintptr_t(span > 8);
    r = _mm256_add_epi32(r, rStep);
    g = _mm256_add_epi32(g, gStep);
    b = _mm256_add_epi32(b, bStep);
    if (!FlatAlpha) a = _mm256_add_epi32(a, aStep);
    group(r, g, b, a, outPast(1), reinterpret_cast<uint8_t*>((second & useSecond) | (spareAt & ~useSecond)));
    for (int32_t i = 16; i < span; i += 8) {
      r = _mm256_add_epi32(r, rStep);
      g = _mm256_add_epi32(g, gStep);
      b = _mm256_add_epi32(b, bStep);
      if (!FlatAlpha) a = _mm256_add_epi32(a, aStep);
      group(r, g, b, a, outPast(i >> 3), row.bytes + w.column(xg + i));
    }
    // Some lane below 2E: its larger with 2E is not itself.
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(least, w.margin), least)) != -1)
      loop.draw(bytes, frame, py, row.lo, row.x0, row.n);
  }
  return true;
}

// GCC's 512-bit intrinsics leave an unused operand undefined on purpose,
// and some of its versions warn of that where they are inlined.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Edges of one row in lanes (quotients and remainders, as WideRows has
// them), stepped by a quotient and remainder sq, sr.
struct EdgeLanes {
  __m256i q, r;
};

GS_WIDE_INLINE EdgeLanes edgeStep(EdgeLanes e, __m256i sq, __m256i sr, __m256i ed, __m256i edLess) {
  e.r = _mm256_add_epi64(e.r, sr);
  const __m256i carry = _mm256_cmpgt_epi64(e.r, edLess);
  e.q = _mm256_sub_epi64(_mm256_add_epi64(e.q, sq), carry);
  e.r = _mm256_sub_epi64(e.r, _mm256_and_si256(ed, carry));
  return e;
}

// The byte permutes' indices that pack four channels' top bytes (see
// directRowQuads).
struct PackIndex {
  alignas(64) uint8_t rg[64];
  alignas(64) uint8_t ba[64];
  alignas(64) uint8_t bFlat[64];  // byte 3 of each pixel left clear for alpha
  constexpr PackIndex() : rg(), ba(), bFlat() {
    for (int k = 0; k < 64; k += 4) {
      rg[k] = uint8_t(k + 3);
      rg[k + 1] = uint8_t(64 + k + 3);
      ba[k] = bFlat[k] = uint8_t(k);
      ba[k + 1] = bFlat[k + 1] = uint8_t(k + 1);
      ba[k + 2] = uint8_t(k + 3);
      ba[k + 3] = uint8_t(64 + k + 3);
      bFlat[k + 2] = uint8_t(64 + k + 3);
    }
  }
};
constexpr PackIndex kPackIndex;

GS_WIDE16_INLINE __m512i join(__m256i lo, __m256i hi) { return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1); }
GS_WIDE16_INLINE __m128i narrow(__m256i v) { return _mm256_cvtepi64_epi32(v); }
GS_WIDE16_INLINE __m512i rows4(__m128i a, __m128i b, __m128i c, __m128i d) {
  return join(_mm256_set_m128i(b, a), _mm256_set_m128i(d, c));
}

// The rows four at a time with 512-bit vectors. A row of even y and the
// next share a block's two rows of one cache line, so one step draws
// eight columns of both (lanes 0-7 row y, 8-15 row y + 1) with one store
// under the rows' lanes; each step of the loop draws two such pairs at
// the same columns. The four rows' edges step together in 32-bit lanes
// (lane 4r + k: row r's edge lane k), and their bounds, origins and
// columns are set up once for the four. The colours are packed by byte
// permutes; only the rows' lanes are checked against the margin, and a
// row with one too close to call goes through the loop alone. The same
// bytes as directRowsWide.
template <bool FlatAlpha>
GS_WIDE16 bool directRowQuads(uint8_t* bytes, const TableView& frame, EdgeWalk* edges, int32_t firstRow,
                              int32_t lastRow, int32_t width, const PlaneBasis& basis, const int32_t* const* col) {
  WideRows w(bytes, frame, basis, col);
  if (!w.start(edges, firstRow, lastRow, width)) return false;
  // From the even row at or above firstRow, the first one step back (a
  // remainder below 0 borrows) where firstRow is odd.
  const int32_t y0 = firstRow & ~1;
  EdgeLanes e[4];
  e[0] = {w.eq, w.er};
  __m256i start = w.rowStart;
  if (firstRow & 1) {
    __m256i br = _mm256_sub_epi64(w.er, w.esr);
    const __m256i borrow = _mm256_cmpgt_epi64(_mm256_setzero_si256(), br);
    e[0].q = _mm256_add_epi64(_mm256_sub_epi64(w.eq, w.esq), borrow);
    e[0].r = _mm256_add_epi64(br, _mm256_and_si256(w.ed, borrow));
    start = _mm256_sub_epi64(start, w.dy);
  }
  for (int k = 1; k < 4; ++k) e[k] = edgeStep(e[k - 1], w.esq, w.esr, w.ed, w.edLess);
  // Four rows' step, by doubling.
  EdgeLanes band = edgeStep({w.esq, w.esr}, w.esq, w.esr, w.ed, w.edLess);
  band = edgeStep(band, band.q, band.r, w.ed, w.edLess);
  // The quotients in 32 bits: an edge's |e| stays below 2^35 over the
  // frame's rows and its divisor is at least 16, so they lie far within;
  // an edge beyond these bounds takes the rows of eight.
  const __m256i big = _mm256_set1_epi64x(int64_t(1) << 29);
  const __m256i outside = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_abs_epi64(e[0].q), big), _mm256_cmpgt_epi64(w.ed, big)),
      _mm256_cmpgt_epi64(_mm256_abs_epi64(band.q), _mm256_set1_epi64x(int64_t(1) << 20)));
  if (!_mm256_testz_si256(outside, outside))
    return directRowsWide<FlatAlpha>(bytes, frame, edges, firstRow, lastRow, width, basis, col);
  __m512i q = rows4(narrow(e[0].q), narrow(e[1].q), narrow(e[2].q), narrow(e[3].q));
  __m512i rem = rows4(narrow(e[0].r), narrow(e[1].r), narrow(e[2].r), narrow(e[3].r));
  const __m512i bandQ = _mm512_broadcast_i32x4(narrow(band.q)), bandR = _mm512_broadcast_i32x4(narrow(band.r));
  const __m512i ed = _mm512_broadcast_i32x4(narrow(w.ed));
  const __m512i edLess = _mm512_sub_epi32(ed, _mm512_set1_epi32(1));
  const __m512i limits = _mm512_broadcast_i32x4(narrow(w.limits));
  const __m512i one = _mm512_set1_epi32(1);
  // Pair A's (rows y, y + 1) and pair B's (y + 2, y + 3) starts: lanes
  // 0-3 the first row's channels, 4-7 the second's.
  __m512i startA = join(start, _mm256_add_epi64(start, w.dy));
  const __m256i dy2 = _mm256_add_epi64(w.dy, w.dy);
  __m512i startB = _mm512_add_epi64(startA, _mm512_broadcast_i64x4(dy2));
  const __m512i dy4 = _mm512_broadcast_i64x4(_mm256_add_epi64(dy2, dy2));
  const __m512i groupStep = _mm512_broadcast_i64x4(w.groupStep);
  alignas(32) int32_t px[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(px), w.pixelStep);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
  // Lane k's share of its group per channel, and a group's step.
  const __m512i rLane = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(px[0]));
  const __m512i gLane = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(px[2]));
  const __m512i bLane = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(px[4]));
  const __m512i aLane = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(px[6]));
  const __m512i rStep = _mm512_set1_epi32(int32_t(uint32_t(px[0]) << 3));
  const __m512i gStep = _mm512_set1_epi32(int32_t(uint32_t(px[2]) << 3));
  const __m512i bStep = _mm512_set1_epi32(int32_t(uint32_t(px[4]) << 3));
  const __m512i aStep = _mm512_set1_epi32(int32_t(uint32_t(px[6]) << 3));
  // Each row's channel from its pair's origin's words: the first row's in
  // words 0-6, the second's in 8-14.
  const __m512i rPick = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
  const __m512i gPick = _mm512_add_epi32(rPick, _mm512_set1_epi32(2));
  const __m512i bPick = _mm512_add_epi32(rPick, _mm512_set1_epi32(4));
  const __m512i aPick = _mm512_add_epi32(rPick, _mm512_set1_epi32(6));
  // The rows' first and last pixels from the bounds' words (row r's in 4r
  // and 4r + 2).
  const __m512i loPickA = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4);
  const __m512i hiPickA = _mm512_add_epi32(loPickA, _mm512_set1_epi32(2));
  const __m512i loPickB = _mm512_add_epi32(loPickA, _mm512_set1_epi32(8));
  const __m512i hiPickB = _mm512_add_epi32(loPickA, _mm512_set1_epi32(10));
  // A lane is close to call where its low 24 bits are below 2E: taken as
  // below the power of two from 2E up, where the bits above it are clear.
  const uint32_t below = 2u << (31 - __builtin_clz(uint32_t(2 * w.e - 1)));
  const __m512i far = _mm512_set1_epi32(int32_t(0x1000000u - below));
  // Byte permutes of two vectors (byte k of the first, 64 + k of the
  // second): red's and green's top bytes to bytes 0 and 1 of each pixel,
  // then blue's (alpha's) to byte 2 (3). With one alpha, byte 3 of the
  // second's index is that alpha, kept where the permute's mask is clear.
  const __m512i rgIdx = _mm512_load_si512(kPackIndex.rg);
  const __m512i baIdx = FlatAlpha ? _mm512_or_si512(_mm512_load_si512(kPackIndex.bFlat),
                                                    _mm512_set1_epi32(int32_t(uint32_t(uint8_t(col[0][3])) << 24)))
                                  : _mm512_load_si512(kPackIndex.ba);
  // A pair's rows' lanes by its rows that draw (bit 0 its first row).
  static constexpr uint16_t kRowLanes[4] = {0, 0xFF, 0xFF00, 0xFFFF};
  const int32_t rowLo = w.rowLo, endRow = w.endRow, minx = w.minx;
  LoopRows loop(basis, col);
  // Row r's lo in word 4r of the four rows' bounds, its hi in 4r + 2, the
  // edges then stepped to the next four; first and last are the union of
  // the rows' spans (an empty row's lo above its hi widens it by no more
  // than a group). Made a band ahead, so that the band's loop knows its
  // length early.
  __m512i nextBound;
  int32_t nextFirst, nextLast, nextXg;
  uint32_t nextDrawn;
  auto bounds = [&](int32_t py) GS_WIDE16_LAMBDA {
    // Left lanes bound a row at -min(q0, q1, 0), right lanes at min(q2, q3,
    // width - 1).
    __m512i bound = _mm512_min_epi32(_mm512_min_epi32(q, _mm512_shuffle_epi32(q, _MM_PERM_CDAB)), limits);
    nextBound = _mm512_mask_sub_epi32(bound, 0x1111, _mm512_setzero_si512(), bound);
    rem = _mm512_add_epi32(rem, bandR);
    const __mmask16 carry = _mm512_cmpgt_epi32_mask(rem, edLess);
    q = _mm512_add_epi32(q, bandQ);
    q = _mm512_mask_add_epi32(q, carry, q, one);
    rem = _mm512_mask_sub_epi32(rem, carry, rem, ed);
    // The rows' first pixel and minus their last, reduced.
    __m512i u = _mm512_mask_sub_epi32(nextBound, 0x4444, _mm512_setzero_si512(), nextBound);
    u = _mm512_min_epi32(u, _mm512_shuffle_i32x4(u, u, _MM_SHUFFLE(2, 3, 0, 1)));
    u = _mm512_min_epi32(u, _mm512_shuffle_i32x4(u, u, _MM_SHUFFLE(1, 0, 3, 2)));
    nextFirst = _mm_cvtsi128_si32(_mm512_castsi512_si128(u));
    nextLast = -_mm_extract_epi32(_mm512_castsi512_si128(u), 2);
    nextXg = (minx + nextFirst) & ~7;
    // The rows from rowLo to endRow draw.
    nextDrawn = (0xFu << std::min(std::max(rowLo - py, 0), 4)) & (0xFu >> std::max(py + 3 - endRow, 0)) & 0xF;
  };
  bounds(y0);
  for (int32_t py = y0; py <= endRow; py += 4) {
    const __m512i bound = nextBound;
    const int32_t first = nextFirst, last = nextLast, xg = nextXg;
    const uint32_t drawn = nextDrawn;
    bounds(py + 4);
    const __m512i atA = startA, atB = startB;
    startA = _mm512_add_epi64(startA, dy4);
    startB = _mm512_add_epi64(startB, dy4);
    if (first > last) continue;
    const __mmask16 rowsA = kRowLanes[drawn & 3], rowsB = kRowLanes[drawn >> 2];
    const int32_t xEnd = minx + last;
    // Y at the rows' first group, per channel in the low words.
    const __m512i reach = _mm512_mul_epi32(_mm512_set1_epi64((xg - w.xa) >> 3), groupStep);
    const __m512i oa = _mm512_add_epi64(_mm512_srli_epi64(atA, 16), reach);
    const __m512i ob = _mm512_add_epi64(_mm512_srli_epi64(atB, 16), reach);
    __m512i r0 = _mm512_add_epi32(_mm512_permutexvar_epi32(rPick, oa), rLane);
    __m512i g0 = _mm512_add_epi32(_mm512_permutexvar_epi32(gPick, oa), gLane);
    __m512i b0 = _mm512_add_epi32(_mm512_permutexvar_epi32(bPick, oa), bLane);
    __m512i a0 = FlatAlpha ? r0 : _mm512_add_epi32(_mm512_permutexvar_epi32(aPick, oa), aLane);
    __m512i r1 = _mm512_add_epi32(_mm512_permutexvar_epi32(rPick, ob), rLane);
    __m512i g1 = _mm512_add_epi32(_mm512_permutexvar_epi32(gPick, ob), gLane);
    __m512i b1 = _mm512_add_epi32(_mm512_permutexvar_epi32(bPick, ob), bLane);
    __m512i a1 = FlatAlpha ? r1 : _mm512_add_epi32(_mm512_permutexvar_epi32(aPick, ob), aLane);
    const __m512i loA = _mm512_permutexvar_epi32(loPickA, bound), hiA = _mm512_permutexvar_epi32(hiPickA, bound);
    const __m512i loB = _mm512_permutexvar_epi32(loPickB, bound), hiB = _mm512_permutexvar_epi32(hiPickB, bound);
    // The lanes' pixels relative to minx.
    __m512i x = _mm512_add_epi32(_mm512_set1_epi32(xg - minx), lanes);
    uint8_t* const lineA = w.rowAddress(py);
    // Pair B's line only where it draws (its rows may lie past the frame).
    uint8_t* const lineB = drawn >> 2 ? w.rowAddress(py + 2) : lineA;
    __mmask16 closeA = 0, closeB = 0;
    auto step = [&](__mmask16 in, __m512i& r, __m512i& g, __m512i& b, __m512i& a, __mmask16& close,
                    uint8_t* to) GS_WIDE16_LAMBDA {
      // The row's lanes where every channel is far from a boundary.
      __mmask16 ok = _mm512_mask_test_epi32_mask(_mm512_mask_test_epi32_mask(in, r, far), g, far);
      ok = _mm512_mask_test_epi32_mask(ok, b, far);
      if (!FlatAlpha) ok = _mm512_mask_test_epi32_mask(ok, a, far);
      close = __mmask16(close | (in ^ ok));
      const __m512i rg = _mm512_permutex2var_epi8(r, rgIdx, g);
      const __m512i value =
          FlatAlpha ? _mm512_mask2_permutex2var_epi8(rg, baIdx, 0x7777777777777777ull, b)
                    : _mm512_mask_blend_epi16(0xAAAAAAAAu, rg, _mm512_permutex2var_epi8(b, baIdx, a));
      _mm512_mask_storeu_epi32(to, in, value);
      r = _mm512_add_epi32(r, rStep);
      g = _mm512_add_epi32(g, gStep);
      b = _mm512_add_epi32(b, bStep);
      if (!FlatAlpha) a = _mm512_add_epi32(a, aStep);
    };
    for (int32_t at = xg; at <= xEnd; at += 8) {
      const uint64_t column = w.column(at);
      step(_mm512_mask_cmple_epi32_mask(_mm512_mask_cmpge_epi32_mask(rowsA, x, loA), x, hiA), r0, g0, b0, a0,
           closeA, lineA + column);
      step(_mm512_mask_cmple_epi32_mask(_mm512_mask_cmpge_epi32_mask(rowsB, x, loB), x, hiB), r1, g1, b1, a1,
           closeB, lineB + column);
      x = _mm512_add_epi32(x, _mm512_set1_epi32(8));
    }
    // The next four rows' block rows lie about where these do.
    if (py + 4 <= endRow) {
      const uint8_t* const ahead = w.rowAddress(py + 4);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + w.column(xg)), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + w.column(xEnd)), _MM_HINT_T0);
    }
    const uint32_t close = uint32_t(closeA) | uint32_t(closeB) << 16;
    if (__builtin_expect(close != 0, 0)) {
      alignas(64) int32_t span[16];
      _mm512_store_si512(span, bound);
      for (int k = 0; k < 4; ++k) {
        if (!(close >> (8 * k) & 0xFF)) continue;
        const int32_t lo = span[4 * k], hi = span[4 * k + 2];
        loop.draw(bytes, frame, py + k, lo, minx + lo, hi - lo + 1);
      }
    }
  }
  return true;
}

#pragma GCC diagnostic pop

using TriangleFill = void (*)(Span&, double*, const double*, const Colour&, uint64_t);

template <bool Gouraud, bool Tex>
TriangleFill triangleFillFor(bool depth, bool fog, bool wide) {
  if (wide) {
    if (depth)
      return fog ? fillTriangleSpanWide<Gouraud, Tex, true, true> : fillTriangleSpanWide<Gouraud, Tex, true, false>;
    return fog ? fillTriangleSpanWide<Gouraud, Tex, false, true> : fillTriangleSpanWide<Gouraud, Tex, false, false>;
  }
  if (depth) return fog ? fillTriangleSpan<Gouraud, Tex, true, true> : fillTriangleSpan<Gouraud, Tex, true, false>;
  return fog ? fillTriangleSpan<Gouraud, Tex, false, true> : fillTriangleSpan<Gouraud, Tex, false, false>;
}

TriangleFill triangleFillFor(const DrawState& ds) {
  const bool depth = depthUsed(ds), wide = ds.stages.wide;
  if (ds.gouraud)
    return ds.textured ? triangleFillFor<true, true>(depth, ds.fogged, wide)
                       : triangleFillFor<true, false>(depth, ds.fogged, wide);
  return ds.textured ? triangleFillFor<false, true>(depth, ds.fogged, wide)
                     : triangleFillFor<false, false>(depth, ds.fogged, wide);
}

}  // namespace

void setReferencePipeline(bool on) { gReference.store(on, std::memory_order_relaxed); }
bool referencePipeline() { return gReference.load(std::memory_order_relaxed); }

void Gs::drawTriangle(DrawState& ds, const Vertex& a, const Vertex& b0, const Vertex& c0) {
  const Vertex* v[3] = {&a, &b0, &c0};
  const Vertex& last = c0;
  const int64_t area = int64_t(b0.x - a.x) * (c0.y - a.y) - int64_t(b0.y - a.y) * (c0.x - a.x);
  if (area == 0) return;
  // Chosen, not branched on: either winding is as likely.
  const bool flip = area < 0;
  v[1] = flip ? &c0 : &b0;
  v[2] = flip ? &b0 : &c0;
  const int32_t x[3] = {v[0]->x, v[1]->x, v[2]->x}, y[3] = {v[0]->y, v[1]->y, v[2]->y};
  int32_t minx = ceil16(std::min({x[0], x[1], x[2]})), maxx = (std::max({x[0], x[1], x[2]})) >> 4;
  int32_t miny = ceil16(std::min({y[0], y[1], y[2]})), maxy = (std::max({y[0], y[1], y[2]})) >> 4;
  minx = std::max(minx, ds.scx0);
  maxx = std::min(maxx, ds.scx1);
  miny = std::max(miny, ds.rowOrigin);
  maxy = std::min(maxy, ds.scy1);
  const int32_t firstRow = std::max(miny, ds.scy0);
  if (minx > maxx || firstRow > maxy) return;

  // Rows written with no span: the output stage of such a state would take
  // the colours unchanged.
  const bool fast = fastPath(ds);
  const bool direct = fast && ds.direct && ds.gouraud && ds.colclamp;
  // The wide rows store whole block rows, so the rows must lie in the
  // buffer's width: a block row then holds pixels of one row only.
  const bool wide = direct && ds.stages.wide && maxx < int32_t(ds.frameTable.bw() * 64);
  const TableView frame(ds.frameTable);
  if (wide) {
    // The rows read ahead only from their third row on: the first two, about
    // the top corner, are read in while the edges are set up.
    const int top = y[0] <= y[1] ? (y[0] <= y[2] ? 0 : 2) : (y[1] <= y[2] ? 1 : 2);
    const int32_t xt = std::min(std::max(x[top] >> 4, minx), maxx);
    for (int32_t py = firstRow; py <= std::min(firstRow + 1, maxy); ++py) {
      const uint8_t* const row = mem_.bytes() + frame.rowBase(py);
      _mm_prefetch(reinterpret_cast<const char*>(row + frame.column(std::max(xt - 8, minx))), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row + frame.column(xt)), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row + frame.column(std::min(xt + 8, maxx))), _MM_HINT_T0);
    }
  }

  // Edge i runs from vertex i to vertex i+1; inside is positive.
  int64_t e0[3], stepX[3], stepY[3];
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const int64_t dx = x[j] - x[i], dy = y[j] - y[i];
    const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
    e0[i] = dx * (int64_t(miny) * 16 - y[i]) - dy * (int64_t(minx) * 16 - x[i]) - (topLeft ? 0 : 1);
    stepX[i] = -dy * 16;
    stepY[i] = dx * 16;
  }

  // Plane equations in pixel units, from vertex 0.
  const PlaneBasis plane(x, y, minx, miny);
  EdgeWalk edges[3];
  for (int i = 0; i < 3; ++i) edges[i].start(e0[i] + stepY[i] * (firstRow - miny), stepX[i], stepY[i]);
  if (wide) {
    const int32_t* const col[3] = {&v[0]->r, &v[1]->r, &v[2]->r};
    const bool flatAlpha = v[0]->a == v[1]->a && v[0]->a == v[2]->a;
    const auto rows = ds.stages.wide16 ? (flatAlpha ? directRowQuads<true> : directRowQuads<false>)
                                       : (flatAlpha ? directRowsWide<true> : directRowsWide<false>);
    if (rows(mem_.bytes(), frame, edges, firstRow, maxy, maxx - minx + 1, plane, col)) return;
  }
  Plane pl[kAttrs];
  const bool tex = ds.textured;
  if (ds.gouraud) {
    pl[R] = plane(v[0]->r, v[1]->r, v[2]->r);
    pl[G] = plane(v[0]->g, v[1]->g, v[2]->g);
    pl[B] = plane(v[0]->b, v[1]->b, v[2]->b);
    pl[A] = plane(v[0]->a, v[1]->a, v[2]->a);
  } else {
    pl[R] = {double(last.r), 0, 0};
    pl[G] = {double(last.g), 0, 0};
    pl[B] = {double(last.b), 0, 0};
    pl[A] = {double(last.a), 0, 0};
  }
  // The span pipeline steps only what the state uses.
  pl[Z] = !fast || depthUsed(ds) ? plane(v[0]->z, v[1]->z, v[2]->z) : Plane{0, 0, 0};
  pl[F] = !fast || ds.fogged ? plane(v[0]->f, v[1]->f, v[2]->f) : Plane{0, 0, 0};
  if (tex) {
    pl[S] = plane(v[0]->s, v[1]->s, v[2]->s);
    pl[T] = plane(v[0]->t, v[1]->t, v[2]->t);
    pl[Q] = plane(v[0]->q, v[1]->q, v[2]->q);
  }
  const int nAttr = tex ? kAttrs : F + 1;
  Span spanStore;
  Span* span = &spanStore;
  const TriangleFill fill = fast ? triangleFillFor(ds) : nullptr;
  const Colour flat = {last.r, last.g, last.b, last.a};
  const uint64_t zmax = depthMax(ds);
  double dx[kAttrs] = {};
  for (int i = 0; i < nAttr; ++i) dx[i] = pl[i].dx;
  int64_t fixedD[4];
  const bool fixed = direct && fixedSteps(dx, fixedD);
  for (int32_t py = firstRow; py <= maxy; ++py) {
    const int32_t row = py - miny;
    // The row's span: where all three edge functions are non-negative.
    int64_t lo = 0, hi = maxx - minx;
    for (EdgeWalk& edge : edges) {
      edge.clip(lo, hi);
      edge.next();
    }
    if (lo > hi) continue;
    double at[kAttrs];
    if (direct) {
      for (int i = R; i <= A; ++i) at[i] = pl[i].start + pl[i].dy * row + pl[i].dx * double(lo);
      const int32_t x0 = minx + int32_t(lo), n = int32_t(hi - lo + 1);
      FixedRow f;
      if (fixed && fixedRow(at, fixedD, n, f) && directFixedRow(mem_.bytes(), frame, py, x0, n, f)) continue;
      directGouraudRow(mem_.bytes(), frame, py, x0, n, at, dx);
      continue;
    }
    for (int i = 0; i < kAttrs; ++i) at[i] = i < nAttr ? pl[i].start + pl[i].dy * row + pl[i].dx * double(lo) : 0;
    if (fast) {
      if (tex && (dx[Q] == 0 || !ds.lodNeeded || ds.lcm))
        fixLevel(ds, float(at[Q]), *span);
      else
        span->perPixelLod = true;
      span->y = py;
      // The next row's span lies about where this one does.
      if (py < maxy) prefetchPixels(mem_, ds, py + 1, minx + int32_t(lo), int32_t(hi - lo + 1));
      for (int64_t n = lo; n <= hi; n += kSpanMax) {
        span->x0 = minx + int32_t(n);
        span->n = int32_t(std::min<int64_t>(hi - n + 1, kSpanMax));
        fill(*span, at, dx, flat, zmax);
        runSpan(mem_, ds, *span, ds.stages.sample);
      }
      continue;
    }
    for (int64_t n = lo; n <= hi; ++n) {
      const int32_t px = minx + int32_t(n);
      const Colour col = {int32_t(at[R] + 0.5), int32_t(at[G] + 0.5), int32_t(at[B] + 0.5), int32_t(at[A] + 0.5)};
      const double z = at[Z] < 0 ? 0 : at[Z];
      float u = 0, vv = 0, q = 1;
      if (tex) {
        q = float(at[Q]);
        u = float(at[S] / at[Q]);
        vv = float(at[T] / at[Q]);
      }
      plot(mem_, ds, px, py, uint64_t(z), col, int32_t(at[F] + 0.5), tex, u, vv, q);
      for (int i = 0; i < nAttr; ++i) at[i] += dx[i];
    }
  }
}

void Gs::drawSprite(DrawState& ds, const Vertex& a, const Vertex& b) {
  const int32_t xa = std::min(a.x, b.x), xb = std::max(a.x, b.x);
  const int32_t ya = std::min(a.y, b.y), yb = std::max(a.y, b.y);
  const int32_t minx = std::max(ceil16(xa), ds.scx0), maxx = std::min(ceil16(xb) - 1, ds.scx1);
  const int32_t miny = std::max(ceil16(ya), ds.rowOrigin), maxy = std::min(ceil16(yb) - 1, ds.scy1);
  const int32_t firstRow = std::max(miny, ds.scy0);
  if (minx > maxx || firstRow > maxy) return;
  const Colour col = {b.r, b.g, b.b, b.a};
  // Texture coordinates run along x for S and along y for T.
  const double ua = a.s / a.q, ub = b.s / b.q, va = a.t / a.q, vb = b.t / b.q;
  const double du = a.x != b.x ? (ub - ua) * 16.0 / (b.x - a.x) : 0;
  const double dv = a.y != b.y ? (vb - va) * 16.0 / (b.y - a.y) : 0;
  const double u0 = ua + du * (minx - a.x / 16.0), v0 = va + dv * (miny - a.y / 16.0);
  if (!fastPath(ds)) {
    for (int32_t py = firstRow; py <= maxy; ++py) {
      const float v = float(v0 + dv * (py - miny));
      for (int32_t px = minx; px <= maxx; ++px) {
        const float u = float(u0 + du * (px - minx));
        plot(mem_, ds, px, py, b.z, col, b.f, ds.textured, u, v, b.q);
      }
    }
    return;
  }
  if (fillSprite(mem_, ds, col, b.f, b.z, minx, maxx, firstRow, maxy)) return;
  Span span;
  fixLevel(ds, b.q, span);
  const uint64_t zmax = depthMax(ds);
  const uint32_t z = uint32_t(b.z > zmax ? zmax : b.z);
  const int32_t width = maxx - minx + 1;
  // The texture walked row by row unless two levels mix.
  const bool walk = ds.textured && span.level.weight == 0;
  TexelWalk walkStore;
  if (walk) {
    float u[kMaxCoord];
    for (int32_t i = 0; i < width; ++i) u[i] = float(u0 + du * i);
    walkColumns(ds, span.level, u, minx, width, walkStore);
    span.walk = &walkStore;
  }
  // Bilinear rows from texture rows filtered along u once each.
  const bool byRows = walk && span.level.linear && walkStore.decoded;
  FilteredRows rowsStore;
  // Texels straight into the frame where nothing comes between.
  const bool direct = walk && storesTexels(ds, col);
  // The stages read depth and fog only where the state uses them.
  const bool depth = depthUsed(ds), fog = ds.fogged;
  const SpanStage sample = byRows ? nullptr : (walk ? walkSampler(ds, span.level, walkStore) : ds.stages.sample);
  for (int32_t py = firstRow; py <= maxy; ++py) {
    const float v = float(v0 + dv * (py - miny));
    if (walk) walkRow(mem_, ds, span.level, v, walkStore);
    if (byRows) filterRows(walkStore, width, rowsStore);
    span.y = py;
    for (int32_t x0 = minx; x0 <= maxx; x0 += kSpanMax) {
      span.x0 = x0;
      span.n = std::min(maxx - x0 + 1, kSpanMax);
      if (byRows) mixRows(walkStore, rowsStore, x0 - minx, span.n, span.texel);
      if (direct) {
        if (sample) sample(mem_, ds, span);
        storeRow32(mem_, ds, py, x0, span.n, span.texel);
        continue;
      }
      for (int32_t i = 0; i < span.n; ++i) span.col[i] = col;
      if (depth)
        for (int32_t i = 0; i < span.n; ++i) span.z[i] = z;
      if (fog)
        for (int32_t i = 0; i < span.n; ++i) span.f[i] = b.f;
      if (ds.textured && !walk)
        for (int32_t i = 0; i < span.n; ++i) {
          span.u[i] = float(u0 + du * (x0 + i - minx));
          span.v[i] = v;
          span.q[i] = b.q;
        }
      runSpan(mem_, ds, span, sample);
    }
  }
}

void Gs::drawLine(DrawState& ds, const Vertex& a, const Vertex& b) {
  const int32_t dx = b.x - a.x, dy = b.y - a.y;
  if (dx == 0 && dy == 0) return;
  const bool xMajor = std::abs(dx) >= std::abs(dy);
  // Pixels along the major axis from the first vertex up to, not including,
  // the second, so that strips do not draw shared vertices twice.
  const int32_t origin = xMajor ? a.x : a.y;
  const int32_t end = xMajor ? b.x : b.y;
  const double len = xMajor ? dx : dy;
  const int32_t step = end > origin ? 1 : -1;
  const int32_t first = step > 0 ? ceil16(origin) : (origin >> 4);
  for (int32_t m = first; step > 0 ? m * 16 < end : m * 16 > end; m += step) {
    const double t = (m * 16.0 - origin) / len;
    const double minor = (xMajor ? a.y + t * dy : a.x + t * dx);
    const int32_t n = int32_t(std::floor((minor + 8.0) / 16.0));
    const int32_t px = xMajor ? m : n, py = xMajor ? n : m;
    if (px < ds.scx0 || px > ds.scx1 || py < ds.scy0 || py > ds.scy1) continue;
    auto lerp = [t](double p, double q) { return p + (q - p) * t; };
    Colour col = {b.r, b.g, b.b, b.a};
    if (ds.gouraud)
      col = {int32_t(lerp(a.r, b.r) + 0.5), int32_t(lerp(a.g, b.g) + 0.5), int32_t(lerp(a.b, b.b) + 0.5),
             int32_t(lerp(a.a, b.a) + 0.5)};
    const double z = lerp(a.z, b.z);
    float u = 0, v = 0, q = 1;
    if (ds.textured) {
      const double s = lerp(a.s, b.s), tt = lerp(a.t, b.t), qq = lerp(a.q, b.q);
      u = float(s / qq);
      v = float(tt / qq);
      q = float(qq);
    }
    plot(mem_, ds, px, py, uint64_t(z < 0 ? 0 : z), col, int32_t(lerp(a.f, b.f) + 0.5), ds.textured, u, v, q);
  }
}

}  // namespace gs
