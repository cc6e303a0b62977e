#include "world/nbtree.h"

#include <cstring>
#include <new>

#include "utils/kept.h"
#include "utils/lumpalloc.h"
#include "world/worldlog.h"

namespace {

const char kSource[] = "nbtree";

// Every tree's nodes come from one cell allocator, made on first use and
// kept for the program's life.
Utils::LumpAllocator& nodeCells() {
  static Utils::LumpAllocator* cells =
      Utils::keptObject<Utils::LumpAllocator>((u32)sizeof(NBTreeNode), 32768, 65536, (u32)alignof(NBTreeNode));
  return *cells;
}

NBTreeNode* newNode(const NBTreeItem& item) {
  void* cell = nodeCells().alloc(sizeof(NBTreeNode));
  if (!cell) return nullptr;
  NBTreeNode* node = new (cell) NBTreeNode();
  node->dead = 0;
  node->item.box = item.box;
  node->item.body = item.body;
  node->p_ = nullptr;
  return node;
}

void freeNode(NBTreeNode* node) {
  node->~NBTreeNode();
  nodeCells().free(node);
}

// The build's invariants; the construction never breaks them.
bool holds(bool condition, const char* expression, int line) {
  if (!condition) ZY_WORLD_ERROR_AT(kSource, line, "Assertion failed: %s", expression);
  return condition;
}

u32 nextDimension(u32 d) { return d + 1 == NBTree::DIMENSIONS ? 0 : d + 1; }
u32 previousDimension(u32 d) { return d == 0 ? NBTree::DIMENSIONS - 1 : d - 1; }

// From a node whose subtree is done, up the parent links to the next
// subtree the walk wants: the right child of the nearest ancestor reached
// from its left whose right side is wanted. d follows the node's
// dimension; null at the end of the walk.
template <typename Walker>
const NBTreeNode* climbToNext(const NBTreeNode* n, u32& d, const Walker& w) {
  for (const NBTreeNode* p = n->p_; p; n = p, p = p->p_) {
    d = previousDimension(d);
    if (n == p->l_ && p->r_ && w.wantRight(*p, d)) {
      d = nextDimension(d);
      return p->r_;
    }
  }
  return nullptr;
}

// A pre-order walk, left before right, of the subtrees a walker wants; false
// when its visit stopped it. Pending right subtrees wait on a fixed stack;
// once it is full the walk goes on by the parent links, which find them
// again, so no tree is too deep for it and it takes no memory.
template <typename Walker>
bool walkTree(const NBTreeNode* root, Walker& w) {
  struct Pending {
    const NBTreeNode* node;
    u32 d;
  };
  const u32 kRoom = 64;
  Pending stack[kRoom];
  u32 count = 0;
  bool climbing = false;
  const NBTreeNode* n = root;
  u32 d = 0;
  while (n) {
    if (w.enter(*n)) {
      if (!w.visit(*n)) return false;
      const bool left = n->l_ && w.wantLeft(*n, d);
      const bool right = n->r_ && w.wantRight(*n, d);
      if (left || right) {
        if (left && right && !climbing) {
          if (count < kRoom)
            stack[count++] = {n->r_, nextDimension(d)};
          else
            climbing = true;
        }
        n = left ? n->l_ : n->r_;
        d = nextDimension(d);
        continue;
      }
    }
    if (climbing) {
      n = climbToNext(n, d, w);
    } else if (count) {
      --count;
      n = stack[count].node;
      d = stack[count].d;
    } else {
      n = nullptr;
    }
  }
  return true;
}

// Whether no item in the box can have its keys in the range: every min
// coordinate above the range, or every max coordinate below it.
bool outside(const Box3f& bounds, const float lo[6], const float hi[6]) {
  const float* low = &bounds.min.x;
  const float* high = &bounds.max.x;
  for (u32 a = 0; a < 3; ++a)
    if (low[a] > hi[a] || high[a] < lo[a + 3]) return true;
  return false;
}

// Where the split goes among n sorted keys, given the run [runStart,
// runEnd] of keys equal to the middle one (index n / 2): the lower
// candidate before the run or the upper one at its end, the nearer one
// (the lower on a tie). The answer is n when every key is the same.
u32 medianIndex(u32 n, u32 runStart, u32 runEnd) {
  const u32 h = n / 2;
  const bool lower = runStart > 0;
  const bool upper = runEnd + 1 < n;
  if (!lower && !upper) return n;
  const u32 j = runStart - 1;
  if (lower && upper) return runEnd - h < h - j ? runEnd : j;
  return lower ? j : runEnd;
}

// Threads a tree into one pre-order list through r_, in place: each left
// subtree is spliced in before its right sibling. Takes no memory.
void threadPreOrder(NBTreeNode* tree) {
  for (NBTreeNode* cur = tree; cur; cur = cur->r_) {
    if (!cur->l_) continue;
    NBTreeNode* last = cur->l_;
    while (last->r_) last = last->r_;
    last->r_ = cur->r_;
    cur->r_ = cur->l_;
    cur->l_ = nullptr;
  }
}

// Cut the first node off a list linked through l_.
NBTreeNode* cutFirst(NBTreeNode*& list) {
  NBTreeNode* node = list;
  list = node->l_;
  node->l_ = nullptr;
  return node;
}

}  // namespace

