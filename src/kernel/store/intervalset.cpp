/*
 * Keeps disjoint ranges in a singly linked list ordered by start, with m_total holding the sum of
 * their lengths. insert first trims a new range to the part the set lacks, then joins it to its
 * neighbours, so every position is counted once; remove trims, splits or drops the nodes it meets.
 * Both take nodes from takeNode and give them back to dropNode, which holds on to one spare so
 * that a later change may need no allocation. A Cursor edits the same list and total through its
 * own pointers, so the set must not be changed by other means while one is in use.
 */
#include "kernel/store/intervalset.h"

#include <new>

#include "kernel/store/dstream.h"
#include "utils/result.h"

IntervalSet::~IntervalSet() {
  clear();
  delete m_spare;
}

void IntervalSet::clear() {
  Node* node = m_head;
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  m_head = nullptr;
  m_total = 0;
}

IntervalSet::Node* IntervalSet::takeNode() {
  Node* node = m_spare;
  m_spare = nullptr;
  return node ? node : new (std::nothrow) Node;
}

void IntervalSet::dropNode(Node* node) {
  if (!m_spare)
    m_spare = node;
  else
    delete node;
}

bool IntervalSet::reserveNode() {
  if (!m_spare) m_spare = new (std::nothrow) Node;
  return m_spare != nullptr;
}

bool IntervalSet::assign(const IntervalSet& other) {
  if (this == &other) return true;
  clear();
  for (const Node* n = other.m_head; n; n = n->next)
    if (!insert(n->start, n->end)) return false;
  return true;
}

bool IntervalSet::insert(u32 s, u32 e) {
  if (e <= s) return true;
  Node* prev = nullptr;
  for (Node* n = m_head; n && n->start < s; n = n->next) prev = n;
  // The previous range already holds the front of the new one, so only the part past its end is
  // added. With [10,20) and [30,40) in the set, inserting [15,35) moves s to 20, the next range
  // cuts e to 30, and the gap [20,30) joins both into [10,40): the total grows by 10.
  if (prev && s < prev->end) {
    if (e <= prev->end) return true;
    s = prev->end;
  }
  // Nodes the range covers whole, and the first one past them; a node the
  // range reaches into cuts it back.
  Node** link = prev ? &prev->next : &m_head;
  Node* after = *link;
  bool covers = false;
  while (after && after->start < e && after->end <= e) {
    covers = true;
    after = after->next;
  }
  if (after && after->start < e) e = after->start;
  // Nothing is left when the range began exactly at the next node's start and ended inside it.
  if (s == e) return true;
  const bool joinsPrev = prev && prev->end == s;
  const bool joinsAfter = after && after->start == e;
  // The only memory needed is taken before anything changes.
  Node* made = nullptr;
  if (!joinsPrev && !joinsAfter && !covers) {
    made = takeNode();
    if (!made) return false;
  }
  while (*link != after) {
    Node* gone = *link;
    *link = gone->next;
    m_total -= gone->end - gone->start;
    // Without a neighbour to join, the first covered node is reused for the new range, which is
    // why no node was taken above.
    if (!made && !joinsPrev && !joinsAfter)
      made = gone;
    else
      dropNode(gone);
  }
  m_total += e - s;
  if (joinsPrev && joinsAfter) {
    prev->end = after->end;
    prev->next = after->next;
    dropNode(after);
  } else if (joinsPrev) {
    prev->end = e;
  } else if (joinsAfter) {
    after->start = s;
  } else {
    made->start = s;
    made->end = e;
    made->next = after;
    *link = made;
  }
  return true;
}

bool IntervalSet::remove(u32 s, u32 e) {
  if (e <= s) return true;
  Node** link = &m_head;
  while (*link && (*link)->start < e) {
    Node* n = *link;
    if (n->end <= s) {
      link = &n->next;
      continue;
    }
    if (n->start < s && n->end > e) {
      // The range holds [s, e) with room on both sides: split it.
      Node* tail = takeNode();
      // A range with room on both sides is the only one [s, e) meets, so nothing has been changed
      // yet.
      if (!tail) return false;
      tail->start = e;
      tail->end = n->end;
      tail->next = n->next;
      n->next = tail;
      n->end = s;
      m_total -= e - s;
      return true;
    }
    if (n->start < s) {
      m_total -= n->end - s;
      n->end = s;
      link = &n->next;
    } else if (n->end > e) {
      m_total -= e - n->start;
      n->start = e;
      return true;
    } else {
      *link = n->next;
      m_total -= n->end - n->start;
      dropNode(n);
    }
  }
  return true;
}

bool IntervalSet::contains(u32 start, u32 end) const {
  for (const Node* n = m_head; n && n->start <= start; n = n->next)
    if (start >= n->start && end <= n->end) return true;
  return false;
}

bool IntervalSet::overlaps(u32 start, u32 end) const {
  for (const Node* n = m_head; n && n->start < end; n = n->next)
    if (n->end > start) return true;
  return false;
}

u32 IntervalSet::count() const {
  u32 n = 0;
  for (const Node* node = m_head; node; node = node->next) ++n;
  return n;
}

void IntervalSet::Cursor::moveStart(u32 position) {
  // A position at the end is refused too: it would leave an empty node, and erase is the call for
  // that.
  if (!m_node || position <= m_node->start || position >= m_node->end) return;
  m_set.m_total -= position - m_node->start;
  m_node->start = position;
}

void IntervalSet::Cursor::erase() {
  if (!m_node) return;
  Node* gone = m_node;
  m_set.m_total -= gone->end - gone->start;
  m_node = gone->next;
  // m_prev stays where it is, since the node before the gap is also the one before the following
  // node.
  if (m_prev)
    m_prev->next = m_node;
  else
    m_set.m_head = m_node;
  // Kept, so that giving the space back needs no memory.
  m_set.dropNode(gone);
}

ZyResult IntervalSet::write(DStream& stream) {
  stream.writeUInt32(count());
  for (const Node* n = m_head; n; n = n->next) {
    stream.writeUInt32(n->start);
    stream.writeUInt32(n->end);
  }
  return ZY_OK;
}

ZyResult IntervalSet::read(DStream& stream) {
  clear();
  u32 n = 0;
  ZyResult r = stream.readUInt32(n);
  if (ZY_FAILED(r)) return r;
  for (u32 i = 0; i < n; ++i) {
    u32 s = 0, e = 0;
    r = stream.readUInt32(s);
    if (ZY_SUCCEEDED(r)) r = stream.readUInt32(e);
    if (ZY_FAILED(r)) return r;
    // Going through insert restores order and joins touching ranges whatever the stream holds. A
    // failure part way leaves the ranges read so far.
    if (!insert(s, e)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}
