// The flattened k-d tree of meshes and clusters: 8-byte records, record 0
// the root, leaves of up to three items inline and longer leaves as runs
// in a separate item list. The builder splits each node at one of three
// planes on the node's axis, keeping the one that balances the two sides
// best, and stops at depth 13 or when a split on an axis repeats the last
// split on that axis. The walk visits leaves front to back along a ray.
#pragma once

#include <cmath>
#include <new>

#include "kernel/store/storedarray.h"
#include "maths/bounds.h"
#include "utils/types.h"

struct ZytTreeNode {
  // Interior: bit 0 clear, bits 1-2 axis, bits 4-17 lower child, bits
  // 18-31 upper child; word1 the split coordinate's bits.
  // Leaf: low half count x 2 + 1, high half the first item; word1 the
  // second and third items inline (up to 3 items) or the run's offset.
  u32 word0;
  u32 word1;

  enum : u32 { MAX_RECORDS = 0x4000, MAX_LEAF_ITEMS = 0x7FFF, INLINE_ITEMS = 3 };

  bool isLeaf() const { return (word0 & 1) != 0; }
  u32 axis() const { return (word0 >> 1) & 3; }
  u32 lower() const { return (word0 >> 4) & 0x3FFF; }
  u32 upper() const { return word0 >> 18; }
  float plane() const;
  u32 leafCount() const { return (word0 & 0xFFFF) >> 1; }
  // The leaf's items: inline ones copied into out (count <= 3), else a
  // pointer into the run list. Null when the run lies outside it.
  const u16* leafItems(const u16* runs, u32 runCount, u16 out[INLINE_ITEMS]) const;

  static ZytTreeNode interior(u32 axis, float plane, u32 lower, u32 upper);
  static ZytTreeNode leaf(const u16* items, u32 count, u32 runOffset);
};

static_assert(sizeof(ZytTreeNode) == 8, "tree records are two words");

// Whether a stored tree can be walked: every child after its record and
// inside the table, every leaf run inside the run list, every item below
// itemLimit and, when usable is given, marked in it.
bool zytTreeIsSound(const ZytTreeNode* nodes, u32 count, const u16* runs, u32 runCount, const u8* usable,
                    u32 itemLimit);

// Builds the tree. The caller says whether an item overlaps a box (the
// box exactly as split); the records and runs replace what the arrays
// held.
class ZytTreeBuilder {
public:
  typedef bool (*Overlaps)(void* context, u16 item, const Box3f& box);
  // Flattening: adjacent children written when their parent is visited
  // (meshes), or pre-order with the lower child right after its parent
  // (clusters).
  enum Order { SIBLINGS_TOGETHER, PRE_ORDER };
  enum Result { BUILT, EMPTY, TOO_LARGE, NO_MEMORY };

  ZytTreeBuilder(Overlaps overlaps, void* context, Order order) : m_overlaps(overlaps), m_context(context), m_order(order) {}

  // The items all start in both halves of the root's split on z at the
  // middle of bounds. With no items the root is an empty leaf (EMPTY).
  // TOO_LARGE and NO_MEMORY leave both arrays empty.
  Result build(const u16* items, u32 count, const Box3f& bounds, StoredArray<ZytTreeNode> nodes,
               StoredArray<u16> runs);

  // Depth limit: a node at this depth or deeper is a leaf.
  static const u32 LEAF_DEPTH = 13;

private:
  struct Node;
  struct History;
  Node* buildNode(const u16* items, u32 count, const Box3f& box, u32 depth, u32 axis, const History& history);
  bool flatten(const Node* root, StoredArray<ZytTreeNode>& nodes, StoredArray<u16>& runs);

  Overlaps m_overlaps;
  void* m_context;
  Order m_order;
  bool m_failed = false;
  bool m_tooLarge = false;
};

