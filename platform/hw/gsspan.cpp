// The GS model's span pipeline: one routine per stage, chosen once per
// drawing state, each a loop over the span with the state's tests hoisted.
#include "hw/gsspan.h"

#include <cstring>

namespace gs {

namespace {

// ---------------------------------------------------------------- sampling

template <uint32_t Psm>
uint32_t readTexel(const LocalMemory& mem, const DrawState& ds, uint64_t unit) {
  return decodeAs<Psm>(ds, mem.readUnchecked(Psm, unit));
}

template <uint32_t Psm>
uint32_t filterAs(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, float u, float v,
                  bool linear) {
  const double fu = double(u) * lv.width, fv = double(v) * lv.height;
  const int32_t w = int32_t(lv.width), h = int32_t(lv.height);
  const uint64_t b = lv.table.base();
  if (!linear) {
    const int32_t ix = wrap(ds.wms, int32_t(floorFixed(fu) >> 8), w);
    const int32_t iy = wrap(ds.wmt, int32_t(floorFixed(fv) >> 8), h);
    return readTexel<Psm>(mem, ds, b + lv.table.column(uint32_t(ix)) + lv.table.row(uint32_t(iy)));
  }
  const int64_t su = floorFixed(fu - 0.5), sv = floorFixed(fv - 0.5);
  const uint32_t wu = uint32_t(su & 255), wv = uint32_t(sv & 255);
  const int32_t x0 = int32_t(su >> 8), y0 = int32_t(sv >> 8);
  const uint64_t c0 = lv.table.column(uint32_t(wrap(ds.wms, x0, w)));
  const uint64_t c1 = lv.table.column(uint32_t(wrap(ds.wms, x0 + 1, w)));
  const uint64_t r0 = b + lv.table.row(uint32_t(wrap(ds.wmt, y0, h)));
  const uint64_t r1 = b + lv.table.row(uint32_t(wrap(ds.wmt, y0 + 1, h)));
  const uint32_t t00 = readTexel<Psm>(mem, ds, c0 + r0), t10 = readTexel<Psm>(mem, ds, c1 + r0);
  const uint32_t t01 = readTexel<Psm>(mem, ds, c0 + r1), t11 = readTexel<Psm>(mem, ds, c1 + r1);
  return lerpPacked(lerpPacked(t00, t10, wu), lerpPacked(t01, t11, wu), wv);
}

template <uint32_t Psm>
uint32_t sampleAs(const LocalMemory& mem, const DrawState& ds, const LevelChoice& c, float u, float v) {
  const uint32_t c0 = filterAs<Psm>(mem, ds, ds.levels[c.level], u, v, c.linear);
  if (c.weight == 0) return c0;
  return lerpPacked(c0, filterAs<Psm>(mem, ds, ds.levels[c.next], u, v, c.linear), c.weight);
}

template <uint32_t Psm>
void sampleSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  if (!s.perPixelLod) {
    const LevelChoice c = s.level;
    for (int32_t i = 0; i < s.n; ++i) s.texel[i] = sampleAs<Psm>(mem, ds, c, s.u[i], s.v[i]);
    return;
  }
  float lastQ = 0;
  LevelChoice c = {0, 0, 0, false};
  for (int32_t i = 0; i < s.n; ++i) {
    if (i == 0 || s.q[i] != lastQ) {
      lastQ = s.q[i];
      c = chooseLevel(ds, levelOfDetail(ds, lastQ));
    }
    s.texel[i] = sampleAs<Psm>(mem, ds, c, s.u[i], s.v[i]);
  }
}

SpanStage samplerFor(uint32_t tpsm) {
  switch (tpsm) {
    case PSMCT32: return sampleSpan<PSMCT32>;
    case PSMCT24: return sampleSpan<PSMCT24>;
    case PSMCT16: return sampleSpan<PSMCT16>;
    case PSMCT16S: return sampleSpan<PSMCT16S>;
    case PSMT8: return sampleSpan<PSMT8>;
    default: return sampleSpan<PSMT4>;
  }
}

// ---------------------------------------------------------------- shading

template <bool Tex, bool Fog>
void shadeSpan(LocalMemory&, const DrawState& ds, Span& s) {
  for (int32_t i = 0; i < s.n; ++i) {
    Colour c = s.col[i];
    if (Tex) c = textureFunction(ds, unpack(s.texel[i]), c);
    if (Fog) {
      const int32_t f = clamp255(s.f[i]);
      c.r = (f * c.r + (255 - f) * ds.fogR) >> 8;
      c.g = (f * c.g + (255 - f) * ds.fogG) >> 8;
      c.b = (f * c.b + (255 - f) * ds.fogB) >> 8;
    }
    s.col[i] = c;
  }
}

SpanStage shaderFor(bool tex, bool fog) {
  if (tex) return fog ? shadeSpan<true, true> : shadeSpan<true, false>;
  return fog ? shadeSpan<false, true> : nullptr;
}

// ---------------------------------------------------------------- tests

// Alpha test and depth test; the depth write happens here, before the
// frame write, as in the per-pixel order.
template <bool Ate, uint32_t Ztst, bool ZWrite, uint32_t Zpsm>
void testSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  const uint64_t rowBase = ds.zTable.base() + ds.zTable.row(uint32_t(s.y));
  for (int32_t i = 0; i < s.n; ++i) {
    uint8_t fl = kWriteFb | kWriteAlpha;
    bool writeZ = ZWrite;
    if (Ate && !alphaPasses(ds.atst, s.col[i].a, int32_t(ds.aref))) {
      switch (ds.afail) {
        case 0: s.flags[i] = 0; continue;
        case 1: writeZ = false; break;
        case 2: fl = 0; break;
        default: writeZ = false; fl = kWriteFb; break;
      }
    }
    if (Ztst >= 2 || ZWrite) {
      const uint64_t zunit = rowBase + ds.zTable.column(uint32_t(s.x0 + i));
      const uint32_t z = s.z[i];
      if (Ztst >= 2) {
        const uint32_t zd = mem.readUnchecked(Zpsm, zunit);
        if (Ztst == 2 ? z < zd : z <= zd) {
          s.flags[i] = 0;
          continue;
        }
      }
      if (writeZ) mem.writeUnchecked(Zpsm, zunit, z);
    }
    s.flags[i] = fl;
  }
}

