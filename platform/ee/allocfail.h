// Allocation failures on demand, for tests. The engine's allocator asks
// before every request it serves (each request of the engine heap, and each
// of the global operators on an engine thread) whether to refuse it; the
// answer is yes for the chosen request, or from it on. Requests are counted
// whether or not a failure is set, so that a test can count a scenario's
// requests and then fail each in turn. Not a setting: only tests set it.
#pragma once

#include <atomic>
#include <cstdint>

namespace eefail {

namespace detail {
// Requests seen since the last reset, and the one to refuse (0: none).
// Callers are serialised (the heap's lock, or the one EE CPU), so the
// count is a plain load and store of an atomic, not a locked increment.
inline std::atomic<uint64_t> g_requests{0};
inline std::atomic<uint64_t> g_target{0};
inline std::atomic<bool> g_persistent{false};
// Told each request's number as it is counted, when set.
inline std::atomic<void (*)(uint64_t)> g_observer{nullptr};
// Once the target is refused (not persistent), the one this many after it
// is refused too (0: none): a retry of the refused request meets a refusal.
inline std::atomic<uint64_t> g_then{0};
}  // namespace detail

// Counts one request and answers whether it is to be refused.
inline bool refuseRequest() {
  const uint64_t n = detail::g_requests.load(std::memory_order_relaxed) + 1;
  detail::g_requests.store(n, std::memory_order_relaxed);
  if (void (*observer)(uint64_t) = detail::g_observer.load(std::memory_order_relaxed)) observer(n);
  const uint64_t target = detail::g_target.load(std::memory_order_relaxed);
  if (target == 0 || n < target) return false;
  if (n == target) {
    const uint64_t then = detail::g_then.load(std::memory_order_relaxed);
    if (then != 0) {
      detail::g_then.store(0, std::memory_order_relaxed);
      detail::g_target.store(n + then, std::memory_order_relaxed);
    }
    return true;
  }
  return detail::g_persistent.load(std::memory_order_relaxed);
}

// Requests counted since the last reset.
inline uint64_t requests() { return detail::g_requests.load(std::memory_order_relaxed); }

namespace detail {
inline void aim(uint64_t nth, bool persistent, uint64_t then) {
  const uint64_t now = g_requests.load(std::memory_order_relaxed);
  g_persistent.store(persistent, std::memory_order_relaxed);
  g_then.store(nth == 0 ? 0 : then, std::memory_order_relaxed);
  g_target.store(nth == 0 ? 0 : now + nth, std::memory_order_relaxed);
}
}  // namespace detail

// Refuses the nth request from now (1: the very next one), only that one
// or, when persistent, every request from it on. nth 0 refuses nothing.
inline void failRequest(uint64_t nth, bool persistent) { detail::aim(nth, persistent, 0); }

// Refuses the nth request from now and then the one `then` after it (both
// once): a step that retries a refused request is refused again.
inline void failRequestThen(uint64_t nth, uint64_t then) { detail::aim(nth, false, then); }

// No request is refused any more; the count restarts from 0.
inline void reset() {
  detail::g_target.store(0, std::memory_order_relaxed);
  detail::g_then.store(0, std::memory_order_relaxed);
  detail::g_persistent.store(false, std::memory_order_relaxed);
  detail::g_requests.store(0, std::memory_order_relaxed);
}

// Tells observer each request's number as it is counted (null: nobody),
// from inside the allocator: it must ask the engine heap for nothing.
inline void observe(void (*observer)(uint64_t)) { detail::g_observer.store(observer, std::memory_order_relaxed); }

// Refuses nothing from now on; the count goes on.
inline void stop() {
  detail::g_target.store(0, std::memory_order_relaxed);
  detail::g_then.store(0, std::memory_order_relaxed);
}

}  // namespace eefail
