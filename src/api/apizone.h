// Zones: the cells of the world, each with its root group (the zone's
// world frame), its environment and its spatial index. Ray queries answer
// the nearest or the first hit along a ray, optionally continuing through
// portals; box queries list the instances whose boxes overlap a box.
#pragma once

#include "api/apigeom.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/bounds.h"
#include "maths/vec.h"

namespace Zy {

class Database;
class Group;
class List;

// The hit record of the ray queries; all but hit are written only on a
// hit.
struct ZoneHit {
  u32 hit;
  Object instance;  // with flag 0x2
  Vec3f point;      // world coordinates
  Vec3f normal;     // in world axes with flag 0x4 or 0x8
  float t;          // point = origin + t x direction
  Object surface;
  u32 tag;

  ZoneHit() : hit(0), point{0, 0, 0}, normal{0, 0, 0}, t(0), tag(0) {}
};

// The codes the calls raise:
// | call                       | codes                                                |
// | create                     | ZY_E_NAME_EXISTS the name (or "<name>_root") is      |
// |                            | empty or taken; ZY_E_CREATE_FAILED the zone cannot   |
// |                            | be made or stored                                    |
// | find, cast, Zone(name)     | none (a null zone)                                   |
// | root, environment, box,    | ZY_E_NULL_HANDLE the handle names nothing loadable;  |
// | instancesInBox             | ZY_E_WRONG_TYPE no zone (null handles, zeros, an     |
// |                            | empty list)                                          |
// | setEnvironment             | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; for the           |
// |                            | environment ZY_E_NULL_HANDLE it cannot be loaded,    |
// |                            | ZY_E_WRONG_TYPE another type (null: none)            |
// | intersect, intersectAny    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (false, no hit);   |
// |                            | an excluded handle that is no group raises           |
// |                            | ZY_E_WRONG_TYPE and excludes nothing                 |
class Zone : public Object {
public:
  // Flags of the ray queries.
  enum : u32 { THROUGH_PORTALS = 0x1, RETURN_INSTANCE = 0x2, NORMAL_CORNER = 0x4, NORMAL_FACE = 0x8 };
  // Flag of the box queries: spread through the portal instances found.
  enum : u32 { SPREAD_THROUGH_PORTALS = 0x1 };

  Zone() {}
  explicit Zone(const char* name);

  static Zone find(const char* name);
  static Zone cast(const Object& object);
  static u32 typeId() { return TYPE_CELL; }
  // A new zone with its root group, named "<name>_root".
  static Zone create(const char* name, const Database& database);

  Group root() const;
  Environment environment() const;
  ZyResult setEnvironment(const Environment& environment) const;
  // The box around the instances of its index; zeros when it has none.
  Box3f box() const;

  // True when the zone resolves; hit.hit tells whether anything was hit
  // within maxT.
  bool intersect(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded, ZoneHit& hit,
                 float maxT) const;
  bool intersectAny(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded, ZoneHit& hit,
                    float maxT) const;
  ZoneHit intersect(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded,
                    float maxT) const;
  ZoneHit intersectAny(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded,
                       float maxT) const;
  // The instances whose world boxes overlap the box (world coordinates),
  // each once.
  List instancesInBox(const Box3f& box, u32 flags, const Object& filter = Object()) const;
};

}  // namespace Zy
