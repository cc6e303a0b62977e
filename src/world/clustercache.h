// The render caches of clusters: one shared by everything that places the
// cluster (a geom holder per geom, the parts to draw, bone matrices for
// skins in the cluster), and one per cluster instance that draws the
// shared one and then the instance's own geoms.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"
#include "world/body.h"
#include "world/geom.h"
#include "world/reslink.h"

class ZytCluster;
class ZytClusterInstance;
struct ZytClusterGeomList;

struct CacheClusterDrawPart {
  u32 transform;
  u8 geom;
};

// Counted holders of a geom list's visible geoms and the parts whose
// holders are loaded.
struct CacheClusterParts {
  Utils::Vector<World::GeomHolder*> holders;
  Utils::Vector<CacheClusterDrawPart> drawParts;

  ~CacheClusterParts() { clear(); }
  // False, nothing held, when a list found no memory.
  bool build(const ZytClusterGeomList& list, World::CacheManager* manager);
  void clear();
};

class CacheCluster : public CacheGeom {
public:
  // A maths-manager slot for each transform a skin takes a bone from: the
  // inverse bind matrix and the bone matrix of the current draw.
  struct BonePair {
    u16 bindSlot;
    u16 currentSlot;
  };

  CacheCluster(ZytCluster* cluster, World::CacheManager* manager);
  ~CacheCluster() override;

  // False when part of it found no memory (made again by the next draw).
  bool build(ZytCluster* cluster);
  // Draws every part for the body cache: under the instance's matrices
  // when it is a cluster instance, else under the cluster's own.
  bool render(CacheObject* user, u32 key, void* blend) override;
  void releaseUser(CacheObject*) override {}
  void prefetch(u32 argument);

  u32 holderCount() const { return m_parts.holders.count(); }
  World::GeomHolder* holder(u32 i) const { return m_parts.holders[i]; }
  u32 partCount() const { return m_parts.drawParts.count(); }
  const CacheClusterDrawPart& drawPart(u32 i) const { return m_parts.drawParts[i]; }
  u32 transformCount() const { return m_transformCount; }
  const BonePair* bonePairs() const { return m_bonePairs; }
  u16 transformSlot(u32 t) const { return t < m_transformSlots.count() ? m_transformSlots[t] : 0xFFFF; }
  // The slot that holds the identity, for bones without a transform.
  u16 identitySlot() const { return m_identitySlot; }

private:
  void freeBones();
  // The bone matrix slot of transform t + b, or the identity's.
  u16 boneSlot(u32 t, u32 b) const;

  CacheClusterParts m_parts;
  u32 m_transformCount;
  BonePair* m_bonePairs;
  Utils::Vector<u16> m_transformSlots;
  u16 m_identitySlot;
  bool m_whole;  // the last build found all the memory it asked for
};

class CacheClusterInstance : public CacheBody {
public:
  CacheClusterInstance(ZytClusterInstance* instance, World::CacheManager* manager);

  void build(ZytClusterInstance* instance);
  // The shared cluster cache under the instance's matrix, then the
  // instance's own geoms; the instance's matrix is popped when asked.
  void render(bool popAtEnd);

  u8 geomChanges() const { return m_geomChanges; }
  u32 partCount() const { return m_parts.drawParts.count(); }

private:
  u8 m_geomChanges;
  bool m_whole;  // the last build found all the memory it asked for
  CacheClusterParts m_parts;
};
