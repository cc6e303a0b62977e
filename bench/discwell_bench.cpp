// Large loads through the disc server (RPC 100) from a disc image and from a
// host file, side by side with a plain pread of the same bytes: the host
// file, and the file's extent in the image (whose page cache xorriso's small
// writes leave slower to read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ee/eememory.h"
#include "ee/sif.h"
#include "iop/cdvdman.h"
#include "iopmodules/discwell/iopdiscwell.h"
#include "utils/allocator.h"

namespace {

// The file holds 32 loads' worth of data, so successive loads can walk it before any offset
// repeats.
constexpr uint32_t kFileBytes = 32u << 20;
constexpr uint32_t kLoadBytes = 1u << 20;
constexpr uint32_t kSectors = kLoadBytes / discwell::kSectorSize;

// Every early return in the constructor leaves ok false, and each benchmark tests ok before it
// uses a descriptor, a buffer or the RPC client. The load benchmarks share the one buffer ee, each
// load overwriting the last.
struct Setup {
  bool ok = false;
  std::string dir, hostFile, image;
  SifRpcClientData_t cd{};
  uint32_t discLsn = 0;
  uint32_t hostFd = 0;
  uint8_t* ee = nullptr;
  int hostRaw = -1;
  int imageRaw = -1;
  uint8_t* plain = nullptr;  // host memory: the engine heap models the EE's 32 MiB

  Setup() {
    char templ[] = "/tmp/discwell_benchXXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    const std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0777);
    hostFile = src + "/DATA.BIN";
    {
      uint8_t* data = static_cast<uint8_t*>(std::malloc(kFileBytes));
      FILE* f = std::fopen(hostFile.c_str(), "wb");
      if (!data || !f) return;
      // Takes bits 24 to 31 of the product, so neighbouring bytes differ: i = 1 gives 0x9E, i = 2
      // gives 0x3C.
      for (size_t i = 0; i < kFileBytes; ++i) data[i] = uint8_t(i * 2654435761u >> 24);
      std::fwrite(data, 1, kFileBytes, f);
      std::fclose(f);
      std::free(data);
    }
    image = dir + "/disc.iso";
    const std::string cmd = "xorriso -as mkisofs -quiet -o '" + image + "' '" + src + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "discwell_bench: xorriso failed (run scripts/setup.sh)\n");
      return;
    }
    // The host folder and the disc image are chosen before the server module loads and before the
    // two opens below, which look for DATA.BIN on each medium.
    setenv("ZY_HOST0_DIR", src.c_str(), 1);
    iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
    if (sceSifLoadModule("discwell.irx", 0, nullptr) < 0) return;
    // A bind can return before the module has registered its server, leaving cd.server null. So it
    // is tried again with a 1 ms sleep between tries, at most 5000 times.
    for (int i = 0; i < 5000 && !cd.server; ++i) {
      sceSifBindRpc(&cd, discwell::kRpcServer, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!cd.server) return;
    discLsn = open("cdrom0:\\DATA.BIN", discwell::MEDIA_DISC, 0);
    hostFd = open("host0:DATA.BIN", discwell::MEDIA_HOST, 1);
    // The load request carries an EE address, so this buffer comes from the engine's allocator; ok
    // also requires that the whole 1 MiB lies in EE memory.
    ee = static_cast<uint8_t*>(Utils::Allocator::global()->alloc(kLoadBytes));
    hostRaw = ::open(hostFile.c_str(), O_RDONLY);
    imageRaw = ::open(image.c_str(), O_RDONLY);
    plain = static_cast<uint8_t*>(std::malloc(kLoadBytes));
    ok = plain && ee && discLsn && hostRaw >= 0 && imageRaw >= 0 && eeMemoryContainsPtr(ee, kLoadBytes);
    // Everything is open: the files go when the program ends.
    std::remove(hostFile.c_str());
    // An unlinked file stays readable through its open descriptors. The files go before src, and
    // src before dir, because rmdir refuses a directory that is not empty.
    std::remove(image.c_str());
    ::rmdir(src.c_str());
    ::rmdir(dir.c_str());
  }

  // Returns the reply's lsn field, or 0 when the server refuses. For a host file that value is the
  // handle which load() passes back in the same field.
  uint32_t open(const char* name, uint32_t media, int flags) {
    discwell::FileInfoParam p{};
    std::snprintf(p.filename, sizeof p.filename, "%s", name);
    p.mediaType = media;
    p.flags = flags;
    discwell::FileInfoReturn r{};
    // With mode 0 and no end function the call waits for the reply, so p and r can live on the
    // stack.
    sceSifCallRpc(&cd, discwell::CMD_FILE_INFO, 0, &p, sizeof p, &r, sizeof r, nullptr, nullptr);
    return r.ok ? r.lsn : 0;
  }

