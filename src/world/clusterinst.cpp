/*
 * Gives each placed cluster its own copy of the cluster's transform states, so it can be posed or
 * animated without touching the cluster. A state starts out borrowing the cluster's matrix slot
 * and gets its own once it changes. Poses come from setTransformPose() or from a playback, whose
 * targets a binding holds; updateTransforms() turns them into matrices, parents before children.
 * Bounds, ray tests and drawing all read those matrices, so they call it first. Geoms added to one
 * instance are counted in m_geomChanges, which tells its cache to rebuild.
 */
#include "world/clusterinst.h"

#include <new>

#include "kernel/store/storedarray.h"
#include "maths/fastmaths.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/clustercache.h"
#include "world/mover.h"
#include "world/world.h"
#include "world/worldlog.h"

// The slot and the binding are not stored; onLoaded() resets both for every restored state.
ZY_DECLARE_EMBEDDED(ZytClusterTransformState, nullptr,
                    ZY_FIELD("i", flags),
                    ZY_FIELD("LZytClusterPose;", pose),
                    ZY_TRANSIENT("s", matrixHandle),
                    ZY_TRANSIENT("*B", binding))

ZY_DECLARE_STORED(ZytClusterInstance, "LZytBody;",
                  ZY_FIELD("b", m_geomChanges),
                  ZY_FIELD("i", m_instanceFlags),
                  ZY_FIELD("I", m_stateCount),
                  ZY_NAMED_FIELD("*(stateCount)LZytClusterTransformState;", "states", m_states),
                  ZY_TRANSIENT("I", m_stateRoom),
                  ZY_FIELD("LZytClusterGeomList;", m_geomList),
                  ZY_FIELD("i", m_animated),
                  ZY_TRANSIENT("*B", m_cluster),
                  ZY_TRANSIENT("Z", m_slotsLive))

namespace {

const u16 kNone = 0xFFFF;

ZyFastMaths::MathsManager* maths() { return ZyFastMaths::MathsManager::instance(); }

Vec4f point4(const Vec3f& v) { return Vec4f{v.x, v.y, v.z, 1}; }

Vec4f quat4(const Quat4f& q) { return Vec4f{q.x, q.y, q.z, q.w}; }

// A failed allocation comes back as kNone, which callers test instead of a result code.
u16 newSlot() {
  ZyFastMaths::MatrixHandle h;
  return ZY_SUCCEEDED(maths()->allocMatrixHandle(h)) ? (u16)h : kNone;
}

// The matrix of translation, rotation and scale composed as a stored pose.
void storeLocal(const Vec3f& translation, const Quat4f& rotation, const Vec3f& scale, u16 slot) {
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationFromQuat(m, rotation);
  Matrix4::setTranslation(m, translation);
  Matrix4::preScale(m, scale);
  m.kind = Matrix4::TRANSLATION | Matrix4::ROTATION | Matrix4::NON_UNIFORM_SCALE;
  maths()->loadMatrix(m);
  maths()->storeMatrixHandle(slot);
}

}  // namespace

// ---- bindings ---------------------------------------------------------------------------

void ZytClusterBinding::Targets::release() {
  // The loop variable is a reference to the pointer, so each entry is cleared as it is released
  // and a second call does nothing. The targets go back before hold drops the playback they came
  // from. A binding in made is left to the caller.
  for (World::ZytPlaybackTarget*& s : state) {
    if (s) live->releaseTarget(s);
    s = nullptr;
  }
  live = nullptr;
  hold.release();
}

