// The VU0 skinning program, called from macro mode once per vertex: the
// source record in VF1-VF3 (position and u, normal and v, the three largest
// weights and the four bone slots), the bone matrices in data memory from
// address 0, the quantisation block in VF28-VF31. Each vertex blends its
// bones' matrices, moves its position and normal, widens the bounds in VF4
// and VF5 and leaves its 16-byte VU1 form in VF6. VI12 holds the stage the
// next call runs; the two per-vertex stages hand over to each other.
#include <cstring>

#include "drawps2/vucode.h"
#include "hw/vu.h"
#include "hw/vuvec.h"
#include "utils/types.h"

namespace Draw {

namespace {

using hw::Vf4;
using hw::Vu;
using hw::VuStep;
using namespace hw;

enum : int { IN = 1, OUT = 6, LOW = 4, HIGH = 5, SCALE = 28, NORMAL_SCALE = 29, LOW_BOX = 30, NORMAL_LOW = 31 };
enum : int { DISPATCH = 12, VERTEX0 = 13, VERTEX1 = 14 };

VuStep transformSkin(Vu& vu) { return VuStep::jump(vu.regs().vi(DISPATCH)); }

VuStep initialise(Vu& vu) {
  vu.regs().setVi(DISPATCH, vu.regs().vi(VERTEX0));
  return VuStep::next();
}

// Each lane limited to 0..0xFFFF.
Vi4 fields(Vi4 v) {
  v &= v >= 0;
  return (v | (v > 0xFFFF)) & 0xFFFF;
}

template <u32 WEIGHTS, int NEXT>
VuStep vertex(Vu& vu) {
  Hw::Vu0Registers& regs = vu.regs();
  u32 raw[3][4];
  for (int k = 0; k < 3; ++k) std::memcpy(raw[k], regs.vf(IN + k), 16);
  // NaN or infinite inputs run on to the cleaned results below.
  const Vf4 position = vuLoadRaw4(raw[0]), normal = vuLoadRaw4(raw[1]), weights = vuLoadRaw4(raw[2]);
  float w[4] = {weights[0], weights[1], WEIGHTS == 4 ? weights[2] : 0.0f, 0.0f};
  if (WEIGHTS == 4) {
    const float rest = 1.0f - w[0] - w[1] - w[2];
    w[3] = rest > 0.0f ? rest : 0.0f;
  }
  // The bones' matrices, blended.
  Vf4 r0 = {0, 0, 0, 0}, r1 = r0, r2 = r0, r3 = r0;
  for (u32 b = 0; b < WEIGHTS; ++b) {
    const u32 slot = (raw[2][3] >> (8 * b)) & 0xFF;
    vu.check(slot, 4, "bone matrix");
    const Vf4* m = reinterpret_cast<const Vf4*>(vu.data()[slot]);
    const Vf4 ws = {w[b], w[b], w[b], w[b]};
    r0 += vuLoadRaw4(&m[0]) * ws;
    r1 += vuLoadRaw4(&m[1]) * ws;
    r2 += vuLoadRaw4(&m[2]) * ws;
    r3 += vuLoadRaw4(&m[3]) * ws;
  }
  const Vf4 blend[4] = {r0, r1, r2, r3};
  const Vf4 p = vuClean4(vuTransform4(Vf4{position[0], position[1], position[2], 1.0f}, blend));
  Vf4 n = vuClean4(vuTransform4(Vf4{normal[0], normal[1], normal[2], 0.0f}, blend));
  // n is clean, so its square length is a number (at most an infinity,
  // which scales it to 0).
  const Vf4 n2 = n * n;
  const float l2 = n2[0] + n2[1] + n2[2];
  n = l2 > 0.0f ? vuClean4(n * vuSplat(1.0f / __builtin_sqrtf(l2))) : Vf4{0, 0, 0, 0};
  float* low = regs.vfMutable(LOW);
  float* high = regs.vfMutable(HIGH);
  const Vf4 lo = vuMin4(vuLoadRaw4(low), p), hi = vuMax4(vuLoadRaw4(high), p);
  // w kept at 0.0 (all bits clear).
  const Vi4 xyzLanes = {-1, -1, -1, 0};
  const Vi4 loKept = (Vi4)lo & xyzLanes, hiKept = (Vi4)hi & xyzLanes;
  std::memcpy(low, &loKept, 16);
  std::memcpy(high, &hiKept, 16);
  Vi4 kp = vuFtoi4((p - vuLoadRaw4(regs.vf(LOW_BOX))) * vuLoadRaw4(regs.vf(SCALE)), 0);
  Vi4 kn = vuFtoi4((n - vuLoadRaw4(regs.vf(NORMAL_LOW))) * vuLoadRaw4(regs.vf(NORMAL_SCALE)), 0);
  // The w lanes carry u and v, their bits as they came.
  kn[3] = (s32)raw[1][3];
  kp[3] = (s32)raw[0][3];
  kn = fields(kn);
  kp = fields(kp);
  const u32 out[4] = {(u32)kn[0] | (u32)kn[1] << 16, (u32)kn[2] | (u32)kn[3] << 16, (u32)kp[0] | (u32)kp[1] << 16,
                      (u32)kp[2] | (u32)kp[3] << 16};
  std::memcpy(regs.vfMutable(OUT), out, 16);
  regs.setVi(DISPATCH, regs.vi(NEXT));
  return VuStep::end();
}

struct Registrar {
  Registrar() {
    ps2RegisterStage("transformskin", transformSkin);
    ps2RegisterStage("transformskin_2_initialise", initialise);
    ps2RegisterStage("transformskin_4_initialise", initialise);
    ps2RegisterStage("transformskin_2_process_vertex0", vertex<2, VERTEX1>);
    ps2RegisterStage("transformskin_2_process_vertex1", vertex<2, VERTEX0>);
    ps2RegisterStage("transformskin_4_process_vertex0", vertex<4, VERTEX1>);
    ps2RegisterStage("transformskin_4_process_vertex1", vertex<4, VERTEX0>);
  }
} g_registrar;

}  // namespace

void ps2SkinRecords(u32 dispatch, const u8* source, u8* out, u32 count) {
  if (!count) return;
  Vu& vu = hw::vu0();
  Hw::Vu0Registers& regs = vu.regs();
  // transformskin only jumps to the stage in VI12; a vertex stage ends the
  // call. Anything else (the initialising call) goes through the model.
  const bool direct = vu.bodyAt(dispatch) == transformSkin;
  // The stages met so far (the bodies do not change micro memory).
  u32 seen[2] = {~0u, ~0u};
  hw::VuBody seenBody[2] = {nullptr, nullptr};
  for (u32 i = 0; i < count; ++i) {
    const u8* in = source + (size_t)i * 48;
    for (int k = 0; k < 3; ++k) std::memcpy(regs.vfMutable(IN + k), in + 16 * k, 16);
    hw::VuBody stage = nullptr;
    if (direct) {
      const u32 at = regs.vi(DISPATCH);
      if (at == seen[0]) {
        stage = seenBody[0];
      } else if (at == seen[1]) {
        stage = seenBody[1];
      } else {
        stage = vu.bodyAt(at);
        seen[1] = seen[0];
        seenBody[1] = seenBody[0];
        seen[0] = at;
        seenBody[0] = stage;
      }
    }
    if (stage == vertex<2, VERTEX1> || stage == vertex<2, VERTEX0> || stage == vertex<4, VERTEX1> ||
        stage == vertex<4, VERTEX0>)
      stage(vu);
    else
      hw::vu0CallMicro(dispatch);
    std::memcpy(out + (size_t)i * 16, regs.vf(OUT), 16);
  }
}

}  // namespace Draw
