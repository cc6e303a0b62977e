// The vector, quaternion and collection natives: random values against
// Eigen, the tables' edge cases, refused counts and null arguments, the
// colour packing of the reader, and calls through hand-assembled code.
#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "game/script/natives.h"
#include "game/script/scriptfixture.h"
#include "rulecode.h"

using namespace rt;

namespace {

const float kPi = 3.14159265358979f;

// What a native returned and what it handed out; value stays empty when it handed out nothing, as
// on a refusal.
struct Answer {
  ZyResult code;
  VariantRef value;
};

// Calls a family with the arguments; the answer with its code.
template <typename Receiver, typename Natives>
Answer callFamily(Natives natives, Receiver receiver, const char* member, std::vector<ZytVariant*> args) {
  // The natives take an array of Variant pointers, and an array of ZytVariant pointers does not
  // convert to one, so the pointers are copied one by one. They are borrowed: temporaries such as
  // vec(v).get() live until the end of the caller's full expression, which covers the call.
  std::vector<Variant*> a(args.begin(), args.end());
  // Starts as null so that a native which refuses and writes nothing yields an empty value below.
  Variant* out = nullptr;
  const ZyResult code = natives(receiver, memberIndex(member), (u32)a.size(), a.data(), &out);
  Answer answer{code, VariantRef()};
  // The answer keeps its own reference through value, so the one the native handed out is released
  // separately, and only when there is one.
  answer.value.adopt(queryVariant(out));
  if (out) out->Release();
  return answer;
}
// The receiver's type selects the family. Vectors and quaternions are passed by address, so a
// native that changes its receiver changes the test's own object, which the test can then inspect.
Answer callOn(Vec3f& r, const char* member, std::vector<ZytVariant*> args) {
  return callFamily(vectorNatives, &r, member, std::move(args));
}
Answer callOn(Quat4f& u, const char* member, std::vector<ZytVariant*> args) {
  return callFamily(quaternionNatives, &u, member, std::move(args));
}
Answer callOn(ZytVariantCollection* c, const char* member, std::vector<ZytVariant*> args) {
  return callFamily(collectionNatives, c, member, std::move(args));
}

// The checks here report without stopping, so a missing value becomes NaN. NaN fails each later
// comparison, which gives a plain test failure instead of a null dereference.
float floatOf(const Answer& a) {
  EXPECT_EQ(a.code, ZY_OK);
  EXPECT_TRUE(a.value && a.value->kind() == VARIANT_FLOAT);
  return a.value ? a.value->asFloat() : NAN;
}
Eigen::Vector3f vectorOf(const Answer& a) {
  EXPECT_EQ(a.code, ZY_OK);
  EXPECT_TRUE(a.value && a.value->kind() == VARIANT_VECTOR);
  const Vec3f v = a.value ? a.value->getVector() : Vec3f{NAN, NAN, NAN};
  return Eigen::Vector3f(v.x, v.y, v.z);
}
Eigen::Vector3f e3(const Vec3f& v) { return Eigen::Vector3f(v.x, v.y, v.z); }
// Eigen's constructor takes w first, while Quat4f lists x, y, z, w; passing the components
// straight through would build a different rotation.
Eigen::Quaternionf eq(const Quat4f& u) { return Eigen::Quaternionf(u.w, u.x, u.y, u.z); }
VariantRef vec(const Eigen::Vector3f& v) { return vector(v.x(), v.y(), v.z()); }
VariantRef quat(const Eigen::Quaternionf& q) { return quaternion(q.x(), q.y(), q.z(), q.w()); }

::testing::AssertionResult close(float got, float want) {
  // The tolerance is relative for large values and absolute below 1: a wanted 100 allows 0.1, a
  // wanted 0.2 allows 0.001. A NaN on either side makes the comparison false and so fails.
  if (std::fabs(got - want) <= 0.001f * std::max(1.0f, std::fabs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want;
}
::testing::AssertionResult close(const Eigen::Vector3f& got, const Eigen::Vector3f& want) {
  for (int i = 0; i < 3; ++i)
    if (!close(got[i], want[i]))
      return ::testing::AssertionFailure() << got.transpose() << " vs " << want.transpose();
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult close(const Quat4f& got, const Eigen::Quaternionf& want) {
  // Eigen's coeffs() are in the order x, y, z, w, matching g. The comparison goes component by
  // component, so q and -q count as different here although they are the same rotation.
  const Eigen::Vector4f g(got.x, got.y, got.z, got.w), w = want.coeffs();
  for (int i = 0; i < 4; ++i)
    if (!close(g[i], w[i])) return ::testing::AssertionFailure() << g.transpose() << " vs " << w.transpose();
  return ::testing::AssertionSuccess();
}

// Source of random inputs. Each test passes a fixed seed, so a failing trial comes up again on the
// next run.
class Values {
public:
  explicit Values(unsigned seed) : rng(seed) {}
  Eigen::Vector3f vector() {
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    return Eigen::Vector3f(d(rng), d(rng), d(rng));
  }
  // Normalised because the tests take the conjugate as the inverse, which holds only for unit
  // quaternions.
  Eigen::Quaternionf unit() {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Eigen::Quaternionf q(d(rng), d(rng), d(rng), d(rng));
    return q.normalized();
  }
  float angle() { return std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng); }
  std::mt19937 rng;
};

Vec3f v3(const Eigen::Vector3f& v) { return Vec3f{v.x(), v.y(), v.z()}; }
Quat4f q4(const Eigen::Quaternionf& q) { return Quat4f{q.x(), q.y(), q.z(), q.w()}; }

TEST(VectorNatives, RandomVectorsAgreeWithEigen) {
  Values values(37);
  for (int trial = 0; trial < 200; ++trial) {
    const Eigen::Vector3f r = values.vector(), v = values.vector(), w = values.vector();
    // Ranges over -9 to 9, so scaleTo is also tried with negative lengths, which turn the vector
    // round.
    const float s = values.angle() * 3.0f;
    Vec3f x = v3(r);
    EXPECT_TRUE(close(floatOf(callOn(x, "length", {})), r.norm()));
    EXPECT_TRUE(close(floatOf(callOn(x, "modulus", {})), r.norm()));
    EXPECT_TRUE(close(floatOf(callOn(x, "lengthSquared", {})), r.squaredNorm()));
    EXPECT_TRUE(close(floatOf(callOn(x, "distanceTo", {vec(v).get()})), (r - v).norm()));
    EXPECT_TRUE(close(floatOf(callOn(x, "distanceToSquared", {vec(v).get()})), (r - v).squaredNorm()));
    EXPECT_TRUE(close(floatOf(callOn(x, "dot", {vec(v).get()})), r.dot(v)));
    EXPECT_TRUE(close(e3(x), r)) << "the getters leave the receiver";

    Vec3f n = v3(r);
    EXPECT_EQ(callOn(n, "normalize", {}).code, ZY_OK);
    EXPECT_TRUE(close(e3(n), r.normalized()));
    // scaleTo sets the length rather than multiplying by it: the expected value is the unit vector
    // times s, whatever the length of r.
    Vec3f scaled = v3(r);
    EXPECT_EQ(callOn(scaled, "scaleTo", {real(s).get()}).code, ZY_OK);
    EXPECT_TRUE(close(e3(scaled), r.normalized() * s));

    // The three-way members change the receiver and answer its new value.
    Vec3f c = v3(r);
    // With two arguments the receiver serves only as the destination: r has no part in the
    // expected v x w, and the same holds for add, sub and product below.
    EXPECT_TRUE(close(vectorOf(callOn(c, "cross", {vec(v).get(), vec(w).get()})), v.cross(w)));
    EXPECT_TRUE(close(e3(c), v.cross(w)));
    Vec3f neg = v3(r);
    EXPECT_TRUE(close(vectorOf(callOn(neg, "negate", {})), -r));
    EXPECT_TRUE(close(e3(neg), -r));
    Vec3f sum = v3(r);
    EXPECT_TRUE(close(vectorOf(callOn(sum, "add", {vec(v).get(), vec(w).get()})), v + w));
    EXPECT_TRUE(close(e3(sum), v + w));
    Vec3f diff = v3(r);
    EXPECT_TRUE(close(vectorOf(callOn(diff, "sub", {vec(v).get(), vec(w).get()})), v - w));
    Vec3f prod = v3(r);
    EXPECT_TRUE(close(vectorOf(callOn(prod, "product", {vec(v).get(), vec(w).get()})), v.cwiseProduct(w)));
    // A number as second argument scales the first instead of multiplying by component. prod still
    // holds the previous product here, so this also shows that the old receiver value does not
    // leak in.
    EXPECT_TRUE(close(vectorOf(callOn(prod, "product", {vec(v).get(), real(s).get()})), v * s));
  }
}

TEST(VectorNatives, RotationsAgreeWithEigenAndLeaveTheReceiver) {
  Values values(38);
  for (int trial = 0; trial < 100; ++trial) {
    const Eigen::Vector3f r = values.vector();
    const Eigen::Quaternionf k = values.unit();
    Vec3f x = v3(r);
    EXPECT_TRUE(close(vectorOf(callOn(x, "rotate", {quat(k).get()})), k * r));
    // For a unit quaternion the conjugate undoes the rotation, so it is the expected inverse.
    EXPECT_TRUE(close(vectorOf(callOn(x, "inverseRotate", {quat(k).get()})), k.conjugate() * r));
    EXPECT_TRUE(close(e3(x), r));
  }
  Vec3f x{1, 2, 3};
  EXPECT_TRUE(close(vectorOf(callOn(x, "rotate", {nullptr})), Eigen::Vector3f(1, 2, 3)))
      << "a null rotation answers the vector unchanged";
}

TEST(QuaternionNatives, RandomQuaternionsAgreeWithEigen) {
  Values values(39);
  for (int trial = 0; trial < 200; ++trial) {
    const Eigen::Quaternionf u = values.unit(), p = values.unit(), q = values.unit();
    Quat4f x = q4(u);
    // The code is asserted, not just expected, because the value is dereferenced on the next
    // lines.
    Answer inverted = callOn(x, "invert", {});
    ASSERT_EQ(inverted.code, ZY_OK);
    EXPECT_TRUE(close(inverted.value->getQuaternion(), u.conjugate()));
    EXPECT_TRUE(close(x, u)) << "invert leaves the receiver";
    // up and direction are the y and z axes after the rotation, not components of the quaternion.
    EXPECT_TRUE(close(vectorOf(callOn(x, "up", {})), u * Eigen::Vector3f::UnitY()));
    EXPECT_TRUE(close(vectorOf(callOn(x, "direction", {})), u * Eigen::Vector3f::UnitZ()));
    EXPECT_TRUE(close(vectorOf(callOn(x, "axis", {})), u.vec().normalized()));
    // The vector part's norm is not negative, so this form gives 0 to 2 pi. It equals twice the
    // arc cosine of w for a unit quaternion but loses less precision near w = 1.
    EXPECT_TRUE(close(floatOf(callOn(x, "angle", {})), 2.0f * std::atan2(u.vec().norm(), u.w())));
    EXPECT_TRUE(close(floatOf(callOn(x, "modulus", {})), u.norm()));

    Quat4f m = q4(u);
    // The order of multiplication is what tells these members apart: mult gives receiver *
    // argument, imult gives argument * receiver, and mult with two arguments overwrites the
    // receiver with p * q, leaving u out.
    EXPECT_EQ(callOn(m, "mult", {quat(p).get()}).code, ZY_OK);
    EXPECT_TRUE(close(m, u * p));
    Quat4f im = q4(u);
    EXPECT_EQ(callOn(im, "imult", {quat(p).get()}).code, ZY_OK);
    EXPECT_TRUE(close(im, p * u));
    Quat4f two = q4(u);
    EXPECT_EQ(callOn(two, "mult", {quat(p).get(), quat(q).get()}).code, ZY_OK);
    EXPECT_TRUE(close(two, p * q));
    Quat4f scaled = q4(u);
    // A number scales all four components. Normalising afterwards gives u back only because the
    // factor is positive; with -2.5 the result would be -u and the comparison by component would
    // fail.
    EXPECT_EQ(callOn(scaled, "mult", {real(2.5f).get()}).code, ZY_OK);
    EXPECT_TRUE(close(scaled, Eigen::Quaternionf(u.coeffs() * 2.5f)));
    EXPECT_EQ(callOn(scaled, "normalize", {}).code, ZY_OK);
    EXPECT_TRUE(close(scaled, u));

    const Eigen::Vector3f axis = values.vector().normalized();
    const float angle = values.angle();
    Quat4f set = q4(u);
    EXPECT_EQ(callOn(set, "setRotation", {vec(axis).get(), real(angle).get()}).code, ZY_OK);
    EXPECT_TRUE(close(set, Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis))));
    // addRotation multiplies the new turn in on the right, so it acts in the receiver's own
    // rotated axes, whereas setRotation above discards the old value.
    Quat4f added = q4(u);
    EXPECT_EQ(callOn(added, "addRotation", {vec(axis).get(), real(angle).get()}).code, ZY_OK);
    EXPECT_TRUE(close(added, u * Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis))));

