// Display modes and the GS memory layout, device buffers and their packets,
// and the render target's effect on the viewport matrix.
#include "ps2_fixture.h"

#include "draw/buffer.h"
#include "drawps2/buffers.h"
#include "drawps2/display.h"
#include "drawps2/framechains.h"
#include "drawps2/packets.h"
#include "drawps2/texmem.h"

using namespace ps2test;

namespace {

// Reaches below the public renderer interface, to the device's own screen buffer and the registers
// of the GS model.
class DisplayTest : public DeviceTest {
 protected:
  // Goes from the renderer's screen buffer to the device buffer behind it. It needs an open
  // renderer, and the pointer has to be fetched again after each reopening.
  Draw::Ps2Buffer* screen() const {
    return static_cast<Draw::Ps2Buffer*>(static_cast<Draw::BufferImpl*>(renderer->getScreenBuffer())->deviceBuffer());
  }
  const gs::Privileged& regs() const { return hw::gsModel().privileged(); }
};

TEST_F(DisplayTest, ModesAndLayoutFromTheScreenSize) {
  const Draw::Ps2DisplayParameters pal{1, 0};
  // w, h and bits are what is asked for and the rest is what must result. displayW and displayH
  // matter only in mode 3, where a separate display buffer is shown. Its displayBlocks follow from
  // size and depth in blocks of 256 bytes: 640 x 448 at 2 bytes is 2240, at 4 bytes 4480, and 512
  // x 512 at 2 bytes is 2048.
  const struct {
    uint32_t w, h, bits;
    bool pal;
    uint32_t width, height, mode, displayBlocks, displayPsm, displayW, displayH;
    uint64_t pmode, smode2, dx, dy;
  } cases[] = {
      // Two frame buffers of 70 pages and a 16-bit depth buffer.
      {640, 448, 16, false, 640, 448, 2, 0, 0, 0, 0, 0x8067, 1, 636, 50},
      // At 32 bits with 32-bit depth it needs 13,440 blocks: 64 pixels narrower.
      {640, 448, 32, false, 576, 448, 2, 0, 0, 0, 0, 0x8067, 1, 646, 40},
      // The height goes up to a multiple of 64, still one field.
      {640, 224, 16, false, 640, 256, 0, 0, 0, 0, 0, 0x66, 2, 636, 50},
      // Wide: a 16-bit display buffer of the television's size at block 0.
      {1024, 448, 16, false, 1024, 448, 3, 2240, 2, 640, 448, 0x8067, 1, 636, 50},
      {1024, 448, 32, false, 704, 448, 3, 4480, 0, 640, 448, 0x8067, 1, 636, 50},
      {800, 600, 32, false, 704, 448, 3, 4480, 0, 640, 448, 0x8067, 1, 636, 50},
      {1024, 512, 16, true, 1024, 512, 3, 2048, 2, 512, 512, 0x8067, 1, 636, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.bits));
    ASSERT_NE(nullptr, openRenderer(c.w, c.h, c.bits, c.pal ? &pal : nullptr));
    settle();
    const Draw::Ps2DisplayState* state = device()->displayState();
    Draw::Ps2Buffer* b = screen();
    EXPECT_EQ(c.width, b->width());
    EXPECT_EQ(c.height, b->height());
    EXPECT_EQ(c.mode, state->displayMode());
    EXPECT_EQ(c.displayBlocks, state->displayBlocks());
    EXPECT_EQ((int32_t)c.displayBlocks, b->gsBlock()) << "the screen buffer follows the display buffer";
    EXPECT_EQ(c.pmode, regs().pmode);
    EXPECT_EQ(c.smode2, regs().smode2);
    // Mode 3 shows the display buffer, so the expected registers follow its size and not that of
    // the buffer being drawn.
    const uint32_t w = c.mode == 3 ? c.displayW : c.width, h = c.mode == 3 ? c.displayH : c.height;
    // Horizontal magnification less one, with the division rounded up so the picture fills 2560
    // clocks: width 640 gives 4 - 1 = 3, and width 576 gives 5 - 1 = 4.
    const uint64_t magh = (2559 + w) / w - 1;
    const uint64_t display = c.dx | c.dy << 12 | magh << 23 | 2559ull << 32;
    // Mode 0 has only read circuit 2 on (PMODE 0x66). The other modes in the table have both on
    // (0x8067), with circuit 2 one line shorter than circuit 1.
    if (c.mode == 0) {
      EXPECT_EQ(display | (uint64_t)(h - 1) << 44, regs().display2);
    } else {
      EXPECT_EQ(display | (uint64_t)(h - 2) << 44, regs().display2);
      EXPECT_EQ(display | (uint64_t)(h - 1) << 44, regs().display1);
    }
    if (c.mode == 3) {
      // The buffer width is counted in 64 pixels, so 640 gives 10. Bit 43 starts circuit 2 one
      // line down, which matches its height being one line less.
      EXPECT_EQ((uint64_t)(w / 64) << 9 | (uint64_t)c.displayPsm << 15 | 1ull << 43, regs().dispfb2);
      EXPECT_EQ(c.displayPsm, state->displayPsm());
    }
    // The rest of GS memory is the texture area, in two halves.
    const uint32_t used = state->usedBlocks();
    // GS memory is 16384 blocks of 256 bytes. For 640 x 448 at 16 bits, three buffers of 70 pages
    // with 32 blocks each use 6720, which leaves two halves of 4832 for textures.
    EXPECT_EQ(used, state->displayBlocks() + (b->frameBytes() + b->depthBytes()) / 256);
    EXPECT_EQ(used, device()->textureMemory()->halfBase(0));
    EXPECT_EQ((16384 - used) / 2, device()->textureMemory()->halfBlocks());
    closeRenderer();
    settle();
  }
}

