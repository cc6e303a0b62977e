// Scopes: an area of interest, a target (a mover) and a depth in portal
// hops. While a scope lives the world keeps every cell within that many
// hops of the target's cell resident; its report tells the game when the
// scope's cells have become resident.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "residency/loadobj.h"
#include "utils/types.h"
#include "world/reslink.h"
#include "world/world.h"

class ZytScope : public ZytKnowable<ZytScope>, public World::ZytScope {
public:
  enum : u32 { TYPE_ID = 785 };

  // A new transient scope, registered with the world (which updates its
  // residency at the next tick); not registered (isRegistered) when the
  // world's list had no room.
  ZytScope(const ZytOIDRefBase& target, s32 depth);
  // The restore form and the registry's prototype: no target, not
  // registered.
  explicit ZytScope(const OID* id);
  // Leaves the world (which updates its residency at once) when
  // registered.
  ~ZytScope() override;

  u32 typeId() override { return TYPE_ID; }

  // Runs the world's residency update now, then queues the scope's report;
  // out of memory (nothing queued) without memory for the report.
  ZyResult process();
  // Adds the target's cell and every cell within the depth to the set.
  void collectCells(ZytCellSet& cells);

  // World::ZytScope
  ZytOIDRef<> target() override { return m_target; }
  // A negative depth counts as 0.
  u32 depth() override { return m_depth > 0 ? (u32)m_depth : 0u; }

  bool isRegistered() const { return m_registered != 0; }
  // The depth as given.
  s32 storedDepth() const { return m_depth; }

private:
  ZytScope(const ZytScope&) = delete;
  ZytScope& operator=(const ZytScope&) = delete;
  ZY_STORED_CLASS;

  ZytOIDRef<> m_target;
  s32 m_depth;
  u32 m_registered;  // runtime
};

// The scope report: once the residency update asks for nothing new, a
// residency message for the scope; until then it queues itself again
// behind the loads the update asked for.
class ZytScopeProcessObject : public ZytLoadObject {
public:
  enum : s32 { PRIORITY = 8 };

  // Sequence 0, priority 8, no owner; one count for the caller; null (out
  // of memory raised) without memory. Its message is made when it is
  // posted: without memory it tries again on later turns of the load
  // task, a bounded number of times.
  static ZytScopeProcessObject* create(const ZytOIDRefBase& scope);

  bool load() override;
  char traceLetter() override { return 'S'; }

private:
  explicit ZytScopeProcessObject(const ZytOIDRefBase& scope) : ZytLoadObject(0, PRIORITY, nullptr), m_scope(scope) {}

  ZytOIDRef<> m_scope;
};
