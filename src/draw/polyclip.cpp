/*
 * Cuts a polygon in homogeneous coordinates down to the part inside the window and the depth
 * range. RendererImpl::clipPolygon transforms the indexed corners, gives each an outcode and gives
 * up early when all of them lie beyond one plane. If only some are outside,
 * clipPolygonAgainstWindow runs clipPolygonAgainstPlane for each plane in the union of the
 * outcodes, swapping two work arrays. The surviving corners are divided by w and written to a new
 * vertex array.
 */
#include "draw/polyclip.h"

#include <cstring>

#include "draw/buffer.h"
#include "draw/drawlog.h"
#include "draw/rendererimpl.h"
#include "draw/vformat.h"

namespace Draw {

namespace {

const char kSource[] = "polyclip";

float planeValue(const float p[4], const ClipVertex& v) {
  return p[0] * v.x + p[1] * v.y + p[2] * v.z + p[3] * v.w;
}

// Opposite sides share one sign, x - r * w for left and right alike, because the value only serves
// as a ratio along an edge; the outcode decides which side is outside.
void planeOf(u32 bit, const float r[4], float p[4]) {
  p[0] = p[1] = p[2] = p[3] = 0.0f;
  switch (bit) {
    case 0x01: p[0] = 1.0f; p[3] = -r[0]; break;
    case 0x02: p[0] = 1.0f; p[3] = -r[2]; break;
    case 0x04: p[1] = 1.0f; p[3] = -r[1]; break;
    case 0x08: p[1] = 1.0f; p[3] = -r[3]; break;
    case 0x10: p[2] = 1.0f; break;
    default: p[2] = 1.0f; p[3] = -1.0f; break;
  }
}

}  // namespace

u32 clipOutcode(const ClipVertex& v, const float r[4]) {
  u32 code = 0;
  if (v.x < r[0] * v.w) code |= 0x01;
  if (v.x > r[2] * v.w) code |= 0x02;
  if (v.y < r[1] * v.w) code |= 0x04;
  if (v.y > r[3] * v.w) code |= 0x08;
  if (v.z < 0.0f) code |= 0x10;
  if (v.z > v.w) code |= 0x20;
  return code;
}

u32 clipPolygonAgainstPlane(u32 count, const ClipVertex* input, ClipVertex* output, u32 bit,
                            const float plane[4], const float rect[4], u32 capacity) {
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    const ClipVertex& v = input[i];
    const ClipVertex& prev = input[i == 0 ? count - 1 : i - 1];
    const bool outside = (v.outcode & bit) != 0;
    if (outside != ((prev.outcode & bit) != 0)) {
      if (n == capacity) return 0;
      const float di = planeValue(plane, v);
      const float dp = planeValue(plane, prev);
      // s is the share of the way from v to prev where the plane value reaches zero: di = 1 and dp
      // = -3 give 1 / 4.
      const float s = di / (di - dp);
      ClipVertex c{v.x + s * (prev.x - v.x), v.y + s * (prev.y - v.y), v.z + s * (prev.z - v.z),
                   v.w + s * (prev.w - v.w), 0};
      // Later planes test the stored bits and not the coordinates, so a new corner needs an
      // outcode of its own.
      c.outcode = clipOutcode(c, rect);
      output[n++] = c;
    }
    if (!outside) {
      if (n == capacity) return 0;
      output[n++] = v;
    }
  }
  return n;
}

u32 clipPolygonAgainstWindow(u32 outcodeUnion, u32 count, ClipVertex* vertices,
                             const float rect[4]) {
  if (count >= CLIP_MAX_INPUT) {
    ZY_DRAW_ERROR(kSource, "Polygon too big for clipping");
    return 0;
  }
  if (outcodeUnion == 0) return count;
  // A convex polygon gains at most one corner per plane, so 31 corners grow to 37 at most and fit.
  ClipVertex work[2][CLIP_WORK_VERTICES];
  std::memcpy(work[0], vertices, count * sizeof(ClipVertex));
  u32 from = 0;
  for (u32 bit = 1; bit <= 0x20; bit <<= 1) {
    // A plane with no corner outside can be skipped even after other cuts, since new corners lie
    // between old ones.
    if (!(outcodeUnion & bit)) continue;
    float plane[4];
    planeOf(bit, rect, plane);
    const u32 n = clipPolygonAgainstPlane(count, work[from], work[from ^ 1], bit, plane, rect);
    if (n < 3) return 0;
    count = n;
    from ^= 1;
  }
  std::memcpy(vertices, work[from], count * sizeof(ClipVertex));
  return count;
}

int RendererImpl::clipPolygon(VertexArray* vertices, u32 count, const u16* indices,
                              VertexArray** out) {
  if (count > CLIP_MAX_INPUT) {
    ZY_DRAW_ERROR(kSource, "Polygon too large for clipping");
    return 0;
  }
  if (!vertices || !indices || !out || !m_target || count == 0) return 0;
  const u8* data = static_cast<const u8*>(vertices->lock(0));
  if (!data) return 0;
  const VertexFormat format(vertices->getFormat());
  const u32 available = vertices->getCount();
  // Leaves the combined matrix current in m_maths, where transformVec4 in the loop picks it up.
  loadModelToWindow();
  const float* rect = m_target->view().clip;
  ClipVertex clip[CLIP_WORK_VERTICES];
  u32 andCode = 0x3F, orCode = 0;
  bool valid = format.position >= 0;
  for (u32 i = 0; i < count && valid; ++i) {
    // An index past the array refuses the polygon instead of reading past it.
    if (indices[i] >= available) {
      valid = false;
      break;
    }
    float p[3];
    std::memcpy(p, data + (size_t)indices[i] * format.stride + format.position, sizeof(p));
    Vec4f c;
    m_maths->transformVec4(Vec4f{p[0], p[1], p[2], 1.0f}, c);
    clip[i] = ClipVertex{c.x, c.y, c.z, c.w, 0};
    clip[i].outcode = clipOutcode(clip[i], rect);
    andCode &= clip[i].outcode;
    orCode |= clip[i].outcode;
  }
  vertices->unlock();
  // A bit left in andCode means every corner is beyond the same plane, so nothing can be visible.
  if (!valid || andCode != 0) return 0;
  if (orCode != 0) {
    count = clipPolygonAgainstWindow(orCode, count, clip, rect);
    if (count == 0) return 0;
  }
  VertexArray* result = createVertexArray(VF_POSITION, count);
  if (!result) return 0;
  u8* target = static_cast<u8*>(result->lock(2));
  if (target) {
    for (u32 i = 0; i < count; ++i) {
      const float p[3] = {clip[i].x / clip[i].w, clip[i].y / clip[i].w, clip[i].z / clip[i].w};
      std::memcpy(target + (size_t)i * 12, p, sizeof(p));
    }
  }
  result->unlock();
  *out = result;
  return 1;
}

}  // namespace Draw