    // Looking along a direction with an up vector: the rotated z axis is
    // the direction, the rotated y axis the up vector made square to it.
    const Eigen::Vector3f dir = values.vector().normalized(), up = values.vector();
    // Removes from up its part along dir. With dir (0, 0, 1) and up (0, 2, 5), the dot product is
    // 5, the remainder (0, 2, 0), and the unit result (0, 1, 0).
    const Eigen::Vector3f squareUp = (up - up.dot(dir) * dir).normalized();
    Quat4f look = q4(u);
    // The same member as above: a vector as second argument selects the look-along form, a number
    // the axis and angle form. The result is checked through its rotated axes, so the sign of the
    // quaternion does not matter.
    EXPECT_EQ(callOn(look, "setRotation", {vec(dir).get(), vec(up).get()}).code, ZY_OK);
    EXPECT_TRUE(close(eq(look) * Eigen::Vector3f::UnitZ(), dir));
    EXPECT_TRUE(close(eq(look) * Eigen::Vector3f::UnitY(), squareUp));
  }
}

TEST(VectorNatives, EdgeCasesOfTheTables) {
  Vec3f v{3, 4, 0};
  EXPECT_EQ(floatOf(callOn(v, "length", {})), 5.0f);
  EXPECT_EQ(floatOf(callOn(v, "lengthSquared", {})), 25.0f);
  Vec3f zero{0, 0, 0};
  EXPECT_EQ(floatOf(callOn(zero, "length", {})), 0.0f);

  // Ordinary float comparison holds -0.0 equal to 0.0, so the false expected for a negative zero
  // in x or y means isZero must tell the sign apart. A tiny value such as 1e-30 is not zero
  // either.
  struct ZeroCase {
    Vec3f v;
    bool zero;
  } zeros[] = {{{0, 0, 0}, true}, {{-0.0f, 0, 0}, false}, {{0, -0.0f, 0}, false}, {{0, 0, 1e-30f}, false}};
  for (ZeroCase& c : zeros) {
    Answer a = callOn(c.v, "isZero", {});
    ASSERT_EQ(a.code, ZY_OK);
    EXPECT_EQ(a.value->kind(), VARIANT_BOOLEAN);
    EXPECT_EQ(a.value->asBoolean(), c.zero) << c.v.x << " " << c.v.y << " " << c.v.z;
  }

  Vec3f p{1, 2, 3};
  // The answer is the number 1.0 or 0.0, not a boolean. The default tolerance accepts a difference
  // of 0.0005 and refuses 0.002; an explicit 0.0001 refuses the 0.0005 too.
  EXPECT_EQ(floatOf(callOn(p, "equals", {vector(1, 2, 3.0005f).get()})), 1.0f);
  EXPECT_EQ(floatOf(callOn(p, "equals", {vector(1, 2, 3.0005f).get(), real(0.0001f).get()})), 0.0f);
  EXPECT_EQ(floatOf(callOn(p, "equals", {vector(1, 2, 3.002f).get()})), 0.0f);
  EXPECT_EQ(floatOf(callOn(p, "distanceTo", {vector(1, 2, 5).get()})), 2.0f);
  EXPECT_EQ(floatOf(callOn(p, "distanceToSquared", {vector(1, 2, 5).get()})), 4.0f);
  EXPECT_EQ(floatOf(callOn(p, "dot", {vector(1, 1, 1).get()})), 6.0f);

  // Each expected vector has length 1 and is square to its input, for example (0, 1, 1) dot (0,
  // -0.7071, 0.7071) = 0. Many vectors would satisfy that, so the table pins down which one is
  // chosen.
  struct NormalCase {
    Vec3f to, expected;
  } normals[] = {{{1, 0, 0}, {0, 0, 1}}, {{0, 0, 2}, {0, 1, 0}}, {{0, 1, 1}, {0, -0.7071f, 0.7071f}},
                 {{5, 2, 0}, {0, 0, 1}}};
  for (const NormalCase& c : normals) {
    // Starts from a value found in no expected result, so a member that did nothing, or mixed in
    // the old value, would fail.
    Vec3f r{9, 9, 9};
    EXPECT_EQ(callOn(r, "setNormalTo", {vector(c.to.x, c.to.y, c.to.z).get()}).code, ZY_OK);
    EXPECT_TRUE(close(e3(r), e3(c.expected))) << c.to.x << " " << c.to.y << " " << c.to.z;
  }

  // The limits apply to each component alone: -5 rises to 0, 0.5 stays and 7 drops to 1.
  Vec3f clamped{-5, 0.5f, 7};
  EXPECT_EQ(callOn(clamped, "clamp", {real(0).get(), real(1).get()}).code, ZY_OK);
  EXPECT_TRUE(close(e3(clamped), Eigen::Vector3f(0, 0.5f, 1)));
  EXPECT_EQ(callOn(clamped, "zero", {}).code, ZY_OK);
  EXPECT_TRUE(close(e3(clamped), Eigen::Vector3f(0, 0, 0)));
  Vec3f none{0, 0, 0};
  EXPECT_EQ(callOn(none, "normalize", {}).code, ZY_OK);
  EXPECT_TRUE(close(e3(none), Eigen::Vector3f(0, 0, 0))) << "a zero vector stays zero";
}

