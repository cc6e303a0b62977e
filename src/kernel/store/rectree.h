// A B-tree kept wholly in memory: nodes are plain heap objects linked by
// pointers. Entries are (key, value) pairs ordered by key, then by value.
// A full node first shifts entries into a sibling with room and splits only
// when neither has any; a short node merges with or borrows from a sibling.
// Without memory an insert is refused whole, a full node that cannot split
// stays over full and a short node that cannot merge stays short: the tree
// keeps every entry and stays in order, only less balanced.
#pragma once

#include <new>

#include "utils/types.h"
#include "utils/vector.h"

// Default pair order: the types' own == and <.
template <typename K, typename V>
struct RecordTreeOrder {
  static bool keyEqual(const K& a, const K& b) { return a == b; }
  static bool keyLess(const K& a, const K& b) { return a < b; }
  static bool valueEqual(const V& a, const V& b) { return a == b; }
  static bool valueLess(const V& a, const V& b) { return a < b; }
};

template <typename K, typename V, typename Order = RecordTreeOrder<K, V>>
class RecordTree {
public:
  // With n entries a node has n keys, n values and n + 1 children; child i holds what orders
  // before entry i, child i + 1 what orders after it. Leaves keep the same shape with null
  // children, so a null child marks a leaf and the index + 1 lookups stay in range.
  struct Node {
    explicit Node(u16 o) : order(o), parent(nullptr) {}
    u16 order;
    Node* parent;
    Utils::Vector<K> keys;
    Utils::Vector<V> values;
    Utils::Vector<Node*> children;

    u32 count() const { return keys.count(); }
    // Room for n more entries (and children), so that what follows cannot
    // fail half-way.
    bool reserveMore(u32 n) {
      // Children get one slot more because an empty node has none yet: its first entry brings two.
      return keys.reserve(keys.count() + n) && values.reserve(values.count() + n) &&
             children.reserve(children.count() + n + 1);
    }
    // A linear search by address. The caller must pass the node's real parent; otherwise the
    // answer is the child count.
    u32 positionIn(const Node* p) const {
      u32 c = 0;
      while (c < p->children.count() && p->children[c] != this) ++c;
      return c;
    }
  };

  // A place in the tree given by node and index, moved along the parent links instead of a stored
  // path. Changes to the tree may move entries or free nodes, so a cursor must seek again after an
  // insert or a removal.
  class Cursor {
  public:
    explicit Cursor(RecordTree& tree) : m_tree(&tree), m_node(nullptr), m_index(0) {
      toRoot();
      descendLeft();
    }

    void toRoot() {
      m_index = 0;
      m_node = m_tree->m_root;
    }
    // Goes to the smallest entry below child m_index; in a leaf it stays where it is.
    void descendLeft() {
      while (m_node && m_node->children.count() > m_index && m_node->children[m_index]) {
        m_node = m_node->children[m_index];
        m_index = 0;
      }
    }
    // Goes to the largest entry below the child right of the current entry, taking the last entry
    // at each level.
    void descendRight() {
      while (m_node && m_index + 1 < m_node->children.count() && m_node->children[m_index + 1]) {
        m_node = m_node->children[m_index + 1];
        m_index = m_node->count() - 1;
      }
    }

    // After a failed seek the cursor may stand on the next larger entry and still be valid, so the
    // result of the seek has to be checked, not just this.
    bool isValid() const { return m_node && m_index < m_node->count(); }
    const K& currentKey() const { return isValid() ? m_node->keys[m_index] : emptyKey(); }
    const V& currentValue() const { return isValid() ? m_node->values[m_index] : emptyValue(); }
    Node* node() const { return m_node; }
    u32 index() const { return m_index; }

    bool seek(const K& key) { return search(key, nullptr); }
    bool seekPair(const K& key, const V& value) { return search(key, &value); }

