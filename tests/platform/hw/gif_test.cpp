// GIF: PACKED, IMAGE and NLOOP 0 tags, malformed tags, image transfers in
// both directions through the GS model, and the PATH3 gate of the frame
// chains.
#include "dma_fixture.h"

#include "ee/libgraph.h"
#include "hw/gs.h"
#include "hw/vif.h"

using namespace dmatest;

namespace {

class GifTest : public HardwareTest {
 protected:
  // Sends quadwords on the GIF channel in normal mode and waits.
  void sendGif(const std::vector<Qword>& q) {
    const Block b = block(q);
    arm(2);
    sendNormal(2, b.address(), b.count);
    wait(2);
  }
};

Qword packedData(uint64_t lo, uint64_t hi) {
  return Qword{{uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)}};
}

TEST_F(GifTest, PackedImageAndNloopZeroTagsGiveTheExpectedWrites) {
  // PRIM by PRE; per loop ST (Q = 2.0), RGBAQ, XYZF2 with ADC, XYZ2; then
  // an empty tag, an A+D tag, an IMAGE tag of two quadwords.
  const uint64_t regs = 0x2 | 0x1 << 4 | 0x4 << 8 | 0x5 << 12;
  sendGif({gifTag(1, false, 0, 4, regs, true, 0x13),
           packedData(uint64_t(bits(0.5f)) | uint64_t(bits(0.25f)) << 32, bits(2.0f)),
           packedData(0x10 | uint64_t(0x20) << 32, 0x30 | uint64_t(0x40) << 32),
           packedData(0x100 | uint64_t(0x200) << 32, uint64_t(0x123456) << 4 | uint64_t(0x7F) << 36 | 1ull << 47),
           packedData(0x300 | uint64_t(0x400) << 32, 0xABCDEF),
           gifTag(0, false, 0, 1, 0xE),
           gifTag(1, false, 0, 1, 0xE), adWrite(0x3F, 5),
           gifTag(2, true, 2, 0, 0), words(1, 2, 3, 4), words(5, 6, 7, 8)});
  const auto w = recorder.writes();
  const std::vector<std::pair<uint32_t, uint64_t>> want = {
      {gs::PRIM, 0x13},
      {gs::ST, uint64_t(bits(0.5f)) | uint64_t(bits(0.25f)) << 32},
      {gs::RGBAQ, 0x40302010 | uint64_t(bits(2.0f)) << 32},
      {gs::XYZF3, 0x100 | 0x200 << 16 | uint64_t(0x123456) << 32 | uint64_t(0x7F) << 56},
      {gs::XYZ2, 0x300 | 0x400 << 16 | uint64_t(0xABCDEF) << 32},
      {gs::TEXFLUSH, 5},
  };
  EXPECT_EQ(want, w);
  EXPECT_EQ((std::vector<uint32_t>{1, 5}), recorder.imageWords());
}

TEST_F(GifTest, ImageTransfersBothWaysThroughTheGsModel) {
  hw::gifSetSink(nullptr);  // the real GS
  // A 16 x 4 PSMCT32 picture up to block 0x200, then read back.
  const int w = 16, h = 4;
  GsLoadImage* rec = reinterpret_cast<GsLoadImage*>(eeAlloc(sizeof(GsLoadImage)));
  ASSERT_EQ(16, sceGsSetDefLoadImage(rec, 0x200, 1, gs::PSMCT32, 0, 0, w, h));
  std::vector<Qword> pixels;
  for (uint32_t i = 0; i < 16; ++i) pixels.push_back(words(i * 4, i * 4 + 1, i * 4 + 2, i * 4 + 3));
  const Block data = block(pixels);
  const Block end = block({gifTag(0, true, 0, 0, 0)});
  Block chain = block({tag(REF, 6, eeAddress(rec)), tag(REF, 16, data.address()),
                       tag(REF, 1, end.address()), tag(END, 0, 0)});
  arm(2);
  kickChain(2, chain.address());
  wait(2);

  // Local to host: the register packet on VIF1 (PATH2), then FDR and BUSDIR.
  const uint64_t bitblt = uint64_t(0x200) | uint64_t(1) << 16 | uint64_t(gs::PSMCT32) << 24;
  std::vector<uint32_t> p = {0, 0, 0x11000000, 0x50000005};
  for (const Qword& q : {gifTag(4, true, 0, 1, 0xE), adWrite(gs::BITBLTBUF, bitblt), adWrite(gs::TRXPOS, 0),
                         adWrite(gs::TRXREG, uint64_t(w) | uint64_t(h) << 32), adWrite(gs::TRXDIR, 1)})
    p.insert(p.end(), q.w, q.w + 4);
  sendVif(1, p);
  hw::regWrite32(hw::VIF1_STAT, 1u << 23);
  hw::regWrite64(hw::GS_BUSDIR, 1);
  const Block back = block({}, 16);
  arm(1);
  sendNormal(1, back.address(), 16, 0);
  wait(1);
  hw::regWrite32(hw::VIF1_STAT, 0);
  EXPECT_EQ(0, std::memcmp(back.q, data.q, 256));
}