TEST(VectorNatives, ScalingAZeroVectorLeavesItZero) {
  // A zero vector has no direction to keep; dividing by its length would put NaN in the
  // components, so zero must come back even though a length of 3 is asked for.
  Vec3f v{0, 0, 0};
  EXPECT_EQ(callOn(v, "scaleTo", {real(3).get()}).code, ZY_OK);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.y, 0.0f);
  EXPECT_EQ(v.z, 0.0f);
  EXPECT_FALSE(std::isnan(v.x));
}

TEST(QuaternionNatives, EdgeCasesOfTheTables) {
  Quat4f identity{0, 0, 0, 1};
  EXPECT_TRUE(close(vectorOf(callOn(identity, "up", {})), Eigen::Vector3f(0, 1, 0)));
  EXPECT_TRUE(close(vectorOf(callOn(identity, "direction", {})), Eigen::Vector3f(0, 0, 1)));
  Quat4f loose{0, 0.5f, 0, 1};
  EXPECT_TRUE(callOn(loose, "isIdentity", {}).value->asBoolean()) << "y and z are not examined";
  // The counterpart of the case above: a small x is enough to make the answer false.
  Quat4f turned{0.1f, 0, 0, 1};
  EXPECT_FALSE(callOn(turned, "isIdentity", {}).value->asBoolean());
  Quat4f two{0, 0, 0, 2};
  EXPECT_EQ(floatOf(callOn(two, "modulus", {})), 2.0f);
  // Without a vector part there is no axis to normalise, so the zero vector is expected, and
  // normalize likewise has to succeed and leave all zeros.
  Quat4f zero{0, 0, 0, 0};
  EXPECT_TRUE(close(vectorOf(callOn(zero, "axis", {})), Eigen::Vector3f(0, 0, 0)));
  EXPECT_EQ(callOn(zero, "normalize", {}).code, ZY_OK);
  EXPECT_TRUE(close(zero, Eigen::Quaternionf(0, 0, 0, 0)));
  EXPECT_EQ(callOn(two, "setIdentity", {}).code, ZY_OK);
  EXPECT_TRUE(close(two, Eigen::Quaternionf::Identity()));
  EXPECT_EQ(callOn(two, "zero", {}).code, ZY_OK);
  EXPECT_TRUE(close(two, Eigen::Quaternionf(0, 0, 0, 0)));

  const Eigen::Quaternionf a(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitX()));
  // Turned 0.1 radians further than a about the same axis: too far for the default tolerance, but
  // equal when 0.1 is passed.
  const Eigen::Quaternionf b(Eigen::AngleAxisf(0.5f + 0.1f, Eigen::Vector3f::UnitX()));
  Quat4f x = q4(a);
  EXPECT_EQ(floatOf(callOn(x, "equal", {quat(a).get()})), 1.0f);
  EXPECT_EQ(floatOf(callOn(x, "equal", {quat(b).get()})), 0.0f);
  EXPECT_EQ(floatOf(callOn(x, "equal", {quat(b).get(), real(0.1f).get()})), 1.0f);
  EXPECT_EQ(floatOf(callOn(x, "equal", {quat(Eigen::Quaternionf(-a.coeffs())).get()})), 1.0f)
      << "q and -q are one rotation";
}

