// The VU1 particle programs: each particle of a particle packet becomes a
// camera-facing square, its half side the particle's radius, turned by its
// rotation pair, textured with its rectangle and drawn in its colour (GS
// units already); particles whose centre lies outside the guard volume are
// left out. The fog variant fogs each square by its centre's depth. The
// packet takes the whole output area (both buffers).
#include <cstring>

#include "drawps2/vu1stage.h"

namespace Draw {
namespace vu1 {

namespace {

using hw::Vu;
using hw::VuStep;
using namespace hw;

enum : u32 { PARTICLES_MAX = 27, TEXSTATE_QWORDS = 6 };

bool insideGuard(Vf4 c, Vf4 guard) {
  const float w = c[3], gx = vuMul1(guard[2], w), gy = vuMul1(guard[3], w);
  return w > 0.0f && c[0] <= gx && c[0] >= -gx && c[1] <= gy && c[1] >= -gy && c[2] <= w && c[2] >= -w;
}

VuStep particles(Vu& vu, bool fogged) {
  const u32 top = vu.top();
  u32 count = vu.word(top)[0] & 0xFFFF;
  if (count > PARTICLES_MAX) count = PARTICLES_MAX;
  vu.check(top + 1, 4 * count, "particle input");
  vu.check(OUTPUT_START, OUTPUT_END - OUTPUT_START, "particle output");
  Vf4 eye[4], projection[4], viewport[4];
  loadMatrix(vu, MODEL_CLIP, eye);
  loadMatrix(vu, PROJECTION, projection);
  loadMatrix(vu, VIEWPORT, viewport);
  const Vf4 guard = load(vu, GUARD);
  const float fogEnd = load(vu, SCENE_COLOUR)[3], fogInverse = load(vu, FOG)[2];
  // The texture state first, as part of the packet.
  u32 at = OUTPUT_START;
  std::memcpy(vu.word(at), vu.word(TEXSTATE_FIRST), TEXSTATE_QWORDS * 16);
  vu.word(at)[0] &= ~0x8000u;
  u32 lastTag = at;
  at += TEXSTATE_QWORDS;
  const u32* tmpl = vu.word(TAG_FIRST);
  for (u32 i = 0; i < count; ++i) {
    const u32 in = top + 1 + 4 * i;
    const Vf4 centre = load(vu, in), rect = load(vu, in + 1), turn = load(vu, in + 3);
    const u32* c = vu.word(in + 2);
    const Vf4 e = vuTransform4(xyz(centre, 1.0f), eye);
    const Vf4 clip = vuTransform4(e, projection);
    if (!insideGuard(clip, guard)) continue;
    const float r = centre[3], s = turn[0], co = turn[1];
    float fog = 255.0f;
    if (fogged) {
      const float depth = e[2] < 0.0f ? -e[2] : e[2];
      float f = vuMul1(vuSub1(fogEnd, depth), fogInverse);
      fog = vuMul1(f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f, 255.0f);
    }
    writeTag(vu.word(at), tmpl, 4, false);
    lastTag = at++;
    // Top left, top right, bottom left, bottom right.
    const float corners[4][2] = {{-r, r}, {r, r}, {-r, -r}, {r, -r}};
    const float uv[4][2] = {{rect[0], rect[1]}, {rect[2], rect[1]}, {rect[0], rect[3]}, {rect[2], rect[3]}};
    for (u32 k = 0; k < 4; ++k) {
      const float ox = corners[k][0], oy = corners[k][1];
      const float dx = vuSub1(vuMul1(co, ox), vuMul1(s, oy)), dy = vuAdd1(vuMul1(s, ox), vuMul1(co, oy));
      const Vf4 p = vuMadd4(vuMadd4(clip, projection[0], vuSplat(dx)), projection[1], vuSplat(dy));
      const Screen sc = project(p, viewport);
      GsVertex v;
      v.s = vuMul1(uv[k][0], sc.q);
      v.t = vuMul1(uv[k][1], sc.q);
      v.q = sc.q;
      gsColour(Vf4{(float)(c[2] & 0xFF), (float)(c[1] & 0xFF), (float)(c[0] & 0xFF), (float)(c[3] & 0xFF)}, fog, v);
      v.x = sc.x;
      v.y = sc.y;
      v.z = sc.z;
      writeVertex(vu.word(at), v);
      at += 3;
    }
  }
  vu.word(lastTag)[0] |= 0x8000u;
  vu.xgkick(OUTPUT_START);
  switchOutput(vu);
  return VuStep::end();
}

VuStep particlesPlain(Vu& vu) { return particles(vu, false); }
VuStep particlesFogged(Vu& vu) { return particles(vu, true); }

struct Registrar {
  Registrar() {
    ps2RegisterStage("particlepipe_fullbuffer", particlesPlain);
    ps2RegisterStage("particlepipe_fog_fullbuffer", particlesFogged);
  }
} g_registrar;

}  // namespace
}  // namespace vu1
}  // namespace Draw
