// The walks down a mover's children along stored references. Restored
// child and sibling references may close a cycle, or list a mover in two
// rows, as setParent never would: every walk of them, in the world and
// outside it, goes through these, so that it ends and walks a tree as it
// is.
#pragma once

#include "kernel/store/oidinfo.h"
#include "world/mover.h"

// A mover's children in order, each loaded and held until the next. The
// row is checked before its first child is handed out: of a sibling chain
// that closes on itself, each mover comes once and the walk ends there.
class ZytMover::ChildWalk {
public:
  // loadedOnly: the walk ends at the first child not in memory.
  explicit ChildWalk(const ZytMover* parent, bool loadedOnly = false)
      : m_next(parent->m_firstChild), m_loadedOnly(loadedOnly) {}
  // Null at the end of the row, at a child that cannot be loaded, and
  // after the last mover of a row that loops.
  ZytMover* next() {
    if (m_next.isNull() || (m_loadedOnly && !m_next->isLoaded())) return nullptr;
    ZytMover* c = load(m_next, m_hold);
    if (!c) {
      m_next.release();
      return nullptr;
    }
    if (m_first) {
      m_first = false;
      m_left = loopedLength(c, &ZytMover::m_nextSibling, m_loadedOnly);
      m_looped = m_left != 0;
    }
    // Of a row that loops, the last mover before it comes back ends it.
    if (m_looped && --m_left == 0)
      m_next.release();
    else
      m_next = c->m_nextSibling;
    return c;
  }
  // The reference next() takes (null once the walk has ended).
  const ZytOIDRef<>& upcoming() const { return m_next; }
  // The row is a sibling chain that loops.
  bool looped() const { return m_looped; }

private:
  ZytOIDRef<> m_next;
  StorablePtr m_hold;
  bool m_loadedOnly;
  bool m_first = true;
  bool m_looped = false;
  // Movers left to hand out of a row that loops.
  u32 m_left = 0;
};

// One level of a recursion down the children, on the stack. A walk goes on
// below a mover only where the links are a tree's: a mover is reached from
// the row of its own stored parent only, so that rows that share children
// do not multiply the walk, and a walk that comes back to a mover on its
// path ends there.
struct ZytMover::Descent {
  Descent(const ZytMover* m, const Descent* u) : mover(m), up(u), depth(u ? u->depth + 1 : 0) {}
  bool ends() const { return strays() || loops(); }
  // The mover's stored parent is not the mover whose row listed it.
  bool strays() const { return up && mover->m_parent != up->mover->record(); }
  // At each multiple of kLoopCheckDepth levels: has the walk come back to
  // this mover?
  bool loops() const {
    if (depth == 0 || depth % kLoopCheckDepth != 0) return false;
    for (const Descent* d = up; d; d = d->up)
      if (d->mover == mover) return true;
    return false;
  }
  const ZytMover* mover;
  const Descent* up;
  u32 depth;
};