TEST(QuaternionNatives, AngleHoldsWToTheArcCosinesDomain) {
  // The expected angle is twice the arc cosine of w after holding w to -1 to 1: 1.5 is read as 1
  // and gives 0, -2 as -1 and gives 2 pi, and 0 gives pi.
  struct Case {
    float w, angle;
  } cases[] = {{1.5f, 0.0f}, {-2.0f, 2.0f * kPi}, {1.0f, 0.0f}, {0.0f, kPi}};
  for (const Case& c : cases) {
    Quat4f u{0, 0, 0, c.w};
    const float angle = floatOf(callOn(u, "angle", {}));
    EXPECT_FALSE(std::isnan(angle)) << c.w;
    EXPECT_TRUE(close(angle, c.angle)) << c.w;
  }
}

TEST(ValueNatives, RefusedMembersCountsAndNullArgumentsChangeNothing) {
  const Vec3f start{1, 2, 3};
  struct VectorCase {
    const char* member;
    std::vector<ZytVariant*> args;
  };
  // Declared outside the tables because their cases keep raw pointers to it; it has to outlive
  // both loops.
  VariantRef v = vector(4, 5, 6);
  // Mixes names that other types answer, such as locate and up, with members of the vector given a
  // wrong number of arguments. Note equals for vectors against equal for quaternions: each refuses
  // the other's spelling. A null second argument to product is refused because its kind decides
  // between scaling and multiplying by component.
  const VectorCase vectorCases[] = {
      {"locate", {v.get()}},        {"up", {}},          {"modulus", {v.get()}},   {"add", {v.get()}},
      {"product", {v.get(), nullptr}}, {"equals", {}},   {"clamp", {v.get()}},     {"count", {}},
      {"equal", {v.get()}},         {"negate", {v.get()}}, {"rotate", {}},
  };
  for (const VectorCase& c : vectorCases) {
    Vec3f r = start;
    Answer a = callOn(r, c.member, c.args);
    EXPECT_EQ(a.code, (ZyResult)0x80000000) << c.member;
    EXPECT_FALSE(a.value) << c.member;
    EXPECT_TRUE(close(e3(r), e3(start))) << c.member;
  }

  const Quat4f u0{0.1f, 0.2f, 0.3f, 0.9f};
  VariantRef q = quaternion(0, 0, 0, 1);
  struct QuatCase {
    const char* member;
    std::vector<ZytVariant*> args;
  };
  // mult and setRotation pick their form from an argument's kind, so null is refused there. imult
  // appears only with a wrong count, since it does accept null.
  const QuatCase quatCases[] = {
      {"length", {}},          {"lengthSquared", {}}, {"dot", {q.get()}},          {"mult", {nullptr}},
      {"setRotation", {v.get(), nullptr}}, {"mult", {}}, {"mult", {q.get(), q.get(), q.get()}},
      {"imult", {}},           {"isZero", {}},        {"rotate", {q.get()}},       {"locate", {q.get()}},
  };
  for (const QuatCase& c : quatCases) {
    Quat4f u = u0;
    Answer a = callOn(u, c.member, c.args);
    EXPECT_EQ(a.code, (ZyResult)0x80000000) << c.member;
    EXPECT_FALSE(a.value) << c.member;
    // Compares the bytes, stricter than the tolerance used for vectors above, so even a rewrite
    // that only rounds differently would show.
    EXPECT_EQ(0, std::memcmp(&u, &u0, sizeof u)) << c.member;
  }
}

