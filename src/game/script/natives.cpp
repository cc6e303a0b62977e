/*
 * Implements the built-in members that scripts call on vectors, quaternions and collections, with
 * the helpers that read arguments from variants and wrap answers in new ones. A family function
 * switches on the member index, checks the argument count, reads the arguments into locals and
 * then changes the receiver, fills the out variant, or does both. An unknown member or a wrong
 * count falls through to ZY_NOT_HANDLED with the receiver untouched. A static initialiser at the
 * end registers the families, so nothing here has to be called first by hand.
 */
#include "game/script/natives.h"

#include <cmath>
#include <cstring>

#include "game/script/interp.h"
#include "game/script/members.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "sound/soundapi.h"

namespace Zy {

namespace {

// One step below the float nearest to 0.001.
float defaultTolerance() {
  const u32 bits = 0x3A83126Eu;
  float t;
  std::memcpy(&t, &bits, sizeof t);
  return t;
}

// Maps 0..1 to a byte by scaling with 256 and cutting off the fraction, so 0.5 gives 128. The
// upper test comes before the cast, which therefore only sees values below 255: 0.999 scales to
// 255.744 and gives 255, and infinity does too.
u8 colorChannel(float c) {
  const float scaled = c * 256.0f;
  if (!(scaled > 0.0f)) return 0;  // negatives and NaN
  if (scaled >= 255.0f) return 255;
  return (u8)(s32)scaled;
}

// The new variant's reference passes to the caller through *out. When no variant can be made, *out
// is left as it was.
ZytVariant* made(Variant** out) {
  ZytVariant* v = newVariant();
  if (v) *out = v;
  return v;
}

float lengthSquared(const Vec3f& r) { return r.x * r.x + r.y * r.y + r.z * r.z; }

void scaleBy(Vec3f& r, float s) {
  r.x *= s;
  r.y *= s;
  r.z *= s;
}

// Compares bits, not values: -0.0f equals 0.0f in a float comparison but has its sign bit set, so
// it does not count here.
bool positiveZero(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == 0;
}

// A vector becomes a unit vector with x = 0 at right angles to v.
void setNormalTo(Vec3f& r, const Vec3f& v) {
  r.x = 0.0f;
  // Any vector with x = 0 is at right angles to one along the x axis, so z is simply chosen; a
  // zero v ends up here too.
  if (v.z == 0.0f && v.y == 0.0f) {
    r.y = 0.0f;
    r.z = 1.0f;
  } else if (v.y == 0.0f) {
    // Split off because the general case divides by v.y. With v.y = 0 the y axis is already at
    // right angles to v.
    r.y = 1.0f;
    r.z = 0.0f;
  } else {
    // Solves v.y * r.y + v.z * r.z = 0 at unit length. For v = (5, 3, 4) the ratio is 4/3, r.z = 1
    // / sqrt(16/9 + 1) = 0.6 and r.y = -0.8; the check is 3 * -0.8 + 4 * 0.6 = 0.
    const float ratio = v.z / v.y;
    r.z = 1.0f / std::sqrt(v.z * v.z / (v.y * v.y) + 1.0f);
    r.y = -ratio * r.z;
  }
}

Vec3f rotated(const Vec3f& r, const Variant* k, bool inverse) {
  // A null argument means no rotation. It must be caught here, since argQuaternion would turn it
  // into four zeros, which is not a rotation.
  if (!k) return r;
  Quat4f q;
  argQuaternion(k, q);
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationFromQuat(m, q);
  Vec3f answer;
  if (inverse)
    Matrix4::inverseRotateVector(answer, r, m);
  else
    Matrix4::rotateVector(answer, r, m);
  return answer;
}

}  // namespace

// ---------------------------------------------------------------- readers

bool argBoolean(const Variant* a) { return a ? a->asBoolean() : false; }
// A null argument is not an error in these readers: it reads as zero, an empty string, a zero
// vector, a quaternion of four zeros or an empty object, according to the type asked for.
s32 argInteger(const Variant* a) { return a ? a->asInteger() : 0; }
float argFloat(const Variant* a) { return a ? a->asFloat() : 0.0f; }

void argString(const Variant* a, Utils::String& out) { out = a ? a->toString() : Utils::String(); }

void argVector(const Variant* a, Vec3f& out) { out = a ? a->getVector() : Vec3f{0, 0, 0}; }

void argQuaternion(const Variant* a, Quat4f& out) { out = a ? a->getQuaternion() : Quat4f{0, 0, 0, 0}; }

Color4b argColor(const Variant* a) {
  Quat4f q;
  argQuaternion(a, q);
  // The first three channels are taken in reverse, z, y, x, and w stays last: (1, 0.5, 0, 1)
  // becomes {0, 128, 255, 255}.
  return Color4b{colorChannel(q.z), colorChannel(q.y), colorChannel(q.x), colorChannel(q.w)};
}

void argObject(const Variant* a, Object& out) { out = a ? a->getObject() : Object(); }

namespace {
// Turns the argument's object into a typed handle. The cast is tried only on a valid object, and
// out is overwritten either way, so a handle the caller held before does not linger.
template <typename Family>
void argFamily(const Variant* a, Family& out) {
  Object object;
  argObject(a, object);
  out = object.isValid() ? Family::cast(object) : Family();
}
}  // namespace

void argGroup(const Variant* a, Group& out) { argFamily(a, out); }
void argShader(const Variant* a, Shader& out) { argFamily(a, out); }
void argSimpleSound(const Variant* a, SimpleSound& out) { argFamily(a, out); }
void argAudioEffect(const Variant* a, AudioEffect& out) { argFamily(a, out); }
void argEnvironment(const Variant* a, Environment& out) { argFamily(a, out); }
void argTexture(const Variant* a, Texture& out) { argFamily(a, out); }

// ---------------------------------------------------------------- results

ZyResult putBoolean(Variant** out, bool value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  *v->booleanRef() = value ? 1 : 0;
  return ZY_OK;
}

ZyResult putInteger(Variant** out, s32 value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  *v->integerRef() = value;
  return ZY_OK;
}

ZyResult putFloat(Variant** out, float value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  *v->floatRef() = value;
  return ZY_OK;
}

ZyResult putString(Variant** out, const char* text) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  auto* held = v->stringRef();
  // A null from this accessor is reported as memory running out, just like a failed newVariant;
  // the object, vector and quaternion versions below do the same.
  if (!held) return ZY_E_OUTOFMEMORY;
  *held = Utils::String(text ? text : "");
  return ZY_OK;
}

