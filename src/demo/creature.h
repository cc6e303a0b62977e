// What the creatures share: their zone frame (positions and orientations
// relative to the root group of the zone their mover is in), the axes of an
// orientation, and guarded look-at turns that never write a NaN.
#pragma once

#include "api/apigroup.h"
#include "api/apizone.h"
#include "maths/quat.h"
#include "maths/vec.h"

// The half turn of the models and of the badtract's camera about the up
// axis: the single-precision value one step below pi.
extern const float halfTurn;

// The axes of an orientation: the unit z, y and x axes rotated by it.
Vec3f forwardOf(const Quat4f& o);
Vec3f upOf(const Quat4f& o);
Vec3f sideOf(const Quat4f& o);

Vec3f add(const Vec3f& a, const Vec3f& b);
Vec3f sub(const Vec3f& a, const Vec3f& b);
Vec3f scaled(const Vec3f& v, float s);
float lengthOf(const Vec3f& v);
// v / |v|; false (out zero) for a zero or non-finite length.
bool normalised(const Vec3f& v, Vec3f* out);
Quat4f identityQuat();
Quat4f product(const Quat4f& a, const Quat4f& b);
Quat4f conj(const Quat4f& q);
Quat4f axisAngle(const Vec3f& axis, float angle);
// The turn conj(o) x lookAt(direction, up) that makes o look along the
// direction; false (identity) when the direction has no length or the
// look-at is degenerate, so that no NaN reaches the world.
bool turnToward(const Quat4f& o, const Vec3f& direction, const Vec3f& up, Quat4f* rot);
// lookAt(direction, up), or false when degenerate.
bool lookAt(const Vec3f& direction, const Vec3f& up, Quat4f* out);

// A mover's place in its zone frame; valid() false when it is in no zone.
struct ZoneFrame {
  Zy::Zone zone;
  Zy::Group root;

  explicit ZoneFrame(const Zy::Group& mover);
  bool valid() const { return zone.isValid(); }
  Vec3f position(const Zy::Group& group) const { return group.position(root); }
  Quat4f orientation(const Zy::Group& group) const { return group.orientation(root); }
};
