// Regions: geoms that are a volume of space, a box with the sphere around
// it. A new region only reports bounds events.
#pragma once

#include "api/apigeom.h"
#include "maths/bounds.h"

namespace Zy {

class Database;

// The codes Region's calls raise (and those of the geom calls):
// | call                         | codes                                              |
// | create                       | ZY_E_NAME_EXISTS the name is empty or taken;       |
// |                              | ZY_E_CREATE_FAILED the region cannot be made or    |
// |                              | stored                                             |
// | find, cast, Region(name)     | none (a null region)                               |
// | setBox, setCollideable       | ZY_E_NULL_HANDLE the handle names nothing          |
// |                              | loadable; ZY_E_WRONG_TYPE no region                |
class Region : public Geom {
public:
  Region() {}
  explicit Region(const char* name);

  static Region find(const char* name);
  static Region cast(const Object& object);
  static u32 typeId() { return TYPE_REGION; }
  // The box with its bounding sphere.
  static Region create(const char* name, const Box3f& box, const Database& database);
  // The sphere with its bounding box.
  static Region create(const char* name, const Sphere& sphere, const Database& database);

  ZyResult setBox(const Box3f& box) const;
  // Sets or clears both collidee and collider.
  ZyResult setCollideable(bool on) const;
};

}  // namespace Zy