TEST(LoadImageTest, RecordCountsTheDataRoundedUp) {
  struct Case {
    int psm, w, h, qwords;
  };
  const Case cases[] = {
      {gs::PSMCT32, 256, 256, 16384}, {gs::PSMCT16, 2, 2, 1}, {gs::PSMT4, 3, 1, 1},
      {gs::PSMT8, 5, 5, 2},           {gs::PSMCT24, 2, 3, 2},
  };
  for (const Case& c : cases) {
    GsLoadImage r;
    EXPECT_EQ(c.qwords, sceGsSetDefLoadImage(&r, 100, 4, c.psm, 0, 0, c.w, c.h));
    EXPECT_EQ(uint64_t(c.qwords), r.giftag1[0] & 0x7FFF);
    EXPECT_EQ(2u, (r.giftag1[0] >> 58) & 3);           // IMAGE
    EXPECT_EQ(0x4u | 1ull << 60, r.giftag0[0]);         // NLOOP 4, PACKED, NREG 1
    EXPECT_EQ(0xEu, r.giftag0[1]);                      // A+D
    EXPECT_EQ(uint64_t(100) << 32 | uint64_t(4) << 48 | uint64_t(c.psm) << 56, r.bitbltbuf[0]);
    EXPECT_EQ(uint64_t(c.w) | uint64_t(c.h) << 32, r.trxreg[0]);
    EXPECT_EQ(uint64_t(gs::TRXDIR), r.trxdir[1]);
  }
}

// The 53-quadword gate of the frame chains.
Block gatePacket() {
  std::vector<uint32_t> w = {0, 0, 0x11000000, 0x50000002};
  for (const Qword& q : {gifTag(1, true, 0, 1, 0xE), adWrite(gs::TEXFLUSH, 0)}) w.insert(w.end(), q.w, q.w + 4);
  w.insert(w.end(), {0, 0, 0x13000000, 0});  // FLUSHA
  w.insert(w.end(), {0x06000000, 0, 0, 0});  // PATH3 unmasked
  for (int i = 5; i < 52; ++i) w.insert(w.end(), {0, 0, 0, 0});
  w.insert(w.end(), {0, 0x06008000, 0, 0});  // PATH3 masked
  const Block b = wordBlock(w);
  EXPECT_EQ(53u, b.count);
  return b;
}

// A PATH2 packet that writes LABEL = id, standing for a group's draws.
Block drawPacket(uint32_t id) {
  std::vector<uint32_t> w = {0, 0, 0x11000000, 0x50000002};
  for (const Qword& q : {gifTag(1, true, 0, 1, 0xE), adWrite(gs::LABEL, id)}) w.insert(w.end(), q.w, q.w + 4);
  return wordBlock(w);
}

TEST_F(GifTest, GateLetsExactlyOneGroupUploadThroughBeforeItsDraws) {
  // GIF chain: three groups of uploads, each an image record, data and end.
  std::vector<Qword> gifChain;
  for (uint32_t g = 0; g < 3; ++g) {
    GsLoadImage* rec = reinterpret_cast<GsLoadImage*>(eeAlloc(sizeof(GsLoadImage)));
    sceGsSetDefLoadImage(rec, 0x100 * g, 1, gs::PSMCT32, 0, 0, 4, 1);
    rec->giftag1[0] &= ~(uint64_t(1) << 15);  // the packet ends with the end block
    const Block data = block({words(0x1000 * (g + 1), 0, 0, 0)});
    const Block end = block({gifTag(0, true, 0, 0, 0)});
    gifChain.push_back(tag(REF, 6, eeAddress(rec)));
    gifChain.push_back(tag(REF, 1, data.address()));
    gifChain.push_back(tag(REF, 1, end.address()));
  }
  gifChain.push_back(tag(END, 0, 0));
  const Block gifBlock = block(gifChain);
  const Block gate = gatePacket();
  std::vector<Qword> vifChain;
  for (uint32_t g = 0; g < 2; ++g) {
    const Block draw = drawPacket(g + 1);
    vifChain.push_back(tag(REF, 53, gate.address()));
    vifChain.push_back(tag(REF, draw.count, draw.address()));
  }
  vifChain.push_back(tag(END, 0, 0));
  const Block vifBlock = block(vifChain);

  sendVif(1, {0x06008000});  // the previous frame left PATH3 masked
  kickChain(2, gifBlock.address());
  EXPECT_TRUE(running(2));
  EXPECT_TRUE(recorder.events.empty());
  arm(1);
  kickChain(1, vifBlock.address());
  wait(1);
  EXPECT_TRUE(running(2));  // the third group waits for the next gate

  // Reduce the stream to TEXFLUSH, uploads (by their image word) and draws.
  std::vector<std::string> order;
  for (const Recorder::Event& e : recorder.events) {
    if (e.image) order.push_back("image" + std::to_string(e.data.w[0] >> 12));
    else if (e.reg == gs::TEXFLUSH) order.push_back("texflush");
    else if (e.reg == gs::LABEL) order.push_back("draw" + std::to_string(e.value));
  }
  const std::vector<std::string> want = {"texflush", "image1", "draw1", "texflush", "image2", "draw2"};
  EXPECT_EQ(want, order);

  // The next gate resumes the GIF chain where it stopped.
  const Block tail = block({tag(REF, 53, gate.address()), tag(END, 0, 0)});
  arm(1);
  kickChain(1, tail.address());
  wait(1);
  EXPECT_FALSE(running(2));
  EXPECT_EQ("image3", "image" + std::to_string(recorder.imageWords().back() >> 12));
}

using GifDeathTest = GifTest;

TEST_F(GifDeathTest, ImageTagCountingTooFewQwordsFailsOnTheNextTag) {
  std::vector<Qword> q = {gifTag(1, true, 2, 0, 0)};
  for (uint32_t i = 0; i < 3; ++i) q.push_back(words(0x80402010 + i, 0x11223344, 0x55667788, 0x99AABBCC));
  EXPECT_DEATH(sendGif(q), "GIF PATH3: malformed tag");
}

}  // namespace