TEST_F(DisplayTest, BufferPacketsDecodeToTheirRegisterValues) {
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  Draw::Ps2Buffer* b = screen();
  EXPECT_EQ(0, b->gsBlock());
  EXPECT_EQ(0u, b->pageA());
  EXPECT_EQ(70u, b->pageB()) << "the second frame buffer follows the first";
  EXPECT_EQ(140u, b->zbp());
  settle();
  // Forgets what opening the device wrote. The settle before it matters, as transfers still
  // running would add their writes afterwards.
  tap.writes.clear();
  Draw::DmaChain& vif = device()->frameChains()->vifChain();
  // Appends the environment packets to the frame's own chain by hand. They reach the tap only when
  // swapBuffers sends that chain, so nothing can be checked before the second settle.
  device()->displayState()->emitDrawBufferPackets(vif);
  b->clear(0);
  renderer->swapBuffers();
  settle();
  // The picture is centred on 2048 in GS coordinates, which count sixteenths of a pixel: x starts
  // at (2048 - 320) * 16 = 27648 and y at (2048 - 224) * 16 = 29184.
  const uint64_t xyoffset = (uint64_t)(2048 - 320) * 16 | (uint64_t)(2048 - 224) * 16 << 32;
  const uint64_t scissor = 639ull << 16 | 447ull << 48;
  // The depth buffer begins at page 140, behind two frame buffers of 70 pages, and 0x32 is the
  // 16-bit depth format.
  const uint64_t zbuf = 140 | 0x32ull << 24;
  using Writes = std::vector<std::pair<uint32_t, uint64_t>>;
  const Writes env = {
      {Draw::GS_DIMX, 0x1212303012123030ull}, {Draw::GS_DTHE, 1}, {Draw::GS_XYOFFSET_1, xyoffset},
      {Draw::GS_XYOFFSET_2, xyoffset}, {Draw::GS_SCISSOR_1, scissor}, {Draw::GS_SCISSOR_2, scissor},
      {Draw::GS_PRMODECONT, 1}, {Draw::GS_COLCLAMP, 1}, {Draw::GS_CLAMP_1, 0}, {Draw::GS_CLAMP_2, 0},
      {Draw::GS_ZBUF_1, zbuf}, {Draw::GS_ZBUF_2, zbuf}};
  // From the last environment packet on: ours, after those of the frame start.
  size_t from = 0;
  for (size_t i = 0; i < tap.writes.size(); ++i)
    if (tap.writes[i].reg == Draw::GS_DIMX) from = i;
  Writes got;
  for (size_t i = from; i < tap.writes.size(); ++i) got.push_back({tap.writes[i].reg, tap.writes[i].value});
  // The checks below use fixed positions: 12 environment writes, 6 up to the clear, its colour and
  // primitive, then two corners for each of 20 strips. That makes 60, and the last index read is
  // 59.
  ASSERT_GE(got.size(), env.size() + 6 + 2 + 40);
  EXPECT_EQ(env, Writes(got.begin(), got.begin() + 12));
  // The draw packet: the frame buffer the next switch picks.
  EXPECT_EQ((uint32_t)Draw::GS_FRAME_1, got[16].first);
  // The mask drops the 9-bit page number, as either frame buffer may be the one drawn to. What
  // remains is a width of 10 x 64 pixels and the 16-bit colour format 2.
  EXPECT_EQ(10ull << 16 | 2ull << 24, got[16].second & ~0x1FFull);
  // The clear: colour, a blended sprite, then twenty 32-pixel strips.
  EXPECT_EQ((uint32_t)Draw::GS_RGBAQ, got[18].first);
  // Colour 0 leaves the low half empty. The high half is Q, and 0x3F800000 is 1.0 as a float.
  EXPECT_EQ(0x3F80000000000000ull, got[18].second);
  EXPECT_EQ((uint32_t)Draw::GS_PRIM, got[19].first);
  EXPECT_EQ(0x46u, got[19].second);
  // Each strip is a sprite given by two corners, top left and bottom right. Strip 0 runs from x =
  // 27648 to 28160, which is 32 pixels in sixteenths, and the twentieth ends at the right edge of
  // the 640.
  for (uint32_t i = 0; i < 20; ++i) {
    const uint64_t x0 = (2048 - 320 + 32 * i) * 16, x1 = (2048 - 320 + 32 * (i + 1)) * 16;
    EXPECT_EQ(x0 | ((uint64_t)(2048 - 224) * 16) << 16, got[20 + 2 * i].second) << i;
    EXPECT_EQ(x1 | ((uint64_t)(2048 + 224) * 16) << 16, got[21 + 2 * i].second) << i;
  }
}

