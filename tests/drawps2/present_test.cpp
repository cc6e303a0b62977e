// Frames as the GS shows them: clears, the double buffer one frame behind,
// the two presentation roads, the wide-screen scaling, the close request,
// the GPU sampler and a long run in checking mode.
#include "ps2_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "drawps2/buffers.h"
#include "drawps2/display.h"
#include "drawps2/framechains.h"
#include "drawps2/packets.h"
#include "drawps2/sampler.h"
#include "drawps2/shader.h"
#include "platform/hw/gs_test_util.h"
#include "support/xserver.h"

using namespace ps2test;
namespace fs = std::filesystem;

namespace {

// Splits raw bytes into pixels of `size` bytes, each widened to 32 bits, so 16-bit and 32-bit
// buffers compare through one vector type. Eight bytes at size 2 give four values. `v` starts at
// zero because a 2-byte copy leaves its upper half untouched, and a tail shorter than one pixel is
// dropped.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes, uint32_t size) {
  std::vector<uint32_t> w(bytes.size() / size);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t v = 0;
    std::memcpy(&v, &bytes[i * size], size);
    w[i] = v;
  }
  return w;
}

// The helpers go through device(), so a test must have opened a renderer before it calls them.
class PresentTest : public DeviceTest {
 protected:
  Draw::Ps2Buffer* screen() const { return device()->renderTarget(); }
  // The frame buffer the last started frame drew into (its draw packet).
  uint32_t drawnBlock() const { return (uint32_t)(low(screen()->drawPacket()[7]) & 0x1FF) * 32; }
  // Reads a whole buffer back from GS memory. `block` is a block address, 32 to a page, and the
  // buffer width goes in units of 64 pixels, so 640 becomes 10. Formats other than PSMCT32 and
  // PSMZ32 are split as 16-bit pixels.
  std::vector<uint32_t> frame(uint32_t block, uint32_t psm) const {
    const Draw::Ps2Buffer* b = screen();
    return words(gstest::download(hw::gsModel(), psm, block, b->width() / 64, 0, 0, b->width(), b->height()),
                 psm == gs::PSMCT32 || psm == gs::PSMZ32 ? 4 : 2);
  }
  // The colour the display shows in the middle of the picture.
  uint32_t shown() const {
    gs::Picture pic;
    // The packed colour below uses only 24 bits, so this value can't match an expected colour when
    // there is no picture to read.
    if (!hw::gsModel().readOut(pic)) return 0xFFFFFFFF;
    const uint8_t* p = pic.pixel(pic.width() / 2, pic.height() / 2);
    // Red goes in the high byte, the order of the clear colours, so a test compares with the clear
    // colour after masking off its alpha.
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
  }
  // One complete frame: the colour must be set before the clear that uses it, and settle() comes
  // after the swap so that callers read GS memory only once it has returned.
  void frameWithClear(uint32_t colour, uint32_t mask) {
    renderer->getScreenBuffer()->setClearColour(colour);
    renderer->clear(mask);
    EXPECT_EQ(0, renderer->swapBuffers());
    settle();
  }
};

TEST_F(PresentTest, BothHalvesAreClearedAfterConstruction) {
  // Fills the 4 MB of GS memory with a non-zero pattern before the renderer exists, so the zeros
  // found later must have been written while it was opened.
  std::memset(hw::gsModel().memory().bytes(), 0xA5, 4u << 20);
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  settle();
  const Draw::Ps2Buffer* b = screen();
  // Both halves are checked, since a clear of just the current drawing half would leave the
  // pattern in the other one. Pages become block addresses through the factor 32.
  for (uint32_t page : {b->pageA(), b->pageB()}) {
    const std::vector<uint32_t> pixels = frame(page * 32, gs::PSMCT16);
    EXPECT_EQ(std::vector<uint32_t>(pixels.size(), 0), pixels) << "page " << page;
  }
  const std::vector<uint32_t> depth = frame(b->zbp() * 32, gs::PSMZ16);
  EXPECT_EQ(std::vector<uint32_t>(depth.size(), 0), depth);
}

