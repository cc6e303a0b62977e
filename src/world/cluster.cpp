/*
 * Keeps a sorted table of parts, each pairing a geom slot with a transform, and answers bounds and
 * ray queries for the whole. Adding or removing geoms just sets dirty flags; update() later
 * refreshes the matrices in maths-manager slots, then the part spheres and the cluster's box, then
 * the tree, each step resting on the one before. A ray is tried against the box, led through the
 * tree and carried into the frame of the parts it may meet. Since a part's geom can be a cluster
 * too, m_busy stops updates, ray walks and reference collection from running in circles. After a
 * restore, onLoaded() repairs the data and takes new slots.
 */
#include "world/cluster.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kernel/store/storedarray.h"
#include "maths/fastmaths.h"
#include "maths/scalar.h"
#include "utils/loggedname.h"
#include "world/body.h"
#include "world/skin.h"
#include "world/tolerance.h"
#include "world/lod.h"
#include "world/worldlog.h"

ZY_DECLARE_EMBEDDED(ZytClusterPose, nullptr,
                    ZY_FIELD("LVec3f;", translation),
                    ZY_FIELD("LVec3f;", scale),
                    ZY_FIELD("[4S", rotation))

ZY_DECLARE_EMBEDDED(ZytClusterTransform, nullptr,
                    ZY_FIELD("s", parent),
                    ZY_FIELD("LZytClusterPose;", pose),
                    ZY_TRANSIENT("s", matrixHandle))

ZY_DECLARE_EMBEDDED(ZytClusterPart, nullptr,
                    ZY_FIELD("i", transform),
                    ZY_FIELD("b", geom),
                    ZY_FIELD("b", capsKnown),
                    ZY_FIELD("s", caps),
                    ZY_FIELD("LSphere;", sphere))

ZY_DECLARE_EMBEDDED(ZytClusterGeomList, nullptr,
                    ZY_FIELD("I", geomCount),
                    ZY_FIELD("*(geomCount)@", geoms),
                    ZY_TRANSIENT("I", geomRoom),
                    ZY_FIELD("I", partCount),
                    ZY_FIELD("*(partCount)LZytClusterPart;", parts),
                    ZY_TRANSIENT("I", partRoom))

ZY_DECLARE_STORED(ZytCluster, "LZytGeom;",
                  ZY_FIELD("i", m_clusterFlags),
                  ZY_FIELD("I", m_transformCount),
                  ZY_FIELD("*(transformCount)LZytClusterTransform;", m_transforms),
                  ZY_TRANSIENT("I", m_transformRoom),
                  ZY_FIELD("LZytClusterGeomList;", m_geomList),
                  ZY_FIELD("LBox3f;", m_bounds),
                  ZY_FIELD("I", m_nodeCount),
                  ZY_NAMED_FIELD("*(nodeCount)LZytTreeNode;", "treeNodes", m_nodes),
                  ZY_TRANSIENT("I", m_nodeRoom),
                  ZY_FIELD("I", m_treePartCount),
                  ZY_FIELD("*(treePartCount)s", m_treeParts),
                  ZY_TRANSIENT("I", m_treePartRoom),
                  ZY_TRANSIENT("Z", m_busy),
                  ZY_TRANSIENT("Z", m_slotsLive))

namespace {

const char kSource[] = "cluster";

ZyFastMaths::MathsManager* maths() { return ZyFastMaths::MathsManager::instance(); }

// The view works on the caller's own pointer, count and room, so an append or removal shows in the
// members at once; add() reads partCount right after its append.
template <typename T>
StoredArray<T> arrayOf(T*& data, u32& count, u32& room) {
  return StoredArray<T>(data, count, room);
}

// Geoms whose answers are asked through others (a transition or holder
// of transitions) are followed this deep at most.
const u32 kBoneDepth = 8;

u32 boneCountOf(const ZytOIDRefBase& ref, u32 depth) {
  StorablePtr hold;
  ZytGeom* g = loadGeom(ref, hold);
  // Depth starts at 0, so nine levels are looked at before the search gives up. This also ends a
  // chain of transitions that leads back to itself.
  if (!g || depth > kBoneDepth) return 0;
  const u32 type = g->typeId();
  if (type == ZytSkin::TYPE_ID) return static_cast<ZytSkin*>(g)->getBoneCount();
  if (type != ZytTransition::TYPE_ID && type != ZytLodHolder::TYPE_ID) return 0;
  const ZytTransition* t = static_cast<ZytTransition*>(g);
  // The largest target counts, not the sum: targets of 12 and 30 bones give 30.
  u32 most = 0;
  for (u32 i = 0; i < t->targetCount(); ++i) {
    const u32 n = boneCountOf(t->target(i), depth + 1);
    if (n > most) most = n;
  }
  return most;
}

}  // namespace

