/*
 * Answers the handle calls on clusters, transform iterators and cluster instances by resolving the
 * handle to its live object and working on that. An iterator call goes through a Cursor, which
 * loads the cluster for the length of the call; an instance call with an index goes through
 * instanceAt, which checks it. Poses relative to a group are matrix products read left to right,
 * built once the instance's matrices are up to date. Setting such a pose runs the chain the other
 * way and stores the rotation in fixed point.
 */
#include "api/apicluster.h"

#include <new>

#include "anim/animation.h"
#include "anim/playback.h"
#include "api/apianim.h"
#include "api/apigroup.h"
#include "api/apiplayback.h"
#include "api/list.h"
#include "api/detail/iterators.h"
#include "api/zyimp.h"
#include "maths/fastmaths.h"
#include "utils/vector.h"
#include "world/cluster.h"
#include "world/clusterinst.h"
#include "world/mover.h"

namespace Zy {

namespace {

const char* const kIndexMessage = "Transform index out of bounds";

// The references of the geoms a part table hangs on one transform, in
// table order.
List geomsOn(const ZytClusterGeomList& list, u32 transform) {
  // The range is half open: parts 3, 4 and 5 on the transform give first 3 and end 6, so room for
  // 3 is reserved. An empty range skips the reservation.
  u32 first = 0, end = 0;
  ZytCluster::findTransformRange(list, transform, first, end);
  Utils::Vector<ZytOIDRef<>> out;
  // A list short of some geoms would be read as whole.
  if (end > first && !out.reserve(end - first)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return List();
  }
  for (u32 i = first; i < end; ++i) (void)out.append(list.geom(list.parts[i].geom));  // room reserved above
  return makeList(out);
}

// ------------------------------------------------------ transform iterators

// An iterator with its cluster loaded for one call; over a null cluster it
// stands on nothing.
struct Cursor {
  ZytTransformIterator* it = nullptr;
  // Holds the cluster for the life of the Cursor; the bare pointer below reaches into it and must
  // not be used after the Cursor is gone.
  StorablePtr hold;
  ZytCluster* cluster = nullptr;

