// Tests of the host layer without memory, in child processes (death tests):
// the process's memory is taken whole, and the work under test runs on a
// host thread of its own (no engine thread, whose blocks come from the
// engine heap), started before the memory is taken.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// The sanitizers' allocators report a refused block themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZY_NO_MEMORY_TESTS 0
#else
#define ZY_NO_MEMORY_TESTS 1

// Leaves this process no memory to get: no mapping beyond those it has, and
// every block the system allocator still holds taken, those it keeps by
// their exact size too.
inline void takeAllMemory() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
  const rlimit limit = {bytes, bytes};
  if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  // Each block is kept where the compiler must store it: an allocation whose
  // result goes nowhere may be left out, and the loop with it.
  static void* volatile held;
  for (size_t size = size_t(1) << 20; size > 2048; size /= 2)
    while ((held = std::malloc(size)) != nullptr) {
    }
  for (size_t size = 2048; size >= 8; size -= 8)
    while ((held = std::malloc(size)) != nullptr) {
    }
}

// Waits until the thread of that name is blocked opening a file.
inline bool blockedInOpen(const char* name) {
  for (int tries = 0; tries < 1000; ++tries) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string named;
      std::getline(comm, named);
      if (named != name) continue;
      std::ifstream call(task.path() / "syscall");
      std::string number;
      call >> number;
      if (number == std::to_string(SYS_openat) || number == std::to_string(SYS_open)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs work() on a host thread started first, once the memory is taken.
template <class Work>
void onHostThreadWithoutMemory(Work work) {
  std::atomic<bool> go{false};
  std::thread host([&] {
    while (!go) std::this_thread::yield();
    work();
  });
  takeAllMemory();
  go = true;
  host.join();
}
#endif
