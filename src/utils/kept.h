// Objects made once and never destroyed (tables and registries reached
// through a function): on the engine heap as any other object or, when the
// heap has no room left, in static storage of their own, so that the
// function never answers null.
#pragma once

#include <new>
#include <utility>

namespace Utils {

// Each T has one spare place: a second call that finds the heap full
// answers the same object, already made.
template <class T, class... Args>
T* keptObject(Args&&... args) {
  if (T* made = new (std::nothrow) T(std::forward<Args>(args)...)) return made;
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* spare = new (storage) T(std::forward<Args>(args)...);
  return spare;
}

}  // namespace Utils
