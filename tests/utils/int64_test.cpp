/*
 * Checks the two-word 64-bit integer, the fixed-point time value with 65536 units per second, and
 * the four-part version object. Integer results are compared with native arithmetic done on
 * unsigned patterns, so overflow is defined on the reference side. Time results are literal unit
 * counts, and the version tests also watch reference counts and the last recorded error. That
 * error outlives a call, so it is cleared ahead of the steps that read it.
 */
#include "utils/int64.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "utils/result.h"

using Utils::TimeValue;
using Utils::Version;
using Utils::VersionImpl;

namespace {

// Copies by the string's own length, not up to the terminator, so a wrong length() makes the
// comparison fail too.
std::string text(const String& s) { return std::string(s.cStr(), s.length()); }

std::string decimal(s64 v) {
  // The longest text, that of INT64_MIN, takes 20 characters and a terminator, so 32 bytes never
  // cut it.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, v);
  return buffer;
}

// Values near the word boundaries and the ends of the range.
const s64 kEdges[] = {0,
                      1,
                      -1,
                      9,
                      10,
                      0xffffffffll,
                      0x100000000ll,
                      -0x100000000ll,
                      0x7fffffffll,
                      -0x80000000ll,
                      123456789012345ll,
                      -987654321098765ll,
                      INT64_MAX,
                      INT64_MIN,
                      INT64_MIN + 1};

// Wrapping reference arithmetic on the two's complement pattern.
s64 wrap(u64 v) { return (s64)v; }

}  // namespace

TEST(Int64, WordsAndText) {
  EXPECT_EQ(text(Int64().toString()), "0");
  EXPECT_EQ(text(Int64(0xffffffffu, -1).toString()), "-1");
  EXPECT_EQ(text(Int64(0, 1).toString()), "4294967296");
  EXPECT_EQ(Int64(0xffffffffu, 0).toDouble(), 4294967295.0);
  for (s64 v : kEdges) {
    const Int64 x = Int64::fromS64(v);
    EXPECT_EQ(x.toS64(), v);
    EXPECT_EQ(x.low, (u32)(u64)v);
    EXPECT_EQ(x.high, (s32)((u64)v >> 32));
    EXPECT_EQ(text(x.toString()), decimal(v));
    // INT64_MAX has no exact double, so both sides have to round to 2^63.
    EXPECT_EQ(x.toDouble(), (double)v) << v;
    EXPECT_EQ(x.sign(), v < 0 ? -1 : (v > 0 ? 1 : 0));
  }
}

TEST(Int64, ArithmeticMatchesNativeWrappingArithmetic) {
  std::mt19937_64 rng(42);
  std::vector<s64> values(std::begin(kEdges), std::end(kEdges));
  for (int i = 0; i < 40; ++i) values.push_back((s64)rng());
  const u32 words[] = {0, 1, 2, 3, 10, 0x7fffffffu, 0x80000000u, 0xffffffffu, 1000000007u};
  for (s64 a : values) {
    for (s64 b : values) {
      Int64 x = Int64::fromS64(a);
      x += Int64::fromS64(b);
      // Unsigned overflow wraps by definition, while signed overflow is undefined, so INT64_MAX +
      // 1 can be expected to give INT64_MIN here.
      ASSERT_EQ(x.toS64(), wrap((u64)a + (u64)b));
      x = Int64::fromS64(a);
      x -= Int64::fromS64(b);
      ASSERT_EQ(x.toS64(), wrap((u64)a - (u64)b));
      ASSERT_EQ(Int64::fromS64(a) > Int64::fromS64(b), a > b) << a << " " << b;
      ASSERT_EQ(Int64::fromS64(a) < Int64::fromS64(b), a < b);
      ASSERT_EQ(Int64::fromS64(a) >= Int64::fromS64(b), a >= b);
      ASSERT_EQ(Int64::fromS64(a) <= Int64::fromS64(b), a <= b);
    }
    for (u32 w : words) {
      // Same bits, two readings: 0xffffffff adds 4294967295 as w but -1 as sw. The unsigned form
      // must be zero-extended into the high word, the signed form sign-extended.
      const s32 sw = (s32)w;
      Int64 x = Int64::fromS64(a);
      x += w;
      ASSERT_EQ(x.toS64(), wrap((u64)a + w));
      x = Int64::fromS64(a);
      x -= w;
      ASSERT_EQ(x.toS64(), wrap((u64)a - w));
      x = Int64::fromS64(a);
      x += sw;
      ASSERT_EQ(x.toS64(), wrap((u64)a + (u64)(s64)sw));
      x = Int64::fromS64(a);
      x -= sw;
      ASSERT_EQ(x.toS64(), wrap((u64)a - (u64)(s64)sw));
      x = Int64::fromS64(a);
      x *= w;
      ASSERT_EQ(x.toS64(), wrap((u64)a * w));
      x = Int64::fromS64(a);
      x *= sw;
      ASSERT_EQ(x.toS64(), wrap((u64)a * (u64)(s64)sw));
      x = Int64::fromS64(a);
      x /= w;
      // A divisor of 0 leaves the value as it was, as 1 does; both are kept from the native
      // division, which is undefined for 0. Larger divisors cut toward zero: -1 / 2 gives 0.
      ASSERT_EQ(x.toS64(), w <= 1 ? a : a / (s64)w) << a << " / " << w;
      const Int64 y = Int64::fromS64(a);
      ASSERT_EQ(y > w, a > (s64)w);
      ASSERT_EQ(y >= w, a >= (s64)w);
      ASSERT_EQ(y < w, a < (s64)w);
      ASSERT_EQ(y <= w, a <= (s64)w);
      ASSERT_EQ(y > sw, a > sw);
      ASSERT_EQ(y >= sw, a >= sw);
      ASSERT_EQ(y < sw, a < sw);
      ASSERT_EQ(y <= sw, a <= sw);
    }
    Int64 n = Int64::fromS64(a);
    n.negate();
    ASSERT_EQ(n.toS64(), wrap(0 - (u64)a));
  }
}