    // Moves n entries in order, forward or back. It must start on an entry or with no node.
    // Running off either end leaves no node, and no later step brings the cursor back.
    void step(s32 n) {
      while (n > 0 && m_node) {
        Node* child = m_node->children[m_index + 1];
        if (child) {
          m_node = child;
          m_index = 0;
          descendLeft();
          --n;
        } else if (m_index + 1 < m_node->count()) {
          // Inside a leaf the whole distance is covered at once. From index 1 of 5 entries, a step
          // of 10 has room for 3: it lands on index 4 with 7 left, and the climb uses one more.
          const u32 room = m_node->count() - 1 - m_index;
          const u32 d = (u32)n < room ? (u32)n : room;
          m_index += d;
          n -= (s32)d;
        } else {
          climb();
          --n;
        }
      }
      while (n < 0 && m_node) {
        Node* child = m_node->children[m_index];
        if (child) {
          m_node = child;
          m_index = child->count() - 1;
          descendRight();
          ++n;
        } else if (m_index > 0) {
          const u32 d = (u32)(-n) < m_index ? (u32)(-n) : m_index;
          m_index -= d;
          n += (s32)d;
        } else {
          // A first child has nothing before it in its parent, so the climb goes on until it comes
          // up from a later child.
          while (m_node && m_index == 0) {
            Node* p = m_node->parent;
            if (!p) {
              m_node = nullptr;
              break;
            }
            m_index = m_node->positionIn(p);
            m_node = p;
          }
          // Child c lies right of entry c - 1, hence one less than the child's position.
          if (m_node) --m_index;
          ++n;
        }
      }
    }

    // Answers false (and assigns the value) when the pair is already held.
    bool insertOrAssign(const K& key, const V& value) {
      // Key and value must both match, so another value under the same key becomes a second entry.
      // The assignment matters where the order treats differing values as equal.
      if (m_tree->m_root && seekPair(key, value)) {
        m_node->values[m_index] = value;
        return false;
      }
      return insert(key, value);
    }

    // False when there was no memory for the entry (the tree is unchanged).
    bool insert(const K& key, const V& value) {
      // The pair must not be held yet, as insertOrAssign makes sure: the seek then ends in a leaf,
      // at the index where the entry belongs.
      if (!m_tree->m_root) {
        Node* root = new (std::nothrow) Node((u16)m_tree->m_order);
        if (!root) return false;
        // The root is linked only after its room is secured, so a refusal leaves the tree empty
        // rather than with a root without entries.
        if (!root->reserveMore(1)) {
          delete root;
          return false;
        }
        m_tree->m_root = root;
        toRoot();
      } else {
        seekPair(key, value);
      }
      // Room is taken before anything changes; this is what lets insertEntry ignore the results of
      // its vector calls.
      if (!m_node->reserveMore(1)) return false;
      Node* root = m_tree->insertEntry(m_node, key, value, nullptr, nullptr, m_index);
      if (root) m_tree->m_root = root;
      return true;
    }

    // Entries leave the tree from leaves. An inner entry is overwritten by its successor, the
    // leftmost one below its right child, and the successor is then removed from its leaf instead.
    bool removeCurrent() {
      if (!isValid()) return false;
      if (m_node->children[m_index + 1]) {
        Cursor successor(*this);
        successor.step(1);
        m_node->keys[m_index] = successor.currentKey();
        m_node->values[m_index] = successor.currentValue();
        return successor.removeCurrent();
      }
      m_tree->removeEntryLeft(m_node, m_index);
      rebalance();
      return true;
    }

  private:
    // Entry c is the one that follows child c. Coming up from a last child there is none, so the
    // climb continues, and at the root it ends with no node.
    void climb() {
      for (;;) {
        Node* p = m_node->parent;
        if (!p) {
          m_node = nullptr;
          return;
        }
        m_index = m_node->positionIn(p);
        m_node = p;
        if (m_index < p->count()) return;
      }
    }

    // Without a value any entry with the key matches, not necessarily the first of several. A miss
    // ends in a leaf with the index where the key would go.
    bool search(const K& key, const V* value) {
      toRoot();
      while (m_node) {
        u32 at = 0;
        if (findIn(m_node, key, value, at)) {
          m_index = at;
          return true;
        }
        m_index = at;
        Node* child = m_node->children[at];
        if (!child) return false;
        m_node = child;
      }
      return false;
    }