ZyResult putObject(Variant** out, const Object& value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  auto* held = v->objectRef();
  if (!held) return ZY_E_OUTOFMEMORY;
  *held = value;
  return ZY_OK;
}

ZyResult putVector(Variant** out, const Vec3f& value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  auto* held = v->vectorRef();
  if (!held) return ZY_E_OUTOFMEMORY;
  *held = value;
  return ZY_OK;
}

ZyResult putQuaternion(Variant** out, const Quat4f& value) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  auto* held = v->quaternionRef();
  if (!held) return ZY_E_OUTOFMEMORY;
  *held = value;
  return ZY_OK;
}

ZyResult putCollection(Variant** out, ZytVariantCollection* collection) {
  ZytVariant* v = made(out);
  if (!v) return ZY_E_OUTOFMEMORY;
  v->setCollection(collection);
  return ZY_OK;
}

namespace {
// Appends an object variant; false when memory runs out.
bool appendObject(ZytVariantCollection* c, const Object& object) {
  VariantRef element;
  // adopt takes over the reference that newVariant returns, so the element is let go on the
  // failing path as well.
  element.adopt(newVariant());
  Object* held = element ? element->objectRef() : nullptr;
  if (!held) return false;
  *held = object;
  return c->appendVariant(element.get()) >= 0;
}
}  // namespace

