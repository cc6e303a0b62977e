// The VU1 stages of the static program: sending GS register packets,
// taking the texture state, copying a draw's static data into place,
// combining the model matrix with the scene's, transforming the lights, and
// ending a program. Their bodies stand for the microcode on the host; the
// VU model runs them where MSCAL points.
#include <cmath>
#include <cstring>

#include "drawps2/vu1stage.h"

namespace Draw {
namespace vu1 {

namespace {

constexpr u32 TEXSTATE_QWORDS = 12;

// q0.x groups of four quadwords, q0.y single quadwords, then a GS packet:
// copied into the current output buffer and sent. Every packet is sent,
// and the two output buffers take turns.
hw::VuStep setGsRegisters(hw::Vu& vu) {
  const u32 top = vu.top();
  const u32* head = vu.word(top);
  const u32 n = head[0] * 4 + head[1];
  const u32 out = outputBuffer(vu);
  vu.check(top + 1, n, "set_gs_registers input");
  vu.check(out, n, "set_gs_registers output");
  // A long packet in the upper input buffer reaches into output buffer A.
  std::memmove(vu.word(out), vu.word(top + 1), (size_t)n * 16);
  if (n) vu.xgkick(out);
  switchOutput(vu);
  return hw::VuStep::end();
}

// The two 6-quadword texture-state blocks after the count at TOP.
hw::VuStep setupTexstate(hw::Vu& vu) {
  const u32 top = vu.top();
  vu.check(top + 1, TEXSTATE_QWORDS, "setup_texstate input");
  std::memcpy(vu.word(TEXSTATE_FIRST), vu.word(top + 1), TEXSTATE_QWORDS * 16);
  return hw::VuStep::end();
}

hw::VuStep terminate(hw::Vu&) { return hw::VuStep::end(); }

// q0.x blocks, each {destination, groups of four quadwords, single
// quadwords} followed by its data: copied to absolute addresses.
hw::VuStep copyStaticData(hw::Vu& vu) {
  u32 at = vu.top();
  const u32 blocks = vu.word(at)[0];
  ++at;
  for (u32 b = 0; b < blocks; ++b) {
    const u32* h = vu.word(at);
    const u32 destination = h[0], n = h[1] * 4 + h[2];
    vu.check(at + 1, n, "copy_static_data input");
    vu.check(destination, n, "copy_static_data output");
    std::memmove(vu.word(destination), vu.word(at + 1), (size_t)n * 16);
    at += 1 + n;
  }
  return hw::VuStep::end();
}

// The inverse transpose of a matrix's upper 3 x 3 (the normal matrix); the
// matrix itself when it has no inverse.
void normalMatrix(const Vf4 m[4], Vf4 out[3]) {
  const float a = m[0][0], b = m[0][1], c = m[0][2];
  const float d = m[1][0], e = m[1][1], f = m[1][2];
  const float g = m[2][0], h = m[2][1], k = m[2][2];
  const float c00 = e * k - f * h, c01 = f * g - d * k, c02 = d * h - e * g;
  const float c10 = c * h - b * k, c11 = a * k - c * g, c12 = b * g - a * h;
  const float c20 = b * f - c * e, c21 = c * d - a * f, c22 = a * e - b * d;
  const float det = a * c00 + b * c01 + c * c02;
  if (!(std::fabs(det) > 1e-30f) || !std::isfinite(det)) {
    for (u32 i = 0; i < 3; ++i) out[i] = xyz(m[i], 0.0f);
    return;
  }
  const float r = 1.0f / det;
  out[0] = hw::vuClean4(Vf4{c00 * r, c01 * r, c02 * r, 0.0f});
  out[1] = hw::vuClean4(Vf4{c10 * r, c11 * r, c12 * r, 0.0f});
  out[2] = hw::vuClean4(Vf4{c20 * r, c21 * r, c22 * r, 0.0f});
}

// The model-matrix packet at TOP: model matrix, the model's set-up (scale,
// translation, normal decoding) and two per-model words. Writes the
// unpacked-position-to-eye matrix (31-34), the model-to-clip matrix over the
// view at 19-22, and with normals the normal transform (68-71).
void setMatrices(hw::Vu& vu, bool normals) {
  const u32 top = vu.top();
  vu.check(top, 8, "model matrix input");
  Vf4 model[4], view[4], projection[4], modelView[4], eye[4], clip[4];
  loadMatrix(vu, top, model);
  const Vf4 scale = load(vu, top + 4), shift = load(vu, top + 5), decode = load(vu, top + 6);
  loadMatrix(vu, MODEL_CLIP, view);
  loadMatrix(vu, PROJECTION, projection);
  multiply(model, view, modelView);
  // Unpacked positions: p x scale + shift, then the model view.
  const Vf4 setup[4] = {Vf4{scale[0], 0, 0, 0}, Vf4{0, scale[1], 0, 0}, Vf4{0, 0, scale[2], 0},
                        xyz(shift, 1.0f)};
  multiply(setup, modelView, eye);
  storeMatrix(vu, MODEL_EYE, eye);
  multiply(eye, projection, clip);
  storeMatrix(vu, MODEL_CLIP, clip);
  u32* perModel = vu.word(PER_MODEL);
  perModel[0] = vu.word(top + 7)[0];
  perModel[1] = vu.word(top + 7)[1];
  if (!normals) return;
  for (u32 i = 0; i < 4; ++i) vu.regs().setVf(VF_VIEW + (int)i, view[i][0], view[i][1], view[i][2], view[i][3]);
  // Unpacked normals: n x a + b, then the normal matrix.
  Vf4 n[3];
  normalMatrix(modelView, n);
  const Vf4 a = hw::vuSplat(decode[0]), b = hw::vuSplat(decode[1]);
  vu.check(NORMAL_EYE, 4, "normal matrix");
  for (u32 i = 0; i < 3; ++i) store(vu, NORMAL_EYE + i, hw::vuMul4(n[i], a));
  store(vu, NORMAL_EYE + 3, xyz(hw::vuMul4(hw::vuAdd4(hw::vuAdd4(n[0], n[1]), n[2]), b), 1.0f));
}

hw::VuStep setModelMatrix(hw::Vu& vu) {
  setMatrices(vu, true);
  return hw::VuStep::end();
}

hw::VuStep setNonlitModelMatrix(hw::Vu& vu) {
  setMatrices(vu, false);
  return hw::VuStep::end();
}

// Particles: the model matrix over the view at 19-22 (model to eye); the
// projection and viewport stay.
hw::VuStep setParticleMatrices(hw::Vu& vu) {
  const u32 top = vu.top();
  Vf4 model[4], view[4], eye[4];
  loadMatrix(vu, top, model);
  loadMatrix(vu, MODEL_CLIP, view);
  multiply(model, view, eye);
  storeMatrix(vu, MODEL_CLIP, eye);
  return hw::VuStep::end();
}

Vf4 normalised(Vf4 v) {
  const float l2 = hw::vuDot3(v, v);
  if (!(l2 > 0.0f)) return Vf4{0, 0, 0, 0};
  return hw::vuMul4(xyz(v, 0.0f), hw::vuSplatRaw(hw::vuRsqrt1(1.0f, l2)));
}

// {directional, point, spot, total} at TOP, then the enabled lights (2, 3
// and 4 quadwords each): positions and directions to eye space with the
// view kept by set_model_matrix; directions become unit vectors towards
// the light. Counts go to 35, the lights from 36 on.
hw::VuStep setupVuLights(hw::Vu& vu) {
  const u32 top = vu.top();
  const u32* counts = vu.word(top);
  const u32 directional = counts[0] & 0xFFFF, point = counts[1] & 0xFFFF, spot = counts[2] & 0xFFFF;
  const u32 qwords = 2 * directional + 3 * point + 4 * spot;
  vu.check(top + 1, qwords, "setup_vu_lights input");
  vu.check(LIGHTS, qwords, "setup_vu_lights output");
  Vf4 view[4];
  for (u32 i = 0; i < 4; ++i) view[i] = hw::vuLoad4(vu.regs().vf(VF_VIEW + (int)i));
  const Vf4 rotation[4] = {view[0], view[1], view[2], Vf4{0, 0, 0, 0}};
  u32 in = top + 1, out = LIGHTS;
  const auto copy = [&](u32 n) {
    std::memcpy(vu.word(out), vu.word(in), (size_t)n * 16);
  };
  for (u32 i = 0; i < directional; ++i, in += 2, out += 2) {
    copy(2);
    const Vf4 d = hw::vuTransform4(xyz(load(vu, in), 0.0f), rotation);
    store(vu, out, normalised(hw::vuSub4(Vf4{0, 0, 0, 0}, d)));
  }
  for (u32 i = 0; i < point + spot; ++i) {
    const bool isSpot = i >= point;
    copy(isSpot ? 4 : 3);
    const Vf4 p = load(vu, in);
    store(vu, out, xyz(hw::vuTransform4(xyz(p, 1.0f), view), p[3]));
    if (isSpot) {
      const Vf4 d = load(vu, in + 2);
      store(vu, out + 2, xyz(normalised(hw::vuTransform4(xyz(d, 0.0f), rotation)), d[3]));
    }
    in += isSpot ? 4 : 3;
    out += isSpot ? 4 : 3;
  }
  u32* c = vu.word(LIGHT_COUNTS);
  c[0] = directional;
  c[1] = point;
  c[2] = spot;
  c[3] = counts[3] & 0xFFFF;
  return hw::VuStep::end();
}

struct Registrar {
  Registrar() {
    ps2RegisterStage("set_gs_registers", setGsRegisters);
    ps2RegisterStage("setup_texstate", setupTexstate);
    ps2RegisterStage("terminate_vu1", terminate);
    ps2RegisterStage("copy_static_data", copyStaticData);
    ps2RegisterStage("set_model_matrix", setModelMatrix);
    ps2RegisterStage("set_nonlit_model_matrix", setNonlitModelMatrix);
    ps2RegisterStage("set_particle_matrices", setParticleMatrices);
    ps2RegisterStage("setup_vu_lights", setupVuLights);
  }
} g_registrar;

}  // namespace
}  // namespace vu1
}  // namespace Draw