// The returned pointer borrows from hold, so the caller must keep hold as long as it uses the
// geom.
ZytGeom* loadGeom(const ZytOIDRefBase& ref, StorablePtr& hold) {
  if (ref.isNull() || ZY_FAILED(ref.deref(hold)) || hold.isNull() || !ZytGeom::isGeom(hold.get())) return nullptr;
  return dynamic_cast<ZytGeom*>(hold.get());
}

// Finds the ray parameter tc nearest the centre and half the chord h around it, then clips the
// chord to [t0, t1]. Origin 0, direction (2,0,0), centre (10,0,0), radius 2: dd is 4, tc is 20/4 =
// 5, h is sqrt(4/4) = 1, so the chord is [4, 6]. A range of [0, 10] meets it, [0, 3] does not.
bool raySphereOverlap(const Vec3f& c, float radius, const Ray& ray, float t0, float t1) {
  const Vec3f& d = ray.direction;
  const Vec3f w{c.x - ray.origin.x, c.y - ray.origin.y, c.z - ray.origin.z};
  const float dd = Vec3f::dot(d, d);
  // A ray without direction hits nothing; going on would divide by zero.
  if (dd == 0.0f) return false;
  const float tc = Vec3f::dot(d, w) / dd;
  const Vec3f closest{ray.origin.x + tc * d.x, ray.origin.y + tc * d.y, ray.origin.z + tc * d.z};
  const float dist2 = Vec3f::distanceSquared(c, closest);
  const float r2 = radius * radius;
  // Written as a negation so that a NaN distance is a miss too. A ray that just grazes the sphere
  // misses, and so does any ray at a sphere of radius 0.
  if (!(dist2 < r2)) return false;
  // Dividing by dd turns a length into ray parameters, which is what allows directions that are
  // not of unit length.
  const float h = std::sqrt((r2 - dist2) / dd);
  const float lo = tc - h > t0 ? tc - h : t0;
  const float hi = tc + h < t1 ? tc + h : t1;
  return lo <= hi;
}

float largestScale(const Matrix4& m) {
  // The root of the sum of squares bounds the largest stretch of any
  // direction, skewed products of scales included.
  float sum = 0;
  // Scales of 2, 3 and 6 give sqrt(4 + 9 + 36) = 7, a little above the true 6. Even the identity
  // gives about 1.73, so spheres grown by this factor are larger than needed: that costs a few
  // more geom tests but loses no hit.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum += m.m[i][j] * m.m[i][j];
  return std::sqrt(sum);
}

// ---- poses -------------------------------------------------------------------------

s16 ZytClusterPose::quantise(float c) { return saturatingCast<s16>(c * 16384.0f); }

Quat4f ZytClusterPose::quaternion() const {
  // Exactly 1/16384, the inverse of quantise(). The result is not brought back to unit length:
  // 0.70711 is stored as 11585 and comes back as about 0.70709.
  const float k = 6.103515625e-05f;
  return Quat4f{rotation[0] * k, rotation[1] * k, rotation[2] * k, rotation[3] * k};
}

void ZytClusterPose::localMatrix(Matrix4& out) const {
  Matrix4::setIdentity(out);
  Matrix4::setRotationFromQuat(out, quaternion());
  Matrix4::setTranslation(out, translation);
  // The scale comes last here but acts first on a point, along the transform's own axes, so it
  // does not stretch the translation.
  Matrix4::preScale(out, scale);
  // Set whatever the pose holds: an identity pose is also marked as having all three.
  out.kind = Matrix4::TRANSLATION | Matrix4::ROTATION | Matrix4::NON_UNIFORM_SCALE;
}