TEST_F(DisplayTest, BufferSizesRoundFitAndPlace) {
  ASSERT_NE(nullptr, openRenderer(600, 448, 16));
  float w = 0, h = 0;
  renderer->getScreenBuffer()->getSize(w, h);
  EXPECT_EQ(640.0f, w) << "widths go up to a multiple of 64";
  // Sides go down to a power of two, so 200 becomes 128, but not below 64, so 32 comes up to 64.
  const struct {
    uint32_t asked, side;
  } textures[] = {{300, 256}, {32, 64}, {100, 64}, {200, 128}};
  for (const auto& t : textures) {
    Draw::Buffer* buffer = renderer->createBuffer(t.asked, t.asked, 0, nullptr);
    buffer->addRef();
    buffer->getSize(w, h);
    EXPECT_EQ((float)t.side, w) << t.asked;
    EXPECT_EQ((float)t.side, h) << t.asked;
    // Released inside the loop because a 256 x 256 buffer takes all 1024 blocks allowed for
    // texture buffers, and the next size would find no room.
    Utils::releaseObject(buffer);
  }
  // A zero side leaves a screen buffer without GS memory.
  Draw::DisplayBuffer* none = nullptr;
  device()->createBackBuffer(nullptr, 0, 0, 448, 16, 0, &none);
  ASSERT_NE(nullptr, none);
  Utils::retainObject(none);
  EXPECT_FALSE(static_cast<Draw::Ps2Buffer*>(none)->hasGsMemory());
  Utils::releaseObject(none);
}

