// VIF1 and VIF0: UNPACK formats, write cycles, offset mode and masks with the
// numbers the engine's packers rely on, the packets the display device sends,
// MPG uploads, double buffering, DIRECT and the interrupt stall.
#include "dma_fixture.h"

#include "ee/intc.h"
#include "ee/kernel.h"
#include "hw/vif.h"
#include "hw/vu.h"

using namespace dmatest;

namespace {

// Encodes VIF codes as plain words, sends them to VIF1 or VIF0 as packets, and checks what arrives
// in VU data memory, micro memory, the recorder or the VIF registers. A probe fragment in VU1
// micro memory notes the double-buffer addresses in global vectors each time an MSCAL starts it,
// so SetUp empties those vectors and places the probe's code again before each test. VIF state
// such as cycle, mode, base and offset outlives a packet, so programs set what they depend on, and
// some tests rely on state left by an earlier packet.
uint32_t stcycl(uint32_t cl, uint32_t wl) { return 0x01000000 | wl << 8 | cl; }
uint32_t stmod(uint32_t m) { return 0x05000000 | m; }
constexpr uint32_t STMASK = 0x20000000, STROW = 0x30000000, NOPCODE = 0;
enum Fmt : uint32_t { S32 = 0x0, S16 = 0x1, S8 = 0x2, V3_16 = 0x9, V4_32 = 0xC, V4_16 = 0xD, V4_8 = 0xE };
// The count field has 8 bits and the address field 10, so larger values wrap: a num of 256 is
// encoded as 0. usn (bit 14) selects zero extension instead of sign extension, and tops (bit 15)
// makes the address relative to TOPS. masked sets bit 4 of the command, without which STMASK has
// no effect.
uint32_t unpack(uint32_t fmt, uint32_t num, uint32_t address, bool usn, bool masked = false,
                bool tops = false) {
  return (0x60 | fmt | (masked ? 0x10 : 0)) << 24 | (num & 0xFF) << 16 | (address & 0x3FF) |
         uint32_t(usn) << 14 | uint32_t(tops) << 15;
}
uint32_t mscal(uint32_t a) { return 0x14000000 | a; }
uint32_t halves(uint32_t lo, uint32_t hi) { return (lo & 0xFFFF) | hi << 16; }
uint32_t bytes4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr uint32_t kProbeId = 901;
constexpr uint32_t kProbeAddress = 1500;

// A fragment that records TOP, TOPS and the first quadword at TOP.
std::vector<uint32_t> g_tops, g_topsNext, g_atTop;
// Runs when an MSCAL reaches kProbeAddress. TOP is the buffer the fragment works on and TOPS the
// one the next UNPACK fills, so the vectors show both sides of each swap.
hw::VuStep probe(hw::Vu& vu) {
  g_tops.push_back(vu.top());
  g_topsNext.push_back(vu.tops());
  g_atTop.push_back(vu.word(vu.top())[0]);
  return hw::VuStep::end();
}

class VifTest : public HardwareTest {
 protected:
  void SetUp() override {
    HardwareTest::SetUp();
    // The static makes registration happen once per process although SetUp runs for every test;
    // the assertion still repeats its result each time.
    static const bool registered = hw::vuRegisterFragment(kProbeId, "probe", 2, probe);
    ASSERT_TRUE(registered);
    // Writes the probe's code straight into micro memory, so MSCAL tests need no MPG upload first.
    hw::vuFragmentCode(kProbeId, hw::vu1().micro() + kProbeAddress);
    g_tops.clear();
    g_topsNext.clear();
    g_atTop.clear();
  }
  // Fills all 1024 quadwords of VU1 data memory, so that a lane which a mask or a skipped cycle
  // must leave alone can be told from one written with zero.
  void fillSentinel() {
    for (uint32_t q = 0; q < 1024; ++q)
      for (int c = 0; c < 4; ++c) hw::vu1().data()[q][c] = kSentinel;
  }
  uint32_t at(uint32_t q, int c) { return hw::vu1().data()[q][c]; }
};

// One expected lane after a program has run: lane 0 is x and 3 is w. Values are compared as raw
// bits, so floats are exact to the last place.
struct Expect {
  uint32_t qword;
  int lane;
  uint32_t bits;
};

struct UnpackCase {
  const char* name;
  std::vector<uint32_t> program;
  std::vector<Expect> expect;
};

TEST_F(VifTest, UnpackFormatsModesAndMasksGiveThePackersNumbers) {
  // Mode 1 adds the unpacked integer to the row's bit pattern, so an integer counts units in the
  // last place of the row's float. Near 384.0 a unit is 1/32768, so 16384 gives 384.5 and 32768
  // gives 385.0. Near 49152.0 it is 1/256, so 128 gives 49152.5.
  const uint32_t f384 = bits(384.0f), f49152 = bits(49152.0f);
  // In STMASK each byte serves one write cycle with two bits per lane, x lowest, and 3 protects
  // the lane: 0xC0 keeps w, 0x3F keeps x, y and z. With stcycl(4, 2) two quadwords are written and
  // two skipped, so four vectors from 6 land at 6, 7, 10 and 11.
  const std::vector<UnpackCase> cases = {
      {"positions at the box minimum and maximum: 384.0 and 385.0",
       {STMASK, 0xC0C0C0C0, STROW, f384, f384, f384, 0, stmod(1), stcycl(4, 1),
        unpack(V3_16, 2, 7, true, true), halves(0, 0), halves(0, 32768), halves(32768, 32768)},
       {{7, 0, bits(384.0f)}, {7, 1, bits(384.0f)}, {7, 2, bits(384.0f)}, {7, 3, kSentinel},
        {11, 0, bits(385.0f)}, {11, 2, bits(385.0f)}, {11, 3, kSentinel}, {8, 0, kSentinel}}},
      {"normal (0, 0, 1) packed as 16384, 16384, 32768",
       {STMASK, 0xC0C0C0C0, STROW, f384, f384, f384, 0, stmod(1), stcycl(4, 1),
        unpack(V3_16, 1, 6, true, true), halves(16384, 16384), halves(32768, 0)},
       {{6, 0, bits(384.5f)}, {6, 1, bits(384.5f)}, {6, 2, bits(385.0f)}, {6, 3, kSentinel}}},
      {"v then u into the w lanes of the normal and position quadwords",
       {STMASK, 0x3F3F3F3F, STROW, f49152, f49152, f49152, f49152, stmod(1), stcycl(4, 2),
        unpack(S16, 4, 6, true, true), halves(256, 128), halves(0, 512)},
       {{6, 3, bits(49153.0f)}, {7, 3, bits(49152.5f)}, {10, 3, bits(49152.0f)},
        {11, 3, bits(49154.0f)}, {6, 0, kSentinel}, {7, 2, kSentinel}, {8, 3, kSentinel}}},
      {"colours through V4-8 with the row 49152.0",
       {STMASK, 0, STROW, f49152, f49152, f49152, f49152, stmod(1), stcycl(4, 1),
        unpack(V4_8, 2, 5, true), bytes4(255, 0, 128, 64), bytes4(1, 2, 3, 4)},
       {{5, 0, bits(49152.0f + 255.0f / 256)}, {5, 1, f49152}, {5, 2, bits(49152.5f)},
        {5, 3, bits(49152.25f)}, {9, 0, bits(49152.0f + 1.0f / 256)}, {9, 3, bits(49152.0f + 4.0f / 256)},
        {6, 0, kSentinel}}},
      {"signed and unsigned 16- and 8-bit widening",
       {stmod(0), stcycl(1, 1), unpack(V4_16, 1, 20, false), halves(0xFFFF, 0x7FFF), halves(0x8000, 1),
        unpack(V4_16, 1, 21, true), halves(0xFFFF, 0x7FFF), halves(0x8000, 1),
        unpack(V4_8, 1, 22, false), bytes4(0x80, 0x7F, 0xFF, 0), unpack(S8, 1, 23, true), 0xF0},
       {{20, 0, 0xFFFFFFFF}, {20, 1, 0x7FFF}, {20, 2, 0xFFFF8000}, {20, 3, 1},
        {21, 0, 0xFFFF}, {21, 2, 0x8000}, {22, 0, 0xFFFFFF80}, {22, 1, 0x7F}, {22, 2, 0xFFFFFFFF},
        {23, 0, 0xF0}, {23, 3, 0xF0}}},
      {"skipping write 4/2 of V4-32",
       {stmod(0), stcycl(4, 2), unpack(V4_32, 3, 40, false), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {{40, 0, 1}, {41, 3, 8}, {42, 0, kSentinel}, {44, 0, 9}, {45, 0, kSentinel}}},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, since the cases reuse the same quadwords and an earlier result could
    // hide a missing write.
    fillSentinel();
    sendVif(1, c.program);
    for (const Expect& e : c.expect)
      EXPECT_EQ(e.bits, at(e.qword, e.lane)) << "quadword " << e.qword << " lane " << e.lane;
  }
}

TEST_F(VifTest, StartUpPacketAndDoubleBufferingAtEachMscal) {
  // BASE is 0x58 (88) and OFFSET 0x82 (130); then two V4-32 quadwords go to the absolute address
  // 0x56 (86). The NOP brings the packet to twelve words, three whole quadwords.
  sendVif(1, {0x03000058, 0x02000082, NOPCODE, 0x6C020056, 348, 338, 0, 0, 686, 169, 0, 348});
  EXPECT_EQ(348u, at(86, 0));
  EXPECT_EQ(338u, at(86, 1));
  EXPECT_EQ(0u, at(86, 3));
  EXPECT_EQ(686u, at(87, 0));
  EXPECT_EQ(169u, at(87, 1));
  EXPECT_EQ(348u, at(87, 3));
  EXPECT_EQ(88u, hw::vif1().tops());
  // Each MSCAL moves TOPS into TOP and switches TOPS between BASE and BASE + OFFSET, that is 88
  // and 88 + 130 = 218. The first run therefore sees TOP 88 with TOPS already at 218.
  for (int i = 0; i < 4; ++i) sendVif(1, {mscal(kProbeAddress)});
  EXPECT_EQ((std::vector<uint32_t>{88, 218, 88, 218}), g_tops);
  EXPECT_EQ((std::vector<uint32_t>{218, 88, 218, 88}), g_topsNext);
}

TEST_F(VifTest, DisplayPacketsLandRelativeToTops) {
  sendVif(1, {0x03000058, 0x02000082});
  // VU register packet of three registers, then the draw-start packet.
  const Qword tagQ = gifTag(3, true, 0, 1, 0xE);
  // Both UNPACKs set the TOPS bit: address 0 lands at 88, and address 1 with four quadwords at 89
  // to 92, the GIF tag first and the three register writes behind it.
  std::vector<uint32_t> p = {0x01000404, 0x05000000, 0x6C018000, 1, 0, 0, 0, 0x6C008001 | 4u << 16};
  for (const Qword& q : {tagQ, adWrite(0x40, 0x11), adWrite(0x41, 0x22), adWrite(0x3D, 0x33)})
    p.insert(p.end(), q.w, q.w + 4);
  sendVif(1, p);
  EXPECT_EQ(1u, at(88, 0));
  EXPECT_EQ(0u, at(88, 1));
  EXPECT_EQ(tagQ.w[0], at(89, 0));
  EXPECT_EQ(0x40u, at(90, 2));
  EXPECT_EQ(0x33u, at(92, 0));
  // No MSCAL has run yet, so TOPS is still 88 and this packet overwrites the previous one. S-32
  // copies its single word into all four lanes, and V4-16 widens 0, 7, 3, 0 into quadword 89.
  sendVif(1, {stmod(0), 0x01000101, 0x60018000, 1, 0x6D018001, halves(0, 7), halves(3, 0),
              mscal(kProbeAddress)});
  for (int c = 0; c < 4; ++c) EXPECT_EQ(1u, at(88, c));
  EXPECT_EQ(0u, at(89, 0));
  EXPECT_EQ(7u, at(89, 1));
  EXPECT_EQ(3u, at(89, 2));
  EXPECT_EQ(0u, at(89, 3));
  ASSERT_EQ(1u, g_tops.size());
  EXPECT_EQ(88u, g_tops[0]);
  EXPECT_EQ(1u, g_atTop[0]);
}

TEST_F(VifTest, MpgChunksOf255InstructionsLandWordForWord) {
  const uint32_t n = 600, resident = 665;
  std::vector<uint64_t> code(n);
  // The low word is the index and the high word an odd multiple of index + 1, so a misplaced
  // instruction or swapped halves would show.
  for (uint32_t i = 0; i < n; ++i) code[i] = 0x0123456700000000ull * (i + 1) + i;
  std::vector<uint32_t> buffer;
  // The MPG count has 8 bits, so 600 instructions go as 255, 255 and 90, to addresses 665, 920 and
  // 1175.
  for (uint32_t done = 0; done < n; done += 255) {
    const uint32_t count = n - done < 255 ? n - done : 255;
    // The NOP puts the MPG code in the odd word, so the instructions after it start on a 64-bit
    // boundary, as MPG requires.
    buffer.push_back(0);
    buffer.push_back(0x4A000000 | count << 16 | (resident + done));
    for (uint32_t i = 0; i < count; ++i) {
      buffer.push_back(uint32_t(code[done + i]));
      buffer.push_back(uint32_t(code[done + i] >> 32));
    }
  }
  sendVif(1, buffer);
  const uint64_t* micro = hw::vu1().micro();
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(code[i], micro[resident + i]) << i;
  // The words on either side of the upload, 664 and 1265, must stay untouched; the probe at 1500
  // lies clear of both.
  EXPECT_EQ(0u, micro[resident - 1]);
  EXPECT_EQ(0u, micro[resident + n]);
  // The same upload on VIF0 reaches VU0's micro memory.
  sendVif(0, {0, 0x4A000000 | 2u << 16 | 10, 1, 2, 3, 4});
  EXPECT_EQ(0x0000000200000001ull, hw::vu0().micro()[10]);
  EXPECT_EQ(0x0000000400000003ull, hw::vu0().micro()[11]);
}

TEST_F(VifTest, DirectSendsItsPacketOnPath2) {
  // Two NOPs and a FLUSH put DIRECT in the last word of its quadword, so its two quadwords of GIF
  // data start aligned.
  std::vector<uint32_t> p = {0, 0, 0x11000000, 0x50000002};
  for (const Qword& q : {gifTag(1, true, 0, 1, 0xE), adWrite(0x3F, 0)}) p.insert(p.end(), q.w, q.w + 4);
  sendVif(1, p);
  ASSERT_EQ(1u, recorder.writes().size());
  EXPECT_EQ(0x3Fu, recorder.writes()[0].first);
}

int g_vif1Interrupts = 0;
// Writing 8 to FBRST is STC, which cancels the stall and lets the rest of the packet run.
int stcHandler(int) {
  ++g_vif1Interrupts;
  hw::regWrite32(hw::VIF1_FBRST, 8);
  return 0;
}

TEST_F(VifTest, InterruptBitStallsVif1UntilStc) {
  GetThreadId();  // this thread is the EE
  // The top bit of a VIF code requests an interrupt and stalls the VIF there, so the UNPACK behind
  // this NOP must wait and quadword 30 stays zero until STC.
  const Block b = wordBlock({NOPCODE | 0x80000000u, stcycl(1, 1), unpack(V4_32, 1, 30, false), 5, 6, 7, 8});
  sendNormal(1, b.address(), b.count);
  const uint32_t stat = hw::regRead32(hw::VIF1_STAT);
  EXPECT_EQ(3u << 10, stat & (3u << 10));  // VIS and INT
  EXPECT_TRUE(running(1));
  EXPECT_EQ(0u, at(30, 0));
  EXPECT_TRUE(running(1));  // still stalled however often it is polled
  hw::regWrite32(hw::VIF1_FBRST, 8);
  EXPECT_FALSE(running(1));
  EXPECT_EQ(5u, at(30, 0));
  EXPECT_EQ(0u, hw::regRead32(hw::VIF1_STAT) & (3u << 10));

  // With a handler that writes STC, the COP0 wait gets through on its own.
  const int h = AddIntcHandler(INTC_VIF1, stcHandler, 0);
  // Delivers the interrupt still pending from the first stall to the new handler; the counter is
  // cleared afterwards so that the check below counts the second stall alone.
  eeCooperativePoint();  // the first stall's interrupt
  g_vif1Interrupts = 0;
  const Block c = wordBlock({mscal(kProbeAddress) | 0x80000000u, unpack(V4_32, 1, 31, false), 9, 9, 9, 9});
  arm(1);
  sendNormal(1, c.address(), c.count);
  wait(1);
  EXPECT_EQ(1, g_vif1Interrupts);
  EXPECT_EQ(9u, at(31, 0));
  RemoveIntcHandler(INTC_VIF1, h);
}

using VifDeathTest = VifTest;

TEST_F(VifDeathTest, CodesAndAddressesOutsideTheModelFailLoudly) {
  struct Case {
    int channel;
    std::vector<uint32_t> program;
    const char* message;
  };
  // Each program breaks one limit. Two quadwords from 1023 would need quadword 1024, and two
  // instructions from 2047 would need 2048, each one past the end. stcycl(1, 4) writes more than
  // it advances, which is a filling write.
  const std::vector<Case> cases = {
      {1, {0x4B000000}, "unsupported VIF code"},
      {1, {0x04000000}, "unsupported VIF code"},  // ITOP
      {1, {stcycl(1, 1), unpack(V4_32, 2, 1023, false), 0, 0, 0, 0, 0, 0, 0, 0}, "past VU data memory"},
      {1, {0, 0x4A000000 | 2u << 16 | 2047, 0, 0, 0, 0}, "past the end of micro memory"},
      {0, {0, 0, 0, 0x50000001, 0, 0, 0, 0}, "exists on VIF1 only"},
      {1, {stcycl(1, 4), unpack(V4_32, 1, 0, false), 0, 0, 0, 0}, "filling write"},
      {1, {mscal(3)}, "not a fragment entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The program runs in a child process, so a fatal case leaves this process able to go on to
    // the next; the message is matched as a regular expression against the child's stderr.
    EXPECT_DEATH(sendVif(c.channel, c.program), c.message);
  }
}

}  // namespace
