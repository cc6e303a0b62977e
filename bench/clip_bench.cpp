// Reading a clip in 64 KiB pieces across loaded packets, side by side with
// memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchmain.h"
#include "clip/clip.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

const u32 kTotal = 8u << 20;
const u32 kPiece = 64u << 10;

struct ClipSetup {
  ClipSetup() {
    std::string dir = "/tmp/clipbenchXXXXXX";
    if (mkdtemp(&dir[0])) setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    clip = new ZytClip();
    pin.construct(clip);
    std::vector<u8> bytes(kTotal);
    for (u32 i = 0; i < kTotal; ++i) bytes[i] = (u8)(i * 31 + (i >> 12));
    u32 written = 0;
    clip->write(0, bytes.data(), kTotal, &written);
    ok = written == kTotal;
  }
  ZytClip* clip = nullptr;
  StorablePtr pin;
  bool ok = false;
};

ClipSetup& setup() {
  static ClipSetup* s = new ClipSetup();
  return *s;
}

void BM_ClipRead(benchmark::State& state) {
  ClipSetup& s = setup();
  if (!s.ok) {
    state.SkipWithError("clip not written; raise ZY_EE_HEAP_LIMIT");
    return;
  }
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    for (u32 at = 0; at < kTotal; at += kPiece) {
      u32 got = 0;
      s.clip->read(at, out.data(), kPiece, &got);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kTotal);
}
BENCHMARK(BM_ClipRead)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<u8> source(kTotal);
  for (u32 i = 0; i < kTotal; ++i) source[i] = (u8)(i * 31);
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    for (u32 at = 0; at < kTotal; at += kPiece) {
      memcpy(out.data(), source.data() + at, kPiece);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kTotal);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// A clip of n small packets with gaps between them, written in order: the
// packet map must grow by more than one entry at a time, or the copies
// grow with the square of n.
void BM_ClipManyPackets(benchmark::State& state) {
  const u32 n = (u32)state.range(0);
  const u8 byte = 7;
  for (auto _ : state) {
    ZytClip* clip = new ZytClip();
    StorablePtr pin(clip);
    for (u32 i = 0; i < n; ++i) clip->write(2 * i, &byte, 1, nullptr);
    benchmark::DoNotOptimize(clip->packetCount());
    state.PauseTiming();
    clip->truncate(0);
    clip->record()->setUnloadOnRelease();
    pin.release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_ClipManyPackets)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The clip's 8 MiB of packets plus the source block outgrow the default
  // EE heap.
  return runWithHeapLimit(argc, argv, "0x4000000");
}
