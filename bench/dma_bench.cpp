// A chain that fills VU1 data memory (16 KiB) with UNPACK V4-32, run through
// the DMA controller and VIF1, against glibc memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "ee/eememory.h"
#include "ee/libdma.h"
#include "hw/regbus.h"
#include "hw/vu.h"

namespace {

constexpr uint32_t kQwords = 1024;
constexpr uint32_t kBytes = kQwords * 16;

// Four packets of one quadword of VIF codes and 256 quadwords of data, each
// reached by a REF tag, then END.
struct Chain {
  uint32_t* packets;
  uint32_t* tags;
  const uint32_t* data(uint32_t k) const { return packets + 257 * 4 * k + 4; }
};

uint32_t* eeBlock(uint32_t bytes) {
  eeMemoryReady();
  uint8_t* p = static_cast<uint8_t*>(eeSbrk(bytes + 128));
  return reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(p) + 127) & ~uintptr_t(127));
}

Chain buildChain() {
  Chain c{eeBlock(4 * 257 * 16), eeBlock(5 * 16)};
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t* p = c.packets + 257 * 4 * k;
    p[0] = 0x01000404;  // STCYCL 4/4
    p[1] = 0x05000000;  // STMOD 0
    p[2] = 0;
    p[3] = 0x6C000000 | (k * 256);  // UNPACK V4-32, 256 quadwords
    for (uint32_t i = 0; i < 1024; ++i) p[4 + i] = (k * 1024 + i) * 2654435761u;
    uint32_t* t = c.tags + 4 * k;
    t[0] = 257 | 3u << 28;
    t[1] = eeAddress(p);
    t[2] = t[3] = 0;
  }
  uint32_t* end = c.tags + 16;
  end[0] = 7u << 28;
  end[1] = end[2] = end[3] = 0;
  return c;
}

void BM_DmaVif1Unpack16K(benchmark::State& state) {
  hw::resetHardware();
  eeDmaReset(1);
  const Chain c = buildChain();
  for (auto _ : state) {
    hw::regWrite32(hw::D_STAT, 2);
    hw::regWrite32(hw::D_PCR, 2);
    hw::regWrite32(hw::DMA_VIF1_BASE + hw::DMA_TADR, eeAddress(c.tags));
    hw::regWrite32(hw::DMA_VIF1_BASE + hw::DMA_CHCR, 0x105);
    eeCop0Wait();
    benchmark::DoNotOptimize(hw::vu1().data());
  }
  for (uint32_t k = 0; k < 4; ++k)
    if (std::memcmp(hw::vu1().data()[256 * k], c.data(k), kBytes / 4) != 0) state.SkipWithError("VU1 memory differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_DmaVif1Unpack16K)->Iterations(10000);

void BM_Memcpy16K(benchmark::State& state) {
  uint32_t* source = eeBlock(kBytes);
  uint32_t* dest = eeBlock(kBytes);
  for (uint32_t i = 0; i < kQwords * 4; ++i) source[i] = i * 2654435761u;
  for (auto _ : state) {
    std::memcpy(dest, source, kBytes);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy16K)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
