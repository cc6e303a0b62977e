// Movers: the nodes of the world's transform hierarchy. Every cell owns a
// root mover; every other mover hangs under a parent and may carry bodies.
// A mover keeps its local transform (translation, rotation, scale), a
// world matrix in a maths-manager slot, an optional motion record and
// playback binding, and a cached reference to the cell it lies in. Its
// frame step integrates motion, pulls animation, refreshes its world
// matrix and follows portal crossings.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/pending.h"
#include "world/reslink.h"

class ZytCell;
class ZytPortalInstance;

class ZytMover : public ZytKnowable<ZytMover> {
public:
  enum : u32 { TYPE_ID = 235 };
  enum : u16 {
    MoverLocalDirty = 0x1,
    MoverResetReference = 0x2,
    MoverCellDirty = 0x4,
    MoverCellRoot = 0x10,
    MoverUpdateOnce = 0x20,
    MoverScaled = 0x40,
    MoverTopLevel = 0x80,
    MoverAnimated = 0x100,
    MoverFrozen = 0x200,
    NEW_FLAGS = 0x83,
  };

  // Velocity and spin; the step integrates only the velocity.
  struct Motion {
    Vec3f velocity;
    Vec3f spinAxis;
    float reserved;
    float spinRate;

    Motion() : velocity{0, 0, 0}, spinAxis{0, 0, 1}, reserved(0), spinRate(0) {}
  };

  // The attached bodies, and what the step keeps about them.
  struct BodyList {
    u32 bodyCount;
    ZytOIDRef<>* bodyRefs;
    u32 bodyRoom;  // runtime
    ZytOIDRef<> bodyCell;
    Vec3f referencePoint;
    Vec3f smoothedVelocity;

    BodyList();
    ~BodyList();
    s32 indexOf(const ZytOIDRefBase& body) const;

  private:
    BodyList(const BodyList&) = delete;
    BodyList& operator=(const BodyList&) = delete;
  };

  // The link to a playback: three target states from baseTarget on.
  struct Binding {
    ZytOIDRef<> playbackRef;
    StorablePtr playbackHold;
    World::ZytPlayback* playback;
    u32 baseTarget;
    World::ZytPlaybackTarget* translationState;
    World::ZytPlaybackTarget* rotationState;
    World::ZytPlaybackTarget* scaleState;

    Binding()
        : playback(nullptr), baseTarget(0), translationState(nullptr), rotationState(nullptr), scaleState(nullptr) {}
  };

  // A new mover: flags 0x83, identity transform, its own matrix slot.
  ZytMover();
  // The restore form: no references, no matrix slot.
  explicit ZytMover(const OID* id);
  ~ZytMover() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;
  void prepareSave(int) override {}
  ZyResult destroy() override;
  void purge() override;

  // ---- hierarchy ---------------------------------------------------------
  // Hangs the mover under a new parent (null: detaches it). A parent that
  // is the mover itself or one of its descendants is refused with
  // ZY_E_INVALIDARG and nothing changes.
  ZyResult setParent(const ZytOIDRefBase& parent, bool checkCell, bool destroying);
  // True when the referenced mover is on the chain of parents (the mover
  // itself is not tested).
  bool isAncestorOf(const ZytOIDRefBase& reference);
  bool addBody(const ZytOIDRefBase& body);
  // Room for one more body, so that the next addBody finds its memory.
  bool reserveBody();
  bool removeBody(const ZytOIDRefBase& body);
  u32 getBodyCount() const { return m_bodies ? m_bodies->bodyCount : 0; }
  // The shared null reference without bodies; the index is not checked.
  const ZytOIDRef<>& getBody(u32 index) const;
  // Depth first, own bodies first: every attached body with CapsStatic;
  // false (out of memory) when the list was cut short.
  bool collectStaticBodies(Utils::Vector<StorablePtr>& out);
  void markChildrenDirty();
  void markSubtreeMoved();
  void setFlagsInSubtree(u16 bits, bool on);

  // ---- transforms --------------------------------------------------------
  // The local matrix as the maths manager's current matrix (and in out).
  void computeLocalMatrix(Matrix4* out);
  Matrix4 getLocalMatrix();
  // The slot's matrix with the kind word 3 (11 when the mover or a mover
  // above it, below the cell root, is scaled).
  Matrix4 getWorldMatrix();
  bool isChainScaled();
  Vec3f getWorldPosition();
  void setFromMatrix(const Matrix4& m);
  void updateIfDirty();
  bool updateFromTopDirty(ZytMover* requester);
  void recomputeWorldTransform();

  float getUniformScale() const { return m_scale.x; }
  const Vec3f& getScale() const { return m_scale; }
  void setUniformScale(float s);
  void setScale(const Vec3f& v);
  // The scale rule: whether a scale counts as not the identity.
  static bool scaleIsScaling(const Vec3f& v);

  // ---- relative to a reference mover (null or the parent: local; a cell
  // root: world) -----------------------------------------------------------
  Vec3f getPositionRelativeTo(const ZytOIDRefBase& reference);
  void setPositionRelativeTo(const ZytOIDRefBase& reference, const Vec3f& position);
  Quat4f getRotationRelativeTo(const ZytOIDRefBase& reference);
  void setRotationRelativeTo(const ZytOIDRefBase& reference, const Quat4f& rotation);
  Vec3f getVelocityRelativeTo(const ZytOIDRefBase& reference);
  void setVelocityRelativeTo(const ZytOIDRefBase& reference, const Vec3f& velocity);
  Vec3f getSpinAxisRelativeTo(const ZytOIDRefBase& reference);
  void setSpinAxisRelativeTo(const ZytOIDRefBase& reference, const Vec3f& axis);
  float getSpinRate() const { return m_motion ? m_motion->spinRate : 0.0f; }
  void setSpinRate(float rate);
  // Made on first use (the mover becomes animated).
  Motion* getMotion();

