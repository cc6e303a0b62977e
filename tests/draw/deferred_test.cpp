/*
 * Checks how blended draws are held back and later replayed by flushDeferred: their order, the
 * state each replay runs with, how matrix snapshots are shared, and which shaders and models lead
 * to a record. Each draw carries a user number, and the "draw u=" lines of the call log show which
 * draws have reached the device and in what order. A deferred draw is absent from that log but
 * counted in the current target's buckets until the flush. The last test builds its own renderer
 * with offscreen buffers, because the light view pass is there only with them.
 */
#include <gtest/gtest.h>

#include <map>

#include "draw/buffer.h"
#include "draw/model.h"
#include "draw/objects.h"
#include "renderer_fixture.h"

using namespace DrawTest;

namespace {

// Owns the blended shader and the models made through model(), so a test may draw with temporaries
// and leave the releasing to TearDown.
class DeferredDraws : public RendererTest {
protected:
  void SetUp() override {
    RendererTest::SetUp();
    blended = hold(renderer->createShader());
    blended->setLayer(0, Draw::ShaderLayer{0, 1 | 8, nullptr, 2, 0});
    // A fatal failure in SetUp keeps the test body from running, which matters here because the
    // tests expect draws with this shader to be deferred.
    ASSERT_TRUE(Draw::ShaderImpl::isBlended(blended));
  }
  void TearDown() override {
    for (Draw::Model* m : models) Utils::releaseObject(m);
    Utils::releaseObject(blended);
    // A hook may capture a test's locals by reference, so it must not outlive the test, even one
    // that ended early.
    drawHook() = nullptr;
    RendererTest::TearDown();
  }
  // A one-triangle model; bounded around (0, 0, z) unless z is NaN.
  Draw::Model* model(float z, u32 format = 0x001, float half = 0.5f) {
    Draw::Model* m = hold(renderer->createModel(renderer->createVertexArray(format, 3), 2, 1));
    // NaN is the one value that differs from itself, so z == z skips setBounds for it and leaves
    // the model unbounded. With z = 100 and half = 0.5 the box runs from 99.5 to 100.5 and its
    // centre is 100.
    if (z == z) m->setBounds(Box3f{{-0.5f, -0.5f, z - half}, {0.5f, 0.5f, z + half}});
    models.push_back(m);
    return m;
  }
  std::vector<std::string> draws() const { return callLog().filtered({"draw u="}); }
  static std::string drawOf(int user) { return "draw u=" + std::to_string(user); }

  Draw::Shader* blended = nullptr;
  std::vector<Draw::Model*> models;
};

TEST_F(DeferredDraws, ReplayFarthestFirstWithinAndAcrossBuckets) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Users 2 and 6 tie at 300 to test the order of equal keys, user 4 has no bounds, and the box of
  // user 5 runs from 900 to 1300.
  struct Submission {
    int user;
    float z;
  } submissions[] = {{1, 100}, {2, 300}, {3, 200}, {4, nan}, {5, 1100}, {6, 300}, {7, 5}, {8, 40}};
  // The far one crosses the far plane (so it is not culled) with its centre beyond.
  for (const Submission& s : submissions)
    EXPECT_EQ(0, renderer->drawModel(model(s.z, 0x001, s.z > 1000 ? 200.0f : 0.5f), blended,
                                     nullptr, nullptr, (uintptr_t)s.user));
  // Nothing may reach the device before the flush; the eight draws exist only as records.
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(8u, impl->currentTarget()->buckets().recordCount());
  renderer->flushDeferred();
  // Beyond the far plane first, then far to near; equal keys keep their
  // order; the unbounded draw last.
  const int order[] = {5, 2, 6, 3, 1, 8, 7, 4};
  std::vector<std::string> actual = draws();
  ASSERT_EQ(8u, actual.size());
  // A find result of 0 means the line starts with the text, and the added space keeps user 1 from
  // matching a user such as 10.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0u, actual[(size_t)i].find(drawOf(order[i]) + " ")) << i;
  EXPECT_EQ(0u, impl->currentTarget()->buckets().recordCount());
}

