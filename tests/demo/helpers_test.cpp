// The demo's random sequence against a Python model; the rotation helpers
// against Eigen.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <sstream>
#include <string>

#include "demo/random.h"
#include "demo/vecmath.h"
#include "support/tools.h"

namespace {

Eigen::Vector3f eig(const Vec3f& v) { return Eigen::Vector3f(v.x, v.y, v.z); }

// Absolute tolerance per component, so it suits vectors of about unit length.
void expectNear(const Vec3f& v, const Eigen::Vector3f& e, const char* what) {
  EXPECT_NEAR(v.x, e.x(), 0.001f) << what;
  EXPECT_NEAR(v.y, e.y(), 0.001f) << what;
  EXPECT_NEAR(v.z, e.z(), 0.001f) << what;
}

// Where a quaternion (x, y, z, w) takes the vector.
Eigen::Vector3f applied(const Quat4f& q, const Eigen::Vector3f& v) {
  // Eigen's constructor takes w first, while Quat4f stores it last.
  return Eigen::Quaternionf(q.w, q.x, q.y, q.z) * v;
}

}  // namespace

// Both sequences are read against one list from the script, a word and its signed value per line.
// The generator's state is global, so it is set before each pass and put back to 0 at the end.
TEST(DemoRandom, WordsAndSignedValuesFollowThePythonModel) {
  const int n = 200;
  std::istringstream oracle(
      commandOutput("/usr/bin/python3 " ZY_SOURCE_DIR "/tests/demo/random_oracle.py " + std::to_string(n)));
  setRandomState(0);
  u32 words[n];
  for (int i = 0; i < n; ++i) words[i] = randomWord();
  // Rewound, so that the signed values are made from the same words again, not from the 200 after
  // them.
  setRandomState(0);
  for (int i = 0; i < n; ++i) {
    unsigned long word = 0;
    double value = 0;
    // Also stops the test when the script gave no output or too little.
    ASSERT_TRUE(oracle >> word >> value) << i;
    EXPECT_EQ(words[i], word) << i;
    // Each signed value uses the next word of the one sequence.
    EXPECT_EQ(randomSigned(), (float)value) << i;
  }
  setRandomState(0);
  // From state 0 the multiplier drops out and the word is the increment itself. Its low 23 bits
  // are 0.8668 of their range, and 2 * 0.8668 - 1 gives the 0.7336 below.
  EXPECT_EQ(randomWord(), 1013904223u);
  setRandomState(0);
  EXPECT_NEAR(randomSigned(), 0.7336f, 0.0001f);
  setRandomState(0);
}

TEST(DemoRandom, SignedValuesStayInTheHalfOpenUnitRange) {
  const u32 states[] = {0u, 0x007FFFFFu - 1013904223u, 0xFFFFFFFFu, 12345u};
  for (u32 s : states) {
    setRandomState(s);
    // The bounds follow from the bit pattern: a fraction of all zeros is 2.0 and gives -1 exactly,
    // one of all ones is just under 4.0 and gives just under 1.
    for (int i = 0; i < 1000; ++i) {
      const float v = randomSigned();
      EXPECT_GE(v, -1.0f);
      EXPECT_LT(v, 1.0f);
    }
  }
  setRandomState(0);
}

