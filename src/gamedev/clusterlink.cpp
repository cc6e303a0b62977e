/*
 * Answers questions about clusters and their instances by reaching the implementation behind a
 * handle. When there is none of the wanted type, each function turns the null pointer into its own
 * empty answer or error.
 */
#include "gamedev/clusterlink.h"

#include "api/apiplayback.h"
#include "api/zyimp.h"
#include "world/cluster.h"
#include "world/clusterinst.h"

namespace Zy {

u32 clusterTransformCount(const Object& cluster) {
  ::ZytCluster* c = peekImpl<::ZytCluster>(cluster);
  return c ? c->transformCount() : 0;
}

bool clusterTransformParent(const Object& cluster, u32 index, u32* parent) {
  ::ZytCluster* c = peekImpl<::ZytCluster>(cluster);
  if (!c || index >= c->transformCount()) return false;
  const u16 p = c->transform(index).parent;
  // A root carries NO_TRANSFORM as its parent. On false *parent is left as it was, so callers must
  // test the result first.
  if (p == ::ZytCluster::NO_TRANSFORM) return false;
  if (parent) *parent = p;
  return true;
}

u32 clusterInstanceTransformCount(const Object& instance) {
  ::ZytClusterInstance* i = peekImpl<::ZytClusterInstance>(instance);
  return i ? i->stateCount() : 0;
}

Object clusterInstanceGeom(const Object& instance) {
  ::ZytClusterInstance* i = peekImpl<::ZytClusterInstance>(instance);
  return i ? handleFor<Object>(i->geomRef()) : Object();
}

ZyResult clusterInstanceBindPlayback(const Object& instance, u32 index, const Playback& playback) {
  ::ZytClusterInstance* i = peekImpl<::ZytClusterInstance>(instance);
  if (!i) return ZY_E_INVALIDARG;
  // The index is not checked here; the caller gets bindPlayback's own result.
  return i->bindPlayback(index, recordOf(playback));
}

}  // namespace Zy
