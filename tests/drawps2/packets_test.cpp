// Packet pools and the prebuilt packets, decoded through the VIF, VU and
// GIF models.
#include "ps2_fixture.h"

#include "drawps2/framechains.h"
#include "ee/allocfail.h"
#include "drawps2/material.h"
#include "drawps2/packetpool.h"
#include "drawps2/packets.h"
#include "drawps2/vupipeline.h"
#include "hw/vif.h"
#include "hw/vu.h"

using namespace ps2test;
using Draw::Ps2PacketPools;

namespace {

// ---------------------------------------------------------------- pools

int g_fills = 0;
void countFill(Qword* p, void*) {
  ++g_fills;
  p[0].w[0] = 0xF111;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    g_fills = 0;
    manager = new Draw::Ps2DmaManager(nullptr);
    pool = new Draw::Ps2PacketPool("test", manager, Draw::DMA_UNCACHED_ACCELERATED, 64, nullptr, countFill);
  }
  void TearDown() override {
    delete pool;
    delete manager;
  }
  Draw::Ps2DmaManager* manager = nullptr;
  Draw::Ps2PacketPool* pool = nullptr;
};

TEST_F(PoolTest, PacketsAreFilledOnceAndComeBackTwoSwitchesAfterRelease) {
  Qword* taken[5];
  for (Qword*& p : taken) p = pool->take(nullptr);
  EXPECT_EQ(5, g_fills);
  EXPECT_EQ(0xF111u, taken[0][0].w[0]);
  taken[0][0].w[0] = 0x1234;  // users write only what changes
  for (Qword* p : taken) pool->release(p);
  pool->release(nullptr);
  pool->frameSwitch();
  Qword* fresh = pool->take(nullptr);
  for (Qword* p : taken) EXPECT_NE(p, fresh) << "not before the second switch";
  EXPECT_EQ(6, g_fills);
  pool->frameSwitch();
  Qword* back = pool->take(nullptr);
  EXPECT_NE(taken + 5, std::find(taken, taken + 5, back));
  EXPECT_EQ(6, g_fills);
  // A packet taken with releaseFirst gives the old one back in the same way.
  Qword* next = pool->take(back);
  EXPECT_NE(back, next);
  // Unused ready packets go to the free list, which take reuses.
  pool->frameSwitch();
  const uint32_t freeBefore = pool->freeCount();
  EXPECT_GT(freeBefore, 0u);
  pool->take(nullptr);
  EXPECT_EQ(freeBefore - 1, pool->freeCount());
  EXPECT_EQ(6, g_fills);
}

TEST_F(PoolTest, AFreeListLargeForSixtyFramesGivesBackItsAverage) {
  Qword* taken[10];
  for (Qword*& p : taken) p = pool->takeForFrame();
  pool->frameSwitch();
  pool->frameSwitch();  // the ten are ready
  pool->frameSwitch();  // and unused: free
  EXPECT_EQ(10u, pool->freeCount());
  EXPECT_EQ(10u, pool->liveCount());
  // The trimming window counts from the pool's first switch: 57 more.
  for (int i = 0; i < 56; ++i) pool->frameSwitch();
  EXPECT_EQ(10u, pool->liveCount());
  pool->frameSwitch();
  // Frames 3-60 held ten, frames 1-2 none: 580 / 60 = 9 given back.
  EXPECT_EQ(1u, pool->liveCount());
}

// ---------------------------------------------------------------- prebuilt packets

class PacketTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_NE(nullptr, openRenderer());
    settle();
    pools = device()->packetPools();
  }
  void TearDown() override {
    for (uint32_t a : scratch) device()->dmaManager()->free(a);
    DeviceTest::TearDown();
  }
  // Sends a copy of qwords quadwords on VIF1, with the MSCAL words at
  // the given word indexes turned into NOPs (their stages belong to the
  // geometry code); answers the TOPS the data was unpacked against.
  uint32_t decode(const Qword* packet, uint32_t qwords, std::initializer_list<uint32_t> mscal = {}) {
    const uint32_t a = device()->dmaManager()->allocate(qwords * 16, Draw::DMA_UNCACHED_ACCELERATED);
    scratch.push_back(a);
    Qword* copy = Draw::dmaView<Qword>(a, qwords * 16);
    std::memcpy(copy, packet, qwords * 16);
    for (uint32_t i : mscal) {
      EXPECT_EQ((uint32_t)Draw::VIF_MSCAL, copy[i / 4].w[i % 4] >> 24) << i;
      copy[i / 4].w[i % 4] = 0;
    }
    const uint32_t tops = hw::vif1().tops();
    Draw::armDmaChannel(Draw::DMA_CH_VIF1);
    Draw::dmaSendNormal(Draw::DMA_CH_VIF1, a, qwords, 1);
    Draw::waitDmaChannel(Draw::DMA_CH_VIF1);
    return tops;
  }
  const uint32_t* vu(uint32_t address) { return hw::vu1().word(address); }
  float vuf(uint32_t address, int lane) { return Draw::bitsFloat(vu(address)[lane]); }

  Ps2PacketPools* pools = nullptr;
  std::vector<uint32_t> scratch;
};

