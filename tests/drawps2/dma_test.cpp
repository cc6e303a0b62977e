// The DMA manager: memory by kind and scratchpad slots, chains as the DMA
// controller reads them, recycling by frame parity, upload sets and the
// channel helpers.
#include "ps2_fixture.h"

#include <random>

#include "drawps2/packetpool.h"

using namespace ps2test;
using Draw::DmaChain;
using Draw::Ps2DmaManager;

namespace {

// Runs the DMA manager without a display device. The tap stands at the end of the GIF path and
// records what the chains deliver.
class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    tap.forward = false;
    hw::gifSetSink(&tap);
    manager = new Ps2DmaManager(nullptr);
  }
  // Transfers have to finish before the manager goes, since the channels read chains in its
  // memory. The sink is taken away because the tap is a member and dies with the fixture.
  void TearDown() override {
    settle();
    delete manager;
    hw::gifSetSink(nullptr);
    hw::dmaSetChecking(false);
  }
  // A one-register GIF packet writing value to the NOP register.
  uint32_t gifPacket(uint32_t value) {
    const uint32_t a = manager->allocate(32, Draw::DMA_UNCACHED_ACCELERATED);
    Qword* q = Draw::dmaView<Qword>(a, 32);
    Draw::setQword(q[0], Draw::gifTag(1, 1, 0, 0, Draw::GIF_PACKED, 1), Draw::GIF_REG_AD);
    Draw::setAd(q[1], Draw::GS_NOP, value);
    packets.push_back(a);
    return a;
  }
  // Closes the chain with an end tag, without which the controller would read on past the last
  // entry, then sends it on the chain's own channel and waits until it is through.
  void run(DmaChain& chain) {
    chain.terminate();
    Draw::armDmaChannel(chain.channel());
    chain.kick();
    Draw::waitDmaChannel(chain.channel());
  }
  std::vector<uint64_t> delivered() const { return tap.values(Draw::GS_NOP); }

  GsTap tap;
  Ps2DmaManager* manager = nullptr;
  std::vector<uint32_t> packets;
};

TEST_F(DmaTest, MemoryKindsCarryTheirSegmentBitsAndSizes) {
  // bits is the top digit of the address, which selects the view of memory. counted is what the
  // manager books: uncached sizes go up to a multiple of 64, so 65 becomes 128 and 64 stays, while
  // cached sizes are booked as asked. Kind 3 is treated like cached memory.
  const struct {
    uint32_t kind, bytes, bits, counted;
  } cases[] = {
      {Draw::DMA_CACHED, 100, 0, 100},
      {3, 100, 0, 100},
      {Draw::DMA_UNCACHED, 100, 0x20000000, 128},
      {Draw::DMA_UNCACHED_ACCELERATED, 65, 0x30000000, 128},
      {Draw::DMA_UNCACHED_ACCELERATED, 64, 0x30000000, 64},
  };
  for (const auto& c : cases) {
    const uint32_t before = manager->bytesInUse();
    const uint32_t a = manager->allocate(c.bytes, c.kind);
    ASSERT_NE(0u, a);
    EXPECT_EQ(c.bits, a & 0xF0000000u) << c.kind;
    EXPECT_EQ(0u, a & 127) << "128-byte aligned";
    EXPECT_EQ(c.counted, manager->bytesInUse() - before) << c.kind << " " << c.bytes;
    // Every view writes the same memory.
    uint8_t* p = Draw::dmaView<uint8_t>(a, c.bytes);
    p[0] = 0x5A;
    EXPECT_EQ(0x5A, *static_cast<uint8_t*>(eePointer(a & 0x0FFFFFFF)));
    manager->free(a);
    EXPECT_EQ(before, manager->bytesInUse());
  }
}

