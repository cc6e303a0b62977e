#include "demo/creature.h"

#include <cmath>

const float halfTurn = 3.1415925f;

Vec3f forwardOf(const Quat4f& o) {
  return Vec3f{2 * (o.x * o.z + o.w * o.y), 2 * (o.y * o.z - o.w * o.x), 1 - 2 * (o.x * o.x + o.y * o.y)};
}

Vec3f upOf(const Quat4f& o) {
  return Vec3f{2 * (o.x * o.y - o.w * o.z), 1 - 2 * (o.x * o.x + o.z * o.z), 2 * (o.y * o.z + o.w * o.x)};
}

Vec3f sideOf(const Quat4f& o) {
  return Vec3f{1 - 2 * (o.y * o.y + o.z * o.z), 2 * (o.x * o.y + o.w * o.z), 2 * (o.x * o.z - o.w * o.y)};
}

Vec3f add(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3f scaled(const Vec3f& v, float s) { return Vec3f{v.x * s, v.y * s, v.z * s}; }

float lengthOf(const Vec3f& v) {
  const float l2 = Vec3f::dot(v, v);
  return l2 > 0.0f ? std::sqrt(l2) : 0.0f;
}

bool normalised(const Vec3f& v, Vec3f* out) {
  const float l = lengthOf(v);
  if (!(l > 0.0f) || !std::isfinite(l)) {
    *out = Vec3f{0, 0, 0};
    return false;
  }
  *out = scaled(v, 1.0f / l);
  return true;
}

Quat4f identityQuat() { return Quat4f{0, 0, 0, 1}; }

Quat4f product(const Quat4f& a, const Quat4f& b) {
  Quat4f out;
  Quat4f::multiply(out, a, b);
  return out;
}

Quat4f conj(const Quat4f& q) {
  Quat4f out;
  Quat4f::conjugate(out, q);
  return out;
}

Quat4f axisAngle(const Vec3f& axis, float angle) {
  Quat4f out;
  Quat4f::setAxisAngle(out, axis, angle);
  return out;
}

static bool finite(const Quat4f& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

bool lookAt(const Vec3f& direction, const Vec3f& up, Quat4f* out) {
  *out = identityQuat();
  if (!(lengthOf(direction) > 0.0f)) return false;
  Quat4f q;
  Quat4f::setLookAt(q, direction, up);
  if (!finite(q)) return false;
  *out = q;
  return true;
}

bool turnToward(const Quat4f& o, const Vec3f& direction, const Vec3f& up, Quat4f* rot) {
  Quat4f look;
  if (!lookAt(direction, up, &look)) {
    *rot = identityQuat();
    return false;
  }
  *rot = product(conj(o), look);
  return true;
}

ZoneFrame::ZoneFrame(const Zy::Group& mover) : zone(mover.zone()) {
  if (zone.isValid()) root = zone.root();
}
