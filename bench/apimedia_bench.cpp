// The geometry and media families' hot paths. (1) A 32 MiB clip read
// through Zy::Clip::openStream in 64 KiB pieces with none of its packets
// loaded, against pread of the same bytes from the same volume file. (2) A
// grid mesh of 170 x 170 vertices (57,122 triangles) built through the
// vertex, wedge and triangle iterators, which snap and weld, against the
// same welding with std::unordered_map keyed by the snapped coordinates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "api/zy.h"
#include "api/zyimp.h"
#include "benchmain.h"
#include "clip/clip.h"
#include "kernel/store/classreg.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "net/stream.h"
#include "support/classfiles.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

const u32 kClipBytes = 32u << 20;
const u32 kPiece = 64u << 10;
const int kSide = 170;

// Where each packet's bytes lie in the volume file.
struct Span {
  u64 at;
  u32 size;
};

std::string& scratch() {
  static std::string dir;
  return dir;
}

void removeScratch() {
  if (!scratch().empty()) std::filesystem::remove_all(scratch());
}

struct ClipSetup {
  ClipSetup() {
    char dir[] = "/tmp/apimediabenchXXXXXX";
    if (!mkdtemp(dir)) return;
    host = dir;
    scratch() = host;
    std::atexit(removeScratch);
    setenv("ZY_HOST0_DIR", dir, 1);
    sysStartup("");
    if (!installClassFiles(host)) return;
    // Databases that receive new objects get a knowledge scope when the name
    // "ZytKB" is known, as the tools that build databases arrange.
    static ZytOIDRefBase marker;
    if (marker.isNull()) registerStorableClass(marker, String("ZytKB"), nullptr, nullptr, 0);
    write();
    database = Zy::Database("host0:clips.zy", 1);
    clip = Zy::Clip::find("big", nullptr);
    const ZytClip* c = Zy::implOf<ZytClip>(clip);
    if (!c || c->size() != kClipBytes) return;
    // The packets' bytes end their elements.
    for (u32 i = 0; i < c->packetCount(); ++i) {
      const ZytClipEntry& e = c->entryAt(i);
      spans.push_back(Span{(u64)e.packet->dataPosition() + e.packet->dataSize() - e.size, e.size});
    }
    fd = open((host + "/clips.zy").c_str(), O_RDONLY);
    ok = fd >= 0;
  }

  // The clip, written a MiB at a time and let go of as it goes.
  void write() {
    const Zy::Database db("host0:clips.zy", 3);
    const Zy::Clip big = Zy::Clip::create("big", "application/octet-stream", db);
    std::vector<u8> bytes(1u << 20);
    for (u32 at = 0; at < kClipBytes; at += (u32)bytes.size()) {
      for (u32 i = 0; i < bytes.size(); ++i) bytes[i] = (u8)((at + i) * 131 >> 7);
      big.write(at, bytes.data(), (u32)bytes.size(), nullptr);
      db.flush();
      Zy::SidTable::instance().purge();
      ObjectStore::instance()->purgeAll();
    }
  }

  std::string host;
  Zy::Database database;
  Zy::Clip clip;
  std::vector<Span> spans;
  int fd = -1;
  bool ok = false;
};

ClipSetup& clipSetup() {
  static ClipSetup* s = new ClipSetup();
  return *s;
}

void BM_ClipStreamUnloaded(benchmark::State& state) {
  ClipSetup& s = clipSetup();
  if (!s.ok) {
    state.SkipWithError("clip not made");
    return;
  }
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    Net::ReadStream* in = nullptr;
    s.clip.openStream(&in);
    u64 total = 0;
    for (;;) {
      u32 got = 0;
      if (!in->read(out.data(), kPiece, &got) || got == 0) break;
      total += got;
      benchmark::DoNotOptimize(out.data());
    }
    in->Release();
    if (total != kClipBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kClipBytes);
}
BENCHMARK(BM_ClipStreamUnloaded)->Unit(benchmark::kMillisecond);

void BM_PreadSameBytes(benchmark::State& state) {
  ClipSetup& s = clipSetup();
  if (!s.ok) {
    state.SkipWithError("clip not made");
    return;
  }
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    u64 total = 0;
    for (const Span& span : s.spans) {
      for (u32 done = 0; done < span.size;) {
        const u32 n = std::min(kPiece, span.size - done);
        const ssize_t got = pread(s.fd, out.data(), n, (off_t)(span.at + done));
        if (got <= 0) break;
        done += (u32)got;
        total += (u64)got;
        benchmark::DoNotOptimize(out.data());
      }
    }
    if (total != kClipBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kClipBytes);
}
BENCHMARK(BM_PreadSameBytes)->Unit(benchmark::kMillisecond);

