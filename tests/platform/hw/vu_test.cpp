// VU0 and VU1 running registered fragments: fall-through, JR, E and XGKICK,
// VU0 micro calls on the shared register file, the loud failures, and the
// VU's float rules.
#include "dma_fixture.h"

#include <cfloat>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "hw/vif.h"
#include "hw/vu.h"
#include "hw/vuvec.h"

using namespace dmatest;

namespace {

enum : uint32_t { kA = 910, kB = 911, kC = 912, kAdd = 913, kWide = 914 };
std::string g_trace;

// A: falls through.
hw::VuStep fragA(hw::Vu&) {
  g_trace += "A";
  return hw::VuStep::next();
}
// B: jumps to the address in data quadword 5 x when it is non-zero.
hw::VuStep fragB(hw::Vu& vu) {
  g_trace += "B";
  const uint32_t target = vu.word(5)[0];
  return target ? hw::VuStep::jump(target) : hw::VuStep::next();
}
// C: builds a GIF packet at 400 (PRIM = 6, A+D of FINISH), kicks it, ends.
hw::VuStep fragC(hw::Vu& vu) {
  g_trace += "C";
  const Qword t = gifTag(1, true, 0, 1, 0xE, true, 6);
  const Qword ad = adWrite(0x61, 0x1234);
  std::memcpy(vu.word(400), t.w, 16);
  std::memcpy(vu.word(401), ad.w, 16);
  vu.xgkick(400);
  return hw::VuStep::end();
}
// VF1 = VF2 + VF3 on the unit's register file.
hw::VuStep fragAdd(hw::Vu& vu) {
  const float* b = vu.regs().vf(2);
  const float* c = vu.regs().vf(3);
  vu.regs().setVf(1, hw::vuAdd(b[0], c[0]), hw::vuAdd(b[1], c[1]), hw::vuAdd(b[2], c[2]),
                  hw::vuAdd(b[3], c[3]));
  return hw::VuStep::end();
}
// Reads the quadword named by data quadword 0 x; kicks the one named by y.
hw::VuStep fragWide(hw::Vu& vu) {
  const uint32_t* q = vu.word(0);
  if (q[0]) vu.word(q[0]);
  if (q[1]) vu.xgkick(q[1]);
  return hw::VuStep::end();
}

class VuTest : public HardwareTest {
 protected:
  void SetUp() override {
    HardwareTest::SetUp();
    static const bool registered =
        hw::vuRegisterFragment(kA, "frag_a", 3, fragA) && hw::vuRegisterFragment(kB, "frag_b", 2, fragB) &&
        hw::vuRegisterFragment(kC, "frag_c", 4, fragC) && hw::vuRegisterFragment(kAdd, "add", 2, fragAdd) &&
        hw::vuRegisterFragment(kWide, "wide", 2, fragWide);
    ASSERT_TRUE(registered);
    g_trace.clear();
  }
  // Uploads fragments back to back with MPG from address `at` through VIF1.
  void upload(int channel, uint32_t at, std::initializer_list<uint32_t> ids) {
    std::vector<uint32_t> w;
    for (uint32_t id : ids) {
      uint64_t code[8];
      ASSERT_TRUE(hw::vuFragmentCode(id, code));
      const uint32_t length = uint32_t(code[0] & 0xFFFF);
      w.push_back(0);
      w.push_back(0x4A000000 | length << 16 | at);
      for (uint32_t i = 0; i < length; ++i) {
        w.push_back(uint32_t(code[i]));
        w.push_back(uint32_t(code[i] >> 32));
      }
      at += length;
    }
    sendVif(channel, w);
  }
};

TEST_F(VuTest, MscalRunsFragmentsThroughFallThroughJumpEndAndKick) {
  upload(1, 100, {kA, kB, kC});  // A at 100, B at 103, C at 105
  upload(1, 300, {kC});
  sendVif(1, {0x14000000 | 100});
  EXPECT_EQ("ABC", g_trace);
  const auto w = recorder.writes();
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(std::make_pair(0x00u, uint64_t(6)), w[0]);  // PRIM from the tag
  EXPECT_EQ(std::make_pair(0x61u, uint64_t(0x1234)), w[1]);

  g_trace.clear();
  hw::vu1().word(5)[0] = 300;
  sendVif(1, {0x14000000 | 103});
  EXPECT_EQ("BC", g_trace);
}

TEST_F(VuTest, Vu0MicroCallsWorkOnTheSharedRegisters) {
  upload(0, 20, {kAdd});
  Hw::vu0Registers().setVf(2, 1.0f, 2.0f, FLT_MAX, -1.0f);
  Hw::vu0Registers().setVf(3, 0.5f, 0.5f, FLT_MAX, 1.0f);
  hw::vu0CallMicro(20);
  const float* r = Hw::vu0Registers().vf(1);
  EXPECT_EQ(1.5f, r[0]);
  EXPECT_EQ(2.5f, r[1]);
  EXPECT_EQ(FLT_MAX, r[2]);
  EXPECT_EQ(0.0f, r[3]);
  // The same fragment started by VIF0 MSCAL.
  Hw::vu0Registers().setVf(2, 3.0f, 0, 0, 0);
  sendVif(0, {0x14000000 | 20});
  EXPECT_EQ(3.5f, Hw::vu0Registers().vf(1)[0]);
}

using VuDeathTest = VuTest;

TEST_F(VuDeathTest, FaultsAreLoudAndNameTheAddress) {
  upload(1, 100, {kA, kB, kC});
  upload(1, 200, {kWide});
  upload(0, 0, {kWide});
  EXPECT_DEATH(hw::vu1().run(101), "micro-memory address 101 is not a fragment entry");
  EXPECT_DEATH(
      {
        hw::vu1().micro()[106] = 0;
        hw::vu1().run(105);
      },
      "\"frag_c\" at 105 is not intact: word 106");
  EXPECT_DEATH(
      {
        hw::vu1().word(0)[0] = 1024;
        hw::vu1().run(200);
      },
      "VU1: data-memory access at quadword 1024 is past the end");
  EXPECT_DEATH(
      {
        const Qword t = gifTag(3, true, 0, 1, 0xE);
        std::memcpy(hw::vu1().word(1022), t.w, 16);
        hw::vu1().word(0)[1] = 1022;
        hw::vu1().run(200);
      },
      "XGKICK at 1022: the GIF packet runs past the end of data memory");
  EXPECT_DEATH(
      {
        hw::vu0().word(0)[0] = 256;
        hw::vu0CallMicro(0);
      },
      "VU0: data-memory access at quadword 256");
  EXPECT_DEATH(hw::vu1().run(2048), "start address 2048 is past the end");
}

TEST(VuNumbersTest, NoInfinitiesOrNanAndSaturatingConversions) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    const char* name;
    float got, want;
  };
  const Case floats[] = {
      {"overflowing add", hw::vuAdd(FLT_MAX, FLT_MAX), FLT_MAX},
      {"overflowing negative product", hw::vuMul(-FLT_MAX, 2.0f), -FLT_MAX},
      {"infinite input", hw::vuAdd(inf, -1.0f), FLT_MAX},
      {"NaN input", hw::vuFloat(nan), FLT_MAX},
      {"division by zero", hw::vuDiv(1.0f, 0.0f), FLT_MAX},
      {"negative division by zero", hw::vuDiv(-1.0f, 0.0f), -FLT_MAX},
      {"square root of a negative", hw::vuSqrt(-4.0f), 2.0f},
      {"reciprocal square root", hw::vuRsqrt(1.0f, 4.0f), 0.5f},
      {"denormal flushed", hw::vuMul(1e-30f, 1e-10f), 0.0f},
      {"ITOF4", hw::vuItof(24, 4), 1.5f},
      {"ITOF15", hw::vuItof(-16384, 15), -0.5f},
  };
  for (const Case& c : floats) EXPECT_EQ(c.want, c.got) << c.name;
  EXPECT_EQ(INT32_MAX, hw::vuFtoi(1e10f, 0));
  EXPECT_EQ(INT32_MIN, hw::vuFtoi(-1e10f, 4));
  EXPECT_EQ(INT32_MAX, hw::vuFtoi(inf, 12));
  EXPECT_EQ(24, hw::vuFtoi(1.5f, 4));
  EXPECT_EQ(-1, hw::vuFtoi(-1.75f, 0));
}