    // Binary search; not found answers the first position that orders after.
    static bool findIn(const Node* node, const K& key, const V* value, u32& at) {
      // Both bounds lie outside the open range, so lo needs a signed type. For 25 in 10, 20, 30:
      // mid 1 holds 20 and lo becomes 1, mid 2 holds 30 and hi becomes 2, so the answer is 2.
      s64 lo = -1, hi = node->count();
      while (hi - lo >= 2) {
        const u32 mid = (u32)((lo + hi) / 2);
        const K& k = node->keys[mid];
        bool equal = Order::keyEqual(k, key);
        bool less;
        // The value decides only between equal keys, and only when the caller gave one.
        if (equal && value) {
          equal = Order::valueEqual(node->values[mid], *value);
          less = !equal && Order::valueLess(node->values[mid], *value);
        } else {
          less = !equal && Order::keyLess(k, key);
        }
        if (equal) {
          at = mid;
          return true;
        }
        if (less)
          lo = mid;
        else
          hi = mid;
      }
      at = (u32)hi;
      return false;
    }

    void rebalance() {
      const u32 order = m_tree->m_order;
      // For an even order this is the smaller half of a split: order 1000 splits into 500 and 499
      // around the median, and min is 499.
      const u32 min = order / 2 > 1 ? order / 2 - 1 : 1;
      for (;;) {
        Node* node = m_node;
        const u32 n = node->count();
        if (n >= min) return;
        Node* parent = node->parent;
        if (!parent) {
          // The root may be short, but not empty: its one remaining child takes its place, and the
          // tree loses a level. From an emptied leaf that child is null, and the tree is empty.
          if (n > 0) return;
          Node* child = node->children[0];
          if (child) child->parent = nullptr;
          m_tree->m_root = child;
          delete node;
          toRoot();
          return;
        }
        const u32 c = node->positionIn(parent);
        Node* sibling = c == 0 ? parent->children[1] : parent->children[c - 1];
        const u32 s = sibling->count();
        // The node just lost an entry, so borrowing one needs no memory; a
        // merge does unless both are small (every node has room for four).
        const bool mergeable = s < min + 1 && (c == 0 ? node : sibling)->reserveMore(1 + (c == 0 ? s : n));
        // When memory refuses the merge, a short node is left as it is. An empty one goes on to
        // borrow if the sibling has at least two entries, so that one stays there.
        if (!mergeable && s < min + 1 && (n > 0 || s < 2)) return;
        // The merged node stays below the order: for order 1000 at most 498 entries, the separator
        // and 499 more make 998. The right node goes into the left one, and the parent, now an
        // entry shorter, is checked next.
        if (mergeable) {
          u32 separator;
          if (c == 0) {
            separator = 0;
            m_tree->mergeFrom(node, parent, 0, sibling);
          } else {
            separator = c - 1;
            m_tree->mergeFrom(sibling, parent, c - 1, node);
          }
          m_tree->removeEntryRight(parent, separator);
          m_node = parent;
          continue;
        }
        // Borrowing turns through the parent to keep the order. With an empty node, separator 20
        // and sibling 30, 40, the node gets 20, the separator becomes 30 and the sibling keeps 40.
        // The sibling's outer child moves along.
        if (c == 0) {
          (void)node->keys.append(parent->keys[0]);
          (void)node->values.append(parent->values[0]);
          Node* moved = sibling->children[0];
          (void)node->children.append(moved);
          if (moved) moved->parent = node;
          parent->keys[0] = sibling->keys[0];
          parent->values[0] = sibling->values[0];
          m_tree->removeEntryLeft(sibling, 0);
        } else {
          (void)node->keys.insertAt(parent->keys[c - 1], 0);
          (void)node->values.insertAt(parent->values[c - 1], 0);
          Node* moved = sibling->children[s];
          (void)node->children.insertAt(moved, 0);
          if (moved) moved->parent = node;
          parent->keys[c - 1] = sibling->keys[s - 1];
          parent->values[c - 1] = sibling->values[s - 1];
          m_tree->removeEntryRight(sibling, s - 1);
        }
        return;
      }
    }

    static const K& emptyKey() {
      static const K k{};
      return k;
    }
    static const V& emptyValue() {
      static const V v{};
      return v;
    }

    RecordTree* m_tree;
    Node* m_node;
    u32 m_index;
  };

  // Three is the least order that splits into two nodes with an entry each: one left, the median,
  // one right.
  explicit RecordTree(u32 order = 1000) : m_root(nullptr), m_order(order < 3 ? 3 : order) {}
  ~RecordTree() { clear(); }
  RecordTree(const RecordTree&) = delete;
  RecordTree& operator=(const RecordTree&) = delete;

