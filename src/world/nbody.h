// The body index of a cell: the loose world boxes of the cell's bodies in
// a box tree, its portal instances and microphones, and the pairs of
// bodies that start or stop overlapping as bodies move (they drive light
// contacts, hearing and the world's intersection test pairs). It answers
// box, ray and view-volume queries.
#pragma once

#include "maths/bounds.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/nbtree.h"
#include "world/rayhit.h"
#include "world/reslink.h"

class ZytBody;
class ZytCell;
class ZytMover;

typedef Utils::Vector<StorablePtr> ZytBodyPtrList;

class NBody {
public:
  enum : u32 { REBUILD_REQUESTED = 0x1, REBUILD_AFTER = 201, RAY_BATCH = 32 };

  // Called for each overlapping body that takes part in tests (testFlag 1)
  // or is static (0); 0 stops the walk.
  typedef int (*QueryVisit)(const NBTreeItem& item, void* argument, int testFlag);

  NBody();
  ~NBody();

  void markDirty() { m_flags |= REBUILD_REQUESTED; }
  void rebuildIfNeeded(bool forced);
  // Moves a body from oldBox to newBox (either may be null); the portal
  // instances it left, entered and still touches are appended to the three
  // lists. False, with nothing changed, when the boxes are the same
  // pointer, the new item is already there or the old one is not, or for
  // want of memory (then *wanting is set, when given).
  bool update(ZytBody* body, const Box3f* oldBox, const Box3f* newBox, ZytBodyPtrList& separated,
              ZytBodyPtrList& touched, ZytBodyPtrList& still, bool* wanting = nullptr);
  // Takes a body's entry out needing no memory, for when update has none
  // for its lists: its pairs are parted as a walk of the box meets them,
  // then a second walk hands each portal instance it left to `left` (when
  // given). False when the entry is not there.
  typedef void (*PortalLeft)(ZytBody* body, ZytBody* portal, const Box3f& box, void* argument);
  bool removeInPlace(ZytBody* body, const Box3f& box, PortalLeft left, void* argument);
  // A portal an evicted body left: its exit travels on, unless back into
  // the body's own cell, whose entry stays.
  static void leaveUnlessHome(ZytBody* body, ZytBody* portal, const Box3f& box, void* argument);
  static void onPairTouching(ZytBody* a, ZytBody* b);
  static void onPairSeparated(ZytBody* a, ZytBody* b);

  void queryBox(const Box3f& box, QueryVisit visit, void* argument) const;
  // The nearest (or first) hit over [0, hit->distance], in segments of at
  // most 32 bodies.
  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit) const;
  // Removes, with separation reports, the overlapping bodies of cell A
  // (A null: those whose mover's cell is not B); portal exits go to owner.
  void removeBodiesInBox(const Box3f& box, const ZytOIDRefBase& cellA, const ZytOIDRefBase& cellB, ZytCell* owner);
  // Inserts the moving bodies and sound instances of the source's index
  // that overlap the box. A body of the source cell that finds no memory
  // here owes its entries behind that cell's portals to a later step.
  void copyBodiesFrom(const Box3f& box, ZytCell* source);
  void visitView(World::CacheManager* manager) const;
  void renderVisible(World::CacheManager* manager) const;
  // Per axis the smallest min and the largest max; zero when empty.
  void getBounds(Box3f& out) const;
  // Parts the pairs still indexed, frees the tree's nodes and clears the
  // flags (a purged cell).
  void clearTree();

  // The 6-D range of the items overlapping a box.
  static void rangeOf(const Box3f& box, float lo[6], float hi[6]);

  u32 flags() const { return m_flags; }
  u32 updateCount() const { return m_updateCount; }
  NBTree& tree() { return m_tree; }
  const NBTree& tree() const { return m_tree; }
  const ZytBodyPtrList& portalInstances() const { return m_portalInstances; }
  const ZytBodyPtrList& microphones() const { return m_microphones; }

private:
  NBody(const NBody&) = delete;
  NBody& operator=(const NBody&) = delete;

  // The list of the bodies of the type kept aside (portals, microphones).
  ZytBodyPtrList* typedList(u32 type);
  // Puts a node made for the body in the tree and its list.
  void insertItem(NBTreeNode* node, ZytBody* body);
  // Takes the body's entry out of the tree and its list; false when it is
  // not there.
  bool takeOut(ZytBody* body, const Box3f& box);
  // False when the list could not grow to hold every body found.
  bool collectOverlaps(const Box3f& box, ZytBodyPtrList& out) const;

  u32 m_flags;
  u32 m_updateCount;
  NBTree m_tree;
  ZytBodyPtrList m_portalInstances;
  ZytBodyPtrList m_microphones;
};
