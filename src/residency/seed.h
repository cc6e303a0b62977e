// Active path seeds: one standing want that an object be resident for a
// residency client. Every load that serves the want carries the seed, so
// cancelling the seed turns every load of the spread still queued into an
// unload. The registry holds exactly the live seeds that are not
// cancelled, in creation order.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/object.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/reslink.h"

class CacheManager;
class ZytWorldClient;

// The objects a spread of loads has walked (queued the references of),
// each with the extra word of the load that walked it.
class ZytWalkedSet {
public:
  // True when the pair was not there (it is now).
  bool mark(const ZytOIDRefBase& object, uintptr_t extra);
  void clear() { m_walked.clear(); }
  u32 count() const { return m_walked.count(); }

private:
  struct Walked {
    ZytOIDRef<> object;
    uintptr_t extra;
  };
  Utils::Vector<Walked> m_walked;  // ordered by record, then extra
};

class ZytActivePathSeed : public Utils::Object, public World::ZytActivePathSeed {
public:
  // A new registered seed with a new id and one count for the caller; the
  // object (null allowed) is held while the seed lives. Null without memory.
  static ZytActivePathSeed* create(ZytStorableBase* object, ZytWorldClient* owner);
  // The same with the id and owner of an existing seed.
  static ZytActivePathSeed* createLike(ZytActivePathSeed* seed, ZytStorableBase* object);
  ~ZytActivePathSeed() override;

  // Leaves the registry (once) and marks the seed cancelled.
  void cancel();
  bool isCancelled() const { return m_cancelled != 0; }

  // The first registered seed that wants the instance (not counted).
  static ZytActivePathSeed* findForObject(const ZytStorableBase* object);
  static ZytActivePathSeed* findForRecord(const OIDInfo* record);
  static void cancelForObject(const ZytStorableBase* object);
  static void cancelForRecord(const OIDInfo* record);
  static void cancelForOwner(const ZytWorldClient* owner);
  static u32 getCount();
  // The seed at a registry position (tests and the statistics).
  static ZytActivePathSeed* registered(u32 index);
  // Cancels every seed and starts the ids at 0 again (tests).
  static void resetForTesting();

  ZytOIDRef<> getObjectRef() const;
  ZytStorableBase* object() const { return m_object.get(); }
  ZytWorldClient* owner() const { return m_owner; }
  // The owner's cache manager while it is a live render-cache manager,
  // else null.
  CacheManager* cacheManager() const;
  const ZytOIDRef<>& getPinnedRef() const { return m_pinned; }
  void setPinnedRef(const ZytOIDRefBase& reference) { m_pinned.assign(reference); }
  u32 seedId() const { return m_id; }

  // Notes that the loads of this seed have queued what the object refers
  // to (with this extra word); false when they already had. A spread that
  // comes back to an object (a cycle of assets, a looping mover chain)
  // therefore ends.
  bool markWalked(const ZytOIDRefBase& object, uintptr_t extra) { return m_walked.mark(object, extra); }

  // World::ZytActivePathSeed
  void addRef() override { Utils::Countable::addRef(); }
  void release() override { Utils::releaseObject(this); }
  u32 id() override { return m_id; }

private:
  ZytActivePathSeed(u32 id, ZytStorableBase* object, ZytWorldClient* owner);
  // A new registered seed with one count for the caller.
  static ZytActivePathSeed* make(u32 id, ZytStorableBase* object, ZytWorldClient* owner);
  ZytActivePathSeed(const ZytActivePathSeed&) = delete;
  ZytActivePathSeed& operator=(const ZytActivePathSeed&) = delete;

  u32 m_id;
  StorablePtr m_object;
  ZytWorldClient* m_owner;
  u32 m_cancelled;
  ZytOIDRef<> m_pinned;
  ZytWalkedSet m_walked;
};
