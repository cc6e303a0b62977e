/*
 * Drives shaders, textures, buffers, lights, materials and models through the fixture's renderer
 * and checks both their own state and the calls that reach a recording device. Tests read those
 * calls back as text lines from callLog(), clearing it just before the step they measure. The
 * device's behaviour is steered by deviceConfig(), set ahead of creating a texture, and by queued
 * or stored answers such as modelAnswers() and commitAnswer. Three tests run under
 * allocsweep::sweep: set-up sits in an Unrefused scope, the measured calls follow, and
 * run.recover() precedes the final checks. References taken with hold() are given back with
 * Utils::releaseObject.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "draw/buffer.h"
#include "draw/model.h"
#include "draw/objects.h"
#include "draw/varray.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "renderer_fixture.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "utils/result.h"

using namespace DrawTest;

namespace {

using Objects = RendererTest;

// ---------------------------------------------------------------- shaders

TEST_F(Objects, ShaderBlendedBitFollowsLayerZero) {
  // The two formats differ in alpha: a 3 level texture of FORMAT_8888 reports hasAlpha() as 1 and
  // one of FORMAT_888 as 0. The table below relies on that difference.
  Draw::Texture* alpha = hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_8888), 0));
  Draw::Texture* opaque = hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_888), 0));
  Draw::ShaderImpl* s = static_cast<Draw::ShaderImpl*>(hold(renderer->createShader()));
  // A new shader has its low three flag bits set and bit 31, the blended bit, clear.
  EXPECT_EQ(0x7u, s->flags());
  EXPECT_FALSE(Draw::ShaderImpl::isBlended(s));
  struct Step {
    u32 index;
    Draw::ShaderLayer layer;
    bool blended;
  };
  Draw::ShaderLayer textured, byFlag, blendedLook, defaults;
  Draw::ShaderLayer::initTextured(textured, alpha);
  Draw::ShaderLayer::init(byFlag, 0, alpha, 2, 0);
  Draw::ShaderLayer::init(blendedLook, 0, alpha, 5, 0);
  Draw::ShaderLayer::initDefault(defaults);
  // The rows run in order on one shader, so a row's expectation can rest on the state left by the
  // one before. The fifth row expects true only because the third row set bit 31 and neither later
  // row changes it. The last two fields that matter here are the texture and, after it, the blend
  // word.
  const Step steps[] = {
      {0, byFlag, true},         // alpha texture, blend word 2
      {0, textured, false},      // blend word 1
      {0, byFlag, true},
      {1, blendedLook, true},    // other layers never touch bit 31
      {0, Draw::ShaderLayer{0, 2, alpha, 2, 0}, true},  // no flag bit 0: unchanged
      {0, Draw::ShaderLayer{0, 1, opaque, 2, 0}, false},
      {0, Draw::ShaderLayer{0, 1 | 8, opaque, 2, 0}, true},  // flag bit 3 counts as alpha
      {0, Draw::ShaderLayer{0, 1 | 8, nullptr, 1, 0}, false},
  };
  for (const Step& step : steps) {
    s->setLayer(step.index, step.layer);
    // The streamed pointer difference is the row number, which tells a failing step apart from the
    // others.
    EXPECT_EQ(step.blended, (s->flags() & 0x80000000u) != 0) << &step - steps;
  }
  Draw::ShaderLayer out;
  s->getLayer(1, out);
  EXPECT_EQ(alpha, out.texture);
  // The struct still holds the alpha texture from the read of layer 1, so a null here shows that
  // reading a layer that was never set overwrites the caller's texture field.
  s->getLayer(3, out);
  EXPECT_EQ(nullptr, out.texture);
  Utils::releaseObject(s);
  Utils::releaseObject(alpha);
  Utils::releaseObject(opaque);
}

// A layer well past the shader's last one (its slots must grow), set with
// each request refused in turn: set whole (texture, blend word, device layer) or not at all.
// The error line says what found no memory (a shader has no name: before,
// the line read "Shader : ...").
TEST_F(Objects, ALayerSetWithoutMemoryLeavesTheShaderAsItWas) {
  // Created outside the sweep, so the texture is shared by the runs and its own creation is never
  // the refused request.
  Draw::Texture* alpha = hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_8888), 0));
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  allocsweep::sweep("shader layer", [&](const allocsweep::Run& run) {
    errors->lines.clear();
    Draw::Shader* s = nullptr;
    {
      // Creating the shader and setting layer 0 must succeed, which leaves setLayer(5) as the
      // measured step. It also gives a known starting point of one layer with blend word 1.
      allocsweep::Unrefused setUp;
      s = hold(renderer->createShader());
      ASSERT_NE(nullptr, s);
      s->setLayer(0, Draw::ShaderLayer{0, 1, nullptr, 1, 0});
    }
    // Index 5 on a shader of one layer needs six layers, so success is seen as a layer count of 6
    // and a refusal as a count still at 1.
    s->setLayer(5, Draw::ShaderLayer{0, 1, alpha, 5, 0});
    run.recover();
    Draw::ShaderLayer out{0, 0, nullptr, 0, 0};
    s->getLayer(5, out);
    // The texture decides which outcome took place; the other fields must then agree with it. A
    // texture with blend word 0, or a null texture with a count of 6, would be a half-made change
    // and fails in either branch.
    if (out.texture) {
      EXPECT_EQ(alpha, out.texture);
      EXPECT_EQ(5u, out.blendWord);
      EXPECT_EQ(6u, s->getLayerCount());
    } else {
      EXPECT_TRUE(run.reached()) << "only a refusal leaves the layer unset";
      EXPECT_EQ(0u, out.blendWord);
      EXPECT_EQ(1u, s->getLayerCount()) << "the device's layers untouched";
      ASSERT_EQ(1u, errors->lines.size());
      EXPECT_NE(std::string::npos, errors->lines[0].find("Out of memory for shader layer 5")) << errors->lines[0];
      EXPECT_EQ(std::string::npos, errors->lines[0].find(" : ")) << errors->lines[0];
    }
    // Growing the slots must carry layer 0 over, and a refused growth must not lose it, so this is
    // checked for both outcomes.
    s->getLayer(0, out);
    EXPECT_EQ(1u, out.blendWord);
    Utils::releaseObject(s);
  });
  Utils::releaseObject(alpha);
}

// The layer flag calls take a bit number and not a mask: number 3 is the value 8 used in the table
// above. With blend word 2 and an opaque texture, that one flag decides whether the shader is
// blended, and clearing it must recompute the answer. Numbers from 32 up do not fit in a 32 bit
// word and are refused.
TEST_F(Objects, ShaderLayerFlagsAndFlagNumbers) {
  Draw::Texture* opaque = hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_888), 0));
  Draw::ShaderImpl* s = static_cast<Draw::ShaderImpl*>(hold(renderer->createShader()));
  s->setLayer(0, Draw::ShaderLayer{0, 1, opaque, 2, 0});
  EXPECT_FALSE(Draw::ShaderImpl::isBlended(s));
  EXPECT_EQ(0, s->setLayerFlag(0, 3));
  EXPECT_TRUE(Draw::ShaderImpl::isBlended(s));
  EXPECT_EQ(0, s->clearLayerFlag(0, 3));
  EXPECT_FALSE(Draw::ShaderImpl::isBlended(s));
  EXPECT_EQ(ZY_E_INVALIDARG, s->enableFlag(32));
  EXPECT_EQ(ZY_E_INVALIDARG, s->disableFlag(40));
  EXPECT_EQ(ZY_E_INVALIDARG, s->setLayerFlag(0, 32));
  // Bit 31 is masked off because it is derived from layer 0; the check is that the refused numbers
  // changed none of the other bits. A shift that wrapped, turning 32 into 0 or 40 into 8, could
  // show up here.
  EXPECT_EQ(0x7u, s->flags() & 0x7FFFFFFFu);
  s->disableFlag(2);
  EXPECT_EQ(0x3u, s->flags());
  callLog().clear();
  // Only the low eight bits reach the device: 300 - 256 = 44.
  s->setAlphaReference(300);
  EXPECT_EQ(1u, callLog().count("alphaReference 44"));
  Utils::releaseObject(s);
  Utils::releaseObject(opaque);
}

// ---------------------------------------------------------------- textures

Image::Pixmap* randomPixmap(u32 side, u32 seed) {
  // The pixmap is returned with one reference already taken, which the caller must release.
  Image::Pixmap* p = Utils::retainObject(new Image::Pixmap(side, side, Image::getFormat(Image::FORMAT_8888)));
  // A fixed seed gives the same pixels on each run, so a failing coordinate can be reproduced.
  std::mt19937 rng(seed);
  for (u32 y = 0; y < side; ++y)
    for (u32 x = 0; x < side; ++x) p->format()->setPixel((int)x, (int)y, rng(), p);
  return p;
}

// The 2 x 2 floor average of each channel.
void expectHalf(const Image::Pixmap* big, const Image::Pixmap* small) {
  // A fatal assertion leaves this helper only; the calling test carries on with its next
  // statement.
  ASSERT_EQ(big->width() / 2, small->width());
  for (int y = 0; y < small->height(); ++y)
    for (int x = 0; x < small->width(); ++x) {
      u32 expected = 0;
      // Channels are summed one at a time so that a carry cannot spill into the next one. The
      // division drops the remainder: 255, 255, 255 and 254 sum to 1019 and give 254.
      for (int shift = 0; shift < 32; shift += 8) {
        u32 sum = 0;
        // The low bit of k picks the column and the high bit the row, so k = 0, 1, 2, 3 visits
        // (0,0), (1,0), (0,1) and (1,1) of the block.
        for (int k = 0; k < 4; ++k)
          sum += (big->format()->getPixel(2 * x + (k & 1), 2 * y + (k >> 1), big) >> shift) & 0xFF;
        expected |= (sum / 4) << shift;
      }
      ASSERT_EQ(expected, small->format()->getPixel(x, y, small)) << x << "," << y;
    }
}

TEST_F(Objects, SetLevelWritesTheMipChainAndCommitsEachLevel) {
  // The side of level n is 1 shifted left by 4 + n, which gives 16, 32 and 64.
  deviceConfig().levelSideShift = 4;  // levels 0, 1, 2 of sides 16, 32, 64
  Draw::TextureImpl* t = static_cast<Draw::TextureImpl*>(
      hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_8888), 0)));
  EXPECT_EQ(1, t->hasAlpha());
  RecordingTexture* device = static_cast<RecordingTexture*>(t->deviceTexture());
  Image::Pixmap* source = randomPixmap(64, 5);
  callLog().clear();
  EXPECT_EQ(0, t->setLevel(2, source));
  // The level that is set is committed twice, and each level filtered from it once, going down.
  // Setting level 0 further on has nothing below it and so logs just its own two commits.
  EXPECT_EQ((std::vector<std::string>{"commitLevel 2", "commitLevel 2", "commitLevel 1",
                                      "commitLevel 0"}),
            callLog().filtered({"commitLevel"}));
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(source->format()->getPixel(x, y, source),
                device->level(2)->format()->getPixel(x, y, device->level(2)));
  expectHalf(source, device->level(1));
  // Level 0 is compared with level 1 and not with the source, because the remainder is dropped at
  // each step. Block sums of 3, 3, 3 and 7 become 0, 0, 0 and 1 and then 0, while averaging the
  // sixteen pixels at once would give 16 / 16 = 1.
  expectHalf(device->level(1), device->level(0));
  // Locks taken while writing the chain must be matched by commits, or the screen could no longer
  // be resized.
  EXPECT_EQ(0u, impl->lockedLevels());
  callLog().clear();
  Image::Pixmap* small = randomPixmap(16, 6);
  t->setLevel(0, small);
  EXPECT_EQ((std::vector<std::string>{"commitLevel 0", "commitLevel 0"}),
            callLog().filtered({"commitLevel"}));
  Utils::releaseObject(small);
  Utils::releaseObject(source);
  Utils::releaseObject(t);
}

// The pixels of a square pixmap, row by row.
std::vector<u32> pixelsOf(const Image::Pixmap* p) {
  // Row order matters: halved() finds pixel (x, y) at y * side + x.
  std::vector<u32> out;
  for (int y = 0; y < p->height(); ++y)
    for (int x = 0; x < p->width(); ++x) out.push_back(p->format()->getPixel(x, y, p));
  return out;
}

// The 2 x 2 floor average of each channel of a square image of this side.
std::vector<u32> halved(const std::vector<u32>& pixels, u32 side) {
  // Works on plain values and not on a pixmap, so a level the device does not hold can still be
  // computed and used as the source of the next one.
  std::vector<u32> out;
  for (u32 y = 0; y < side / 2; ++y)
    for (u32 x = 0; x < side / 2; ++x) {
      u32 value = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        u32 sum = 0;
        // For side 64, x = 3, y = 2 and k = 3, the index is (4 + 1) * 64 + 6 + 1 = 327, which is
        // column 7 of row 5.
        for (u32 k = 0; k < 4; ++k) sum += (pixels[(2 * y + (k >> 1)) * side + 2 * x + (k & 1)] >> shift) & 0xFF;
        value |= (sum / 4) << shift;
      }
      out.push_back(value);
    }
  return out;
}

// The chain must not stop or change at a level the device lacks: four commits are logged in each
// case, and the held levels have the same pixels as if the whole chain were there.
TEST_F(Objects, SetLevelContinuesThroughLevelsTheDeviceDoesNotHold) {
  // Levels of sides 16, 32 and 64; the device holds only those named.
  const struct {
    // Levels below this number are not held. The three cases leave level 2 alone, levels 0 and 2,
    // and levels 1 and 2.
    u32 bottom;
    // One further level that is left out; -1 matches no level.
    int missing;
  } cases[] = {{2, -1}, {0, 1}, {1, -1}};
  for (const auto& c : cases) {
    // The cases trace as 19, 1 and 9, so the number identifies the failing one.
    SCOPED_TRACE(c.bottom * 10 + c.missing);
    deviceConfig().bottomLevel = c.bottom;
    deviceConfig().missingLevel = c.missing;
    deviceConfig().levelSideShift = 4;
    Draw::TextureImpl* t = static_cast<Draw::TextureImpl*>(
        hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_888), 0)));
    RecordingTexture* device = static_cast<RecordingTexture*>(t->deviceTexture());
    Image::Pixmap* source = randomPixmap(64, 9);
    callLog().clear();
    EXPECT_EQ(0, t->setLevel(2, source));
    EXPECT_EQ(4u, callLog().count("commitLevel"));
    // Each level is filtered from the one above it, held or not.
    const std::vector<u32> level2 = pixelsOf(source);
    const std::vector<u32> level1 = halved(level2, 64);
    // The side passed is that of the image being halved, 32 here, and not that of the result.
    const std::vector<u32> level0 = halved(level1, 32);
    const std::vector<u32>* expected[] = {&level0, &level1, &level2};
    for (u32 n = 0; n < 3; ++n) {
      if (device->level(n)) {
        EXPECT_EQ(pixelsOf(device->level(n)), *expected[n]) << "level " << n;
      }
      EXPECT_EQ(device->level(n) == nullptr, n < c.bottom || (int)n == c.missing) << "level " << n;
    }
    Utils::releaseObject(source);
    Utils::releaseObject(t);
  }
}

// The renderer counts locked levels across lock and commit. A lock that returns null does not
// raise the count, and a commit the device fails does not lower it, so the level has to be
// committed again before the screen can be resized.
TEST_F(Objects, LockedLevelCountAndPriority) {
  deviceConfig().bottomLevel = 1;
  Draw::TextureImpl* t = static_cast<Draw::TextureImpl*>(
      hold(renderer->createTexture(3, Image::getFormat(Image::FORMAT_888), 0)));
  EXPECT_EQ(0, t->hasAlpha());
  EXPECT_EQ(nullptr, t->lockLevel(0));  // not held: count unchanged
  EXPECT_EQ(0u, impl->lockedLevels());
  ASSERT_NE(nullptr, t->lockLevel(2));
  EXPECT_EQ(1u, impl->lockedLevels());
  // The screen refuses to resize while a level is locked.
  EXPECT_EQ(ZY_E_FAIL, renderer->getScreenBuffer()->resize(320, 224));
  // Makes the device fail the next commits until the answer is put back to 0.
  static_cast<RecordingTexture*>(t->deviceTexture())->commitAnswer = ZY_E_FAIL;
  EXPECT_EQ(ZY_E_FAIL, t->commitLevel(2));
  EXPECT_EQ(1u, impl->lockedLevels());
  static_cast<RecordingTexture*>(t->deviceTexture())->commitAnswer = 0;
  EXPECT_EQ(0, t->commitLevel(2));
  EXPECT_EQ(0u, impl->lockedLevels());
  callLog().clear();
  EXPECT_EQ(0, renderer->getScreenBuffer()->resize(320, 224));
  EXPECT_EQ(1u, callLog().count("buffer1 resize 320 224"));
  float w, h;
  renderer->getScreenBuffer()->getSize(w, h);
  EXPECT_EQ(320.0f, w);
  // Once for the new view record, once more by the state restore.
  EXPECT_EQ(2u, callLog().count("setViewport 0 0 320 224"));
  callLog().clear();
  // Only a change of priority is passed on: the first call asks for 0 and logs nothing, and the
  // repeated 3 is dropped, leaving one line.
  t->setPriority(0);
  t->setPriority(3);
  t->setPriority(3);
  EXPECT_EQ(std::vector<std::string>{"setPriority 3"}, callLog().filtered({"setPriority"}));
  Utils::releaseObject(t);
}

// ---------------------------------------------------------------- buffers

TEST_F(Objects, ViewRecordsClampAndRefuseThinClipRectangles) {
  Draw::Buffer* screen = renderer->getScreenBuffer();
  struct Case {
    // Left, top, right and bottom, in that order.
    float rect[4];
    bool accepted;
  } clips[] = {{{10, 10, 10.5f, 50}, false}, {{10, 10, 11, 50}, true}, {{5, 40, 600, 40.9f}, false}};
  // A clip rectangle needs at least one unit on both axes. The first is 0.5 wide and is refused,
  // the second is exactly 1 wide and passes, and the third is 0.9 high and is refused however wide
  // it is.
  for (const Case& c : clips) {
    LogCapture log;
    const ZyResult r = screen->setClipRect(c.rect);
    EXPECT_EQ(c.accepted ? 0 : Draw::E_BAD_INDEX, r);
    EXPECT_EQ(!c.accepted, log->saw("Invalid clip rectangle"));
  }
  // Reaches past the 640 by 448 screen on all four sides. Setting it as the viewport also replaces
  // the narrow clip accepted above, so both rectangles end up as the whole screen.
  const float wide[4] = {-20, -20, 700, 500};
  screen->setViewport(wide, 1);
  const Draw::ViewRecord& v = static_cast<Draw::BufferImpl*>(screen)->view();
  const float whole[4] = {0, 0, 640, 448};
  EXPECT_EQ(0, memcmp(whole, v.viewport, sizeof(whole)));
  EXPECT_EQ(0, memcmp(whole, v.clip, sizeof(whole)));
  const float inner[4] = {100, 100, 300, 200};
  screen->setViewport(inner, 0);
  // The clip is cut to the viewport: left max(50, 100) = 100, top 150, right 250, bottom min(400,
  // 200) = 200.
  const float partly[4] = {50, 150, 250, 400};
  screen->setClipRect(partly);
  const float cut[4] = {100, 150, 250, 200};
  EXPECT_EQ(0, memcmp(cut, screen->getClipRect(), sizeof(cut)));
  callLog().clear();
  // Lies inside the viewport, so it is not cut. The pop must send the earlier scissor to the
  // device again, not just restore the record, and neither step may log a viewport.
  const float pushed[4] = {120, 120, 140, 140};
  EXPECT_EQ(0, screen->pushClipRect(pushed));
  screen->popClipRect();
  EXPECT_EQ(0, memcmp(cut, screen->getClipRect(), sizeof(cut)));
  EXPECT_EQ((std::vector<std::string>{"setScissor 120 120 140 140", "setScissor 100 150 250 200"}),
            callLog().filtered({"setScissor", "setViewport"}));
}

// Views pushed with each request refused in turn, then popped: each pop
// brings back the view its push found, whether the push was made or lost
// for want of memory; a clip push that finds no memory says so (and gets
// no pop).
TEST_F(Objects, EachPopUndoesItsOwnPushWithOrWithoutMemory) {
  enum Kind { VIEW, VIEWPORT, CLIP };
  // The kinds are mixed and nested, with two clip pushes in a row, so a pop that restored the
  // wrong kind of entry would show.
  const Kind kinds[] = {VIEWPORT, CLIP, VIEW, VIEWPORT, CLIP, CLIP, VIEWPORT, VIEW, VIEWPORT, CLIP, VIEWPORT, CLIP};
  const u32 n = sizeof(kinds) / sizeof(kinds[0]);
  allocsweep::sweep("view pushes", [&](const allocsweep::Run& run) {
    Draw::Buffer* b = nullptr;
    {
      allocsweep::Unrefused setUp;
      b = renderer->createBuffer(64, 64, 0, nullptr);
    }
    ASSERT_NE(nullptr, b);
    // This local hides the fixture's member of the same name; inside the lambda impl is the
    // buffer, not the renderer.
    Draw::BufferImpl* impl = static_cast<Draw::BufferImpl*>(b);
    Draw::ViewRecord before[n];
    bool popped[n];
    u32 made = 0;
    for (u32 i = 0; i < n; ++i) {
      before[i] = impl->view();
      // Rectangles differ from push to push so that restoring the wrong view is noticed. They stay
      // inside the 64 by 64 buffer and well over one unit thick: i = 11 gives 11, 22, 51, 61.
      const float f = static_cast<float>(i);
      const float r[4] = {f, 2 * f, 40 + f, 50 + f};
      // View and viewport pushes report no result here, so they are popped even when lost. A clip
      // push does report one, and is popped only if it succeeded.
      popped[i] = true;
      if (kinds[i] == VIEW) {
        b->pushView();
      } else if (kinds[i] == VIEWPORT) {
        b->pushViewport(r, 0);
      } else {
        const ZyResult result = b->pushClipRect(r);
        popped[i] = result == 0;
        if (result != 0) {
          EXPECT_EQ(ZY_E_OUTOFMEMORY, result) << i;
          // A refused clip push must leave the current view unchanged, since no pop will follow to
          // repair it.
          EXPECT_EQ(0, std::memcmp(&before[i], &impl->view(), sizeof(Draw::ViewRecord))) << i;
        }
      }
      // The count starts at 1 for the base view, so it passes 1 + made only when this push added
      // an entry. With two made it stands at 3; a third push moves it to 4 and is counted, while a
      // lost one leaves it at 3.
      made += impl->viewCount() > 1 + made;
    }
    if (!run.reached()) {
      EXPECT_EQ(n, made) << "with memory every push is made";
    }
    run.recover();
    // Testing before the decrement lets the unsigned index run from n - 1 down to 0 and stop
    // without wrapping.
    for (u32 i = n; i-- > 0;) {
      if (!popped[i]) continue;
      // Plain view pushes and viewport pushes share the same pop.
      if (kinds[i] == CLIP)
        b->popClipRect();
      else
        b->popViewport();
      EXPECT_EQ(0, std::memcmp(&before[i], &impl->view(), sizeof(Draw::ViewRecord))) << "pop of push " << i;
    }
    // Only the base view is left, so lost pushes have neither removed it nor left an entry behind.
    EXPECT_EQ(1u, impl->viewCount());
    Utils::releaseObject(b);
  });
}

TEST_F(Objects, RenderToTextureBufferStartsFromTheDeviceSize) {
  // Passing the address of a texture pointer asks for a buffer that draws into a texture; the
  // pointer is filled in by the call.
  Draw::Texture* texture = nullptr;
  callLog().clear();
  Draw::Buffer* b = hold(renderer->createBuffer(128, 64, 0, &texture));
  EXPECT_EQ(1u, callLog().count("createTextureBuffer 128 64 4"));
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(0, static_cast<Draw::TextureImpl*>(texture)->hasAlpha());
  EXPECT_EQ(0xFF000000u, b->getClearColour());
  float w, h;
  b->getSize(w, h);
  EXPECT_EQ(128.0f, w);
  EXPECT_EQ(64.0f, h);
  // Not current: view changes reach nothing.
  callLog().clear();
  const float r[4] = {0, 0, 10, 10};
  b->setViewport(r, 1);
  EXPECT_EQ(0u, callLog().count("setViewport"));
  Utils::releaseObject(b);
}

// ---------------------------------------------------------------- lights and materials

TEST_F(Objects, LightDefaultsAndDirections) {
  Draw::Light* spot = hold(renderer->createLight(2));
  EXPECT_EQ(2, spot->getKind());
  EXPECT_EQ(1.0f, spot->getDirection().z);
  EXPECT_EQ(0.0f, spot->getInnerAngle());
  EXPECT_EQ(1.0f, spot->getOuterAngle());
  EXPECT_EQ(10000.0f, spot->getRange());
  EXPECT_EQ(1.0f, spot->getColour().y);
  EXPECT_EQ(1.0f, spot->getAttenuation().x);
  EXPECT_EQ(0.0f, spot->getAttenuation().y);
  EXPECT_EQ(0u, spot->getProjectionFlag());
  // Directions are scaled to unit length, so a z of 2 is read back as 1. The zero vector below has
  // no length to divide by and must stay zero; a NaN would fail the comparison.
  spot->setDirection(Vec3f{0, 0, 2});
  EXPECT_EQ(1.0f, spot->getDirection().z);
  spot->setDirection(Vec3f{0, 0, 0});
  EXPECT_EQ(0.0f, spot->getDirection().z);
  Draw::Light* point = hold(renderer->createLight(1));
  EXPECT_EQ(10000.0f, point->getRange());
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  ZyFastMaths::MatrixHandle h;
  // The matrix is owned by the maths manager and has to be freed through it at the end, unlike the
  // reference counted lights.
  maths->allocMatrixHandle(h);
  // A marker value: for this light both matrix calls answer 1 and must leave the matrix unwritten,
  // so 42 has to survive them.
  maths->matrixHandleAddress(h)[0] = 42.0f;
  EXPECT_EQ(1, static_cast<Draw::LightImpl*>(point)->computePlacementMatrix(h));
  EXPECT_EQ(1, static_cast<Draw::LightImpl*>(point)->computeProjectionMatrix(impl, h));
  EXPECT_EQ(42.0f, maths->matrixHandleAddress(h)[0]);
  spot->setPosition(Vec3f{1, 2, 3});
  // A light of kind 2 does write the matrix and answers 2. Element 14 holds the z of the position,
  // here 3.
  EXPECT_EQ(2, static_cast<Draw::LightImpl*>(spot)->computePlacementMatrix(h));
  EXPECT_EQ(3.0f, maths->matrixHandleAddress(h)[14]);
  maths->freeMatrixHandle(h);
  Utils::releaseObject(spot);
  Utils::releaseObject(point);
}

// The list keeps two device lists: one with every light added and one for receivers, which leaves
// out lights whose projection flag is set. Both keep the order in which lights were added.
TEST_F(Objects, LightListKeepsAReceiversListWithoutProjectingLights) {
  Draw::LightListImpl* list = static_cast<Draw::LightListImpl*>(hold(renderer->createLightList()));
  std::vector<Draw::LightImpl*> lights;
  for (int i = 0; i < 10; ++i)
    lights.push_back(static_cast<Draw::LightImpl*>(hold(renderer->createLight(0))));
  // Set before the light is added, so the add already sees it as a projecting light.
  lights[2]->setProjectionFlag(1);
  for (int i = 0; i < 4; ++i) list->addLight(lights[(size_t)i]);  // A, B, P, C
  // Returns a copy of the recorded vector, so comparisons are not affected by later changes to the
  // list.
  auto deviceLights = [](Draw::SimpleLightList* l) {
    return static_cast<RecordingLightList*>(l)->lights;
  };
  std::vector<Draw::SimpleLight*> all, receivers;
  for (int i = 0; i < 4; ++i) all.push_back(lights[(size_t)i]->deviceLight());
  receivers = {all[0], all[1], all[3]};
  EXPECT_EQ(all, deviceLights(list->deviceList()));
  ASSERT_NE(nullptr, list->receiversList());
  EXPECT_EQ(receivers, deviceLights(list->receiversList()));
  for (int i = 4; i < 10; ++i) list->addLight(lights[(size_t)i]);
  EXPECT_EQ(8u, list->getCount());  // the ninth and tenth are ignored
  // One reference each, the test's own: a light refused because the list is full must not be held.
  EXPECT_EQ(2u, lights[8]->refCount() + lights[9]->refCount());
  // Index 8 is one past the last of the eight lights and gives null.
  EXPECT_EQ(nullptr, list->getLight(8));
  EXPECT_FALSE(list->removeLight(lights[9]));
  EXPECT_TRUE(list->removeLight(lights[2]));
  EXPECT_EQ(7u, list->getCount());
  list->clear();
  EXPECT_EQ(0u, list->getCount());
  // Clearing empties the list but keeps the receivers list object.
  EXPECT_NE(nullptr, list->receiversList());
  for (Draw::LightImpl* l : lights) Utils::releaseObject(l);
  Utils::releaseObject(list);
}

// Lights added to a new list with each request refused in turn: each light
// is listed here and on the device, and held once more, or on neither and not
// held (an out-of-memory line). Before, a light the list had no room for was
// lit on the device, held for good and not counted.
TEST_F(Objects, ALightAddedWithoutMemoryIsListedWholeOrNotAtAll) {
  std::vector<Draw::LightImpl*> lights;
  for (int i = 0; i < 6; ++i) lights.push_back(static_cast<Draw::LightImpl*>(hold(renderer->createLight(0))));
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  allocsweep::sweep("light list", [&](const allocsweep::Run& run) {
    Draw::LightListImpl* list = nullptr;
    {
      allocsweep::Unrefused setUp;
      list = static_cast<Draw::LightListImpl*>(hold(renderer->createLightList()));
      ASSERT_NE(nullptr, list);
      // The recording device's own list takes no request.
      static_cast<RecordingLightList*>(list->deviceList())->lights.reserve(lights.size());
    }
    errors->lines.clear();
    // Adding goes on after a refusal, so a later light may still be listed. The position in the
    // list therefore need not match the position in lights, and the checks compare the list with
    // the device instead.
    for (Draw::LightImpl* l : lights) list->addLight(l);
    run.recover();
    const std::vector<Draw::SimpleLight*>& onDevice = static_cast<RecordingLightList*>(list->deviceList())->lights;
    // Must be fatal, because the loop below indexes the device's lights by the list's count.
    ASSERT_EQ(list->getCount(), onDevice.size());
    for (u32 i = 0; i < list->getCount(); ++i) {
      Draw::LightImpl* l = static_cast<Draw::LightImpl*>(list->getLight(i));
      EXPECT_EQ(l->deviceLight(), onDevice[i]) << i;
    }
    u32 held = 0;
    // The test's own reference is taken off, so the sum is what the list holds: one for each
    // listed light and none for a lost one.
    for (Draw::LightImpl* l : lights) held += l->refCount() - 1;
    EXPECT_EQ(list->getCount(), held);
    if (list->getCount() < lights.size()) {
      EXPECT_TRUE(run.reached());
      EXPECT_TRUE(errors->saw("Out of memory for a light of the light list"));
    }
    Utils::releaseObject(list);
    // Releasing the list must drop exactly the references it took, or later runs would start with
    // the wrong counts.
    for (Draw::LightImpl* l : lights) EXPECT_EQ(1u, l->refCount());
  });
  for (Draw::LightImpl* l : lights) Utils::releaseObject(l);
}

TEST_F(Objects, MaterialDefaults) {
  Draw::Material* m = hold(renderer->createMaterial());
  float c[4];
  m->getEmissive(c);
  EXPECT_EQ((std::vector<float>{0, 0, 0, 1}), std::vector<float>(c, c + 4));
  m->getAmbient(c);
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), std::vector<float>(c, c + 4));
  m->getSpecular(c);
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), std::vector<float>(c, c + 4));
  EXPECT_EQ(15.0f, m->getShininess());
  // Compared as bytes after the round trip, so the values must come back exactly and not rounded
  // to some coarser colour format.
  const float d[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  m->setDiffuse(d);
  m->getDiffuse(c);
  EXPECT_EQ(0, memcmp(c, d, sizeof(d)));
  Utils::releaseObject(m);
}

// ---------------------------------------------------------------- models

Draw::Model* triangles(Draw::Renderer* r, u32 count) {
  // Three vertices serve any number of triangles here, as the indices of a new model start at
  // zero. The model comes back with one reference for the caller to release.
  Draw::VertexArray* va = r->createVertexArray(0x001, 3);
  return Utils::retainObject(r->createModel(va, Draw::PRIM_TRIANGLES, count));
}

// The device model is created by the first draw and reused until the device asks for a rebuild or
// an edit really changes the indices. A reupload answer is cheaper: it sends the vertices again
// and creates nothing.
TEST_F(Objects, ModelRebuildsAfterRebuildAnswerAndReuploadsAfterUploadAnswer) {
  Draw::Model* m = triangles(renderer, 1);
  callLog().clear();
  renderer->drawModel(m, nullptr, nullptr, nullptr, 1);
  EXPECT_EQ(1u, callLog().count("createModel"));
  // The rebuild answer is returned to the caller and that draw is not repeated; by the end of the
  // next draw a second device model has been created.
  modelAnswers().push_back(Draw::E_DEVICE_REBUILD);
  EXPECT_EQ(Draw::E_DEVICE_REBUILD, renderer->drawModel(m, nullptr, nullptr, nullptr, 2));
  renderer->drawModel(m, nullptr, nullptr, nullptr, 3);
  EXPECT_EQ(2u, callLog().count("createModel"));
  callLog().clear();
  // Both answers are used up by one draw: the first causes the upload, and the second becomes the
  // result of the draw.
  modelAnswers().push_back(Draw::E_DEVICE_REUPLOAD);
  modelAnswers().push_back(5);  // the prepare that follows the upload
  EXPECT_EQ(5, renderer->drawModel(m, nullptr, nullptr, nullptr, 4));
  EXPECT_EQ((std::vector<std::string>{"vertexArray lock 3", "prepare 2"}),
            callLog().filtered({"vertexArray lock", "prepare", "createModel"}));
  // An unchanged edit leaves the device model alone; a real one rebuilds it.
  const u16 zeros[3] = {0, 0, 0};
  EXPECT_EQ(0, m->setPrimitive(0, zeros));
  EXPECT_EQ(0, m->setPrimitiveCount(1));
  callLog().clear();
  renderer->drawModel(m, nullptr, nullptr, nullptr, 5);
  EXPECT_EQ(0u, callLog().count("createModel"));
  const u16 other[3] = {0, 1, 2};
  EXPECT_EQ(0, m->setPrimitive(0, other));
  // The model has one primitive, so index 1 is out of range; setting a primitive does not grow the
  // model.
  EXPECT_EQ(Draw::E_BAD_INDEX, m->setPrimitive(1, other));
  renderer->drawModel(m, nullptr, nullptr, nullptr, 6);
  EXPECT_EQ(1u, callLog().count("createModel"));
  Utils::releaseObject(m);
}

// After optimize() the indices and vertex array can no longer be reached through the model. Reads
// answer 0 or null, changes answer E_WRONG_VARIANT, and each attempt logs the same message.
TEST_F(Objects, EveryEditIsRefusedAfterOptimize) {
  Draw::Model* m = triangles(renderer, 2);
  m->setBounds(Box3f{{0, 0, 0}, {1, 1, 1}});
  EXPECT_EQ(0, m->optimize());
  EXPECT_EQ(1u, callLog().count("finalise"));
  EXPECT_EQ(2u, m->getPrimitiveCount());  // from the device model
  EXPECT_EQ(nullptr, m->getVertexArray());
  const u16 idx[3] = {0, 1, 2};
  Ray ray{};
  s32 prim;
  float distance = 10;
  // Pointer results are turned into 0 or 1 and kinds into a result code so that one table can hold
  // all the calls. The lambdas capture locals by reference and must run while those are in scope.
  struct Edit {
    const char* name;
    std::function<ZyResult()> run;
    ZyResult expected;
  } edits[] = {
      {"kind", [&] { return (ZyResult)m->getPrimitiveKind(); }, 0},
      {"count", [&] { return m->setPrimitiveCount(3); }, Draw::E_WRONG_VARIANT},
      {"set", [&] { return m->setPrimitive(0, idx); }, Draw::E_WRONG_VARIANT},
      {"add1", [&] { return m->add(1); }, Draw::E_WRONG_VARIANT},
      {"add3", [&] { return m->add(1, 2, 3); }, Draw::E_WRONG_VARIANT},
      {"get", [&] { return (ZyResult)(m->getPrimitive(0) != nullptr); }, 0},
      {"lock", [&] { return (ZyResult)(m->lockIndices() != nullptr); }, 0},
      {"ray", [&] { return (ZyResult)m->rayIntersect(ray, &prim, &distance, 1, nullptr); }, 0},
  };
  for (const Edit& e : edits) {
    // A fresh capture for each edit, so a message from an earlier one cannot satisfy the check.
    LogCapture log;
    EXPECT_EQ(e.expected, e.run()) << e.name;
    EXPECT_TRUE(log->saw("Model is optimized")) << e.name;
  }
  // Still drawable, bounded and flagged.
  callLog().clear();
  EXPECT_EQ(0, renderer->drawModel(m, nullptr, nullptr, nullptr, 9));
  EXPECT_EQ(1u, callLog().count("draw u=9"));
  m->setCastsLightView(1);
  EXPECT_EQ(1, m->castsLightView());
  Utils::releaseObject(m);
}

TEST_F(Objects, ModelEdgeCases) {
  Draw::Model* m = triangles(renderer, 0);
  EXPECT_EQ(0, m->asRenderable()->hasBounds());
  Box3f empty;
  Box3f::setEmpty(empty);
  const Box3f b = m->asRenderable()->getBounds();
  EXPECT_EQ(0, memcmp(&empty, &b, sizeof(b)));
  {
    LogCapture log;
    // A triangle takes three indices at once. The two index form is refused and must store
    // nothing, which the index list below confirms by starting with 1, 2, 3.
    EXPECT_EQ(Draw::E_WRONG_VARIANT, m->add(1, 2));
    EXPECT_TRUE(log->saw("Wrong variant of add(), primitive has 3 components"));
  }
  EXPECT_EQ(0, m->add(1, 2, 3));
  // Growing from one to three primitives keeps the first and fills the rest with zeros, 3 * 3 = 9
  // indices in all.
  EXPECT_EQ(0, m->setPrimitiveCount(3));
  u16* d = m->lockIndices();
  EXPECT_EQ((std::vector<u16>{1, 2, 3, 0, 0, 0, 0, 0, 0}), std::vector<u16>(d, d + 9));
  m->unlockIndices();
  {
    LogCapture log;
    // A refused kind still yields an object, which must be released. The failure is told by the
    // log and the last error, and the count reads 0 although 4 was asked for.
    Draw::Model* particles = hold(renderer->createModel(renderer->createVertexArray(1, 1), 8, 4));
    EXPECT_TRUE(log->saw("Model : Particle primitive not implemented"));
    EXPECT_EQ(Draw::E_BAD_INDEX, Utils::lastError());
    EXPECT_EQ(0u, particles->getPrimitiveCount());
    Utils::releaseObject(particles);
  }
  Draw::Model* capturing = hold(renderer->createModel(renderer->createVertexArray(0x21, 1), 2, 0));
  EXPECT_EQ(1, capturing->asRenderable()->capturesStateValues());
  Utils::releaseObject(capturing);
  Utils::releaseObject(m);
}

TEST_F(Objects, DynamicModels) {
  {
    LogCapture log;
    callLog().clear();
    // The object is returned even though the format is refused, but no device model stands behind
    // it. Adding vertices then takes 0 of them, and drawing answers 0 without reaching the device.
    Draw::DynamicModel* bad = hold(renderer->createDynamicModelOfKind(8, 0x481));
    EXPECT_TRUE(log->saw("Invalid vertex format for Particles"));
    EXPECT_EQ(0u, callLog().count("createDynamicModel"));
    const u8 vertex[64] = {};
    EXPECT_EQ(0, bad->addVertices(vertex, 1));
    EXPECT_EQ(0, renderer->drawPrimitives(bad->asRenderable(), nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(0u, callLog().count("draw"));
    Utils::releaseObject(bad);
  }
  Draw::DynamicModel* quads = hold(renderer->createDynamicModelOfKind(3, 0x481));
  EXPECT_EQ(1u, callLog().count("createDynamicModel 3 481"));
  // Room for four vertices of 24 bytes.
  const u8 vertices[4 * 24] = {};
  EXPECT_EQ(4, quads->addVertices(vertices, 4));
  // The four vertices were taken, yet the primitive count stays 0, so it does not tell whether
  // there is anything to draw: the draw below does reach the device.
  EXPECT_EQ(0u, quads->getPrimitiveCount());
  EXPECT_EQ(0x481u, quads->getVertexFormat());
  EXPECT_EQ(0, renderer->drawPrimitives(quads->asRenderable(), nullptr, nullptr, nullptr, 2));
  EXPECT_EQ(1u, callLog().count("draw u=2"));
  Utils::releaseObject(quads);
}

}  // namespace