bool NBTree::itemEquals(const NBTreeItem& stored, const NBTreeItem& probe) {
  for (u32 i = 0; i < DIMENSIONS; ++i)
    if (stored.key(i) - probe.key(i) != 0.0f) return false;
  return probe.body.get() == nullptr || probe.body.get() == stored.body.get();
}

NBTreeNode* NBTree::makeNode(const NBTreeItem& item) { return newNode(item); }

void NBTree::dropNode(NBTreeNode* node) {
  if (node) freeNode(node);
}

NBTreeNode* NBTree::insert(const NBTreeItem& item) {
  NBTreeNode* node = newNode(item);
  if (node) attach(node);
  return node;
}

void NBTree::attach(NBTreeNode* node) {
  const NBTreeItem& item = node->item;
  node->l_ = nullptr;
  node->r_ = nullptr;
  node->bounds = item.box;
  NBTreeNode** link = &root;
  NBTreeNode* parent = nullptr;
  u32 d = 0;
  u32 depth = 1;
  while (*link) {
    parent = *link;
    Box3f::extend(parent->bounds, item.box);
    link = item.key(d) <= parent->item.key(d) ? &parent->l_ : &parent->r_;
    d = nextDimension(d);
    ++depth;
  }
  node->p_ = parent;
  *link = node;
  ++m_live;
  if (depth > m_depth) m_depth = depth;
}

bool NBTree::find(const NBTreeItem& probe, NBTreeNode** out) const {
  NBTreeNode* n = root;
  u32 d = 0;
  while (n) {
    if (!n->dead && itemEquals(n->item, probe)) {
      if (out) *out = n;
      return true;
    }
    n = probe.key(d) <= n->item.key(d) ? n->l_ : n->r_;
    d = nextDimension(d);
  }
  return false;
}

bool NBTree::remove(const NBTreeItem& probe) {
  NBTreeNode* node = nullptr;
  if (!find(probe, &node)) return false;
  node->dead = 1;
  node->item.body.release();
  --m_live;
  return true;
}

namespace {

// The range walk: live items with lo <= key <= hi in every dimension.
struct RangeWalker {
  const float* lo;
  const float* hi;
  NBTree::Visit visitItem;
  void* argument;

