// Cluster instances: bodies whose geom is a cluster. Many instances share
// one cluster's transforms, geoms, tree and render cache; each keeps, per
// cluster transform, a state through which it can give the transform a
// pose of its own or have a playback animate it, with matrix slots of its
// own only where its matrices differ from the cluster's. An instance can
// also carry geoms of its own.
#pragma once

#include "kernel/store/classdecl.h"
#include "utils/types.h"
#include "world/body.h"
#include "world/cluster.h"

class ZytClusterInstance;

// A transform's playback binding: the playback and its three target
// states (translation, rotation, scale at ids 3i, 3i + 1, 3i + 2).
struct ZytClusterBinding {
  ZytOIDRef<> playback;
  StorablePtr hold;                     // the loaded playback
  World::ZytPlayback* livePlayback = nullptr;
  World::ZytPlaybackTarget* translationState = nullptr;
  World::ZytPlaybackTarget* rotationState = nullptr;
  World::ZytPlaybackTarget* scaleState = nullptr;

  // A playback's three target states, had before a binding changes.
  struct Targets {
    StorablePtr hold;
    World::ZytPlayback* live = nullptr;
    World::ZytPlaybackTarget* state[3] = {nullptr, nullptr, nullptr};
    ZytClusterBinding* made = nullptr;  // a binding made for them
    void release();
  };
  // The target states a bind to the playback takes (none when it is the
  // bound one, null or not in memory); false, none kept, when one was
  // refused memory.
  bool acquire(const ZytOIDRefBase& playback, u32 baseTarget, Targets& out) const;
  // Binds to the playback with the targets acquired for it (taken over).
  void bind(ZytClusterPose& pose, const ZytOIDRefBase& playback, Targets& targets);
  // The pose was set: the target states take it.
  void push(const ZytClusterPose& pose);
  // The sampled values become the pose (and the matrix in slot, unless
  // it is 65535).
  void pull(ZytClusterPose& pose, u16 slot);
  void unbind();
};

// One cluster transform as an instance sees it.
struct ZytClusterTransformState {
  enum : u32 {
    StateNeedsSlot = 0x1,
    StateChanged = 0x2,
    StateOwnsSlot = 0x4,
    StateOwnPose = 0x8,
    StateBuilt = 0x10,
    StateCarriesGeoms = 0x20,
  };

  u32 flags;
  ZytClusterPose pose;
  u16 matrixHandle;            // runtime: the cluster's slot unless owned
  ZytClusterBinding* binding;  // runtime, owned

  ZytClusterTransformState() : flags(0), pose(), matrixHandle(0xFFFF), binding(nullptr) {}

  void setPose(const ZytClusterPose& pose);
  void releaseSlot();
};

class ZytClusterInstance : public ZytBody {
public:
  typedef ZytClusterTransformState TransformState;
  typedef ZytClusterBinding Binding;

  enum : u32 {
    TYPE_ID = 4155,
    InstanceBoundsDirty = 0x80000000u,
    InstancePoseChanged = 0x40000000u,
  };

  ZytClusterInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& cluster);
  explicit ZytClusterInstance(const OID* id);
  ~ZytClusterInstance() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytClusterInstance>(); }
  // Matrix slots taken again, no bindings, the cluster resolved again; own
  // poses restored take effect at the next update.
  int onLoaded() override;
  void prepareSave(int) override { updateTransforms(); }
  ZyResult destroy() override;

  ZyResult setTransformPose(u32 index, const ZytClusterPose& pose);
  ZyResult resetTransform(u32 index);
  ZytOIDRef<> getTransformPlayback(u32 index) const;
  ZyResult bindPlayback(u32 index, const ZytOIDRefBase& playback);
  ZyResult bindPlaybackAll(const ZytOIDRefBase& playback);
  // A bind in two steps: what it needs, had before anything changes (false,
  // nothing kept, without memory), then the state bound.
  bool prepareBind(u32 index, const ZytOIDRefBase& playback, Binding::Targets& out);
  void finishBind(u32 index, const ZytOIDRefBase& playback, Binding::Targets& targets);
  void updateTransforms();
  void updateTransform(u32 index);
  // Instance-only geoms.
  ZyResult addGeom(u32 index, const ZytOIDRefBase& geom);
  ZyResult removeGeom(u32 index, const ZytOIDRefBase& geom);

  // The ray in world space; parts are tested with this instance's own
  // matrices, scaled or not.
  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit, float tNear,
                    float tFar) override;
  void requestResident(World::CacheManager* manager, bool cull) override;
  void updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float dt) override;
  CacheBody* getCache(World::CacheManager* manager) override;
  // The cluster's parts as posed by this instance, in its frame.
  void getBounds(Box3f& out) override;
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

  ZytCluster* cluster() const { return m_cluster.as<ZytCluster>(); }
  u32 stateCount() const { return m_stateCount; }
  const TransformState& state(u32 i) const { return m_states[i]; }
  const ZytClusterGeomList& geomList() const { return m_geomList; }
  u8 geomChanges() const { return m_geomChanges; }
  u32 instanceFlags() const { return m_instanceFlags; }
  bool animated() const { return m_animated != 0; }

private:
  ZytClusterInstance(const ZytClusterInstance&) = delete;
  ZytClusterInstance& operator=(const ZytClusterInstance&) = delete;
  ZY_STORED_CLASS;

  void buildStates();
  void resolveCluster();
  // The state of a cluster transform's parent, or null.
  TransformState* parentState(u32 index);
  void releaseStates();
  ZyResult changeOwnGeoms(ZyResult result);

  u8 m_geomChanges;
  u32 m_instanceFlags;
  u32 m_stateCount;
  TransformState* m_states;
  u32 m_stateRoom;
  ZytClusterGeomList m_geomList;
  u32 m_animated;
  StorablePtr m_cluster;  // runtime
  // runtime: the states' slots are this run's (a restore that never reached
  // onLoaded holds none to give back)
  bool m_slotsLive;
};
