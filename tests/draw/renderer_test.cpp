/*
 * Builds renderers over the recording driver, calls their public interface and compares the call
 * log with what the device should have been told. The construction tests register the driver and
 * create the renderer themselves, because creation is what they check. The others take a ready
 * renderer from the fixture, which empties the log after creation but leaves the frame count at 2.
 * The log and the device configuration are shared by all tests and start afresh at registration,
 * so a test can change them without undoing it. Within a test the log is cleared just before the
 * step of interest, so counts and sequences cover that step alone.
 */
#include <gtest/gtest.h>

#include "draw/buffer.h"
#include "draw/model.h"
#include "draw/varray.h"
#include "renderer_fixture.h"
#include "support/allocsweep.h"
#include "utils/result.h"

using namespace DrawTest;

namespace {

// Prefixes that pick the construction calls out of the log. Other lines, such as setTransform, are
// dropped, so a change there does not disturb the expected sequence.
const std::vector<std::string> kDeviceCalls = {
    "open",          "createBackBuffer", "createOffscreenBuffer", "setRenderTarget",
    "clear",         "present",          "setClipping",           "enableFeature",
    "disableFeature", "beginDeferredDraws", "setViewport",        "setScissor"};

// The clear, beginDeferredDraws, enableFeature, present group stands twice in the expected list,
// once per buffer, and this is why the frame count already reads 2 on a new renderer.
TEST(RendererConstruction, ClearsAndPresentsBothBuffersThenSwitchesClippingFeatureOn) {
  registerRecordingDriver("Recorder");
  Draw::Renderer* r = Draw::createRenderer(nullptr, 1, "Recorder", 640, 448, 32, 9);
  ASSERT_NE(r, nullptr);
  r->addRef();
  const std::vector<std::string> expected = {
      "open",
      "createBackBuffer 1 640 448 32 9",
      "createOffscreenBuffer 512 512",
      "setRenderTarget buffer1",
      "setViewport 0 0 640 448",
      "setScissor 0 0 640 448",
      "clear 7",
      "beginDeferredDraws",
      "enableFeature 4",
      "present",
      "clear 7",
      "beginDeferredDraws",
      "enableFeature 4",
      "present",
      "setClipping 0",
      "enableFeature 4",
  };
  // The whole filtered sequence is compared, so a repeated, missing or reordered call fails as
  // surely as a wrong argument.
  EXPECT_EQ(expected, callLog().filtered(kDeviceCalls));
  EXPECT_EQ(2u, r->getFrameCount());
  EXPECT_EQ(256u, r->getRecordedStateCount());
  // The 9 is the last argument given to createRenderer. It is checked twice: as the last number of
  // the createBackBuffer line, and here as read back from the screen buffer.
  EXPECT_EQ(9u, r->getScreenBuffer()->getDisplayMode());
  EXPECT_EQ(r->getScreenBuffer(), r->getRenderTarget());
  r->close();
  Utils::releaseObject(r);
}

TEST(RendererConstruction, MissingOrUnopenableDriverAnswersNullWithItsLine) {
  registerRecordingDriver("Recorder");
  {
    // The capture lives in its own block, so a line logged for one driver name cannot satisfy the
    // check for the next.
    LogCapture log;
    EXPECT_EQ(nullptr, Draw::createRenderer(nullptr, 0, "Nobody", 640, 448, 32, 0));
    EXPECT_TRUE(log->saw("Draw::Renderer: can't find display driver: Nobody"));
  }
  {
    // A null name means "PS2", which nobody registered in this program.
    LogCapture log;
    EXPECT_EQ(nullptr, Draw::createRenderer(nullptr, 0, nullptr, 640, 448, 32, 0));
    EXPECT_TRUE(log->saw("Draw::Renderer: can't find display driver: PS2"));
  }
  // Pass 0 makes open answer null; pass 1 hands out a device whose isOpen answers 0. Both must end
  // in the same log line, and they differ in whether there is a device to delete.
  for (int closed = 0; closed < 2; ++closed) {
    LogCapture log;
    // Both flags are written on each pass, so pass 1 also takes back the missing device of pass 0.
    deviceConfig().deviceMissing = closed == 0;
    deviceConfig().deviceClosed = closed == 1;
    callLog().clear();
    EXPECT_EQ(nullptr, Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0));
    EXPECT_TRUE(log->saw("Draw::Renderer: can't open display driver: Recorder"));
    // A device that was made but does not open is deleted again.
    EXPECT_EQ(closed == 1 ? 1u : 0u, callLog().count("device deleted"));
  }
}