  bool enter(const NBTreeNode& n) const { return !outside(n.bounds, lo, hi); }
  bool visit(const NBTreeNode& n) const {
    if (n.dead) return true;
    for (u32 i = 0; i < NBTree::DIMENSIONS; ++i) {
      const float k = n.item.key(i);
      if (!(k - lo[i] >= 0.0f && hi[i] - k >= 0.0f)) return true;
    }
    return visitItem(n.item, argument) != 0;
  }
  // Both sides past a key that is no number: insertions may lie beyond it.
  bool wantLeft(const NBTreeNode& n, u32 d) const { return !(n.item.key(d) - lo[d] < 0.0f); }
  bool wantRight(const NBTreeNode& n, u32 d) const { return !(hi[d] - n.item.key(d) < 0.0f); }
};

}  // namespace

int NBTree::query(const float lo[6], const float hi[6], Visit visit, void* argument) const {
  RangeWalker w = {lo, hi, visit, argument};
  return walkTree(root, w) ? 1 : 0;
}

u32 NBTree::flatten(NBTreeNode*& list) {
  threadPreOrder(list);
  // Relink through l_, dropping the dead.
  NBTreeNode* head = nullptr;
  NBTreeNode** tail = &head;
  u32 live = 0;
  for (NBTreeNode* n = list; n;) {
    NBTreeNode* next = n->r_;
    n->r_ = nullptr;
    n->l_ = nullptr;
    if (n->dead) {
      freeNode(n);
    } else {
      *tail = n;
      tail = &n->l_;
      ++live;
    }
    n = next;
  }
  list = head;
  return live;
}

