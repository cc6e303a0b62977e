/*
 * Queues work for the next pass while the current one drains: appends go to list 1 - m_current and
 * takeCurrent unlinks from list m_current, so entries added during a pass wait for the swap.
 */
#include "world/pending.h"

#include <new>

#include "kernel/store/budget.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"

ZytCellPendingLists::ZytCellPendingLists() : m_current(0), m_registered(0) {
  for (List& l : m_lists) {
    l.head = nullptr;
    // An empty list's tail is the address of its own head, so appendNext links a first entry
    // without a special case.
    l.tail = &l.head;
  }
}

ZytCellPendingLists::~ZytCellPendingLists() { clear(); }

void ZytCellPendingLists::empty(List& list) {
  while (Node* n = list.head) {
    list.head = n->next;
    delete n;
  }
  list.tail = &list.head;
}

void ZytCellPendingLists::add(u16 handle, ZytStorableBase* object, bool retry) {
  if (!object) return;
  // An object nobody counts may wait in the purge list: take it back.
  if (object->refCount() == 0 && !object->record().isNull())
    MemoryBudget::instance().retake(object->record().record());
  Node* n = new (std::nothrow) Node();
  if (!n) {
    m_registered = 0;
    return;
  }
  n->object.construct(object);
  n->handle = handle;
  n->retry = retry ? 1 : 0;
  appendNext(n);
}

void ZytCellPendingLists::requeue(Node* node) {
  if (!node) return;
  node->retry = 1;
  appendNext(node);
}

void ZytCellPendingLists::appendNext(Node* node) {
  node->next = nullptr;
  List& l = m_lists[1 - m_current];
  *l.tail = node;
  l.tail = &node->next;
}

ZytCellPendingLists::Node* ZytCellPendingLists::takeCurrent() {
  List& l = m_lists[m_current];
  Node* n = l.head;
  if (!n) return nullptr;
  l.head = n->next;
  // The caller deletes the node taken: a tail left on its next field would make a later append
  // write to freed memory.
  if (!l.head) l.tail = &l.head;
  n->next = nullptr;
  return n;
}

void ZytCellPendingLists::clear() {
  for (List& l : m_lists) empty(l);
  m_registered = 0;
}

u32 ZytCellPendingLists::count(u32 list) const {
  u32 n = 0;
  // The low bit picks the list, so 2 counts list 0.
  for (const Node* e = m_lists[list & 1].head; e; e = e->next) ++n;
  return n;
}
