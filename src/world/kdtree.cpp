/*
 * Packs k-d tree records into two words, builds trees of them from item lists, checks stored trees
 * and keeps optional leaf boxes for rays. build first makes a temporary tree of heap nodes by
 * recursion, which flatten then turns into records and runs. Failures travel in m_failed and
 * m_tooLarge rather than up the recursion, and build then clears both arrays. Leaf boxes need a
 * fixed order of calls: reset, extend for the points, finish, then mayHit.
 */
#include "world/kdtree.h"

#include <cstring>
#include <new>

#include "kernel/store/classdecl.h"
#include "utils/vector.h"

ZY_DECLARE_EMBEDDED(ZytTreeNode, nullptr, ZY_FIELD("i", word0), ZY_FIELD("i", word1))

namespace {

typedef Utils::Vector<u16> ItemList;

float axisMin(const Box3f& b, u32 k) { return k == 0 ? b.min.x : (k == 1 ? b.min.y : b.min.z); }
float axisMax(const Box3f& b, u32 k) { return k == 0 ? b.max.x : (k == 1 ? b.max.y : b.max.z); }
void setAxisMin(Box3f& b, u32 k, float v) { (k == 0 ? b.min.x : (k == 1 ? b.min.y : b.min.z)) = v; }
void setAxisMax(Box3f& b, u32 k, float v) { (k == 0 ? b.max.x : (k == 1 ? b.max.y : b.max.z)) = v; }

// Order matters in this comparison, which works because every split keeps the order of the items
// it was given.
bool sameList(const ItemList& a, const ItemList& b) {
  return a.count() == b.count() && (a.count() == 0 || std::memcmp(a.data(), b.data(), a.count() * sizeof(u16)) == 0);
}

}  // namespace

// ---- records --------------------------------------------------------------

const u16* ZytTreeNode::leafItems(const u16* runs, u32 runCount, u16 out[INLINE_ITEMS]) const {
  const u32 count = leafCount();
  if (count <= INLINE_ITEMS) {
    out[0] = (u16)(word0 >> 16);
    out[1] = (u16)(word1 & 0xFFFF);
    out[2] = (u16)(word1 >> 16);
    return out;
  }
  // The order of the tests keeps the subtraction from wrapping below zero. With 10 run entries,
  // offset 8 and count 4, only 2 entries remain, so the answer is null.
  if (!runs || word1 > runCount || count > runCount - word1) return nullptr;
  return runs + word1;
}

ZytTreeNode ZytTreeNode::interior(u32 axis, float plane, u32 lower, u32 upper) {
  ZytTreeNode n;
  // The masks keep each field out of its neighbours. Axis 2 with children 1 and 5 gives 4 + 16 +
  // 1310720 = 1310740.
  n.word0 = (axis & 3) << 1 | (lower & 0x3FFF) << 4 | (upper & 0x3FFF) << 18;
  std::memcpy(&n.word1, &plane, sizeof plane);
  return n;
}

ZytTreeNode ZytTreeNode::leaf(const u16* items, u32 count, u32 runOffset) {
  ZytTreeNode n;
  // The largest count, 0x7FFF, fills the low half exactly as 0xFFFF; a larger one would lose its
  // top bits. Two items 7 and 9 give word0 = 5 + (7 << 16) and word1 = 9.
  n.word0 = (count << 1 | 1) & 0xFFFF;
  n.word1 = 0;
  if (count == 0) return n;
  n.word0 |= (u32)items[0] << 16;
  if (count > INLINE_ITEMS) {
    n.word1 = runOffset;
  } else {
    if (count > 1) n.word1 |= items[1];
    if (count > 2) n.word1 |= (u32)items[2] << 16;
  }
  return n;
}

bool zytTreeIsSound(const ZytTreeNode* nodes, u32 count, const u16* runs, u32 runCount, const u8* usable,
                    u32 itemLimit) {
  if (count && !nodes) return false;
  for (u32 i = 0; i < count; ++i) {
    const ZytTreeNode& n = nodes[i];
    if (!n.isLeaf()) {
      // Two bits can hold axis 3, which is no axis. Children strictly after their parent rule out
      // cycles.
      if (n.axis() > 2 || n.lower() <= i || n.upper() <= i || n.lower() >= count || n.upper() >= count) return false;
      continue;
    }
    u16 inlineItems[ZytTreeNode::INLINE_ITEMS];
    const u16* items = n.leafItems(runs, runCount, inlineItems);
    if (!items) return false;
    for (u32 j = 0; j < n.leafCount(); ++j)
      if (items[j] >= itemLimit || (usable && !usable[items[j]])) return false;
  }
  return true;
}

// ---- leaf boxes -------------------------------------------------------------

bool ZytLeafBoxes::reset(u32 records) {
  clear();
  m_boxes = new (std::nothrow) Box3f[records ? records : 1];
  if (!m_boxes) return false;
  m_count = records;
  for (u32 i = 0; i < records; ++i) Box3f::setEmpty(m_boxes[i]);
  return true;
}

