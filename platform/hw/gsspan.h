// Internal to the GS model: the span pipeline. The rasteriser hands over a
// run of pixels of one row with their interpolated attributes; the stages
// chosen for the drawing state take the whole run through texturing,
// shading, the tests and the write, each stage a loop of its own.
#pragma once

#include <cstdint>

#include "hw/gspixel.h"

namespace gs {

constexpr int32_t kSpanMax = 256;

// Per-pixel flags between the test and output stages.
enum : uint8_t { kWriteFb = 1, kWriteAlpha = 2 };

struct Span {
  int32_t x0 = 0, y = 0, n = 0;
  // Texture level when the level of detail is the same for every pixel of
  // the primitive (perPixelLod false).
  bool perPixelLod = false;
  LevelChoice level = {0, 0, 0, false};
  // Inputs: colour, depth (clamped to the depth format), fog, texture
  // coordinates; only those the state uses are filled.
  Colour col[kSpanMax];
  uint32_t z[kSpanMax];
  int32_t f[kSpanMax];
  float u[kSpanMax], v[kSpanMax], q[kSpanMax];
  // Between stages.
  uint32_t texel[kSpanMax];
  uint8_t flags[kSpanMax];
};

// Largest depth value of the state's depth format.
inline uint64_t depthMax(const DrawState& ds) {
  return ds.zpsm == PSMZ32 ? 0xFFFFFFFFull : (ds.zpsm == PSMZ24 ? 0xFFFFFFull : 0xFFFFull);
}

// Whether the state reads or writes depth at all.
inline bool depthUsed(const DrawState& ds) { return ds.zRead || !ds.zmsk; }

// The span through the state's stages (ds.stages.usable must hold).
void runSpan(LocalMemory& mem, const DrawState& ds, Span& span);

// The texture level choice of a primitive whose q is the same everywhere.
void fixLevel(const DrawState& ds, float q, Span& span);

}  // namespace gs
