// Every allocation of a scenario made to fail in turn. A sweep runs the
// scenario once to count its requests K, then again for each N of a plan
// over 1..K with request N refused: once (only N), then persistent (N and
// every later one). The scenario checks its own outcome after each run:
// the failure answered, nothing half-made left reachable, nothing kept.
//
// The plan is every N up to 200 and every 7th after, or every N when
// ZY_ALLOC_SWEEP=full (scripts/allocsweep.sh).
//
// A step that retries a refused request is swept with sweepThen: request N
// refused and then the one `then` after it, once each, so that the retry
// meets a refusal while later requests find memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ee/allocfail.h"
#include "utils/allocator.h"

namespace allocsweep {

// Request n refused (0: none) while it lives, once or from n on.
class Failing {
public:
  Failing(uint64_t n, bool persistent) { eefail::failRequest(n, persistent); }
  // Request n refused and then the one `then` after it (then 0: only n).
  Failing(uint64_t n, uint64_t then) { eefail::failRequestThen(n, then); }
  ~Failing() { eefail::stop(); }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

// While it lives, requests are neither refused nor counted: set-up that
// belongs to another scenario's sweep (a fresh volume, say) runs with
// memory, and the run goes on counting where it was.
class Unrefused {
public:
  Unrefused()
      : m_requests(eefail::detail::g_requests.load()),
        m_target(eefail::detail::g_target.load()),
        m_persistent(eefail::detail::g_persistent.load()) {
    eefail::detail::g_target.store(0);
  }
  ~Unrefused() {
    eefail::detail::g_requests.store(m_requests);
    eefail::detail::g_persistent.store(m_persistent);
    eefail::detail::g_target.store(m_target);
  }
  Unrefused(const Unrefused&) = delete;
  Unrefused& operator=(const Unrefused&) = delete;

private:
  uint64_t m_requests, m_target;
  bool m_persistent;
};

inline bool fullSweep() {
  const char* mode = std::getenv("ZY_ALLOC_SWEEP");
  return mode != nullptr && std::strcmp(mode, "full") == 0;
}

// ZY_ALLOC_SWEEP_ONLY=N (or N+ for persistent) runs only that N, to look
// at one run under a debugger.
inline bool chosen(uint64_t n, bool persistent) {
  const char* only = std::getenv("ZY_ALLOC_SWEEP_ONLY");
  if (only == nullptr) return true;
  return std::strtoull(only, nullptr, 10) == n && (std::strchr(only, '+') != nullptr) == persistent;
}

// The N to run for a scenario of k requests.
inline std::vector<uint64_t> plan(uint64_t k, uint64_t firstAll = 200, uint64_t stride = 7) {
  std::vector<uint64_t> ns;
  const bool full = fullSweep();
  for (uint64_t n = 1; n <= k; ++n)
    if (full || n <= firstAll || (n - firstAll) % stride == 0) ns.push_back(n);
  if (!ns.empty() && ns.back() != k) ns.push_back(k);
  return ns;
}

// How a run went: whether the refused request was reached at all (a run
// may make fewer requests once an earlier one failed).
struct Run {
  uint64_t n = 0;  // the refused request, 0 for none
  bool persistent = false;
  uint64_t then = 0;  // sweepThen: the request this many after n refused too
  bool reached() const { return n != 0 && eefail::requests() >= n; }
  // Memory is back: nothing more is refused (before releasing and checking).
  void recover() const { eefail::stop(); }
};

// The heap's bytes in use, compared after a run: a run that released all
// it made keeps nothing. The sanitizer build has no heap to count (its
// leak checker sees the blocks instead).
class HeapBalance {
public:
  HeapBalance() : m_before(inUse()) {}
  // Bytes kept since construction (0 when there is no heap to count).
  long long kept() const { return static_cast<long long>(inUse()) - static_cast<long long>(m_before); }

private:
  static uint32_t inUse() {
#if defined(ZY_SYSTEM_ALLOC)
    return 0;
#else
    return Utils::Allocator::global()->bytesInUse();
#endif
  }
  uint32_t m_before;
};

namespace detail {

// Counts the scenario's requests K, then runs it for each N of the plan in
// each of `modes` (a Run without n: persistent and then as wanted). Stops
// at the first run that fails an assertion; prints the figures line.
template <class Scenario>
uint64_t runPlan(const char* name, Scenario& scenario, std::initializer_list<Run> modes, uint64_t stride,
                 uint64_t firstAll, const std::string& also) {
  {
    // GoogleTest's stack of traces grows once and is kept: grown here, a
    // scenario's own traces inside the run's keep nothing.
    SCOPED_TRACE("");
    SCOPED_TRACE("");
    SCOPED_TRACE("");
  }
  eefail::reset();
  scenario(Run{});
  const uint64_t k = eefail::requests();
  EXPECT_GT(k, 0u) << name << ": the scenario made no request";
  const std::vector<uint64_t> ns = plan(k, firstAll, stride);
  uint64_t runs = 0;
  for (const Run& mode : modes) {
    for (uint64_t n : ns) {
      if (!chosen(n, mode.persistent)) continue;
      SCOPED_TRACE(std::string(name) + ": request " + std::to_string(n) + " of " + std::to_string(k) +
                   (mode.persistent  ? " refused and every later one"
                    : mode.then != 0 ? " refused and then the one " + std::to_string(mode.then) + " after it"
                                     : " refused"));
      eefail::reset();
      const Run run{n, mode.persistent, mode.then};
      if (mode.persistent) {
        Failing failing(n, true);
        scenario(run);
      } else {
        Failing failing(n, mode.then);
        scenario(run);
      }
      ++runs;
      if (::testing::Test::HasFailure()) {
        eefail::reset();
        return k;
      }
    }
  }
  eefail::reset();
  std::printf("alloc sweep %s: K=%llu runs=%llu%s%s", name, static_cast<unsigned long long>(k),
              static_cast<unsigned long long>(runs), also.c_str(), fullSweep() ? " (full)" : "");
  if (!fullSweep() && (stride != 7 || firstAll != 200))
    std::printf(" first=%llu stride=%llu", static_cast<unsigned long long>(firstAll),
                static_cast<unsigned long long>(stride));
  std::printf("\n");
  return k;
}

}  // namespace detail

// Runs `scenario(const Run&)` once with nothing refused to count its
// requests, then for every N of the plan, once and persistent. Stops at the
// first run that fails an assertion. Answers K; a line on stdout gives K
// and the runs made, for the sweep script. A scenario of many requests may
// take every `stride`th N past the first `firstAll`.
template <class Scenario>
uint64_t sweep(const char* name, Scenario&& scenario, uint64_t stride = 7, uint64_t firstAll = 200) {
  return detail::runPlan(name, scenario, {Run{0, false, 0}, Run{0, true, 0}}, stride, firstAll, "");
}

// As sweep, but each run refuses request N and then the request `then`
// after it (once each): a step that retries what was refused is refused
// again, and the requests after find memory.
template <class Scenario>
uint64_t sweepThen(const char* name, uint64_t then, Scenario&& scenario, uint64_t stride = 7, uint64_t firstAll = 200) {
  return detail::runPlan(name, scenario, {Run{0, false, then}}, stride, firstAll, " then=" + std::to_string(then));
}

}  // namespace allocsweep
