// Lights: point lights, or spot lights when they have a cone. The setters
// check their values, keep the falloff coefficient and the kind in step
// and count every change, so that the render cache rebuilds its light.
#pragma once

#include "api/apigeom.h"
#include "maths/vec.h"

namespace Zy {

class Database;

// The codes the calls raise:
// | call                          | codes                                                  |
// | create                        | 0x80040707 the name is empty or taken; 0x80040706 the  |
// |                               | light cannot be made or stored                         |
// | find, cast, Light(name)       | none (a null light)                                    |
// | color ... maxAngle (getters)  | 0x80040703 the handle names nothing loadable;          |
// |                               | 0x80040704 no light (they answer 0)                    |
// | setColor                      | 0x80040703; 0x80040704                                 |
// | setRadius, setIntensityR/O    | 0x80000003 not above 0 (checked first); 0x80040703;    |
// |                               | 0x80040704                                             |
// | setMinAngle, setMaxAngle      | 0x80040703; 0x80040704; 0x80000003 outside 0 to pi     |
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