// The four-lane and inline forms the microcode bodies use give, lane by
// lane, what the scalar functions above give: each operation's result
// cleaned, over clean operands; the scalar inline forms over any operands.
TEST(VuNumbersTest, FourLaneAndInlineFormsFollowTheScalarRules) {
  const float inf = INFINITY, nan = NAN;
  const float any[] = {0.0f, -0.0f, 1.5f, -2.25f, 3e38f, -3e38f, FLT_MAX, -FLT_MAX, 1e-39f, -1e-39f, 1e-20f,
                       inf, -inf, nan, -nan, 7.0f, 1e10f, -1e10f, 2147483520.0f, 2147483648.0f};
  auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0 || (a == 0.0f && b == 0.0f); };
  for (float a : any) {
    for (float b : any) {
      SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
      EXPECT_TRUE(same(hw::vuAdd(a, b), hw::vuAdd1(a, b)));
      EXPECT_TRUE(same(hw::vuSub(a, b), hw::vuSub1(a, b)));
      EXPECT_TRUE(same(hw::vuMul(a, b), hw::vuMul1(a, b)));
      EXPECT_TRUE(same(hw::vuMadd(a, b, a), hw::vuMadd1(a, b, a)));
      EXPECT_TRUE(same(hw::vuDiv(a, b), hw::vuDiv1(a, b)));
      EXPECT_TRUE(same(hw::vuRsqrt(a, b), hw::vuRsqrt1(a, b)));
      const hw::Vf4 x = hw::vuLoad4(std::array<float, 4>{a, b, a, b}.data());
      const hw::Vf4 y = hw::vuLoad4(std::array<float, 4>{b, a, 1.0f, -1.0f}.data());
      float sum[4], product[4], quotient[4], clean[4];
      hw::vuStore4(sum, hw::vuAdd4(x, y));
      hw::vuStore4(product, hw::vuMul4(x, y));
      hw::vuStore4(quotient, hw::vuDiv4(x, y));
      hw::vuStore4(clean, x);
      const float xs[4] = {a, b, a, b}, ys[4] = {b, a, 1.0f, -1.0f};
      for (int l = 0; l < 4; ++l) {
        EXPECT_TRUE(same(hw::vuAdd(xs[l], ys[l]), sum[l])) << l;
        EXPECT_TRUE(same(hw::vuMul(xs[l], ys[l]), product[l])) << l;
        EXPECT_TRUE(same(hw::vuDiv(xs[l], ys[l]), quotient[l])) << l;
        EXPECT_TRUE(same(hw::vuFloat(xs[l]), clean[l])) << l;
      }
    }
    for (int bits : {0, 4, 12, 15}) {
      EXPECT_EQ(hw::vuFtoi(a, bits), hw::vuFtoi1(a, bits)) << a << " " << bits;
      EXPECT_EQ(hw::vuFtoi(a, bits), hw::vuFtoi4(hw::Vf4{a, a, a, a}, bits)[2]) << a << " " << bits;
    }
    EXPECT_TRUE(same(hw::vuSqrt(a), hw::vuSqrt1(a)));
  }
}

