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
// | create                        | ZY_E_NAME_EXISTS the name is empty or taken;           |
// |                               | ZY_E_CREATE_FAILED the light cannot be made or stored  |
// | find, cast, Light(name)       | none (a null light)                                    |
// | color ... maxAngle (getters)  | ZY_E_NULL_HANDLE the handle names nothing loadable;    |
// |                               | ZY_E_WRONG_TYPE no light (they answer 0)               |
// | setColor                      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                      |
// | setRadius, setIntensityR/O    | ZY_E_INVALIDARG not above 0 (checked first);           |
// |                               | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                      |
// | setMinAngle, setMaxAngle      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG     |
// |                               | outside 0 to pi                                        |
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