bool ZytClusterBinding::acquire(const ZytOIDRefBase& to, u32 baseTarget, Targets& out) const {
  // Nothing needs acquiring to unbind or to bind to the same playback again; bind() makes the same
  // checks.
  if (to.isNull() || playback == to) return true;
  // A playback that cannot be loaded is no failure: bind() still records the reference, only
  // without live targets.
  if (ZY_FAILED(to.deref(out.hold)) || out.hold.isNull()) {
    out.hold.release();
    return true;
  }
  out.live = dynamic_cast<World::ZytPlayback*>(out.hold.get());
  if (!out.live) {
    out.hold.release();
    return true;
  }
  // A target past the playback's ids is none; one refused memory fails.
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < 3; ++i) out.state[i] = out.live->acquireTarget(baseTarget + i);
  if (Utils::Allocator::refusedRequests() == refused) return true;
  out.release();
  return false;
}

void ZytClusterBinding::bind(ZytClusterPose& pose, const ZytOIDRefBase& to, Targets& targets) {
  if (playback == to && !to.isNull()) return;
  if (livePlayback) {
    // Takes the last sampled values into the pose before the targets go, so the transform stays
    // where the old playback left it.
    pull(pose, kNone);
    unbind();
  }
  if (to.isNull()) return;
  playback = to;
  if (!targets.live) return;
  // From here the binding owns the playback reference and the targets. The fields of targets are
  // emptied so that a later release() cannot give them back twice.
  hold = targets.hold;
  targets.hold.release();
  livePlayback = targets.live;
  translationState = targets.state[0];
  rotationState = targets.state[1];
  scaleState = targets.state[2];
  targets.live = nullptr;
  targets.state[0] = targets.state[1] = targets.state[2] = nullptr;
  // Starts the targets from the current pose, which a target without a track then keeps.
  push(pose);
}

void ZytClusterBinding::push(const ZytClusterPose& pose) {
  if (!livePlayback) return;
  if (translationState) translationState->value = point4(pose.translation);
  if (rotationState) rotationState->value = quat4(pose.quaternion());
  if (scaleState) scaleState->value = point4(pose.scale);
}

void ZytClusterBinding::unbind() {
  if (!livePlayback) return;
  for (World::ZytPlaybackTarget* s : {translationState, rotationState, scaleState})
    if (s) livePlayback->releaseTarget(s);
  translationState = rotationState = scaleState = nullptr;
  livePlayback = nullptr;
  // The playback must outlive the release of its targets, so the reference goes last.
  hold.release();
  playback.release();
}

void ZytClusterBinding::pull(ZytClusterPose& pose, u16 slot) {
  if (!livePlayback) return;
  const Vec4f& basis = livePlayback->timeBasis();
  // Only targets with a track are sampled; the others keep the value last pushed.
  for (World::ZytPlaybackTarget* s : {translationState, rotationState, scaleState})
    if (s && s->track) World::ZytAnimation::sampleTrack(s->track, basis, s->value, s->keyIndex);
  const Vec4f zero{0, 0, 0, 0};
  const Vec4f& t = translationState ? translationState->value : zero;
  const Vec4f& q = rotationState ? rotationState->value : zero;
  const Vec4f& s = scaleState ? scaleState->value : zero;
  // Interpolated rotations need not have unit length. For (0, 0, 3, 4) the squared length is 25, k
  // is about 0.2 and the result is (0, 0, 0.6, 0.8).
  const float k = invSqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  const Quat4f r{q.x * k, q.y * k, q.z * k, q.w * k};
  pose.translation = Vec3f{t.x, t.y, t.z};
  pose.scale = Vec3f{s.x, s.y, s.z};
  pose.rotation[0] = ZytClusterPose::quantise(r.x);
  pose.rotation[1] = ZytClusterPose::quantise(r.y);
  pose.rotation[2] = ZytClusterPose::quantise(r.z);
  pose.rotation[3] = ZytClusterPose::quantise(r.w);
  // The matrix is made from the unrounded rotation r, while the pose keeps the quantised one.
  // Callers that want just the pose pass kNone.
  if (slot != kNone) storeLocal(pose.translation, r, pose.scale, slot);
}

// ---- states ---------------------------------------------------------------------------------

