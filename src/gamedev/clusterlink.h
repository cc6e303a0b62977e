// What the puppets and the markup helper need of clusters and cluster
// instances: transform counts and parents, the cluster an instance places,
// and binding a playback to one of its transforms.
#pragma once

#include "api/handle.h"
#include "utils/types.h"

namespace Zy {

class Playback;

// The number of the cluster's transforms; 0 when the object is no cluster.
u32 clusterTransformCount(const Object& cluster);
// True with the parent's index; false for a root or an index out of range.
bool clusterTransformParent(const Object& cluster, u32 index, u32* parent);
// The number of the instance's transforms; 0 when it is no cluster
// instance.
u32 clusterInstanceTransformCount(const Object& instance);
// The cluster the instance places (a null object when it is no instance).
Object clusterInstanceGeom(const Object& instance);
// 0x80000003 for an index past the transforms or an object that is no
// cluster instance.
ZyResult clusterInstanceBindPlayback(const Object& instance, u32 index, const Playback& playback);

}  // namespace Zy