template <bool Ate, uint32_t Ztst, bool ZWrite>
SpanStage testerForZpsm(uint32_t zpsm) {
  switch (zpsm) {
    case PSMZ32: return testSpan<Ate, Ztst, ZWrite, PSMZ32>;
    case PSMZ24: return testSpan<Ate, Ztst, ZWrite, PSMZ24>;
    default: return testSpan<Ate, Ztst, ZWrite, PSMZ16>;
  }
}

template <bool Ate>
SpanStage testerFor(const DrawState& ds) {
  const bool zw = !ds.zmsk;
  switch (ds.ztst) {
    case 2: return zw ? testerForZpsm<Ate, 2, true>(ds.zpsm) : testerForZpsm<Ate, 2, false>(ds.zpsm);
    case 3: return zw ? testerForZpsm<Ate, 3, true>(ds.zpsm) : testerForZpsm<Ate, 3, false>(ds.zpsm);
    default: return zw ? testerForZpsm<Ate, 1, true>(ds.zpsm) : testerForZpsm<Ate, 1, false>(ds.zpsm);
  }
}

// ---------------------------------------------------------------- output

template <uint32_t Fpsm, bool Blend, bool Dither>
void outputSpan(LocalMemory& mem, const DrawState& ds, Span& s) {
  constexpr bool sixteen = Fpsm == PSMCT16;
  const uint64_t rowBase = ds.frameTable.base() + ds.frameTable.row(uint32_t(s.y));
  const int32_t* dm = ds.dimx[s.y & 3];
  uint32_t fbMask;
  if (sixteen)
    fbMask = ((ds.fbmsk >> 3) & 0x1F) | ((ds.fbmsk >> 11) & 0x1F) << 5 | ((ds.fbmsk >> 19) & 0x1F) << 10 |
             ((ds.fbmsk >> 31) & 1) << 15;
  else
    fbMask = ds.fbmsk;
  const uint32_t alphaMask = sixteen ? 0x8000u : 0xFF000000u;
  const bool maskedAlways = fbMask != 0;
  for (int32_t i = 0; i < s.n; ++i) {
    const uint8_t fl = s.flags[i];
    if (!(fl & kWriteFb)) continue;
    const int32_t x = s.x0 + i;
    const uint64_t funit = rowBase + ds.frameTable.column(uint32_t(x));
    Colour c = s.col[i];
    const bool writeAlpha = fl & kWriteAlpha;
    uint32_t old = 0;
    if (Blend || maskedAlways || !writeAlpha) old = mem.readUnchecked(Fpsm, funit);
    if (Blend && (!ds.pabe || c.a >= 0x80)) {
      Colour d;
      if (sixteen)
        d = {int32_t((old & 31) << 3), int32_t(((old >> 5) & 31) << 3), int32_t(((old >> 10) & 31) << 3),
             (old & 0x8000) ? 0x80 : 0};
      else
        d = {int32_t(old & 255), int32_t((old >> 8) & 255), int32_t((old >> 16) & 255),
             Fpsm == PSMCT24 ? 0x80 : int32_t(old >> 24)};
      const int32_t cs[3] = {c.r, c.g, c.b}, cd[3] = {d.r, d.g, d.b};
      const int32_t coef = ds.bc == 0 ? c.a : (ds.bc == 1 ? d.a : int32_t(ds.fix));
      const int32_t* sel[3] = {cs, cd, nullptr};
      static const int32_t zero[3] = {0, 0, 0};
      const int32_t* va = ds.ba == 2 ? zero : sel[ds.ba];
      const int32_t* vb = ds.bb == 2 ? zero : sel[ds.bb];
      const int32_t* vd = ds.bd == 2 ? zero : sel[ds.bd];
      c.r = (((va[0] - vb[0]) * coef) >> 7) + vd[0];
      c.g = (((va[1] - vb[1]) * coef) >> 7) + vd[1];
      c.b = (((va[2] - vb[2]) * coef) >> 7) + vd[2];
    }
    if (Dither) {
      const int32_t d = dm[x & 3];
      c.r += d;
      c.g += d;
      c.b += d;
    }
    if (ds.colclamp) {
      c.r = clamp255(c.r);
      c.g = clamp255(c.g);
      c.b = clamp255(c.b);
    } else {
      c.r &= 255;
      c.g &= 255;
      c.b &= 255;
    }
    uint32_t value, mask = fbMask;
    if (sixteen)
      value = uint32_t(c.r >> 3) | uint32_t(c.g >> 3) << 5 | uint32_t(c.b >> 3) << 10 | uint32_t(c.a >> 7 & 1) << 15;
    else
      value = uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a & 255) << 24;
    if (!writeAlpha) mask |= alphaMask;
    mem.writeUnchecked(Fpsm, funit, (old & mask) | (value & ~mask));
  }
}