TEST(TimeValue, Conversions) {
  EXPECT_EQ(TimeValue::fromSeconds(1.5f).value, 98304);
  EXPECT_EQ(TimeValue::fromSeconds(-0.25f).value, -16384);
  EXPECT_EQ(TimeValue(32768).toSeconds(), 0.5f);
  EXPECT_EQ(TimeValue(-65536 * 3).toSecondsDouble(), -3.0);
  EXPECT_EQ(TimeValue::fromSecondsDouble(2.0000001).value, 131072);
  EXPECT_EQ(TimeValue::fromSecondsDouble(-1.00001).value, -65536);  // toward zero
  EXPECT_EQ(TimeValue::fromTicks(585937, 585937).value, 65536);
  // 292968 ticks of 585937 come to 32767.94 units, cut to 32767 rather than rounded up.
  EXPECT_EQ(TimeValue::fromTicks(585937 / 2, 585937).value, 32767);
  // The ticks times 65536 need 80 bits, so the scaling must not pass through a plain 64-bit
  // product; the top bit also shows that ticks are unsigned.
  EXPECT_EQ(TimeValue::fromTicks(0x8000000000000001ull, 1ull << 62).value, 131072);
  EXPECT_EQ(TimeValue::fromTicks(5, 0).value, 0);  // no rate: no time
  EXPECT_EQ(TimeValue::fromSecondsDouble(1e300).value, INT64_MAX);
  EXPECT_EQ(TimeValue::fromSeconds(-1e30f).value, INT64_MIN);
}

TEST(TimeValue, FixedPointArithmetic) {
  struct Row {
    s64 a, b, mul, div;
  };
  // mul is a * b / 65536 and div is a * 65536 / b, with the fraction dropped: 131072 * 65536 /
  // 196608 = 43690.67 gives 43690. In the last row the intermediate product exceeds 64 bits though
  // the result fits.
  const Row rows[] = {
      {131072, 196608, 393216, 43690},  // 2 * 3 = 6, 2 / 3
      {65536, 262144, 262144, 16384},   // 1 * 4, 1 / 4 = 0.25
      {-131072, 65536, -131072, -131072},
      {98304, -32768, -49152, -196608},
      {1, 1, 0, 65536},
      {INT64_MAX, 65536, INT64_MAX, INT64_MAX},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TimeValue::mul(TimeValue(r.a), TimeValue(r.b)).value, r.mul) << r.a << " * " << r.b;
    EXPECT_EQ(TimeValue::div(TimeValue(r.a), TimeValue(r.b)).value, r.div) << r.a << " / " << r.b;
    TimeValue t(r.a);
    t *= TimeValue(r.b);
    EXPECT_EQ(t.value, r.mul);
    t = TimeValue(r.a);
    t /= TimeValue(r.b);
    EXPECT_EQ(t.value, r.div);
  }
  EXPECT_EQ(TimeValue::div(TimeValue(5), TimeValue(0)).value, 5);  // division by zero: unchanged
  TimeValue t(100);
  t /= TimeValue(0);
  EXPECT_EQ(t.value, 100);
  EXPECT_EQ(TimeValue(-7).divInt(2).value, -3);
  EXPECT_EQ(TimeValue(7).divInt(0).value, 7);
  // The true quotient, 2^63, does not fit, so the value stays.
  EXPECT_EQ(TimeValue(INT64_MIN).divInt(-1).value, INT64_MIN);
  EXPECT_EQ(TimeValue(-7).mulInt(3).value, -21);
  EXPECT_EQ(TimeValue(98304).mulInt(-2).value, -196608);
}