void ZytClusterTransformState::setPose(const ZytClusterPose& p) {
  pose = p;
  flags |= StateOwnPose | StateChanged;
  // The slot itself is allocated later, in updateTransform().
  if (!(flags & StateOwnsSlot)) flags |= StateNeedsSlot;
  // Without this the next pull() would overwrite the new pose with the targets' old values.
  if (binding) binding->push(pose);
}

void ZytClusterTransformState::releaseSlot() {
  // A borrowed handle belongs to the cluster and must not be freed here.
  if (!(flags & StateOwnsSlot)) return;
  if (matrixHandle != kNone) maths()->freeMatrixHandle(matrixHandle);
  matrixHandle = kNone;
  flags &= ~StateOwnsSlot;
}

// ---- life cycle -------------------------------------------------------------------------------

ZytClusterInstance::ZytClusterInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& cluster)
    : ZytBody(parent, cluster), m_geomChanges(0), m_instanceFlags(0), m_stateCount(0), m_states(nullptr),
      m_stateRoom(0), m_animated(0), m_slotsLive(true) {
  // The states are sized and given their slots from the cluster, so it has to be resolved first.
  resolveCluster();
  buildStates();
}

ZytClusterInstance::ZytClusterInstance(const OID* id)
    : ZytBody(id), m_geomChanges(0), m_instanceFlags(0), m_stateCount(0), m_states(nullptr), m_stateRoom(0),
      m_animated(0), m_slotsLive(false) {}

ZytClusterInstance::~ZytClusterInstance() {
  // Bindings and slots are released while the array still exists; clearing it comes after.
  releaseStates();
  StoredArray<TransformState>(m_states, m_stateCount, m_stateRoom).clear();
  m_cluster.release();
}

void ZytClusterInstance::releaseStates() {
  if (!m_states) return;
  for (u32 i = 0; i < m_stateCount; ++i) {
    TransformState& s = m_states[i];
    if (s.binding) {
      s.binding->unbind();
      delete s.binding;
      s.binding = nullptr;
    }
    if (m_slotsLive) s.releaseSlot();
  }
}

void ZytClusterInstance::resolveCluster() {
  // Dropping the old cluster first leaves m_cluster null if the reference is null, does not load
  // or names another type.
  m_cluster.release();
  StorablePtr hold;
  if (!geomRef().isNull() && ZY_SUCCEEDED(geomRef().deref(hold)) && !hold.isNull() &&
      hold->typeId() == ZytCluster::TYPE_ID)
    m_cluster = hold;
}

void ZytClusterInstance::buildStates() {
  ZytCluster* c = cluster();
  if (!c) return;
  const u32 n = c->transformCount();
  StoredArray<TransformState> states(m_states, m_stateCount, m_stateRoom);
  if (!states.reserve(n)) return;
  while (m_stateCount < n) states.append(TransformState());
  // States without a slot of their own share the cluster's, so an unposed instance needs no matrix
  // slots.
  for (u32 i = 0; i < m_stateCount; ++i)
    if (!(m_states[i].flags & TransformState::StateOwnsSlot)) m_states[i].matrixHandle = c->getTransformMatrixHandle(i);
  // Going backwards reaches children before their parents, so one pass carries the flag to every
  // ancestor. If 2 hangs from 1, 1 from 0, and only 2 has a geom, then 2 marks 1, and 1 marks 0.
  for (u32 i = m_stateCount; i-- > 0;) {
    TransformState& s = m_states[i];
    s.flags |= TransformState::StateBuilt;
    if (!(s.flags & TransformState::StateCarriesGeoms)) {
      u32 first, last;
      ZytCluster::findTransformRange(m_geomList, i, first, last);
      if (first == last) ZytCluster::findTransformRange(c->geomList(), i, first, last);
      if (first == last) continue;
    }
    s.flags |= TransformState::StateCarriesGeoms;
    if (TransformState* p = i < c->transformCount() ? parentState(i) : nullptr)
      p->flags |= TransformState::StateCarriesGeoms;
  }
}

