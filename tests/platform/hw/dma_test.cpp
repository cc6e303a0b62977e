// DMA controller: source chains of every tag kind, the call stack, normal
// and scratchpad transfers, the COP0 wait, the checking mode and the
// register bus's loud failures.
#include "dma_fixture.h"

#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libdma.h"

using namespace dmatest;

namespace {

// Data quadwords numbered from `first`: word 0 holds the number.
Block numbered(uint32_t first, uint32_t count) {
  std::vector<Qword> q;
  for (uint32_t i = 0; i < count; ++i) q.push_back(words(first + i, 0xA5A5A5A5, i, 0));
  return block(q);
}

// An IMAGE packet header of n quadwords, so the GIF records what the chain
// delivers, in order.
Block imageHeader(uint32_t n) { return block({gifTag(n, true, 2, 0, 0)}); }

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> r;
  for (uint32_t i = 0; i < count; ++i) r.push_back(first + i);
  return r;
}

class DmaTest : public HardwareTest {};

TEST_F(DmaTest, ChainOfEveryTagKindDeliversItsQwordsInOrder) {
  const Block header = imageHeader(12);
  const Block a = numbered(0, 2), c = numbered(5, 3), e = numbered(10, 2);
  // sub2 (called from sub1): REF c, RET.
  Block sub2 = block({tag(REF, 3, c.address()), tag(RET, 0, 0)});
  // sub1: a CALL carrying 2..4 inline, a QWC 0 REF, a RET carrying 8..9.
  Block sub1 = block({tag(CALL, 3, sub2.address()), words(2, 0, 0, 0), words(3, 0, 0, 0),
                      words(4, 0, 0, 0), tag(REF, 0, 0), tag(RET, 2, 0), words(8, 0, 0, 0),
                      words(9, 0, 0, 0)});
  // Second half of main, reached by NEXT: CALL sub1, REF e, END.
  Block tail = block({tag(CALL, 0, sub1.address()), tag(REF, 2, e.address()), tag(END, 0, 0)});
  Block head = block({tag(REF, 1, header.address()), tag(REF, 2, a.address()),
                      tag(NEXT, 0, tail.address())});
  kickChain(2, head.address());
  EXPECT_FALSE(running(2));  // a status read lets it run to the end
  EXPECT_EQ(range(0, 12), recorder.imageWords());
  EXPECT_EQ(1u << 2, hw::regRead32(hw::D_STAT) & (1u << 2));
}

TEST_F(DmaTest, GrowingChainOfLinkedChunksDeliversEveryQword) {
  // Chunks of 64 quadwords: 63 entries, then NEXT to the following chunk.
  const uint32_t total = 150;
  const Block data = numbered(0, total);
  const Block header = imageHeader(total);
  std::vector<Block> chunks;
  for (int i = 0; i < 3; ++i) chunks.push_back(block({}, 64));
  uint32_t chunk = 0, index = 0;
  auto add = [&](const Qword& q) {
    chunks[chunk].q[index++] = q;
    if (index == 63) {
      chunks[chunk].q[63] = tag(NEXT, 0, chunks[chunk + 1].address());
      ++chunk;
      index = 0;
    }
  };
  add(tag(REF, 1, header.address()));
  for (uint32_t i = 0; i < total; ++i) add(tag(REF, 1, data.address(i)));
  add(tag(END, 0, 0));
  ASSERT_EQ(2u, chunk);
  arm(2);
  kickChain(2, chunks[0].address());
  wait(2);
  EXPECT_EQ(range(0, total), recorder.imageWords());
}

TEST_F(DmaTest, EndInsideACalledChainEndsTheWholeTransfer) {
  const Block header = imageHeader(2);
  const Block a = numbered(0, 2), b = numbered(100, 2);
  Block sub = block({tag(REF, 2, a.address()), tag(END, 0, 0), tag(RET, 0, 0)});
  Block head = block({tag(REF, 1, header.address()), tag(CALL, 0, sub.address()),
                      tag(REF, 2, b.address()), tag(END, 0, 0)});
  kickChain(2, head.address());
  EXPECT_FALSE(running(2));
  EXPECT_EQ(range(0, 2), recorder.imageWords());
}

TEST_F(DmaTest, NormalAndScratchpadTransfersBothWays) {
  const Block src = numbered(40, 8);
  const Block back = block({}, 8);
  arm(9);
  hw::regWrite32(hw::DMA_TOSPR_BASE + hw::DMA_SADR, 0x1000);
  sendNormal(9, src.address(), 8, 1);
  wait(9);
  EXPECT_EQ(0, std::memcmp(hw::scratchpad() + 0x1000, src.q, 128));
  // Both programmed while D_ENABLEW holds the controller, started together.
  hw::regWrite32(hw::D_ENABLEW, 0x10000);
  hw::regWrite32(hw::DMA_FROMSPR_BASE + hw::DMA_SADR, 0x70001000);
  sendNormal(8, back.address(), 8, 0);
  EXPECT_TRUE(running(8));
  hw::regWrite32(hw::D_ENABLEW, 0);
  arm(8);
  wait(8);
  EXPECT_EQ(0, std::memcmp(back.q, src.q, 128));
}

