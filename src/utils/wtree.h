// Intrusive binary search tree balanced by subtree weight. Nodes live inside
// the caller's objects; the key is whatever lies just behind the node. The
// tree never allocates.
#pragma once

#include "utils/types.h"

namespace Utils {

struct WTreeNodeBase {
  u32 weight;  // nodes in the subtree + 1; an absent child weighs 1
  WTreeNodeBase* left;
  WTreeNodeBase* right;
};

// Compares the key of a node in the tree with the key searched for: positive
// when the searched key is greater, negative when smaller, 0 when equal. Both
// are the addresses just behind a node.
typedef int (*WTreeCompare)(const void* treeKey, const void* searchKey);

bool wbTreeInsert(WTreeNodeBase* node, WTreeNodeBase** link, WTreeCompare compare);
WTreeNodeBase* wbTreeRemoveNode(WTreeNodeBase** link, WTreeNodeBase* node, WTreeCompare compare);
// Removes and answers the node with the smallest key not below keyNode's key.
WTreeNodeBase* wbTreeTakeBestFit(WTreeNodeBase** link, const WTreeNodeBase* keyNode,
                                 WTreeCompare compare);
WTreeNodeBase* wbTreeFirst(WTreeNodeBase** link);
WTreeNodeBase* wbTreeNext(const WTreeNodeBase* node, WTreeNodeBase* root, WTreeCompare compare);
u32 wbTreeCount(const WTreeNodeBase* node);
u32 wbTreeHeight(const WTreeNodeBase* node);

// The algorithms, over any node layout. Traits gives:
//   Node, Link (the stored form of a child or root link),
//   Node* get(const Link&), void set(Link&, Node*),
//   Link& left(Node*), Link& right(Node*), u32& weight(Node*),
//   const void* key(const Node*).
namespace WTreeAlgo {

template <class T>
inline u32 weightOf(typename T::Node* n) {
  return n ? T::weight(n) : 1u;
}

template <class T>
inline void rotateLeft(typename T::Link* link) {
  typename T::Node* n = T::get(*link);
  typename T::Node* r = T::get(T::right(n));
  T::set(*link, r);
  T::set(T::right(n), T::get(T::left(r)));
  T::set(T::left(r), n);
  T::weight(n) = weightOf<T>(T::get(T::left(n))) + weightOf<T>(T::get(T::right(n)));
  T::weight(r) = weightOf<T>(T::get(T::right(r))) + T::weight(n);
}

template <class T>
inline void rotateRight(typename T::Link* link) {
  typename T::Node* n = T::get(*link);
  typename T::Node* l = T::get(T::left(n));
  T::set(*link, l);
  T::set(T::left(n), T::get(T::right(l)));
  T::set(T::right(l), n);
  T::weight(n) = weightOf<T>(T::get(T::left(n))) + weightOf<T>(T::get(T::right(n)));
  T::weight(l) = weightOf<T>(T::get(T::left(l))) + T::weight(n);
}

template <class T>
void rebalance(typename T::Link* link) {
  typename T::Node* n = T::get(*link);
  typename T::Node* l = T::get(T::left(n));
  typename T::Node* r = T::get(T::right(n));
  const u32 wl = weightOf<T>(l);
  const u32 wr = weightOf<T>(r);
  T::weight(n) = wl + wr;
  if (70u * wr < 29u * wl) {
    if (169u * weightOf<T>(T::get(T::left(l))) < 70u * wl) rotateLeft<T>(&T::left(n));
    rotateRight<T>(link);
  } else if (239u * wl < 99u * wr) {
    if (99u * wr < 169u * weightOf<T>(T::get(T::left(r)))) rotateRight<T>(&T::right(n));
    rotateLeft<T>(link);
  }
}

template <class T>
bool insert(typename T::Node* node, typename T::Link* link, WTreeCompare compare) {
  typename T::Node* n = T::get(*link);
  if (n == nullptr) {
    T::set(T::left(node), nullptr);
    T::set(T::right(node), nullptr);
    T::weight(node) = 2;
    T::set(*link, node);
    return true;
  }
  const int c = compare(T::key(n), T::key(node));
  if (c == 0) return false;
  const bool inserted = insert<T>(node, c < 0 ? &T::left(n) : &T::right(n), compare);
  rebalance<T>(link);
  return inserted;
}

// Removes and answers the rightmost node below link.
template <class T>
typename T::Node* takeLast(typename T::Link* link) {
  typename T::Node* n = T::get(*link);
  if (T::get(T::right(n)) != nullptr) {
    typename T::Node* last = takeLast<T>(&T::right(n));
    rebalance<T>(link);
    return last;
  }
  T::set(*link, T::get(T::left(n)));
  T::set(T::left(n), nullptr);
  return n;
}

// Unlinks the node hanging at link; a node with two children is replaced by
// its in-order predecessor.
template <class T>
void unlink(typename T::Link* link) {
  typename T::Node* n = T::get(*link);
  typename T::Node* l = T::get(T::left(n));
  typename T::Node* r = T::get(T::right(n));
  if (l == nullptr) {
    T::set(*link, r);
  } else if (r == nullptr) {
    T::set(*link, l);
  } else {
    typename T::Node* p = takeLast<T>(&T::left(n));
    T::set(T::left(p), T::get(T::left(n)));
    T::set(T::right(p), r);
    T::weight(p) = T::weight(n);
    T::set(*link, p);
  }
  T::set(T::left(n), nullptr);
  T::set(T::right(n), nullptr);
  if (T::get(*link) != nullptr) rebalance<T>(link);
}

template <class T>
typename T::Node* removeKey(typename T::Link* link, const void* key, WTreeCompare compare) {
  typename T::Node* n = T::get(*link);
  if (n == nullptr) return nullptr;
  const int c = compare(T::key(n), key);
  if (c == 0) {
    unlink<T>(link);
    return n;
  }
  typename T::Node* removed = removeKey<T>(c > 0 ? &T::right(n) : &T::left(n), key, compare);
  rebalance<T>(link);
  return removed;
}

template <class T>
typename T::Node* takeBestFit(typename T::Link* link, const void* key, WTreeCompare compare) {
  typename T::Node* n = T::get(*link);
  if (n == nullptr) return nullptr;
  const int c = compare(T::key(n), key);
  if (c > 0) {
    typename T::Node* found = takeBestFit<T>(&T::right(n), key, compare);
    rebalance<T>(link);
    return found;
  }
  if (c < 0) {
    typename T::Node* found = takeBestFit<T>(&T::left(n), key, compare);
    if (found != nullptr) {
      rebalance<T>(link);
      return found;
    }
  }
  unlink<T>(link);
  return n;
}

template <class T>
typename T::Node* first(typename T::Node* n) {
  if (n == nullptr) return nullptr;
  while (T::get(T::left(n)) != nullptr) n = T::get(T::left(n));
  return n;
}

template <class T>
typename T::Node* next(const void* key, typename T::Node* n, WTreeCompare compare) {
  while (n != nullptr) {
    const int c = compare(T::key(n), key);
    if (c == 0) return first<T>(T::get(T::right(n)));
    if (c < 0) {
      typename T::Node* found = next<T>(key, T::get(T::left(n)), compare);
      return found != nullptr ? found : n;
    }
    n = T::get(T::right(n));
  }
  return nullptr;
}

}  // namespace WTreeAlgo
}  // namespace Utils