ZyResult listToCollection(const List& list, Variant** out) {
  ComRef<ZytVariantCollection> c;
  // The collection belongs to c until the end. If an element fails, the partly filled collection
  // is released and *out is never written.
  c.adopt(newVariantCollection());
  if (!c) return ZY_E_OUTOFMEMORY;
  const u32 n = list.count();
  for (u32 i = 0; i < n; ++i)
    if (!appendObject(c.get(), list.item(i))) return ZY_E_OUTOFMEMORY;
  return putCollection(out, c.get());
}

ZyResult iteratorToCollection(const ObjectIterator& iterator, Variant** out) {
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  if (!c) return ZY_E_OUTOFMEMORY;
  // The walk starts where the iterator stands; it is not rewound first.
  for (; iterator.valid(); iterator.next())
    if (!appendObject(c.get(), iterator.current())) return ZY_E_OUTOFMEMORY;
  return putCollection(out, c.get());
}

// ---------------------------------------------------------------- vectors

ZyResult vectorNatives(Vec3f* r, u32 member, u32 n, Variant* const* a, Variant** out) {
  // Arguments are copied into these locals before the receiver is written, so a script may pass
  // the receiver itself as an argument, as in an add of a vector to itself.
  Vec3f v, w;
  switch (member) {
    case memberIndex("isZero"):
      if (n != 0) break;
      // The test is on bits, so a vector holding -0.0, such as a zero vector after negate, answers
      // false.
      return putBoolean(out, positiveZero(r->x) && positiveZero(r->y) && positiveZero(r->z));
    case memberIndex("modulus"):
    case memberIndex("length"): {
      if (n != 0) break;
      const float s = lengthSquared(*r);
      // The root is taken only of a positive sum; zero and NaN are handed back as they are. (3, 4,
      // 0) gives 25 and then 5.
      return putFloat(out, s > 0.0f ? std::sqrt(s) : s);
    }
    case memberIndex("lengthSquared"):
      if (n != 0) break;
      return putFloat(out, lengthSquared(*r));
    case memberIndex("setNormalTo"):
      if (n != 1) break;
      argVector(a[0], v);
      setNormalTo(*r, v);
      return ZY_OK;
    case memberIndex("distanceTo"):
      if (n != 1) break;
      argVector(a[0], v);
      return putFloat(out, Vec3f::distance(*r, v));
    case memberIndex("distanceToSquared"):
      if (n != 1) break;
      argVector(a[0], v);
      return putFloat(out, Vec3f::distanceSquared(*r, v));
    case memberIndex("scaleTo"): {
      if (n != 1) break;
      const float s = argFloat(a[0]);
      // The factor is the wanted length over the present one. Scaling (3, 4, 0) to 10 has l2 = 25
      // and a factor of 10 / 5 = 2, which gives (6, 8, 0).
      const float l2 = lengthSquared(*r);
      // A zero vector has no direction to keep; it stays as it is.
      if (l2 != 0.0f) scaleBy(*r, s * invSqrtUnchecked(l2));
      return ZY_OK;
    }
    case memberIndex("equals"):
      if (n != 1 && n != 2) break;
      argVector(a[0], v);
      // The answer is a float, 1 or 0, not a boolean. A second argument that is present but null
      // reads as a tolerance of 0, not as the default.
      return putFloat(out, equalWithin(*r, v, n == 2 ? argFloat(a[1]) : defaultTolerance()) ? 1.0f : 0.0f);
    case memberIndex("clamp"):
      if (n != 2) break;
      r->clamp(argFloat(a[0]), argFloat(a[1]));
      return ZY_OK;
    case memberIndex("normalize"):
      if (n != 0) break;
      scaleBy(*r, invSqrt(lengthSquared(*r)));
      return ZY_OK;
    case memberIndex("zero"):
      if (n != 0) break;
      *r = Vec3f{0, 0, 0};
      return ZY_OK;
    // The receiver is only the destination of add, sub, cross and product: its old value takes no
    // part. Adding (1, 2, 3) and (4, 5, 6) stores (5, 7, 9) in it and also returns that.
    case memberIndex("add"):
      if (n != 2) break;
      argVector(a[0], v);
      argVector(a[1], w);
      *r = Vec3f{v.x + w.x, v.y + w.y, v.z + w.z};
      return putVector(out, *r);
    case memberIndex("sub"):
      if (n != 2) break;
      argVector(a[0], v);
      argVector(a[1], w);
      *r = Vec3f{v.x - w.x, v.y - w.y, v.z - w.z};
      return putVector(out, *r);
    case memberIndex("cross"):
      if (n != 2) break;
      argVector(a[0], v);
      argVector(a[1], w);
      cross(*r, v, w);
      return putVector(out, *r);
    case memberIndex("product"):
      // The second argument's kind selects the operation, so a null one is refused before kind()
      // is called on it. (1, 2, 3) with the vector (2, 0, 1) gives (2, 0, 3); with the number 2 it
      // gives (2, 4, 6).
      if (n != 2 || !a[1]) break;
      argVector(a[0], v);
      if (a[1]->kind() == VARIANT_VECTOR) {
        argVector(a[1], w);
        *r = Vec3f{v.x * w.x, v.y * w.y, v.z * w.z};
      } else {
        const float s = argFloat(a[1]);
        *r = Vec3f{v.x * s, v.y * s, v.z * s};
      }
      return putVector(out, *r);
    case memberIndex("dot"):
      if (n != 1) break;
      argVector(a[0], v);
      return putFloat(out, Vec3f::dot(*r, v));
    case memberIndex("negate"):
      if (n != 0) break;
      *r = Vec3f{-r->x, -r->y, -r->z};
      return putVector(out, *r);
    // Unlike negate, the rotations leave the receiver alone and return a turned copy.
    case memberIndex("rotate"):
      if (n != 1) break;
      return putVector(out, rotated(*r, a[0], false));
    case memberIndex("inverseRotate"):
      if (n != 1) break;
      return putVector(out, rotated(*r, a[0], true));
    default: break;
  }
  return ZY_NOT_HANDLED;
}