TEST(Version, LibraryVersion) {
  Version* v = Version::library();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(text(v->text()), "1.1.0.1217");
  EXPECT_EQ(v->part0(), 1u);
  EXPECT_EQ(v->part1(), 1u);
  EXPECT_EQ(v->part2(), 0u);
  EXPECT_EQ(v->part3(), 1217u);
  Version* again = Version::library();
  EXPECT_EQ(again, v);  // shared
  // Each library() call hands out a reference; the third belongs to neither call, so the shared
  // object outlives the two releases. A reference left unreleased by another test would break this
  // count.
  EXPECT_EQ(v->refCount(), 3u);
  Utils::releaseObject(again);
  Utils::releaseObject(v);
}

TEST(Version, TextsAndComparisons) {
  VersionImpl* made = new VersionImpl(1, 2, 30, 4000000000u);
  EXPECT_EQ(text(made->text()), "1.2.30.4000000000");
  VersionImpl* zero = new VersionImpl();
  EXPECT_EQ(text(zero->text()), "0.0.0.0");
  VersionImpl* extra = new VersionImpl(String("7.8.9.10.11"));
  EXPECT_EQ(extra->parseResult(), ZY_OK);
  // Only four numbers go into the parts; the fifth is accepted and survives in the text alone.
  EXPECT_EQ(extra->part3(), 10u);
  EXPECT_EQ(text(extra->text()), "7.8.9.10.11");  // the text is kept as given

  struct Row {
    u32 a[4];
    u32 b[4];
    s32 expected;
  };
  const Row rows[] = {
      {{1, 1, 0, 1217}, {1, 1, 1, 0}, -1},
      {{1, 1, 1, 0}, {1, 1, 0, 1217}, 1},
      {{1, 1, 0, 1217}, {1, 1, 0, 1217}, 0},
      {{0x80000000u, 0, 0, 0}, {1, 0, 0, 0}, 1},  // parts compare unsigned
      {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},
  };
  for (const Row& r : rows) {
    Version* a = Version::create(r.a[0], r.a[1], r.a[2], r.a[3]);
    Version* b = Version::create(r.b[0], r.b[1], r.b[2], r.b[3]);
    EXPECT_EQ(a->compare(b), r.expected);
    Utils::releaseObject(a);
    Utils::releaseObject(b);
  }
  delete made;
  delete zero;
  delete extra;
}

namespace {

// A Version that is no VersionImpl, used to see how compare treats an implementation it does not
// know.
class ForeignVersion : public Version {
public:
  String text() const override { return String("9.9.9.9"); }
  u32 part0() const override { return 9; }
  u32 part1() const override { return 9; }
  u32 part2() const override { return 9; }
  u32 part3() const override { return 9; }
  s32 compare(const Version*) const override { return 0; }
};

}  // namespace

TEST(Version, BadInputAnswersInvalidArgument) {
  Utils::clearLastError();
  VersionImpl* shortText = new VersionImpl(String("1.2"));
  EXPECT_EQ(shortText->parseResult(), (ZyResult)0x80000003);
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000003);
  // Parts read before the text ran out are kept and the others are 0, so a failed parse is told by
  // parseResult, not by the parts.
  EXPECT_EQ(shortText->part0(), 1u);
  EXPECT_EQ(shortText->part1(), 2u);
  EXPECT_EQ(shortText->part2(), 0u);
  EXPECT_EQ(shortText->part3(), 0u);

  Utils::clearLastError();
  VersionImpl* empty = new VersionImpl(String());
  EXPECT_EQ(empty->parseResult(), (ZyResult)0x80000003);

  Utils::clearLastError();
  ForeignVersion* foreign = new ForeignVersion;
  // 0 also means equal, so only the recorded error tells a refused comparison from a match. A null
  // argument is refused in the same way below.
  EXPECT_EQ(shortText->compare(foreign), 0);
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000003);
  Utils::clearLastError();
  EXPECT_EQ(shortText->compare(nullptr), 0);
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000003);
  delete foreign;
  delete shortText;
  delete empty;
  Utils::clearLastError();
}
