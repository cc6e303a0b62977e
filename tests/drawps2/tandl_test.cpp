// The transform-and-lighting state: viewport, scissor, fog and transforms;
// lights and light lists with their packets; materials.
#include "ps2_fixture.h"

#include <cmath>

#include "drawps2/display.h"
#include "drawps2/framechains.h"
#include "drawps2/lights.h"
#include "drawps2/material.h"
#include "drawps2/packets.h"
#include "utils/result.h"

using namespace ps2test;

namespace {

// Each test here runs against a 640 x 448, 16-bit renderer and reaches its device through d. A
// failed ASSERT in SetUp leaves d null, but GoogleTest then skips the test body, so the tests use
// d without checking it.
class TandLTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_NE(nullptr, openRenderer(640, 448, 16));
    settle();
    d = device();
  }
  // The matrix is read as 16 floats in a row: element [r][c] is at 4r + c, so 12 to 14 are the
  // translation.
  const float* viewport() const { return d->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_VIEWPORT); }
  Draw::Ps2DisplayDevice* d = nullptr;
};

TEST_F(TandLTest, ViewportScissorAndFogAsTheDeviceComputesThem) {
  const float full[4] = {0.0f, 0.0f, 639.0f, 447.0f};
  const float half[4] = {-20.0f, 10.4f, 319.6f, 900.0f};
  d->setViewport(full);
  // The edges are inclusive: 0 to 639 is 640 columns, half of which is 320. The vertical scale is
  // negative, which flips y. Depth runs backwards: z = -1 gives 524288 and z = 1 gives 0.
  EXPECT_EQ(320.0f, viewport()[0]);
  EXPECT_EQ(-224.0f, viewport()[5]);
  EXPECT_EQ(-262144.0f, viewport()[10]);
  EXPECT_EQ(2048.0f, viewport()[12]);
  EXPECT_EQ(2048.0f, viewport()[13]);
  EXPECT_EQ(262144.0f, viewport()[14]);
  // Rounded (+0.5, truncated) and clamped to the target: (0, 10) to (320, 447).
  d->setViewport(half);
  const int32_t expected[4] = {0, 10, 320, 447};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], d->viewportRect()[i]);
  // These values fit an integer halving of inclusive sizes: 0 to 320 is 321 columns, giving 160,
  // and 10 to 447 is 438 rows, giving 219.
  EXPECT_EQ(160.0f, viewport()[0]);
  EXPECT_EQ(-219.0f, viewport()[5]);
  d->setScissor(half);
  // The register wants x0, x1, y0, y1 in 16-bit steps, while the input array is left, top, right,
  // bottom, so the middle two change places.
  EXPECT_EQ(0 | 320ull << 16 | 10ull << 32 | 447ull << 48, d->displayState()->scissor());
  EXPECT_TRUE(d->displayState()->envDirty());
  // Fog: colour / 256, end, start squared, end squared, 1 / (end - start), -start.
  const uint32_t colour = 0xFF804020u;
  d->setFogColour(&colour);
  d->setFogStart(10.0f);
  d->setFogEnd(50.0f);
  // The colour bytes 0x80, 0x40 and 0x20 become 0.5, 0.25 and 0.125; the alpha byte is not kept,
  // and its place holds the fog end.
  const float record[8] = {0.5f, 0.25f, 0.125f, 50.0f, 100.0f, 2500.0f, 1.0f / 40.0f, -10.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(record[i], d->fogRecord()[i]) << i;
  EXPECT_TRUE(d->sceneDataDirty());
  // The clear colour of the T&L state is the GS fog colour register.
  const uint32_t fogRegister = 0x00112233u;
  d->setClearColour(&fogRegister);
  EXPECT_EQ(fogRegister, d->displayState()->fogRegisterColour());
}

TEST_F(TandLTest, TheProjectionIsCombinedWithTheDepthRemap) {
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  ZyFastMaths::MatrixHandle h;
  ASSERT_EQ(0, maths->allocMatrixHandle(h));
  Matrix4 p;
  Matrix4::setIdentity(p);
  p.m[2][2] = 3.0f;
  p.m[3][2] = 5.0f;
  p.kind = 0xFF;
  // The matrix passes through the maths manager: the load makes it current and the store copies
  // the current one to the handle, so the order matters.
  maths->loadMatrix(p);
  maths->storeMatrixHandle(h);
  // Taking the flag also clears it, so the check after setTransform sees only what that call did.
  d->takeSceneDataDirty();
  d->setTransform(h, 3);
  EXPECT_TRUE(d->sceneDataDirty());
  // z' = 2z - 1 after the projection: column 2 doubled, -1 in its last row.
  const float* c = d->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_COMBINED);
  // The fourth column is still 0, 0, 0, 1, so the subtraction reaches only the last row: 3 becomes
  // 6 and 5 becomes 9.
  EXPECT_EQ(6.0f, c[10]);
  EXPECT_EQ(5.0f * 2.0f - 1.0f, c[14]);
  d->takeSceneDataDirty();
  d->setTransform(h, 0);
  EXPECT_FALSE(d->sceneDataDirty()) << "the model matrix is read at every draw";
  EXPECT_EQ(h, d->transformHandle(0));
  maths->freeMatrixHandle(h);
  EXPECT_EQ(8, d->getMaxLights());
}

