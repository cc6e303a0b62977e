// Skinned models: the VU0 pass against the same bones blended with Eigen,
// in one pass and through the scratchpad's rotating buffers, the choice of
// two or four weights, a run of records in one call against one call each,
// the bounds' hysteresis, a model with more bones than VU0 holds, and a
// golden frame of a skinned model whose bones move.
#include <Eigen/Dense>

#include "draw/model.h"
#include "drawps2/model.h"
#include "drawps2/vucode.h"
#include "drawps2/vupipeline.h"
#include "golden_fixture.h"
#include "hw/vu.h"
#include "hw/vu0regs.h"
#include "maths/fastmaths.h"
#include "support/logcapture.h"

using namespace ps2test;

namespace {

typedef Eigen::Matrix<float, 4, 4, Eigen::RowMajor> Bone;

// A skinned vertex of the test meshes: position, up to three weights (the
// fourth is what they leave of 1), four bone bytes, normal, texture set.
struct SkinVert {
  float p[3];
  float w[3];
  uint8_t bones[4];
  float n[3];
  float uv[2];
};

// The vertex formats: one weight (two bones) and three weights (four).
constexpr uint32_t kTwoBones = 0x1 | 1 << 2 | 0x20 | 0x40 | 0x400;
constexpr uint32_t kFourBones = 0x1 | 3 << 2 | 0x20 | 0x40 | 0x400;

std::vector<float> packSkin(const std::vector<SkinVert>& verts, uint32_t format) {
  const Draw::VertexFormat f(format);
  std::vector<float> out(verts.size() * f.stride / 4);
  uint8_t* base = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < verts.size(); ++i) {
    uint8_t* d = base + i * f.stride;
    std::memcpy(d + f.position, verts[i].p, 12);
    for (uint32_t k = 0; k < f.valueCount; ++k) std::memcpy(d + f.values[k], &verts[i].w[k], 4);
    std::memcpy(d + f.word5, verts[i].bones, 4);
    std::memcpy(d + f.normal, verts[i].n, 12);
    std::memcpy(d + f.texCoords[0], verts[i].uv, 8);
  }
  return out;
}

// A tube along x from -1.5 to 1.5, rings x segments, its vertices weighted
// from bone 0 at the left end to bone 1 at the right (bones 2 and 3 take a
// share in the four-bone form).
struct Tube {
  std::vector<SkinVert> v;
  std::vector<uint16_t> idx;
};
Tube tube(int rings, int segments, bool fourBones) {
  Tube t;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const float x = -1.5f + 3.0f * r / rings, a = 6.2831853f * s / segments;
      const float right = std::min(1.0f, std::max(0.0f, (x + 0.75f) / 1.5f));
      SkinVert v{{x, 0.5f * std::cos(a), 0.5f * std::sin(a)}, {1 - right, 0, 0}, {0, 1, 0, 0},
                 {0, std::cos(a), std::sin(a)}, {(float)r / rings, (float)s / segments}};
      if (fourBones) {
        v.w[0] = 0.55f * (1 - right) + 0.1f;
        v.w[1] = 0.55f * right + 0.1f;
        v.w[2] = 0.15f;
        v.bones[2] = 2;
        v.bones[3] = 3;
      }
      t.v.push_back(v);
    }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const uint16_t a = (uint16_t)(r * segments + s), b = (uint16_t)(r * segments + (s + 1) % segments),
                     c = (uint16_t)(a + segments), d = (uint16_t)(b + segments);
      for (uint16_t i : {a, b, c, b, d, c}) t.idx.push_back(i);
    }
  return t;
}

// The bone weights of a vertex: the stored ones and what they leave of 1.
std::vector<float> weightsOf(const SkinVert& v, uint32_t format) {
  const uint32_t n = (format >> 2) & 7;
  std::vector<float> w(v.w, v.w + n);
  float sum = 0;
  for (float x : w) sum += x;
  w.push_back(std::max(0.0f, 1 - sum));
  return w;
}

// A vertex skinned with Eigen: position and unit normal.
void skinWithEigen(const SkinVert& v, uint32_t format, const std::vector<Bone>& bones, Eigen::RowVector4f& p,
                   Eigen::RowVector4f& n) {
  const std::vector<float> w = weightsOf(v, format);
  Bone blend = Bone::Zero();
  for (size_t k = 0; k < w.size(); ++k) blend += w[k] * bones[v.bones[k]];
  p = Eigen::RowVector4f(v.p[0], v.p[1], v.p[2], 1) * blend;
  n = Eigen::RowVector4f(v.n[0], v.n[1], v.n[2], 0) * blend;
  n.head<3>().normalize();
}