TEST_F(DeferredDraws, BucketPlacementEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float z;
    u32 bucket;
  } cases[] = {{2000, 31}, {-50, 0}, {nan, 0}, {1.5f, 9}, {100, 30}};
  for (const Case& c : cases) {
    // The starting values 99 and -1 are not expected in any case, so an output that placement
    // leaves unwritten shows up as a failure.
    u32 bucket = 99;
    float key = -1;
    Draw::DepthBuckets::placement(impl, model(c.z)->asRenderable(), bucket, key);
    EXPECT_EQ(c.bucket, bucket) << c.z;
    if (c.z == c.z) {
      // The tolerance is relative: 0.1 at a depth of 100, but 2 at a depth of 2000.
      EXPECT_NEAR(c.z, key, 1e-3f * std::fabs(c.z));
    } else {
      EXPECT_EQ(0.0f, key);
    }
  }
  // A centre on the camera's plane (w = 0, z = 0) goes to bucket 0.
  Matrix4 flat;
  Matrix4::setIdentity(flat);
  // Points are row vectors, so clearing columns 2 and 3 of the projection gives every point z = 0
  // and w = 0. A depth taken as z / w would be 0 / 0 here.
  for (int i = 0; i < 4; ++i) flat.m[i][2] = flat.m[i][3] = 0.0f;
  renderer->loadMatrix(3, flat);
  u32 bucket = 99;
  float key = -1;
  Draw::DepthBuckets::placement(impl, model(10)->asRenderable(), bucket, key);
  EXPECT_EQ(0u, bucket);
}

// Records three draws under three different sets of state, replaces much of that state, and
// compares inside the draw hook what the renderer reports while each draw is replayed.
TEST_F(DeferredDraws, EachReplayRunsWithTheStateItWasRecordedWith) {
  struct Recorded {
    Matrix4 camera, projection, modelMatrix;
    Vec3f fog;
    u16 state;
  };
  std::map<uintptr_t, Recorded> recorded;
  for (int i = 1; i <= 3; ++i) {
    Recorded r;
    Matrix4::setIdentity(r.camera);
    Matrix4::setTranslation(r.camera, Vec3f{(float)i, 0.0f, 0.0f});
    renderer->loadMatrix(2, r.camera);
    // Only the left edge moves, to -0.5, -1 and -1.5, which is enough to give each draw a
    // different projection.
    const float window[4] = {-0.5f * (float)i, -0.5f, 0.5f, 0.5f};
    renderer->setPerspective(window, 1.0f, 1000.0f);
    renderer->getMatrix(3, r.projection);
    Matrix4::setIdentity(r.modelMatrix);
    // The boxes are centred on the origin and the cameras move only along x, so the depths 40, 80
    // and 120 come from the model matrix alone.
    Matrix4::setTranslation(r.modelMatrix, Vec3f{(float)i, 0.0f, (float)(40 * i)});
    renderer->loadMatrix(0, r.modelMatrix);
    r.fog = Vec3f{0.25f * (float)i, 0.0f, 0.0f};
    renderer->setFogColour(r.fog);
    r.state = (u16)(100 + i);
    renderer->setStateValue(2, r.state);
    recorded[(uintptr_t)i] = r;
    // Format bit 0x20: the model captures state values.
    renderer->drawModel(model(0.0f, 0x021), blended, nullptr, nullptr, (uintptr_t)i);
  }
  // The caller's state before the flush.
  Matrix4 camera, modelMatrix;
  Matrix4::setIdentity(camera);
  // The camera, model matrix and fog now differ from those of the recorded draws, so a replay that
  // used the current state would fail in the hook.
  renderer->loadMatrix(2, camera);
  Matrix4::setIdentity(modelMatrix);
  renderer->loadMatrix(0, modelMatrix);
  renderer->setFogColour(Vec3f{0, 1, 0});
  // Counting the calls keeps the test from passing when the hook never runs.
  int replays = 0;
  drawHook() = [&](uintptr_t user) {
    const Recorded& r = recorded.at(user);
    Matrix4 m;
    renderer->getMatrix(2, m);
    // The bytes are compared without a tolerance, so a replay must bring back the recorded matrix
    // itself and not a recomputed one that is merely close.
    EXPECT_EQ(0, memcmp(r.camera.m, m.m, sizeof(m.m))) << user;
    renderer->getMatrix(3, m);
    EXPECT_EQ(0, memcmp(r.projection.m, m.m, sizeof(m.m))) << user;
    renderer->getMatrix(0, m);
    EXPECT_EQ(0, memcmp(r.modelMatrix.m, m.m, sizeof(m.m))) << user;
    EXPECT_EQ(r.fog.x, renderer->getFogColour().x);
    EXPECT_EQ(r.state, renderer->getStateValue(2));
    ++replays;
  };
  callLog().clear();
  renderer->flushDeferred();
  drawHook() = nullptr;
  EXPECT_EQ(3, replays);
  // Farthest first (the model matrices put them at 40, 80, 120).
  const std::vector<std::string> d = draws();
  ASSERT_EQ(3u, d.size());
  EXPECT_EQ(0u, d[0].find("draw u=3 "));
  EXPECT_EQ(0u, d[2].find("draw u=1 "));
  // The caller's state is back and feature 4 is on.
  Matrix4 m;
  renderer->getMatrix(2, m);
  EXPECT_EQ(0, memcmp(camera.m, m.m, sizeof(m.m)));
  renderer->getMatrix(0, m);
  EXPECT_EQ(0, memcmp(modelMatrix.m, m.m, sizeof(m.m)));
  // The recorded fog colours all have y = 0, so y = 1 can only be the caller's green.
  EXPECT_EQ(1.0f, renderer->getFogColour().y);
  const std::vector<std::string> features = callLog().filtered({"enableFeature", "disableFeature"});
  ASSERT_FALSE(features.empty());
  // Only the last switch counts; the feature may go off and on during the replay as long as it
  // ends up enabled.
  EXPECT_EQ("enableFeature 4", features.back());
  EXPECT_EQ(1, impl->clipFeature());
}