void ZytLeafBoxes::grow(Box3f& out, const Box3f& b) {
  // Grown by the geometry tolerance and a relative margin, so that rounding
  // in the slab test never passes over a triangle the exact test accepts.
  const float size = std::fabs(b.min.x) + std::fabs(b.min.y) + std::fabs(b.min.z) + std::fabs(b.max.x) +
                     std::fabs(b.max.y) + std::fabs(b.max.z);
  Box3f::inflate(out, b, 0.001f + size * 1e-5f);
}

void ZytLeafBoxes::finish() {
  // m_hittable doubles as the finished flag: a second call must not grow the boxes again, and
  // extend ignores points once it is set.
  if (!m_boxes || m_hittable) return;
  m_hittable = new (std::nothrow) u8[m_count ? m_count : 1];
  if (!m_hittable) return;
  for (u32 i = 0; i < m_count; ++i) {
    m_hittable[i] = Box3f::isValid(m_boxes[i]);
    if (m_hittable[i]) grow(m_boxes[i], m_boxes[i]);
  }
}

bool ZytLeafBoxes::mayHit(u32 record, const Ray& ray, float tNear, float tFar) const {
  if (!m_boxes || record >= m_count) return true;
  float lo, hi;
  window(tNear, tFar, lo, hi);
  if (m_hittable) return m_hittable[record] && Box3f::intersectRay(m_boxes[record], ray, lo, hi);
  const Box3f& b = m_boxes[record];
  if (!Box3f::isValid(b)) return false;
  Box3f grown;
  grow(grown, b);
  return Box3f::intersectRay(grown, ray, lo, hi);
}

// ---- building -------------------------------------------------------------

struct ZytTreeBuilder::Node {
  bool leaf = true;
  u32 axis = 0;
  float plane = 0;
  Node* lower = nullptr;
  Node* upper = nullptr;
  ItemList items;  // a leaf's

  ~Node() {
    delete lower;
    delete upper;
  }
};

// The last split made on each axis along the path from the root: its two
// lists (owned by the ancestors' frames), or none.
struct ZytTreeBuilder::History {
  const ItemList* lower[3] = {nullptr, nullptr, nullptr};
  const ItemList* upper[3] = {nullptr, nullptr, nullptr};
};

ZytTreeBuilder::Node* ZytTreeBuilder::buildNode(const u16* items, u32 count, const Box3f& box, u32 depth, u32 axis,
                                                const History& history) {
  Node* node = new (std::nothrow) Node();
  if (!node) {
    m_failed = true;
    return nullptr;
  }
  // Up to three items fit inside the record, so splitting starts at four.
  if (count >= 4 && depth < LEAF_DEPTH) {
    const float lo = axisMin(box, axis), extent = axisMax(box, axis) - lo;
    ItemList bestLower, bestUpper, lower, upper;
    Box3f bestLowerBox = box, bestUpperBox = box;
    float bestPlane = 0;
    u32 bestScore = 0;
    // The candidate planes lie at a quarter, half and three quarters of the extent: 2, 4 and 6 for
    // a box from 0 to 8.
    for (u32 i = 1; i <= 3; ++i) {
      const float plane = lo + (float)i * extent * 0.25f;
      Box3f lowerBox = box, upperBox = box;
      setAxisMax(lowerBox, axis, plane);
      setAxisMin(upperBox, axis, plane);
      lower.popAll();
      upper.popAll();
      for (u32 j = 0; j < count; ++j) {
        // An item that overlaps both halves goes into both lists, so the two counts can add up to
        // more than count.
        if (m_overlaps(m_context, items[j], lowerBox) && lower.append(items[j]) < 0) m_failed = true;
        if (m_overlaps(m_context, items[j], upperBox) && upper.append(items[j]) < 0) m_failed = true;
      }
      if (m_failed) break;
      const u32 score = lower.count() > upper.count() ? lower.count() - upper.count() : upper.count() - lower.count();
      // Ties keep the earlier plane: scores 6, 2, 2 choose the middle one. A plane with every item
      // on both sides scores 0, so it is the repeat test and the depth limit that end such
      // splitting.
      if (i == 1 || score < bestScore) {
        bestScore = score;
        bestPlane = plane;
        bestLower = static_cast<ItemList&&>(lower);
        bestUpper = static_cast<ItemList&&>(upper);
        bestLowerBox = lowerBox;
        bestUpperBox = upperBox;
      }
    }
    const bool repeats = history.lower[axis] && sameList(*history.lower[axis], bestLower) &&
                         sameList(*history.upper[axis], bestUpper);
    if (!m_failed && !repeats) {
      // The copy leaves the caller's history untouched for the sibling branch. Its new pointers
      // refer to lists in this frame, which outlive both recursive calls.
      History next = history;
      next.lower[axis] = &bestLower;
      next.upper[axis] = &bestUpper;
      const u32 nextAxis = (axis + 1) % 3;
      node->leaf = false;
      node->axis = axis;
      node->plane = bestPlane;
      node->lower = buildNode(bestLower.data(), bestLower.count(), bestLowerBox, depth + 1, nextAxis, next);
      if (node->lower)
        node->upper = buildNode(bestUpper.data(), bestUpper.count(), bestUpperBox, depth + 1, nextAxis, next);
      return node;
    }
  }
  if (count > ZytTreeNode::MAX_LEAF_ITEMS) m_tooLarge = true;
  // The items belong to an ancestor's list or to the caller, so the leaf takes its own copy.
  if (!node->items.assign(items, count)) m_failed = true;
  return node;
}

