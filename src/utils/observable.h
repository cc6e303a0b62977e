// A list of listener pointers, not counted, each listed at most once and
// kept in the order added. The owner walks the list itself.
#pragma once

#include "utils/vector.h"

namespace Utils {

template <class L>
class Observable {
public:
  virtual ~Observable() { m_listeners.clear(); }

  // False when already listed (nothing changes) or out of memory.
  bool addObserver(L* listener) {
    if (!listener || m_listeners.find(listener)) return false;
    return m_listeners.append(listener) >= 0;
  }
  // False when it was not listed.
  bool removeObserver(L* listener) {
    u32 index = 0;
    if (!listener || !m_listeners.find(listener, &index)) return false;
    return m_listeners.removeAt(index);
  }
  bool isObserving(const L* listener) const { return listener && m_listeners.find(const_cast<L*>(listener)); }
  u32 observerCount() const { return m_listeners.count(); }
  // Null at or beyond the count.
  L* observerAt(u32 index) const { return index < m_listeners.count() ? m_listeners[index] : nullptr; }

private:
  Utils::Vector<L*> m_listeners;
};

}  // namespace Utils