TEST_F(PresentTest, ClearMasksWriteWhatTheirTestValuesAllow) {
  ASSERT_NE(nullptr, openRenderer(640, 224, 32));
  settle();
  // 0xFF alpha goes to the GS range as 0x80; red 0x80, green 0x40, blue 0xC0.
  const uint32_t clear = 0xFF8040C0u, cleared = 0x80C04080u;
  // All bytes of the old values differ from each other and from the cleared ones, so a channel
  // written or kept by mistake shows up.
  const uint32_t oldColour = 0x11223344u, oldDepth = 0x55667788u;
  // Expected memory after each mask. For mask 1 the old alpha 0x11 stays above the new colour,
  // giving 0x11C04080, and depth stays 0x55667788. Masks 4 and 5 give the same result, as do 6 and
  // 7: with 4 set, adding 1 changes nothing.
  const struct {
    uint32_t mask;
    uint32_t colour, depth;
  } cases[] = {
      {1, (oldColour & 0xFF000000u) | (cleared & 0xFFFFFFu), oldDepth},  // RGB only
      {2, oldColour, 0},                                                   // depth only
      {3, cleared, 0},
      {4, cleared, oldDepth},  // colour and alpha, no depth
      {5, cleared, oldDepth},
      {6, cleared, 0},
      {7, cleared, 0},
  };
  const Draw::Ps2Buffer* b = screen();
  const uint32_t w = b->width(), h = b->height(), bw = w / 64;
  for (const auto& c : cases) {
    for (uint32_t page : {b->pageA(), b->pageB()})
      gstest::upload(hw::gsModel(), gs::PSMCT32, page * 32, bw, 0, 0, w, h,
                     std::vector<uint8_t>((size_t)w * h * 4, 0x11));
    std::vector<uint8_t> fill((size_t)w * h * 4);
    for (size_t i = 0; i < fill.size(); i += 4) {
      std::memcpy(&fill[i], &oldColour, 4);
    }
    // Both halves get the old colour, so the result doesn't depend on which of them the next frame
    // draws into.
    for (uint32_t page : {b->pageA(), b->pageB()}) gstest::upload(hw::gsModel(), gs::PSMCT32, page * 32, bw, 0, 0, w, h, fill);
    for (size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], &oldDepth, 4);
    // Depth is restored for each case as well: mask 3 leaves it zero, and mask 4 after it expects
    // the old value.
    gstest::upload(hw::gsModel(), gs::PSMZ32, b->zbp() * 32, bw, 0, 0, w, h, fill);
    frameWithClear(clear, c.mask);
    // The block comes from the draw packet, so the half that was drawn is read whichever one it
    // is.
    const std::vector<uint32_t> colour = frame(drawnBlock(), gs::PSMCT32);
    const std::vector<uint32_t> depth = frame(b->zbp() * 32, gs::PSMZ32);
    EXPECT_EQ(std::vector<uint32_t>(colour.size(), c.colour), colour) << "mask " << c.mask;
    EXPECT_EQ(std::vector<uint32_t>(depth.size(), c.depth), depth) << "mask " << c.mask;
  }
}

TEST_F(PresentTest, PresentsShowTheTwoHalvesOneFrameBehind) {
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  // Channels on the 5-bit grid of the 16-bit buffer.
  const uint32_t colours[6] = {0xFFF80808u, 0xFF08F808u, 0xFF0808F8u, 0xFF808080u, 0xFFF8F800u, 0xFF00F8F8u};
  std::vector<uint64_t> pages;
  for (int k = 0; k < 6; ++k) {
    frameWithClear(colours[k], 1);
    // The low nine bits of DISPFB2 are the base page of the buffer being displayed.
    pages.push_back(hw::gsModel().privileged().dispfb2 & 0x1FF);
    // Frame 0 is skipped because no colour from this test precedes it.
    if (k > 0) {
      EXPECT_EQ(colours[k - 1] & 0xFFFFFFu, shown()) << "frame " << k << " shows frame " << k - 1;
    }
  }
  // Neighbouring frames must show different pages, and frame 2 must return to the page of frame 0,
  // which together means two buffers taking turns.
  for (int k = 1; k < 6; ++k) EXPECT_NE(pages[k], pages[k - 1]) << k;
  EXPECT_EQ(pages[0], pages[2]);
}