  // False (0x80040703 raised) when the iterator does not resolve.
  bool open(const SidHandle& handle) {
    it = implOf<ZytTransformIterator>(handle);
    if (!it) return false;
    // A cluster that does not load, or an object of another class, leaves cluster null while open
    // still answers true. Callers must therefore ask valid, or test cluster, before using it.
    if (!it->cluster.isNull() && ZY_SUCCEEDED(it->cluster.deref(hold)))
      cluster = dynamic_cast<ZytCluster*>(hold.get());
    return true;
  }
  bool valid() const { return cluster && it->position < cluster->transformCount(); }
  const ZytClusterTransform* current() const { return valid() ? &cluster->transform(it->position) : nullptr; }
};

// The Cursor comes from the caller because the transform returned lies in the cluster it holds.
// One local to this function would let go of the cluster on return.
const ZytClusterTransform* currentTransform(const TransformIterator& handle, Cursor& c) {
  return c.open(handle) ? c.current() : nullptr;
}

// Serves add and addRoot. 0 answers a failure but is also the index of the first transform of an
// empty cluster, so 0 alone does not tell the two apart.
u32 appendTransform(const TransformIterator& handle, const Vec3f& translation, const Vec3f& scale,
                    const Quat4f& rotation, u32 parent, bool root) {
  Cursor c;
  if (!c.open(handle)) return 0;
  if (!c.cluster) {
    Utils::raiseError(ZY_E_NULL_HANDLE);
    return 0;
  }
  // This keeps parents before their children: with 3 transforms the new one becomes number 3 and
  // may hang on 0, 1 or 2. For a root the parent argument is not looked at.
  if (!root && parent >= c.cluster->transformCount()) {
    argumentError("The parent transform must precede the transform");
    return 0;
  }
  // The narrowing loses nothing: at most 65535 transforms exist, so a parent is at most 65534 and
  // cannot be taken for NO_TRANSFORM.
  const u16 stored = root ? (u16)ZytCluster::NO_TRANSFORM : (u16)parent;
  const u32 index = c.cluster->addTransform(translation, scale, rotation, stored);
  // A 65536th transform would take the index that means "no parent".
  if (index == 0xFFFFFFFFu) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return 0;
  }
  c.cluster->setModified(true);
  return index;
}

// -------------------------------------------------------- cluster instances

Matrix4 slotMatrix(u16 slot) {
  Matrix4 m;
  Matrix4::setIdentity(m);
  // A transform without a matrix slot counts as the identity, that is, as standing at the origin
  // of the instance's frame.
  if (slot == ZytCluster::NO_MATRIX) return m;
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadMatrixHandle(slot);
  maths->storeMatrix(m);
  return m;
}

// The instance's matrices as its poses and playbacks say now: an animated
// instance brings them up to date once a world frame, and a pose given
// since must show all the same.
void bringUpToDate(ZytClusterInstance* instance) {
  // Cluster first, then the instance as a whole, then for an animated one each transform in index
  // order, which takes a parent before its children.
  if (ZytCluster* c = instance->cluster()) c->update();
  instance->updateTransforms();
  if (instance->animated())
    for (u32 i = 0; i < instance->stateCount(); ++i) instance->updateTransform(i);
}

Matrix4 worldOf(ZytMover* mover) {
  // A group moved since its last update would otherwise lend its old world matrix to the products
  // built on it.
  mover->updateIfDirty();
  return mover->getWorldMatrix();
}

// The reference of a relative operation: none for a null handle, a group,
// 0x80040704 for any other object, 0x80040703 for a handle that names
// nothing live.
ZyResult referenceGroup(const Group& reference, StorablePtr& hold, ZytMover*& out) {
  out = nullptr;
  ZytStorableBase* object = nullptr;
  const ZyResult r = implCast(TYPE_MOVER, reference, object);
  if (ZY_FAILED(r)) return r;
  if (object) {
    // The hold is the caller's, so the bare pointer in out stays good after the return. implCast
    // has checked the type, which is what allows the static_cast.
    hold = StorablePtr(object);
    out = static_cast<ZytMover*>(object);
  }
  return ZY_OK;
}

// M (the transform in the instance's frame) x the parent group's world x
// the inverse of the reference's world (a zone's root stands for the
// world).
Matrix4 relativeMatrix(ZytClusterInstance* instance, u32 index, ZytMover* reference) {
  // Must come before the slot is read, since the slot holds what the last update left there.
  bringUpToDate(instance);
  Matrix4 m = slotMatrix(instance->state(index).matrixHandle);
  if (!reference) return m;
  StorablePtr hold;
  // With the transform at x 1, the parent group at x 10 and the reference at x 4, none turned or
  // scaled, the result is 1 + 10 - 4 = 7. A parent that does not load is left out of the product.
  if (ZytMover* parent = ZytMover::load(instance->parentRef(), hold)) Matrix4::multiply(m, m, worldOf(parent));
  if (!reference->isCellRoot()) {
    Matrix4 inverse;
    // A reference without an inverse, such as one scaled to zero, leaves m relative to the world.
    if (Matrix4::invert(inverse, worldOf(reference))) Matrix4::multiply(m, m, inverse);
  }
  return m;
}

// The instance with its index checked.
ZyResult instanceAt(const ClusterInstance& handle, u32 index, ZytClusterInstance*& out, const char* source) {
  const ZyResult r = resolveAs(handle, out);
  if (ZY_FAILED(r)) return r;
  // An index equal to the count is refused too. By then out already points at the instance, so
  // callers must go by the result and not by out.
  return index < out->stateCount() ? ZY_OK : argumentErrorAt(source, 352, kIndexMessage);
}

// The short form reports under "zyimp"; geoms and playback name "apicluster" as their source
// instead.
ZyResult instanceAt(const ClusterInstance& handle, u32 index, ZytClusterInstance*& out) {
  return instanceAt(handle, index, out, "zyimp");
}

// Poses through a temporary playback: bound, sought to the time, let go
// of (the transforms keep the pose).
ZyResult pose(ZytClusterInstance* instance, const u32* index, const Animation& animation, float time) {
  ::ZytAnimation* a = nullptr;
  // The animation is resolved before anything is bound, so a refused one leaves the instance's
  // bindings as they were.
  const ZyResult r = resolveAs(animation, a);
  if (ZY_FAILED(r)) return r;
  ::ZytPlayback* p = new (std::nothrow)::ZytPlayback();
  // A playback without a record has no reference to be bound by, so it counts as not made. It is
  // deleted by hand because no StorablePtr holds it yet.
  if (!p || p->record().isNull()) {
    delete p;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  StorablePtr hold(p);
  // A null index means every transform, and the unbinding below must make the same choice. A
  // playback bound before is replaced here and not bound again afterwards.
  const ZyResult bound = index ? instance->bindPlayback(*index, p->record()) : instance->bindPlaybackAll(p->record());
  if (ZY_FAILED(bound)) return Utils::raiseError(bound);
  // The seek has to fall between binding and unbinding, since the pose reaches the transforms
  // through the binding.
  p->seek(a, time);
  if (index)
    instance->bindPlayback(*index, ZytOIDRef<>());
  else
    instance->bindPlaybackAll(ZytOIDRef<>());
  return ZY_OK;
}

}  // namespace

// ------------------------------------------------------------------ clusters

Cluster::Cluster(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytCluster>())); }
Cluster Cluster::find(const char* name) { return findByName<Cluster>(name, classNameOf<ZytCluster>()); }
Cluster Cluster::cast(const Object& object) { return castExact<Cluster>(object, TYPE_CLUSTER); }
Cluster Cluster::create(const char* name, const Database& database) {
  // With the nothrow form, want of memory reaches createObject as a null pointer and not as an
  // exception.
  return createObject<Cluster>(name, classNameOf<ZytCluster>(), database, INTERN_WITH_REFERENCES,
                               [] { return new (std::nothrow) ZytCluster(); });
}