TEST_F(PacketTest, TheGateFlushesTexturesAndLeavesPathThreeMasked) {
  const Qword* gate = pools->gatePacket();
  tap.writes.clear();
  decode(gate, Ps2PacketPools::GATE_QWORDS);
  ASSERT_EQ(1u, tap.writes.size());
  EXPECT_EQ((uint32_t)Draw::GS_TEXFLUSH, tap.writes[0].reg);
  EXPECT_EQ(0u, tap.writes[0].value);
  EXPECT_FALSE(hw::gifPath3Open());
  // Unmasked at qword 4, masked again at qword 52.
  EXPECT_EQ(0x06000000u, gate[4].w[0]);
  EXPECT_EQ(0x06008000u, gate[52].w[1]);
  for (int q = 5; q < 52; ++q)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(0u, gate[q].w[w]) << q;
}

TEST_F(PacketTest, DrawStartAndDefaultModelSetupUnpackTheirValues) {
  const Draw::Ps2VUPipeline* pipeline = device()->vuPipeline();
  const uint32_t tops = decode(pools->drawStartPacket(), Ps2PacketPools::DRAW_START_QWORDS, {7});
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(1u, vu(tops)[lane]);
  const uint32_t block[4] = {0, 7, 3, 0};
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(block[lane], vu(tops + 1)[lane]);
  EXPECT_EQ(0x14000000u | (uint32_t)pipeline->stageAddress(Draw::Ps2VUPipeline::STAGE_COPY_STATIC_DATA),
            pools->drawStartPacket()[1].w[3]);

  const uint32_t at = decode(pools->defaultModelSetupPacket(), 5) + 4;
  const float rows[3][4] = {{1, 1, 1, 1}, {0, 0, 0, 1}, {1, 0, 127, 0}};
  for (int r = 0; r < 3; ++r)
    for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(rows[r][lane], vuf(at + r, lane));
  EXPECT_EQ(0u, vu(at + 3)[0]);
  EXPECT_EQ((uint32_t)-63, vu(at + 3)[1]);
}

TEST_F(PacketTest, ParticleTemplateCarriesTwentySevenParticles) {
  Qword* p = pools->takeParticlePacket();
  uint32_t* w = p[0].w;
  // Data words numbered so that each lands where the layout puts it.
  for (int i = 8; i < 224; ++i) w[i] = 1000 + i;
  for (int i = 226; i < 253; ++i) w[i] = 0x01020304u * (uint32_t)(i - 225);
  for (int i = 255; i < 309; ++i) w[i] = 3000 + i;
  const uint32_t tops = decode(p, 78, {309});
  // V4-32 of 54 with a 4/2 cycle: two of every four quadwords from TOPS + 1.
  for (uint32_t e = 0; e < 54; ++e)
    for (int lane = 0; lane < 4; ++lane)
      EXPECT_EQ(1000u + 8 + 4 * e + lane, vu(tops + 1 + (e / 2) * 4 + e % 2)[lane]) << e;
  // V4-8 unsigned of 27 from TOPS + 3, one element per four quadwords.
  for (uint32_t e = 0; e < 27; ++e) {
    const uint32_t v = 0x01020304u * (e + 1);
    for (int lane = 0; lane < 4; ++lane) EXPECT_EQ((v >> (8 * lane)) & 0xFF, vu(tops + 3 + 4 * e)[lane]) << e;
  }
  // V2-32 of 27 from TOPS + 4.
  for (uint32_t e = 0; e < 27; ++e) {
    EXPECT_EQ(3000u + 255 + 2 * e, vu(tops + 4 + 4 * e)[0]);
    EXPECT_EQ(3000u + 256 + 2 * e, vu(tops + 4 + 4 * e)[1]);
  }
  EXPECT_EQ(0x14000000u, w[309]);
  EXPECT_EQ(0u, w[3]);  // the count halfwords start at zero
}

