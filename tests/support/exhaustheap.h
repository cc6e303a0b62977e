// The engine heap run dry: while an ExhaustedHeap lives, every block the
// heap could still give is held, so the next allocation fails. Holes of
// chosen sizes can be left: requests of exactly those sizes still succeed
// (the heap takes the best fit), which lets a test fail one allocation of
// a sequence. The blocks are linked through their own first words, so
// holding them takes no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "ee/eememory.h"

class ExhaustedHeap {
public:
  explicit ExhaustedHeap(std::initializer_list<size_t> holes = {}) {
    void* kept[8] = {};
    size_t n = 0;
    for (size_t size : holes) {
      if (n == 8) break;
      kept[n++] = ::operator new(size, std::nothrow);
      // A block between holes keeps them from merging.
      hold(::operator new(64, std::nothrow));
    }
    for (size_t size = size_t(1) << 25; size >= sizeof(void*); size /= 2)
      while (void* p = ::operator new(size, std::nothrow)) hold(p);
    for (size_t i = 0; i < n; ++i) ::operator delete(kept[i]);
  }
  ~ExhaustedHeap() { release(); }

  // Gives every held block back.
  void release() {
    while (m_head) {
      void* next = *static_cast<void**>(m_head);
      ::operator delete(m_head);
      m_head = next;
    }
  }

  // Whether allocations come from the engine heap at all: a build on the
  // system allocator (the sanitizers') has no heap to run dry.
  static bool available() {
    void* p = ::operator new(16, std::nothrow);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    ::operator delete(p);
    return a >= EE_MEMORY_BASE && a < EE_MEMORY_MAX_LIMIT;
  }

private:
  ExhaustedHeap(const ExhaustedHeap&) = delete;
  ExhaustedHeap& operator=(const ExhaustedHeap&) = delete;

  void hold(void* p) {
    if (!p) return;
    *static_cast<void**>(p) = m_head;
    m_head = p;
  }

  void* m_head = nullptr;
};
