// Portals and portal instances. A portal is a geom whose shape is one
// convex polygon; a portal instance places it in a zone and names its
// neighbour, the portal instance on the other side, by reference or by
// name (found through the knowledge base the first time it is followed).
#pragma once

#include "api/apigeom.h"
#include "api/apiinst.h"
#include "api/apistring.h"
#include "maths/vec.h"

namespace Zy {

class Database;
class Group;

// The codes Portal's calls raise (and those of the geom calls):
// | call                       | codes                                                |
// | create                     | 0x80040707 the name is empty or taken; 0x80040706    |
// |                            | the portal cannot be made or stored                  |
// | find, cast, Portal(name)   | none (a null portal)                                 |
// | normal, vertexCount        | 0x80040703 the handle names nothing loadable;        |
// |                            | 0x80040704 no portal; 0x80000003 no polygon (zeros)  |
// | getVertices                | 0x80040703; 0x80040704; 0x80000003 no polygon, a     |
// |                            | null or too small array                              |
// | setPolygon                 | 0x80040703; 0x80040704; 0x80000003 fewer than 3      |
// |                            | vertices, a null array, or no area; 0x80000002 no    |
// |                            | memory                                               |
class Portal : public Geom {
public:
  Portal() {}
  explicit Portal(const char* name);

  static Portal find(const char* name);
  static Portal cast(const Object& object);
  static u32 typeId() { return TYPE_PORTAL; }
  static Portal create(const char* name, const Database& database);

  // The polygon's normal, exactly as given.
  Vec3f normal() const;
  u32 vertexCount() const;
  // Copies the vertices, in the stored loop order, into an array of room
  // for capacity of them; a smaller array is refused with 0x80000003.
  ZyResult getVertices(Vec3f* vertices, u32 capacity) const;
  // Orders the vertices around their centre, winds them counter-clockwise
  // seen from the normal's side and keeps the plane through the first
  // vertex; fewer than 3 vertices or no area is refused.
  ZyResult setPolygon(u32 count, const Vec3f* vertices, const Vec3f& normal) const;
};

// The codes PortalInstance's calls raise (and those of the instance calls):
// | call                        | codes                                               |
// | create                      | for the group or the portal (in that order)         |
// |                             | 0x80040703 null or not loadable, 0x80040704 another |
// |                             | type; 0x80040707 the name is empty or taken;        |
// |                             | 0x80040706 the instance cannot be made or stored    |
// | find, cast,                 | none (a null portal instance)                       |
// | PortalInstance(name)        |                                                     |
// | neighbour, neighbourName,   | 0x80040703 the handle names nothing loadable;       |
// | active, loadThrough         | 0x80040704 no portal instance (null, "", false)     |
// | setNeighbour                | 0x80040703; 0x80040704; for the neighbour           |
// |                             | 0x80040703 not loadable, 0x80040704 another type    |
// | setNeighbourName, setActive,| 0x80040703; 0x80040704                              |
// | setLoadThrough              |                                                     |
class PortalInstance : public Instance {
public:
  PortalInstance() {}
  explicit PortalInstance(const char* name);

  static PortalInstance find(const char* name);
  static PortalInstance cast(const Object& object);
  static u32 typeId() { return TYPE_PORTAL_INSTANCE; }
  // The group and the portal are required.
  static PortalInstance create(const char* name, const Portal& portal, const Group& group,
                               const Database& database);

  // The neighbour, looked up by name when only the name is set.
  PortalInstance neighbour() const;
  // A null neighbour unlinks.
  ZyResult setNeighbour(const PortalInstance& neighbour) const;
  ZyResult setNeighbourName(const char* name) const;
  // The linked neighbour's name, or the name the link was given.
  String neighbourName() const;
  // Whether groups cross through it.
  bool active() const;
  ZyResult setActive(bool on) const;
  // Whether residency looks through it; a change re-evaluates the scopes
  // at once.
  bool loadThrough() const;
  ZyResult setLoadThrough(bool on) const;
};

}  // namespace Zy