// Draws made under unchanged matrices share one reference-counted snapshot, and a matrix load
// makes the next draw take a new one.
TEST_F(DeferredDraws, OneSnapshotPerMatrixGeneration) {
  renderer->drawModel(model(50), blended, nullptr, nullptr, 1);
  Draw::WorldToWindow* first = impl->snapshot();
  ASSERT_NE(first, nullptr);
  renderer->drawModel(model(60), blended, nullptr, nullptr, 2);
  // The drawPrimitives path must share the same snapshot as drawModel.
  renderer->drawPrimitives(model(70)->asRenderable(), blended, nullptr, nullptr, 3);
  EXPECT_EQ(first, impl->snapshot());
  EXPECT_EQ(4u, first->refCount());  // the renderer and three records
  Matrix4 camera;
  Matrix4::setIdentity(camera);
  renderer->loadMatrix(2, camera);
  renderer->drawModel(model(80), blended, nullptr, nullptr, 4);
  // The three earlier records still hold the first snapshot, so its address cannot have been
  // reused and comparing the pointers is meaningful.
  EXPECT_NE(first, impl->snapshot());
  EXPECT_EQ(impl->matrixGeneration(), impl->snapshot()->generation);
  renderer->flushDeferred();
  EXPECT_EQ(4u, draws().size());
}

TEST_F(DeferredDraws, FlushWithNothingRecordedStillRestoresAndEnablesTheFeature) {
  // Switched off first, so that the flush has something to turn back on.
  renderer->disableFeature(4);
  renderer->setFogColour(Vec3f{0.5f, 0.5f, 0.5f});
  callLog().clear();
  renderer->flushDeferred();
  // A fog component of 0.5 is 127.5 on a scale of 255 and appears as hex 80, which is 128. The
  // filter also lets draws through, so a stray one would make the lists differ.
  const std::vector<std::string> expected = {"beginDeferredDraws", "enableFeature 4",
                                             "setFogColour ff808080"};
  EXPECT_EQ(expected, callLog().filtered({"beginDeferredDraws", "enableFeature", "disableFeature",
                                          "setFogColour", "draw"}));
  EXPECT_EQ(1, impl->clipFeature());
}

// A blended layer is not enough to defer a draw: with flag 2 disabled the same layer draws at
// once. An immediate draw leaves one log line and a deferred one leaves none, as nothing is
// flushed here.
TEST_F(DeferredDraws, ShadersDecideWhatIsDeferred) {
  Draw::Shader* plain = hold(renderer->createShader());
  Draw::Shader* noBit2 = hold(renderer->createShader());
  noBit2->setLayer(0, Draw::ShaderLayer{0, 1 | 8, nullptr, 2, 0});
  noBit2->disableFlag(2);
  Draw::Shader* bits02Only = hold(renderer->createShader());
  struct Case {
    Draw::Shader* shader;
    bool deferred;
  } cases[] = {{plain, false}, {noBit2, false}, {bits02Only, false}, {blended, true}};
  int user = 1;
  for (const Case& c : cases) {
    callLog().clear();
    renderer->drawModel(model(50), c.shader, nullptr, nullptr, (uintptr_t)user);
    EXPECT_EQ(c.deferred ? 0u : 1u, draws().size()) << user;
    ++user;
  }
  Utils::releaseObject(plain);
  Utils::releaseObject(noBit2);
  Utils::releaseObject(bits02Only);
}