u32 Cluster::transformCount() const {
  const ZytCluster* c = implOf<ZytCluster>(*this);
  return c ? c->transformCount() : 0;
}

TransformIterator Cluster::transforms() const {
  ZytOIDRef<> cluster;
  if (ZY_FAILED(refCast(TYPE_CLUSTER, *this, cluster))) return TransformIterator();
  // The iterator is given the cluster's reference, not the loaded cluster; each later call loads
  // it again through a Cursor.
  return handleOfNew<TransformIterator>(new (std::nothrow) ZytTransformIterator(cluster));
}

::String ZytTransformIterator::className() { return storedClassName<ZytTransformIterator>(); }

bool TransformIterator::valid() const {
  Cursor c;
  return c.open(*this) && c.valid();
}

ZyResult TransformIterator::next() const {
  // The answer is ZY_OK even when the handle does not resolve, so a loop must end on valid and not
  // on this result.
  advance<ZytTransformIterator>(*this);
  return ZY_OK;
}

// True only if the new position stands on a transform: of 4 transforms, index 3 answers true and
// index 4 false.
bool TransformIterator::seek(u32 index) const { return moveTo<ZytTransformIterator>(*this, index) && valid(); }

Vec3f TransformIterator::translation() const {
  Cursor c;
  const ZytClusterTransform* t = currentTransform(*this, c);
  return t ? t->pose.translation : Vec3f{0, 0, 0};
}

Vec3f TransformIterator::scale() const {
  Cursor c;
  const ZytClusterTransform* t = currentTransform(*this, c);
  return t ? t->pose.scale : Vec3f{0, 0, 0};
}

Quat4f TransformIterator::rotation() const {
  Cursor c;
  const ZytClusterTransform* t = currentTransform(*this, c);
  // Four zeros are no rotation, so a caller can tell this answer from the identity, whose w is 1.
  return t ? t->pose.quaternion() : Quat4f{0, 0, 0, 0};
}

