// The display device's parts are made whole or not at all: a part that
// missed some of its memory (a packet, a pool, a record) would draw wrongly
// later, so a part during whose making the heap refused any request is
// deleted again and the caller told that there was no memory.
#pragma once

#include <new>
#include <utility>

#include "utils/allocator.h"

namespace Draw {

// new (std::nothrow) T(args...), or null when it or any request made while
// the constructor ran was refused.
template <class T, class... Args>
T* makeWhole(Args&&... args) {
  const u32 refused = Utils::Allocator::refusedRequests();
  T* part = new (std::nothrow) T(std::forward<Args>(args)...);
  if (part && Utils::refusedSince(refused)) {
    delete part;
    part = nullptr;
  }
  return part;
}

}  // namespace Draw
