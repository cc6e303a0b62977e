// Sequential reads of a 64 MiB file through the file layer with prefetch
// (the disc-server client, the disc server on the host IOP, the read-ahead
// ring), from a host folder and from a disc image made by xorriso, side by
// side with plain pread of the same bytes: the host file, and the file's
// extent in the image (whose page cache xorriso's small writes leave slower
// to read).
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
#include "sys/ps2/systhread.h"

namespace {

constexpr uint32_t kFileBytes = 64u << 20;
constexpr uint32_t kPiece = 64u << 10;

struct Setup {
  bool ok = false;
  std::string dir, file, image;
  off_t imageOffset = 0;  // where the file's bytes lie in the image

  Setup() {
    char templ[] = "/tmp/files_benchXXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    const std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0777);
    file = src + "/data.bin";
    // Made in host memory: the EE heap is far smaller than the file.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(kFileBytes));
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!data || !f) return;
    for (size_t i = 0; i < kFileBytes; ++i) data[i] = uint8_t(i * 2654435761u >> 24);
    std::fwrite(data, 1, kFileBytes, f);
    std::fclose(f);
    std::free(data);
    image = dir + "/disc.iso";
    const std::string cmd = "xorriso -as mkisofs -quiet -o '" + image + "' '" + src + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "files_bench: xorriso failed (run scripts/setup.sh)\n");
      return;
    }
    setenv("ZY_HOST0_DIR", src.c_str(), 1);
    iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
    sysStartup("");
    const SysFileHandle disc = sysFileOpen("cdrom0:\\DATA.BIN", SYS_FILE_READ, 0);
    if (disc == SYS_FILE_INVALID) return;
    imageOffset = off_t(sysFileServerHandle(disc)) * 2048;
    sysFileClose(disc);
    ok = DiscwellClient::isBound();
  }
  ~Setup() {
    std::remove(file.c_str());
    std::remove(image.c_str());
    ::rmdir((dir + "/src").c_str());
    ::rmdir(dir.c_str());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Reads the file in pieces while keeping the read-ahead ring full: a
// prefetch of 1/parts of the ring goes out as soon as the one before has
// landed, up to parts - 1 ahead of the one being read (one more would take
// its place in the ring). A piece whose data is still on its way waits for
// that prefetch first, so that the next one follows it at once.
uint64_t streamWithPrefetch(const char* path, uint8_t* out, uint32_t parts) {
  const SysFileHandle f = sysFileOpen(path, SYS_FILE_READ, 0);
  if (f == SYS_FILE_INVALID) return 0;
  const uint32_t chunk = sysFilePrefetchLimit() / parts;
  const uint32_t size = sysFileSize(f);
  uint64_t total = 0;
  uint32_t issued = 0;  // prefetched up to here
  uint32_t landed = 0;  // in the ring up to here
  for (uint32_t p = 0; p < size;) {
    if (p >= landed && issued > landed) sysFilePrefetchDone(f, true);
    if (sysFilePrefetchDone(f, false) == 0) landed = issued;
    if (issued < size && landed == issued && issued / chunk < p / chunk + parts) {
      sysFilePrefetch(f, issued, chunk);
      issued += chunk;
      sysFileSeek(f, p, 0);
    }
    const uint32_t n = size - p < kPiece ? size - p : kPiece;
    const s32 got = sysFileRead(f, out, s32(n));
    if (got <= 0) break;
    p += uint32_t(got);
    total += uint32_t(got);
    sysYieldIfPreempted();  // where a finished prefetch is reported
  }
  sysFileClose(f);
  return total;
}

void streamFile(benchmark::State& state, const char* path) {
  if (!setup().ok) return state.SkipWithError("set-up failed");
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    if (streamWithPrefetch(path, out.data(), uint32_t(state.range(0))) != kFileBytes)
      return state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

void preadFile(benchmark::State& state, const std::string& path, off_t base) {
  if (!setup().ok) return state.SkipWithError("set-up failed");
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    for (uint32_t p = 0; p < kFileBytes;) {
      const ssize_t got = ::pread(fd, out.data(), kPiece, base + off_t(p));
      if (got <= 0) break;
      p += uint32_t(got);
      total += uint64_t(got);
    }
    ::close(fd);
    if (total != kFileBytes) return state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

void BM_PrefetchedHostFile(benchmark::State& state) { streamFile(state, "host0:data.bin"); }
void BM_PrefetchedDiscFile(benchmark::State& state) { streamFile(state, "cdrom0:\\DATA.BIN"); }
void BM_PreadHostFile(benchmark::State& state) { preadFile(state, setup().file, 0); }
void BM_PreadImageExtent(benchmark::State& state) { preadFile(state, setup().image, setup().imageOffset); }

BENCHMARK(BM_PreadHostFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument: the ring's parts one prefetch takes.
BENCHMARK(BM_PrefetchedHostFile)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadImageExtent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrefetchedDiscFile)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