// The front-to-back walk over any flattened tree. Nodes answers, for a
// record index, isLeaf, axis, plane, lower and upper; Leaf(index, tNear,
// tFar) tests a leaf over the leaf's range and answers whether it hit; the
// walk ends at the first leaf that hit. A child must come after its parent
// (so every walk ends) and lie in the table; a record that breaks this
// ends its branch. The stack grows as deep as the tree goes.
template <typename Nodes, typename Leaf>
bool walkTree(const Nodes& nodes, u32 count, const Ray& ray, float tNear, float tFar, Leaf&& leaf) {
  struct Entry {
    u32 node;
    float tNear, tFar;
  };
  if (count == 0) return false;
  const float origin[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float recip[3] = {ray.reciprocal.x, ray.reciprocal.y, ray.reciprocal.z};
  Entry inlineStack[32];
  Entry* stack = inlineStack;
  u32 room = 32, depth = 0, node = 0;
  bool hit = false;
  for (;;) {
    bool descend = false;
    if (!nodes.isLeaf(node)) {
      const u32 k = nodes.axis(node), lo = nodes.lower(node), up = nodes.upper(node);
      if (k < 3 && lo > node && up > node && lo < count && up < count) {
        const float s = nodes.plane(node) - origin[k];
        const float t = s * recip[k];
        const u32 nearChild = s >= 0.0f ? lo : up;
        const u32 farChild = s >= 0.0f ? up : lo;
        descend = true;
        if (t >= 0.0f && t >= tNear && t <= tFar) {
          if (depth == room) {
            Entry* grown = new (std::nothrow) Entry[(size_t)room * 2];
            if (!grown) break;
            for (u32 i = 0; i < depth; ++i) grown[i] = stack[i];
            if (stack != inlineStack) delete[] stack;
            stack = grown;
            room *= 2;
          }
          stack[depth++] = Entry{farChild, t, tFar};
          node = nearChild;
          tFar = t;
        } else if (t < 0.0f || t > tFar) {
          node = nearChild;
        } else {
          node = farChild;
        }
      }
    } else if (leaf(node, tNear, tFar)) {
      hit = true;
      break;
    }
    if (descend) continue;
    if (depth == 0) break;
    const Entry& e = stack[--depth];
    node = e.node;
    tNear = e.tNear;
    tFar = e.tFar;
  }
  if (stack != inlineStack) delete[] stack;
  return hit;
}

// Tight boxes of the leaves of a tree, kept beside it (never stored): a
// leaf whose box the ray misses is passed over without testing its items.
class ZytLeafBoxes {
public:
  ZytLeafBoxes() : m_boxes(nullptr), m_hittable(nullptr), m_count(0) {}
  ~ZytLeafBoxes() { clear(); }
  void clear() {
    delete[] m_boxes;
    delete[] m_hittable;
    m_boxes = nullptr;
    m_hittable = nullptr;
    m_count = 0;
  }
  bool empty() const { return m_boxes == nullptr; }
  // One box per record, every one empty; false without memory.
  bool reset(u32 records);
  // Before finish only.
  void extend(u32 record, const Vec3f& p) {
    if (record < m_count && !m_hittable) Box3f::extendByPoint(m_boxes[record], p);
  }
  // Grows every box once its points are in, so that a ray need not; the
  // answers stay the same. Without memory the boxes are grown per ray.
  void finish();
  // False only when the ray misses the record's box grown a little, over
  // the range widened by the triangle tests' slack; true without boxes.
  bool mayHit(u32 record, const Ray& ray, float tNear, float tFar) const;
  // That range: [tNear, tFar] widened by the triangle tests' slack.
  static void window(float tNear, float tFar, float& lo, float& hi) {
    lo = tNear - 0.001f - std::fabs(tNear) * 1e-5f;
    hi = tFar + std::fabs(tFar) * 1e-5f;
  }
  bool finished() const { return m_hittable != nullptr; }
  // After finish: the grown box of a record that held points.
  bool grownBox(u32 record, Box3f& out) const {
    if (!m_hittable || record >= m_count || !m_hittable[record]) return false;
    out = m_boxes[record];
    return true;
  }

private:
  ZytLeafBoxes(const ZytLeafBoxes&) = delete;
  ZytLeafBoxes& operator=(const ZytLeafBoxes&) = delete;
  static void grow(Box3f& out, const Box3f& box);
  Box3f* m_boxes;
  u8* m_hittable;  // after finish: whether the box held any point, m_boxes then grown
  u32 m_count;
};

// The walk's view of an array of ZytTreeNode records.
struct ZytTreeNodes {
  const ZytTreeNode* nodes;
  bool isLeaf(u32 i) const { return nodes[i].isLeaf(); }
  u32 axis(u32 i) const { return nodes[i].axis(); }
  float plane(u32 i) const { return nodes[i].plane(); }
  u32 lower(u32 i) const { return nodes[i].lower(); }
  u32 upper(u32 i) const { return nodes[i].upper(); }
};

inline float ZytTreeNode::plane() const {
  float f;
  __builtin_memcpy(&f, &word1, sizeof f);
  return f;
}
