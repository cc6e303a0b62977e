// Homogeneous polygon clipping against the window rectangle and the depth
// range.
#pragma once

#include "utils/types.h"

namespace Draw {

struct ClipVertex {
  float x, y, z, w;
  u32 outcode;
};

enum { CLIP_WORK_VERTICES = 38, CLIP_MAX_INPUT = 32 };

// Outcode bits 0x01-0x20 of a clip-space point against rect {x0, y0, x1, y1}.
u32 clipOutcode(const ClipVertex& v, const float rect[4]);

// Clips count vertices (in/out, room for CLIP_WORK_VERTICES) against the
// planes of the union's bits; answers the new count, 0 when the polygon
// vanished or could not be clipped.
u32 clipPolygonAgainstWindow(u32 outcodeUnion, u32 count, ClipVertex* vertices,
                             const float rect[4]);

// One plane: answers the output count, or 0 when the output would exceed
// capacity (a non-convex polygon can gain more than one vertex per plane).
u32 clipPolygonAgainstPlane(u32 count, const ClipVertex* input, ClipVertex* output, u32 bit,
                            const float plane[4], const float rect[4],
                            u32 capacity = CLIP_WORK_VERTICES);

}  // namespace Draw