// Particle start packets for new counts, each asked for with request 1, 2,
// ... refused in turn until one is answered: that packet is the one the list
// keeps and answers again, and each pair takes one packet's bytes for good.
// Before, a packet the list had no room for was answered, never freed, and
// made anew the next time.
TEST_F(PacketTest, AParticleStartPacketTheListCannotKeepIsGivenBack) {
  Draw::Ps2DmaManager* dma = device()->dmaManager();
  uint32_t before = dma->bytesInUse();
  ASSERT_NE(nullptr, pools->particleStartPacket(900, 900));
  const uint32_t one = dma->bytesInUse() - before;
  before = dma->bytesInUse();
  const uint32_t pairs = 40;
  for (uint32_t i = 0; i < pairs; ++i) {
    const Qword* answered = nullptr;
    for (uint64_t n = 1; n <= 8 && !answered; ++n) {
      eefail::reset();
      eefail::failRequest(n, false);
      answered = pools->particleStartPacket(i + 1, 2 * i + 1);
      eefail::stop();
    }
    ASSERT_NE(nullptr, answered) << i;
    EXPECT_EQ(answered, pools->particleStartPacket(i + 1, 2 * i + 1)) << i;
  }
  EXPECT_EQ(before + pairs * one, dma->bytesInUse());
}

TEST_F(PacketTest, DynamicVertexTemplateCarriesThirtyOneVertices) {
  Qword* p = pools->takeDynamicVertexPacket();
  uint32_t* w = p[0].w;
  for (int i = 25; i < 149; ++i) w[i] = 5000 + i;
  for (int i = 150; i < 181; ++i) w[i] = 0x0A0B0C0Du + (uint32_t)i;
  for (int i = 182; i < 306; ++i) w[i] = 7000 + i;
  const uint32_t tops = decode(p, 77, {306});
  const float big = 268435440.0f;
  for (int lane = 0; lane < 3; ++lane) EXPECT_EQ(-big, vuf(tops + 2, lane));
  EXPECT_EQ(big, vuf(tops + 2, 3));
  for (int lane = 0; lane < 3; ++lane) EXPECT_EQ(big, vuf(tops + 3, lane));
  EXPECT_EQ(1.0f, vuf(tops + 4, 3));
  for (uint32_t e = 0; e < 31; ++e) {
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_EQ(5000u + 25 + 4 * e + lane, vu(tops + 6 + 4 * e)[lane]) << e;
      EXPECT_EQ(7000u + 182 + 4 * e + lane, vu(tops + 7 + 4 * e)[lane]) << e;
      EXPECT_EQ(((0x0A0B0C0Du + 150 + e) >> (8 * lane)) & 0xFF, vu(tops + 5 + 4 * e)[lane]) << e;
    }
  }
  EXPECT_EQ(0x14000000u, w[306]);
}

TEST_F(PacketTest, PrimitivePacketsCarryTheDescriptorTable) {
  // Kind: variant A then B {PRIM, NREG, REGS}; zero rows draw nothing.
  const struct {
    uint32_t prim, nreg;
    uint64_t regs;
  } table[9][2] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{0x49, 6, 0x412412}, {0x49, 6, 0x412412}},
      {{0x4B, 9, 0x412412412ull}, {0x4D, 3, 0x412}},
      {{0x4C, 3, 0x412}, {0x4D, 3, 0x412}},
      {{0x4A, 9, 0x412412412ull}, {0x4A, 3, 0x412}},
      {{0x4C, 3, 0x412}, {0x4D, 3, 0x412}},
      {{0, 0, 0}, {0, 0, 0}},
      {{0, 0, 0}, {0, 0, 0}},
      {{0x44, 3, 0x412}, {0, 0, 0}},
  };
  for (uint32_t variant = 0; variant < 4; ++variant) {
    const uint32_t secondLayer = variant & 1, fog = variant >> 1;
    for (uint32_t kind = 0; kind < 9; ++kind) {
      const uint32_t tops = decode(pools->primitivePacket(variant, kind), 5);
      for (uint32_t v = 0; v < 2; ++v) {
        const auto& d = table[kind][v];
        const uint32_t prims[2] = {d.prim | 0x10 | (fog ? 0x20 : 0), d.prim | (secondLayer ? 0x10 : 0) | 0x200};
        for (uint32_t t = 0; t < 2; ++t) {
          const uint32_t* tag = vu(tops + 2 + 2 * v + t);
          const uint64_t lo = tag[0] | (uint64_t)tag[1] << 32, hi = tag[2] | (uint64_t)tag[3] << 32;
          if (!d.prim) {
            EXPECT_EQ(0u, lo | hi) << kind << "/" << variant;
            continue;
          }
          EXPECT_EQ(0u, lo & 0x7FFF) << "NLOOP";
          EXPECT_EQ(1u, (lo >> 15) & 1) << "EOP";
          EXPECT_EQ(1u, (lo >> 46) & 1) << "PRE";
          EXPECT_EQ(prims[t], (lo >> 47) & 0x7FF) << kind << "/" << variant << "/" << v << t;
          EXPECT_EQ(0u, (lo >> 58) & 3) << "packed";
          EXPECT_EQ(d.nreg, (lo >> 60) & 0xF);
          EXPECT_EQ(d.regs, hi);
        }
      }
    }
  }
}