  Node* root() const { return m_root; }
  u32 order() const { return m_order; }

  // Walks every node, as no running total is kept.
  u32 count() const { return countBelow(m_root); }

  void clear() {
    freeBelow(m_root);
    m_root = nullptr;
  }

  // The value of an entry with the key, or null.
  const V* find(const K& key) {
    // The pointer leads into a node's own storage, so it holds only until the tree next changes.
    Cursor c(*this);
    return c.seek(key) ? &c.currentValue() : nullptr;
  }
  bool insertOrAssign(const K& key, const V& value) {
    Cursor c(*this);
    return c.insertOrAssign(key, value);
  }
  // Takes out one entry; others with the same key stay.
  bool remove(const K& key) {
    Cursor c(*this);
    return c.seek(key) && c.removeCurrent();
  }
  bool removePair(const K& key, const V& value) {
    Cursor c(*this);
    return c.seekPair(key, value) && c.removeCurrent();
  }

private:
  static u32 countBelow(const Node* node) {
    if (!node) return 0;
    u32 n = node->count();
    for (u32 i = 0; i < node->children.count(); ++i) n += countBelow(node->children[i]);
    return n;
  }

  static void freeBelow(Node* node) {
    if (!node) return;
    for (u32 i = 0; i < node->children.count(); ++i) freeBelow(node->children[i]);
    delete node;
  }

  // Must follow every move of children between nodes, since cursors climb and rebalancing finds
  // siblings by the parent link. The range excludes to.
  static void adopt(Node* node, u32 from, u32 to) {
    for (u32 i = from; i < to; ++i)
      if (node->children[i]) node->children[i]->parent = node;
  }

  // Puts the entry at i with left as child i; answers a new root or null.
  Node* insertEntry(Node* node, const K& key, const V& value, Node* left, Node* right, u32 i) {
    // The caller made room for one more entry (reserveMore(1)).
    (void)node->keys.insertAt(key, i);
    (void)node->values.insertAt(value, i);
    (void)node->children.insertAt(left, i);
    // Only a node's first entry needs its right child added. Later the child already at i slides
    // to i + 1 and becomes the right one; after a split that is the old node itself.
    if (node->children.count() < 2) (void)node->children.insertAt(right, i + 1);
    const u32 order = node->order;
    // The shifts and the split work out their sizes from the order, so they run at exactly that
    // count. A node that could not split then takes further entries over full.
    if (node->count() != order) return nullptr;
    Node* parent = node->parent;
    if (parent) {
      const u32 c = node->positionIn(parent);
      Node* right = c < parent->count() ? parent->children[c + 1] : nullptr;
      // The sibling must have two places free below the order, or it would itself be full after
      // taking an entry.
      if (right && right->count() < order - 1 && right->reserveMore(order - 1 - (order + right->count()) / 2 + 1)) {
        shiftRight(node, parent, c, right);
        return nullptr;
      }
      Node* left = c > 0 ? parent->children[c - 1] : nullptr;
      if (left && left->count() < order - 1 && left->reserveMore(order - (order + left->count()) / 2)) {
        shiftLeft(node, parent, c, left);
        return nullptr;
      }
    }
    return split(node);
  }

  void shiftRight(Node* node, Node* parent, u32 c, Node* sibling) {
    const u32 order = node->order;
    // Evens out the two nodes. With order 5, node 1 to 5, separator 6 and sibling 7, keep is 3:
    // the node keeps 1, 2, 3, the separator becomes 4, and the sibling holds 5, 6, 7.
    const u32 keep = (order + sibling->count()) / 2;
    // insertEntry made room in the sibling for what moves.
    (void)sibling->keys.insertAt(parent->keys[c], 0);
    (void)sibling->values.insertAt(parent->values[c], 0);
    const u32 moved = order - 1 - keep;
    (void)sibling->keys.insertRange(node->keys.data() + keep + 1, moved, 0);
    (void)sibling->values.insertRange(node->values.data() + keep + 1, moved, 0);
    (void)sibling->children.insertRange(node->children.data() + keep + 1, moved + 1, 0);
    adopt(sibling, 0, moved + 1);
    parent->keys[c] = node->keys[keep];
    parent->values[c] = node->values[keep];
    node->keys.removeRange(keep, order);
    node->values.removeRange(keep, order);
    node->children.removeRange(keep + 1, order + 1);
  }