bool ZytClusterPose::nearlyEqual(const ZytClusterPose& o) const {
  const float tol = geometryTolerance();
  return equalWithin(translation, o.translation, tol) && equalWithin(scale, o.scale, tol) &&
         Quat4f::nearlyEqual(quaternion(), o.quaternion(), tol);
}

// ---- geom lists -----------------------------------------------------------------------

ZytClusterGeomList::~ZytClusterGeomList() {
  arrayOf(geoms, geomCount, geomRoom).clear();
  arrayOf(parts, partCount, partRoom).clear();
}

// Also called with the null reference, which is how add() finds a vacated slot.
u32 ZytClusterGeomList::find(const ZytOIDRefBase& geom) const {
  for (u32 i = 0; i < geomCount; ++i)
    if (geoms[i] == geom) return i;
  return geomCount;
}

const ZytOIDRef<>& ZytClusterGeomList::geom(u32 slot) const {
  return slot < geomCount ? geoms[slot] : ZytOIDRef<>::nullRef();
}

bool ZytClusterGeomList::add(u32 transform, const ZytOIDRefBase& geom) {
  u32 slot = find(geom);
  const bool taken = slot == geomCount;  // a slot newly given to the geom
  bool appended = false;
  if (slot == geomCount) {
    // Vacated slots are filled before the list grows. Slots are not closed up on removal, because
    // parts name their geom by slot index.
    slot = find(ZytOIDRef<>::nullRef());
    if (slot == geomCount) {
      // The part's geom index has 8 bits.
      if (geomCount >= MAX_GEOMS || !arrayOf(geoms, geomCount, geomRoom).append(ZytOIDRef<>(geom))) return false;
      appended = true;
    } else {
      geoms[slot] = geom;
    }
  }
  ZytClusterPart part;
  part.transform = transform;
  part.geom = (u8)slot;
  StorablePtr hold;
  // A geom that cannot be loaded is still added, with capsKnown left at 0; ray tests then ask the
  // geom itself instead of relying on the stored word.
  if (ZytGeom* g = loadGeom(geom, hold)) {
    part.capsKnown = 1;
    part.caps = (u16)g->capsFlags();
  }
  // Sorted by transform, then geom index.
  u32 lo = 0, hi = partCount;
  // Finds the first part not below the new one. With (0,1), (2,0), (2,3) and a new (2,1): mid 1 is
  // smaller, so lo becomes 2; mid 2 is not, so hi becomes 2, and the part belongs at 2.
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    const ZytClusterPart& p = parts[mid];
    if (p.transform < transform || (p.transform == transform && p.geom < part.geom))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < partCount && parts[lo].transform == transform && parts[lo].geom == part.geom) return false;
  StoredArray<ZytClusterPart> table = arrayOf(parts, partCount, partRoom);
  if (!table.append(part)) {
    // The list as it was: the slot given to the geom goes again.
    if (appended)
      arrayOf(geoms, geomCount, geomRoom).removeAt(slot);
    else if (taken)
      geoms[slot].release();
    return false;
  }
  // The append only made room at the end. Moving from the back keeps each entry from being
  // overwritten before it is copied.
  for (u32 i = partCount - 1; i > lo; --i) parts[i] = parts[i - 1];
  parts[lo] = part;
  return true;
}

// A slot no part uses any more holds the null reference.
void ZytClusterGeomList::releaseUnused(u32 slot) {
  for (u32 i = 0; i < partCount; ++i)
    if (parts[i].geom == slot) return;
  if (slot < geomCount) geoms[slot].release();
}