TEST(DemoRotation, RotationBetweenTakesTheFirstDirectionOntoTheSecond) {
  // Lengths differ on purpose, as only directions may count. Among the pairs are parallel ones and
  // exactly opposite ones, where the cross product vanishes and gives no axis.
  const Vec3f cases[][2] = {
      {{0, 1, 0}, {0, 0, 1}},     {{1, 0, 0}, {0, 1, 0}},      {{0.3f, 2, -1}, {-4, 0.5f, 2}},
      {{1, 1, 1}, {1, 1, 0.9f}},  {{0, 0, 5}, {0, 0, 2}},      {{0, -1, 0}, {0, 1, 0}},
      {{1, 0, 0}, {-3, 0, 0}},    {{0, 0, 2}, {0, 0, -1}},     {{0.2f, 0.5f, -0.7f}, {-0.4f, -1.0f, 1.4f}},
      {{2, 0, 1}, {-2, 0, -1}},   {{0, 1, 0}, {0.6f, -0.8f, 0}},
  };
  for (const auto& c : cases) {
    const Eigen::Vector3f a = eig(c[0]), b = eig(c[1]);
    const Quat4f q = rotationBetween(c[0], c[1]);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 0.001f);
    // Eigen's shortest arc as the reference where it is unique.
    const Eigen::Vector3f target = b.normalized();
    // The difference is compared with zero, which holds for opposite directions too, whatever axis
    // was chosen.
    expectNear(Vec3f{0, 0, 0}, applied(q, a.normalized()) - target, "maps a onto b");
    // The shortest arc is unique unless the directions are opposite. {0, 0, 5} and {0, 0, 2} have
    // no cross product but a positive dot product and belong here; {1, 0, 0} and {-3, 0, 0} fail
    // both tests. The threshold scales with the lengths.
    if (a.cross(b).norm() > 1e-6f * a.norm() * b.norm() || a.dot(b) > 0) {
      const Eigen::Quaternionf e = Eigen::Quaternionf::FromTwoVectors(a, b);
      // q and -q are the same rotation, so Eigen's is flipped to the side of ours before the
      // components are compared.
      const float sign = (e.w() * q.w + e.x() * q.x + e.y() * q.y + e.z() * q.z) < 0 ? -1.0f : 1.0f;
      EXPECT_NEAR(q.x, sign * e.x(), 0.001f);
      EXPECT_NEAR(q.y, sign * e.y(), 0.001f);
      EXPECT_NEAR(q.z, sign * e.z(), 0.001f);
      EXPECT_NEAR(q.w, sign * e.w(), 0.001f);
    } else {
      // Opposite directions: half a turn about an axis perpendicular to a.
      EXPECT_NEAR(std::fabs(q.w), 0.0f, 0.001f);
      EXPECT_NEAR(Eigen::Vector3f(q.x, q.y, q.z).dot(a), 0.0f, 0.001f);
    }
  }
}

// Rebuilds every direction from axis and angle in Eigen and compares it by index, so the order
// round the cone is checked as well as the spread.
TEST(DemoRotation, ConeRingSpreadsItsDirectionsOnTheCone) {
  const float angles[] = {0.5f, 1.2f, 2.0f};
  const u32 counts[] = {3, 4, 7};
  const Quat4f rotations[] = {{0, 0, 0, 1}, {0.2f, -0.3f, 0.1f, 0.927362f}, {0.7071068f, 0, 0, 0.7071068f}};
  for (const Quat4f& r : rotations) {
    const Eigen::Quaternionf er(r.w, r.x, r.y, r.z);
    const Eigen::Vector3f axis = er * Eigen::Vector3f::UnitZ();
    // Perpendicular to the axis; tilting about it gives the ring's first direction. For the
    // identity rotation and an angle of 0.5 it is -x, and the first direction is (0, -0.247,
    // 0.969).
    const Eigen::Vector3f side = axis.cross(er * Eigen::Vector3f::UnitY());
    for (float angle : angles) {
      for (u32 count : counts) {
        ConeRing ring(count, angle, 7.5f);
        ring.orient(r);
        ASSERT_EQ(ring.count(), count);
        EXPECT_EQ(ring.length(), 7.5f);
        // Rows dotted with the vector turn it the other way round each axis.
        const Eigen::Vector3f first = Eigen::AngleAxisf(-angle * 0.5f, side.normalized()) * axis;
        for (u32 i = 0; i < count; ++i) {
          const float a = 2.0f * 3.14159265f * (float)i / (float)count;
          const Eigen::Vector3f expected = Eigen::AngleAxisf(-a, axis) * first;
          expectNear(ring.direction(i), expected, "direction");
          // The angle given to the ring is the cone's full opening, so each direction leans half
          // of it from the axis.
          EXPECT_NEAR(std::acos(eig(ring.direction(i)).normalized().dot(axis)), angle * 0.5f, 0.001f);
        }
      }
    }
  }
}

TEST(DemoRotation, ConeRingOfThreeIsAHundredAndTwentyDegreesApartAndOfNoneIsEmpty) {
  ConeRing ring(3, 1.0f, 0.0f);
  ring.orient(Quat4f{0, 0, 0, 1});
  for (u32 i = 0; i < 3; ++i) {
    const Eigen::Vector3f d = eig(ring.direction(i));
    const Eigen::Vector3f e = eig(ring.direction((i + 1) % 3));
    const Eigen::Vector3f z = Eigen::Vector3f::UnitZ();
    // Measured in the plane across the axis: on a narrow cone the directions themselves are much
    // less than 120 degrees apart.
    const Eigen::Vector3f pd = d - d.dot(z) * z, pe = e - e.dot(z) * z;
    EXPECT_NEAR(std::acos(pd.normalized().dot(pe.normalized())), 2.0943951f, 0.001f);
  }
  ConeRing none(0, 1.0f, 0.0f);
  // Orienting an empty ring must be harmless; no direction is asked of it afterwards.
  none.orient(Quat4f{0, 0, 0, 1});
  EXPECT_EQ(none.count(), 0u);
}
