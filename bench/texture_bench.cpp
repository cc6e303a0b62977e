// Stored textures and clips against their peers, in one run:
// - a 1024 x 1024 PNG kept as a clip in a database file, its texture
//   unpacked into a driver that takes every level (the first driver texture
//   through createDriverTexture; the progressive unpack in row-budgeted
//   steps), against libpng decoding the same file from memory plus a plain
//   2 x 2 halving loop for the ten lower levels;
// - sequential 64 KiB reads of a 16 MiB clip whose packets are not loaded,
//   through a clip stream, against pread of as many bytes of the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tests/draw/recording_device.h"
#include "../tests/support/classfiles.h"
#include "../tests/world/fakes.h"
#include "benchmain.h"
#include "clip/clip.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "net/stream.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "world/bitmap.h"
#include "world/clipstream.h"
#include "world/texture.h"

namespace {

// kSide must equal 1 << kTopLevel. Level 10 is then the full 1,024 x 1,024 picture and level 0 a
// single pixel, 11 levels in all. The clip is a whole number of pieces, 256 of them, so no read in
// the peer is a partial one.
const u32 kSide = 1024;
const u32 kTopLevel = 10;
const u32 kClipBytes = 16u << 20;
const u32 kPiece = 64u << 10;

// Opaque, with ramps in x and y that repeat every 256 pixels and six hashed bits in the lowest
// byte. The products wrap in 32 bits. For x = 1, y = 0 the hash ends in 42, which gives
// 0xFF01002A.
u32 pictureColour(u32 x, u32 y) {
  u32 h = x * 73856093u ^ y * 19349663u;
  h ^= h >> 13;
  return 0xFF000000u | (x & 0xff) << 16 | (y & 0xff) << 8 | (h & 0x3f);
}

VolumeHeader* openDatabase() {
  VolumeHeader* v = nullptr;
  ObjectStore::instance()->openVolume(String("host0:bench.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v);
  if (!v) return nullptr;
  KnowledgeBase* kb = KnowledgeBase::instance();
  kb->openVolumeScope(v);
  // True only for a new database: the scope is created, flushed and then opened. When Setup opens
  // the file a second time, the stored scope is found and this step is skipped.
  if (!kb->scopeOfVolume(v)) {
    ZytOIDRef<> scope;
    ZytKBScope::createForVolume(v, scope);
    ObjectStore::instance()->flushAll();
    kb->openVolumeScope(v);
  }
  return v;
}

// A named clip of the content type in the database, written through a
// clip stream.
ZytOIDRef<> newClip(VolumeHeader* v, const char* type, const char* name, StorablePtr& pin) {
  ZytClip* clip = new ZytClip();
  // The caller owns the pin, so the clip stays in memory after the return and can be reached
  // through it, as Setup does to read the PNG back.
  pin.construct(clip);
  ZytOIDRef<> ref(clip->record());
  ObjectStore::instance()->intern(ref, v);
  clip->setContentType(String(type));
  KnowledgeBase::instance()->createNamedObject(ref, name, clipClassName().cStr());
  return ref;
}

// The write interface carries its own reference, so the read interface can be released here. The
// caller must release the returned stream.
Net::WriteStream* writerOf(const ZytOIDRefBase& clip) {
  Net::ReadStream* in = ZytClipStream::open(clip);
  void* out = nullptr;
  in->QueryInterface(Net::WriteStream::IID, &out);
  in->Release();
  return static_cast<Net::WriteStream*>(out);
}

// Builds all the test data and the renderer in its constructor. ok becomes true only at the very
// end, so any early return leaves it false, and the benchmarks check it before they use the rest.
struct Setup {
  Setup() {
    dir = "/tmp/texbenchXXXXXX";
    // The class files go into the directory, and the directory into the environment, before
    // sysStartup runs.
    if (!mkdtemp(&dir[0]) || !installClassFiles(dir)) return;
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    VolumeHeader* v = openDatabase();
    if (!v) return;

    // The picture, written by the engine's PNG writer into a clip.
    StorablePtr pins[4];
    const ZytOIDRef<> picture = newClip(v, "image/png", "picture", pins[0]);
    Image::Pixmap* map = Utils::retainObject(new Image::Pixmap(kSide, kSide, Image::getFormat(Image::FORMAT_8888)));
    for (u32 y = 0; y < kSide; ++y)
      for (u32 x = 0; x < kSide; ++x) map->format()->setPixel((int)x, (int)y, pictureColour(x, y), map);
    Net::WriteStream* out = writerOf(picture);
    Image::Destination* writer = Utils::retainObject(Image::openDestination(out, map));
    if (writer) writer->write();
    // The writer goes before the stream it writes to, which is released last.
    Utils::releaseObject(writer);
    Utils::releaseObject(map);
    out->Release();
    ZytBitmap* bitmap = ZytBitmap::make(picture);
    pins[1].construct(bitmap);
    ObjectStore::instance()->intern(bitmap->record(), v);
    ZytTexture* texture = new ZytTexture(kTopLevel + 1);
    pins[2].construct(texture);
    // Only the top level gets a stored bitmap. The texture is made for 11 levels, and the other
    // ten have no picture of their own.
    texture->addMipLevel(kTopLevel, bitmap->record());
    ObjectStore::instance()->intern(texture->record(), v);
    textureId = texture->oid();
    const u32 size = pins[0].as<ZytClip>()->size();
    // Copies the finished PNG out of the clip, so that libpng decodes the very bytes the engine
    // does. A short read shows up when size and got are compared at the end.
    png.resize(size);
    u32 got = 0;
    pins[0].as<ZytClip>()->read(0, png.data(), size, &got);

    // 16 MiB of bytes in packets.
    const ZytOIDRef<> data = newClip(v, "application/octet-stream", "data", pins[3]);
    std::vector<u8> bytes(kClipBytes);
    // The first term repeats every 256 bytes; the second adds one more for each 4 KiB. Byte 0 is 0
    // and byte 4,096 is 1, so neighbouring 4 KiB stretches differ.
    for (u32 i = 0; i < kClipBytes; ++i) bytes[i] = (u8)(i * 31 + (i >> 12));
    u32 written = 0;
    pins[3].as<ZytClip>()->write(0, bytes.data(), kClipBytes, &written);
    dataId = data.oid();

    // Opened afresh: every packet is on disc only.
    for (StorablePtr& p : pins) p.release();
    ObjectStore::instance()->flushAll();
    // The scope is closed before the volume that it belongs to.
    KnowledgeBase::instance()->closeVolumeScope(v);
    ObjectStore::instance()->closeVolume(v);
    if (!openDatabase()) return;

    DrawTest::registerRecordingDriver("Bench");
    // Above kTopLevel, so the recording device accepts all 11 levels.
    DrawTest::deviceConfig().topLevel = 16;
    renderer = Utils::retainObject(Draw::createRenderer(nullptr, 0, "Bench", 640, 448, 32, 0));
    manager = new WorldFake::CacheManager(renderer);
    WorldFake::install();
    ok = renderer && size == got && written == kClipBytes;
  }

  // Looks up a stored object by id and loads it if needed. Returns null when the id is unknown,
  // the load fails or the object is not a T. The pointer is good only as long as hold keeps the
  // object.
  template <typename T>
  T* live(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    ObjectStore::instance()->find(id, ref, nullptr);
    if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
    return dynamic_cast<T*>(hold.get());
  }

  std::string dir;
  OID textureId;
  OID dataId;
  std::vector<u8> png;
  Draw::Renderer* renderer = nullptr;
  WorldFake::CacheManager* manager = nullptr;
  bool ok = false;
};

// Built by the first benchmark that asks and kept until the process ends, without a teardown. A
// failed set-up is not tried again: each later benchmark sees ok as false and reports it.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// The stored texture, loaded (hold pins it); null after reporting a failed
// set-up.
ZytTexture* storedTexture(benchmark::State& state, StorablePtr& hold) {
  Setup& s = setup();
  ZytTexture* texture = s.ok ? s.live<ZytTexture>(s.textureId, hold) : nullptr;
  if (!texture) state.SkipWithError("set-up failed");
  return texture;
}

void BM_TextureCreateDriverTexture(benchmark::State& state) {
  Setup& s = setup();
  StorablePtr hold;
  ZytTexture* texture = storedTexture(state, hold);
  if (!texture) return;
  for (auto _ : state) {
    // The reference goes out of scope at the end of each pass, so every pass asks for the driver
    // texture anew. The check on loadedLevels makes sure that the ten lower levels were filled as
    // well as the stored one.
    CacheRef<World::CacheTexture> cache = texture->createDriverTexture(s.manager, 0);
    if (cache.isNull() || cache->loadedLevels() != kTopLevel + 1) state.SkipWithError("no driver texture");
    // The recording device logs its calls. Without this the log would grow with the number of
    // iterations.
    DrawTest::callLog().clear();
  }
}
BENCHMARK(BM_TextureCreateDriverTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextureProgressiveUnpack(benchmark::State& state) {
  Setup& s = setup();
  StorablePtr hold;
  ZytTexture* texture = storedTexture(state, hold);
  if (!texture) return;
  for (auto _ : state) {
    // The local reference is given up once the cache texture has been made for it. The cache
    // reference then lasts until the unpack steps of this pass are done.
    Draw::Texture* driver = Utils::retainObject(s.renderer->createTexture(kTopLevel + 1, Image::getFormat(5), 0));
    CacheRef<World::CacheTexture> cache(
        World::CacheTexture::create(driver, true, s.manager, texture, kTopLevel + 1, kTopLevel + 1));
    Utils::releaseObject(driver);
    // Starts at 1 because the loop counts only calls that return 1, meaning more is left, and the
    // final call returns something else. With a budget of 64 rows, 1,024 rows would take 16 calls:
    // 15 counted by the loop and the last one by this start value.
    u32 calls = 1;
    while (texture->unpackLevels(kTopLevel, 0, ZytTexture::rowBudget(kTopLevel)) == 1) ++calls;
    if (calls != kSide / ZytTexture::rowBudget(kTopLevel)) state.SkipWithError("unexpected number of steps");
    DrawTest::callLog().clear();
  }
}
BENCHMARK(BM_TextureProgressiveUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: libpng from memory, then each lower level the 2 x 2 average of
// the one above.
void BM_LibpngAndHalving(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::vector<u8>> levels(kTopLevel + 1);
  // Level l has 2^l pixels a side at 4 bytes each, so 4 << 2l bytes: 4 for level 0 and 4 MiB for
  // level 10. Allocated once, outside the timed loop.
  for (u32 l = 0; l <= kTopLevel; ++l) levels[l].resize((size_t)4 << (2 * l));
  for (auto _ : state) {
    png_image image;
    // libpng's simplified interface requires a cleared structure with the version set before the
    // first call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, s.png.data(), s.png.size())) state.SkipWithError("begin");
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 means rows without gaps, which the index arithmetic below relies on.
    if (!png_image_finish_read(&image, nullptr, levels[kTopLevel].data(), 0, nullptr)) state.SkipWithError("finish");
    // The test reads l before lowering it, so the body runs for 9 down to 0 and the unsigned
    // counter needs no negative value. Each level must be finished before the next, which is made
    // from it.
    for (u32 l = kTopLevel; l-- > 0;) {
      const u32 side = 1u << l, above = side * 2;
      const u8* from = levels[l + 1].data();
      u8* to = levels[l].data();
      for (u32 y = 0; y < side; ++y)
        for (u32 x = 0; x < side; ++x)
          for (u32 c = 0; c < 4; ++c) {
            // Index of channel c in the upper left pixel of the 2 x 2 square. With side 4 and
            // above 8, the pixel x = 2, y = 1 reads from 80, 84, 112 and 116 and writes to 24,
            // each plus c. The sum is an int of at most 1,020, and the division rounds down.
            const u32 a = ((2 * y) * above + 2 * x) * 4 + c;
            to[(y * side + x) * 4 + c] = (u8)((from[a] + from[a + 4] + from[a + above * 4] + from[a + above * 4 + 4]) / 4);
          }
    }
    benchmark::DoNotOptimize(levels[0].data());
  }
}
BENCHMARK(BM_LibpngAndHalving)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipStreamSequential(benchmark::State& state) {
  Setup& s = setup();
  StorablePtr hold;
  ZytClip* clip = s.ok ? s.live<ZytClip>(s.dataId, hold) : nullptr;
  // The first packet must not be in memory, or the benchmark would measure copies from the heap
  // and not reads from the file. The same check after the loop shows whether streaming has loaded
  // it.
  if (!clip || clip->entryAt(0).packet->isLoaded()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    // A new stream per pass starts at the clip's first byte. The total below must come to the full
    // 16 MiB, so a stream that stops early is reported.
    Net::ReadStream* in = ZytClipStream::open(clip->record());
    u64 total = 0;
    u32 got = 0;
    while (in->read(out.data(), kPiece, &got)) {
      total += got;
      benchmark::DoNotOptimize(out.data());
    }
    in->Release();
    if (total != kClipBytes) state.SkipWithError("short read");
  }
  if (clip->entryAt(0).packet->isLoaded()) state.SkipWithError("a packet was loaded");
  state.SetBytesProcessed((int64_t)state.iterations() * kClipBytes);
}
// The file layer's transfers run on the IOP's thread: wall-clock time.
BENCHMARK(BM_ClipStreamSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pread(benchmark::State& state) {
  Setup& s = setup();
  // Opens the database file directly, under the directory that host0: stands for.
  const int fd = s.ok ? open((s.dir + "/bench.zy").c_str(), O_RDONLY) : -1;
  if (fd < 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<u8> out(kPiece);
  for (auto _ : state) {
    // Reads the first 16 MiB of the file in 256 pieces. These need not be the clip's own bytes;
    // the file also holds the picture and the records, so it is long enough.
    for (u32 at = 0; at < kClipBytes; at += kPiece) {
      if (pread(fd, out.data(), kPiece, at) != (ssize_t)kPiece) state.SkipWithError("short read");
      benchmark::DoNotOptimize(out.data());
    }
  }
  close(fd);
  state.SetBytesProcessed((int64_t)state.iterations() * kClipBytes);
}
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The 16 MiB clip's packets and the picture's levels outgrow the default
  // EE heap.
  return runWithHeapLimit(argc, argv, "0x8000000");
}
