// Lights: point lights, or spot lights when they have a cone. The setters
// check their values, keep the falloff coefficient and the kind in step
// and count every change, so that the render cache rebuilds its light.
#pragma once

#include "api/apigeom.h"
#include "maths/vec.h"

namespace Zy {

class Database;

class Light : public Geom {
public:
  Light() {}
  explicit Light(const char* name);

  static Light find(const char* name);
  static Light cast(const Object& object);
  static u32 typeId() { return TYPE_LIGHT; }
  static Light create(const char* name, const Database& database);

  // Zero while the light is disabled.
  Vec3f color() const;
  float radius() const;
  float intensityR() const;
  float intensityO() const;
  float minAngle() const;
  float maxAngle() const;
  ZyResult setColor(const Vec3f& color) const;
  // Values above 0 (past the tolerance) only.
  ZyResult setRadius(float radius) const;
  ZyResult setIntensityR(float intensity) const;
  ZyResult setIntensityO(float intensity) const;
  // Angles from 0 to pi (within the tolerance), in radians.
  ZyResult setMinAngle(float angle) const;
  ZyResult setMaxAngle(float angle) const;
};

}  // namespace Zy