TEST(ValueNatives, NullArgumentsReadTheReadersDefaults) {
  Vec3f r{3, 4, 0};
  EXPECT_EQ(floatOf(callOn(r, "distanceTo", {nullptr})), 5.0f) << "a null vector reads (0, 0, 0)";
  EXPECT_EQ(floatOf(callOn(r, "dot", {nullptr})), 0.0f);
  // The null vector reads as the origin, 5 away from the receiver, and the null tolerance reads as
  // 0, so the answer is 0.0.
  EXPECT_EQ(floatOf(callOn(r, "equals", {nullptr, nullptr})), 0.0f) << "tolerance 0.0";
  Vec3f s{3, 4, 0};
  EXPECT_TRUE(close(vectorOf(callOn(s, "product", {nullptr, real(2).get()})), Eigen::Vector3f(0, 0, 0)));
  Vec3f t{1, 1, 1};
  EXPECT_EQ(callOn(t, "scaleTo", {nullptr}).code, ZY_OK);
  EXPECT_TRUE(close(e3(t), Eigen::Vector3f(0, 0, 0))) << "a null length reads 0.0";
  Quat4f u{0, 0, 0, 1};
  EXPECT_EQ(callOn(u, "imult", {nullptr}).code, ZY_OK);
  EXPECT_TRUE(close(u, Eigen::Quaternionf(0, 0, 0, 0))) << "a null quaternion reads (0, 0, 0, 0)";
}

TEST(ArgumentReaders, ColourPackingHoldsEachChannelToAByte) {
  // The bytes come out in the order z, y, x, w. Each component is multiplied by 256, cut to a
  // whole number and held to 0 to 255: 0.75 gives 192, 1.0 gives 256 and is held to 255, 0.996
  // gives 254.976 and becomes 254. Scaling by 255 would give 191 for 0.75.
  struct Case {
    Quat4f q;
    u8 channels[4];
  } cases[] = {
      {{1.0f, 0.5f, 0.0f, 1.0f}, {0, 128, 255, 255}},
      {{0.25f, 0.75f, 0.125f, 0.5f}, {32, 192, 64, 128}},
      {{-0.5f, 2.0f, 0.25f, 1.0f}, {64, 255, 0, 255}},
      {{0.0f, -1.0f, -0.001f, -3.0f}, {0, 0, 0, 0}},
      {{0.999f, 0.998f, 0.997f, 0.996f}, {255, 255, 255, 254}},
  };
  for (const Case& c : cases) {
    const Color4b got = argColor(quaternion(c.q.x, c.q.y, c.q.z, c.q.w).get());
    // Reads the colour through its bytes, so the order in memory is tested and not just the named
    // fields.
    const u8* bytes = reinterpret_cast<const u8*>(&got);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(bytes[i], c.channels[i]) << "channel " << i << " of " << c.q.x << " " << c.q.y << " " << c.q.z;
  }
  const Color4b none = argColor(nullptr);
  EXPECT_EQ(none.r | none.g | none.b | none.a, 0);
  const Color4b grey = argColor(real(0.5f).get());
  EXPECT_TRUE(grey.r == 128 && grey.g == 128 && grey.b == 128 && grey.a == 128)
      << "a number is read as four equal components";
}

TEST(ArgumentReaders, NullArgumentsAnswerTheDefaults) {
  EXPECT_FALSE(argBoolean(nullptr));
  EXPECT_EQ(argInteger(nullptr), 0);
  EXPECT_EQ(argFloat(nullptr), 0.0f);
  // Starts filled so that a reader which left its output untouched on null would be noticed; the
  // vector and quaternion below start with ones for the same reason.
  Utils::String s("x");
  argString(nullptr, s);
  EXPECT_STREQ(s.cStr(), "");
  argString(integer(42).get(), s);
  EXPECT_STREQ(s.cStr(), "42");
  Vec3f v{1, 1, 1};
  argVector(nullptr, v);
  EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0);
  Quat4f q{1, 1, 1, 1};
  argQuaternion(nullptr, q);
  EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0);
  EXPECT_TRUE(argBoolean(integer(3).get()));
  // The fraction is cut off; rounding would give 3.
  EXPECT_EQ(argInteger(real(2.75f).get()), 2);
}

