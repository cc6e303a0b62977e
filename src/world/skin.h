// Skins: meshes whose wedges carry (bone, weight) pairs, a fixed number of
// slots per wedge, for the display to deform by bone matrices.
#pragma once

#include "world/mesh.h"

// One slot of a wedge: weight 0.0 marks an empty slot.
struct ZytSkinWeight {
  s32 bone;
  float weight;

  ZytSkinWeight() : bone(0), weight(0.0f) {}
  ZytSkinWeight(s32 bone, float weight) : bone(bone), weight(weight) {}
};

class ZytSkin : public ZytMesh {
public:
  typedef ZytSkinWeight Weight;
  enum : u32 { TYPE_ID = 290 };

  // k slots per wedge.
  explicit ZytSkin(u32 influences);
  // The restore form: no weights, for the store to fill.
  explicit ZytSkin(const OID* id);
  ~ZytSkin() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytSkin>(); }
  // Only the weights are trimmed: the mesh is stored as it stands.
  void prepareSave(int flag) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  // Bone b gets weight x at wedge w: in the slot already holding b or the
  // first empty one. A weight of 0.0 changes nothing. ZY_E_INVALIDARG,
  // changing nothing, for a wedge beyond the pool, a skin without slots or
  // a wedge whose slots all hold other bones.
  ZyResult setWeight(u32 w, s32 b, float x);
  // 0.0 when absent.
  float getWeight(u32 w, s32 b) const;
  // The bone of slot s of wedge w; 0 past the weights.
  u32 getBone(u32 w, u32 s) const;
  // 1 + the largest bone over every slot of every wedge of the pool.
  u32 getBoneCount() const;

  u32 influences() const { return m_influences; }
  u32 weightCount() const { return m_weightCount; }

private:
  ZY_STORED_CLASS;

  u32 m_influences;
  u32 m_weightCount;
  Weight* m_weights;
  u32 m_weightRoom;
};
