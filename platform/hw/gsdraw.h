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

struct DrawState;
struct Span;
using SpanStage = void (*)(LocalMemory& mem, const DrawState& ds, Span& span);

struct SpanStages {
  SpanStage sample = nullptr, shade = nullptr, test = nullptr, output = nullptr;
  // Whether the state can take the span pipeline at all (otherwise each
  // pixel goes through the reference pipeline).
  bool usable = false;
  // The stages are the AVX2 path's.
  bool wide = false;
  // Plain Gouraud rows four at a time in 512-bit steps (the AVX-512 path).
  bool wide16 = false;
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
  // The scissor's first row as the register gives it. Attributes step from
  // it, so a copy whose scissor is narrowed to some rows draws exactly those
  // rows of the whole primitive.
  int32_t rowOrigin = 0;

  // Tests.
  bool ate = false;
  uint32_t atst = 1, aref = 0, afail = 0;
  uint32_t ztst = 1;
  bool alphaPass[256] = {};  // the alpha test's answer for each alpha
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
  // What texels decoded for earlier primitives are kept by (gsspan.cpp):
  // the texture's bytes stay while the epoch does, the CLUT while its key
  // does. Both are unique across models; 0: nothing is kept.
  uint64_t texEpoch = 0, clutKey = 0;

  // Untextured, untested, unblended 32-bit writes: the direct path.
  bool direct = false;
  // The same with one texture level whose filter does not depend on the LOD.
  bool directTextured = false;
  // Whether the level of detail has to be computed per pixel.
  bool lodNeeded = true;

  // The span pipeline's stages for this state (gsspan.cpp).
  SpanStages stages;

  // Key of what the state was built from.
  bool valid = false;
  uint64_t attr = 0;
  static constexpr int kStateKeyWords = 17;
  uint64_t key[kStateKeyWords] = {};
  bool keyed = false;
};

// Picks the span stages for a prepared state.
void chooseStages(DrawState& ds);

// Every primitive through the per-pixel reference pipeline (tests compare
// the two); off by default.
void setReferencePipeline(bool on);
bool referencePipeline();

// The span pipeline's code paths for the host's processor, all giving the
// same bytes: the baseline, eight pixels at a time where the processor
// has AVX2, and the AVX2 path with plain rows four at a time in 512-bit
// steps where the processor and the system have AVX-512 (F, BW, VL, VBMI). The
// best the processor has is taken unless ZY_GS_CODE_PATH ("baseline",
// "avx2" or "avx512") names another; drawing states take the path in force
// when they are prepared.
enum class CodePath { kBaseline, kAvx2, kAvx512 };
bool codePathAvailable(CodePath path);
// False (nothing changed) for a path the processor lacks.
bool setCodePath(CodePath path);
CodePath codePath();

}  // namespace gs