TEST_F(TandLTest, LightsKeepTheirDataInTheFormVu1Reads) {
  Draw::Ps2SpotLight spot;
  spot.setInnerAngle(1.0f);
  // The setter takes the full cone angle and the getter returns half of it.
  EXPECT_EQ(0.5f, spot.getInnerAngle());
  spot.setOuterAngle(2.0f);
  spot.setRange(10.0f);
  spot.setAttenuation(Vec3f{1.0f, 2.0f, 3.0f});
  const float* q = reinterpret_cast<const float*>(spot.data());
  // With the cosine of the angle off the axis added to q[12] and the sum multiplied by q[13], the
  // result is 0 at the outer edge and 1 at the inner one. The outer angle of 2 is halved to 1
  // first.
  EXPECT_EQ(-std::cos(1.0f), q[12]);
  EXPECT_FLOAT_EQ(1.0f / (std::cos(0.5f) - std::cos(1.0f)), q[13]);
  EXPECT_EQ(100.0f, q[14]);
  EXPECT_EQ(-100.0f, q[15]);
  EXPECT_EQ(1.0f, q[3]);
  EXPECT_EQ(2.0f, q[7]);
  EXPECT_EQ(3.0f, q[11]);
  EXPECT_EQ(4u, spot.version()) << "one step per setter";
  Draw::Ps2PointLight point;
  point.setAttenuation(Vec3f{1.0f, 2.0f, 3.0f});
  point.setRange(4.0f);
  const Vec3f a = point.getAttenuation();
  EXPECT_EQ(1.0f, a.x);
  EXPECT_EQ(2.0f, a.y);
  EXPECT_EQ(3.0f, a.z);
  EXPECT_EQ(4.0f, point.getRange());
  // A point light has its squared range in float 11, where a spot light has its third attenuation
  // factor.
  EXPECT_EQ(16.0f, reinterpret_cast<const float*>(point.data())[11]);
  Draw::SimpleLight* none = nullptr;
  d->createLight(5, &none);
  EXPECT_EQ(nullptr, none);
}

TEST_F(TandLTest, LightPacketsAreRebuiltOnlyWhenALightChanged) {
  Draw::Ps2DirectionalLight d1, d2;
  Draw::Ps2PointLight p1, p2, p3;
  Draw::Ps2SpotLight s1;
  d1.setColour(Vec3f{1, 0, 0});
  d2.setColour(Vec3f{0, 1, 0});
  p1.setPosition(Vec3f{1, 1, 1});
  p2.setPosition(Vec3f{2, 2, 2});
  p3.setPosition(Vec3f{3, 3, 3});
  s1.setPosition(Vec3f{4, 4, 4});
  Draw::Ps2LightList list;
  // The kinds are interleaved, so grouping by kind in the packet can be told from the order of
  // adding.
  for (Draw::SimpleLight* l : std::initializer_list<Draw::SimpleLight*>{&d1, &p1, &s1, &d2, &p2, &p3})
    EXPECT_GT(list.addLight(l), 0);
  Draw::DmaChain* chain = d->dmaManager()->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  list.emit(d, *chain);
  const Qword* first = list.packet();
  ASSERT_NE(nullptr, first);
  // Halfwords 2-5: the lights copied of each kind, then the total.
  const auto counts = [](const Qword* p) {
    return std::vector<uint32_t>{p[0].w[1] & 0xFFFF, p[0].w[1] >> 16, p[0].w[2] & 0xFFFF, p[0].w[2] >> 16};
  };
  EXPECT_EQ((std::vector<uint32_t>{2, 3, 1, 6}), counts(first));
  // Directional, then point, then spot, each in list order.
  const float* f = reinterpret_cast<const float*>(first + 1);
  // After the header quadword a directional light takes 8 floats and a point light 12, so the
  // points start at 16 and the spot light at 16 + 3 x 12 = 52.
  EXPECT_EQ(1.0f, f[4]);          // d1 colour
  EXPECT_EQ(1.0f, f[8 + 5]);      // d2 colour
  EXPECT_EQ(1.0f, f[16]);         // p1 position
  EXPECT_EQ(2.0f, f[16 + 12]);    // p2
  EXPECT_EQ(3.0f, f[16 + 24]);    // p3
  EXPECT_EQ(4.0f, f[16 + 36]);    // s1
  // 0x14 in the top byte is the VIF command MSCAL, which starts the VU1 program at the address in
  // the low bits. Index 33 equals the header plus eight lights of four quadwords.
  EXPECT_EQ(0x14000000u | (uint32_t)d->packetPools()->lightProgram(), first[33].w[0]);
  list.emit(d, *chain);
  EXPECT_EQ(first, list.packet()) << "nothing changed";
  // Disabled: left out, still counted.
  p2.setEnabled(0);
  list.emit(d, *chain);
  EXPECT_NE(first, list.packet());
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 1, 6}), counts(list.packet()));
  EXPECT_EQ(3.0f, reinterpret_cast<const float*>(list.packet() + 1)[16 + 12]) << "p3 follows p1";
  // A ninth light is refused with 8.
  Draw::Ps2SpotLight s2, s3, s4;
  EXPECT_EQ(7, list.addLight(&s2));
  // The eighth light also returns 8, so the value alone does not tell an accepted light from a
  // refused one.
  EXPECT_EQ(8, list.addLight(&s3));
  EXPECT_EQ(8, list.addLight(&s4));
  EXPECT_EQ(8u, list.total());
  // Removing the middle point light keeps the others in order, frees the
  // last slot, and the packet is rebuilt without it.
  list.emit(d, *chain);
  const Qword* beforeRemoval = list.packet();
  EXPECT_EQ(1, list.removeLight(&p2));
  EXPECT_EQ(0, list.removeLight(&p2));
  EXPECT_EQ(&p1, list.light(1, 0));
  EXPECT_EQ(&p3, list.light(1, 1));
  EXPECT_EQ(nullptr, list.light(1, 2));
  EXPECT_EQ(-1, list.keptVersion(1, 2));
  list.emit(d, *chain);
  EXPECT_NE(beforeRemoval, list.packet());
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 3, 7}), counts(list.packet()));
  // A spot light in the freed slot rebuilds it again.
  const Qword* beforeAdd = list.packet();
  EXPECT_EQ(8, list.addLight(&s4));
  list.emit(d, *chain);
  EXPECT_NE(beforeAdd, list.packet());
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 4, 8}), counts(list.packet()));
}