TEST_F(PresentTest, FeatureOneSelectsTheVerticalBlankRoadAndBothRoadsShowTheSameFrames) {
  const uint32_t colours[5] = {0xFFF80808u, 0xFF08F808u, 0xFF0808F8u, 0xFF808080u, 0xFF000000u};
  std::vector<std::vector<std::string>> files(2);
  // Round 0 leaves feature 1 on, round 1 turns it off before the first clear. Each round starts
  // from a reset host and writes to its own directory.
  for (int road = 0; road < 2; ++road) {
    resetHost();
    const std::string dir = testx::freshDir("ps2", "roads" + std::to_string(road));
    // The directory is set before the display output is reset and the renderer opened, so the
    // frames shown during construction are captured too.
    setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
    run::displayOutputReset();
    ASSERT_NE(nullptr, openRenderer(640, 448, 16));
    Draw::Ps2DisplayDevice* d = device();
    const int handler = d->vblankHandler();
    EXPECT_GE(handler, 0);
    // Enabling feature 1 again answers 0 and must keep the same handler number, while the requests
    // with 3 and 8 are expected to answer 1.
    EXPECT_EQ(0, d->enableFeature(1));
    EXPECT_EQ(handler, d->vblankHandler()) << "installed once";
    EXPECT_EQ(1, d->enableFeature(3));
    EXPECT_EQ(1, d->disableFeature(8));
    if (road == 1) {
      EXPECT_EQ(0, d->disableFeature(1));
      EXPECT_EQ(-1, d->vblankHandler());
      EXPECT_EQ(0u, d->features() & 1);
    }
    for (uint32_t c : colours) frameWithClear(c, 7);
    closeRenderer();
    unsetenv("ZY_FRAMES_DIR");
    run::displayOutputReset();
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      // Name and contents are joined in one string, so the comparison covers both the numbering
      // and the bytes of the frames.
      files[road].push_back(e.path().filename().string() + ":" +
                            std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Directory iteration has no defined order, so the lists are sorted before they are compared.
    std::sort(files[road].begin(), files[road].end());
  }
  EXPECT_EQ(7u, files[0].size()) << "two frames at construction, five after";
  EXPECT_TRUE(files[0] == files[1]) << "the polling road shows the same frames";
}

TEST_F(PresentTest, WideScreensAreScaledLikeABilinearResize) {
  ASSERT_NE(nullptr, openRenderer(1024, 448, 16));
  settle();
  const std::string dir = testx::freshDir("ps2", "scale");
  // A smooth picture: red and blue across, green down.
  const std::string src = dir + "/wide.png", ref = dir + "/ref.rgb", raw = dir + "/wide.rgb";
  testx::runTool("convert -size 1024x448 gradient:black-lime \\( -size 448x1024 gradient:red-blue -rotate -90 \\) "
                 "-compose plus -composite " + src);
  testx::runTool("convert " + src + " -depth 8 rgb:" + raw);
  // The exclamation mark makes the resize ignore the aspect ratio, giving exactly 640x448 as the
  // reference.
  testx::runTool("convert " + src + " -filter Triangle -resize 640x448! -depth 8 rgb:" + ref);
  std::ifstream in(raw, std::ios::binary), rin(ref, std::ios::binary);
  const std::vector<uint8_t> wide((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(rin)), {});
  // Stops here if a conversion produced too little data, because the loops below index both arrays
  // without checks.
  ASSERT_EQ(1024u * 448 * 3, wide.size());
  ASSERT_EQ(640u * 448 * 3, expected.size());
  // The picture goes straight into the wide buffer, 16 bits a pixel.
  std::vector<uint8_t> pixels(1024 * 448 * 2);
  for (size_t i = 0; i < 1024 * 448; ++i) {
    // Five bits a channel with red lowest and the top bit set: pure red 255 becomes 31, stored as
    // 0x801F.
    const uint16_t v = (uint16_t)(wide[3 * i] >> 3 | (wide[3 * i + 1] >> 3) << 5 | (wide[3 * i + 2] >> 3) << 10 | 0x8000);
    std::memcpy(&pixels[2 * i], &v, 2);
  }
  const Draw::Ps2Buffer* b = screen();
  gstest::upload(hw::gsModel(), gs::PSMCT16, (uint32_t)b->gsBlock(), 16, 0, 0, 1024, 448, pixels);
  // The frame after next starts with the blit of the wide buffer.
  renderer->swapBuffers();
  renderer->swapBuffers();
  settle();
  const std::vector<uint32_t> shownPixels =
      words(gstest::download(hw::gsModel(), gs::PSMCT16, 0, 10, 0, 0, 640, 448), 2);
  // Bilinear sampling one texel in from the buffer's corner against
  // ImageMagick's triangle filter, on a 5-bit grid: within 12 per channel.
  int worst = 0;
  for (size_t i = 0; i < shownPixels.size(); ++i) {
    const uint32_t v = shownPixels[i];
    // Shifting back gives at most 248 for an original 255, so 7 of the permitted 12 can come from
    // the 5-bit grid alone.
    const int got[3] = {(int)(v & 31) << 3, (int)((v >> 5) & 31) << 3, (int)((v >> 10) & 31) << 3};
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - (int)expected[3 * i + c]));
  }
  EXPECT_LE(worst, 12);
}

