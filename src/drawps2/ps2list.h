// The small singly linked list of the display device's recyclers: {count,
// head, tail} over nodes {next, value}. Every list takes its nodes from one
// free list of nodes shared by all of them and gives them back there; nodes
// are never returned to the allocator.
#pragma once

#include <cstdint>

#include "utils/types.h"

namespace Draw {

struct Ps2ListNode {
  Ps2ListNode* next;
  uintptr_t value;
};

class Ps2ListBase {
public:
  Ps2ListBase() : m_count(0), m_head(nullptr), m_tail(nullptr) {}
  ~Ps2ListBase() { clear(); }

  u32 count() const { return m_count; }
  bool isEmpty() const { return m_count == 0; }
  // False when no node could be had.
  bool pushHead(uintptr_t value);
  // 0 when the list is empty.
  uintptr_t popHead();
  // Appends the whole of source to this list; source becomes empty.
  void splice(Ps2ListBase& source);
  // Every node back to the shared free list.
  void clear();
  const Ps2ListNode* head() const { return m_head; }

private:
  Ps2ListBase(const Ps2ListBase&) = delete;
  Ps2ListBase& operator=(const Ps2ListBase&) = delete;

  u32 m_count;
  Ps2ListNode* m_head;
  Ps2ListNode* m_tail;
};

// A list of pointers.
template <typename T>
class Ps2List : public Ps2ListBase {
public:
  bool push(T* value) { return pushHead(reinterpret_cast<uintptr_t>(value)); }
  T* pop() { return reinterpret_cast<T*>(popHead()); }
  template <typename F>
  void forEach(F f) const {
    for (const Ps2ListNode* n = head(); n; n = n->next) f(reinterpret_cast<T*>(n->value));
  }
};

}  // namespace Draw