TEST(CollectionNatives, LocateAnswersTheFirstPositionFromOne) {
  // The 7 appears at positions 1 and 4, so the expected 1 shows that the search stops at the first
  // match.
  VariantRef c = collection({integer(7).get(), text("a").get(), vector(1, 2, 3).get(), integer(7).get()});
  ComRef<ZytVariantCollection> items;
  c->getZytCollection(items.out());
  // Each wanted value is a separate variant from the one in the collection, so a match has to go
  // by content. Position 0 means not found, and a null wanted value also answers 0 with success
  // instead of being refused.
  struct Case {
    VariantRef wanted;
    s32 position;
  } cases[] = {{integer(7), 1}, {text("a"), 2}, {vector(1, 2, 3), 3}, {integer(8), 0}, {text("b"), 0},
               {VariantRef(), 0}};
  for (const Case& k : cases) {
    Answer a = callOn(items.get(), "locate", {k.wanted.get()});
    ASSERT_EQ(a.code, ZY_OK) << str(k.wanted.get());
    ASSERT_EQ(a.value->kind(), VARIANT_INTEGER);
    EXPECT_EQ(a.value->asInteger(), k.position) << str(k.wanted.get());
  }
  EXPECT_EQ(callOn(items.get(), "locate", {}).code, (ZyResult)0x80000000);
  EXPECT_EQ(callOn(items.get(), "locate", {integer(1).get(), integer(2).get()}).code, (ZyResult)0x80000000);
  EXPECT_EQ(callOn(items.get(), "count", {}).code, (ZyResult)0x80000000);
}

// ---------------------------------------------------------------- through code

class NativeCode : public RuntimeTest {};

TEST_F(NativeCode, MembersRunThroughTheInterpreter) {
  // v = (3, 4, 0); r0 = v.length(); r1 = v.negate(); r2 = c.locate("a")
  Code c;
  VariantRef items = collection({text("z").get(), text("a").get()});
  // The first operand of INVOKE is the number of arguments; the receiver sits in the slot right
  // after them. With no arguments that is slot 0, and RES is then moved to a register before
  // another call can replace it.
  c.words({MOVE, L(0), c.constant(vector(3, 4, 0).get()), INVOKE, 0, MEMBER("length"), 1, MOVE, R(0), RES});
  c.words({INVOKE, 0, MEMBER("negate"), 1, MOVE, R(1), RES});
  c.words({MOVE, L(1), c.textConstant("a"), MOVE, L(2), c.constant(items.get())});
  // FRAME 1 shifts the slots so that L(1) and L(2) become 0 and 1, the argument and the receiver
  // INVOKE expects. This leaves v in L(0) for the check below, and the second FRAME shifts back.
  c.words({FRAME, 1, INVOKE, 1, MEMBER("locate"), 1, FRAME, (u32)-1, MOVE, R(2), RES});
  // The count passed matches the local slots the code uses, here L(0) to L(2).
  ComRef<ZytExecution> e = execution(c, 3);
  ComRef<Recorder> errors = recorder(e.get());
  e->run();
  EXPECT_TRUE(errors->errors.empty());
  ASSERT_TRUE(registerOf(e.get(), 0));
  EXPECT_EQ(registerOf(e.get(), 0)->asFloat(), 5.0f);
  const Vec3f negated = registerOf(e.get(), 1)->getVector();
  EXPECT_TRUE(negated.x == -3 && negated.y == -4);
  const Vec3f held = slotOf(e.get(), 0)->getVector();
  EXPECT_TRUE(held.x == -3 && held.y == -4) << "the receiver variant is changed in place";
  EXPECT_EQ(registerOf(e.get(), 2)->asInteger(), 2);
}

TEST_F(NativeCode, ARefusedCollectionMemberIsAppliedToEachElement) {
  // c = ((3, 4, 0), (0, 0, 2)); r0 = c.length(); r1 = v.locate(1) fails.
  Code c;
  VariantRef items = collection({vector(3, 4, 0).get(), vector(0, 0, 2).get()});
  // A collection has no length of its own, so the call goes to both vectors and RES becomes a
  // collection of their answers, 5 and 2.
  c.words({MOVE, L(0), c.constant(items.get()), INVOKE, 0, MEMBER("length"), 1, MOVE, R(0), RES});
  // The argument 1 goes in slot 0 and the receiving vector in slot 1, the layout for a call with
  // one argument.
  c.words({MOVE, L(0), c.integerConstant(1), MOVE, L(1), c.constant(vector(1, 1, 1).get())});
  c.words({INVOKE, 1, MEMBER("locate"), 1, MOVE, R(1), RES});
  ComRef<ZytExecution> e = execution(c, 2);
  ComRef<Recorder> errors = recorder(e.get());
  e->run();
  VariantRef lengths = registerOf(e.get(), 0);
  ASSERT_TRUE(lengths);
  ASSERT_EQ(lengths->kind(), VARIANT_COLLECTION);
  ComRef<ZytVariantCollection> each;
  lengths->getZytCollection(each.out());
  ASSERT_EQ(each->count(), 2u);
  VariantRef first, second;
  each->getVariant(0, first.out());
  each->getVariant(1, second.out());
  EXPECT_EQ(first->asFloat(), 5.0f);
  EXPECT_EQ(second->asFloat(), 2.0f);
  ASSERT_EQ(errors->errors.size(), 1u) << "a vector does not answer locate";
  EXPECT_EQ(errors->errors[0].text, "locate");
}

