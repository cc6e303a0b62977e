// The box tree: a k-d tree over six-dimensional points, each the box
// {min, max} of a body read as (min.x, min.y, min.z, max.x, max.y, max.z).
// Built by median splits cycling through the six dimensions, it takes
// insertions between rebuilds, marks removed entries dead and answers range
// queries with an explicit stack. No walk and no rebuild needs heap memory:
// a walk whose stack is full goes on by the parent links, and a rebuild
// without room for its sort puts the live nodes back by insertion.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/bounds.h"
#include "utils/types.h"

// A box and the body it belongs to; a probe's null body matches any body.
struct NBTreeItem {
  Box3f box;
  StorablePtr body;

  float key(u32 d) const { return reinterpret_cast<const float*>(&box)[d]; }
};

struct NBTreeNode {
  u32 dead;  // 1: removed, kept routing until the next rebuild
  NBTreeItem item;
  NBTreeNode* l_;  // keys at most this node's in its dimension
  NBTreeNode* r_;  // keys greater
  NBTreeNode* p_;  // parent: walks too deep for their stack climb back by it
  // The box around the items of this subtree (dead ones included): a
  // query skips a subtree whose items all lie outside its range.
  Box3f bounds;
};

// A live node's keys, for the rebuild's sorts.
struct NBTreeEntry {
  float key[6];
  NBTreeNode* node;
};

// Room for the rebuild's sorts of n entries: 2n words and n entries.
struct NBTreeScratch {
  u64* pairs;
  u64* spare;
  NBTreeEntry* entries;
};

class NBTree {
public:
  enum : u32 { DIMENSIONS = 6 };

  // Answers 0 to stop a query.
  typedef int (*Visit)(const NBTreeItem& item, void* argument);

  NBTree() : root(nullptr), m_live(0), m_depth(0) {}
  ~NBTree() { clear(); }

  static bool itemEquals(const NBTreeItem& stored, const NBTreeItem& probe);

  NBTreeNode* insert(const NBTreeItem& item);
  // A node for the item outside any tree, null without memory: insertNode
  // puts it in a tree, dropNode gives it back.
  static NBTreeNode* makeNode(const NBTreeItem& item);
  void insertNode(NBTreeNode* node) { attach(node); }
  static void dropNode(NBTreeNode* node);
  bool find(const NBTreeItem& probe, NBTreeNode** out) const;
  bool remove(const NBTreeItem& probe);
  // 0 when a visit stopped the walk, else 1 (also for an empty tree).
  int query(const float lo[6], const float hi[6], Visit visit, void* argument) const;
  void rebuild();
  const NBTreeItem* findMin(u32 dimension) const;
  const NBTreeItem* findMax(u32 dimension) const;
  u32 countLive() const { return m_live; }
  NBTreeNode* firstPostOrder() const;
  NBTreeNode* nextPostOrder(const NBTreeNode* node) const;
  // Frees every node, releasing the bodies.
  void clear();

  // The longest path from the root, in nodes (0 for an empty tree).
  u32 depth() const { return m_depth; }

  NBTreeNode* root;

  // The rebuild's steps, open for tests of the median rule. flatten lists
  // the live nodes in pre-order through l_, in place, freeing the dead;
  // buildSorted makes the tree of the median rule from those nodes' entries
  // in an array, sorted in place, and sets the bounds and the parent links
  // (the root's parent is null). Without scratch room the sorts are
  // insertion sorts.
  static u32 flatten(NBTreeNode*& list);
  static NBTreeNode* buildSorted(NBTreeEntry* entries, u32 n, u32 d, u32 depth, u32* maxDepth,
                                 NBTreeScratch* scratch);

private:
  NBTree(const NBTree&) = delete;
  NBTree& operator=(const NBTree&) = delete;

  const NBTreeItem* findExtreme(u32 dimension, bool largest) const;
  // Links a node with no children in where its keys lead.
  void attach(NBTreeNode* node);

  u32 m_live;
  u32 m_depth;
};