bool ZytClusterGeomList::remove(u32 transform, const ZytOIDRefBase& geom) {
  StoredArray<ZytClusterPart> table = arrayOf(parts, partCount, partRoom);
  if (!geom.isNull()) {
    const u32 slot = find(geom);
    if (slot == geomCount) return false;
    for (u32 i = 0; i < partCount; ++i) {
      if (parts[i].transform == transform && parts[i].geom == slot) {
        // A pair occurs once at most, so the search can stop here; going on would also skip the
        // entry that moved into i.
        table.removeAt(i);
        break;
      }
    }
    releaseUnused(slot);
    return true;
  }
  u32 first, last;
  ZytCluster::findTransformRange(*this, transform, first, last);
  if (first == last) return false;
  // The slots are noted before the parts go and released afterwards, since releaseUnused() keeps a
  // slot that some part still names.
  Utils::Vector<u8> slots;
  bool listed = true;
  for (u32 i = first; i < last && listed; ++i) listed = slots.append(parts[i].geom) >= 0;
  // Each removal moves the rest down, so the index stays at first: for the range [2, 5) the entry
  // at 2 is removed three times.
  for (u32 i = first; i < last; ++i) table.removeAt(first);
  if (listed) {
    for (u8 slot : slots) releaseUnused(slot);
  } else {
    // Without memory for the list every slot is looked at.
    for (u32 slot = 0; slot < geomCount; ++slot) releaseUnused(slot);
  }
  return true;
}

void ZytClusterGeomList::trim() { arrayOf(geoms, geomCount, geomRoom).compact(); }

bool ZytClusterGeomList::sanitise(u32 limit) {
  if (geomCount && !geoms) geomCount = 0;
  if (partCount && !parts) partCount = 0;
  // Sound parts are moved down in place and compared with the last one kept, not the last one
  // read: transforms 0, 5, 2, 6 keep 0, 5 and 6. The strict comparison drops repeated pairs as
  // well.
  u32 kept = 0;
  for (u32 i = 0; i < partCount; ++i) {
    const ZytClusterPart& p = parts[i];
    const bool ordered = kept == 0 || parts[kept - 1].transform < p.transform ||
                         (parts[kept - 1].transform == p.transform && parts[kept - 1].geom < p.geom);
    if (p.geom < geomCount && p.transform < limit && ordered) parts[kept++] = p;
  }
  const bool sound = kept == partCount;
  partCount = kept;
  return sound;
}

// ---- life cycle ------------------------------------------------------------------------

ZytCluster::ZytCluster()
    : m_clusterFlags(0), m_transformCount(0), m_transforms(nullptr), m_transformRoom(0), m_nodeCount(0),
      m_nodes(nullptr), m_nodeRoom(0), m_treePartCount(0), m_treeParts(nullptr), m_treePartRoom(0), m_busy(false),
      m_slotsLive(true) {
  Box3f::setEmpty(m_bounds);
  setVisible(true);
  // This runs the class's own override, which can go through update() and build a tree, so the
  // members and the empty box must be set before it.
  setIntersectable(true);
  setCollider(true);
  setCollidee(true);
  setBoundsEvent(true);
  setLightable(true);
}

ZytCluster::ZytCluster(const OID* id)
    : ZytGeom(id), m_clusterFlags(0), m_transformCount(0), m_transforms(nullptr), m_transformRoom(0),
      m_nodeCount(0), m_nodes(nullptr), m_nodeRoom(0), m_treePartCount(0), m_treeParts(nullptr), m_treePartRoom(0),
      m_busy(false), m_slotsLive(false) {
  Box3f::setEmpty(m_bounds);
}

ZytCluster::~ZytCluster() {
  dropTree();
  // The handles are kept in the transforms, so they must be given back before that array is
  // cleared.
  freeSlots();
  arrayOf(m_transforms, m_transformCount, m_transformRoom).clear();
}

void ZytCluster::freeSlots() {
  if (!m_slotsLive || !m_transforms) return;
  for (u32 i = 0; i < m_transformCount; ++i) {
    if (m_transforms[i].matrixHandle == NO_MATRIX) continue;
    maths()->freeMatrixHandle(m_transforms[i].matrixHandle);
    // Marking the slot as gone keeps a second call from freeing it twice.
    m_transforms[i].matrixHandle = NO_MATRIX;
  }
}