// A receiver slot bound to nothing answers nothing: the value of the call
// before is not taken for this call's.
TEST_F(NativeCode, ANullReceiverLeavesNoEarlierAnswer) {
  // r0 = v.length(); the receiver slot bound to null; r1 = that.length()
  Code c;
  c.words({MOVE, L(0), c.constant(vector(3, 4, 0).get()), INVOKE, 0, MEMBER("length"), 1, MOVE, R(0), RES});
  // The first call left 5.0 as its result. If the call on the null slot did not clear it, R(1)
  // would receive that 5.0 and look like a valid answer.
  c.words({BIND, L(0), 0, INVOKE, 0, MEMBER("length"), 1, MOVE, R(1), RES});
  ComRef<ZytExecution> e = execution(c, 1);
  ComRef<Recorder> errors = recorder(e.get());
  e->run();
  ASSERT_TRUE(registerOf(e.get(), 0));
  EXPECT_EQ(registerOf(e.get(), 0)->asFloat(), 5.0f);
  EXPECT_FALSE(registerOf(e.get(), 1)) << rt::str(registerOf(e.get(), 1).get());
  ASSERT_EQ(errors->errors.size(), 1u);
  EXPECT_EQ(errors->errors[0].code, 10);
  EXPECT_EQ(errors->errors[0].text, "length");
}

}  // namespace

// ---------------------------------------------------------------- compiled

class CompiledValueNatives : public scripttest::ScriptTest {};