Bone boneMatrix(float angle, float dx, float dy) {
  Bone b = Bone::Identity();
  b(0, 0) = std::cos(angle), b(0, 1) = std::sin(angle);
  b(1, 0) = -std::sin(angle), b(1, 1) = std::cos(angle);
  b(3, 0) = dx, b(3, 1) = dy;
  return b;
}

class SkinTest : public GoldenTest {
 protected:
  void TearDown() override {
    ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
    for (ZyFastMaths::MatrixHandle h : handles) maths->freeMatrixHandle(h);
    handles.clear();
    GoldenTest::TearDown();
  }
  // Bone b's matrix behind state value b.
  void setBones(const std::vector<Bone>& bones) {
    ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
    while (handles.size() < bones.size()) {
      ZyFastMaths::MatrixHandle h = 0;
      maths->allocMatrixHandle(h);
      handles.push_back(h);
    }
    for (size_t b = 0; b < bones.size(); ++b) {
      Matrix4 m;
      m.kind = 0;
      std::memcpy(m.m, bones[b].data(), 64);
      maths->loadMatrix(m);
      maths->storeMatrixHandle(handles[b]);
      renderer->setStateValue((uint32_t)b, handles[b]);
    }
  }
  Draw::Model* skinnedModel(const Tube& t, uint32_t format) {
    Draw::VertexArray* va = vertices(format, packSkin(t.v, format));
    return model(va, 2, t.idx);
  }
  static Draw::Ps2Model* deviceModel(Draw::Model* m) {
    return static_cast<Draw::Ps2Model*>(static_cast<Draw::ModelImpl*>(m)->deviceModel());
  }
  std::vector<ZyFastMaths::MatrixHandle> handles;
};

struct Quantisation {
  float scale[3], low[3];
};
Quantisation quantisationOf(const Draw::Ps2Model* m) {
  Quantisation q;
  std::memcpy(q.scale, m->quantisation()[0].w, 12);
  std::memcpy(q.low, m->quantisation()[2].w, 12);
  return q;
}

// The VU0 pass's output for every vertex of every batch, against Eigen's
// blend quantised as the VU pass expects it: positions (p - low) x scale,
// normals (n + 1) x 16384, texture coordinates (t + 8) x 256.
void expectSkinned(Draw::Ps2Model* m, const Tube& t, uint32_t format, const std::vector<Bone>& bones,
                   const Quantisation& q) {
  ASSERT_NE(0u, m->lastSkinOutput());
  const uint16_t* out = Draw::dmaView<uint16_t>(m->lastSkinOutput(), m->vertexCount() * 16);
  size_t at = 0;
  int worstPosition = 0, worstNormal = 0;
  for (const Draw::Ps2Model::Batch& b : m->batches())
    for (uint16_t vi : b.vertices) {
      const SkinVert& v = t.v[vi];
      Eigen::RowVector4f p, n;
      skinWithEigen(v, format, bones, p, n);
      const uint16_t* h = out + 8 * at++;
      for (int c = 0; c < 3; ++c) {
        const int kp = (int)std::max(0.0f, std::min(65535.0f, (p[c] - q.low[c]) * q.scale[c]));
        const int kn = (int)((n[c] + 1) * 16384);
        worstPosition = std::max(worstPosition, std::abs(kp - (int)h[4 + c]));
        worstNormal = std::max(worstNormal, std::abs(kn - (int)h[c]));
      }
      EXPECT_EQ((int)((v.uv[0] + 8) * 256), h[7]);
      EXPECT_EQ((int)((v.uv[1] + 8) * 256), h[3]);
    }
  EXPECT_EQ(m->vertexCount(), at);
  // One unit of the 16-bit grid either way: the blend's rounding.
  EXPECT_LE(worstPosition, 1);
  EXPECT_LE(worstNormal, 2);
}