TEST_F(DisplayTest, TextureBuffersTakeAtMost1024BlocksAndArePackedOnRemoval) {
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  const Draw::Ps2DisplayState* state = device()->displayState();
  const uint32_t start = state->displayBlocks() + state->screenBlocks();
  std::vector<Draw::DisplayBuffer*> made;
  // Keeps a reference to each buffer in made, so the pointer it returns stays valid until that
  // entry is released.
  const auto make = [&](uint32_t side) {
    Draw::DisplayBuffer* b = nullptr;
    device()->createTextureBuffer(side, side, nullptr, &b);
    made.push_back(Utils::retainObject(b));
    return static_cast<Draw::Ps2Buffer*>(b);
  };
  Draw::Ps2Buffer* a = make(64);
  Draw::Ps2Buffer* b = make(128);
  Draw::Ps2Buffer* c = make(64);
  EXPECT_EQ((int32_t)start, a->gsBlock());
  // A buffer takes 4 bytes per pixel: 64 x 64 is 64 blocks and 128 x 128 is 256, so the third one
  // begins 320 blocks after the start.
  EXPECT_EQ((int32_t)start + 64, b->gsBlock());
  EXPECT_EQ((int32_t)start + 64 + 256, c->gsBlock());
  // 384 used: a 256 x 256 (1024 blocks) halves until it fits at 128 x 128.
  Draw::Ps2Buffer* d = make(256);
  EXPECT_EQ(128u, d->width());
  EXPECT_EQ(640u, state->textureBufferBlocks());
  // Removing the first packs the others from the start.
  Utils::releaseObject(made[0]);
  // Cleared so that the loop at the end does not release the same buffer a second time.
  made[0] = nullptr;
  EXPECT_EQ((int32_t)start, b->gsBlock());
  EXPECT_EQ((int32_t)start + 256, c->gsBlock());
  EXPECT_EQ((int32_t)start + 320, d->gsBlock());
  EXPECT_EQ(576u, state->textureBufferBlocks());
  // The texture area begins where the texture buffers end, so it has to move down when they are
  // packed.
  EXPECT_EQ(start + 576, device()->textureMemory()->halfBase(0));
  // 448 blocks left: 128 x 128 (256) fits; the next halves to 64 x 64, and
  // so does the one after; a last 64 x 64 takes block 1024; one more is refused.
  EXPECT_EQ(128u, make(128)->width());
  // 832 blocks are in use by now and 192 are left, too few for the 256 of a 128 x 128 buffer.
  EXPECT_EQ(64u, make(128)->width());
  EXPECT_EQ(64u, make(128)->width());
  EXPECT_TRUE(make(64)->hasGsMemory());
  EXPECT_EQ(1024u, state->textureBufferBlocks());
  Draw::Ps2Buffer* refused = make(64);
  EXPECT_FALSE(refused->hasGsMemory());
  EXPECT_EQ(1024u, state->textureBufferBlocks());
  // An unplaced buffer is never bound.
  Draw::Ps2Buffer* target = device()->renderTarget();
  device()->setRenderTarget(refused);
  EXPECT_EQ(target, device()->renderTarget());
  for (Draw::DisplayBuffer* m : made) Utils::releaseObject(m);
}

TEST_F(DisplayTest, TargetsChangeTheViewportDepthAndRetireTheirRecords) {
  ASSERT_NE(nullptr, openRenderer(640, 448, 32));
  Draw::Ps2DisplayDevice* d = device();
  // The pointer leads to the device's own matrix, so the changes made by setRenderTarget are seen
  // through it without asking again.
  const float* viewport = d->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_VIEWPORT);
  EXPECT_EQ(-4194304.0f, viewport[10]) << "32-bit depth: c = 2^23 / 2";
  EXPECT_EQ(4194304.0f, viewport[14]);
  Draw::Ps2Buffer* screenBuffer = d->renderTarget();
  d->setRenderTarget(nullptr);
  d->setRenderTarget(screenBuffer);
  EXPECT_EQ(screenBuffer, d->renderTarget());
  Draw::DisplayBuffer* t1 = nullptr;
  Draw::DisplayBuffer* t2 = nullptr;
  d->createTextureBuffer(64, 64, nullptr, &t1);
  d->createTextureBuffer(64, 64, nullptr, &t2);
  Utils::retainObject(t1);
  Utils::retainObject(t2);
  d->setRenderTarget(t1);
  EXPECT_EQ(-262144.0f, viewport[10]) << "16-bit depth: c = 2^19 / 2";
  EXPECT_EQ(262144.0f, viewport[14]);
  viewport = d->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_VIEWPORT);
  // Plants a value that no depth would give, so that a rewrite of the terms on the switch to t2
  // would be noticed.
  const_cast<float*>(viewport)[10] = 5.0f;
  d->setRenderTarget(t2);
  EXPECT_EQ(5.0f, viewport[10]) << "the same depth keeps the terms";
  EXPECT_NE(nullptr, d->displayState()->currentTargetRecord());
  // Binds the screen again first, so neither texture buffer is the current target when it is
  // released.
  d->setRenderTarget(screenBuffer);
  // A buffer's record and packets are freed two draw-buffer switches after it goes.
  Utils::releaseObject(t1);
  Utils::releaseObject(t2);
  const uint32_t retired = d->displayState()->retiredCount();
  EXPECT_GT(retired, 0u);
  renderer->swapBuffers();
  // The first switch must free nothing, because the frame just sent may still refer to the retired
  // packets.
  EXPECT_EQ(retired, d->displayState()->retiredCount());
  renderer->swapBuffers();
  EXPECT_EQ(0u, d->displayState()->retiredCount());
}

}  // namespace