// A renderer made with each request refused in turn is made whole, its
// screen the device's size, the target and both buffers presented, or not
// at all, with nothing kept.
TEST(RendererConstruction, WithoutMemoryARendererIsMadeWholeOrNotAtAll) {
  registerRecordingDriver("Recorder");
  // Made once first: what the first renderer makes for good is not counted.
  Draw::Renderer* first = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
  ASSERT_NE(nullptr, first);
  first->addRef();
  first->close();
  Utils::releaseObject(first);
  callLog().clear();
  LogCapture log;
  // Counts the runs in which making the device itself was refused. Without at least one, the check
  // that lack of memory is not called a driver fault would pass without having been tried.
  u32 deviceRefused = 0;
  allocsweep::sweep("renderer", [&](const allocsweep::Run& run) {
    log->lines.clear();
    // Taken before the renderer is created and read after it is released, so a run that fails
    // halfway and a run that succeeds must both leave nothing behind.
    const allocsweep::HeapBalance balance;
    Draw::Renderer* r = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
    if (r) r->addRef();
    run.recover();
    // The device the driver could not make for want of memory is said to
    // be that, not a driver that cannot open.
    EXPECT_FALSE(log->saw("can't open display driver")) << "a lack of memory reported as a driver fault";
    if (log->saw("Draw::Renderer: out of memory opening display driver: Recorder")) ++deviceRefused;
    if (!r) {
      // A null renderer is acceptable only in a run whose refusal was reached; otherwise creation
      // failed for another reason.
      EXPECT_TRUE(run.reached()) << "only a refusal stops the renderer";
    } else {
      Draw::Buffer* screen = r->getScreenBuffer();
      ASSERT_NE(nullptr, screen);
      float width = 0, height = 0;
      screen->getSize(width, height);
      EXPECT_EQ(640.0f, width);
      EXPECT_EQ(448.0f, height);
      EXPECT_EQ(screen, r->getRenderTarget());
      EXPECT_EQ(2u, r->getFrameCount());
      r->close();
      Utils::releaseObject(r);
    }
    callLog().clear();
    EXPECT_EQ(0, balance.kept());
  });
  EXPECT_GT(deviceRefused, 0u) << "no run refused the device";
}

TEST(RendererConstruction, NullDriverNameSelectsPs2) {
  // The recording driver is registered under the default name, so a non-null renderer shows that
  // the null name was looked up as "PS2".
  registerRecordingDriver("PS2");
  Draw::Renderer* r = Draw::createRenderer(nullptr, 0, nullptr, 640, 448, 32, 0);
  ASSERT_NE(r, nullptr);
  r->addRef();
  r->close();
  Utils::releaseObject(r);
}

using RendererSettings = RendererTest;

