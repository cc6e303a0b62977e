// The hit record every ray test of the world fills.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "world/valloc.h"

// Detail bits of a ray request: which parts of the hit record to fill.
enum ZytRayDetail : u32 {
  RayDetailBody = 0x1,    // body, and a cluster's part
  RayDetailCorner = 0x2,  // the interpolated corner
  RayDetailNormal = 0x8,  // the face normal, in the corner
};

struct ZytRayHit {
  ZytOIDRef<> body;     // the body hit (detail 0x1)
  ZytOIDRef<> part;     // the geom of the cluster part hit (detail 0x1)
  ZytOIDRef<> surface;  // the surface of the triangle hit
  Vec3f point;
  // The ray parameter of the hit; on entry the largest one accepted.
  float distance;
  ZytWedge corner;
  u32 partIndex;

  ZytRayHit() : point{0, 0, 0}, distance(0), partIndex(0) {}
};
