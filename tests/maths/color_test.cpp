// Packed colour arithmetic: per-channel results, clamps on both sides.
#include <gtest/gtest.h>

#include <cmath>

#include "maths/color.h"

namespace {

// The casts avoid narrowing inside the braces and keep only the low eight bits, so arguments
// should stay within 0 to 255.
Color4b rgba(int r, int g, int b, int a) { return Color4b{(u8)r, (u8)g, (u8)b, (u8)a}; }

::testing::AssertionResult sameColour(const Color4b& got, const Color4b& want) {
  if (got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
    return ::testing::AssertionSuccess();
  // The unary plus promotes each channel to int; a u8 would be streamed as a character.
  return ::testing::AssertionFailure() << "got (" << +got.r << ", " << +got.g << ", " << +got.b
                                       << ", " << +got.a << ") want (" << +want.r << ", "
                                       << +want.g << ", " << +want.b << ", " << +want.a << ")";
}

TEST(Color4bArithmetic, BinaryOperationsTable) {
  // Channels saturate instead of wrapping: 200 + 100 gives 255 and 9 - 10 gives 0. Multiplying
  // uses the raw integers, so 3 * 5 is 15 and 16 * 16 = 256 is cut to 255.
  enum Op { ADD, SUBTRACT, MULTIPLY };
  struct Case {
    Op op;
    Color4b a, b, expected;
  };
  const Case cases[] = {
      {ADD, rgba(200, 1, 0, 255), rgba(100, 2, 0, 0), rgba(255, 3, 0, 255)},
      {SUBTRACT, rgba(200, 5, 9, 255), rgba(100, 5, 10, 0), rgba(100, 0, 0, 255)},
      {MULTIPLY, rgba(16, 3, 255, 0), rgba(16, 5, 1, 200), rgba(255, 15, 255, 0)},
  };
  for (const Case& c : cases) {
    Color4b out;
    if (c.op == ADD) Color4b::add(out, c.a, c.b);
    if (c.op == SUBTRACT) Color4b::subtract(out, c.a, c.b);
    if (c.op == MULTIPLY) Color4b::multiply(out, c.a, c.b);
    EXPECT_TRUE(sameColour(out, c.expected)) << "op " << c.op;
  }
}

TEST(Color4bArithmetic, ScalingTable) {
  struct Case {
    Color4b c;
    float s;
    Color4b scaled, fromScalar;
  };
  const Case cases[] = {
      {rgba(0, 1, 128, 255), 1.0f, rgba(0, 1, 128, 255), rgba(255, 255, 128, 1)},
      {rgba(0, 1, 128, 255), 0.5f, rgba(0, 0, 64, 127), rgba(128, 127, 0, 0)},
      {rgba(0, 1, 128, 255), 2.0f, rgba(0, 2, 255, 255), rgba(255, 255, 255, 255)},
      {rgba(10, 20, 30, 40), -1.0f, rgba(0, 0, 0, 0), rgba(0, 0, 0, 0)},
      {rgba(10, 20, 30, 40), NAN, rgba(0, 0, 0, 0), rgba(0, 0, 0, 0)},
      {rgba(10, 20, 30, 40), 1e30f, rgba(255, 255, 255, 255), rgba(255, 255, 255, 255)},
  };
  for (const Case& c : cases) {
    Color4b out;
    EXPECT_TRUE(sameColour(Color4b::scale(out, c.c, c.s), c.scaled)) << c.s;
    // The operator must give the same channels as the named function.
    EXPECT_TRUE(sameColour(c.c * c.s, c.scaled)) << c.s;
    EXPECT_TRUE(sameColour(Color4b::subtractFromScalar(out, c.c, c.s), c.fromScalar)) << c.s;
  }
}

// Both inputs and the output are one object; doubling 150 must still saturate at 255.
TEST(Color4bArithmetic, OutputMayAliasAnInput) {
  Color4b c = rgba(100, 150, 200, 250);
  Color4b::add(c, c, c);
  EXPECT_TRUE(sameColour(c, rgba(200, 255, 255, 255)));
}

}  // namespace
