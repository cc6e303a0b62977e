// A list of listeners the engine calls but does not own. Removal writes
// null into the slot and the next walk drops null slots, so a listener may
// add or remove listeners (itself included) while it is being called.
#pragma once

#include "utils/result.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Zy {

template <class L>
class ListenerList {
public:
  // A listener added twice is called twice.
  ZyResult add(L* listener) { return m_slots.append(listener) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK; }

  // Nulls the first slot holding the listener; ZY_E_LISTENER_NOT_REGISTERED
  // (raised) when none does.
  ZyResult remove(L* listener) {
    for (u32 i = 0; i < m_slots.count(); ++i) {
      if (listener && m_slots[i] == listener) {
        m_slots[i] = nullptr;
        return ZY_OK;
      }
    }
    return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
  }

  // Calls f on every listener in order. A slot nulled during the walk is
  // dropped when the walk reaches it; a listener appended during the walk
  // is called in the same walk.
  template <class F>
  void call(F f) {
    for (u32 i = 0; i < m_slots.count();) {
      L* listener = m_slots[i];
      if (!listener) {
        m_slots.removeAt(i);
        continue;
      }
      f(listener);
      ++i;
    }
  }

  bool contains(const L* listener) const {
    for (u32 i = 0; i < m_slots.count(); ++i)
      if (listener && m_slots[i] == listener) return true;
    return false;
  }
  // Slots, nulled ones included.
  u32 slotCount() const { return m_slots.count(); }
  bool isEmpty() const { return m_slots.isEmpty(); }
  void clear() { m_slots.clear(); }

private:
  Utils::Vector<L*> m_slots;
};

}  // namespace Zy