TEST_F(PacketTest, RegisterPacketsReachTheGsThroughTheRegisterProgram) {
  // Every packet reaches the GS, the output buffers taking turns.
  const uint64_t tests[3] = {0x30000, 0x33001, 0x32001};
  Draw::DmaChain* chain = device()->dmaManager()->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  std::vector<Qword*> made;
  for (uint64_t t : tests) {
    made.push_back(pools->makeShaderPacket(t, t + 1, 0x44, 0x55, nullptr));
    pools->appendShaderPacket(made.back(), *chain);
  }
  tap.writes.clear();
  chain->terminate();
  Draw::armDmaChannel(Draw::DMA_CH_VIF1);
  chain->kick();
  Draw::waitDmaChannel(Draw::DMA_CH_VIF1);
  std::vector<std::pair<uint32_t, uint64_t>> expected;
  for (uint64_t t : tests) {
    expected.push_back({Draw::GS_TEST_1, t});
    expected.push_back({Draw::GS_TEST_2, t + 1});
    expected.push_back({Draw::GS_PABE, 0});
    expected.push_back({Draw::GS_ALPHA_1, 0x44});
    expected.push_back({Draw::GS_ALPHA_2, 0x55});
  }
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const GsTap::Write& w : tap.writes) got.push_back({w.reg, w.value});
  EXPECT_EQ(expected, got);
  for (Qword* p : made) pools->releaseShaderPacket(p);
}

TEST_F(PacketTest, DrawSetupPicksFogVariantsMaterialsAndOneSceneRebuild) {
  Draw::Ps2DisplayDevice* d = device();
  Draw::DmaChain* chain = d->dmaManager()->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  d->setFogMode(0x80);
  const uint32_t grey = 0xFF808080u, red = 0xFFFF0000u;
  d->setFogColour(&grey);
  d->setFogColour(&red);
  const Qword* before = d->packetPools()->currentSceneDataPacket();
  Qword* q = chain->reserve(0);
  pools->appendDrawSetup(Draw::PRIM_TRIANGLES, nullptr, nullptr, *chain, 1);
  const Qword* scene = d->packetPools()->currentSceneDataPacket();
  EXPECT_NE(before, scene) << "the fog change rebuilt the scene data";
  EXPECT_EQ(low(pools->primitiveRef(3, 2)), low(q[0])) << "fog and second layer";
  EXPECT_EQ(low(pools->defaultMaterialRef()), low(q[1]));
  EXPECT_EQ(low(d->vuPipeline()->codeAddressRef(1, 2)), low(q[2])) << "feature 4: the second set";
  EXPECT_EQ(Draw::dmaTag(3, 20, Draw::dmaAddress(scene)), low(q[3]));
  EXPECT_EQ(low(pools->drawStartRef()), low(q[4]));
  // The fog record: red / 256 in the scene data.
  EXPECT_EQ(255.0f / 256.0f, Draw::bitsFloat(scene[1].w[0]));
  EXPECT_EQ(0.0f, Draw::bitsFloat(scene[1].w[1]));
  // No change since: the same scene packet; no fog: variant 0; a material
  // is marked referenced.
  d->setFogMode(0);
  d->disableFeature(4);
  Draw::Ps2Material material(pools);
  Qword* r = chain->reserve(0);
  pools->appendDrawSetup(Draw::PRIM_LINES, nullptr, &material, *chain, 0);
  EXPECT_EQ(scene, d->packetPools()->currentSceneDataPacket());
  EXPECT_EQ(low(pools->primitiveRef(0, 1)), low(r[0]));
  EXPECT_EQ(Draw::dmaTag(3, 6, Draw::dmaAddress(material.packet())), low(r[1]));
  EXPECT_EQ(1u, material.referenced());
  EXPECT_EQ(low(d->vuPipeline()->codeAddressRef(0, 1)), low(r[2]));
  d->enableFeature(4);
}

}  // namespace