TEST_F(SkinTest, OnePassAndScratchpadPassesMatchEigen) {
  const struct {
    const char* name;
    int rings, segments;
    bool four;
  } cases[] = {
      {"two bones, one pass", 3, 8, false},
      {"four bones, one pass", 3, 8, true},
      {"two bones, scratchpad", 12, 16, false},
      {"four bones, scratchpad", 12, 16, true},
      {"three bones", 3, 8, true},
      // A flat sheet (no extent in z): its quantisation scale is 0 there.
      {"flat", 3, 8, false},
  };
  const std::vector<Bone> bones = {boneMatrix(0.2f, 0.1f, 0.0f), boneMatrix(-0.5f, 0.0f, 0.3f),
                                   boneMatrix(0.4f, -0.2f, 0.1f), boneMatrix(1.0f, 0.3f, -0.2f)};
  Draw::Shader* s = shader(whiteTexture());
  camera(-6.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t format = c.four ? kFourBones : kTwoBones;
    Tube t = tube(c.rings, c.segments, c.four);
    // Three weights and nothing left for the fourth: the four-weight
    // stages still, since the two-weight ones would lose the third.
    if (std::string(c.name) == "three bones")
      for (SkinVert& v : t.v) v.w[0] = 0.5f, v.w[1] = 0.3f, v.w[2] = 0.2f;
    const bool flat = std::string(c.name) == "flat";
    if (flat)
      for (SkinVert& v : t.v) v.p[2] = 0.0f;
    Draw::Model* m = skinnedModel(t, format);
    setBones(bones);
    // The maths manager's current matrix (VF28-VF31) outlives the pass.
    Matrix4 current;
    current.kind = Matrix4::PROJECTIVE | Matrix4::NON_UNIFORM_SCALE | Matrix4::ROTATION | Matrix4::TRANSLATION;
    for (int k = 0; k < 16; ++k) current.m[k / 4][k % 4] = 0.5f + k;
    ZyFastMaths::MathsManager::instance()->loadMatrix(current);
    renderer->drawModel(m, s, nullptr, nullptr, 0);
    for (int r = 0; r < 4; ++r)
      EXPECT_EQ(0, std::memcmp(Hw::vu0Registers().vf(28 + r), current.m[r], 16)) << "row " << r;
    Draw::Ps2Model* d = deviceModel(m);
    ASSERT_TRUE(d && d->isValid());
    EXPECT_EQ(c.four ? 4u : 2u, d->maxBonesPerVertex());
    // The pass ran the per-vertex stages of that many weights: the
    // dispatch register names one of them.
    typedef Draw::Ps2VUPipeline P;
    const P* vu = device()->vuPipeline();
    const uint16_t next = Hw::vu0Registers().vi(12);
    EXPECT_TRUE(next == vu->stageAddress(c.four ? P::STAGE_SKIN4_VERTEX0 : P::STAGE_SKIN2_VERTEX0) ||
                next == vu->stageAddress(c.four ? P::STAGE_SKIN4_VERTEX1 : P::STAGE_SKIN2_VERTEX1));
    EXPECT_EQ(c.rings > 3, d->vertexCount() > Draw::Ps2Model::SKIN_PASS_VERTICES);
    // The second draw quantises over the bounds the first one found.
    const Quantisation q = quantisationOf(d);
    if (flat) {
      EXPECT_EQ(0.0f, q.scale[2]);
      EXPECT_EQ(0.0f, q.low[2]);
    }
    renderer->drawModel(m, s, nullptr, nullptr, 0);
    expectSkinned(d, t, format, bones, q);
    frame();
  }
}