TEST_F(DmaTest, Cop0WaitReturnsWhenTheArmedChannelEnds) {
  const Block header = imageHeader(1);
  const Block a = numbered(7, 1);
  Block head = block({tag(REF, 1, header.address()), tag(REF, 1, a.address()), tag(END, 0, 0)});
  arm(2);
  EXPECT_FALSE(hw::dmaCop0Condition());
  kickChain(2, head.address());
  eeCop0Wait();
  EXPECT_TRUE(hw::dmaCop0Condition());
  EXPECT_EQ(range(7, 1), recorder.imageWords());
}

TEST_F(DmaTest, AStartedTransferMovesAtTheNextCooperativePoint) {
  GetThreadId();  // this thread is the EE
  eeCooperativePoint();
  const Block header = imageHeader(1);
  const Block a = numbered(3, 1);
  Block head = block({tag(REF, 1, header.address()), tag(REF, 1, a.address()), tag(END, 0, 0)});
  kickChain(2, head.address());
  EXPECT_TRUE(recorder.events.empty());  // nothing moves by itself
  eeCooperativePoint();                  // a yield, sleep or wait
  EXPECT_EQ(range(3, 1), recorder.imageWords());
}

TEST_F(DmaTest, CheckingModeAcceptsUntouchedChains) {
  hw::dmaSetChecking(true);
  const Block header = imageHeader(2);
  const Block a = numbered(0, 2);
  Block head = block({tag(REF, 1, header.address()), tag(REF, 2, a.address()), tag(END, 0, 0)});
  kickChain(2, head.address());
  EXPECT_FALSE(running(2));
  EXPECT_EQ(range(0, 2), recorder.imageWords());
}

using DmaDeathTest = DmaTest;

TEST_F(DmaDeathTest, ChainFaultsFailLoudly) {
  struct Case {
    const char* name;
    std::vector<Qword> chain;
    const char* message;
  };
  const Block data = numbered(0, 1);
  const Block header = imageHeader(1);
  // Three nested calls: c1 -> c2 -> c3 -> c4.
  Block c4 = block({tag(RET, 0, 0)});
  Block c3 = block({tag(CALL, 0, c4.address()), tag(RET, 0, 0)});
  Block c2 = block({tag(CALL, 0, c3.address()), tag(RET, 0, 0)});
  const std::vector<Case> cases = {
      {"outside", {tag(REF, 1, 0x0FF00000), tag(END, 0, 0)}, "is not inside EE memory"},
      {"empty ret", {tag(REF, 1, header.address()), tag(RET, 0, 0)}, "empty call stack"},
      {"third call", {tag(CALL, 0, c2.address()), tag(END, 0, 0)}, "nests a third call"},
      {"cnt tag", {tag(1, 1, 0), words(0, 0, 0, 0), tag(END, 0, 0)}, "has id 1"},
      {"refe tag", {tag(0, 1, data.address())}, "has id 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block chain = block(c.chain);
    EXPECT_DEATH(
        {
          kickChain(2, chain.address());
          running(2);
        },
        c.message);
  }
}

TEST_F(DmaDeathTest, CheckingModeReportsMemoryRewrittenAfterTheKick) {
  hw::dmaSetChecking(true);
  const Block header = imageHeader(2);
  const Block a = numbered(0, 2);
  Block head = block({tag(REF, 1, header.address()), tag(REF, 2, a.address()), tag(END, 0, 0)});
  EXPECT_DEATH(
      {
        kickChain(2, head.address());
        a.q[1].w[2] = 99;  // the EE writes what the chain has yet to read
        running(2);
      },
      "written after the transfer started");
}

TEST_F(DmaDeathTest, AWaitThatCanNeverEndFailsWithTheChannelStates) {
  arm(1);  // armed but never started
  EXPECT_DEATH(eeCop0Wait(), "can never end(.|\n)*DMA channel 1");
}

TEST_F(DmaDeathTest, PollingAStallThatNothingReleasesFailsLoudly) {
  // VIF1 stalls on an interrupt bit and no handler writes STC.
  const Block b = wordBlock({0x80000000u, 0, 0, 0});
  sendNormal(1, b.address(), b.count);
  EXPECT_DEATH(
      {
        while (running(1)) {
        }
      },
      "can never end(.|\n)*DMA channel 1 \\(VIF1\\): CHCR 00000101");
}

TEST_F(DmaDeathTest, RegisterBusRefusesUnknownAddressesAndWidths) {
  EXPECT_DEATH(hw::regRead32(0x10009040), "unknown register at 0x10009040");
  EXPECT_DEATH(hw::regWrite32(hw::GS_PMODE, 0), "32-bit write of a 64-bit GS register");
  EXPECT_DEATH(hw::regRead64(hw::D_STAT), "64-bit read of an unknown register");
  EXPECT_DEATH(hw::regWrite32(hw::DMA_VIF1_BASE + hw::DMA_SADR, 0), "unknown register");
}

}  // namespace
