// Vector helpers of the creatures and the ring of feeler directions.
#pragma once

#include "game/entity/comref.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/vector.h"

// a + (b - a) t per component.
Vec3f lerp(const Vec3f& a, const Vec3f& b, float t);

// The shortest rotation taking direction a onto direction b; opposite
// directions turn half a turn about an axis perpendicular to a.
Quat4f rotationBetween(const Vec3f& a, const Vec3f& b);

// count directions evenly spread on a cone of the full opening angle.
class ConeRing {
public:
  ConeRing() : m_angle(0.0f), m_length(0.0f) {}
  ConeRing(u32 count, float angle, float length);

  // Spreads the directions around the rotation's +Z axis, each half the
  // angle away from it.
  void orient(const Quat4f& rotation);

  float angle() const { return m_angle; }
  float length() const { return m_length; }
  u32 count() const { return m_directions.count(); }
  const Vec3f& direction(u32 i) const { return m_directions[i]; }

private:
  float m_angle;
  float m_length;
  Utils::Vector<Vec3f> m_directions;
};

// Appends the element (a reference of its own) unless already present;
// whether it was appended (false too without memory).
template <class T>
bool addUnique(Utils::Vector<Zy::ComRef<T>>& vector, T* element) {
  for (const Zy::ComRef<T>& e : vector)
    if (e.get() == element) return false;
  return vector.append(Zy::ComRef<T>(element)) >= 0;
}

// Removes the first entry holding the element.
template <class T>
bool removeIfPresent(Utils::Vector<Zy::ComRef<T>>& vector, T* element) {
  for (u32 i = 0; i < vector.count(); ++i) {
    if (vector[i].get() == element) {
      vector.removeAt(i);
      return true;
    }
  }
  return false;
}
