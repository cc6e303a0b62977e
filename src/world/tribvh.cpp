/*
 * Builds a bounding-volume hierarchy over triangles from the top down, as an array of nodes plus a
 * permutation of triangle indices whose runs are the leaves. ZytTriangleBvh::build first computes
 * a box and a centre per triangle. Builder then recurses over ranges of the permutation,
 * reordering each range in place before its two parts go to the children. Builder owns nothing and
 * writes through the pointers it was given, so the arrays must be sized for the worst case
 * beforehand. The boxes and centres are dropped at the end.
 */
#include "world/tribvh.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// An empty box is inverted, so the first add sets both ends and area() answers 0. The area is half
// the real surface; the factor cancels because areas are only compared with each other.
struct Bounds {
  float lo[3], hi[3];
  void empty() {
    for (int k = 0; k < 3; ++k) {
      lo[k] = 3.4e38f;
      hi[k] = -3.4e38f;
    }
  }
  void add(const float p[3]) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  void add(const Bounds& b) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], b.lo[k]);
      hi[k] = std::max(hi[k], b.hi[k]);
    }
  }
  float area() const {
    const float x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
    return x < 0.0f ? 0.0f : x * y + y * z + z * x;
  }
};

// A triangle's box and centre while building.
struct Item {
  Bounds box;
  float centre[3];
};

const u32 kBins = 12;
const u32 kLeafItems = 2;

class Builder {
public:
  Builder(const Item* items, u32* order, ZytTriangleBvh::Node* nodes) : m_items(items), m_order(order), m_nodes(nodes) {}

  u32 used() const { return m_used; }

  void build(u32 count, u32 sahDepth) {
    m_used = 1;
    node(0, 0, count, 0, sahDepth);
  }

private:
  void node(u32 at, u32 begin, u32 end, u32 depth, u32 sahDepth) {
    Bounds box, centres;
    box.empty();
    centres.empty();
    for (u32 i = begin; i < end; ++i) {
      box.add(m_items[m_order[i]].box);
      centres.add(m_items[m_order[i]].centre);
    }
    ZytTriangleBvh::Node& n = m_nodes[at];
    grow(box, n);
    const u32 count = end - begin;
    u32 mid = begin;
    // Past sahDepth each cut halves the range, so the remaining depth follows the logarithm of the
    // count: 1000 triangles need at most nine more levels to reach two per leaf.
    if (count > kLeafItems) mid = depth < sahDepth ? sahCut(begin, end, box, centres) : halfCut(begin, end, centres);
    if (mid == begin) {
      n.first = begin;
      n.count = count;
      return;
    }
    // Both children are claimed before either is built, which keeps them adjacent as first and
    // first + 1 however many nodes the left subtree takes.
    const u32 children = m_used;
    m_used += 2;
    n.first = children;
    n.count = 0;
    node(children, begin, mid, depth + 1, sahDepth);
    node(children + 1, mid, end, depth + 1, sahDepth);
  }

  // The best binned cut on the widest axis of the centres, or begin when
  // no cut beats a leaf of up to twice the usual size.
  u32 sahCut(u32 begin, u32 end, const Bounds& box, const Bounds& centres) {
    const u32 axis = widest(centres);
    const float from = centres.lo[axis], extent = centres.hi[axis] - from;
    const u32 count = end - begin;
    // All centres coincide on every axis, so bins cannot separate them. Up to four triangles stay
    // a leaf; more are halved by index.
    if (!(extent > 0.0f)) return count > 2 * kLeafItems ? halfCut(begin, end, centres) : begin;
    const float scale = (float)kBins / extent;
    Bounds bins[kBins];
    u32 counts[kBins] = {};
    for (Bounds& b : bins) b.empty();
    for (u32 i = begin; i < end; ++i) {
      const Item& it = m_items[m_order[i]];
      const u32 b = binOf(it.centre[axis], from, scale);
      ++counts[b];
      bins[b].add(it.box);
    }
    float right[kBins];
    Bounds acc;
    acc.empty();
    u32 n = 0;
    // right[b] is the cost of bins b to 11 together, so the forward sweep below can price each cut
    // in one pass.
    for (u32 b = kBins; b-- > 1;) {
      acc.add(bins[b]);
      n += counts[b];
      right[b] = n ? acc.area() * (float)n : 0.0f;
    }
    acc.empty();
    n = 0;
    float best = 0.0f;
    u32 bestBin = 0;
    for (u32 b = 0; b + 1 < kBins; ++b) {
      acc.add(bins[b]);
      n += counts[b];
      // A cut with an empty side would hand a child the same range again.
      if (n == 0 || n == count) continue;
      const float cost = acc.area() * (float)n + right[b + 1];
      if (bestBin == 0 || cost < best) {
        best = cost;
        bestBin = b + 1;
      }
    }
    if (bestBin == 0) return count > 2 * kLeafItems ? halfCut(begin, end, centres) : begin;
    // A leaf costs one test per triangle; a cut one box test and then
    // tests weighted by the chance of entering each side.
    const float leafCost = box.area() * (float)count;
    // Only ranges of three or four may stay whole here. With a half area of 10 and four triangles
    // the leaf costs 40, so a cut must cost less than 30.
    if (count <= 2 * kLeafItems && !(best + box.area() < leafCost)) return begin;
    // The same binOf with the same scale as the counting pass makes both sides hold exactly the
    // triangles counted for them.
    u32* cut = std::partition(m_order + begin, m_order + end, [&](u32 i) {
      return binOf(m_items[i].centre[axis], from, scale) < bestBin;
    });
    return (u32)(cut - m_order);
  }