  // The offset counts sectors from the file's start, not bytes. A short load counts as a failure,
  // since the byte rates assume full pieces.
  bool load(uint32_t lsn, uint32_t offset, uint32_t media) {
    discwell::DataLoadParam p{lsn, offset, kSectors, eeAddress(ee), media, 0, {0, 0}};
    discwell::DataLoadReturn r{};
    sceSifCallRpc(&cd, discwell::CMD_LOAD, 0, &p, sizeof p, &r, sizeof r, nullptr, nullptr);
    return r.ok && r.bytesRead == kLoadBytes;
  }
};

Setup& setup() {
  // Built on first use, ahead of the caller's timed loop, and never deleted, so the binding and
  // descriptors last until the program exits.
  static Setup* s = new Setup();
  return *s;
}

// Steps through the file and wraps: i = 0 gives sector 0, i = 31 gives 31 * kSectors, i = 32 gives
// 0 again.
uint32_t nextOffset(uint32_t& i) {
  const uint32_t loads = kFileBytes / kLoadBytes;
  return (i++ % loads) * kSectors;
}

void BM_DiscLoad1MiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("set-up failed");
  uint32_t i = 0;
  for (auto _ : state)
    if (!s.load(s.discLsn, nextOffset(i), discwell::MEDIA_DISC)) return state.SkipWithError("load failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kLoadBytes);
}

void BM_HostLoad1MiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("set-up failed");
  uint32_t i = 0;
  for (auto _ : state)
    if (!s.load(s.hostFd, nextOffset(i), discwell::MEDIA_HOST)) return state.SkipWithError("load failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kLoadBytes);
}

// One RPC round trip with nothing to read: the last-error query.
void BM_RoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("set-up failed");
  discwell::GetLastErrorReturn r{};
  // The request has size 0; this byte only gives the call a valid address to point at.
  const char none = 0;
  for (auto _ : state)
    if (sceSifCallRpc(&s.cd, discwell::CMD_LAST_ERROR, 0, &none, 0, &r, sizeof r, nullptr, nullptr) != 0)
      return state.SkipWithError("call failed");
}

// A 4-sector disc load served from the sector cache.
void BM_CachedLoad8KiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("set-up failed");
  // Built once and sent unchanged, so each pass asks for the same four sectors at the file's
  // start.
  discwell::DataLoadParam p{s.discLsn, 0, 4, eeAddress(s.ee), discwell::MEDIA_DISC, 0, {0, 0}};
  discwell::DataLoadReturn r{};
  for (auto _ : state) {
    sceSifCallRpc(&s.cd, discwell::CMD_LOAD, 0, &p, sizeof p, &r, sizeof r, nullptr, nullptr);
    if (!r.ok) return state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * discwell::kSectorSize);
}

// base is the byte position of the file's data within fd: 0 for the host file, the start of the
// extent for the image.
void preadLoads(benchmark::State& state, int fd, off_t base) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("set-up failed");
  uint32_t i = 0;
  for (auto _ : state) {
    const off_t at = base + off_t(nextOffset(i)) * discwell::kSectorSize;
    if (pread(fd, s.plain, kLoadBytes, at) != ssize_t(kLoadBytes)) return state.SkipWithError("pread");
    benchmark::DoNotOptimize(s.plain);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kLoadBytes);
}

void BM_Pread1MiB(benchmark::State& state) { preadLoads(state, setup().hostRaw, 0); }
void BM_PreadImage1MiB(benchmark::State& state) {
  // Widened before multiplying, so the byte position is computed in off_t. After a failed set-up
  // these arguments go unused, as preadLoads checks ok first.
  preadLoads(state, setup().imageRaw, off_t(setup().discLsn) * discwell::kSectorSize);
}

// Wall-clock time, because the server works on threads other than the caller's, whose processor
// time alone would leave that work out.
BENCHMARK(BM_RoundTrip)->UseRealTime();
BENCHMARK(BM_CachedLoad8KiB)->UseRealTime();
BENCHMARK(BM_Pread1MiB)->UseRealTime();
BENCHMARK(BM_HostLoad1MiB)->UseRealTime();
BENCHMARK(BM_PreadImage1MiB)->UseRealTime();
BENCHMARK(BM_DiscLoad1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
