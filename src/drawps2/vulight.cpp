// The VU1 lighting program: per batch it finds where the batch's GIF data
// goes, tests the batch box against the view and the guard band, lights
// the vertices in eye space (directional, point and spot lights, diffuse
// and specular), combines the light with the material, fogs, sets the
// batch's mipmap offset and texture transform, and jumps into the
// primitive program. Per-vertex working values lie in the batch's output
// buffer until the primitive program writes its packet there.
#include <cstring>

#include "drawps2/varray.h"
#include "drawps2/vu1stage.h"

namespace Draw {
namespace vu1 {

namespace {

using hw::Vu;
using hw::VuStep;
using namespace hw;

// GS colour units: 0x80 is 1.0.
constexpr float GS_ONE = 128.0f;
constexpr float BYTE_TO_GS = 128.0f / 255.0f;
constexpr float OFFSET_BYTE = 49152.0f;

u32 scratch(Vu& vu, u32 i, u32 part) { return outputBuffer(vu) + S_QWORDS * i + part; }

// The batch's vertex count, with its vertices and scratch checked.
u32 vertices(Vu& vu, const char* what) {
  const u32 n = batchVertices(vu);
  checkVertices(vu, n, what);
  vu.check(outputBuffer(vu), S_QWORDS * n, what);
  return n;
}

Vf4 unit(Vf4 v) {
  const float l2 = vuDot3(v, v);
  if (!(l2 > 0.0f)) return Vf4{0, 0, 0, 0};
  return vuMul4(xyz(v, 0.0f), vuSplatRaw(vuRsqrt1(1.0f, l2)));
}

Vf4 bytesToFloats(const u32* q, float scale) {
  const Vi4 c = {(s32)q[2], (s32)q[1], (s32)q[0], (s32)q[3]};  // stored blue, green, red, alpha
  return vuMul4(__builtin_convertvector(c, Vf4), vuSplat(scale));
}

// Model colours unpack as 49152 + byte / 256.
Vf4 offsetColour(Vu& vu, u32 i, float scale) {
  const Vf4 c = load(vu, vertexAddress(vu, i, V_COLOUR));
  return vuMul4(vuSub4(c, vuSplat(OFFSET_BYTE)), vuSplat(256.0f * scale));
}

// ---------------------------------------------------------------- set-up

VuStep getBufferAddresses(Vu& vu) {
  const u32 out = outputBuffer(vu);
  vu.word(OUTPUT_A)[2] = out;
  vu.word(OUTPUT_B)[2] = out;
  const u32 n = vertices(vu, "get_buffer_addresses");
  const bool colours = vu.word(vu.top() + IN_HEADER)[3] == Ps2VertexArray::HEADER_HAS_COLOURS;
  const Vf4 zero = {0, 0, 0, 0}, white = {1, 1, 1, 1};
  u32(*const base)[4] = vu.data() + out;
  for (u32 i = 0; i < n; ++i) {
    u32(*const at)[4] = base + S_QWORDS * i;
    vuStore4(at[S_DIFFUSE], zero);
    vuStore4(at[S_SPECULAR], zero);
    vuStore4(at[S_OVERRIDE], colours ? offsetColour(vu, i, 1.0f / 255.0f) : white);
  }
  return VuStep::next();
}

VuStep visibilityLitSetup(Vu& vu) {
  vu.regs().setVi(VI_CULL, 0);
  return VuStep::next();
}

VuStep visibilityNonlitSetup(Vu& vu) {
  vu.regs().setVi(VI_CULL, 0);
  return VuStep::next();
}

// Lit geometry is culled by facing in the build stages.
VuStep visibilityBackFace(Vu& vu) {
  vu.regs().setVi(VI_CULL, 1);
  return VuStep::next();
}

// With the set flag: ends the program when the batch box lies outside one
// plane of the view volume, and marks (10.w) a box that reaches past the
// guard band or the near or far plane.
VuStep visibilityGuardBand(Vu& vu) {
  u32* entries = vu.word(CLIP_ENTRIES);
  if (!entries[1]) return VuStep::next();
  Vf4 clip[4];
  loadMatrix(vu, MODEL_CLIP, clip);
  const Vf4 guard = load(vu, GUARD);
  const Vf4 lo = load(vu, vu.top() + 2), hi = load(vu, vu.top() + 3);
  u32 outside[6] = {0, 0, 0, 0, 0, 0};
  bool crossing = false;
  for (u32 k = 0; k < 8; ++k) {
    const Vf4 corner = {(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2], 1.0f};
    const Vf4 c = vuTransform4(corner, clip);
    const float w = c[3];
    outside[0] += c[0] > w;
    outside[1] += c[0] < -w;
    outside[2] += c[1] > w;
    outside[3] += c[1] < -w;
    outside[4] += c[2] > w;
    outside[5] += c[2] < -w;
    const float gx = vuMul1(guard[2], w), gy = vuMul1(guard[3], w);
    crossing = crossing || c[0] > gx || c[0] < -gx || c[1] > gy || c[1] < -gy || c[2] > w || c[2] < -w;
  }
  for (u32 p : outside)
    if (p == 8) return VuStep::end();
  entries[3] = crossing ? 1 : 0;
  return VuStep::next();
}

// ---------------------------------------------------------------- unlit colours

VuStep whiteColour(Vu& vu) {
  const u32 n = vertices(vu, "write_white_colour_finalise");
  for (u32 i = 0; i < n; ++i) store(vu, vertexAddress(vu, i, V_FINAL), vuSplat(GS_ONE));
  return VuStep::next();
}

VuStep finaliseVertexColour(Vu& vu) {
  const u32 n = vertices(vu, "finalise_vertex_colour");
  for (u32 i = 0; i < n; ++i) store(vu, vertexAddress(vu, i, V_FINAL), offsetColour(vu, i, BYTE_TO_GS));
  return VuStep::next();
}

VuStep color4bToFinal(Vu& vu) {
  const u32 n = vertices(vu, "color4b_to_final");
  for (u32 i = 0; i < n; ++i)
    store(vu, vertexAddress(vu, i, V_FINAL), bytesToFloats(vu.word(vertexAddress(vu, i, V_COLOUR)), BYTE_TO_GS));
  return VuStep::next();
}

VuStep color4bToFloat(Vu& vu) {
  const u32 n = vertices(vu, "color4b_to_float");
  for (u32 i = 0; i < n; ++i)
    store(vu, scratch(vu, i, S_OVERRIDE), bytesToFloats(vu.word(vertexAddress(vu, i, V_COLOUR)), 1.0f / 255.0f));
  return VuStep::next();
}

// ---------------------------------------------------------------- eye space

VuStep toEyeSpace(Vu& vu, bool renormalise) {
  const u32 n = vertices(vu, "transform_to_eyespace");
  Vf4 eye[4], normal[4];
  loadMatrix(vu, MODEL_EYE, eye);
  loadMatrix(vu, NORMAL_EYE, normal);
  // Both ranges are checked: the loop goes through plain pointers.
  u32(*const in)[4] = vu.data() + vertexAddress(vu, 0, 0);
  u32(*const out)[4] = vu.data() + outputBuffer(vu);
  for (u32 i = 0; i < n; ++i) {
    const Vf4 p = vuTransform4(xyz(vuLoadRaw4(in[4 * i + V_POSITION]), 1.0f), eye);
    Vf4 nrm = xyz(vuTransform4(xyz(vuLoadRaw4(in[4 * i + V_NORMAL]), 1.0f), normal), 0.0f);
    if (renormalise) nrm = unit(nrm);
    vuStore4(out[S_QWORDS * i + S_EYE], xyz(p, 1.0f));
    vuStore4(out[S_QWORDS * i + S_NORMAL], nrm);
  }
  return VuStep::next();
}
VuStep toEyeSpacePlain(Vu& vu) { return toEyeSpace(vu, false); }
VuStep toEyeSpaceRenormalise(Vu& vu) { return toEyeSpace(vu, true); }

// The direction towards a viewer at infinity: against the projection's
// view axis (the column that makes w).
VuStep reflectEyeInfinite(Vu& vu) {
  const u32 n = vertices(vu, "reflect_eye_infinite");
  Vf4 p[4];
  loadMatrix(vu, PROJECTION, p);
  Vf4 viewer = unit(Vf4{-p[0][3], -p[1][3], -p[2][3], 0.0f});
  if (vuDot3(viewer, viewer) == 0.0f) viewer = Vf4{0, 0, -1, 0};
  for (u32 i = 0; i < n; ++i) store(vu, scratch(vu, i, S_VIEWER), viewer);
  return VuStep::next();
}

// Towards a viewer at the eye.
VuStep reflectEyeLocal(Vu& vu) {
  const u32 n = vertices(vu, "reflect_eye_local");
  for (u32 i = 0; i < n; ++i)
    store(vu, scratch(vu, i, S_VIEWER), unit(vuSub4(Vf4{0, 0, 0, 0}, load(vu, scratch(vu, i, S_EYE)))));
  return VuStep::next();
}

// ---------------------------------------------------------------- lights

VuStep initialiseLighting(Vu& vu) {
  const u32* counts = vu.word(LIGHT_COUNTS);
  vu.regs().setVi(4, (u16)counts[0]);
  vu.regs().setVi(5, (u16)counts[1]);
  vu.regs().setVi(6, (u16)counts[2]);
  vu.regs().setVi(7, LIGHTS);
  return VuStep::next();
}

// x^e through the material's power words: the float's bits taken as a
// logarithm, e x bits(x) + (1 - e) x bits(1.0).
float power(float x, Vf4 material) {
  u32 bits;
  std::memcpy(&bits, &x, 4);
  const float scaled = vuAdd1(vuMul1(material[3], (float)bits), material[2]);
  const s32 b = vuFtoi1(scaled, 0);
  if (b <= 0) return 0.0f;
  return vuClean1(bitsFloat((u32)b));
}

enum Kind { DIRECTIONAL, POINT, SPOT };

// One light as the loops read it.
struct Light {
  Vf4 q0, q2, q3, colour;
  float c0, c1, c2, range2;
};

// Adds the diffuse (and specular) light of every light of one kind.
template <Kind kind, bool specular>
VuStep lightKind(Vu& vu) {
  const u32 n = vertices(vu, "lighting");
  const u32* counts = vu.word(LIGHT_COUNTS);
  const u32 size[3] = {2, 3, 4};
  u32 address = LIGHTS;
  for (u32 k = 0; k < (u32)kind; ++k) address += size[k] * counts[k];
  const u32 count = counts[kind] < 8 ? counts[kind] : 8;
  if (!count) return VuStep::next();
  vu.check(address, size[kind] * count, "light table");
  Light lights[8];
  for (u32 l = 0; l < count; ++l, address += size[kind]) {
    Light& t = lights[l];
    t.q0 = load(vu, address);
    const Vf4 q1 = load(vu, address + 1);
    t.q2 = kind == DIRECTIONAL ? Vf4{0, 0, 0, 0} : load(vu, address + 2);
    t.q3 = kind == SPOT ? load(vu, address + 3) : Vf4{0, 0, 0, 0};
    t.colour = xyz(q1, 0.0f);
    // Attenuation constants and the squared range.
    t.c0 = kind == POINT ? t.q2[0] : t.q0[3];
    t.c1 = kind == POINT ? t.q0[3] : q1[3];
    t.c2 = kind == POINT ? q1[3] : t.q2[3];
    t.range2 = kind == POINT ? t.q2[3] : t.q3[2];
  }
  const Vf4 material = load(vu, MAT_POWER);
  u32(*const base)[4] = vu.data() + outputBuffer(vu);
  for (u32 i = 0; i < n; ++i) {
    u32(*const at)[4] = base + S_QWORDS * i;
    const Vf4 nrm = vuLoadRaw4(at[S_NORMAL]), eye = vuLoadRaw4(at[S_EYE]);
    const Vf4 viewer = specular ? vuLoadRaw4(at[S_VIEWER]) : Vf4{0, 0, 0, 0};
    Vf4 diffuseSum = vuLoadRaw4(at[S_DIFFUSE]), specularSum = vuLoadRaw4(at[S_SPECULAR]);
    for (u32 l = 0; l < count; ++l) {
      const Light& t = lights[l];
      Vf4 toLight = t.q0;
      float scale = 1.0f;
      if (kind != DIRECTIONAL) {
        const Vf4 d = xyz(t.q0 - eye, 0.0f);
        const float d2 = vuDot3(d, d);
        if (d2 > t.range2) continue;
        const float distance = vuSqrt1(d2);
        toLight = d * vuSplatRaw(vuDiv1(1.0f, distance));
        scale = vuDiv1(1.0f, vuAdd1(vuAdd1(t.c0, vuMul1(t.c1, distance)), vuMul1(t.c2, d2)));
        if (kind == SPOT) {
          const float cosine = -vuDot3(toLight, t.q2);
          float cone = vuMul1(vuAdd1(cosine, t.q3[0]), t.q3[1]);
          cone = cone < 0.0f ? 0.0f : cone > 1.0f ? 1.0f : cone;
          scale = vuMul1(scale, cone);
        }
      }
      const float diffuse = vuDot3(nrm, toLight);
      if (!(diffuse > 0.0f) || !(scale > 0.0f)) continue;
      // Directional lights scale by 1: the clean dot product itself.
      diffuseSum += t.colour * vuSplatRaw(kind == DIRECTIONAL ? diffuse : vuMul1(diffuse, scale));
      if (!specular) continue;
      const Vf4 half = unit(toLight + viewer);
      const float h = vuDot3(nrm, half);
      if (h > 0.0f) {
        const float p = power(h, material);
        specularSum += t.colour * vuSplatRaw(kind == DIRECTIONAL ? p : vuMul1(p, scale));
      }
    }
    vuStore4(at[S_DIFFUSE], diffuseSum);
    if (specular) vuStore4(at[S_SPECULAR], specularSum);
  }
  return VuStep::next();
}

VuStep directionalDiffuse(Vu& vu) { return lightKind<DIRECTIONAL, false>(vu); }
VuStep pointDiffuse(Vu& vu) { return lightKind<POINT, false>(vu); }
VuStep spotDiffuse(Vu& vu) { return lightKind<SPOT, false>(vu); }
VuStep directionalSpecular(Vu& vu) { return lightKind<DIRECTIONAL, true>(vu); }
VuStep pointSpecular(Vu& vu) { return lightKind<POINT, true>(vu); }
VuStep spotSpecular(Vu& vu) { return lightKind<SPOT, true>(vu); }

// The specular sums times the material's specular colour.
VuStep checkForSpecular(Vu& vu) {
  const u32 n = vertices(vu, "check_for_specular");
  const Vf4 material = xyz(load(vu, MAT_SPECULAR), 0.0f);
  for (u32 i = 0; i < n; ++i) {
    const u32 spec = scratch(vu, i, S_SPECULAR);
    store(vu, spec, vuMul4(load(vu, spec), material));
  }
  return VuStep::next();
}

// ---------------------------------------------------------------- material

// The material run: two passes of one-instruction slots, each choosing where
// a term comes from (the material, or the override colour: the vertex's
// colour, or white), then one step that combines them. The choices are kept
// in VI registers: the pass, whether light reaches the diffuse term, and a
// bit per term and pass for the override.
enum : u16 { OVERRIDE_AMBIENT = 1, OVERRIDE_EMISSIVE = 2, OVERRIDE_DIFFUSE = 4, OVERRIDE_ALPHA = 8 };

VuStep modulate(Vu& vu, u16 pass) {
  vu.regs().setVi(VI_PASS, pass);
  if (pass == 1) vu.regs().setVi(VI_OVERRIDES, 0);
  return VuStep::next();
}
VuStep modulate1(Vu& vu) { return modulate(vu, 1); }
VuStep modulate2(Vu& vu) { return modulate(vu, 2); }

VuStep loadLightDiffuse(Vu& vu) {
  vu.regs().setVi(VI_LIGHTS_ON, 1);
  return VuStep::next();
}
VuStep nullifyLightDiffuse(Vu& vu) {
  vu.regs().setVi(VI_LIGHTS_ON, 0);
  return VuStep::next();
}

enum Term { AMBIENT, EMISSIVE, DIFFUSE };

VuStep term(Vu& vu, Term t, bool fromOverride) {
  const bool second = vu.regs().vi(VI_PASS) == 2;
  if (second && t != DIFFUSE) return VuStep::next();
  const u16 bit = second ? OVERRIDE_ALPHA
                         : t == AMBIENT ? OVERRIDE_AMBIENT : t == EMISSIVE ? OVERRIDE_EMISSIVE : OVERRIDE_DIFFUSE;
  const u16 overrides = vu.regs().vi(VI_OVERRIDES);
  vu.regs().setVi(VI_OVERRIDES, fromOverride ? overrides | bit : overrides & ~bit);
  return VuStep::next();
}
VuStep materialAmbient(Vu& vu) { return term(vu, AMBIENT, false); }
VuStep overrideAmbient(Vu& vu) { return term(vu, AMBIENT, true); }
VuStep materialEmissive(Vu& vu) { return term(vu, EMISSIVE, false); }
VuStep overrideEmissive(Vu& vu) { return term(vu, EMISSIVE, true); }
VuStep materialDiffuse(Vu& vu) { return term(vu, DIFFUSE, false); }
VuStep overrideDiffuse(Vu& vu) { return term(vu, DIFFUSE, true); }

// emissive + ambient x the scene's ambient colour + diffuse x the light's
// diffuse sum + the specular term, limited to 1 and scaled to GS units;
// alpha the diffuse colour's.
VuStep modulate3(Vu& vu) {
  const u32 n = vertices(vu, "modulate_material_3");
  const u16 overrides = vu.regs().vi(VI_OVERRIDES);
  const bool lights = vu.regs().vi(VI_LIGHTS_ON) != 0;
  const Vf4 emissive = xyz(load(vu, MAT_EMISSIVE), 0.0f), ambient = xyz(load(vu, MAT_AMBIENT), 0.0f);
  const Vf4 diffuse = load(vu, MAT_DIFFUSE), scene = xyz(load(vu, SCENE_COLOUR), 0.0f);
  u32(*const base)[4] = vu.data() + outputBuffer(vu);
  u32(*const finals)[4] = vu.data() + vertexAddress(vu, 0, V_FINAL);
  for (u32 i = 0; i < n; ++i) {
    u32(*const at)[4] = base + S_QWORDS * i;
    const Vf4 own = vuLoadRaw4(at[S_OVERRIDE]);
    const Vf4 e = (overrides & OVERRIDE_EMISSIVE) ? xyz(own, 0.0f) : emissive;
    const Vf4 a = (overrides & OVERRIDE_AMBIENT) ? xyz(own, 0.0f) : ambient;
    const Vf4 d = (overrides & OVERRIDE_DIFFUSE) ? own : diffuse;
    Vf4 c = vuMadd4(e, a, scene);
    if (lights) c = vuMadd4(c, xyz(d, 0.0f), vuLoadRaw4(at[S_DIFFUSE]));
    c = vuAdd4(c, vuLoadRaw4(at[S_SPECULAR]));
    c[3] = (overrides & OVERRIDE_ALPHA) ? own[3] : diffuse[3];
    vuStore4(finals[4 * i], vuMul4(vuClamp4(c, 0.0f, 1.0f), vuSplat(GS_ONE)));
  }
  return VuStep::next();
}

// ---------------------------------------------------------------- fog

VuStep beginFogLinear(Vu&) { return VuStep::next(); }

// f = (end - distance) / (end - start), limited to 0..1, as GS F (255 no fog).
VuStep fogLinear(Vu& vu) {
  const u32 n = vertices(vu, "fog_linear");
  const float end = load(vu, SCENE_COLOUR)[3];
  const float inverse = load(vu, FOG)[2];
  for (u32 i = 0; i < n; ++i) {
    const float distance = load(vu, scratch(vu, i, S_EYE))[2];
    float f = vuMul1(vuSub1(end, distance < 0.0f ? -distance : distance), inverse);
    f = f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f;
    vu.vec(vertexAddress(vu, i, V_COLOUR))[3] = vuMul1(f, 255.0f);
  }
  return VuStep::next();
}

// ---------------------------------------------------------------- texture

// With the set flag: the model's offset plus the batch's cone term, into K
// of both texture-state blocks.
VuStep mipmapLodOffset(Vu& vu) {
  if (!vu.word(CLIP_ENTRIES)[1]) return VuStep::next();
  float cone = load(vu, vu.top() + 4)[3];
  cone = cone < 0.0f ? 0.0f : cone > 1.0f ? 1.0f : cone;
  s32 k = (s32)vu.word(PER_MODEL)[1] + vuFtoi1(vuMul1(cone, 40.9f), 0);
  k = k < -2048 ? -2048 : k > 2047 ? 2047 : k;
  vu.word(TEXSTATE_FIRST + 3)[1] = (u32)k;
  vu.word(TEXSTATE_SECOND + 3)[1] = (u32)k;
  return VuStep::next();
}

VuStep textureTransform(Vu& vu) {
  const u32 n = vertices(vu, "texture_transform");
  const Vf4 r0 = load(vu, TEXTURE_MATRIX), r1 = load(vu, TEXTURE_MATRIX + 1), r3 = load(vu, TEXTURE_MATRIX + 3);
  float* bias = vu.vec(vu.top() + 1);
  const float bu = vuClean1(bias[0]), bv = vuClean1(bias[1]);
  for (u32 i = 0; i < n; ++i) {
    float* pu = vu.vec(vertexAddress(vu, i, V_POSITION)) + 3;
    float* pv = vu.vec(vertexAddress(vu, i, V_NORMAL)) + 3;
    const float u = vuAdd1(vuClean1(*pu), bu), v = vuAdd1(vuClean1(*pv), bv);
    *pu = vuAdd1(vuMadd1(vuMul1(u, r0[0]), v, r1[0]), r3[0]);
    *pv = vuAdd1(vuMadd1(vuMul1(u, r0[1]), v, r1[1]), r3[1]);
  }
  bias[0] = bias[1] = 0.0f;
  return VuStep::next();
}

VuStep loadProjection(Vu&) { return VuStep::next(); }
VuStep projectionOverride(Vu&) { return VuStep::next(); }

// Into the primitive program: its clipped entries when the batch needs
// clipping, else its plain ones.
VuStep diffuseRender(Vu& vu, u32 lane) {
  const u32 block = vu.word(CLIP_ENTRIES)[3] ? CLIP_ENTRIES : NOCLIP_ENTRIES;
  return VuStep::jump(vu.word(block)[lane]);
}
VuStep setupDiffuseRender(Vu& vu) { return diffuseRender(vu, 2); }
VuStep setupIndexedDiffuseRender(Vu& vu) { return diffuseRender(vu, 0); }

struct Registrar {
  Registrar() {
    ps2RegisterStage("get_buffer_addresses", getBufferAddresses);
    ps2RegisterStage("check_visibility_lit_setup", visibilityLitSetup);
    ps2RegisterStage("check_visibility_nonlit_setup", visibilityNonlitSetup);
    ps2RegisterStage("check_visibility_bf_cull", visibilityBackFace);
    ps2RegisterStage("check_visibility_guardband", visibilityGuardBand);
    ps2RegisterStage("transform_to_eyespace", toEyeSpacePlain);
    ps2RegisterStage("transform_to_eyespace_renormalize", toEyeSpaceRenormalise);
    ps2RegisterStage("reflect_eye_infinite", reflectEyeInfinite);
    ps2RegisterStage("reflect_eye_local", reflectEyeLocal);
    ps2RegisterStage("initialise_lighting", initialiseLighting);
    ps2RegisterStage("directional_diff", directionalDiffuse);
    ps2RegisterStage("point_diff_loop", pointDiffuse);
    ps2RegisterStage("spot_diff_loop", spotDiffuse);
    ps2RegisterStage("dir_diff_spec_loop", directionalSpecular);
    ps2RegisterStage("point_diff_spec_loop", pointSpecular);
    ps2RegisterStage("spot_diff_spec_loop", spotSpecular);
    ps2RegisterStage("check_for_specular", checkForSpecular);
    ps2RegisterStage("color4b_to_float", color4bToFloat);
    ps2RegisterStage("color4b_to_final", color4bToFinal);
    ps2RegisterStage("write_white_colour_finalise", whiteColour);
    ps2RegisterStage("finalise_vertex_colour", finaliseVertexColour);
    ps2RegisterStage("modulate_material_1", modulate1);
    ps2RegisterStage("modulate_material_2", modulate2);
    ps2RegisterStage("modulate_material_3", modulate3);
    ps2RegisterStage("modulate_material_load_ldiff", loadLightDiffuse);
    ps2RegisterStage("modulate_material_nullify_ldiff", nullifyLightDiffuse);
    ps2RegisterStage("material_ambient", materialAmbient);
    ps2RegisterStage("override_ambient", overrideAmbient);
    ps2RegisterStage("material_emissive", materialEmissive);
    ps2RegisterStage("override_emissive", overrideEmissive);
    ps2RegisterStage("material_diffuse", materialDiffuse);
    ps2RegisterStage("override_diffuse", overrideDiffuse);
    ps2RegisterStage("begin_fog_linear", beginFogLinear);
    ps2RegisterStage("fog_linear", fogLinear);
    ps2RegisterStage("setup_mipmap_lod_offset", mipmapLodOffset);
    ps2RegisterStage("texture_transform", textureTransform);
    ps2RegisterStage("load_projection_matrix", loadProjection);
    ps2RegisterStage("projection_matrix_override", projectionOverride);
    ps2RegisterStage("setup_diffuse_render", setupDiffuseRender);
    ps2RegisterStage("setup_indexed_diffuse_render", setupIndexedDiffuseRender);
  }
} g_registrar;

}  // namespace
}  // namespace vu1
}  // namespace Draw
