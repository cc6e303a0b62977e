// Cells: the partitions of the world. A cell owns a root mover, under
// which every mover and body of the cell hangs, and names its environment;
// at run time it keeps a body index and the pending lists that drive the
// frame step of what moves.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "world/nbody.h"
#include "world/pending.h"
#include "world/rayhit.h"
#include "world/reslink.h"

class ZytBody;
class ZytMover;
class ZytPortalInstance;

class ZytCell : public ZytKnowable<ZytCell> {
public:
  enum : u32 { TYPE_ID = 355 };
  typedef ZytCellPendingLists PendingLists;

  // A new cell with its transient state and a new root mover.
  ZytCell();
  // The restore form: the transient state comes with onLoaded.
  explicit ZytCell(const OID* id);
  ~ZytCell() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;
  void purge() override;

  void setEnvironment(const ZytOIDRefBase& environment);

  // The frame step: registers the mover tree once, then steps the movers
  // and bodies queued for this frame.
  void update(float seconds);
  void addPendingMover(u16 parentHandle, ZytStorableBase* object);
  void clearPendingLists();
  void render(World::CacheManager* manager);
  // The ray query over the cell; with detail 0x5 a hit portal instance
  // carries the ray on into the cell behind it.
  bool query(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit);
  // Every body of the index (an inactive cell first gets one step of 0
  // seconds, and its pending lists are emptied); false (out of memory) when
  // the list was cut short.
  bool collectBodies(ZytBodyPtrList& out);
  // The box of the index's bodies, after collectBodies's step of an
  // inactive cell.
  void getBounds(Box3f& out);
  bool isActive();
  const ZytBodyPtrList& getPortalInstances() const;

  // What became of a body's own entry when its index wanted memory.
  enum IndexMove : u32 {
    INDEX_MOVED,      // done (or refused for another reason, as before)
    INDEX_KEPT_OLD,   // nothing changed: the old entry stays
    INDEX_LEFT_ONLY,  // the old cell's entry went, the new one was not made
    INDEX_PORTALS_OWED,  // moved; an entry behind a portal was not made
  };
  // Keeps a body's entries in the indexes of its cells and of the cells
  // behind the portals it touches.
  static IndexMove updateBodyInIndexes(ZytBody* body, const Box3f* oldBox, const Box3f* newBox, ZytCell* oldCell,
                                       ZytCell* newCell, bool propagate);
  // False when an entry or a move behind a portal found no memory: the
  // body then has no entry there (its old one taken out needing none).
  static bool propagateThroughPortals(ZytBody* body, const ZytBodyPtrList& portals, const Box3f* oldBox,
                                      const Box3f* newBox, bool propagate);
  static bool propagateThroughPortal(ZytBody* body, ZytPortalInstance* portal, const Box3f* oldBox,
                                     const Box3f* newBox, bool propagate);
  // Makes the body's entries behind the portals that its box touches in the
  // cell where they are missing (deeper: on behind the portals of each cell
  // so reached, as far as the box lies in their regions); false when one
  // found no memory.
  static bool enterThroughPortals(ZytBody* body, ZytCell* cell, const Box3f& box, bool propagate, bool deeper);
  // Registers or removes a portal instance's box as a region of this index
  // leading to the neighbour.
  void updatePortalRegion(const Box3f* oldBox, const Box3f* newBox, const ZytOIDRefBase& neighbour);

  const ZytOIDRef<>& rootMover() const { return m_rootMover; }
  const ZytOIDRef<>& environment() const { return m_environment; }
  NBody* index() const { return m_index; }
  PendingLists* pending() const { return m_pending; }

  // How many portal hops a ray query continues through at most.
  enum : u32 { MAX_RAY_HOPS = 16 };

private:
  ZytCell(const ZytCell&) = delete;
  ZytCell& operator=(const ZytCell&) = delete;
  ZY_STORED_CLASS;

  // The cells a deeper walk has met (a fixed list: the walk needs no
  // memory of its own); a walk goes no further than MAX_REACHED cells.
  enum : u32 { MAX_REACHED = 16 };
  struct Reached {
    const ZytCell* cells[MAX_REACHED];
    u32 count = 0;
    // False when the cell was met before or the list is full.
    bool take(const ZytCell* cell);
    bool has(const ZytCell* cell) const;
  };
  static bool enterBehindPortal(ZytBody* body, ZytPortalInstance* portal, const Box3f& box, Reached& reached);

  void createTransient();
  bool queryHops(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit, u32 hops);

  ZytOIDRef<> m_rootMover;
  ZytOIDRef<> m_environment;
  NBody* m_index;           // runtime
  PendingLists* m_pending;  // runtime
};
