// Wedges and the wedge allocator: the corner records of meshes and skins
// and the two pools they index, positions and wedges. Adding a position or
// a wedge welds it to an equal one already there (within 0.001); both
// pools keep 8-bit reference counts and free lists threaded through the
// freed slots, and slot 0 of each is reserved.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/vector.h"

// One corner: a position index and the attributes that may differ where
// faces meet at that position.
struct ZytWedge {
  u16 position;
  Vec3f normal;
  u32 colour;  // packed, the renderer's layout
  float u, v;

  ZytWedge() : colour(0) {}
  ZytWedge(u16 position, const Vec3f& normal, u32 colour, float u, float v)
      : position(position), normal(normal), colour(colour), u(u), v(v) {}
};

class ZytWeldIndex;

class ZytWedgeAllocator {
public:
  // The answer of a refused add: the pool is full, memory ran out, or the
  // wedge names no position of the pool.
  enum : u32 { NONE = 0xFFFFFFFFu, MAX_SLOTS = 0x10000 };

  // Empty pools with the reserved slot 0 of each (counted once).
  ZytWedgeAllocator();
  // The restore form: no pools at all, for the store to fill.
  explicit ZytWedgeAllocator(const OID*);
  ~ZytWedgeAllocator();

  u32 addPosition(const Vec3f& p);
  // Overwrites a position unsnapped; false for a slot that is free or not
  // in the pool.
  bool setPosition(u32 index, const Vec3f& p);
  // False at 255 references and for a free slot or one not in the pool.
  bool referencePosition(u32 index);
  // False, changing nothing, for a free slot, one not in the pool, or the
  // last count of slot 0.
  bool releasePosition(u32 index);
  bool findPosition(const Vec3f& p, u32* index);

  u32 allocWedge(const ZytWedge& w);
  bool setWedge(u32 index, const ZytWedge& w);
  bool referenceWedge(u32 index);
  bool releaseWedge(u32 index);
  bool findWedge(const ZytWedge& w, u32* index);
  bool isWedgeFree(u32 index) const;
  bool isPositionFree(u32 index) const;

  // Exactly as much room as the pools hold.
  void compact();
  // Whether restored pools can be read: a pool with slots has its arrays.
  bool isSound() const;

  u32 positionCount() const { return m_positionCount; }
  u32 wedgeCount() const { return m_wedgeCount; }
  const Vec3f& position(u32 i) const { return m_positions[i]; }
  const ZytWedge& wedge(u32 i) const { return m_wedges[i]; }
  u8 positionRefs(u32 i) const { return m_positionRefs[i]; }
  u8 wedgeRefs(u32 i) const { return m_wedgeRefs[i]; }
  u32 freePositionHead() const { return m_freePosition; }
  u32 freeWedgeHead() const { return m_freeWedge; }
  // The slot after a free one on its list.
  u32 nextFreePosition(u32 index) const;
  u32 nextFreeWedge(u32 index) const { return m_wedges[index].position; }
  const Box3f& bounds() const { return m_bounds; }

  // A weld index's slots in key order; false when it is not built or (out
  // of memory) the list was cut short.
  bool positionIndexSlots(Utils::Vector<u32>& out) const;
  bool wedgeIndexSlots(Utils::Vector<u32>& out) const;

  // A coordinate on the grid positions are snapped to.
  static float snap(float c);
  // The weld orderings: negative, 0 (equal within the tolerance) or
  // positive.
  static int comparePositions(const Vec3f& a, const Vec3f& b);
  static int compareWedges(const ZytWedge& a, const ZytWedge& b);

private:
  ZytWedgeAllocator(const ZytWedgeAllocator&) = delete;
  ZytWedgeAllocator& operator=(const ZytWedgeAllocator&) = delete;
  ZY_STORED_CLASS;

  friend class ZytWeldIndex;

  bool growPositions();
  bool growWedges();
  // The two pools work alike; these run the one selected.
  u32 linkOf(bool wedges, u32 slot) const;
  u32 takeSlot(bool wedges);
  bool reference(bool wedges, u32 index);
  bool release(bool wedges, u32 index);
  bool find(bool wedges, const void* value, u32* index);
  template <typename T>
  u32 weldOrTake(bool wedges, T*& items, const T& value, bool* taken);
  template <typename T>
  bool overwrite(bool wedges, T* items, u32 index, const T& value);
  bool onFreeList(u32 head, u32 index, bool wedges) const;
  ZytWeldIndex* weldIndex(bool wedges);
  ZytWeldIndex* positionIndex();
  ZytWeldIndex* wedgeIndex();

  // Stored with the owning mesh; the rooms and weld indexes are runtime
  // state (the indexes are rebuilt on demand after a restore).
  u32 m_positionCount;
  Vec3f* m_positions;
  u8* m_positionRefs;
  u32 m_positionRoom;
  u32 m_freePosition;
  u32 m_wedgeCount;
  ZytWedge* m_wedges;
  u8* m_wedgeRefs;
  u32 m_wedgeRoom;
  u32 m_freeWedge;
  Box3f m_bounds;
  ZytWeldIndex* m_wedgeIndex;
  ZytWeldIndex* m_positionIndex;
};