ZytClusterInstance::TransformState* ZytClusterInstance::parentState(u32 index) {
  ZytCluster* c = cluster();
  if (!c || index >= c->transformCount()) return nullptr;
  const u16 parent = c->transform(index).parent;
  // A parent index that is not lower than the child's counts as no parent. The passes over the
  // states rely on this order.
  return parent < index && parent < m_stateCount ? &m_states[parent] : nullptr;
}

int ZytClusterInstance::onLoaded() {
  // A count restored without its array would send the loop below through a null pointer.
  if (m_stateCount && !m_states) m_stateCount = 0;
  bool posed = false;
  for (u32 i = 0; i < m_stateCount; ++i) {
    TransformState& s = m_states[i];
    s.matrixHandle = kNone;
    s.binding = nullptr;
    // Of the stored flags only the own pose survives; the rest describe slots and links of the
    // earlier session.
    s.flags &= TransformState::StateOwnPose;
    // A restored own pose takes effect at the next update.
    if (s.flags & TransformState::StateOwnPose) {
      s.flags |= TransformState::StateNeedsSlot | TransformState::StateChanged;
      posed = true;
    }
  }
  m_slotsLive = true;
  if (posed && !m_animated) m_instanceFlags |= InstancePoseChanged | InstanceBoundsDirty;
  resolveCluster();
  // Needs the cluster resolved above for its transform count, and must precede buildStates(),
  // which searches this list for each transform's geoms.
  m_geomList.sanitise(cluster() ? cluster()->transformCount() : 0);
  buildStates();
  return ZytBody::onLoaded();
}

ZyResult ZytClusterInstance::destroy() {
  // Keeps the object alive through the base class's destroy(), as members are still used after it.
  StorablePtr self(this);
  m_cluster.release();
  const ZyResult r = ZytBody::destroy();
  if (m_slotsLive && m_states)
    for (u32 i = 0; i < m_stateCount; ++i) m_states[i].releaseSlot();
  return r;
}

// ---- poses and playbacks ----------------------------------------------------------------------

