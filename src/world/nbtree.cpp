#include "world/nbtree.h"

#include <new>

#include "utils/lumpalloc.h"
#include "world/worldlog.h"

namespace {

const char kSource[] = "nbtree";

// Every tree's nodes come from one cell allocator, made on first use and
// kept for the program's life.
Utils::LumpAllocator& nodeCells() {
  static Utils::LumpAllocator* cells =
      new Utils::LumpAllocator((u32)sizeof(NBTreeNode), 32768, 65536, (u32)alignof(NBTreeNode));
  return *cells;
}

NBTreeNode* newNode(const NBTreeItem& item) {
  void* cell = nodeCells().alloc(sizeof(NBTreeNode));
  if (!cell) return nullptr;
  NBTreeNode* node = new (cell) NBTreeNode();
  node->dead = 0;
  node->item.box = item.box;
  node->item.body = item.body;
  node->l_ = nullptr;
  node->r_ = nullptr;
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

// A walk's pending entries: on the C stack for every tree of sane depth,
// on the heap for a deeper one.
template <typename Entry>
class WalkStack {
public:
  explicit WalkStack(u32 needed) : m_entries(m_local), m_count(0) {
    if (needed > kLocal) {
      Entry* heap = new (std::nothrow) Entry[needed];
      if (heap) {
        m_entries = heap;
        m_capacity = needed;
        return;
      }
    }
    m_capacity = kLocal;
  }
  ~WalkStack() {
    if (m_entries != m_local) delete[] m_entries;
  }
  // False when full: only a tree deeper than its recorded depth fills it.
  bool push(const Entry& e) {
    if (m_count == m_capacity) return false;
    m_entries[m_count++] = e;
    return true;
  }
  bool pop(Entry& out) {
    if (m_count == 0) return false;
    out = m_entries[--m_count];
    return true;
  }

private:
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;

  static const u32 kLocal = 64;
  Entry m_local[kLocal];
  Entry* m_entries;
  u32 m_capacity;
  u32 m_count;
};

struct WalkEntry {
  const NBTreeNode* node;
  u32 d;
};

u32 nextDimension(u32 d) { return d + 1 == NBTree::DIMENSIONS ? 0 : d + 1; }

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

NBTreeNode* NBTree::insert(const NBTreeItem& item) {
  NBTreeNode* node = newNode(item);
  if (!node) return nullptr;
  NBTreeNode** link = &root;
  u32 d = 0;
  u32 depth = 1;
  while (*link) {
    NBTreeNode* n = *link;
    link = item.key(d) <= n->item.key(d) ? &n->l_ : &n->r_;
    d = nextDimension(d);
    ++depth;
  }
  *link = node;
  ++m_live;
  if (depth > m_depth) m_depth = depth;
  return node;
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

int NBTree::query(const float lo[6], const float hi[6], Visit visit, void* argument) const {
  WalkStack<WalkEntry> stack(m_depth + 1);
  WalkEntry current = {root, 0};
  while (current.node) {
    const NBTreeNode* n = current.node;
    const u32 d = current.d;
    if (!n->dead) {
      bool inside = true;
      for (u32 i = 0; i < DIMENSIONS && inside; ++i) {
        const float k = n->item.key(i);
        inside = k - lo[i] >= 0.0f && hi[i] - k >= 0.0f;
      }
      if (inside && visit(n->item, argument) == 0) return 0;
    }
    const float k = n->item.key(d);
    const bool left = n->l_ && k - lo[d] >= 0.0f;
    const bool right = n->r_ && hi[d] - k >= 0.0f;
    const u32 next = nextDimension(d);
    if (left && right) {
      if (!stack.push({n->r_, next})) {
        ZY_WORLD_ERROR(kSource, "Query deeper than the tree");
        return 1;
      }
      current = {n->l_, next};
    } else if (left) {
      current = {n->l_, next};
    } else if (right) {
      current = {n->r_, next};
    } else if (!stack.pop(current)) {
      current.node = nullptr;
    }
  }
  return 1;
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

NBTreeNode* NBTree::sortList(NBTreeNode*& list, u32 n, u32 d) {
  if (n == 0) return nullptr;
  if (n == 1) return cutFirst(list);
  NBTreeNode* a = sortList(list, n / 2, d);
  NBTreeNode* b = sortList(list, n - n / 2, d);
  NBTreeNode* head = nullptr;
  NBTreeNode** tail = &head;
  while (a && b) {
    // Stable: the first run wins ties.
    NBTreeNode*& from = a->item.key(d) <= b->item.key(d) ? a : b;
    *tail = from;
    tail = &from->l_;
    from = from->l_;
  }
  *tail = a ? a : b;
  return head;
}

NBTreeNode* NBTree::build(NBTreeNode* list, u32 d, u32 n, u32 depth, u32* maxDepth) {
  NBTreeNode* top = nullptr;
  NBTreeNode** link = &top;
  // A left list is built in this loop, a right one by recursion: a run of
  // equal keys makes a long left chain.
  while (n) {
    if (maxDepth && depth > *maxDepth) *maxDepth = depth;
    const u32 next = nextDimension(d);
    if (n == 1) {
      holds(list->l_ == nullptr, "nodes->l_ == 0", 673);
      list->r_ = nullptr;
      *link = list;
      break;
    }
    if (n == 2) {
      NBTreeNode* first = list;
      NBTreeNode* second = first->l_;
      if (first->item.key(d) <= second->item.key(d)) {
        first->l_ = nullptr;
        first->r_ = nullptr;
        second->r_ = nullptr;
        second->l_ = first;
        *link = second;
        if (maxDepth && depth + 1 > *maxDepth) *maxDepth = depth + 1;
      } else {
        holds(second->l_ == nullptr, "b->l_ == 0", 664);
        second->r_ = nullptr;
        first->r_ = nullptr;
        *link = first;
        if (maxDepth && depth + 1 > *maxDepth) *maxDepth = depth + 1;
      }
      break;
    }
    NBTreeNode* sorted = sortList(list, n, d);
    const u32 h = n / 2;
    u32 index = 0;
    float k = 0.0f;
    for (NBTreeNode* p = sorted; index <= h; p = p->l_, ++index) k = p->item.key(d);
    u32 runStart = n, runEnd = 0;
    index = 0;
    for (NBTreeNode* p = sorted; p; p = p->l_, ++index) {
      if (p->item.key(d) != k) continue;
      if (runStart == n) runStart = index;
      runEnd = index;
    }
    const bool lower = runStart > 0;
    const bool upper = runEnd + 1 < n;
    NBTreeNode* left = nullptr;
    NBTreeNode* right = nullptr;
    NBTreeNode* median = nullptr;
    u32 leftCount = 0;
    if (!lower && !upper) {
      // Every key is the same: the first node over all the others.
      median = sorted;
      left = sorted->l_;
      leftCount = n - 1;
    } else {
      const u32 j = runStart - 1;
      u32 c = lower ? j : runEnd;
      if (lower && upper && runEnd - h < h - j) c = runEnd;
      NBTreeNode* before = nullptr;
      median = sorted;
      for (u32 i = 0; i < c; ++i) {
        before = median;
        median = median->l_;
      }
      holds(median != nullptr, "tl", 613);
      right = median->l_;
      if (before) {
        before->l_ = nullptr;
        left = sorted;
      }
      leftCount = c;
      holds(c == 0 || left != nullptr, "medianl == 0", 622);
    }
    median->l_ = nullptr;
    median->r_ = build(right, next, n - leftCount - 1, depth + 1, maxDepth);
    *link = median;
    link = &median->l_;
    list = left;
    n = leftCount;
    d = next;
    ++depth;
  }
  return top;
}

void NBTree::rebuild() {
  if (!root) return;
  NBTreeNode* list = root;
  const u32 live = flatten(list);
  u32 depth = 0;
  root = build(list, 0, live, 1, &depth);
  m_live = live;
  m_depth = depth;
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

const NBTreeItem* NBTree::findExtreme(u32 dimension, bool largest) const {
  if (dimension >= DIMENSIONS) return nullptr;
  const NBTreeItem* best = nullptr;
  WalkStack<WalkEntry> stack(m_depth + 1);
  WalkEntry current = {root, 0};
  while (current.node) {
    const NBTreeNode* n = current.node;
    if (!n->dead) {
      const float k = n->item.key(dimension);
      if (!best || (largest ? k > best->key(dimension) : k < best->key(dimension))) best = &n->item;
    }
    const u32 next = nextDimension(current.d);
    // Past a live node of this dimension only one side can hold a better
    // key; past a dead one the other side may hold the only live ones.
    const bool split = current.d == dimension && !n->dead;
    const NBTreeNode* first = split ? (largest ? n->r_ : n->l_) : n->l_;
    const NBTreeNode* second = split ? nullptr : n->r_;
    if (first && second) {
      stack.push({second, next});
      current = {first, next};
    } else if (first || second) {
      current = {first ? first : second, next};
    } else if (!stack.pop(current)) {
      current.node = nullptr;
    }
  }
  return best;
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