// The grid's points, a little off the snapping grid so that each is
// snapped and the shared corners welded.
Vec3f gridPoint(int x, int y) {
  return Vec3f{x * 0.25f + 0.00003f, std::sin(x * 0.1f) * std::cos(y * 0.1f), y * 0.25f - 0.00002f};
}

void BM_GridMeshThroughIterators(benchmark::State& state) {
  ClipSetup& s = clipSetup();
  (void)s;
  u32 triangles = 0;
  for (auto _ : state) {
    const Zy::Mesh mesh = Zy::Mesh::create(nullptr, Zy::Database());
    const Zy::VertexIterator v = mesh.vertices();
    const Zy::WedgeIterator w = mesh.wedges();
    const Zy::TriangleIterator t = mesh.triangles();
    std::vector<s32> wedges((size_t)kSide * kSide);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const u32 p = v.add(gridPoint(x, y));
        wedges[(size_t)y * kSide + x] =
            w.add((s32)p, Color4b{255, 255, 255, 255}, Vec3f{0, 1, 0}, Vec2f{x / (float)kSide, y / (float)kSide});
      }
    for (int y = 0; y + 1 < kSide; ++y)
      for (int x = 0; x + 1 < kSide; ++x) {
        const u32 a = (u32)wedges[(size_t)y * kSide + x], b = (u32)wedges[(size_t)y * kSide + x + 1];
        const u32 c = (u32)wedges[(size_t)(y + 1) * kSide + x], d = (u32)wedges[(size_t)(y + 1) * kSide + x + 1];
        t.add(a, c, b, Zy::Shader());
        t.add(b, c, d, Zy::Shader());
      }
    triangles = mesh.triangleCount();
    Zy::SidTable::instance().purge();
  }
  state.counters["triangles"] = triangles;
  state.SetItemsProcessed((int64_t)state.iterations() * triangles);
}
BENCHMARK(BM_GridMeshThroughIterators)->Unit(benchmark::kMillisecond);

// The peer: snapped coordinates as the key of an unordered map of vertex
// indices, wedges likewise, and the triangles in a plain vector.
struct Key {
  s64 x, y, z;
  bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<s64>()(k.x) ^ (std::hash<s64>()(k.y) * 31) ^ (std::hash<s64>()(k.z) * 1009);
  }
};
struct WedgeKey {
  u32 vertex;
  s64 u, v, nx, ny, nz;
  bool operator==(const WedgeKey& o) const {
    return vertex == o.vertex && u == o.u && v == o.v && nx == o.nx && ny == o.ny && nz == o.nz;
  }
};
struct WedgeHash {
  size_t operator()(const WedgeKey& k) const {
    return std::hash<u32>()(k.vertex) ^ (std::hash<s64>()(k.u) * 31) ^ (std::hash<s64>()(k.v) * 1009) ^
           (std::hash<s64>()(k.ny) * 7);
  }
};

s64 snapped(float c) { return (s64)std::floor((double)c * 10000.0 + 0.5); }

void BM_GridMeshUnorderedMap(benchmark::State& state) {
  u32 triangles = 0;
  for (auto _ : state) {
    std::unordered_map<Key, u32, KeyHash> vertices;
    std::unordered_map<WedgeKey, u32, WedgeHash> wedgeIndex;
    std::vector<Vec3f> points;
    std::vector<u32> wedges((size_t)kSide * kSide);
    std::vector<u32> tris;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const Vec3f p = gridPoint(x, y);
        const Key k{snapped(p.x), snapped(p.y), snapped(p.z)};
        auto found = vertices.emplace(k, (u32)points.size());
        if (found.second) points.push_back(Vec3f{k.x / 10000.0f, k.y / 10000.0f, k.z / 10000.0f});
        const WedgeKey wk{found.first->second, snapped(x / (float)kSide), snapped(y / (float)kSide), 0, 10000, 0};
        wedges[(size_t)y * kSide + x] = wedgeIndex.emplace(wk, (u32)wedgeIndex.size()).first->second;
      }
    for (int y = 0; y + 1 < kSide; ++y)
      for (int x = 0; x + 1 < kSide; ++x) {
        const u32 a = wedges[(size_t)y * kSide + x], b = wedges[(size_t)y * kSide + x + 1];
        const u32 c = wedges[(size_t)(y + 1) * kSide + x], d = wedges[(size_t)(y + 1) * kSide + x + 1];
        tris.insert(tris.end(), {a, c, b, b, c, d});
      }
    triangles = (u32)(tris.size() / 3);
    benchmark::DoNotOptimize(tris.data());
  }
  state.counters["triangles"] = triangles;
  state.SetItemsProcessed((int64_t)state.iterations() * triangles);
}
BENCHMARK(BM_GridMeshUnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Packets come and go while the clip is written; the grid mesh's tables
  // want room too.
  return runWithHeapLimit(argc, argv, "0x4000000");
}