// A run of records in one model call leaves what one micro call for each
// record leaves: every result, the bounds, and the stage in VI12 (the first
// call initialises), with infinities, NaN and denormals among the inputs.
TEST_F(SkinTest, RecordsInOneCallGiveWhatOneCallEachGives) {
  typedef Draw::Ps2VUPipeline P;
  const P* pipeline = device()->vuPipeline();
  const uint32_t dispatch = (uint32_t)pipeline->vu0()->findStage("transformskin");
  uint32_t state = 99;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  const uint32_t specials[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x00000001u, 0x80000000u};
  // Mostly numbers of a few units, one word in eight a special.
  const auto word = [&] {
    const uint32_t r = next();
    if ((r & 7) == 0) return specials[(r >> 3) % 6];
    const float f = ((float)(r >> 8) / (float)(1u << 24) - 0.5f) * 8.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
  };
  hw::Vu& vu = hw::vu0();
  for (uint32_t w = 0; w < 16 * 4 * 4; ++w) vu.word(w / 4)[w % 4] = word();
  const uint32_t count = 300;
  std::vector<uint32_t> records(count * 12);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < 11; ++k) records[12 * i + k] = word();
    records[12 * i + 11] = next() & 0x0F0F0F0Fu;  // bone slots below 16
  }
  for (bool four : {false, true}) {
    SCOPED_TRACE(four ? "four weights" : "two weights");
    Hw::Vu0Registers& regs = Hw::vu0Registers();
    for (int r = 28; r < 32; ++r) regs.setVf(r, 100.0f * r, -0.5f, 3e38f, 1.0f);
    regs.setVf(4, 1e6f, 1e6f, 1e6f, 0.0f);
    regs.setVf(5, -1e6f, -1e6f, -1e6f, 0.0f);
    regs.setVi(12, (uint16_t)pipeline->stageAddress(four ? P::STAGE_SKIN4_INITIALISE : P::STAGE_SKIN2_INITIALISE));
    regs.setVi(13, (uint16_t)pipeline->stageAddress(four ? P::STAGE_SKIN4_VERTEX0 : P::STAGE_SKIN2_VERTEX0));
    regs.setVi(14, (uint16_t)pipeline->stageAddress(four ? P::STAGE_SKIN4_VERTEX1 : P::STAGE_SKIN2_VERTEX1));
    const Hw::Vu0Registers before = regs;
    std::vector<uint32_t> want(count * 4), got(count * 4);
    for (uint32_t i = 0; i < count; ++i) {
      for (int k = 0; k < 3; ++k) std::memcpy(regs.vfMutable(1 + k), &records[12 * i + 4 * k], 16);
      hw::vu0CallMicro(dispatch);
      std::memcpy(&want[4 * i], regs.vf(6), 16);
    }
    const Hw::Vu0Registers after = regs;
    regs = before;
    Draw::ps2SkinRecords(dispatch, reinterpret_cast<const uint8_t*>(records.data()),
                         reinterpret_cast<uint8_t*>(got.data()), count);
    EXPECT_EQ(want, got);
    for (int r : {4, 5}) EXPECT_EQ(0, std::memcmp(after.vf(r), regs.vf(r), 16)) << "VF" << r;
    EXPECT_EQ(after.vi(12), regs.vi(12));
  }
}

// The box follows the skinned positions outwards at once, and inwards only
// while a side stays beyond 0.9 of its old distance from the box centre
// (measured from the centre, not the origin, so that a box far from the
// origin follows too).
TEST_F(SkinTest, BoundsGrowWithHysteresis) {
  const Tube t = tube(3, 8, false);
  Draw::Model* m = skinnedModel(t, kTwoBones);
  Draw::Shader* s = shader(whiteTexture());
  camera(-6.0f);
  // Both bones scale the tube about the origin.
  auto drawWith = [&](float scale) {
    const std::vector<Bone> bones = {Bone(Eigen::Matrix4f(Eigen::Vector4f(scale, scale, scale, 1).asDiagonal())),
                                     Bone(Eigen::Matrix4f(Eigen::Vector4f(scale, scale, scale, 1).asDiagonal()))};
    setBones(bones);
    renderer->drawModel(m, s, nullptr, nullptr, 0);
  };
  // Bind pose: x in -1.5..1.5, y and z in -0.5..0.5, centred on the origin.
  drawWith(1.0f);
  Draw::Ps2Model* d = deviceModel(m);
  ASSERT_TRUE(d && d->isValid());
  const struct {
    float scale;
    float expectedHalfX;  // the box's x side after the draw
  } steps[] = {
      {1.2f, 1.8f},   // out: taken
      {1.1f, 1.65f},  // in by less than a tenth: taken
      {0.8f, 1.65f},  // in by more: kept
      {0.9f, 1.65f},  // still more than a tenth in: kept
      {1.0f, 1.5f},   // within a tenth of 1.65 again: taken
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.scale);
    drawWith(step.scale);
    EXPECT_NEAR(step.expectedHalfX, d->bounds().max.x, 1e-4f);
    EXPECT_NEAR(-step.expectedHalfX, d->bounds().min.x, 1e-4f);
  }
  // Away from the origin (x 998.5..1001.5) a side still follows its
  // vertices outwards: moved by -0.3, the minimum goes to 998.2 (not below
  // 0.9 of 998.5, but 1.8 from the centre against 1.5) and the maximum
  // stays (1.2 from the centre, within a tenth of 1.5).
  Tube far = tube(3, 8, false);
  for (SkinVert& v : far.v) v.p[0] += 1000.0f;
  Draw::Model* fm = skinnedModel(far, kTwoBones);
  setBones({boneMatrix(0, 0, 0), boneMatrix(0, 0, 0)});
  renderer->drawModel(fm, s, nullptr, nullptr, 0);
  setBones({boneMatrix(0, -0.3f, 0), boneMatrix(0, -0.3f, 0)});
  renderer->drawModel(fm, s, nullptr, nullptr, 0);
  Draw::Ps2Model* fd = deviceModel(fm);
  ASSERT_TRUE(fd && fd->isValid());
  EXPECT_NEAR(998.2f, fd->bounds().min.x, 1e-3f);
  EXPECT_NEAR(1001.5f, fd->bounds().max.x, 1e-3f);
  frame();
}

