// What the VU1 microcode bodies share: the data-memory map they read and
// write, and small helpers over the VU model (checked vector loads and
// stores, the output double buffer, GIF vertex words).
#pragma once

#include <cstring>

#include "drawps2/gspacket.h"
#include "drawps2/vucode.h"
#include "hw/vu.h"
#include "hw/vuvec.h"
#include "utils/types.h"

namespace Draw {
namespace vu1 {

using hw::Vf4;

// Absolute addresses (quadwords).
enum : u32 {
  TAG_FIRST = 0,        // primitive GIF tag, first pass (context 1)
  TAG_SECOND = 1,       // second pass (context 2)
  TAG_FAN_FIRST = 2,    // clipped polygons
  TAG_FAN_SECOND = 3,
  MAT_EMISSIVE = 4,
  MAT_AMBIENT = 5,
  MAT_DIFFUSE = 6,
  MAT_SPECULAR = 7,
  MAT_POWER = 8,        // z (1 - e) x bits(1.0), w e
  NOCLIP_ENTRIES = 9,   // x indexed, z non-indexed
  CLIP_ENTRIES = 10,    // x indexed, y set flag, z non-indexed, w batch needs clipping
  CLIPPER = 11,         // x clip flags, y polygon clipper, z line clipper
  SCENE_COLOUR = 12,    // fog colour / 256 (the scene's ambient colour), w fog end
  FOG = 13,             // start^2, end^2, 1 / (end - start), -start
  GUARD = 14,           // 1 / sx, 1 / sy, sx, sy
  TEXTURE_MATRIX = 15,  // rows 0, 1 and 3 used
  MODEL_CLIP = 19,      // view, then the draw's model-to-clip matrix
  PROJECTION = 23,
  VIEWPORT = 27,
  MODEL_EYE = 31,       // unpacked positions to eye space
  LIGHT_COUNTS = 35,
  LIGHTS = 36,
  NORMAL_EYE = 68,      // unpacked normals to eye space (affine, four rows)
  CLIP_STATE = 72,      // x crossing primitives, y indices a primitive, z indexed, w winding kept
  PER_MODEL = 73,       // y mipmap level-of-detail offset
  TEXSTATE_FIRST = 74,
  TEXSTATE_SECOND = 80,
  OUTPUT_A = 86,        // {348, 338, write pointer, kick flag}
  OUTPUT_B = 87,        // {686, 169, batch output, current buffer}
  OUTPUT_START = 348,
  OUTPUT_END = 1024,
  OUTPUT_QWORDS = 338,
};

// Relative to the input buffer (TOP).
enum : u32 {
  IN_HEADER = 0,   // {primitives, vertices, -, colours}, {u bias, v bias, -, index address}, box min, box max, cone
  IN_VERTICES = 5,
  IN_INDICES = 109,
  MAX_VERTICES = 31,
};
// Quadwords of vertex i from TOP + IN_VERTICES: colour (after the colour
// stages x clip flags, z clip w, w fog), normal and v (then clip x y z and
// v), position and u, final colour.
enum : u32 { V_COLOUR = 0, V_NORMAL = 1, V_POSITION = 2, V_FINAL = 3 };

// Lighting scratch in the batch's output buffer, per vertex.
enum : u32 { S_EYE = 0, S_NORMAL = 1, S_VIEWER = 2, S_DIFFUSE = 3, S_SPECULAR = 4, S_OVERRIDE = 5, S_QWORDS = 6 };

// VI registers the lighting and primitive programs keep between stages.
enum : int { VI_CULL = 1, VI_PASS = 2, VI_LIGHTS_ON = 3, VI_OVERRIDES = 8 };
// VF registers: the view matrix, from set_model_matrix to setup_vu_lights.
enum : int { VF_VIEW = 20 };

inline Vf4 load(hw::Vu& vu, u32 a) { return hw::vuLoad4(vu.word(a)); }
// A quadword a stage of this program stored (already clean).
inline Vf4 loadOwn(hw::Vu& vu, u32 a) { return hw::vuLoadRaw4(vu.word(a)); }
inline void store(hw::Vu& vu, u32 a, Vf4 v) { hw::vuStore4(vu.word(a), v); }
inline void loadMatrix(hw::Vu& vu, u32 a, Vf4 m[4]) {
  vu.check(a, 4, "matrix");
  for (u32 i = 0; i < 4; ++i) m[i] = load(vu, a + i);
}
inline void storeMatrix(hw::Vu& vu, u32 a, const Vf4 m[4]) {
  vu.check(a, 4, "matrix");
  for (u32 i = 0; i < 4; ++i) store(vu, a + i, m[i]);
}
// a x b, row vectors.
inline void multiply(const Vf4 a[4], const Vf4 b[4], Vf4 out[4]) {
  Vf4 r[4];
  for (u32 i = 0; i < 4; ++i) r[i] = hw::vuTransform4(a[i], b);
  for (u32 i = 0; i < 4; ++i) out[i] = r[i];
}
inline Vf4 xyz(Vf4 v, float w) { return Vf4{v[0], v[1], v[2], w}; }

// The header of the batch at TOP.
inline u32 batchVertices(hw::Vu& vu) { return vu.word(vu.top() + IN_HEADER)[1]; }
inline u32 batchPrimitives(hw::Vu& vu) { return vu.word(vu.top() + IN_HEADER)[0]; }
inline u32 vertexAddress(hw::Vu& vu, u32 i, u32 part) { return vu.top() + IN_VERTICES + 4 * i + part; }
// Checks that n vertices lie in data memory.
inline void checkVertices(hw::Vu& vu, u32 n, const char* what) { vu.check(vu.top() + IN_VERTICES, 4 * n, what); }

// The output buffer of the current batch.
inline u32 outputBuffer(hw::Vu& vu) { return vu.word(OUTPUT_B)[3]; }
// After a kick: the other buffer becomes current.
inline void switchOutput(hw::Vu& vu) {
  u32* a = vu.word(OUTPUT_A);
  u32* b = vu.word(OUTPUT_B);
  if (a[3] == 0) {
    a[3] = 1;
    b[3] = b[0];
  } else {
    a[3] = 0;
    b[3] = a[0];
  }
}

// A GIF tag quadword from a template with NLOOP and EOP replaced.
inline void writeTag(u32* q, const u32* tmpl, u32 nloop, bool eop) {
  std::memcpy(q, tmpl, 16);
  q[0] = (q[0] & ~0xFFFFu) | (nloop & 0x7FFF) | (eop ? 0x8000u : 0);
}
inline bool tagTextured(const u32* tag) { return (tag[1] >> 15 >> 4) & 1; }

// One vertex of a GIF packet in the ST, RGBAQ, XYZF2 order.
struct GsVertex {
  float s, t, q;
  s32 r, g, b, a;
  u32 x, y, z, f;
};
inline void writeVertex(u32* q, const GsVertex& v) {
  std::memcpy(&q[0], &v.s, 4);
  std::memcpy(&q[1], &v.t, 4);
  std::memcpy(&q[2], &v.q, 4);
  q[3] = 0;
  q[4] = (u32)v.r;
  q[5] = (u32)v.g;
  q[6] = (u32)v.b;
  q[7] = (u32)v.a;
  q[8] = v.x;
  q[9] = v.y;
  q[10] = v.z << 4;
  q[11] = v.f << 4;
}

// The projection of a clip-space point through the viewport matrix: the
// GS's 12.4 x and y, 24-bit z, and 1 / w.
struct Screen {
  u32 x, y, z;
  float q;
};
inline u32 clampField(s32 v, s32 hi) { return v < 0 ? 0 : v > hi ? (u32)hi : (u32)v; }
// clampField on four lanes.
inline hw::Vi4 clampFields(hw::Vi4 v, hw::Vi4 hi) {
  v &= v >= 0;
  const hw::Vi4 over = v > hi;
  return (v & ~over) | (hi & over);
}
inline Screen project(Vf4 clip, const Vf4 viewport[4]) {
  // vuDiv1(1, w) without its zero-divisor branch: 1 / +-0 is an infinity
  // of the divisor's sign, which cleans to the largest float of that sign.
  const float q = hw::vuClean1(1.0f / hw::vuClean1(clip[3]));
  const Vf4 ndc = hw::vuMul4(xyz(clip, 1.0f), Vf4{q, q, q, 1.0f});
  const Vf4 s = hw::vuTransform4(ndc, viewport);
  // x and y to the nearest sixteenth of a pixel, z whole.
  const hw::Vi4 k = clampFields(
      hw::vuFtoi4(hw::vuMul4(hw::vuAdd4(s, Vf4{1.0f / 32, 1.0f / 32, 0, 0}), Vf4{16, 16, 1, 1}), 0),
      hw::Vi4{0xFFFF, 0xFFFF, 0xFFFFFF, 0});
  return Screen{(u32)k[0], (u32)k[1], (u32)k[2], q};
}
// A colour and fog in GS units: RGBA 0-255 (rounded to the nearest) and F
// 0-255.
inline void gsColour(Vf4 colour, float fog, GsVertex& v) {
  const hw::Vi4 c = clampFields(hw::vuFtoi4(hw::vuAdd4(colour, Vf4{0.5f, 0.5f, 0.5f, 0.5f}), 0), hw::Vi4{255, 255, 255, 255});
  v.r = c[0];
  v.g = c[1];
  v.b = c[2];
  v.a = c[3];
  v.f = clampField(hw::vuFtoi1(fog, 0), 255);
}

}  // namespace vu1
}  // namespace Draw
