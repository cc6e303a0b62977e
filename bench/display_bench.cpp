// The display device's hot paths: pooled packets taken and released against
// glibc malloc and free of the same size, and one million REF tags appended
// to growing chains (chunk links included), in one run and one call each,
// against memcpy of the same quadwords.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "benchmain.h"
#include "drawps2/dma.h"
#include "drawps2/packetpool.h"

namespace {

constexpr int kPackets = 64;
constexpr uint32_t kPacketBytes = 96;
constexpr uint32_t kTags = 1000000;

void BM_PacketPoolTakeRelease(benchmark::State& state) {
  Draw::Ps2DmaManager manager(nullptr);
  Draw::Ps2PacketPool pool("bench", &manager, Draw::DMA_UNCACHED_ACCELERATED, kPacketBytes, nullptr);
  Draw::Qword* taken[kPackets];
  for (auto _ : state) {
    for (Draw::Qword*& p : taken) p = pool.take(nullptr);
    benchmark::DoNotOptimize(taken);
    for (Draw::Qword* p : taken) pool.release(p);
    pool.frameSwitch();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
}
BENCHMARK(BM_PacketPoolTakeRelease);

void BM_MallocFree(benchmark::State& state) {
  void* taken[kPackets];
  for (auto _ : state) {
    for (void*& p : taken) p = std::malloc(kPacketBytes);
    benchmark::DoNotOptimize(taken);
    for (void* p : taken) std::free(p);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
}
BENCHMARK(BM_MallocFree);

// One chain a frame; the chunks come back two frames later. Two frames run
// untimed first, so that every chunk is a recycled one.
template <class Append>
void chainFrames(benchmark::State& state, Append append) {
  Draw::Ps2DmaManager manager(nullptr);
  const uint32_t target = manager.allocate(16, Draw::DMA_UNCACHED_ACCELERATED);
  auto frame = [&] {
    Draw::DmaChain* chain = manager.newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
    append(*chain, target);
    benchmark::DoNotOptimize(chain->currentBlock());
    manager.frameSwitch();
  };
  frame();
  frame();
  for (auto _ : state) frame();
  state.SetBytesProcessed(int64_t(state.iterations()) * kTags * 16);
}

// A run of references in one call.
void BM_ChainRefTags(benchmark::State& state) {
  chainFrames(state, [](Draw::DmaChain& chain, uint32_t target) {
    chain.addRefs(kTags, [target](uint32_t i) { return Draw::DmaRef{target + (i & 0xFF) * 16, 1}; });
  });
}
BENCHMARK(BM_ChainRefTags)->Unit(benchmark::kMillisecond);

// One call a reference.
void BM_ChainAddRef(benchmark::State& state) {
  chainFrames(state, [](Draw::DmaChain& chain, uint32_t target) {
    for (uint32_t i = 0; i < kTags; ++i) chain.addRef(target + (i & 0xFF) * 16, 1);
  });
}
BENCHMARK(BM_ChainAddRef)->Unit(benchmark::kMillisecond);

void BM_MemcpyQwords(benchmark::State& state) {
  uint8_t* source = static_cast<uint8_t*>(std::malloc(kTags * 16));
  uint8_t* dest = static_cast<uint8_t*>(std::malloc(kTags * 16));
  for (uint32_t i = 0; i < kTags * 16; ++i) source[i] = (uint8_t)(i * 131);
  for (auto _ : state) {
    std::memcpy(dest, source, kTags * 16);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTags * 16);
  std::free(source);
  std::free(dest);
}
BENCHMARK(BM_MemcpyQwords)->Unit(benchmark::kMillisecond);

}  // namespace

// Two frames of chunks for a million tags: 32 MiB of DMA memory.
int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x7000000"); }
