// Sequential reads of a 64 MiB host file through the file layer with
// prefetch (the disc server on the host IOP, the read-ahead ring), side by
// side with plain pread of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iop/cdvdman.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"

namespace {

constexpr uint32_t kFileBytes = 64u << 20;
constexpr uint32_t kPiece = 64u << 10;

struct Setup {
  bool ok = false;
  std::string dir, file;

  Setup() {
    char templ[] = "/tmp/files_benchXXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    file = dir + "/data.bin";
    // Made in host memory: the EE heap is far smaller than the file.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(kFileBytes));
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!data || !f) return;
    for (size_t i = 0; i < kFileBytes; ++i) data[i] = uint8_t(i * 2654435761u >> 24);
    std::fwrite(data, 1, kFileBytes, f);
    std::fclose(f);
    std::free(data);
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    ok = DiscwellClient::isBound();
  }
  ~Setup() {
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Prefetches the next chunk while the current one is read from the ring.
void BM_SysFileReadWithPrefetch(benchmark::State& state) {
  if (!setup().ok) {
    state.SkipWithError("no disc server");
    return;
  }
  const uint32_t chunk = sysFilePrefetchLimit() / 2;  // half the ring, the most one prefetch may take
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    const SysFileHandle f = sysFileOpen("host0:data.bin", SYS_FILE_READ, 0);
    if (f == SYS_FILE_INVALID) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t total = 0;
    sysFilePrefetch(f, 0, chunk);
    for (uint32_t at = 0; at < kFileBytes; at += chunk) {
      if (at + chunk < kFileBytes) sysFilePrefetch(f, at + chunk, chunk);
      sysFileSeek(f, at, 0);
      const uint32_t end = at + chunk < kFileBytes ? at + chunk : kFileBytes;
      for (uint32_t p = at; p < end;) {
        const uint32_t n = end - p < kPiece ? end - p : kPiece;
        const s32 got = sysFileRead(f, out.data(), s32(n));
        if (got <= 0) break;
        p += uint32_t(got);
        total += uint32_t(got);
      }
    }
    sysFileClose(f);
    if (total != kFileBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_SysFileReadWithPrefetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pread(benchmark::State& state) {
  if (!setup().ok) {
    state.SkipWithError("no setup");
    return;
  }
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    const int fd = ::open(setup().file.c_str(), O_RDONLY);
    uint64_t total = 0;
    for (uint32_t p = 0; p < kFileBytes;) {
      const ssize_t got = ::pread(fd, out.data(), kPiece, off_t(p));
      if (got <= 0) break;
      p += uint32_t(got);
      total += uint64_t(got);
    }
    ::close(fd);
    if (total != kFileBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