TEST_F(DeferredDraws, BlendedDrawOfAFailingModelIsNotRecorded) {
  Draw::Model* m = model(50);
  renderer->drawModel(m, nullptr, nullptr, nullptr, 1);  // builds the device model
  // The queued answer makes the model step of the next draw fail. The error has to come back from
  // drawModel itself, and no record may stay behind for a later flush.
  modelAnswers().push_back(ZY_E_FAIL);
  EXPECT_EQ(ZY_E_FAIL, renderer->drawModel(m, blended, nullptr, nullptr, 2));
  EXPECT_EQ(0u, impl->currentTarget()->buckets().recordCount());
}

TEST_F(DeferredDraws, NoLightViewPassWithoutOffscreenBuffers) {
  EXPECT_EQ(nullptr, impl->lightViewPass());
  Draw::LightList* lights = hold(renderer->createLightList());
  Draw::Light* spot = hold(renderer->createLight(2));
  spot->setProjectionFlag(1);
  lights->addLight(spot);
  Draw::Model* m = model(50);
  // The model asks for the light view and the light is marked as projecting, so the missing pass
  // is what keeps textures from being attached.
  m->setReceivesLightView(1);
  callLog().clear();
  renderer->drawModel(m, nullptr, nullptr, lights, 1);
  renderer->flushDeferred();
  EXPECT_EQ(0u, callLog().count("attachTexture"));
  // Without a pass the receiver draws with the full list.
  EXPECT_EQ(std::vector<std::string>{"draw u=1 m=1 lights=1"}, draws());
  Utils::releaseObject(lights);
  Utils::releaseObject(spot);
}

TEST(LightViewPass, CastersAndReceiversDrawAroundTheLightsTexture) {
  registerRecordingDriver("Recorder");
  // Set before the renderer is created, since the pass is expected to exist straight afterwards.
  deviceConfig().offscreenBuffers = true;
  Draw::Renderer* renderer = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
  ASSERT_NE(renderer, nullptr);
  renderer->addRef();
  Draw::RendererImpl* impl = Draw::RendererImpl::fromFace(renderer);
  ASSERT_NE(impl->lightViewPass(), nullptr);
  Draw::LightList* lights = Utils::retainObject(renderer->createLightList());
  Draw::Light* plain = Utils::retainObject(renderer->createLight(0));
  Draw::Light* spot = Utils::retainObject(renderer->createLight(2));
  spot->setProjectionFlag(1);
  lights->addLight(plain);
  lights->addLight(spot);
  Draw::Shader* shader = Utils::retainObject(renderer->createShader());
  Draw::Model* m = Utils::retainObject(
      renderer->createModel(renderer->createVertexArray(0x001, 3), 2, 1));
  m->setBounds(Box3f{{-1, -1, 49}, {1, 1, 51}});
  // The model is both caster and receiver, so the flush draws it twice: once into the light's
  // buffer and once with the light's texture attached.
  m->setCastsLightView(1);
  m->setReceivesLightView(1);
  callLog().clear();
  renderer->drawModel(m, shader, nullptr, lights, 1);
  // Drawn at once with the receivers' list: the plain light only.
  EXPECT_EQ(std::vector<std::string>{"draw u=1 m=1 lights=1"}, callLog().filtered({"draw u="}));
  // The projecting spot light is the one recorded; the plain light went straight into the
  // receiver's list.
  EXPECT_EQ(1u, impl->lightViewPass()->recordedLightCount());
  callLog().clear();
  renderer->flushDeferred();
  // The caster goes into a cleared buffer without lights, then the target is switched back. The
  // receiver is drawn again between attaching the light's texture and detaching it, so later draws
  // do not see that texture.
  const std::vector<std::string> expected = {
      "setRenderTarget buffer2", "clear 7", "draw u=1 m=1 lights=0", "setRenderTarget buffer1",
      "attachTexture buffer light", "draw u=1 m=1 lights=1", "attachTexture none none 0"};
  std::vector<std::string> seen = callLog().filtered(
      {"setRenderTarget", "clear", "draw u=", "attachTexture"});
  // The texture-projection handle value is not fixed.
  for (std::string& s : seen)
    if (s.compare(0, 27, "attachTexture buffer light ") == 0) s = "attachTexture buffer light";
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(0u, impl->lightViewPass()->recordedLightCount());
  // The receiver's layer 0 is back as it was.
  Draw::ShaderLayer layer;
  shader->getLayer(0, layer);
  EXPECT_EQ(0u, layer.extraWord);
  Utils::releaseObject(m);
  Utils::releaseObject(shader);
  Utils::releaseObject(lights);
  Utils::releaseObject(plain);
  Utils::releaseObject(spot);
  renderer->close();
  Utils::releaseObject(renderer);
}

}  // namespace
