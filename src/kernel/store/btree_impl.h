// Cursor moves and updates of the persistent B-tree (included by btree.h).
#pragma once

template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::step(s32 n) {
  while (n > 0) {
    StorablePtr hold;
    Node* nd = node(hold);
    if (!nd) return;
    const ZytOIDRef<> child = nd->children()[m_index + 1];
    StorablePtr childHold;
    if (reach(child, childHold)) {
      m_node = child;
      m_index = 0;
      descendLeft();
      passEmptyLeaf();
      --n;
    } else if (m_index + 1 < nd->count()) {
      const u32 room = nd->count() - 1 - m_index;
      const u32 d = (u32)n < room ? (u32)n : room;
      m_index += d;
      n -= (s32)d;
    } else {
      climb();
      --n;
    }
  }
  while (n < 0) {
    StorablePtr hold;
    Node* nd = node(hold);
    if (!nd) return;
    const ZytOIDRef<> child = nd->children()[m_index];
    StorablePtr childHold;
    Node* c = reach(child, childHold);
    if (c) {
      m_node = child;
      m_index = c->count() - 1;
      descendRight();
      // Back from an empty leaf: the entry above, before it in order.
      StorablePtr leafHold;
      const Node* leaf = node(leafHold);
      if (!leaf || leaf->count() > 0) {
        ++n;
        continue;
      }
      m_index = 0;
    }
    if (c || m_index == 0) {
      while (m_index == 0) {
        StorablePtr h;
        Node* cur = node(h);
        StorablePtr ph;
        Node* p = cur ? reach(cur->parent(), ph) : nullptr;
        if (!p) {
          m_node.release();
          break;
        }
        m_index = p->positionOf(m_node);
        m_node = cur->parent();
      }
      if (!m_node.isNull()) --m_index;
      ++n;
    } else {
      const u32 d = (u32)(-n) < m_index ? (u32)(-n) : m_index;
      m_index -= d;
      n += (s32)d;
    }
  }
}