  // ---- cell and registration ---------------------------------------------
  ZytOIDRef<> getCellRef();
  void cacheCellRef(const ZytOIDRefBase& cell);
  // The cached cell unless it is unset or dirty, else getCellRef.
  ZytOIDRef<> currentCell();
  void invalidate(bool continuous, bool force);
  void registerTreeWithCell(ZytCellPendingLists* lists);
  void registerSubtreeWithCell(u16 parentHandle, ZytCellPendingLists* lists);

  // ---- the step ----------------------------------------------------------
  void updateInCell(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float dt);
  void crossPortals(ZytPortalInstance* portal, const Vec3f& newPoint, const Vec3f& oldPoint);
  void refreshCell();
  void updateCellMembership();
  void pullAnimation();
  // Binds the playback's three targets from target on (null: unbinds,
  // the pose pulled). ZY_E_OUTOFMEMORY, nothing changed, without memory.
  ZyResult bindPlayback(const ZytOIDRefBase& playback, u32 target);
  ZytOIDRef<> getPlayback() const;
  u32 getPlaybackTarget() const { return m_binding ? m_binding->baseTarget : 0; }

  // ---- fields ------------------------------------------------------------
  u16 flags() const { return m_flags; }
  bool hasFlags(u16 bits) const { return (m_flags & bits) != 0; }
  // Raw flag edits (tests and the cell's root setup).
  void setFlags(u16 bits) { m_flags |= bits; }
  void clearFlags(u16 bits) { m_flags &= (u16)~bits; }
  u16 matrixHandle() const { return (u16)~m_matrixHandle; }
  const ZytOIDRef<>& parentRef() const { return m_parent; }
  const ZytOIDRef<>& firstChild() const { return m_firstChild; }
  const ZytOIDRef<>& nextSibling() const { return m_nextSibling; }
  const ZytOIDRef<>& cachedCell() const { return m_cell; }
  const Vec3f& translation() const { return m_translation; }
  const Quat4f& rotation() const { return m_rotation; }
  const Motion* motion() const { return m_motion; }
  BodyList* bodyList() const { return m_bodies; }
  const Vec3f& lastPosition() const { return m_lastPosition; }
  bool isCellRoot() const { return hasFlags(MoverCellRoot); }

  // The loaded mover of a reference (null when it cannot be loaded).
  static ZytMover* load(const ZytOIDRefBase& reference, StorablePtr& hold);
  // The mover of a reference when it is in memory, not held; null
  // otherwise.
  static ZytMover* inMemory(const ZytOIDRefBase& reference);

  // The walks down the children (world/moverwalk.h): the siblings come from
  // a ChildWalk, and a recursion passes its path down as Descents, so that a
  // walk enters a mover only from its own parent's row and ends where it
  // comes back to a mover it went through (stored links may close a cycle).
  class ChildWalk;
  struct Descent;

private:
  ZytMover(const ZytMover&) = delete;
  ZytMover& operator=(const ZytMover&) = delete;
  ZY_STORED_CLASS;

  void initTransient();
  // The climbs up the chain of parents, depth levels up from where they
  // began; a chain that closes on itself ends them (parentsLoop).
  bool updateFromTopDirty(ZytMover* requester, u32 depth);
  ZytOIDRef<> cellRefAt(u32 depth);
  bool parentsLoop();
  // A climb up the parents this deep, or a walk down a multiple of this many
  // children, makes sure that the links do not close a cycle: a restored
  // reference may.
  static constexpr u32 kLoopCheckDepth = 64;
  // Brent's cycle search along one link from a mover; no memory.
  static bool linkLoops(ZytMover* from, ZytOIDRef<> ZytMover::*link);
  // The same: 0 when the chain ends, else how many movers it passes through
  // (from included) before it comes back. loadedOnly: the chain ends at the
  // first mover not in memory.
  static u32 loopedLength(ZytMover* from, ZytOIDRef<> ZytMover::*link, bool loadedOnly);
  void purgeSubtree(const Descent* up);
  bool collectStaticBodies(Utils::Vector<StorablePtr>& out, const Descent* up);
  void setFlagsInSubtree(u16 bits, bool on, const Descent* up);
  void registerSubtreeWithCell(u16 parentHandle, ZytCellPendingLists* lists, const Descent* up);
  void refreshCell(const Descent* up);
  void setLocalDirty();
  void pushBinding();
  void unbind(bool pull);
  void destroySubtree(const Descent* up);
  ZyResult destroyBodies();
  void clearCellPendingLists();
  bool referenceIsLocal(const ZytOIDRefBase& reference) const;
  void stepPortals(const Vec3f& w);

  u16 m_flags = 0;
  void setMatrixHandle(u16 h) { m_matrixHandle = (u16)~h; }
  // Held inverted, so that the zero a restore leaves in a transient field
  // reads as no slot: a mover whose restore fails frees none.
  u16 m_matrixHandle = (u16)~ZY_NO_MATRIX_HANDLE;
  Motion* m_motion = nullptr;
  BodyList* m_bodies = nullptr;
  ZytOIDRef<> m_cell;
  ZytOIDRef<> m_parent;
  ZytOIDRef<> m_firstChild;
  ZytOIDRef<> m_nextSibling;
  Vec3f m_translation{0, 0, 0};
  Quat4f m_rotation{0, 0, 0, 1};
  Vec3f m_scale{1, 1, 1};
  Binding* m_binding = nullptr;        // runtime
  Vec3f m_lastPosition{0, 0, 0};  // runtime
};