int ZytCluster::onLoaded() {
  if (m_transformCount && !m_transforms) m_transformCount = 0;
  bool sound = true;
  for (u32 i = 0; i < m_transformCount; ++i) {
    // The stored numbers belong to a former run.
    m_transforms[i].matrixHandle = NO_MATRIX;
    // A parent must come before its child. This rules out loops and lets computeMatrices() work in
    // a single pass; an offender becomes a root.
    if (m_transforms[i].parent != NO_TRANSFORM && m_transforms[i].parent >= i) {
      m_transforms[i].parent = NO_TRANSFORM;
      sound = false;
    }
  }
  // Set only now that the restored handles are wiped; earlier, the destructor could free slots
  // this cluster does not own.
  m_slotsLive = true;
  // The call stands left of && so that it runs even when a transform was already found bad. It
  // needs the corrected transform count as its limit, and the tree check below needs the corrected
  // part count.
  sound = m_geomList.sanitise(m_transformCount) && sound;
  if (m_nodeCount && !zytTreeIsSound(m_nodes, m_nodeCount, m_treeParts, m_treePartCount, nullptr,
                                     m_geomList.partCount)) {
    dropTree();
    m_clusterFlags |= ClusterTreeDirty;
    sound = false;
  }
  if (!sound) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Cluster %s: stored transforms, parts or tree are inconsistent; the bad ones are dropped",
                   Utils::loggedName(name.cStr()));
    m_clusterFlags |= ClusterMatricesDirty | ClusterCacheDirty;
  }
  // Only the matrices are made anew. The box and the part spheres come from the store, so no
  // part's geom is loaded here unless a dirty flag later makes update() do so.
  computeMatrices();
  return 0;
}

void ZytCluster::prepareSave(int) {
  // Comes first so that the box, spheres and tree that go to the store match the current parts.
  update();
  m_geomList.trim();
  arrayOf(m_transforms, m_transformCount, m_transformRoom).compact();
  arrayOf(m_nodes, m_nodeCount, m_nodeRoom).compact();
  arrayOf(m_treeParts, m_treePartCount, m_treePartRoom).compact();
}

// ---- editing -------------------------------------------------------------------------

void ZytCluster::copyTransform(Pose& pose, const Vec3f& translation, const Vec3f& scale, const s16 rotation[4]) {
  pose.translation = translation;
  pose.scale = scale;
  for (int i = 0; i < 4; ++i) pose.rotation[i] = rotation[i];
}

u32 ZytCluster::addTransform(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation, u16 parent) {
  // Indexes are 16 bits, and the last one means "no parent".
  if (m_transformCount >= NO_TRANSFORM) return 0xFFFFFFFFu;
  Transform t;
  // Not checked here: computeMatrices() treats a parent that is not below the transform's own
  // index as none, so parents have to be added before their children.
  t.parent = parent;
  const s16 q[4] = {Pose::quantise(rotation.x), Pose::quantise(rotation.y), Pose::quantise(rotation.z),
                    Pose::quantise(rotation.w)};
  copyTransform(t.pose, translation, scale, q);
  t.matrixHandle = NO_MATRIX;
  if (!arrayOf(m_transforms, m_transformCount, m_transformRoom).append(t)) return 0xFFFFFFFFu;
  m_clusterFlags |= ClusterMatricesDirty;
  return m_transformCount - 1;
}