template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::adopt(Node* node, const ZytOIDRefBase& nodeRef, u32 from, u32 to) {
  for (u32 i = from; i < to; ++i) {
    const ZytOIDRef<> child = node->children()[i];
    StorablePtr hold;
    Node* c = btreeNodeOf<Node>(child, hold, true);
    if (c) c->setParent(nodeRef);
  }
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::insertOrAssign(const K& key, const V& value, BTreeNodeList* created,
                                           BTreeNodeAdopter* adopter) {
  if (!m_tree->root().isNull() && seekPair(key, value)) {
    StorablePtr hold;
    Node* nd = node(hold);
    if (nd && m_index < nd->count()) {
      nd->values()[m_index] = value;
      nd->setModified(true);
      m_tree->noteChange();
    }
    return false;
  }
  return insert(key, value, created, adopter);
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::insert(const K& key, const V& value, BTreeNodeList* created,
                                   BTreeNodeAdopter* adopter) {
  if (!Tree::orderSupported(m_tree->order())) return false;
  if (m_tree->root().isNull()) {
    InsertPlan plan;
    Node* root = newNode(m_tree->order(), 1, adopter, plan);
    if (!root || (created && created->append(root->record()) < 0)) {
      if (root && adopter) adopter->giveBack(root->record());
      return false;
    }
    m_tree->noteChange();
    m_tree->setRoot(root->record());
    toRoot();
  } else if (seekPair(key, value) && D) {
    // An equal pair found in an inner node: the copy goes to the end of the
    // rightmost leaf on its left, just before it in entry order.
    StorablePtr h;
    Node* at = node(h);
    const ZytOIDRef<> child = at ? at->children()[m_index] : ZytOIDRef<>();
    StorablePtr ch;
    Node* c = reach(child, ch);
    if (c) {
      m_node = child;
      m_index = c->count() - 1;
      descendRight();
      ++m_index;
    }
  }
  StorablePtr hold;
  Node* nd = node(hold);
  if (!nd) return false;
  InsertPlan plan;
  if (!prepareInsert(nd, created, adopter, plan)) {
    for (u32 i = 0; adopter && i < plan.spareRecords.count(); ++i) adopter->giveBack(plan.spareRecords[i]);
    return false;
  }
  m_tree->noteChange();
  ZytOIDRef<> newRoot;
  const ZytOIDRef<> here = m_node;
  insertEntry(nd, here, key, value, ZytOIDRef<>(), ZytOIDRef<>(), m_index, created, newRoot, plan);
  if (!newRoot.isNull()) m_tree->setRoot(newRoot);
  return true;
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::holdChildren(Node* nd, InsertPlan& plan) {
  auto& children = nd->children();
  if (children.count() == 0 || children[0].isNull()) return true;  // a leaf
  if (!plan.held.reserve(plan.held.count() + children.count())) return false;
  for (u32 i = 0; i < children.count(); ++i) {
    StorablePtr hold;
    if (!btreeNodeOf<Node>(children[i], hold, true)) return false;
    (void)plan.held.append(hold);
  }
  return true;
}

template <typename K, typename V, bool D>
typename BTreeCursor<K, V, D>::Node* BTreeCursor<K, V, D>::newNode(u32 order, u32 room, BTreeNodeAdopter* adopter,
                                                                  InsertPlan& plan) {
  if (!plan.spares.reserve(plan.spares.count() + 1) || !plan.spareRecords.reserve(plan.spareRecords.count() + 1))
    return nullptr;
  Node* made = wholeOrNull(new (std::nothrow) Node((u16)order));
  if (!made) return nullptr;
  // The record lets the node go when the tree does not take it.
  const ZytOIDRef<> record(made->record());
  if (!made->reserveFor(room) || (adopter && !adopter->adopt(record))) return nullptr;
  (void)plan.spareRecords.append(record);
  (void)plan.spares.append(StorablePtr(made));
  return made;
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::prepareInsert(Node* nd, BTreeNodeList* created, BTreeNodeAdopter* adopter,
                                         InsertPlan& plan) {
  const u32 order = nd->order();
  u32 spares = 0;
  // The levels that overflow, from the leaf up, while each is one entry
  // short of full, as insertEntry will meet them: a sibling with room takes
  // the overflow, else the level splits and its parent takes an entry.
  ZytOIDRef<> levelRef = m_node;
  for (Node* level = nd;;) {
    if (!level->reserveFor(level->count() + 1)) return false;
    if (level->count() + 1 < order) break;
    if (!holdChildren(level, plan)) return false;
    const ZytOIDRef<> parentRef = level->parent();
    if (parentRef.isNull()) {
      spares += 2;  // the left half and a new root
      break;
    }
    StorablePtr parentHold;
    Node* p = btreeNodeOf<Node>(parentRef, parentHold, true);
    if (!p || plan.held.append(parentHold) < 0) return false;
    const u32 c = p->positionOf(levelRef);
    bool shifts = false;
    for (int side = 0; side < 2 && !shifts; ++side) {
      if (side == 0 ? c >= p->count() : c == 0) continue;
      StorablePtr sh;
      Node* s = btreeNodeOf<Node>(p->children()[side == 0 ? c + 1 : c - 1], sh, true);
      if (!s) return false;
      if (s->count() >= order - 1) continue;
      if (!s->reserveFor(order - 1) || plan.held.append(sh) < 0) return false;
      shifts = true;
    }
    if (shifts) break;
    ++spares;
    level = p;
    levelRef = parentRef;
  }
  if (created && !created->reserve(created->count() + spares)) return false;
  // A split's left half takes order / 2 entries; a new root takes one.
  for (u32 i = 0; i < spares; ++i)
    if (!newNode(order, order / 2, adopter, plan)) return false;
  return true;
}

template <typename K, typename V, bool D>
typename BTreeCursor<K, V, D>::Node* BTreeCursor<K, V, D>::insertEntry(
    Node* nd, const ZytOIDRefBase& nodeRef, const K& key, const V& value, const ZytOIDRefBase& left,
    const ZytOIDRefBase& right, u32 i, BTreeNodeList* created, ZytOIDRef<>& newRoot, InsertPlan& plan) {
  typedef typename Node::Link Link;
  nd->setModified(true);
  // The plan made room for these: they take no memory.
  (void)nd->keys().insertAt(key, i);
  (void)nd->values().insertAt(value, i);
  (void)nd->children().insertAt(Link(left), i);
  if (nd->children().count() < 2) (void)nd->children().insertAt(Link(right), i + 1);
  const u32 order = nd->order();
  if (nd->count() != order) return nullptr;
  const ZytOIDRef<> parentRef = nd->parent();
  StorablePtr parentHold;
  Node* p = btreeNodeOf<Node>(parentRef, parentHold, true);
  if (p) {
    // A sibling takes entries only when it has the room for them at hand.
    const u32 c = p->positionOf(nodeRef);
    if (c < p->count()) {
      const ZytOIDRef<> sibRef = p->children()[c + 1];
      StorablePtr sh;
      Node* s = btreeNodeOf<Node>(sibRef, sh, true);
      if (s && s->count() < order - 1 && s->reserveFor(order - 1)) {
        shiftRight(nd, p, c, s, sibRef);
        return nullptr;
      }
    }
    if (c > 0) {
      const ZytOIDRef<> sibRef = p->children()[c - 1];
      StorablePtr sh;
      Node* s = btreeNodeOf<Node>(sibRef, sh, true);
      if (s && s->count() < order - 1 && s->reserveFor(order - 1)) {
        shiftLeft(nd, p, c, s, sibRef);
        return nullptr;
      }
    }
  }
  split(nd, nodeRef, created, newRoot, plan);
  return nullptr;
}

template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::shiftRight(Node* nd, Node* p, u32 c, Node* sib, const ZytOIDRefBase& sibRef) {
  const u32 order = nd->order();
  const u32 keep = (order + sib->count()) / 2;
  const u32 moved = order - 1 - keep;
  // The sibling has room for order - 1 entries (the plan, or insertEntry).
  (void)sib->keys().insertAt(p->keys()[c], 0);
  (void)sib->values().insertAt(p->values()[c], 0);
  (void)sib->keys().insertRange(nd->keys().data() + keep + 1, moved, 0);
  (void)sib->values().insertRange(nd->values().data() + keep + 1, moved, 0);
  (void)sib->children().insertRange(nd->children().data() + keep + 1, moved + 1, 0);
  adopt(sib, sibRef, 0, moved + 1);
  p->keys()[c] = nd->keys()[keep];
  p->values()[c] = nd->values()[keep];
  nd->keys().removeRange(keep, order);
  nd->values().removeRange(keep, order);
  nd->children().removeRange(keep + 1, order + 1);
  sib->setModified(true);
  p->setModified(true);
}

template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::shiftLeft(Node* nd, Node* p, u32 c, Node* sib, const ZytOIDRefBase& sibRef) {
  const u32 order = nd->order();
  const u32 moved = order - (order + sib->count()) / 2;
  const u32 first = sib->children().count();
  // The sibling has room for order - 1 entries (the plan, or insertEntry).
  (void)sib->keys().append(p->keys()[c - 1]);
  (void)sib->values().append(p->values()[c - 1]);
  (void)sib->keys().appendRange(nd->keys().data(), moved - 1);
  (void)sib->values().appendRange(nd->values().data(), moved - 1);
  (void)sib->children().appendRange(nd->children().data(), moved);
  adopt(sib, sibRef, first, sib->children().count());
  p->keys()[c - 1] = nd->keys()[moved - 1];
  p->values()[c - 1] = nd->values()[moved - 1];
  nd->keys().removeRange(0, moved);
  nd->values().removeRange(0, moved);
  nd->children().removeRange(0, moved);
  sib->setModified(true);
  p->setModified(true);
}

template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::split(Node* nd, const ZytOIDRefBase& nodeRef, BTreeNodeList* created,
                                 ZytOIDRef<>& newRoot, InsertPlan& plan) {
  const u32 half = nd->order() / 2;
  const K median = nd->keys()[half];
  const V medianValue = nd->values()[half];
  // The plan's nodes are whole and their appends take no memory.
  Node* left = plan.spares[plan.used++].template as<Node>();
  const ZytOIDRef<> leftRef = left->record();
  (void)left->keys().appendRange(nd->keys().data(), half);
  (void)left->values().appendRange(nd->values().data(), half);
  (void)left->children().appendRange(nd->children().data(), half + 1);
  adopt(left, leftRef, 0, half + 1);
  nd->keys().removeRange(0, half + 1);
  nd->values().removeRange(0, half + 1);
  nd->children().removeRange(0, half + 1);
  nd->setModified(true);
  if (created) (void)created->append(leftRef);  // the plan reserved a place per new node
  const ZytOIDRef<> parentRef = nd->parent();
  StorablePtr parentHold;
  Node* p = btreeNodeOf<Node>(parentRef, parentHold, true);
  if (!p) {
    Node* root = plan.spares[plan.used++].template as<Node>();
    const ZytOIDRef<> rootRef = root->record();
    (void)root->keys().append(median);
    (void)root->values().append(medianValue);
    (void)root->children().append(typename Node::Link(leftRef));
    (void)root->children().append(typename Node::Link(nodeRef));
    left->setParent(rootRef);
    nd->setParent(rootRef);
    if (created) (void)created->append(rootRef);
    newRoot = rootRef;
    return;
  }
  left->setParent(parentRef);
  const u32 c = p->positionOf(nodeRef);
  insertEntry(p, parentRef, median, medianValue, leftRef, nodeRef, c, created, newRoot, plan);
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::removeCurrent(BTreeNodeList* dropped) {
  StorablePtr hold;
  Node* nd = node(hold);
  if (!nd || m_index >= nd->count()) return false;
  const Place at = {nd, m_node, m_index, nullptr};
  return removeAt(at, dropped);
}

template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::neighbourPlace(const Place& at, Place& out, StorablePtr& pin) {
  for (int side = 0; side < 2; ++side) {
    // After the entry: down the first links of its right child; before it:
    // down the last links of its left child. The deepest node that holds
    // an entry has the neighbour.
    out.node = nullptr;
    ZytOIDRef<> ref = at.node->children()[side == 0 ? at.index + 1 : at.index];
    while (!ref.isNull()) {
      StorablePtr h;
      Node* c = reach(ref, h);
      if (!c) return false;
      if (c->count() > 0) {
        out.node = c;
        out.ref = ref;
        out.index = side == 0 ? 0 : c->count() - 1;
        pin = h;
      }
      const ZytOIDRef<> down = c->children()[side == 0 ? 0 : c->count()];
      ref = down;
    }
    if (out.node) {
      out.up = &at;
      return true;
    }
  }
  return false;
}

// An entry in an inner node takes the place of a neighbour in order, which
// goes in its turn, down to a leaf, where one entry goes. Every node of
// that chain is reached and held before anything changes, so that a node
// that cannot be loaded leaves the tree as it was.
template <typename K, typename V, bool D>
bool BTreeCursor<K, V, D>::removeAt(const Place& at, BTreeNodeList* dropped) {
  if (!at.node->children()[at.index + 1].isNull()) {
    Place next = {nullptr, ZytOIDRef<>(), 0, nullptr};
    StorablePtr pin;
    return neighbourPlace(at, next, pin) && removeAt(next, dropped);
  }
  // Each place up the chain takes the entry of the place below it.
  K key = at.node->keys()[at.index];
  V value = at.node->values()[at.index];
  for (const Place* p = at.up; p; p = p->up) {
    K upperKey = p->node->keys()[p->index];
    V upperValue = p->node->values()[p->index];
    p->node->keys()[p->index] = key;
    p->node->values()[p->index] = value;
    p->node->setModified(true);
    key = upperKey;
    value = upperValue;
  }
  m_tree->noteChange();
  m_node = at.ref;
  m_index = at.index;
  removeEntryLeft(at.node, at.index);
  rebalance(dropped);
  return true;
}

// A step that cannot have the room or the nodes it needs is not taken: the
// node stays below its fill, which searches and updates allow, and nothing
// is lost.
template <typename K, typename V, bool D>
void BTreeCursor<K, V, D>::rebalance(BTreeNodeList* dropped) {
  typedef typename Node::Link Link;
  const u32 order = m_tree->order();
  const u32 min = order / 2 > 1 ? order / 2 - 1 : 1;
  for (;;) {
    StorablePtr hold;
    Node* nd = btreeNodeOf<Node>(m_node, hold, true);
    if (!nd) return;
    const u32 n = nd->count();
    if (n >= min) return;
    const ZytOIDRef<> parentRef = nd->parent();
    StorablePtr parentHold;
    Node* p = btreeNodeOf<Node>(parentRef, parentHold, true);
    if (!p) {
      if (n > 0) return;
      const ZytOIDRef<> childRef = nd->children()[0];
      StorablePtr childHold;
      Node* child = btreeNodeOf<Node>(childRef, childHold, true);
      if ((!child && !childRef.isNull()) || (dropped && !dropped->reserve(dropped->count() + 1))) return;
      if (child) child->setParent(ZytOIDRef<>());
      m_tree->setRoot(childRef);
      if (dropped) (void)dropped->append(m_node);
      toRoot();
      return;
    }
    const u32 c = p->positionOf(m_node);
    const ZytOIDRef<> sibRef = c == 0 ? p->children()[1] : p->children()[c - 1];
    StorablePtr sibHold;
    Node* s = btreeNodeOf<Node>(sibRef, sibHold, true);
    if (!s) return;
    const u32 sc = s->count();
    if (sc < min + 1) {
      Node* into = c == 0 ? nd : s;
      Node* from = c == 0 ? s : nd;
      // Room for every entry and link, the children that change parent in
      // memory, and a place in the dropped list, before anything moves.
      InsertPlan held;
      if (!into->reserveFor(into->count() + 1 + from->count()) || !holdChildren(from, held) ||
          (dropped && !dropped->reserve(dropped->count() + 1)))
        return;
      const ZytOIDRef<> intoRef = c == 0 ? m_node : sibRef;
      const u32 sep = c == 0 ? 0 : c - 1;
      const u32 first = into->children().count();
      (void)into->keys().append(p->keys()[sep]);
      (void)into->values().append(p->values()[sep]);
      (void)into->keys().appendRange(from->keys().data(), from->count());
      (void)into->values().appendRange(from->values().data(), from->count());
      (void)into->children().appendRange(from->children().data(), from->children().count());
      adopt(into, intoRef, first, into->children().count());
      into->setModified(true);
      if (dropped) (void)dropped->append(c == 0 ? sibRef : m_node);
      removeEntryRight(p, sep);
      m_node = parentRef;
      continue;
    }
    // Room for the entry borrowed, and the child that moves with it in memory.
    StorablePtr movedHold;
    const ZytOIDRef<> movedChild = c == 0 ? s->children()[0] : s->children()[sc];
    if (!nd->reserveFor(n + 1) || (!movedChild.isNull() && !btreeNodeOf<Node>(movedChild, movedHold, true))) return;
    if (c == 0) {
      (void)nd->keys().append(p->keys()[0]);
      (void)nd->values().append(p->values()[0]);
      const ZytOIDRef<> moved = s->children()[0];
      (void)nd->children().append(Link(moved));
      adopt(nd, m_node, nd->children().count() - 1, nd->children().count());
      p->keys()[0] = s->keys()[0];
      p->values()[0] = s->values()[0];
      removeEntryLeft(s, 0);
    } else {
      (void)nd->keys().insertAt(p->keys()[c - 1], 0);
      (void)nd->values().insertAt(p->values()[c - 1], 0);
      const ZytOIDRef<> moved = s->children()[sc];
      (void)nd->children().insertAt(Link(moved), 0);
      adopt(nd, m_node, 0, 1);
      p->keys()[c - 1] = s->keys()[sc - 1];
      p->values()[c - 1] = s->values()[sc - 1];
      removeEntryRight(s, sc - 1);
    }
    nd->setModified(true);
    p->setModified(true);
    return;
  }
}

template <typename K, typename V, bool D>
bool BTree<K, V, D>::remove(const K& key, BTreeNodeList* dropped) {
  Cursor c(*this, true);
  return c.seek(key) && c.removeCurrent(dropped);
}

template <typename K, typename V, bool D>
bool BTree<K, V, D>::remove(const K& key, const V& value, BTreeNodeList* dropped) {
  Cursor c(*this, true);
  return c.seekPair(key, value) && c.removeCurrent(dropped);
}

template <typename K, typename V, bool D>
template <typename F>
void BTree<K, V, D>::visitPostOrder(const ZytOIDRefBase& nodeRef, F& visitor, bool load) {
  StorablePtr hold;
  Node* nd = btreeNodeOf<Node>(nodeRef, hold, load);
  if (!nd) return;
  for (u32 i = 0; i < nd->children().count(); ++i) {
    const ZytOIDRef<> child = nd->children()[i];
    if (!child.isNull()) visitPostOrder(child, visitor, load);
  }
  visitor(nodeRef, nd);
}

template <typename K, typename V, bool D>
void BTree<K, V, D>::unloadLoadedNodes() {
  if (m_root.isNull() || !m_root->isLoaded()) return;
  const OIDInfo* const rootRecord = m_root.record();
  auto unload = [](OIDInfo* record) {
    if (!record->isLoaded()) return;
    if (record->owner() && record->isModifiedFlag()) record->save();
    // Dropping the instance drops its links, so parents and children
    // that hold each other's records can go.
    record->detachInstance();
  };
  // Children come before their parents in the walk's order.
  BTreeNodeList loaded;
  bool whole = true;
  auto collect = [&loaded, &whole, rootRecord](const ZytOIDRefBase& ref, Node*) {
    if (whole && ref.record() != rootRecord) whole = loaded.append(ZytOIDRef<>(ref)) >= 0;
  };
  visitPostOrder(m_root, collect, false);
  if (!whole) {
    // Without room for the whole list, each node goes as the walk leaves
    // it, after its children: a node passed over would keep its parent and
    // children for good.
    loaded.clear();
    auto unloadNow = [&unload, rootRecord](const ZytOIDRefBase& ref, Node*) {
      if (ref.record() != rootRecord) unload(ref.record());
    };
    visitPostOrder(m_root, unloadNow, false);
    return;
  }
  for (u32 i = 0; i < loaded.count(); ++i) unload(loaded[i].record());
}

template <typename K, typename V, bool D>
template <typename F>
u32 BTree<K, V, D>::purge(F& callback) {
  if (m_root.isNull() || !m_root->isLoaded()) return 0;
  // Only nodes already in memory are looked at: loading a node to unload
  // it again gains nothing.
  BTreeNodeList order;
  // A node left off the list for want of memory is only not unloaded this
  // time (its parent, with a child in memory, is kept too).
  auto collect = [&order](const ZytOIDRefBase& ref, Node*) { (void)order.append(ZytOIDRef<>(ref)); };
  visitPostOrder(m_root, collect, false);
  u32 unloaded = 0;
  for (u32 i = 0; i < order.count(); ++i) {
    if (order[i].record() == m_root.record()) continue;
    StorablePtr hold;
    Node* node = btreeNodeOf<Node>(order[i], hold, false);
    if (!node) continue;
    bool keep = false;
    for (u32 c = 0; c < node->children().count() && !keep; ++c) {
      const ZytOIDRefBase& child = node->children()[c];
      keep = !child.isNull() && child->isLoaded();
    }
    for (u32 v = 0; v < node->count() && !keep; ++v) keep = !callback(&node->values()[v]);
    if (keep) continue;
    hold.release();
    if (order[i]->unload()) {
      ++unloaded;
      callback(static_cast<const V*>(nullptr));
    }
  }
  return unloaded;
}