TEST_F(DmaTest, ScratchpadSlotsBySize) {
  // 1 KiB slots first for requests up to 1024 bytes, 4 KiB slots above.
  EXPECT_EQ(0x70003000u, manager->allocate(1024, Draw::DMA_SCRATCHPAD));
  // One byte more than 1024 no longer fits a small slot. The pad holds three slots of 4 KiB from
  // 0x70000000 and four of 1 KiB from 0x70003000.
  EXPECT_EQ(0x70000000u, manager->allocate(1025, Draw::DMA_SCRATCHPAD));
  EXPECT_EQ(0x70001000u, manager->allocate(4096, Draw::DMA_SCRATCHPAD));
  EXPECT_EQ(0x70002000u, manager->allocate(2000, Draw::DMA_SCRATCHPAD));
  EXPECT_EQ(0u, manager->allocate(3000, Draw::DMA_SCRATCHPAD)) << "no 4 KiB slot left";
  EXPECT_EQ(0u, manager->allocate(4097, Draw::DMA_SCRATCHPAD));
  // An address that is no slot changes nothing; a freed slot is taken again.
  manager->free(0x70000010u);
  // Still refused, because 0x70000010 lies inside a slot but is not the start of one, so the call
  // above freed nothing.
  EXPECT_EQ(0u, manager->allocate(3000, Draw::DMA_SCRATCHPAD));
  manager->free(0x70001000u);
  EXPECT_EQ(0x70001000u, manager->allocate(3000, Draw::DMA_SCRATCHPAD));
  // The first small slot is still held from the start of the test, so only three are left.
  for (uint32_t expected : {0x70003400u, 0x70003800u, 0x70003C00u})
    EXPECT_EQ(expected, manager->allocate(16, Draw::DMA_SCRATCHPAD));
  EXPECT_EQ(0u, manager->allocate(16, Draw::DMA_SCRATCHPAD));
  manager->resetScratchpad();
  EXPECT_EQ(0x70003000u, manager->allocate(16, Draw::DMA_SCRATCHPAD));
}

// Gives each packet the next number and notes it in expected at the moment it is added. The
// delivered list therefore has to match in content and order, however the packets were linked:
// singly, in runs, through calls or by splicing.
TEST_F(DmaTest, AChainDeliversExactlyWhatWasAppended) {
  std::mt19937 random(7);
  DmaChain* chain = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_GIF);
  std::vector<uint64_t> expected;
  std::vector<DmaChain*> fixed;
  uint32_t value = 1;
  for (int op = 0; op < 400; ++op) {
    const int what = (int)(random() % 10);
    if (what < 6) {
      chain->addRef(gifPacket(value), 2);
      expected.push_back(value++);
    } else if (what < 7) {
      // A run of references in one call, across chunk edges.
      std::vector<uint32_t> run;
      // Up to 139 references in one call. A chunk takes 63, so a long run crosses at least two
      // chunk edges, and a run of none must add nothing.
      for (uint32_t n = random() % 140; n; --n) {
        run.push_back(gifPacket(value));
        expected.push_back(value++);
      }
      chain->addRefs((uint32_t)run.size(), [&](uint32_t i) { return Draw::DmaRef{run[i], 2}; });
    } else if (what < 9) {
      // A called chain of its own, ending with a return.
      const uint32_t n = 1 + random() % 5;
      // One quadword more than the references, for the return tag that leads back to the calling
      // chain.
      DmaChain* called = manager->newFixedChain(Draw::DMA_UNCACHED_ACCELERATED, n + 1, Draw::DMA_CH_GIF);
      for (uint32_t i = 0; i < n; ++i) {
        called->addRef(gifPacket(value), 2);
        expected.push_back(value++);
      }
      called->addReturn();
      chain->addCall(*called);
      // Kept until the end, as the main chain only points to the called one and the controller
      // reads it during the run.
      fixed.push_back(called);
    } else {
      // A growing sub-chain spliced in: the chain goes on after it.
      DmaChain* sub = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_GIF);
      const uint32_t n = random() % 90;
      for (uint32_t i = 0; i < n; ++i) {
        sub->addRef(gifPacket(value), 2);
        expected.push_back(value++);
      }
      chain->splice(*sub);
    }
  }
  // Makes sure the random mix really filled several chunks, so that the links between them were
  // followed.
  EXPECT_GT(chain->blocks(), 5u);
  run(*chain);
  EXPECT_EQ(expected, delivered());
  // Fixed chains belong to the test and are deleted here, after the transfer. The growing ones
  // stay with the manager, which uses them again in later frames.
  for (DmaChain* c : fixed) Ps2DmaManager::deleteFixedChain(c);
  for (uint32_t a : packets) manager->free(a);
}

