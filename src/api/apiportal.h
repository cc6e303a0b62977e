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
// | create                     | ZY_E_NAME_EXISTS the name is empty or taken;         |
// |                            | ZY_E_CREATE_FAILED the portal cannot be made or      |
// |                            | stored                                               |
// | find, cast, Portal(name)   | none (a null portal)                                 |
// | normal, vertexCount        | ZY_E_NULL_HANDLE the handle names nothing loadable;  |
// |                            | ZY_E_WRONG_TYPE no portal; ZY_E_INVALIDARG no        |
// |                            | polygon (zeros)                                      |
// | getVertices                | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG   |
// |                            | no polygon, a null or too small array                |
// | setPolygon                 | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG   |
// |                            | fewer than 3 vertices, a null array, or no area;     |
// |                            | ZY_E_OUTOFMEMORY no memory                           |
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
  // for capacity of them; a smaller array is refused with ZY_E_INVALIDARG.
  ZyResult getVertices(Vec3f* vertices, u32 capacity) const;
  // Orders the vertices around their centre, winds them counter-clockwise
  // seen from the normal's side and keeps the plane through the first
  // vertex; fewer than 3 vertices or no area is refused.
  ZyResult setPolygon(u32 count, const Vec3f* vertices, const Vec3f& normal) const;
};

// The codes PortalInstance's calls raise (and those of the instance calls):
// | call                        | codes                                               |
// | create                      | for the group or the portal (in that order)         |
// |                             | ZY_E_NULL_HANDLE null or not loadable,              |
// |                             | ZY_E_WRONG_TYPE another type; ZY_E_NAME_EXISTS the  |
// |                             | name is empty or taken; ZY_E_CREATE_FAILED the      |
// |                             | instance cannot be made or stored                   |
// | find, cast,                 | none (a null portal instance)                       |
// | PortalInstance(name)        |                                                     |
// | neighbour, neighbourName,   | ZY_E_NULL_HANDLE the handle names nothing loadable; |
// | active, loadThrough         | ZY_E_WRONG_TYPE no portal instance (null, "",       |
// |                             | false)                                              |
// | setNeighbour                | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; for the          |
// |                             | neighbour ZY_E_NULL_HANDLE not loadable,            |
// |                             | ZY_E_WRONG_TYPE another type                        |
// | setNeighbourName, setActive,| ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                   |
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
