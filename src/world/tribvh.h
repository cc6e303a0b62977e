// A bounding-volume hierarchy over triangles for single-ray queries, kept
// beside a geom at run time (never stored). Boxes are split at the best of
// a few binned cuts by surface area; leaves hold a few triangles, whose
// order the caller copies its per-triangle data into. The walk is a loop
// over a small stack, nearer child first, and passes over every box the
// ray cannot enter before the best hit so far.
#pragma once

#include "maths/bounds.h"
#include "utils/types.h"

class ZytTriangleBvh {
public:
  // Interior: count 0, children at first and first + 1. Leaf: the run
  // [first, first + count) of the leaf order. The box is grown a little so
  // that rounding in the slab test never passes over a triangle that the
  // exact triangle test accepts.
  struct Node {
    float lo[3];
    u32 first;
    float hi[3];
    u32 count;
  };

  ZytTriangleBvh() : m_nodes(nullptr), m_nodeCount(0), m_order(nullptr), m_count(0) {}
  ~ZytTriangleBvh() { clear(); }
  void clear();

  // Triangle i has the corners corners[3 i .. 3 i + 2]; false (and empty)
  // without memory.
  bool build(const Vec3f* corners, u32 count);

  u32 count() const { return m_count; }
  u32 nodeCount() const { return m_nodeCount; }
  // The triangle at a place of the leaf order.
  u32 item(u32 place) const { return m_order[place]; }

  // Walks the leaves the ray may hit between tNear and limit, nearer boxes
  // first. test(place, limit) tests the triangle at a place of the leaf
  // order and answers whether it became the best hit (limit then being its
  // distance). With stopAtFirst the walk ends at the first such hit.
  // Answers whether any test did.
  template <typename Test>
  bool walk(const Ray& ray, float tNear, float& limit, bool stopAtFirst, Test&& test) const;

  // The entry distance of the ray into a node's box, or false when it
  // misses it within [lo, hi]. For finite slabs a miss here is a miss of
  // Box3f::intersectRay over the same box and window.
  static bool enter(const Node& n, const float o[3], const float r[3], float lo, float hi, float& t) {
    float tn = lo, tf = hi;
    // One axis at a time, written out: the loop is not unrolled for us.
    auto slab = [&](int k) {
      const float a = (n.lo[k] - o[k]) * r[k];
      const float b = (n.hi[k] - o[k]) * r[k];
      const float nearV = a < b ? a : b;
      const float farV = a < b ? b : a;
      tn = nearV > tn ? nearV : tn;
      tf = farV < tf ? farV : tf;
    };
    slab(0);
    slab(1);
    slab(2);
    t = tn;
    return tn <= tf;
  }

private:
  ZytTriangleBvh(const ZytTriangleBvh&) = delete;
  ZytTriangleBvh& operator=(const ZytTriangleBvh&) = delete;

  // Deepest split before cuts become halves of the index range: bounds
  // the walk's stack.
  enum : u32 { SAH_DEPTH = 40, STACK = 64 };

  Node* m_nodes;
  u32 m_nodeCount;
  u32* m_order;
  u32 m_count;
};

template <typename Test>
bool ZytTriangleBvh::walk(const Ray& ray, float tNear, float& limit, bool stopAtFirst, Test&& test) const {
  if (m_nodeCount == 0) return false;
  const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float r[3] = {ray.reciprocal.x, ray.reciprocal.y, ray.reciprocal.z};
  // The triangle test's slack before tNear, widened like the boxes.
  const float lo = tNear - 0.001f - (tNear < 0.0f ? -tNear : tNear) * 1e-5f;
  auto hiOf = [](float l) { return l + (l < 0.0f ? -l : l) * 1e-5f; };
  struct Entry {
    u32 node;
    float t;
  };
  Entry stack[STACK];
  u32 depth = 0;
  float t;
  if (!enter(m_nodes[0], o, r, lo, hiOf(limit), t)) return false;
  stack[depth++] = Entry{0, t};
  bool any = false;
  while (depth) {
    const Entry e = stack[--depth];
    if (e.t > hiOf(limit)) continue;
    const Node* n = &m_nodes[e.node];
    while (n->count == 0) {
      const Node& a = m_nodes[n->first];
      const Node& b = m_nodes[n->first + 1];
      float ta, tb;
      const float hi = hiOf(limit);
      const bool hitA = enter(a, o, r, lo, hi, ta), hitB = enter(b, o, r, lo, hi, tb);
      if (hitA && hitB) {
        const bool aFirst = ta <= tb;
        stack[depth++] = aFirst ? Entry{n->first + 1, tb} : Entry{n->first, ta};
        n = aFirst ? &a : &b;
      } else if (hitA) {
        n = &a;
      } else if (hitB) {
        n = &b;
      } else {
        n = nullptr;
        break;
      }
    }
    if (!n) continue;
    for (u32 k = n->first, end = n->first + n->count; k < end; ++k) {
      if (!test(k, limit)) continue;
      any = true;
      if (stopAtFirst) return true;
    }
  }
  return any;
}