// ---------------------------------------------------------------- quaternions

ZyResult quaternionNatives(Quat4f* u, u32 member, u32 n, Variant* const* a, Variant** out) {
  Quat4f p, q;
  Vec3f v;
  // Copies of the components, so the formulas below do not depend on when *u is written.
  const float x = u->x, y = u->y, z = u->z, w = u->w;
  switch (member) {
    case memberIndex("modulus"):
      if (n != 0) break;
      return putFloat(out, std::sqrt(x * x + y * y + z * z + w * w));
    case memberIndex("normalize"):
      if (n != 0) break;
      Quat4f::scale(*u, invSqrt(x * x + y * y + z * z + w * w));
      return ZY_OK;
    case memberIndex("zero"):
      if (n != 0) break;
      *u = Quat4f{0, 0, 0, 0};
      return ZY_OK;
    case memberIndex("isIdentity"):
      if (n != 0) break;
      return putBoolean(out, x == 0.0f && w == 1.0f);
    case memberIndex("up"):
      if (n != 0) break;
      // This is the y axis turned by the quaternion, the second column of its rotation matrix, and
      // holds for unit length. A quarter turn about x has x = w = 0.7071 and gives (0, 0, 1).
      return putVector(out, Vec3f{2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)});
    case memberIndex("direction"):
      if (n != 0) break;
      // The z axis turned the same way, the third column of the matrix. The same quarter turn
      // about x gives (0, -1, 0).
      return putVector(out, Vec3f{2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)});
    case memberIndex("invert"):
      if (n != 0) break;
      // The conjugate equals the inverse only at unit length. It is built in p, so the receiver
      // keeps its value.
      return putQuaternion(out, Quat4f::conjugate(p, *u));
    case memberIndex("axis"): {
      if (n != 0) break;
      // x, y and z hold the axis times the sine of half the angle; dividing by their length leaves
      // the axis. (0, 0.6, 0, 0.8) gives (0, 1, 0).
      const float s = invSqrt(x * x + y * y + z * z);
      return putVector(out, Vec3f{x * s, y * s, z * s});
    }
    // w is the cosine of half the angle, hence the doubling: w = 0.5 gives 2 * acos(0.5), about
    // 2.094 radians.
    case memberIndex("angle"):
      if (n != 0) break;
      // Held to the arc cosine's domain: an unnormalised w answers 0 or 2 pi.
      return putFloat(out, 2.0f * std::acos(w > 1.0f ? 1.0f : w < -1.0f ? -1.0f : w));
    case memberIndex("addRotation"):
      if (n != 2) break;
      argVector(a[0], v);
      Quat4f::rotateAxisAngle(*u, v, argFloat(a[1]));
      return ZY_OK;
    case memberIndex("setRotation"):
      // The second argument decides what the first one means: with a vector the pair goes to
      // setLookAt, otherwise it is an axis and an angle. Null is refused because its kind cannot
      // be asked.
      if (n != 2 || !a[1]) break;
      argVector(a[0], v);
      if (a[1]->kind() == VARIANT_VECTOR) {
        Vec3f up;
        argVector(a[1], up);
        Quat4f::setLookAt(*u, v, up);
      } else {
        Quat4f::setAxisAngle(*u, v, argFloat(a[1]));
      }
      return ZY_OK;
    case memberIndex("setIdentity"):
      if (n != 0) break;
      Quat4f::setIdentity(*u);
      return ZY_OK;
    case memberIndex("mult"):
      // One argument changes the receiver, by a quaternion product or, for any other kind, by a
      // number. Two arguments replace it with their product. None of the forms fills *out.
      if (n == 1) {
        if (!a[0]) break;
        if (a[0]->kind() == VARIANT_QUATERNION) {
          argQuaternion(a[0], p);
          Quat4f::postMultiply(*u, p);
        } else {
          Quat4f::scale(*u, argFloat(a[0]));
        }
        return ZY_OK;
      }
      if (n != 2) break;
      argQuaternion(a[0], p);
      argQuaternion(a[1], q);
      Quat4f::multiply(*u, p, q);
      return ZY_OK;
    case memberIndex("imult"):
      if (n != 1) break;
      argQuaternion(a[0], p);
      // The counterpart of mult with one quaternion, with the argument on the other side.
      // Quaternion products depend on order, so the two are not interchangeable.
      Quat4f::preMultiply(*u, p);
      return ZY_OK;
    case memberIndex("equal"):
      if (n != 1 && n != 2) break;
      argQuaternion(a[0], p);
      return putFloat(out, Quat4f::nearlyEqual(*u, p, n == 2 ? argFloat(a[1]) : defaultTolerance()) ? 1.0f : 0.0f);
    default: break;
  }
  return ZY_NOT_HANDLED;
}