bool TransformIterator::parent(u32& parent) const {
  Cursor c;
  const ZytClusterTransform* t = currentTransform(*this, c);
  // False covers both a root and an iterator that stands on nothing; valid tells them apart.
  if (!t || t->parent == ZytCluster::NO_TRANSFORM) return false;
  parent = t->parent;
  return true;
}

List TransformIterator::geoms() const {
  Cursor c;
  return c.open(*this) && c.valid() ? geomsOn(c.cluster->geomList(), c.it->position) : List();
}

u32 TransformIterator::add(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation, u32 parent) const {
  return appendTransform(*this, translation, scale, rotation, parent, false);
}

u32 TransformIterator::addRoot(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation) const {
  // The parent 0 is only a filler: with root set, appendTransform stores NO_TRANSFORM.
  return appendTransform(*this, translation, scale, rotation, 0, true);
}

ZyResult TransformIterator::addGeom(const Geom& geom) const {
  Cursor c;
  if (!c.open(*this)) return Utils::lastError();
  if (!c.valid()) return argumentError("Cannot add geom to invalid transform");
  ZytOIDRef<> g;
  // A geom is required here, while removeGeom takes a null one, which there means every geom.
  const ZyResult r = refCastRequired(TYPE_GEOM, geom, g);
  if (ZY_FAILED(r)) return r;
  return c.cluster->addGeom(c.it->position, g);
}

ZyResult TransformIterator::removeGeom(const Geom& geom) const {
  Cursor c;
  if (!c.open(*this)) return Utils::lastError();
  if (!c.valid()) return argumentError("Cannot remove geom from invalid transform");
  ZytOIDRef<> g;
  const ZyResult r = refCast(TYPE_GEOM, geom, g);
  if (ZY_FAILED(r)) return r;
  return c.cluster->removeGeom(c.it->position, g);
}

// --------------------------------------------------------- cluster instances

ClusterInstance::ClusterInstance(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytClusterInstance>()));
}
ClusterInstance ClusterInstance::find(const char* name) {
  return findByName<ClusterInstance>(name, classNameOf<ZytClusterInstance>());
}
ClusterInstance ClusterInstance::cast(const Object& object) {
  return castExact<ClusterInstance>(object, TYPE_CLUSTER_INSTANCE);
}

ClusterInstance ClusterInstance::create(const char* name, const Cluster& cluster, const Group& group,
                                        const Database& database) {
  ZytOIDRef<> clusterRef, groupRef;
  // The cluster is checked before the group, so when both are refused the error is the cluster's,
  // and nothing has been made yet.
  if (ZY_FAILED(refCastRequired(TYPE_CLUSTER, cluster, clusterRef))) return ClusterInstance();
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return ClusterInstance();
  return createLinked<ClusterInstance, ZytClusterInstance>(
      name, classNameOf<ZytClusterInstance>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&] { return new (std::nothrow) ZytClusterInstance(groupRef, clusterRef); },
      [](ZytClusterInstance* i) { i->setParent(ZytOIDRef<>()); });
}

u32 ClusterInstance::transformCount() const {
  const ZytClusterInstance* ci = implOf<ZytClusterInstance>(*this);
  return ci ? ci->stateCount() : 0;
}

ZyResult ClusterInstance::getTransform(const Group& reference, u32 index, Vec3f& position, Vec3f& scale,
                                       Quat4f& rotation, bool& overridden) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = instanceAt(*this, index, ci);
  if (ZY_FAILED(r)) return r;
  StorablePtr hold;
  ZytMover* ref = nullptr;
  r = referenceGroup(reference, hold, ref);
  if (ZY_FAILED(r)) return r;
  // The outputs are written from here on only, so a refused handle, index or reference leaves them
  // as they were.
  const ZytClusterTransformState& s = ci->state(index);
  overridden = (s.flags & ZytClusterTransformState::StateOwnPose) != 0;
  const ZytCluster* c = ci->cluster();
  // The instance's pose applies when it is its own or when there is no cluster to ask. Otherwise
  // the cluster's is read directly, so a change to the cluster shows at once in instances that do
  // not override it.
  const ZytClusterPose& pose = overridden || !c ? s.pose : c->transform(index).pose;
  scale = pose.scale;
  // Without a reference the stored pose goes out as it is, with no update and no detour through a
  // matrix.
  if (!ref) {
    position = pose.translation;
    rotation = pose.quaternion();
    return ZY_OK;
  }
  const Matrix4 m = relativeMatrix(ci, index, ref);
  // Row 3 of the matrix holds the translation.
  position = Vec3f{m.m[3][0], m.m[3][1], m.m[3][2]};
  Quat4f::fromMatrix4(rotation, m, true);
  return ZY_OK;
}