TEST_F(RendererSettings, PresentAnsweringNonZeroRestoresDeviceState) {
  // Each setting gets a value that can be recognised in the log after the restore. Feature 4 ends
  // switched on, so the restore has to send enableFeature 4.
  renderer->setClipping(1);
  renderer->disableFeature(4);
  renderer->enableFeature(4);
  renderer->setFogMode(0x80);
  renderer->setFogColour(Vec3f{1.0f, 0.5f, 0.0f});
  renderer->setClearColour(0x11223344u);
  renderer->setFogStart(2.0f);
  renderer->setFogEnd(9.0f);
  callLog().clear();
  deviceConfig().presentAnswer = 1;
  EXPECT_EQ(1, renderer->swapBuffers());
  const std::vector<std::string> tail = callLog().filtered(
      {"present", "setViewport", "setScissor", "setClipping", "enableFeature", "disableFeature",
       "setFogMode", "setFogColour", "setClearColour", "setFogStart", "setFogEnd"});
  // Fog mode 0x80 is logged in decimal as 128. The fog colour is logged in hex behind a leading
  // ff: 1.0 gives ff, 0.5 gives 80 and 0.0 gives 00, hence ffff8000.
  const std::vector<std::string> expected = {
      "present",         "setViewport 0 0 640 448", "setScissor 0 0 640 448",
      "setClipping 1",   "enableFeature 4",         "setFogMode 128",
      "setFogColour ffff8000", "setClearColour 11223344", "setFogStart 2",
      "setFogEnd 9"};
  // Must stop the test when the log is too short: the next line steps back ten entries from the
  // end, which would run before the start of the vector.
  ASSERT_GE(tail.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(tail.end() - (long)expected.size(), tail.end()));
  // The view and the projection went again; stacks 0 and 1 wait for a draw.
  const std::vector<std::string> transforms = callLog().filtered({"setTransform"});
  ASSERT_EQ(2u, transforms.size());
  EXPECT_NE(std::string::npos, transforms[0].find("k=3"));
  EXPECT_NE(std::string::npos, transforms[1].find("k=2"));
  EXPECT_EQ(0u, callLog().count("setStateValue"));
  // A zero answer restores nothing.
  deviceConfig().presentAnswer = 0;
  callLog().clear();
  EXPECT_EQ(0, renderer->swapBuffers());
  EXPECT_EQ(0u, callLog().count("setClipping"));
  // Two frames from construction plus the two swaps here: the swap whose present answered 1 counts
  // as well.
  EXPECT_EQ(4u, renderer->getFrameCount());
}

TEST_F(RendererSettings, FrameCountGrowsOnlyOnTheScreen) {
  EXPECT_EQ(2u, renderer->getFrameCount());
  renderer->resetFrameCount();
  renderer->swapBuffers();
  EXPECT_EQ(1u, renderer->getFrameCount());
  Draw::Texture* texture = nullptr;
  // createBuffer answers an object with count 0, so hold takes the first reference, which
  // releaseObject gives back at the end.
  Draw::Buffer* target = hold(renderer->createBuffer(64, 64, 0, &texture));
  ASSERT_NE(texture, nullptr);
  renderer->setRenderTarget(target);
  callLog().clear();
  // With an offscreen target the swap still answers 0, but nothing is presented and the count
  // stays at 1.
  EXPECT_EQ(0, renderer->swapBuffers());
  EXPECT_EQ(0u, callLog().count("present"));
  EXPECT_EQ(1u, renderer->getFrameCount());
  // The screen becomes the target again before the buffer is released, so the renderer is not left
  // aimed at a buffer the test has given up.
  renderer->setRenderTarget(renderer->getScreenBuffer());
  Utils::releaseObject(target);
}

TEST_F(RendererSettings, StateValuesFogColourAndRecordedCount) {
  // State indices wrap at 256: 300 - 256 = 44, and both the stored value and the device call use
  // 44.
  EXPECT_EQ(0, renderer->setStateValue(300, 7));
  EXPECT_EQ(7u, renderer->getStateValue(44));
  EXPECT_EQ(1u, callLog().count("setStateValue 44 7"));
  // Values are cut to their low 16 bits, so 0x12345 reads back as 0x2345.
  renderer->setStateValue(3, 0x12345);
  EXPECT_EQ(0x2345u, renderer->getStateValue(3));

  // Components outside 0 to 1 are clamped before conversion: 2.0 is sent as ff and -1.0 as 00.
  // Inside the range, 0.25 becomes 40 and 0.999 becomes ff.
  struct Case {
    Vec3f colour;
    const char* sent;
  } cases[] = {{{1.0f, 0.5f, 0.0f}, "setFogColour ffff8000"},
               {{2.0f, 0.0f, 0.25f}, "setFogColour ffff0040"},
               {{-1.0f, 0.999f, 0.0f}, "setFogColour ff00ff00"}};
  for (const Case& c : cases) {
    callLog().clear();
    renderer->setFogColour(c.colour);
    EXPECT_EQ(std::vector<std::string>{c.sent}, callLog().filtered({"setFogColour"}));
  }
  renderer->setRecordedStateCount(5);
  EXPECT_EQ(5u, renderer->getRecordedStateCount());
  // A count above the 256 slots is capped, not refused.
  renderer->setRecordedStateCount(100000);
  EXPECT_EQ(256u, renderer->getRecordedStateCount());
}