TEST_F(PresentTest, TheFrameLimitPostsOneCloseEvent) {
  setenv("ZY_FRAMES_LIMIT", "5", 1);
  run::displayOutputReset();
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  int closes = 0;
  // Ten swaps go well past the limit of five, so an event posted again on later frames would be
  // counted.
  for (int i = 0; i < 10; ++i) {
    renderer->swapBuffers();
    Draw::InputEvent e{};
    while (renderer->getEvent(e, 0) && e.kind != 0) {
      EXPECT_EQ(Draw::INPUT_CLOSE_REQUEST, e.kind);
      EXPECT_EQ(0u, e.deviceClass);
      EXPECT_GE(run::displayOutput().shownFrames(), 5u) << "not before five frames were shown";
      ++closes;
    }
  }
  EXPECT_EQ(1, closes);
}

// Runs against a test X server and holds its own reference to the renderer, so teardown must close
// and release it before the server goes away.
class CloseByWindow : public testx::XServer {
 protected:
  void SetUp() override {
    testx::XServer::SetUp();
    resetHost();
  }
  void TearDown() override {
    // The pointer is still null if the test stopped before creating the renderer.
    if (renderer) {
      renderer->close();
      Utils::releaseObject(renderer);
    }
    eeVblankStop();
    testx::XServer::TearDown();
  }
  Draw::Renderer* renderer = nullptr;
};

TEST_F(CloseByWindow, ClosingTheWindowPostsOneCloseEvent) {
  setenv("ZY_DISPLAY", "window", 1);
  run::displayOutputReset();
  renderer = Utils::retainObject(Draw::createRenderer(nullptr, 0, "PS2", 640, 448, 16, 0));
  ASSERT_NE(nullptr, renderer);
  ASSERT_TRUE(run::displayOutput().hasWindow());
  int closes = 0;
  // Empties the event queue and counts only close requests; other window events are dropped.
  const auto drain = [&] {
    Draw::InputEvent e{};
    while (renderer->getEvent(e, 0) && e.kind != 0) closes += e.kind == Draw::INPUT_CLOSE_REQUEST;
  };
  for (int i = 0; i < 3; ++i) {
    renderer->swapBuffers();
    drain();
  }
  EXPECT_EQ(0, closes);
  sendDeleteWindow(run::displayOutput().windowId());
  // The delete message travels through the X server, so its arrival takes an unknown number of
  // frames. Each poll swaps and drains until it is seen.
  EXPECT_TRUE(testx::waitFor([&] {
    renderer->swapBuffers();
    drain();
    return closes > 0;
  }));
  // Three more frames would reveal a second event for the same request.
  for (int i = 0; i < 3; ++i) {
    renderer->swapBuffers();
    drain();
  }
  EXPECT_EQ(1, closes);
}

TEST_F(PresentTest, TheGpuSamplerComesWithItsHandlersAndDrawsAtPresent) {
  const Draw::Ps2DisplayParameters parameters{0, 1};
  ASSERT_NE(nullptr, openRenderer(640, 448, 16, &parameters));
  Draw::Ps2GpuSampler* sampler = device()->gpuSampler();
  ASSERT_NE(nullptr, sampler);
  EXPECT_EQ(5u, sampler->step());
  // The handler numbers are kept now because the sampler and the pools can't be asked once the
  // renderer is closed.
  const int timer = sampler->timerHandler();
  const int vif = device()->packetPools()->vif1Handler();
  EXPECT_GE(timer, 0);
  EXPECT_GE(vif, 0);
  // Samples come while a frame waits; present draws three bars of 1000
  // segments and the marks, then starts over.
  tap.writes.clear();
  eeClockStep(20000);
  renderer->swapBuffers();
  settle();
  EXPECT_EQ(0u, sampler->sampleCount());
  size_t segments = 0;
  for (const GsTap::Write& w : tap.writes)
    if (w.reg == Draw::GS_RGBAQ && (w.value >> 32) == 0x3F800000 &&
        ((uint32_t)w.value == 0x40808080u || (uint32_t)w.value == 0x4040FF10u || (uint32_t)w.value == 0x404040FFu))
      ++segments;
  // Three bars of 1000 segments make 3000 colour writes with Q at 1.0 (0x3F800000) in one of the
  // three colours. It is a lower bound, so further writes in those colours do no harm.
  EXPECT_GE(segments, 3000u);
  closeRenderer();
  // An answer of -1 means the number is no longer installed, so closing the renderer had already
  // removed it.
  EXPECT_EQ(-1, RemoveIntcHandler(INTC_TIMER1, timer)) << "removed with the device";
  EXPECT_EQ(-1, RemoveIntcHandler(INTC_VIF1, vif));
  // Without the parameter there is no sampler.
  ASSERT_NE(nullptr, openRenderer(640, 448, 16));
  EXPECT_EQ(nullptr, device()->gpuSampler());
  EXPECT_EQ(0u, device()->tvSystem());
}

}  // namespace
