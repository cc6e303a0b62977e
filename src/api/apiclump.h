// Clumps: the groups of assets residency loads together, those of one
// zone or those needed when passing from one zone into another. Built by
// running the world's own loading over the zones reachable from a start
// zone and recording what each zone and passage loads.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"

namespace Zy {

class List;
class Zone;

// The codes the calls raise:
// | call                        | codes                                              |
// | cast                        | none                                               |
// | find                        | ZY_E_NULL_HANDLE the object names nothing (a null  |
// |                             | clump)                                             |
// | assets                      | ZY_E_INVALIDARG no clump (a null list)             |
// | knowledge, fromZone, toZone,| none (null handles, 0.0)                           |
// | loadStatistic               |                                                    |
// | build                       | ZY_E_NULL_HANDLE the zone names nothing loadable   |
// |                             | or ZY_E_WRONG_TYPE is no zone, then                |
// |                             | ZY_E_INVALIDARG (a null list)                      |
class Clump : public Object {
public:
  Clump() {}

  static Clump cast(const Object& object);
  static u32 typeId() { return TYPE_CLUMP; }
  // The clump that holds the object when entered from the zone (null: the
  // object's own zone), asked of the world's clump trees in registration
  // order; the object is required.
  static Clump find(const Zone& from, const Object& object);

  // The stored objects of the clump's entries, without those resident
  // through the zone it is entered from and ids no open database holds.
  List assets() const;
  Object knowledge() const;
  Zone fromZone() const;
  Zone toZone() const;
  // Of the clump's last load: 0 bytes read ahead, 1 total seconds, 2
  // seconds reading, 3 seconds restoring; 0 for any other kind or a clump
  // no tree holds.
  float loadStatistic(s32 kind) const;

  // Builds the clumps of the zones reachable from the zone (the world's
  // scopes are taken away meanwhile and put back); an empty list while a
  // build runs, a null list for a null zone.
  static List build(const Zone& zone);
};

}  // namespace Zy
