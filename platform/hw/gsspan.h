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

struct DecodedLevel;

// Texel addresses of a sprite's columns and of its current row, so that a
// sprite samples its texture walking row by row.
struct TexelWalk {
  int32_t first = 0;  // x of column 0
  // Column address parts of each column's two texels, or with decoded rows
  // their positions in row0/row1.
  uint32_t c0[kMaxCoord], c1[kMaxCoord];
  uint8_t wu[kMaxCoord];
  uint64_t r0 = 0, r1 = 0;  // with the level's base
  uint32_t wv = 0;
  // Decoded rows: texels lo..hi of the two rows, decoded once a row (a row
  // already in a buffer is kept), or, with level, the rows of the level
  // the drawing thread keeps decoded (row0/row1 at their texel 0).
  bool decoded = false;
  int32_t lo = 0, hi = -1;
  DecodedLevel* level = nullptr;
  // Whether each column's second texel follows its first in the decoded
  // row (c1 = c0 + 1), and whether besides the columns step one texel.
  bool pairs = false, unit = false;
  const uint32_t* row0 = nullptr;
  const uint32_t* row1 = nullptr;
  uint64_t held[2] = {~uint64_t(0), ~uint64_t(0)};  // row addresses in rows[]
  uint32_t rows[2][kMaxCoord];
};

struct Span {
  int32_t x0 = 0, y = 0, n = 0;
  const TexelWalk* walk = nullptr;
  // The primitive's texture levels decoded (bit i of looked: decoded[i]
  // looked up, null where it is not to be had): a span is one primitive's.
  uint32_t looked = 0;
  DecodedLevel* decoded[7];
  // The smallest and largest v of the pixels, once vKnown.
  bool vKnown = false;
  // Levels whose rows the pixels read are decoded: bit i for level i
  // sampled nearest, bit 8 + i bilinear (which reads those rows and more).
  // Reset with vKnown.
  uint16_t rowsReady = 0;
  float vLow = 0, vHigh = 0;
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

// The span through the state's stages (ds.stages.usable must hold), with
// the given sampling stage.
void runSpan(LocalMemory& mem, const DrawState& ds, Span& span, SpanStage sample);

// Asks for the cache lines of the frame and depth pixels (x0..x0+n-1, y)
// ahead of the stages that read them.
void prefetchPixels(const LocalMemory& mem, const DrawState& ds, int32_t y, int32_t x0, int32_t n);

// Sprite fast paths.
// One colour and depth over the rectangle with nothing per pixel but the
// dither: false (nothing drawn) when the state needs more.
bool fillSprite(LocalMemory& mem, const DrawState& ds, Colour c, int32_t f, uint32_t z, int32_t x0, int32_t x1,
                int32_t y0, int32_t y1);
// Whether the state stores each pixel's texel as it is sampled for a
// primitive of colour c: a 32-bit frame, no mask, the texture's colour and
// alpha as they are (decal, or modulated by 0x80 in every channel),
// nothing between.
bool storesTexels(const DrawState& ds, const Colour& c);
// Values of pixels x0..x0+n-1 of row y of the state's 32-bit frame.
void storeRow32(LocalMemory& mem, const DrawState& ds, int32_t y, int32_t x0, int32_t n, const uint32_t* values);

// A bilinear sprite's texture rows filtered along u once each (the first
// step of the bilinear filter, for all its columns), so that its pixel rows
// only mix two of them.
struct FilteredRows {
  uint64_t held[2] = {~uint64_t(0), ~uint64_t(0)};  // addresses of the rows in rows[]
  const uint32_t* row0 = nullptr;
  const uint32_t* row1 = nullptr;
  uint32_t rows[2][kMaxCoord];
};
// Rows r0 and r1 of walk w (decoded, linear; walkRow done) for columns
// 0..n-1, filtering only rows not held already.
void filterRows(const TexelWalk& w, int32_t n, FilteredRows& f);
// The texels of columns k0..k0+n-1 of the current row into out.
void mixRows(const TexelWalk& w, const FilteredRows& f, int32_t k0, int32_t n, uint32_t* out);

// Whether a sprite whose texels lie in `columns` columns of a level `width`
// texels wide reads the rows it samples whole (decoded from the level the
// drawing thread keeps); else it reads only those columns.
inline bool walkReadsWholeRows(uint32_t width, int32_t columns) { return int32_t(width) <= 2 * columns; }

// Column addresses for texture coordinates u of columns first.., and the
// row's for v; the sampling stage that reads them (level choice c must not
// mix two levels).
void walkColumns(const DrawState& ds, const LevelChoice& c, const float* u, int32_t first, int32_t n, TexelWalk& w);
void walkRow(const LocalMemory& mem, const DrawState& ds, const LevelChoice& c, float v, TexelWalk& w);
SpanStage walkSampler(const DrawState& ds, const LevelChoice& c, const TexelWalk& w);

// The texture level choice of a primitive whose q is the same everywhere.
void fixLevel(const DrawState& ds, float q, Span& span);

}  // namespace gs