// Cleaning and conversion bit for bit against the scalar rules, over
// random bit patterns of every class: the sign of a flushed zero and the
// sign of a NaN (which picks the end of the range it saturates to) count.
TEST(VuNumbersTest, FourLaneCleaningAndConversionKeepEveryBit) {
  uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  // Exponent fields that pick zero or denormal, NaN or infinite, and the
  // numbers around the int32 range.
  const uint32_t exponents[] = {0x00, 0xFF, 0x01, 0x7F, 0x9D, 0x9E, 0x9F, 0xAC};
  for (int k = 0; k < 20000; ++k) {
    uint32_t bits[4];
    for (uint32_t& b : bits) {
      b = next();
      if (b & 1) b = (b & 0x807FFFFFu) | exponents[(b >> 1) % 8] << 23;
    }
    hw::Vf4 x;
    std::memcpy(&x, bits, 16);
    uint32_t cleaned[4];
    hw::vuStore4(cleaned, x);
    for (int l = 0; l < 4; ++l) {
      float f;
      std::memcpy(&f, &bits[l], 4);
      const float want = hw::vuFloat(f);
      uint32_t wantBits;
      std::memcpy(&wantBits, &want, 4);
      ASSERT_EQ(wantBits, cleaned[l]) << std::hex << bits[l];
      for (int fraction : {0, 4, 12, 15})
        ASSERT_EQ(hw::vuFtoi(f, fraction), hw::vuFtoi4(x, fraction)[l]) << std::hex << bits[l] << " " << fraction;
    }
  }
}

// A transform takes the vector's infinite or NaN lanes as the largest float
// of their sign, so that they vanish against a zero in the matrix (the
// host's infinity x 0 would be NaN).
TEST(VuNumbersTest, TransformsTakeNonNumbersAsTheLargestFloat) {
  const hw::Vf4 m[4] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
  const struct {
    hw::Vf4 v;
    float want[4];
  } cases[] = {
      {{NAN, INFINITY, -INFINITY, 1.0f}, {1.0f, FLT_MAX, -FLT_MAX, 1.0f}},
      {{-INFINITY, 4.0f, -NAN, 2.0f}, {2.0f, 8.0f, -FLT_MAX, 2.0f}},
      {{1e-39f, 0.5f, 0.25f, 0.0f}, {0.0f, 0.5f, 0.25f, 0.0f}},
  };
  for (const auto& c : cases) {
    float got[4];
    hw::vuStore4(got, hw::vuTransform4(c.v, m));
    for (int l = 0; l < 4; ++l) EXPECT_EQ(c.want[l], got[l]) << l;
  }
}

}  // namespace
