// The GS model's rasteriser and pixel pipeline.
#include "hw/gsdraw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace gs {

namespace {

using ull = unsigned long long;

struct Colour {
  int32_t r, g, b, a;
};

int32_t clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

bool isFramePsm(uint32_t p) { return p == PSMCT32 || p == PSMCT24 || p == PSMCT16 || p == PSMCT16S; }
bool isZPsm(uint32_t p) { return p == PSMZ32 || p == PSMZ24 || p == PSMZ16 || p == PSMZ16S; }
bool isTexPsm(uint32_t p) { return isFramePsm(p) || p == PSMT8 || p == PSMT4; }
bool is16(uint32_t p) { return p == PSMCT16 || p == PSMCT16S; }

void checkRect(const AddressTable& t, const char* what, uint64_t value, uint32_t x0, uint32_t x1, uint32_t y0,
               uint32_t y1) {
  if (x1 < x0 || y1 < y0) return;
  const uint64_t end = t.endByte(x0, x1 - x0 + 1, y0, y1 - y0 + 1);
  if (end > kMemBytes)
    fail("GS: %s=0x%016llx: area (%u,%u)-(%u,%u) in %s reaches byte 0x%llx, past local memory", what, (ull)value, x0,
         y0, x1, y1, psmName(t.psm()), (ull)end);
}

// Texels as packed words: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
uint32_t decodeTexel(const DrawState& ds, uint32_t v) {
  switch (ds.tpsm) {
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

Colour unpack(uint32_t v) {
  return {int32_t(v & 255), int32_t((v >> 8) & 255), int32_t((v >> 16) & 255), int32_t(v >> 24)};
}

int32_t wrap(uint32_t mode, int32_t i, int32_t size) {
  if (mode == 0) return i & (size - 1);
  return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

uint32_t fetch(const LocalMemory& mem, const DrawState& ds, const TextureLevel& lv, int32_t ix, int32_t iy) {
  ix = wrap(ds.wms, ix, int32_t(lv.width));
  iy = wrap(ds.wmt, iy, int32_t(lv.height));
  return decodeTexel(ds, mem.readUnchecked(ds.tpsm, lv.table.unit(uint32_t(ix), uint32_t(iy))));
}

// floor(x * 256) for x * 256 above -2^32, without a library call.
int64_t floorFixed(double x) {
  const double big = 4294967296.0;
  return int64_t(x * 256.0 + big) - int64_t(big);
}

// Weighted mix of two packed texels, w in 0-256 towards b; two channels per
// multiplication.
uint32_t lerpPacked(uint32_t a, uint32_t b, uint32_t w) {
  const uint32_t iw = 256 - w;
  const uint32_t rb = (((a & 0x00FF00FFu) * iw + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  const uint32_t ga = ((((a >> 8) & 0x00FF00FFu) * iw + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  return rb | ga << 8;
}

uint32_t filterLevel(const LocalMemory& mem, const DrawState& ds, uint32_t level, float u, float v, bool linear) {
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

uint32_t sampleTexture(const LocalMemory& mem, const DrawState& ds, float u, float v, float q) {
  float lod = ds.k;
  if (!ds.lodNeeded) return filterLevel(mem, ds, 0, u, v, ds.mmag == 1);
  if (!ds.lcm) lod += std::log2(1.0f / std::fabs(q)) * float(1u << ds.l);
  if (lod <= 0 || (ds.mxl == 0 && ds.mmin < 2)) {
    const bool linear = lod <= 0 ? ds.mmag == 1 : ds.mmin == 1;
    return filterLevel(mem, ds, 0, u, v, linear);
  }
  const bool linearTexels = ds.mmin == 1 || ds.mmin == 4 || ds.mmin == 5;
  if (ds.mmin < 2) return filterLevel(mem, ds, 0, u, v, linearTexels);
  const float maxLevel = float(ds.mxl);
  if (ds.mmin == 2 || ds.mmin == 4) {
    float l = std::floor(lod + 0.5f);
    l = l > maxLevel ? maxLevel : l;
    return filterLevel(mem, ds, uint32_t(l), u, v, linearTexels);
  }
  // Linear between the two nearest levels.
  float l0 = std::floor(lod);
  float frac = lod - l0;
  if (l0 >= maxLevel) {
    l0 = maxLevel;
    frac = 0;
  }
  const uint32_t c0 = filterLevel(mem, ds, uint32_t(l0), u, v, linearTexels);
  if (frac == 0) return c0;
  const uint32_t c1 = filterLevel(mem, ds, uint32_t(l0) + 1, u, v, linearTexels);
  return lerpPacked(c0, c1, uint32_t(frac * 256.0f + 0.5f));
}

Colour textureFunction(const DrawState& ds, const Colour& t, const Colour& f) {
  if (ds.tfx == 1) return {t.r, t.g, t.b, ds.tcc ? t.a : f.a};
  return {clamp255((t.r * f.r) >> 7), clamp255((t.g * f.g) >> 7), clamp255((t.b * f.b) >> 7),
          ds.tcc ? clamp255((t.a * f.a) >> 7) : f.a};
}

bool alphaPasses(uint32_t atst, int32_t a, int32_t ref) {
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

// One fragment through tests, blending and the write to the frame buffer.
void plot(LocalMemory& mem, const DrawState& ds, int32_t x, int32_t y, uint64_t z, Colour c, int32_t f,
          bool textured, float u, float v, float q) {
  if (ds.direct) {
    mem.write32Unchecked(ds.frameTable.unit(uint32_t(x), uint32_t(y)),
                         uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24);
    return;
  }
  if (ds.directTextured) {
    c = textureFunction(ds, unpack(filterLevel(mem, ds, 0, u, v, ds.mmag == 1)), c);
    mem.write32Unchecked(ds.frameTable.unit(uint32_t(x), uint32_t(y)),
                         uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24);
    return;
  }
  if (textured) c = textureFunction(ds, unpack(sampleTexture(mem, ds, u, v, q)), c);
  if (ds.fogged) {
    f = clamp255(f);
    c.r = (f * c.r + (255 - f) * ds.fogR) >> 8;
    c.g = (f * c.g + (255 - f) * ds.fogG) >> 8;
    c.b = (f * c.b + (255 - f) * ds.fogB) >> 8;
  }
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
    const uint64_t zmax = ds.zpsm == PSMZ32 ? 0xFFFFFFFFull : (ds.zpsm == PSMZ24 ? 0xFFFFFFull : 0xFFFFull);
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
  if (ds.blended && (!ds.pabe || c.a >= 0x80)) {
    Colour d;
    if (is16(ds.fpsm))
      d = {int32_t((old & 31) << 3), int32_t(((old >> 5) & 31) << 3), int32_t(((old >> 10) & 31) << 3),
           (old & 0x8000) ? 0x80 : 0};
    else
      d = {int32_t(old & 255), int32_t((old >> 8) & 255), int32_t((old >> 16) & 255),
           ds.fpsm == PSMCT24 ? 0x80 : int32_t(old >> 24)};
    const int32_t cs[3] = {c.r, c.g, c.b}, cd[3] = {d.r, d.g, d.b};
    const int32_t coef = ds.bc == 0 ? c.a : (ds.bc == 1 ? d.a : int32_t(ds.fix));
    int32_t out[3];
    for (int i = 0; i < 3; ++i) {
      const int32_t va = ds.ba == 0 ? cs[i] : (ds.ba == 1 ? cd[i] : 0);
      const int32_t vb = ds.bb == 0 ? cs[i] : (ds.bb == 1 ? cd[i] : 0);
      const int32_t vd = ds.bd == 0 ? cs[i] : (ds.bd == 1 ? cd[i] : 0);
      out[i] = (((va - vb) * coef) >> 7) + vd;
    }
    c.r = out[0];
    c.g = out[1];
    c.b = out[2];
  }
  if (ds.dither) {
    const int32_t dm = ds.dimx[y & 3][x & 3];
    c.r += dm;
    c.g += dm;
    c.b += dm;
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
  uint32_t value, mask;
  if (is16(ds.fpsm)) {
    value = uint32_t(c.r >> 3) | uint32_t(c.g >> 3) << 5 | uint32_t(c.b >> 3) << 10 | uint32_t(c.a >> 7 & 1) << 15;
    mask = ((ds.fbmsk >> 3) & 0x1F) | ((ds.fbmsk >> 11) & 0x1F) << 5 | ((ds.fbmsk >> 19) & 0x1F) << 10 |
           ((ds.fbmsk >> 31) & 1) << 15;
    if (!writeAlpha) mask |= 0x8000;
  } else {
    value = uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a & 255) << 24;
    mask = ds.fbmsk;
    if (!writeAlpha) mask |= 0xFF000000u;
  }
  mem.writeUnchecked(ds.fpsm, funit, (old & mask) | (value & ~mask));
}

int32_t ceil16(int32_t v) { return (v + 15) >> 4; }

}  // namespace

void Gs::prepare(DrawState& ds, uint64_t attr) {
  ds.attr = attr;
  ds.valid = true;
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
  if (!ds.textured) return;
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
}

void Gs::drawTriangle(DrawState& ds, const Vertex& a, const Vertex& b0, const Vertex& c0) {
  const Vertex* v[3] = {&a, &b0, &c0};
  const Vertex& last = c0;
  int64_t area = int64_t(b0.x - a.x) * (c0.y - a.y) - int64_t(b0.y - a.y) * (c0.x - a.x);
  if (area == 0) return;
  if (area < 0) {
    v[1] = &c0;
    v[2] = &b0;
    area = -area;
  }
  const int32_t x[3] = {v[0]->x, v[1]->x, v[2]->x}, y[3] = {v[0]->y, v[1]->y, v[2]->y};
  int32_t minx = ceil16(std::min({x[0], x[1], x[2]})), maxx = (std::max({x[0], x[1], x[2]})) >> 4;
  int32_t miny = ceil16(std::min({y[0], y[1], y[2]})), maxy = (std::max({y[0], y[1], y[2]})) >> 4;
  minx = std::max(minx, ds.scx0);
  maxx = std::min(maxx, ds.scx1);
  miny = std::max(miny, ds.scy0);
  maxy = std::min(maxy, ds.scy1);
  if (minx > maxx || miny > maxy) return;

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
  const double fx0 = x[0] / 16.0, fy0 = y[0] / 16.0;
  const double x1 = (x[1] - x[0]) / 16.0, y1 = (y[1] - y[0]) / 16.0;
  const double x2 = (x[2] - x[0]) / 16.0, y2 = (y[2] - y[0]) / 16.0;
  const double det = x1 * y2 - x2 * y1;
  struct Plane {
    double start, dx, dy;
  };
  auto plane = [&](double a0, double a1, double a2) {
    Plane p;
    p.dx = ((a1 - a0) * y2 - (a2 - a0) * y1) / det;
    p.dy = ((a2 - a0) * x1 - (a1 - a0) * x2) / det;
    p.start = a0 + p.dx * (minx - fx0) + p.dy * (miny - fy0);
    return p;
  };
  enum { R, G, B, A, Z, F, S, T, Q, N };
  Plane pl[N];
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
  pl[Z] = plane(v[0]->z, v[1]->z, v[2]->z);
  pl[F] = plane(v[0]->f, v[1]->f, v[2]->f);
  if (tex) {
    pl[S] = plane(v[0]->s, v[1]->s, v[2]->s);
    pl[T] = plane(v[0]->t, v[1]->t, v[2]->t);
    pl[Q] = plane(v[0]->q, v[1]->q, v[2]->q);
  }
  const int nAttr = tex ? N : F + 1;
  for (int32_t py = std::max(miny, ds.bandY0), lastRow = std::min(maxy, ds.bandY1); py <= lastRow; ++py) {
    const int32_t row = py - miny;
    // The row's span: where all three edge functions are non-negative.
    int64_t lo = 0, hi = maxx - minx;
    for (int i = 0; i < 3; ++i) {
      const int64_t e = e0[i] + stepY[i] * row, sx = stepX[i];
      if (sx > 0) {
        const int64_t need = e >= 0 ? 0 : (-e + sx - 1) / sx;  // first px with e + sx * n >= 0
        lo = std::max(lo, need);
      } else if (sx < 0) {
        if (e < 0) {
          hi = -1;
          break;
        }
        hi = std::min(hi, e / -sx);  // last px with e + sx * n >= 0
      } else if (e < 0) {
        hi = -1;
        break;
      }
    }
    if (lo > hi) continue;
    double at[N];
    for (int i = 0; i < nAttr; ++i) at[i] = pl[i].start + pl[i].dy * row + pl[i].dx * double(lo);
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
      for (int i = 0; i < nAttr; ++i) at[i] += pl[i].dx;
    }
  }
}

void Gs::drawSprite(DrawState& ds, const Vertex& a, const Vertex& b) {
  const int32_t xa = std::min(a.x, b.x), xb = std::max(a.x, b.x);
  const int32_t ya = std::min(a.y, b.y), yb = std::max(a.y, b.y);
  const int32_t minx = std::max(ceil16(xa), ds.scx0), maxx = std::min(ceil16(xb) - 1, ds.scx1);
  const int32_t miny = std::max(ceil16(ya), ds.scy0), maxy = std::min(ceil16(yb) - 1, ds.scy1);
  if (minx > maxx || miny > maxy) return;
  const Colour col = {b.r, b.g, b.b, b.a};
  // Texture coordinates run along x for S and along y for T.
  const double ua = a.s / a.q, ub = b.s / b.q, va = a.t / a.q, vb = b.t / b.q;
  const double du = a.x != b.x ? (ub - ua) * 16.0 / (b.x - a.x) : 0;
  const double dv = a.y != b.y ? (vb - va) * 16.0 / (b.y - a.y) : 0;
  const double u0 = ua + du * (minx - a.x / 16.0), v0 = va + dv * (miny - a.y / 16.0);
  for (int32_t py = std::max(miny, ds.bandY0), lastRow = std::min(maxy, ds.bandY1); py <= lastRow; ++py) {
    const float v = float(v0 + dv * (py - miny));
    for (int32_t px = minx; px <= maxx; ++px) {
      const float u = float(u0 + du * (px - minx));
      plot(mem_, ds, px, py, b.z, col, b.f, ds.textured, u, v, b.q);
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
    if (py < ds.bandY0 || py > ds.bandY1) continue;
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
