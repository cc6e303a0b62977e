// Memory and threads of the host layer's own workers (drawing bands, the
// frame writer). The global operator new serves engine threads from the
// engine heap, whose figures the engine shows; what stands in for hardware
// takes its memory from the system allocator instead, so that the engine's
// heap and figures are the same whatever the host does.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace hostmem {

// What a host run does when the host finds no memory for what it cannot go
// on without: tells what, finishes its outputs and ends the process (the
// run's outcome installs it). It never returns. Any thread.
using OutOfMemoryEnd = void (*)(const char* what);
inline std::atomic<OutOfMemoryEnd> g_outOfMemoryEnd{nullptr};
inline void setOutOfMemoryEnd(OutOfMemoryEnd end) { g_outOfMemoryEnd.store(end); }

// No memory for what: the run's end when one is installed, else a message
// and abort. Makes no block.
[[noreturn]] inline void outOfMemory(const char* what) {
  if (OutOfMemoryEnd end = g_outOfMemoryEnd.load()) end(what);
  std::fprintf(stderr, "host: out of memory for %s\n", what);
  std::abort();
}
[[noreturn]] inline void outOfMemory(size_t bytes) {
  char what[32];
  std::snprintf(what, sizeof what, "%zu bytes", bytes);
  outOfMemory(what);
}

inline void* take(size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) outOfMemory(bytes);
  return p;
}

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(take(n * sizeof(T))); }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const Allocator<U>&) const { return false; }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;
template <class T>
using Deque = std::deque<T, Allocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Host-layer work on an engine thread (a device's state made on first use,
// a shown frame handed to its outputs): while a Scope lives, the global
// operator new serves this thread from the system allocator, as it serves
// the host's own threads, so that the engine heap's figures never count
// the host's memory.
inline thread_local int t_scopes = 0;
inline bool working() { return t_scopes != 0; }
struct Scope {
  Scope() { ++t_scopes; }
  ~Scope() { --t_scopes; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A T in host memory, its own blocks too; delete gives it back.
template <class T, class... Args>
T* make(Args&&... args) {
  Scope host;
  void* p = ::operator new(sizeof(T), std::nothrow);
  if (!p) outOfMemory(sizeof(T));
  return new (p) T(std::forward<Args>(args)...);
}

// One T for the whole process, made in host memory on first use and never
// destroyed, so that it serves until the very end (exit handlers included).
template <class T>
T& kept() {
  static T* t = make<T>();
  return *t;
}

// One T for the whole process in a block of the C heap, never destroyed:
// for what is made before the engine's allocator (static initialisers),
// which this never brings up. Without the block the run ends.
template <class T>
T& keptInCHeap(const char* what) {
  static T* t = [what] {
    void* p = std::malloc(sizeof(T));
    if (!p) outOfMemory(what);
    return new (p) T();
  }();
  return *t;
}

// Base of classes made with new outside the engine heap.
struct Object {
  static void* operator new(size_t bytes) { return take(bytes); }
  static void operator delete(void* p) { std::free(p); }
};

// Asks the host's scheduler for short time slices for the calling thread
// and the threads it starts from then on (they inherit the request). On a
// busy host each hand-over between the model's threads (EE, IOP, drawing
// bands) wakes a thread that otherwise waits for a whole slice of another
// program's before it runs; with short slices it runs within about that
// time. Only the slice length changes: the policy and niceness stay, and a
// scheduler without the request ignores it.
inline void preferShortSlices() {
#ifdef SYS_sched_setattr
  struct Attributes {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
  } a{};
  if (syscall(SYS_sched_getattr, 0, &a, unsigned(sizeof a), 0u) != 0 || a.policy != SCHED_OTHER) return;
  constexpr uint64_t kSliceNs = 100000;
  if (a.runtime != 0 && a.runtime <= kSliceNs) return;
  a.size = sizeof a;
  a.flags &= 1;  // keeps only reset-on-fork
  a.runtime = kSliceNs;
  syscall(SYS_sched_setattr, 0, &a, 0u);
#endif
}

// Starts a host thread running run(arg), to be joined (its id in
// *joinable) or, with joinable null, detached. No state of its own on any
// heap. False when the host has no room for it (its stack).
inline bool tryStartThread(void* (*run)(void*), void* arg, pthread_t* joinable) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int failed = pthread_create(&t, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (failed) return false;
  if (joinable) *joinable = t;
  return true;
}

// A host thread the run cannot go on without: with no room for it the run
// ends (outOfMemory).
inline pthread_t startThread(void* (*run)(void*), void* arg) {
  pthread_t t;
  if (!tryStartThread(run, arg, &t)) outOfMemory("a host thread");
  return t;
}

// A host thread running run(value) that the run cannot go on without,
// started as the standard library starts one: its start record is a block
// of the caller's (on an engine thread, from the engine heap, whose figures
// thus stay as they were), freed when run returns. Detached, or joinable
// with its id in *joinable. Without the block or room for the thread the
// run ends (outOfMemory).
struct ThreadStart {
  void (*run)(uint64_t);
  uint64_t value;
};
inline void* threadStartMain(void* start) {
  const ThreadStart* s = static_cast<const ThreadStart*>(start);
  s->run(s->value);
  delete s;
  return nullptr;
}
inline void startHostThread(void (*run)(uint64_t), uint64_t value, pthread_t* joinable) {
  ThreadStart* s = new (std::nothrow) ThreadStart{run, value};
  if (!s) outOfMemory("a host thread");
  if (tryStartThread(threadStartMain, s, joinable)) return;
  delete s;
  outOfMemory("a host thread");
}

}  // namespace hostmem
