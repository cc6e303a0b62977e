// The walks down a mover's children along stored references. Restored
// child and sibling references may close a cycle that setParent would
// refuse: every walk of them, in the world and outside it, goes through
// these, so that it ends on a true cycle and walks a tree as it is.
#pragma once

#include "kernel/store/oidinfo.h"
#include "world/mover.h"

// A mover's children in order, each loaded and held until the next; a
// sibling chain that closes on itself ends the walk.
class ZytMover::ChildWalk {
public:
  // loadedOnly: the walk ends at the first child not in memory.
  explicit ChildWalk(const ZytMover* parent, bool loadedOnly = false)
      : m_next(parent->m_firstChild), m_loadedOnly(loadedOnly) {}
  // Null at the end of the row, at a child that cannot be loaded, and
  // where the row loops.
  ZytMover* next() {
    if (m_next.isNull() || (m_loadedOnly && !m_next->isLoaded())) return nullptr;
    ZytMover* c = load(m_next, m_hold);
    if (c && ++m_count == kLoopCheckDepth && linkLoops(c, &ZytMover::m_nextSibling)) {
      m_looped = true;
      c = nullptr;
    }
    if (!c) {
      m_next.release();
      return nullptr;
    }
    m_next = c->m_nextSibling;
    return c;
  }
  // The reference next() takes (null once the walk has ended).
  const ZytOIDRef<>& upcoming() const { return m_next; }
  // The walk ended on a sibling chain that loops.
  bool looped() const { return m_looped; }

private:
  ZytOIDRef<> m_next;
  StorablePtr m_hold;
  u32 m_count = 0;
  bool m_loadedOnly;
  bool m_looped = false;
};

// One level of a recursion down the children, on the stack.
struct ZytMover::Descent {
  Descent(const ZytMover* m, const Descent* u) : mover(m), up(u), depth(u ? u->depth + 1 : 0) {}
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