// ---------------------------------------------------------------- collections

ZyResult collectionNatives(ZytVariantCollection* c, u32 member, u32 n, Variant* const* a, Variant** out) {
  // Searches from the front and answers a position counted from 1, leaving 0 to mean not found: in
  // 7, 9, 9 the value 9 gives 2.
  if (member != memberIndex("locate") || n != 1) return ZY_NOT_HANDLED;
  // A null argument answers 0 without a search, so it cannot be used to find an empty element.
  if (!a[0]) return putInteger(out, 0);
  VariantRef wanted;
  wanted.adopt(queryVariant(a[0]));
  const u32 count = c->count();
  for (u32 i = 0; i < count; ++i) {
    // Declared inside the loop so that each element's reference is dropped before the next one is
    // fetched.
    VariantRef element;
    c->getVariant(i, element.out());
    if (variantValuesEqual(wanted.get(), element.get())) return putInteger(out, (s32)(i + 1));
  }
  return putInteger(out, 0);
}

namespace {
// The comma expression exists to run the registration while statics are initialised; the bool only
// gives it something to initialise. The functions are listed by position, so their order has to
// match the fields that setNativeFamilies takes.
const bool s_registered = (setNativeFamilies({nativeLibrary, vectorNatives, quaternionNatives, collectionNatives}),
                           true);
}  // namespace

}  // namespace Zy