ZyResult ClusterInstance::getTransformMatrix(const Group& reference, u32 index, Matrix4& matrix,
                                             bool& overridden) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = instanceAt(*this, index, ci);
  if (ZY_FAILED(r)) return r;
  StorablePtr hold;
  ZytMover* ref = nullptr;
  r = referenceGroup(reference, hold, ref);
  if (ZY_FAILED(r)) return r;
  overridden = (ci->state(index).flags & ZytClusterTransformState::StateOwnPose) != 0;
  // Without a reference this is in the instance's frame, where getTransform stays relative to the
  // parent transform: a child at x 1 under a parent at x 5 gives 6 here and 1 there.
  matrix = relativeMatrix(ci, index, ref);
  return ZY_OK;
}

ZyResult ClusterInstance::setTransformRelative(const Group& reference, u32 index, const Vec3f& position,
                                               const Vec3f& scale, const Quat4f& rotation) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = instanceAt(*this, index, ci);
  if (ZY_FAILED(r)) return r;
  StorablePtr hold;
  ZytMover* ref = nullptr;
  r = referenceGroup(reference, hold, ref);
  if (ZY_FAILED(r)) return r;
  Quat4f q = rotation;
  Vec3f p = position;
  // Without a reference the values are already relative to the parent transform and are stored as
  // given.
  if (ref) {
    // The pose in the reference's frame, brought into the parent
    // transform's: x W(reference), x W(parent group)^-1, x T(parent)^-1.
    Matrix4 m;
    // The scale stays out of m and is stored unchanged. Traced without turns: position x 3 under a
    // reference at x 4 is 7 in the world, -3 under a parent group at x 10, and 2 under a parent
    // transform at x -5.
    Matrix4::setIdentity(m);
    Matrix4::setRotationFromQuat(m, rotation);
    Matrix4::setTranslation(m, position);
    if (!ref->isCellRoot()) Matrix4::multiply(m, m, worldOf(ref));
    Matrix4 inverse;
    StorablePtr parentHold;
    if (ZytMover* parent = ZytMover::load(ci->parentRef(), parentHold))
      if (Matrix4::invert(inverse, worldOf(parent))) Matrix4::multiply(m, m, inverse);
    const ZytCluster* c = ci->cluster();
    const u16 up = c ? c->transform(index).parent : (u16)ZytCluster::NO_TRANSFORM;
    // A root has no third step. The bound keeps state(up) inside the instance's own table, which
    // is counted apart from the cluster's.
    if (up != ZytCluster::NO_TRANSFORM && up < ci->stateCount()) {
      // The parent transform's slot may be older than a pose set since the last update, and its
      // inverse would then carry the old place.
      bringUpToDate(ci);
      if (Matrix4::invert(inverse, slotMatrix(ci->state(up).matrixHandle))) Matrix4::multiply(m, m, inverse);
    }
    p = Vec3f{m.m[3][0], m.m[3][1], m.m[3][2]};
    Quat4f::fromMatrix4(q, m, true);
  }
  ZytClusterPose pose;
  pose.translation = p;
  pose.scale = scale;
  // The order x, y, z, w must match that of pose.rotation. At 16384 to one, 0.5 is kept as 8192,
  // so a rotation read back may differ slightly from the one set.
  const float components[4] = {q.x, q.y, q.z, q.w};
  for (int i = 0; i < 4; ++i) pose.rotation[i] = ZytClusterPose::quantise(components[i]);
  return ci->setTransformPose(index, pose);
}