TEST_F(CompiledValueNatives, TheTablesEdgeCasesAsScripts) {
  // The value is compared as text, so formatting counts too: floats print with a decimal, and
  // negating a zero vector prints -0 for each component. In the last case length is applied to
  // each vector of the collection.
  struct Case {
    const char* script;
    const char* value;
  } cases[] = {
      {"v := #[3, 4, 0] r := v.length()", "5.0"},
      {"v := #[3, 4, 0] r := v.lengthSquared()", "25.0"},
      {"v := #[1, 2, 3] r := v.distanceTo(#[1, 2, 5])", "2.0"},
      {"v := #[1, 2, 3] r := v.dot(#[1, 1, 1])", "6.0"},
      {"v := #[1, 2, 3] r := v.equals(#[1, 2, 3.0005])", "1.0"},
      {"v := #[1, 2, 3] r := v.equals(#[1, 2, 3.0005], 0.0001)", "0.0"},
      {"v := #[0, 0, 0] r := v.add(#[1, 2, 3], #[1, 1, 1])", "#[ 2, 3, 4 ]"},
      {"v := #[0, 0, 0] r := v.negate()", "#[ -0, -0, -0 ]"},
      {"q := #[0, 0, 0, 1] r := q.up()", "#[ 0, 1, 0 ]"},
      {"q := #[0, 0, 0, 1] r := q.direction()", "#[ 0, 0, 1 ]"},
      {"q := #[0, 0.5, 0, 1] r := q.isIdentity()", "true"},
      {"q := #[0, 0, 0, 2] r := q.modulus()", "2.0"},
      {"c := #(\"a\", 7, \"b\") r := c.locate(7)", "2"},
      {"c := #(\"a\", 7, \"b\") r := c.locate(8)", "0"},
      {"c := #(#[3, 4, 0], #[0, 0, 2]) r := c.length()", "#(5.0, 2.0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate(c.script), c.value) << c.script;
  // Checked once after all the cases, so an error reported by any script fails the test even when
  // its value was right.
  EXPECT_TRUE(recorder->errors.empty());
}

// Members that change their receiver change the variable named as the
// receiver (or the collection element indexed), not a copy of it. Expected
// values are the members' arithmetic; «w := v» copies a vector (assignment
// copies vectors and shares collections).
TEST_F(CompiledValueNatives, InPlaceMembersChangeTheVariableTheyAreCalledOn) {
  // Most scripts call a member as a statement and then read the variable again, so a change made
  // only to a copy would show the old value. An odd number of negations is used in the loop,
  // three, so the sign ends up flipped. Collection indexes start at 1, and c[-1] is the last
  // element, which d shares with c.
  struct Case {
    const char* script;
    float x, y, z, w;  // w unused for a vector
    VariantKind kind;
  } cases[] = {
      {"v := #[3, 4, 0] v.normalize() r := v", 0.6f, 0.8f, 0, 0, VARIANT_VECTOR},
      {"v := #[1, -2, 3] v.negate() r := v", -1, 2, -3, 0, VARIANT_VECTOR},
      {"v := #[1, -2, 3] v.zero() r := v", 0, 0, 0, 0, VARIANT_VECTOR},
      {"v := #[9, 9, 9] v.add(#[1, 2, 3], #[1, 1, 1]) r := v", 2, 3, 4, 0, VARIANT_VECTOR},
      {"v := #[9, 9, 9] v.cross(#[1, 0, 0], #[0, 1, 0]) r := v", 0, 0, 1, 0, VARIANT_VECTOR},
      {"v := #[5, -1, 0.5] v.clamp(0, 1) r := v", 1, 0, 0.5f, 0, VARIANT_VECTOR},
      {"v := #[0, 3, 4] v.scaleTo(10) r := v", 0, 6, 8, 0, VARIANT_VECTOR},
      {"v := #[9, 9, 9] v.setNormalTo(#[0, 0, 2]) r := v", 0, 1, 0, 0, VARIANT_VECTOR},
      // rotate and invert answer a new value and leave the receiver alone
      {"v := #[1, 2, 3] s := v.rotate(#[0, 0, 1, 0]) r := v", 1, 2, 3, 0, VARIANT_VECTOR},
      {"q := #[0, 0, 0.6, 0.8] s := q.invert() r := q", 0, 0, 0.6f, 0.8f, VARIANT_QUATERNION},
      {"q := #[0, 0, 0.6, 0.8] r := q.invert()", 0, 0, -0.6f, 0.8f, VARIANT_QUATERNION},
      {"q := #[0, 0, 0, 2] q.normalize() r := q", 0, 0, 0, 1, VARIANT_QUATERNION},
      {"q := #[1, 2, 3, 4] q.setIdentity() r := q", 0, 0, 0, 1, VARIANT_QUATERNION},
      {"q := #[0, 0, 0, 1] q.mult(#[0, 0, 0.6, 0.8]) r := q", 0, 0, 0.6f, 0.8f, VARIANT_QUATERNION},
      {"q := #[1, 2, 3, 4] q.mult(2) r := q", 2, 4, 6, 8, VARIANT_QUATERNION},
      // a copy taken before keeps its value; the variable changes
      {"v := #[1, 2, 3] w := v v.negate() r := w", 1, 2, 3, 0, VARIANT_VECTOR},
      {"v := #[1, 2, 3] w := v w.negate() r := v", 1, 2, 3, 0, VARIANT_VECTOR},
      // twice on the same variable: the second call sees the first's change
      {"v := #[1, 2, 3] v.negate() v.negate() r := v", 1, 2, 3, 0, VARIANT_VECTOR},
      {"v := #[1, 0, 0] for i in 1 .. 3 do v.negate() r := v", -1, 0, 0, 0, VARIANT_VECTOR},
      {"v := #[0, 0, 0] { v.add(#[1, 2, 3], #[0, 0, 1]) } r := v", 1, 2, 4, 0, VARIANT_VECTOR},
      // an element of a collection is the variant the collection holds
      {"c := #(#[3, 4, 0], 7) c[1].normalize() r := c[1]", 0.6f, 0.8f, 0, 0, VARIANT_VECTOR},
      {"c := #(#[1, 2, 3]) d := c c[-1].negate() r := d[1]", -1, -2, -3, 0, VARIANT_VECTOR},
      {"m := #(1 : #[0, 0, 0, 2]) m[1].normalize() r := m[1]", 0, 0, 0, 1, VARIANT_QUATERNION},
      // a parameter written with "@" shares the caller's variable, a plain
      // one is the function's own copy
      {"v := #[1, 2, 3] f := function(@p) { p.negate() } f(v) r := v", -1, -2, -3, 0, VARIANT_VECTOR},
      {"v := #[1, 2, 3] f := function(p) { p.negate() } f(v) r := v", 1, 2, 3, 0, VARIANT_VECTOR},
      // a captured variable is the enclosing one
      {"v := #[1, 2, 3] f := function() { v.negate() } f() r := v", -1, -2, -3, 0, VARIANT_VECTOR},
      // a receiver that is no variable changes only its temporary
      {"v := #[3, 4, 0] r := (v + #[0, 0, 0]).negate()", -3, -4, 0, 0, VARIANT_VECTOR},
      {"v := #[3, 4, 0] s := (v + #[0, 0, 0]).negate() r := v", 3, 4, 0, 0, VARIANT_VECTOR},
  };
  for (const Case& c : cases) {
    ComRef<ZytScript> code = compile(c.script);
    // Stops the whole test at the first script that does not compile, because run needs the code;
    // the later cases are then not tried.
    ASSERT_TRUE(code) << c.script;
    VariantRef r = run(code.get());
    ASSERT_TRUE(r) << c.script;
    // The kind is checked first, so a result of the wrong type is reported as text instead of
    // being read through the wrong getter.
    ASSERT_EQ(r->kind(), c.kind) << c.script << " gives " << rt::str(r.get());
    if (c.kind == VARIANT_VECTOR) {
      const Vec3f v = r->getVector();
      EXPECT_NEAR(v.x, c.x, 1e-5f) << c.script;
      EXPECT_NEAR(v.y, c.y, 1e-5f) << c.script;
      EXPECT_NEAR(v.z, c.z, 1e-5f) << c.script;
    } else {
      const Quat4f q = r->getQuaternion();
      EXPECT_NEAR(q.x, c.x, 1e-5f) << c.script;
      EXPECT_NEAR(q.y, c.y, 1e-5f) << c.script;
      EXPECT_NEAR(q.z, c.z, 1e-5f) << c.script;
      EXPECT_NEAR(q.w, c.w, 1e-5f) << c.script;
    }
  }
  EXPECT_TRUE(recorder->errors.empty());
}

// A name the compile context answers is that context's own variant: a
// member changing its receiver changes it there.
namespace {
// A compile context that knows the single name p and hands out its held variant itself, not a
// copy, which lets the test look at that variant after the script has run.
class SharedNames : public Com::ComObject<ScriptCompileContext, SharedNames> {
public:
  ZyResult findName(const char* name, ZytVariant** out) override {
    if (std::strcmp(name, "p") != 0 || !held) return ZY_E_FAIL;
    // The caller receives a reference of its own; without this its release would take away the one
    // held keeps.
    held->AddRef();
    *out = held.get();
    return ZY_OK;
  }
  VariantRef held;
};
}  // namespace

TEST_F(CompiledValueNatives, AContextNameIsChangedInPlace) {
  ComRef<SharedNames> names;
  names.adopt(new SharedNames);
  // Length 5, so normalising is expected to turn it into (0, 0.6, 0.8).
  names->held = vector(0, 3, 4);
  ComRef<ZytScript> code;
  auto stream = scripttest::textStream("p.normalize() r := p.length()");
  static_cast<ScriptManagerImpl*>(manager.get())->compileScript(stream.get(), names.get(), recorder->reader(), 0,
                                                                 code.out());
  ASSERT_TRUE(code);
  VariantRef r = run(code.get());
  ASSERT_TRUE(r);
  // A length of 1 shows that the second use of p in the script sees the change made by the first.
  EXPECT_NEAR(r->asFloat(), 1.0f, 1e-5f);
  // Read from the context and not from the script's result, which proves that the shared variant
  // itself was normalised.
  const Vec3f v = names->held->getVector();
  EXPECT_NEAR(v.x, 0.0f, 1e-6f);
  EXPECT_NEAR(v.y, 0.6f, 1e-5f);
  EXPECT_NEAR(v.z, 0.8f, 1e-5f);
  EXPECT_TRUE(recorder->errors.empty());
}
