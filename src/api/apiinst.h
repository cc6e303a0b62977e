// Instances: a geom placed in the world under a group. Cameras, portal
// instances and the other placed kinds derive from them. Overlap queries
// list the instances whose world boxes meet one's own.
#pragma once

#include "api/apicaps.h"
#include "api/apigeom.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/oidref.h"
#include "maths/bounds.h"

class ZytBody;
class ZytCell;
class ZytList;
struct NBTreeItem;

namespace Zy {

class Database;
class Group;
class List;

// The codes the calls raise (and those of the capability calls; a refused
// geom, group, filter or shader: ZY_E_NULL_HANDLE when it cannot be loaded,
// ZY_E_WRONG_TYPE another type):
// | call                        | codes                                              |
// | create                      | a refused or null geom or group; ZY_E_NAME_EXISTS  |
// |                             | the name is empty or taken; ZY_E_CREATE_FAILED the |
// |                             | instance cannot be made or stored                  |
// | find, cast, Instance(name)  | none (a null instance)                             |
// | group, geom, box, resetBox, | ZY_E_NULL_HANDLE the handle names nothing          |
// | overlapping, contacts,      | loadable; ZY_E_WRONG_TYPE no instance (null        |
// | inScope                     | handles, zeros, an empty list, false)              |
// | setGroup                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused or    |
// |                             | null group                                         |
// | setOverride, removeOverride | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused       |
// |                             | shader or replacement (null: every shader, no      |
// |                             | replacement)                                       |
// | clearOverrides              | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                  |
class Instance : public Capabilities<ZytBody> {
public:
  Instance() {}
  explicit Instance(const char* name);

  static Instance find(const char* name);
  static Instance cast(const Object& object);
  static u32 typeId() { return TYPE_INSTANCE; }
  // The geom and the group are required.
  static Instance create(const char* name, const Geom& geom, const Group& group, const Database& database);

  Group group() const;
  // Moves the instance to the end of the group's instances.
  ZyResult setGroup(const Group& group) const;
  Geom geom() const;
  // The local box, in the group's frame.
  Box3f box() const;
  // The local box becomes the geom's bounds again.
  void resetBox() const;

  // The instances of the active zone whose world boxes overlap this one's
  // (itself included), each once; with a filter concept only those whose
  // concept is a kind of it. Empty while the group is not loaded or its
  // zone is not active.
  List overlapping(const Object& filter = Object()) const;
  // The instances in bounds contact with this one.
  List contacts() const;
  // Whether the group is loaded and its zone active; nothing is loaded.
  bool inScope() const;

  // Draws the shader's elements with the replacement (a null shader: every
  // shader that has no pair of its own).
  ZyResult setOverride(const Shader& shader, const Shader& replacement) const;
  ZyResult removeOverride(const Shader& shader) const;
  ZyResult clearOverrides() const;
};

// The query record of the box searches of the spatial index: the box in
// world space, the list the finds go to, a class concept that filters
// them (null for none).
struct BoxQuery {
  Box3f box;
  ZytList* list;
  ZytOIDRef<> filter;
  bool outOfMemory = false;  // a find could not be listed: the search stopped
};

// The collector of the box searches: appends the item's instance when its
// world box, computed afresh, overlaps the query box and it passes the
// filter; it is never appended twice. Continues (answers 1) unless a find
// cannot be listed.
int collectBodyInBox(const NBTreeItem& item, void* query);
// Runs the collector over the zone's index.
void queryZoneBox(ZytCell* zone, BoxQuery& query);
// The query's list, or the null list (out of memory raised) when a find
// could not be listed.
List listOfQuery(const List& list, const BoxQuery& query);

}  // namespace Zy