ZyResult ZytClusterInstance::setTransformPose(u32 index, const ZytClusterPose& pose) {
  if (index >= m_stateCount) return ZY_E_INVALIDARG;
  TransformState& s = m_states[index];
  s.setPose(pose);
  if ((s.flags & 0x30) != TransformState::StateBuilt) {
    m_instanceFlags |= InstanceBoundsDirty;
    StorablePtr hold;
    ZytMover* m = ZytMover::load(parentRef(), hold);
    if (m && !m->hasFlags(ZytMover::MoverAnimated)) m->invalidate(false, false);
  }
  // Without this flag updateTransforms() returns at once for an instance that is not animated.
  m_instanceFlags |= InstancePoseChanged;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytClusterInstance::resetTransform(u32 index) {
  if (index >= m_stateCount) return ZY_E_INVALIDARG;
  TransformState& s = m_states[index];
  // A bound transform cannot be reset, since its pose comes from the playback.
  if (s.binding) {
    ZY_WORLD_ERROR_AT("cluster", 1589, "Transform is animated");
    return Utils::raiseError(ZY_E_FAIL);
  }
  // Must come before the flags are cleared: releaseSlot() looks at StateOwnsSlot, and the slot
  // would leak without it.
  s.releaseSlot();
  s.flags = 0;
  s.matrixHandle = cluster() ? cluster()->getTransformMatrixHandle(index) : kNone;
  setModified(true);
  return ZY_OK;
}

ZytOIDRef<> ZytClusterInstance::getTransformPlayback(u32 index) const {
  if (index >= m_stateCount || !m_states[index].binding) return ZytOIDRef<>();
  return m_states[index].binding->playback;
}

// The state's binding (made when it has none) and the targets a bind to
// the playback takes; false, nothing kept, without memory.
bool ZytClusterInstance::prepareBind(u32 index, const ZytOIDRefBase& playback, Binding::Targets& out) {
  TransformState& s = m_states[index];
  Binding* binding = s.binding;
  // A new binding is also kept in out.made, so that failure deletes just that one and never the
  // binding the state already had.
  if (!binding) binding = out.made = new (std::nothrow) Binding();
  // Each transform has three target ids in a row for translation, rotation and scale: transform 4
  // takes 12, 13 and 14.
  if (binding && binding->acquire(playback, 3 * index, out)) return true;
  delete out.made;
  out.made = nullptr;
  return false;
}

void ZytClusterInstance::finishBind(u32 index, const ZytOIDRefBase& playback, Binding::Targets& targets) {
  TransformState& s = m_states[index];
  // A state without its own pose takes the cluster's, so that bind() has a real pose to push into
  // the new targets.
  if (!(s.flags & TransformState::StateOwnPose) && cluster()) s.setPose(cluster()->transform(index).pose);
  if (targets.made) s.binding = targets.made;
  targets.made = nullptr;
  // Everything that can run out of memory was done in prepareBind(), so this step does not report
  // failure.
  s.binding->bind(s.pose, playback, targets);
}

ZyResult ZytClusterInstance::bindPlayback(u32 index, const ZytOIDRefBase& playback) {
  if (index >= m_stateCount) return ZY_E_INVALIDARG;
  Binding::Targets targets;
  // Nothing in the instance has changed yet, so a failure leaves the earlier binding working.
  if (!prepareBind(index, playback, targets)) return ZY_E_OUTOFMEMORY;
  m_animated = 1;
  finishBind(index, playback, targets);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytClusterInstance::bindPlaybackAll(const ZytOIDRefBase& playback) {
  // Every state's binding and targets are had before any state changes.
  Binding::Targets* targets = m_stateCount ? new (std::nothrow) Binding::Targets[m_stateCount] : nullptr;
  if (m_stateCount && !targets) return ZY_E_OUTOFMEMORY;
  for (u32 i = 0; i < m_stateCount; ++i) {
    if (prepareBind(i, playback, targets[i])) continue;
    // The state that failed has cleaned up after itself, so only those before it are undone: a
    // failure at 3 undoes 2, 1 and 0.
    while (i-- > 0) {
      targets[i].release();
      delete targets[i].made;
    }
    delete[] targets;
    return ZY_E_OUTOFMEMORY;
  }
  m_animated = 1;
  for (u32 i = 0; i < m_stateCount; ++i) finishBind(i, playback, targets[i]);
  delete[] targets;
  setModified(true);
  return ZY_OK;
}

void ZytClusterInstance::updateTransforms() {
  if (!(m_instanceFlags & InstancePoseChanged) && !m_animated) return;
  if (m_animated) {
    const u32 frame = ZytWorld::instance()->frameNumber();
    if (m_instanceFlags == frame) return;
    m_instanceFlags = frame;
  }
  // The flags are cleared in a second pass because children read their parent's flags during the
  // first.
  for (u32 i = 0; i < m_stateCount; ++i) updateTransform(i);
  for (u32 i = 0; i < m_stateCount; ++i)
    m_states[i].flags &= ~(u32)(TransformState::StateNeedsSlot | TransformState::StateChanged);
}

void ZytClusterInstance::updateTransform(u32 index) {
  ZytCluster* c = cluster();
  if (!c || index >= m_stateCount || index >= c->transformCount()) return;
  TransformState& s = m_states[index];
  const TransformState* parent = parentState(index);
  // A playback may have moved since the last update, so a bound state always counts as changed.
  if (s.binding) s.flags |= TransformState::StateChanged;
  if (parent) {
    // A child without its own pose needs a slot when its parent does, as its matrix includes the
    // parent's.
    if ((parent->flags & TransformState::StateNeedsSlot) && !(s.flags & TransformState::StateOwnPose))
      s.flags |= TransformState::StateNeedsSlot;
    if (parent->flags & TransformState::StateChanged) s.flags |= TransformState::StateChanged;
  }
  // A state that changes writes its own slot, never the cluster's.
  if ((s.flags & TransformState::StateChanged) && !(s.flags & TransformState::StateOwnsSlot))
    s.flags |= TransformState::StateNeedsSlot;
  if ((s.flags & TransformState::StateNeedsSlot) && !(s.flags & TransformState::StateOwnsSlot)) {
    const u16 slot = newSlot();
    // Without a slot the state keeps the handle it had, so the cluster's matrix is not written
    // over.
    if (slot == kNone) return;
    s.matrixHandle = slot;
    s.flags |= TransformState::StateOwnsSlot;
  }
  if (!(s.flags & TransformState::StateChanged)) return;
  // A binding whose playback did not load has nothing to sample, so the stored pose is used.
  if (!s.binding || !s.binding->livePlayback) {
    const ZytClusterPose& pose = (s.flags & TransformState::StateOwnPose) ? s.pose : c->transform(index).pose;
    Matrix4 local;
    pose.localMatrix(local);
    maths()->loadMatrix(local);
    maths()->storeMatrixHandle(s.matrixHandle);
  } else {
    s.binding->pull(s.pose, s.matrixHandle);
  }
  // The slot holds the local matrix up to here. The parent has the lower index and was updated
  // earlier in the same pass, so its slot already includes its own ancestors.
  if (parent && parent->matrixHandle != kNone)
    maths()->multiplyMatrixHandles(s.matrixHandle, parent->matrixHandle, s.matrixHandle);
}

// ---- instance-only geoms -----------------------------------------------------------------------

ZyResult ZytClusterInstance::changeOwnGeoms(ZyResult result) {
  // CacheClusterInstance::render() compares this count with the one it was built from; a failed
  // change leaves it alone and causes no rebuild.
  if (ZY_SUCCEEDED(result)) ++m_geomChanges;
  return result;
}

ZyResult ZytClusterInstance::addGeom(u32 index, const ZytOIDRefBase& geom) {
  StorablePtr hold;
  ZytGeom* g = loadGeom(geom, hold);
  // Lights are refused only when the geom can be loaded and its type seen.
  if (g && g->typeId() == ZytCluster::LIGHT_TYPE_ID) return ZY_E_INVALIDARG;
  return changeOwnGeoms(m_geomList.add(index, geom) ? ZY_OK : ZY_E_FAIL);
}

ZyResult ZytClusterInstance::removeGeom(u32 index, const ZytOIDRefBase& geom) {
  return changeOwnGeoms(m_geomList.remove(index, geom) ? ZY_OK : ZY_E_FAIL);
}

// ---- bounds, rays and caches ------------------------------------------------------------------

void ZytClusterInstance::getBounds(Box3f& out) {
  Box3f::setEmpty(out);
  ZytCluster* c = cluster();
  if (!c) return;
  // The cluster's own matrices and part spheres current, then every state,
  // at most once a world frame for an animated instance.
  c->update();
  updateTransforms();
  const ZytClusterGeomList& list = c->geomList();
  for (u32 i = 0; i < list.partCount; ++i) {
    const ZytClusterPart& part = list.parts[i];
    // The cluster may have more transforms than this instance has states.
    if (part.transform >= m_stateCount) continue;
    StorablePtr hold;
    ZytGeom* g = loadGeom(list.geom(part.geom), hold);
    const u16 slot = m_states[part.transform].matrixHandle;
    // Light sources do not add to the box.
    if (!g || g->hasCaps(CapsLightSource) || slot == kNone) continue;
    Matrix4 m;
    maths()->loadMatrixHandle(slot);
    maths()->storeMatrix(m);
    Box3f box, moved;
    g->getBounds(box);
    Box3f::transformBy(moved, box, m);
    Box3f::extend(out, moved);
  }
}

void ZytClusterInstance::updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context,
                                        float dt) {
  // The local box has to be current before the base class works out the world box from it.
  if (m_instanceFlags & InstanceBoundsDirty) {
    Box3f box;
    getBounds(box);
    setLocalBox(box, false);
    m_instanceFlags &= ~InstanceBoundsDirty;
  }
  ZytBody::updateWorldBox(parentHandle, lists, context, dt);
}

bool ZytClusterInstance::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit,
                                      float tNear, float tFar) {
  ZytCluster* c = cluster();
  if (!c || !hit || !rayPreTest(ray, exclude, tNear, tFar)) return false;
  StorablePtr moverHold;
  ZytMover* m = ZytMover::load(parentRef(), moverHold);
  if (!m) return false;
  const Matrix4 world = m->getWorldMatrix();
  Ray local;
  // Moving the ray into the mover's space once saves moving every part into the world.
  Matrix4::inverseTransformPoint(local.origin, ray.origin, world);
  Matrix4::inverseRotateVector(local.direction, ray.direction, world);
  Ray::init(local);
  c->update();
  updateTransforms();
  const ZytClusterGeomList& list = c->geomList();
  bool result = false;
  for (u32 i = 0; i < list.partCount; ++i) {
    const ZytClusterPart& part = list.parts[i];
    // A part is skipped early only if its caps are known and rule it out; with unknown caps it
    // goes on to intersectPart().
    if ((part.capsKnown == 1 && !(part.caps & CapsIntersectable)) || part.transform >= m_stateCount) continue;
    // Each part under this instance's own matrix of its transform, inverted
    // in full, so scaled and posed transforms are tested where they are.
    const u16 slot = m_states[part.transform].matrixHandle;
    if (slot == kNone) continue;
    Matrix4 pm;
    maths()->loadMatrixHandle(slot);
    maths()->storeMatrix(pm);
    if (!c->intersectPart(part, pm, local, findNearest, detail, hit, tNear, tFar)) continue;
    result = true;
    hit->partIndex = i;
    // Any hit will do when the nearest is not asked for.
    if (!findNearest) break;
  }
  // The hit is still in the mover's space, so it is converted once, after the last part has been
  // tested.
  if (result) transformHitToWorld(world, detail, hit);
  return result;
}