template <uint32_t Fpsm>
SpanStage outputForFpsm(bool blend, bool dither) {
  if (blend) return dither ? outputSpan<Fpsm, true, true> : outputSpan<Fpsm, true, false>;
  return dither ? outputSpan<Fpsm, false, true> : outputSpan<Fpsm, false, false>;
}

SpanStage outputFor(const DrawState& ds) {
  switch (ds.fpsm) {
    case PSMCT32: return outputForFpsm<PSMCT32>(ds.blended, false);
    case PSMCT24: return outputForFpsm<PSMCT24>(ds.blended, false);
    default: return outputForFpsm<PSMCT16>(ds.blended, ds.dither);
  }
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

void chooseStages(DrawState& ds) {
  SpanStages& st = ds.stages;
  st = SpanStages();
  if (ds.scx0 > ds.scx1 || ds.scy0 > ds.scy1 || ds.ztst == 0 || !areasApart(ds)) return;
  st.sample = ds.textured ? samplerFor(ds.tpsm) : nullptr;
  st.shade = shaderFor(ds.textured, ds.fogged);
  if (ds.ate || depthUsed(ds))
    st.test = ds.ate ? testerFor<true>(ds) : testerFor<false>(ds);
  st.output = outputFor(ds);
  st.usable = true;
}

void fixLevel(const DrawState& ds, float q, Span& span) {
  span.perPixelLod = false;
  if (!ds.textured) return;
  span.level = ds.lodNeeded ? chooseLevel(ds, levelOfDetail(ds, q)) : LevelChoice{0, 0, 0, ds.mmag == 1};
}

void runSpan(LocalMemory& mem, const DrawState& ds, Span& span) {
  const SpanStages& st = ds.stages;
  if (st.sample) st.sample(mem, ds, span);
  if (st.shade) st.shade(mem, ds, span);
  if (st.test)
    st.test(mem, ds, span);
  else
    std::memset(span.flags, kWriteFb | kWriteAlpha, size_t(span.n));
  st.output(mem, ds, span);
}

}  // namespace gs