ZyResult ZytCluster::addGeom(u32 transform, const ZytOIDRefBase& geom) {
  StorablePtr hold;
  ZytGeom* g = loadGeom(geom, hold);
  // Lights cannot be parts. A reference that does not load passes this test, as its type is not
  // known.
  if (g && g->typeId() == LIGHT_TYPE_ID) return ZY_E_INVALIDARG;
  if (!m_geomList.add(transform, geom)) return ZY_E_FAIL;
  // The matrices flag is needed although no transform changed, because update() recomputes the box
  // and the part spheres under it. The cache flag is not touched by update(); it stays until
  // clearCacheDirty().
  m_clusterFlags |= ClusterMatricesDirty | ClusterCacheDirty | ClusterTreeDirty;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytCluster::removeGeom(u32 transform, const ZytOIDRefBase& geom) {
  if (!m_geomList.remove(transform, geom)) return ZY_E_FAIL;
  m_clusterFlags |= ClusterMatricesDirty | ClusterCacheDirty | ClusterTreeDirty;
  setModified(true);
  return ZY_OK;
}

void ZytCluster::findTransformRange(const GeomList& list, u32 transform, u32& first, u32& last) {
  // Relies on the table's order and gives the half-open range [first, last). For parts on
  // transforms 0, 2, 2, 5, transform 2 gives [1, 3) and transform 3 the empty [3, 3).
  first = 0;
  while (first < list.partCount && list.parts[first].transform < transform) ++first;
  last = first;
  while (last < list.partCount && list.parts[last].transform == transform) ++last;
}

// ---- matrices and bounds ----------------------------------------------------------------

u16 ZytCluster::getTransformMatrixHandle(u32 transform) {
  if (transform >= m_transformCount) return NO_MATRIX;
  u16& handle = m_transforms[transform].matrixHandle;
  // A failed allocation leaves NO_MATRIX, so the next call tries again. No matrix is written to a
  // new slot here; computeMatrices() does that.
  if (handle == NO_MATRIX) {
    ZyFastMaths::MatrixHandle h;
    if (ZY_SUCCEEDED(maths()->allocMatrixHandle(h))) handle = h;
  }
  return handle;
}

void ZytCluster::computeMatrices() {
  ZyFastMaths::MathsManager* mm = maths();
  // Ascending order matters: a parent's slot already holds its cluster-frame matrix when its
  // children are reached. With a parent moved to (10,0,0) and a child at (1,0,0) in it, both
  // unrotated and unscaled, the child ends at (11,0,0).
  for (u32 i = 0; i < m_transformCount; ++i) {
    const u16 parent = m_transforms[i].parent;
    const u16 parentHandle = parent < i ? getTransformMatrixHandle(parent) : (u16)NO_MATRIX;
    Matrix4 local;
    m_transforms[i].pose.localMatrix(local);
    const u16 own = getTransformMatrixHandle(i);
    if (own == NO_MATRIX) continue;
    // The matrix passes through the manager's current matrix, so nothing else may load one between
    // these two calls.
    mm->loadMatrix(local);
    mm->storeMatrixHandle(own);
    if (parentHandle != NO_MATRIX) mm->multiplyMatrixHandles(own, parentHandle, own);
  }
}

bool ZytCluster::partMatrix(const Part& part, Matrix4& out) {
  const u16 h = getTransformMatrixHandle(part.transform);
  // A transform index beyond the table ends here too, which leaves such a part out of the box, the
  // tree and the ray tests.
  if (h == NO_MATRIX) return false;
  maths()->loadMatrixHandle(h);
  maths()->storeMatrix(out);
  return true;
}

void ZytCluster::update() {
  // A part's geom that leads back to this cluster is not asked again.
  if (m_busy) return;
  m_busy = true;
  // Must be done before the tree, as buildTree() uses m_bounds for the whole and reads the slots
  // for each part.
  if (m_clusterFlags & ClusterMatricesDirty) {
    computeMatrices();
    Box3f::setEmpty(m_bounds);
    for (u32 i = 0; i < m_geomList.partCount; ++i) {
      Part& part = m_geomList.parts[i];
      StorablePtr hold;
      ZytGeom* g = loadGeom(m_geomList.geom(part.geom), hold);
      Matrix4 m;
      // Such a part adds nothing to the box and keeps the sphere it had.
      if (!g || !partMatrix(part, m)) continue;
      Box3f box, moved;
      g->getBounds(box);
      // Made from the box before it is moved: the sphere stays in the transform's frame and
      // intersectPart() applies the matrix.
      Sphere::fromBox(part.sphere, box);
      Box3f::transformBy(moved, box, m);
      Box3f::extend(m_bounds, moved);
    }
    m_clusterFlags &= ~ClusterMatricesDirty;
  }
  // A tree whose parts could not be listed is asked for again.
  if ((m_clusterFlags & ClusterTreeDirty) && (!hasCaps(CapsIntersectable) || buildTree() != ZY_E_OUTOFMEMORY))
    m_clusterFlags &= ~ClusterTreeDirty;
  m_busy = false;
}

ZyResult ZytCluster::setIntersectable(bool on) {
  if (hasCaps(CapsIntersectable) == on) return ZY_OK;
  // The bit has to be set before update(), which builds a tree only for an intersectable cluster.
  setCapsBit(CapsIntersectable, on);
  if (on) {
    m_clusterFlags |= ClusterTreeDirty;
    update();
  } else {
    dropTree();
    // With no tree wanted, a pending rebuild is called off; switching the bit on again asks for a
    // new one.
    m_clusterFlags &= ~ClusterTreeDirty;
  }
  setModified(true);
  return ZY_OK;
}

bool ZytCluster::partOverlapsBox(const Part& part, const Box3f& box) {
  Matrix4 m;
  if (!partMatrix(part, m)) return false;
  StorablePtr hold;
  ZytGeom* g = loadGeom(m_geomList.geom(part.geom), hold);
  if (!g) return false;
  Box3f own, moved;
  g->getBounds(own);
  // The moved box can be larger than the geom, so a part may be listed in a leaf it does not
  // touch. That costs a ray test, not a wrong hit.
  Box3f::transformBy(moved, own, m);
  return Box3f::overlaps(moved, box);
}

// The tree builder's view of a cluster's parts.
struct ZytClusterTreeItems {
  static bool overlaps(void* context, u16 item, const Box3f& box) {
    ZytCluster* c = static_cast<ZytCluster*>(context);
    return item < c->m_geomList.partCount && c->partOverlapsBox(c->m_geomList.parts[item], box);
  }
};

ZyResult ZytCluster::buildTree() {
  Utils::Vector<u16> items;
  const u32 n = m_transformCount ? m_geomList.partCount : 0;
  // Part indices are 16-bit in the tree.
  if (n > 0xFFFF) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Cluster %s: too many parts for its tree", Utils::loggedName(name.cStr()));
    dropTree();
    // Reported as done so that update() clears the dirty flag; the same failure would otherwise be
    // tried and logged on each query until the parts change.
    return ZY_OK;
  }
  // Without the whole list the tree stays as it was.
  for (u32 i = 0; i < n; ++i)
    if (items.append((u16)i) < 0) {
      const String name = record().name();
      ZY_WORLD_ERROR(kSource, "Cluster %s: no tree could be built", Utils::loggedName(name.cStr()));
      return ZY_E_OUTOFMEMORY;
    }
  ZytTreeBuilder builder(&ZytClusterTreeItems::overlaps, this, ZytTreeBuilder::PRE_ORDER);
  const ZytTreeBuilder::Result r = builder.build(items.data(), n, m_bounds, arrayOf(m_nodes, m_nodeCount, m_nodeRoom),
                                                 arrayOf(m_treeParts, m_treePartCount, m_treePartRoom));
  if (r == ZytTreeBuilder::TOO_LARGE || r == ZytTreeBuilder::NO_MEMORY) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Cluster %s: no tree could be built", Utils::loggedName(name.cStr()));
  }
  // Builder failures also count as done, unlike the missing item list above. While there are no
  // nodes, intersectRay() finds nothing.
  return ZY_OK;
}