  // Halves of the range by centre on the widest axis.
  u32 halfCut(u32 begin, u32 end, const Bounds& centres) {
    const u32 axis = widest(centres);
    const u32 mid = begin + (end - begin) / 2;
    std::nth_element(m_order + begin, m_order + mid, m_order + end,
                     [&](u32 a, u32 b) { return m_items[a].centre[axis] < m_items[b].centre[axis]; });
    return mid;
  }

  static u32 widest(const Bounds& b) {
    const float x = b.hi[0] - b.lo[0], y = b.hi[1] - b.lo[1], z = b.hi[2] - b.lo[2];
    return x >= y && x >= z ? 0 : (y >= z ? 1 : 2);
  }

  static u32 binOf(float c, float from, float scale) {
    const float f = (c - from) * scale;
    const u32 b = f > 0.0f ? (u32)f : 0;
    // The farthest centre lands on 12 or close to it: centres from 2 to 8 give scale 2, and (8 -
    // 2) * 2 = 12 goes into bin 11.
    return b < kBins ? b : kBins - 1;
  }

  // Grown by the geometry tolerance and a relative margin.
  static void grow(const Bounds& b, ZytTriangleBvh::Node& n) {
    float size = 0.0f;
    for (int k = 0; k < 3; ++k) size += std::fabs(b.lo[k]) + std::fabs(b.hi[k]);
    const float margin = 0.001f + size * 1e-5f;
    for (int k = 0; k < 3; ++k) {
      n.lo[k] = b.lo[k] - margin;
      n.hi[k] = b.hi[k] + margin;
    }
  }

  const Item* m_items;
  u32* m_order;
  ZytTriangleBvh::Node* m_nodes;
  u32 m_used = 0;
};

}  // namespace

void ZytTriangleBvh::clear() {
  delete[] m_nodes;
  delete[] m_order;
  m_nodes = nullptr;
  m_order = nullptr;
  m_nodeCount = 0;
  m_count = 0;
}

bool ZytTriangleBvh::build(const Vec3f* corners, u32 count) {
  clear();
  if (count == 0) return true;
  Item* items = new (std::nothrow) Item[count];
  m_order = new (std::nothrow) u32[count];
  // A binary tree with at most count non-empty leaves has at most 2 * count - 1 nodes. The size_t
  // keeps the product from wrapping at 32 bits.
  m_nodes = new (std::nothrow) Node[2 * (size_t)count - 1];
  if (!items || !m_order || !m_nodes) {
    delete[] items;
    // Frees whichever of the two arrays was obtained and leaves an empty tree, which the walk
    // answers with no hit.
    clear();
    return false;
  }
  for (u32 i = 0; i < count; ++i) {
    Item& it = items[i];
    it.box.empty();
    for (int c = 0; c < 3; ++c) {
      const Vec3f& p = corners[3 * i + c];
      const float q[3] = {p.x, p.y, p.z};
      it.box.add(q);
    }
    for (int k = 0; k < 3; ++k) it.centre[k] = 0.5f * (it.box.lo[k] + it.box.hi[k]);
    m_order[i] = i;
  }
  Builder builder(items, m_order, m_nodes);
  builder.build(count, SAH_DEPTH);
  m_nodeCount = builder.used();
  m_count = count;
  delete[] items;
  return true;
}
