// The load object that makes one stored object resident and then, by the
// object's class, queues loads of what it needs: a cell its root mover
// and environment, a mover its siblings, children and bodies, a body its
// geom, a geom its textures and parts, and any object the assets the
// knowledge base lists for it. The spread keeps the owner and priority,
// so one cancellation withdraws it all.
#pragma once

#include "kernel/store/oidref.h"
#include "residency/loadobj.h"
#include "utils/types.h"
#include "world/reslink.h"

class CacheManager;
class ZytBody;
class ZytClip;
class ZytPortalInstance;

class ZytSimpleLoadObject : public ZytLoadObject,
                            public World::ZytSimpleLoadObject,
                            public World::ZytCurrentLoad {
public:
  enum : u32 {
    // A body load also loads the body's geom and interns the body.
    LOAD_BODY_GEOM = 0x1,
    // The geom load a body load queued.
    FROM_BODY = 0x2,
    // Queued for an "assets" fact.
    FROM_ASSETS = 0x4,
    // Queued for a "loadAssets" fact.
    FROM_LOAD_ASSETS = 0x8,
  };

  // A new load with one count for the caller; the owner gains a count.
  // Null without memory.
  static ZytSimpleLoadObject* create(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                     const ZytOIDRefBase& reference, uintptr_t extra, u32 flags);

  bool isValid() override { return !m_reference.isNull(); }
  // True when the object had to be read from its volume.
  bool load() override;
  void unload() override;
  char traceLetter() override { return m_traceLetter; }

  // A new load like this one for another object (not queued), one count
  // for the caller.
  ZytSimpleLoadObject* clone(const ZytOIDRefBase& reference, uintptr_t extra);
  // Queues a load of the reference that sorts with this one (same
  // sequence); a null reference queues nothing.
  void queueDependency(const ZytOIDRefBase& reference);
  // The same behind everything queued at this priority so far.
  void queueDependencyLater(const ZytOIDRefBase& reference);

  // Gives a visible body whose geom is not a light its render cache in
  // the owner's client's cache manager; false (out of memory raised) when
  // the cache, or the record of its geom's dependents, found no memory.
  static bool internBody(ZytActivePathSeed* owner, ZytBody* body);
  // Lets the spreads without an owner walk again (the load task found its
  // queue empty).
  static void queueDrained();

  const ZytOIDRef<>& reference() const { return m_reference; }
  uintptr_t extra() const { return m_extra; }
  u32 loadFlags() const { return m_flags; }
  // The clump-recording mode of the flags: 4 for a body's geom, plus 8 for
  // an asset named by the knowledge base.
  u32 recordingMode() const;

  // World::ZytSimpleLoadObject
  void addRef() override { Utils::Countable::addRef(); }
  void release() override { Utils::releaseObject(this); }
  u32 priority() override { return (u32)m_priority; }
  void setPriority(u32 priority) override { m_priority = (s32)priority; }
  u32 flags() override { return m_flags; }

  // World::ZytCurrentLoad
  ZytOIDRef<> object() override { return m_reference; }
  ZytOIDRef<> owner() override;
  ZytOIDRef<> clumpDestination() override { return ZytOIDRef<>(); }

private:
  ZytSimpleLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner, const ZytOIDRefBase& reference,
                      uintptr_t extra, u32 flags);

  // The steps by class; walk: the object's references may be queued.
  void loadByClass(ZytStorableBase* object, bool walk);
  void loadGeom(ZytStorableBase* object, bool walk);
  void loadBody(ZytBody* body, bool walk);
  void loadTexture(ZytStorableBase* object, bool walk);
  void loadClumpStart(ZytStorableBase* clump);
  void queueKnowledgeAssets(const ZytOIDRefBase& object);
  void queueAssetLoad(const ZytOIDRefBase& reference, u32 flag);
  void queuePortalDestinations(ZytPortalInstance* portal);
  // Reads the clip's packets and pins each for the owner; false when a
  // pin found no memory.
  bool loadClipPackets(ZytClip* clip, const ZytOIDRefBase& pinned);
  // A pin refused memory: the load is queued again for a later turn, which
  // pins again and does nothing else (REPORT_TRIES turns in all, then the
  // loss is logged). True when queued.
  bool pinsOwed();
  bool pinAgain(ZytStorableBase* object);
  // Whether this load may queue the object's references: not when the
  // object was resident and this spread walked it already.
  bool mayWalk(bool wasLoaded);
  // The owner's client's cache manager, or null.
  CacheManager* clientManager() const;
  // The cache manager the extra word names while it is alive, or null.
  CacheManager* extraManager() const;
  void record(const ZytOIDRefBase& asset, u32 mode);

  ZytOIDRef<> m_reference;
  u32 m_flags;
  uintptr_t m_extra;
  char m_traceLetter;
  enum : u8 { PIN_OBJECT = 0x1, PIN_PACKETS = 0x2 };
  u8 m_pinsOwed;
};