TEST_F(RendererSettings, GetEventAnswersZeroUntilAnInputDeviceHoldsTheQueue) {
  Draw::InputEvent e{};
  EXPECT_EQ(0, renderer->getEvent(e, 0));
  // The reference is what switches the queue on for getEvent, which answered 0 without it. It is
  // given back at the end of the test.
  impl->eventQueue()->addRef();  // as an input device would
  Draw::InputEvent posted{1, 5, 1, {1, 2, 3, 4}};
  impl->eventQueue()->post(posted);
  EXPECT_EQ(1, renderer->getEvent(e, 0));
  EXPECT_EQ(5u, e.kind);
  // The queue is now empty, yet the answer is still 1. A caller must recognise the end of the
  // events by kind 0, not by the return value.
  EXPECT_EQ(1, renderer->getEvent(e, 0));
  EXPECT_EQ(0u, e.kind);
  impl->eventQueue()->releaseCount();
}

TEST_F(RendererSettings, OutOfRangeModesAndBitsAreRefused) {
  Matrix4 m;
  Matrix4::setIdentity(m);
  // Matrix stacks run from 0 to 3, so 4 is the first value refused; 0xFFFFFFFF covers the far end
  // of the unsigned range.
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->pushMatrix(4));
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->loadMatrix(7, m));
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->getMatrix(0xFFFFFFFFu, m));
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->popMatrix(4));
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->setMaterialOverride(17, 1.0f));
  EXPECT_EQ(ZY_E_INVALIDARG, renderer->setMaterialOverride(40, 1.0f));
  // 16 is the highest override accepted, one below the 17 refused above.
  EXPECT_EQ(0, renderer->setMaterialOverride(16, 1.0f));
}

TEST_F(RendererSettings, CreatorsAnswerUncountedObjectsAndTheStubsAnswerNull) {
  LogCapture log;
  EXPECT_EQ(nullptr, renderer->createUModel());
  EXPECT_EQ(nullptr, renderer->createDynamicModel());
  EXPECT_TRUE(log->saw("Renderer::createUModel not implemented"));
  EXPECT_TRUE(log->saw("Renderer::createDynamicModel not implemented"));
  Draw::Shader* s = renderer->createShader();
  EXPECT_EQ(0u, s->refCount());
  s->addRef();
  Utils::releaseObject(s);
}

// ---------------------------------------------------------------- lazy transforms

Draw::Model* boxModel(Draw::Renderer* r, const Box3f& box) {
  // The vertices are left unfilled: the tests decide what is in view through the bounds alone. The
  // model is returned with one reference, which the caller must release.
  Draw::VertexArray* va = r->createVertexArray(0x001, 3);
  Draw::Model* m = r->createModel(va, Draw::PRIM_TRIANGLES, 1);
  m->addRef();
  m->setBounds(box);
  return m;
}

TEST_F(RendererSettings, ModelAndObjectTransformsAreSentOnlyWhenADrawFollows) {
  Matrix4 camera;
  Matrix4::setIdentity(camera);
  renderer->loadMatrix(2, camera);
  Draw::Model* visible = boxModel(renderer, Box3f{{-1, -1, 9}, {1, 1, 11}});
  Draw::Model* behind = boxModel(renderer, Box3f{{-1, -1, -11}, {1, 1, -9}});
  Matrix4 shift;
  Matrix4::setIdentity(shift);
  // The shift makes the matrix differ from identity, yet 0.1 is small enough to keep the box at z
  // 9 to 11 in view.
  Matrix4::setTranslation(shift, Vec3f{0.1f, 0.0f, 0.0f});
  callLog().clear();
  // A cache that pushes, loads and pops around a culled model sends nothing.
  renderer->pushMatrix(0);
  renderer->loadMatrix(0, shift);
  renderer->pushLoadMatrix(1, shift);
  EXPECT_EQ(0, renderer->drawModel(behind, nullptr, nullptr, nullptr, 1));
  renderer->popMatrix(1);
  renderer->popMatrix(0);
  EXPECT_EQ(0u, callLog().count("setTransform"));
  EXPECT_EQ(0u, callLog().count("draw"));
  // A drawn model sends each changed stack once, model first.
  renderer->loadMatrix(0, shift);
  renderer->loadMatrix(1, shift);
  const u32 changes = renderer->getStateChangeCount();
  renderer->drawModel(visible, nullptr, nullptr, nullptr, 2);
  renderer->drawModel(visible, nullptr, nullptr, nullptr, 3);
  const std::vector<std::string> sent = callLog().filtered({"setTransform", "draw"});
  ASSERT_EQ(4u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find(" k=0"));
  EXPECT_NE(std::string::npos, sent[1].find(" k=1"));
  EXPECT_EQ(0u, sent[2].find("draw u=2"));
  EXPECT_EQ(0u, sent[3].find("draw u=3"));
  // Two changes for two draws: the first sends stacks 0 and 1, and the second finds them unchanged
  // and sends nothing.
  EXPECT_EQ(changes + 2, renderer->getStateChangeCount());
  // drawModel was called three times, but the culled model adds to neither counter.
  EXPECT_EQ(2u, renderer->getCounterB());
  EXPECT_EQ(2u, renderer->getCounterA());
  Utils::releaseObject(visible);
  Utils::releaseObject(behind);
}