// VU0 data memory holds 64 bones of four quadwords: a skin over 65 bones is
// refused (logged) and draws nothing.
TEST_F(SkinTest, MoreBonesThanVu0HoldsMakeAnInvalidModel) {
  Tube t = tube(16, 8, false);
  for (size_t i = 0; i < t.v.size(); ++i) t.v[i].bones[0] = (uint8_t)(i % 65), t.v[i].bones[1] = (uint8_t)(i % 65);
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  Draw::Model* m = skinnedModel(t, kTwoBones);
  camera(-6.0f);
  renderer->clear(7);
  renderer->drawModel(m, shader(whiteTexture()), nullptr, nullptr, 0);
  Draw::Ps2Model* d = deviceModel(m);
  ASSERT_NE(nullptr, d);
  EXPECT_FALSE(d->isValid());
  EXPECT_TRUE(log->saw("65 bones"));
  EXPECT_EQ(0, covered(frame()));
}

// A skinned tube lit from the side, its bones moved between two frames,
// against GL drawing the tube skinned with Eigen. The quantisation box of
// each frame comes from the frame before, so the poses stay within the
// bind pose's doubled box.
TEST_F(SkinTest, GoldenFramesOfASkinnedModelWhoseBonesMove) {
  const Tube t = tube(6, 12, false);
  Draw::Model* m = skinnedModel(t, kTwoBones);
  Draw::Shader* s = shader(whiteTexture(), 1);
  const float light[3] = {0.3f, -0.5f, 1.0f};
  const std::vector<Bone> poses[2] = {{boneMatrix(0.2f, 0, 0), boneMatrix(-0.3f, 0, 0.2f)},
                                      {boneMatrix(-0.1f, 0.1f, 0), boneMatrix(0.5f, -0.2f, 0)}};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    camera(-6.0f);
    setBones(poses[f]);
    Draw::LightList* list = keep(renderer->createLightList());
    Draw::Light* l = keep(renderer->createLight(0));
    l->setColour(Vec3f{0.9f, 0.8f, 0.7f});
    l->setDirection(Vec3f{light[0], light[1], light[2]});
    list->addLight(l);
    renderer->setFogColour(Vec3f{0.2f, 0.2f, 0.25f});
    Draw::Material* mat = keep(renderer->createMaterial());
    renderer->clear(7);
    renderer->drawModel(m, s, mat, list, 0);
    const std::vector<uint8_t> ours = frame();

    glStart();
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CW);
    const float colour[4] = {0.9f, 0.8f, 0.7f, 1}, black[4] = {0, 0, 0, 1};
    glLightfv(GL_LIGHT0, GL_DIFFUSE, colour);
    glLightfv(GL_LIGHT0, GL_AMBIENT, black);
    glLightfv(GL_LIGHT0, GL_SPECULAR, black);
    const float* scene = device()->fogRecord();
    const float sceneAmbient[4] = {scene[0], scene[1], scene[2], 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, sceneAmbient);
    // The renderer's new material: emissive 0 0 0 1, the rest 1.
    const float white[4] = {1, 1, 1, 1};
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, black);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, white);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, white);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, white);
    glModelView(view());
    const float len = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
    const float towards[4] = {-light[0] / len, -light[1] / len, -light[2] / len, 0};
    glLightfv(GL_LIGHT0, GL_POSITION, towards);
    glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
    Mesh skinned;
    for (const SkinVert& v : t.v) {
      Eigen::RowVector4f p, n;
      skinWithEigen(v, kTwoBones, poses[f], p, n);
      skinned.v.push_back(Vert{{p[0], p[1], p[2]}, {n[0], n[1], n[2]}, 0xFFFFFFFFu, {v.uv[0], v.uv[1]}});
    }
    skinned.idx = t.idx;
    glModelView(view());
    glMesh(skinned, 0x441);
    glDisable(GL_CULL_FACE);
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    expectMatch(ours, 3, f ? "skinned_1" : "skinned_0");
  }
}

}  // namespace
