// Internal to the GS model: the per-primitive drawing state.
#pragma once

#include <cstdint>

#include "hw/gs.h"
#include "hw/gsmem.h"

namespace gs {

inline uint64_t bits(uint64_t v, unsigned lo, unsigned n) { return (v >> lo) & ((uint64_t(1) << n) - 1); }

struct TextureLevel {
  AddressTable table;
  uint32_t width = 1, height = 1;
};

struct DrawState {
  // Primitive attributes.
  bool gouraud = false, textured = false, fogged = false, blended = false;
  uint32_t ctxIndex = 0;

  // Frame and depth buffers.
  AddressTable frameTable, zTable;
  uint32_t fpsm = 0, zpsm = 0, fbmsk = 0;
  bool zmsk = true;
  int32_t scx0 = 0, scx1 = 0, scy0 = 0, scy1 = 0;
  // Rows drawn by this copy (a band of the frame); interpolation still
  // starts from the scissored primitive, so bands give the same bytes.
  int32_t bandY0 = 0, bandY1 = kMaxCoord - 1;

  // Tests.
  bool ate = false;
  uint32_t atst = 1, aref = 0, afail = 0;
  uint32_t ztst = 1;
  bool zRead = false;

  // Blending and output.
  uint32_t ba = 0, bb = 0, bc = 0, bd = 0, fix = 0;
  bool pabe = false, colclamp = true, dither = false;
  int32_t dimx[4][4] = {};
  int32_t fogR = 0, fogG = 0, fogB = 0;

  // Texture.
  TextureLevel levels[7];
  uint32_t tpsm = 0, tcc = 0, tfx = 0, mxl = 0, mmag = 0, mmin = 0, lcm = 0, l = 0;
  float k = 0;
  uint32_t wms = 0, wmt = 0;
  uint32_t minu = 0, maxu = 0, minv = 0, maxv = 0;
  uint32_t ta0 = 0, ta1 = 0;
  bool aem = false;
  const uint32_t* clut = nullptr;
  uint32_t csa = 0;

  // Untextured, untested, unblended 32-bit writes: the direct path.
  bool direct = false;
  // The same with one texture level whose filter does not depend on the LOD.
  bool directTextured = false;
  // Whether the level of detail has to be computed per pixel.
  bool lodNeeded = true;

  // Key of what the state was built from.
  bool valid = false;
  uint64_t attr = 0;
};

}  // namespace gs
