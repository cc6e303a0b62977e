// The main of a benchmark program whose data outgrows the default EE heap:
// the heap limit must be set before the first allocation, so the program
// starts itself again with ZY_EE_HEAP_LIMIT set (unless the caller set it).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

inline int runWithHeapLimit(int argc, char** argv, const char* limit) {
  if (!getenv("ZY_EE_HEAP_LIMIT")) {
    setenv("ZY_EE_HEAP_LIMIT", limit, 1);
    execv("/proc/self/exe", argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
