/*
 * Moves nodes between the lists and one shared free chain, allocating only when that chain is
 * empty. The chain has no lock, so calls must not overlap.
 */
#include "drawps2/ps2list.h"

#include <new>

namespace Draw {

namespace {

// The shared free list of nodes (the renderer's thread only).
Ps2ListNode* g_freeNodes = nullptr;

Ps2ListNode* takeNode() {
  Ps2ListNode* n = g_freeNodes;
  if (n) {
    g_freeNodes = n->next;
    return n;
  }
  return new (std::nothrow) Ps2ListNode;
}

void giveNode(Ps2ListNode* n) {
  n->next = g_freeNodes;
  g_freeNodes = n;
}

}  // namespace

bool Ps2ListBase::pushHead(uintptr_t value) {
  Ps2ListNode* n = takeNode();
  if (!n) return false;
  n->value = value;
  n->next = m_head;
  m_head = n;
  if (!m_tail) m_tail = n;
  ++m_count;
  return true;
}

uintptr_t Ps2ListBase::popHead() {
  Ps2ListNode* n = m_head;
  if (!n) return 0;
  m_head = n->next;
  // A stale tail would make the next splice link onto a node already given back.
  if (!m_head) m_tail = nullptr;
  --m_count;
  const uintptr_t value = n->value;
  giveNode(n);
  return value;
}

void Ps2ListBase::splice(Ps2ListBase& source) {
  // Splicing a list into itself would close it into a ring and then drop it.
  if (&source == this || !source.m_head) return;
  if (m_tail)
    m_tail->next = source.m_head;
  else
    m_head = source.m_head;
  m_tail = source.m_tail;
  m_count += source.m_count;
  source.m_head = source.m_tail = nullptr;
  source.m_count = 0;
}

void Ps2ListBase::clear() {
  while (m_head) popHead();
}

}  // namespace Draw
