// A cooperative switch: two engine threads yielding to each other.
#include <benchmark/benchmark.h>

#include "sys/ps2/systhread.h"

namespace {

volatile bool g_stop = false;

void partner(void*) {
  while (!g_stop) sysYield();
}

void BM_CooperativeSwitch(benchmark::State& state) {
  sysThreadManager();
  g_stop = false;
  s64 id = -1;
  sysCreateThread(partner, nullptr, &id, 0, 3);
  sysYield();
  for (auto _ : state) sysYield();  // two switches: there and back
  g_stop = true;
  sysDestroyThread((int)id);
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["switch_us"] = benchmark::Counter(
      (double)state.iterations() * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CooperativeSwitch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
