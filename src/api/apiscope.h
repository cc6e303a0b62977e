// Scopes: areas of interest that keep part of the world resident: the zone
// of a target group and the zones within a number of portal hops of it.
// Processing a scope asks the world to bring its zones in now and tells a
// residency listener when they are resident.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "queue/listeners.h"

namespace Zy {

class List;

// The codes the calls raise:
// | call          | codes                                                             |
// | create        | ZY_E_NULL_HANDLE the target names nothing loadable;               |
// |               | ZY_E_WRONG_TYPE no group; ZY_E_OUTOFMEMORY no memory (a null      |
// |               | scope)                                                            |
// | cast, cells   | none (a null scope, a null list)                                  |
// | target, depth | ZY_E_NULL_HANDLE the handle names nothing loadable;               |
// |               | ZY_E_WRONG_TYPE no scope (a null object, 0)                       |
// | process       | ZY_E_NULL_HANDLE no scope (of any kind)                           |
class Scope : public Object {
public:
  Scope() {}

  // The target must be a group (ZY_E_NULL_HANDLE for none, ZY_E_WRONG_TYPE for
  // another kind); the scope is transient and registers with the world.
  static Scope create(const Object& target, s32 depth);
  static Scope cast(const Object& object);
  static u32 typeId() { return TYPE_SCOPE; }

  Object target() const;
  s32 depth() const;
  // The zones the scope reaches, the target's first, then breadth first
  // through open portal instances; a null list for a null scope.
  List cells() const;
  // Runs the world's scope update and queues the scope's report; the
  // listener (not owned, may be null) hears when the zones are resident.
  ZyResult process(ResidencyListener* listener) const;
};

}  // namespace Zy
