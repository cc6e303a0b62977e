// The engine heap against glibc malloc: mixed alloc/free pairs over a pool
// of live blocks, small classes (8-48 bytes) and best fit (100-4,000 bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "utils/allocator.h"

namespace {

// Times one release followed by one allocation, on the engine's global heap and on malloc, and two
// uncontended lock and unlock pairs beside std::mutex. Workload draws its sizes and slot numbers
// beforehand, which keeps the random generator out of the timed loop. mixedPairs fills a pool of
// LIVE blocks, then replaces one block per iteration. It takes the heap as a template parameter
// with alloc and release, so the same loop drives both heaps.
const int LIVE = 1024;
const int PAIRS = 10000000;

struct Workload {
  std::vector<u32> sizes;
  std::vector<u32> slots;
  Workload(u32 low, u32 high) : sizes(1 << 16), slots(1 << 16) {
    std::mt19937 rng(42);
    // The modulus makes both ends inclusive: for 8 to 48 it is 41, and a remainder of 0 to 40
    // gives 8 to 48.
    for (u32& s : sizes) s = low + rng() % (high - low + 1);
    for (u32& s : slots) s = rng() % LIVE;
  }
};

struct EngineHeap {
  Utils::Allocator* heap = Utils::Allocator::global();
  void* alloc(size_t n) { return heap->alloc(n); }
  void release(void* p) { heap->free(p); }
};

struct Glibc {
  void* alloc(size_t n) { return std::malloc(n); }
  void release(void* p) { std::free(p); }
};

template <class Heap>
void mixedPairs(benchmark::State& state, u32 low, u32 high) {
  static const Workload work(low, high);
  Heap heap;
  std::vector<void*> live(LIVE);
  for (int i = 0; i < LIVE; ++i) live[i] = heap.alloc(work.sizes[i]);
  u32 i = 0;
  for (auto _ : state) {
    // The mask matches the 1 << 16 entries of both tables, so iteration 65,536 starts again at
    // entry 0.
    const u32 slot = work.slots[i & 0xffff];
    heap.release(live[slot]);
    live[slot] = heap.alloc(work.sizes[i & 0xffff]);
    benchmark::DoNotOptimize(live[slot]);
    ++i;
  }
  // The engine heap is global, so blocks left here would outlive this run.
  for (void* p : live) heap.release(p);
}

void BM_SmallEngine(benchmark::State& s) { mixedPairs<EngineHeap>(s, 8, 48); }
void BM_SmallGlibc(benchmark::State& s) { mixedPairs<Glibc>(s, 8, 48); }
void BM_BestFitEngine(benchmark::State& s) { mixedPairs<EngineHeap>(s, 100, 4000); }
void BM_BestFitGlibc(benchmark::State& s) { mixedPairs<Glibc>(s, 100, 4000); }

BENCHMARK(BM_SmallEngine)->Iterations(PAIRS);
BENCHMARK(BM_SmallGlibc)->Iterations(PAIRS);
BENCHMARK(BM_BestFitEngine)->Iterations(PAIRS);
BENCHMARK(BM_BestFitGlibc)->Iterations(PAIRS);

// What the heap's lock costs an engine thread per alloc/free pair (two
// lock/unlock pairs), next to an uncontended std::mutex.
template <typename Lock>
void BM_LockPair(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    lock.lock();
    lock.unlock();
    lock.lock();
    lock.unlock();
    benchmark::ClobberMemory();
  }
}
void BM_HeapLockPair(benchmark::State& state) { BM_LockPair<Utils::HeapLock>(state); }
void BM_StdMutexPair(benchmark::State& state) { BM_LockPair<std::mutex>(state); }
BENCHMARK(BM_HeapLockPair)->Iterations(PAIRS);
BENCHMARK(BM_StdMutexPair)->Iterations(PAIRS);

}  // namespace

BENCHMARK_MAIN();