CacheBody* ZytClusterInstance::getCache(World::CacheManager* manager) {
  if (hasLoadedCache()) return cache();
  CacheClusterInstance* c = new (std::nothrow) CacheClusterInstance(this, manager);
  setCache(c);
  return c;
}

// The body's request, drawing through the instance's own cache.
void ZytClusterInstance::requestResident(World::CacheManager* manager, bool cull) {
  if (manager && !geomRef().isNull() && cache() != pendingCache()) {
    // The instance's cache is made only once the shared cache of its cluster exists. Until then
    // the request goes to ZytBody below.
    if (!hasLoadedCache() && manager->findGeomCache(geomRef())) getCache(manager);
    if (CacheClusterInstance* c = dynamic_cast<CacheClusterInstance*>(hasLoadedCache() ? cache() : nullptr)) {
      // The request ends here even if prepare() says not to draw, so the base class does not
      // handle the body a second time.
      if (c->prepare(cull)) c->render(true);
      return;
    }
  }
  ZytBody::requestResident(manager, cull);
}

ZyResult ZytClusterInstance::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytClusterInstance* i = new (std::nothrow) ZytClusterInstance(parent, geomRef());
  // The constructor cannot report running out of memory, so the new object is checked here before
  // its record is handed out.
  if (!madeWhole(i, parent)) return ZY_E_OUTOFMEMORY;
  i->setAllFlags(capsFlags());
  out = i->record();
  return ZY_OK;
}