ZytTreeBuilder::Result ZytTreeBuilder::build(const u16* items, u32 count, const Box3f& bounds,
                                             StoredArray<ZytTreeNode> nodes, StoredArray<u16> runs) {
  nodes.clear();
  runs.clear();
  m_failed = m_tooLarge = false;
  if (count == 0) {
    if (!nodes.append(ZytTreeNode::leaf(nullptr, 0, 0))) return NO_MEMORY;
    return EMPTY;
  }
  Node* root = new (std::nothrow) Node();
  if (!root) return NO_MEMORY;
  root->leaf = false;
  root->axis = 2;
  root->plane = (bounds.min.z + bounds.max.z) * 0.5f;
  Box3f lowerBox = bounds, upperBox = bounds;
  lowerBox.max.z = root->plane;
  upperBox.min.z = root->plane;
  const History fresh;
  // The root's split is not entered in the history, so the first z split further down has nothing
  // to be compared with.
  root->lower = buildNode(items, count, lowerBox, 1, 0, fresh);
  if (root->lower) root->upper = buildNode(items, count, upperBox, 1, 0, fresh);
  const bool flattened = !m_failed && !m_tooLarge && flatten(root, nodes, runs);
  delete root;
  if (flattened) return BUILT;
  nodes.clear();
  runs.clear();
  return m_tooLarge ? TOO_LARGE : NO_MEMORY;
}

namespace {

struct Flattener {
  StoredArray<ZytTreeNode>& nodes;
  StoredArray<u16>& runs;
  bool ok;

  // Appends a zeroed record to be filled in later and returns its index. Failure also returns 0,
  // the root's index, so callers must check ok before writing. The limit of 0x4000 records keeps
  // every index within the 14-bit child fields.
  u32 reserve() {
    if (nodes.count >= ZytTreeNode::MAX_RECORDS || !nodes.append(ZytTreeNode{0, 0})) ok = false;
    return ok ? nodes.count - 1 : 0;
  }
  template <typename N>
  void writeLeaf(const N* node, u32 index) {
    const u32 offset = runs.count;
    const u32 n = node->items.count();
    if (n > ZytTreeNode::INLINE_ITEMS)
      for (u32 i = 0; i < n && ok; ++i) ok = runs.append(node->items[i]);
    nodes.data[index] = ZytTreeNode::leaf(node->items.data(), n, offset);
  }
  // Children reserved together when the parent is visited; leaf children
  // written at once, interior ones when the walk reaches them.
  template <typename N>
  void siblings(const N* node, u32 index) {
    // Both slots are taken before any descent, so up is lo + 1. With interior children at 1 and 2,
    // the lower one's children take 3 and 4, and the upper one's come after the whole lower
    // subtree.
    const u32 lo = reserve(), up = reserve();
    if (!ok) return;
    nodes.data[index] = ZytTreeNode::interior(node->axis, node->plane, lo, up);
    if (node->lower->leaf) writeLeaf(node->lower, lo);
    if (node->upper->leaf) writeLeaf(node->upper, up);
    if (ok && !node->lower->leaf) siblings(node->lower, lo);
    if (ok && !node->upper->leaf) siblings(node->upper, up);
  }
  template <typename N>
  void preOrder(const N* node) {
    const u32 index = reserve();
    if (!ok) return;
    if (node->leaf) {
      writeLeaf(node, index);
      return;
    }
    preOrder(node->lower);
    // With the lower subtree finished, the next free index is where the upper child will land: a
    // root at 0 with a three-record lower subtree puts it at 4. The parent's record has to wait
    // for this.
    const u32 up = nodes.count;
    if (ok) preOrder(node->upper);
    if (ok) nodes.data[index] = ZytTreeNode::interior(node->axis, node->plane, index + 1, up);
  }
};

}  // namespace

bool ZytTreeBuilder::flatten(const Node* root, StoredArray<ZytTreeNode>& nodes, StoredArray<u16>& runs) {
  if (!root->lower || !root->upper) return false;
  Flattener f{nodes, runs, true};
  if (m_order == PRE_ORDER) {
    f.preOrder(root);
  } else {
    // siblings writes to a slot its caller has reserved, so record 0 must exist first.
    f.reserve();
    if (f.ok) f.siblings(root, 0);
  }
  return f.ok;
}