TEST_F(RendererSettings, DrawsWhollyInsideRunWithoutTheClippingFeature) {
  Draw::Model* inside = boxModel(renderer, Box3f{{-0.1f, -0.1f, 9}, {0.1f, 0.1f, 11}});
  Draw::Model* crossing = boxModel(renderer, Box3f{{-100, -1, 9}, {1, 1, 11}});
  // A model with no primitives: its draw answers 0 without reaching the device or the counter
  // checked below.
  Draw::Model* empty = hold(renderer->createModel(renderer->createVertexArray(1, 3), 2, 0));
  callLog().clear();
  renderer->drawModel(inside, nullptr, nullptr, nullptr, 1);
  renderer->drawModel(crossing, nullptr, nullptr, nullptr, 2);
  EXPECT_EQ(0, renderer->drawModel(empty, nullptr, nullptr, nullptr, 3));
  // Construction left feature 4 on, so the inside model switches it off first. It is not switched
  // back after that draw, but when the crossing model needs it. The m numbers are stable because
  // registration restarts the model count at 1.
  const std::vector<std::string> expected = {"disableFeature 4", "draw u=1 m=1 lights=0",
                                             "enableFeature 4", "draw u=2 m=2 lights=0"};
  EXPECT_EQ(expected, callLog().filtered({"disableFeature", "enableFeature", "draw"}));
  EXPECT_EQ(2u, renderer->getCounterB());
  Utils::releaseObject(inside);
  Utils::releaseObject(crossing);
  Utils::releaseObject(empty);
}

TEST_F(RendererSettings, MaterialOverridesDrawACopyUntilCleared) {
  Draw::Model* m = boxModel(renderer, Box3f{{-1, -1, 9}, {1, 1, 11}});
  Draw::Material* material = hold(renderer->createMaterial());
  const float diffuse[4] = {0.2f, 0.3f, 0.4f, 0.5f};
  material->setDiffuse(diffuse);
  Draw::Material* seen = nullptr;
  // Override 0 replaces the first emissive component and 16 the shininess. The checks below show
  // that the other values come from the source material.
  impl->setMaterialOverride(0, 0.5f);
  impl->setMaterialOverride(16, 3.0f);
  Draw::Material* copy = impl->applyMaterialOverrides(material);
  ASSERT_NE(copy, material);
  copy->addRef();
  float e[4], d[4];
  copy->getEmissive(e);
  copy->getDiffuse(d);
  EXPECT_EQ(0.5f, e[0]);
  EXPECT_EQ(0.0f, e[1]);
  EXPECT_EQ(1.0f, e[3]);
  EXPECT_EQ(0, memcmp(d, diffuse, sizeof(d)));
  EXPECT_EQ(3.0f, copy->getShininess());
  Utils::releaseObject(copy);
  renderer->clearMaterialOverrides();
  // With no override set, the same material comes back instead of a copy, so there is no extra
  // object to reference and release.
  seen = impl->applyMaterialOverrides(material);
  EXPECT_EQ(material, seen);
  Utils::releaseObject(material);
  Utils::releaseObject(m);
}

}  // namespace