void ZytCluster::dropTree() {
  arrayOf(m_nodes, m_nodeCount, m_nodeRoom).clear();
  arrayOf(m_treeParts, m_treePartCount, m_treePartRoom).clear();
}

// ---- queries ------------------------------------------------------------------------------

bool ZytCluster::intersectPart(const Part& part, const Matrix4& matrix, const Ray& ray, bool findNearest, u32 detail,
                               ZytRayHit* hit, float tNear, float tFar) {
  if (!hasCaps(CapsIntersectable)) return false;
  // The sphere grows with the transform's scale.
  Vec3f centre;
  Matrix4::transformPoint(centre, part.sphere.centre, matrix);
  // Done before the geom is loaded, to spare the load for parts the ray passes by. The sphere is
  // as update() left it, so the cluster must be up to date.
  if (!raySphereOverlap(centre, part.sphere.radius * largestScale(matrix), ray, tNear, tFar)) return false;
  StorablePtr hold;
  ZytGeom* g = loadGeom(m_geomList.geom(part.geom), hold);
  if (!g || !g->hasCaps(CapsIntersectable)) return false;
  Ray local;
  // The ray goes into the part's frame instead of the geom into the ray's. tNear and tFar are
  // handed on unchanged, so the code relies on a parameter naming the same point in both frames.
  Matrix4::inverseTransformPoint(local.origin, ray.origin, matrix);
  Matrix4::inverseRotateVector(local.direction, ray.direction, matrix);
  Ray::init(local);
  if (!g->intersectRay(local, findNearest, detail, hit, tNear, tFar)) return false;
  const Vec3f point = hit->point;
  Matrix4::transformPoint(hit->point, point, matrix);
  // Written after the geom's own test, so with nested clusters the outer one has the last word:
  // the hit names the geom placed directly in the outermost cluster.
  if (detail & RayDetailBody) hit->part = m_geomList.geom(part.geom);
  if (detail & (RayDetailCorner | RayDetailNormal)) {
    const Vec3f n = hit->corner.normal;
    Matrix4::rotateVector(hit->corner.normal, n, matrix);
  }
  return true;
}