  void shiftLeft(Node* node, Node* parent, u32 c, Node* sibling) {
    const u32 order = node->order;
    // Counts what leaves the node: the last of these becomes the separator, the rest go to the
    // sibling. The check in insertEntry keeps this at 1 or more, so moved - 1 cannot wrap.
    const u32 moved = order - (order + sibling->count()) / 2;
    const u32 first = sibling->children.count();
    // insertEntry made room in the sibling for what moves.
    (void)sibling->keys.append(parent->keys[c - 1]);
    (void)sibling->values.append(parent->values[c - 1]);
    (void)sibling->keys.appendRange(node->keys.data(), moved - 1);
    (void)sibling->values.appendRange(node->values.data(), moved - 1);
    (void)sibling->children.appendRange(node->children.data(), moved);
    adopt(sibling, first, sibling->children.count());
    parent->keys[c - 1] = node->keys[moved - 1];
    parent->values[c - 1] = node->values[moved - 1];
    node->keys.removeRange(0, moved);
    node->values.removeRange(0, moved);
    node->children.removeRange(0, moved);
  }

  // Without memory for the new nodes the node stays over full.
  Node* split(Node* node) {
    // With order 5 and entries 1 to 5, half is 2: the new left node takes 1 and 2, 3 goes up, and
    // this node keeps 4 and 5.
    const u32 half = node->order / 2;
    // Copies, because the removals below shift the slots these came from before the median is
    // placed in the parent.
    const K median = node->keys[half];
    const V medianValue = node->values[half];
    Node* parent = node->parent;
    Node* left = new (std::nothrow) Node(node->order);
    Node* root = parent ? nullptr : new (std::nothrow) Node(node->order);
    // Every allocation is settled before the first entry moves, so giving up here leaves the tree
    // as it was.
    if (!left || !left->reserveMore(half) || (parent ? !parent->reserveMore(1) : !root || !root->reserveMore(1))) {
      delete left;
      delete root;
      return nullptr;
    }
    (void)left->keys.appendRange(node->keys.data(), half);
    (void)left->values.appendRange(node->values.data(), half);
    (void)left->children.appendRange(node->children.data(), half + 1);
    adopt(left, 0, half + 1);
    node->keys.removeRange(0, half + 1);
    node->values.removeRange(0, half + 1);
    node->children.removeRange(0, half + 1);
    if (!parent) {
      (void)root->keys.append(median);
      (void)root->values.append(medianValue);
      (void)root->children.append(left);
      (void)root->children.append(node);
      left->parent = root;
      node->parent = root;
      return root;
    }
    left->parent = parent;
    // The parent may fill up in turn and shift or split, so splits can travel upwards; a new root
    // comes back through the returns.
    return insertEntry(parent, median, medianValue, left, node, node->positionIn(parent));
  }

  // Appends the separator (entry i of parent) and all of other to node;
  // frees other.
  void mergeFrom(Node* node, Node* parent, u32 i, Node* other) {
    // rebalance made room in node for the separator and all of other.
    (void)node->keys.append(parent->keys[i]);
    (void)node->values.append(parent->values[i]);
    // Noted before the append, so that just the children taken over get a new parent.
    const u32 first = node->children.count();
    (void)node->keys.appendRange(other->keys.data(), other->count());
    (void)node->values.appendRange(other->values.data(), other->count());
    (void)node->children.appendRange(other->children.data(), other->children.count());
    adopt(node, first, node->children.count());
    other->children.clear();
    delete other;
  }

  // Drops an entry with the child on its left; its counterpart drops the one on the right. The
  // choice decides which subtree link goes, and in a leaf both are null.
  static void removeEntryLeft(Node* node, u32 i) {
    node->keys.removeAt(i);
    node->values.removeAt(i);
    node->children.removeAt(i);
  }
  static void removeEntryRight(Node* node, u32 i) {
    node->keys.removeAt(i);
    node->values.removeAt(i);
    node->children.removeAt(i + 1);
  }

  Node* m_root;
  u32 m_order;
};
