// Clusters and cluster instances: compound geometry of geoms hung on a
// table of transforms that form a hierarchy by parent index (every parent
// before its children), and its placed instances, which may pose each
// transform themselves, bind it to a playback, pose it from an animation
// or hang geoms of their own on it. Rotations are kept in fixed point,
// 16384 to one.
#pragma once

#include "api/apigeom.h"
#include "api/apiinst.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/storable.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "maths/vec.h"

namespace Zy {

class Animation;
class Database;
class Group;
class List;
class Playback;
class TransformIterator;

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE another
// class; a refused argument likewise; a null reference group is none):
// | call                         | codes                                             |
// | find, cast, the name         | none (a null handle)                              |
// | constructors                 |                                                   |
// | Cluster::create              | ZY_E_NAME_EXISTS the name is empty or taken;      |
// |                              | ZY_E_CREATE_FAILED the cluster cannot be made or  |
// |                              | stored                                            |
// | ClusterInstance::create      | a refused or null cluster, then group;            |
// |                              | ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED              |
// | transformCount (both)        | the handle's (0)                                  |
// | transforms                   | ZY_E_WRONG_TYPE another type (an iterator over    |
// |                              | nothing)                                          |
// | TransformIterator: valid,    | the iterator handle's (false, zeros, an empty     |
// | seek, translation, scale,    | list)                                             |
// | rotation, parent, geoms      |                                                   |
// | next                         | the iterator handle's raised, but 0 answered      |
// | add, addRoot                 | the iterator handle's; ZY_E_NULL_HANDLE no        |
// |                              | cluster; ZY_E_INVALIDARG a parent not before it,  |
// |                              | or a 65536th transform (all answer 0)             |
// | TransformIterator::addGeom   | the iterator handle's; ZY_E_INVALIDARG no current |
// |                              | transform; a refused or null geom; not raised:    |
// |                              | ZY_E_INVALIDARG a light, ZY_E_FAIL the geom is    |
// |                              | there already or no memory                        |
// | TransformIterator::removeGeom| as addGeom, null taking all; ZY_E_FAIL (not       |
// |                              | raised) the geom is not there                     |
// | getTransform,                | the handle's; ZY_E_INVALIDARG an index past the   |
// | getTransformMatrix,          | transforms; a refused reference                   |
// | setTransformRelative         |                                                   |
// | setTransformAt               | the handle's; ZY_E_INVALIDARG an index past;      |
// |                              | ZY_E_FAIL the transform is animated               |
// | geoms(index), playback(index)| the handle's; ZY_E_INVALIDARG an index past (an   |
// |                              | empty list, a null playback)                      |
// | ClusterInstance::addGeom,    | the handle's; ZY_E_INVALIDARG an index past; a    |
// | removeGeom                   | refused geom (null: required by addGeom, every    |
// |                              | geom for removeGeom); not raised as for the       |
// |                              | iterator                                          |
// | setPlayback                  | the handle's; a refused playback (null unbinds);  |
// |                              | ZY_E_OUTOFMEMORY no memory (nothing bound anew)   |
// | bindPlayback                 | the handle's; ZY_E_INVALIDARG an index past; a    |
// |                              | refused playback; ZY_E_OUTOFMEMORY as setPlayback |
// | play(animation, time)        | the handle's; a refused or null animation;        |
// |                              | ZY_E_OUTOFMEMORY no memory                        |
// | play(index, ...)             | as play; ZY_E_INVALIDARG an index past (checked   |
// |                              | after both handles)                               |
class Cluster : public Geom {
public:
  Cluster() {}
  explicit Cluster(const char* name);
  static Cluster find(const char* name);
  static Cluster cast(const Object& object);
  static u32 typeId() { return TYPE_CLUSTER; }
  static Cluster create(const char* name, const Database& database);

  u32 transformCount() const;
  // A new iterator at transform 0, also over a null cluster (then over
  // nothing).
  TransformIterator transforms() const;
};

class TransformIterator : public SidHandle {
public:
  TransformIterator() {}
  bool valid() const;
  ZyResult next() const;
  bool seek(u32 index) const;
  // Zero while the iterator stands on no transform.
  Vec3f translation() const;
  Vec3f scale() const;
  Quat4f rotation() const;
  // False for a root, leaving parent as it was.
  bool parent(u32& parent) const;
  // The geoms hung on the current transform, in the order of the cluster's
  // geom list.
  List geoms() const;
  // A transform under a transform that comes before it; its index. The
  // iterator does not move.
  u32 add(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation, u32 parent) const;
  u32 addRoot(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation) const;
  // No light, no geom twice on one transform.
  ZyResult addGeom(const Geom& geom) const;
  // A null geom takes every geom off the transform.
  ZyResult removeGeom(const Geom& geom) const;
};

class ClusterInstance : public Instance {
public:
  ClusterInstance() {}
  explicit ClusterInstance(const char* name);
  static ClusterInstance find(const char* name);
  static ClusterInstance cast(const Object& object);
  static u32 typeId() { return TYPE_CLUSTER_INSTANCE; }
  // The cluster and the group are required.
  static ClusterInstance create(const char* name, const Cluster& cluster, const Group& group,
                                const Database& database);

  u32 transformCount() const;
  // The transform that applies, relative to its parent transform, or with
  // a reference group relative to that group (a zone's root group: the
  // world); the scale is always the transform's own.
  ZyResult getTransform(const Group& reference, u32 index, Vec3f& position, Vec3f& scale, Quat4f& rotation,
                        bool& overridden) const;
  // The transform's matrix in the instance's frame, or relative to the
  // reference group.
  ZyResult getTransformMatrix(const Group& reference, u32 index, Matrix4& matrix, bool& overridden) const;
  // The instance's own transform from values relative to the reference
  // group (without one: to the parent transform).
  ZyResult setTransformRelative(const Group& reference, u32 index, const Vec3f& position, const Vec3f& scale,
                                const Quat4f& rotation) const;
  // Back to the cluster's transform; refused while the transform has
  // been bound to a playback ("Transform is animated").
  ZyResult setTransformAt(u32 index) const;
  // The instance's own geoms of the transform.
  List geoms(u32 index) const;
  ZyResult addGeom(u32 index, const Geom& geom) const;
  ZyResult removeGeom(u32 index, const Geom& geom) const;
  Playback playback(u32 index) const;
  // Every transform; a null playback unbinds them.
  ZyResult setPlayback(const Playback& playback) const;
  ZyResult bindPlayback(u32 index, const Playback& playback) const;
  // The pose at the time, kept as the transforms' own.
  ZyResult play(const Animation& animation, float time) const;
  ZyResult play(u32 index, const Animation& animation, float time) const;
};

}  // namespace Zy