TEST_F(DmaTest, ChunkEdges) {
  const uint32_t end = gifPacket(1);
  Qword ref;
  Draw::writeRefTag(ref, end, 2);
  // 63 qwords fill a chunk; the end tag opens a second one.
  DmaChain* chain = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_GIF);
  EXPECT_TRUE(chain->isEmpty());
  const Qword* first = chain->currentBlock();
  // The same reference is added 63 times, so one packet is delivered 63 times, which is the count
  // checked after the transfer.
  for (int i = 0; i < 63; ++i) chain->addQword(&ref);
  EXPECT_FALSE(chain->isEmpty());
  chain->terminate();
  EXPECT_EQ(2u, chain->blocks());
  // A chunk has 64 quadwords, and the one at index 63 is kept for the link. Bits 28 to 30 of a tag
  // hold its kind and the upper 32 bits the address that follows.
  const uint64_t link = low(first[63]);
  EXPECT_EQ(2u, (link >> 28) & 7) << "next tag";
  const Qword* second = Draw::dmaView<Qword>((uint32_t)(link >> 32), 16);
  EXPECT_EQ(second, chain->currentBlock());
  EXPECT_EQ(7u, (low(second[0]) >> 28) & 7) << "end tag at index 0";
  Draw::armDmaChannel(Draw::DMA_CH_GIF);
  chain->kick();
  Draw::waitDmaChannel(Draw::DMA_CH_GIF);
  EXPECT_EQ(63u, delivered().size());

  // Reservations never cover qword 62.
  DmaChain* r = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_GIF);
  const Qword* block = r->currentBlock();
  // 62 quadwords cover indices 0 to 61, the most a chunk can give in one piece. Asking for 63 is
  // refused outright, since a new chunk would be no larger.
  EXPECT_EQ(block, r->reserve(62));
  EXPECT_EQ(1u, r->blocks());
  EXPECT_EQ(nullptr, r->reserve(63));
  // The next free index is 62, which a reservation may not use, so even a single quadword moves on
  // to a new chunk.
  Qword* moved = r->reserve(1);
  EXPECT_EQ(2u, r->blocks());
  EXPECT_NE(block, r->currentBlock());
  EXPECT_EQ(r->currentBlock(), moved);
  for (uint32_t a : packets) manager->free(a);
}

TEST_F(DmaTest, ChainsChunksAndReleasedChainsComeBackAfterTwoFrameSwitches) {
  DmaChain* a = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  const Qword* chunkA = a->currentBlock();
  manager->frameSwitch();
  DmaChain* b = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  // After one switch the controller may still be reading the previous frame's chain, so neither
  // the chain nor its chunk may be handed out yet.
  EXPECT_NE(a, b);
  EXPECT_NE(chunkA, b->currentBlock());
  manager->frameSwitch();
  DmaChain* c = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
  EXPECT_EQ(a, c) << "reused two switches after its frame";
  EXPECT_EQ(chunkA, c->currentBlock());
  // A fixed chain given back is deleted (its block freed) two switches on.
  const uint32_t before = manager->bytesInUse();
  DmaChain* fixed = manager->newFixedChain(Draw::DMA_UNCACHED_ACCELERATED, 10, Draw::DMA_CH_GIF);
  // Ten quadwords are 160 bytes, which uncached memory rounds up to 192.
  EXPECT_EQ(before + 192, manager->bytesInUse());
  manager->releaseAtFrameEnd(fixed);
  manager->frameSwitch();
  EXPECT_EQ(before + 192, manager->bytesInUse());
  manager->frameSwitch();
  EXPECT_EQ(before, manager->bytesInUse());
}