namespace {

// A float's bits in an order that sorts as the floats do, both zeros as
// one. Every key that is no number comes last, equal to the others like
// it: a probe compared with one goes right, so that is where it must be.
u32 sortableBits(float f) {
  if (f == 0.0f) return 0x80000000u;
  if (f != f) return 0xFFFFFFFFu;
  u32 bits;
  memcpy(&bits, &f, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Stable sort of a slice of entries by one key: insertion for a short
// slice, else radix over (key, position) words and one gather.
void sortEntries(NBTreeEntry* e, u32 n, u32 d, NBTreeScratch* scratch) {
  if (!scratch || n < 48) {
    for (u32 i = 1; i < n; ++i) {
      const NBTreeEntry moving = e[i];
      const u32 order = sortableBits(moving.key[d]);
      u32 j = i;
      for (; j > 0 && sortableBits(e[j - 1].key[d]) > order; --j) e[j] = e[j - 1];
      e[j] = moving;
    }
    return;
  }
  u64* from = scratch->pairs;
  u64* to = scratch->spare;
  for (u32 i = 0; i < n; ++i) from[i] = (u64)sortableBits(e[i].key[d]) << 32 | i;
  for (u32 shift = 32; shift < 64; shift += 8) {
    u32 counts[256] = {};
    for (u32 i = 0; i < n; ++i) ++counts[(from[i] >> shift) & 0xFF];
    if (counts[(from[0] >> shift) & 0xFF] == n) continue;  // one digit: already in order
    u32 sum = 0;
    for (u32 b = 0; b < 256; ++b) {
      const u32 c = counts[b];
      counts[b] = sum;
      sum += c;
    }
    for (u32 i = 0; i < n; ++i) to[counts[(from[i] >> shift) & 0xFF]++] = from[i];
    u64* t = from;
    from = to;
    to = t;
  }
  for (u32 i = 0; i < n; ++i) scratch->entries[i] = e[from[i] & 0xFFFFFFFFu];
  memcpy(e, scratch->entries, sizeof(NBTreeEntry) * n);
}

// The box around the items of a slice.
Box3f boundsOf(const NBTreeEntry* e, u32 n) {
  Box3f b = {{e[0].key[0], e[0].key[1], e[0].key[2]}, {e[0].key[3], e[0].key[4], e[0].key[5]}};
  for (u32 i = 1; i < n; ++i) {
    const float* k = e[i].key;
    if (k[0] < b.min.x) b.min.x = k[0];
    if (k[1] < b.min.y) b.min.y = k[1];
    if (k[2] < b.min.z) b.min.z = k[2];
    if (k[3] > b.max.x) b.max.x = k[3];
    if (k[4] > b.max.y) b.max.y = k[4];
    if (k[5] > b.max.z) b.max.z = k[5];
  }
  return b;
}

}  // namespace

NBTreeNode* NBTree::buildSorted(NBTreeEntry* entries, u32 n, u32 d, u32 depth, u32* maxDepth,
                                NBTreeScratch* scratch) {
  NBTreeNode* top = nullptr;
  NBTreeNode* parent = nullptr;
  NBTreeNode** link = &top;
  while (n) {
    if (maxDepth && depth > *maxDepth) *maxDepth = depth;
    const u32 next = nextDimension(d);
    const Box3f bounds = boundsOf(entries, n);
    if (n <= 2) {
      NBTreeNode* first = entries[0].node;
      first->l_ = nullptr;
      first->r_ = nullptr;
      first->bounds = first->item.box;
      if (n == 2) {
        NBTreeNode* second = entries[1].node;
        second->l_ = nullptr;
        second->r_ = nullptr;
        second->bounds = second->item.box;
        if (maxDepth && depth + 1 > *maxDepth) *maxDepth = depth + 1;
        // Equal keys: the second becomes the root. A first key that is no
        // number would route nothing: the second goes over it.
        const float k0 = entries[0].key[d];
        if (k0 <= entries[1].key[d] || k0 != k0) {
          second->l_ = first;
          first->p_ = second;
          first = second;
        } else {
          first->l_ = second;
          second->p_ = first;
        }
        first->bounds = bounds;
      }
      first->p_ = parent;
      *link = first;
      break;
    }
    sortEntries(entries, n, d, scratch);
    const u32 h = n / 2;
    const u32 k = sortableBits(entries[h].key[d]);
    u32 runStart = h, runEnd = h;
    while (runStart > 0 && sortableBits(entries[runStart - 1].key[d]) == k) --runStart;
    while (runEnd + 1 < n && sortableBits(entries[runEnd + 1].key[d]) == k) ++runEnd;
    const u32 c = medianIndex(n, runStart, runEnd);
    NBTreeNode* median = entries[c == n ? 0 : c].node;
    median->bounds = bounds;
    if (c == n) {
      // Every key is the same: the first node over all the others.
      median->r_ = nullptr;
      entries += 1;
      n -= 1;
    } else {
      median->r_ = buildSorted(entries + c + 1, n - c - 1, next, depth + 1, maxDepth, scratch);
      if (median->r_) median->r_->p_ = median;
      n = c;
    }
    median->l_ = nullptr;
    median->p_ = parent;
    *link = median;
    link = &median->l_;
    parent = median;
    d = next;
    ++depth;
  }
  return top;
}

namespace {

void setEntry(NBTreeEntry& e, NBTreeNode* n) {
  for (u32 d = 0; d < NBTree::DIMENSIONS; ++d) e.key[d] = n->item.key(d);
  e.node = n;
}

// The live nodes of a tree into entries in pre-order, freeing the dead, by
// an explicit walk with room for `room` pending right children (a tree of
// depth d needs d - 1). Answers the live count.
u32 collectLive(NBTreeNode* root, NBTreeNode** pending, u32 room, NBTreeEntry* entries) {
  u32 live = 0, count = 0;
  for (NBTreeNode* n = root; n;) {
    NBTreeNode* left = n->l_;
    NBTreeNode* right = n->r_;
    if (n->dead)
      freeNode(n);
    else
      setEntry(entries[live++], n);
    if (left) {
      if (right && holds(count < room, "pending room", __LINE__)) pending[count++] = right;
      n = left;
    } else if (right) {
      n = right;
    } else {
      n = count ? pending[--count] : nullptr;
    }
  }
  return live;
}

}  // namespace

void NBTree::rebuild() {
  if (!root) return;
  NBTreeNode* local[64];
  const u32 room = m_depth <= 64 ? 64 : m_depth;
  NBTreeEntry* entries = new (std::nothrow) NBTreeEntry[2 * m_live + 2];
  u64* pairs = entries ? new (std::nothrow) u64[2 * m_live + 2] : nullptr;
  NBTreeNode** pending = !pairs ? nullptr : room == 64 ? local : new (std::nothrow) NBTreeNode*[room];
  // Without room for a stack as deep as the tree, it is threaded into a
  // list in place, in the same order.
  NBTreeNode* list = root;
  u32 live = 0;
  if (pending) {
    live = collectLive(root, pending, room, entries);
    if (pending != local) delete[] pending;
  } else {
    live = flatten(list);
    if (pairs)
      for (u32 i = 0; i < live; ++i) setEntry(entries[i], i == 0 ? list : entries[i - 1].node->l_);
  }
  root = nullptr;
  m_live = 0;
  m_depth = 0;
  if (pairs) {
    NBTreeScratch scratch = {pairs, pairs + live, entries + live};
    if (live) root = buildSorted(entries, live, 0, 1, &m_depth, &scratch);
    m_live = live;
  } else {
    // Without room for the sort the live nodes go back in by insertion:
    // the dead are gone and every body stays, unbalanced until a rebuild
    // gets its room.
    while (list) attach(cutFirst(list));
  }
  delete[] pairs;
  delete[] entries;
}

void NBTree::clear() {
  threadPreOrder(root);
  for (NBTreeNode* n = root; n;) {
    NBTreeNode* next = n->r_;
    freeNode(n);
    n = next;
  }
  root = nullptr;
  m_live = 0;
  m_depth = 0;
}

namespace {

// The live item with the smallest (largest) key in one dimension.
struct ExtremeWalker {
  u32 dimension;
  bool largest;
  const NBTreeItem* best;

  bool enter(const NBTreeNode&) const { return true; }
  bool visit(const NBTreeNode& n) {
    if (n.dead) return true;
    const float k = n.item.key(dimension);
    if (!best || (largest ? k > best->key(dimension) : k < best->key(dimension))) best = &n.item;
    return true;
  }
  // Past a live node of this dimension only one side can hold a better
  // key; past a dead one the other side may hold the only live ones.
  bool split(const NBTreeNode& n, u32 d) const { return d == dimension && !n.dead; }
  bool wantLeft(const NBTreeNode& n, u32 d) const { return !split(n, d) || !largest; }
  bool wantRight(const NBTreeNode& n, u32 d) const { return !split(n, d) || largest; }
};

}  // namespace

const NBTreeItem* NBTree::findExtreme(u32 dimension, bool largest) const {
  if (dimension >= DIMENSIONS) return nullptr;
  ExtremeWalker w = {dimension, largest, nullptr};
  walkTree(root, w);
  return w.best;
}

const NBTreeItem* NBTree::findMin(u32 dimension) const { return findExtreme(dimension, false); }
const NBTreeItem* NBTree::findMax(u32 dimension) const { return findExtreme(dimension, true); }

NBTreeNode* NBTree::firstPostOrder() const {
  NBTreeNode* n = root;
  if (!n) return nullptr;
  while (n->l_ || n->r_) n = n->l_ ? n->l_ : n->r_;
  return n->dead ? nextPostOrder(n) : n;
}

NBTreeNode* NBTree::nextPostOrder(const NBTreeNode* node) const {
  while (node && node != root) {
    // The parent, found by the node's key as an insertion would route it.
    NBTreeNode* parent = root;
    u32 d = 0;
    while (parent && parent->l_ != node && parent->r_ != node) {
      parent = node->item.key(d) <= parent->item.key(d) ? parent->l_ : parent->r_;
      d = nextDimension(d);
    }
    if (!parent) return nullptr;
    NBTreeNode* next = parent;
    if (parent->l_ == node && parent->r_) {
      next = parent->r_;
      while (next->l_ || next->r_) next = next->l_ ? next->l_ : next->r_;
    }
    if (!next->dead) return next;
    node = next;
  }
  return nullptr;
}
