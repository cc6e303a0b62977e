// Transitions: geoms that stand for an ordered list of other geoms and show
// one of them per placed instance, blending over a fixed time when the
// shown one changes. Their instances carry the position they show; their
// render cache keeps, per body cache, what is shown and what it changes to.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "utils/int64.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/body.h"
#include "world/geom.h"

class ZytTransition : public ZytGeom {
public:
  enum : u32 { TYPE_ID = 310 };

  // An empty list; caps 0x7E; changes switch at once.
  ZytTransition();
  explicit ZytTransition(const OID* id);
  ~ZytTransition() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytTransition>(); }

  // The list grows to reach the position (new entries null); the geom at
  // position 0 gives the transition its capability word.
  ZyResult setTarget(u32 position, const ZytOIDRefBase& geom);
  u32 targetCount() const { return m_geomCount; }
  const ZytOIDRef<>& target(u32 position) const;
  float transitionTime() const { return m_transitionTime; }
  void setTransitionTime(float seconds);

  // Hit-tested as the geom at position 0.
  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) override;
  bool overlapsShape(const Sphere& sphere, u32 extra) override;
  void queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  // The last geom's bounds; all zeros without geoms.
  void getBounds(Box3f& out) override;
  void setEnabled(bool disabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

protected:
  // The geom at a position, loaded; null when it is not there.
  ZytGeom* loadTarget(u32 position, StorablePtr& hold);

private:
  ZytTransition(const ZytTransition&) = delete;
  ZytTransition& operator=(const ZytTransition&) = delete;
  ZY_STORED_CLASS;

  u32 m_geomCount;
  ZytOIDRef<>* m_geoms;
  u32 m_geomRoom;
  float m_transitionTime;
  bool m_busy;  // runtime: a list that leads back here is not followed again
};

class ZytTransitionInstance : public ZytBody {
public:
  enum : u32 { TYPE_ID = 2265 };

  ZytTransitionInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& transition);
  explicit ZytTransitionInstance(const OID* id);

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytTransitionInstance>(); }

  // Shows the geom at the position (blending when the cache exists).
  void setPosition(u32 position);
  u32 position() const { return m_position; }

  void requestResident(World::CacheManager* manager, bool cull) override;
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

private:
  ZY_STORED_CLASS;
  // The body cache's transition cache learns the position.
  void updateCacheState();

  u32 m_position;
};

// The blend a holder draws a geom with: {factor, depth-write-off flag}.
struct ZytBlend {
  float factor;
  u32 depthWriteOff;
};

class CacheTransition : public CacheGeom {
public:
  CacheTransition(World::CacheManager* manager, ZytTransition* transition);
  ~CacheTransition() override;

  // The body cache's state moves towards position p.
  void setState(CacheObject* bodyCache, u32 key, u32 p);
  bool render(CacheObject* user, u32 key, void* blend) override;
  // Forgets the body cache's state.
  void releaseUser(CacheObject* user) override;

  struct State {
    CacheObject* bodyCache;
    u32 key;
    Utils::TimeValue startTime;
    u16 currentPosition;
    u16 targetPosition;
    bool operator==(const State& o) const { return bodyCache == o.bodyCache && key == o.key; }
  };
  // Null when the body cache has none.
  const State* findState(CacheObject* bodyCache, u32 key) const;
  u32 holderCount() const { return m_holders.count(); }
  World::GeomHolder* holder(u32 i) const { return m_holders[i]; }
  float transitionTime() const { return m_transitionTime; }

protected:
  State* stateOf(CacheObject* bodyCache, u32 key);
  // The holders made again when the last try found no memory.
  void ensureHolders();

private:
  bool renderHolder(u32 position, CacheObject* user, u32 key, void* blend, bool request);
  // A counted holder for each target; false, none held, when the list
  // found no memory (made again by the next draw).
  bool makeHolders(ZytTransition* transition);

  float m_transitionTime;
  bool m_whole = false;  // the holders are all listed
  Utils::Vector<World::GeomHolder*> m_holders;  // counted; null for empty positions
  Utils::Vector<State> m_states;               // by body cache and key
};
