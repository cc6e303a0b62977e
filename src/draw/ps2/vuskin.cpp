// The VU0 skinning program, called from macro mode once per vertex: the
// source record in VF1-VF3 (position and u, normal and v, the three largest
// weights and the four bone slots), the bone matrices in data memory from
// address 0, the quantisation block in VF28-VF31. Each vertex blends its
// bones' matrices, moves its position and normal, widens the bounds in VF4
// and VF5 and leaves its 16-byte VU1 form in VF6. VI12 holds the stage the
// next call runs; the two per-vertex stages hand over to each other.
#include <cstring>

#include "hw/vu.h"
#include "hw/vuvec.h"
#include "utils/types.h"

namespace Draw {
namespace vu1 {
void registerStage(const char* name, hw::VuBody body);
}

namespace {

using hw::Vf4;
using hw::Vu;
using hw::VuStep;
using namespace hw;

enum : int { IN = 1, OUT = 6, LOW = 4, HIGH = 5, SCALE = 28, NORMAL_SCALE = 29, LOW_BOX = 30, NORMAL_LOW = 31 };
enum : int { DISPATCH = 12, VERTEX0 = 13, VERTEX1 = 14 };

Vf4 reg(Vu& vu, int r) { return vuLoad4(vu.regs().vf(r)); }

VuStep transformSkin(Vu& vu) { return VuStep::jump(vu.regs().vi(DISPATCH)); }

VuStep initialise(Vu& vu) {
  vu.regs().setVi(DISPATCH, vu.regs().vi(VERTEX0));
  return VuStep::next();
}

u32 field(s32 v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : (u32)v; }

template <u32 WEIGHTS, int NEXT>
VuStep vertex(Vu& vu) {
  const Vf4 position = reg(vu, IN), normal = reg(vu, IN + 1), weights = reg(vu, IN + 2);
  u32 raw[3][4];
  for (int k = 0; k < 3; ++k) std::memcpy(raw[k], vu.regs().vf(IN + k), 16);
  float w[4] = {weights[0], weights[1], WEIGHTS == 4 ? weights[2] : 0.0f, 0.0f};
  if (WEIGHTS == 4) {
    const float rest = vuSub(vuSub(vuSub(1.0f, w[0]), w[1]), w[2]);
    w[3] = rest > 0.0f ? rest : 0.0f;
  }
  Vf4 blend[4] = {Vf4{0, 0, 0, 0}, Vf4{0, 0, 0, 0}, Vf4{0, 0, 0, 0}, Vf4{0, 0, 0, 0}};
  for (u32 b = 0; b < WEIGHTS; ++b) {
    const u32 slot = (raw[2][3] >> (8 * b)) & 0xFF;
    vu.check(slot, 4, "bone matrix");
    const Vf4 ws = vuSplat(w[b]);
    for (u32 r = 0; r < 4; ++r) blend[r] = vuMadd4(blend[r], vuLoad4(vu.word(slot + r)), ws);
  }
  const Vf4 p = vuTransform4(Vf4{position[0], position[1], position[2], 1.0f}, blend);
  Vf4 n = vuTransform4(Vf4{normal[0], normal[1], normal[2], 0.0f}, blend);
  const float l2 = vuDot3(n, n);
  n = l2 > 0.0f ? vuMul4(n, vuSplat(vuRsqrt(1.0f, l2))) : Vf4{0, 0, 0, 0};
  const Vf4 low = vuMin4(reg(vu, LOW), p), high = vuMax4(reg(vu, HIGH), p);
  vu.regs().setVf(LOW, low[0], low[1], low[2], 0.0f);
  vu.regs().setVf(HIGH, high[0], high[1], high[2], 0.0f);
  const Vi4 kp = vuFtoi4(vuMul4(vuSub4(p, reg(vu, LOW_BOX)), reg(vu, SCALE)), 0);
  const Vi4 kn = vuFtoi4(vuMul4(vuSub4(n, reg(vu, NORMAL_LOW)), reg(vu, NORMAL_SCALE)), 0);
  const u32 out[4] = {field(kn[0]) | field(kn[1]) << 16, field(kn[2]) | field((s32)raw[1][3]) << 16,
                      field(kp[0]) | field(kp[1]) << 16, field(kp[2]) | field((s32)raw[0][3]) << 16};
  std::memcpy(vu.regs().vfMutable(OUT), out, 16);
  vu.regs().setVi(DISPATCH, vu.regs().vi(NEXT));
  return VuStep::end();
}

struct Registrar {
  Registrar() {
    vu1::registerStage("transformskin", transformSkin);
    vu1::registerStage("transformskin_2_initialise", initialise);
    vu1::registerStage("transformskin_4_initialise", initialise);
    vu1::registerStage("transformskin_2_process_vertex0", vertex<2, VERTEX1>);
    vu1::registerStage("transformskin_2_process_vertex1", vertex<2, VERTEX0>);
    vu1::registerStage("transformskin_4_process_vertex0", vertex<4, VERTEX1>);
    vu1::registerStage("transformskin_4_process_vertex1", vertex<4, VERTEX0>);
  }
} g_registrar;

}  // namespace
}  // namespace Draw