TEST_F(DmaTest, UploadSetsBuildCalledChainsAndRecycleThem) {
  // Sizes are in quadwords. The two pieces have 3 and 5 of source data, hence the block of 8 * 16
  // bytes, and 4 and 2 of work memory.
  const uint32_t sourceSizes[2] = {3, 5}, workSizes[2] = {4, 2};
  const uint32_t source = manager->allocate(8 * 16, Draw::DMA_UNCACHED_ACCELERATED);
  const uint32_t headers[2] = {0x00200000u, 0x00200100u};
  Draw::Ps2UploadSet* set =
      manager->newUploadSet(Draw::Ps2UploadLayout{6, 2, source, sourceSizes, workSizes, headers});
  Draw::Ps2UploadChain* u = set->acquire();
  ASSERT_NE(nullptr, u);
  // Per piece: source, header head, work, header tail; then a return.
  const uint32_t src = source & 0x0FFFFFFF, work = u->workAddress() & 0x0FFFFFFF;
  // Kind 3 is a reference and kind 6 the return. Each piece carries on where the last one stopped:
  // the second source lies 3 * 16 = 48 bytes on and the second work area 4 * 16 = 64. A header is
  // sent in two parts, 2 quadwords and then 6 from byte 32, with the work data in between.
  const uint64_t expected[9] = {
      Draw::dmaTag(3, 3, src),        Draw::dmaTag(3, 2, headers[0]), Draw::dmaTag(3, 4, work),
      Draw::dmaTag(3, 6, headers[0] + 32), Draw::dmaTag(3, 5, src + 48), Draw::dmaTag(3, 2, headers[1]),
      Draw::dmaTag(3, 2, work + 64),  Draw::dmaTag(3, 6, headers[1] + 32), Draw::dmaTag(6, 0, 0),
  };
  const Qword* q = u->chain()->currentBlock();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(expected[i], low(q[i])) << i;
  // Busy for this frame: a second acquire builds another chain.
  Draw::Ps2UploadChain* v = set->acquire();
  EXPECT_NE(u, v);
  set->frameSwitch();
  // One switch is not enough to free u or v, so a third chain is built. After the second switch
  // those two are idle again, but the third is not.
  EXPECT_NE(u, set->acquire());
  set->frameSwitch();
  EXPECT_EQ(3u, set->chainCount());
  Draw::Ps2UploadChain* again = set->acquire();
  // Either may come back, as both were taken in the same frame and the order of reuse is not fixed
  // here.
  EXPECT_TRUE(again == u || again == v) << "back two switches after its frame";
  // Released while busy: deleted at the first switch that finds it idle.
  manager->releaseUploadSet(set);
  EXPECT_EQ(1u, manager->uploadSetCount());
  manager->frameSwitch();
  // The chain just acquired keeps the set alive through this switch, because its data may still be
  // on the way to the hardware.
  EXPECT_EQ(1u, manager->uploadSetCount());
  manager->frameSwitch();
  EXPECT_EQ(0u, manager->uploadSetCount());
  manager->free(source);
}

TEST_F(DmaTest, ScratchpadTransfersBothWays) {
  const uint32_t mem = manager->allocate(256, Draw::DMA_CACHED);
  uint8_t* m = Draw::dmaView<uint8_t>(mem, 256);
  for (int i = 0; i < 128; ++i) m[i] = (uint8_t)i;
  // Lengths are in quadwords, so 8 moves 128 bytes.
  Draw::dmaScratchpadTransfer(Draw::DMA_CH_TO_SPR, 0x100, mem, 8);
  Draw::dmaWaitChannelPolling(Draw::DMA_CH_TO_SPR);
  EXPECT_EQ(0, std::memcmp(hw::scratchpad() + 0x100, m, 128));
  // Both at once: the pad's first 128 bytes out while new bytes go in.
  std::memset(hw::scratchpad(), 0xAB, 64);
  // Eight quadwords go from mem to pad offset 0x200 while four go from pad offset 0 to mem + 128.
  // The ranges do not overlap, so the result does not depend on which channel is faster.
  Draw::dmaScratchpadBoth(0x200, mem, 8, 0, mem + 128, 4);
  Draw::dmaWaitChannelPolling(Draw::DMA_CH_FROM_SPR);
  Draw::dmaWaitChannelPolling(Draw::DMA_CH_TO_SPR);
  EXPECT_EQ(0, std::memcmp(hw::scratchpad() + 0x200, m, 128));
  // Index 191 is the last of the 64 bytes sent out, so the whole transfer has arrived.
  EXPECT_EQ(0xAB, m[128 + 63]);
  // Other channels are ignored; an empty normal send starts nothing.
  Draw::dmaScratchpadTransfer(Draw::DMA_CH_GIF, 0, mem, 1);
  Draw::dmaSendNormal(Draw::DMA_CH_GIF, mem, 0, 1);
  EXPECT_TRUE(channelIdle(Draw::DMA_CH_GIF));
  manager->free(mem);
}

}  // namespace