TEST_F(TandLTest, MaterialsCopyOnWriteAfterAFrameReferencedThem) {
  Draw::Ps2Material m(d->packetPools());
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
  m.setColour0(red);
  m.setColour1(green);
  m.setColour2(blue);
  m.setColour3(white);
  m.setExponent(15.0f);
  EXPECT_EQ(15.0f, Draw::bitsFloat(m.packet()[5].w[3]));
  // 1065353216 is the bit pattern of 1.0f, and -14 is 1 - 15. The pair fits the power
  // approximation that scales a float's bits by the exponent and then corrects the bias.
  EXPECT_EQ(-14.0f * 1065353216.0f, Draw::bitsFloat(m.packet()[5].w[2]));
  const Qword* before = m.packet();
  m.setColour1(red);
  EXPECT_EQ(before, m.packet()) << "not referenced: written in place";
  // A draw references it; the next change goes to a copy.
  Draw::DmaChain* chain = d->dmaManager()->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  // From here the chain refers to the packet's memory, so a write in place would change a draw
  // already queued.
  d->packetPools()->appendDrawSetup(Draw::PRIM_TRIANGLES, nullptr, &m, *chain, 0);
  m.setColour1(green);
  const Qword* after = m.packet();
  EXPECT_NE(before, after);
  EXPECT_EQ(0u, m.referenced());
  EXPECT_EQ(1.0f, Draw::bitsFloat(before[2].w[0])) << "the old packet keeps the old colour 1";
  EXPECT_EQ(1.0f, Draw::bitsFloat(after[2].w[1]));
  // Quadword 1 holds colour 0, and quadwords 3 and 4 hold colours 2 and 3; the copy must carry
  // them over unchanged.
  EXPECT_EQ(0, std::memcmp(&before[1], &after[1], 16));
  EXPECT_EQ(0, std::memcmp(&before[3], &after[3], 32));
  float out[4];
  m.getColour2(out);
  EXPECT_EQ(1.0f, out[2]);
  EXPECT_EQ(15.0f, m.getExponent());
}

TEST_F(TandLTest, DeviceOperationsWithoutWork) {
  // The pointer starts non-null, so a null afterwards proves that the call wrote it; it must never
  // be dereferenced.
  Draw::DisplayBuffer* none = reinterpret_cast<Draw::DisplayBuffer*>(1);
  d->createOffscreenBuffer(64, 64, &none);
  EXPECT_EQ(nullptr, none);
  // Clearing first makes sure the error read below comes from attachTexture.
  Utils::clearLastError();
  EXPECT_EQ(ZY_E_FAIL, d->attachTexture(nullptr, nullptr, 0));
  EXPECT_EQ(ZY_E_FAIL, Utils::lastError());
}

}  // namespace