ZyResult ClusterInstance::setTransformAt(u32 index) const {
  ZytClusterInstance* ci = nullptr;
  const ZyResult r = instanceAt(*this, index, ci);
  return ZY_FAILED(r) ? r : ci->resetTransform(index);
}

List ClusterInstance::geoms(u32 index) const {
  ZytClusterInstance* ci = nullptr;
  if (ZY_FAILED(instanceAt(*this, index, ci, "apicluster"))) return List();
  // Reads the instance's own list; the geoms the cluster hangs on the same transform come from
  // TransformIterator::geoms.
  return geomsOn(ci->geomList(), index);
}

namespace {

// An instance-only geom hung on or taken off a transform; the instance
// stores them.
ZyResult changeOwnGeom(const ClusterInstance& handle, u32 index, const Geom& geom, bool required,
                       ZyResult (ZytClusterInstance::*change)(u32, const ZytOIDRefBase&)) {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = instanceAt(handle, index, ci);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> g;
  // required goes with the method in change: adding needs a geom, while removing passes a null
  // reference on.
  r = required ? refCastRequired(TYPE_GEOM, geom, g) : refCast(TYPE_GEOM, geom, g);
  if (ZY_FAILED(r)) return r;
  r = (ci->*change)(index, g);
  // Marked only on success, so a refused geom does not leave an unchanged instance marked as
  // modified.
  if (ZY_SUCCEEDED(r)) ci->setModified(true);
  return r;
}

}  // namespace

ZyResult ClusterInstance::addGeom(u32 index, const Geom& geom) const {
  return changeOwnGeom(*this, index, geom, true, &ZytClusterInstance::addGeom);
}

ZyResult ClusterInstance::removeGeom(u32 index, const Geom& geom) const {
  return changeOwnGeom(*this, index, geom, false, &ZytClusterInstance::removeGeom);
}

Playback ClusterInstance::playback(u32 index) const {
  ZytClusterInstance* ci = nullptr;
  if (ZY_FAILED(instanceAt(*this, index, ci, "apicluster"))) return Playback();
  return handleFor<Playback>(ci->getTransformPlayback(index));
}

ZyResult ClusterInstance::setPlayback(const Playback& playback) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = resolveAs(*this, ci);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> p;
  // A null playback passes as a null reference, which is what unbinds the transforms.
  r = refCast(TYPE_PLAYBACK, playback, p);
  if (ZY_FAILED(r)) return r;
  r = ci->bindPlaybackAll(p);
  return ZY_FAILED(r) ? Utils::raiseError(r) : r;
}

ZyResult ClusterInstance::bindPlayback(u32 index, const Playback& playback) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = instanceAt(*this, index, ci);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> p;
  r = refCast(TYPE_PLAYBACK, playback, p);
  if (ZY_FAILED(r)) return r;
  r = ci->bindPlayback(index, p);
  return ZY_FAILED(r) ? Utils::raiseError(r) : r;
}

ZyResult ClusterInstance::play(const Animation& animation, float time) const {
  ZytClusterInstance* ci = nullptr;
  const ZyResult r = resolveAs(*this, ci);
  // The null index makes pose bind every transform.
  return ZY_FAILED(r) ? r : pose(ci, nullptr, animation, time);
}

ZyResult ClusterInstance::play(u32 index, const Animation& animation, float time) const {
  ZytClusterInstance* ci = nullptr;
  ZyResult r = resolveAs(*this, ci);
  if (ZY_FAILED(r)) return r;
  // Both handles before the index.
  if (!implOf<::ZytAnimation>(animation)) return Utils::lastError();
  // Resolves the instance a second time, now with the index check; the first pass only settles
  // which error comes first.
  r = instanceAt(*this, index, ci);
  return ZY_FAILED(r) ? r : pose(ci, &index, animation, time);
}

}  // namespace Zy