bool ZytCluster::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
  if (!hasCaps(CapsIntersectable) || !hit || m_busy) return false;
  Box3f box;
  // Brings the cluster up to date, and must come before m_busy is set, since update() returns at
  // once on a busy cluster. The node count is read only after it, as a rebuild can change it.
  getBounds(box);
  maths()->loadBox(box);
  // The box test gets copies, so the tree walk below still starts from the caller's full range.
  float tn = tNear, tf = tFar;
  if (!maths()->intersectRayBox(ray, tn, tf) || m_nodeCount == 0) return false;
  m_busy = true;
  const bool result =
      walkTree(ZytTreeNodes{m_nodes}, m_nodeCount, ray, tNear, tFar, [&](u32 node, float lo, float hi) {
        u16 inlineItems[ZytTreeNode::INLINE_ITEMS];
        const u16* items = m_nodes[node].leafItems(m_treeParts, m_treePartCount, inlineItems);
        const u32 count = items ? m_nodes[node].leafCount() : 0;
        bool any = false;
        for (u32 i = 0; i < count; ++i) {
          if (items[i] >= m_geomList.partCount) continue;
          const Part& part = m_geomList.parts[items[i]];
          // The stored caps word rules a part out without loading its geom. Parts whose word is
          // unknown go on to intersectPart().
          if (part.capsKnown == 1 && !(part.caps & CapsIntersectable)) continue;
          Matrix4 m;
          if (!partMatrix(part, m) || !intersectPart(part, m, ray, findNearest, detail, hit, lo, hi)) continue;
          any = true;
          // When any hit will do, the rest of the leaf need not be asked.
          if (!findNearest) break;
        }
        return any;
      });
  m_busy = false;
  return result;
}

void ZytCluster::queueDependencies(World::ZytSimpleLoadObject* load) {
  // Going by slots instead of parts queues a geom once however many transforms carry it; vacated
  // slots are skipped.
  for (u32 i = 0; i < m_geomList.geomCount; ++i)
    if (!m_geomList.geoms[i].isNull()) World::ZytSimpleLoadObject::queueDependency(load, m_geomList.geoms[i]);
}

bool ZytCluster::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  // Coming back to a cluster already being asked is not a failure: true lets the outer call carry
  // on.
  if (m_busy) return true;
  m_busy = true;
  bool whole = true;
  for (u32 i = 0; i < m_geomList.geomCount && whole; ++i) {
    StorablePtr hold;
    // Geoms that do not load are passed over; the first one to report false ends the loop and
    // makes the whole answer false.
    if (ZytGeom* g = loadGeom(m_geomList.geoms[i], hold)) whole = g->collectReferences(out);
  }
  m_busy = false;
  return whole;
}

void ZytCluster::getBounds(Box3f& out) {
  // When a part's geom leads back here during an update, this does nothing and the caller gets the
  // box as far as it has been built.
  update();
  out = m_bounds;
}

void ZytCluster::setEnabled(bool disabled, ZytBody* body) {
  if (body) {
    // With a body given, only that body is hidden or shown and the cluster's own state stays, so
    // other bodies using the cluster are not affected. True hides, false shows.
    body->setVisible(!disabled);
    return;
  }
  setVisible(!disabled);
  setDisabled(disabled);
}

u32 ZytCluster::maxBoneCount(const ZytOIDRefBase& geom) { return boneCountOf(geom, 0); }

